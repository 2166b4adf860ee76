// Per-namespace sysctl roots (net/sysctl_net.cpp): tables seen only from
// their namespace, and tables of the initial namespace that every other
// namespace sees read-only.
#pragma once

#include <xumel/sysctl.h>

struct net_namespace;

extern "C" {
sysctl_table_header *register_net_sysctl_table(net_namespace *net, const sysctl_path *path,
                                               sysctl_table *table);
sysctl_table_header *register_net_sysctl_rotable(const sysctl_path *path, sysctl_table *table);
void unregister_net_sysctl_table(sysctl_table_header *header);
}
