// TCP's socket-diagnostics handler (request type 18): queue figures and
// the TCP_INFO record.

#include <net/inet_diag.h>
#include <net/tcp.h>
#include <xumel/init.h>

// Answers a socket-diagnostics query about a TCP socket: tcpdiag_info fills the two queue figures
// and, when asked, the TCP_INFO record, and is reached through the table that tcpdiag_start
// registers.
static void tcpdiag_info(sock *sk, inetdiag_sock_record *r, void *info) {
    if (sk->sk_state == TCP_LISTEN) {
        // A listener has no byte stream, so its accept queue's length and limit go here.
        r->rqueue = sk->accept_backlog;
        r->wqueue = sk->accept_limit;
    } else {
        const tcp_sock *tp = tcp_sk(sk);
        r->rqueue = tp->rcv_nxt - tp->copied_seq;
        r->wqueue = tp->write_seq - tp->snd_una;
    }
    if (info)
        tcp_get_info(sk, (tcp_info *)info);
}

static const inetdiag_proto_ops tcpdiag_ops = {
    .idiag_hashinfo = &tcp_hashinfo,
    .idiag_get_info = tcpdiag_info,
    .idiag_info_size = sizeof(tcp_info),
    .idiag_type = TCPDIAG_GETSOCK,
};

extern "C" int tcpdiag_start(void) { return inet_diag_register(&tcpdiag_ops); }
device_initcall(tcpdiag_start);

extern "C" void tcpdiag_stop(void) { inet_diag_unregister(&tcpdiag_ops); }
