// The packet-filter core: hooks, and the destruction of tracked
// connections whose last reference went.
//
// Stand-in until connection tracking exists: nothing tracks a connection,
// so none is ever destroyed.
#include <net/skbuff.h>
#include <xumel/bug.h>
#include <xumel/export.h>

extern "C" void nf_conntrack_destroy(nf_conntrack *ct) { WARN_ON_ONCE(1); }
EXPORT_KSYM(nf_conntrack_destroy);
