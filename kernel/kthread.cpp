// Kernel threads: a task record and stack of their own, started asleep
// and woken by the caller, and the stop handshake.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/sched_signal.h>
#include <xumel/interrupt.h>
#include <xumel/kthread.h>
#include <xumel/slab.h>
#include <xumel/stdarg.h>
#include <xumel/string.h>

#define KTHREAD_MAGIC 0x6b746872
#define STACK_END_MAGIC 0x57ac6e9d
#define KTHREAD_STACK_ORDER 1 // THREAD_SIZE, naturally aligned by the buddy allocator

static_assert((PAGE_SIZE << KTHREAD_STACK_ORDER) == THREAD_SIZE);

// The magic sits right before the task record so that a task not made
// here is told apart from one that was.
struct kthread_rec {
    u32 magic;
    task_struct task;
    int (*fn)(void *data);
    void *data;
    volatile int should_stop;
    int result;
    completion exited;
};

static kthread_rec *to_kthread(task_struct *p) {
    kthread_rec *k = container_of(p, kthread_rec, task);
    return (p->task_flags & PF_KTHREAD) && k->magic == KTHREAD_MAGIC ? k : nullptr;
}

extern "C" void kthread_entry(void);
extern "C" void kthread_main(void);

// copy_thread leaves the stack pointer at the stack top: push a frame with
// a zero back chain before the first call.
asm(".text\n"
    ".globl kthread_entry\n"
    "kthread_entry:\n"
    "\tstwu 1,-32(1)\n"
    "\tli 0,0\n"
    "\tstw 0,0(1)\n"
    "\tbl kthread_main\n"
    "\tb .\n");

extern "C" void kthread_main(void) {
    kthread_rec *k = container_of(current, kthread_rec, task);
    int ret = -EINTR;
    if (!k->should_stop)
        ret = k->fn(k->data);
    irq_thread_exit_notice(); // an interrupt thread ending on its own
    do_exit(ret);
}

// Called by do_exit with interrupts off, right before the last switch.
extern "C" void kthread_exit_record(int result) {
    kthread_rec *k = to_kthread(current);
    if (!k)
        return;
    k->result = result;
    complete(&k->exited);
}

extern "C" task_struct *kthread_create(int (*fn)(void *data), void *data, const char *namefmt,
                                       ...) {
    kthread_rec *k = (kthread_rec *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return (task_struct *)ERR_PTR(-ENOMEM);
    unsigned long stack_addr = __get_free_pages(GFP_KERNEL, KTHREAD_STACK_ORDER);
    if (!stack_addr) {
        kfree(k);
        return (task_struct *)ERR_PTR(-ENOMEM);
    }
    thread_stack *stack = (thread_stack *)stack_addr;
    task_struct *p = &k->task;

    k->magic = KTHREAD_MAGIC;
    k->fn = fn;
    k->data = data;
    init_completion(&k->exited);

    memcpy(p, &init_task, sizeof(*p));
    if (kernel_thread_task_init(p)) {
        free_pages(stack_addr, KTHREAD_STACK_ORDER);
        kfree(k);
        return (task_struct *)ERR_PTR(-ENOMEM);
    }
    p->kernel_stack = stack;
    p->ref_count.counter = 2; // the thread's own, dropped at its last switch, and ours
    p->task_flags = PF_STARTING | PF_KTHREAD;
    p->aux_flags = 0;
    p->kmap_accounted = 0;
    p->addr_space = nullptr;
    p->active_addr_space = nullptr;
    p->voluntary_switches = p->involuntary_switches = 0;
    p->user_time = p->sys_time = p->user_time_scaled = p->sys_time_scaled = 0;
    p->prev_user_time = p->prev_sys_time = p->guest_time = 0;
    p->tid_store_addr = p->tid_clear_addr = 0;
    va_list ap;
    va_start(ap, namefmt);
    vsnprintf(p->cmd_name, sizeof(p->cmd_name), namefmt, ap);
    va_end(ap);

    stack->info = init_stack_area.info;
    stack->info.task = p;
    stack->info.preempt_count = 0;
    stack->info.thread_flags = 0;
    ((u32 *)((char *)stack + sizeof(stack_thread_info)))[0] = STACK_END_MAGIC;

    exception_frame regs = {};
    regs.nip = (u32)(unsigned long)kthread_entry;
    regs.msr = MSR_KERNEL | MSR_EE;
    copy_thread(0, 0, 0, p, &regs);

    // Asleep until the first wake-up, which switches to kthread_entry:
    // the creator never waits, so the boot task may create threads too.
    sched_fork_setup(p, 0);
    {
        irq_off_guard g;
        p->run_state = RS_INTERRUPTIBLE;
        p->task_flags &= ~PF_STARTING;
    }
    return p;
}

extern "C" void kthread_bind(task_struct *p, unsigned int cpu) {
    p->cpu_mask = 1UL << cpu;
    p->rt_ent.allowed_cpu_count = 1;
    p->task_flags |= PF_THREAD_BOUND;
}

extern "C" int kthread_should_stop(void) {
    kthread_rec *k = to_kthread(current);
    return k && k->should_stop;
}

extern "C" int kthread_stop(task_struct *p) {
    kthread_rec *k = to_kthread(p);
    if (!k)
        return -EINVAL;
    k->should_stop = 1;
    wake_up_process(p);
    wait_for_completion(&k->exited);
    int ret = k->result;
    task_reap_release(p);
    put_task_struct(p); // the record goes with the last reference
    return ret;
}

extern "C" bool kthread_record_free(task_struct *p) {
    kthread_rec *k = to_kthread(p);
    if (!k)
        return false;
    free_pages((unsigned long)p->kernel_stack, KTHREAD_STACK_ORDER);
    kfree(k);
    return true;
}
