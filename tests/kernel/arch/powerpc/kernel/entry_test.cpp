// The system-call path end to end from kernel mode: dispatch through the
// table, the -ENOSYS rules, the error convention in r3 and CR0[SO], the
// no-error flag, and what the call preserves.
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/thread_info.h>
#include <asm/unistd.h>
#include <xumel/kernel.h>
#include <xumel/syscalls.h>
#include <tests/kernel/framework/xtest.h>

struct sc_result {
    unsigned long r3;
    bool so;
    unsigned long cr;
};

static sc_result do_sc(unsigned long nr, unsigned long a0 = 0, unsigned long a1 = 0,
                       unsigned long a2 = 0) {
    register unsigned long r0 asm("r0") = nr;
    register unsigned long r3 asm("r3") = a0;
    register unsigned long r4 asm("r4") = a1;
    register unsigned long r5 asm("r5") = a2;
    unsigned long cr;
    // cr2 carries a marker across the call: only CR0 may change.
    asm volatile("lis 6,0x0050\n\t"
                 "mtcrf 0x20,6\n\t"
                 "sc\n\t"
                 "mfcr %4"
                 : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "=r"(cr)
                 :
                 : "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer", "cr0", "cr1",
                   "cr2", "cr5", "cr6", "cr7", "lr", "memory");
    return { r3, (cr & 0x10000000) != 0, cr };
}

static void entry_enosys_rules(xtest *t) {
    static const unsigned long nrs[] = { 327, 328, 0xffffffff, 17, 31, 255, 310, 224, 325, 326 };
    for (unsigned long nr : nrs) {
        sc_result r = do_sc(nr);
        if (r.r3 != 38 || !r.so)
            xtest_fail(t, __FILE__, __LINE__, "syscall %lu: r3 %lu so %d, want 38 with so", nr,
                       r.r3, r.so);
    }
}

static void entry_dispatch_real_handler(xtest *t) {
    // syslog(10) answers the ring size; success leaves CR0[SO] clear.
    sc_result r = do_sc(103, 10, 0, 0);
    XT_EXPECT(t, r.r3 >= 65536);
    XT_EXPECT(t, !r.so);
    XT_EXPECT_EQ(t, (r.cr >> 20) & 0xf, 0x5ul); // cr2 preserved
    // An invalid action is an error: positive number, SO set.
    r = do_sc(103, 99, 0, 0);
    XT_EXPECT_EQ(t, r.r3, 22ul);
    XT_EXPECT(t, r.so);
}

static long test_result_value;
static long test_handler(long a, long b, long c, long d, long e, long f, exception_frame *frame) {
    // The seventh argument is the caller's frame: its r3 is the first argument.
    if (frame->gpr[3] != (u32)a || frame->orig_arg0 != (u32)a)
        return -1000;
    return test_result_value;
}

// Table entry 325 only ever fails; the test borrows it.
// The table is read-only data to the compiler; the store goes through a
// volatile slot so it is not dropped.
struct borrowed_entry {
    volatile uintptr_t *slot = (volatile uintptr_t *)(uintptr_t)&sys_call_table[325];
    uintptr_t saved;
    borrowed_entry() {
        saved = *slot;
        *slot = (uintptr_t)test_handler;
    }
    ~borrowed_entry() { *slot = saved; }
};

static void entry_error_convention(xtest *t) {
    static const struct {
        long ret;
        unsigned long r3;
        bool so;
    } cases[] = {
        { 0, 0, false },
        { 42, 42, false },
        { -1, 1, true },
        { -38, 38, true },
        { -516, 516, true },
        { -517, 0xfffffdfb, false },
        { -1000000, (unsigned long)-1000000, false },
    };
    borrowed_entry b;
    for (auto &c : cases) {
        test_result_value = c.ret;
        sc_result r = do_sc(325, 0x1234);
        if (r.r3 != c.r3 || r.so != c.so)
            xtest_fail(t, __FILE__, __LINE__, "result %ld: r3 0x%lx so %d, want 0x%lx so %d",
                       c.ret, r.r3, r.so, c.r3, c.so);
    }
}

static void entry_noerror_flag(xtest *t) {
    borrowed_entry b;
    stack_thread_info *ti = current_thread_info();
    test_result_value = -5;
    ti_flags_set(ti, _TIF_NOERROR);
    sc_result r = do_sc(325, 7);
    XT_EXPECT_EQ(t, r.r3, (unsigned long)-5);
    XT_EXPECT(t, !r.so);
    XT_EXPECT_EQ(t, ti->thread_flags & (_TIF_NOERROR | _TIF_RESTOREALL), 0u);
    // Without the flag the same result is an error again.
    r = do_sc(325, 7);
    XT_EXPECT_EQ(t, r.r3, 5ul);
    XT_EXPECT(t, r.so);
}

// A system-call frame keeps the caller's r9-r12, CTR and XER as they were
// at the sc: the handler (like a tracer at the entry stop) finds them in
// the frame, whichever road the call takes, and a full exit (here for the
// no-error flag) gives them back from there.
static u32 seen_slots[6];
static long recording_handler(long, long, long, long, long, long, exception_frame *frame) {
    for (int r = 9; r <= 12; r++)
        seen_slots[r - 9] = frame->gpr[r];
    seen_slots[4] = frame->ctr;
    seen_slots[5] = frame->xer;
    return 3;
}

static void entry_frame_keeps_volatile_regs(xtest *t) {
    static const struct {
        const char *road;
        unsigned long flags;
        bool restored; // the exit reloads them from the frame
    } roads[] = {
        { "untraced", 0, false },
        { "traced entry", _TIF_SYSCALL_TRACE, true },
        { "no-error exit", _TIF_NOERROR, true },
    };
    static const u32 want[6] = { 0x9a9a0009, 0xa0a0000a, 0xb1b1000b, 0xc2c2000c,
                                 0x13579bdf, 0x20000011 };
    borrowed_entry b;
    *b.slot = (uintptr_t)recording_handler;
    stack_thread_info *ti = current_thread_info();
    for (const auto &c : roads) {
        for (u32 &w : seen_slots)
            w = 0;
        ti_flags_set(ti, c.flags);
        register unsigned long r0 asm("r0") = 325;
        register unsigned long r3 asm("r3") = 0;
        unsigned long v[6];
        asm volatile("lis 9,0x1357\n\tori 9,9,0x9bdf\n\tmtctr 9\n\t"
                     "lis 9,0x2000\n\tori 9,9,0x0011\n\tmtxer 9\n\t"
                     "lis 9,0x9a9a\n\tori 9,9,0x0009\n\t"
                     "lis 10,0xa0a0\n\tori 10,10,0x000a\n\t"
                     "lis 11,0xb1b1\n\tori 11,11,0x000b\n\t"
                     "lis 12,0xc2c2\n\tori 12,12,0x000c\n\t"
                     "sc\n\t"
                     "mr %2,9\n\tmr %3,10\n\tmr %4,11\n\tmr %5,12\n\t"
                     "mfctr %6\n\tmfxer %7"
                     : "+r"(r0), "+r"(r3), "=&r"(v[0]), "=&r"(v[1]), "=&r"(v[2]), "=&r"(v[3]),
                       "=&r"(v[4]), "=&r"(v[5])
                     :
                     : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer",
                       "cr0", "lr", "memory");
        ti_flags_clear(ti, _TIF_SYSCALL_TRACE);
        XT_EXPECT_EQ(t, r3, 3ul);
        for (int i = 0; i < 6; i++) {
            if (seen_slots[i] != want[i])
                xtest_fail(t, __FILE__, __LINE__, "[%s] frame slot %d: 0x%x, want 0x%x",
                           c.road, i, seen_slots[i], want[i]);
            if (c.restored && v[i] != want[i])
                xtest_fail(t, __FILE__, __LINE__, "[%s] register %d after the exit: 0x%lx, "
                           "want 0x%x", c.road, i, v[i], want[i]);
        }
    }
}

// The null system call from kernel mode: sc to the instruction after it,
// the same path a user-mode call takes apart from the stack switch. The loop
// around it is measured alone and taken off.
//
// The call number has no service, so the call fails with ENOSYS.
//
// Floor 69: the vector parks two registers, reads the saved machine state,
// tests the mode and picks the stack (6), builds the frame the exit, a
// restart, a tracer and a signal's context need (21: back chain, CR, LR,
// nip, msr, r0, r1, r2, CTR, XER, marker and trap stored 12 and r3-r12 by
// one store-multiple 1, with the two parked registers got back before it
// 2, CR, LR, nip, CTR and XER moved from their registers 5, CR0[SO]
// cleared in the CR stored, which a success returns as saved, 1; the
// machine state is the one the mode test read), makes r2 the current task (2),
// tests the stack pointer against the task's kernel-stack limit, as a
// call from kernel mode must (3: the limit loaded, compared, branched on),
// and enters
// the handlers' machine state, critical interrupts, machine checks, the
// recoverable bit and external interrupts, where the vector left machine
// checks alone on (3: the state's two halves made, the move to the machine
// state); the dispatcher keeps the first argument (1),
// tests the entry work flags (3: a load, a masked compare, a branch),
// bounds the number (2), loads the table entry (3) and calls (2: the move
// to CTR, the branch); the handler returns (2); the exit disables
// interrupts (1), tests the exit work flags (3) and the error range (3: the
// bound made, compared, branched on), clears the reservation (1) and
// reloads LR, CR, nip, msr, r2 and r1 into their places (10) before rfi
// (1). The task's debug control 0 is tested at neither end: a task-flag bit
// marks every task whose control word has internal debug mode, and the
// entry and exit work flags' tests carry it. The failure is returned as
// the calling convention has it, the error number made positive and CR0[SO]
// set in the CR the exit reloads (2: a negation, an or); a call that
// succeeds skips these two, 67 in all; from user mode, with no stack-limit
// test, 64, the count other floors take for a system call's entry and exit.
static void entry_bench_null_syscall(xtest *t) {
    const int rounds = 1000;
    auto loop = [](bool call) {
        u64 t0 = get_tb();
        for (int i = 0; i < rounds; i++) {
            register unsigned long r0 asm("r0") = 17;
            if (call)
                asm volatile("sc"
                             : "+r"(r0)
                             :
                             : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12",
                               "ctr", "xer", "cr0", "lr", "memory");
            else
                asm volatile(""
                             : "+r"(r0)
                             :
                             : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12",
                               "ctr", "xer", "cr0", "lr", "memory");
        }
        return get_tb() - t0;
    };
    loop(true);
    u64 with = loop(true), without = loop(false);
    xtest_bench("null system call, kernel mode", with - without, rounds, 69);
    XT_EXPECT(t, with > without);
}

// An exception that returns to the interrupted code gives back its CR
// exactly: here a data storage fault whose fix-up reads CR0, which was set
// to "less than" before the faulting load (clearing the reservation on the
// way out sets CR0 and must happen before CR is restored).
static void entry_fault_return_keeps_cr(xtest *t) {
    static const long values[] = { -1, 0, 1 };
    static const unsigned long want[] = { 0x8, 0x2, 0x4 }; // LT, EQ, GT against 0
    for (unsigned i = 0; i < ARRAY_SIZE(values); i++) {
        unsigned long cr;
        long v = values[i];
        asm volatile("cmpwi %1,0\n"
                     "1: lwz %0,0(%2)\n"
                     "2: mfcr %0\n"
                     "\t.section __ex_table,\"a\"\n"
                     "\t.align 2\n"
                     "\t.long 1b,2b\n"
                     "\t.previous"
                     : "=&r"(cr)
                     : "r"(v), "b"(0xf8000000ul)
                     : "cr0", "memory");
        if (((cr >> 28) & 0xf) != want[i])
            xtest_fail(t, __FILE__, __LINE__, "value %ld: CR0 0x%lx after the fault, want 0x%lx",
                       v, (cr >> 28) & 0xf, want[i]);
    }
}

XTEST_SUITE(entry,
            XTEST_CASE(entry_fault_return_keeps_cr),
            XTEST_CASE(entry_enosys_rules),
            XTEST_CASE(entry_dispatch_real_handler),
            XTEST_CASE(entry_error_convention),
            XTEST_CASE(entry_noerror_flag),
            XTEST_CASE(entry_frame_keeps_volatile_regs));

XTEST_SUITE(entry_bench, XTEST_CASE(entry_bench_null_syscall));
