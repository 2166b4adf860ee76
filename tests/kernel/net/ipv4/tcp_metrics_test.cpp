// TCP and the route's metrics: a connection seeded from them (RTT, its
// variance and the RTO, cwnd and its clamp, ssthresh, reordering) and an
// ending one's learning written back to a host route, locked values kept.
#include <net/dst.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include "tcp_fixture.h"
#include <net/ipv4/tcp_internal.h>

namespace {

enum { M_RTT = 4, M_RTTVAR = 5, M_SSTHRESH = 6, M_CWND = 7, M_REORDERING = 9, M_INITCWND = 11 };

struct metric_sock : xt_tcp_sock {
    dst route = {};
    explicit metric_sock(bool with_route = true) {
        if (sk && with_route) {
            route.entry_flags = DSTF_HOST;
            sk->route_cache = &route;
        }
    }
    ~metric_sock() {
        if (sk)
            sk->route_cache = nullptr;
    }
    void metric(int type, u32 value) { route.metric_values[type - 1] = value; }
    void lock(int type) { route.metric_values[RTAX_LOCK - 1] |= 1u << type; }
    u32 metric(int type) const { return route.metric_values[type - 1]; }
};

void tcp_metrics_load_rtt(xtest *t) {
    struct {
        bool route;
        u32 m_rtt, m_var;
        u32 srtt, mdev;
        u8 saw_tstamp;
        u32 srtt_after, rttvar_after, rto_after;
    } const cases[] = {
        // No route, no RTT metric, or one below the initial RTO: the
        // estimator starts empty.
        { false, 0, 0, 0, 0, 0, 0, 0, 1000 },
        { true, 0, 0, 0, 0, 0, 0, 0, 1000 },
        { true, 8 * 100, 50, 0, 0, 0, 0, 0, 1000 },
        // A measurement without a route to keep it and no timestamps to
        // check it: forgotten.
        { false, 0, 0, 8 * 100, 50, 0, 0, 3000, 3000 },
        // A cached RTT of 4 s with 1 s variance: RTO 5 s.
        { true, 8 * 4000, 1000, 0, 0, 0, 8 * 4000, 1000, 5000 },
        // A cached RTO below 3 s: trusted only with timestamps.
        { true, 8 * 200, 100, 8 * 100, 0, 0, 0, 3000, 3000 },
        { true, 8 * 200, 100, 8 * 100, 0, 1, 8 * 200, 200, 400 },
        // Only larger values than measured are taken.
        { true, 8 * 3000, 10, 8 * 5000, 500, 0, 8 * 5000, 0, 5000 },
    };
    for (const auto &c : cases) {
        metric_sock s(c.route);
        XT_ASSERT(t, s.sk);
        s.metric(M_RTT, c.m_rtt);
        s.metric(M_RTTVAR, c.m_var);
        s.tp->srtt = c.srtt;
        s.tp->mdev = c.mdev;
        s.tp->rx_opt.saw_tstamp = c.saw_tstamp;
        tcp_metrics_load(s.sk);
        XT_EXPECT_EQ(t, s.tp->srtt, c.srtt_after);
        XT_EXPECT_EQ(t, s.tp->rttvar, c.rttvar_after);
        XT_EXPECT_EQ(t, s.icsk->rto, c.rto_after);
        XT_EXPECT_EQ(t, s.tp->snd_cwnd, 3u);
    }
}

void tcp_metrics_load_window(xtest *t) {
    metric_sock s;
    XT_ASSERT(t, s.sk);
    s.metric(M_CWND, 6);
    s.lock(M_CWND);
    s.metric(M_SSTHRESH, 40);
    s.metric(M_REORDERING, 9);
    s.metric(M_INITCWND, 10);
    s.tp->rx_opt.sack_ok = 1 | 2;
    tcp_metrics_load(s.sk);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd_clamp, 6u);
    XT_EXPECT_EQ(t, s.tp->snd_ssthresh, 6u);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd, 6u);
    XT_EXPECT_EQ(t, s.tp->reordering, 9);
    XT_EXPECT_EQ(t, s.tp->rx_opt.sack_ok, 1);

    // Unlocked cwnd learns nothing into the clamp; the initial window
    // comes from its own metric.
    metric_sock u;
    XT_ASSERT(t, u.sk);
    u.metric(M_CWND, 6);
    u.metric(M_INITCWND, 10);
    tcp_metrics_load(u.sk);
    XT_EXPECT_EQ(t, u.tp->snd_cwnd_clamp, ~0u);
    XT_EXPECT_EQ(t, u.tp->snd_cwnd, 10u);
    XT_EXPECT_EQ(t, u.tp->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
}

void tcp_metrics_store_rtt(xtest *t) {
    struct {
        u32 m_rtt, m_var;
        u32 srtt, mdev;
        u8 backoff;
        u32 rtt_after, var_after;
    } const cases[] = {
        { 8 * 100, 50, 8 * 125, 40, 0, 8 * 125, 100 },
        // Below the cached value: moves an eighth of the way.
        { 1600, 1000, 800, 100, 0, 1500, 850 },
        { 0, 0, 800, 100, 0, 800, 400 },
        // Backed off: the RTT is not trusted.
        { 1600, 1000, 800, 100, 1, 0, 1000 },
        { 1600, 1000, 0, 100, 0, 0, 1000 },
    };
    for (const auto &c : cases) {
        metric_sock s;
        XT_ASSERT(t, s.sk);
        s.metric(M_RTT, c.m_rtt);
        s.metric(M_RTTVAR, c.m_var);
        s.tp->srtt = c.srtt;
        s.tp->mdev = c.mdev;
        s.icsk->backoff = c.backoff;
        tcp_metrics_store(s.sk);
        XT_EXPECT_EQ(t, s.metric(M_RTT), c.rtt_after);
        XT_EXPECT_EQ(t, s.metric(M_RTTVAR), c.var_after);
    }
}

void tcp_metrics_store_window(xtest *t) {
    struct {
        u32 cwnd, ssthresh;
        u8 ca_state;
        u32 m_cwnd, m_ssthresh;
        u8 reordering;
        u32 cwnd_after, ssthresh_after, reordering_after;
    } const cases[] = {
        // In the initial slow start: the window reached, half of it.
        { 20, TCP_INFINITE_SSTHRESH, TCP_CA_Open, 15, 8, 3, 20, 10, 0 },
        { 10, TCP_INFINITE_SSTHRESH, TCP_CA_Open, 15, 0, 3, 15, 0, 0 },
        // Growing in Open: averaged towards it.
        { 20, 10, TCP_CA_Open, 10, 4, 3, 15, 10, 0 },
        // Reduced: towards ssthresh.
        { 8, 10, TCP_CA_Open, 10, 6, 3, 10, 10, 0 },
        { 20, 10, TCP_CA_Recovery, 30, 12, 3, 20, 12, 0 },
        // Reordering measured above the default is kept.
        { 8, 10, TCP_CA_Open, 10, 6, 10, 10, 10, 10 },
    };
    for (const auto &c : cases) {
        metric_sock s;
        XT_ASSERT(t, s.sk);
        s.tp->srtt = 8 * 100;
        s.metric(M_RTT, 8 * 100);
        s.metric(M_CWND, c.m_cwnd);
        s.metric(M_SSTHRESH, c.m_ssthresh);
        s.tp->snd_cwnd = c.cwnd;
        s.tp->snd_ssthresh = c.ssthresh;
        s.icsk->ca_state = c.ca_state;
        s.tp->reordering = c.reordering;
        tcp_metrics_store(s.sk);
        XT_EXPECT_EQ(t, s.metric(M_CWND), c.cwnd_after);
        XT_EXPECT_EQ(t, s.metric(M_SSTHRESH), c.ssthresh_after);
        XT_EXPECT_EQ(t, s.metric(M_REORDERING), c.reordering_after);
    }
}

void tcp_metrics_store_kept(xtest *t) {
    // Locked values, a route that is not a host's, and the setting that
    // turns saving off leave the metrics as they are.
    for (int which = 0; which < 3; which++) {
        metric_sock s;
        XT_ASSERT(t, s.sk);
        const int types[] = { M_RTT, M_RTTVAR, M_SSTHRESH, M_CWND, M_REORDERING };
        for (int type : types) {
            s.metric(type, 1);
            if (which == 0)
                s.lock(type);
        }
        if (which == 1)
            s.route.entry_flags = 0;
        int saved = sysctl_tcp_nometrics_save;
        if (which == 2)
            sysctl_tcp_nometrics_save = 1;
        s.tp->srtt = 8 * 100;
        s.tp->mdev = 100;
        s.tp->snd_cwnd = 20;
        s.tp->reordering = 10;
        tcp_metrics_store(s.sk);
        sysctl_tcp_nometrics_save = saved;
        for (int type : types)
            XT_EXPECT_EQ(t, s.metric(type), 1u);
    }
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_metrics, XTEST_CASE(tcp_metrics_load_rtt), XTEST_CASE(tcp_metrics_load_window),
            XTEST_CASE(tcp_metrics_store_rtt), XTEST_CASE(tcp_metrics_store_window),
            XTEST_CASE(tcp_metrics_store_kept));
