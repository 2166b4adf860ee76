// Process address spaces: finding the mapping of an address, choosing free
// ranges, mmap, munmap and brk, stack growth, teardown, special mappings
// backed by kernel pages, and the committed-memory accounting under the
// overcommit policy.
#include <asm/tlbflush.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/mmzone.h>
#include <xumel/perf_event.h>
#include <xumel/proc_fs.h>
#include <xumel/profile.h>
#include <xumel/sched_signal.h>
#include <xumel/rmap.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/shmem_fs.h>
#include <xumel/spinlock.h>
#include <xumel/swap.h>

#include "mm_internal.h"
#include "mmap_internal.h"

#include "mm_internal.h"
#include "swap_internal.h"

extern "C" {
DEFINE_SPINLOCK(mm_list_lock);

s64 committed_pages;
int overcommit_memory = 0;
int overcommit_ratio = 50;
int max_map_count = 65530;
int randomize_va_space = 1;
}
EXPORT_KSYM(committed_pages);

static int __init norandmaps_setup(char *str) {
    randomize_va_space = 0;
    return 1;
}
__setup("norandmaps", norandmaps_setup);

extern "C" unsigned long vm_get_page_prot(unsigned long flags) { return protection_map[flags & 0xf]; }
EXPORT_KSYM(vm_get_page_prot);

// Lookup.

// A reader's store into the one-entry cache, with mmap_sem held shared: one
// word, which readers may race to set.
static void vma_cache_note(mm_struct *mm, vm_area_struct *vma) REQUIRES_SHARED(mm->mmap_sem)
    NO_THREAD_SAFETY_ANALYSIS {
    mm->last_vma = vma;
}

// The cache missed: the descent, whose result the cache keeps. A mapping
// that holds addr ends it at once; one above it is kept while the walk
// looks for a lower one.
extern "C" vm_area_struct *find_vma_tree(mm_struct *mm, unsigned long addr) {
    vm_area_struct *found = nullptr;
    for (rb_tree_node *n = mm->vma_tree.rb_node; n;) {
        vm_area_struct *vma = rb_entry(n, vm_area_struct, tree_node);
        if (vma->end <= addr) {
            n = n->rb_right;
            asm("" : "+r"(n)); // each side loads its own link: no shared tail
        } else if (vma->start <= addr) {
            vma_cache_note(mm, vma);
            return vma;
        } else {
            found = vma;
            n = n->rb_left;
        }
    }
    if (found)
        vma_cache_note(mm, found);
    return found;
}
EXPORT_KSYM(find_vma_tree);
EXPORT_KSYM(find_vma);

extern "C" vm_area_struct *find_vma_with_prev(mm_struct *mm, unsigned long addr,
                                              vm_area_struct **pprev) {
    vm_area_struct *prev = nullptr;
    rb_tree_node *n = mm->vma_tree.rb_node;
    while (n) {
        vm_area_struct *vma = rb_entry(n, vm_area_struct, tree_node);
        if (addr < vma->end) {
            n = n->rb_left;
        } else {
            prev = vma;
            if (!prev->next || addr < prev->next->end)
                break;
            n = n->rb_right;
        }
    }
    *pprev = prev;
    return prev ? prev->next : mm->vma_list;
}

// Address choice.

extern "C" unsigned long free_area_search_up(file *f, unsigned long addr, unsigned long len,
                                            unsigned long pgoff, unsigned long flags) {
    mm_struct *mm = current->addr_space;
    lock_assert_held(&mm->mmap_sem); // the mapping call's, across the table call
    if (len > TASK_SIZE)
        return -ENOMEM;
    if (flags & MAP_FIXED)
        return addr;
    if (addr) {
        addr = PAGE_ALIGN(addr);
        vm_area_struct *vma = find_vma(mm, addr);
        if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->start))
            return addr;
    }
    unsigned long first;
    if (len > mm->gap_size_cache) {
        first = mm->search_start;
    } else {
        first = mm->map_base;
        mm->gap_size_cache = 0;
    }
    unsigned long a = first;
restart:
    for (vm_area_struct *vma = find_vma(mm, a);; vma = vma->next) {
        if (a > TASK_SIZE - len) {
            if (first != mm->map_base) {
                a = first = mm->map_base;
                mm->gap_size_cache = 0;
                goto restart;
            }
            return -ENOMEM;
        }
        if (!vma || a + len <= vma->start) {
            mm->search_start = a + len;
            return a;
        }
        if (a + mm->gap_size_cache < vma->start)
            mm->gap_size_cache = vma->start - a;
        a = vma->end;
    }
}

extern "C" void free_area_note_unmap(mm_struct *mm, unsigned long addr) {
    if (addr >= mm->map_base && addr < mm->search_start) {
        mm->search_start = addr;
        mm->gap_size_cache = ~0UL;
    }
}

// get_unmapped_area's body, in line in mmap with the caller's space: 0
// with the place in *addrp, or the error.
__attribute__((always_inline)) static inline long
unmapped_area_find(mm_struct *mm, file *f, unsigned long *addrp, unsigned long len,
                   unsigned long pgoff, unsigned long flags) {
    if (len > TASK_SIZE)
        return -ENOMEM;
    unsigned long addr = *addrp;
    auto method = mm->find_free_area;
    if (f && f->f_op && f->f_op->get_unmapped_area)
        method = f->f_op->get_unmapped_area;
    else if ((flags & MAP_FIXED) && method == free_area_search_up)
        method = nullptr; // which gives a fixed address back as it is
    if (method)
        addr = method(f, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return (long)addr;
    if (addr > TASK_SIZE - len)
        return -ENOMEM;
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    *addrp = addr;
    return 0;
}

extern "C" unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len,
                                           unsigned long pgoff, unsigned long flags) {
    long err = unmapped_area_find(current->addr_space, f, &addr, len, pgoff, flags);
    return err ? (unsigned long)err : addr;
}
EXPORT_KSYM(get_unmapped_area);

// Accounting.

// The heuristic, the default policy, tested first.
extern "C" int vm_commit_check(mm_struct *mm, long pages, int admin) {
    committed_pages += pages;
    const int policy = overcommit_memory;
    if (policy == 1) [[unlikely]]
        return 0;
    if (policy == 0) [[likely]] {
        unsigned long free = vm_commit_free_estimate(admin);
        if (free > (unsigned long)pages)
            return 0;
        unsigned long n = global_page_state(vm_nr_free_pages);
        if (n > reserve_pages_total) {
            n -= reserve_pages_total;
            if (!admin)
                n -= n / 32;
            if (free + n > (unsigned long)pages)
                return 0;
        }
    } else {
        unsigned long allowed = (unsigned long)(u32)(totalram_pages * overcommit_ratio) / 100;
        if (!admin)
            allowed -= allowed / 32;
        allowed += total_swap_slots;
        if (mm)
            allowed -= mm->total_pages / 32;
        if (committed_pages < (s64)(u64)allowed)
            return 0;
    }
    committed_pages -= pages;
    return -ENOMEM;
}
EXPORT_KSYM(vm_commit_check);

extern "C" void vm_uncommit(long pages) { committed_pages -= pages; }

extern "C" int mm_commit_pages(mm_struct *mm, long pages) {
    return mm_commit_pages_in_line(mm, pages);
}

// An address at or above the floor needs no capability: the hook is asked
// only below it.
extern "C" int mm_low_address_check(unsigned long addr) {
    if (addr >= mmap_min_addr) [[likely]]
        return 0;
    return cap_mmap_low_address_check(nullptr, 0, 0, 0, addr, 1);
}

__attribute__((always_inline)) static inline void vm_stats_add(mm_struct *mm, unsigned long flags,
                                                                file *f, long pages) {
    if (f) {
        mm->shared_pages += pages;
        if ((flags & (MAPF_EXEC | MAPF_WRITE)) == MAPF_EXEC)
            mm->exec_pages += pages;
    } else if (flags & MAPF_GROWSDOWN) {
        mm->stack_pages += pages;
    }
    if (flags & (MAPF_RESERVED | MAPF_IO))
        mm->reserved_pages += pages;
}

extern "C" void mm_account_vm_stats(mm_struct *mm, unsigned long flags, file *f, long pages) {
    vm_stats_add(mm, flags, f, pages);
}

extern "C" bool mm_may_expand(mm_struct *mm, unsigned long pages) {
    return mm->total_pages + pages <= task_rlimit(current, RLIMIT_AS) >> PAGE_SHIFT;
}

// Whether len more locked pages stay within the lock limit, or the caller
// may lock beyond it.
static bool mm_lock_limit_allows(mm_struct *mm, unsigned long len) {
    unsigned long limit = task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    return mm->locked_pages + (len >> PAGE_SHIFT) <= limit || capable(PRIV_LOCK_MEMORY);
}

// A program image's segments mapped in one call: the records whose file
// part waits to be linked, all under one hold of the file's i_mmap_lock. No
// fault reaches them before the link: the caller holds mmap_sem for writing.
// The records are in an array of the caller's own, so that the batch's
// address is never taken and its fields stay in registers.
struct image_batch {
    file *f;
    int n;
    vm_area_struct **vma; // room for image_batch_max
    // The record the last segment went to, where the next one's place is
    // looked for first; none after anything that may reshape the tree.
    vm_area_struct *last;
};
constexpr int image_batch_max = 8;

// The n waiting records of f linked into its mapping tree.
__attribute__((always_inline)) static inline void
image_batch_link_records_body(file *f, vm_area_struct *const *vmas, int n) NO_THREAD_SAFETY_ANALYSIS {
    address_space *mapping = f->f_mapping;
    spin_lock(&mapping->i_mmap_lock);
    // The writers' denials of the records, one atomic update for all. The
    // truncate stamp in a local: the links' stores do not reload it.
    int denials = 0;
    const auto stamp = mapping->truncate_count;
    // The last segment first: the highest file offsets as a rule, so that
    // the file's tree takes index bits enough for all at its first
    // insertion and is not raised by a later one.
    // A record whose pages are those of the one linked just before (two
    // segments on one file page) shares that one's place without the
    // tree's walk, which would find it; neither shared nor non-linear.
    vm_area_struct *before = nullptr;
    for (int i = n - 1; i >= 0; i--) {
        vm_area_struct *vma = vmas[i];
        unsigned long vm_flags = vma->vm_flags;
        vma->truncate_stamp = stamp;
        denials += (vm_flags & MAPF_DENYWRITE) != 0;
        if (before && vma->pgoff == before->pgoff &&
            vma->end - vma->start == before->end - before->start &&
            !(vm_flags & (MAPF_SHARED | MAPF_NONLINEAR))) [[unlikely]] {
            vma_file_share_link_copy(vma, before);
        } else {
            vma_link_file_mapping_inline(vma, f, mapping, vm_flags & ~MAPF_DENYWRITE);
        }
        before = vm_flags & (MAPF_SHARED | MAPF_NONLINEAR) ? nullptr : vma;
    }
    if (denials)
        __atomic_fetch_sub(&file_inode(f)->i_writecount.counter, denials, __ATOMIC_RELAXED);
    spin_unlock(&mapping->i_mmap_lock);
}

static __noinline void image_batch_link_records(file *f, vm_area_struct *const *vmas, int n) {
    image_batch_link_records_body(f, vmas, n);
}

// The waiting records linked, if any.
__attribute__((always_inline)) static inline void image_batch_link(image_batch *b) {
    if (b->n) {
        image_batch_link_records(b->f, b->vma, b->n);
        b->n = 0;
    }
}

// Removes what lies in [addr, addr + len) and finds the place of addr and
// the mapping after it (the place's previous one's next); a batch's
// records are linked whole before any unmapping.
__attribute__((always_inline)) static inline int
range_clear(mm_struct *mm, unsigned long addr, unsigned long len, vm_area_struct **prev,
            rb_tree_node ***link, rb_tree_node **parent, vm_area_struct **after,
            image_batch *batch) REQUIRES(mm->mmap_sem) {
    // A segment above the last one's record, with nothing between: its
    // place is that record's empty right link, the walk not needed.
    if (batch && batch->last) {
        vm_area_struct *v = batch->last, *next = v->next;
        if (v->end <= addr && !v->tree_node.rb_right && (!next || next->start >= addr + len)) {
            *prev = v;
            *link = &v->tree_node.rb_right;
            *parent = &v->tree_node;
            *after = next;
            return 0;
        }
    }
    for (;;) {
        // The walk's mapping ending above addr, the last it passed on the
        // left, is the one after the place.
        vm_area_struct *vma = vma_find_place_inline(mm, addr, prev, link, parent);
        if (!vma || vma->start >= addr + len) {
            *after = vma;
            return 0;
        }
        if (batch) {
            image_batch_link(batch);
            batch->last = nullptr;
        }
        if (do_munmap(mm, addr, len))
            return -ENOMEM;
    }
}

// mmap.

__attribute__((always_inline)) static inline unsigned long
map_region(mm_struct *mm, file *f, unsigned long addr, unsigned long len, unsigned long flags,
           unsigned long vm_flags, unsigned long pgoff, image_batch *batch = nullptr)
    REQUIRES(mm->mmap_sem);

// do_mmap_pgoff's body.
__attribute__((always_inline)) static inline unsigned long
mmap_pgoff_in_line(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                   unsigned long flags, unsigned long pgoff) {
    mm_struct *mm = current->addr_space;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC) &&
        !(f && file_on_noexec_mount(f)))
        prot |= PROT_EXEC;
    if (!len)
        return -EINVAL;
    if (!(flags & MAP_FIXED)) {
        addr &= PAGE_MASK;
        if (addr && addr < mmap_min_addr)
            addr = PAGE_ALIGN(mmap_min_addr);
    }
    len = PAGE_ALIGN(len);
    if (!len)
        return -ENOMEM;
    if (pgoff + (len >> PAGE_SHIFT) < pgoff)
        return -EOVERFLOW;
    if (mm->vma_count > max_map_count)
        return -ENOMEM;

    if (long err = unmapped_area_find(mm, f, &addr, len, pgoff, flags))
        return (unsigned long)err;

    unsigned long vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) |
                             (flags & (MAP_GROWSDOWN | MAP_DENYWRITE | MAP_EXECUTABLE)) |
                             mm->default_vma_flags | MAPF_MAYREAD | MAPF_MAYWRITE |
                             MAPF_MAYEXEC;
    static_assert((unsigned long)MAP_GROWSDOWN == MAPF_GROWSDOWN &&
                  (unsigned long)MAP_DENYWRITE == MAPF_DENYWRITE &&
                  (unsigned long)MAP_EXECUTABLE == MAPF_EXECUTABLE);
    if (flags & MAP_LOCKED) {
        if (!can_do_mlock())
            return -EPERM;
        vm_flags |= MAPF_LOCKED;
    }
    if ((vm_flags & MAPF_LOCKED) && !mm_lock_limit_allows(mm, len))
        return -EAGAIN;

    if (f) {
        inode *ino = file_inode(f);
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if ((prot & PROT_WRITE) && !(f->f_mode & file_can_write))
                return -EACCES;
            if (IS_APPEND(ino) && (f->f_mode & file_can_write))
                return -EACCES;
            if (mandatory_locking_on(ino) && mandatory_lock_conflict(ino))
                return -EAGAIN;
            vm_flags |= MAPF_SHARED | MAPF_MAYSHARE;
            if (!(f->f_mode & file_can_write))
                vm_flags &= ~(MAPF_MAYWRITE | MAPF_SHARED);
            [[fallthrough]];
        case MAP_PRIVATE:
            if (!(f->f_mode & file_can_read))
                return -EACCES;
            if (file_on_noexec_mount(f)) {
                if (vm_flags & MAPF_EXEC)
                    return -EPERM;
                vm_flags &= ~MAPF_MAYEXEC;
            }
            if (!f->f_op || !f->f_op->mmap)
                return -ENODEV;
            break;
        default:
            return -EINVAL;
        }
    } else {
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            pgoff = 0;
            vm_flags |= MAPF_SHARED | MAPF_MAYSHARE;
            break;
        case MAP_PRIVATE:
            pgoff = addr >> PAGE_SHIFT;
            break;
        default:
            return -EINVAL;
        }
    }
    int err = mm_low_address_check(addr);
    if (err)
        return err;
    return map_region(mm, f, addr, len, flags, vm_flags, pgoff);
}

extern "C" unsigned long do_mmap_pgoff(file *f, unsigned long addr, unsigned long len,
                                       unsigned long prot, unsigned long flags,
                                       unsigned long pgoff) {
    return mmap_pgoff_in_line(f, addr, len, prot, flags, pgoff);
}
EXPORT_KSYM(do_mmap_pgoff);

// The usual segments of a program image from seg[0] on, each as
// map_region maps it for do_mmap_image_segments: a fixed, page-aligned
// place that overlaps no mapping and touches none (no merge), above the
// record made just before or, for the first, where the tree's walk ends;
// within the limits, the file's operation called, the record linked into
// the space and, with the others, into the file's tree. It stops before
// any change at a segment it does not take, leaving that one and the rest
// to the general loop: the number done, and *err set when a segment
// failed. The caller has made the tests of the file and the space, and
// gives neither a locked nor a no-exec nor a grows-down mapping here.
__attribute__((always_inline)) static inline int
image_segments_usual(mm_struct *mm, file *f, const image_segment *seg, int n,
                     unsigned long base_flags, bool read_exec, long *err)
    REQUIRES(mm->mmap_sem) {
    vm_area_struct *vmas[image_batch_max];
    int k = 0; // records waiting for the file's tree
    // What the records' stores would make the compiler reload, in locals;
    // the counters stored back at each segment.
    const unsigned long min_addr = mmap_min_addr;
    const unsigned long as_pages = task_rlimit(current, RLIMIT_AS) >> PAGE_SHIFT;
    const int map_max = max_map_count;
    int count = mm->vma_count;
    unsigned long total = mm->total_pages, shared = mm->shared_pages;
    vm_area_struct *last = nullptr;
    const image_segment *s = seg;
    for (const image_segment *const s_end = seg + n; s != s_end; s++) {
        unsigned long addr = s->addr, len = s->len, prot = s->prot, pgoff = s->pgoff;
        if (len - 1 >= TASK_SIZE || count > map_max)
            break;
        len = PAGE_ALIGN(len);
        const unsigned long pages = len >> PAGE_SHIFT, end = addr + len;
        if (pgoff + pages < pgoff || (addr & ~PAGE_MASK) || addr > TASK_SIZE - len ||
            addr < min_addr || total + pages > as_pages)
            break;
        if (read_exec && (prot & PROT_READ))
            prot |= PROT_EXEC;
        unsigned long vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | base_flags;
        vm_area_struct *prev, *next;
        rb_tree_node **link, *parent;
        if (last) {
            next = last->next;
            if (last->end >= addr || last->tree_node.rb_right || (next && next->start <= end))
                break;
            prev = last;
            link = &last->tree_node.rb_right;
            parent = &last->tree_node;
        } else {
            next = vma_find_place_inline(mm, addr, &prev, &link, &parent);
            if ((next && next->start <= end) || (prev && prev->end == addr))
                break;
        }
        unsigned long charged = 0;
        if ((vm_flags & (MAPF_NORESERVE | MAPF_SHARED | MAPF_WRITE)) == MAPF_WRITE) {
            if (mm_commit_pages_in_line(mm, pages))
                break;
            charged = pages;
            vm_flags |= MAPF_ACCOUNT;
        }
        vm_area_struct *vma = vma_alloc_zeroed();
        if (!vma) {
            if (charged)
                vm_uncommit(charged);
            break;
        }
        vma->mm = mm;
        vma->start = addr;
        vma->end = end;
        vma->vm_flags = vm_flags;
        vma->page_prot = vm_get_page_prot(vm_flags);
        vma->pgoff = pgoff;
        vma->file = get_file(f);
        if (int e = f->f_op->mmap(f, vma)) [[unlikely]] {
            vma->file = nullptr;
            fput(f);
            // Whatever the operation mapped goes, with the charge.
            vma_unmap_region(mm, vma, prev, vma->start, vma->end);
            vma_record_free(vma);
            *err = e;
            break;
        }
        mm_exe_file_vma_added_inline(mm); // MAP_EXECUTABLE's
        // An operation that moved the mapping or changed the tree: its
        // place is looked up again, and the counters read back.
        if (vma->start != addr || mm->vma_count != count) [[unlikely]] {
            vma_place_again(mm, vma->start, prev, link, parent);
            count = mm->vma_count;
            total = mm->total_pages;
            shared = mm->shared_pages;
        }
        addr = vma->start;
        vm_flags = vma->vm_flags;
        if ((vm_flags & (MAPF_WRITE | MAPF_SHARED)) == (MAPF_WRITE | MAPF_SHARED) &&
            vma_wants_dirty_tracking(vma))
            vma->page_prot = vm_get_page_prot(vm_flags & ~MAPF_SHARED);
        if (vma->file == f && !vma->anon_vma) [[likely]] {
            // The file's part waits for the link of the records together.
            vma_link_list_tree_only_inline(mm, vma, prev, link, parent);
            mm->vma_count = ++count;
            vmas[k++] = vma;
            if (k == image_batch_max) {
                image_batch_link_records(f, vmas, k);
                k = 0;
            }
        } else {
            vma_link_into_mm(mm, vma, prev, link, parent); // an operation's own file or anon_vma
            count = mm->vma_count;
        }
        mm->last_vma = vma;
        last = vma;
        if (vm_flags & MAPF_EXEC)
            perf_report_mmap_region(vma);
        mm->total_pages = total += pages;
        mm->shared_pages = shared += pages;
        if ((vm_flags & (MAPF_EXEC | MAPF_WRITE)) == MAPF_EXEC)
            mm->exec_pages += pages;
        if (vm_flags & (MAPF_RESERVED | MAPF_IO))
            mm->reserved_pages += pages;
        if (vm_flags & MAPF_LOCKED) [[unlikely]] {
            // An operation's own lock flag: the pages are faulted in now.
            if (k)
                image_batch_link_records(f, vmas, k);
            k = 0;
            long locked = vma_lock_pages(vma, addr, addr + len);
            if (locked < 0) {
                *err = locked;
                break;
            }
            mm->locked_pages += pages - locked;
            s++;
            break;
        }
    }
    // The usual end, in line: the run's records linked together.
    if (k)
        image_batch_link_records_body(f, vmas, k);
    return (int)(s - seg);
}

// The terms of a program file's segments, worked out once for all.
struct image_terms {
    unsigned long base_flags;
    unsigned long (*method)(file *, unsigned long, unsigned long, unsigned long, unsigned long);
    bool read_exec, noexec;
};

// The general loop over the segments the usual pass did not take: each as
// do_mmap_pgoff maps it with MAP_IMAGE_SEGMENT, through map_region with
// the records waiting for the file's tree in a batch.
static __noinline long image_segments_general(mm_struct *mm, file *f, const image_segment *seg,
                                              int n, const image_terms *terms)
    REQUIRES(mm->mmap_sem) {
    constexpr unsigned long flags = MAP_IMAGE_SEGMENT;
    const unsigned long base_flags = terms->base_flags;
    const auto method = terms->method;
    const bool read_exec = terms->read_exec, noexec = terms->noexec;
    vm_area_struct *batch_vmas[image_batch_max];
    image_batch batch;
    batch.vma = batch_vmas;
    batch.f = f;
    batch.n = 0;
    batch.last = nullptr;
    long err = 0;
    // The limit in a local: the records' stores do not reload it.
    const int map_max = max_map_count;
    for (int i = 0; i < n; i++) {
        unsigned long addr = seg[i].addr, len = seg[i].len, prot = seg[i].prot;
        unsigned long pgoff = seg[i].pgoff;
        if (read_exec && (prot & PROT_READ))
            prot |= PROT_EXEC;
        err = -EINVAL;
        if (!len)
            break;
        len = PAGE_ALIGN(len);
        err = -ENOMEM;
        if (!len || len > TASK_SIZE || mm->vma_count > map_max)
            break;
        err = -EOVERFLOW;
        if (pgoff + (len >> PAGE_SHIFT) < pgoff)
            break;
        if (method) {
            addr = method(f, addr, len, pgoff, flags);
            err = (long)addr;
            if (IS_ERR_VALUE(addr))
                break;
        }
        err = -ENOMEM;
        if (addr > TASK_SIZE - len)
            break;
        err = -EINVAL;
        if (addr & ~PAGE_MASK)
            break;
        unsigned long vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | base_flags;
        err = -EAGAIN;
        if ((vm_flags & MAPF_LOCKED) && !mm_lock_limit_allows(mm, len))
            break;
        err = -EPERM;
        if (noexec && (vm_flags & MAPF_EXEC))
            break;
        if ((err = mm_low_address_check(addr)))
            break;
        addr = map_region(mm, f, addr, len, flags, vm_flags, pgoff, &batch);
        err = IS_ERR_VALUE(addr) ? (long)addr : 0;
        if (err)
            break;
    }
    image_batch_link(&batch);
    return err;
}

// A program image's fixed segments of f, mapped in order as do_mmap_pgoff
// maps each with MAP_IMAGE_SEGMENT, the tests of the file and the space
// made once for all; 0, or the first failure's error (the segments before
// it stay mapped). The last segment is left in the one-entry cache: the
// loader's next look-up, the data segment's tail page, is in it.
extern "C" long do_mmap_image_segments(file *f, const image_segment *seg, int n) {
    mm_struct *mm = current->addr_space;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    constexpr unsigned long flags = MAP_IMAGE_SEGMENT;
    if (!(f->f_mode & file_can_read))
        return -EACCES;
    if (!f->f_op || !f->f_op->mmap)
        return -ENODEV;
    // The program stays denied to writers for the whole load.
    BUG_ON(atomic_read(&file_inode(f)->i_writecount) >= 0);
    image_terms terms;
    terms.noexec = file_on_noexec_mount(f);
    terms.read_exec = (current->personality & READ_IMPLIES_EXEC) && !terms.noexec;
    terms.method = f->f_op->get_unmapped_area;
    if (!terms.method && mm->find_free_area != free_area_search_up)
        terms.method = mm->find_free_area;
    terms.base_flags = (flags & (MAP_DENYWRITE | MAP_EXECUTABLE)) | mm->default_vma_flags |
                       MAPF_MAYREAD | MAPF_MAYWRITE | MAPF_MAYEXEC;
    if (terms.noexec)
        terms.base_flags &= ~MAPF_MAYEXEC;
    if (!terms.method && !terms.noexec &&
        !(terms.base_flags & (MAPF_LOCKED | MAPF_GROWSDOWN))) [[likely]] {
        long err = 0;
        int done = image_segments_usual(mm, f, seg, n, terms.base_flags, terms.read_exec, &err);
        if (err)
            return err;
        if (done == n) [[likely]]
            return 0;
        seg += done;
        n -= done;
    }
    return image_segments_general(mm, f, seg, n, &terms);
}

// vma_map_region's body, in line in mmap's call of it; both entries check
// the caller's hold of mm's mmap_sem.
__attribute__((always_inline)) static inline unsigned long
map_region(mm_struct *mm, file *f, unsigned long addr, unsigned long len, unsigned long flags,
           unsigned long vm_flags, unsigned long pgoff, image_batch *batch) REQUIRES(mm->mmap_sem) {
    // A batch maps its file's segments (dereferenced before: the build
    // keeps null tests after a dereference).
    if (batch)
        __builtin_assume(f != nullptr);
    vm_area_struct *vma, *prev, *after;
    rb_tree_node **link, *parent;
    unsigned long charged = 0;
    bool denied = false;
    int err;

    if (range_clear(mm, addr, len, &prev, &link, &parent, &after, batch))
        return -ENOMEM;
    if (!mm_may_expand(mm, len >> PAGE_SHIFT))
        return -ENOMEM;
    if ((flags & MAP_NORESERVE) && overcommit_memory != 2)
        vm_flags |= MAPF_NORESERVE;
    if ((vm_flags & (MAPF_NORESERVE | MAPF_SHARED | MAPF_WRITE)) == MAPF_WRITE) {
        charged = len >> PAGE_SHIFT;
        if (mm_commit_pages_in_line(mm, charged))
            return -ENOMEM;
        vm_flags |= MAPF_ACCOUNT;
    }

    {
        // A merge needs a neighbour that ends at addr or starts at the end:
        // without one the request is not offered.
        // A batch's records are linked whole before a merge may reshape one.
        if ((prev && prev->end == addr) || (after && after->start == addr + len)) {
            if (batch) {
                image_batch_link(batch);
                batch->last = nullptr;
            }
            if ((vma = vma_try_merge(mm, prev, addr, addr + len, vm_flags, nullptr, f, pgoff)))
                goto out;
        }
    }

    vma = vma_alloc_zeroed();
    if (!vma) {
        err = -ENOMEM;
        goto unacct;
    }
    vma->mm = mm;
    vma->start = addr;
    vma->end = addr + len;
    vma->vm_flags = vm_flags;
    vma->page_prot = vm_get_page_prot(vm_flags);
    vma->pgoff = pgoff;

    if (f) {
        int count = mm->vma_count;
        if (vm_flags & MAPF_GROWSDOWN) {
            err = -EINVAL;
            goto free_vma;
        }
        // A batch's segments are MAP_IMAGE_SEGMENT's, its file checked once
        // before the first.
        if (!batch && (vm_flags & MAPF_DENYWRITE)) {
            // Only exec maps with MAP_EXECUTABLE, from the program it keeps
            // denied for the whole load: no writer can come in before the
            // link takes the mapping's own count.
            if (vm_flags & MAPF_EXECUTABLE) {
                BUG_ON(atomic_read(&file_inode(f)->i_writecount) >= 0);
            } else {
                err = inode_deny_write(f);
                if (err)
                    goto free_vma;
                denied = true;
            }
        }
        vma->file = get_file(f);
        err = f->f_op->mmap(f, vma);
        if (err) {
            if (denied)
                inode_allow_write(f);
            vma->file = nullptr;
            fput(f);
            // Whatever the operation mapped goes, with the charge.
            vma_unmap_region(mm, vma, prev, vma->start, vma->end);
            charged = 0;
            goto free_vma;
        }
        if (vm_flags & MAPF_EXECUTABLE)
            mm_exe_file_vma_added_inline(mm);
        // An operation that moved the mapping or changed the tree: its
        // place is looked up again.
        if (vma->start != addr || mm->vma_count != count) [[unlikely]]
            vma_place_again(mm, vma->start, prev, link, parent);
        addr = vma->start;
        pgoff = vma->pgoff;
        vm_flags = vma->vm_flags;
    } else if (vm_flags & MAPF_SHARED) {
        err = shmem_zero_mapping_setup(vma);
        if (err)
            goto free_vma;
    }

    // Only a shared writable mapping can want it: the test before the call.
    if ((vma->vm_flags & (MAPF_WRITE | MAPF_SHARED)) == (MAPF_WRITE | MAPF_SHARED) &&
        vma_wants_dirty_tracking(vma))
        vma->page_prot = vm_get_page_prot(vm_flags & ~MAPF_SHARED);
    if (!batch) {
        vma_link_into_mm_inline(mm, vma, prev, link, parent);
    } else if (vma->file == f && !vma->anon_vma) { // a batch is its file's
        // The file's part waits for the batch's link.
        vma_link_list_tree_only_inline(mm, vma, prev, link, parent);
        mm->vma_count++;
        const int k = batch->n;
        batch->vma[k] = vma;
        batch->n = k + 1;
        if (k + 1 == image_batch_max)
            image_batch_link(batch);
    } else {
        vma_link_into_mm(mm, vma, prev, link, parent); // an operation's own file or anon_vma
    }
    if (denied)
        inode_allow_write(f);

out:
    if (batch) {
        mm->last_vma = vma;
        batch->last = vm_flags & MAPF_LOCKED ? nullptr : vma;
    }
    if (vm_flags & MAPF_EXEC)
        perf_report_mmap_region(vma);
    mm->total_pages += len >> PAGE_SHIFT;
    mm_account_vm_stats(mm, vm_flags, f, len >> PAGE_SHIFT);
    if (vm_flags & MAPF_LOCKED) {
        if (batch)
            image_batch_link(batch); // before the faults that lock the pages in
        long n = vma_lock_pages(vma, addr, addr + len);
        if (n < 0)
            return n;
        mm->locked_pages += (len >> PAGE_SHIFT) - n;
    } else if ((flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE) {
        user_range_populate(addr, addr + len);
    }
    return addr;

free_vma:
    vma_record_free(vma);
unacct:
    if (charged)
        vm_uncommit(charged);
    return err;
}

extern "C" unsigned long vma_map_region(file *f, unsigned long addr, unsigned long len,
                                        unsigned long flags, unsigned long vm_flags,
                                        unsigned long pgoff) {
    mm_struct *mm = current->addr_space;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    return map_region(mm, f, addr, len, flags, vm_flags, pgoff);
}

// munmap.

extern "C" int do_munmap(mm_struct *mm, unsigned long start, unsigned long len) {
    if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (!len)
        return -EINVAL;

    vm_area_struct *prev;
    vm_area_struct *vma = find_vma_with_prev(mm, start, &prev);
    if (!vma)
        return 0;
    unsigned long end = start + len;
    if (vma->start >= end)
        return 0;

    if (start > vma->start) {
        int err = vma_split(mm, vma, start, 0);
        if (err)
            return err;
        prev = vma;
    }
    vm_area_struct *last = find_vma(mm, end);
    if (last && end > last->start) {
        int err = vma_split(mm, last, end, 1);
        if (err)
            return err;
    }
    vma = prev ? prev->next : mm->vma_list;

    if (mm->locked_pages) {
        for (vm_area_struct *v = vma; v && v->start < end; v = v->next) {
            if (v->vm_flags & MAPF_LOCKED) {
                mm->locked_pages -= vma_pages(v);
                vma_unlock_pages(v, v->start, v->end);
            }
        }
    }

    // Detach the chain [vma, tail].
    vm_area_struct *tail = nullptr, *after = vma;
    do {
        rb_erase(&after->tree_node, &mm->vma_tree);
        mm->vma_count--;
        tail = after;
        after = after->next;
    } while (after && after->start < end);
    if (prev)
        prev->next = after;
    else
        mm->vma_list = after;
    if (after)
        after->prev = prev;
    tail->next = nullptr;
    vma->prev = nullptr;
    mm->note_unmapped(mm, prev ? prev->end : mm->map_base);
    mm->last_vma = nullptr;
    mm->last_vma_before = nullptr;

    vma_unmap_region(mm, vma, prev, start, end);

    if (mm->vm_peak < mm->total_pages)
        mm->vm_peak = mm->total_pages;
    while (vma) {
        long n = vma_pages(vma);
        mm->total_pages -= n;
        mm_account_vm_stats(mm, vma->vm_flags, vma->file, -n);
        vma = vma_free_one(vma);
    }
    return 0;
}
EXPORT_KSYM(do_munmap);

extern "C" long sys_munmap(unsigned long addr, size_t len) {
    mm_struct *mm = current->addr_space;
    profile_notify_munmap(addr);
    anon_down_write(&mm->mmap_sem);
    int ret = do_munmap(mm, addr, len);
    anon_up_write(&mm->mmap_sem);
    return ret;
}

// brk.

extern "C" unsigned long do_brk(unsigned long addr, unsigned long len) {
    mm_struct *mm = current->addr_space;
    len = PAGE_ALIGN(len);
    if (!len)
        return addr;
    int err = mm_low_address_check(addr);
    if (err)
        return err;
    unsigned long flags = MAPF_READ | MAPF_WRITE | MAPF_EXEC | MAPF_MAYREAD | MAPF_MAYWRITE |
                          MAPF_MAYEXEC | MAPF_ACCOUNT | mm->default_vma_flags;
    unsigned long r = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (r & ~PAGE_MASK)
        return r;
    if ((mm->default_vma_flags & MAPF_LOCKED) && !mm_lock_limit_allows(mm, len))
        return -EAGAIN;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing

    vm_area_struct *vma, *prev, *after;
    rb_tree_node **link, *parent;
    if (range_clear(mm, addr, len, &prev, &link, &parent, &after, nullptr))
        return -ENOMEM;
    if (!mm_may_expand(mm, len >> PAGE_SHIFT))
        return -ENOMEM;
    if (mm->vma_count > max_map_count)
        return -ENOMEM;
    if (mm_commit_pages_in_line(mm, len >> PAGE_SHIFT))
        return -ENOMEM;

    vma = vma_try_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT);
    if (!vma) {
        vma = vma_alloc_zeroed();
        if (!vma) {
            vm_uncommit(len >> PAGE_SHIFT);
            return -ENOMEM;
        }
        vma->mm = mm;
        vma->start = addr;
        vma->end = addr + len;
        vma->pgoff = addr >> PAGE_SHIFT;
        vma->vm_flags = flags;
        vma->page_prot = vm_get_page_prot(flags);
        vma_link_into_mm(mm, vma, prev, link, parent);
    }
    mm->total_pages += len >> PAGE_SHIFT;
    if ((flags & MAPF_LOCKED) && !vma_lock_pages(vma, addr, addr + len))
        mm->locked_pages += len >> PAGE_SHIFT;
    return addr;
}
EXPORT_KSYM(do_brk);

extern "C" long sys_brk(unsigned long brk) {
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    unsigned long ret = mm->heap_end;
    if (brk < mm->code_end)
        goto out;
    {
        unsigned long limit = task_rlimit(current, RLIMIT_DATA);
        if (limit != RLIM_INFINITY &&
            (brk - mm->heap_start) + (mm->data_end - mm->data_start) > limit)
            goto out;
        unsigned long newbrk = PAGE_ALIGN(brk), oldbrk = PAGE_ALIGN(mm->heap_end);
        if (newbrk != oldbrk) {
            if (brk <= mm->heap_end) {
                if (do_munmap(mm, newbrk, oldbrk - newbrk))
                    goto out;
            } else {
                // At least one free page stays between the heap and the next mapping.
                vm_area_struct *next = find_vma(mm, oldbrk);
                if (next && newbrk + PAGE_SIZE > next->start)
                    goto out;
                if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk)
                    goto out;
            }
        }
        mm->heap_end = ret = brk;
    }
out:
    anon_up_write(&mm->mmap_sem);
    return ret;
}

// Stack growth.

extern "C" int vma_grow_stack(vm_area_struct *vma, unsigned long addr) {
    // The flags in a local: the caller's hold of mmap_sem keeps them, and
    // the stores below do not reload them.
    const unsigned long flags = vma->vm_flags;
    if (!(flags & MAPF_GROWSDOWN))
        return -EFAULT;
    if (!vma->anon_vma && anon_vma_ensure(vma))
        return -ENOMEM;
    addr &= PAGE_MASK;
    int err = mm_low_address_check(addr);
    if (err)
        return err;

    mm_struct *mm = vma->mm;
    anon_vma *av = vma->anon_vma;
    spin_guard g(&av->lock);
    if (addr >= vma->start)
        return 0; // another thread grew it meanwhile
    unsigned long grow = (vma->start - addr) >> PAGE_SHIFT;
    if (grow > vma->pgoff)
        return -ENOMEM;
    // A stack never grows into the mapping below it.
    if (vma->prev && vma->prev->end > addr)
        return -ENOMEM;
    if (mm->total_pages + grow > task_rlimit(current, RLIMIT_AS) >> PAGE_SHIFT)
        return -ENOMEM;
    if (vma->end - addr > task_rlimit(current, RLIMIT_STACK))
        return -ENOMEM;
    // A locked stack, reserved or I/O pages and a file behind the mapping
    // (a shared anonymous one's) are found by one test: the usual stack
    // counts its pages as the stack's alone.
    // The mask made here in two instructions, not shared with the rare
    // road's own constants.
    unsigned long rare = MAPF_LOCKED | MAPF_RESERVED | MAPF_IO;
    asm("" : "+r"(rare));
    if ((flags & rare) | (unsigned long)vma->file) [[unlikely]] {
        if ((flags & MAPF_LOCKED) &&
            mm->locked_pages + grow > task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT &&
            !capable(PRIV_LOCK_MEMORY))
            return -ENOMEM;
        if (mm_commit_pages_in_line(mm, grow))
            return -ENOMEM;
        mm->total_pages += grow;
        if (flags & MAPF_LOCKED)
            mm->locked_pages += grow;
        vm_stats_add(mm, flags, vma->file, grow);
    } else {
        if (mm_commit_pages_in_line(mm, grow))
            return -ENOMEM;
        mm->total_pages += grow;
        mm->stack_pages += grow;
    }
    vma->start = addr;
    vma->pgoff -= grow;
    return 0;
}

extern "C" vm_area_struct *vma_find_or_grow(mm_struct *mm, unsigned long addr) {
    addr &= PAGE_MASK;
    vm_area_struct *vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    if (vma->start <= addr)
        return vma;
    if (!(vma->vm_flags & MAPF_GROWSDOWN))
        return nullptr;
    unsigned long old_start = vma->start;
    if (vma_grow_stack(vma, addr))
        return nullptr;
    if ((vma->vm_flags & MAPF_LOCKED) && vma_lock_pages(vma, addr, old_start) < 0)
        return nullptr;
    return vma;
}

// Teardown.

// The last user is gone: nobody else reaches the mappings, and the
// semaphore is not taken.
extern "C" void mm_teardown_all(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS {
    if (mm->locked_pages) {
        for (vm_area_struct *v = mm->vma_list; v; v = v->next)
            if (v->vm_flags & MAPF_LOCKED)
                vma_unlock_pages(v, v->start, v->end);
    }
    vm_area_struct *vma = mm->vma_list;
    if (!vma)
        return;
    // The pass reads only these of its batch: it gathers no pages, and the
    // batch is never finished.
    unmap_batch batch;
    batch.mm = mm;
    batch.need_flush = 0;
    batch.fullmm = 1;
    unsigned long nr_accounted = mm_unmap_all(&batch, vma);
    // The pages in this processor's LRU batches that no mapping holds any
    // more (the anonymous pages the space faulted in since the last drain)
    // are freed from the batch, without joining the lists only to leave
    // them again; the others stay batched, unless none was freed. Before
    // the anon_vmas go, which such a page still names.
    lru_free_unheld_batched();
    vm_uncommit(nr_accounted);
    // The batch's finish in line: the pass gathers no pages (each goes as
    // it is unmapped), and its flush is the whole context's.
    if (batch.need_flush)
        local_flush_tlb_mm(mm);
    mm_teardown_links_free(mm, vma);
    mm->vma_list = nullptr;
    mm->vma_tree.rb_node = nullptr;
    mm->last_vma = nullptr;
    mm->last_vma_before = nullptr;
    mm->vma_count = 0;
    BUG_ON(mm->pte_table_count);
}

// Special mappings: a null-terminated list of kernel pages.

static void special_mapping_close(vm_area_struct *vma) {}

static int special_mapping_fault(vm_area_struct *vma, fault_request *req) {
    unsigned long n = req->pgoff - vma->pgoff;
    page **pages = (page **)vma->private_data;
    for (; n && *pages; n--)
        pages++;
    if (!*pages)
        return fault_sigbus;
    get_page(*pages);
    req->page = *pages;
    return 0;
}

static const vm_area_ops special_mapping_ops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
};

__attribute__((always_inline)) static inline unsigned long
special_area_find_inline(mm_struct *mm, unsigned long hint, unsigned long len,
                         unsigned long align, vma_place *place) REQUIRES(mm->mmap_sem) {
    place->link = nullptr;
    // The bottom-up search takes a free hint as it is: one descent tells
    // and gives the place. A mapping ending above the hint and starting
    // below the room's end, met on the way, takes some of the room: the
    // lowest such mapping is on the way, since the descent goes left of
    // each mapping ending above the hint.
    if (mm->find_free_area == free_area_search_up && !(hint & (align - 1)) &&
        !(hint & ~PAGE_MASK) && len <= TASK_SIZE && hint <= TASK_SIZE - len) {
        const unsigned long end = hint + len;
        rb_tree_node *node = mm->vma_tree.rb_node, *parent = nullptr, *prev = nullptr;
        while (node) {
            vm_area_struct *v = rb_entry(node, vm_area_struct, tree_node);
            parent = node;
            if (v->end <= hint) {
                prev = node;
                node = node->rb_right;
            } else if (v->start < end) {
                goto search;
            } else {
                node = node->rb_left;
            }
        }
        // The link, from the last step's side, told again.
        place->prev = prev ? rb_entry(prev, vm_area_struct, tree_node) : nullptr;
        place->parent = parent;
        if (!parent)
            place->link = &mm->vma_tree.rb_node;
        else if (rb_entry(parent, vm_area_struct, tree_node)->end <= hint)
            place->link = &parent->rb_right;
        else
            place->link = &parent->rb_left;
        return hint;
    }
search:
    // No place: the caller looks it up again, and passes these on as they are.
    place->prev = nullptr;
    place->parent = nullptr;
    unsigned long base = get_unmapped_area(nullptr, hint, len, 0, 0);
    if (IS_ERR_VALUE(base))
        return base;
    return ALIGN(base, align);
}

extern "C" unsigned long special_area_find(mm_struct *mm, unsigned long hint, unsigned long len,
                                           unsigned long align, vma_place *place) {
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    return special_area_find_inline(mm, hint, len, align, place);
}

// Both entries' body, in line in each.
// The place by value, so that it stays in registers: no link when it is
// still to be found.
__attribute__((always_inline)) static inline int
special_pages_map(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long flags,
                  page **pages, vm_area_struct *prev, rb_tree_node **link, rb_tree_node *parent)
    REQUIRES(mm->mmap_sem) {
    // The fields made before the record, so that the stores of its
    // clearing they replace can go.
    flags |= mm->default_vma_flags | MAPF_NOEXPAND;
    const unsigned long prot = vm_get_page_prot(flags);
    vm_area_struct *vma = vma_alloc_zeroed();
    if (!vma)
        return -ENOMEM;
    vma->mm = mm;
    vma->start = addr;
    vma->end = addr + len;
    vma->vm_flags = flags;
    vma->page_prot = prot;
    vma->ops = &special_mapping_ops;
    vma->private_data = pages;
    int err = mm_low_address_check(addr);
    if (!err && !link) {
        // The place looked for here, in line: a mapping there refuses it.
        vm_area_struct *v = vma_find_place_inline(mm, addr, &prev, &link, &parent);
        if (v && v->start < vma->end)
            err = -ENOMEM;
    }
    if (!err) {
        vma->pgoff = addr >> PAGE_SHIFT;
        if ((flags & MAPF_ACCOUNT) && mm_commit_pages_in_line(mm, len >> PAGE_SHIFT)) {
            err = -ENOMEM;
        } else {
            // No file and no anon_vma: the space's list and tree alone.
            vma_link_list_tree_only_inline(mm, vma, prev, link, parent);
            mm->vma_count++;
        }
    }
    if (err) {
        vma_record_free(vma);
        return err;
    }
    mm->total_pages += len >> PAGE_SHIFT;
    if (flags & MAPF_EXEC)
        perf_report_mmap_region(vma);
    return 0;
}

extern "C" int mm_map_special_pages_at(mm_struct *mm, unsigned long addr, unsigned long len,
                                       unsigned long flags, page **pages, const vma_place *place) {
    if (!place)
        return special_pages_map(mm, addr, len, flags, pages, nullptr, nullptr, nullptr);
    return special_pages_map(mm, addr, len, flags, pages, place->prev, place->link,
                             place->parent);
}
EXPORT_KSYM(mm_map_special_pages_at);

extern "C" int mm_map_special_pages_near(mm_struct *mm, unsigned long hint, unsigned long room,
                                         unsigned long align, unsigned long len,
                                         unsigned long flags, page **pages, unsigned long *basep) {
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    vma_place place;
    unsigned long base = special_area_find_inline(mm, hint, room, align, &place);
    if (IS_ERR_VALUE(base))
        return (int)base;
    *basep = base;
    int err =
        special_pages_map(mm, base, len, flags, pages, place.prev, place.link, place.parent);
    if (err)
        *basep = 0;
    return err;
}
EXPORT_KSYM(mm_map_special_pages_near);

extern "C" int mm_map_special_pages(mm_struct *mm, unsigned long addr, unsigned long len,
                                    unsigned long flags, page **pages) {
    return special_pages_map(mm, addr, len, flags, pages, nullptr, nullptr, nullptr);
}
EXPORT_KSYM(mm_map_special_pages);
