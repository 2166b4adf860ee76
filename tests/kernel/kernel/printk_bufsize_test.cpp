// Tests of a log ring enlarged by the boot option "log_buf_len=100000".
#include <kernel/printk_internal.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/xtest.h>

static void bufsize_rounded_up(xtest *t) {
    XT_EXPECT_EQ(t, log_buf_len, 131072u);
    XT_EXPECT_EQ(t, syslog_do_action(10, nullptr, 0), 131072);
    XT_EXPECT_EQ(t, (unsigned long)log_buf & 31, 0ul);
    log_state now = log_state_now();
    XT_EXPECT(t, now.end - now.reader_pos <= log_buf_len);
    XT_EXPECT(t, now.end - now.console_pos <= log_buf_len);
}

// The options are parsed before any console exists, so their reports are
// only in the ring: "ignore_loglevel" (given first) logs before the move,
// and that text, the move's report and what follows are all there, in order.
static void bufsize_keeps_early_text(xtest *t) {
    static char ring[131072 + 1];
    printk(KERN_INFO "bufsize: after the move\n");
    int n = syslog_do_action(3, ring, sizeof(ring) - 1);
    XT_ASSERT(t, n > 0);
    ring[n] = '\0';
    const char *before = strstr(ring, "<6>debug: ignoring loglevel setting.\n");
    const char *moved = strstr(ring, "<5>log_buf_len: 131072\n");
    const char *banner = strstr(ring, "<5>Xumel version");
    const char *after = strstr(ring, "<6>bufsize: after the move\n");
    XT_ASSERT(t, before && moved && banner && after);
    XT_EXPECT(t, before < moved && moved < banner && banner < after);
    XT_EXPECT_EQ(t, ignore_loglevel, 1);
}

XTEST_SUITE(printk_bufsize,
            XTEST_CASE(bufsize_rounded_up),
            XTEST_CASE(bufsize_keeps_early_text));
