// Register dumps and call traces: the exact show_regs text, the trace
// walker over a laid-out stack (exception frames, the unreliable first
// frames, the 65-frame cap), a trace taken inside a system call that shows
// its exception frame, and the dump of a real warning trap.
#include <asm/uaccess.h>
#include <kernel/panic_internal.h>
#include <xumel/bug.h>
#include <xumel/console.h>
#include <xumel/kernel.h>
#include <xumel/panic.h>
#include <tests/kernel/framework/xtest.h>
#include "thread_fixture.h"

static char log[8192];
static char want[4096];

// Appends to want.
__printf(1, 2) static void want_add(const char *fmt, ...) {
    size_t n = strlen(want);
    va_list args;
    va_start(args, fmt);
    vsnprintf(want + n, sizeof(want) - n, fmt, args);
    va_end(args);
}

static u32 code_words[32];

static void fill_frame(exception_frame *f, bool full) {
    memset(f, 0, sizeof(*f));
    for (int i = 0; i < 32; i++)
        f->gpr[i] = 0x100 + i;
    f->gpr[1] = 0x1000; // no stack there: an empty trace
    f->nip = (u32)(unsigned long)&code_words[16];
    f->link = 0x1234;
    f->ctr = 0x5678;
    f->cr = 0x24000042;
    f->xer = 0x20000000;
    f->dear = 0xdeadbeef;
    f->esr = 0x00800000;
    f->trap = full ? 0x300 : 0x301;
}

static void dump_show_regs_text(xtest *t) {
    for (int i = 0; i < 32; i++)
        code_words[i] = 0x60000000 + i;
    static const struct {
        const char *what;
        u32 msr, trap;
    } cases[] = {
        { "kernel, data storage", 0x29002, 0x300 },
        { "kernel, partial", 0x21002, 0x901 },
        { "user, program", 0x2d002 | 0x200, 0x700 },
    };
    for (const auto &c : cases) {
        exception_frame f;
        fill_frame(&f, true);
        f.msr = c.msr;
        f.trap = c.trap;
        u32 mark = log_mark();
        show_regs(&f);
        log_plain(mark, log, sizeof(log));

        want[0] = '\0';
        want_add("NIP: %08lx LR: 00001234 CTR: 00005678\n", (unsigned long)f.nip);
        want_add("REGS: %p TRAP: %04x   %s  (0.1)\n", &f, c.trap, taint_flags_format());
        want_add("MSR: %08x <", c.msr);
        if (c.msr == 0x29002)
            want_add("EE,ME,CE");
        else if (c.msr == 0x21002)
            want_add("ME,CE");
        else
            want_add("EE,PR,ME,CE,DE");
        want_add(">  CR: 24000042  XER: 20000000\n");
        if ((c.trap & ~0xf) == 0x300)
            want_add("DEAR: deadbeef, ESR: 00800000\n");
        want_add("TASK = %p[%d] '%s' THREAD: %p", current, current->pid, current->comm,
                 current->stack);
        int last = (c.trap & 1) ? 12 : 31;
        for (int i = 0; i <= last; i++) {
            if (i % 8 == 0)
                want_add("\nGPR%02d: ", i);
            want_add("%08x ", f.gpr[i]);
        }
        want_add("\nNIP [%08lx] %pS\n", (unsigned long)f.nip, (void *)(unsigned long)f.nip);
        want_add("LR [00001234] %pS\n", (void *)0x1234);
        want_add("Call Trace:\n");
        if (!(c.msr & 0x4000)) {
            want_add("Instruction dump:");
            for (int i = 4; i < 20; i++) {
                if ((i - 4) % 8 == 0)
                    want_add("\n");
                want_add(i == 16 ? "<%08x> " : "%08x ", code_words[i]);
            }
            want_add("\n");
        }
        XT_EXPECT_TEXT(t, c.what, log, want);
    }
}

// Words that cannot be read show as X's: here the ten before the image,
// which lie in the (unmapped) user range.
static void dump_instructions_unreadable(xtest *t) {
    exception_frame f;
    fill_frame(&f, true);
    f.msr = 0x21002;
    f.nip = KERNELBASE + 8;
    u32 mark = log_mark();
    show_regs(&f);
    log_plain(mark, log, sizeof(log));
    const u32 *image = (const u32 *)KERNELBASE;
    want[0] = '\0';
    want_add("Instruction dump:\nXXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX "
             "XXXXXXXX XXXXXXXX \nXXXXXXXX XXXXXXXX %08x %08x <%08x> %08x %08x %08x \n",
             image[0], image[1], image[2], image[3], image[4], image[5]);
    const char *dump = strstr(log, "Instruction dump:");
    XT_ASSERT(t, dump);
    XT_EXPECT_TEXT(t, "dump", dump, want);
}

// A stack laid out by hand for a task that is not running.
static thread_stack fake_stack __aligned(THREAD_SIZE);
static task_struct fake_task;

static unsigned long fake_frame(unsigned long off, unsigned long next_off, unsigned long ip) {
    unsigned long *f = (unsigned long *)((unsigned long)&fake_stack + off);
    f[0] = next_off ? (unsigned long)&fake_stack + next_off : 0;
    f[1] = ip;
    f[2] = 0;
    return (unsigned long)f;
}

static void dump_trace_walk(xtest *t) {
    unsigned long base = (unsigned long)&fake_stack;
    memset(&fake_task, 0, sizeof(fake_task));
    fake_task.stack = &fake_stack;
    static const struct {
        const char *what;
        unsigned long after_ip; // return address of the frame after the exception
        bool skipped;
    } cases[] = {
        { "stale slot", 0xc0001111, false },
        { "slot equals the link register", 0xc0000abc, true },
    };
    for (const auto &c : cases) {
        memset(&fake_stack, 0, sizeof(fake_stack));
        unsigned long sp = fake_frame(1000, 1100, 0xc0000010);
        exception_frame *ef = (exception_frame *)(base + 1100);
        ef->backchain = (u32)(base + 1400);
        ef->lr_save = 0xc0000020;
        ef->header[0] = EXC_FRAME_MARKER;
        ef->trap = 0x901;
        ef->nip = 0xc0000def;
        ef->link = 0xc0000abc;
        fake_frame(1400, 1500, c.after_ip);
        fake_frame(1500, 0, 0xc0000030);
        fake_task.thread.ksp = sp;

        u32 mark = log_mark();
        stack_trace_print(&fake_task, 0);
        log_plain(mark, log, sizeof(log));
        want[0] = '\0';
        want_add("Call Trace:\n");
        want_add("[%08lx] [c0000010] %pS (unreliable)\n", base + 1000, (void *)0xc0000010);
        want_add("[%08lx] [c0000020] %pS\n", base + 1100, (void *)0xc0000020);
        want_add("--- Exception: 901 at %pS\n    LR = %pS\n", (void *)0xc0000def,
                 (void *)0xc0000abc);
        if (!c.skipped)
            want_add("[%08lx] [%08lx] %pS (unreliable)\n", base + 1400, c.after_ip,
                     (void *)c.after_ip);
        want_add("[%08lx] [c0000030] %pS\n", base + 1500, (void *)0xc0000030);
        XT_EXPECT_TEXT(t, c.what, log, want);
    }

    // A marker closer than a whole frame to the top is no exception frame.
    memset(&fake_stack, 0, sizeof(fake_stack));
    unsigned long near = fake_frame(8100, 0, 0xc0000040);
    ((unsigned long *)near)[2] = EXC_FRAME_MARKER;
    fake_task.thread.ksp = near;
    u32 mark = log_mark();
    stack_trace_print(&fake_task, 0);
    log_plain(mark, log, sizeof(log));
    XT_EXPECT(t, strstr(log, "--- Exception") == nullptr);
    XT_EXPECT_EQ(t, count_substr(log, "\n["), 1);

    // A long chain stops after 65 frames.
    memset(&fake_stack, 0, sizeof(fake_stack));
    for (unsigned long off = 1000; off < 1000 + 100 * 16; off += 16)
        fake_frame(off, off + 16, 0xc0000050);
    fake_task.thread.ksp = base + 1000;
    mark = log_mark();
    stack_trace_print(&fake_task, 0);
    log_plain(mark, log, sizeof(log));
    XT_EXPECT_EQ(t, count_substr(log, "[c0000050]"), 65);
}

// A system call from kernel mode whose handler dumps the stack: the trace
// runs through the call's exception frame.
static exception_frame *seen_frame;
static exception_frame seen; // as the trace saw it
static int dumping_seen;

static long dumping_handler(long, long, long, long, long, long, exception_frame *regs) {
    seen_frame = regs;
    dump_stack();
    dumping_seen = dump_stack_in_progress;
    seen = *regs;
    return 0;
}

static void dump_trace_shows_exception_frame(xtest *t) {
    borrowed_syscall b(dumping_handler);
    u32 mark = log_mark();
    thread_test_sc_325();
    log_plain(mark, log, sizeof(log));
    XT_ASSERT(t, seen_frame);
    XT_EXPECT_EQ(t, seen.header[0], (u32)EXC_FRAME_MARKER);
    XT_EXPECT_EQ(t, seen.nip, (u32)(unsigned long)thread_test_sc_site + 4);
    XT_EXPECT_EQ(t, dumping_seen, 0);
    want[0] = '\0';
    want_add("[%08lx] [%08lx] %pS\n--- Exception: c01 at %pS\n    LR = %pS\n",
             (unsigned long)seen_frame, (unsigned long)seen.lr_save,
             (void *)(unsigned long)seen.lr_save, (void *)(unsigned long)seen.nip,
             (void *)(unsigned long)seen.link);
    const char *exc = strstr(log, want);
    XT_ASSERT(t, exc);
    XT_EXPECT(t, strstr(exc, "--- Exception: c01 at thread_test_sc_site+0x4/0x"));
    XT_EXPECT(t, strncmp(log, "Call Trace:\n", 12) == 0);
    // Before it: the handler's own frames; after it, the interrupted
    // function's frame, whose saved return address may be stale.
    XT_EXPECT(t, strstr(log, " (unreliable)\n") < exc);
    const char *next = exc + strlen(want);
    const char *eol = strchr(next, '\n');
    XT_ASSERT(t, eol);
    XT_EXPECT(t, eol - next > 13 && !strncmp(eol - 13, " (unreliable)", 13));
}

__noinline static int warn_here(void) {
    WARN_ON(1);
    return 7;
}

// A real warning trap: the program check's dump names the trap
// instruction, and execution continues after it.
static void dump_warning_trap(xtest *t) {
    unsigned long taint = taint_flags;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, warn_here(), 7);
    log_plain(mark, log, sizeof(log));
    taint_flags = taint;
    const char *regs = strstr(log, "REGS: ");
    XT_ASSERT(t, regs);
    const char *trap = strstr(regs, " TRAP: 0700   ");
    XT_EXPECT(t, trap && trap < strchr(regs, '\n'));
    XT_EXPECT(t, strstr(log, "Call Trace:\n") != nullptr);
    XT_EXPECT(t, strstr(log, "<0fe00000> ") != nullptr); // twi 31,0,0 at nip
    // The report names the function by its source name.
    XT_EXPECT(t, strstr(log, "] warn_here+0x") != nullptr);
}

XTEST_SUITE(thread_dump,
            XTEST_CASE(dump_show_regs_text),
            XTEST_CASE(dump_instructions_unreadable),
            XTEST_CASE(dump_trace_walk),
            XTEST_CASE(dump_trace_shows_exception_frame),
            XTEST_CASE(dump_warning_trap));
