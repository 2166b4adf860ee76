// A kernel thread working in a process's address space for a while, as
// asynchronous I/O does on behalf of its submitter.
#include <asm/mmu_context.h>
#include <xumel/export.h>
#include <xumel/irqflags.h>
#include <xumel/mm.h>
#include <xumel/mmu_context.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>

extern "C" void task_borrow_mm(mm_struct *mm) {
    task_struct *tsk = current;
    mm_struct *active;
    {
        spin_guard g(&tsk->alloc_lock);
        active = tsk->active_addr_space;
        if (active != mm) {
            atomic_inc(&mm->refs);
            tsk->active_addr_space = mm;
        }
        tsk->addr_space = mm;
        irq_off_guard irq;
        switch_mm(active, mm, tsk);
    }
    if (active && active != mm)
        mmdrop(active);
}
EXPORT_KSYM_GPL(task_borrow_mm);

// The space stays loaded until the next switch.
extern "C" void task_return_mm(mm_struct *mm) {
    task_struct *tsk = current;
    spin_guard g(&tsk->alloc_lock);
    tsk->addr_space = nullptr;
}
EXPORT_KSYM_GPL(task_return_mm);
