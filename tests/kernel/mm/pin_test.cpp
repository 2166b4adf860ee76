// Pinning, following and mapping user pages in test address spaces: forced
// writes through private read-only mappings, core-dump holes, ranges with
// holes, raw-frame remapping and page insertion, access to another
// address space, the fast pinning path and the table walker.
#include "mm_fixture.h"

#include <asm/pgtable.h>
#include <asm/thread_info.h>
#include <asm/time.h>
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/rmap.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <tests/kernel/framework/xtest.h>
#include <mm/mm_internal.h>

static const unsigned long P = PAGE_SIZE;
static const unsigned long base = 0x10000000;

static const unsigned long anon_rw = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;
// Private and read-only now, writable by a forced access (a debugger's).
static const unsigned long anon_ro = MAPF_READ | MAPF_MAYREAD | MAPF_MAYWRITE;
static const unsigned long shared_rw = anon_rw | MAPF_SHARED;

// A test address space switched into the current task for a scope, then
// torn down (members go in reverse: the switch back, then the space).
struct space_owner {
    mm_struct *mm;
    ~space_owner() { mm_fixture_destroy(mm); }
};

struct test_space {
    space_owner own;
    mm_switch_guard guard;
    mm_struct *mm;
    test_space() : own{ mm_fixture_create() }, guard(own.mm), mm(own.mm) {}
    vm_area_struct *map(unsigned long start, unsigned long pages, unsigned long flags,
                        const vm_area_ops *ops = nullptr, file *f = nullptr) {
        return mm_fixture_map(mm, start, start + pages * P, flags, ops, f, 0);
    }
    pte_t pte(unsigned long addr) { return mm_fixture_pte(mm, addr); }
};

static u8 *page_bytes(page *p) { return (u8 *)kmap(p); }

static bool page_filled(page *p, u8 v) {
    const u8 *b = page_bytes(p);
    bool same = true;
    for (unsigned long i = 0; i < P && same; i++)
        same = b[i] == v;
    kunmap(p);
    return same;
}

static void put_pages(page **pages, int n) {
    for (int i = 0; i < n; i++)
        put_page(pages[i]);
}

// A file of one page holding 0x5a, served by a fault operation.
static page *file_page;
static int file_faults;

static int test_file_fault(vm_area_struct *vma, fault_request *req) {
    file_faults++;
    if (req->pgoff != 0)
        return fault_sigbus;
    get_page(file_page);
    req->page = file_page;
    return 0;
}
static const vm_area_ops file_ops = { .fault = test_file_fault };

static bool file_page_setup(test_file *tf) {
    test_file_init(tf, nullptr);
    file_page = alloc_page(GFP_KERNEL);
    if (!file_page)
        return false;
    memset(page_bytes(file_page), 0x5a, P);
    kunmap(file_page);
    SetPageUptodate(file_page);
    file_page->mapping = &tf->mapping;
    file_page->index = 0;
    file_faults = 0;
    return true;
}

static void file_page_release(void) {
    file_page->mapping = nullptr;
    put_page(file_page);
    file_page = nullptr;
}

// A forced write pin of a private read-only mapping breaks the copy at
// the first fault and takes the copy, though its entry stays read-only;
// without force the mapping's rights refuse it.
static void pin_force_write_private_readonly(xtest *t) {
    test_file tf;
    XT_ASSERT(t, file_page_setup(&tf));
    {
        test_space s;
        XT_ASSERT(t, s.mm);
        XT_ASSERT(t, s.map(base, 1, anon_ro, &file_ops, &tf.f));
        XT_ASSERT(t, s.map(base + 4 * P, 1, anon_ro));
        rwsem_read_guard g(&s.mm->mmap_sem);
        page *p = nullptr;

        XT_EXPECT_EQ(t, get_user_pages(current, s.mm, base, 1, 1, 0, &p, nullptr), -EFAULT);
        XT_EXPECT_EQ(t, s.pte(base), (pte_t)0);

        // File page: the copy is an anonymous page with the file's data.
        XT_ASSERT(t, get_user_pages(current, s.mm, base, 1, 1, 1, &p, nullptr) == 1);
        XT_EXPECT(t, p != file_page);
        XT_EXPECT(t, PageAnon(p));
        XT_EXPECT(t, page_filled(p, 0x5a));
        pte_t e = s.pte(base);
        XT_EXPECT(t, pte_present(e));
        XT_EXPECT_EQ(t, pte_pfn(e), page_to_pfn(p));
        XT_EXPECT_EQ(t, pte_low(e) & _PAGE_RW, 0u);
        memset(page_bytes(p), 0xa5, 16); // the debugger's write
        kunmap(p);
        XT_EXPECT(t, page_filled(file_page, 0x5a));
        put_page(p);

        // Again: the copy is reused, not copied a second time.
        page *q = nullptr;
        XT_ASSERT(t, get_user_pages(current, s.mm, base, 1, 1, 1, &q, nullptr) == 1);
        XT_EXPECT(t, q == p);
        put_page(q);

        // Anonymous memory first read through the zero page: the forced
        // write replaces it by a page of its own.
        unsigned long a = base + 4 * P;
        XT_ASSERT(t, get_user_pages(current, s.mm, a, 1, 0, 0, &p, nullptr) == 1);
        XT_EXPECT_EQ(t, page_to_pfn(p), zero_page_frame);
        put_page(p);
        XT_ASSERT(t, get_user_pages(current, s.mm, a, 1, 1, 1, &p, nullptr) == 1);
        XT_EXPECT(t, page_to_pfn(p) != zero_page_frame);
        XT_EXPECT(t, page_filled(p, 0));
        XT_EXPECT_EQ(t, pte_pfn(s.pte(a)), page_to_pfn(p));
        XT_EXPECT_EQ(t, pte_low(s.pte(a)) & _PAGE_RW, 0u);
        put_page(p);
    }
    file_page_release();
}

// A core dump reads what exists: untouched anonymous memory and the zero
// page are holes, and nothing gets allocated for them; a file mapping is
// faulted in.
static void dump_leaves_holes(xtest *t) {
    test_file tf;
    XT_ASSERT(t, file_page_setup(&tf));
    {
        test_space s;
        XT_ASSERT(t, s.mm);
        XT_ASSERT(t, s.map(base, 3, anon_rw));
        XT_ASSERT(t, s.map(base + 8 * P, 1, anon_ro, &file_ops, &tf.f));
        rwsem_read_guard g(&s.mm->mmap_sem);
        page *p;
        XT_ASSERT(t, get_user_pages(current, s.mm, base + P, 1, 0, 0, &p, nullptr) == 1);
        put_page(p); // base + P: the zero page
        XT_ASSERT(t, get_user_pages(current, s.mm, base + 2 * P, 1, 1, 0, &p, nullptr) == 1);
        page *written = p;

        static const struct {
            unsigned long offset;
            bool present;
        } cases[] = { { 0, false }, { P, false }, { 2 * P, true }, { 8 * P, true } };
        for (const auto &c : cases) {
            pte_t before = s.pte(base + c.offset);
            page *d = dump_page_get(base + c.offset);
            XT_EXPECT_EQ(t, d != nullptr, c.present);
            if (!d) {
                XT_EXPECT_EQ(t, s.pte(base + c.offset), before);
                continue;
            }
            XT_EXPECT(t, page_to_pfn(d) != zero_page_frame);
            if (c.offset == 2 * P)
                XT_EXPECT(t, d == written);
            put_page(d);
        }
        XT_EXPECT_EQ(t, file_faults, 1);
        put_page(written);
    }
    file_page_release();
}

// Pinning runs through adjacent mappings and stops at a hole with what it
// has; a start in the hole, or a pending kill, gives an error and nothing.
static void pin_stops_at_hole(xtest *t) {
    test_space s;
    XT_ASSERT(t, s.mm);
    XT_ASSERT(t, s.map(base, 2, anon_rw));
    XT_ASSERT(t, s.map(base + 2 * P, 1, anon_rw));
    XT_ASSERT(t, s.map(base + 5 * P, 2, anon_rw));
    rwsem_read_guard g(&s.mm->mmap_sem);

    static const struct {
        unsigned long start;
        int count, want;
    } cases[] = {
        { base, 3, 3 },           // two mappings back to back
        { base + P, 6, 2 },       // into the hole
        { base + 3 * P, 2, -EFAULT },
        { base + 5 * P, 4, 2 },   // past the last mapping
        { base, 0, 0 },
    };
    for (const auto &c : cases) {
        page *pages[8] = {};
        vm_area_struct *vmas[8] = {};
        int n = get_user_pages(current, s.mm, c.start, c.count, 1, 0, pages, vmas);
        XT_EXPECT_EQ(t, n, c.want);
        for (int i = 0; i < n; i++) {
            unsigned long a = c.start + i * P;
            XT_EXPECT_EQ(t, pte_pfn(s.pte(a)), page_to_pfn(pages[i]));
            XT_EXPECT(t, vmas[i] && vmas[i]->start <= a && a < vmas[i]->end);
        }
        XT_EXPECT(t, n <= 0 || pages[n] == nullptr);
        put_pages(pages, n);
    }

    // Below a stack the stack grows down to the address instead (and the
    // fault in its new first page keeps one more page below).
    vm_area_struct *stack = s.map(base + 10 * P, 2, anon_rw | MAPF_GROWSDOWN);
    XT_ASSERT(t, stack);
    page *sp[3];
    XT_EXPECT_EQ(t, get_user_pages(current, s.mm, base + 9 * P, 3, 1, 0, sp, nullptr), 3);
    XT_EXPECT_EQ(t, stack->start, base + 8 * P);
    put_pages(sp, 3);

    // A task being killed stops before its first page.
    task_struct *me = current;
    sigaddset(&me->private_pending.signal, SIGKILL);
    ti_flags_set(task_stack_info(me), _TIF_SIGPENDING);
    page *pages[2] = {};
    int n = get_user_pages(me, s.mm, base, 2, 0, 0, pages, nullptr);
    ti_flags_clear(task_stack_info(me), _TIF_SIGPENDING);
    sigdelset(&me->private_pending.signal, SIGKILL);
    XT_EXPECT_EQ(t, n, -ERESTARTSYS);
    XT_EXPECT(t, pages[0] == nullptr);
}

// user_page_fault_in gives the page at an address with a reference: an
// empty entry's anonymous write hands back the page its fault installed
// (a table made first where the span has none), an entry already there is
// followed, a read maps the zero page, and the stack's lowest page keeps
// one more below it.
static void fault_in_gives_page(xtest *t) {
    test_space s;
    XT_ASSERT(t, s.mm);
    XT_ASSERT(t, s.map(base, 2, anon_rw));
    vm_area_struct *stack = s.map(base + 0x400000, 2, anon_rw | MAPF_GROWSDOWN);
    XT_ASSERT(t, stack);
    rwsem_read_guard g(&s.mm->mmap_sem);

    static const struct {
        unsigned long addr;
        int write;
        bool zero, fault; // the zero page; a fault taken
    } cases[] = {
        { base + P, 1, false, true },  // no table in the span yet
        { base, 1, false, true },      // a table, the entry empty
        { base, 1, false, false },     // the entry there: followed
        { base + 0x400000 + P, 0, true, true },
        { base + 0x400000, 1, false, true }, // the stack's lowest page
    };
    task_struct *me = current;
    for (const auto &c : cases) {
        vm_area_struct *vma = find_vma(s.mm, c.addr);
        XT_ASSERT(t, vma);
        unsigned long flt = me->min_flt;
        long anon = s.mm->anon_resident;
        page *p = user_page_fault_in(s.mm, vma, c.addr, c.write);
        XT_ASSERT(t, p);
        pte_t e = s.pte(c.addr);
        XT_EXPECT(t, pte_present(e) && pte_pfn(e) == page_to_pfn(p));
        XT_EXPECT_EQ(t, me->min_flt - flt, c.fault ? 1ul : 0ul);
        if (c.zero) {
            XT_EXPECT_EQ(t, page_to_pfn(p), zero_page_frame);
        } else {
            XT_EXPECT(t, (pte_low(e) & (_PAGE_RW | _PAGE_DIRTY)) == (_PAGE_RW | _PAGE_DIRTY));
            lru_drain_all_cpus(); // the LRU batch's reference goes
            XT_EXPECT_EQ(t, page_count(p), 2); // the mapping's and ours
            XT_EXPECT(t, page_filled(p, 0));
            XT_EXPECT_EQ(t, s.mm->anon_resident - anon, c.fault ? 1l : 0l);
        }
        put_page(p);
    }
    XT_EXPECT_EQ(t, stack->start, base + 0x400000 - P);
}

// user_range_populate faults a range in ahead of time, for writing when the
// mapping is writable.
static void populate_range(xtest *t) {
    test_space s;
    XT_ASSERT(t, s.mm);
    XT_ASSERT(t, s.map(base, 4, anon_rw));
    XT_ASSERT(t, s.map(base + 8 * P, 2, anon_ro));
    rwsem_read_guard g(&s.mm->mmap_sem);
    XT_EXPECT_EQ(t, user_range_populate(base + 100, base + 3 * P + 1), 0);
    for (int i = 0; i < 4; i++) {
        pte_t e = s.pte(base + i * P);
        XT_EXPECT(t, pte_present(e) && (pte_low(e) & _PAGE_DIRTY));
        XT_EXPECT(t, pte_pfn(e) != zero_page_frame);
    }
    XT_EXPECT_EQ(t, s.mm->anon_resident, 4L);
    XT_EXPECT_EQ(t, user_range_populate(base + 8 * P, base + 10 * P), 0);
    XT_EXPECT_EQ(t, pte_pfn(s.pte(base + 9 * P)), zero_page_frame);
    XT_EXPECT_EQ(t, user_range_populate(base + 12 * P, base + 13 * P), -ENOMEM);
}

static const unsigned long dev_pfn = 0x80000; // the board logic: no RAM behind it

// Raw frames may replace a private writable mapping only whole; a part of
// it would leave copy-on-write pages that cannot be told from the frames.
static void remap_pfn_whole_or_shared(xtest *t) {
    test_space s;
    XT_ASSERT(t, s.mm);
    vm_area_struct *priv = s.map(base, 4, anon_rw);
    vm_area_struct *shared = s.map(base + 8 * P, 4, shared_rw);
    XT_ASSERT(t, priv && shared);
    rwsem_read_guard g(&s.mm->mmap_sem);

    XT_EXPECT_EQ(t, remap_pfn_range(priv, base + P, dev_pfn, 2 * P, PAGE_SHARED), -EINVAL);
    XT_EXPECT_EQ(t, priv->vm_flags, anon_rw);
    XT_EXPECT_EQ(t, s.pte(base + P), (pte_t)0);

    XT_EXPECT_EQ(t, remap_pfn_range(priv, base, dev_pfn, 4 * P - 100, PAGE_SHARED), 0);
    XT_EXPECT_EQ(t, priv->pgoff, dev_pfn);
    XT_EXPECT_EQ(t, priv->vm_flags & (MAPF_IO | MAPF_RESERVED | MAPF_RAWPFN | vma_pfn_at_mmap),
                 MAPF_IO | MAPF_RESERVED | MAPF_RAWPFN | vma_pfn_at_mmap);
    for (unsigned long i = 0; i < 4; i++) {
        pte_t e = s.pte(base + i * P);
        XT_EXPECT_EQ(t, pte_pfn(e), dev_pfn + i);
        XT_EXPECT_EQ(t, pte_low(e) & 0xffffff, (u32)(PAGE_SHARED | _PAGE_SPECIAL));
        unsigned long pfn = 0;
        XT_EXPECT_EQ(t, follow_pfn(priv, base + i * P, &pfn), 0);
        XT_EXPECT_EQ(t, pfn, dev_pfn + i);
    }

    // A part of a shared mapping is fine, and leaves its page offset alone.
    unsigned long pgoff = shared->pgoff;
    XT_EXPECT_EQ(t, remap_pfn_range(shared, base + 9 * P, dev_pfn, P, PAGE_READONLY), 0);
    XT_EXPECT_EQ(t, shared->pgoff, pgoff);
    XT_EXPECT_EQ(t, shared->vm_flags & vma_pfn_at_mmap, 0ul);
    XT_EXPECT_EQ(t, shared->vm_flags & MAPF_RAWPFN, (unsigned long)MAPF_RAWPFN);

    // The protection comes back without PRESENT, SPECIAL and the size.
    static const struct {
        unsigned long addr;
        unsigned flags;
        int want;
        u32 prot;
        unsigned long pfn;
    } cases[] = {
        { base + 2 * P, follow_write, 0, 0x4003c, dev_pfn + 2 },
        { base + 9 * P, 0, 0, 0x4000c, dev_pfn },
        { base + 9 * P, follow_write, -EINVAL, 0, 0 }, // a read-only frame
        { base + 8 * P, 0, -EINVAL, 0, 0 },            // no entry
    };
    for (const auto &c : cases) {
        vm_area_struct *v = c.addr < base + 8 * P ? priv : shared;
        u32 prot = 0;
        phys_addr_t phys = 0;
        XT_EXPECT_EQ(t, pte_phys_lookup(v, c.addr, c.flags, &prot, &phys), c.want);
        if (c.want == 0) {
            XT_EXPECT_EQ(t, prot, c.prot);
            XT_EXPECT_EQ(t, phys, (phys_addr_t)c.pfn << PAGE_SHIFT);
        }
    }

    // Raw frames are no pages to pin.
    page *p;
    XT_EXPECT_EQ(t, get_user_pages(current, s.mm, base, 1, 0, 1, &p, nullptr), -EFAULT);
    // Nor do ordinary mappings answer a physical lookup.
    vm_area_struct *plain = s.map(base + 16 * P, 1, anon_rw);
    XT_ASSERT(t, plain);
    unsigned long pfn;
    XT_EXPECT_EQ(t, follow_pfn(plain, base + 16 * P, &pfn), -EINVAL);
}

// Inserting into a slot in use is refused whichever way the entry is
// made; an inserted page is counted, referenced, and given back by the
// teardown.
static void insert_into_used_slot(xtest *t) {
    page *pg = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, pg);
    {
        test_space s;
        XT_ASSERT(t, s.mm);
        vm_area_struct *v = s.map(base, 4, shared_rw);
        vm_area_struct *raw = s.map(base + 8 * P, 2, shared_rw | MAPF_RAWPFN);
        vm_area_struct *mixed = s.map(base + 12 * P, 2, shared_rw | vma_mixed_map);
        vm_area_struct *anon = s.map(base + 16 * P, 1, anon_rw);
        XT_ASSERT(t, v && raw && mixed && anon);
        rwsem_read_guard g(&s.mm->mmap_sem);

        XT_EXPECT_EQ(t, vm_insert_page(v, base + 4 * P, pg), -EFAULT);
        XT_EXPECT_EQ(t, vm_insert_page(v, base + P, pg), 0);
        XT_EXPECT_EQ(t, page_count(pg), 2);
        XT_EXPECT_EQ(t, s.mm->file_resident, 1L);
        XT_EXPECT_EQ(t, pte_pfn(s.pte(base + P)), page_to_pfn(pg));
        XT_EXPECT(t, v->vm_flags & MAPF_INSERTPAGE);
        XT_EXPECT_EQ(t, vm_insert_page(v, base + P, pg), -EBUSY);
        XT_EXPECT_EQ(t, page_count(pg), 2);
        XT_EXPECT_EQ(t, s.mm->file_resident, 1L);

        // A page of anonymous memory belongs to its reverse map.
        page *ap;
        XT_ASSERT(t, get_user_pages(current, s.mm, base + 16 * P, 1, 1, 0, &ap, nullptr) == 1);
        XT_EXPECT_EQ(t, vm_insert_page(v, base + 2 * P, ap), -EINVAL);
        XT_EXPECT_EQ(t, s.pte(base + 2 * P), (pte_t)0);
        put_page(ap);

        XT_EXPECT_EQ(t, vm_insert_pfn(raw, base + 8 * P, dev_pfn), 0);
        XT_EXPECT_EQ(t, vm_insert_pfn(raw, base + 8 * P, dev_pfn + 1), -EBUSY);
        XT_EXPECT_EQ(t, pte_pfn(s.pte(base + 8 * P)), dev_pfn);
        XT_EXPECT_EQ(t, vm_insert_pfn(raw, base + 10 * P, dev_pfn), -EFAULT);
        XT_EXPECT_EQ(t, vm_insert_mixed(mixed, base + 13 * P, dev_pfn), 0);
        XT_EXPECT_EQ(t, vm_insert_mixed(mixed, base + 13 * P, dev_pfn), -EBUSY);
        XT_EXPECT(t, pte_low(s.pte(base + 13 * P)) & _PAGE_SPECIAL);
    }
    XT_EXPECT_EQ(t, page_count(pg), 1);
    __free_page(pg);
}

// A mapping whose memory cannot be pinned answers through its access
// operation, which sees only its own addresses.
static int access_calls;
static int count_access(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write) {
    access_calls++;
    memset(buf, 0xee, len);
    return len;
}
static const vm_area_ops counting_ops = { .access = count_access };

// Another space's memory is read and written page by page: a range over a
// page boundary lands in both pages, and the copy stops at a hole.
static void access_other_space(xtest *t) {
    test_space s;
    XT_ASSERT(t, s.mm);
    XT_ASSERT(t, s.map(base, 2, anon_rw));
    XT_ASSERT(t, s.map(base + 4 * P, 1, anon_ro));
    u8 out[64], in[64];
    for (int i = 0; i < 64; i++)
        out[i] = (u8)(i * 7 + 1);
    unsigned long a = base + P - 24;

    XT_EXPECT_EQ(t, access_process_vm(current, a, out, 64, 1), 64);
    page *pages[2];
    {
        rwsem_read_guard g(&s.mm->mmap_sem);
        XT_ASSERT(t, get_user_pages(current, s.mm, base, 2, 0, 0, pages, nullptr) == 2);
    }
    u8 *lo = page_bytes(pages[0]);
    XT_EXPECT_EQ(t, memcmp(lo + P - 24, out, 24), 0);
    kunmap(pages[0]);
    u8 *hi = page_bytes(pages[1]);
    XT_EXPECT_EQ(t, memcmp(hi, out + 24, 40), 0);
    kunmap(pages[1]);
    XT_EXPECT(t, page_flag(pages[0], pgf_dirty) && page_flag(pages[1], pgf_dirty));
    put_pages(pages, 2);

    memset(in, 0, sizeof(in));
    XT_EXPECT_EQ(t, access_process_vm(current, a, in, 64, 0), 64);
    XT_EXPECT_EQ(t, memcmp(in, out, 64), 0);

    // The copy ends where the mapping does.
    XT_EXPECT_EQ(t, access_process_vm(current, base + 2 * P - 10, in, 64, 0), 10);
    XT_EXPECT_EQ(t, access_process_vm(current, base + 3 * P, in, 8, 0), 0);
    // A tracer writes into a read-only private mapping: a copy of its own.
    XT_EXPECT_EQ(t, access_process_vm(current, base + 4 * P + 8, out, 8, 1), 8);
    memset(in, 0, 8);
    XT_EXPECT_EQ(t, access_process_vm(current, base + 4 * P + 8, in, 8, 0), 8);
    XT_EXPECT_EQ(t, memcmp(in, out, 8), 0);
    XT_EXPECT(t, pte_pfn(s.pte(base + 4 * P)) != zero_page_frame);
    XT_EXPECT_EQ(t, pte_low(s.pte(base + 4 * P)) & _PAGE_RW, 0u);

    // An I/O mapping is reached through its operation; an address in the
    // hole below it is not.
    XT_ASSERT(t, s.map(base + 8 * P, 1, shared_rw | MAPF_IO, &counting_ops));
    access_calls = 0;
    XT_EXPECT_EQ(t, access_process_vm(current, base + 6 * P, in, 8, 0), 0);
    XT_EXPECT_EQ(t, access_calls, 0);
    XT_EXPECT_EQ(t, access_process_vm(current, base + 8 * P, in, 8, 0), 8);
    XT_EXPECT_EQ(t, access_calls, 1);
    XT_EXPECT_EQ(t, in[7], 0xee);

    // A space of no task.
    task_struct *me = current;
    mm_struct *mine = me->addr_space;
    me->addr_space = nullptr;
    XT_EXPECT_EQ(t, access_process_vm(me, a, in, 8, 0), 0);
    me->addr_space = mine;
}

// Raw frames of RAM outside the kernel's direct map are reached through
// the mapping's access operation, one page at a time.
static const vm_area_ops phys_ops = { .access = phys_mapping_access };

static void access_raw_frames(xtest *t) {
    page *pg[2];
    pg[0] = alloc_pages(GFP_HIGHUSER_MOVABLE, 1);
    if (!pg[0] || !PageHighMem(pg[0])) {
        if (pg[0])
            __free_pages(pg[0], 1);
        printk("xtest: no high memory: raw-frame access not run\n");
        return;
    }
    pg[1] = pg[0] + 1;
    for (int i = 0; i < 2; i++) {
        memset(page_bytes(pg[i]), 0x30 + i, P);
        kunmap(pg[i]);
    }
    {
        test_space s;
        XT_ASSERT(t, s.mm);
        vm_area_struct *v = s.map(base, 2, shared_rw, &phys_ops);
        XT_ASSERT(t, v);
        {
            rwsem_read_guard g(&s.mm->mmap_sem);
            XT_ASSERT(t, remap_pfn_range(v, base, page_to_pfn(pg[0]), 2 * P, PAGE_SHARED) == 0);
        }
        u8 in[32];
        XT_EXPECT_EQ(t, access_process_vm(current, base + P - 16, in, 32, 0), 32);
        XT_EXPECT(t, in[0] == 0x30 && in[15] == 0x30 && in[16] == 0x31 && in[31] == 0x31);
        u8 out[4] = { 1, 2, 3, 4 };
        XT_EXPECT_EQ(t, access_process_vm(current, base + P - 2, out, 4, 1), 4);
        u8 *b0 = page_bytes(pg[0]);
        XT_EXPECT(t, b0[P - 2] == 1 && b0[P - 1] == 2);
        kunmap(pg[0]);
        u8 *b1 = page_bytes(pg[1]);
        XT_EXPECT(t, b1[0] == 3 && b1[1] == 4 && b1[2] == 0x31);
        kunmap(pg[1]);
    }
    __free_pages(pg[0], 1);
}

// The fast path takes mapped pages without mmap_sem (held for writing
// here, so any attempt to take it would never return) and hands the first
// unmapped or unsuitable page and all after it to the slow path.
static void fast_pin_then_slow(xtest *t) {
    test_space s;
    XT_ASSERT(t, s.mm);
    unsigned long a = base + PGDIR_SIZE - 4 * P; // across a directory boundary
    XT_ASSERT(t, s.map(a, 8, anon_rw));
    page *first[4], *pages[8] = {};
    {
        rwsem_read_guard g(&s.mm->mmap_sem);
        XT_ASSERT(t, get_user_pages(current, s.mm, a, 4, 1, 0, first, nullptr) == 4);
    }
    XT_EXPECT_EQ(t, s.pte(a + 4 * P), (pte_t)0);

    XT_EXPECT_EQ(t, get_user_pages_fast(a, 8, 1, pages), 8);
    for (int i = 0; i < 8; i++) {
        pte_t e = s.pte(a + i * P);
        XT_EXPECT(t, pte_present(e) && pte_pfn(e) == page_to_pfn(pages[i]));
        if (i < 4)
            XT_EXPECT(t, pages[i] == first[i]);
    }
    for (int i = 0; i < 4; i++)
        XT_EXPECT_EQ(t, page_count(first[i]), 3); // the mapping, first[], pages[]
    put_pages(pages, 8);
    put_pages(first, 4);

    anon_down_write(&s.mm->mmap_sem);
    XT_EXPECT_EQ(t, get_user_pages_fast(a + 2 * P, 6, 1, pages), 6);
    anon_up_write(&s.mm->mmap_sem);
    put_pages(pages, 6);

    // A page read through the zero page is no writable page: a write pin
    // takes the slow path, which gives it a page of its own.
    XT_ASSERT(t, s.map(base, 2, anon_rw));
    XT_EXPECT_EQ(t, get_user_pages_fast(base, 2, 0, pages), 2);
    XT_EXPECT_EQ(t, page_to_pfn(pages[0]), zero_page_frame);
    put_pages(pages, 2);
    XT_EXPECT_EQ(t, get_user_pages_fast(base, 2, 1, pages), 2);
    XT_EXPECT(t, page_to_pfn(pages[0]) != zero_page_frame);
    XT_EXPECT_EQ(t, pte_pfn(s.pte(base)), page_to_pfn(pages[0]));
    put_pages(pages, 2);

    // A hole behind fast pages: the fast ones count, the error does not.
    XT_EXPECT_EQ(t, get_user_pages_fast(a + 6 * P, 4, 1, pages), 2);
    put_pages(pages, 2);
    XT_EXPECT_EQ(t, get_user_pages_fast(a + 8 * P, 2, 1, pages), -EFAULT);
}

// The walker calls back in address order over every page, allocating the
// tables it crosses, and stops at the first non-zero answer.
struct walk_log {
    unsigned long addr[8];
    pte_t *ptep[8];
    page *table[8];
    int calls, stop_at;
};

static int walk_record(pte_t *ptep, page *table, unsigned long addr, void *data) {
    walk_log *w = (walk_log *)data;
    if (w->calls < 8) {
        w->addr[w->calls] = addr;
        w->ptep[w->calls] = ptep;
        w->table[w->calls] = table;
    }
    w->calls++;
    return w->calls == w->stop_at ? 7 : 0;
}

static void walk_order_and_stop(xtest *t) {
    test_space s;
    XT_ASSERT(t, s.mm);
    unsigned long a = base + PGDIR_SIZE - 3 * P;
    walk_log w = {};
    XT_EXPECT_EQ(t, apply_to_page_range(s.mm, a, 6 * P, walk_record, &w), 0);
    XT_ASSERT(t, w.calls == 6);
    XT_EXPECT_EQ(t, s.mm->pte_table_count, 2ul);
    for (int i = 0; i < 6; i++) {
        unsigned long va = a + i * P;
        XT_EXPECT_EQ(t, w.addr[i], va);
        pgd_t d = s.mm->page_dir[pgd_index(va)];
        XT_EXPECT(t, w.ptep[i] == pgd_table(d) + pte_index(va));
        XT_EXPECT(t, w.table[i] == virt_to_page(pgd_table(d)));
    }
    XT_EXPECT(t, w.table[2] != w.table[3]);

    walk_log stop = {};
    stop.stop_at = 4;
    XT_EXPECT_EQ(t, apply_to_page_range(s.mm, a, 6 * P, walk_record, &stop), 7);
    XT_EXPECT_EQ(t, stop.calls, 4);
    XT_EXPECT_EQ(t, stop.addr[3], a + 3 * P);
}

XTEST_SUITE(user_pages, XTEST_CASE(pin_force_write_private_readonly),
            XTEST_CASE(fault_in_gives_page),
            XTEST_CASE(dump_leaves_holes), XTEST_CASE(pin_stops_at_hole),
            XTEST_CASE(populate_range), XTEST_CASE(remap_pfn_whole_or_shared),
            XTEST_CASE(insert_into_used_slot), XTEST_CASE(access_other_space),
            XTEST_CASE(access_raw_frames), XTEST_CASE(fast_pin_then_slow),
            XTEST_CASE(walk_order_and_stop));

// Fast pinning of mapped pages.
//
// Floor 25 a page: the entry is loaded and its bits compared with what the
// access needs (4), its page found (4) and its count raised atomically (5),
// the entry read again (3), the page stored and counted (3), and the loop
// (3), with the range and directory work shared over 32 pages (3).
//
// As built the loop takes 26 a page (28 with the walk's share): the
// floor's steps plus the three fatal checks on each page (frame below the
// map's end 1 and the count its increment saw not 0 1, a compare-and-trap
// each; no tail page 2), and the page's address shifted from the frame
// the check saw 1.
static void gup_fast_bench(xtest *t) {
    const int n = 32, rounds = 100;
    test_space s;
    XT_ASSERT(t, s.mm);
    XT_ASSERT(t, s.map(base, n, anon_rw));
    page *pages[n];
    {
        rwsem_read_guard g(&s.mm->mmap_sem);
        XT_ASSERT(t, get_user_pages(current, s.mm, base, n, 1, 0, pages, nullptr) == n);
    }
    put_pages(pages, n);
    anon_down_write(&s.mm->mmap_sem); // the fast path must not want it
    u64 start = get_tb();
    int got = 0;
    for (int r = 0; r < rounds; r++)
        got += get_user_pages_fast(base, n, 1, pages); // the same pages each round
    u64 ticks = get_tb() - start;
    anon_up_write(&s.mm->mmap_sem);
    XT_ASSERT(t, got == n * rounds);
    for (int r = 0; r < rounds; r++)
        put_pages(pages, n);
    XT_EXPECT_EQ(t, page_count(pages[0]), 1);
    xtest_bench("get_user_pages_fast, per page", ticks, n * rounds, 25);
}

XTEST_SUITE(gup_bench, XTEST_CASE(gup_fast_bench));
