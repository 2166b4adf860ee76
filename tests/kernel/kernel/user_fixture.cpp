// User-mode processes for the process suites.
#include "user_fixture.h"

#include <asm/code-patching.h>
#include <asm/mmu_context.h>
#include <asm/reg.h>
#include <asm/uaccess.h>
#include <xumel/irqflags.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/rwsem.h>

// Turns the calling kernel thread into a process with three fixed anonymous pages and copies a
// test program into the first. uproc_become installs the address space before it maps anything,
// because map_page and the user copies work through the current task. uproc_load can then be
// called again to swap the program, and uproc_frame builds the registers a child starts with.
static int map_page(unsigned long addr, unsigned long prot) {
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    unsigned long r = do_mmap_pgoff(nullptr, addr, PAGE_SIZE, prot,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
    anon_up_write(&mm->mmap_sem);
    // With MAP_FIXED success returns addr itself; another value is a negative errno.
    return r == addr ? 0 : (int)r;
}

extern "C" void uproc_load(const uprog &p) {
    for (int i = 0; i < p.n; i++)
        (void)put_user(p.insn[i], (u32 *)UPROG_CODE + i);
    // Fetches see the stores.
    pte_t *ptep;
    if (mm_pte_lookup(current->addr_space, UPROG_CODE, &ptep, nullptr)) {
        // The flush uses the page's kernel address, so the page must be in lowmem.
        unsigned long k = (unsigned long)lowmem_page_address(pfn_to_page(pte_pfn(*ptep)));
        __flush_icache_range(k, k + PAGE_SIZE);
    }
}

extern "C" int uproc_become(const uprog &p) {
    task_struct *t = current;
    mm_struct *mm = mm_record_alloc();
    if (!mm)
        return -ENOMEM;
    mm_pick_mmap_layout(mm);
    {
        // Interrupts stay off so that no switch sees the new pointers before switch_mm has run.
        irq_off_guard g;
        mm_struct *borrowed = t->active_addr_space;
        t->addr_space = t->active_addr_space = mm;
        switch_mm(borrowed, mm, t);
        // Drops the reference the kernel thread held on its borrowed address space.
        mmdrop(borrowed);
    }
    t->task_flags &= ~PF_KTHREAD;
    int err = map_page(UPROG_CODE, PROT_READ | PROT_WRITE | PROT_EXEC);
    if (!err)
        err = map_page(UPROG_DATA, PROT_READ | PROT_WRITE);
    if (!err)
        err = map_page(UPROG_STACK, PROT_READ | PROT_WRITE);
    if (err)
        return err;
    // Present and written once, so that forks copy them.
    (void)put_user(0u, (u32 *)UPROG_DATA);
    (void)put_user(0u, (u32 *)UPROG_STACK);
    uproc_load(p);
    return 0;
}

extern "C" u32 uproc_word(int word) {
    u32 v = 0xdeadbeef;
    (void)get_user(v, (u32 *)UPROG_DATA + word);
    return v;
}

extern "C" void uproc_set_word(int word, u32 value) {
    (void)put_user(value, (u32 *)UPROG_DATA + word);
}

exception_frame uproc_frame(void) {
    exception_frame f = {};
    f.msr = MSR_USER;
    f.nip = UPROG_CODE;
    f.trap = 0xc00;
    // 0x10020000 + 0x1000 - 64 = 0x10020fc0, leaving room above the first frame.
    f.gpr[1] = UPROG_STACK + PAGE_SIZE - 64;
    return f;
}
