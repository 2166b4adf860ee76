// IPv4 header options: checked on every received packet that carries
// them, updated per hop when forwarded, written into locally built
// headers, reversed for replies, stripped from later fragments and set
// from user space.
#include <asm/uaccess.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/route.h>
#include <net/utils.h>
#include <xumel/capability.h>
#include <xumel/export.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/time.h>

// Keeps a packet's IPv4 options in step with the small state that describes them. ip_options_parse
// walks the option bytes, records where known options start and what is still to be filled in, and
// moves their pointers past the slots it claims. The later steps rely on those moved pointers:
// ip_options_forward and ip_options_write find claimed slots by counting back from them, and
// ip_options_restore moves them back. ip_options_reply builds a new state from a parsed packet.
// Recorded offsets count from the start of the IP header, so zero can stand for an absent option.
#define IPOPT_TS_TSONLY 0
#define IPOPT_TS_TSANDADDR 1
#define IPOPT_TS_PRESPEC 3

// Milliseconds since midnight UT, in network order.
static __be32 ip_option_time(void) {
    timespec tv;
    getnstimeofday(&tv);
    // The remainder is below 86400 seconds, so the result stays under 86400000 and fits the 4-byte
    // slot. 1.5 seconds past midnight gives 1500.
    return htonl((u32)((tv.tv_sec % 86400) * 1000 + tv.tv_nsec / 1000000));
}

// The checks a record-route or timestamp option shares: a second one,
// its length, its pointer, and a slot that fits when the pointer is inside
// the option. The byte in error, or null.
static u8 *ip_option_slot_error(u8 *optptr, u8 seen, int min_len, int min_ptr) {
    int optlen = optptr[1];
    if (seen)
        return optptr;
    if (optlen < min_len)
        return optptr + 1;
    if (optptr[2] < min_ptr)
        return optptr + 2;
    // Option pointers are 1-based, so a 4-byte slot at pointer p ends at byte p + 3. With length 7
    // and pointer 4 the slot is bytes 4 to 7 and fits; with length 6 it would need byte 7, and the
    // pointer byte is returned. A pointer beyond the length means a full option, which passes here
    // and is left to the caller.
    if (optptr[2] <= optlen && optptr[2] + 3 > optlen)
        return optptr + 2;
    return nullptr;
}

// Runs in two modes. With a buffer it reads the received header, may write this host's address and
// time into the options, and answers an error with ICMP. Without one it reads opt->bytes and only
// reserves slots, which ip_options_write fills for each packet. opt->opt_len must be set
// beforehand in both. Returns 0 or -EINVAL; changes made before an error was met stay in place.
extern "C" int ip_options_parse(net_namespace *net, ip_option_state *opt, skbuff *skb) {
    rt_cache_entry *rt = skb ? skb_rtable(skb) : nullptr;
    u8 *iph, *optptr;
    if (skb) {
        iph = skb_network_header(skb);
        optptr = iph + sizeof(iphdr);
    } else {
        optptr = opt->bytes;
        // No header stands in front of opt->bytes, so iph serves just as a base for offsets. The
        // first option gets offset 20, as it would in a real header.
        iph = optptr - sizeof(iphdr);
    }
    u8 *pp_ptr = nullptr;
    int l = opt->opt_len;
    while (l > 0) {
        if (*optptr == IPOPT_END) {
            // Bytes behind the end marker are padding and must be end markers too. Rewriting one
            // alters the header, so opts_changed asks ip_options_forward for a new checksum.
            for (optptr++, l--; l > 0; optptr++, l--) {
                if (*optptr) {
                    *optptr = IPOPT_END;
                    opt->opts_changed = 1;
                }
            }
            break;
        }
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        if (l < 2) {
            pp_ptr = optptr;
            break;
        }
        int optlen = optptr[1];
        // A length below 2 would not cover the type and length bytes, and zero would keep the walk
        // on the same option for good; one above l would run past the option area.
        if (optlen < 2 || optlen > l) {
            pp_ptr = optptr;
            break;
        }
        switch (*optptr) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (opt->srr_off) {
                pp_ptr = optptr;
                goto error;
            }
            if (!skb) {
                // The first address is the first hop; the rest move up.
                if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    pp_ptr = optptr + 1;
                    goto error;
                }
                // A route H1, H2, H3 has length 15: H1 goes to first_hop and the 8 bytes of H2 and
                // H3 move down over it. The last slot is then free for the final destination,
                // which ip_options_write puts there.
                memcpy(&opt->first_hop, &optptr[3], 4);
                if (optlen > 7)
                    memmove(&optptr[3], &optptr[7], (size_t)optlen - 7);
            }
            opt->strict_route = optptr[0] == IPOPT_SSRR;
            opt->srr_off = (u8)(optptr - iph);
            break;
        case IPOPT_RR:
            pp_ptr = ip_option_slot_error(optptr, opt->rr_off, 3, 4);
            if (pp_ptr)
                goto error;
            // With pointer 4 the address goes to bytes 3 to 6 and the pointer becomes 8. The
            // pointer moves even when nothing is written, and rr_need_addr tells the later steps
            // to fill the slot at pointer - 5, which is byte 3 again.
            if (optptr[2] <= optlen) {
                if (rt) {
                    memcpy(&optptr[optptr[2] - 1], &rt->route_prefsrc, 4);
                    opt->opts_changed = 1;
                }
                optptr[2] += 4;
                opt->rr_need_addr = 1;
            }
            opt->rr_off = (u8)(optptr - iph);
            break;
        case IPOPT_TIMESTAMP:
            pp_ptr = ip_option_slot_error(optptr, opt->ts_off, 4, 5);
            if (pp_ptr)
                goto error;
            if (optptr[2] <= optlen) {
                u8 *timeptr = nullptr;
                switch (optptr[3] & 0xf) {
                case IPOPT_TS_TSONLY:
                    opt->ts_off = (u8)(optptr - iph);
                    if (skb)
                        timeptr = &optptr[optptr[2] - 1];
                    opt->ts_need_time = 1;
                    optptr[2] += 4;
                    break;
                case IPOPT_TS_TSANDADDR:
                    // An address and time pair takes 8 bytes, of which the shared check covered 4.
                    // Pointer 5 needs a length of at least 12.
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    opt->ts_off = (u8)(optptr - iph);
                    if (rt) {
                        memcpy(&optptr[optptr[2] - 1], &rt->route_prefsrc, 4);
                        timeptr = &optptr[optptr[2] + 3];
                    }
                    opt->ts_need_addr = 1;
                    opt->ts_need_time = 1;
                    optptr[2] += 8;
                    break;
                case IPOPT_TS_PRESPEC: {
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    opt->ts_off = (u8)(optptr - iph);
                    __be32 addr;
                    memcpy(&addr, &optptr[optptr[2] - 1], 4);
                    // The slot names some other host, so it is left alone and the pointer stays;
                    // the option still counts as present through ts_off.
                    if (inet_addr_type(net, addr) == RTN_UNICAST)
                        break;
                    if (skb)
                        timeptr = &optptr[optptr[2] + 3];
                    opt->ts_need_time = 1;
                    optptr[2] += 8;
                    break;
                }
                default:
                    if (!skb && !capable(CAP_NET_RAW)) {
                        pp_ptr = optptr + 3;
                        goto error;
                    }
                    break;
                }
                if (timeptr) {
                    __be32 t = ip_option_time();
                    memcpy(timeptr, &t, 4);
                    opt->opts_changed = 1;
                }
            } else {
                // Full: each host counts itself in the overflow nibble.
                unsigned overflow = optptr[3] >> 4;
                // The counter has four bits, so at 15 one more host cannot be counted. Otherwise
                // the high nibble grows and the flag in the low nibble is kept: 0x21 becomes 0x31.
                if (overflow == 15) {
                    pp_ptr = optptr + 3;
                    goto error;
                }
                opt->ts_off = (u8)(optptr - iph);
                if (skb) {
                    optptr[3] = (u8)((optptr[3] & 0xf) | ((overflow + 1) << 4));
                    opt->opts_changed = 1;
                }
            }
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // Just the value zero is recorded. ip_forward_body tests ra_off before it offers the
            // packet to local router alert receivers, so other values pass without effect there.
            if (optptr[2] == 0 && optptr[3] == 0)
                opt->ra_off = (u8)(optptr - iph);
            break;
        case IPOPT_CIPSO:
            // No label is validated here: the option is refused.
            if ((!skb && !capable(CAP_NET_RAW)) || opt->cipso_off) {
                pp_ptr = optptr;
                goto error;
            }
            opt->cipso_off = (u8)(optptr - iph);
            pp_ptr = optptr;
            goto error;
        default:
            if (!skb && !capable(CAP_NET_RAW)) {
                pp_ptr = optptr;
                goto error;
            }
            break;
        }
        l -= optlen;
        optptr += optlen;
    }
    if (!pp_ptr)
        return 0;

error:
    // ICMP carries the offset of the bad byte in the top 8 bits of its word: the pointer byte of a
    // first option is offset 22, sent as 0x16000000. A socket's options have no packet to answer,
    // so the return value alone reports the error.
    if (skb)
        icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)(pp_ptr - iph) << 24));
    return -EINVAL;
}
EXPORT_KSYM(ip_options_parse);

// Picks the next hop of a source-routed packet that has reached a host named in its route. Unused
// slots are routed in turn: one that names this host is consumed by making it the destination, and
// the first that leads elsewhere ends the walk with its route on the buffer. The destination is
// not set to that hop here; ip_options_forward does so when it finds the slot again by route_dst.
extern "C" int ip_options_source_route_in(skbuff *skb) {
    ip_option_state *opt = &IPCB(skb)->opt;
    if (!opt->srr_off)
        return 0;
    if (skb->rx_class != PACKET_HOST)
        return -EINVAL;
    rt_cache_entry *rt = skb_rtable(skb);
    if (rt->route_type == RTN_UNICAST) {
        if (!opt->strict_route)
            return 0;
        icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(16u << 24));
        return -EINVAL;
    }
    if (rt->route_type != RTN_LOCAL)
        return -EINVAL;

    iphdr *iph = ip_hdr(skb);
    u8 *optptr = skb_network_header(skb) + opt->srr_off;
    int srrspace = optptr[1], srrptr;
    for (srrptr = optptr[2]; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)(opt->srr_off + 2) << 24));
            return -EINVAL;
        }
        __be32 nexthop;
        memcpy(&nexthop, &optptr[srrptr - 1], 4);
        // The old route keeps its reference until the lookup has given a usable one. On failure
        // the new route is released and the old one put back, so the buffer leaves with one held
        // route either way.
        dst *old = skb->route;
        skb->route = nullptr;
        int err = ip_route_input(skb, nexthop, iph->saddr, iph->tos, skb->dev);
        rt_cache_entry *rt2 = skb_rtable(skb);
        if (err || (rt2->route_type != RTN_UNICAST && rt2->route_type != RTN_LOCAL)) {
            if (skb->route)
                dst_release(skb->route);
            skb->route = old;
            return -EINVAL;
        }
        dst_release(old);
        if (rt2->route_type != RTN_LOCAL)
            break;
        // Addressed to this host: on to the next slot.
        memcpy(&iph->daddr, &optptr[srrptr - 1], 4);
        opt->opts_changed = 1;
    }
    // A pointer still inside the option means the loop stopped at a hop beyond this host. If it
    // ran out instead, the remaining slots all named this host, srr_hit stays clear and the packet
    // is for local delivery.
    if (srrptr <= srrspace) {
        opt->srr_hit = 1;
        opt->opts_changed = 1;
    }
    return 0;
}
EXPORT_KSYM(ip_options_source_route_in);

// Fills in what parsing left open, now that the outgoing route is settled, since the recorded
// addresses are taken from that route. The checksum is redone once at the end, and just when some
// option byte or the destination changed.
extern "C" void ip_options_forward(skbuff *skb) {
    ip_option_state *opt = &IPCB(skb)->opt;
    rt_cache_entry *rt = skb_rtable(skb);
    u8 *raw = skb_network_header(skb);
    if (opt->rr_need_addr) {
        u8 *optptr = raw + opt->rr_off;
        route_source_for_option(&optptr[optptr[2] - 5], rt);
        opt->opts_changed = 1;
    }
    if (opt->srr_hit) {
        u8 *optptr = raw + opt->srr_off;
        int srrspace = optptr[1], srrptr;
        for (srrptr = optptr[2]; srrptr <= srrspace; srrptr += 4) {
            if (srrptr + 3 > srrspace)
                break;
            if (!memcmp(&rt->route_dst, &optptr[srrptr - 1], 4))
                break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->opts_changed = 1;
            // The slot that gave the next hop is overwritten with this host's address, so the used
            // part of the route becomes a record of the path. A slot at pointer 8 leaves the
            // pointer at 12.
            route_source_for_option(&optptr[srrptr - 1], rt);
            ip_hdr(skb)->daddr = rt->route_dst;
            optptr[2] = (u8)(srrptr + 4);
        } else if (net_ratelimit()) {
            printk(KERN_CRIT "ip_forward(): Argh! Destination lost!\n");
        }
        if (opt->ts_need_addr) {
            optptr = raw + opt->ts_off;
            route_source_for_option(&optptr[optptr[2] - 9], rt);
            opt->opts_changed = 1;
        }
    }
    if (opt->opts_changed) {
        opt->opts_changed = 0;
        ip_send_check(ip_hdr(skb));
    }
}
EXPORT_KSYM(ip_options_forward);

// Works on the buffer's own copy of the state, so the caller's options can serve for further
// packets. The header must already have room for opt_len bytes, and opt_len must be a multiple of
// 4.
extern "C" void ip_options_write(skbuff *skb, ip_option_state *opt, __be32 daddr, rt_cache_entry *rt,
                                 int is_frag) {
    u8 *iph = skb_network_header(skb);
    memcpy(&IPCB(skb)->opt, opt, sizeof(ip_option_state));
    memcpy(iph + sizeof(iphdr), opt->bytes, opt->opt_len);
    opt = &IPCB(skb)->opt;
    // The last slot of a source route carries the final destination: an option at offset 20 with
    // length 11 gets it at header bytes 27 to 30.
    if (opt->srr_off)
        memcpy(iph + opt->srr_off + iph[opt->srr_off + 1] - 4, &daddr, 4);
    if (!is_frag) {
        if (opt->rr_need_addr)
            route_source_for_option(iph + opt->rr_off + iph[opt->rr_off + 2] - 5, rt);
        // Parsing moved the pointer over the whole claimed entry. For an address and time pair it
        // went from 5 to 13, so the address lies at pointer - 9, byte 4, and the time at pointer -
        // 5, byte 8.
        if (opt->ts_need_addr)
            route_source_for_option(iph + opt->ts_off + iph[opt->ts_off + 2] - 9, rt);
        if (opt->ts_need_time) {
            __be32 t = ip_option_time();
            memcpy(iph + opt->ts_off + iph[opt->ts_off + 2] - 5, &t, 4);
        }
        return;
    }
    // For a fragment the two recording options become no-ops of the same length, so the header
    // size and the offsets of the other options still hold.
    if (opt->rr_off) {
        memset(iph + opt->rr_off, IPOPT_NOOP, iph[opt->rr_off + 1]);
        opt->rr_off = 0;
        opt->rr_need_addr = 0;
    }
    if (opt->ts_off) {
        memset(iph + opt->ts_off, IPOPT_NOOP, iph[opt->ts_off + 1]);
        opt->ts_off = 0;
        opt->ts_need_addr = opt->ts_need_time = 0;
    }
}
EXPORT_KSYM(ip_options_write);

// Builds the options of an answer to skb in dopt, whose bytes must have room for them. They are
// laid out in a fixed order whatever their order in the packet, each offset being taken from the
// length reached so far. After -EINVAL dopt is half built and must not be used.
extern "C" int ip_options_reply(ip_option_state *dopt, skbuff *skb) {
    memset(dopt, 0, sizeof(ip_option_state));
    const ip_option_state *sopt = &IPCB(skb)->opt;
    if (sopt->opt_len == 0)
        return 0;
    const u8 *sptr = skb_network_header(skb);
    u8 *dptr = dopt->bytes;
    rt_cache_entry *rt = skb_rtable(skb);
    __be32 daddr = rt->route_prefsrc;

    if (sopt->rr_off) {
        int optlen = sptr[sopt->rr_off + 1], soffset = sptr[sopt->rr_off + 2];
        dopt->rr_off = (u8)(dopt->opt_len + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->rr_off, (size_t)optlen);
        // The packet's pointer already stands past the slot this host filled on receipt. If
        // another slot is free it is reserved for the reply, and ip_options_write fills it; a full
        // option is copied as it is.
        if (sopt->rr_need_addr && soffset <= optlen) {
            if (soffset + 3 > optlen)
                return -EINVAL;
            dptr[2] = (u8)(soffset + 4);
            dopt->rr_need_addr = 1;
        }
        dptr += optlen;
        dopt->opt_len = (u8)(dopt->opt_len + optlen);
    }
    if (sopt->ts_off) {
        int optlen = sptr[sopt->ts_off + 1], soffset = sptr[sopt->ts_off + 2];
        dopt->ts_off = (u8)(dopt->opt_len + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->ts_off, (size_t)optlen);
        if (soffset <= optlen) {
            if (sopt->ts_need_addr) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                dopt->ts_need_addr = 1;
                soffset += 4;
            }
            if (sopt->ts_need_time) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                if ((dptr[3] & 0xf) != IPOPT_TS_PRESPEC) {
                    dopt->ts_need_time = 1;
                    soffset += 4;
                } else if (soffset + 8 <= optlen) {
                    __be32 addr;
                    memcpy(&addr, dptr + soffset - 1, 4);
                    if (inet_addr_type(dev_net(rt->u.net_dev), addr) != RTN_LOCAL) {
                        dopt->ts_need_time = 1;
                        soffset += 8;
                    }
                }
            }
            dptr[2] = (u8)soffset;
        }
        dptr += optlen;
        dopt->opt_len = (u8)(dopt->opt_len + optlen);
    }
    if (sopt->srr_off) {
        const u8 *start = sptr + sopt->srr_off;
        int optlen = start[1], soffset = start[2], doffset = 0;
        __be32 faddr = 0;
        // A used-up route has its pointer past the end, so it is clamped and stepped back to the
        // last hop passed. With H1, H2, H3, length 15 and pointer 16 this gives 12, the slot of
        // H3, which becomes the first hop; the loop then writes H2 and H1. A result of 3 or less
        // means no hop was passed, and no route is returned.
        if (soffset > optlen)
            soffset = optlen + 1;
        soffset -= 4;
        if (soffset > 3) {
            // The last hop passed is the first back; the rest reversed.
            memcpy(&faddr, &start[soffset - 1], 4);
            for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
            // A route that starts at the sender lists it once (RFC 1812).
            if (!memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4))
                doffset -= 4;
        }
        // The slot behind the reversed hops ends the route, and ip_options_write later puts the
        // final destination there. H2 and H1 leave doffset at 12 and a length of 15. If H1 was the
        // sender, doffset is 8, H1 is overwritten and the length is 11.
        if (doffset > 3) {
            memcpy(&dptr[doffset - 1], &daddr, 4);
            dopt->first_hop = faddr;
            dptr[0] = start[0];
            dptr[1] = (u8)(doffset + 3);
            dptr[2] = 4;
            dptr += doffset + 3;
            dopt->srr_off = (u8)(dopt->opt_len + sizeof(iphdr));
            dopt->opt_len = (u8)(dopt->opt_len + doffset + 3);
            dopt->strict_route = sopt->strict_route;
        }
    }
    if (sopt->cipso_off) {
        int optlen = sptr[sopt->cipso_off + 1];
        dopt->cipso_off = (u8)(dopt->opt_len + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->cipso_off, (size_t)optlen);
        dptr += optlen;
        dopt->opt_len = (u8)(dopt->opt_len + optlen);
    }
    // The header length is counted in 32-bit words, so 15 option bytes get one end marker to make
    // 16.
    while (dopt->opt_len & 3) {
        *dptr++ = IPOPT_END;
        dopt->opt_len++;
    }
    return 0;
}
EXPORT_KSYM(ip_options_reply);

// Undoes what ip_options_parse did to a socket's options without a buffer: the first hop goes back
// in front and the claimed slots are cleared and given back. The need flags stay set, so a second
// run on the same state would move the pointers again.
extern "C" void ip_options_restore(ip_option_state *opt) {
    if (opt->srr_off) {
        u8 *optptr = opt->bytes + opt->srr_off - sizeof(iphdr);
        memmove(optptr + 7, optptr + 3, (size_t)optptr[1] - 7);
        memcpy(optptr + 3, &opt->first_hop, 4);
    }
    if (opt->rr_need_addr) {
        u8 *optptr = opt->bytes + opt->rr_off - sizeof(iphdr);
        optptr[2] -= 4;
        memset(&optptr[optptr[2] - 1], 0, 4);
    }
    if (opt->ts_off) {
        u8 *optptr = opt->bytes + opt->ts_off - sizeof(iphdr);
        if (opt->ts_need_time) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
            // The address in a prespecified entry was given by the user and is kept, so the
            // pointer just steps back over it: 13 to 9 for the time, then 9 to 5.
            if ((optptr[3] & 0xf) == IPOPT_TS_PRESPEC)
                optptr[2] -= 4;
        }
        if (opt->ts_need_addr) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
        }
    }
}
EXPORT_KSYM(ip_options_restore);

// Options without the copied bit belong to the first fragment alone. They are overwritten with
// no-ops, not removed, so the header keeps its length. ip_fragment runs this after the first
// fragment has its copy of the header; the checksum of a changed header is the caller's to redo.
extern "C" void ip_options_strip_for_fragments(skbuff *skb) {
    u8 *optptr = skb_network_header(skb) + sizeof(iphdr);
    ip_option_state *opt = &IPCB(skb)->opt;
    int l = opt->opt_len;
    while (l > 0) {
        if (*optptr == IPOPT_END)
            return;
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        if (l < 2)
            return;
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l)
            return;
        if (!(*optptr & IPOPT_COPIED))
            memset(optptr, IPOPT_NOOP, (size_t)optlen);
        l -= optlen;
        optptr += optlen;
    }
    opt->ts_off = 0;
    opt->rr_off = 0;
    opt->rr_need_addr = 0;
    opt->ts_need_addr = 0;
    opt->ts_need_time = 0;
}
EXPORT_KSYM(ip_options_strip_for_fragments);

// The option bytes follow the state in one zeroed allocation. Rounding up leaves room for the end
// markers ip_options_install adds: length 5 gets 8 bytes. It may sleep.
extern "C" ip_option_buf *ip_options_alloc(int length) {
    return (ip_option_buf *)kzalloc(sizeof(ip_option_state) + (((size_t)length + 3) & ~3u), GFP_KERNEL);
}
EXPORT_KSYM(ip_options_alloc);

// Takes over opt whatever the result. A failed parse frees it and leaves *slot as it was; success
// frees the old buffer and puts opt in its place. Length zero skips the parse and installs an
// empty set. The buffer must have room for padding to 4 bytes, as ip_options_alloc gives it.
extern "C" int ip_options_install(net_namespace *net, ip_option_buf **slot, ip_option_buf *opt, int optlen) {
    while (optlen & 3)
        opt->opt.bytes[optlen++] = IPOPT_END;
    opt->opt.opt_len = (u8)optlen;
    if (optlen && ip_options_parse(net, &opt->opt, nullptr)) {
        kfree(opt);
        return -EINVAL;
    }
    kfree(*slot);
    *slot = opt;
    return 0;
}
EXPORT_KSYM(ip_options_install);

extern "C" int ip_options_set_from_kernel(net_namespace *net, ip_option_buf **slot, const u8 *data,
                                          int optlen) {
    if (optlen > IPOPT_MAX_LEN)
        return -EINVAL;
    ip_option_buf *opt = ip_options_alloc(optlen);
    if (!opt)
        return -ENOMEM;
    if (optlen)
        memcpy(opt->opt.bytes, data, (size_t)optlen);
    return ip_options_install(net, slot, opt, optlen);
}
EXPORT_KSYM(ip_options_set_from_kernel);

extern "C" int ip_options_set_from_user(net_namespace *net, ip_option_buf **slot, const u8 *data,
                                        int optlen) {
    if (optlen > IPOPT_MAX_LEN)
        return -EINVAL;
    ip_option_buf *opt = ip_options_alloc(optlen);
    if (!opt)
        return -ENOMEM;
    // The buffer still belongs to this function until ip_options_install is called, so a failed
    // copy frees it here.
    if (optlen && copy_from_user(opt->opt.bytes, data, (unsigned long)optlen)) {
        kfree(opt);
        return -EFAULT;
    }
    return ip_options_install(net, slot, opt, optlen);
}
EXPORT_KSYM(ip_options_set_from_user);
