// The vmalloc window on the live kernel page tables: area placement with
// guard gaps, vmalloc/vfree/vmap/vunmap, lazy reclaim and its threshold,
// ioremap of a device page once memory is up, the window copies, the
// per-processor mapping blocks and a congruent set.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <mm/vmalloc_internal.h>
#include <xumel/bitmap.h>
#include <xumel/bootmem.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/radix-tree.h>
#include <xumel/rcupdate.h>
#include <xumel/slab.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>
#include <xumel/bug.h>
#include <xumel/vmalloc.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <mm/mm_internal.h>

static const unsigned long MB = 1024 * 1024;

static void vm_setup(void) {
    static bool done;
    if (done)
        return;
    // start_kernel set up the areas and the radix-tree node cache.
    BUG_ON(mem_phase_now() < mem_phase_vmalloc);
    done = true;
}

static void purge_all(void) {
    unsigned long s = ~0UL, e = 0;
    vmap_lazy_purge(&s, &e, 1, 0);
}

static vm_struct *record_of(void *addr) {
    vmap_span *va = vmap_span_find((unsigned long)addr);
    return va && (va->flags & VMAP_SPAN_AREA) ? (vm_struct *)va->private_data : nullptr;
}

static bool listed(const vm_struct *area) {
    for (vm_struct *v = vm_struct_list; v; v = v->next)
        if (v == area)
            return true;
    return false;
}

static pte_t *kernel_entry(unsigned long va) {
    pte_t *ptep;
    return mm_pte_lookup(&kernel_mm, va, &ptep, nullptr) ? ptep : nullptr;
}

static bool log_has(const char *text) { return log_contains(text); }

// A free stretch of the window, away from what the rest of the boot uses.
static unsigned long test_range(void) { return ALIGN(vmarea_start() + 64 * MB, 16 * MB); }

// Placement: guard page inside the area, one gap page between spans,
// alignment of I/O areas, and a full range.
static void vmalloc_area_placement(xtest *t) {
    vm_setup();
    unsigned long r = test_range();
    vm_struct *a = __get_vm_area(1, VM_AREA_VMALLOC, r, r + 16 * MB);
    vm_struct *b = __get_vm_area(PAGE_SIZE, VM_AREA_VMALLOC, r, r + 16 * MB);
    XT_ASSERT(t, a && b);
    XT_EXPECT_EQ(t, (unsigned long)a->addr, r);
    XT_EXPECT_EQ(t, a->size, 8192ul);
    XT_EXPECT_EQ(t, (unsigned long)b->addr, r + 12 * 1024); // page, guard page, gap page
    XT_EXPECT(t, listed(a) && listed(b));

    struct {
        unsigned long size, align;
    } io[] = { { 3 * MB, 512 * 1024 }, { 6000, 8192 }, { 100, 4096 } };
    for (auto &c : io) {
        vm_struct *v = __get_vm_area(c.size, VM_AREA_IOREMAP, r, r + 16 * MB);
        XT_ASSERT(t, v);
        XT_EXPECT_EQ(t, (unsigned long)v->addr & (c.align - 1), 0ul);
        XT_EXPECT_EQ(t, v->size, ALIGN(c.size, PAGE_SIZE) + PAGE_SIZE);
        free_vm_area(v);
    }

    // Two pages of range hold one one-page area; the next finds no room.
    unsigned long top = r + 16 * MB;
    vm_struct *c = __get_vm_area(PAGE_SIZE, 0, top, top + 2 * PAGE_SIZE);
    XT_ASSERT(t, c);
    XT_EXPECT(t, __get_vm_area(PAGE_SIZE, 0, top, top + 2 * PAGE_SIZE) == nullptr);
    XT_EXPECT(t, __get_vm_area(0, 0, r, r + 16 * MB) == nullptr);

    free_vm_area(a);
    free_vm_area(b);
    free_vm_area(c);
    XT_EXPECT(t, !listed(a) && !listed(b));
    purge_all();
    XT_EXPECT(t, vmap_span_find(r) == nullptr);
}

static void vmalloc_one_and_many(xtest *t) {
    vm_setup();
    struct {
        unsigned long size;
        unsigned int pages;
    } cases[] = { { 1, 1 }, { 4096, 1 }, { 40000, 10 }, { 1100 * 4096, 1100 } };
    for (auto &c : cases) {
        u8 *p = (u8 *)vmalloc(c.size);
        XT_ASSERT(t, p);
        vm_struct *v = record_of(p);
        XT_ASSERT(t, v);
        XT_EXPECT(t, addr_in_vmalloc_range((unsigned long)p));
        XT_EXPECT_EQ(t, v->size, (unsigned long)(c.pages + 1) * PAGE_SIZE);
        XT_EXPECT_EQ(t, v->nr_pages, c.pages);
        XT_EXPECT(t, v->flags & VM_AREA_VMALLOC);
        XT_EXPECT(t, listed(v));
        // More than a page of pointers comes from vmalloc itself.
        XT_EXPECT_EQ(t, !!(v->flags & VM_AREA_PAGES_VMALLOCED), c.pages > 1024);

        bool mapped = true;
        for (unsigned int i = 0; i < c.pages; i++) {
            mapped &= vmalloc_to_page(p + i * PAGE_SIZE) == v->pages[i];
            p[i * PAGE_SIZE] = (u8)i;
            p[i * PAGE_SIZE + PAGE_SIZE - 1] = (u8)~i;
        }
        XT_EXPECT(t, mapped);
        bool kept = true;
        for (unsigned int i = 0; i < c.pages; i++)
            kept &= p[i * PAGE_SIZE] == (u8)i && p[i * PAGE_SIZE + PAGE_SIZE - 1] == (u8)~i;
        XT_EXPECT(t, kept);
        XT_EXPECT(t, vmalloc_to_page(p + c.pages * PAGE_SIZE) == nullptr); // the guard page

        vfree(p);
        XT_EXPECT(t, !listed(v));
        XT_EXPECT(t, vmalloc_to_page(p) == nullptr);
    }
    XT_EXPECT(t, vmalloc(0) == nullptr);
    XT_EXPECT(t, vmalloc((totalram_pages + 1) * PAGE_SIZE) == nullptr);

    u32 *z = (u32 *)vmalloc_user(3 * PAGE_SIZE);
    XT_ASSERT(t, z);
    XT_EXPECT(t, record_of(z)->flags & VM_AREA_USER);
    bool zero = true;
    for (unsigned i = 0; i < 3 * PAGE_SIZE / 4; i++)
        zero &= z[i] == 0;
    XT_EXPECT(t, zero);
    vfree(z);
}

// Bad frees warn and change nothing; a second free finds no area.
static void vmalloc_bad_free(xtest *t) {
    vm_setup();
    u8 *p = (u8 *)vmalloc(2 * PAGE_SIZE);
    XT_ASSERT(t, p);
    p[PAGE_SIZE] = 0x5a;
    vfree(p + PAGE_SIZE);
    XT_EXPECT(t, log_has("Trying to vfree() nonexistent vm area ("));
    vfree(p + 1);
    XT_EXPECT(t, log_has("Trying to vfree() bad address ("));
    XT_EXPECT(t, record_of(p) && p[PAGE_SIZE] == 0x5a);
    vfree(p);
    vfree(nullptr);
    long free_before = global_page_state(vm_nr_free_pages);
    vfree(p); // already freed: its span waits for reclaim, its record is gone
    XT_EXPECT_EQ(t, global_page_state(vm_nr_free_pages), free_before);
}

static void vmalloc_vmap_vunmap(xtest *t) {
    vm_setup();
    page *pages[3];
    for (page *&pg : pages) {
        pg = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, pg);
    }
    u8 *v = (u8 *)vmap(pages, 3, VM_AREA_VMAP, PAGE_KERNEL);
    XT_ASSERT(t, v);
    vm_struct *area = record_of(v);
    XT_ASSERT(t, area);
    XT_EXPECT(t, area->flags & VM_AREA_VMAP);
    for (int i = 0; i < 3; i++) {
        XT_EXPECT(t, vmalloc_to_page(v + i * PAGE_SIZE) == pages[i]);
        XT_EXPECT_EQ(t, vmalloc_to_pfn(v + i * PAGE_SIZE), page_to_pfn(pages[i]));
        v[i * PAGE_SIZE + 7] = (u8)(0xa0 + i);
        XT_EXPECT_EQ(t, ((u8 *)lowmem_page_address(pages[i]))[7], (u8)(0xa0 + i));
    }
    vunmap(v);
    XT_EXPECT(t, vmalloc_to_page(v) == nullptr);
    XT_EXPECT(t, vm_area_remove(v) == nullptr);
    // The caller's pages are still its own.
    for (int i = 0; i < 3; i++) {
        XT_EXPECT_EQ(t, page_count(pages[i]), 1);
        XT_EXPECT_EQ(t, ((u8 *)lowmem_page_address(pages[i]))[7], (u8)(0xa0 + i));
        __free_page(pages[i]);
    }
}

// Freed spans wait until more than 8192 pages do; then one purge takes all.
static void vmalloc_lazy_threshold(xtest *t) {
    vm_setup();
    purge_all();
    int base = __atomic_load_n(&vmap_lazy_pages.counter, __ATOMIC_RELAXED);
    XT_EXPECT_EQ(t, base, 0);
    void *a = vmalloc(PAGE_SIZE), *b = vmalloc(PAGE_SIZE);
    XT_ASSERT(t, a && b);
    __atomic_store_n(&vmap_lazy_pages.counter, VMAP_LAZY_MAX - 2, __ATOMIC_RELAXED);
    vfree(a); // 8192 waiting: kept
    vmap_span *sa = vmap_span_find((unsigned long)a);
    XT_EXPECT(t, sa && (sa->flags & VMAP_SPAN_LAZY));
    XT_EXPECT_EQ(t, __atomic_load_n(&vmap_lazy_pages.counter, __ATOMIC_RELAXED), VMAP_LAZY_MAX);
    vfree(b); // 8194: both reclaimed
    XT_EXPECT(t, vmap_span_find((unsigned long)a) == nullptr);
    XT_EXPECT(t, vmap_span_find((unsigned long)b) == nullptr);
    XT_EXPECT_EQ(t, __atomic_load_n(&vmap_lazy_pages.counter, __ATOMIC_RELAXED), VMAP_LAZY_MAX - 2);
    __atomic_store_n(&vmap_lazy_pages.counter, 0, __ATOMIC_RELAXED);

    // Forcing makes the next lazy free purge.
    void *c = vmalloc(PAGE_SIZE);
    XT_ASSERT(t, c);
    vmap_lazy_force();
    vfree(c);
    XT_EXPECT(t, vmap_span_find((unsigned long)c) == nullptr);
    __atomic_store_n(&vmap_lazy_pages.counter, 0, __ATOMIC_RELAXED);
}

// Once memory is up, a device page is mapped in the window, uncached and
// guarded, and iounmap takes it down.
static void vmalloc_ioremap_device(xtest *t) {
    vm_setup();
    XT_ASSERT(t, mem_phase_now() >= mem_phase_pages);
    const phys_addr_t uart = 0xfe0004500ull;
    volatile u8 *regs = (volatile u8 *)ioremap(uart, 0x100);
    XT_ASSERT(t, regs);
    unsigned long page_va = (unsigned long)regs & PAGE_MASK;
    XT_EXPECT(t, addr_in_vmalloc_range(page_va));
    XT_EXPECT_EQ(t, (unsigned long)regs & ~PAGE_MASK, 0x500ul);
    vm_struct *area = record_of((void *)page_va);
    XT_ASSERT(t, area);
    XT_EXPECT(t, area->flags & VM_AREA_IOREMAP);
    XT_EXPECT_EQ(t, area->size, 2 * PAGE_SIZE);
    pte_t *ptep = kernel_entry(page_va);
    XT_ASSERT(t, ptep);
    XT_EXPECT_EQ(t, *ptep, pfn_pte((unsigned long)(uart >> PAGE_SHIFT), PAGE_KERNEL | _PAGE_I | _PAGE_G));
    XT_EXPECT(t, regs[5] & 0x20); // line status: transmitter idle
    XT_EXPECT(t, vmalloc_to_page((void *)page_va) == nullptr); // no RAM behind it

    iounmap(regs);
    XT_EXPECT(t, pte_none(*ptep));
    XT_EXPECT(t, record_of((void *)page_va) == nullptr);
}

// Reading the window: gaps and I/O areas read as zeros, areas as their data;
// writing skips gaps.
static void vmalloc_window_copy(xtest *t) {
    vm_setup();
    purge_all();
    unsigned long r = test_range();
    vm_struct *va = __get_vm_area(PAGE_SIZE, VM_AREA_VMALLOC, r, r + 16 * MB);
    vm_struct *vb = __get_vm_area(PAGE_SIZE, VM_AREA_VMALLOC, r, r + 16 * MB);
    XT_ASSERT(t, va && vb);
    u8 *a = (u8 *)vm_area_fill(va, GFP_KERNEL, PAGE_KERNEL);
    u8 *b = (u8 *)vm_area_fill(vb, GFP_KERNEL, PAGE_KERNEL);
    XT_ASSERT(t, a == va->addr && b == vb->addr);
    memset(a, 0x11, PAGE_SIZE);
    memset(b, 0x22, PAGE_SIZE);
    const unsigned long gap = (unsigned long)(b - a) - PAGE_SIZE; // guard page and gap page
    XT_EXPECT_EQ(t, gap, 2 * PAGE_SIZE);

    static char buf[4 * 4096];
    memset(buf, 0x77, sizeof(buf));
    XT_EXPECT_EQ(t, vmalloc_area_read(buf, (char *)a + PAGE_SIZE - 4, gap + 8), (long)(gap + 8));
    bool ok = true;
    for (unsigned long i = 0; i < gap + 8; i++)
        ok &= buf[i] == (i < 4 ? 0x11 : i < 4 + gap ? 0 : 0x22);
    XT_EXPECT(t, ok);

    memset(buf, 0x33, sizeof(buf));
    XT_EXPECT_EQ(t, vmalloc_area_write(buf, (char *)a + PAGE_SIZE - 2, gap + 4), (long)(gap + 4));
    XT_EXPECT(t, a[PAGE_SIZE - 1] == 0x33 && a[PAGE_SIZE - 2] == 0x33 && a[PAGE_SIZE - 3] == 0x11);
    XT_EXPECT(t, b[0] == 0x33 && b[1] == 0x33 && b[2] == 0x22);
    vfree(a);
    vfree(b);
    // Nothing lies at the top of the address space.
    XT_EXPECT_EQ(t, vmalloc_area_read(buf, (char *)0xfffff000, 16), 0l);
    purge_all();
}

static void vmalloc_info_lines(xtest *t) {
    vm_setup();
    void *p = vmalloc(1);
    XT_ASSERT(t, p);
    static char text[16384];
    seq_file m;
    seq_buffer_init(&m, text, sizeof(text));
    loff_t pos = 0;
    for (void *v = vmallocinfo_op.start(&m, &pos); v; v = vmallocinfo_op.next(&m, v, &pos))
        vmallocinfo_op.show(&m, v);
    vmallocinfo_op.stop(&m, nullptr);
    XT_ASSERT(t, m.count < m.size);
    text[m.count] = '\0';
    char want[64];
    snprintf(want, sizeof(want), "0x%p-0x%p    8192 ", p, (char *)p + 8192);
    char *line = strstr(text, want);
    XT_ASSERT(t, line);
    char *eol = strchr(line, '\n');
    XT_ASSERT(t, eol);
    *eol = '\0';
    XT_EXPECT(t, strstr(line, " pages=1 vmalloc") != nullptr);
    // The caller, by name.
    XT_EXPECT(t, strstr(line, "    8192 vmalloc_info_lines+0x") != nullptr);
    vfree(p);
}

// Small mappings come from one block in aligned power-of-two runs.
static void vmalloc_map_ram_runs(xtest *t) {
    vm_setup();
    XT_ASSERT(t, list_empty(&vmap_chunk_queue_cpu0.free));
    page *pg[VMAP_CHUNK_MAX_PAGES + 1];
    for (page *&p : pg) {
        p = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, p);
    }
    unsigned long a1 = (unsigned long)vm_map_ram(pg, 1, -1, PAGE_KERNEL);
    unsigned long a2 = (unsigned long)vm_map_ram(pg, 2, -1, PAGE_KERNEL);
    unsigned long a3 = (unsigned long)vm_map_ram(pg, 3, -1, PAGE_KERNEL);
    XT_ASSERT(t, a1 && a2 && a3);
    XT_EXPECT_EQ(t, a1 & (VMAP_CHUNK_SIZE - 1), 0ul);
    XT_EXPECT_EQ(t, a2, a1 + 8192);
    XT_EXPECT_EQ(t, a3, a1 + 16384);
    for (int i = 0; i < 3; i++)
        XT_EXPECT(t, vmalloc_to_page((void *)(a3 + i * PAGE_SIZE)) == pg[i]);
    XT_EXPECT(t, vmalloc_to_page((void *)(a3 + 3 * PAGE_SIZE)) == nullptr);
    // The hole left before the 2-page run serves the next single page.
    unsigned long a4 = (unsigned long)vm_map_ram(pg, 1, -1, PAGE_KERNEL);
    XT_EXPECT_EQ(t, a4, a1 + 4096);

    vm_unmap_ram((void *)a2, 2);
    XT_EXPECT(t, vmalloc_to_page((void *)a2) == nullptr);
    vm_unmap_ram((void *)a1, 1);
    vm_unmap_ram((void *)a3, 3);
    vm_unmap_ram((void *)a4, 1);
    // Unmapped runs are not handed out again: the next run is fresh.
    unsigned long a5 = (unsigned long)vm_map_ram(pg, 8, -1, PAGE_KERNEL);
    XT_EXPECT_EQ(t, a5, a1 + 8 * PAGE_SIZE);

    // Handing out the rest and unmapping it all releases the block.
    unsigned long runs[40];
    int n = 0;
    for (unsigned long bit = 16; bit < 32; bit += 8)
        runs[n++] = (unsigned long)vm_map_ram(pg, 8, -1, PAGE_KERNEL);
    while (!list_empty(&vmap_chunk_queue_cpu0.free) && n < 40)
        runs[n++] = (unsigned long)vm_map_ram(pg, VMAP_CHUNK_MAX_PAGES, -1, PAGE_KERNEL);
    XT_EXPECT_EQ(t, n, 2 + 31);
    XT_EXPECT_EQ(t, runs[n - 1], a1 + VMAP_CHUNK_SIZE - VMAP_CHUNK_MAX_PAGES * PAGE_SIZE);
    vm_unmap_ram((void *)a5, 8);
    for (int i = 0; i < n; i++)
        vm_unmap_ram((void *)runs[i], i < 2 ? 8 : VMAP_CHUNK_MAX_PAGES);
    vmap_span *va = vmap_span_find(a1);
    XT_EXPECT(t, !va || (va->flags & VMAP_SPAN_LAZY));

    // Above 32 pages a mapping has a span of its own.
    unsigned long big = (unsigned long)vm_map_ram(pg, VMAP_CHUNK_MAX_PAGES + 1, -1, PAGE_KERNEL);
    XT_ASSERT(t, big);
    va = vmap_span_find(big);
    XT_ASSERT(t, va);
    XT_EXPECT_EQ(t, va->end - va->start, (VMAP_CHUNK_MAX_PAGES + 1) * PAGE_SIZE);
    XT_EXPECT(t, vmalloc_to_page((void *)(big + VMAP_CHUNK_MAX_PAGES * PAGE_SIZE)) ==
                     pg[VMAP_CHUNK_MAX_PAGES]);
    vm_unmap_ram((void *)big, VMAP_CHUNK_MAX_PAGES + 1);
    XT_EXPECT(t, va->flags & VMAP_SPAN_LAZY);
    XT_EXPECT(t, vmalloc_to_page((void *)big) == nullptr);

    purge_all();
    XT_EXPECT(t, vmap_span_find(a1) == nullptr && vmap_span_find(big) == nullptr);
    for (page *p : pg)
        __free_page(p);
}

// A block whose handed-out pages are all unmapped goes at the next
// synchronous purge; so does one whose free pages hold no aligned run,
// which a request notes before a new block serves it.
static void vmalloc_map_ram_fragmented(xtest *t) {
    vm_setup();
    page *pg[4];
    for (page *&p : pg) {
        p = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, p);
    }
    void *a = vm_map_ram(pg, 1, -1, PAGE_KERNEL);
    XT_ASSERT(t, a);
    vm_unmap_ram(a, 1);
    vm_unmap_aliases(); // flushes the run and purges synchronously
    XT_EXPECT(t, list_empty(&vmap_chunk_queue_cpu0.free));
    XT_EXPECT(t, vmap_span_find((unsigned long)a & ~(VMAP_CHUNK_SIZE - 1)) == nullptr);

    // Free pages 1 and 2 only, every other page handed out and unmapped.
    void *b = vm_map_ram(pg, 1, -1, PAGE_KERNEL);
    XT_ASSERT(t, b);
    vmap_chunk *vb = list_entry(vmap_chunk_queue_cpu0.free.next, vmap_chunk, free_list);
    XT_ASSERT(t, vb->span->start == (unsigned long)b);
    vm_unmap_ram(b, 1);
    bitmap_fill(vb->alloc_map, VMAP_CHUNK_PAGES);
    bitmap_fill(vb->dirty_map, VMAP_CHUNK_PAGES);
    static const int holes[] = { 1, 2 };
    for (int bit : holes) {
        __clear_bit(bit, vb->alloc_map);
        __clear_bit(bit, vb->dirty_map);
    }
    vb->free = 2;
    vb->dirty = VMAP_CHUNK_PAGES - 2;

    unsigned long old = vb->span->start;
    void *c = vm_map_ram(pg, 2, -1, PAGE_KERNEL);
    XT_ASSERT(t, c);
    XT_EXPECT((t), ((unsigned long)c & ~(VMAP_CHUNK_SIZE - 1)) != old);
    vmap_span *va = vmap_span_find(old);
    XT_EXPECT(t, !va || (va->flags & VMAP_SPAN_LAZY)); // the old block is gone
    vm_unmap_ram(c, 2);
    vm_unmap_aliases();
    for (page *p : pg)
        __free_page(p);
}

// Offsets 0 and 8 MB of 1 MB each sit under the top of the window.
static void vmalloc_congruent_set(xtest *t) {
    vm_setup();
    purge_all();
    static const unsigned long offsets[] = { 0, 8 * MB }, sizes[] = { MB, MB };
    vm_struct **set = vm_area_get_congruent_set(offsets, sizes, 2, PAGE_SIZE, GFP_KERNEL);
    XT_ASSERT(t, set);
    unsigned long top = vmarea_end() & PAGE_MASK;
    XT_EXPECT_EQ(t, (unsigned long)set[1]->addr, top - MB);
    XT_EXPECT_EQ(t, (unsigned long)set[0]->addr, top - 9 * MB);
    XT_EXPECT(t, listed(set[0]) && listed(set[1]));

    // A second set, aligned to 1 MB, fits in the holes of the first.
    vm_struct **low = vm_area_get_congruent_set(offsets, sizes, 2, MB, GFP_KERNEL);
    XT_ASSERT(t, low);
    unsigned long x = ALIGN_DOWN(top - MB, MB);
    XT_EXPECT_EQ(t, (unsigned long)low[1]->addr, x - MB);
    XT_EXPECT_EQ(t, (unsigned long)low[0]->addr, x - 9 * MB);
    vm_area_free_set(low, 2);
    vm_area_free_set(set, 2);
    purge_all();
    XT_EXPECT(t, vmap_span_find(top - MB) == nullptr);
}

// A span removed while readers may walk the list stays intact, and is not
// handed out again, until a grace period has passed.
static void vmalloc_span_grace_period(xtest *t) {
    vm_setup();
    void *p = vmalloc(PAGE_SIZE);
    XT_ASSERT(t, p);
    vmap_span *va = vmap_span_find((unsigned long)p);
    XT_ASSERT(t, va);
    unsigned long start = va->start, end = va->end;
    vfree(p);
    purge_all();
    XT_EXPECT(t, vmap_span_find(start) == nullptr);
    void *blocks[64];
    bool reused = false;
    for (void *&b : blocks) {
        b = kmalloc(sizeof(vmap_span), GFP_KERNEL);
        reused |= b == va;
    }
    XT_EXPECT(t, !reused);
    XT_EXPECT(t, va->start == start && va->end == end);
    for (void *b : blocks)
        kfree(b);
    run_in_thread([] { rcu_barrier(); });
}

XTEST_SUITE(vmalloc, XTEST_CASE(vmalloc_area_placement), XTEST_CASE(vmalloc_span_grace_period), XTEST_CASE(vmalloc_one_and_many),
            XTEST_CASE(vmalloc_bad_free), XTEST_CASE(vmalloc_vmap_vunmap),
            XTEST_CASE(vmalloc_lazy_threshold), XTEST_CASE(vmalloc_ioremap_device),
            XTEST_CASE(vmalloc_window_copy), XTEST_CASE(vmalloc_info_lines),
            XTEST_CASE(vmalloc_map_ram_runs), XTEST_CASE(vmalloc_map_ram_fragmented),
            XTEST_CASE(vmalloc_congruent_set));
