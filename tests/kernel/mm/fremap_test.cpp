// remap_file_pages: a tmpfs mapping made nonlinear shows the file pages
// its entries name (populated, or faulted in from file entries), keeps
// them across a dropped range and loses them at truncation, while another
// mapping of the same range stays linear and reachable; the linear offset
// changes nothing; a dirty-accounted file gets a linear mapping instead;
// the refusals.
#include <asm/pgtable.h>
#include <tests/kernel/fs/fs_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/uaccess.h>

#include "disk_fixture.h"
#include "mm_fixture.h"

static const unsigned long P = PAGE_SIZE;
static const unsigned long BASE = 0x20000000, TWIN = 0x30000000;
static const unsigned long RW = PROT_READ | PROT_WRITE;

static u32 tag(unsigned long index) { return 0xf00 + (u32)index; }

// A tmpfs file of n pages, the first word of page i holding tag(i).
static file *tagged_file(xtest *t, ramfs_fixture &fs, unsigned long n) {
    dentry *d = fs.make(fs.root(), "nl", S_IFREG | 0644);
    file *f = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
    if (!f)
        return nullptr;
    for (unsigned long i = 0; i < n; i++) {
        u32 v = tag(i);
        loff_t pos = (loff_t)(i * P);
        if (vfs_write(f, (const char *)&v, sizeof(v), &pos) != (ssize_t)sizeof(v)) {
            fput(f);
            return nullptr;
        }
    }
    XT_EXPECT_EQ(t, i_size_read(file_inode(f)), (loff_t)((n - 1) * P + sizeof(u32)));
    return f;
}

// The first word of the file's page i, read through the file.
static u32 file_word(file *f, unsigned long i) {
    u32 v = 0;
    loff_t pos = (loff_t)(i * P);
    vfs_read(f, (char *)&v, sizeof(v), &pos);
    return v;
}

// What a user read of addr sees: the word, or ~0 when it faults.
static u32 user_word(unsigned long addr) {
    u32 v;
    return get_user(v, (const u32 *)addr) ? ~0u : v;
}

static void remap_nonlinear_tmpfs(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount_type("tmpfs") == 0);
        file *f = tagged_file(t, fs, 8);
        XT_ASSERT(t, f);
        address_space *mapping = f->f_mapping;
        mm_fixture_in_space(t, [&](mm_struct *mm) {
            // Two mappings of the same range: the second shares the
            // first's tree node.
            XT_ASSERT(t, mm_fixture_mmap(f, BASE, 4 * P, RW, MAP_SHARED, 0) == (long)BASE);
            XT_ASSERT(t, mm_fixture_mmap(f, TWIN, 4 * P, RW, MAP_SHARED, 0) == (long)TWIN);
            XT_EXPECT_EQ(t, user_word(BASE + P), tag(1));
            long resident = mm->file_resident;

            XT_EXPECT_EQ(t, sys_remap_file_pages(BASE + P, P, 0, 6, 0), 0L);
            vm_area_struct *vma = mm_find_vma_now(mm, BASE);
            XT_ASSERT(t, vma && vma->start == BASE && vma->end == BASE + 4 * P);
            XT_EXPECT(t, vma->vm_flags & MAPF_NONLINEAR);
            XT_EXPECT(t, !list_empty(&mapping->i_mmap_nonlinear));
            // Page 1 went, page 6 came in by the populate.
            XT_EXPECT(t, pte_present(mm_fixture_pte(mm, BASE + P)));
            XT_EXPECT_EQ(t, mm->file_resident, resident);
            XT_EXPECT_EQ(t, user_word(BASE + P), tag(6));

            // Without populating, the entries name the pages until a fault.
            XT_EXPECT_EQ(t, sys_remap_file_pages(BASE + 2 * P, 2 * P, 0, 3, MAP_NONBLOCK), 0L);
            pte_t e = mm_fixture_pte(mm, BASE + 3 * P);
            XT_EXPECT(t, pte_file(e) && pte_to_pgoff(e) == 4);
            XT_EXPECT_EQ(t, user_word(BASE + 3 * P), tag(4));
            XT_EXPECT_EQ(t, user_word(BASE + 2 * P), tag(3));
            XT_EXPECT_EQ(t, user_word(BASE), tag(0));

            // Writes land in the named page; a dropped page keeps its entry
            // and faults the same page back.
            XT_ASSERT(t, put_user((u32)0xabc, (u32 *)(BASE + P)) == 0);
            XT_EXPECT_EQ(t, file_word(f, 6), 0xabcu);
            XT_EXPECT_EQ(t, sys_madvise(BASE + P, P, 4), 0L);
            e = mm_fixture_pte(mm, BASE + P);
            XT_EXPECT(t, pte_file(e) && pte_to_pgoff(e) == 6);
            XT_EXPECT_EQ(t, user_word(BASE + P), 0xabcu);

            // Truncation reaches both the nonlinear pages and the twin,
            // which left the tree with the first mapping.
            XT_EXPECT_EQ(t, user_word(TWIN + 3 * P), tag(3));
            XT_ASSERT(t, dentry_truncate(f->f_path.dentry, 4 * P, 0, nullptr) == 0);
            XT_EXPECT_EQ(t, user_word(BASE + P), ~0u);
            XT_EXPECT_EQ(t, user_word(BASE + 3 * P), ~0u);
            XT_EXPECT_EQ(t, user_word(BASE + 2 * P), tag(3));
            XT_ASSERT(t, dentry_truncate(f->f_path.dentry, 2 * P, 0, nullptr) == 0);
            XT_EXPECT(t, pte_none(mm_fixture_pte(mm, TWIN + 3 * P)));
            XT_EXPECT_EQ(t, user_word(TWIN + 3 * P), ~0u);
            XT_EXPECT_EQ(t, user_word(BASE + 2 * P), ~0u);
            XT_EXPECT_EQ(t, user_word(TWIN + P), tag(1));
        });
        fput(f);
    });
}

// The linear offset of a linear mapping leaves it linear; a file whose
// dirty pages are accounted is mapped again linearly at the offset.
static void remap_linear_and_emulated(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount_type("tmpfs") == 0);
        file *f = tagged_file(t, fs, 4);
        XT_ASSERT(t, f);
        disk_fixture disk_fs;
        XT_ASSERT(t, disk_fs.mount_disk() == 0);
        dentry *dd = disk_fs.make_file("acct");
        XT_ASSERT(t, dd);
        i_size_write(dd->d_inode, 8 * P);
        file *df = disk_fs.open(dd, file_can_read | file_can_write);
        XT_ASSERT(t, df);
        mm_fixture_in_space(t, [&](mm_struct *mm) {
            XT_ASSERT(t, mm_fixture_mmap(f, BASE, 4 * P, RW, MAP_SHARED, 0) == (long)BASE);
            XT_EXPECT_EQ(t, sys_remap_file_pages(BASE + 2 * P, P, 0, 2, 0), 0L);
            XT_EXPECT(t, !(mm_find_vma_now(mm, BASE)->vm_flags & MAPF_NONLINEAR));
            XT_EXPECT_EQ(t, mm_vma_count_now(mm), 1);

            XT_ASSERT(t, mm_fixture_mmap(df, TWIN, 4 * P, RW, MAP_SHARED, 0) == (long)TWIN);
            XT_EXPECT_EQ(t, sys_remap_file_pages(TWIN + P, P, 0, 6, 0), 0L);
            vm_area_struct *vma = mm_find_vma_now(mm, TWIN + P);
            XT_ASSERT(t, vma);
            XT_EXPECT(t, vma->start == TWIN + P && vma->end == TWIN + 2 * P && vma->pgoff == 6);
            XT_EXPECT(t, !(vma->vm_flags & MAPF_NONLINEAR));
            XT_EXPECT_EQ(t, mm_vma_count_now(mm), 4);
            u8 b = 0;
            XT_EXPECT_EQ(t, get_user(b, (const u8 *)(TWIN + P + 5)), 0);
            XT_EXPECT_EQ(t, (char)b, disk_byte(6 * P + 5));
        });
        fput(df);
        fput(f);
    });
}

static void remap_refusals(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount_type("tmpfs") == 0);
        file *f = tagged_file(t, fs, 4);
        XT_ASSERT(t, f);
        mm_fixture_in_space(t, [&](mm_struct *mm) {
            XT_ASSERT(t, mm_fixture_mmap(f, BASE, 4 * P, RW, MAP_SHARED, 0) == (long)BASE);
            XT_ASSERT(t, mm_fixture_mmap(f, TWIN, 4 * P, RW, MAP_PRIVATE, 0) == (long)TWIN);
            struct {
                const char *what;
                unsigned long start, size, prot, pgoff;
                long ret;
            } cases[] = {
                {"protection", BASE, P, PROT_READ, 1, -EINVAL},
                {"private mapping", TWIN, P, 0, 1, -EINVAL},
                {"past the mapping", BASE + 3 * P, 2 * P, 0, 1, -EINVAL},
                {"unmapped", 0x70000000, P, 0, 1, -EINVAL},
                {"empty", BASE, P - 1, 0, 1, -EINVAL},
                {"offset limit", BASE, P, 0, (1UL << 29) - 1, -EINVAL},
                {"wrapping", 0xfffff000, 2 * P, 0, 1, -EINVAL},
            };
            for (auto &c : cases) {
                long r = sys_remap_file_pages(c.start, c.size, c.prot, c.pgoff, 0);
                if (r != c.ret)
                    xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, r, c.ret);
            }
            XT_EXPECT(t, !(mm_find_vma_now(mm, BASE)->vm_flags & MAPF_NONLINEAR));
            XT_EXPECT(t, list_empty(&f->f_mapping->i_mmap_nonlinear));
        });
        fput(f);
    });
}

XTEST_SUITE(mm_fremap, XTEST_CASE(remap_nonlinear_tmpfs), XTEST_CASE(remap_linear_and_emulated),
            XTEST_CASE(remap_refusals));
