// TCP's TIME-WAIT sockets and the children of listeners: the death row of
// every TCP TIME-WAIT socket.
#include <net/tcp.h>
#include <xumel/export.h>

inet_twdr tcp_death_row;
EXPORT_KSYM(tcp_death_row);

int sysctl_tcp_syncookies;
EXPORT_KSYM(sysctl_tcp_syncookies);

// Least form until the handshake's completion is built: no child is made.
extern "C" sock *tcp_create_openreq_child(sock *sk, request_sock *req, skbuff *skb) { return nullptr; }
EXPORT_KSYM(tcp_create_openreq_child);

// Least form until TIME-WAIT sockets are built: the connection ends at
// once, keeping no record of its 4-tuple.
extern "C" void tcp_enter_time_wait(sock *sk, int state, int timeo) { tcp_done(sk); }
EXPORT_KSYM(tcp_enter_time_wait);
