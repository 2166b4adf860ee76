// What the packet-filter core's files share.
#pragma once

#include <xumel/mutex.h>
#include <net/netfilter.h>

// Serialises changes of nf_hooks (net/netfilter/core.cpp).
extern mutex nf_hook_registry_mutex;

// Start-up and teardown of the rule-table registry, its port matches and
// the TFTP tracking helper, undone in reverse.
int xt_registry_init(void);
void xt_registry_exit(void);
int xt_tcpudp_register(void);
void xt_tcpudp_unregister(void);
int tftp_ct_start(void);
void tftp_ct_stop(void);

extern "C" {
int nf_queue_start(void);
int nf_log_start(void);
}
