// Network namespaces.
//
// Stand-in until the network core exists: every task's network namespace
// is none, and a new one is none as well.
#include <xumel/nsproxy.h>

extern "C" net *net_ns_create_for_clone(unsigned long flags, net *ns) { return ns; }
extern "C" void __put_net(net *ns) {}
extern "C" void put_net(net *ns) {}
