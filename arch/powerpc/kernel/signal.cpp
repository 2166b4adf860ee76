// Signal frames: delivery on the way back to user mode (restart of the
// interrupted call, the classic and real-time frames on the user stack),
// the returns from handlers, user context switching, and the architecture
// entries of the signal calls.
#include <asm/code-patching.h>
#include <asm/leaf_branch.h>
#include <asm/processor.h>
#include <asm/reg.h>
#include <asm/sigframe.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/mm_types.h>
#include <xumel/printk.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>

#include "vdso_internal.h"
#include "process_internal.h"
#include "ptrace_internal.h"
#include "signal_internal.h"

#define DBCR0_IDM 0x40000000
#define DBCR0_IC 0x08000000
#define MSR_RELOAD_MASK 0xfdffd6ffUL // clears SPE, FP, FE0 and FE1

static_assert(sizeof(exception_frame) - offsetof(exception_frame, gpr) == MC_FRAME_WORDS * 4);

static inline u32 user_ptr(const void *p) { return (u32)(unsigned long)p; }

// The registers into an mcontext, with a trampoline for system call
// sigret when it is not 0; true when it could all be written.
static bool save_user_regs(exception_frame *regs, mcontext *frame, int sigret) {
    task_struct *me = current;
    flush_fp_to_thread(me);
    WARN_ON(!frame_is_full(regs));
    if (copy_to_user(&frame->mc_gregs, regs->gpr, MC_FRAME_WORDS * 4))
        return false;
    static_assert(sizeof(frame->mc_fregs) == FPR_STATE_SIZE);
    if (fpr_copy_to_user(&frame->mc_fregs, me))
        return false;
    u32 msr = regs->msr;
    if (me->thread.used_spe) {
        flush_spe_to_thread(me);
        if (copy_to_user(frame->mc_vregs, me->thread.evr, sizeof(me->thread.evr)) ||
            copy_to_user((u8 *)frame->mc_vregs + MC_VREGS_ACC, &me->thread.acc, 8))
            return false;
        msr |= MSR_SPE; // the halves in the frame are live
    }
    if (put_user(me->thread.spefscr, (u32 *)((u8 *)frame->mc_vregs + MC_VREGS_SPEFSCR)))
        return false;
    if (put_user(msr, &frame->mc_gregs[MC_MSR]))
        return false;
    if (sigret) {
        if (put_user(0x38000000u + (u32)sigret, &frame->tramp[0]) ||
            put_user(0x44000002u, &frame->tramp[1]))
            return false;
        __flush_icache_range((unsigned long)frame->tramp, (unsigned long)(frame->tramp + 2));
    }
    return true;
}

// The registers back from an mcontext; sig: a signal return, which takes
// only the endianness of the saved msr. A context switch keeps gpr 2.
static bool restore_user_regs(exception_frame *regs, const mcontext *sr, int sig) {
    task_struct *me = current;
    u32 save_r2 = regs->gpr[2];
    // gpr 0-31 and nip, then everything after msr.
    if (copy_from_user(regs->gpr, sr->mc_gregs, MC_MSR * 4) ||
        copy_from_user(&regs->orig_arg0, &sr->mc_gregs[MC_ORIG_R3],
                       (MC_FRAME_WORDS - MC_ORIG_R3) * 4))
        return false;
    if (!sig)
        regs->gpr[2] = save_r2;
    u32 msr;
    if (get_user(msr, &sr->mc_gregs[MC_MSR]))
        return false;
    if (sig)
        regs->msr = (regs->msr & ~MSR_LE) | (msr & MSR_LE);

    // The units are reloaded lazily from the thread.
    lazy_state_discard();
    regs->msr &= MSR_RELOAD_MASK;
    if (fpr_copy_from_user(me, sr->mc_fregs))
        return false;
    if (msr & MSR_SPE) {
        if (copy_from_user(me->thread.evr, sr->mc_vregs, sizeof(me->thread.evr)) ||
            copy_from_user(&me->thread.acc, (const u8 *)sr->mc_vregs + MC_VREGS_ACC, 8))
            return false;
        me->thread.used_spe = 1;
    } else if (me->thread.used_spe) {
        memset(me->thread.evr, 0, sizeof(me->thread.evr));
        me->thread.acc = 0;
    }
    return !get_user(me->thread.spefscr,
                     (const u32 *)((const u8 *)sr->mc_vregs + MC_VREGS_SPEFSCR));
}

// The frame's address: on the alternate stack when asked and not on it
// yet, 16-byte aligned; none when it is not writable user memory.
static void *get_sigframe(const k_sigaction *ka, exception_frame *regs, size_t size) {
    task_struct *me = current;
    unsigned long sp = regs->gpr[1];
    if ((ka->sa_flags & SA_ONSTACK) && me->altstack_size && !on_sig_stack(me, sp))
        sp = me->altstack_base + me->altstack_size;
    unsigned long frame = (sp - size) & ~0xfUL;
    return access_ok((void *)frame, size) ? (void *)frame : nullptr;
}

static void bad_frame_report(const char *where, const void *addr, exception_frame *regs) {
    if (exception_trace && printk_ratelimit())
        printk(KERN_INFO "%s[%d]: bad frame in %s: %p nip %08lx lr %08lx\n", current->cmd_name,
               current->task_id, where, addr, (unsigned long)regs->nip,
               (unsigned long)regs->link);
}

// The handler's return address: the vDSO's trampoline (offset in the image)
// where the program has the vDSO mapped, as its stack need not be
// executable; else the two instructions save_user_regs writes into the
// frame (*sigret left as it is).
static u32 signal_return_address(unsigned long vdso_offset, u32 *frame_tramp, int *sigret) {
    mm_struct *mm = current->addr_space;
    unsigned long base = mm ? mm->context.vdso_base : 0;
    if (base && vdso_offset) {
        *sigret = 0;
        return (u32)(base + vdso_offset);
    }
    return user_ptr(frame_tramp);
}

// Points the task at the handler, with its stack below the frame.
static bool enter_handler(exception_frame *regs, const k_sigaction *ka, unsigned long newsp) {
    if (put_user((u32)regs->gpr[1], (u32 *)newsp))
        return false;
    regs->gpr[1] = newsp;
    regs->nip = ka->sa_handler;
    regs->msr &= ~MSR_LE;
    regs->trap = 0;
    return true;
}

static int handle_signal32(int sig, const k_sigaction *ka, const sigset_t *oldset,
                           exception_frame *regs) {
    sigframe *frame = (sigframe *)get_sigframe(ka, regs, sizeof(*frame));
    if (!frame)
        goto badframe;
    {
        sigcontext *sc = &frame->sctx;
        sigcontext ksc = {};
        ksc._unused[3] = oldset->sig[1];
        ksc.signal = sig;
        ksc.handler = (u32)ka->sa_handler;
        ksc.oldmask = oldset->sig[0];
        ksc.regs = user_ptr(&frame->mctx);
        if (copy_to_user(sc, &ksc, sizeof(ksc)))
            goto badframe;
        int sigret = SIGRETURN_NR;
        u32 ret = signal_return_address(vdso32_sigtramp, frame->mctx.tramp, &sigret);
        if (!save_user_regs(regs, &frame->mctx, sigret))
            goto badframe;
        regs->link = ret;
        current->thread.fpscr = 0;
        unsigned long newsp = (unsigned long)frame - SIGNAL_FRAME_OVERHEAD;
        if (!enter_handler(regs, ka, newsp))
            goto badframe;
        regs->gpr[3] = sig;
        regs->gpr[4] = user_ptr(sc);
    }
    return 1;

badframe:
    bad_frame_report("handle_signal32", frame, regs);
    signal_force_segv(sig, current);
    return 0;
}

static int handle_rt_signal32(int sig, const k_sigaction *ka, const siginfo *info,
                              const sigset_t *oldset, exception_frame *regs) {
    task_struct *me = current;
    rt_sigframe *frame = (rt_sigframe *)get_sigframe(ka, regs, sizeof(*frame));
    if (!frame)
        goto badframe;
    {
        if (siginfo_copy_to_user(&frame->info, info))
            goto badframe;
        ucontext *uc = &frame->uc;
        stack_t st = { me->altstack_base, sas_ss_flags(me, regs->gpr[1]), me->altstack_size };
        if (put_user(0u, &uc->uc_flags) || put_user(0u, &uc->uc_link) ||
            copy_to_user(&uc->uc_stack, &st, sizeof(st)) ||
            put_user(user_ptr(&uc->uc_mcontext), &uc->uc_regs) ||
            copy_to_user(&uc->uc_sigmask, oldset, sizeof(*oldset)))
            goto badframe;
        int sigret = RT_SIGRETURN_NR;
        u32 ret = signal_return_address(vdso32_rt_sigtramp, uc->uc_mcontext.tramp, &sigret);
        if (!save_user_regs(regs, &uc->uc_mcontext, sigret))
            goto badframe;
        regs->link = ret;
        me->thread.fpscr = 0;
        unsigned long newsp = (unsigned long)frame - (SIGNAL_FRAME_OVERHEAD + 16);
        if (!enter_handler(regs, ka, newsp))
            goto badframe;
        regs->gpr[3] = sig;
        regs->gpr[4] = user_ptr(&frame->info);
        regs->gpr[5] = user_ptr(uc);
        regs->gpr[6] = user_ptr(frame);
    }
    return 1;

badframe:
    bad_frame_report("handle_rt_signal32", frame, regs);
    signal_force_segv(sig, current);
    return 0;
}

// A signal to deliver: its frame built and its handler entered, the mask
// the frame saves the one from before a suspend call when one was saved.
static __noinline int signal_deliver_handler(int signr, k_sigaction *ka, siginfo *info,
                                             exception_frame *regs) {
    task_struct *me = current;
    stack_thread_info *ti = current_thread_info();
    const u32 restore_mask = 1u << TLF_RESTORE_SIGMASK;
    const sigset_t *oldset = (ti->thread_local_flags & restore_mask) ? &me->saved_mask
                                                                      : &me->blocked_mask;
    if (me->thread.dabr) {
        data_breakpoint_set(me->thread.dabr);
        mtspr(SPRN_DBCR0, me->thread.dbcr0);
    }

    int ret = (ka->sa_flags & SA_SIGINFO) ? handle_rt_signal32(signr, ka, info, oldset, regs)
                                          : handle_signal32(signr, ka, oldset, regs);
    if (ret) {
        {
            irq_spin_guard g(&me->handlers->siglock);
            sigorsets(&me->blocked_mask, &me->blocked_mask, &ka->sa_mask);
            if (!(ka->sa_flags & SA_NODEFER))
                sigaddset(&me->blocked_mask, signr);
            recalc_sigpending();
        }
        ti->thread_local_flags &= ~restore_mask;
    }
    return ret;
}

// The handler's steps are out of line: the usual call takes none (a
// discarded or no signal) and keeps nothing for them across the take. The
// restore flag is read after the take, which never changes it.
extern "C" int signal_deliver_pending(exception_frame *regs) {
    siginfo info;
    k_sigaction ka;
    int signr = signal_get_next_to_deliver(&info, &ka, regs, nullptr);

    // An interrupted system call: restart it, or fail it with EINTR.
    if (frame_vector(regs) == 0xc00 && (regs->cr & 0x10000000)) {
        long ret = regs->gpr[3];
        bool restart = false;
        switch (ret) {
        case ERESTART_BY_BLOCK:
        case ERESTART_NO_HANDLER:
            restart = signr <= 0;
            break;
        case ERESTART_PER_ACTION:
            restart = signr <= 0 || (ka.sa_flags & SA_RESTART);
            break;
        case ERESTART_ALWAYS:
            restart = true;
            break;
        default:
            ret = 0;
        }
        if (ret && restart) {
            if (ret == ERESTART_BY_BLOCK)
                regs->gpr[0] = 0; // restart_syscall
            else
                regs->gpr[3] = regs->orig_arg0;
            regs->nip -= 4;
            regs->result = 0;
        } else if (ret) {
            regs->result = (u32)-EINTR;
            regs->gpr[3] = EINTR;
            regs->cr |= 0x10000000;
        }
    }

    if (signr > 0)
        return signal_deliver_handler(signr, &ka, &info, regs);
    stack_thread_info *ti = current_thread_info();
    const u32 restore_mask = 1u << TLF_RESTORE_SIGMASK;
    if (ti->thread_local_flags & restore_mask) {
        ti->thread_local_flags &= ~restore_mask;
        sigprocmask(SIG_SETMASK, &current->saved_mask, nullptr);
    }
    return 0;
}

// Any other work than a signal alone.
extern "C" __noinline void resume_work_general(exception_frame *frame, unsigned long flags) {
    if (flags & _TIF_SIGPENDING)
        signal_deliver_pending(frame);
    if (flags & _TIF_NOTIFY_RESUME)
        ti_flags_clear(current_thread_info(), _TIF_NOTIFY_RESUME); // no tracing engine attaches yet
}

// A leaf with no frame: a pending signal alone, the usual work, is branched
// to its delivery, anything else to resume_work_general.
extern "C" __noinline void resume_work_run(exception_frame *frame, unsigned long flags) {
    if (likely((flags & (_TIF_SIGPENDING | _TIF_NOTIFY_RESUME)) == _TIF_SIGPENDING))
        LEAF_BRANCH1(signal_deliver_pending, frame);
    LEAF_BRANCH2(resume_work_general, frame, flags);
}

// Returns.

static void restart_refuse_install(void) {
    current_thread_info()->restart.fn = syscall_restart_refuse;
}

// The mask and registers of a ucontext; sig: a signal return.
static int do_setcontext(const ucontext *ucp, exception_frame *regs, int sig) {
    sigset_t set;
    u32 mcp;
    if (copy_from_user(&set, &ucp->uc_sigmask, sizeof(set)) || get_user(mcp, &ucp->uc_regs))
        return -EFAULT;
    const mcontext *mc = (const mcontext *)(unsigned long)mcp;
    if (!access_ok(mc, sizeof(*mc)))
        return -EFAULT;
    signal_set_blocked(&set);
    return restore_user_regs(regs, mc, sig) ? 0 : -EFAULT;
}

extern "C" long sys_sigreturn(long, long, long, long, long, long, exception_frame *regs) {
    restart_refuse_install();
    sigframe *sf = (sigframe *)(unsigned long)(regs->gpr[1] + SIGNAL_FRAME_OVERHEAD);
    const void *addr = &sf->sctx;
    sigcontext sc;
    if (copy_from_user(&sc, &sf->sctx, sizeof(sc)))
        goto badframe;
    {
        sigset_t set;
        set.sig[0] = sc.oldmask;
        set.sig[1] = sc._unused[3];
        signal_set_blocked(&set);
        const mcontext *sr = (const mcontext *)(unsigned long)sc.regs;
        addr = sr;
        if (!access_ok(sr, sizeof(*sr)) || !restore_user_regs(regs, sr, 1))
            goto badframe;
    }
    ti_flags_set(current_thread_info(), _TIF_RESTOREALL);
    return 0;

badframe:
    bad_frame_report("sys_sigreturn", addr, regs);
    force_sig(SIGSEGV, current);
    return 0;
}

extern "C" long sys_rt_sigreturn(long, long, long, long, long, long, exception_frame *regs) {
    restart_refuse_install();
    rt_sigframe *rt_sf =
        (rt_sigframe *)(unsigned long)(regs->gpr[1] + SIGNAL_FRAME_OVERHEAD + 16);
    if (!access_ok(rt_sf, sizeof(*rt_sf)) || do_setcontext(&rt_sf->uc, regs, 1)) {
        bad_frame_report("sys_rt_sigreturn", rt_sf, regs);
        force_sig(SIGSEGV, current);
        return 0;
    }
    // A bad stack record does not fail the return.
    (void)signal_altstack_update(&rt_sf->uc.uc_stack, nullptr, regs->gpr[1]);
    ti_flags_set(current_thread_info(), _TIF_RESTOREALL);
    return 0;
}

// Readable from the first byte to the last: the record is user memory.
static bool user_range_readable(const void *p, unsigned long size) {
    u8 tmp;
    return access_ok(p, size) && !get_user(tmp, (const u8 *)p) &&
           !get_user(tmp, (const u8 *)p + size - 1);
}

extern "C" long sys_swapcontext(ucontext *old_ctx, ucontext *new_ctx, long ctx_size, long, long,
                                long, exception_frame *regs) {
    if ((unsigned long)ctx_size < sizeof(ucontext))
        return -EINVAL;
    task_struct *me = current;
    if (old_ctx) {
        mcontext *mctx = (mcontext *)((unsigned long)&old_ctx->uc_mcontext & ~0xfUL);
        if (!access_ok(old_ctx, ctx_size) || !save_user_regs(regs, mctx, 0) ||
            copy_to_user(&old_ctx->uc_sigmask, &me->blocked_mask, sizeof(sigset_t)) ||
            put_user(user_ptr(mctx), &old_ctx->uc_regs))
            return -EFAULT;
    }
    if (!new_ctx)
        return 0;
    if (!user_range_readable(new_ctx, ctx_size))
        return -EFAULT;
    // Registers may be half restored: nothing sane is left to return to.
    if (do_setcontext(new_ctx, regs, 0))
        do_exit(SIGSEGV);
    ti_flags_set(current_thread_info(), _TIF_RESTOREALL);
    return 0;
}

extern "C" long sys_debug_setcontext(ucontext *ctx, long ndbg, sig_dbg_op *dbg, long, long, long,
                                     exception_frame *regs) {
    task_struct *me = current;
    unsigned long new_msr = regs->msr, new_dbcr0 = me->thread.dbcr0;
    for (long i = 0; i < ndbg; i++) {
        sig_dbg_op op;
        if (copy_from_user(&op, dbg + i, sizeof(op)))
            return -EFAULT;
        if (op.dbg_type != SIG_DBG_SINGLE_STEPPING)
            return -EINVAL;
        if (op.dbg_value) {
            new_msr |= MSR_DE;
            new_dbcr0 |= DBCR0_IDM | DBCR0_IC;
        } else {
            new_msr &= ~MSR_DE;
            new_dbcr0 &= ~(DBCR0_IDM | DBCR0_IC);
        }
    }
    regs->msr = new_msr;
    me->thread.dbcr0 = new_dbcr0;
    if (new_dbcr0 & DBCR0_IDM)
        thread_debug_regs_mark(me);

    if (!user_range_readable(ctx, sizeof(*ctx)))
        return -EFAULT;
    if (do_setcontext(ctx, regs, 1)) {
        bad_frame_report("sys_debug_setcontext", ctx, regs);
        force_sig(SIGSEGV, me);
        return 0;
    }
    (void)signal_altstack_update(&ctx->uc_stack, nullptr, regs->gpr[1]);
    ti_flags_set(current_thread_info(), _TIF_RESTOREALL);
    return 0;
}

// The old action record: handler, a one-word mask, flags, restorer.
struct old_sigaction {
    u32 sa_handler;
    u32 sa_mask;
    u32 sa_flags;
    u32 sa_restorer;
};

extern "C" long sys_sigaction(int sig, const void *uact, void *uoact) {
    k_sigaction n = {}, old;
    if (uact) {
        old_sigaction o;
        if (copy_from_user(&o, uact, sizeof(o)))
            return -EFAULT;
        n.sa_handler = o.sa_handler;
        n.sa_flags = o.sa_flags;
        n.sa_restorer = o.sa_restorer;
        n.sa_mask.sig[0] = o.sa_mask;
    }
    int ret = signal_set_action(sig, uact ? &n : nullptr, uoact ? &old : nullptr);
    if (!ret && uoact) {
        old_sigaction o = { (u32)old.sa_handler, (u32)old.sa_mask.sig[0], (u32)old.sa_flags,
                            (u32)old.sa_restorer };
        if (copy_to_user(uoact, &o, sizeof(o)))
            return -EFAULT;
    }
    return ret;
}

extern "C" long sys_sigsuspend(unsigned long mask) {
    sigset_t set = { { mask, 0 } };
    return signal_suspend(&set);
}

extern "C" long sys_sigaltstack(const stack_t *uss, stack_t *uoss, long, long, long, long,
                                exception_frame *regs) {
    return signal_altstack_update(uss, uoss, regs->gpr[1]);
}
