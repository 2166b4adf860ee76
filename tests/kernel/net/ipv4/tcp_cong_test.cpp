// The congestion-control registry with algorithms of the test's own beside
// Reno: registration and its refusals, the default, the allowed set and the
// listings, binding a socket and choosing by name with and without the
// privilege; Reno's slow start, avoidance and thresholds.
#include <asm/uaccess.h>
#include <xumel/sched.h>
#include "tcp_fixture.h"

namespace {

int xt_init_calls, xt_release_calls;
void xt_cong_init(sock *) { xt_init_calls++; }
void xt_cong_release(sock *) { xt_release_calls++; }

tcp_cong_ops xt_restricted = {
    .init = xt_cong_init,
    .release = xt_cong_release,
    .ssthresh = tcp_reno_ssthresh,
    .cong_avoid = tcp_reno_cong_avoid,
    .name = "xtcp_restricted",
};
tcp_cong_ops xt_open = {
    .flags = TCP_CONG_NON_RESTRICTED,
    .ssthresh = tcp_reno_ssthresh,
    .cong_avoid = tcp_reno_cong_avoid,
    .name = "xtcp_open",
};

// Registers the two for the case's length.
struct xt_registered {
    int a, b;
    xt_registered() {
        a = tcp_register_congestion_control(&xt_restricted);
        b = tcp_register_congestion_control(&xt_open);
    }
    ~xt_registered() {
        tcp_unregister_congestion_control(&xt_open);
        tcp_unregister_congestion_control(&xt_restricted);
        xt_restricted.flags = 0;
    }
};

void tcp_cong_register_refusals(xtest *t) {
    xt_registered r;
    XT_EXPECT_EQ(t, r.a, 0);
    XT_EXPECT_EQ(t, r.b, 0);
    // A second record of the same name is refused; the first stays.
    tcp_cong_ops dup = xt_open;
    XT_EXPECT_EQ(t, tcp_register_congestion_control(&dup), -EEXIST);
    XT_EXPECT(t, tcp_cong_lookup("xtcp_open") == &xt_open);
    // The two required operations.
    tcp_cong_ops partial = { .cong_avoid = tcp_reno_cong_avoid, .name = "xtcp_partial" };
    XT_EXPECT_EQ(t, tcp_register_congestion_control(&partial), -EINVAL);
    partial = { .ssthresh = tcp_reno_ssthresh, .name = "xtcp_partial" };
    XT_EXPECT_EQ(t, tcp_register_congestion_control(&partial), -EINVAL);
    XT_EXPECT(t, tcp_cong_lookup("xtcp_partial") == nullptr);
}

void tcp_cong_lists_and_default(xtest *t) {
    char buf[TCP_CA_BUF_MAX], name[TCP_CA_NAME_MAX];
    // CUBIC is the default from start-up on, Reno after it.
    tcp_cong_default_get(name);
    XT_EXPECT_STREQ(t, name, "cubic");
    xt_registered r;
    tcp_cong_available_list(buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "cubic reno xtcp_restricted xtcp_open");
    tcp_cong_allowed_list(buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "cubic reno xtcp_open");
    // Never past the buffer.
    tcp_cong_available_list(buf, 8);
    XT_EXPECT_STREQ(t, buf, "cubic r");

    // One unknown name changes nothing.
    char bad[] = "reno xtcp_none";
    XT_EXPECT_EQ(t, tcp_cong_allowed_set(bad), -ENOENT);
    tcp_cong_allowed_list(buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "cubic reno xtcp_open");
    char good[] = "xtcp_restricted";
    XT_EXPECT_EQ(t, tcp_cong_allowed_set(good), 0);
    tcp_cong_allowed_list(buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "xtcp_restricted");

    // The default moves to the head and is allowed from then on.
    XT_EXPECT_EQ(t, tcp_cong_default_set("xtcp_open"), 0);
    tcp_cong_default_get(name);
    XT_EXPECT_STREQ(t, name, "xtcp_open");
    tcp_cong_available_list(buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "xtcp_open cubic reno xtcp_restricted");
    XT_EXPECT_EQ(t, tcp_cong_default_set("xtcp_none"), -ENOENT);
    XT_EXPECT_EQ(t, tcp_cong_default_set("cubic"), 0);
    char restore[] = "cubic reno xtcp_open";
    XT_EXPECT_EQ(t, tcp_cong_allowed_set(restore), 0);
    tcp_cong_available_list(buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "cubic xtcp_open reno xtcp_restricted");
}

void tcp_cong_socket_choice(xtest *t) {
    xt_registered r;
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    // A new socket is bound to the default at its first use.
    s.icsk->ca_ops = &tcp_init_congestion_ops;
    tcp_cong_socket_init(s.sk);
    XT_EXPECT_STREQ(t, s.icsk->ca_ops->name, "cubic");
    XT_EXPECT_EQ(t, tcp_cong_socket_select(s.sk, "reno"), 0);
    XT_EXPECT(t, s.icsk->ca_ops == &tcp_reno_ops);

    xt_init_calls = xt_release_calls = 0;
    {
        xt_without_net_admin unprivileged;
        XT_EXPECT_EQ(t, tcp_cong_socket_select(s.sk, "xtcp_restricted"), -EPERM);
        XT_EXPECT_EQ(t, tcp_cong_socket_select(s.sk, "xtcp_none"), -ENOENT);
        XT_EXPECT_EQ(t, tcp_cong_socket_select(s.sk, "xtcp_open"), 0);
        XT_EXPECT(t, s.icsk->ca_ops == &xt_open);
    }
    XT_EXPECT_EQ(t, tcp_cong_socket_select(s.sk, "xtcp_restricted"), 0);
    XT_EXPECT(t, s.icsk->ca_ops == &xt_restricted);
    XT_EXPECT_EQ(t, xt_init_calls, 1);
    // A closed socket switches without starting the algorithm.
    s.sk->sk_state = TCP_CLOSE;
    XT_EXPECT_EQ(t, tcp_cong_socket_select(s.sk, "reno"), 0);
    XT_EXPECT_EQ(t, xt_release_calls, 1);
    XT_EXPECT_EQ(t, tcp_cong_socket_select(s.sk, "xtcp_restricted"), 0);
    XT_EXPECT_EQ(t, xt_init_calls, 1);
    tcp_cong_socket_release(s.sk);
    XT_EXPECT_EQ(t, xt_release_calls, 2);
}

struct reno_case {
    u32 cwnd, cnt, ssthresh, clamp, in_flight;
    int acks;
    u32 cwnd_after, cnt_after;
};

void tcp_cong_reno_growth(xtest *t) {
    const reno_case cases[] = {
        // Slow start: one more segment an ACK.
        { 2, 0, 100, ~0u, 100, 1, 3, 0 },
        { 2, 0, 100, ~0u, 100, 5, 7, 0 },
        // Avoidance: one more a window of ACKs.
        { 10, 0, 5, ~0u, 10, 10, 10, 10 },
        { 10, 0, 5, ~0u, 10, 11, 11, 0 },
        // At the clamp slow start keeps consuming the counter.
        { 8, 3, 100, 8, 8, 1, 8, 3 },
        { 8, 0, 5, 8, 8, 9, 8, 0 },
        // Not limited by the window (room above the burst): no growth.
        { 10, 0, 100, ~0u, 6, 4, 10, 0 },
        // Limited by the burst the path reorders.
        { 10, 0, 100, ~0u, 7, 1, 11, 0 },
    };
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    for (const reno_case &c : cases) {
        s.tp->snd_cwnd = c.cwnd;
        s.tp->snd_cwnd_cnt = c.cnt;
        s.tp->snd_ssthresh = c.ssthresh;
        s.tp->snd_cwnd_clamp = c.clamp;
        for (int i = 0; i < c.acks; i++)
            tcp_reno_cong_avoid(s.sk, 0, c.in_flight);
        XT_EXPECT_EQ(t, s.tp->snd_cwnd, c.cwnd_after);
        XT_EXPECT_EQ(t, s.tp->snd_cwnd_cnt, c.cnt_after);
    }
    // Thresholds: half the window, at least 2; the floor half of that.
    const u32 windows[] = { 1, 4, 5, 40 };
    for (u32 cwnd : windows) {
        s.tp->snd_cwnd = cwnd;
        XT_EXPECT_EQ(t, tcp_reno_ssthresh(s.sk), cwnd / 2 > 2 ? cwnd / 2 : 2);
    }
    s.tp->snd_ssthresh = 9;
    XT_EXPECT_EQ(t, tcp_reno_min_cwnd(s.sk), 4u);

    // Byte counting: no growth before a full MSS is acknowledged.
    sysctl_tcp_abc = 1;
    s.tp->snd_cwnd = 4;
    s.tp->snd_cwnd_cnt = 0;
    s.tp->snd_ssthresh = 100;
    s.tp->snd_cwnd_clamp = ~0u;
    s.tp->bytes_acked = 1000;
    tcp_reno_cong_avoid(s.sk, 0, 4);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd, 4u);
    s.tp->bytes_acked = 1460;
    tcp_reno_cong_avoid(s.sk, 0, 4);
    XT_EXPECT_EQ(t, s.tp->snd_cwnd, 5u);
    XT_EXPECT_EQ(t, s.tp->bytes_acked, 0u);
    sysctl_tcp_abc = 0;
}

// Reads or writes one of the text settings from kernel memory.
int xt_setting(proc_handler_t *handler, int write, char *buf, size_t size) {
    unsigned long saved = current->thread.addr_limit;
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    size_t len = write ? strlen(buf) : size;
    loff_t pos = 0;
    int err = handler(nullptr, write, buf, &len, &pos);
    current->thread.addr_limit = saved;
    if (!err && !write)
        buf[len] = 0;
    return err;
}

void tcp_cong_text_settings(xtest *t) {
    xt_registered r;
    char buf[TCP_CA_BUF_MAX + 1];
    XT_EXPECT_EQ(t, xt_setting(proc_tcp_available_congestion_control, 0, buf, TCP_CA_BUF_MAX), 0);
    XT_EXPECT_STREQ(t, buf, "cubic reno xtcp_restricted xtcp_open\n");
    XT_EXPECT_EQ(t, xt_setting(proc_tcp_allowed_congestion_control, 0, buf, TCP_CA_BUF_MAX), 0);
    XT_EXPECT_STREQ(t, buf, "cubic reno xtcp_open\n");
    XT_EXPECT_EQ(t, xt_setting(proc_tcp_congestion_control, 0, buf, TCP_CA_BUF_MAX), 0);
    XT_EXPECT_STREQ(t, buf, "cubic\n");

    char set_default[] = "xtcp_open\n", unknown[] = "xtcp_none\n", cubic[] = "cubic\n";
    XT_EXPECT_EQ(t, xt_setting(proc_tcp_congestion_control, 1, set_default, 0), 0);
    XT_EXPECT_EQ(t, xt_setting(proc_tcp_congestion_control, 0, buf, TCP_CA_BUF_MAX), 0);
    XT_EXPECT_STREQ(t, buf, "xtcp_open\n");
    XT_EXPECT_EQ(t, xt_setting(proc_tcp_congestion_control, 1, unknown, 0), -ENOENT);
    XT_EXPECT_EQ(t, xt_setting(proc_tcp_congestion_control, 1, cubic, 0), 0);

    char bad[] = "reno xtcp_none\n", good[] = "reno xtcp_restricted\n", back[] = "cubic reno xtcp_open\n";
    XT_EXPECT_EQ(t, xt_setting(proc_tcp_allowed_congestion_control, 1, bad, 0), -ENOENT);
    XT_EXPECT_EQ(t, xt_setting(proc_tcp_allowed_congestion_control, 1, good, 0), 0);
    XT_EXPECT_EQ(t, xt_setting(proc_tcp_allowed_congestion_control, 0, buf, TCP_CA_BUF_MAX), 0);
    XT_EXPECT_STREQ(t, buf, "reno xtcp_restricted\n");
    XT_EXPECT_EQ(t, xt_setting(proc_tcp_allowed_congestion_control, 1, back, 0), 0);
    // The available list cannot be written.
    char none[] = "reno\n";
    xt_setting(proc_tcp_available_congestion_control, 1, none, 0);
    XT_EXPECT_EQ(t, xt_setting(proc_tcp_available_congestion_control, 0, buf, TCP_CA_BUF_MAX), 0);
    XT_EXPECT_STREQ(t, buf, "cubic xtcp_open reno xtcp_restricted\n");
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_cong, XTEST_CASE(tcp_cong_register_refusals), XTEST_CASE(tcp_cong_lists_and_default),
            XTEST_CASE(tcp_cong_socket_choice), XTEST_CASE(tcp_cong_reno_growth),
            XTEST_CASE(tcp_cong_text_settings));
