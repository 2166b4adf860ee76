// The system page: its layout at boot, its read-only mapping at 0xbfffe000
// (stores fault, mprotect cannot add write, mremap cannot grow it), the
// task time slots, the exiting_bays bits, the sysctl copies, and the tick
// count advancing by 1000 a second.
#include <asm/setup.h>
#include <asm/time.h>
#include <xumel/errno.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/rwsem.h>
#include <xumel/string.h>
#include <xumel/syspage.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/proc_files.h>

#include <tests/kernel/kernel/task_fixture.h>

#include "mapping_check.h"
#include <arch/powerpc/kernel/idle_internal.h>

// The cases all work on the one live system page and check that its views agree: raw bytes, the
// fields of sys_page, a user mapping and the files under sys/vm. What one case writes there is
// still present for the next, so each sets or waits for its own starting state. The mapping case
// uses a throwaway address space, and the slot case throwaway threads, because a slot belongs to
// the thread that asked for it.
static const unsigned long P = PAGE_SIZE;

static const u8 *page_bytes() { return (const u8 *)sys_page; }

static void syspage_layout(xtest *t) {
    XT_ASSERT(t, sys_page);
    const u8 *b = page_bytes();
    const u8 magic[] = { 0x20, 0x08, 0x02, 0x14 };
    XT_EXPECT_EQ(t, memcmp(b, magic, 4), 0);
    XT_EXPECT_EQ(t, b[4], 0);
    // These bytes lie between the time-base frequency at byte 16 and the first task slot at byte
    // 36.
    for (int i = 20; i < 36; i++)
        XT_EXPECT_EQ(t, b[i], 0);
    XT_EXPECT_EQ(t, sys_page->timebase_hz, 400000000u);
    XT_EXPECT_EQ(t, sys_page->timebase_hz, timebase_freq);
    page *p = syspage_pages[0];
    XT_EXPECT(t, p == virt_to_page(sys_page) && syspage_pages[1] == nullptr);
    // The count is a lower bound because each user mapping adds a reference.
    XT_EXPECT(t, PageReserved(p) && page_count(p) >= 2);
}

// Mapped in a program image: readable, never writable, never growing.
static void syspage_mapping(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    {
        mm_switch_guard g(mm);
        {
            // The guard's scope ends before the accesses and system calls below, which take
            // mmap_sem themselves.
            rwsem_write_guard w(&current->addr_space->mmap_sem);
            mm_map_special_pages(current->addr_space, SYSPAGE_UADDR, PAGE_SIZE,
                                 SYSPAGE_MAP_FLAGS, syspage_pages);
        }
        vm_area_struct *vma = mm_find_vma_now(mm, SYSPAGE_UADDR);
        XT_ASSERT(t, vma && vma->start == SYSPAGE_UADDR && vma->end == SYSPAGE_UADDR + P);
        // With no MAPF_MAYWRITE, mprotect cannot grant write; MAPF_NOEXPAND makes the growing
        // mremap fail even though it may move the mapping.
        XT_EXPECT_EQ(t, vma->vm_flags,
                     MAPF_READ | MAPF_MAYREAD | MAPF_ALWAYSDUMP | MAPF_NOEXPAND);
        XT_EXPECT_EQ(t, peek(SYSPAGE_UADDR), SYSPAGE_MAGIC);
        XT_EXPECT_EQ(t, peek(SYSPAGE_UADDR + 16), 400000000u);
        XT_EXPECT_EQ(t, poke(SYSPAGE_UADDR + 8, 1), -EFAULT);
        XT_EXPECT_EQ(t, poke(SYSPAGE_UADDR + P - 4, 1), -EFAULT);
        XT_EXPECT_EQ(t, sys_mprotect(SYSPAGE_UADDR, P, PROT_READ | PROT_WRITE), -EACCES);
        XT_EXPECT_EQ(t, sys_mremap(SYSPAGE_UADDR, P, 2 * P, MREMAP_MAYMOVE, 0), -EFAULT);
        // Asking for read alone succeeds, so the refusal above came from the write right.
        XT_EXPECT_EQ(t, sys_mprotect(SYSPAGE_UADDR, P, PROT_READ), 0);
        {
            // A second mapping over the page is refused.
            rwsem_write_guard w(&mm->mmap_sem);
            XT_EXPECT_EQ(t, mm_map_special_pages(mm, SYSPAGE_UADDR, P, MAPF_READ | MAPF_MAYREAD,
                                                 syspage_pages),
                         -ENOMEM);
        }
        // Still one area: the refused calls neither split the mapping nor left a second one
        // behind.
        XT_EXPECT_EQ(t, mm_vma_count_now(mm), 1);
        XT_EXPECT_EQ(t, pte_pfn(mm_fixture_pte(mm, SYSPAGE_UADDR)), page_to_pfn(syspage_pages[0]));
    }
    // Sampled while the mapping still exists, so destroying the address space must drop exactly
    // one reference and leave the page's contents intact.
    int count = page_count(syspage_pages[0]);
    mm_fixture_destroy(mm);
    XT_EXPECT_EQ(t, page_count(syspage_pages[0]), count - 1);
    XT_EXPECT_EQ(t, sys_page->magic, SYSPAGE_MAGIC);
}

// Slot numbers start at 1, the array at 0; a task's syspage_slot of 0 means it has none.
static const syspage_task_times *slot(int n) { return &sys_page->task_times[n - 1]; }

// The lowest free slot goes first, at byte 12 * n + 24; a second request
// returns the same; with all taken there is none; freeing clears the whole
// slot, pid last.
static void syspage_slots(xtest *t) {
    XT_ASSERT(t, sys_page);
    run_in_thread([&] {
        int n = start_export_task_ustime();
        XT_ASSERT(t, n >= 1 && n <= SYSPAGE_SLOTS);
        // A pid of 0 marks a free slot, so every slot below the one handed out must be in use.
        for (int i = 1; i < n; i++)
            XT_EXPECT(t, slot(i)->pid != 0);
        const u8 *at = page_bytes() + 12 * n + 24;
        XT_EXPECT_EQ(t, at, (const u8 *)slot(n));
        XT_EXPECT_EQ(t, slot(n)->pid, current->pid);
        XT_EXPECT_EQ(t, start_export_task_ustime(), n); // and the duplicate message
        XT_EXPECT_EQ(t, current->syspage_slot, n);

        // Every other slot taken: another thread gets none.
        static int faked[SYSPAGE_SLOTS + 1];
        for (int i = 1; i <= SYSPAGE_SLOTS; i++) {
            // Only free slots get a made-up pid, and faked remembers which, so the cleanup never
            // clears a slot that a task really holds.
            faked[i] = !slot(i)->pid;
            if (faked[i])
                sys_page->task_times[i - 1].pid = 0x7fff0000 + i;
        }
        // This needs a second thread, since the current one would just get its own slot n back.
        run_in_thread([&] { XT_EXPECT_EQ(t, start_export_task_ustime(), -1); });
        for (int i = 1; i <= SYSPAGE_SLOTS; i++)
            if (faked[i])
                sys_page->task_times[i - 1].pid = 0;

        stop_export_task_ustime(current);
        XT_EXPECT_EQ(t, current->syspage_slot, 0);
        const u8 zero[12] = {};
        XT_EXPECT_EQ(t, memcmp(slot(n), zero, 12), 0);
        // The slot is left held on purpose, so that the thread's exit has one to free for the
        // count below.
        XT_EXPECT_EQ(t, start_export_task_ustime(), n); // the lowest free one again
    });
    // The thread's exit freed its slot.
    int free_slots = 0;
    for (int i = 1; i <= SYSPAGE_SLOTS; i++)
        free_slots += !slot(i)->pid;
    XT_EXPECT_EQ(t, free_slots, SYSPAGE_SLOTS);
}

static void syspage_exiting_bays(xtest *t) {
    XT_ASSERT(t, sys_page);
    struct step {
        u8 value, after;
    };
    // Bit 7 chooses between setting and clearing the bays named in the low bits, and only bits 0
    // and 1 are kept. The steps build on each other: from 1, 0x82 gives 3, 0x84 changes nothing,
    // 0x02 clears back to 1; 0xfd sets bit 0 alone, and 0x7d clears it.
    static const step steps[] = { { 0x81, 1 }, { 0x01, 0 }, { 0x81, 1 }, { 0x82, 3 },
                                  { 0x84, 3 }, { 0x02, 1 }, { 0xfd, 1 }, { 0x7d, 0 } };
    sys_page->exiting_bays = 0;
    for (const step &s : steps) {
        set_syspage_exiting_bays(s.value);
        if (sys_page->exiting_bays != s.after)
            xtest_fail(t, __FILE__, __LINE__, "0x%02x: bays %u, want %u", s.value,
                       sys_page->exiting_bays, s.after);
    }
}

// The keys through their files: the low byte of an integer, the whole
// 200-byte time-zone buffer, and the page's user address.
static void syspage_keys(xtest *t) {
    XT_ASSERT(t, sys_page);
    char text[64];
    XT_EXPECT_EQ(t, proc_write_text("sys/vm/syspage_log_level", "259\n"), 4);
    // 259 is 0x103: the kernel's integer keeps all of it, while the page's byte gets 3.
    XT_EXPECT_EQ(t, syspage_log_level, 259);
    XT_EXPECT_EQ(t, page_bytes()[5], 3);
    XT_EXPECT_EQ(t, proc_write_text("sys/vm/syspage_chassis_type", "0x1234"), 6);
    XT_EXPECT_EQ(t, page_bytes()[6], 0x34);
    XT_EXPECT_EQ(t, proc_read_text("sys/vm/syspage_chassis_type", text, sizeof(text)), 5);
    XT_EXPECT_STREQ(t, text, "4660\n");

    // With a 200-byte buffer this makes 210 letters, more than fit. The write still reports all
    // 210 taken, but only 199 are stored, in bytes 1560 to 1758, with the terminator at 1759; byte
    // 1760, just past the buffer, must stay 0.
    static char tz[SYSPAGE_TZ_LEN + 11];
    memset(tz, 'Z', sizeof(tz) - 1);
    tz[sizeof(tz) - 1] = '\0';
    XT_EXPECT_EQ(t, proc_write_text("sys/vm/syspage_tz_string", tz), (ssize_t)strlen(tz));
    const u8 *b = page_bytes();
    XT_EXPECT(t, b[1560] == 'Z' && b[1758] == 'Z' && b[1759] == 0 && b[1760] == 0);
    // The newline counts as written but is not stored, so the terminator lands at 1560 + 7 = 1567.
    XT_EXPECT_EQ(t, proc_write_text("sys/vm/syspage_tz_string", "EST5EDT\n"), 8);
    XT_EXPECT(t, !strcmp(sys_page->tz_string, "EST5EDT") && b[1567] == 0);

    XT_EXPECT_EQ(t, proc_read_text("sys/vm/syspage_uaddr", text, sizeof(text)), 14);
    // The address prints as a signed integer: 0xbfffe000 is 3221217280, less 2^32 gives
    // -1073750016.
    XT_EXPECT_STREQ(t, text, "0\t-1073750016\n");
    XT_EXPECT_EQ(t, proc_write_text("sys/vm/syspage_log_level", "0"), 1);
    XT_EXPECT_EQ(t, proc_write_text("sys/vm/syspage_chassis_type", "0"), 1);
}

static u64 page_uptime() {
    volatile u32 *w = sys_page->uptime_ticks;
    u32 hi, lo;
    // The count is two words, high first, so a carry between the reads could pair an old high word
    // with a new low one; the loop repeats until the high word holds still.
    do {
        hi = w[0];
        lo = w[1];
    } while (hi != w[0]);
    return (u64)hi << 32 | lo;
}

// The count is the ticks since boot and grows by 1000 a second of time base.
static void syspage_uptime(xtest *t) {
    XT_ASSERT(t, sys_page);
    // The tick must be able to interrupt, or jiffies_64 would stand still.
    local_irq_enable();
    // Two seconds of time base bound both waits together, so a stopped tick fails the checks
    // instead of hanging the test.
    u64 limit = get_tb() + 2ULL * timebase_freq;
    // Waiting for the next tick first puts both samples just after a tick, which leaves time to
    // read the count and jiffies_64 within the same one.
    u64 j0 = jiffies_64 + 1;
    while (jiffies_64 < j0 && get_tb() < limit)
        e500_idle_wait();
    u64 up0 = page_uptime(), tb0 = get_tb();
    XT_EXPECT_EQ(t, up0, jiffies_64 - SYSPAGE_JIFFIES_BASE);
    while (jiffies_64 < j0 + 1000 && get_tb() < limit)
        e500_idle_wait();
    u64 up1 = page_uptime(), tb1 = get_tb();
    local_irq_disable();
    XT_EXPECT_EQ(t, up1 - up0, 1000ULL);
    // The difference is signed because the second sample may come early or late; the tolerance is
    // a thousandth of a second, 400000 time-base units at 400 MHz, or one tick.
    s64 dtb = (s64)(tb1 - tb0) - (s64)timebase_freq;
    XT_EXPECT(t, dtb > -(s64)timebase_freq / 1000 && dtb < (s64)timebase_freq / 1000);
}

XTEST_SUITE(mm_syspage, XTEST_CASE(syspage_layout), XTEST_CASE(syspage_mapping),
            XTEST_CASE(syspage_slots), XTEST_CASE(syspage_exiting_bays), XTEST_CASE(syspage_keys),
            XTEST_CASE(syspage_uptime));
