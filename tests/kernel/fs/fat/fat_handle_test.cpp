// FAT file handles on the volumes mkfs.fat and mcopy made (fat12.img and
// fat32.img on region disks): the handle's words, decoding while the inode
// is cached and after it was evicted, the refusals, and the parents of
// directories one and two levels down.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/exportfs.h>

#include <fs/fat/fat_internal.h>
#include <tests/kernel/fs/fat/fat_vol_fixture.h>

static const char *const fat_handle_images[] = { "xtfat12", "xtfat32" };

static loff_t handle_pos(const u32 *fh) { return (loff_t)fh[2] << 8 | (fh[3] >> 24 & 0xf0) | fh[4] >> 28; }

static void fat_handle_words_and_decoding(xtest *t) {
    run_in_thread([t] {
        for (const char *img : fat_handle_images) {
            fat_region_vol v(img);
            XT_ASSERT(t, v.ok());
            dentry *sub = v.get("Sub Dir"), *f = v.get("Sub Dir/inner.txt");
            XT_ASSERT(t, sub && f);
            inode *ino = f->d_inode;

            // Too small: nothing changes.
            u32 fh[6];
            memset(fh, 0xa5, sizeof(fh));
            int len = 4;
            XT_EXPECT_EQ(t, v.ops()->encode_fh(f, fh, &len, 0), 255);
            XT_EXPECT_EQ(t, len, 4);
            XT_EXPECT_EQ(t, fh[0], 0xa5a5a5a5u);

            len = 6;
            XT_EXPECT_EQ(t, v.ops()->encode_fh(f, fh, &len, 0), 3);
            XT_EXPECT_EQ(t, len, 5);
            XT_EXPECT_EQ(t, fh[0], (u32)ino->i_ino);
            XT_EXPECT_EQ(t, fh[1], ino->i_generation);
            XT_EXPECT_EQ(t, (long long)handle_pos(fh), (long long)MSDOS_I(ino)->i_pos);
            XT_EXPECT_EQ(t, fh[3] & 0x0fffffff, (u32)MSDOS_I(ino)->i_logstart);
            XT_EXPECT_EQ(t, fh[4] & 0x0fffffff, (u32)MSDOS_I(sub->d_inode)->i_logstart);
            XT_EXPECT(t, MSDOS_I(ino)->i_logstart && MSDOS_I(sub->d_inode)->i_logstart);

            // By number; by position when the generation differs; neither.
            static const struct {
                u32 gen_flip, start_flip;
                int len, type;
                bool found, error;
            } cases[] = {
                { 0, 0, 5, 3, true, false },
                { 2, 0, 5, 3, true, false },
                { 2, 1, 5, 3, false, true },
                { 0, 0, 4, 3, false, false },
                { 0, 0, 5, 2, false, false },
            };
            for (auto &c : cases) {
                u32 h[5];
                memcpy(h, fh, sizeof(h));
                h[1] ^= c.gen_flip;
                h[3] ^= c.start_flip;
                dentry *d = v.ops()->fh_to_dentry(v.sb(), h, c.len, c.type);
                if (c.found) {
                    XT_EXPECT(t, !IS_ERR_OR_NULL(d) && d->d_inode == ino);
                } else if (c.error) {
                    XT_EXPECT_EQ(t, PTR_ERR(d), (long)-ESTALE);
                } else {
                    XT_EXPECT(t, d == nullptr);
                }
                if (!IS_ERR_OR_NULL(d))
                    dput(d);
            }
            dput(f);
            dput(sub);
        }
    });
}

// Once evicted, a handle names nothing, moved or not: decoding needs the
// cached inode.
static void fat_handle_after_eviction(xtest *t) {
    run_in_thread([t] {
        for (const char *img : fat_handle_images) {
            fat_region_vol v(img);
            XT_ASSERT(t, v.ok());
            u32 moved[5], kept[5];
            int len = 5;
            dentry *d = v.get("A long file name.text");
            XT_ASSERT(t, d);
            XT_EXPECT_EQ(t, v.ops()->encode_fh(d, moved, &len, 0), 3);
            dput(d);
            d = v.get("README.TXT");
            XT_ASSERT(t, d);
            XT_EXPECT_EQ(t, v.ops()->encode_fh(d, kept, &len, 0), 3);
            dput(d);
            XT_ASSERT(t, sys_rename(v.s.at("m/A long file name.text"), v.s.at("m/Sub Dir/moved.text")) == 0);
            d = v.ops()->fh_to_dentry(v.sb(), moved, 5, 3);
            XT_EXPECT(t, !IS_ERR_OR_NULL(d) && d->d_inode->i_ino == moved[0]);
            if (!IS_ERR_OR_NULL(d))
                dput(d);

            v.evict();
            const u32 *both[] = { moved, kept };
            for (const u32 *h : both) {
                inode *gone = ilookup(v.sb(), h[0]);
                XT_EXPECT(t, gone == nullptr);
                if (gone)
                    iput(gone);
                XT_EXPECT_EQ(t, PTR_ERR(v.ops()->fh_to_dentry(v.sb(), h, 5, 3)), (long)-ESTALE);
            }
            // Looked up again, the file is a new inode at the same position,
            // where its old handle finds it.
            d = v.get("README.TXT");
            XT_ASSERT(t, d);
            dentry *back = v.ops()->fh_to_dentry(v.sb(), kept, 5, 3);
            XT_EXPECT(t, !IS_ERR_OR_NULL(back) && back->d_inode == d->d_inode);
            if (!IS_ERR_OR_NULL(back))
                dput(back);
            dput(d);
        }
    });
}

// The parent of a directory in the root is the root (its ".." says
// cluster 0); one further down is built from its ".." entry.
static void fat_handle_parents(xtest *t) {
    run_in_thread([t] {
        for (const char *img : fat_handle_images) {
            fat_region_vol v(img);
            XT_ASSERT(t, v.ok());
            XT_ASSERT(t, sys_mkdir(v.s.at("m/Sub Dir/Deeper"), 0755) == 0);
            dentry *sub = v.get("Sub Dir"), *deeper = v.get("Sub Dir/Deeper");
            XT_ASSERT(t, sub && deeper);
            dentry *p = v.ops()->get_parent(sub);
            XT_EXPECT(t, p == v.sb()->s_root);
            if (!IS_ERR_OR_NULL(p))
                dput(p);
            p = v.ops()->get_parent(deeper);
            XT_ASSERT(t, !IS_ERR_OR_NULL(p));
            XT_EXPECT(t, S_ISDIR(p->d_inode->i_mode));
            XT_EXPECT_EQ(t, MSDOS_I(p->d_inode)->i_logstart, MSDOS_I(sub->d_inode)->i_logstart);
            XT_EXPECT(t, p->d_op == v.sb()->s_root->d_op);
            dput(p);
            dput(deeper);
            dput(sub);
        }
    });
}

XTEST_SUITE(fat_handles, XTEST_CASE(fat_handle_words_and_decoding), XTEST_CASE(fat_handle_after_eviction),
            XTEST_CASE(fat_handle_parents));
