// Instruction steps and the debug vectors' own filter: a step event taken on
// the kernel's exception entry code is swallowed (debug interrupts off for
// the rest of the entry), while a step anywhere else, including user code
// at addresses as low as the vectors' offsets, reaches the debug trap with
// its status. Both debug vectors are exercised: the e500's critical-level
// one and the debug-level one.
#include <asm/code-patching.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <asm/traps.h>
#include <xumel/kernel.h>
#include <tests/kernel/framework/xtest.h>
#include "thread_fixture.h"
#include <arch/powerpc/kernel/process_internal.h>

enum : unsigned long {
    VECTOR_SYSCALL = KERNELBASE + 0xb20,
};

// What the debugger hook saw.
static unsigned long step_nip[4];
static int steps;

static int record_step(exception_frame *regs) {
    if (steps < 4)
        step_nip[steps] = regs->nip;
    steps++;
    return 1;
}

// Instruction steps armed and the hook in place for the scope; the debug
// interrupt taken at the IVOR15 offset given.
struct stepping {
    unsigned long dbcr0, ivor15;
    explicit stepping(unsigned long vector) {
        dbcr0 = mfspr(SPRN_DBCR0);
        ivor15 = mfspr(SPRN_IVOR15);
        steps = 0;
        __debugger_sstep = record_step;
        mtspr(SPRN_IVOR15, vector);
        mtspr(SPRN_DBSR, 0xffffffff);
        mtspr(SPRN_DBCR0, DBCR0_IDM | DBCR0_IC);
        isync();
    }
    ~stepping() {
        mtspr(SPRN_DBCR0, dbcr0);
        mtspr(SPRN_DBSR, 0xffffffff);
        mtspr(SPRN_IVOR15, ivor15);
        isync();
        __debugger_sstep = nullptr;
    }
};

static const unsigned long debug_vectors[] = { 0x16a0, 0x1520 };

extern "C" const u32 vector_step_landing[];

// System call 325 from kernel mode entered by returning straight into the
// system-call vector with debug interrupts on: the vector's first
// instruction completes stepped. The call lands after the entry with
// debug interrupts off.
__attribute__((noinline)) static void stepped_vector_entry() {
    asm volatile("mfmsr 3\n\t"
                 "ori 3,3,0x200\n\t"
                 "mtsrr1 3\n\t"
                 "lis 4,%0@ha\n\t"
                 "addi 4,4,%0@l\n\t"
                 "mtsrr0 4\n\t"
                 "li 0,325\n\t"
                 "rfi\n"
                 ".globl vector_step_landing\n"
                 "vector_step_landing:"
                 :: "i"(VECTOR_SYSCALL)
                 : "r0", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12",
                   "ctr", "xer", "cr0", "memory");
}

static long land_after_entry(long, long, long, long, long, long, exception_frame *frame) {
    frame->nip = (u32)(unsigned long)vector_step_landing;
    frame->msr &= ~MSR_DE;
    return 0;
}

static void step_in_vector_code_swallowed(xtest *t) {
    borrowed_syscall b(land_after_entry);
    for (unsigned long vector : debug_vectors) {
        {
            stepping s(vector);
            stepped_vector_entry();
        }
        if (steps)
            xtest_fail(t, __FILE__, __LINE__, "vector %#lx: %d steps reported, first at %#lx",
                       vector, steps, step_nip[0]);
        XT_EXPECT_EQ(t, mfmsr() & MSR_DE, 0ul);
    }
}

// A user program at 0x1000, below the vectors' offsets: its first
// instruction is stepped, then it hands control back with system call 325.
static const unsigned long USER_LOW = 0x1000;
static pgd_t low_dir[PTRS_PER_PGD] __aligned(PAGE_SIZE);
static pte_t low_table[PTRS_PER_PTE] __aligned(PAGE_SIZE);
static u8 low_page[PAGE_SIZE] __aligned(PAGE_SIZE);
static const u32 low_prog[] = {
    0x60000000, // nop
    0x38000145, // li r0,325
    0x44000002, // sc
    0x4bfffffc, // b .-4
};

static thread_stack low_stack __aligned(THREAD_SIZE);
static task_struct low_task;
static task_struct *low_runner;

static int low_main(void *) {
    exception_frame uf = {};
    start_thread(&uf, USER_LOW, USER_LOW + PAGE_SIZE - 16);
    uf.msr = (uf.msr | MSR_DE) & ~MSR_EE;
    thread_test_enter_user(&uf);
}

static long low_done(long, long, long, long, long, long, exception_frame *) {
    thread_switch_to(current, low_runner);
    return 0;
}

static void tlb_forget(unsigned long va) {
    asm volatile("tlbivax 0,%0\n\ttlbsync\n\tmsync\n\tisync" ::"r"(va & PAGE_MASK) : "memory");
}

static void step_in_low_user_code_reported(xtest *t) {
    borrowed_syscall b(low_done);
    memset(low_dir, 0, sizeof(low_dir));
    memset(low_table, 0, sizeof(low_table));
    memcpy(low_page, low_prog, sizeof(low_prog));
    __flush_icache_range((unsigned long)low_page, (unsigned long)low_page + sizeof(low_prog));
    low_dir[pgd_index(USER_LOW)] = (pgd_t)low_table;
    pte_store(&low_table[pte_index(USER_LOW)],
              pfn_pte(__pa(low_page) >> PAGE_SHIFT, PAGE_SHARED_X | _PAGE_DIRTY));
    low_runner = current;
    for (unsigned long vector : debug_vectors) {
        tlb_forget(USER_LOW);
        test_kthread_init(&low_task, &low_stack, low_main, nullptr, "step-low");
        low_task.thread.pgdir = low_dir;
        low_task.thread.dbcr0 = DBCR0_IDM | DBCR0_IC;
        {
            stepping s(vector);
            thread_switch_to(current, &low_task);
        }
        if (steps != 1 || step_nip[0] != USER_LOW + 4)
            xtest_fail(t, __FILE__, __LINE__, "vector %#lx: %d steps reported, first at %#lx",
                       vector, steps, steps ? step_nip[0] : 0ul);
    }
    tlb_forget(USER_LOW);
}

XTEST_SUITE(vector_step,
            XTEST_CASE(step_in_vector_code_swallowed),
            XTEST_CASE(step_in_low_user_code_reported));
