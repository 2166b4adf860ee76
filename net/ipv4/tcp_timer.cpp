// TCP timers: the retransmit, delayed-ACK and keep-alive timers of a
// connection and the keep-alive switch of the socket-level option.
//
// Least form until the timer handlers are built: they drop the reference
// the arming took and do nothing else.
#include <net/tcp.h>
#include <xumel/export.h>

#define TCP_KEEPALIVE_TIME (120 * 60 * HZ)

static void tcp_write_timer(unsigned long data) { sock_put((sock *)data); }
static void tcp_delack_timer(unsigned long data) { sock_put((sock *)data); }
static void tcp_keepalive_timer(unsigned long data) { sock_put((sock *)data); }

extern "C" void tcp_init_xmit_timers(sock *sk) {
    inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
}
EXPORT_KSYM(tcp_init_xmit_timers);

extern "C" void tcp_keepalive_toggle(sock *sk, int on) {
    if ((1u << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN)))
        return;
    if (on && !sock_flag(sk, SOCK_KEEPOPEN)) {
        unsigned when = tcp_sk(sk)->keepalive_time;
        inet_csk_reset_keepalive_timer(sk, when ? when : TCP_KEEPALIVE_TIME);
    } else if (!on) {
        inet_csk_delete_keepalive_timer(sk);
    }
}
EXPORT_KSYM(tcp_keepalive_toggle);

extern "C" void tcp_retransmit_expired(sock *sk) {}
EXPORT_KSYM(tcp_retransmit_expired);
