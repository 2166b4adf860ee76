// The high-memory mappings on a board with high memory: persistent window
// slots shared per page, the accounting cap and the waits for slots (with
// kernel threads), raw mappings of any frame, the batched flush, and the
// atomic slots; zeroed high pages from the allocator.
#include <asm/code-patching.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <mm/highmem_internal.h>
#include <xumel/err.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/irqflags.h>
#include <xumel/kthread.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <tests/kernel/framework/xtest.h>

static int slot_count(const void *va) {
    return pkmap_slots[pkmap_slot_of((unsigned long)va)].count.counter;
}
static bool in_window(const void *va) {
    unsigned long a = (unsigned long)va;
    return a >= PKMAP_BASE && a < PKMAP_END;
}

// Pages of the high zone, given back on scope exit. With unmapped, only
// pages that no window slot remembers (freed pages keep their slot until
// it is reused); the others are held aside meanwhile.
struct high_pages {
    static const unsigned aside_max = 2 * LAST_PKMAP;
    page **pg, **aside;
    unsigned n = 0, n_aside = 0;
    explicit high_pages(unsigned want, bool unmapped = false) {
        pg = (page **)__kmalloc(want * sizeof(page *), GFP_KERNEL);
        aside = (page **)__kmalloc(aside_max * sizeof(page *), GFP_KERNEL);
        while (pg && aside && n < want) {
            page *p = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
            if (!p)
                break;
            if (!PageHighMem(p) || (unmapped && page_address(p) && n_aside == aside_max)) {
                __free_page(p);
                break;
            }
            if (unmapped && page_address(p))
                aside[n_aside++] = p;
            else
                pg[n++] = p;
        }
    }
    ~high_pages() {
        for (unsigned i = 0; i < n; i++)
            __free_page(pg[i]);
        for (unsigned i = 0; i < n_aside; i++)
            __free_page(aside[i]);
        kfree(pg);
        kfree(aside);
    }
};

// The boot task is the idle one: schedule comes back to it only once every
// other task sleeps or has ended.
static void run_others(void) {
    unsigned long flags;
    local_irq_save(flags);
    schedule();
    local_irq_restore(flags);
}

// A thread that maps one page persistently, notes the address, waits to be
// told to unmap, unmaps and ends.
struct mapper {
    page *pg;
    void *virt;
    volatile int mapped, release;
    task_struct *task;
};

static int mapper_main(void *arg) {
    mapper *m = (mapper *)arg;
    m->virt = kmap_high(m->pg);
    m->mapped = 1;
    while (!m->release) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!m->release)
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    kunmap_high(m->pg);
    return 0;
}

static bool mapper_start(mapper *m, page *p) {
    *m = {};
    m->pg = p;
    m->task = kthread_create(mapper_main, m, "kmap-test");
    if (IS_ERR(m->task))
        return false;
    get_task_struct(m->task); // it ends on its own
    wake_up_process(m->task);
    run_others();
    return true;
}

// The thread runs to its end before the stop, which then need not wait:
// the boot task must not sleep.
static void mapper_finish(mapper *m) {
    m->release = 1;
    wake_up_process(m->task);
    run_others();
    kthread_stop(m->task);
    put_task_struct(m->task);
}

// The same page twice: one slot, two uses, two unmaps; the slot keeps its
// address (count 1) until reused, and the accounting comes back to where it
// started.
static void kmap_high_shared(xtest *t) {
    high_pages hp(2);
    XT_ASSERT(t, hp.n == 2);
    page *p = hp.pg[0];
    int users = pkmap_user_count.counter, free_slots = pkmap_free_count.counter;

    void *a = kmap_high(p);
    void *b = kmap_high(p);
    XT_EXPECT(t, a == b);
    XT_EXPECT(t, in_window(a));
    XT_EXPECT(t, page_address(p) == a);
    XT_EXPECT_EQ(t, slot_count(a), 3);
    XT_EXPECT_EQ(t, pkmap_user_count.counter, users + 2);
    XT_EXPECT_EQ(t, pkmap_free_count.counter, free_slots - 1);

    // The window maps the frame: what goes in through it comes out through
    // an atomic slot of the same page.
    memset(a, 0x5a, PAGE_SIZE);
    u8 *at = (u8 *)kmap_atomic(p, km_user0);
    XT_EXPECT(t, at[0] == 0x5a && at[PAGE_SIZE - 1] == 0x5a);
    kunmap_atomic(at, km_user0);

    // kmap is kmap_high for high pages.
    void *c = kmap(p);
    XT_EXPECT(t, c == a);
    kunmap(p);

    kunmap_high(p);
    XT_EXPECT_EQ(t, slot_count(a), 2);
    XT_EXPECT(t, page_address(p) == a);
    kunmap_high(p);
    XT_EXPECT_EQ(t, slot_count(a), 1);
    XT_EXPECT_EQ(t, pkmap_user_count.counter, users);
    XT_EXPECT_EQ(t, pkmap_free_count.counter, free_slots);
    XT_EXPECT(t, !(current->flags & task_flag_kmap));

    // Mapped again before its slot is reused: the same address, and the
    // slot leaves the free count while it has a user.
    void *d = kmap_high(p);
    XT_EXPECT(t, d == a);
    XT_EXPECT_EQ(t, pkmap_free_count.counter, free_slots - 1);
    kunmap_high(p);
    XT_EXPECT_EQ(t, pkmap_free_count.counter, free_slots);

    // A second page gets a slot of its own.
    void *e = kmap_high(hp.pg[1]);
    XT_EXPECT(t, in_window(e) && e != a);
    kunmap_high(hp.pg[1]);
}

// A task holding one mapping gets its second free of charge even at the
// cap; a task's first mapping at the cap waits until a release makes room.
static void kmap_accounting_cap(xtest *t) {
    high_pages hp(3);
    XT_ASSERT(t, hp.n == 3);
    int users = pkmap_user_count.counter;

    void *a = kmap_high(hp.pg[0]);
    XT_EXPECT_EQ(t, pkmap_user_count.counter, users + 2);
    XT_EXPECT(t, current->flags & task_flag_kmap);
    // Others fill the pool's accounting up to the cap.
    int pad = 497 - pkmap_user_count.counter;
    __atomic_add_fetch(&pkmap_user_count.counter, pad, __ATOMIC_SEQ_CST);

    void *b = kmap_high(hp.pg[1]);
    XT_EXPECT(t, in_window(b) && b != a);
    XT_EXPECT_EQ(t, pkmap_user_count.counter, 497);

    mapper m;
    XT_ASSERT(t, mapper_start(&m, hp.pg[2]));
    XT_EXPECT(t, !m.mapped); // waiting for accounting room

    kunmap_high(hp.pg[1]);
    XT_EXPECT_EQ(t, pkmap_user_count.counter, 496);
    run_others();
    XT_EXPECT(t, !m.mapped); // 496 + 2 is still above the cap
    kunmap_high(hp.pg[0]);
    run_others();
    XT_EXPECT(t, m.mapped);
    XT_EXPECT(t, in_window(m.virt) && page_address(hp.pg[2]) == m.virt);
    XT_EXPECT_EQ(t, pkmap_user_count.counter, 497);

    mapper_finish(&m);
    __atomic_add_fetch(&pkmap_user_count.counter, -pad, __ATOMIC_SEQ_CST);
    XT_EXPECT_EQ(t, pkmap_user_count.counter, users);
}

// A mapping is given back as it was taken: one taken in process context
// and released with bottom halves off, or the other way round, leaves the
// count and the task's flag where they were.
static void kmap_accounting_across_bh(xtest *t) {
    high_pages hp(1);
    XT_ASSERT(t, hp.n == 1);
    int users = pkmap_user_count.counter;
    for (int bh_at_map = 0; bh_at_map < 2; bh_at_map++) {
        for (int round = 0; round < 3; round++) {
            if (bh_at_map)
                local_bh_disable();
            void *v = kmap_high(hp.pg[0]);
            if (bh_at_map)
                local_bh_enable();
            XT_EXPECT(t, in_window(v));
            if (!bh_at_map)
                local_bh_disable();
            kunmap_high(hp.pg[0]);
            if (!bh_at_map)
                local_bh_enable();
        }
        if (pkmap_user_count.counter != users || (current->flags & task_flag_kmap))
            xtest_fail(t, __FILE__, __LINE__, "bottom halves off at %s: count %d (was %d), flag %d",
                       bh_at_map ? "map" : "unmap", pkmap_user_count.counter, users,
                       !!(current->flags & task_flag_kmap));
        pkmap_user_count.counter = users;
        current->flags &= ~task_flag_kmap;
    }
}

// With every slot in use a further mapping sleeps; a release lets it take
// that very slot, whose old page loses its address.
static void kmap_high_waits_for_slot(xtest *t) {
    high_pages hp(LAST_PKMAP + 1);
    XT_ASSERT(t, hp.n == LAST_PKMAP + 1);
    static void *virt[LAST_PKMAP];
    // Room in the accounting for one task to hold the whole window.
    const int room = 2 * LAST_PKMAP;
    __atomic_add_fetch(&pkmap_user_count.counter, -room, __ATOMIC_SEQ_CST);
    for (unsigned i = 0; i < LAST_PKMAP; i++)
        virt[i] = kmap_high(hp.pg[i]);
    XT_EXPECT_EQ(t, pkmap_free_count.counter, 0);
    bool distinct = true;
    for (unsigned i = 0; i < LAST_PKMAP; i++)
        distinct &= slot_count(virt[i]) == 2;
    XT_EXPECT(t, distinct);

    mapper m;
    XT_ASSERT(t, mapper_start(&m, hp.pg[LAST_PKMAP]));
    XT_EXPECT(t, !m.mapped);
    kunmap_high(hp.pg[100]);
    run_others();
    XT_EXPECT(t, m.mapped);
    XT_EXPECT(t, m.virt == virt[100]);
    XT_EXPECT(t, page_address(hp.pg[100]) == nullptr);
    XT_EXPECT(t, page_address(hp.pg[LAST_PKMAP]) == virt[100]);
    // The frame behind the reused slot is the new page's.
    u8 *at = (u8 *)kmap_atomic(hp.pg[LAST_PKMAP], km_user1);
    at[7] = 0xa7;
    kunmap_atomic(at, km_user1);
    XT_EXPECT(t, ((volatile u8 *)m.virt)[7] == 0xa7);
    mapper_finish(&m);

    for (unsigned i = 0; i < LAST_PKMAP; i++)
        if (i != 100)
            kunmap_high(hp.pg[i]);
    __atomic_add_fetch(&pkmap_user_count.counter, room, __ATOMIC_SEQ_CST);
    XT_EXPECT_EQ(t, pkmap_free_count.counter, (int)LAST_PKMAP);
}

// Reusing a slot whose old entry may still be in the TLB flushes once for
// it and the next 31 such slots; slots past those keep their pages.
static void pkmap_flush_batch(xtest *t) {
    high_pages hp(41, true);
    XT_ASSERT(t, hp.n == 41);
    void *virt[40];
    for (unsigned i = 0; i < 40; i++)
        virt[i] = kmap_high(hp.pg[i]);
    for (unsigned i = 0; i < 40; i++)
        kunmap_high(hp.pg[i]);
    unsigned first = pkmap_slot_of((unsigned long)virt[0]);
    bool consecutive = true;
    for (unsigned i = 0; i < 40; i++)
        consecutive &= pkmap_slot_of((unsigned long)virt[i]) == ((first + i) & (LAST_PKMAP - 1));
    XT_ASSERT(t, consecutive);

    // The hand points just before the first of them.
    pkmap_cursor.counter = (int)first - 1;
    int free_slots = pkmap_free_count.counter;
    void *v = kmap_high(hp.pg[40]);
    XT_EXPECT(t, v == virt[0]);
    XT_EXPECT(t, page_address(hp.pg[0]) == nullptr);
    unsigned dropped = 0, kept = 0;
    for (unsigned i = 1; i < 40; i++) {
        unsigned slot = pkmap_slot_of((unsigned long)virt[i]);
        bool cleared = page_address(hp.pg[i]) == nullptr && pte_none(pkmap_table[slot]);
        if (cleared)
            dropped++;
        else if (page_address(hp.pg[i]) == virt[i])
            kept++;
        XT_EXPECT_EQ(t, pkmap_slots[slot].count.counter, 1);
    }
    XT_EXPECT_EQ(t, dropped, 31u);
    XT_EXPECT_EQ(t, kept, 8u);
    XT_EXPECT(t, page_address(hp.pg[31]) == nullptr && page_address(hp.pg[32]) == virt[32]);
    XT_EXPECT_EQ(t, pkmap_free_count.counter, free_slots - 1);
    kunmap_high(hp.pg[40]);

    // Slots cleared by the batch are taken again at once.
    pkmap_cursor.counter = (int)first;
    void *w = kmap_high(hp.pg[5]);
    XT_EXPECT(t, w == virt[1]);
    kunmap_high(hp.pg[5]);
}

// Raw mappings: any frame with any protection. Only high pages with the
// standard protection enter the address table.
static void kmap_pfn_prot_raw(xtest *t) {
    high_pages hp(1);
    XT_ASSERT(t, hp.n == 1);
    page *p = hp.pg[0];
    unsigned long pfn = page_to_pfn(p);
    int users = pkmap_user_count.counter;

    // The standard protection on a high page is the shared mapping.
    void *std = kmap_pfn_prot(pfn, kmap_prot);
    void *again = kmap_high(p);
    XT_EXPECT(t, std == again && page_address(p) == std);
    kunmap_high(p);
    kunmap_by_address(std);
    XT_EXPECT_EQ(t, slot_count(std), 1);

    struct {
        unsigned long pfn;
        u32 prot;
        page *owner; // whose page_address must not change
    } cases[] = {
        { pfn, PAGE_KERNEL_NOCACHE, p },
        { max_mapnr + 16, PAGE_KERNEL_NOCACHE, nullptr }, // no page record at all
        { page_to_pfn(virt_to_page(empty_zero_page)), kmap_prot, virt_to_page(empty_zero_page) },
    };
    for (auto &c : cases) {
        void *before = c.owner ? page_address(c.owner) : nullptr;
        void *v = kmap_pfn_prot(c.pfn, c.prot);
        unsigned slot = pkmap_slot_of((unsigned long)v);
        XT_EXPECT(t, in_window(v));
        XT_EXPECT_EQ(t, pkmap_slots[slot].raw, 1u);
        XT_EXPECT_EQ(t, pte_low(pkmap_table[slot]) & 0xffffffu, c.prot);
        XT_EXPECT_EQ(t, pte_pfn(pkmap_table[slot]), c.pfn);
        if (c.owner)
            XT_EXPECT(t, page_address(c.owner) == before);
        kunmap_by_address(v);
        XT_EXPECT_EQ(t, pkmap_slots[slot].count.counter, 1);
    }

    // The uncached slot reads the frame: what the cached one wrote back.
    u8 *at = (u8 *)kmap_atomic(p, km_user0);
    at[9] = 0x39;
    __flush_icache_range((unsigned long)at, (unsigned long)at + PAGE_SIZE);
    kunmap_atomic(at, km_user0);
    volatile u8 *raw = (volatile u8 *)kmap_pfn_prot(pfn, PAGE_KERNEL_NOCACHE);
    XT_EXPECT_EQ(t, raw[9], 0x39);
    kunmap_by_address((const void *)raw);

    // Addresses outside the window are no slot's.
    int free_slots = pkmap_free_count.counter;
    kunmap_by_address(empty_zero_page);
    kunmap_by_address((void *)(PKMAP_END + 0x1000));
    XT_EXPECT_EQ(t, pkmap_free_count.counter, free_slots);
    XT_EXPECT_EQ(t, pkmap_user_count.counter, users);
}

// Atomic slots: type t at 0xffffe000 - t pages, rewritten on each use, with
// page faults off until the unmap.
static void kmap_atomic_slots(xtest *t) {
    high_pages hp(2);
    XT_ASSERT(t, hp.n == 2);
    static const unsigned types[] = { 0, km_user0, km_user1, km_pte0, km_pte1, km_icache };
    for (unsigned type : types) {
        for (unsigned i = 0; i < 2; i++) {
            u32 *v = (u32 *)kmap_atomic(hp.pg[i], type);
            XT_EXPECT_EQ(t, (unsigned long)v, 0xffffe000ul - type * 4096ul);
            v[1] = 0xc0de0000 + type * 2 + i;
            kunmap_atomic(v, type);
        }
        // The second page did not land in the first: the old translation
        // was dropped when the slot changed page.
        for (unsigned i = 0; i < 2; i++) {
            u32 *k = (u32 *)kmap_high(hp.pg[i]);
            XT_EXPECT_EQ(t, k[1], 0xc0de0000 + type * 2 + i);
            kunmap_high(hp.pg[i]);
        }
    }

    int before = current->pagefault_disabled;
    void *v = kmap_atomic(hp.pg[0], km_user0);
    XT_EXPECT_EQ(t, current->pagefault_disabled, before + 1);
    void *w = kmap_atomic(hp.pg[1], km_user1);
    XT_EXPECT_EQ(t, current->pagefault_disabled, before + 2);
    kunmap_atomic(w, km_user1);
    kunmap_atomic(v, km_user0);
    XT_EXPECT_EQ(t, current->pagefault_disabled, before);
}

// Zeroed requests are cleared through the atomic slot, single pages and
// blocks alike.
static void zeroed_high_alloc(xtest *t) {
    static const unsigned orders[] = { 0, 2 };
    for (unsigned order : orders) {
        // Dirty a block, free it, then ask for a zeroed one until a high
        // block comes back (the one just freed comes first).
        page *p = alloc_pages(GFP_KERNEL | __GFP_HIGHMEM, order);
        XT_ASSERT(t, p && PageHighMem(p));
        for (unsigned i = 0; i < (1u << order); i++) {
            void *v = kmap_atomic(&p[i], km_user0);
            memset(v, 0xee, PAGE_SIZE);
            kunmap_atomic(v, km_user0);
        }
        __free_pages(p, order);

        p = alloc_pages(GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, order);
        XT_ASSERT(t, p && PageHighMem(p));
        bool zero = true;
        for (unsigned i = 0; i < (1u << order); i++) {
            const u32 *v = (const u32 *)kmap_high(&p[i]);
            for (unsigned w = 0; w < PAGE_SIZE / 4; w++)
                zero &= v[w] == 0;
            kunmap_high(&p[i]);
        }
        XT_EXPECT(t, zero);
        __free_pages(p, order);
    }
    // Free high pages are those of the high zone.
    XT_EXPECT_EQ(t, highmem_free_pages(),
                 (unsigned long)zone_page_state(&contig_page_data.node_zones[zone_type_highmem],
                                                vm_nr_free_pages));
    XT_EXPECT(t, highmem_free_pages() > 0 && highmem_free_pages() <= totalhigh_pages);
}

XTEST_SUITE_BOOT(highmem, XTEST_CASE(kmap_high_shared), XTEST_CASE(kmap_accounting_cap),
            XTEST_CASE(kmap_accounting_across_bh),
            XTEST_CASE(kmap_high_waits_for_slot), XTEST_CASE(pkmap_flush_batch),
            XTEST_CASE(kmap_pfn_prot_raw), XTEST_CASE(kmap_atomic_slots),
            XTEST_CASE(zeroed_high_alloc));

// Unmapping a page that has no slot is a kernel bug: the run ends here.
static void kunmap_unmapped(xtest *t) {
    printk("xtest: unmapping a page without a slot\n");
    kunmap_high(virt_to_page(empty_zero_page));
    printk("xtest: kunmap_high came back\n");
}

XTEST_SUITE(highmem_unmap_trap, XTEST_CASE(kunmap_unmapped));
