// Destination-cache entries as socket buffers hold them.
//
// Stand-in until the destination cache exists: nothing makes an entry, so
// no buffer carries a route to take or drop.
#include <net/skbuff.h>
#include <xumel/bug.h>
#include <xumel/export.h>

extern "C" dst *dst_clone(dst *d) {
    WARN_ON_ONCE(d);
    return d;
}
EXPORT_KSYM(dst_clone);

extern "C" void dst_release(dst *d) { WARN_ON_ONCE(d); }
EXPORT_KSYM(dst_release);
