// /proc/cpuinfo text, the sequential-file buffer it is written into, and the
// non-volatile RAM forwarders of the machine set-up.
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/nvram.h>
#include <asm/prom.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <xumel/kernel.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <arch/powerpc/kernel/cputable_internal.h>
#include <arch/powerpc/kernel/setup_internal.h>

// Checks the text made for /proc/cpuinfo, the limits of the buffer it is printed into, and the
// calls passed on to the machine's NVRAM hooks. The board test fills this shared buffer through
// cpuinfo_read and searches it with expect_lines, while the other text tests print into buffers of
// their own. Several tests change kernel globals, such as the clock rates, the identified
// processor and ppc_md, and put them back before they end.
static char cpuinfo_buf[1024];

// Reads the whole file the way /proc does: start, show, next until none.
static int cpuinfo_read(seq_file *m) {
    // The size given is one less than the array, so the terminator written at m->count fits even
    // when a full buffer has set count equal to size.
    seq_buffer_init(m, cpuinfo_buf, sizeof(cpuinfo_buf) - 1);
    loff_t pos = 0;
    int items = 0;
    for (void *v = cpuinfo_op.start(m, &pos); v; v = cpuinfo_op.next(m, v, &pos)) {
        cpuinfo_op.show(m, v);
        items++;
    }
    cpuinfo_op.stop(m, nullptr);
    cpuinfo_buf[m->count] = '\0';
    return items;
}

// Each line must appear, in this order.
static void expect_lines(xtest *t, const char *text, const char *const *lines, int n) {
    const char *at = text;
    for (int i = 0; i < n; i++) {
        // The search starts after the previous match, which enforces the order but lets other
        // lines stand in between.
        const char *found = strstr(at, lines[i]);
        if (!found) {
            xtest_fail(t, __FILE__, __LINE__, "missing or out of order: \"%s\" in\n%s", lines[i],
                       text);
            return;
        }
        at = found + strlen(lines[i]);
    }
}

static void cpuinfo_board_text(xtest *t) {
    unsigned long lpj = loops_per_jiffy, proc = ppc_proc_freq;
    u32 tb = timebase_freq;
    // The bogomips line follows from this value: 1234567 / 500 = 2469.134, cut to two decimals as
    // 2469.13.
    loops_per_jiffy = 1234567;
    ppc_proc_freq = 833333333;
    timebase_freq = 41666667;
    seq_file m;
    int items = cpuinfo_read(&m);
    static const char *const lines[] = {
        "processor\t: 0\n",
        "cpu\t\t: e500v2\n",
        "clock\t\t: 833.333333MHz\n",
        "revision\t: 2.2 (pvr 8021 0022)\n",
        "bogomips\t: 2469.13\n",
        "timebase\t: 41666667\n",
        "platform\t: MPC85xx ADS\n",
        "model\t\t: Xumel MPC85xx ADS (emulated)\n",
        "Vendor\t\t: Freescale Semiconductor\n",
        "PVR\t\t: 0x80210022\n",
        "SVR\t\t: 0x0\n",
        "PLL setting\t: 0x0\n",
        "Memory\t\t: 256 MB\n",
    };
    XT_EXPECT_EQ(t, items, 2);
    expect_lines(t, cpuinfo_buf, lines, ARRAY_SIZE(lines));

    // An unknown processor frequency leaves the clock line out.
    ppc_proc_freq = 0;
    // Reading again starts the buffer afresh and ends the new text with its own terminator, so the
    // clock line of the first read cannot be found by mistake.
    cpuinfo_read(&m);
    XT_EXPECT(t, !strstr(cpuinfo_buf, "clock"));
    loops_per_jiffy = lpj;
    ppc_proc_freq = proc;
    timebase_freq = tb;
}

static void cpuinfo_revision_rule(xtest *t) {
    // The upper half of the version selects the rule and the lower half supplies the digits. For
    // 0x80211051 the low half is 1051, so bits 4-7 give 5 and the last digit gives 1. For
    // 0x10080203, bits 8-15 hold 2, less 1 is 1, and the last digit makes it 1.3.
    static const struct {
        u32 pvr;
        const char *line;
    } cases[] = {
        { 0x80211051, "revision\t: 5.1 (pvr 8021 1051)\n" }, // e500 family: bits 4-7
        { 0x80200020, "revision\t: 2.0 (pvr 8020 0020)\n" },
        { 0x80230010, "revision\t: 1.0 (pvr 8023 0010)\n" },
        { 0x80040103, "revision\t: 1.3 (pvr 8004 0103)\n" }, // bits 8-11
        { 0x800c1102, "revision\t: 1.2 (pvr 800c 1102)\n" },
        { 0x00200105, "revision\t: 1.5 (pvr 0020 0105)\n" }, // bits 4-7 plus 1
        { 0x10080203, "revision\t: 1.3 (pvr 1008 0203)\n" }, // bits 8-15 minus 1
        { 0x000c0209, "revision\t: 2.9 (pvr 000c 0209)\n" },
    };
    static char buf[256];
    for (auto &c : cases) {
        seq_file m;
        seq_buffer_init(&m, buf, sizeof(buf) - 1);
        show_cpuinfo_cpu(&m, c.pvr);
        buf[m.count] = '\0';
        if (!strstr(buf, c.line))
            xtest_fail(t, __FILE__, __LINE__, "pvr %08x: want \"%s\" in\n%s", c.pvr, c.line, buf);
    }
}

// A core that only the catch-all entry matches is shown by its version register.
static void cpuinfo_unknown_cpu(xtest *t) {
    static char buf[256];
    cpu_identify(0, 0x12345678);
    seq_file m;
    seq_buffer_init(&m, buf, sizeof(buf) - 1);
    show_cpuinfo_cpu(&m, 0x12345678);
    // Identifies the real processor again before the checks, because cur_cpu_spec is global; the
    // last check confirms that it names the board's core.
    cpu_identify(0, mfspr(SPRN_PVR));
    buf[m.count] = '\0';
    XT_EXPECT(t, strstr(buf, "cpu\t\t: unknown (12345678)\n"));
    XT_EXPECT_STREQ(t, cur_cpu_spec->cpu_name, "e500v2");
}

static void seq_file_full_buffer(xtest *t) {
    static char buf[8];
    seq_file m;
    // The full eight bytes are handed over with no room kept for a terminator, so the content is
    // compared with memcmp and not as a string.
    seq_buffer_init(&m, buf, sizeof(buf));
    XT_EXPECT_EQ(t, seq_printf(&m, "%d", 1234), 0);
    XT_EXPECT_EQ(t, m.count, 4u);
    XT_EXPECT_EQ(t, seq_puts(&m, "ab"), 0);
    XT_EXPECT_EQ(t, seq_putc(&m, 'c'), 0);
    XT_EXPECT_EQ(t, m.count, 7u);
    XT_EXPECT(t, !memcmp(buf, "1234abc", 7));
    // Nothing more fits: the buffer is marked full for a retry with a larger one.
    XT_EXPECT_EQ(t, seq_printf(&m, "x"), -1);
    XT_EXPECT_EQ(t, m.count, m.size);
    // A single character would have fitted in the last byte, but the failed print has set count to
    // size, so later output is refused as well.
    XT_EXPECT_EQ(t, seq_putc(&m, 'x'), -1);

    m = { buf, sizeof(buf), 0 };
    // Eight characters would fill the buffer exactly, and count would then equal size, which is
    // also the mark for a full buffer. An exact fit therefore has to be reported as a failure.
    XT_EXPECT_EQ(t, seq_puts(&m, "12345678"), -1);
    XT_EXPECT_EQ(t, m.count, m.size);
    m = { buf, sizeof(buf), 0 };
    XT_EXPECT_EQ(t, seq_printf(&m, "%s", "12345678"), -1); // no room for the terminator
    // The cpuinfo text into it stops at the first line that does not fit.
    m = { buf, sizeof(buf), 0 };
    show_cpuinfo(&m, (void *)1);
    XT_EXPECT_EQ(t, m.count, m.size);
}

static unsigned char nvram_fake[4] = { 1, 2, 3, 4 };
static unsigned char nvram_fake_read(int addr) { return nvram_fake[addr & 3]; }
static void nvram_fake_write(int addr, unsigned char v) { nvram_fake[addr & 3] = v; }
static long nvram_fake_size(void) { return sizeof(nvram_fake); }
static int nvram_syncs;
static void nvram_fake_sync(void) { nvram_syncs++; }

static void nvram_forwarding(xtest *t) {
    // Keeps a copy of the whole hook table, since the test first clears four hooks and then points
    // them at the fakes.
    machdep_calls saved = ppc_md;
    ppc_md.nvram_read_val = nullptr;
    ppc_md.nvram_write_val = nullptr;
    ppc_md.nvram_size = nullptr;
    ppc_md.nvram_sync = nullptr;
    XT_EXPECT_EQ(t, nvram_read_byte(1), 0xff);
    nvram_write_byte(9, 1);
    XT_EXPECT_EQ(t, nvram_get_size(), -1l);
    nvram_sync();
    // The write made without a hook must leave the fake's byte at its initial 2.
    XT_EXPECT_EQ(t, nvram_fake[1], 2);

    ppc_md.nvram_read_val = nvram_fake_read;
    ppc_md.nvram_write_val = nvram_fake_write;
    ppc_md.nvram_size = nvram_fake_size;
    ppc_md.nvram_sync = nvram_fake_sync;
    // The value comes first here but the address comes first in the hook, so the forwarder must
    // swap them to store 9 at address 1. Unswapped, the fake would store 1 at 9 & 3 = 1, and the
    // read below would not give 9.
    nvram_write_byte(9, 1);
    XT_EXPECT_EQ(t, nvram_read_byte(1), 9);
    XT_EXPECT_EQ(t, nvram_get_size(), 4l);
    nvram_sync();
    // A count of exactly 1 also shows that the earlier nvram_sync, made with no hook set, did not
    // reach the fake.
    XT_EXPECT_EQ(t, nvram_syncs, 1);
    ppc_md = saved;
}

XTEST_SUITE(cpuinfo,
    XTEST_CASE(cpuinfo_board_text),
    XTEST_CASE(cpuinfo_revision_rule),
    XTEST_CASE(cpuinfo_unknown_cpu),
    XTEST_CASE(seq_file_full_buffer),
    XTEST_CASE(nvram_forwarding));
