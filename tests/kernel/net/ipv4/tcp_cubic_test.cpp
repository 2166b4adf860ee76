// CUBIC on a kept-segment socket: the threshold and remembered maximum
// after a loss, the cube root, the window's growth around the last
// maximum, HyStart's exits and where it must not act, the delay samples
// right after a reduction, and the reset on entering Loss.
#include <net/ipv4/tcp_internal.h>
#include <xumel/moduleparam.h>
#include "tcp_fixture.h"

namespace {

// Sets HyStart's parameters as the command line would.
void xt_cubic_set_hystart(int on, int detect) {
    char args[64];
    snprintf(args, sizeof(args), "tcp_cubic.hystart=%d tcp_cubic.hystart_detect=%d", on, detect);
    parse_args("xtest", args, __start___param, (unsigned)(__stop___param - __start___param), nullptr);
}

// A socket on CUBIC in slow start or avoidance.
struct xt_cubic_sock : xt_tcp_sock {
    const tcp_cong_ops *ops = nullptr;
    cubic_state *ca = nullptr;
    xt_cubic_sock() {
        if (!sk)
            return;
        ops = tcp_cong_lookup("cubic");
        if (!ops)
            return;
        icsk->ca_ops = ops;
        ops->init(sk);
        ca = (cubic_state *)inet_csk_ca(sk);
    }
};

void tcp_cubic_loss_threshold(xtest *t) {
    static const struct {
        u32 cwnd, last_max;
        u32 ssthresh, last_max_after;
    } cases[] = {
        { 100, 0, 70, 100 },
        // Below the previous maximum: fast convergence remembers less.
        { 100, 120, 70, 85 },
        { 100, 100, 70, 100 },
        { 2, 0, 2, 2 },
        { 1, 0, 2, 1 },
    };
    xt_cubic_sock s;
    XT_ASSERT(t, s.ca);
    for (const auto &c : cases) {
        s.tp->snd_cwnd = c.cwnd;
        s.ca->last_max_cwnd = c.last_max;
        s.ca->epoch_start = 1;
        XT_EXPECT_EQ(t, s.ops->ssthresh(s.sk), c.ssthresh);
        XT_EXPECT_EQ(t, s.ca->last_max_cwnd, c.last_max_after);
        XT_EXPECT_EQ(t, s.ca->loss_cwnd, c.cwnd);
        XT_EXPECT_EQ(t, s.ca->epoch_start, 0u);
    }
    // Undo gives back at least the remembered maximum.
    s.tp->snd_cwnd = 70;
    s.ca->last_max_cwnd = 85;
    XT_EXPECT_EQ(t, s.ops->undo_cwnd(s.sk), 85u);
    s.tp->snd_cwnd = 90;
    XT_EXPECT_EQ(t, s.ops->undo_cwnd(s.sk), 90u);
}

void tcp_cubic_cube_root(xtest *t) {
    static const struct {
        u64 a;
        u32 root;
    } cases[] = {
        // Up to 63 from the table alone: (table[a] + 35) >> 6.
        { 0, 0 }, { 1, 1 }, { 7, 2 }, { 8, 2 }, { 26, 3 }, { 27, 3 }, { 63, 4 },
        // Past it one Newton step from the table's estimate.
        { 64, 4 }, { 1000, 10 }, { 999999, 100 }, { 1000000, 100 }, { 1000000000, 1000 },
    };
    for (const auto &c : cases)
        XT_EXPECT_EQ(t, cubic_cube_root(c.a), c.root);
    // Large values within a thousandth.
    const u64 n = 100000;
    u32 r = cubic_cube_root(n * n * n);
    XT_EXPECT(t, r >= n - n / 1000 && r <= n + n / 1000);
}

// One avoidance ACK at cwnd with the last maximum given; the resulting
// ACKs-per-increment count.
u32 xt_cubic_step(xt_cubic_sock &s, u32 cwnd, u32 last_max) {
    s.ops->init(s.sk);
    s.tp->snd_cwnd = cwnd;
    s.tp->snd_ssthresh = cwnd / 2;
    s.tp->snd_cwnd_cnt = 0;
    s.ca->last_max_cwnd = last_max;
    s.ops->cong_avoid(s.sk, s.tp->snd_nxt, cwnd);
    return s.ca->cnt;
}

void tcp_cubic_growth(xtest *t) {
    xt_cubic_sock s;
    XT_ASSERT(t, s.ca);
    // At or above the last maximum with no time gone: the target is the
    // window itself, 100 x cwnd ACKs scaled by two segments an ACK.
    XT_EXPECT_EQ(t, xt_cubic_step(s, 20, 0), 1000u);
    XT_EXPECT_EQ(t, xt_cubic_step(s, 20, 20), 1000u);
    // Below it: K is the cube root of the drop over C, the origin the
    // maximum, and the window heads for it fast (cnt never 0).
    u32 cnt = xt_cubic_step(s, 85, 100);
    XT_EXPECT_EQ(t, s.ca->origin_point, 100u);
    XT_EXPECT(t, s.ca->bic_K >= 3420 && s.ca->bic_K <= 3434);
    XT_EXPECT(t, cnt >= 1 && cnt < 1000);
    // Far below it the rounded curve may start under zero: a very slow
    // increase then, not the fastest of a wrapped target.
    XT_EXPECT_EQ(t, xt_cubic_step(s, 3, 1849), 150u);
    XT_EXPECT_EQ(t, xt_cubic_step(s, 10, 5000), 1u);
    // The same window again within 31 ms keeps the count; the ACK is
    // counted, and the window grows by one once cnt ACKs have come.
    s.ca->cnt = 77;
    u32 acks = s.ca->ack_cnt;
    s.tp->snd_cwnd_cnt = 75;
    s.ops->cong_avoid(s.sk, s.tp->snd_nxt, 10);
    XT_EXPECT_EQ(t, s.ca->cnt, 77u);
    XT_EXPECT_EQ(t, s.ca->ack_cnt, acks + 1);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd_cnt, 76u);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd, 10u);
    s.ops->cong_avoid(s.sk, s.tp->snd_nxt, 10);
    s.ops->cong_avoid(s.sk, s.tp->snd_nxt, 10);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd_cnt, 0u);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd, 11u);
    // Not limited by the window: nothing moves.
    s.ca->ack_cnt = 0;
    s.ops->cong_avoid(s.sk, s.tp->snd_nxt, 2);
    XT_EXPECT_EQ(t, s.ca->ack_cnt, 0u);
}

void tcp_cubic_hystart(xtest *t) {
    static const struct {
        const char *row;
        int hystart, detect;
        u32 cwnd;
        bool train, rising;
        bool exits;
    } cases[] = {
        { "delay", 1, 3, 16, false, true, true },
        { "train", 1, 3, 16, true, false, true },
        { "below the low window", 1, 3, 15, true, true, false },
        { "off", 0, 3, 64, true, true, false },
        { "delay only, a train", 1, 2, 32, true, false, false },
        { "delay only, a delay", 1, 2, 32, false, true, true },
        { "train only, a delay", 1, 1, 32, false, true, false },
    };
    xt_cubic_sock s;
    XT_ASSERT(t, s.ca);
    for (const auto &c : cases) {
        xt_cubic_set_hystart(c.hystart, c.detect);
        s.ops->init(s.sk);
        s.tp->snd_cwnd = c.cwnd;
        s.tp->snd_ssthresh = 1000;
        u32 now = (u32)jiffies;
        // A train: ACKs close together, a round older than half the RTT.
        s.ca->last_jiffies = c.train ? now : now - 50;
        s.ca->round_start = now - 100;
        // Rising: every sample of the round well above the minimum.
        s.ca->delay_min = c.rising ? 8 * 40 : 8 * 100;
        for (int i = 0; i < 9; i++) {
            if (!c.train)
                s.ca->last_jiffies = (u32)jiffies - 50;
            s.ops->pkts_acked(s.sk, 1, 100000);
        }
        if (s.tp->snd_ssthresh != (c.exits ? c.cwnd : 1000u))
            xtest_fail(t, __FILE__, __LINE__, "%s: ssthresh %u", c.row, s.tp->snd_ssthresh);
    }
    xt_cubic_set_hystart(1, 3);
}

void tcp_cubic_delay_samples(xtest *t) {
    xt_cubic_sock s;
    XT_ASSERT(t, s.ca);
    // Within a second of the epoch's start the sample is ignored.
    s.ca->epoch_start = (u32)jiffies;
    s.ops->pkts_acked(s.sk, 1, 50000);
    XT_EXPECT_EQ(t, s.ca->delay_min, 0u);
    s.ca->epoch_start = (u32)jiffies - HZ - 1;
    s.ops->pkts_acked(s.sk, 1, 50000);
    XT_EXPECT_EQ(t, s.ca->delay_min, 8u * 50);
    // Only a smaller sample lowers it; none (negative) changes nothing.
    s.ops->pkts_acked(s.sk, 1, 80000);
    s.ops->pkts_acked(s.sk, 1, -1);
    XT_EXPECT_EQ(t, s.ca->delay_min, 8u * 50);
    // A sample is rounded up to whole jiffies; 0 counts as one eighth.
    s.ops->pkts_acked(s.sk, 1, 40001);
    XT_EXPECT_EQ(t, s.ca->delay_min, 8u * 41);
    s.ops->pkts_acked(s.sk, 1, 0);
    XT_EXPECT_EQ(t, s.ca->delay_min, 1u);
}

void tcp_cubic_loss_reset(xtest *t) {
    xt_cubic_sock s;
    XT_ASSERT(t, s.ca);
    s.ca->cnt = 5;
    s.ca->last_max_cwnd = 90;
    s.ca->epoch_start = 7;
    s.ca->tcp_cwnd = 40;
    s.ca->delayed_ack = 100;
    s.ca->found = 3;
    s.ca->curr_rtt = 9;
    s.ops->set_state(s.sk, TCP_CA_Recovery);
    XT_EXPECT_EQ(t, s.ca->last_max_cwnd, 90u);
    s.ops->set_state(s.sk, TCP_CA_Loss);
    XT_EXPECT_EQ(t, s.ca->cnt, 0u);
    XT_EXPECT_EQ(t, s.ca->last_max_cwnd, 0u);
    XT_EXPECT_EQ(t, s.ca->epoch_start, 0u);
    XT_EXPECT_EQ(t, s.ca->tcp_cwnd, 0u);
    XT_EXPECT_EQ(t, s.ca->delayed_ack, 32u);
    XT_EXPECT_EQ(t, s.ca->found, 0u);
    XT_EXPECT_EQ(t, s.ca->curr_rtt, 0u);
    XT_EXPECT_EQ(t, s.ca->end_seq, s.tp->snd_nxt);
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_cubic, XTEST_CASE(tcp_cubic_loss_threshold), XTEST_CASE(tcp_cubic_cube_root),
            XTEST_CASE(tcp_cubic_growth), XTEST_CASE(tcp_cubic_hystart), XTEST_CASE(tcp_cubic_delay_samples),
            XTEST_CASE(tcp_cubic_loss_reset));
