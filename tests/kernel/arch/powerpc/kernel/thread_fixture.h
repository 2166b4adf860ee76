// Test fixtures for the thread tests: hand-made kernel threads (switched to
// by hand, outside the scheduler), a borrowed system-call entry, and the
// assembly helpers of thread_asm.S.
#pragma once

#include <arch/powerpc/kernel/process_internal.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/syscalls.h>
#include <tests/kernel/framework/log_text.h>
#include <arch/powerpc/kernel/misc_internal.h>

extern "C" {
unsigned long thread_test_switch_nv(task_struct *prev, task_struct *next, unsigned long seed);
extern const u32 thread_test_switch_nv_ret[];
unsigned long thread_test_setjmp_nv(ctx_jmp_buf buf, unsigned long seed, int val, int *got);
void thread_test_child_return(void);
void thread_test_kthread_entry(void);
__noreturn void thread_test_enter_user(exception_frame *frame);
void thread_test_sc_325(void);
extern const u32 thread_test_sc_site[];
void thread_test_spe_set(const u32 words[32], const u64 *acc);
void thread_test_spe_get(u32 words[32], u64 *acc);
unsigned long thread_test_spe_insn(unsigned long x);
extern const u32 thread_test_spe_site[];
extern const u32 thread_test_user_prog[], thread_test_user_prog_end[];
void thread_test_spe_counting(exception_frame *regs);
void thread_test_spe_user_counting(void);
extern volatile unsigned long thread_test_spe_traps;
long thread_test_clone_entry(long, long, long, long, long, long, exception_frame *);
}

// FRAME_GPR13 and FRAME_TRAP of thread_asm.S
static_assert(offsetof(exception_frame, gpr[13]) == 68 && offsetof(exception_frame, trap) == 176);

static inline unsigned long stack_pointer() {
    unsigned long sp;
    asm volatile("mr %0,1" : "=r"(sp));
    return sp;
}

// A kernel thread that runs fn(arg) on stack when first switched to, made
// as a clone from kernel mode would make it. It is not the scheduler's, so
// its first return skips the scheduler's tail.
static inline void test_kthread_init(task_struct *t, thread_stack *stack, int (*fn)(void *),
                                     void *arg, const char *name) {
    memset(t, 0, sizeof(*t));
    memset(stack, 0, sizeof(*stack));
    t->stack = stack;
    stack->info.task = t;
    t->state = TASK_RUNNING;
    // It runs in the place of the task that makes it, which the runqueue
    // still takes as running: a wake-up meanwhile (an interrupt's) reads the
    // running task's class and priority from current.
    t->sched_ops = current->sched_ops;
    t->policy = current->policy;
    t->prio = current->prio;
    t->prio_static = current->prio_static;
    t->prio_normal = current->prio_normal;
    t->pid = 100;
    strlcpy(t->comm, name, sizeof(t->comm));
    t->thread.addr_limit = KERNEL_ADDR_LIMIT;
    exception_frame parent = {};
    parent.msr = MSR_KERNEL;
    parent.nip = (u32)(unsigned long)thread_test_kthread_entry;
    parent.gpr[30] = (u32)(unsigned long)fn;
    parent.gpr[31] = (u32)(unsigned long)arg;
    parent.trap = 0xc00;
    copy_thread(0x100, 0, 0, t, &parent);
    ((exception_frame *)t->thread.ksp)->lr_save = (u32)(unsigned long)thread_test_child_return;
}

typedef long (*syscall_handler)(long, long, long, long, long, long, exception_frame *);

// Points a system-call entry at a test handler for the scope (by default
// 325, which only ever fails).
struct borrowed_syscall {
    volatile uintptr_t *slot;
    uintptr_t saved;
    explicit borrowed_syscall(syscall_handler fn, unsigned nr = 325)
        : slot((volatile uintptr_t *)(uintptr_t)&sys_call_table[nr]) {
        saved = *slot;
        *slot = (uintptr_t)fn;
    }
    ~borrowed_syscall() { *slot = saved; }
};

// The text logged since mark, without the level markers at line starts.
static inline const char *log_plain(u32 mark, char *buf, size_t size) {
    log_since(mark, buf, size);
    char *w = buf;
    bool line_start = true;
    for (const char *r = buf; *r;) {
        if (line_start && r[0] == '<' && r[1] && r[2] == '>') {
            r += 3;
            line_start = false;
            continue;
        }
        line_start = *r == '\n';
        *w++ = *r++;
    }
    *w = '\0';
    return buf;
}

// Compares a logged text with the expected one; a mismatch is reported
// from where they part.
#define XT_EXPECT_TEXT(t, what, got, want)                                           \
    do {                                                                           \
        const char *__g = (got), *__w = (want);                                    \
        size_t __i = 0;                                                            \
        while (__g[__i] && __g[__i] == __w[__i])                                   \
            __i++;                                                                 \
        if (__g[__i] != __w[__i])                                                  \
            xtest_fail((t), __FILE__, __LINE__, "%s: at %u got \"%.60s\" want \"%.60s\"", \
                       (what), (unsigned)__i, __g + __i, __w + __i);               \
    } while (0)
