// Upkeep of mapping records: linking a mapping into its address space's
// list and tree, its file's mapping tree and its anon_vma's list; merging a
// range with its neighbours, changing a mapping's bounds, splitting it,
// copying it for a move, and removing and freeing mappings. Everything here
// runs with mmap_sem held for writing; the reverse-map walkers, which take
// only the file's i_mmap_lock and the anon_vma lock, see every change made
// under those two.
#include <asm/leaf_branch.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/mutex.h>
#include <xumel/proc_fs.h>
#include <xumel/rmap.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/swap.h>

#include "mmap_internal.h"
#include "mm_internal.h"
#include "swap_internal.h"

extern "C" vm_area_struct *vma_find_place(mm_struct *mm, unsigned long a, vm_area_struct **pprev,
                                          rb_tree_node ***plink, rb_tree_node **pparent) {
    return vma_find_place_inline(mm, a, pprev, plink, pparent);
}

// Linking.

extern "C" void vma_rb_link(mm_struct *mm, vm_area_struct *vma, rb_tree_node **link,
                            rb_tree_node *parent) {
    rb_link_node(&vma->tree_node, parent, link);
    rb_insert_color(&vma->tree_node, &mm->vma_tree);
}

extern "C" void vma_link_list_tree(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
                                   rb_tree_node **link, rb_tree_node *parent) {
    vma_link_list_tree_inline(mm, vma, prev, link, parent);
}

static void vma_link_file_locked(vm_area_struct *vma) { vma_link_file_locked_inline(vma); }

extern "C" void vma_link_file(vm_area_struct *vma) {
    if (!vma->file)
        return;
    address_space *mapping = vma->file->f_mapping;
    spin_guard g(&mapping->i_mmap_lock);
    vma_link_file_locked(vma);
}

extern "C" void vma_link_into_mm(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
                                 rb_tree_node **link, rb_tree_node *parent) {
    vma_link_into_mm_inline(mm, vma, prev, link, parent);
}

extern "C" void vma_unlink_file_locked(vm_area_struct *vma, file *f, address_space *mapping) {
    vma_unlink_file_locked_inline(vma, f, mapping);
}

extern "C" void vma_unlink_file(vm_area_struct *vma) {
    file *f = vma->file;
    if (!f)
        return;
    address_space *mapping = f->f_mapping;
    spin_guard g(&mapping->i_mmap_lock);
    vma_unlink_file_locked(vma, f, mapping);
}

// A mapping's record moved by two load-multiples and two store-multiples
// of r20-r31 (48 bytes and 40), where a copy word by word takes 44 moves.
static inline void vma_record_copy(vm_area_struct *dst, const vm_area_struct *src) {
    static_assert(sizeof(vm_area_struct) == 88, "the moves cover 88 bytes");
    asm volatile("lmw 20, 0(%1)\n\tstmw 20, 0(%0)\n\tlmw 22, 48(%1)\n\tstmw 22, 48(%0)"
                 :
                 : "b"(dst), "b"(src)
                 : "r20", "r21", "r22", "r23", "r24", "r25", "r26", "r27", "r28", "r29", "r30",
                   "r31", "memory");
}

static __always_inline void vma_tree_build(mm_struct *mm) REQUIRES(mm->mmap_sem);

extern "C" int vma_list_copy_for_fork(mm_struct *mm, mm_struct *oldmm)
    NO_THREAD_SAFETY_ANALYSIS {
    vm_area_struct *prev = nullptr;
    // The file mapping whose i_mmap_lock is held: neighbours mapping one
    // file (a program's text and data) take it once. While it is held a
    // record comes from the slab only without sleeping; it goes before an
    // allocation that must sleep and before an open.
    address_space *held = nullptr;
    int err = 0;
    // The copies counted in a register, added to the space's count where
    // the loop ends and before an open.
    int count = 0;
    for (vm_area_struct *v = oldmm->vma_list; v; v = v->next) {
        if (v->vm_flags & MAPF_NOCOPY) {
            long pages = (long)vma_pages(v);
            mm->total_pages -= pages;
            mm_account_vm_stats(mm, v->vm_flags, v->file, -pages);
            continue;
        }
        // mm_commit_pages's check with its capability test made here: the
        // credentials do not change during the copy.
        if ((v->vm_flags & MAPF_ACCOUNT) &&
            vm_commit_check_in_line(mm, (long)vma_pages(v),
                            cap_raised(current_cred()->cap_effective, PRIV_ADMIN))) {
            err = -ENOMEM;
            break;
        }
        vm_area_struct *n = nullptr;
        if (held)
            n = (vm_area_struct *)kmem_cache_alloc_fast(vm_area_cachep, __GFP_NOWARN);
        if (!n) {
            if (held) {
                spin_unlock(&held->i_mmap_lock);
                held = nullptr;
            }
            n = (vm_area_struct *)kmem_cache_alloc_fast(vm_area_cachep, GFP_KERNEL);
            if (!n) {
                if (v->vm_flags & MAPF_ACCOUNT)
                    vm_uncommit((long)vma_pages(v));
                err = -ENOMEM;
                break;
            }
        }
        vma_record_copy(n, v);
        // Copies come in address order; the tree is built once they are
        // all in the list (vma_tree_build, at the end).
        BUG_ON(prev && prev->end > n->start);
        n->vm_flags &= ~MAPF_LOCKED;
        n->mm = mm;
        n->next = nullptr;
        n->prev = prev;
        if (prev)
            prev->next = n;
        else
            mm->vma_list = n;
        if (anon_vma *av = n->anon_vma) {
            spin_lock(&av->lock);
            list_add_tail(&n->anon_link, &av->head);
            spin_unlock(&av->lock);
        }
        if (file *f = n->file) {
            get_file(f);
            address_space *mapping = f->f_mapping;
            if (mapping != held) {
                if (held)
                    spin_unlock(&held->i_mmap_lock);
                spin_lock(&mapping->i_mmap_lock);
                held = mapping;
            }
            if (n->vm_flags & MAPF_DENYWRITE)
                __atomic_fetch_sub(&file_inode(f)->i_writecount.counter, 1, __ATOMIC_RELAXED);
            if (n->vm_flags & MAPF_SHARED)
                mapping->i_mmap_writable++;
            if (n->vm_flags & MAPF_NONLINEAR)
                list_add(&n->file_link.set.list, &v->file_link.set.list);
            else
                vma_file_share_link_copy(n, v); // n's range is v's: a copy
        }
        count++;
        prev = n;
        // Opened before its tables are copied: a failed copy is torn down
        // with the rest, which closes it.
        if (n->ops && n->ops->open) {
            if (held) {
                spin_unlock(&held->i_mmap_lock);
                held = nullptr;
            }
            mm->vma_count += count;
            count = 0;
            n->ops->open(n);
        }
    }
    mm->vma_count += count;
    if (held)
        spin_unlock(&held->i_mmap_lock);
    // In line here, its one call, for the copies made, all or some.
    vma_tree_build(mm);
    return err;
}

// Building a tree from a sorted list: the middle record at the root, the
// halves below it. Their sizes differ by one at most, so every empty link
// lies at one of two depths; the records at the deeper level (k, the
// levels above it, 0) are red, the rest black, which gives every path the
// same number of black records and no red record a red child. Each
// record's parent and colour take one store, made where its parent joins
// it; the root's is made last.
static inline rb_tree_node *vma_tree_take(vm_area_struct *&pos) {
    vm_area_struct *v = pos;
    pos = v->next;
    return &v->tree_node;
}

static inline rb_tree_node *vma_tree_leaf(vm_area_struct *&pos) {
    rb_tree_node *node = vma_tree_take(pos);
    node->rb_left = node->rb_right = nullptr;
    return node;
}

// node, at level k, gets its children l and r (either may be none).
static inline void vma_tree_join(rb_tree_node *node, rb_tree_node *l, rb_tree_node *r,
                                 unsigned long k) {
    node->rb_left = l;
    node->rb_right = r;
    unsigned long parent_color = (unsigned long)node | (k - 1 ? RB_BLACK : RB_RED);
    if (l)
        l->rb_parent_color = parent_color;
    if (r)
        r->rb_parent_color = parent_color;
}

static vm_area_struct *vma_tree_build_range(vm_area_struct *pos, unsigned long n, unsigned long k,
                                            rb_tree_node **root);

// The subtree of the n records from pos on, at level k: in line up to
// 2^(Depth + 2) - 1 records, from vma_tree_build_range past that.
template <int Depth>
static __attribute__((always_inline)) inline rb_tree_node *vma_tree_sub(vm_area_struct *&pos,
                                                                        unsigned long n,
                                                                        unsigned long k) {
    if (n <= 3) {
        if (!n)
            return nullptr;
        if (n == 1)
            return vma_tree_leaf(pos);
        rb_tree_node *l = n == 3 ? vma_tree_leaf(pos) : nullptr;
        rb_tree_node *node = vma_tree_take(pos);
        vma_tree_join(node, l, vma_tree_leaf(pos), k);
        return node;
    }
    if (Depth == 0 || n >= (4UL << Depth)) {
        rb_tree_node *node;
        pos = vma_tree_build_range(pos, n, k, &node);
        return node;
    }
    unsigned long nl = (n - 1) / 2, nr = n - 1 - nl;
    rb_tree_node *l = vma_tree_sub<(Depth > 0 ? Depth - 1 : 0)>(pos, nl, k - 1);
    rb_tree_node *node = vma_tree_take(pos);
    rb_tree_node *r = vma_tree_sub<(Depth > 0 ? Depth - 1 : 0)>(pos, nr, k - 1);
    vma_tree_join(node, l, r, k);
    return node;
}

// The subtree of n > 15 records from pos on, its root in *root: the record
// after them.
static vm_area_struct *vma_tree_build_range(vm_area_struct *pos, unsigned long n, unsigned long k,
                                            rb_tree_node **root) {
    unsigned long nl = (n - 1) / 2, nr = n - 1 - nl;
    rb_tree_node *l = vma_tree_sub<2>(pos, nl, k - 1);
    rb_tree_node *node = vma_tree_take(pos);
    rb_tree_node *r = vma_tree_sub<2>(pos, nr, k - 1);
    vma_tree_join(node, l, r, k);
    *root = node;
    return pos;
}

// The root's level of a tree of n records: log2(n + 1) rounded down.
static constexpr unsigned long vma_tree_top(unsigned long n) { return 31 - __builtin_clz((unsigned)(n + 1)); }

// The subtree of N records from pos on, its root at level K, with the
// sizes and colours fixed at compile time: no tests of sizes or links.
template <unsigned long N, unsigned long K>
static __attribute__((always_inline)) inline rb_tree_node *vma_tree_fixed(vm_area_struct *&pos) {
    if constexpr (N == 0) {
        return nullptr;
    } else {
        constexpr unsigned long nl = (N - 1) / 2, nr = N - 1 - nl;
        rb_tree_node *l = vma_tree_fixed<nl, K - 1>(pos);
        rb_tree_node *node = vma_tree_take(pos);
        rb_tree_node *r = vma_tree_fixed<nr, K - 1>(pos);
        vma_tree_join(node, l, r, K);
        return node;
    }
}

// mm's tree built from its list of vma_count mappings.
static __always_inline void vma_tree_build(mm_struct *mm) REQUIRES(mm->mmap_sem) {
    unsigned long n = (unsigned long)mm->vma_count;
    vm_area_struct *pos = mm->vma_list;
    rb_tree_node *root;
    // Up to 15 records, a program's usual count, each size by its own code.
    switch (n) {
#define VMA_TREE_FIXED(N)                                                                          \
    case N:                                                                                        \
        root = vma_tree_fixed<N, vma_tree_top(N)>(pos);                                            \
        break;
        VMA_TREE_FIXED(0) VMA_TREE_FIXED(1) VMA_TREE_FIXED(2) VMA_TREE_FIXED(3)
        VMA_TREE_FIXED(4) VMA_TREE_FIXED(5) VMA_TREE_FIXED(6) VMA_TREE_FIXED(7)
        VMA_TREE_FIXED(8) VMA_TREE_FIXED(9) VMA_TREE_FIXED(10) VMA_TREE_FIXED(11)
        VMA_TREE_FIXED(12) VMA_TREE_FIXED(13) VMA_TREE_FIXED(14) VMA_TREE_FIXED(15)
#undef VMA_TREE_FIXED
    default:
        // The empty links lie at depths log2(n + 1) rounded down and up.
        root = vma_tree_sub<2>(pos, n, vma_tree_top(n));
    }
    if (root)
        root->rb_parent_color = RB_BLACK;
    mm->vma_tree.rb_node = root;
    BUG_ON(pos);
}

extern "C" int mm_insert_vma(mm_struct *mm, vm_area_struct *vma) {
    if (!vma->file) {
        BUG_ON(vma->anon_vma);
        vma->pgoff = vma->start >> PAGE_SHIFT;
    }
    vm_area_struct *prev;
    rb_tree_node **link, *parent;
    vm_area_struct *v = vma_find_place(mm, vma->start, &prev, &link, &parent);
    if (v && v->start < vma->end)
        return -ENOMEM;
    if ((vma->vm_flags & MAPF_ACCOUNT) && mm_commit_pages_in_line(mm, vma_pages(vma)))
        return -ENOMEM;
    vma_link_into_mm(mm, vma, prev, link, parent);
    return 0;
}
EXPORT_KSYM(mm_insert_vma);

// The charge's road beyond its first test; a refused charge takes the
// record out of the space again.
static __attribute__((noinline, used)) int first_vma_commit(mm_struct *mm, long pages, int admin)
    asm("first_vma_commit");
static int first_vma_commit(mm_struct *mm, long pages, int admin) NO_THREAD_SAFETY_ANALYSIS {
    int err = vm_commit_check(mm, pages, admin);
    if (err) {
        mm->vma_list = nullptr;
        mm->vma_tree.rb_node = nullptr;
        mm->vma_count--;
    }
    return err;
}

// Linked before it is charged, which nobody sees in a space held for
// writing: a frameless leaf, the charge's first test at its end and the
// rest of the charge reached by a branch.
extern "C" __noinline int mm_insert_first_vma(mm_struct *mm, vm_area_struct *vma) {
    BUG_ON(((unsigned long)mm->vma_list | (unsigned long)vma->file |
            (unsigned long)vma->anon_vma) != 0);
    vma->pgoff = vma->start >> PAGE_SHIFT;
    vma->prev = vma->next = nullptr;
    mm->vma_list = vma;
    // The tree's only node: its root, black, as rb_insert_color would leave it.
    vma->tree_node.rb_left = vma->tree_node.rb_right = nullptr;
    vma->tree_node.rb_parent_color = RB_BLACK;
    mm->vma_tree.rb_node = &vma->tree_node;
    mm->vma_count++;
    if (!(vma->vm_flags & MAPF_ACCOUNT))
        return 0;
    const long pages = (long)vma_pages(vma);
    const int admin = cap_raised(current_cred()->cap_effective, PRIV_ADMIN);
    if (likely(overcommit_memory == 0) && vm_commit_free_estimate(admin) > (unsigned long)pages) {
        committed_pages += pages;
        return 0;
    }
    LEAF_BRANCH3(first_vma_commit, mm, pages, admin);
}
EXPORT_KSYM(mm_insert_first_vma);

// Merging.

static bool vma_mergeable(const vm_area_struct *vma, unsigned long flags, const file *f) {
    return !((vma->vm_flags ^ flags) & ~MAPF_CAN_NONLINEAR) && vma->file == f &&
           !(vma->ops && vma->ops->close);
}

static bool anon_vma_compatible(const anon_vma *a, const anon_vma *b) { return !a || !b || a == b; }

// The request starts at vma's end and continues its offsets.
static bool vma_takes_after(const vm_area_struct *vma, unsigned long flags, const anon_vma *av,
                            const file *f, unsigned long pgoff) {
    return vma_mergeable(vma, flags, f) && anon_vma_compatible(vma->anon_vma, av) &&
           vma->pgoff + vma_pages(vma) == pgoff;
}

// The request ends at vma's start; end_pgoff is the offset just past it.
static bool vma_takes_before(const vm_area_struct *vma, unsigned long flags, const anon_vma *av,
                             const file *f, unsigned long end_pgoff) {
    return vma_mergeable(vma, flags, f) && anon_vma_compatible(vma->anon_vma, av) &&
           vma->pgoff == end_pgoff;
}

extern "C" vm_area_struct *vma_try_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr,
                                         unsigned long end, unsigned long flags, anon_vma *av,
                                         file *f, unsigned long pgoff) {
    unsigned long n = (end - addr) >> PAGE_SHIFT;
    if (vma_is_special(flags))
        return nullptr;
    vm_area_struct *area = prev ? prev->next : mm->vma_list, *next = area;
    if (area && area->end == end) // the request replaces area
        next = area->next;

    if (prev && prev->end == addr && vma_takes_after(prev, flags, av, f, pgoff)) {
        if (next && end == next->start && vma_takes_before(next, flags, av, f, pgoff + n) &&
            anon_vma_compatible(prev->anon_vma, next->anon_vma))
            vma_reshape(prev, prev->start, next->end, prev->pgoff, nullptr);
        else
            vma_reshape(prev, prev->start, end, prev->pgoff, nullptr);
        return prev;
    }
    if (next && end == next->start && vma_takes_before(next, flags, av, f, pgoff + n)) {
        if (prev && addr < prev->end) // the request is prev's tail
            vma_reshape(prev, prev->start, addr, prev->pgoff, nullptr);
        else
            vma_reshape(area, addr, next->end, next->pgoff - n, nullptr);
        return area;
    }
    return nullptr;
}
EXPORT_KSYM(vma_try_merge);

extern "C" anon_vma *vma_find_mergeable_anon_vma(vm_area_struct *vma) {
    const unsigned long rwx = MAPF_READ | MAPF_WRITE | MAPF_EXEC;
    vm_area_struct *near = vma->next;
    if (near && near->anon_vma && vma->end == near->start &&
        vma_takes_before(near, (vma->vm_flags & ~rwx) | (near->vm_flags & rwx), nullptr, vma->file,
                         vma->pgoff + vma_pages(vma)))
        return near->anon_vma;

    // The mapping before vma is its list's; the lookup (the cache first)
    // checks that the tree finds vma at its start.
    lock_assert_held_shared(&vma->mm->mmap_sem); // the caller's
    BUG_ON(find_vma(vma->mm, vma->start) != vma);
    near = vma->prev;
    if (near && near->anon_vma && near->end == vma->start &&
        vma_takes_after(near, (vma->vm_flags & ~rwx) | (near->vm_flags & rwx), nullptr, vma->file,
                        vma->pgoff))
        return near->anon_vma;
    return nullptr;
}

// Changing bounds.

// Unchecked: the file's i_mmap_lock and an anon_vma's lock are taken only
// when the mappings have them.
extern "C" void vma_reshape(vm_area_struct *vma, unsigned long start, unsigned long end,
                            unsigned long pgoff, vm_area_struct *insert) NO_THREAD_SAFETY_ANALYSIS {
    mm_struct *mm = vma->mm;
    vm_area_struct *next = vma->next, *importer = nullptr;
    anon_vma *av = nullptr;
    long adjust_next = 0;
    int remove_next = 0;

    // An anonymous mapping whose new range leaves its neighbour alone (a
    // stack's move): only the bounds change.
    if (!insert && vma_anon_bounds_set(vma, start, end, pgoff))
        return;

    if (next && !insert) {
        if (end >= next->end) {
            // vma takes next whole (and, beyond it, the mapping after it).
            remove_next = 1 + (end > next->end);
            end = next->end;
            av = next->anon_vma;
            importer = vma;
        } else if (end > next->start) {
            adjust_next = (long)((end - next->start) >> PAGE_SHIFT);
            av = next->anon_vma;
            importer = vma;
        } else if (end < vma->end) {
            adjust_next = -(long)((vma->end - end) >> PAGE_SHIFT);
            av = next->anon_vma;
            importer = next;
        }
    }

    file *f = vma->file;
    address_space *mapping = f ? f->f_mapping : nullptr;
    for (;;) {
        prio_tree_root *root = nullptr;
        if (mapping) {
            if (!(vma->vm_flags & MAPF_NONLINEAR))
                root = &mapping->i_mmap;
            spin_lock(&mapping->i_mmap_lock);
            // A truncation in progress must rescan a mapping whose range grows.
            if (importer && vma->truncate_stamp != next->truncate_stamp)
                importer->truncate_stamp = 0;
            if (insert) {
                insert->truncate_stamp = vma->truncate_stamp;
                vma_link_file_locked(insert);
            }
        }
        if (vma->anon_vma && (insert || importer || start != vma->start))
            av = vma->anon_vma;
        if (av) {
            spin_lock(&av->lock);
            // The importer gets the record before the boundary moves, so
            // that the walkers find the pages that change hands.
            if (importer && !importer->anon_vma) {
                importer->anon_vma = av;
                anon_vma_attach_vma_held(importer);
            }
        }

        if (root) {
            vma_file_tree_remove(vma, root);
            if (adjust_next)
                vma_file_tree_remove(next, root);
        }
        vma->start = start;
        vma->end = end;
        vma->pgoff = pgoff;
        if (adjust_next) {
            next->start += adjust_next * (long)PAGE_SIZE;
            next->pgoff += adjust_next;
        }
        if (root) {
            if (adjust_next)
                vma_file_tree_insert(next, root);
            vma_file_tree_insert(vma, root);
        }

        if (remove_next) {
            vma->next = next->next;
            if (next->next)
                next->next->prev = vma;
            rb_erase(&next->tree_node, &mm->vma_tree);
            if (mm->last_vma == next)
                mm->last_vma = vma;
            if (mm->last_vma_before == next)
                mm->last_vma_before = vma;
            if (f)
                vma_unlink_file_locked(next, f, mapping);
            if (next->anon_vma)
                anon_vma_absorb(vma, next);
        } else if (insert) {
            vm_area_struct *prev;
            rb_tree_node **link, *parent;
            vm_area_struct *v = vma_find_place(mm, insert->start, &prev, &link, &parent);
            BUG_ON(v && v->start < insert->end);
            vma_link_list_tree(mm, insert, prev, link, parent);
            mm->vma_count++;
        }

        if (av)
            spin_unlock(&av->lock);
        if (mapping)
            spin_unlock(&mapping->i_mmap_lock);

        if (!remove_next)
            return;
        // Freed only now that no walker can reach it.
        if (f) {
            fput(f);
            if (next->vm_flags & MAPF_EXECUTABLE)
                mm_exe_file_vma_removed(mm);
        }
        mm->vma_count--;
        vma_record_free(next);
        if (remove_next != 2)
            return;
        next = vma->next;
        remove_next = 1 + (end > next->end);
        end = next->end;
        av = next->anon_vma;
        importer = vma;
        adjust_next = 0;
        insert = nullptr;
    }
}

// Splitting.

static vm_area_struct *vma_copy(const vm_area_struct *vma) {
    vm_area_struct *n = (vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    if (n)
        *n = *vma;
    return n;
}

// A new record made from another takes its own file reference.
static void vma_copy_open(vm_area_struct *n) {
    if (n->file) {
        get_file(n->file);
        if (n->vm_flags & MAPF_EXECUTABLE)
            mm_exe_file_vma_added(n->mm);
    }
    if (n->ops && n->ops->open)
        n->ops->open(n);
}

extern "C" int vma_split(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below) {
    if (mm->vma_count >= max_map_count)
        return -ENOMEM;
    vm_area_struct *n = vma_copy(vma);
    if (!n)
        return -ENOMEM;
    if (new_below) {
        n->end = addr;
    } else {
        n->start = addr;
        n->pgoff += (addr - vma->start) >> PAGE_SHIFT;
    }
    vma_copy_open(n);
    if (new_below)
        vma_reshape(vma, addr, vma->end, vma->pgoff + ((addr - n->start) >> PAGE_SHIFT), n);
    else
        vma_reshape(vma, vma->start, addr, vma->pgoff, n);
    return 0;
}
EXPORT_KSYM(vma_split);

extern "C" vm_area_struct *vma_copy_for_move(vm_area_struct **vmap, unsigned long addr,
                                             unsigned long len, unsigned long pgoff) {
    vm_area_struct *vma = *vmap;
    mm_struct *mm = vma->mm;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    unsigned long old_start = vma->start;
    // A never-touched anonymous mapping takes the offset of its new place.
    if (!vma->file && !vma->anon_vma)
        pgoff = addr >> PAGE_SHIFT;
    vm_area_struct *prev;
    rb_tree_node **link, *parent;
    vma_find_place(mm, addr, &prev, &link, &parent);
    vm_area_struct *n = vma_try_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma,
                                      vma->file, pgoff);
    if (n) {
        // The source may have been absorbed by the merge.
        if (old_start >= n->start && old_start < n->end)
            *vmap = n;
        return n;
    }
    n = vma_copy(vma);
    if (!n)
        return nullptr;
    n->start = addr;
    n->end = addr + len;
    n->pgoff = pgoff;
    vma_copy_open(n);
    vma_link_into_mm(mm, n, prev, link, parent);
    return n;
}

extern "C" int vma_wants_dirty_tracking(vm_area_struct *vma) {
    unsigned long flags = vma->vm_flags;
    if ((flags & (MAPF_WRITE | MAPF_SHARED)) != (MAPF_WRITE | MAPF_SHARED))
        return 0;
    if (vma->ops && vma->ops->page_mkwrite)
        return 1;
    if (vma->page_prot != vm_get_page_prot(flags))
        return 0; // the file's mmap operation chose its own protection
    if (flags & (MAPF_RAWPFN | MAPF_INSERTPAGE))
        return 0;
    return vma->file && mapping_cap_account_dirty(vma->file->f_mapping);
}

// Removing.

extern "C" void vma_unmap_region(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
                                 unsigned long start, unsigned long end) {
    vm_area_struct *next = prev ? prev->next : mm->vma_list;
    lru_drain_this_cpu();
    unmap_batch batch;
    unmap_batch_start(&batch, mm, 0);
    mm_rss_peak_update(mm);
    unsigned long nr_accounted = 0;
    vma_range_unmap(&batch, vma, start, end, &nr_accounted, nullptr);
    vm_uncommit(nr_accounted);
    vma_pgtables_free(&batch, vma, prev ? prev->end : 0, next ? next->start : 0);
    unmap_batch_finish(&batch);
}

extern "C" vm_area_struct *vma_free_one(vm_area_struct *vma) { return vma_free_one_inline(vma); }

// Taking every mapping lock of an address space. Markers make each shared
// lock be taken once: bit 24 of a file mapping's flags, bit 0 of an
// anon_vma's list head.

static DEFINE_MUTEX(mm_all_locks_mutex);

#define AS_MM_ALL_LOCKS 24

static inline unsigned long *anon_vma_marker(anon_vma *av) { return (unsigned long *)&av->head.next; }

// Takes the locks of every mapping's file and anon_vma, a set found at
// run time, which mm_unlock_all_mappings lets go of: no attribute names it.
extern "C" int mm_lock_all_mappings(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS {
    if (anon_down_read_trylock(&mm->mmap_sem)) {
        anon_up_read(&mm->mmap_sem);
        BUG(); // the caller must hold mmap_sem for writing
    }
    mutex_lock(&mm_all_locks_mutex);
    for (vm_area_struct *v = mm->vma_list; v; v = v->next) {
        if (signal_pending(current))
            goto fail;
        if (v->file && v->file->f_mapping) {
            address_space *mapping = v->file->f_mapping;
            if (!test_bit(AS_MM_ALL_LOCKS, &mapping->flags)) {
                BUG_ON(test_and_set_bit(AS_MM_ALL_LOCKS, &mapping->flags));
                spin_lock(&mapping->i_mmap_lock);
            }
        }
    }
    for (vm_area_struct *v = mm->vma_list; v; v = v->next) {
        if (signal_pending(current))
            goto fail;
        if (v->anon_vma && !test_bit(0, anon_vma_marker(v->anon_vma))) {
            spin_lock(&v->anon_vma->lock);
            BUG_ON(__test_and_set_bit(0, anon_vma_marker(v->anon_vma)));
        }
    }
    return 0;
fail:
    mm_unlock_all_mappings(mm);
    return -EINTR;
}

// Lets go of the set mm_lock_all_mappings took.
extern "C" void mm_unlock_all_mappings(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS {
    BUG_ON(!mutex_is_locked(&mm_all_locks_mutex));
    for (vm_area_struct *v = mm->vma_list; v; v = v->next) {
        if (v->anon_vma && test_bit(0, anon_vma_marker(v->anon_vma))) {
            __test_and_clear_bit(0, anon_vma_marker(v->anon_vma));
            spin_unlock(&v->anon_vma->lock);
        }
        if (v->file && v->file->f_mapping) {
            address_space *mapping = v->file->f_mapping;
            if (test_bit(AS_MM_ALL_LOCKS, &mapping->flags)) {
                spin_unlock(&mapping->i_mmap_lock);
                clear_bit(AS_MM_ALL_LOCKS, &mapping->flags);
            }
        }
    }
    mutex_unlock(&mm_all_locks_mutex);
}
