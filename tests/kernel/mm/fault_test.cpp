// Page faults end to end: user accesses from the kernel that take the
// storage exceptions in a test address space (anonymous first touch, the
// zero page, kernel addresses with and without a fix-up, the stack guard),
// and the user-mode rules of the fault entry driven with crafted frames
// (stack growth, rights, execute without a no-execute feature).
#include <asm/cputable.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <xumel/extable.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/rmap.h>
#include <xumel/rwsem.h>
#include <xumel/swap.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/signals.h>
#include <tests/kernel/framework/log_text.h>
#include "mm_fixture.h"
#include <arch/powerpc/mm/fault_internal.h>
#include <mm/mm_internal.h>

static const unsigned long ANON = 0x10000000;
static const unsigned long RW_PRIVATE = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;

static page *entry_page(mm_struct *mm, unsigned long addr) {
    pte_t e = mm_fixture_pte(mm, addr);
    return pte_present(e) ? pfn_to_page(pte_pfn(e)) : nullptr;
}

struct touch_args {
    unsigned long addr;
    u32 value;
    int put_err, get_err;
    u32 read_back;
    bool in_thread_mm;
};

static int touch_write_read(void *arg) {
    touch_args *a = (touch_args *)arg;
    a->in_thread_mm = current->addr_space != nullptr;
    a->put_err = put_user(a->value, (u32 *)a->addr);
    a->get_err = get_user(a->read_back, (const u32 *)a->addr);
    return 0;
}

// A store from a kernel thread running in the space: the first touch maps
// a zeroed, counted page of its own.
static void fault_anon_first_touch(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, ANON, ANON + 4 * PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0));
    touch_args a = { ANON + PAGE_SIZE + 8, 0xfeedf00d, -1, -1, 0, false };
    XT_EXPECT_EQ(t, mm_fixture_run_thread(mm, touch_write_read, &a), 0);
    XT_EXPECT(t, a.in_thread_mm);
    XT_EXPECT_EQ(t, a.put_err, 0);
    XT_EXPECT_EQ(t, a.get_err, 0);
    XT_EXPECT_EQ(t, a.read_back, 0xfeedf00du);
    XT_EXPECT_EQ(t, mm->anon_resident, 1l);
    XT_EXPECT_EQ(t, mm->pte_table_count, 1ul);
    pte_t e = mm_fixture_pte(mm, ANON + PAGE_SIZE);
    XT_EXPECT(t, pte_present(e));
    XT_EXPECT_EQ(t, pte_low(e) & (_PAGE_DIRTY | _PAGE_RW | _PAGE_SPECIAL), (u32)(_PAGE_DIRTY | _PAGE_RW));
    page *p = entry_page(mm, ANON + PAGE_SIZE);
    XT_ASSERT(t, p);
    XT_EXPECT(t, PageAnon(p));
    XT_EXPECT_EQ(t, page_mapcount(p), 1);
    XT_EXPECT_EQ(t, p->index, (ANON + PAGE_SIZE) >> PAGE_SHIFT);
    // The rest of the page is zero; the neighbours stay untouched.
    const u32 *k = (const u32 *)kmap(p); // a high page at 1 GB
    XT_EXPECT_EQ(t, k[0], 0u);
    XT_EXPECT_EQ(t, k[2], 0xfeedf00du);
    XT_EXPECT_EQ(t, k[3], 0u);
    kunmap(p);
    XT_EXPECT(t, pte_none(mm_fixture_pte(mm, ANON)));
    mm_fixture_destroy(mm);
}

struct rw_steps {
    unsigned long addr;
    u32 first_read, second_read;
    pte_t after_read, after_write;
    long anon_after_read;
};

static int read_then_write(void *arg) {
    rw_steps *s = (rw_steps *)arg;
    mm_struct *mm = current->addr_space;
    if (get_user(s->first_read, (const u32 *)s->addr))
        return -1;
    s->after_read = mm_fixture_pte(mm, s->addr);
    s->anon_after_read = mm->anon_resident;
    if (put_user(0x1234u, (u32 *)s->addr))
        return -2;
    s->after_write = mm_fixture_pte(mm, s->addr);
    if (get_user(s->second_read, (const u32 *)s->addr))
        return -3;
    return 0;
}

// A read maps the shared zero page (special, not counted); a write then
// replaces it with a zeroed page of its own, counted, and the zero page
// stays zero.
static void fault_read_then_write(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, ANON, ANON + 2 * PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0));
    rw_steps s = {};
    s.addr = ANON + 0x40;
    XT_EXPECT_EQ(t, mm_fixture_run(mm, read_then_write, &s), 0);
    XT_EXPECT_EQ(t, s.first_read, 0u);
    XT_EXPECT_EQ(t, pte_pfn(s.after_read), zero_page_frame);
    XT_EXPECT(t, pte_low(s.after_read) & _PAGE_SPECIAL);
    XT_EXPECT_EQ(t, pte_low(s.after_read) & _PAGE_RW, 0u);
    XT_EXPECT_EQ(t, s.anon_after_read, 0l);
    XT_EXPECT(t, pte_pfn(s.after_write) != zero_page_frame);
    XT_EXPECT_EQ(t, pte_low(s.after_write) & _PAGE_SPECIAL, 0u);
    XT_EXPECT_EQ(t, s.second_read, 0x1234u);
    XT_EXPECT_EQ(t, mm->anon_resident, 1l);
    XT_EXPECT_EQ(t, ((const u32 *)empty_zero_page)[0x10], 0u);
    mm_fixture_destroy(mm);
}

// Kernel faults: a kernel address without a mapping and a user address
// without a mapping both resume at the accessor's fix-up; the entry itself
// refuses both, and page_fault_bad_kernel moves nip to the fix-up.
static void fault_kernel_fixups(xtest *t) {
    u32 x = 7;
    XT_EXPECT_EQ(t, get_user(x, (const u32 *)0xf8200000), -EFAULT);
    XT_EXPECT_EQ(t, x, 0u);

    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, ANON, ANON + PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0));
    {
        mm_switch_guard g(mm);
        XT_EXPECT_EQ(t, put_user(1u, (u32 *)(ANON + PAGE_SIZE)), -EFAULT); // no mapping
        XT_EXPECT_EQ(t, put_user(2u, (u32 *)ANON), 0);

        exception_frame f = {};
        f.msr = 0x21002;
        f.trap = 0x300;
        f.nip = (u32)(unsigned long)&fault_kernel_fixups; // no fix-up here
        XT_EXPECT_EQ(t, page_fault_handle(&f, 0xf8200000, 0), SIGSEGV);
        XT_EXPECT_EQ(t, page_fault_handle(&f, ANON + PAGE_SIZE, 0x00800000), SIGSEGV);
        // With faults disabled nothing is resolved, even a valid address.
        pagefault_disable();
        XT_EXPECT_EQ(t, page_fault_handle(&f, ANON + 8, 0), SIGSEGV);
        pagefault_enable();
        XT_EXPECT_EQ(t, page_fault_handle(&f, ANON + 8, 0), 0);
        // The lock held elsewhere: refused at once where no fix-up exists.
        anon_down_write(&mm->mmap_sem);
        XT_EXPECT_EQ(t, page_fault_handle(&f, ANON + 8, 0), SIGSEGV);
        anon_up_write(&mm->mmap_sem);
    }
    const ex_table_entry *e = __start___ex_table;
    XT_ASSERT(t, e < __stop___ex_table);
    exception_frame f = {};
    f.trap = 0x300;
    f.nip = (u32)e->insn;
    page_fault_bad_kernel(&f, 0x1000, SIGSEGV);
    XT_EXPECT_EQ(t, (unsigned long)f.nip, e->fixup);
    mm_fixture_destroy(mm);
}

// The lowest page of a stack whose lower neighbour ends right there and is
// no stack: SIGBUS, forced on a user access, returned on a kernel one (and
// resolved at the fix-up). A neighbour that is a stack too is fine.
static void fault_stack_guard(xtest *t) {
    const unsigned long stack = 0x20000000, below = stack - 4 * PAGE_SIZE;
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *low = mm_fixture_map(mm, below, stack, RW_PRIVATE, nullptr, nullptr, 0);
    vm_area_struct *stk = mm_fixture_map(mm, stack, stack + 4 * PAGE_SIZE,
                                         RW_PRIVATE | MAPF_GROWSDOWN, nullptr, nullptr, 0);
    XT_ASSERT(t, low && stk);
    {
        mm_switch_guard g(mm);
        XT_EXPECT_EQ(t, put_user(1u, (u32 *)(stack + 16)), -EFAULT);
        XT_EXPECT(t, pte_none(mm_fixture_pte(mm, stack)));

        exception_frame f = {};
        f.msr = 0x2d002;
        f.trap = 0x300;
        XT_EXPECT_EQ(t, page_fault_handle(&f, stack + 16, 0x00800000), 0);
        siginfo info;
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGBUS);
        XT_EXPECT_EQ(t, info.si_code, BUS_ADRERR);
        XT_EXPECT_EQ(t, (unsigned long)info.si_addr, stack + 16);

        // The page above the lowest is no guard.
        XT_EXPECT_EQ(t, put_user(3u, (u32 *)(stack + PAGE_SIZE)), 0);
        low->vm_flags |= MAPF_GROWSDOWN;
        XT_EXPECT_EQ(t, put_user(2u, (u32 *)(stack + 16)), 0);
    }
    XT_EXPECT_EQ(t, mm->anon_resident, 2l);
    mm_fixture_destroy(mm);
}

// User-mode frames: the rules for reaching below a stack mapping, the
// access rights, and execution without a no-execute feature.
static const unsigned long TEXT = 0x10000000;
static const unsigned long STACK_TOP = 0x20400000, STACK_LOW = 0x203c0000;

struct user_rule_case {
    const char *what;
    u32 insn;              // at nip, or 0 for none
    unsigned long address; // faulting address
    unsigned long sp;      // user stack pointer
    unsigned long error;
    int signal;            // 0: resolved
    int code;
};

static const u32 STWU_R1 = 0x9421fff0;  // stwu r1,-16(r1)
static const u32 STW_R1 = 0x90010008;   // stw r0,8(r1)
static const u32 STWUX_R1 = 0x7c21016e; // stwux r1,r1,r0
static const u32 STWU_R2 = 0x9422fff0;  // stwu r1,-16(r2)
static const u32 STDU_R1 = 0xf821fff1;  // stdu r1,-16(r1)

// The stack mapping back at its first start for the next case, the pages
// a case grew it by unmapped: no entry stays outside a mapping.
static void stack_shrink_back(vm_area_struct *stk) {
    if (stk->start < STACK_LOW)
        zap_page_range(stk, stk->start, STACK_LOW - stk->start, nullptr);
    stk->start = STACK_LOW;
}

static void fault_user_stack_rules(xtest *t) {
    static const user_rule_case cases[] = {
        { "1.5 MB below by stwu r1", STWU_R1, STACK_TOP - 0x180000, STACK_LOW, 0x00800000, 0, 0 },
        { "1.5 MB below by stwux", STWUX_R1, STACK_TOP - 0x180000, STACK_LOW, 0x00800000, 0, 0 },
        { "1.5 MB below by stdu", STDU_R1, STACK_TOP - 0x180000, STACK_LOW, 0x00800000, 0, 0 },
        { "1.5 MB below by a plain store", STW_R1, STACK_TOP - 0x180000, STACK_LOW, 0x00800000,
          SIGSEGV, SEGV_MAPERR },
        { "1.5 MB below, base not r1", STWU_R2, STACK_TOP - 0x180000, STACK_LOW, 0x00800000,
          SIGSEGV, SEGV_MAPERR },
        { "1.5 MB below, within the red zone", STW_R1, STACK_TOP - 0x180000,
          STACK_TOP - 0x180000 + 2048, 0, 0, 0 },
        { "within 1 MB, sp far above", STW_R1, STACK_TOP - 0x80000, STACK_TOP - 16, 0x00800000, 0, 0 },
    };
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, TEXT, TEXT + PAGE_SIZE, RW_PRIVATE | MAPF_EXEC, nullptr, nullptr, 0));
    vm_area_struct *stk = mm_fixture_map(mm, STACK_LOW, STACK_TOP, RW_PRIVATE | MAPF_GROWSDOWN,
                                         nullptr, nullptr, 0);
    XT_ASSERT(t, stk);
    {
    mm_switch_guard g(mm);
    exception_frame uregs = {};
    exception_frame *saved_regs = current->thread.regs;
    current->thread.regs = &uregs;
    int i = 0;
    for (const user_rule_case &c : cases) {
        stack_shrink_back(stk);
        unsigned long nip = TEXT + 4 * i++;
        XT_ASSERT(t, put_user(c.insn, (u32 *)nip) == 0);
        exception_frame f = {};
        f.msr = 0x2d002;
        f.trap = 0x300;
        f.nip = (u32)nip;
        uregs.gpr[1] = (u32)c.sp;
        int r = page_fault_handle(&f, c.address, c.error);
        siginfo info = {};
        int sig = take_signal(current, &info);
        if (r != 0 || sig != c.signal || (sig && (info.si_code != c.code ||
                                                  (unsigned long)info.si_addr != c.address)))
            xtest_fail(t, __FILE__, __LINE__, "%s: result %d signal %d code 0x%x, want signal %d code 0x%x",
                       c.what, r, sig, info.si_code, c.signal, c.code);
        bool grown = stk->start <= c.address;
        if (grown != (c.signal == 0))
            xtest_fail(t, __FILE__, __LINE__, "%s: stack starts at 0x%lx", c.what, stk->start);
        if (grown && !pte_present(mm_fixture_pte(mm, c.address)))
            xtest_fail(t, __FILE__, __LINE__, "%s: nothing mapped", c.what);
    }
    // Far below without a user frame: refused.
    current->thread.regs = nullptr;
    stack_shrink_back(stk);
    exception_frame f = {};
    f.msr = 0x2d002;
    f.trap = 0x300;
    f.nip = (u32)TEXT;
    XT_EXPECT_EQ(t, page_fault_handle(&f, STACK_TOP - 0x180000, 0x00800000), 0);
    siginfo info;
    XT_EXPECT_EQ(t, take_signal(current, &info), SIGSEGV);
    XT_EXPECT_EQ(t, info.si_code, SEGV_MAPERR);
    current->thread.regs = saved_regs;
    }
    mm_fixture_destroy(mm);
}

// One page for each case, a page apart, from base on, with the case's flags.
template <typename Case, size_t N>
static bool map_case_pages(mm_struct *mm, unsigned long base, const Case (&cases)[N]) {
    for (const Case &c : cases) {
        if (!mm_fixture_map(mm, base, base + PAGE_SIZE, c.flags, nullptr, nullptr, 0))
            return false;
        base += 2 * PAGE_SIZE;
    }
    return true;
}

struct rights_case {
    const char *what;
    unsigned long flags;
    u32 trap;
    unsigned long error;
    bool nx_feature;
    int code; // 0: resolved
};

static void fault_user_rights(xtest *t) {
    static const rights_case cases[] = {
        { "store to read-only", MAPF_READ, 0x300, 0x00800000, false, SEGV_ACCERR },
        { "load from no rights", 0, 0x300, 0, false, SEGV_ACCERR },
        { "load, protection bit", MAPF_READ, 0x300, 0x08000000, false, SEGV_ACCERR },
        { "load from write-only", MAPF_WRITE, 0x300, 0, false, 0 },
        { "exec readable, no NX feature", MAPF_READ, 0x400, 0, false, 0 },
        { "exec readable, NX feature", MAPF_READ, 0x400, 0, true, SEGV_ACCERR },
        { "exec executable, NX feature", MAPF_READ | MAPF_EXEC, 0x400, 0, true, 0 },
        { "exec no rights, no NX feature", 0, 0x400, 0, false, SEGV_ACCERR },
    };
    const unsigned long base = 0x30000000;
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, map_case_pages(mm, base, cases));
    u32 saved_features = cur_cpu_spec->cpu_features;
    {
        mm_switch_guard g(mm);
        unsigned long addr = base;
        for (const rights_case &c : cases) {
            exception_frame f = {};
            f.msr = 0x2d002;
            f.trap = c.trap;
            f.nip = (u32)(c.trap == 0x400 ? addr : TEXT);
            if (c.nx_feature)
                cur_cpu_spec->cpu_features |= 0x10000000u;
            else
                cur_cpu_spec->cpu_features &= ~0x10000000u;
            int r = page_fault_handle(&f, addr + 0x10, c.error);
            cur_cpu_spec->cpu_features = saved_features;
            siginfo info = {};
            int sig = take_signal(current, &info);
            int want_sig = c.code ? SIGSEGV : 0;
            if (r != 0 || sig != want_sig || (sig && info.si_code != c.code))
                xtest_fail(t, __FILE__, __LINE__, "%s: result %d signal %d code 0x%x", c.what, r,
                           sig, info.si_code);
            if (!c.code && !pte_present(mm_fixture_pte(mm, addr)))
                xtest_fail(t, __FILE__, __LINE__, "%s: nothing mapped", c.what);
            addr += 2 * PAGE_SIZE;
        }
        // No mapping at all, and a mapping above that is no stack.
        exception_frame f = {};
        f.msr = 0x2d002;
        f.trap = 0x300;
        siginfo info;
        XT_EXPECT_EQ(t, page_fault_handle(&f, 0x08000000, 0), 0);
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGSEGV);
        XT_EXPECT_EQ(t, info.si_code, SEGV_MAPERR);
        XT_EXPECT_EQ(t, page_fault_handle(&f, base - 8, 0), 0);
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGSEGV);
        XT_EXPECT_EQ(t, info.si_code, SEGV_MAPERR);
        XT_EXPECT_EQ(t, current->min_flt > 0, true);
    }
    mm_fixture_destroy(mm);
}

// An instruction fault on a present entry that lacks its accessed bit, as
// fork's copy leaves one: the entry is made accessed in place, and executable
// where the mapping is, its page cleaned for execution first when it is not
// yet; a mapping that is not executable (execution allowed without a
// no-execute feature) gets no UX and a warning.
struct fetch_present_case {
    const char *what;
    unsigned long flags;
    bool clean; // the page clean for execution before the fault
    bool ux;    // UX after it
};

static void fault_fetch_present_entry(xtest *t) {
    static const fetch_present_case cases[] = {
        { "executable, page not clean", RW_PRIVATE | MAPF_EXEC, false, true },
        { "executable, page clean", RW_PRIVATE | MAPF_EXEC, true, true },
        { "not executable", RW_PRIVATE, false, false },
    };
    const unsigned long base = 0x30000000;
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, map_case_pages(mm, base, cases));
    u32 saved_features = cur_cpu_spec->cpu_features;
    cur_cpu_spec->cpu_features &= ~0x10000000u;
    exception_frame *saved_regs = current->thread.regs;
    {
        mm_switch_guard g(mm);
        unsigned long addr = base;
        for (const fetch_present_case &c : cases) {
            // A store maps the page; the entry then loses its accessed bit.
            exception_frame f = {};
            f.msr = 0x2d002;
            f.trap = 0x300;
            f.nip = (u32)TEXT;
            current->thread.regs = &f;
            XT_EXPECT_EQ(t, page_fault_handle(&f, addr + 0x10, 0x00800000), 0);
            page *p = entry_page(mm, addr);
            XT_ASSERT(t, p);
            pte_t before;
            {
                spin_guard tg(&mm->page_table_lock);
                pte_t *ptep = pgd_table(mm->page_dir[pgd_index(addr)]) + pte_index(addr);
                before = *ptep & ~(pte_t)_PAGE_ACCESSED;
                ((volatile u32 *)ptep)[1] = pte_low(before);
            }
            tlb_flush_mm_page(mm, addr);
            if (c.clean)
                set_bit(pgf_arch, &p->flags);
            else
                clear_bit(pgf_arch, &p->flags);
            XT_EXPECT_EQ(t, pte_low(before) & _PAGE_UX, 0u);

            f.trap = 0x400;
            f.nip = (u32)(addr + 0x10);
            u32 mark = log_mark();
            int r = page_fault_handle(&f, addr + 0x10, 0);
            siginfo info = {};
            pte_t after = mm_fixture_pte(mm, addr);
            u32 want = pte_low(before) | _PAGE_ACCESSED | (c.ux ? _PAGE_UX : 0);
            if (r != 0 || take_signal(current, &info) != 0 || pte_low(after) != want ||
                (after >> 32) != (before >> 32))
                xtest_fail(t, __FILE__, __LINE__, "%s: result %d entry 0x%llx, want low 0x%x",
                           c.what, r, (unsigned long long)after, want);
            if (c.ux && !test_bit(pgf_arch, &p->flags))
                xtest_fail(t, __FILE__, __LINE__, "%s: page not clean", c.what);
            if (log_contains(mark, "Badness at ") == c.ux)
                xtest_fail(t, __FILE__, __LINE__, "%s: warning %s", c.what,
                           c.ux ? "given" : "missing");
            addr += 2 * PAGE_SIZE;
        }
    }
    current->thread.regs = saved_regs;
    cur_cpu_spec->cpu_features = saved_features;
    mm_fixture_destroy(mm);
}

// Results of a mapping's fault operation as the entry turns them into
// outcomes: a major fault is counted; out of memory kills any task but
// process 1, which yields and retries; SIGBUS is returned to the kernel.
static int op_results[4];
static int op_calls;

static int scripted_fault(vm_area_struct *vma, fault_request *req) {
    return op_results[op_calls++ & 3];
}

static const vm_area_ops scripted_ops = { .fault = scripted_fault };

static void fault_op_outcomes(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, ANON, ANON + PAGE_SIZE, MAPF_READ | MAPF_SHARED, &scripted_ops,
                                nullptr, 0));
    {
    mm_switch_guard g(mm);
    task_struct *tsk = current;
    exception_frame f = {};
    f.msr = 0x21002;
    f.trap = 0x300;

    static const struct {
        const char *what;
        int pid;
        int results[2];
        int want, calls;
        const char *logged; // a format of the task's name
    } cases[] = {
        { "major", 0, { fault_major | fault_nopage, 0 }, 0, 1, nullptr },
        { "oom", 0, { fault_oom, 0 }, SIGKILL, 1, "VM: killing process %s" },
        { "oom in process 1", 1, { fault_oom, fault_nopage }, 0, 2, nullptr },
        { "sigbus", 0, { fault_sigbus, 0 }, SIGBUS, 1, nullptr },
    };
    for (auto &c : cases) {
        op_results[0] = c.results[0];
        op_results[1] = c.results[1];
        op_calls = 0;
        unsigned long maj = tsk->maj_flt, min = tsk->min_flt;
        int saved_pid = tsk->pid;
        tsk->pid = c.pid;
        u32 mark = log_mark();
        int r = page_fault_handle(&f, ANON, 0);
        tsk->pid = saved_pid;
        if (r != c.want || op_calls != c.calls)
            xtest_fail(t, __FILE__, __LINE__, "%s: result %d after %d calls", c.what, r, op_calls);
        char logged[64];
        if (c.logged)
            snprintf(logged, sizeof(logged), c.logged, tsk->cmd_name);
        if (c.logged && !log_contains(mark, logged))
            xtest_fail(t, __FILE__, __LINE__, "%s: \"%s\" not logged", c.what, logged);
        bool major = c.results[0] & fault_major;
        if (!r && (tsk->maj_flt - maj != (major ? 1u : 0u) || tsk->min_flt - min != (major ? 0u : 1u)))
            xtest_fail(t, __FILE__, __LINE__, "%s: counted %lu major %lu minor", c.what,
                       tsk->maj_flt - maj, tsk->min_flt - min);
    }
    XT_EXPECT_EQ(t, anon_rwsem_is_locked(&mm->mmap_sem), 0);
    }
    mm_fixture_destroy(mm);
}

// Swap entries without swap space: migration entries wait and return 0;
// any other cannot be read, which is out of memory while it stays.
static void fault_swap_entries(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *vma = mm_fixture_map(mm, ANON, ANON + PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0);
    XT_ASSERT(t, vma);
    pgd_t *dir = mm->page_dir + pgd_index(ANON);
    XT_ASSERT(t, pte_table_alloc(mm, dir, ANON) == 0);
    pte_t *ptep = pgd_table(*dir) + pte_index(ANON);
    static const struct {
        unsigned type;
        int want;
    } cases[] = { { SWP_MIGRATION_READ, 0 }, { SWP_MIGRATION_WRITE, 0 }, { 0, fault_oom }, { 3, fault_oom } };
    anon_down_read(&mm->mmap_sem);
    for (auto &c : cases) {
        pte_t e = swp_entry_to_pte(swp_entry(c.type, 0x1234));
        XT_EXPECT_EQ(t, pte_to_swp_entry(e), swp_entry(c.type, 0x1234));
        pte_store(ptep, e);
        XT_EXPECT_EQ(t, mm_resolve_fault(mm, vma, ANON, 1), c.want);
        XT_EXPECT_EQ(t, *ptep, e);
    }
    anon_up_read(&mm->mmap_sem);
    pte_clear(ptep);
    mm_fixture_destroy(mm);
}

XTEST_SUITE(mm_fault, XTEST_CASE(fault_anon_first_touch), XTEST_CASE(fault_read_then_write),
            XTEST_CASE(fault_kernel_fixups), XTEST_CASE(fault_stack_guard),
            XTEST_CASE(fault_user_stack_rules), XTEST_CASE(fault_user_rights),
            XTEST_CASE(fault_fetch_present_entry), XTEST_CASE(fault_op_outcomes),
            XTEST_CASE(fault_swap_entries));
