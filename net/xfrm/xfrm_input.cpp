// IPsec input: the security paths of received packets.
//
// Stand-in until the transform framework exists: nothing makes a security
// path, so none is ever destroyed.
#include <net/skbuff.h>
#include <xumel/bug.h>
#include <xumel/export.h>

extern "C" void __secpath_destroy(sec_path *sp) { WARN_ON_ONCE(1); }
EXPORT_KSYM(__secpath_destroy);
