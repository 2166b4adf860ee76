// Benchmarks of reading the clocks from user space, in instructions under
// -icount ("bench: PATH: N instructions, floor F"): clock_gettime by system
// call and through the vDSO, which serves the real-time and monotonic
// clocks from the data page without entering the kernel.
#include <xtest.h>

#include <elf.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct ts32 { int sec, nsec; };

typedef int (*vdso_clock_fn)(int clock, struct ts32 *ts);

// A function of the vDSO by its dynamic symbol, or NULL.
static void *vdso_lookup(const char *name) {
    const uint8_t *base = (const uint8_t *)getauxval(AT_SYSINFO_EHDR);
    if (!base)
        return NULL;
    const Elf32_Ehdr *eh = (const Elf32_Ehdr *)base;
    const Elf32_Phdr *ph = (const Elf32_Phdr *)(base + eh->e_phoff);
    uint32_t load = 0;
    for (int i = 0; i < eh->e_phnum; i++)
        if (ph[i].p_type == PT_LOAD) {
            load = ph[i].p_vaddr;
            break;
        }
    const Elf32_Shdr *sh = (const Elf32_Shdr *)(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type != SHT_DYNSYM)
            continue;
        const Elf32_Sym *sym = (const Elf32_Sym *)(base + sh[i].sh_offset);
        const char *str = (const char *)(base + sh[sh[i].sh_link].sh_offset);
        for (uint32_t k = 0; k < sh[i].sh_size / sizeof(*sym); k++)
            if (sym[k].st_shndx != SHN_UNDEF && !strcmp(str + sym[k].st_name, name))
                return (void *)(base + sym[k].st_value - load);
    }
    return NULL;
}

static long raw_clock_gettime(int clock, struct ts32 *ts) {
    register long r0 asm("r0") = SYS_clock_gettime32;
    register long r3 asm("r3") = clock;
    register long r4 asm("r4") = (long)ts;
    asm volatile("sc"
                 : "+r"(r0), "+r"(r3), "+r"(r4)
                 :
                 : "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer", "cr0",
                   "memory");
    return r3;
}

static long long ns_of(const struct ts32 *ts) {
    return ts->sec * 1000000000LL + ts->nsec;
}

// The vDSO's readings agree with the kernel's for both clocks;
// other clocks fall through to the call.
static void vdso_readings(struct xtest *t) {
    vdso_clock_fn fn = (vdso_clock_fn)vdso_lookup("__kernel_clock_gettime");
    XT_ASSERT(t, fn != NULL);
    static const int clocks[] = { CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW };
    for (unsigned i = 0; i < sizeof(clocks) / sizeof(clocks[0]); i++) {
        struct ts32 a, b, c;
        XT_EXPECT_EQ(t, raw_clock_gettime(clocks[i], &a), 0);
        XT_EXPECT_EQ(t, fn(clocks[i], &b), 0);
        XT_EXPECT_EQ(t, raw_clock_gettime(clocks[i], &c), 0);
        XT_EXPECT(t, b.nsec >= 0 && b.nsec < 1000000000);
        // The data page counts in units of 2^-20 s: the vDSO may read up
        // to two of them behind the kernel's clock, never more.
        if (ns_of(&b) < ns_of(&a) - 2000 || ns_of(&b) > ns_of(&c))
            XT_FAIL(t, "clock %d: %d.%09d, vDSO %d.%09d, then %d.%09d", clocks[i], a.sec, a.nsec,
                    b.sec, b.nsec, c.sec, c.nsec);
        XT_EXPECT(t, ns_of(&c) - ns_of(&a) < 1000000);
    }
}

static void bench_clock_gettime(struct xtest *t) {
    vdso_clock_fn fn = (vdso_clock_fn)vdso_lookup("__kernel_clock_gettime");
    XT_ASSERT(t, fn != NULL);
    const int rounds = 2000;
    struct ts32 ts;
    // Idle first, so that the frees left behind by the processes before
    // this one run now and not inside the measured loops.
    usleep(50000);
    for (int i = 0; i < 100; i++)
        raw_clock_gettime(CLOCK_MONOTONIC, &ts), fn(CLOCK_MONOTONIC, &ts);
    uint64_t t0 = xtest_tb();
    for (int i = 0; i < rounds; i++)
        raw_clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t by_call = xtest_tb() - t0;
    t0 = xtest_tb();
    for (int i = 0; i < rounds; i++)
        fn(CLOCK_MONOTONIC, &ts);
    uint64_t by_vdso = xtest_tb() - t0;
    // No system call: below half the call's own cost, which a reading
    // that entered the kernel would exceed.
    XT_EXPECT(t, by_vdso * 2 < by_call);
    // Floor 182 for the call: the in-kernel benchmark's without the stack
    // pointer's test against the kernel-stack limit, which a call from user
    // mode does not make (185 - 3 = 182).
    //
    // Floor 65 for the vDSO: the in-kernel benchmark's (59) and the loop,
    // which is not taken off here: the count, the arguments and the call
    // through the pointer (6).
    xtest_bench("clock_gettime, system call", by_call, rounds, 182);
    xtest_bench("clock_gettime, vDSO", by_vdso, rounds, 65);
}

XTEST_SUITE(time_bench, XTEST_CASE(vdso_readings), XTEST_CASE(bench_clock_gettime));
