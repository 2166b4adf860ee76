// Start-up checks: processor identification, the kernel mapping and the
// exception-vector set-up that the entry code leaves behind, and the machine
// description chosen for the board.
#include <arch/powerpc/kernel/setup_internal.h>
#include <arch/powerpc/mm/mmu_internal.h>
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <tests/kernel/arch/powerpc/mm/tlb_probe.h>
#include <xumel/kernel.h>
#include <xumel/mm_types.h>
#include <xumel/sched.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/log_text.h>
#include <arch/powerpc/kernel/cputable_internal.h>
#include <arch/powerpc/kernel/idle_internal.h>


static void boot_identifies_e500v2(xtest *t) {
    XT_EXPECT_EQ(t, mfspr(SPRN_PVR) & 0xffff0000, 0x80210000ul);
    XT_ASSERT(t, cur_cpu_spec == &cpu_description_current);
    XT_EXPECT_STREQ(t, cur_cpu_spec->cpu_name, "e500v2");
    XT_EXPECT_EQ(t, cur_cpu_spec->mmu_features, 0x00020010u);
    XT_EXPECT_STREQ(t, cpu_base_platform, "ppc8548");
}

// cpu_identify against the table, restoring the running core's entry after.
static void boot_cpu_identify_table(xtest *t) {
    static const struct {
        unsigned long pvr;
        const char *name;
        u32 pmcs;
    } cases[] = {
        { 0x80200010, "e500", 4 },
        { 0x80211051, "e500v2", 4 },
        { 0x80230020, "e500mc", 4 },
        { 0x12345678, "(generic E500 PPC)", 4 }, // keeps the earlier counters
    };
    unsigned long ivor15 = mfspr(SPRN_IVOR15);
    for (auto &c : cases) {
        const cpu_description *e = cpu_identify(0, c.pvr);
        XT_EXPECT_STREQ(t, e->cpu_name, c.name);
        XT_EXPECT_STREQ(t, cur_cpu_spec->cpu_name, c.name);
        XT_EXPECT_EQ(t, cur_cpu_spec->num_pmcs, c.pmcs);
    }
    // The generic entry after a real one kept the profiler name.
    XT_EXPECT_STREQ(t, cur_cpu_spec->oprofile_cpu_type, "ppc/e500");
    XT_EXPECT_EQ(t, cpu_description_table[3].num_pmcs, 0u);
    cpu_identify(0, mfspr(SPRN_PVR));
    XT_EXPECT_EQ(t, mfspr(SPRN_IVOR15), ivor15);
    XT_EXPECT_STREQ(t, cur_cpu_spec->cpu_name, "e500v2");
    XT_EXPECT_STREQ(t, cpu_base_platform, "ppc8548");
}



// The start-up entry is replaced by the low-memory entries from index 0 on;
// they still map 0xc0000000 to physical 0 for the supervisor only.
static void boot_kernel_mapping(xtest *t) {
    tlb1_entry e = tlb1_read(0);
    XT_EXPECT_EQ(t, e.mas1 & (MAS1_VALID | MAS1_IPROT | MAS1_TS | 0x00ff0000),
                 MAS1_VALID | MAS1_IPROT);
    XT_EXPECT(t, ((e.mas1 & MAS1_TSIZE_MASK) >> 8) >= BOOK3E_PAGESZ_256M);
    XT_EXPECT_EQ(t, e.mas2, 0xc0000000u);
    XT_EXPECT_EQ(t, e.mas3 & 0xfffff03f, 0x00000015u);
    XT_EXPECT_EQ(t, tlb1_entry_count, 16u);
    // Nothing of the loader's or the temporary mapping survives; beyond the
    // low-memory entries the only one is the SoC register window at the end.
    for (u32 i = cam_index; i < tlb1_entry_count - 1; i++)
        XT_EXPECT_EQ(t, tlb1_read(i).mas1 & MAS1_VALID, 0u);
    // The mapping covers the last word of RAM (256 MB on the test board).
    volatile u32 *last = (volatile u32 *)(0xc0000000 + 0x0ffffffc);
    u32 saved = *last;
    *last = 0x5a5aa5a5;
    XT_EXPECT_EQ(t, *last, 0x5a5aa5a5u);
    *last = saved;
    XT_EXPECT_EQ(t, mfmsr() & (MSR_IS | MSR_DS | MSR_PR), 0ul);
}

static void boot_vectors(xtest *t) {
    static const struct {
        int spr;
        unsigned long off;
    } ivors[] = {
        { SPRN_IVOR0, 0x480 }, { SPRN_IVOR1, 0x580 }, { SPRN_IVOR2, 0x680 },
        { SPRN_IVOR3, 0x760 }, { SPRN_IVOR4, 0x820 }, { SPRN_IVOR5, 0x8e0 },
        { SPRN_IVOR6, 0x9a0 }, { SPRN_IVOR7, 0xa60 }, { SPRN_IVOR8, 0xb20 },
        { SPRN_IVOR9, 0xbe0 }, { SPRN_IVOR10, 0xca0 }, { SPRN_IVOR11, 0xd60 },
        { SPRN_IVOR12, 0xe20 }, { SPRN_IVOR13, 0xf20 }, { SPRN_IVOR14, 0xfc0 },
        { SPRN_IVOR15, 0x16a0 }, { SPRN_IVOR32, 0x1060 }, { SPRN_IVOR33, 0x1120 },
        { SPRN_IVOR34, 0x11e0 }, { SPRN_IVOR35, 0x12a0 },
    };
    unsigned long got[ARRAY_SIZE(ivors)];
    // mfspr needs the register number in the instruction.
#define READ_IVOR(i, n) got[i] = mfspr(n)
    READ_IVOR(0, SPRN_IVOR0); READ_IVOR(1, SPRN_IVOR1); READ_IVOR(2, SPRN_IVOR2);
    READ_IVOR(3, SPRN_IVOR3); READ_IVOR(4, SPRN_IVOR4); READ_IVOR(5, SPRN_IVOR5);
    READ_IVOR(6, SPRN_IVOR6); READ_IVOR(7, SPRN_IVOR7); READ_IVOR(8, SPRN_IVOR8);
    READ_IVOR(9, SPRN_IVOR9); READ_IVOR(10, SPRN_IVOR10); READ_IVOR(11, SPRN_IVOR11);
    READ_IVOR(12, SPRN_IVOR12); READ_IVOR(13, SPRN_IVOR13); READ_IVOR(14, SPRN_IVOR14);
    READ_IVOR(15, SPRN_IVOR15); READ_IVOR(16, SPRN_IVOR32); READ_IVOR(17, SPRN_IVOR33);
    READ_IVOR(18, SPRN_IVOR34); READ_IVOR(19, SPRN_IVOR35);
#undef READ_IVOR
    for (unsigned i = 0; i < ARRAY_SIZE(ivors); i++)
        if (got[i] != ivors[i].off)
            xtest_fail(t, __FILE__, __LINE__, "IVOR for spr %d is 0x%lx, want 0x%lx",
                       ivors[i].spr, got[i], ivors[i].off);
    XT_EXPECT_EQ(t, mfspr(SPRN_IVPR), 0xc0000000ul);
    XT_EXPECT_EQ(t, mfspr(SPRN_MAS4), 0x100ul);
    XT_EXPECT_EQ(t, mfspr(SPRN_DBCR0), 0x40000000ul);
    // The runner borrows the address space it found: its context is loaded.
    mm_struct *mm = current->active_addr_space;
    XT_EXPECT_EQ(t, mfspr(SPRN_PID), mm == &kernel_mm ? 0ul : (unsigned long)mm->context.id);
}

static void boot_debugger_record(xtest *t) {
    XT_EXPECT_EQ(t, *(u32 *)0xc0000000, (u32)(unsigned long)debugger_pgdir_record);
    XT_EXPECT_EQ(t, debugger_pgdir_record[0], (u32)(unsigned long)swapper_pg_dir);
    XT_EXPECT_EQ(t, debugger_pgdir_record[1], 0u);
}

static void boot_machine_description(xtest *t) {
    XT_EXPECT_STREQ(t, ppc_md.name, "MPC85xx ADS");
    XT_ASSERT(t, machine_id != nullptr);
    XT_EXPECT_STREQ(t, machine_id->name, "MPC85xx ADS");
    XT_EXPECT(t, ppc_md.power_save == e500_idle_wait);
    XT_EXPECT(t, ppc_md.probe && ppc_md.probe() == 1);
    // The choice was logged before any console existed: look in the ring.
    XT_EXPECT(t, log_contains("<6>Using MPC85xx ADS machine description\n"));
}

XTEST_SUITE(boot,
            XTEST_CASE(boot_identifies_e500v2),
            XTEST_CASE(boot_cpu_identify_table),
            XTEST_CASE(boot_kernel_mapping),
            XTEST_CASE(boot_vectors),
            XTEST_CASE(boot_debugger_record),
            XTEST_CASE(boot_machine_description));
