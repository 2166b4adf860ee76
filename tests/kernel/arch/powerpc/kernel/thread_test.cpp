// Tasks and their switch: the state copy_thread prepares, two kernel
// threads switching back and forth (non-volatile registers, stacks, SPRG3
// and r2, the SPE registers of a thread that uses them), the frame of a new
// program, the stack bounds, the sleeping task's wait address and the
// register-context jump.
#include <asm/cputable.h>
#include <asm/lines_clear.h>
#include <xumel/kernel.h>
#include <tests/kernel/framework/xtest.h>
#include "thread_fixture.h"
#include <arch/powerpc/kernel/process_internal.h>

static thread_stack copy_stack __aligned(THREAD_SIZE);
static task_struct copy_task;

static void thread_copy_thread_layout(xtest *t) {
    static const struct {
        const char *what;
        u32 msr, trap;
        unsigned long flags;
        bool user, tls, partial;
    } cases[] = {
        { "kernel thread", MSR_KERNEL, 0xc00, 0x100, false, false, false },
        { "user fork", MSR_USER, 0xc00, 0x11, true, false, false },
        { "user clone with thread pointer", MSR_USER, 0xc00, 0x80000 | 0x100, true, true, false },
        { "partial frame", MSR_USER, 0xc01, 0x11, true, false, true },
    };
    unsigned long base = (unsigned long)&copy_stack, top = base + THREAD_SIZE;
    static char log[1024];
    for (const auto &c : cases) {
        memset(&copy_stack, 0x5a, sizeof(copy_stack));
        memset(&copy_task, 0, sizeof(copy_task));
        copy_task.stack = &copy_stack;
        exception_frame parent;
        for (int i = 0; i < 32; i++)
            parent.gpr[i] = 0x100 + i;
        parent.gpr[6] = 0x7ff01234; // the clone's thread pointer argument
        parent.nip = 0x10000400;
        parent.msr = c.msr;
        parent.trap = c.trap;
        parent.link = 0x10000abc;
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, copy_thread(c.flags, 0x7fff0000, 0, &copy_task, &parent), 0);
        log_plain(mark, log, sizeof(log));
        const char *w = c.what;

        exception_frame *child = (exception_frame *)(top - 192);
        // The child's stack pointer is its record, whose LR save word is
        // the first switch's return.
        if (copy_task.thread.ksp != base + 8000 || copy_task.thread.ksp_limit != base + 64)
            xtest_fail(t, __FILE__, __LINE__, "%s: ksp %lx limit %lx", w, copy_task.thread.ksp,
                       copy_task.thread.ksp_limit);
        if (child->lr_save != (u32)(unsigned long)fork_child_return || child->backchain != 0)
            xtest_fail(t, __FILE__, __LINE__, "%s: record returns to %x, chains to %x", w,
                       child->lr_save, child->backchain);
        if (child->gpr[3] != 0 || child->nip != parent.nip || child->msr != parent.msr ||
            child->link != parent.link || child->gpr[20] != parent.gpr[20] ||
            child->header[0] != (c.user ? EXC_FRAME_MARKER : 0u) || child->header[1] != 0)
            xtest_fail(t, __FILE__, __LINE__, "%s: child record not the parent's with r3 = 0", w);
        u32 want_r1 = c.user ? 0x7fff0000 : (u32)top;
        u32 want_r2 = c.user ? (c.tls ? 0x7ff01234 : parent.gpr[2]) : (u32)(unsigned long)&copy_task;
        if (child->gpr[1] != want_r1 || child->gpr[2] != want_r2)
            xtest_fail(t, __FILE__, __LINE__, "%s: r1 %x r2 %x, want %x %x", w, child->gpr[1],
                       child->gpr[2], want_r1, want_r2);
        // The whole record is the parent's beside r1-r3, and nothing below
        // it is touched.
        const u32 *cw = (const u32 *)child->gpr, *pw = (const u32 *)parent.gpr;
        int differ = 0;
        for (unsigned i = 0; i < (192 - 16) / 4; i++)
            differ += i > 3 && cw[i] != pw[i];
        int dirty = 0;
        const u8 *below = (const u8 *)&copy_stack + 8000 - 256;
        for (int i = 0; i < 256; i++)
            dirty += below[i] != 0x5a;
        if (differ || dirty)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d words differ, %d dirty", w, differ, dirty);
        if (copy_task.thread.regs != (c.user ? child : nullptr))
            xtest_fail(t, __FILE__, __LINE__, "%s: user frame %p", w, copy_task.thread.regs);
        bool warned = strstr(log, "copy_thread: partial register set\n") != nullptr;
        if (warned != c.partial)
            xtest_fail(t, __FILE__, __LINE__, "%s: partial-frame report %d", w, warned);
    }
}

// Two kernel threads: the test (the start-up task) and kt, which switch to
// each other round after round. kt writes down what it saw; the test
// checks it.
static thread_stack kt_stack __aligned(THREAD_SIZE);
static task_struct kt_task;

static struct {
    task_struct *runner;
    task_struct *current_at_entry;
    unsigned long sprg3_at_entry, sp_at_entry, sp_at_top;
    int rounds;
    unsigned long mask; // registers that came back changed in kt
    bool identity_ok, locals_ok;
} kt;

static int kt_main(void *arg) {
    kt.current_at_entry = current;
    kt.sprg3_at_entry = mfspr(SPRN_SPRG3);
    kt.sp_at_entry = stack_pointer();
    kt.sp_at_top = *(unsigned long *)((unsigned long)&kt_stack + THREAD_SIZE - 16);
    kt.identity_ok = kt.locals_ok = true;
    volatile u32 locals[16];
    for (int i = 0; i < 16; i++)
        locals[i] = 0xb0b00000 + i;
    for (;;) {
        kt.mask |= thread_test_switch_nv(current, kt.runner, 0x70000 + kt.rounds * 0x100);
        kt.rounds++;
        if (current != &kt_task || mfspr(SPRN_SPRG3) != (unsigned long)&kt_task.thread)
            kt.identity_ok = false;
        for (int i = 0; i < 16; i++)
            if (locals[i] != 0xb0b00000 + i)
                kt.locals_ok = false;
    }
}

static void thread_switch_back_and_forth(xtest *t) {
    task_struct *me = current;
    memset(&kt, 0, sizeof(kt));
    kt.runner = me;
    test_kthread_init(&kt_task, &kt_stack, kt_main, nullptr, "kt");
    volatile u32 locals[16];
    for (int i = 0; i < 16; i++)
        locals[i] = 0xa0a00000 + i;
    unsigned long base = (unsigned long)&kt_stack;

    for (int round = 0; round < 4; round++) {
        unsigned long m = thread_test_switch_nv(me, &kt_task, 0x10000 + round * 0x100);
        if (m)
            xtest_fail(t, __FILE__, __LINE__, "round %d: registers 0x%lx changed", round, m);
        XT_EXPECT(t, current == me);
        XT_EXPECT_EQ(t, mfspr(SPRN_SPRG3), (unsigned long)&me->thread);
        XT_EXPECT_EQ(t, kt.rounds, round);
        XT_EXPECT_EQ(t, mfmsr() & MSR_SPE, 0ul);
    }
    // The switch returns the task that ran before, and arms the data
    // breakpoint of a task that has one.
    kt_task.thread.dabr = 0xc0123458;
    XT_EXPECT(t, thread_switch_to(me, &kt_task) == &kt_task);
    XT_EXPECT_EQ(t, kt.rounds, 4);
    XT_EXPECT_EQ(t, mfspr(SPRN_DAC1), 0xc0123458ul);
    kt_task.thread.dabr = 0;
    data_breakpoint_set(0);

    XT_EXPECT_EQ(t, kt.mask, 0ul);
    XT_EXPECT(t, kt.identity_ok && kt.locals_ok);
    XT_EXPECT(t, kt.current_at_entry == &kt_task);
    XT_EXPECT_EQ(t, kt.sprg3_at_entry, (unsigned long)&kt_task.thread);
    XT_EXPECT(t, kt.sp_at_entry > base + 456 && kt.sp_at_entry < base + THREAD_SIZE - 16);
    XT_EXPECT_EQ(t, kt.sp_at_top, 0ul); // the thread's first frame ends the chain
    for (int i = 0; i < 16; i++)
        XT_EXPECT_EQ(t, locals[i], 0xa0a00000u + i);

    // Asleep in its switch: the wait address is the return into its caller.
    kt_task.state = TASK_INTERRUPTIBLE;
    XT_EXPECT_EQ(t, task_wchan_address(&kt_task), (unsigned long)thread_test_switch_nv_ret);
    XT_EXPECT_EQ(t, task_wchan_address(current), 0ul);
    XT_EXPECT_EQ(t, task_wchan_address(nullptr), 0ul);
    kt_task.state = TASK_RUNNING;
    XT_EXPECT_EQ(t, task_wchan_address(&kt_task), 0ul);

    // Its trace starts at the saved stack pointer and passes its caller.
    static char log[2048], want[64];
    u32 mark = log_mark();
    stack_trace_print(&kt_task, 0);
    log_plain(mark, log, sizeof(log));
    XT_EXPECT(t, strncmp(log, "Call Trace:\n", 12) == 0);
    snprintf(want, sizeof(want), "[%08lx] %pS\n", (unsigned long)thread_test_switch_nv_ret,
             (void *)thread_test_switch_nv_ret);
    XT_EXPECT(t, strstr(log, want) != nullptr);
}

// A kernel thread that uses SPE (through enable_kernel_spe) next to one
// that does not: upper halves, accumulator and SPE status stay its own.
static thread_stack ks_stack __aligned(THREAD_SIZE);
static task_struct ks_task;

static struct {
    task_struct *runner;
    u32 words[32], seen[32];
    u64 acc, seen_acc;
    unsigned long spefscr, seen_spefscr;
    int rounds;
} ks;

static int ks_main(void *arg) {
    enable_kernel_spe();
    thread_test_spe_set(ks.words, &ks.acc);
    mtspr(SPRN_SPEFSCR, ks.spefscr);
    for (;;) {
        thread_switch_to(current, ks.runner);
        enable_kernel_spe(); // the switch took SPE out of the running state
        thread_test_spe_get(ks.seen, &ks.seen_acc);
        ks.seen_spefscr = mfspr(SPRN_SPEFSCR);
        ks.rounds++;
    }
}

static void thread_switch_keeps_spe_state(xtest *t) {
    XT_ASSERT(t, cpu_has_feature(CPU_FTR_SPE));
    task_struct *me = current;
    memset(&ks, 0, sizeof(ks));
    ks.runner = me;
    for (int n = 14; n < 32; n++)
        ks.words[n] = 0xc0de0000 + n;
    ks.acc = 0x0123456789abcdefULL;
    ks.spefscr = 0x2;
    unsigned long my_spefscr = mfspr(SPRN_SPEFSCR);
    mtspr(SPRN_SPEFSCR, 0x1);
    static char log[512];
    u32 mark = log_mark();
    test_kthread_init(&ks_task, &ks_stack, ks_main, nullptr, "ks");
    thread_switch_to(me, &ks_task);
    for (int round = 1; round <= 3; round++) {
        XT_EXPECT_EQ(t, mfspr(SPRN_SPEFSCR), 0x1ul);
        XT_EXPECT_EQ(t, mfmsr() & MSR_SPE, 0ul);
        memset(ks.seen, 0, sizeof(ks.seen));
        thread_switch_to(me, &ks_task);
        XT_EXPECT_EQ(t, ks.rounds, round);
        for (int n = 14; n < 32; n++)
            if (ks.seen[n] != ks.words[n])
                xtest_fail(t, __FILE__, __LINE__, "round %d: upper half %d is %x", round, n,
                           ks.seen[n]);
        XT_EXPECT_EQ(t, ks.seen_acc, ks.acc);
        XT_EXPECT_EQ(t, ks.seen_spefscr, 0x2ul);
    }
    // Kernel use makes nobody the owner, and raises no trap.
    XT_EXPECT(t, spe_owner_task == nullptr);
    log_plain(mark, log, sizeof(log));
    XT_EXPECT(t, strstr(log, "SPE used in kernel") == nullptr);
    mtspr(SPRN_SPEFSCR, my_spefscr);
}

// The frame at a line's start (the stack-top frame's place), half a line
// on and at a word's offset: its registers are zeroed and nothing around
// them, in the frame or in the thread's images' neighbours, is touched.
static void thread_start_thread_frame(xtest *t) {
    static const unsigned long offsets[] = { 0, 16, 4 };
    for (unsigned long off : offsets) {
        task_struct *me = current;
        thread_arch_state saved = me->thread;
        task_struct *saved_owner = spe_owner_task;
        alignas(32) u8 buf[sizeof(exception_frame) + 64];
        memset(buf, 0xa5, sizeof(buf));
        exception_frame &f = *(exception_frame *)(buf + off);
        f.trap = 0xc01;
        me->thread.regs = nullptr;
        memset(me->thread.evr, 0x11, sizeof(me->thread.evr));
        memset(me->thread.fpr, 0x22, sizeof(me->thread.fpr));
        me->thread.fpscr = 3;
        me->thread.acc = 5;
        me->thread.spefscr = 7;
        me->thread.used_spe = 1;
        me->thread.dbcr1 = 0x5a5a5a5a;
        me->thread.fpexc_mode = 0x6b6b6b6b;
        me->thread.align_ctl = 0x7c7c7c7c;
        spe_owner_task = me;

        start_thread(&f, 0x10000100, 0x7fffeff0);

        thread_arch_state now = me->thread;
        task_struct *owner = spe_owner_task;
        me->thread = saved;
        spe_owner_task = saved_owner;

        for (int i = 0; i < 32; i++)
            if (f.gpr[i] != (i == 1 ? 0x7fffeff0u : 0u))
                xtest_fail(t, __FILE__, __LINE__, "offset %lu: gpr%d = %x", off, i, f.gpr[i]);
        XT_EXPECT_EQ(t, f.nip, 0x10000100u);
        XT_EXPECT_EQ(t, f.msr, 0x2d002u);
        XT_EXPECT_EQ(t, f.trap, 0xc00u);
        XT_EXPECT_EQ(t, f.ctr | f.link | f.xer | f.cr | f.reserved, 0u);
        XT_EXPECT_EQ(t, f.orig_arg0, 0xa5a5a5a5u); // the rest stays as it was
        XT_EXPECT_EQ(t, f.result, 0xa5a5a5a5u);
        int touched = 0;
        for (unsigned long i = 0; i < off + offsetof(exception_frame, gpr); i++)
            touched += buf[i] != 0xa5;
        for (unsigned long i = off + sizeof(f); i < sizeof(buf); i++)
            touched += buf[i] != 0xa5;
        XT_EXPECT_EQ(t, touched, 0);
        XT_EXPECT_EQ(t, now.addr_limit, 0xbffffffful);
        XT_EXPECT(t, now.regs == (exception_frame *)((unsigned long)me->stack + THREAD_SIZE - 192));
        XT_EXPECT(t, owner == nullptr);
        bool clear = now.fpscr == 0 && now.acc == 0 && now.spefscr == 0 && now.used_spe == 0;
        for (int i = 0; i < 32; i++)
            clear = clear && now.evr[i] == 0 && now.fpr[i] == 0;
        XT_EXPECT(t, clear);
        XT_EXPECT_EQ(t, now.dbcr1, 0x5a5a5a5aul);
        XT_EXPECT_EQ(t, now.fpexc_mode, 0x6b6b6b6bu);
        XT_EXPECT_EQ(t, now.align_ctl, 0x7c7c7c7cu);
    }
}

// record_clear at each 8-byte place in a line and off it: the record's
// bytes zero and none around them touched.
template <unsigned long N> static void record_clear_places(xtest *t) {
    static const unsigned long offsets[] = { 0, 8, 16, 24, 4 };
    for (unsigned long off : offsets) {
        alignas(32) static u8 buf[N + 96];
        memset(buf, 0xa5, sizeof(buf));
        record_clear<N>(buf + 32 + off);
        int wrong = 0;
        for (unsigned long i = 0; i < sizeof(buf); i++) {
            bool inside = i >= 32 + off && i < 32 + off + N;
            wrong += buf[i] != (inside ? 0 : 0xa5);
        }
        if (wrong)
            xtest_fail(t, __FILE__, __LINE__, "%lu bytes at %lu: %d bytes wrong", N, off, wrong);
    }
}

static void thread_record_clear(xtest *t) {
    record_clear_places<192>(t); // whole lines
    record_clear_places<336>(t); // half a line over
    record_clear_places<72>(t);  // a line and a quarter over two
}

static void thread_validate_sp_bounds(xtest *t) {
    task_struct p = {};
    unsigned long base = 0xc1000000;
    p.stack = (void *)base;
    static const struct {
        unsigned long off, size;
        int ok;
    } cases[] = {
        { 455, 16, 0 },  { 456, 16, 1 },  { 8176, 16, 1 }, { 8177, 16, 0 }, { 8000, 192, 1 },
        { 8001, 192, 0 }, { 8192, 0, 1 }, { 0, 16, 0 },    { 9000, 16, 0 },
    };
    for (const auto &c : cases)
        if (validate_sp(base + c.off, &p, c.size) != c.ok)
            xtest_fail(t, __FILE__, __LINE__, "base + %lu, size %lu: want %d", c.off, c.size,
                       c.ok);
    XT_EXPECT(t, !validate_sp(base - 8192 + 1000, &p, 16));
}

static void thread_context_jump(xtest *t) {
    static ctx_jmp_buf buf;
    static const struct {
        int val, got;
    } cases[] = { { 5, 5 }, { 0, 1 }, { -3, -3 } };
    for (const auto &c : cases) {
        int got = 99;
        unsigned long m = thread_test_setjmp_nv(buf, 0x3000 + c.val * 0x100, c.val, &got);
        if (m || got != c.got)
            xtest_fail(t, __FILE__, __LINE__, "value %d: got %d, registers 0x%lx changed", c.val,
                       got, m);
    }
}


// kernel_thread through its clone system call, with a stand-in fork core
// that makes the child from the caller's frame on a hand-made task.
static thread_stack kth_stack __aligned(THREAD_SIZE);
static task_struct kth_task;

static struct {
    long result; // what the fork core answers
    unsigned long flags, newsp;
    bool frame_full;
    task_struct *runner;
    void *arg_seen;
    task_struct *current_seen;
    unsigned long back_chain;
} kth;

extern "C" long thread_test_clone_core(long flags, long newsp, long, long, long, long,
                                        exception_frame *regs) {
    kth.flags = (unsigned long)flags;
    kth.newsp = (unsigned long)newsp;
    kth.frame_full = frame_is_full(regs);
    if (kth.result < 0)
        return kth.result;
    memset(&kth_task, 0, sizeof(kth_task));
    kth_task.stack = &kth_stack;
    kth_stack.info.task = &kth_task;
    copy_thread((unsigned long)flags, (unsigned long)newsp, 0, &kth_task, regs);
    ((exception_frame *)kth_task.thread.ksp)->lr_save = (u32)(unsigned long)thread_test_child_return;
    return kth.result;
}

static int kth_fn(void *arg) {
    kth.arg_seen = arg;
    kth.current_seen = current;
    kth.back_chain = **(unsigned long **)stack_pointer();
    for (;;)
        thread_switch_to(current, kth.runner);
}

static void thread_kernel_thread(xtest *t) {
    borrowed_syscall b(thread_test_clone_entry, 120);
    memset(&kth, 0, sizeof(kth));
    kth.runner = current;
    kth.result = -11;
    XT_EXPECT_EQ(t, kernel_thread(kth_fn, (void *)0x1234, 0x11), -11);

    kth.result = 321;
    int pid = kernel_thread(kth_fn, (void *)0x5678, 0xa00);
    XT_EXPECT_EQ(t, pid, 321);
    XT_EXPECT_EQ(t, kth.flags, 0xa00ul | 0x100 | 0x800000);
    XT_EXPECT_EQ(t, kth.newsp, 0ul);
    XT_EXPECT(t, kth.frame_full);
    // The child returns from the same call with 0 and runs fn(arg) on a
    // fresh frame chain.
    thread_switch_to(current, &kth_task);
    XT_EXPECT(t, kth.current_seen == &kth_task);
    XT_EXPECT(t, kth.arg_seen == (void *)0x5678);
    XT_EXPECT_EQ(t, kth.back_chain, 0ul);
}

static const char *exec_path;
static long exec_args[3];
static long exec_result;
static long exec_handler(long path, long argv, long envp, long, long, long, exception_frame *) {
    exec_args[0] = path;
    exec_args[1] = argv;
    exec_args[2] = envp;
    return exec_result;
}

static void thread_kernel_exec(xtest *t) {
    borrowed_syscall b(exec_handler, 11);
    static const char *const argv[] = { "/sbin/init", nullptr };
    static const long results[] = { -2, -14, -516 };
    exec_path = "/sbin/init";
    for (long r : results) {
        exec_result = r;
        XT_EXPECT_EQ(t, kernel_exec_syscall(exec_path, argv, argv + 1), (int)r);
        XT_EXPECT(t, exec_args[0] == (long)exec_path && exec_args[1] == (long)argv &&
                         exec_args[2] == (long)(argv + 1));
    }
}

static void thread_randomize_base(xtest *t) {
    unsigned long first = elf_dyn_base_randomize(0x10000000), other = first;
    for (int i = 0; i < 64; i++) {
        unsigned long r = elf_dyn_base_randomize(0x10000800);
        if ((r & 0xfff) || r < 0x10001000 || r > 0x10000800 + 0x7ff000 + 0x800)
            xtest_fail(t, __FILE__, __LINE__, "0x%lx", r);
        unsigned long s = elf_dyn_base_randomize(0x10000000);
        if (s != first)
            other = s;
    }
    XT_EXPECT(t, other != first);
    // A sum that wraps gives the base back.
    for (int i = 0; i < 16; i++) {
        XT_EXPECT_EQ(t, elf_dyn_base_randomize(0xfffff000), 0xfffff000ul);
        XT_EXPECT_EQ(t, elf_dyn_base_randomize(0xfffffff0), 0xfffffff0ul);
    }
}

XTEST_SUITE(thread,
            XTEST_CASE(thread_copy_thread_layout),
            XTEST_CASE(thread_switch_back_and_forth),
            XTEST_CASE(thread_switch_keeps_spe_state),
            XTEST_CASE(thread_start_thread_frame),
            XTEST_CASE(thread_record_clear),
            XTEST_CASE(thread_validate_sp_bounds),
            XTEST_CASE(thread_context_jump),
            XTEST_CASE(thread_kernel_thread),
            XTEST_CASE(thread_kernel_exec),
            XTEST_CASE(thread_randomize_base));
