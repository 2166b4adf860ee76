// The processor side of page faults: from a data- or instruction-storage
// exception to a resolved fault, a grown stack, a signal, an out-of-memory
// kill, or a kernel oops unless the faulting instruction has a fix-up.
#include <asm/cputable.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/cred.h>
#include <xumel/extable.h>
#include <xumel/fault_anon.h>
#include <xumel/fault_file.h>
#include <xumel/fault_present.h>
#include <xumel/fault_resolve.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/preempt.h>
#include <xumel/printk.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include "../kernel/traps_internal.h"
#include "fault_internal.h"

extern "C" {
int (*debugger_fault_hook)(exception_frame *frame);
}

static const unsigned long stack_reach = 0x100000; // 1 MB below the top of a stack
static const unsigned long stack_red_zone = 2048;

// The store-with-update forms, which move the stack pointer while
// storing below it: stwu, stbu, sthu, stfsu, stfdu, stdu, and the indexed
// stwux, stbux, sthux, stfsux, stfdux, stdux.
static bool store_updates_sp(exception_frame *frame) {
    u32 inst;
    if (get_user(inst, (const u32 *)(unsigned long)frame->nip))
        return false;
    if (((inst >> 16) & 0x1f) != 1) // register A must be the stack pointer
        return false;
    switch (inst >> 26) {
    case 37:
    case 39:
    case 45:
    case 53:
    case 55:
        return true;
    case 62:
        return (inst & 3) == 1;
    case 31:
        switch ((inst >> 1) & 0x3ff) {
        case 181:
        case 183:
        case 247:
        case 439:
        case 695:
        case 759:
            return true;
        }
    }
    return false;
}

static bool in_atomic_fault(void) { return (preempt_count() & ~PC_SWITCHING) != 0; }

// The whole algorithm from the read lock on. held says whether the common
// path below already holds it; resolved, when not -1, is the error result
// of the resolution it already made (the lock still held).
__noinline static int page_fault_slow(exception_frame *frame, unsigned long address,
                                      unsigned long error, bool held, int resolved)
    NO_THREAD_SAFETY_ANALYSIS {
    bool user = user_mode(frame);
    task_struct *tsk = current;
    mm_struct *mm = tsk->addr_space;
    bool exec = (frame->trap & ~0xfu) == 0x400;
    bool store = error & ESR_ST;
    int code = SEGV_MAPERR;
    bool locked = false;
    vm_area_struct *vma;
    int fault;

    if (!held && !anon_down_read_trylock(&mm->mmap_sem)) {
        // A fault in code that holds the lock would wait for itself.
        if (!user && !exception_fixup_lookup(frame->nip))
            goto bad_area;
        anon_down_read(&mm->mmap_sem);
    }
    locked = true;
    fault = resolved;
    if (fault != -1)
        goto result;

retry:
    code = SEGV_MAPERR;
    vma = find_vma(mm, address);
    if (!vma)
        goto bad_area;
    if (vma->start > address) {
        if (!(vma->vm_flags & MAPF_GROWSDOWN))
            goto bad_area;
        if (address + stack_reach < vma->end) {
            // Far below the top: only a store that moves the stack pointer
            // may reach past the red zone.
            exception_frame *uregs = tsk->thread.regs;
            if (!uregs)
                goto bad_area;
            if (address + stack_red_zone < uregs->gpr[1] &&
                (!user || !store_updates_sp(frame)))
                goto bad_area;
        }
        if (vma_grow_stack(vma, address))
            goto bad_area;
    }

    code = SEGV_ACCERR;
    if (exec) {
        bool ok = (vma->vm_flags & MAPF_EXEC) ||
                  (!cpu_has_feature(CPU_FTR_NOEXECUTE) &&
                   (vma->vm_flags & (MAPF_READ | MAPF_WRITE)));
        if (!ok)
            goto bad_area;
    } else if (store) {
        if (!(vma->vm_flags & MAPF_WRITE))
            goto bad_area;
    } else {
        if (error & ESR_PROT)
            goto bad_area;
        if (!(vma->vm_flags & (MAPF_READ | MAPF_WRITE | MAPF_EXEC)))
            goto bad_area;
    }

    fault = mm_resolve_fault(mm, vma, address, store);
result:
    {
        if (!(fault & fault_error)) {
            if (fault & fault_major)
                tsk->maj_flt++;
            else
                tsk->min_flt++;
            anon_up_read(&mm->mmap_sem);
            return 0;
        }
        if (fault & fault_oom) {
            anon_up_read(&mm->mmap_sem);
            if (tsk->pid == 1) {
                // Process 1 is never killed for memory: wait and retry. The
                // mapping may have changed while the lock was dropped.
                yield();
                anon_down_read(&mm->mmap_sem);
                goto retry;
            }
            printk("VM: killing process %s\n", tsk->comm);
            if (user)
                do_exit(SIGKILL); // the thread group is this one task
            return SIGKILL;
        }
        if (fault & fault_sigbus) {
            anon_up_read(&mm->mmap_sem);
            if (!user)
                return SIGBUS;
            force_fault_signal(SIGBUS, BUS_ADRERR, address, tsk);
            return 0;
        }
        BUG();
    }

bad_area:
    if (locked)
        anon_up_read(&mm->mmap_sem);
    if (user) {
        exception_signal_raise(SIGSEGV, frame, code, address);
        return 0;
    }
    if (exec && (error & ESR_PROT) && printk_ratelimit())
        printk(KERN_CRIT "kernel tried to execute NX-protected page (%lx) - exploit attempt? "
                         "(uid: %d)\n",
               address, current_uid());
    return SIGSEGV;
}

// A fault where none may be taken (atomic context, no address space, faults
// disabled): the exception table's fix-up for the kernel, a death for user
// mode.
__noinline static int page_fault_no_context(exception_frame *frame, mm_struct *mm) {
    if (!user_mode(frame))
        return SIGSEGV;
    printk(KERN_EMERG "Page fault in user mode with in_atomic() = %d mm = %p\n",
           in_atomic_fault(), mm);
    printk(KERN_EMERG "NIP = %lx  MSR = %lx\n", (unsigned long)frame->nip,
           (unsigned long)frame->msr);
    die("Weird page fault", frame, SIGSEGV);
    return 0;
}

// The access the mapping allows: by the vma's rights and the syndrome.
static inline bool fault_access_allowed(const vm_area_struct *vma, bool exec, bool store,
                                        unsigned long error) {
    if (exec)
        return (vma->vm_flags & MAPF_EXEC) ||
               (!cpu_has_feature(CPU_FTR_NOEXECUTE) && (vma->vm_flags & (MAPF_READ | MAPF_WRITE)));
    if (store)
        return vma->vm_flags & MAPF_WRITE;
    return !(error & ESR_PROT) && (vma->vm_flags & (MAPF_READ | MAPF_WRITE | MAPF_EXEC));
}

// The anonymous faults, the common fresh page's among them, a present
// entry's (a fork's shared page written) and a file page's read (a
// program's read-only data), in line here; the handler has found itself
// outside interrupt context, which the page cache's lookup then does not
// assert again, and its space is the one the refill walks, whose entries
// go into the TLB with no compare of the directories.
struct fault_kinds_in_line {
    __attribute__((always_inline)) static int present(mm_struct *mm, vm_area_struct *vma,
                                                      unsigned long address, pte_t *ptep,
                                                      pgd_t *dir, int write, pte_t entry) {
        return fault_present_inline(mm, vma, address, ptep, dir, write, entry, true);
    }
    __attribute__((always_inline)) static int write(mm_struct *mm, vm_area_struct *vma,
                                                    unsigned long address, pte_t *ptep) {
        return fault_anon(mm, vma, address, ptep, 1, nullptr, true);
    }
    __attribute__((always_inline)) static int read(mm_struct *mm, vm_area_struct *vma,
                                                   unsigned long address, pte_t *ptep) {
        return fault_anon(mm, vma, address, ptep, 0, nullptr, true);
    }
    __attribute__((always_inline)) static int file_read(mm_struct *mm, vm_area_struct *vma,
                                                        unsigned long address, pte_t *ptep,
                                                        unsigned long pgoff, pte_t orig) {
        return fault_file_read_inline<true>(mm, vma, address, ptep, pgoff, 0, orig);
    }
};

// The common fault inline: the read lock had at once, a mapping that covers
// the address and allows the access, resolved without error. Anything else
// goes to page_fault_slow, which takes it from where this left off.
extern "C" int page_fault_handle(exception_frame *frame, unsigned long address,
                                 unsigned long error) NO_THREAD_SAFETY_ANALYSIS {
    if (debugger_fault_hook && debugger_fault_hook(frame))
        return 0;
    // The address first: a kernel address is rare, and the mode is read
    // only then.
    if (unlikely(address >= 0xc0000000UL)) {
        if (!user_mode(frame))
            return SIGSEGV; // the exception table decides
    }

    task_struct *tsk = current;
    mm_struct *mm = tsk->addr_space;
    // The atomic context and the faults' disable count joined by an or:
    // one test of the two.
    if (unlikely(((preempt_count() & ~PC_SWITCHING) | (unsigned)tsk->pagefault_disabled) ||
                 !mm))
        return page_fault_no_context(frame, mm);

    if (unlikely(!anon_down_read_trylock_inline(&mm->mmap_sem)))
        return page_fault_slow(frame, address, error, false, -1);
    bool exec = (frame->trap & ~0xfu) == 0x400;
    bool store = error & ESR_ST;
    // The cache's hit covers the address; the other roads' mapping may lie
    // above it.
    vm_area_struct *vma = mm->last_vma;
    if (unlikely(!vma || address - vma->start >= vma->end - vma->start)) {
        vma = find_vma_fault_miss(mm, vma, address);
        if (unlikely(!vma || vma->start > address))
            return page_fault_slow(frame, address, error, true, -1);
    }
    if (unlikely(!fault_access_allowed(vma, exec, store, error)))
        return page_fault_slow(frame, address, error, true, -1);
    int fault = exec ? mm_resolve_fetch_fault_inline(mm, vma, address)
                     : mm_resolve_fault_inline<fault_kinds_in_line>(mm, vma, address, store);
    if (unlikely(fault & fault_error))
        return page_fault_slow(frame, address, error, true, fault);
    // The task and its space again rather than kept across the call.
    tsk = current;
    if (fault & fault_major)
        tsk->maj_flt++;
    else
        tsk->min_flt++;
    anon_up_read_inline(&tsk->addr_space->mmap_sem);
    return 0;
}

extern "C" void page_fault_bad_kernel(exception_frame *frame, unsigned long address, int sig) {
    const ex_table_entry *e = exception_fixup_lookup(frame->nip);
    if (e) {
        frame->nip = e->fixup;
        return;
    }
    switch (frame->trap & ~0xfu) {
    case 0x300:
    case 0x380:
        printk(KERN_ALERT "Unable to handle kernel paging request for data at address 0x%08lx\n",
               (unsigned long)frame->dear);
        break;
    case 0x400:
    case 0x480:
        printk(KERN_ALERT "Unable to handle kernel paging request for instruction fetch\n");
        break;
    default:
        printk(KERN_ALERT "Unable to handle kernel paging request for unknown fault\n");
    }
    printk(KERN_ALERT "Faulting instruction address: 0x%08lx\n", (unsigned long)frame->nip);
    die("Kernel access of bad area", frame, sig);
}
