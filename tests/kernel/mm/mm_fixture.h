// Test address spaces: a page directory of its own, mappings with given
// flags and operations, a function run with the space switched in, and
// the teardown that zaps and frees everything.
#pragma once

#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/mm_types.h>
#include <xumel/rmap.h>
#include <xumel/rwsem.h>
#include <tests/kernel/framework/xtest.h>

extern "C" {
// A new empty address space with the bottom-up layout; none when memory
// ran out.
mm_struct *mm_fixture_create(void);
// Adds the mapping [start, end) with the protection of flags' low four bits;
// the file, when given, maps its pages from page offset pgoff (anonymous
// mappings start at their page number, as the mapping code makes them).
// None when the range is taken.
vm_area_struct *mm_fixture_map(mm_struct *mm, unsigned long start, unsigned long end,
                               unsigned long flags, const vm_area_ops *ops, file *f,
                               unsigned long pgoff);
// Runs fn(arg) in the current task with mm switched in; fn's result.
int mm_fixture_run(mm_struct *mm, int (*fn)(void *arg), void *arg);
// The same in a new kernel thread, waited for.
int mm_fixture_run_thread(mm_struct *mm, int (*fn)(void *arg), void *arg);
// A thread that ran in mm may have left it borrowed by the running kernel
// thread; this gives the borrow back, so that mm's counts are its own.
void mm_fixture_unborrow(mm_struct *mm);
// Drops the space: its mappings, tables and record go.
void mm_fixture_destroy(mm_struct *mm);
// The entry for addr, or 0 when there is no table.
pte_t mm_fixture_pte(mm_struct *mm, unsigned long addr);
// mmap in the current space at exactly addr (MAP_FIXED is added), with
// mmap_sem taken: addr or the error.
long mm_fixture_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                     unsigned long flags, unsigned long pgoff);
}

// The checks' reads of a test's own space, which no other task uses:
// without its mmap_sem, which the caller may hold or not.
static inline vm_area_struct *mm_find_vma_now(mm_struct *mm, unsigned long addr)
    NO_THREAD_SAFETY_ANALYSIS {
    return find_vma(mm, addr);
}
static inline int mm_vma_count_now(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS {
    return mm->vma_count;
}
static inline vm_area_struct *mm_vma_list_now(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS {
    return mm->vma_list;
}
static inline vm_area_struct *mm_last_vma_now(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS {
    return mm->last_vma;
}
static inline vm_area_struct *mm_last_vma_before_now(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS {
    return mm->last_vma_before;
}

// A mapping's anon_vma made as a fault makes it, under mmap_sem for
// reading.
static inline int mm_fixture_anon_vma(vm_area_struct *vma) {
    rwsem_read_guard g(&vma->mm->mmap_sem);
    return anon_vma_ensure(vma);
}

// A file with a page-cache mapping of its own, for file mappings.
struct test_file {
    file f;
    address_space mapping;
    inode ino;
};
extern "C" void test_file_init(test_file *tf, const address_space_ops *aops);

// A test file with four low-memory pages at offsets 0 to 3 in its page
// cache mapping, page n filled with fill + n.
#define TEST_FILE_PAGES 4
struct test_page_file {
    test_file tf;
    page *pages[TEST_FILE_PAGES];
};
// False when memory ran out; the release frees what was made.
bool test_page_file_init(test_page_file *pf, int fill);
void test_page_file_release(test_page_file *pf);

// Switches mm into the current task for a scope.
struct mm_switch_guard {
    mm_struct *prev, *prev_own;
    explicit mm_switch_guard(mm_struct *mm);
    ~mm_switch_guard();
    mm_switch_guard(const mm_switch_guard &) = delete;
};

// Runs body(mm) in a new space switched in for its length, then drops the
// space; the case stops when none could be made.
template <typename F> static void mm_fixture_in_space(xtest *t, F &&body) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    {
        mm_switch_guard g(mm);
        body(mm);
    }
    mm_fixture_destroy(mm);
}
