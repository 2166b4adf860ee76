// Network utilities: the rate limit every network message goes through,
// the IPv4 and IPv6 text parsers and the incremental checksum update of a
// rewritten 32-bit field.
#include <net/checksum.h>
#include <net/skbuff.h>
#include <net/utils.h>
#include <xumel/ctype.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/ratelimit.h>
#include <xumel/string.h>

DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

int net_msg_warn = 1;
EXPORT_KSYM(net_msg_warn);

extern "C" int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }
EXPORT_KSYM(net_ratelimit);

extern "C" __be32 in_aton(const char *str) {
    u32 l = 0;
    for (int i = 0; i < 4; i++) {
        l <<= 8;
        if (*str) {
            u32 val = 0;
            while (*str && *str != '.' && *str != '\n') {
                val = val * 10 + (u32)(*str - '0');
                str++;
            }
            l |= val;
            if (*str)
                str++;
        }
    }
    return cpu_to_be32(l);
}
EXPORT_KSYM(in_aton);

// Where a text of len bytes stops being an address.
struct pton_text {
    const char *s;
    int len;
    int delim;

    bool ends_at(int pos) const { return pos >= len || !s[pos] || (delim != -1 && s[pos] == delim); }
};

static int pton_len(const char *src, int len) { return len < 0 ? (int)strlen(src) : len; }

static int in4_parse(const pton_text &t, int pos, u8 *out, int *stop) {
    u8 addr[4];
    for (int part = 0;; part++) {
        int digits = 0;
        u32 v = 0;
        while (pos < t.len && isdigit(t.s[pos]) && !t.ends_at(pos)) {
            v = v * 10 + (u32)(t.s[pos++] - '0');
            if (v > 255)
                goto fail;
            digits++;
        }
        if (!digits)
            goto fail;
        addr[part] = (u8)v;
        if (t.ends_at(pos) || t.s[pos] == ':' || (t.delim == -1 && t.s[pos] != '.')) {
            if (part != 3)
                goto fail;
            break;
        }
        if (t.s[pos] != '.' || part == 3)
            goto fail;
        pos++;
    }
    memcpy(out, addr, 4);
    *stop = pos;
    return 1;
fail:
    *stop = pos;
    return 0;
}

extern "C" int in4_pton(const char *src, int len, u8 *dst, int delim, const char **end) {
    pton_text t = { src, pton_len(src, len), delim };
    int stop;
    int ok = in4_parse(t, 0, dst, &stop);
    if (end)
        *end = src + stop;
    return ok;
}
EXPORT_KSYM(in4_pton);

static int hex_value(char c) { return isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

extern "C" int in6_pton(const char *src, int len, u8 *dst, int delim, const char **end) {
    pton_text t = { src, pton_len(src, len), delim };
    u8 addr[16] = {};
    int groups = 0; // 16-bit groups written to addr
    int gap = -1;   // the group the double colon stands before
    int pos = 0;
    int ok = 0;
    if (!t.ends_at(0) && src[0] == ':') {
        if (t.ends_at(1) || src[1] != ':')
            goto out;
        gap = 0;
        pos = 2;
    }
    while (!t.ends_at(pos)) {
        int start = pos;
        u32 v = 0;
        while (!t.ends_at(pos) && isxdigit(src[pos]) && pos - start < 5)
            v = (v << 4) | (u32)hex_value(src[pos++]);
        if (!t.ends_at(pos) && src[pos] == '.') {
            // A dotted IPv4 address in place of the last two groups.
            if (groups > 6)
                goto out;
            int stop;
            int ok4 = in4_parse(t, start, addr + 2 * groups, &stop);
            pos = stop;
            if (!ok4)
                goto out;
            if (!t.ends_at(pos) && (src[pos] == ':' || delim != -1))
                goto out;
            groups += 2;
            break;
        }
        if (pos == start || pos - start > 4 || groups == 8)
            goto out;
        addr[2 * groups] = (u8)(v >> 8);
        addr[2 * groups + 1] = (u8)v;
        groups++;
        if (t.ends_at(pos))
            break;
        if (src[pos] != ':') {
            if (delim != -1 || isxdigit(src[pos]) || src[pos] == '.')
                goto out;
            break;
        }
        pos++;
        if (!t.ends_at(pos) && src[pos] == ':') {
            if (gap >= 0)
                goto out;
            gap = groups;
            pos++;
            if (t.ends_at(pos) || (delim == -1 && !isxdigit(src[pos])))
                break;
        } else if (t.ends_at(pos)) {
            goto out;
        }
    }
    if (gap < 0 ? groups != 8 : groups > 7)
        goto out;
    if (gap >= 0) {
        int tail = groups - gap;
        memmove(addr + 16 - 2 * tail, addr + 2 * gap, 2 * tail);
        memset(addr + 2 * gap, 0, 16 - 2 * groups);
    }
    memcpy(dst, addr, 16);
    ok = 1;
out:
    if (end)
        *end = src + pos;
    return ok;
}
EXPORT_KSYM(in6_pton);

extern "C" void inet_proto_csum_replace4(u16 *sum, skbuff *skb, __be32 from, __be32 to, int pseudohdr) {
    __be32 diff[2] = { ~from, to };
    if (skb->ip_summed != csum_offload) {
        *sum = csum_fold(csum_partial(diff, sizeof(diff), ~(u32)*sum));
        if (skb->ip_summed == csum_complete && pseudohdr)
            skb->csum = ~csum_partial(diff, sizeof(diff), ~skb->csum);
    } else if (pseudohdr) {
        *sum = (u16)~csum_fold(csum_partial(diff, sizeof(diff), (u32)*sum));
    }
}
EXPORT_KSYM(inet_proto_csum_replace4);
