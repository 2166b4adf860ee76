// The TCP tracker: segments checked before they are tracked, the TCP state
// of a connection followed through its transition table, every segment
// held to the windows the two ends announced, and a timeout per state.
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack_acct.h>
#include <net/netfilter/nf_conntrack_l4proto.h>
#include <net/netfilter/nf_conntrack_tcp.h>
#include <net/netfilter/nf_header.h>
#include <net/tcp.h>
#include <net/utils.h>
#include <xumel/export.h>
#include <xumel/seq_file.h>
#include <xumel/softirq.h>
#include <xumel/sysctl.h>

#include "nf_conntrack_internal.h"

#define IPPROTO_TCP_NUM 6

static inline tcp_ct_state *tcp_state(nf_conn *ct) { return (tcp_ct_state *)ct->proto.area; }
static inline const tcp_ct_state *tcp_state(const nf_conn *ct) {
    return (const tcp_ct_state *)ct->proto.area;
}

enum : u8 {
    sNO = TCP_CT_NONE,
    sSS = TCP_CT_SYN_SENT,
    sSR = TCP_CT_SYN_RECV,
    sES = TCP_CT_ESTABLISHED,
    sFW = TCP_CT_FIN_WAIT,
    sCW = TCP_CT_CLOSE_WAIT,
    sLA = TCP_CT_LAST_ACK,
    sTW = TCP_CT_TIME_WAIT,
    sCL = TCP_CT_CLOSE,
    sS2 = TCP_CT_SYN_SENT2,
    sIV = TCP_CT_MAX,
    sIG = TCP_CT_IGNORE,
};

// Packet classes.
enum : u8 { TCP_SYN_SET, TCP_SYNACK_SET, TCP_FIN_SET, TCP_ACK_SET, TCP_RST_SET, TCP_NONE_SET };

static const char *const tcp_ct_state_names[] = {
    "NONE", "SYN_SENT", "SYN_RECV", "ESTABLISHED", "FIN_WAIT", "CLOSE_WAIT",
    "LAST_ACK", "TIME_WAIT", "CLOSE", "SYN_SENT2",
};

extern "C" {
tcp_ct_timeout_table tcp_ct_timeouts = {
    .state = { 0,       120 * HZ, 60 * HZ,  432000 * HZ, 120 * HZ,
               60 * HZ, 30 * HZ,  120 * HZ, 10 * HZ,     120 * HZ },
    .max_retrans = 300 * HZ,
    .unacknowledged = 300 * HZ,
    .max_retrans_count = 3,
};
EXPORT_KSYM(tcp_ct_timeouts);
}
static int tcp_ct_loose = 1;
static int tcp_ct_be_liberal = 0;

// [direction][class][state]
static constexpr u8 tcp_ct_state_table[2][6][TCP_CT_MAX] = {
    {
        /*	     sNO  sSS  sSR  sES  sFW  sCW  sLA  sTW  sCL  sS2 */
        /*syn*/ { sSS, sSS, sIG, sIG, sIG, sIG, sIG, sSS, sSS, sS2 },
        /*synack*/ { sIV, sIV, sIG, sIG, sIG, sIG, sIG, sIG, sIG, sSR },
        /*fin*/ { sIV, sIV, sFW, sFW, sLA, sLA, sLA, sTW, sCL, sIV },
        /*ack*/ { sES, sIV, sES, sES, sCW, sCW, sTW, sTW, sCL, sIV },
        /*rst*/ { sIV, sCL, sCL, sCL, sCL, sCL, sCL, sCL, sCL, sCL },
        /*none*/ { sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV },
    },
    {
        /*syn*/ { sIV, sS2, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sS2 },
        /*synack*/ { sIV, sSR, sSR, sIG, sIG, sIG, sIG, sIG, sIG, sSR },
        /*fin*/ { sIV, sIV, sFW, sFW, sLA, sLA, sLA, sTW, sCL, sIV },
        /*ack*/ { sIV, sIG, sSR, sES, sCW, sCW, sTW, sTW, sCL, sIG },
        /*rst*/ { sIV, sCL, sCL, sCL, sCL, sCL, sCL, sCL, sCL, sCL },
        /*none*/ { sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV, sIV },
    },
};

// An ACK of an established connection stays established either way.
static_assert(tcp_ct_state_table[0][TCP_ACK_SET][sES] == sES && tcp_ct_state_table[1][TCP_ACK_SET][sES] == sES);

// The class of a segment: RST first, then SYN (with ACK or without), FIN
// and ACK; indexed by FIN, SYN and RST with ACK as the fourth bit.
static const u8 tcp_ct_classes[16] = {
    TCP_NONE_SET, TCP_FIN_SET,    TCP_SYN_SET,    TCP_SYN_SET,
    TCP_RST_SET,  TCP_RST_SET,    TCP_RST_SET,    TCP_RST_SET,
    TCP_ACK_SET,  TCP_FIN_SET,    TCP_SYNACK_SET, TCP_SYNACK_SET,
    TCP_RST_SET,  TCP_RST_SET,    TCP_RST_SET,    TCP_RST_SET,
};
static_assert(TCPHDR_FIN == 1 && TCPHDR_SYN == 2 && TCPHDR_RST == 4 && TCPHDR_ACK == 16);

static unsigned tcp_ct_class(const tcphdr *th) {
    return tcp_ct_classes[(th->flags & 7) | (th->flags >> 1 & 8)];
}

static inline bool seq_before(u32 a, u32 b) { return (s32)(a - b) < 0; }
static inline bool seq_after(u32 a, u32 b) { return seq_before(b, a); }

static u32 segment_end(u32 seq, unsigned len, unsigned dataoff, const tcphdr *th, u8 flags) {
    return seq + len - dataoff - tcp_hdr_bytes(th) + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
}
static u32 segment_end(u32 seq, unsigned len, unsigned dataoff, const tcphdr *th) {
    return segment_end(seq, len, dataoff, th, th->flags);
}

extern "C" void nf_ct_tcp_log(net_namespace *net, const skbuff *skb, u8 pf, const char *what) {
    unsigned level = net->ct.sysctl_log_invalid;
    if ((level == IPPROTO_TCP_NUM || level == 255) && net_ratelimit())
        nf_log_packet(pf, 0, skb, nullptr, nullptr, nullptr, "nf_ct_tcp: %s ", what);
}
EXPORT_KSYM(nf_ct_tcp_log);

static inline void tcp_ct_log(net_namespace *net, const skbuff *skb, u8 pf, const char *what) {
    nf_ct_tcp_log(net, skb, pf, what);
}

// Calls fn(kind, option, size) for each option of a checked header until
// it returns true; no option is read past the option bytes.
template <typename F>
static void tcp_ct_walk_options(const skbuff *skb, unsigned dataoff, const tcphdr *th, F &&fn) {
    u8 buf[40];
    unsigned length = tcp_hdr_bytes(th) - sizeof(tcphdr);
    if (!length)
        return;
    const u8 *ptr = (const u8 *)nf_header_pointer(skb, dataoff + sizeof(tcphdr), length, buf);
    if (!ptr)
        return;
    for (unsigned i = 0; i < length;) {
        u8 kind = ptr[i];
        if (kind == 0)
            return;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= length)
            return;
        u8 size = ptr[i + 1];
        if (size < 2 || size > length - i)
            return;
        if (fn(kind, ptr + i, size))
            return;
        i += size;
    }
}

// Window scale and SACK permitted from the options.
static void tcp_ct_parse_options(const skbuff *skb, unsigned dataoff, const tcphdr *th,
                                 tcp_ct_dir_state *state) {
    state->scale = 0;
    state->flags = 0;
    tcp_ct_walk_options(skb, dataoff, th, [state](u8 kind, const u8 *opt, u8 size) {
        if (kind == 4 && size == 2) {
            state->flags |= TCP_CT_SACK_PERM;
        } else if (kind == 3 && size == 3) {
            state->flags |= TCP_CT_WINDOW_SCALE;
            state->scale = opt[2] > 14 ? 14 : opt[2];
        }
        return false;
    });
}

// The highest right edge after sack of the first SACK option, from a walk
// of the options.
static __attribute__((noinline)) u32 tcp_ct_sack_walk(const skbuff *skb, unsigned dataoff, const tcphdr *th,
                                                      u32 sack) {
    tcp_ct_walk_options(skb, dataoff, th, [&sack](u8 kind, const u8 *opt, u8 size) {
        if (kind != 5 || size < 10 || (size - 2) % 8)
            return false;
        for (unsigned b = 2; b + 8 <= size; b += 8) {
            u32 right;
            __builtin_memcpy(&right, opt + b + 4, 4);
            right = be32_to_cpu(right);
            if (seq_after(right, sack))
                sack = right;
        }
        return true;
    });
    return sack;
}

// The highest right edge after *sack of the first SACK option. The usual
// options of an established segment, two no-ops and a timestamp filling
// their 12 bytes, hold none: one word tells, in line; other options go to
// the walk. TH_IN_HEAD: th is the header in the packet's head, the word
// then right behind it.
template <bool TH_IN_HEAD>
static __always_inline void tcp_ct_sack(const skbuff *skb, unsigned dataoff, const tcphdr *th, u32 *sack) {
    if (tcp_hdr_bytes(th) == sizeof(tcphdr) + 12 &&
        (TH_IN_HEAD ? dataoff + sizeof(tcphdr) + 4 <= skb_headlen(skb)
                    : nf_header_in_head(skb, dataoff + sizeof(tcphdr), 4))) {
        u32 w;
        __builtin_memcpy(&w, TH_IN_HEAD ? (const u8 *)(th + 1) : skb->data + dataoff + sizeof(tcphdr), 4);
        if (w == cpu_to_be32(0x0101080a))
            return;
    }
    *sack = tcp_ct_sack_walk(skb, dataoff, th, *sack);
}

// EST_ACK: an ACK of the ACK class (no SYN, FIN or RST) in the established
// state, which the caller has tested: those flags and the state are
// constants here.
template <bool TH_IN_HEAD, bool EST_ACK>
static __always_inline bool tcp_ct_in_window(const nf_conn *ct, tcp_ct_state *state, int dir, unsigned index,
                                             const skbuff *skb, unsigned dataoff, const tcphdr *th, u8 pf) {
    tcp_ct_dir_state *sender = &state->seen[dir], *receiver = &state->seen[dir ^ 1];
    const nf_ct_tuple *tuple = &ct->tuplehash[dir].tuple;
    u32 seq = be32_to_cpu(th->seq), ack = be32_to_cpu(th->ack_seq), sack = ack;
    u32 win = be16_to_cpu(th->window);
    // Read once: the stores to the state below may alias the header. Only
    // SYN, FIN, RST and ACK are read of it.
    const u8 flags = EST_ACK ? (u8)TCPHDR_ACK : th->flags;
    const u8 cur_state = EST_ACK ? (u8)TCP_CT_ESTABLISHED : state->state;
    if (EST_ACK)
        index = TCP_ACK_SET;
    u32 end = segment_end(seq, skb->len, dataoff, th, flags);
    (void)tuple;
    if (receiver->flags & TCP_CT_SACK_PERM)
        tcp_ct_sack<TH_IN_HEAD>(skb, dataoff, th, &sack);

    // NAT offsets other than 0 come only with the connection's
    // sequence-adjust bit set.
    s32 (*offset_of)(const void *, int, u32) = READ_ONCE(nf_ct_nat_offset);
    s32 offset = pf == 2 && offset_of && test_bit(IPS_SEQ_ADJUST_BIT, &ct->status)
                     ? offset_of(ct, dir ^ 1, ack - 1)
                     : 0;
    if ((flags & TCPHDR_ACK) && (flags & TCPHDR_RST) && ack == (u32)offset) {
        ack = sack = receiver->end;
    } else {
        ack -= (u32)offset;
        sack -= (u32)offset;
    }

    if (!sender->maxwin) {
        if (flags & TCPHDR_SYN) {
            sender->end = sender->maxend = end;
            sender->maxwin = win ? win : 1;
            tcp_ct_parse_options(skb, dataoff, th, sender);
            if (!(sender->flags & TCP_CT_WINDOW_SCALE && receiver->flags & TCP_CT_WINDOW_SCALE))
                sender->scale = receiver->scale = 0;
            if (!(flags & TCPHDR_ACK))
                return true; // simultaneous open
        } else {
            // A picked-up connection's first packet this way.
            sender->end = end;
            sender->maxwin = win ? win : 1;
            sender->maxend = end + sender->maxwin;
        }
    } else if (((cur_state == TCP_CT_SYN_SENT && dir == IP_CT_DIR_ORIGINAL) ||
                (cur_state == TCP_CT_SYN_RECV && dir == IP_CT_DIR_REPLY)) &&
               seq_after(end, sender->end)) {
        // A new SYN after a restart.
        sender->end = sender->maxend = end;
        sender->maxwin = win ? win : 1;
        tcp_ct_parse_options(skb, dataoff, th, sender);
    }

    if (!(flags & TCPHDR_ACK))
        ack = sack = receiver->end;
    if (seq == end && (!(flags & TCPHDR_RST) || (seq == 0 && cur_state == TCP_CT_SYN_SENT)))
        seq = end = sender->end;

    u32 lower_ack = receiver->end - (sender->maxwin > 66000 ? sender->maxwin : 66000) - 1;
    // The four bounds as sequence differences: in the window when a and c
    // are not negative and b and d are, so that one sign tells.
    s32 a = (s32)(sender->maxend - seq);                         // seq not after maxend
    s32 b = (s32)(sender->end - receiver->maxwin - 1 - end);     // end after the lower bound
    s32 c = (s32)(receiver->end - sack);                         // sack not after receiver's end
    s32 d = (s32)(lower_ack - sack);                             // sack after the lowest ACK
    if ((a | c | ~(b & d)) >= 0) {
        if (!(flags & TCPHDR_SYN))
            win <<= sender->scale;
        u32 swin = win + (sack - ack);
        if (sender->maxwin < swin)
            sender->maxwin = swin;
        if (seq_after(end, sender->end)) {
            sender->end = end;
            sender->flags |= TCP_CT_DATA_UNACKNOWLEDGED;
        }
        if (flags & TCPHDR_ACK) {
            if (!(sender->flags & TCP_CT_MAXACK_SET)) {
                sender->maxack = ack;
                sender->flags |= TCP_CT_MAXACK_SET;
            } else if (seq_after(ack, sender->maxack)) {
                sender->maxack = ack;
            }
        }
        if (seq_after(end, sender->maxend))
            receiver->maxwin += end - sender->maxend;
        if (seq_after(sack + win, receiver->maxend - 1)) {
            receiver->maxend = sack + win;
            if (!win)
                receiver->maxend++;
        }
        if (ack == receiver->end)
            receiver->flags &= ~TCP_CT_DATA_UNACKNOWLEDGED;
        if (index == TCP_ACK_SET) {
            if (state->last_dir == dir && state->last_seq == seq && state->last_ack == ack &&
                state->last_end == end && state->last_win == (u16)win) {
                state->retrans++;
            } else {
                state->last_dir = (u8)dir;
                state->last_seq = seq;
                state->last_ack = ack;
                state->last_end = end;
                state->last_win = (u16)win;
                state->retrans = 0;
            }
        }
        return true;
    }
    if ((sender->flags & TCP_CT_BE_LIBERAL) || tcp_ct_be_liberal)
        return true;
    tcp_ct_log(nf_ct_net(ct), skb, pf,
               a < 0    ? "SEQ is over the upper bound (over the window of the receiver)"
               : b >= 0 ? "SEQ is under the lower bound (already ACKed data retransmitted)"
               : c < 0  ? "ACK is over the upper bound (ACKed data not seen yet)"
                     : "ACK is under the lower bound (possible overly delayed ACK)");
    return false;
}

static bool tcp_ct_pkt_to_tuple(const skbuff *skb, unsigned dataoff, nf_ct_tuple *tuple) {
    __be16 buf[2];
    const __be16 *ports = (const __be16 *)nf_header_pointer(skb, dataoff, 4, buf);
    if (!ports)
        return false;
    tuple->src.u.port = ports[0];
    tuple->dst.u.port = ports[1];
    return true;
}

static bool tcp_ct_invert_tuple(nf_ct_tuple *inverse, const nf_ct_tuple *orig) {
    inverse->src.u.port = orig->dst.u.port;
    inverse->dst.u.port = orig->src.u.port;
    return true;
}

static int tcp_ct_error(net_namespace *net, skbuff *skb, unsigned dataoff, unsigned *, u8 pf,
                        unsigned hooknum) {
    tcphdr buf;
    const tcphdr *th = (const tcphdr *)nf_header_pointer(skb, dataoff, sizeof(buf), &buf);
    if (!th) {
        tcp_ct_log(net, skb, pf, "short packet");
        return -NF_ACCEPT;
    }
    return nf_ct_tcp_check(net, skb, th, dataoff, pf, hooknum);
}

static bool tcp_ct_new(nf_conn *ct, const skbuff *skb, unsigned dataoff) {
    tcphdr buf;
    const tcphdr *th = (const tcphdr *)nf_header_pointer(skb, dataoff, sizeof(buf), &buf);
    if (!th)
        return false;
    u8 new_state = tcp_ct_state_table[0][tcp_ct_class(th)][TCP_CT_NONE];
    if (new_state >= TCP_CT_MAX)
        return false;
    tcp_ct_state *state = tcp_state(ct);
    tcp_ct_dir_state *s0 = &state->seen[0], *s1 = &state->seen[1];
    u32 end = segment_end(be32_to_cpu(th->seq), skb->len, dataoff, th);
    u32 win = be16_to_cpu(th->window);
    if (new_state == TCP_CT_SYN_SENT) {
        s0->end = end;
        s0->maxwin = win ? win : 1;
        s0->maxend = s0->end;
        tcp_ct_parse_options(skb, dataoff, th, s0);
        s1->flags = 0;
    } else {
        // Picking up a connection in its middle.
        if (!tcp_ct_loose)
            return false;
        s0->end = end;
        s0->maxwin = win ? win : 1;
        s0->maxend = s0->end + s0->maxwin;
        s0->scale = 0;
        s0->flags = s1->flags = TCP_CT_SACK_PERM | TCP_CT_BE_LIBERAL;
    }
    s1->end = s1->maxend = s1->maxwin = 0;
    s1->scale = 0;
    state->state = TCP_CT_NONE;
    state->last_index = TCP_NONE_SET;
    return true;
}

// What the packet routine does once the connection's lock is let go:
// update the timeout, or one of the refusals.
enum tcp_ct_next { ct_update, ct_reopen, ct_out_of_sync, ct_ignored, ct_bad_state, ct_bad_rst, ct_bad_window };

// The segment's step under the connection's lock: its new state (left in
// *new_out), its window check and the timeout it leaves in *timeout.
// EST_ACK: an ACK of the ACK class in the established state, which stays
// there.
template <bool TH_IN_HEAD, bool EST_ACK>
static __always_inline tcp_ct_next tcp_ct_step(nf_conn *ct, tcp_ct_state *state, const skbuff *skb,
                                               unsigned dataoff, u8 pf, const tcphdr *th, int dir,
                                               unsigned index, u8 old_state, u8 *new_out, unsigned *timeout) {
    u8 new_state = EST_ACK ? (u8)TCP_CT_ESTABLISHED : tcp_ct_state_table[dir][index][old_state];
    *new_out = new_state;
    tcp_ct_dir_state *other = &state->seen[dir ^ 1];
    bool skip_window = false;
    // Only these new states have handling of their own.
    constexpr u32 special = 1u << TCP_CT_SYN_SENT | 1u << TCP_CT_IGNORE | 1u << TCP_CT_MAX |
                            1u << TCP_CT_CLOSE;
    if (!EST_ACK && unlikely(special >> new_state & 1)) switch (new_state) {
    case TCP_CT_SYN_SENT:
        if (old_state < TCP_CT_TIME_WAIT)
            break;
        if ((state->seen[0].flags | state->seen[1].flags) & TCP_CT_CLOSE_INIT ||
            (state->last_dir == dir && state->last_index == TCP_RST_SET)) {
            // The old connection is over; the SYN opens a new one.
            return ct_reopen;
        }
        [[fallthrough]];
    case TCP_CT_IGNORE:
        if (index == TCP_SYNACK_SET && state->last_index == TCP_SYN_SET &&
            state->last_dir != dir && be32_to_cpu(th->ack_seq) == state->last_end) {
            // The answer to a SYN let through as ignored: out of step.
            return ct_out_of_sync;
        }
        state->last_index = (u8)index;
        state->last_dir = (u8)dir;
        state->last_seq = be32_to_cpu(th->seq);
        state->last_end = segment_end(state->last_seq, skb->len, dataoff, th);
        return ct_ignored;
    case TCP_CT_MAX:
        return ct_bad_state;
    case TCP_CT_CLOSE:
        if (index != TCP_RST_SET)
            break;
        if ((other->flags & TCP_CT_MAXACK_SET) &&
            seq_before(be32_to_cpu(th->seq), other->maxack)) {
            return ct_bad_rst;
        }
        if (be32_to_cpu(th->ack_seq) == state->last_end &&
            ((test_bit(IPS_SEEN_REPLY_BIT, &ct->status) && state->last_index == TCP_SYN_SET) ||
             (!test_bit(IPS_ASSURED_BIT, &ct->status) && state->last_index == TCP_ACK_SET)))
            skip_window = true; // it answers a SYN or ACK that was let through
        break;
    default:
        break;
    }
    if (!skip_window && !tcp_ct_in_window<TH_IN_HEAD, EST_ACK>(ct, state, dir, index, skb, dataoff, th, pf))
        return ct_bad_window;
    state->last_index = (u8)index;
    state->last_dir = (u8)dir;
    state->state = new_state;
    if (old_state != new_state && new_state == TCP_CT_FIN_WAIT)
        state->seen[dir].flags |= TCP_CT_CLOSE_INIT;
    const tcp_ct_timeout_table *to = &tcp_ct_timeouts;
    if (state->retrans >= to->max_retrans_count && to->state[new_state] > to->max_retrans)
        *timeout = to->max_retrans;
    else if (((state->seen[0].flags | state->seen[1].flags) & TCP_CT_DATA_UNACKNOWLEDGED) &&
             to->state[new_state] > to->unacknowledged)
        *timeout = to->unacknowledged;
    else
        *timeout = to->state[new_state];
    return ct_update;
}

// The segment's step under the connection's lock, which it lets go, and
// what follows: the refusals, or the assured bit and the refresh.
template <bool TH_IN_HEAD, bool EST_ACK>
static __always_inline int tcp_ct_packet_locked(nf_conn *ct, tcp_ct_state *state, const skbuff *skb,
                                                unsigned dataoff, unsigned ctinfo, u8 pf,
                                                const tcphdr *th, int dir, unsigned index,
                                                u8 old_state) RELEASE(ct->lock) {
    unsigned timeout = 0;
    u8 new_state;
    tcp_ct_next next = tcp_ct_step<TH_IN_HEAD, EST_ACK>(ct, state, skb, dataoff, pf, th, dir, index,
                                                        old_state, &new_state, &timeout);
    // A value in a register across the unlock's calls, not a condition.
    asm("" : "+r"(next));
    spin_unlock_bh(&ct->lock);
    if (EST_ACK) {
        // Only the window check refuses these.
        if (unlikely(next != ct_update))
            return -NF_ACCEPT;
    } else switch (next) {
    case ct_update:
        break;
    case ct_reopen:
        return __nf_ct_kill_acct(ct, ctinfo, skb, 0) ? -NF_REPEAT : NF_DROP;
    case ct_out_of_sync:
        tcp_ct_log(nf_ct_net(ct), skb, pf, "killing out of sync session");
        nf_ct_kill(ct);
        return NF_DROP;
    case ct_ignored:
        tcp_ct_log(nf_ct_net(ct), skb, pf, "invalid packet ignored");
        return NF_ACCEPT;
    case ct_bad_state:
        tcp_ct_log(nf_ct_net(ct), skb, pf, "invalid state");
        return -NF_ACCEPT;
    case ct_bad_rst:
        tcp_ct_log(nf_ct_net(ct), skb, pf, "invalid RST");
        return -NF_ACCEPT;
    case ct_bad_window:
        return -NF_ACCEPT;
    }
    if (!test_bit(IPS_SEEN_REPLY_BIT, &ct->status)) {
        if (th->flags & TCPHDR_RST) {
            // An RST before any reply: the connection ends here.
            nf_ct_kill_acct(ct, ctinfo, skb);
            return NF_ACCEPT;
        }
    } else if (!test_bit(IPS_ASSURED_BIT, &ct->status) &&
               (old_state == TCP_CT_SYN_RECV || old_state == TCP_CT_ESTABLISHED) &&
               new_state == TCP_CT_ESTABLISHED) {
        set_bit(IPS_ASSURED_BIT, &ct->status);
    }
    // The refresh's common case in line: a confirmed connection with
    // nothing to count leaves its timer where it is or moves it, as the
    // timeout goes between the unacknowledged and the state's; the rest go
    // to the refresh's slow step.
    if (likely((ct->status & (IPS_FIXED_TIMEOUT | IPS_CONFIRMED)) == IPS_CONFIRMED &&
               !nf_conn_acct_find(ct))) {
        unsigned long newtime = jiffies + timeout;
        if (unlikely((u32)(newtime - ct->timeout.expires) >= 1000u))
            mod_timer_pending(&ct->timeout, newtime);
    } else {
        nf_ct_refresh_slow(ct, ctinfo, skb, timeout, 1);
    }
    return NF_ACCEPT;
}

// Any segment but an established connection's ACK, out of line: the
// usual segment's routine then keeps its own registers few.
template <bool TH_IN_HEAD>
static __attribute__((noinline)) int tcp_ct_packet_other(nf_conn *ct, tcp_ct_state *state,
                                                         const skbuff *skb, unsigned dataoff,
                                                         unsigned ctinfo, u8 pf, const tcphdr *th,
                                                         int dir, unsigned index, u8 old_state)
    RELEASE(ct->lock) {
    return tcp_ct_packet_locked<TH_IN_HEAD, false>(ct, state, skb, dataoff, ctinfo, pf, th, dir,
                                                   index, old_state);
}

// The packet routine once the header th is found (TH_IN_HEAD: in the
// packet's head).
template <bool TH_IN_HEAD>
static __always_inline int tcp_ct_packet_th(nf_conn *ct, const skbuff *skb, unsigned dataoff,
                                            unsigned ctinfo, u8 pf, const tcphdr *th) {
    tcp_ct_state *state = tcp_state(ct);
    spin_lock_bh(&ct->lock);
    u8 old_state = state->state;
    // The reply states are those from IP_CT_IS_REPLY on: the borrow of
    // the subtraction below it is the direction, kept as a value, so that
    // no compare need live across the calls.
    static_assert(IP_CT_IS_REPLY == 3 && IP_CT_DIR_ORIGINAL == 0 && IP_CT_DIR_REPLY == 1);
    int dir = (int)((IP_CT_IS_REPLY - 1 - ctinfo) >> 31);
    asm("" : "+r"(dir));
    unsigned index = tcp_ct_class(th);
    // The usual segment, an established connection's ACK, with its flags
    // and state known.
    if (likely(index == TCP_ACK_SET && old_state == TCP_CT_ESTABLISHED))
        return tcp_ct_packet_locked<TH_IN_HEAD, true>(ct, state, skb, dataoff, ctinfo, pf, th, dir,
                                                      index, old_state);
    return tcp_ct_packet_other<TH_IN_HEAD>(ct, state, skb, dataoff, ctinfo, pf, th, dir, index,
                                           old_state);
}

static int tcp_ct_packet(nf_conn *ct, const skbuff *skb, unsigned dataoff, unsigned ctinfo, u8 pf,
                         unsigned) {
    tcphdr buf;
    const tcphdr *th = (const tcphdr *)nf_header_pointer(skb, dataoff, sizeof(buf), &buf);
    if (!th)
        return -NF_ACCEPT;
    return tcp_ct_packet_th<false>(ct, skb, dataoff, ctinfo, pf, th);
}

extern "C" int nf_ct_tcp4_packet(nf_conn *ct, const skbuff *skb, unsigned dataoff, unsigned ctinfo) {
    return tcp_ct_packet_th<true>(ct, skb, dataoff, ctinfo, 2, (const tcphdr *)(skb->data + dataoff));
}
EXPORT_KSYM(nf_ct_tcp4_packet);

static int tcp_ct_print_tuple(seq_file *s, const nf_ct_tuple *tuple) {
    return seq_printf(s, "sport=%hu dport=%hu ", be16_to_cpu(tuple->src.u.port),
                      be16_to_cpu(tuple->dst.u.port));
}

static int tcp_ct_print_state(seq_file *s, const nf_conn *ct) {
    spin_lock_bh(const_cast<spinlock_t *>(&ct->lock));
    u8 state = tcp_state(ct)->state;
    spin_unlock_bh(const_cast<spinlock_t *>(&ct->lock));
    return seq_printf(s, "%s ", tcp_ct_state_names[state < TCP_CT_MAX ? state : 0]);
}

#define TCP_TIMEOUT_ENTRY(label, slot)                                                          \
    { .binary_id = 0,                                                                          \
      .name = "nf_conntrack_tcp_timeout_" label,                                               \
      .data = slot,                                                                            \
      .max_length = sizeof(unsigned),                                                          \
      .mode = 0644,                                                                            \
      .text_handler = proc_dointvec_jiffies }
#define TCP_INT_ENTRY(id, label, var)                                                           \
    { .binary_id = id,                                                                         \
      .name = "nf_conntrack_tcp_" label,                                                       \
      .data = &var,                                                                            \
      .max_length = sizeof(int),                                                               \
      .mode = 0644,                                                                            \
      .text_handler = proc_dointvec }

static sysctl_table_header *tcp_sysctl_header;
static unsigned tcp_sysctl_table_users;
static sysctl_table tcp_sysctl_table[] = {
    TCP_TIMEOUT_ENTRY("syn_sent", &tcp_ct_timeouts.state[TCP_CT_SYN_SENT]),
    TCP_TIMEOUT_ENTRY("syn_recv", &tcp_ct_timeouts.state[TCP_CT_SYN_RECV]),
    TCP_TIMEOUT_ENTRY("established", &tcp_ct_timeouts.state[TCP_CT_ESTABLISHED]),
    TCP_TIMEOUT_ENTRY("fin_wait", &tcp_ct_timeouts.state[TCP_CT_FIN_WAIT]),
    TCP_TIMEOUT_ENTRY("close_wait", &tcp_ct_timeouts.state[TCP_CT_CLOSE_WAIT]),
    TCP_TIMEOUT_ENTRY("last_ack", &tcp_ct_timeouts.state[TCP_CT_LAST_ACK]),
    TCP_TIMEOUT_ENTRY("time_wait", &tcp_ct_timeouts.state[TCP_CT_TIME_WAIT]),
    TCP_TIMEOUT_ENTRY("close", &tcp_ct_timeouts.state[TCP_CT_CLOSE]),
    TCP_TIMEOUT_ENTRY("max_retrans", &tcp_ct_timeouts.max_retrans),
    TCP_TIMEOUT_ENTRY("unacknowledged", &tcp_ct_timeouts.unacknowledged),
    TCP_INT_ENTRY(17, "loose", tcp_ct_loose),
    TCP_INT_ENTRY(18, "be_liberal", tcp_ct_be_liberal),
    TCP_INT_ENTRY(19, "max_retrans", tcp_ct_timeouts.max_retrans_count),
    {},
};

#define TCP_TRACKER(family)                                                                    \
    {                                                                                          \
        .l3proto = family, .l4proto = IPPROTO_TCP_NUM, .pkt_to_tuple = tcp_ct_pkt_to_tuple,    \
        .invert_tuple = tcp_ct_invert_tuple, .packet = tcp_ct_packet, .new_conn = tcp_ct_new, \
        .error = tcp_ct_error, .print_tuple = tcp_ct_print_tuple,                              \
        .print_conntrack = tcp_ct_print_state, .ctl_table_header = &tcp_sysctl_header,         \
        .ctl_table = tcp_sysctl_table, .ctl_table_users = &tcp_sysctl_table_users,             \
        .name = "tcp",                                                                         \
    }

extern "C" {
nf_ct_l4proto_record nf_conntrack_l4proto_tcp4 = TCP_TRACKER(2);
EXPORT_KSYM(nf_conntrack_l4proto_tcp4);
nf_ct_l4proto_record nf_conntrack_l4proto_tcp6 = TCP_TRACKER(10);
EXPORT_KSYM(nf_conntrack_l4proto_tcp6);
}
