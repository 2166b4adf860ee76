// CUBIC congestion control: the window grows as a cubic function of the
// time since the last reduction, centred on the window of the last loss,
// never slower than standard TCP would, and HyStart leaves slow start on
// an ACK train or a rising delay. The cubic clock counts 1/1024 s.
#include "tcp_internal.h"

#include <asm/leaf_branch.h>
#include <xumel/bitops.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/moduleparam.h>
#include <xumel/string.h>

#define BICTCP_BETA_SCALE 1024
#define BICTCP_HZ 10 // 1/1024 s per cubic clock tick, as a shift
#define ACK_RATIO_SHIFT 4 // delayed_ack holds segments per ACK times 16

enum : u8 { HYSTART_ACK_TRAIN = 1, HYSTART_DELAY = 2 };
#define HYSTART_MIN_SAMPLES 8
#define HYSTART_DELAY_MIN 16 // jiffies x 8
#define HYSTART_DELAY_MAX 128

static int fast_convergence = 1;
static int beta = 717;
static int initial_ssthresh;
static int bic_scale = 41;
static int tcp_friendliness = 1;
static int hystart = 1;
static int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
static int hystart_low_window = 16;

module_param_prefixed("tcp_cubic.", fast_convergence, fast_convergence, int, 0644);
module_param_prefixed("tcp_cubic.", beta, beta, int, 0644);
module_param_prefixed("tcp_cubic.", initial_ssthresh, initial_ssthresh, int, 0644);
module_param_prefixed("tcp_cubic.", bic_scale, bic_scale, int, 0444);
module_param_prefixed("tcp_cubic.", tcp_friendliness, tcp_friendliness, int, 0644);
module_param_prefixed("tcp_cubic.", hystart, hystart, int, 0644);
module_param_prefixed("tcp_cubic.", hystart_detect, hystart_detect, int, 0644);
module_param_prefixed("tcp_cubic.", hystart_low_window, hystart_low_window, int, 0644);

static u32 cubic_beta_scale; // standard TCP's growth relative to CUBIC's, x8
static u32 cubic_rtt_scale;
static u64 cubic_cube_factor; // 2^40 / C: K = cbrt(factor x window drop)

static inline cubic_state *cubic_of(const sock *sk) { return (cubic_state *)inet_csk_ca(sk); }

static void cubic_state_reset(cubic_state *ca) {
    memset(ca, 0, offsetof(cubic_state, delayed_ack));
    ca->delayed_ack = 2 << ACK_RATIO_SHIFT;
    ca->found = 0;
}

static void cubic_hystart_reset(sock *sk) {
    cubic_state *ca = cubic_of(sk);
    ca->round_start = ca->last_jiffies = (u32)jiffies;
    ca->end_seq = tcp_sk(sk)->snd_nxt;
    ca->curr_rtt = 0;
    ca->sample_cnt = 0;
}

static void cubic_sock_init(sock *sk) {
    cubic_state_reset(cubic_of(sk));
    if (hystart)
        cubic_hystart_reset(sk);
    if (!hystart && initial_ssthresh)
        tcp_sk(sk)->snd_ssthresh = (u32)initial_ssthresh;
}

// Rounds through the table's first 64 cubes, then one Newton step.
extern "C" u32 cubic_cube_root(u64 a) {
    static const u8 v[64] = {
        0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
        157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
        200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
        231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
    };
    u32 b = (u32)fls64(a);
    if (b < 7)
        return ((u32)v[(u32)a] + 35) >> 6;
    b = ((b * 84) >> 8) - 1;
    u32 shift = (u32)(a >> (b * 3));
    u32 x = ((u32)(((u32)v[shift] + 10) << b)) >> 6;
    x = 2 * x + (u32)div64_u64(a, (u64)x * (u64)(x - 1));
    return (x * 341) >> 10;
}

// The target's update once ack_cnt has counted the ACK, at most once a
// window change and 1/32 s.
static void cubic_window_update(cubic_state *ca, u32 cwnd, u32 now) {
    ca->last_cwnd = cwnd;
    ca->last_time = now;

    if (!ca->epoch_start) {
        ca->epoch_start = now;
        ca->ack_cnt = 1;
        ca->tcp_cwnd = cwnd;
        if (ca->last_max_cwnd <= cwnd) {
            ca->bic_K = 0;
            ca->origin_point = cwnd;
        } else {
            ca->bic_K = cubic_cube_root(cubic_cube_factor * (ca->last_max_cwnd - cwnd));
            ca->origin_point = ca->last_max_cwnd;
        }
    }

    // Time since the epoch plus one minimum RTT, in cubic clock ticks.
    u64 t = (u64)(u32)(now + (ca->delay_min >> 3) - ca->epoch_start) << BICTCP_HZ;
    t = div64_u64(t, HZ);
    u64 offs = t < ca->bic_K ? ca->bic_K - t : t - ca->bic_K;
    u32 delta = (u32)((cubic_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
    // Far below the maximum the rounded curve may dip under zero: the
    // window is then above the target, not far below a wrapped one.
    u32 target;
    if (t >= ca->bic_K)
        target = ca->origin_point + delta;
    else
        target = delta < ca->origin_point ? ca->origin_point - delta : 0;

    if (target > cwnd)
        ca->cnt = cwnd / (target - cwnd);
    else
        ca->cnt = 100 * cwnd;

    if (tcp_friendliness) {
        u32 d = (cwnd * cubic_beta_scale) >> 3;
        while (ca->ack_cnt > d) {
            ca->ack_cnt -= d;
            ca->tcp_cwnd++;
        }
        if (ca->tcp_cwnd > cwnd) {
            u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
            if (ca->cnt > max_cnt)
                ca->cnt = max_cnt;
        }
    }
    ca->cnt = (ca->cnt << ACK_RATIO_SHIFT) / ca->delayed_ack;
    if (!ca->cnt)
        ca->cnt = 1;
}

static __attribute__((noinline, used)) void cubic_slow_start(sock *sk, u32 ack) asm("cubic_slow_start");
static void cubic_slow_start(sock *sk, u32 ack) {
    if (hystart && after(ack, cubic_of(sk)->end_seq))
        cubic_hystart_reset(sk);
    tcp_slow_start(sk);
}

static __attribute__((noinline, used)) void cubic_update_avoid(sock *sk, u32 now) asm("cubic_update_avoid");
static void cubic_update_avoid(sock *sk, u32 now) {
    tcp_sock *tp = tcp_sk(sk);
    cubic_state *ca = cubic_of(sk);
    cubic_window_update(ca, tp->snd_cwnd, now);
    tcp_cong_avoid_ai_step(tp, ca->cnt);
}

// A leaf with no frame for an ACK that finds the target fresh; slow start
// and the target's update go on by branches.
extern "C" __noinline void cubic_cong_avoid(sock *sk, u32 ack, u32 in_flight) {
    tcp_sock *tp = tcp_sk(sk);
    cubic_state *ca = cubic_of(sk);
    if (!tcp_cwnd_limited(sk, in_flight))
        return;
    u32 cwnd = tp->snd_cwnd;
    if (cwnd <= tp->snd_ssthresh)
        LEAF_BRANCH2(cubic_slow_start, sk, ack);
    u32 now = (u32)jiffies;
    ca->ack_cnt++;
    if (ca->last_cwnd != cwnd || (s32)(now - ca->last_time) > HZ / 32)
        LEAF_BRANCH2(cubic_update_avoid, sk, now);
    tcp_cong_avoid_ai_step(tp, ca->cnt);
}

static u32 cubic_ssthresh(sock *sk) {
    const tcp_sock *tp = tcp_sk(sk);
    cubic_state *ca = cubic_of(sk);
    ca->epoch_start = 0;
    // A loss below the last maximum: give the bandwidth up sooner.
    if (tp->snd_cwnd < ca->last_max_cwnd && fast_convergence)
        ca->last_max_cwnd = (tp->snd_cwnd * (BICTCP_BETA_SCALE + (u32)beta)) / (2 * BICTCP_BETA_SCALE);
    else
        ca->last_max_cwnd = tp->snd_cwnd;
    ca->loss_cwnd = tp->snd_cwnd;
    return max((tp->snd_cwnd * (u32)beta) / BICTCP_BETA_SCALE, 2u);
}

static u32 cubic_undo_cwnd(sock *sk) { return max(tcp_sk(sk)->snd_cwnd, cubic_of(sk)->last_max_cwnd); }

static void cubic_set_state(sock *sk, u8 new_state) {
    if (new_state == TCP_CA_Loss) {
        cubic_state_reset(cubic_of(sk));
        cubic_hystart_reset(sk);
    }
}

static __attribute__((noinline, used)) void cubic_hystart_update(sock *sk, u32 delay) asm("cubic_hystart_update");
static void cubic_hystart_update(sock *sk, u32 delay) {
    tcp_sock *tp = tcp_sk(sk);
    cubic_state *ca = cubic_of(sk);
    if (ca->found & hystart_detect)
        return;
    u32 now = (u32)jiffies;
    // ACKs still arriving in a close train: the pipe is half an RTT long.
    if ((s32)(now - ca->last_jiffies) <= (s32)msecs_to_jiffies(2)) {
        ca->last_jiffies = now;
        if ((s32)(now - ca->round_start) >= (s32)(ca->delay_min >> 4))
            ca->found |= HYSTART_ACK_TRAIN;
    }
    if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
        if (!ca->curr_rtt || delay < ca->curr_rtt)
            ca->curr_rtt = delay;
        ca->sample_cnt++;
    } else if (ca->curr_rtt > ca->delay_min + clamp(ca->delay_min >> 4, (u32)HYSTART_DELAY_MIN, (u32)HYSTART_DELAY_MAX)) {
        ca->found |= HYSTART_DELAY;
    }
    if (ca->found & hystart_detect)
        tp->snd_ssthresh = tp->snd_cwnd;
}

// A leaf with no frame: the slow-start delay tracking goes on by a branch.
extern "C" __noinline void cubic_pkts_acked(sock *sk, u32 cnt, s32 rtt_us) {
    const tcp_sock *tp = tcp_sk(sk);
    cubic_state *ca = cubic_of(sk);
    if (tcp_csk(sk)->ca_state == TCP_CA_Open) {
        // Running mean of segments per ACK, saturating rather than wrapping.
        s32 ratio = (s32)ca->delayed_ack + (s32)cnt - (s32)(ca->delayed_ack >> ACK_RATIO_SHIFT);
        ca->delayed_ack = (u16)clamp(ratio, 1, 0xffff);
    }
    if (rtt_us < 0)
        return;
    // Right after a reduction the queue still drains: ignore the samples.
    if (ca->epoch_start && (s32)((u32)jiffies - ca->epoch_start) < HZ)
        return;
    u32 delay = (u32)usecs_to_jiffies_inline((u32)rtt_us) << 3;
    if (!delay)
        delay = 1;
    if (!ca->delay_min || ca->delay_min > delay)
        ca->delay_min = delay;
    if (hystart && tp->snd_cwnd <= tp->snd_ssthresh && tp->snd_cwnd >= (u32)hystart_low_window)
        LEAF_BRANCH2(cubic_hystart_update, sk, delay);
}

static tcp_cong_ops cubic_ops = {
    .init = cubic_sock_init,
    .ssthresh = cubic_ssthresh,
    .cong_avoid = cubic_cong_avoid,
    .set_state = cubic_set_state,
    .undo_cwnd = cubic_undo_cwnd,
    .pkts_acked = cubic_pkts_acked,
    .name = "cubic",
};

extern "C" int cubic_module_init(void) {
    static_assert(sizeof(cubic_state) <= sizeof(((inet_csk *)nullptr)->ca_priv));
    cubic_beta_scale = 8 * (BICTCP_BETA_SCALE + (u32)beta) / 3 / (BICTCP_BETA_SCALE - (u32)beta);
    cubic_rtt_scale = (u32)bic_scale * 10;
    cubic_cube_factor = div64_u64(1ull << (10 + 3 * BICTCP_HZ), (u64)bic_scale * 10);
    return tcp_register_congestion_control(&cubic_ops);
}
device_initcall_ranked(cubic_module_init, 237);

extern "C" void cubic_module_exit(void) { tcp_unregister_congestion_control(&cubic_ops); }
