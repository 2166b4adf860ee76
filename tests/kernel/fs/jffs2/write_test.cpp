// Node writes the flash refuses, on a RAM flash device mounted writable
// through the VFS: a first failure is retried once in fresh space (not for a
// data node in RESV_NORETRY mode), a write that stored part of the node
// charges what it stored as one stale node, a second failure gives up with
// nothing linked, and a directory entry is retried whatever the mode; the
// entry's name CRC and the CRCs of the nodes a create writes.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/fs/jffs2/jffs2_fixture.h>
#include <xumel/dcache.h>
#include <xumel/namei.h>

#define EB 0x10000u
#define BLOCKS 8u
#define DATALEN 32u

// Every block starts with a clean marker; block 0 then holds the file
// "note" (inode 2) in the root.
struct write_rig : jffs2_ram_mount {
    bool init() {
        ram = mtd_ram_new("jffs2-write", BLOCKS * EB, EB);
        if (!ram)
            return false;
        for (u32 b = 0; b < BLOCKS; b++)
            put_marker(ram->mem + b * EB);
        u8 *p = ram->mem + 12;
        p += put_dirent(p, 1, 1, 2, "note", DT_REG);
        put_inode(p, 2, 1, S_IFREG | 0644, "a note\n");
        return mount();
    }
    u32 write_pos() {
        spin_guard g(&c->erase_completion_lock);
        return eb_write_pos(c, c->nextblock);
    }
    // A data node of DATALEN bytes at offset 0 of the note, written in mode;
    // its record's flash offset, or the error.
    int write_dnode(int mode) NO_THREAD_SAFETY_ANALYSIS {
        inode *i = jffs2_read_inode(mnt->mnt_sb, 2);
        if (IS_ERR(i))
            return (int)PTR_ERR(i);
        jffs2_i *f = JFFS2_INODE_INFO(i);
        static u8 data[DATALEN];
        memset(data, 'w', sizeof(data));
        jffs2_raw_inode *ri = jffs2_raw_inode_alloc();
        memset(ri, 0, sizeof(*ri));
        u32 alloclen;
        int ret = jffs2_reserve_write_space(c, sizeof(*ri) + DATALEN, &alloclen, RESV_NORMAL, 0);
        if (!ret) {
            mutex_lock(&f->sem);
            jffs2_fill_dnode_head(ri, 2, DATALEN);
            ri->node_version = cpu_to_be32(++f->top_version);
            ri->imode = cpu_to_be32(i->i_mode);
            ri->file_size = cpu_to_be32(DATALEN);
            ri->packed_len = ri->plain_len = cpu_to_be32(DATALEN);
            jffs2_seal_dnode(ri, data, DATALEN);
            jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, data, DATALEN, mode);
            if (IS_ERR(fn)) {
                ret = (int)PTR_ERR(fn);
            } else {
                ret = (int)ref_offset(fn->ref);
                jffs2_full_dnode_release(fn);
            }
            mutex_unlock(&f->sem);
            jffs2_reserve_done(c);
        }
        jffs2_raw_inode_release(ri);
        iput(i);
        return ret;
    }
    // Whether the root lists name.
    bool listed(const char *name) {
        jffs2_i *root = JFFS2_INODE_INFO(mnt->mnt_sb->s_root->d_inode);
        mutex_guard g(&root->sem);
        for (jffs2_dirent_rec *fd = root->dirents; fd; fd = fd->next_entry)
            if (fd->target_ino && !strcmp(fd->entry_name, name))
                return true;
        return false;
    }
};

static void jffs2_write_dnode_refused(xtest *t) {
    static const struct {
        const char *row;
        int fail;    // writes refused with nothing stored
        bool short_; // every write stores one byte less than asked
        int mode;
        bool written;
        u32 stale; // stale nodes charged
    } cases[] = {
        { "refused once", 1, false, RESV_NORMAL, true, 0 },
        { "refused twice", 2, false, RESV_NORMAL, false, 0 },
        { "refused once, no retry", 1, false, RESV_NORETRY, false, 0 },
        { "short twice", 0, true, RESV_NORMAL, false, 2 },
    };
    const u32 padded = jffs2_pad(sizeof(jffs2_raw_inode) + DATALEN);
    for (const auto &k : cases) {
        write_rig r;
        XT_ASSERT(t, r.init());
        u32 before = r.write_pos();
        u32 dirty = r.c->dirty_size + r.c->waste_size;
        r.ram->fail_writes = k.fail;
        r.ram->short_write = k.short_;
        u32 m = log_mark();
        int ret = r.write_dnode(k.mode);
        r.ram->fail_writes = 0;
        r.ram->short_write = false;
        XT_CASE_EQ(t, k.row, ret >= 0, k.written);
        if (!k.written)
            XT_CASE_EQ(t, k.row, ret, -EIO);
        XT_CASE_EQ(t, k.row, log_contains(m, "failed. returned -5, retlen 0"), k.fail > 0);
        XT_CASE_EQ(t, k.row, log_contains(m, "Not marking the space at"), k.fail > 0);
        // A refused write charged nothing, so the retry takes the same place;
        // a short one is charged and the retry goes past it.
        if (k.written)
            XT_CASE_EQ(t, k.row, (u32)ret, before + k.stale * padded);
        XT_CASE_EQ(t, k.row, r.write_pos(), before + (k.stale + k.written) * padded);
        XT_CASE_EQ(t, k.row, r.c->dirty_size + r.c->waste_size, dirty + k.stale * padded);
        if (k.written)
            XT_CASE_EQ(t, k.row, be16_to_cpu(((const jffs2_node_header *)(r.ram->mem + ret))->magic),
                       JFFS2_NODE_MAGIC);
    }
}

// A directory entry is retried once in any mode: the name is listed after
// one refusal and not after two.
static void jffs2_write_dirent_refused(xtest *t) {
    static const struct {
        const char *row;
        int fail;
        bool listed;
    } cases[] = {
        { "refused once", 1, true },
        { "refused twice", 2, false },
    };
    for (const auto &k : cases) {
        write_rig r;
        XT_ASSERT(t, r.init());
        jffs2_i *root = JFFS2_INODE_INFO(r.mnt->mnt_sb->s_root->d_inode);
        r.ram->fail_writes = k.fail;
        int ret = jffs2_node_link(r.c, root, 2, DT_REG, (const u8 *)"link", 4, 0);
        r.ram->fail_writes = 0;
        XT_CASE_EQ(t, k.row, ret, k.listed ? 0 : -EIO);
        XT_CASE_EQ(t, k.row, r.listed("link"), k.listed);
        XT_CASE_EQ(t, k.row, r.listed("note"), true);
    }
}

// The entry writer's name CRC, in line for short names, is the format's CRC
// of the name at every length across the in-line ones and on every
// alignment.
static void jffs2_write_name_crc(xtest *t) {
    u8 buf[24] __aligned(4);
    for (u32 k = 0; k < sizeof(buf); k++)
        buf[k] = (u8)(k * 37 + 11);
    for (u32 at = 0; at < 4; at++)
        for (u32 len = 0; len <= 20; len++)
            XT_EXPECT_EQ(t, jffs2_name_crc(buf + at, len), jffs2_crc(buf + at, len));
}

// A sealed entry node's three CRCs are the format's over its bytes as
// written, the header's with the valid bit set, at the lengths of the
// table's ends and between.
static void jffs2_write_seal_dirent(xtest *t) {
    static const u32 lens[] = {0, 1, 5, 17, 254, 255};
    static u8 node[sizeof(jffs2_raw_dirent) + 256] __aligned(4);
    for (u32 len : lens) {
        jffs2_raw_dirent *rd = (jffs2_raw_dirent *)node;
        u8 *name = node + sizeof(*rd);
        memset(node, 0, sizeof(node));
        for (u32 k = 0; k < len; k++)
            name[k] = (u8)('a' + k % 26);
        rd->parent_ino = cpu_to_be32(1);
        rd->node_version = cpu_to_be32(len + 3);
        rd->ino = cpu_to_be32(len + 2);
        rd->dir_mtime = cpu_to_be32(0x12345678);
        rd->dtype = DT_REG;
        jffs2_seal_dirent(rd, name, len);
        XT_EXPECT_EQ(t, be32_to_cpu(rd->totlen), (u32)sizeof(*rd) + len);
        XT_EXPECT_EQ(t, be32_to_cpu(rd->header_crc), jffs2_crc(rd, 8));
        XT_EXPECT_EQ(t, be32_to_cpu(rd->body_crc), jffs2_crc(rd, 32));
        XT_EXPECT_EQ(t, be32_to_cpu(rd->name_crc), jffs2_crc(name, len));
        XT_EXPECT_EQ(t, (u32)rd->nsize, len);
    }
}

// A file made by the create: its metadata node and its entry lie on flash
// with the format's CRCs over their bytes.
static void jffs2_write_create_crcs(xtest *t) {
    write_rig r;
    XT_ASSERT(t, r.init());
    dentry *root = r.mnt->mnt_root;
    dentry *d = d_alloc_name(root, "made");
    XT_ASSERT(t, d);
    XT_ASSERT(t, vfs_create(root->d_inode, d, 0644, nullptr) == 0);
    jffs2_i *f = JFFS2_INODE_INFO(d->d_inode);
    XT_ASSERT(t, f->meta_node && f->meta_node->ref);
    const u8 *n = r.ram->mem + ref_offset(f->meta_node->ref);
    const jffs2_raw_inode *ri = (const jffs2_raw_inode *)n;
    XT_EXPECT_EQ(t, be32_to_cpu(ri->totlen), (u32)sizeof(*ri));
    XT_EXPECT_EQ(t, be32_to_cpu(ri->header_crc), jffs2_crc(n, 8));
    XT_EXPECT_EQ(t, be32_to_cpu(ri->body_crc), jffs2_crc(n, 60));
    // An empty file's node describes the whole file: pristine, and no range.
    XT_EXPECT_EQ(t, ref_state(f->meta_node->ref), (u32)REF_PRISTINE);
    XT_EXPECT_EQ(t, f->meta_node->start, 0u);
    XT_EXPECT_EQ(t, f->meta_node->length, 0u);
    jffs2_i *dir = JFFS2_INODE_INFO(root->d_inode);
    jffs2_dirent_rec *fd = dir->dirents;
    while (fd && strcmp(fd->entry_name, "made"))
        fd = fd->next_entry;
    XT_ASSERT(t, fd && fd->ref);
    const u8 *e = r.ram->mem + ref_offset(fd->ref);
    const jffs2_raw_dirent *rd = (const jffs2_raw_dirent *)e;
    XT_EXPECT_EQ(t, be32_to_cpu(rd->header_crc), jffs2_crc(e, 8));
    XT_EXPECT_EQ(t, be32_to_cpu(rd->body_crc), jffs2_crc(e, 32));
    XT_EXPECT_EQ(t, be32_to_cpu(rd->name_crc), jffs2_crc(e + sizeof(*rd), 4));
    XT_EXPECT_EQ(t, be32_to_cpu(rd->ino), (u32)d->d_inode->i_ino);
    dput(d);
}

XTEST_SUITE(jffs2_write, XTEST_CASE(jffs2_write_dnode_refused), XTEST_CASE(jffs2_write_dirent_refused),
            XTEST_CASE(jffs2_write_name_crc), XTEST_CASE(jffs2_write_seal_dirent),
            XTEST_CASE(jffs2_write_create_crcs));
