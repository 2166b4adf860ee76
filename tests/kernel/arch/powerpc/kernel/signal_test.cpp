// Signal frames: handlers entered from crafted user-mode frames in a test
// address space, the classic and real-time frames checked word by word
// against the program ABI, the alternate stack, the restart of interrupted
// calls, the returns restoring every register, bad frame addresses ending
// in SIGSEGV, and user context switching.
#include <asm/reg.h>
#include <asm/sigframe.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/mm/mm_fixture.h>
#include <kernel/signal_internal.h>
#include <arch/powerpc/kernel/signal_internal.h>

static const unsigned long STACK_BASE = 0x7ff00000, STACK_END = 0x80000000;
static const unsigned long HANDLER = 0x10000200;
static const unsigned long RW_PRIVATE = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;

static xtest *cur;

// XT_ASSERT for the thread bodies, which return a value.
#define BODY_ASSERT(t, cond)                                                        \
    do {                                                                            \
        if (!(cond)) {                                                              \
            xtest_fail((t), __FILE__, __LINE__, "assertion %s", #cond);             \
            return 0;                                                               \
        }                                                                           \
    } while (0)

enum restart_want { RESTART, RESTART_BLOCK, EINTR_FAIL, UNTOUCHED };

// A full user frame with a distinct value in every word.
static exception_frame crafted(unsigned long sp) {
    exception_frame f;
    memset(&f, 0, sizeof(f));
    for (int i = 0; i < 32; i++)
        f.gpr[i] = 0x01000000 + i * 0x111;
    f.gpr[1] = sp;
    f.nip = 0x10000100;
    f.msr = MSR_USER;
    f.orig_arg0 = 0x0abcdef0;
    f.ctr = 0xc7c7c7c7;
    f.link = 0x10000180;
    f.xer = 0x20000000;
    f.cr = 0x24000042;
    f.trap = 0x700;
    f.dear = 0xdeadbee0;
    f.esr = 0x00800000;
    f.result = 0x5e5e5e5e;
    return f;
}

static bool same_words(const exception_frame *a, const exception_frame *b) {
    return !memcmp(a->gpr, b->gpr, MC_FRAME_WORDS * 4);
}

static u32 user_word(unsigned long addr) {
    u32 v = 0xffffffff;
    if (get_user(v, (u32 *)addr))
        xtest_fail(cur, __FILE__, __LINE__, "word at %#lx unreadable", addr);
    return v;
}

static void set_action(int sig, unsigned long handler, unsigned long flags, unsigned long mask) {
    k_sigaction ka = { handler, flags, 0, { { mask, 0 } } };
    signal_set_action(sig, &ka, nullptr);
}

// Runs body in a kernel thread that has the test stack mapped and a user
// address limit, as a user task would.
static void in_user_task(xtest *t, int (*body)(void *)) {
    cur = t;
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, STACK_BASE, STACK_END, RW_PRIVATE, nullptr, nullptr, 0));
    XT_EXPECT_EQ(t, mm_fixture_run_thread(mm, body, nullptr), 0);
    mm_fixture_destroy(mm);
}

static void user_limits(void) { current->thread.addr_limit = 0xbfffffff; }

static int classic_body(void *) {
    xtest *t = cur;
    user_limits();
    task_struct *me = current;
    set_action(SIGUSR1, HANDLER, 0, sigmask(SIGHUP));
    sigaddset(&me->blocked_mask, SIGINT);
    sigaddset(&me->blocked_mask, 40); // the upper half travels in the context
    me->thread.spefscr = 0x1234;
    me->thread.fpr[5] = 0x3ff0000000000000ull;
    me->thread.fpscr = 0x80000000ull;
    me->thread.used_spe = 1;
    me->thread.evr[3] = 0xe3e3e3e3;
    me->thread.acc = 0xacc0acc0acc0acc0ull;
    send_sig(SIGUSR1, me, 0);

    exception_frame f = crafted(0x7ffffff8), orig = f;
    XT_EXPECT_EQ(t, signal_deliver_pending(&f), 1);
    const unsigned long frame = 0x7ffffb10, sc = frame, mc = frame + 32;
    XT_EXPECT_EQ(t, f.gpr[1], 0x7ffffad0u);
    XT_EXPECT_EQ(t, user_word(0x7ffffad0), 0x7ffffff8u);
    XT_EXPECT_EQ(t, f.nip, HANDLER);
    XT_EXPECT_EQ(t, f.gpr[3], (u32)SIGUSR1);
    XT_EXPECT_EQ(t, f.gpr[4], (u32)sc);
    XT_EXPECT_EQ(t, f.link, (u32)(mc + 456));
    XT_EXPECT_EQ(t, f.trap, 0u);

    // sigcontext: word 3 the upper mask, then signal, handler, mask, regs.
    XT_EXPECT_EQ(t, user_word(sc + 12), (u32)sigmask(40));
    XT_EXPECT_EQ(t, user_word(sc + 16), (u32)SIGUSR1);
    XT_EXPECT_EQ(t, user_word(sc + 20), (u32)HANDLER);
    XT_EXPECT_EQ(t, user_word(sc + 24), (u32)sigmask(SIGINT));
    XT_EXPECT_EQ(t, user_word(sc + 28), (u32)mc);
    // mcontext: the 44 register words as they were, the trampoline, the
    // SPE status at 464 + 136.
    for (int i = 0; i < MC_FRAME_WORDS; i++)
        if (i != MC_MSR && user_word(mc + 4 * i) != orig.gpr[i])
            xtest_fail(t, __FILE__, __LINE__, "register word %d: %#x", i, user_word(mc + 4 * i));
    // msr marked as carrying live SPE halves; the floating-point and SPE
    // state at their places.
    XT_EXPECT_EQ(t, user_word(mc + 4 * MC_MSR), orig.msr | MSR_SPE);
    XT_EXPECT(t, user_word(mc + 192 + 8 * 5) == 0x3ff00000 && user_word(mc + 192 + 8 * 5 + 4) == 0);
    XT_EXPECT_EQ(t, user_word(mc + 192 + 8 * 32 + 4), 0x80000000u); // the 64-bit status
    XT_EXPECT_EQ(t, user_word(mc + 464 + 4 * 3), 0xe3e3e3e3u);
    XT_EXPECT_EQ(t, user_word(mc + 464 + 128), 0xacc0acc0u);
    XT_EXPECT_EQ(t, user_word(mc + 456), 0x38000000u + SIGRETURN_NR);
    XT_EXPECT_EQ(t, user_word(mc + 460), 0x44000002u);
    XT_EXPECT_EQ(t, user_word(mc + 600), 0x1234u);
    XT_EXPECT_EQ(t, me->thread.fpscr, 0ull);
    // The handler runs with its mask and its own signal blocked.
    XT_EXPECT(t, sigismember(&me->blocked_mask, SIGHUP) &&
                     sigismember(&me->blocked_mask, SIGUSR1) &&
                     sigismember(&me->blocked_mask, SIGINT));

    // The handler returns through its trampoline: everything comes back.
    me->thread.spefscr = 0;
    me->thread.fpr[5] = 0;
    me->thread.evr[3] = 0;
    XT_EXPECT_EQ(t, sys_sigreturn(0, 0, 0, 0, 0, 0, &f), 0);
    XT_EXPECT(t, same_words(&f, &orig));
    XT_EXPECT_EQ(t, me->thread.spefscr, 0x1234u);
    XT_EXPECT(t, me->thread.fpr[5] == 0x3ff0000000000000ull && me->thread.fpscr == 0x80000000ull);
    XT_EXPECT(t, me->thread.evr[3] == 0xe3e3e3e3 && me->thread.used_spe);
    XT_EXPECT(t, ti_flags_test(current_thread_info(), _TIF_RESTOREALL));
    ti_flags_clear(current_thread_info(), _TIF_RESTOREALL);
    XT_EXPECT(t, me->blocked_mask.sig[0] == sigmask(SIGINT) && me->blocked_mask.sig[1] == sigmask(40));
    XT_EXPECT(t, current_thread_info()->restart.fn == syscall_restart_refuse);
    return 0;
}

static void classic_frame(xtest *t) { in_user_task(t, classic_body); }

static int rt_body(void *) {
    xtest *t = cur;
    user_limits();
    task_struct *me = current;
    set_action(SIGRTMIN, HANDLER, SA_SIGINFO, 0);
    sigaddset(&me->blocked_mask, SIGQUIT);
    siginfo q = {};
    q.si_signo = SIGRTMIN;
    q.si_code = SI_QUEUE;
    q.si_pid = 4321;
    q.si_value = 0x5a5a;
    send_sig_info(SIGRTMIN, &q, me);

    exception_frame f = crafted(0x7ffffff8), orig = f;
    XT_EXPECT_EQ(t, signal_deliver_pending(&f), 1);
    const unsigned long frame = (0x7ffffff8 - 1536) & ~0xful, uc = frame + 128, mc = uc + 192;
    XT_EXPECT_EQ(t, f.gpr[1], (u32)(frame - 80));
    XT_EXPECT_EQ(t, user_word(frame - 80), 0x7ffffff8u);
    XT_EXPECT(t, f.gpr[3] == (u32)SIGRTMIN && f.gpr[4] == frame && f.gpr[5] == uc &&
                     f.gpr[6] == frame);
    XT_EXPECT_EQ(t, f.link, (u32)(mc + 456));
    // siginfo, then ucontext: flags, link, stack (none: disabled), regs at
    // 48, the mask at 52.
    XT_EXPECT(t, user_word(frame) == (u32)SIGRTMIN && user_word(frame + 8) == (u32)SI_QUEUE &&
                     user_word(frame + 12) == 4321 && user_word(frame + 20) == 0x5a5a);
    XT_EXPECT(t, user_word(uc) == 0 && user_word(uc + 4) == 0);
    XT_EXPECT(t, user_word(uc + 8) == 0 && user_word(uc + 12) == SS_DISABLE &&
                     user_word(uc + 16) == 0);
    XT_EXPECT_EQ(t, user_word(uc + 48), (u32)mc);
    XT_EXPECT(t, user_word(uc + 52) == (u32)sigmask(SIGQUIT) && user_word(uc + 56) == 0);
    XT_EXPECT_EQ(t, user_word(mc + 456), 0x38000000u + RT_SIGRETURN_NR);
    for (int i = 0; i < MC_FRAME_WORDS; i++)
        if (user_word(mc + 4 * i) != orig.gpr[i])
            xtest_fail(t, __FILE__, __LINE__, "register word %d", i);

    XT_EXPECT_EQ(t, sys_rt_sigreturn(0, 0, 0, 0, 0, 0, &f), 0);
    XT_EXPECT(t, same_words(&f, &orig));
    XT_EXPECT(t, me->blocked_mask.sig[0] == sigmask(SIGQUIT));
    ti_flags_clear(current_thread_info(), _TIF_RESTOREALL);
    return 0;
}

static void rt_frame(xtest *t) { in_user_task(t, rt_body); }

// SA_ONSTACK moves the frame to the top of the alternate stack, unless
// the task is already on it; the context records where it was.
static int onstack_body(void *) {
    xtest *t = cur;
    user_limits();
    task_struct *me = current;
    static const unsigned long ALT = 0x7ff10000, ALT_SIZE = 0x4000;
    stack_t ss = { ALT, 0, ALT_SIZE };
    stack_t *uss = (stack_t *)STACK_BASE; // the record is the user's
    BODY_ASSERT(t, !copy_to_user(uss, &ss, sizeof(ss)));
    BODY_ASSERT(t, signal_altstack_update(uss, nullptr, 0x7ffffff8) == 0);
    static const struct {
        unsigned long flags, sp;
        unsigned long frame;
        u32 ss_flags;
    } cases[] = {
        { SA_SIGINFO | SA_ONSTACK, 0x7ffffff8, (ALT + ALT_SIZE - 1536) & ~0xful, 0 },
        { SA_SIGINFO | SA_ONSTACK, ALT + 0x3000, (ALT + 0x3000 - 1536) & ~0xful, SS_ONSTACK },
        { SA_SIGINFO, 0x7ffffff8, (0x7ffffff8 - 1536) & ~0xful, 0 },
    };
    for (const auto &c : cases) {
        set_action(SIGUSR2, HANDLER, c.flags, 0);
        send_sig(SIGUSR2, me, 0);
        exception_frame f = crafted(c.sp);
        XT_EXPECT_EQ(t, signal_deliver_pending(&f), 1);
        XT_EXPECT_EQ(t, f.gpr[6], (u32)c.frame);
        XT_EXPECT_EQ(t, user_word(c.frame + 128 + 12), c.ss_flags);
        XT_EXPECT_EQ(t, user_word(c.frame + 128 + 8), (u32)ALT);
        sigemptyset(&me->blocked_mask);
    }
    return 0;
}

static void alternate_stack(xtest *t) { in_user_task(t, onstack_body); }

// An interrupted call: restart it, through restart_syscall, or fail it
// with EINTR, by its code and the handler's SA_RESTART.
static int restart_body(void *) {
    xtest *t = cur;
    user_limits();
    task_struct *me = current;
    static const struct {
        long err;
        int handler; // 0: no signal, 1: a handler, 2: with SA_RESTART
        restart_want want;
    } cases[] = {
        { ERESTART_NO_HANDLER, 0, RESTART },     { ERESTART_NO_HANDLER, 1, EINTR_FAIL },
        { ERESTART_PER_ACTION, 1, EINTR_FAIL },  { ERESTART_PER_ACTION, 2, RESTART },
        { ERESTART_PER_ACTION, 0, RESTART },     { ERESTART_ALWAYS, 1, RESTART },
        { ERESTART_BY_BLOCK, 0, RESTART_BLOCK }, { ERESTART_BY_BLOCK, 1, EINTR_FAIL },
        { EINTR, 1, UNTOUCHED },
    };
    for (const auto &c : cases) {
        if (c.handler) {
            set_action(SIGUSR1, HANDLER, c.handler == 2 ? SA_RESTART : 0, 0);
            send_sig(SIGUSR1, me, 0);
        }
        exception_frame f = crafted(0x7ffffff8);
        f.trap = 0xc00;
        f.cr |= 0x10000000; // the call failed
        f.gpr[0] = 3;
        f.gpr[3] = (u32)c.err;
        f.orig_arg0 = 0x77;
        exception_frame before = f;
        int handled = signal_deliver_pending(&f);
        // The frame saved for the handler shows the call as fixed up.
        exception_frame seen = f;
        if (handled) {
            mcontext *mc = (mcontext *)(unsigned long)(f.gpr[4] + 32);
            BODY_ASSERT(t, !copy_from_user(seen.gpr, mc->mc_gregs, MC_FRAME_WORDS * 4));
        }
        bool ok;
        switch (c.want) {
        case RESTART:
            ok = seen.nip == before.nip - 4 && seen.gpr[3] == 0x77 && seen.result == 0;
            break;
        case RESTART_BLOCK:
            ok = seen.nip == before.nip - 4 && seen.gpr[0] == 0 && seen.gpr[3] == before.gpr[3];
            break;
        case EINTR_FAIL:
            ok = seen.nip == before.nip && seen.gpr[3] == (u32)EINTR &&
                 seen.result == (u32)-EINTR && (seen.cr & 0x10000000);
            break;
        default:
            ok = seen.nip == before.nip && seen.gpr[3] == before.gpr[3];
        }
        if (!ok || handled != (c.handler != 0))
            xtest_fail(t, __FILE__, __LINE__, "error %ld handler %d: nip %#x gpr0 %u gpr3 %u",
                       c.err, c.handler, seen.nip, seen.gpr[0], seen.gpr[3]);
        sigemptyset(&me->blocked_mask);
    }
    return 0;
}

static void syscall_restart(xtest *t) { in_user_task(t, restart_body); }

// Frames that cannot be written or read end in SIGSEGV, never an oops;
// kernel addresses are refused outright.
static int bad_frame_body(void *) {
    xtest *t = cur;
    user_limits();
    task_struct *me = current;
    int trace = exception_trace;
    exception_trace = 1;
    static const struct {
        const char *name;
        unsigned long sp;
        bool rt;
    } cases[] = {
        { "unmapped", 0x40000000, false },
        { "kernel", 0xc0100000, false },
        { "unmapped, real-time", 0x40000000, true },
        { "kernel, real-time", 0xc0100000, true },
    };
    bool first = true; // later reports may fall to the log's rate limit
    for (const auto &c : cases) {
        signal_catch_guard caught;
        set_action(SIGUSR1, HANDLER, c.rt ? SA_SIGINFO : 0, 0);
        send_sig(SIGUSR1, me, 0);
        u32 mark = log_mark();
        exception_frame f = crafted(c.sp);
        int r = signal_deliver_pending(&f);
        siginfo got;
        int sig = take_signal(me, &got);
        bool logged = !first || log_contains(mark, c.rt ? "bad frame in handle_rt_signal32"
                                                        : "bad frame in handle_signal32");
        if (r || sig != SIGSEGV || !logged || f.nip != 0x10000100)
            xtest_fail(t, __FILE__, __LINE__, "delivery, %s: %d, signal %d, logged %d", c.name,
                       r, sig, logged);

        // The returns from a stack pointer where no frame can be.
        for (int rt = 0; rt < 2; rt++) {
            mark = log_mark();
            f = crafted(c.sp);
            XT_EXPECT_EQ(t, (rt ? sys_rt_sigreturn : sys_sigreturn)(0, 0, 0, 0, 0, 0, &f), 0);
            sig = take_signal(me, &got);
            logged = !first || log_contains(mark, rt ? "bad frame in sys_rt_sigreturn"
                                                     : "bad frame in sys_sigreturn");
            if (sig != SIGSEGV || !logged || ti_flags_test(current_thread_info(), _TIF_RESTOREALL))
                xtest_fail(t, __FILE__, __LINE__, "%s return, %s: signal %d, logged %d",
                           rt ? "real-time" : "classic", c.name, sig, logged);
        }
        sigemptyset(&me->blocked_mask);
        first = false;
    }
    // A context pointer inside a good frame aimed at the kernel.
    signal_catch_guard caught;
    set_action(SIGUSR1, HANDLER, 0, 0);
    send_sig(SIGUSR1, me, 0);
    exception_frame f = crafted(0x7ffffff8);
    BODY_ASSERT(t, signal_deliver_pending(&f) == 1);
    BODY_ASSERT(t, !put_user(0xc0000000u, (u32 *)(unsigned long)(f.gpr[4] + 28)));
    XT_EXPECT_EQ(t, sys_sigreturn(0, 0, 0, 0, 0, 0, &f), 0);
    siginfo got;
    XT_EXPECT_EQ(t, take_signal(me, &got), SIGSEGV);
    exception_trace = trace;
    return 0;
}

static void bad_frames(xtest *t) { in_user_task(t, bad_frame_body); }

static int context_body(void *) {
    xtest *t = cur;
    user_limits();
    task_struct *me = current;
    const unsigned long CTX = 0x7fff8000;
    exception_frame f = crafted(0x7ffffff8), orig = f;
    ucontext *uc = (ucontext *)CTX;
    XT_EXPECT_EQ(t, sys_swapcontext(uc, nullptr, 1183, 0, 0, 0, &f), -EINVAL);
    XT_EXPECT_EQ(t, sys_swapcontext((ucontext *)0xc0000000, nullptr, 1184, 0, 0, 0, &f), -EFAULT);
    sigaddset(&me->blocked_mask, SIGALRM);
    XT_EXPECT_EQ(t, sys_swapcontext(uc, nullptr, 1184, 0, 0, 0, &f), 0);
    XT_EXPECT_EQ(t, user_word(CTX + 48), (u32)(CTX + 192));
    XT_EXPECT_EQ(t, user_word(CTX + 52), (u32)sigmask(SIGALRM));
    XT_EXPECT_EQ(t, user_word(CTX + 192 + 4 * 14), orig.gpr[14]);

    // Back to the saved context with a changed register and mask; gpr 2
    // (the thread pointer) stays the running one's.
    BODY_ASSERT(t, !put_user(0x14141414u, (u32 *)(CTX + 192 + 4 * 14)));
    BODY_ASSERT(t, !put_user(0x22222222u, (u32 *)(CTX + 192 + 4 * 2)));
    BODY_ASSERT(t, !put_user((u32)sigmask(SIGHUP), (u32 *)(CTX + 52)));
    f.gpr[14] = 0;
    f.gpr[2] = 0x02020202;
    XT_EXPECT_EQ(t, sys_swapcontext(nullptr, uc, 1184, 0, 0, 0, &f), 0);
    XT_EXPECT(t, f.gpr[14] == 0x14141414 && f.gpr[2] == 0x02020202 && f.nip == orig.nip);
    XT_EXPECT_EQ(t, me->blocked_mask.sig[0], sigmask(SIGHUP));
    XT_EXPECT(t, ti_flags_test(current_thread_info(), _TIF_RESTOREALL));
    ti_flags_clear(current_thread_info(), _TIF_RESTOREALL);
    XT_EXPECT_EQ(t, sys_swapcontext(nullptr, (ucontext *)0x40000000, 1184, 0, 0, 0, &f), -EFAULT);

    // debug_setcontext: single stepping on and off, other operations refused.
    sig_dbg_op *ops = (sig_dbg_op *)(CTX - 64);
    sig_dbg_op op = { 2, 1 };
    BODY_ASSERT(t, !copy_to_user(ops, &op, sizeof(op)));
    XT_EXPECT_EQ(t, sys_debug_setcontext(uc, 1, ops, 0, 0, 0, &f), -EINVAL);
    unsigned long dbcr0 = me->thread.dbcr0;
    op = { SIG_DBG_SINGLE_STEPPING, 1 };
    BODY_ASSERT(t, !copy_to_user(ops, &op, sizeof(op)));
    f.msr = MSR_USER;
    XT_EXPECT_EQ(t, sys_debug_setcontext(uc, 1, ops, 0, 0, 0, &f), 0);
    XT_EXPECT(t, (f.msr & MSR_DE) && (me->thread.dbcr0 & 0x48000000) == 0x48000000);
    XT_EXPECT(t, ti_flags_test(current_thread_info(), _TIF_DEBUG_REGS));
    XT_EXPECT_EQ(t, f.gpr[14], 0x14141414u); // the context was set too
    op.dbg_value = 0;
    BODY_ASSERT(t, !copy_to_user(ops, &op, sizeof(op)));
    XT_EXPECT_EQ(t, sys_debug_setcontext(uc, 1, ops, 0, 0, 0, &f), 0);
    XT_EXPECT(t, !(f.msr & MSR_DE) && !(me->thread.dbcr0 & 0x48000000));
    me->thread.dbcr0 = dbcr0;
    ti_flags_clear(current_thread_info(), _TIF_RESTOREALL | _TIF_DEBUG_REGS);
    sigemptyset(&me->blocked_mask);
    return 0;
}

static void user_contexts(xtest *t) { in_user_task(t, context_body); }

// No signal to take: the mask a suspend call saved comes back at once.
static int mask_restore_body(void *) {
    xtest *t = cur;
    task_struct *me = current;
    me->saved_mask.sig[0] = sigmask(SIGPIPE);
    me->blocked_mask.sig[0] = sigmask(SIGINT);
    current_thread_info()->thread_local_flags |= 1u << TLF_RESTORE_SIGMASK;
    exception_frame f = crafted(0x7ffffff8);
    XT_EXPECT_EQ(t, signal_deliver_pending(&f), 0);
    XT_EXPECT_EQ(t, me->blocked_mask.sig[0], sigmask(SIGPIPE));
    XT_EXPECT(t, !(current_thread_info()->thread_local_flags & (1u << TLF_RESTORE_SIGMASK)));
    sigemptyset(&me->blocked_mask);
    return 0;
}

static void saved_mask_restored(xtest *t) { in_user_task(t, mask_restore_body); }

// The return path's work: a pending signal is taken when its bit is in the
// work flags, alone or beside the resume notice, and the notice is cleared.
static int resume_work_body(void *) {
    xtest *t = cur;
    user_limits();
    task_struct *me = current;
    set_action(SIGUSR1, HANDLER, 0, 0);
    const unsigned long cases[] = { _TIF_SIGPENDING, _TIF_SIGPENDING | _TIF_NOTIFY_RESUME,
                                    _TIF_NOTIFY_RESUME };
    for (unsigned long flags : cases) {
        send_sig(SIGUSR1, me, 0);
        if (flags & _TIF_NOTIFY_RESUME)
            ti_flags_set(current_thread_info(), _TIF_NOTIFY_RESUME);
        exception_frame f = crafted(0x7ffffff8);
        resume_work_run(&f, flags);
        XT_EXPECT_EQ(t, f.nip == HANDLER, (flags & _TIF_SIGPENDING) != 0);
        XT_EXPECT(t, !ti_flags_test(current_thread_info(), _TIF_NOTIFY_RESUME));
        if (!(flags & _TIF_SIGPENDING)) {
            // Left pending: taken now.
            XT_EXPECT(t, sigismember(&me->private_pending.signal, SIGUSR1));
            f = crafted(0x7ffffff8);
            XT_EXPECT_EQ(t, signal_deliver_pending(&f), 1);
        }
        sigemptyset(&me->blocked_mask);
    }
    return 0;
}

static void resume_work(xtest *t) { in_user_task(t, resume_work_body); }

XTEST_SUITE(sigframe, XTEST_CASE(classic_frame), XTEST_CASE(rt_frame),
            XTEST_CASE(alternate_stack), XTEST_CASE(syscall_restart), XTEST_CASE(bad_frames),
            XTEST_CASE(user_contexts), XTEST_CASE(saved_mask_restored), XTEST_CASE(resume_work));
