// Rate estimators of queueing-discipline statistics.
//
// Stand-in until the estimators exist: none is ever started, so there is
// none to stop.
#include <net/sch_generic.h>
#include <xumel/export.h>

extern "C" void gen_kill_estimator(qdisc_byte_counts *bstats, u32 *rate_est) {}
EXPORT_KSYM(gen_kill_estimator);
