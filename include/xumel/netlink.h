// Netlink attributes: the type-length-value records of netlink payloads,
// their per-type policies, and the readers and writers (lib/nlattr.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/netlink-abi.h>
#include <xumel/types.h>

struct skbuff;

// The attribute header (xumel/netlink-abi.h), in host byte order, 4-byte
// aligned.
static_assert(sizeof(nlattr) == 4);

#define NLA_F_NESTED (1u << 15)
#define NLA_F_NET_BYTEORDER (1u << 14)
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER) & 0xffffu)

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(nlattr)))

// Validation classes of a policy entry.
enum : u16 {
    NLA_UNSPEC,
    NLA_U8,
    NLA_U16,
    NLA_U32,
    NLA_U64,
    NLA_STRING,
    NLA_FLAG,
    NLA_MSECS,
    NLA_NESTED,
    NLA_NESTED_COMPAT,
    NLA_NUL_STRING,
    NLA_BINARY,
    __NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

// A policy is a table indexed by attribute type.
struct nla_policy {
    u16 type; // validation class
    u16 len;  // minimum payload, or the maximum for strings and binaries
};

extern "C" {
int nla_validate(const nlattr *head, int len, int maxtype, const nla_policy *policy);
int nla_parse(nlattr *tb[], int maxtype, const nlattr *head, int len, const nla_policy *policy);
// -EINVAL when the stream ends in a malformed attribute rather than in at
// most three bytes of padding; the parsers above stop there silently.
int nla_check_layout(const nlattr *head, int len);
nlattr *nla_find(const nlattr *head, int len, int attrtype);
int nla_policy_len(const nla_policy *p, int n);
int nla_memcpy(void *dest, const nlattr *src, int count);
size_t nla_strlcpy(char *dst, const nlattr *nla, size_t dstsize);
int nla_memcmp(const nlattr *nla, const void *data, size_t size);
int nla_strcmp(const nlattr *nla, const char *str);

nlattr *__nla_reserve(skbuff *skb, int attrtype, int attrlen);
nlattr *nla_reserve(skbuff *skb, int attrtype, int attrlen);
void *__nla_reserve_nohdr(skbuff *skb, int attrlen);
void *nla_reserve_nohdr(skbuff *skb, int attrlen);
void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);
[[nodiscard]] int nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_append(skbuff *skb, int attrlen, const void *data);
}

// Payload size p: the attribute's length field, and the space it takes.
static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }

static inline int nla_type(const nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
static inline int nla_len(const nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }

// Whether the attribute is well-formed within the remaining bytes.
static inline bool nla_ok(const nlattr *nla, int remaining) {
    return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) &&
           nla->nla_len <= remaining;
}

static inline nlattr *nla_next(const nlattr *nla, int *remaining) {
    int totlen = NLA_ALIGN(nla->nla_len);
    *remaining -= totlen;
    return (nlattr *)((char *)nla + totlen);
}

#define nla_for_each_attr(pos, head, len, rem) \
    for (pos = (head), rem = (len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
