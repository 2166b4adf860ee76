// TCP's route metrics: what a closing connection leaves in its route.
#include <net/tcp.h>
#include <xumel/export.h>

extern "C" void tcp_metrics_save(sock *sk) {}
EXPORT_KSYM(tcp_metrics_save);
