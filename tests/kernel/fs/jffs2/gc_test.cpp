// Collecting single JFFS2 nodes on a RAM flash device mounted through the
// VFS: a small data node merged with its page neighbours, the merge bounded
// by a clean block and by the free-block reserve, a partly overwritten hole
// rewritten with its old version (or a new one when its header went bad),
// and a pristine node copied as it is; the entry writer's name check.
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/fs/jffs2/jffs2_fixture.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/fs.h>
#include <xumel/mount.h>

#define EB 0x10000u
#define BLOCKS 8u

// Blocks: 1 dirty, 2 the one collected (dirty), 3 clean and full, the
// rest only clean markers (free).
struct gc_rig : jffs2_ram_mount {
    u32 at[BLOCKS] = {};

    bool init() {
        ram = mtd_ram_new("jffs2-gc", BLOCKS * EB, EB);
        if (!ram)
            return false;
        for (u32 b = 0; b < BLOCKS; b++)
            at[b] = put_marker(ram->mem + b * EB);
        dirent(0, 1, 1, 2, "merge");
        dirent(0, 1, 2, 3, "hole");
        dirent(0, 1, 3, 4, "page");
        dirent(0, 1, 4, 9, "filler");
        return true;
    }
    u32 ofs(u32 b) const { return b * EB + at[b]; }
    u8 *pos(u32 b) { return ram->mem + ofs(b); }
    u32 dirent(u32 b, u32 pino, u32 ver, u32 ino, const char *name) {
        u32 o = ofs(b);
        at[b] += put_dirent(pos(b), pino, ver, ino, name, DT_REG);
        return o;
    }
    u32 data(u32 b, u32 ino, u32 ver, u32 start, u32 size, u32 len, u8 fill) {
        static u8 buf[4096]; // off the test thread's small stack
        memset(buf, fill, len);
        u32 o = ofs(b);
        at[b] += put_inode_at(pos(b), ino, ver, S_IFREG | 0644, start, size, buf, len);
        return o;
    }
    u32 hole(u32 b, u32 ino, u32 ver, u32 start, u32 size, u32 len) {
        u32 o = ofs(b);
        jffs2_raw_inode *ri = (jffs2_raw_inode *)pos(b);
        at[b] += put_inode_at(pos(b), ino, ver, S_IFREG | 0644, start, size, nullptr, 0);
        ri->ctype = JFFS2_CTYPE_ZEROS;
        ri->plain_len = cpu_to_be32(len);
        ri->body_crc = cpu_to_be32(jffs2_inode_crc(ri));
        return o;
    }
    // Ends a block with a padding node: its rest is dirty.
    void pad(u32 b) {
        put_header(pos(b), JFFS2_NODETYPE_PAD, EB - at[b]);
        at[b] = EB;
    }
    // Fills the rest of block 3 with nodes of inode 9: no byte of it dirty.
    void fill_clean() {
        u32 i = 0;
        for (; EB - at[3] - 68 > 4096; i++)
            data(3, 9, i + 1, i * 4096, 0x20000, 4096, 9);
        data(3, 9, i + 1, i * 4096, 0x20000, EB - at[3] - 68, 9);
    }
    bool mount() {
        pad(1);
        pad(2);
        return jffs2_ram_mount::mount(MS_RDONLY);
    }
    jffs2_i *get(u32 ino) {
        inode *i = jffs2_read_inode(mnt->mnt_sb, ino);
        return IS_ERR(i) ? nullptr : JFFS2_INODE_INFO(i);
    }
    jffs2_node_ref *ref_at(u32 o) {
        for (jffs2_node_ref *r = jffs2_block_of(c, o)->first_ref; r; r = ref_next(r))
            if (ref_offset(r) == o)
                return r;
        return nullptr;
    }
    // Collects the node at o as the pass would, with block 2 the one
    // being collected.
    int collect(jffs2_i *f, u32 o) {
        jffs2_eblock *jeb = &c->eblocks[2];
        if (c->gc_eblock != jeb) {
            list_del_init(&jeb->link);
            c->gc_eblock = jeb;
        }
        mutex_guard g(&c->alloc_sem);
        return jffs2_gc_live_node(c, jeb, ref_at(o), f);
    }
};

static jffs2_node_frag *only_frag(jffs2_i *f) {
    jffs2_node_frag *fr = frag_first(&f->frag_root);
    return fr && !frag_next(fr) ? fr : nullptr;
}

static const jffs2_raw_inode *on_flash(gc_rig &r, jffs2_full_dnode *fn) {
    return (const jffs2_raw_inode *)(r.ram->mem + ref_offset(fn->ref));
}

// A 100-byte node between neighbours in dirty blocks becomes one node of
// the three ranges; a neighbour at the page start in a clean block stays;
// at the merge reserve the node keeps its own range.
static void jffs2_gc_merge(xtest *t) {
    static const struct {
        const char *row;
        u32 first_block;
        bool reserve;
        u32 start, end;
    } rows[] = {
        {"dirty neighbours", 1, false, 0, 300},
        {"clean page start", 3, false, 100, 300},
        {"at the reserve", 1, true, 100, 200},
    };
    for (const auto &row : rows) {
        printk("<6>jffs2_gc row: %s\n", row.row);
        gc_rig r;
        XT_ASSERT(t, r.init());
        r.data(row.first_block, 2, 1, 0, 300, 100, 'a');
        r.fill_clean();
        u32 b = r.data(2, 2, 2, 100, 300, 100, 'b');
        r.data(1, 2, 3, 200, 300, 100, 'c');
        XT_ASSERT(t, r.mount());
        jffs2_i *f = r.get(2);
        XT_ASSERT(t, f);
        u32 saved = r.c->nr_free_blocks;
        if (row.reserve)
            r.c->nr_free_blocks = r.c->reserve_gc_merge;
        XT_EXPECT_EQ(t, r.collect(f, b), 0);
        if (row.reserve)
            r.c->nr_free_blocks = saved - (r.c->reserve_gc_merge - r.c->nr_free_blocks);
        jffs2_node_frag *fr = jffs2_frag_find(&f->frag_root, 150);
        XT_ASSERT(t, fr && fr->dnode);
        XT_EXPECT_EQ(t, fr->start, row.start);
        XT_EXPECT_EQ(t, frag_end(fr), row.end);
        XT_EXPECT(t, jffs2_block_of(r.c, ref_offset(fr->dnode->ref)) != &r.c->eblocks[2]);
        XT_EXPECT(t, ref_stale(r.ref_at(b)));
        u8 back[300];
        {
            mutex_guard g(&f->sem);
            XT_EXPECT_EQ(t, jffs2_read_file_range(r.c, f, back, 0, 300), 0);
        }
        XT_EXPECT(t, back[0] == 'a' && back[150] == 'b' && back[299] == 'c');
        iput(&f->vfs_inode);
    }
}

// A hole over three pages with data written into its middle page: the
// rewrite keeps the hole's version and takes over both its fragments; with
// its header damaged on flash, a new hole of the whole range is written
// and the data inside is lost.
static void jffs2_gc_partly_overwritten_hole(xtest *t) {
    for (int damaged = 0; damaged < 2; damaged++) {
        printk("<6>jffs2_gc row: %s\n", damaged ? "damaged header" : "readable header");
        gc_rig r;
        XT_ASSERT(t, r.init());
        r.fill_clean();
        u32 h = r.hole(2, 3, 1, 0, 12288, 12288);
        r.data(1, 3, 2, 4096, 12288, 100, 'd');
        XT_ASSERT(t, r.mount());
        jffs2_i *f = r.get(3);
        XT_ASSERT(t, f);
        jffs2_node_frag *first = frag_first(&f->frag_root);
        XT_ASSERT(t, first && first->dnode && first->dnode->frag_count == 2);
        if (damaged)
            r.ram->mem[h + 64] ^= 0xff; // the node CRC
        XT_EXPECT_EQ(t, r.collect(f, h), 0);
        first = frag_first(&f->frag_root);
        XT_ASSERT(t, first && first->dnode);
        const jffs2_raw_inode *ri = on_flash(r, first->dnode);
        if (!damaged) {
            XT_EXPECT_EQ(t, be32_to_cpu(ri->node_version), 1u);
            XT_EXPECT_EQ(t, first->dnode->frag_count, 2u);
            XT_EXPECT_EQ(t, ref_state(first->dnode->ref), (u32)REF_SETTLED);
            jffs2_node_frag *mid = frag_next(first);
            XT_EXPECT(t, mid && mid->start == 4096 && mid->length == 100);
            XT_EXPECT(t, mid && frag_next(mid) && frag_next(mid)->dnode == first->dnode);
        } else {
            XT_EXPECT_EQ(t, be32_to_cpu(ri->node_version), f->top_version);
            XT_EXPECT(t, only_frag(f) == first && frag_end(first) == 12288);
        }
        XT_EXPECT(t, ref_stale(r.ref_at(h)));
        u8 back[100];
        {
            mutex_guard g(&f->sem);
            XT_EXPECT_EQ(t, jffs2_read_file_range(r.c, f, back, 4096, 100), 0);
        }
        XT_EXPECT_EQ(t, back[50], damaged ? 0 : 'd');
        iput(&f->vfs_inode);
    }
}

// A whole-page node of an in-memory inode is copied byte for byte and keeps
// its version.
static void jffs2_gc_pristine_copy(xtest *t) {
    gc_rig r;
    XT_ASSERT(t, r.init());
    r.fill_clean();
    u32 p = r.data(2, 4, 5, 0, 4096, 4096, 'p');
    XT_ASSERT(t, r.mount());
    jffs2_i *f = r.get(4);
    XT_ASSERT(t, f);
    jffs2_node_frag *fr = only_frag(f);
    XT_ASSERT(t, fr && ref_state(fr->dnode->ref) == REF_PRISTINE);
    XT_EXPECT_EQ(t, r.collect(f, p), 0);
    fr = only_frag(f);
    XT_ASSERT(t, fr && ref_offset(fr->dnode->ref) != p);
    XT_EXPECT(t, !memcmp(r.ram->mem + ref_offset(fr->dnode->ref), r.ram->mem + p, 68 + 4096));
    XT_EXPECT(t, ref_stale(r.ref_at(p)));
    iput(&f->vfs_inode);
}

// The entry writer the collection moves entries with: a name holding a zero
// byte anywhere fails with -EIO and writes nothing; a good one is written,
// and its record holds the name, ended, and its hash. The names are copied
// by words: zeros in a whole word and in the bytes after the last one, and
// names from each alignment.
static void jffs2_gc_dirent_name_checked(xtest *t) {
    gc_rig r;
    XT_ASSERT(t, r.init());
    XT_ASSERT(t, r.mount());
    jffs2_i *dir = r.get(1);
    XT_ASSERT(t, dir);
    jffs2_mount_info *c = r.c;
    static const struct {
        const char *text;
        u32 len;
        int err;
        u32 off; // the name's alignment
    } cases[] = {
        {"\0", 1, -EIO, 0},        {"a\0b", 3, -EIO, 0},      {"ab\0", 3, -EIO, 0},
        {"\0bc", 3, -EIO, 1},
        {"\0bcd", 4, -EIO, 1},     {"abc\0", 4, -EIO, 2},     {"abcd\0fgh", 8, -EIO, 3},
        {"abcdefgh\0", 9, -EIO, 0}, {"abcdefghi\0k", 11, -EIO, 1}, {"moved", 5, 0, 0},
        {"four", 4, 0, 1},          {"eightbyt", 8, 0, 2},      {"ninebytes", 9, 0, 3},
    };
    for (const auto &k : cases) {
        u8 buf[16] __aligned(4);
        memcpy(buf + k.off, k.text, k.len);
        const u8 *name = buf + k.off;
        jffs2_raw_dirent rd = {};
        rd.parent_ino = cpu_to_be32(1);
        rd.node_version = cpu_to_be32(dir->top_version + 1);
        rd.ino = cpu_to_be32(2);
        rd.dtype = DT_REG;
        jffs2_seal_dirent(&rd, name, k.len);
        mutex_guard g(&c->alloc_sem);
        u32 got;
        XT_ASSERT(t, jffs2_reserve_space_gc(c, sizeof(rd) + k.len, &got, 0) == 0);
        u32 free = c->free_size, pos = eb_write_pos(c, c->nextblock);
        mutex_lock(&dir->sem);
        jffs2_dirent_rec *fd = jffs2_write_dirent(c, dir, &rd, name, k.len, RESV_GC);
        if (!IS_ERR(fd))
            jffs2_dirent_add(c, dir, fd);
        mutex_unlock(&dir->sem);
        if (k.err) {
            XT_EXPECT_EQ(t, IS_ERR(fd) ? PTR_ERR(fd) : 0, k.err);
            XT_EXPECT_EQ(t, c->free_size, free);
            XT_EXPECT_EQ(t, eb_write_pos(c, c->nextblock), pos);
            continue;
        }
        XT_ASSERT(t, !IS_ERR(fd));
        XT_EXPECT_EQ(t, fd->name_hash, full_name_hash(name, k.len));
        XT_EXPECT(t, !memcmp(fd->entry_name, name, k.len) && !fd->entry_name[k.len]);
        XT_EXPECT_EQ(t, ref_offset(fd->ref), pos);
        XT_EXPECT(t, !memcmp(r.ram->mem + pos, &rd, sizeof(rd)) &&
                         !memcmp(r.ram->mem + pos + sizeof(rd), name, k.len));
    }
    iput(&dir->vfs_inode);
}

// The in-place unlink finds its entry among records of one hash by the
// whole name. The entries are unlinked last first, so each is looked for
// past the ones before it: names that hold it and a byte more, that differ
// from it only in the bytes after the last whole word, or only in a whole
// word. The names come from an odd address.
static void jffs2_unlink_name_matched(xtest *t) {
    gc_rig r;
    XT_ASSERT(t, r.init());
    XT_ASSERT(t, r.mount());
    jffs2_i *dir = r.get(1);
    XT_ASSERT(t, dir);
    jffs2_mount_info *c = r.c;
    static const char *const names[] = {"abcdefghi", "abcdefgh", "abcde",   "abcdx",
                                        "abcd",      "zzzze",    "abcdxfgh", "abcdxf",
                                        "abcdxg",    "abcdxfh",  "abcdxfi",  "abcdyf"};
    constexpr u32 n = sizeof(names) / sizeof(names[0]), hash = 0x12345678;
    jffs2_dirent_rec *fds[n];
    for (u32 i = 0; i < n; i++) {
        const u8 *name = (const u8 *)names[i];
        u32 len = (u32)strlen(names[i]);
        jffs2_raw_dirent rd = {};
        rd.parent_ino = cpu_to_be32(1);
        rd.node_version = cpu_to_be32(dir->top_version + 1);
        rd.ino = cpu_to_be32(20 + i);
        rd.dtype = DT_REG;
        jffs2_seal_dirent(&rd, name, len);
        mutex_guard g(&c->alloc_sem);
        u32 got;
        XT_ASSERT(t, jffs2_reserve_space_gc(c, sizeof(rd) + len, &got, 0) == 0);
        mutex_lock(&dir->sem);
        fds[i] = jffs2_write_dirent_hashed(c, dir, &rd, name, len, hash, RESV_GC);
        if (!IS_ERR(fds[i]))
            jffs2_dirent_add(c, dir, fds[i]);
        mutex_unlock(&dir->sem);
        XT_ASSERT(t, !IS_ERR(fds[i]));
    }
    for (u32 k = n; k--;) {
        u8 buf[16] __aligned(4);
        u32 len = (u32)strlen(names[k]);
        memcpy(buf + 1, names[k], len);
        XT_EXPECT_EQ(t, jffs2_node_unlink_hashed(c, dir, buf + 1, len, hash, nullptr, 0), 0);
        for (u32 i = 0; i < n; i++)
            XT_EXPECT_EQ(t, fds[i]->ref == nullptr, i >= k);
    }
    iput(&dir->vfs_inode);
}

XTEST_SUITE(jffs2_gc, XTEST_CASE(jffs2_gc_merge), XTEST_CASE(jffs2_gc_partly_overwritten_hole),
            XTEST_CASE(jffs2_gc_pristine_copy));
// Apart: the failing writes draw the writer's warning.
XTEST_SUITE(jffs2_names, XTEST_CASE(jffs2_gc_dirent_name_checked),
            XTEST_CASE(jffs2_unlink_name_matched));
