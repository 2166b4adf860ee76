// TCP's SACK scoreboard: the peer's selective acknowledgements applied to
// the send queue, and reordering measured.
#include <net/tcp.h>
#include "tcp_internal.h"

extern "C" int tcp_sack_process(sock *sk, skbuff *ack_skb, u32 prior_snd_una) { return 0; }
extern "C" void tcp_reno_reorder_check(sock *sk, int addend) {}
extern "C" void tcp_reorder_update(sock *sk, int metric, int ts) {}
