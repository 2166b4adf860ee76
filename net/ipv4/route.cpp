// The IPv4 route cache.
//
// Stand-in until the route cache exists: nothing is cached, so a flush
// only counts a new generation, and its start-up starts only the
// addresses and the FIB.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <xumel/export.h>

int route_cache_generation;
EXPORT_KSYM(route_cache_generation);

extern "C" void route_cache_flush(net_namespace *net, int delay) { route_cache_generation++; }
EXPORT_KSYM(route_cache_flush);

extern "C" void route_cache_flush_batch(void) {}
EXPORT_KSYM(route_cache_flush_batch);

extern "C" void route_cache_start(void) {
    devinet_start();
    fib_start();
}
