// Network utilities: the rate limit every network message goes through.
#include <net/utils.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/ratelimit.h>

static DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

extern "C" int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }
EXPORT_KSYM(net_ratelimit);
