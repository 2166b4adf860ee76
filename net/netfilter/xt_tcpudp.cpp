// The port matches "tcp", "udp" and "udplite": port ranges, TCP flags and
// a TCP option, each test invertible.
#include "nf_internal.h"
#include <net/netfilter/nf_header.h>
#include <net/netfilter/x_tables.h>
#include <xumel/byteorder.h>
#include <xumel/init.h>
#include <xumel/kernel.h>

// Matches TCP, UDP and UDP-Lite packets against the ports, flags and option of a rule. The test
// functions fetch the header at thoff, build the big-endian ports and hand them to the shared
// range test; the TCP one goes on to the flags and, if the rule names one, an option. An
// unreadable header sets hotdrop and gives no match, while a plain mismatch just returns false.
// The check functions refuse rules with inversion bits that their test does not handle. One table
// feeds both register and unregister.
static bool port_in(u16 min, u16 max, u16 port, bool invert) {
    return (port >= min && port <= max) ^ invert;
}

// The option kind among the options of a header of optlen option bytes.
static bool tcp_find_option(u8 kind, const skbuff *skb, unsigned thoff, unsigned optlen,
                            bool invert, bool *hotdrop) {
    // The data offset is four bits, so a header has at most 15 * 4 - 20 = 40 option bytes.
    u8 buf[40];
    const u8 *op = (const u8 *)nf_header_pointer(skb, thoff + 20, optlen, buf);
    if (!op) {
        *hotdrop = true;
        return false;
    }
    // Kinds 0 and 1 are single bytes; others advance by their length byte, with 0 taken as 1 so
    // that the loop ends. For kind 3 in the bytes 2 4 5 180 1 3 3 7, i goes 0, 4, 5 and matches
    // there.
    for (unsigned i = 0; i < optlen;) {
        if (op[i] == kind)
            return !invert;
        if (op[i] < 2 || i + 1 >= optlen)
            i++;
        else
            i += op[i + 1] ? op[i + 1] : 1;
    }
    return invert;
}

static bool xt_tcp_test(const skbuff *skb, const xt_match_args *par) {
    const xt_tcp_data *info = (const xt_tcp_data *)par->matchinfo;
    if (par->fragoff) {
        // A fragment at offset 1 would overwrite the ports and flags.
        if (par->fragoff == 1)
            *par->hotdrop = true;
        return false;
    }
    u8 buf[20];
    const u8 *th = (const u8 *)nf_header_pointer(skb, par->thoff, 20, buf);
    if (!th) {
        *par->hotdrop = true;
        return false;
    }
    u16 sport = (u16)(th[0] << 8 | th[1]), dport = (u16)(th[2] << 8 | th[3]);
    if (!port_in(info->spts[0], info->spts[1], sport, info->invflags & 0x01))
        return false;
    if (!port_in(info->dpts[0], info->dpts[1], dport, info->invflags & 0x02))
        return false;
    // With mask 0x17 and compare value 0x02, flags 0x02 match and 0x12 do not; bit 0x04 swaps the
    // two. The !! makes that bit 0 or 1 for the exclusive or.
    if (!(((th[13] & info->flg_mask) == info->flg_cmp) ^ !!(info->invflags & 0x04)))
        return false;
    if (info->option) {
        unsigned doff = th[12] >> 4;
        // Below 5 the unsigned doff * 4 - 20 would wrap to a huge option length.
        if (doff < 5) {
            *par->hotdrop = true;
            return false;
        }
        if (!tcp_find_option(info->option, skb, par->thoff, doff * 4 - 20,
                             info->invflags & 0x08, par->hotdrop))
            return false;
    }
    return true;
}

static bool xt_tcp_check(const xt_match_check_args *par) {
    return !(((const xt_tcp_data *)par->matchinfo)->invflags & ~0x0f);
}

static bool xt_udp_test(const skbuff *skb, const xt_match_args *par) {
    const xt_udp_data *info = (const xt_udp_data *)par->matchinfo;
    // A later fragment has no UDP header to test: no match, and no drop either.
    if (par->fragoff)
        return false;
    u8 buf[8];
    const u8 *uh = (const u8 *)nf_header_pointer(skb, par->thoff, 8, buf);
    if (!uh) {
        *par->hotdrop = true;
        return false;
    }
    u16 sport = (u16)(uh[0] << 8 | uh[1]), dport = (u16)(uh[2] << 8 | uh[3]);
    return port_in(info->spts[0], info->spts[1], sport, info->invflags & 0x01) &&
           port_in(info->dpts[0], info->dpts[1], dport, info->invflags & 0x02);
}

static bool xt_udp_check(const xt_match_check_args *par) {
    return !(((const xt_udp_data *)par->matchinfo)->invflags & ~0x03);
}

#define PORT_MATCH(n, af, p, size, test, check)                                                  \
    { .name = n, .match = test, .checkentry = check, .matchsize = size, .proto = p, .family = af }
static xt_match_def xt_tcpudp_matches[] = {
    PORT_MATCH("tcp", 2, 6, sizeof(xt_tcp_data), xt_tcp_test, xt_tcp_check),
    PORT_MATCH("tcp", 10, 6, sizeof(xt_tcp_data), xt_tcp_test, xt_tcp_check),
    PORT_MATCH("udp", 2, 17, sizeof(xt_udp_data), xt_udp_test, xt_udp_check),
    PORT_MATCH("udp", 10, 17, sizeof(xt_udp_data), xt_udp_test, xt_udp_check),
    PORT_MATCH("udplite", 2, 136, sizeof(xt_udp_data), xt_udp_test, xt_udp_check),
    PORT_MATCH("udplite", 10, 136, sizeof(xt_udp_data), xt_udp_test, xt_udp_check),
};

int xt_tcpudp_register(void) {
    return xt_register_matches(xt_tcpudp_matches, ARRAY_SIZE(xt_tcpudp_matches));
}
device_initcall_ranked(xt_tcpudp_register, 226);

void xt_tcpudp_unregister(void) {
    xt_unregister_matches(xt_tcpudp_matches, ARRAY_SIZE(xt_tcpudp_matches));
}
