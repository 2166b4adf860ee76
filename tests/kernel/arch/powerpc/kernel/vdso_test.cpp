// The vDSO: the set-up's data page and symbol fix-ups, and the image's own
// code, called in place in the kernel's copy (the data page follows it
// there just as in a program's mapping).
#include <arch/powerpc/kernel/vdso_internal.h>
#include <asm/cputable.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <asm/vdso.h>
#include <xumel/elf.h>
#include <xumel/hrtimer.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/mm.h>
#include <xumel/posix-timers.h>
#include <xumel/string.h>
#include <xumel/syscalls.h>
#include <tests/kernel/framework/xtest.h>
#include <kernel/hrtimer_internal.h>

// The test's own reading of the image's dynamic symbols.
static const Elf32_Sym *image_symbol(const char *name) {
    const Elf32_Ehdr *hdr = (const Elf32_Ehdr *)vdso32_start;
    const Elf32_Shdr *sec = (const Elf32_Shdr *)(vdso32_start + hdr->e_shoff);
    const Elf32_Shdr *dynsym = nullptr, *dynstr = nullptr;
    for (unsigned i = 0; i < hdr->e_shnum; i++) {
        if (sec[i].sh_type == 11) // SHT_DYNSYM
            dynsym = &sec[i];
        if (sec[i].sh_type == 3 && i != hdr->e_shstrndx) // SHT_STRTAB
            dynstr = &sec[i];
    }
    if (!dynsym || !dynstr)
        return nullptr;
    const Elf32_Sym *syms = (const Elf32_Sym *)(vdso32_start + dynsym->sh_offset);
    const char *names = vdso32_start + dynstr->sh_offset;
    for (unsigned i = 0; i < dynsym->sh_size / sizeof(Elf32_Sym); i++)
        if (syms[i].st_name && !strcmp(names + syms[i].st_name, name))
            return &syms[i];
    return nullptr;
}

// Lets a few ticks pass with interrupts on.
static void run_for_ticks(unsigned long n) {
    local_irq_enable();
    unsigned long end = jiffies + n;
    while (time_before(jiffies, end))
        ;
    local_irq_disable();
}

template <typename F> static F image_function(const char *name) {
    const Elf32_Sym *sym = image_symbol(name);
    return sym ? (F)(vdso32_start + (sym->st_value - VDSO32_LBASE)) : nullptr;
}

static void vdso_setup_state(xtest *t) {
    XT_ASSERT(t, vdso_setup() == 0);
    XT_EXPECT_EQ(t, vdso32_pages, 2u);
    XT_EXPECT_EQ(t, vdso32_end - vdso32_start, 2 * (long)PAGE_SIZE);
    XT_EXPECT(t, (char *)&vdso_data_store == vdso32_end);
    XT_EXPECT(t, !memcmp(vdso32_start, "\177ELF", 4));

    const vdso_data_page *d = &vdso_data_store;
    XT_EXPECT_EQ(t, d->dcache_block_size, 32u);
    XT_EXPECT_EQ(t, d->icache_block_size, 32u);
    XT_EXPECT_EQ(t, d->dcache_log_block_size, 5u);
    XT_EXPECT_EQ(t, d->icache_log_block_size, 5u);

    // The shared not-implemented stub is clear in the map; 224, 325 and
    // 326, with handlers of their own, are set; every bit follows the table.
    static const struct {
        unsigned first, last;
    } stub[] = { { 17, 17 },   { 31, 32 },   { 35, 35 },   { 44, 44 },   { 51, 51 },
                 { 53, 53 },   { 56, 56 },   { 58, 58 },   { 98, 98 },   { 101, 101 },
                 { 110, 110 }, { 112, 113 }, { 123, 123 }, { 127, 127 }, { 130, 131 },
                 { 137, 137 }, { 166, 166 }, { 187, 188 }, { 201, 201 }, { 225, 225 },
                 { 255, 255 }, { 257, 267 }, { 269, 271 }, { 278, 279 }, { 301, 301 },
                 { 310, 310 } };
    auto bit = [d](unsigned n) { return (d->syscall_map[n / 32] >> (31 - n % 32)) & 1; };
    unsigned clear = 0;
    for (const auto &r : stub) {
        for (unsigned n = r.first; n <= r.last; n++) {
            clear++;
            if (bit(n))
                xtest_fail(t, __FILE__, __LINE__, "system call %u marked implemented", n);
        }
    }
    XT_EXPECT_EQ(t, clear, 43u);
    XT_EXPECT(t, bit(224) && bit(325) && bit(326));
    for (unsigned n = 0; n < VDSO32_NR_SYSCALLS; n++)
        if (bit(n) != ((void *)sys_call_table[n] != (void *)sys_ni_syscall))
            xtest_fail(t, __FILE__, __LINE__, "system call %u: map bit %u", n, bit(n));
    XT_EXPECT_EQ(t, d->syscall_map[VDSO_SYSCALL_MAP_WORDS - 1] & 0x1ffffff, 0u); // beyond 326

    // The pages every mapping is made of, once page descriptors exist.
    if (mem_map) {
        XT_EXPECT_EQ(t, vdso_ready, 1);
        for (unsigned i = 0; i < 2; i++)
            XT_EXPECT(t, vdso32_pagelist[i] == virt_to_page(vdso32_start + i * PAGE_SIZE));
        XT_EXPECT(t, vdso32_pagelist[2] == virt_to_page(&vdso_data_store));
        XT_EXPECT(t, vdso32_pagelist[3] == nullptr);
        for (unsigned i = 0; i < 3; i++)
            XT_EXPECT(t, !PageReserved(vdso32_pagelist[i]) && page_count(vdso32_pagelist[i]) > 0);
    } else {
        XT_EXPECT_EQ(t, vdso_ready, 0);
        XT_EXPECT(t, vdso32_pagelist[0] == nullptr);
    }

    // The trampolines: "li r0,N; sc" with the two return calls.
    XT_ASSERT(t, vdso32_sigtramp && vdso32_rt_sigtramp);
    const u32 *tramp = (const u32 *)(vdso32_start + vdso32_sigtramp);
    XT_EXPECT(t, tramp[0] == 0x38000077 && tramp[1] == 0x44000002);
    tramp = (const u32 *)(vdso32_start + vdso32_rt_sigtramp);
    XT_EXPECT(t, tramp[0] == 0x380000ac && tramp[1] == 0x44000002);

    // This core's instruction fetch does not see data stores and it has
    // the time base: nothing is replaced or hidden.
    XT_EXPECT_EQ(t, cur_cpu_spec->cpu_features & (CPU_FTR_COHERENT_ICACHE | 0x40), 0x40u);
    const Elf32_Sym *sync = image_symbol("__kernel_sync_dicache");
    const Elf32_Sym *p5 = image_symbol("__kernel_sync_dicache_p5");
    XT_ASSERT(t, sync && p5);
    XT_EXPECT(t, sync->st_value != p5->st_value);
    XT_EXPECT(t, image_symbol("__kernel_gettimeofday") && image_symbol("__kernel_get_tbfreq"));
}

struct vdso_timeval {
    long sec, usec;
};
struct vdso_timezone {
    int minuteswest, dsttime;
};
struct vdso_timespec {
    long sec, nsec;
};

// Time base ticks to 2^-20 s as a 0.64 fixed-point factor: 2^84 / freq.
static u64 tb_to_xs_factor(u32 freq) {
    u64 n = (u64)(1u << 20) << 32;
    u32 r = __div64_32(&n, freq);
    u64 lo = (u64)r << 32;
    __div64_32(&lo, freq);
    return (n << 32) | (u32)lo;
}

// The kernel's copy of the time fields as the timekeeping code would keep
// them: the wall time was 1000000.5 s at the stamp, taken ago_ticks ago.
static void time_page_set(vdso_data_page *d, u64 ago_ticks) {
    d->tb_ticks_per_sec = 400000000;
    d->tb_to_xs = tb_to_xs_factor(400000000);
    d->tb_orig_stamp = get_tb() - ago_ticks;
    d->stamp_xsec = (1000000ull << 20) + (1u << 19);
    d->tz_minuteswest = 60;
    d->tz_dsttime = 1;
    d->wtom_clock_sec = -999000;
    d->wtom_clock_nsec = -600000000;
    d->tb_update_count = 2;
}

static void vdso_time_functions(xtest *t) {
    XT_ASSERT(t, vdso_setup() == 0);
    auto gettimeofday = image_function<int (*)(vdso_timeval *, vdso_timezone *)>(
        "__kernel_gettimeofday");
    auto clock_gettime = image_function<int (*)(int, vdso_timespec *)>("__kernel_clock_gettime");
    auto clock_getres = image_function<int (*)(int, vdso_timespec *)>("__kernel_clock_getres");
    auto get_tbfreq = image_function<u64 (*)(void)>("__kernel_get_tbfreq");
    auto get_syscall_map = image_function<u32 *(*)(unsigned *)>("__kernel_get_syscall_map");
    auto sync_dicache = image_function<int (*)(unsigned long, unsigned long)>(
        "__kernel_sync_dicache");
    XT_ASSERT(t, gettimeofday && clock_gettime && clock_getres && get_tbfreq &&
                     get_syscall_map && sync_dicache);

    vdso_data_page *d = &vdso_data_store;
    vdso_data_page saved = *d;

    // The image finds its data page through the offset the set-up wrote.
    unsigned count = 0;
    XT_EXPECT(t, get_syscall_map(&count) == d->syscall_map);
    XT_EXPECT_EQ(t, count, 327u);
    XT_EXPECT(t, get_syscall_map(nullptr) == d->syscall_map);

    // A stamp just taken, and one 20 s old (a tick count above 2^32).
    static const struct {
        u64 ago;
        long sec;
    } stamps[] = { { 0, 1000000 }, { 20ull * 400000000, 1000020 } };
    for (const auto &s : stamps) {
        time_page_set(d, s.ago);
        vdso_timeval tv = { -1, -1 };
        vdso_timezone tz = { -1, -1 };
        XT_EXPECT_EQ(t, gettimeofday(&tv, &tz), 0);
        if (tv.sec != s.sec || tv.usec < 500000 || tv.usec > 510000)
            xtest_fail(t, __FILE__, __LINE__, "stamp %llu ticks ago: %ld.%06ld", s.ago, tv.sec,
                       tv.usec);
        XT_EXPECT(t, tz.minuteswest == 60 && tz.dsttime == 1);

        vdso_timespec ts = { -1, -1 };
        XT_EXPECT_EQ(t, clock_gettime(0, &ts), 0);
        XT_EXPECT(t, ts.sec == s.sec && ts.nsec >= 500000000 && ts.nsec < 510000000);
        // Monotonic: 0.5 s - 0.6 s borrows a second.
        XT_EXPECT_EQ(t, clock_gettime(1, &ts), 0);
        XT_EXPECT(t, ts.sec == s.sec - 999000 - 1 && ts.nsec >= 900000000 && ts.nsec < 910000000);
    }
    XT_EXPECT_EQ(t, gettimeofday(nullptr, nullptr), 0);

    vdso_timespec res = { -1, -1 };
    timespec sc_res;
    XT_EXPECT_EQ(t, clock_getres(1, &res), 0);
    XT_EXPECT_EQ(t, sys_clock_getres(1, &sc_res), 0);
    XT_EXPECT(t, res.sec == sc_res.tv_sec && res.nsec == sc_res.tv_nsec);
    // Other clocks go to the system call: the process's CPU time, and a
    // clock id nobody registered.
    XT_EXPECT_EQ(t, clock_gettime(2, &res), 0);
    XT_EXPECT(t, res.sec >= 0 && res.nsec >= 0 && res.nsec < 1000000000);
    XT_EXPECT_EQ(t, clock_getres(7, &res), 22);

    XT_EXPECT_EQ(t, get_tbfreq(), 400000000ull);
    static u32 code[16];
    XT_EXPECT_EQ(t, sync_dicache((unsigned long)code, (unsigned long)(code + 16)), 0);
    XT_EXPECT_EQ(t, sync_dicache((unsigned long)code, (unsigned long)code), 0);
    *d = saved;
}

XTEST_SUITE(vdso, XTEST_CASE(vdso_setup_state), XTEST_CASE(vdso_time_functions));

// The live data page, kept by timekeeping at every tick: the image's
// clocks read what the kernel's do.
static void vdso_follows_kernel_clocks(xtest *t) {
    XT_ASSERT(t, vdso_setup() == 0);
    auto clock_gettime = image_function<int (*)(int, vdso_timespec *)>("__kernel_clock_gettime");
    XT_ASSERT(t, clock_gettime);
    run_for_ticks(3);
    static const int clocks[] = { 0, 1 };
    for (int id : clocks) {
        irq_off_guard g;
        timespec before, after;
        vdso_timespec v;
        sys_clock_gettime(id, &before);
        XT_EXPECT_EQ(t, clock_gettime(id, &v), 0);
        sys_clock_gettime(id, &after);
        s64 b = timespec_to_ns(&before), a = timespec_to_ns(&after);
        s64 x = (s64)v.sec * NSEC_PER_SEC + v.nsec;
        // The image counts in units of 2^-20 s.
        if (x < b - 2000 || x > a + 2000)
            xtest_fail(t, __FILE__, __LINE__, "clock %d: %lld not within %lld..%lld", id, x, b, a);
    }

    // Resolutions are the system call's, in either timer mode (this suite
    // also runs with "highres=off"): 1 ns once the timers are
    // high-resolution, the tick before; errors come back positive.
    auto clock_getres = image_function<int (*)(int, vdso_timespec *)>("__kernel_clock_getres");
    XT_ASSERT(t, clock_getres);
    static const int res_clocks[] = { 0, 1, 4, 5, 6, 16 };
    for (int id : res_clocks) {
        timespec sc = { -1, -1 };
        vdso_timespec v = { -1, -1 };
        long r = sys_clock_getres(id, &sc);
        XT_EXPECT_EQ(t, (long)clock_getres(id, &v), -r);
        if (!r && (v.sec != sc.tv_sec || v.nsec != sc.tv_nsec))
            xtest_fail(t, __FILE__, __LINE__, "clock %d: %ld.%09ld, the call says %ld.%09ld", id,
                       (long)v.sec, (long)v.nsec, (long)sc.tv_sec, (long)sc.tv_nsec);
    }
    vdso_timespec v = { -1, -1 };
    XT_EXPECT_EQ(t, clock_getres(0, &v), 0);
    XT_EXPECT(t, v.sec == 0 && v.nsec == (hrtimer_hres_active() ? 1 : 1000000));
    XT_EXPECT_EQ(t, clock_getres(1, nullptr), 0);
}

XTEST_SUITE(vdso_clocks, XTEST_CASE(vdso_follows_kernel_clocks));

// clock_gettime of the monotonic clock by system call and through the
// vDSO, from kernel mode; the loop around each is measured alone and
// taken off.
//
// Floor 185 for the system call: the null call's entry and exit from
// kernel mode (67), the dispatch on the
// clock id and its table entry (15), the clock's get hook called through
// the table into the monotonic clock's wrapper (10), the suspend check
// (3), the monotonic read under the time sequence count with the clock
// source's read hook and its time-base read (15), the 64-bit scaling and
// the normalisation (55), and the 8-byte copy out with its range check
// (20). The values kept across the counter read are saved registers, which
// price nothing.
//
// Floor 59 for the vDSO: the clock id tested (4), the data page found
// with the return address kept around it (8), the update count read and
// tested and the time base read twice (11), the ticks since the stamp
// scaled and added to the stamp (17), the count read again with the
// monotonic offset (5), the split into seconds and nanoseconds and the
// offset added and normalised (9), the two stores and the return (5); no
// system call.
static void vdso_bench_clock_gettime(xtest *t) {
    XT_ASSERT(t, vdso_setup() == 0);
    auto vdso_gettime = image_function<int (*)(int, vdso_timespec *)>("__kernel_clock_gettime");
    XT_ASSERT(t, vdso_gettime);
    const int rounds = 1000;
    static timespec ts;
    static vdso_timespec vts;
    auto sc_loop = [](bool call) {
        u64 t0 = get_tb();
        for (int i = 0; i < rounds; i++) {
            register unsigned long r0 asm("r0") = 246;
            register unsigned long r3 asm("r3") = 1;
            register unsigned long r4 asm("r4") = (unsigned long)&ts;
            if (call)
                asm volatile("sc"
                             : "+r"(r0), "+r"(r3), "+r"(r4)
                             :
                             : "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer",
                               "cr0", "lr", "memory");
            else
                asm volatile(""
                             : "+r"(r0), "+r"(r3), "+r"(r4)
                             :
                             : "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer",
                               "cr0", "lr", "memory");
        }
        return get_tb() - t0;
    };
    auto vdso_loop = [&](bool call) {
        u64 t0 = get_tb();
        for (int i = 0; i < rounds; i++) {
            if (call)
                vdso_gettime(1, &vts);
            else
                asm volatile("" ::: "memory");
        }
        return get_tb() - t0;
    };
    irq_off_guard g;
    sc_loop(true);
    u64 sc = sc_loop(true) - sc_loop(false);
    vdso_loop(true);
    u64 vd = vdso_loop(true) - vdso_loop(false);
    unsigned long sc_n = xtest_bench("clock_gettime(CLOCK_MONOTONIC), system call", sc, rounds, 185);
    unsigned long vd_n = xtest_bench("clock_gettime(CLOCK_MONOTONIC), vDSO", vd, rounds, 59);
    XT_EXPECT(t, ts.tv_sec > 0 || ts.tv_nsec > 0);
    XT_EXPECT(t, vd_n * 2 < sc_n);
}

XTEST_SUITE(vdso_bench, XTEST_CASE(vdso_bench_clock_gettime));
