// The reverse map: anon_vma records that tie together the mappings sharing
// anonymous pages, the map counts of pages, and the walks that find every
// entry mapping a page to test it for references, unmap it (reclaim,
// migration, munlock) or write-protect it (page_mkclean). Anonymous pages
// are found through their anon_vma, file pages through the file's mapping
// tree, nonlinear file mappings by unmapping clusters in turn.
//
// Lock order: a file's i_mmap_lock, then an anon_vma's lock, then the
// address space's page_table_lock. Walkers never wait for mmap_sem.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/mmzone.h>
#include <xumel/pagemap.h>
#include <xumel/rmap.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/swap.h>

#include "mm_internal.h"
#include "mmap_internal.h"
#include "swap_internal.h"

extern "C" {
kmem_cache *anon_vma_cachep;
}

static void anon_vma_ctor(void *obj) {
    anon_vma *av = (anon_vma *)obj;
    __spin_lock_init(&av->lock, "&(&anon_vma->lock)->rlock");
    INIT_LIST_HEAD(&av->head);
}

// Freed records are reused only after a grace period, and the constructor
// runs once per object: a walker that reached a record through a page can
// always take its lock.
extern "C" void anon_vma_cache_init(void) {
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0,
                                        CACHE_DESTROY_BY_RCU | CACHE_PANIC, anon_vma_ctor);
}

extern "C" void anon_vma_free(anon_vma *av) { kmem_cache_free(anon_vma_cachep, av); }

extern "C" int anon_vma_ensure(vm_area_struct *vma) {
    if (vma->anon_vma)
        return 0;
    return anon_vma_ensure_new_inline(vma);
}
EXPORT_KSYM(anon_vma_ensure);

// A touching neighbour has a record: shared if it may be, its lock taken
// for the install, else a new one. The neighbour's record is locked on one
// path only, which the analysis cannot follow.
extern "C" int anon_vma_ensure_shared(vm_area_struct *vma) NO_THREAD_SAFETY_ANALYSIS {
    anon_vma *av = vma_find_mergeable_anon_vma(vma);
    if (!av)
        return anon_vma_new_record_inline(vma);
    spin_lock(&av->lock);
    mm_struct *mm = vma->mm;
    spin_lock(&mm->page_table_lock);
    if (!vma->anon_vma) {
        vma->anon_vma = av;
        list_add_tail(&vma->anon_link, &av->head);
    }
    spin_unlock(&mm->page_table_lock);
    spin_unlock(&av->lock);
    return 0;
}

// A new record av, which nobody else reaches, installed under the
// page-table lock, since a fault holding mmap_sem for reading may install
// one meanwhile: the loser's record is freed.
extern "C" int anon_vma_install_locked(vm_area_struct *vma, anon_vma *av) {
    mm_struct *mm = vma->mm;
    bool installed;
    {
        spin_guard g(&mm->page_table_lock);
        installed = !vma->anon_vma;
        if (installed) {
            vma->anon_vma = av;
            list_add_tail(&vma->anon_link, &av->head);
        }
    }
    if (!installed)
        anon_vma_free(av);
    return 0;
}

extern "C" void anon_vma_attach_vma(vm_area_struct *vma) {
    anon_vma *av = vma->anon_vma;
    if (av) {
        spin_guard g(&av->lock);
        list_add_tail(&vma->anon_link, &av->head);
    }
}

extern "C" void anon_vma_absorb(vm_area_struct *vma, vm_area_struct *next) {
    BUG_ON(vma->anon_vma != next->anon_vma);
    list_del(&next->anon_link);
}

// Page mappings.


extern "C" void rmap_add_new_anon(page *p, vm_area_struct *vma, unsigned long address) {
    rmap_add_new_anon_inline(p, vma, address);
}
EXPORT_KSYM(rmap_add_new_anon);

extern "C" void rmap_add_anon(page *p, vm_area_struct *vma, unsigned long address) {
    rmap_add_anon_inline(p, vma, address);
}

extern "C" void rmap_add_file(page *p) { rmap_add_file_inline(p); }
EXPORT_KSYM(rmap_add_file);

extern "C" void rmap_remove(page *p) { __rmap_remove(p); }

// One mapping.

extern "C" unsigned long rmap_address_in_vma(page *p, vm_area_struct *vma) {
    if (PageAnon(p)) {
        if (page_anon_vma(p) != vma->anon_vma)
            return -EFAULT;
    } else if (!p->mapping || (vma->vm_flags & MAPF_NONLINEAR) || !vma->file ||
               vma->file->f_mapping != p->mapping) {
        return -EFAULT;
    }
    unsigned long address = vma->start + ((p->index - vma->pgoff) << PAGE_SHIFT);
    if (address < vma->start || address >= vma->end)
        return -EFAULT;
    return address;
}

extern "C" pte_t *rmap_find_pte(page *p, mm_struct *mm, unsigned long address,
                                spinlock_t **ptlp, int sync) NO_THREAD_SAFETY_ANALYSIS {
    pgd_t dir = mm->page_dir[pgd_index(address)];
    if (!pgd_present(dir))
        return nullptr;
    pte_t *pte = pgd_table(dir) + pte_index(address);
    if (!sync && !pte_present(*pte))
        return nullptr;
    spinlock_t *ptl = &mm->page_table_lock;
    spin_lock(ptl);
    if (pte_present(*pte) && pte_pfn(*pte) == page_to_pfn(p)) {
        *ptlp = ptl;
        return pte;
    }
    spin_unlock(ptl);
    return nullptr;
}

extern "C" int rmap_mapped_in_vma(page *p, vm_area_struct *vma) NO_THREAD_SAFETY_ANALYSIS {
    unsigned long address = rmap_address_in_vma(p, vma);
    if (address == (unsigned long)-EFAULT)
        return 0;
    spinlock_t *ptl;
    pte_t *pte = rmap_find_pte(p, vma->mm, address, &ptl, 1);
    if (!pte)
        return 0;
    spin_unlock(ptl);
    return 1;
}

extern "C" anon_vma *rmap_lock_anon_vma(page *p) NO_THREAD_SAFETY_ANALYSIS {
    if (!PageAnon(p) || !page_mapped(p))
        return nullptr;
    anon_vma *av = page_anon_vma(p);
    spin_lock(&av->lock);
    return av;
}

extern "C" void rmap_unlock_anon_vma(anon_vma *av)
    NO_THREAD_SAFETY_ANALYSIS { spin_unlock(&av->lock); }

// True when the accessed bit was set; the bit is cleared and the TLB
// entry flushed.
static bool pte_test_clear_accessed(vm_area_struct *vma, unsigned long address, pte_t *pte) {
    volatile u32 *low = (volatile u32 *)pte + 1;
    if (!(*low & _PAGE_ACCESSED))
        return false;
    *low = *low & ~_PAGE_ACCESSED;
    local_flush_tlb_page(vma, address);
    return true;
}

static pte_t pte_clear_flush(vm_area_struct *vma, unsigned long address, pte_t *pte) {
    pte_t old = *pte;
    pte_clear(pte);
    local_flush_tlb_page(vma, address);
    return old;
}

// References.

static int rmap_referenced_one(page *p, vm_area_struct *vma, unsigned int *remaining,
                               unsigned long *vm_flags) NO_THREAD_SAFETY_ANALYSIS {
    unsigned long address = rmap_address_in_vma(p, vma);
    if (address == (unsigned long)-EFAULT)
        return 0;
    mm_struct *mm = vma->mm;
    spinlock_t *ptl;
    pte_t *pte = rmap_find_pte(p, mm, address, &ptl, 0);
    if (!pte)
        return 0;
    int referenced = 0;
    if (vma->vm_flags & MAPF_LOCKED) {
        // Not counted: the page moves on to be unmapped onto the
        // unevictable list.
        *remaining = 1;
        *vm_flags |= MAPF_LOCKED;
    } else {
        if (pte_test_clear_accessed(vma, address, pte) && !(vma->vm_flags & MAPF_SEQREAD))
            referenced++;
        if (mm != current->addr_space && mm == swap_token_holder &&
            anon_rwsem_is_locked(&mm->mmap_sem))
            referenced++;
    }
    (*remaining)--;
    spin_unlock(ptl);
    if (referenced)
        *vm_flags |= vma->vm_flags;
    return referenced;
}

static int rmap_referenced_anon(page *p, unsigned long *vm_flags) {
    anon_vma *av = rmap_lock_anon_vma(p);
    if (!av)
        return 0;
    int referenced = 0;
    unsigned int remaining = page_mapcount(p);
    vm_area_struct *vma;
    list_for_each_entry(vma, &av->head, anon_link) {
        referenced += rmap_referenced_one(p, vma, &remaining, vm_flags);
        if (!remaining)
            break;
    }
    rmap_unlock_anon_vma(av);
    return referenced;
}

static int rmap_referenced_file(page *p, unsigned long *vm_flags) {
    BUG_ON(PageAnon(p) || !PageLocked(p));
    address_space *mapping = p->mapping;
    int referenced = 0;
    unsigned int remaining = page_mapcount(p);
    prio_tree_iter iter;
    vm_area_struct *vma;
    spin_guard g(&mapping->i_mmap_lock);
    vma_file_tree_foreach(vma, &iter, &mapping->i_mmap, p->index, p->index) {
        referenced += rmap_referenced_one(p, vma, &remaining, vm_flags);
        if (!remaining)
            break;
    }
    return referenced;
}

extern "C" int rmap_referenced(page *p, int locked, void *group, unsigned long *vm_flags) {
    int referenced = 0;
    if (test_and_clear_bit(pgf_referenced, &p->flags))
        referenced++;
    *vm_flags = 0;
    if (page_mapped(p) && p->mapping) {
        if (PageAnon(p)) {
            referenced += rmap_referenced_anon(p, vm_flags);
        } else if (locked) {
            referenced += rmap_referenced_file(p, vm_flags);
        } else if (!trylock_page(p)) {
            referenced++;
        } else {
            if (p->mapping)
                referenced += rmap_referenced_file(p, vm_flags);
            unlock_page(p);
        }
    }
    return referenced;
}

// Unmapping.

static swp_entry_t migration_entry_of(page *p, pte_t old) {
    return swp_entry((pte_low(old) & _PAGE_RW) ? SWP_MIGRATION_WRITE : SWP_MIGRATION_READ,
                     page_to_pfn(p));
}

static __noinline int rmap_unmap_one(page *p, vm_area_struct *vma, unsigned int request)
    NO_THREAD_SAFETY_ANALYSIS {
    unsigned long address = rmap_address_in_vma(p, vma);
    if (address == (unsigned long)-EFAULT)
        return SWAP_AGAIN;
    mm_struct *mm = vma->mm;
    spinlock_t *ptl;
    pte_t *pte = rmap_find_pte(p, mm, address, &ptl, 0);
    if (!pte)
        return SWAP_AGAIN;
    unsigned int action = request & TTU_ACTION_MASK;
    int ret = SWAP_AGAIN;

    if (!(request & TTU_IGNORE_MLOCK) && (vma->vm_flags & MAPF_LOCKED)) {
        ret = SWAP_MLOCK;
        goto out;
    }
    if (!(request & TTU_IGNORE_ACCESS) && pte_test_clear_accessed(vma, address, pte)) {
        ret = SWAP_FAIL; // recently used
        goto out;
    }
    {
        pte_t old = pte_clear_flush(vma, address, pte);
        // An anonymous page's set_page_dirty does nothing once its bit is set.
        if ((pte_low(old) & _PAGE_DIRTY) && !(PageAnon(p) && PageDirty(p)))
            set_page_dirty(p);
        mm_rss_peak_update(mm);
        if (PageAnon(p)) {
            if (page_flag(p, pgf_swapcache)) {
                swp_entry_t entry = p->private_data;
                swap_slot_dup_inline(entry, false);
                if (list_empty(&mm->swap_list_link)) {
                    spin_guard g(&mm_list_lock);
                    if (list_empty(&mm->swap_list_link))
                        list_add(&mm->swap_list_link, &kernel_mm.swap_list_link);
                }
                mm->anon_resident--;
                pte_store(pte, swp_entry_to_pte(entry));
            } else {
                // Only migration may take an anonymous page that has no
                // swap slot to come back from.
                BUG_ON(action != TTU_MIGRATION);
                pte_store(pte, swp_entry_to_pte(migration_entry_of(p, old)));
            }
            BUG_ON(pte_file(*pte));
        } else if (action == TTU_MIGRATION) {
            pte_store(pte, swp_entry_to_pte(migration_entry_of(p, old)));
        } else {
            mm->file_resident--;
        }
        rmap_remove(p);
        page_cache_release_inline(p);
    }
out:
    spin_unlock(ptl);
    return ret;
}

static int rmap_try_mlock_page(page *p, vm_area_struct *vma) {
    int mlocked = 0;
    if (anon_down_read_trylock(&vma->mm->mmap_sem)) {
        if (vma->vm_flags & MAPF_LOCKED) {
            page_mlock(p);
            mlocked = 1;
        }
        anon_up_read(&vma->mm->mmap_sem);
    }
    return mlocked;
}

// One step of a walk over the mappings of a page: the step's result, and
// whether the walk ends. *mlocked is set when the page was marked mlocked.
// In line in both walks.
static __always_inline bool rmap_unmap_step(page *p, vm_area_struct *vma, unsigned int request,
                                            int *ret, bool *mlocked) {
    if ((request & TTU_ACTION_MASK) == TTU_MUNLOCK) {
        if (!(vma->vm_flags & MAPF_LOCKED) || !rmap_mapped_in_vma(p, vma))
            return false;
        *ret = SWAP_MLOCK;
    } else {
        *ret = rmap_unmap_one(p, vma, request);
        if (*ret == SWAP_FAIL || !page_mapped(p))
            return true;
    }
    if (*ret == SWAP_MLOCK && rmap_try_mlock_page(p, vma)) {
        *mlocked = true;
        return true;
    }
    return false;
}

static __always_inline int rmap_unmap_anon(page *p, unsigned int request) {
    int ret = (request & TTU_ACTION_MASK) == TTU_MUNLOCK ? SWAP_SUCCESS : SWAP_AGAIN;
    bool mlocked = false;
    anon_vma *av = rmap_lock_anon_vma(p);
    if (!av)
        return ret;
    vm_area_struct *vma;
    list_for_each_entry(vma, &av->head, anon_link) {
        if (rmap_unmap_step(p, vma, request, &ret, &mlocked))
            break;
    }
    rmap_unlock_anon_vma(av);
    if (mlocked)
        return SWAP_MLOCK;
    return ret == SWAP_MLOCK ? SWAP_AGAIN : ret;
}

#define CLUSTER_SIZE 0x20000UL // 32 pages
#define CLUSTER_MASK (~(CLUSTER_SIZE - 1))

// Unmaps the pages of one cluster of a nonlinear mapping, except those
// recently accessed; in a locked mapping they are marked mlocked instead.
// SWAP_MLOCK when check, the page asked about, was met in a locked mapping.
static int rmap_unmap_cluster(unsigned long cursor, unsigned int *remaining,
                              vm_area_struct *vma, page *check) NO_THREAD_SAFETY_ANALYSIS {
    mm_struct *mm = vma->mm;
    unsigned long address = (vma->start + cursor) & CLUSTER_MASK;
    unsigned long end = address + CLUSTER_SIZE;
    if (address < vma->start)
        address = vma->start;
    if (end > vma->end)
        end = vma->end;
    pgd_t dir = mm->page_dir[pgd_index(address)];
    if (!pgd_present(dir))
        return SWAP_AGAIN;

    // The lock flag is stable only under mmap_sem; without it the mapping
    // is treated as unlocked.
    bool locked_vma = false;
    if (anon_down_read_trylock(&mm->mmap_sem)) {
        locked_vma = vma->vm_flags & MAPF_LOCKED;
        if (!locked_vma)
            anon_up_read(&mm->mmap_sem);
    }

    int ret = SWAP_AGAIN;
    spin_lock(&mm->page_table_lock);
    mm_rss_peak_update(mm);
    pte_t *pte = pgd_table(dir) + pte_index(address);
    for (; address < end; pte++, address += PAGE_SIZE) {
        if (!pte_present(*pte))
            continue;
        page *p = pte_normal_page(vma, address, *pte);
        BUG_ON(!p || PageAnon(p));
        if (locked_vma) {
            // Only the page asked about is locked by the caller; the others
            // are marked only when their lock can be had at once.
            if (p == check) {
                page_mlock(p);
                ret = SWAP_MLOCK;
            } else if (trylock_page(p)) {
                page_mlock(p);
                unlock_page(p);
            }
            continue;
        }
        if (pte_test_clear_accessed(vma, address, pte))
            continue;
        pte_t old = pte_clear_flush(vma, address, pte);
        if (p->index != linear_index(vma, address))
            pte_store(pte, pgoff_to_pte(p->index));
        if (pte_low(old) & _PAGE_DIRTY)
            set_page_dirty(p);
        rmap_remove(p);
        put_page(p);
        mm->file_resident--;
        (*remaining)--;
    }
    spin_unlock(&mm->page_table_lock);
    if (locked_vma)
        anon_up_read(&mm->mmap_sem);
    return ret;
}

static int rmap_unmap_file(page *p, unsigned int request) {
    address_space *mapping = p->mapping;
    bool munlock = (request & TTU_ACTION_MASK) == TTU_MUNLOCK;
    int ret = munlock ? SWAP_SUCCESS : SWAP_AGAIN;
    bool mlocked = false;
    prio_tree_iter iter;
    vm_area_struct *vma;

    spin_lock(&mapping->i_mmap_lock);
    vma_file_tree_foreach(vma, &iter, &mapping->i_mmap, p->index, p->index) {
        if (rmap_unmap_step(p, vma, request, &ret, &mlocked))
            goto out;
    }
    if (list_empty(&mapping->i_mmap_nonlinear))
        goto out;

    {
        unsigned long max_cursor = 0, max_size = 0;
        list_for_each_entry(vma, &mapping->i_mmap_nonlinear, file_link.set.list) {
            if (munlock) {
                if (vma->vm_flags & MAPF_LOCKED) {
                    ret = SWAP_MLOCK;
                    goto out;
                }
                continue;
            }
            unsigned long cursor = (unsigned long)vma->private_data;
            if (cursor > max_cursor)
                max_cursor = cursor;
            unsigned long size = vma->end - vma->start;
            if (size > max_size)
                max_size = size;
        }
        if (munlock)
            goto out;
        if (!max_size) {
            ret = SWAP_FAIL;
            goto out;
        }
        // Nonlinear pages cannot be found by offset: clusters are unmapped
        // in turn, mapping after mapping, until the page's map count worth
        // of entries is gone.
        unsigned int remaining = page_mapcount(p);
        if (!remaining)
            goto out;
        cond_resched_lock(&mapping->i_mmap_lock);
        max_size = (max_size + CLUSTER_SIZE - 1) & CLUSTER_MASK;
        if (!max_cursor)
            max_cursor = CLUSTER_SIZE;
        do {
            list_for_each_entry(vma, &mapping->i_mmap_nonlinear, file_link.set.list) {
                unsigned long cursor = (unsigned long)vma->private_data;
                while (cursor < max_cursor && cursor < vma->end - vma->start) {
                    if (rmap_unmap_cluster(cursor, &remaining, vma, p) == SWAP_MLOCK)
                        mlocked = true;
                    cursor += CLUSTER_SIZE;
                    vma->private_data = (void *)cursor;
                    if ((int)remaining <= 0)
                        goto out;
                }
                vma->private_data = (void *)max_cursor;
            }
            cond_resched_lock(&mapping->i_mmap_lock);
            max_cursor += CLUSTER_SIZE;
        } while (max_cursor <= max_size);
        list_for_each_entry(vma, &mapping->i_mmap_nonlinear, file_link.set.list)
            vma->private_data = nullptr;
    }
out:
    spin_unlock(&mapping->i_mmap_lock);
    if (mlocked)
        return SWAP_MLOCK;
    return ret == SWAP_MLOCK ? SWAP_AGAIN : ret;
}

extern "C" int rmap_try_unmap(page *p, unsigned int request) {
    BUG_ON(!PageLocked(p));
    int ret = PageAnon(p) ? rmap_unmap_anon(p, request) : rmap_unmap_file(p, request);
    if (ret != SWAP_MLOCK && !page_mapped(p))
        ret = SWAP_SUCCESS;
    return ret;
}

extern "C" int rmap_try_munlock(page *p) {
    BUG_ON(!PageLocked(p) || page_flag(p, pgf_lru));
    return PageAnon(p) ? rmap_unmap_anon(p, TTU_MUNLOCK) : rmap_unmap_file(p, TTU_MUNLOCK);
}

// Write-protecting a page in every shared mapping, so that the next write
// is seen.

static int page_mkclean_file(address_space *mapping, page *p) NO_THREAD_SAFETY_ANALYSIS {
    int cleaned = 0;
    prio_tree_iter iter;
    vm_area_struct *vma;
    spin_guard g(&mapping->i_mmap_lock);
    vma_file_tree_foreach(vma, &iter, &mapping->i_mmap, p->index, p->index) {
        if (!(vma->vm_flags & MAPF_SHARED))
            continue;
        unsigned long address = rmap_address_in_vma(p, vma);
        if (address == (unsigned long)-EFAULT)
            continue;
        spinlock_t *ptl;
        pte_t *pte = rmap_find_pte(p, vma->mm, address, &ptl, 1);
        if (!pte)
            continue;
        if (pte_low(*pte) & (_PAGE_DIRTY | _PAGE_RW)) {
            pte_t old = pte_clear_flush(vma, address, pte);
            pte_store(pte, old & ~(pte_t)(_PAGE_DIRTY | _PAGE_RW));
            cleaned++;
        }
        spin_unlock(ptl);
    }
    return cleaned;
}

extern "C" int page_mkclean(page *p) {
    BUG_ON(!PageLocked(p));
    if (!page_mapped(p))
        return 0;
    BUG_ON(page_flag(p, pgf_slab));
    address_space *mapping = page_mapping(p);
    if (!mapping)
        return 0;
    return page_mkclean_file(mapping, p);
}
EXPORT_KSYM(page_mkclean);
