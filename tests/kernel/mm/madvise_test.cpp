// madvise: refused advice and ranges, flag advice that splits and merges
// mappings, holes reported after the mapped parts got the advice, pages
// dropped and refaulted as zeros (or as the file's data), read-ahead
// started, and the hole punch of a shared file mapping.
#include <mm/shmem_internal.h>
#include <tests/kernel/fs/fs_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/pagemap.h>
#include <xumel/rwsem.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>

#include "disk_fixture.h"
#include "mm_fixture.h"

static const unsigned long P = PAGE_SIZE;
static const unsigned long BASE = 0x20000000;
static const unsigned long RW = PROT_READ | PROT_WRITE;

static long map_at(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   file *f = nullptr) {
    return mm_fixture_mmap(f, addr, len, prot, flags, 0);
}

static long map_anon(unsigned long addr, unsigned long len) {
    return map_at(addr, len, RW, MAP_PRIVATE | MAP_ANONYMOUS);
}

// Advice outside the table fails before the range is looked at; a bad
// range fails, an empty one succeeds, an unmapped one is -ENOMEM.
static void madvise_refusals(xtest *t) {
    run_in_thread([&]() {
        mm_fixture_in_space(t, [&](mm_struct *mm) {
            XT_ASSERT(t, map_anon(BASE, 4 * P) == (long)BASE);
            struct {
                const char *what;
                unsigned long start;
                size_t len;
                int advice;
                long ret;
            } cases[] = {
                {"advice 5", BASE, P, 5, -EINVAL},
                {"advice 8, unmapped", 0x70000000, P, 8, -EINVAL},
                {"advice 12", BASE, P, 12, -EINVAL},
                {"advice -1", BASE, P, -1, -EINVAL},
                {"unaligned start", BASE + 8, P, 0, -EINVAL},
                {"length rounding to 0", BASE, 0xfffff001, 0, -EINVAL},
                {"end wrapping", 0xfffff000, 2 * P, 0, -EINVAL},
                {"length 0", 0x70000000, 0, 4, 0},
                {"unmapped", 0x70000000, P, 0, -ENOMEM},
                {"normal", BASE, 4 * P, 0, 0},
            };
            for (auto &c : cases) {
                long r = sys_madvise(c.start, c.len, c.advice);
                if (r != c.ret)
                    xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, r, c.ret);
            }
            XT_EXPECT_EQ(t, mm_vma_count_now(mm), 1);
        });
    });
}

static unsigned long flags_at(mm_struct *mm, unsigned long addr) {
    vm_area_struct *v = mm_find_vma_now(mm, addr);
    return v && v->start <= addr ? v->vm_flags : 0;
}

// Flag advice on part of a mapping splits it off; advice that undoes it
// merges the parts again. Over a hole it still applies to both sides.
static void madvise_flags_split_merge(xtest *t) {
    run_in_thread([&]() {
        mm_fixture_in_space(t, [&](mm_struct *mm) {
            XT_ASSERT(t, map_anon(BASE, 4 * P) == (long)BASE);
            struct {
                unsigned long start, len;
                int advice;
                int vmas;
                unsigned long mid_flags; // of the page at BASE + P: these bits set
                unsigned long mid_clear; // and these clear
            } steps[] = {
                {BASE + P, 2 * P, 2, 3, MAPF_SEQREAD, MAPF_RANDREAD},
                {BASE + P, 2 * P, 1, 3, MAPF_RANDREAD, MAPF_SEQREAD},
                {BASE + P, 2 * P, 0, 1, 0, MAPF_SEQREAD | MAPF_RANDREAD},
                {BASE, P, 10, 2, 0, MAPF_NOCOPY},
                {BASE, P, 11, 1, 0, MAPF_NOCOPY},
            };
            for (auto &s : steps) {
                XT_EXPECT_EQ(t, sys_madvise(s.start, s.len, s.advice), 0L);
                unsigned long f = flags_at(mm, BASE + P);
                if (mm_vma_count_now(mm) != s.vmas || (f & s.mid_flags) != s.mid_flags ||
                    (f & s.mid_clear))
                    xtest_fail(t, __FILE__, __LINE__, "advice %d: %d mappings, flags %lx", s.advice,
                               mm_vma_count_now(mm), f);
            }

            // A hole between two mappings: both get the advice, the call fails.
            XT_ASSERT(t, map_anon(BASE + 6 * P, 2 * P) == (long)(BASE + 6 * P));
            XT_EXPECT_EQ(t, sys_madvise(BASE, 8 * P, 1), (long)-ENOMEM);
            XT_EXPECT(t, flags_at(mm, BASE) & MAPF_RANDREAD);
            XT_EXPECT(t, flags_at(mm, BASE + 7 * P) & MAPF_RANDREAD);
        });
    });
}

// Dropped anonymous pages come back as zeros; dropped file pages come
// back as the file's data. Locked mappings keep theirs.
static void madvise_dontneed_refaults(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount_type("tmpfs") == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        file *f = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
        XT_ASSERT(t, f);
        XT_ASSERT(t, dentry_truncate(d, 4 * P, 0, nullptr) == 0);
        mm_fixture_in_space(t, [&](mm_struct *mm) {
            struct {
                const char *what;
                unsigned long flags;
                file *f;
                u32 after; // read back from the dropped page
            } cases[] = {
                {"private anonymous", MAP_PRIVATE | MAP_ANONYMOUS, nullptr, 0},
                {"shared file", MAP_SHARED, f, 0x51515151},
            };
            for (auto &c : cases) {
                XT_ASSERT(t, map_at(BASE, 4 * P, RW, c.flags, c.f) == (long)BASE);
                for (unsigned long i = 0; i < 3; i++)
                    XT_ASSERT(t, put_user((u32)0x51515151, (u32 *)(BASE + i * P)) == 0);
                long resident = mm->anon_resident + mm->file_resident;
                XT_EXPECT_EQ(t, sys_madvise(BASE + P, P, 4), 0L);
                XT_EXPECT(t, pte_none(mm_fixture_pte(mm, BASE + P)));
                XT_EXPECT(t, pte_present(mm_fixture_pte(mm, BASE)));
                XT_EXPECT_EQ(t, mm->anon_resident + mm->file_resident, resident - 1);
                u32 v = 1;
                XT_EXPECT_EQ(t, get_user(v, (const u32 *)(BASE + P)), 0);
                if (v != c.after)
                    xtest_fail(t, __FILE__, __LINE__, "%s: read %x back", c.what, v);
                XT_EXPECT_EQ(t, sys_munmap(BASE, 4 * P), 0L);
            }
            XT_ASSERT(t,
                      map_at(BASE, P, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED) == (long)BASE);
            XT_EXPECT_EQ(t, sys_madvise(BASE, P, 4), (long)-EINVAL);
            XT_EXPECT(t, pte_present(mm_fixture_pte(mm, BASE)));
        });
        fput(f);
    });
}

// Read-ahead of a file mapping's range brings its pages in; without a
// file there is nothing to read.
static void madvise_willneed_reads_ahead(xtest *t) {
    run_in_thread([&]() {
        disk_fixture fs;
        XT_ASSERT(t, fs.mount_disk() == 0);
        dentry *d = fs.make_file("ra");
        XT_ASSERT(t, d);
        i_size_write(d->d_inode, 16 * P);
        file *f = fs.open(d, file_can_read);
        XT_ASSERT(t, f);
        mm_fixture_in_space(t, [&](mm_struct *mm) {
            XT_ASSERT(t, map_at(BASE, 16 * P, PROT_READ, MAP_SHARED, f) == (long)BASE);
            XT_EXPECT_EQ(t, sys_madvise(BASE + 4 * P, 4 * P, 3), 0L);
            address_space *m = d->d_inode->i_mapping;
            XT_EXPECT_EQ(t, m->nrpages, 4ul);
            for (unsigned long i = 4; i < 8; i++) {
                page *p = find_get_page(m, i);
                XT_EXPECT(t, p);
                if (p)
                    put_page(p);
            }
            XT_EXPECT_EQ(t, disk.reads, 4);
            XT_ASSERT(t, map_anon(BASE + 32 * P, P) == (long)(BASE + 32 * P));
            XT_EXPECT_EQ(t, sys_madvise(BASE + 32 * P, P, 3), (long)-EBADF);
        });
        fput(f);
    });
}

// Removing a range of a shared writable mapping punches the file: the
// pages and their blocks go, the range reads as zeros. Other mappings
// refuse.
static void madvise_remove_punches(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount_type("tmpfs", "size=1M") == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        file *f = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
        XT_ASSERT(t, f);
        XT_ASSERT(t, dentry_truncate(d, 4 * P, 0, nullptr) == 0);
        ramfs_fixture plain;
        XT_ASSERT(t, plain.mount() == 0);
        dentry *r = plain.make(plain.root(), "r", S_IFREG | 0644);
        file *rf = r ? plain.open(r, file_can_read | file_can_write) : nullptr;
        XT_ASSERT(t, rf);
        XT_ASSERT(t, dentry_truncate(r, P, 0, nullptr) == 0);

        mm_fixture_in_space(t, [&](mm_struct *mm) {
            XT_ASSERT(t, map_at(BASE, 4 * P, RW, MAP_SHARED, f) == (long)BASE);
            for (unsigned long i = 0; i < 4; i++)
                XT_ASSERT(t, put_user((u32)(0xa0 + i), (u32 *)(BASE + i * P)) == 0);
            shmem_sb *sb = SHMEM_SB(fs.mnt->mnt_sb);
            XT_EXPECT_EQ(t, sb->max_blocks - sb->free_blocks, 4ul);
            XT_EXPECT_EQ(t, sys_madvise(BASE + P, 2 * P, 9), 0L);
            XT_EXPECT_EQ(t, d->d_inode->i_mapping->nrpages, 2ul);
            XT_EXPECT_EQ(t, sb->max_blocks - sb->free_blocks, 2ul);
            u32 v[4];
            for (unsigned long i = 0; i < 4; i++)
                XT_EXPECT_EQ(t, get_user(v[i], (const u32 *)(BASE + i * P)), 0);
            XT_EXPECT(t, v[0] == 0xa0 && v[1] == 0 && v[2] == 0 && v[3] == 0xa3);

            struct {
                const char *what;
                unsigned long prot, flags;
                file *f;
                long ret;
            } refusals[] = {
                {"private", RW, MAP_PRIVATE, f, -EACCES},
                {"read-only shared", PROT_READ, MAP_SHARED, f, -EACCES},
                {"anonymous", RW, MAP_PRIVATE | MAP_ANONYMOUS, nullptr, -EINVAL},
                {"no hole punching", RW, MAP_SHARED, rf, -ENOSYS},
            };
            for (auto &c : refusals) {
                XT_ASSERT(t, map_at(BASE + 8 * P, P, c.prot, c.flags, c.f) == (long)(BASE + 8 * P));
                long ret = sys_madvise(BASE + 8 * P, P, 9);
                if (ret != c.ret)
                    xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, ret, c.ret);
            }
        });
        fput(rf);
        fput(f);
    });
}

XTEST_SUITE(mm_madvise, XTEST_CASE(madvise_refusals), XTEST_CASE(madvise_flags_split_merge),
            XTEST_CASE(madvise_dontneed_refaults), XTEST_CASE(madvise_willneed_reads_ahead),
            XTEST_CASE(madvise_remove_punches));
