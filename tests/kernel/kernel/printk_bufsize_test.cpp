// Tests of a log ring enlarged by the boot option "log_buf_len=100000".
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <xumel/xtest.h>

static void bufsize_rounded_up(xtest *t) {
    XT_EXPECT_EQ(t, log_buf_len, 131072u);
    XT_EXPECT_EQ(t, syslog_do_action(10, nullptr, 0), 131072);
    XT_EXPECT_EQ(t, (unsigned long)log_buf & 31, 0ul);
    XT_EXPECT(t, log_end - log_reader_pos <= log_buf_len);
    XT_EXPECT(t, log_end - log_console_pos <= log_buf_len);
}

// What was logged before the move is still there, in order, and new text
// follows it.
static void bufsize_keeps_early_text(xtest *t) {
    static char ring[131072 + 1];
    printk(KERN_INFO "bufsize: after the move\n");
    int n = syslog_do_action(3, ring, sizeof(ring) - 1);
    XT_ASSERT(t, n > 0);
    ring[n] = '\0';
    const char *banner = strstr(ring, "<5>Xumel version");
    const char *moved = strstr(ring, "<5>log_buf_len: 131072\n");
    const char *after = strstr(ring, "<6>bufsize: after the move\n");
    XT_ASSERT(t, banner && moved && after);
    XT_EXPECT(t, banner < moved && moved < after);
}

XTEST_SUITE(printk_bufsize,
            XTEST_CASE(bufsize_rounded_up),
            XTEST_CASE(bufsize_keeps_early_text));
