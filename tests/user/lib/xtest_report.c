// A program that misbehaves on purpose, for the test of the init's counting:
// one case passes, one fails, and the third ends the program by a signal
// before it reports.
#include <xtest.h>

#include <signal.h>
#include <unistd.h>

static void report_passes(struct xtest *t) { XT_EXPECT_EQ(t, 1 + 1, 2); }

static void report_fails(struct xtest *t) { XT_EXPECT_EQ(t, 1 + 1, 3); }

static void report_dies(struct xtest *t) { kill(getpid(), SIGTERM); }

XTEST_SUITE(report,
    XTEST_CASE(report_passes),
    XTEST_CASE(report_fails),
    XTEST_CASE(report_dies));
