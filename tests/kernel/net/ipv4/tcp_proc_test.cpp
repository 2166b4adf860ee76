// /proc/net/tcp over TCP's own tables: a listener with its backlog and its
// two pending requests right after it, an established socket whose
// threshold is still the initial one, and a TIME-WAIT socket; 150-byte
// lines, the header only at the start, nothing past the end.
#include <net/ipv4/tcp_internal.h>
#include <net/request_sock.h>
#include <tests/kernel/framework/proc_files.h>
#include <xumel/slab.h>
#include "tcp_fixture.h"

namespace {

// A request of the listener from 127.0.0.2 and the port given.
request_sock *xt_request(sock *listener, u16 port) {
    request_sock *req = (request_sock *)kmem_cache_alloc(tcp_request_ops.slab, GFP_KERNEL);
    if (!req)
        return nullptr;
    memset(req, 0, tcp_request_ops.obj_size);
    req->rsk_ops = &tcp_request_ops;
    inet_request_sock *ireq = inet_rsk(req);
    ireq->loc_addr = htonl(0x7f000001);
    ireq->rmt_addr = htonl(0x7f000002);
    ireq->rmt_port = htons(port);
    inet_csk_reqsk_queue_hash_add(listener, req, 3 * HZ);
    return req;
}

// An established socket 127.0.0.1:port - 127.0.0.2:40000 in TCP's tables.
bool xt_established(xt_tcp_v4_sock &s, u16 port) {
    if (!s.sk)
        return false;
    inet_sock *inet = inet_sk(s.sk);
    inet->bound_addr = inet->saddr = htonl(0x7f000001);
    inet->peer_addr = htonl(0x7f000002);
    inet->peer_port = htons(40000);
    if (inet_csk_get_port(s.sk, port))
        return false;
    inet->source_port = htons(port);
    s.sk->sk_state = TCP_ESTABLISHED;
    inet_hash(s.sk);
    return true;
}

// The line of /proc/net/tcp whose local port is port (from line 1 on).
const char *xt_line(const char *text, u16 port, int *index) {
    char want[8];
    snprintf(want, sizeof(want), ":%04X ", port);
    int i = 0;
    for (const char *p = text; *p; i++) {
        if (i > 0 && !strncmp(p + 14, want, 6)) {
            *index = i;
            return p;
        }
        const char *nl = strchr(p, '\n');
        if (!nl)
            break;
        p = nl + 1;
    }
    return nullptr;
}

bool xt_field(const char *line, int at, const char *want) { return line && !strncmp(line + at, want, strlen(want)); }

void tcp_proc_listing(xtest *t) {
    xt_tcp_v4_sock l, e, w;
    XT_ASSERT(t, l.sk && e.sk && w.sk);
    inet_sk(l.sk)->local_port = 9000;
    XT_ASSERT(t, inet_csk_listen_start(l.sk, 8) == 0);
    l.sk->accept_backlog = 2;
    XT_ASSERT(t, xt_request(l.sk, 40001) && xt_request(l.sk, 40002));
    XT_ASSERT(t, xt_established(e, 9001));
    XT_ASSERT(t, xt_established(w, 9002));
    inet_twsk *tw = inet_twsk_alloc(w.sk, TCP_TIME_WAIT);
    XT_ASSERT(t, tw);
    local_bh_disable();
    __inet_twsk_hashdance(tw, w.sk, &tcp_hashinfo);
    inet_twsk_schedule(tw, &tcp_death_row, 60 * HZ, 60 * HZ);
    local_bh_enable();
    inet_twsk_put(tw);
    tcp_set_state(w.sk, TCP_CLOSE);

    static char text[4096];
    XT_ASSERT(t, proc_read_text("net/tcp", text, sizeof(text)) > 0);
    XT_EXPECT(t, !strncmp(text, "  sl  local_address rem_address   st tx_queue", 45));
    // Every line 149 characters and a newline.
    int lines = 0;
    for (const char *p = text; *p; lines++) {
        const char *nl = strchr(p, '\n');
        XT_ASSERT(t, nl);
        XT_EXPECT_EQ(t, nl - p + 1, 150);
        p = nl + 1;
    }
    XT_EXPECT(t, lines >= 6);

    int li = -1, ei = -1, wi = -1, ri = -1;
    const char *ll = xt_line(text, 9000, &li);
    // The listener: LISTEN with its backlog as rx_queue, on any address,
    // the SYN table's timer running.
    XT_EXPECT(t, xt_field(ll, 6, "00000000:2328 00000000:0000 0A 00000000:00000002 02:"));
    // Its requests right after it: SYN_RECV with the retransmit timer.
    const char *r1 = ll ? strchr(ll, '\n') + 1 : nullptr;
    const char *r2 = r1 ? strchr(r1, '\n') + 1 : nullptr;
    XT_EXPECT(t, xt_field(r1, 6, "7F000001:2328 7F000002:9C4"));
    XT_EXPECT(t, xt_field(r1, 34, "03 00000000:00000000 01:"));
    XT_EXPECT(t, xt_field(r2, 34, "03 00000000:00000000 01:"));
    XT_EXPECT(t, xt_line(text, 9000, &ri) == ll && ri == li);
    // The established one: its initial threshold reads -1.
    const char *el = xt_line(text, 9001, &ei);
    XT_EXPECT(t, xt_field(el, 6, "7F000001:2329 7F000002:9C40 01 00000000:00000000 00:"));
    if (el) {
        const char *end = el + 148;
        while (end > el && *end == ' ')
            end--;
        XT_EXPECT(t, end - el > 2 && !strncmp(end - 2, " -1", 3));
    }
    // TIME-WAIT: its substate and the death row's timer.
    const char *wl = xt_line(text, 9002, &wi);
    XT_EXPECT(t, xt_field(wl, 6, "7F000001:232A 7F000002:9C40 06 00000000:00000000 03:"));
    XT_EXPECT(t, li >= 1 && ei > li + 2 && wi > li + 2);
    // Line numbers count every entry from 0.
    char sl[8];
    snprintf(sl, sizeof(sl), "%4d:", li - 1);
    XT_EXPECT(t, xt_field(ll, 0, sl));
    snprintf(sl, sizeof(sl), "%4d:", li);
    XT_EXPECT(t, xt_field(r1, 0, sl));

    // Past the end: nothing.
    int err = 0;
    file *f = proc_path_open("net/tcp", file_can_read, &err);
    XT_ASSERT(t, f);
    char buf[300];
    XT_EXPECT_EQ(t, test_file_read(f, buf, sizeof(buf), 1000000), 0);
    fput(f);

    atomic_inc(&tw->sock_refs);
    local_bh_disable();
    inet_twsk_deschedule(tw, &tcp_death_row);
    local_bh_enable();
    inet_twsk_put(tw);
    l.sk->accept_backlog = 0;
    inet_csk_listen_stop(l.sk);
    l.sk->sk_state = TCP_CLOSE;
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_proc, XTEST_CASE(tcp_proc_listing));
