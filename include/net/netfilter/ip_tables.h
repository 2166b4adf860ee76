// IPv4 rule tables: a table's rules validated from a blob into its rule
// set, and the walk of the rule set for a packet at one of the table's
// hooks (net/ipv4/netfilter/ip_tables.cpp).
#pragma once

#include <net/netfilter/x_tables.h>
#include <xumel/iptables-abi.h>

static_assert(sizeof(ipt_rule_ip) == 84);
static_assert(sizeof(ipt_rule) == 136);
static_assert(sizeof(ipt_elem_record) == 32);
static_assert(sizeof(ipt_replace_request) == 96);
static_assert(sizeof(xt_tcp_data) == 12);
static_assert(sizeof(xt_udp_data) == 10);
static_assert(sizeof(ipt_icmp_data) == 4);

extern "C" {
// The new table, or an error pointer; the caller keeps the request.
xt_table_def *ipt_register_table(net_namespace *net, const xt_table_def *table,
                                 const ipt_replace_request *repl);
void ipt_unregister_table(net_namespace *net, xt_table_def *table);
unsigned ipt_do_table(skbuff *skb, unsigned hook, const net_device *in, const net_device *out,
                      xt_table_def *table);
// A request with one ACCEPT policy rule per valid hook and the closing
// ERROR rule, or null; the caller frees it.
ipt_replace_request *ipt_alloc_initial_table(const xt_table_def *info);
int ipt_translate_rules(net_namespace *net, const char *name, unsigned valid_hooks,
                        xt_rule_set *newinfo, void *entry0, unsigned size, unsigned number,
                        const unsigned *hook_entries, const unsigned *underflows);
void ipt_read_counters(const xt_rule_set *t, ipt_rule_counters *counters);
void ipt_release_rule(ipt_rule *e, net_namespace *net);
}
