// TCP's TIME-WAIT sockets and the children of listeners: the death row of
// every TCP TIME-WAIT socket.
#include <net/tcp.h>
#include <xumel/export.h>

inet_twdr tcp_death_row;
EXPORT_KSYM(tcp_death_row);
