// TCP timers: the keep-alive switch of the socket-level option.
//
// Stand-in until TCP exists: no socket carries a keep-alive timer, so
// there is nothing to arm or delete.
#include <net/tcp.h>
#include <xumel/export.h>

extern "C" void tcp_keepalive_toggle(sock *sk, int on) {}
EXPORT_KSYM(tcp_keepalive_toggle);
