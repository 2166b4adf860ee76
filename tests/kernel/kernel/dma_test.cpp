// Legacy DMA channels: claims, refusals, the warnings of bad frees and
// the /proc/dma text.
#include <tests/kernel/framework/log_text.h>

#include <xumel/dma.h>
#include <xumel/errno.h>
#include <xumel/seq_file.h>
#include <tests/kernel/framework/xtest.h>
#include <kernel/kernel_internal.h>

// Claims channels, compares the listing while they are held, then frees them. The order matters:
// the expected text needs 1 and 7 still claimed, and both are given back at the end.
static void dma_channel_claims(xtest *t) {
    XT_EXPECT_EQ(t, request_dma(4, "mine"), -EBUSY); // the cascade
    XT_EXPECT_EQ(t, request_dma(8, "mine"), -EINVAL);
    XT_EXPECT_EQ(t, request_dma(1, "floppy"), 0);
    XT_EXPECT_EQ(t, request_dma(1, "other"), -EBUSY);
    XT_EXPECT_EQ(t, request_dma(7, "sound"), 0);

    char buf[128];
    seq_file m = {};
    m.buf = buf;
    // One byte is held back, so the terminator at buf[m.count] still fits with a count of 127.
    m.size = sizeof(buf) - 1;
    XT_EXPECT_EQ(t, proc_dma_show(&m), 0);
    buf[m.count] = 0;
    XT_EXPECT_STREQ(t, buf, " 1: floppy\n 4: cascade\n 7: sound\n");

    u32 mark = log_mark();
    // Only this free finds a claim; the repeat and channel 9 each log a warning after the mark.
    free_dma(1);
    free_dma(1);
    free_dma(9);
    XT_EXPECT(t, log_contains(mark, "Trying to free free DMA1\n"));
    XT_EXPECT(t, log_contains(mark, "Trying to free DMA9\n"));
    XT_EXPECT_EQ(t, request_dma(1, "again"), 0);
    free_dma(1);
    free_dma(7);
}

XTEST_SUITE(dma_channels, XTEST_CASE(dma_channel_claims));
