// Netlink attributes: policy validation, parsing into a table by type,
// lookup and comparison, and appending attributes to a socket buffer.
#include <net/skbuff.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/netlink.h>
#include <xumel/string.h>
#include <xumel/export.h>

// Minimum payload of each class when the policy entry gives no length.
static constexpr u16 nla_attr_minlen[__NLA_TYPE_MAX] = {
    [NLA_UNSPEC] = 0,
    [NLA_U8] = sizeof(u8),
    [NLA_U16] = sizeof(u16),
    [NLA_U32] = sizeof(u32),
    [NLA_U64] = sizeof(u64),
    [NLA_STRING] = 0,
    [NLA_FLAG] = 0,
    [NLA_MSECS] = sizeof(u64),
    [NLA_NESTED] = NLA_HDRLEN,
    [NLA_NESTED_COMPAT] = 0,
    [NLA_NUL_STRING] = 0,
    [NLA_BINARY] = 0,
};

static int validate_nla(const nlattr *nla, int maxtype, const nla_policy *policy) {
    int type = nla_type(nla);
    if (type <= 0 || type > maxtype)
        return 0;

    const nla_policy *pt = &policy[type];
    int attrlen = nla_len(nla);
    BUG_ON(pt->type > NLA_TYPE_MAX);

    switch (pt->type) {
    case NLA_FLAG:
        if (attrlen > 0)
            return -ERANGE;
        break;

    case NLA_NUL_STRING: {
        int minlen = pt->len ? min(attrlen, pt->len + 1) : attrlen;
        if (!minlen || !memchr(nla_data(nla), '\0', minlen))
            return -EINVAL;
    }
        [[fallthrough]];
    case NLA_STRING:
        if (attrlen < 1)
            return -ERANGE;
        if (pt->len) {
            const char *buf = (const char *)nla_data(nla);
            if (buf[attrlen - 1] == '\0')
                attrlen--;
            if (attrlen > pt->len)
                return -ERANGE;
        }
        break;

    case NLA_BINARY:
        if (pt->len && attrlen > pt->len)
            return -ERANGE;
        break;

    case NLA_NESTED_COMPAT: {
        if (attrlen < pt->len)
            return -ERANGE;
        int aligned = NLA_ALIGN(pt->len);
        if (attrlen < aligned)
            break;
        if (attrlen < aligned + NLA_HDRLEN)
            return -ERANGE;
        const nlattr *nested = (const nlattr *)((const char *)nla_data(nla) + aligned);
        if (attrlen < aligned + nested->nla_len)
            return -ERANGE;
        break;
    }

    case NLA_NESTED:
        // An empty nest is allowed; anything else must hold a header.
        if (attrlen == 0)
            break;
        [[fallthrough]];
    default: {
        int minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
        if (attrlen < minlen)
            return -ERANGE;
    }
    }
    return 0;
}

extern "C" int nla_validate(const nlattr *head, int len, int maxtype, const nla_policy *policy) {
    const nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
        int err = validate_nla(nla, maxtype, policy);
        if (err < 0)
            return err;
    }
    return 0;
}
EXPORT_KSYM(nla_validate);

extern "C" int nla_policy_len(const nla_policy *p, int n) {
    int len = 0;
    for (int i = 0; i < n; i++, p++) {
        if (p->len)
            len += nla_total_size(p->len);
        else if (p->type <= NLA_TYPE_MAX && nla_attr_minlen[p->type])
            len += nla_total_size(nla_attr_minlen[p->type]);
    }
    return len;
}
EXPORT_KSYM(nla_policy_len);

extern "C" int nla_parse(nlattr *tb[], int maxtype, const nlattr *head, int len,
                         const nla_policy *policy) {
    memset(tb, 0, sizeof(nlattr *) * (maxtype + 1));

    const nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
        int type = nla_type(nla);
        if (type > 0 && type <= maxtype) {
            if (policy) {
                int err = validate_nla(nla, maxtype, policy);
                if (err < 0)
                    return err;
            }
            tb[type] = (nlattr *)nla;
        }
    }

    if (unlikely(rem > 0))
        printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes.\n", rem);
    return 0;
}

extern "C" int nla_check_layout(const nlattr *head, int len) {
    const nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
    }
    // Room for a header left: a length below the header or past the end.
    return rem >= NLA_HDRLEN ? -EINVAL : 0;
}

extern "C" nlattr *nla_find(const nlattr *head, int len, int attrtype) {
    const nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem)
        if (nla_type(nla) == attrtype)
            return (nlattr *)nla;
    return nullptr;
}

extern "C" size_t nla_strlcpy(char *dst, const nlattr *nla, size_t dstsize) {
    size_t srclen = nla_len(nla);
    const char *src = (const char *)nla_data(nla);

    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;

    if (dstsize > 0) {
        size_t len = min(srclen, dstsize - 1);
        memset(dst, 0, dstsize);
        memcpy(dst, src, len);
    }
    return srclen;
}

extern "C" int nla_memcpy(void *dest, const nlattr *src, int count) {
    int minlen = min(count, nla_len(src));
    if (minlen > 0)
        memcpy(dest, nla_data(src), minlen);
    return minlen;
}

extern "C" int nla_memcmp(const nlattr *nla, const void *data, size_t size) {
    int d = nla_len(nla) - (int)size;
    if (d == 0)
        d = memcmp(nla_data(nla), data, size);
    return d;
}
EXPORT_KSYM(nla_memcmp);

extern "C" int nla_strcmp(const nlattr *nla, const char *str) {
    int len = strlen(str) + 1;
    int d = nla_len(nla) - len;
    if (d == 0)
        d = memcmp(nla_data(nla), str, len);
    return d;
}

extern "C" nlattr *__nla_reserve(skbuff *skb, int attrtype, int attrlen) {
    nlattr *nla = (nlattr *)skb_put(skb, nla_total_size(attrlen));
    nla->nla_type = attrtype;
    nla->nla_len = nla_attr_size(attrlen);
    memset((u8 *)nla + nla->nla_len, 0, nla_padlen(attrlen));
    return nla;
}
EXPORT_KSYM(__nla_reserve);

extern "C" void *__nla_reserve_nohdr(skbuff *skb, int attrlen) {
    void *start = skb_put(skb, NLA_ALIGN(attrlen));
    memset(start, 0, NLA_ALIGN(attrlen));
    return start;
}
EXPORT_KSYM(__nla_reserve_nohdr);

extern "C" nlattr *nla_reserve(skbuff *skb, int attrtype, int attrlen) {
    if (unlikely(skb_tailroom(skb) < (unsigned int)nla_total_size(attrlen)))
        return nullptr;
    return __nla_reserve(skb, attrtype, attrlen);
}

extern "C" void *nla_reserve_nohdr(skbuff *skb, int attrlen) {
    if (unlikely(skb_tailroom(skb) < (unsigned int)NLA_ALIGN(attrlen)))
        return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}
EXPORT_KSYM(nla_reserve_nohdr);

extern "C" void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data) {
    nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
    memcpy(nla_data(nla), data, attrlen);
}

extern "C" void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data) {
    void *start = __nla_reserve_nohdr(skb, attrlen);
    memcpy(start, data, attrlen);
}
EXPORT_KSYM(__nla_put_nohdr);

extern "C" int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data) {
    if (unlikely(skb_tailroom(skb) < (unsigned int)nla_total_size(attrlen)))
        return -EMSGSIZE;
    __nla_put(skb, attrtype, attrlen, data);
    return 0;
}

extern "C" int nla_put_nohdr(skbuff *skb, int attrlen, const void *data) {
    if (unlikely(skb_tailroom(skb) < (unsigned int)NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}
EXPORT_KSYM(nla_put_nohdr);

extern "C" int nla_append(skbuff *skb, int attrlen, const void *data) {
    if (unlikely(skb_tailroom(skb) < (unsigned int)NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    memcpy(skb_put(skb, attrlen), data, attrlen);
    return 0;
}
EXPORT_KSYM(nla_append);
