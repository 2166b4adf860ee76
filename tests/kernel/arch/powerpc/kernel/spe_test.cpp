// Lazy SPE ownership seen from a user program: a hand-made task enters user
// mode, loads its SPE registers and hands control back to the test with
// system call 325 after each round. The test switches other work in
// between and counts the SPE-unavailable traps. Also the report of SPE use
// in kernel mode.
#include <asm/cputable.h>
#include <asm/pgtable.h>
#include <asm/code-patching.h>
#include <asm/traps.h>
#include <xumel/kernel.h>
#include <tests/kernel/framework/xtest.h>
#include "thread_fixture.h"
#include <arch/powerpc/kernel/process_internal.h>


// The SPE-unavailable vector's two roads count their traps for the scope:
// the handler word of its ordinary prologue (the word after the call of
// transfer_to_handler) names the counting stand-in, and the vector's
// branch to its user-mode switch goes through a counting step first.
struct spe_vector_guard {
    volatile u32 *slot = nullptr;
    u32 *road = nullptr;
    u32 saved = 0, saved_road = 0;
    static unsigned long target(const u32 *at) {
        long off = (long)((*at & 0x03fffffc) << 6) >> 6;
        return (unsigned long)at + off;
    }
    spe_vector_guard() {
        u32 *p = (u32 *)spe_unavailable_full;
        for (int i = 0; i < 64 && !slot; i++)
            if ((p[i] & 0xfc000003) == 0x48000001 && // bl
                target(&p[i]) == (unsigned long)transfer_to_handler)
                slot = &p[i + 1];
        u32 *v = (u32 *)(KERNELBASE + 0x1060);
        for (int i = 0; i < 48 && !road; i++)
            if ((v[i] & 0xfc000003) == 0x48000000 && // b
                target(&v[i]) == (unsigned long)spe_user_switch)
                road = &v[i];
        if (slot) {
            saved = *slot;
            *slot = (u32)(unsigned long)thread_test_spe_counting;
        }
        if (road) {
            saved_road = *road;
            road_set(0x48000000 |
                     (((unsigned long)thread_test_spe_user_counting - (unsigned long)road) &
                      0x03fffffc));
        }
        thread_test_spe_traps = 0;
    }
    void road_set(u32 insn) {
        *road = insn;
        __flush_icache_range((unsigned long)road, (unsigned long)road + 4);
    }
    ~spe_vector_guard() {
        if (slot)
            *slot = saved;
        if (road)
            road_set(saved_road);
    }
};

// SPE used by kernel code that did not ask for the unit: reported, and the
// instruction runs once SPE is on.
static void spe_kernel_use_reported(xtest *t) {
    // A user task (the test init) may own the unit's registers: the kernel's
    // use takes nothing from it.
    task_struct *owner = spe_owner_task;
    spe_vector_guard g;
    XT_ASSERT(t, g.slot);
    mtmsr(mfmsr() & ~MSR_SPE);
    isync();
    static char log[512], want[96];
    u32 mark = log_mark();
    unsigned long r = thread_test_spe_insn(0x1234);
    log_plain(mark, log, sizeof(log));
    XT_EXPECT_EQ(t, r, 0x1234ul);
    XT_EXPECT_EQ(t, thread_test_spe_traps, 1ul);
    XT_EXPECT(t, mfmsr() & MSR_SPE);
    snprintf(want, sizeof(want), "SPE used in kernel  (task=%p, pc=%x)  \n", current,
             (u32)(unsigned long)thread_test_spe_site);
    XT_EXPECT(t, strstr(log, want) != nullptr);
    XT_EXPECT(t, spe_owner_task == owner);
    mtmsr(mfmsr() & ~MSR_SPE);
    isync();
}

// One page of user memory at USER_PAGE holds the program (offset 0), its
// data (DATA) and what it stores each round (DATA + 256).
static const unsigned long USER_PAGE = 0x10000000;
static const unsigned long DATA = 0x800;
static pgd_t user_dir[PTRS_PER_PGD] __aligned(PAGE_SIZE);
static pte_t user_table[PTRS_PER_PTE] __aligned(PAGE_SIZE);
static u8 user_page[PAGE_SIZE] __aligned(PAGE_SIZE);

static void tlb_forget(unsigned long va) {
    asm volatile("tlbivax 0,%0\n\ttlbsync\n\tmsync\n\tisync" ::"r"(va & PAGE_MASK) : "memory");
}

struct spe_user_data {
    u64 regs[18]; // r14-r31
    u64 acc;
    u32 spefscr;
    u32 pad;
    u32 cr, r6, r1; // after the stores: what the program set before them, and its stack
};
static_assert(sizeof(spe_user_data) <= 256);

static spe_user_data *data_in() { return (spe_user_data *)(user_page + DATA); }
static spe_user_data *data_out() { return (spe_user_data *)(user_page + DATA + 256); }

static u64 pattern(int n) { return ((u64)(0xa1000000u + n) << 32) | (0x5000u + n); }

static thread_stack su_stack __aligned(THREAD_SIZE);
static task_struct su_task, other_task;
static task_struct *su_runner;

static int su_main(void *arg) {
    exception_frame uf = {};
    start_thread(&uf, USER_PAGE, USER_PAGE + PAGE_SIZE - 16);
    uf.gpr[3] = USER_PAGE + DATA;
    uf.msr &= ~MSR_EE; // nothing else may run between the rounds
    thread_test_enter_user(&uf);
}

// The program's system call: the test's turn.
static long su_round_done(long, long, long, long, long, long, exception_frame *) {
    thread_switch_to(current, su_runner);
    return 0;
}

static void check_round(xtest *t, const char *what, unsigned long traps) {
    spe_user_data *out = data_out();
    for (int n = 0; n < 18; n++)
        if (out->regs[n] != pattern(14 + n))
            xtest_fail(t, __FILE__, __LINE__, "%s: r%d is %llx", what, 14 + n,
                       (unsigned long long)out->regs[n]);
    if (out->acc != data_in()->acc || out->spefscr != data_in()->spefscr)
        xtest_fail(t, __FILE__, __LINE__, "%s: acc %llx spefscr %x", what,
                   (unsigned long long)out->acc, out->spefscr);
    if (out->cr != 0x12345678 || out->r6 != 0x12345678 ||
        out->r1 != USER_PAGE + PAGE_SIZE - 16)
        xtest_fail(t, __FILE__, __LINE__, "%s: cr %x r6 %x r1 %x", what, out->cr, out->r6,
                   out->r1);
    if (thread_test_spe_traps != traps)
        xtest_fail(t, __FILE__, __LINE__, "%s: %lu SPE traps, want %lu", what,
                   thread_test_spe_traps, traps);
    if (spe_owner_task != &su_task)
        xtest_fail(t, __FILE__, __LINE__, "%s: owner %p", what, spe_owner_task);
    memset(out, 0, sizeof(*out));
}

static bool saved_state_is_pattern(const thread_arch_state *th, const spe_user_data *in) {
    for (int n = 14; n < 32; n++)
        if (th->evr[n] != (u32)(in->regs[n - 14] >> 32))
            return false;
    return th->acc == in->acc;
}

static void spe_lazy_ownership(xtest *t) {
    XT_ASSERT(t, cpu_has_feature(CPU_FTR_SPE));
    spe_vector_guard g;
    XT_ASSERT(t, g.slot && g.road);
    borrowed_syscall b(su_round_done);
    task_struct *me = current;
    su_runner = me;
    unsigned long my_spefscr = mfspr(SPRN_SPEFSCR);
    mtspr(SPRN_SPEFSCR, 0x1);

    memset(user_dir, 0, sizeof(user_dir));
    memset(user_table, 0, sizeof(user_table));
    memset(user_page, 0, sizeof(user_page));
    user_dir[pgd_index(USER_PAGE)] = (pgd_t)user_table;
    pte_store(&user_table[pte_index(USER_PAGE)],
              pfn_pte(__pa(user_page) >> PAGE_SHIFT, PAGE_SHARED_X | _PAGE_DIRTY));
    size_t len = (size_t)((const u8 *)thread_test_user_prog_end - (const u8 *)thread_test_user_prog);
    XT_ASSERT(t, len < DATA);
    memcpy(user_page, thread_test_user_prog, len);
    __flush_icache_range((unsigned long)user_page, (unsigned long)user_page + len);
    spe_user_data *in = data_in();
    for (int n = 0; n < 18; n++)
        in->regs[n] = pattern(14 + n);
    in->acc = 0x1122334455667788ULL;
    in->spefscr = 0x2;
    tlb_forget(USER_PAGE);

    test_kthread_init(&su_task, &su_stack, su_main, nullptr, "spe-user");
    su_task.thread.pgdir = user_dir;

    // Round 0: the program's first SPE instruction traps once; it owns the
    // unit from then on.
    thread_switch_to(me, &su_task);
    XT_EXPECT_EQ(t, thread_test_spe_traps, 1ul);
    XT_EXPECT(t, spe_owner_task == &su_task);
    XT_EXPECT_EQ(t, su_task.thread.used_spe, 1u);
    XT_ASSERT(t, su_task.thread.regs);
    XT_EXPECT(t, su_task.thread.regs->msr & MSR_SPE);
    XT_EXPECT_EQ(t, mfspr(SPRN_SPEFSCR), 0x1ul);

    // Round 1: switched out and back with nobody else using SPE. The switch
    // turns SPE on for it again: no trap, the live registers are its own
    // (a load from the thread record would bring the poison).
    memset(su_task.thread.evr, 0xee, sizeof(su_task.thread.evr));
    su_task.thread.acc = 0xeeeeeeeeeeeeeeeeULL;
    su_task.thread.regs->msr &= ~MSR_SPE;
    thread_switch_to(me, &su_task);
    check_round(t, "kept", 1);
    XT_EXPECT_EQ(t, mfspr(SPRN_SPEFSCR), 0x1ul);

    // Round 2: the kernel takes the unit and scribbles over it; the program
    // traps again and gets its saved state back. Its SPE status word in the
    // record stays its own, not ours.
    flush_spe_to_thread(&su_task);
    XT_EXPECT(t, spe_owner_task == nullptr);
    XT_EXPECT_EQ(t, su_task.thread.regs->msr & MSR_SPE, 0u);
    XT_EXPECT(t, saved_state_is_pattern(&su_task.thread, in));
    XT_EXPECT_EQ(t, su_task.thread.spefscr, 0x2u);
    static const u32 junk[32] = { [14] = 1, [20] = 2, [31] = 3 };
    static const u64 junk_acc = 0x5555;
    enable_kernel_spe();
    thread_test_spe_set(junk, &junk_acc);
    thread_switch_to(me, &su_task);
    check_round(t, "restored", 2);

    // Round 3: another task holds the registers when the program traps:
    // its state is saved first and its SPE use revoked.
    giveup_spe(&su_task);
    static u32 other_words[32];
    for (int n = 14; n < 32; n++)
        other_words[n] = 0x0ddba110 + n;
    static const u64 other_acc = 0x0f0e0d0c0b0a0908ULL;
    exception_frame other_frame = {};
    other_frame.msr = MSR_USER | MSR_SPE;
    memset(&other_task, 0, sizeof(other_task));
    other_task.thread.regs = &other_frame;
    thread_test_spe_set(other_words, &other_acc);
    spe_owner_task = &other_task;
    thread_switch_to(me, &su_task);
    check_round(t, "after another owner", 3);
    bool other_saved = other_task.thread.acc == other_acc;
    for (int n = 14; n < 32; n++)
        other_saved = other_saved && other_task.thread.evr[n] == other_words[n];
    XT_EXPECT(t, other_saved);
    XT_EXPECT_EQ(t, other_frame.msr & MSR_SPE, 0u);

    // The program stays parked in its system call; nobody owns the unit.
    giveup_spe(&su_task);
    mtmsr(mfmsr() & ~MSR_SPE);
    isync();
    mtspr(SPRN_SPEFSCR, my_spefscr);
    tlb_forget(USER_PAGE);
}

// The fork's flush of the running task's SPE state before its record is
// copied: with SPE on in its saved user state, the upper halves, the
// accumulator and the status word go into its thread record and the unit is
// taken from it; with SPE off there, nothing is saved.
static void spe_flushed_before_copy(xtest *t) {
    XT_ASSERT(t, cpu_has_feature(CPU_FTR_SPE));
    task_struct *me = current;
    thread_arch_state saved = me->thread;
    unsigned long my_spefscr = mfspr(SPRN_SPEFSCR);
    static u32 words[32];
    for (int n = 14; n < 32; n++)
        words[n] = 0x5eed0000 + n;
    static const u64 acc = 0x0102030405060708ULL;
    exception_frame frame = {};
    struct {
        unsigned long msr;
        bool saves;
    } cases[] = { { MSR_USER | MSR_SPE, true }, { MSR_USER, false } };
    for (auto &c : cases) {
        irq_off_guard g;
        enable_kernel_spe();
        thread_test_spe_set(words, &acc);
        mtspr(SPRN_SPEFSCR, 0x3);
        memset(me->thread.evr, 0, sizeof(me->thread.evr));
        me->thread.acc = 0;
        me->thread.spefscr = 0;
        frame.msr = c.msr;
        me->thread.regs = &frame;
        spe_owner_task = c.saves ? me : nullptr;
        thread_flush_state_before_copy();
        bool held = me->thread.acc == acc && me->thread.spefscr == 0x3;
        for (int n = 14; n < 32; n++)
            held = held && me->thread.evr[n] == words[n];
        XT_EXPECT_EQ(t, held, c.saves);
        XT_EXPECT_EQ(t, frame.msr & MSR_SPE, 0u);
        XT_EXPECT(t, spe_owner_task == nullptr);
        me->thread = saved;
        mtmsr(mfmsr() & ~MSR_SPE);
        isync();
        mtspr(SPRN_SPEFSCR, my_spefscr);
    }
}

XTEST_SUITE(thread_spe,
            XTEST_CASE(spe_kernel_use_reported), XTEST_CASE(spe_flushed_before_copy),
            XTEST_CASE(spe_lazy_ownership));
