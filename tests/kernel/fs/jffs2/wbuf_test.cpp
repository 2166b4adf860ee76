// The write buffer on a medium programmed 64 bytes at a time (a RAM flash
// device without bit writes), mounted writable through the VFS: nodes
// wait in the buffer until their page fills or a flush pads it (a padding
// node when 13 or more bytes are left, zeros otherwise), reads see the
// buffered bytes, whole pages go to the flash at once, and a page whose
// write fails is recovered into a fresh block with its references.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/fs/jffs2/jffs2_fixture.h>
#include <xumel/err.h>
#include <xumel/fs.h>
#include <xumel/mount.h>

#define EB 0x10000u
#define BLOCKS 8u
#define PAGE 64u

static const char note[] = "the note as mkfs left it\n";

// Bytes no compressor shrinks, so that a node is its header and its data:
// seed's pseudo-random sequence.
static void pattern(u8 *buf, u32 len, u8 seed) {
    u32 x = seed * 2654435761u + 1;
    for (u32 k = 0; k < len; k++) {
        x = x * 1103515245u + 12345u;
        buf[k] = (u8)(x >> 16);
    }
}

struct wbuf_rig : jffs2_ram_mount {
    // Every block starts with a clean marker of a page; block 0 then holds
    // the file "note" (inode 2).
    bool init() {
        ram = mtd_ram_new("jffs2-wbuf", BLOCKS * EB, EB);
        if (!ram)
            return false;
        ram->mtd.flags = MTD_FLAG_WRITABLE;
        ram->mtd.writesize = PAGE;
        for (u32 b = 0; b < BLOCKS; b++)
            put_header(ram->mem + b * EB, JFFS2_NODETYPE_CLEAN, PAGE);
        u8 *p = ram->mem + PAGE;
        p += put_dirent(p, 1, 1, 2, "note", DT_REG);
        put_inode_at(p, 2, 1, S_IFREG | 0644, 0, sizeof(note) - 1, (const u8 *)note,
                     sizeof(note) - 1);
        return mount();
    }
    // Writes len bytes of fill's pattern at offset 0 of the note as one
    // node; the node's flash offset, or 0.
    u32 write(u8 fill, u32 len) {
        inode *i = jffs2_read_inode(mnt->mnt_sb, 2);
        if (IS_ERR(i))
            return 0;
        jffs2_i *f = JFFS2_INODE_INFO(i);
        static u8 data[4096];
        pattern(data, len, fill);
        jffs2_raw_inode *ri = jffs2_raw_inode_alloc();
        memset(ri, 0, sizeof(*ri));
        ri->ino = cpu_to_be32(2);
        ri->imode = cpu_to_be32(i->i_mode);
        ri->file_size = cpu_to_be32(len > i->i_size ? len : (u32)i->i_size);
        u32 done = 0;
        int ret = jffs2_write_inode_range(c, f, ri, data, 0, len, &done);
        jffs2_raw_inode_release(ri);
        u32 at = 0;
        if (!ret && done == len) {
            jffs2_node_frag *frag = jffs2_frag_find(&f->frag_root, 0);
            at = frag && frag->dnode ? ref_offset(frag->dnode->ref) : 0;
            if (len > i->i_size)
                i->i_size = len;
        }
        iput(i);
        return at;
    }
    // Whether the note's first len bytes read back as fill's pattern.
    bool reads_back(u8 fill, u32 len) {
        inode *i = jffs2_read_inode(mnt->mnt_sb, 2);
        if (IS_ERR(i))
            return false;
        jffs2_i *f = JFFS2_INODE_INFO(i);
        static u8 back[4096], want[4096];
        pattern(want, len, fill);
        int ret;
        {
            mutex_guard g(&f->sem);
            ret = jffs2_read_file_range(c, f, back, 0, len);
        }
        iput(i);
        if (ret)
            return false;
        return !memcmp(back, want, len);
    }
    int pad_flush() {
        mutex_guard g(&c->alloc_sem);
        return jffs2_wbuf_pad_flush(c);
    }
    bool erased(u32 ofs, u32 len) const {
        for (u32 k = 0; k < len; k++)
            if (ram->mem[ofs + k] != 0xff)
                return false;
        return true;
    }
};

static u32 node_len(u32 datalen) { return jffs2_pad(sizeof(jffs2_raw_inode) + datalen); }

static void jffs2_wbuf_set_up(xtest *t) {
    wbuf_rig r;
    XT_ASSERT(t, r.init());
    XT_EXPECT(t, r.c->wbuf != nullptr);
    XT_EXPECT_EQ(t, r.c->wbuf_unit, PAGE);
    XT_EXPECT_EQ(t, r.c->marker_size, PAGE);
}

// A node waits in the buffer; a read sees it; the pad flush writes the
// page with a padding node or zeros behind it.
static void jffs2_wbuf_pad_flushes(xtest *t) {
    static const struct {
        const char *row;
        u32 datalen; // the node's bytes left in its last page: len % 64
        bool header; // a padding node follows
    } cases[] = {
        { "28 left: padding node", 32, true },  // 100 bytes: 36 in the last page
        { "8 left: zeros", 52, false },         // 120 bytes: 56 in the last page
        { "12 left: zeros", 47, false },        // 115 bytes, padded to 116: 52
        { "16 left: padding node", 44, true },  // 112 bytes: 48 in the last page
    };
    wbuf_rig r;
    XT_ASSERT(t, r.init());
    for (const auto &k : cases) {
        u32 at = r.write('a', k.datalen);
        XT_CASE_EQ(t, k.row, at != 0, 1);
        if (!at)
            continue;
        u32 end = at + node_len(k.datalen), page = end / PAGE * PAGE;
        // The last page's part is only in the buffer.
        XT_CASE_EQ(t, k.row, r.c->wbuf_fill, at + sizeof(jffs2_raw_inode) + k.datalen - page);
        XT_CASE_EQ(t, k.row, r.erased(page, end - page), 1);
        XT_CASE_EQ(t, k.row, r.reads_back('a', k.datalen), 1);
        XT_CASE_EQ(t, k.row, r.c->wbuf_dirty_inos != nullptr, 1);
        XT_CASE_EQ(t, k.row, r.pad_flush(), 0);
        XT_CASE_EQ(t, k.row, r.c->wbuf_fill, 0u);
        XT_CASE_EQ(t, k.row, r.c->wbuf_dirty_inos == nullptr, 1);
        const jffs2_raw_inode *ri = (const jffs2_raw_inode *)(r.ram->mem + at);
        XT_CASE_EQ(t, k.row, be32_to_cpu(ri->packed_len), k.datalen);
        const jffs2_node_header *pad = (const jffs2_node_header *)(r.ram->mem + end);
        u32 rest = PAGE - (end - page);
        if (k.header) {
            XT_CASE_EQ(t, k.row, be16_to_cpu(pad->nodetype), JFFS2_NODETYPE_PAD);
            XT_CASE_EQ(t, k.row, be32_to_cpu(pad->totlen), rest);
        } else {
            bool zeros = true;
            for (u32 b = 0; b < rest; b++)
                zeros &= r.ram->mem[end + b] == 0;
            XT_CASE_EQ(t, k.row, zeros, 1);
        }
        // The next node starts on the next page.
        XT_CASE_EQ(t, k.row, eb_write_pos(r.c, r.c->nextblock) % PAGE, 0u);
    }
    // What was written survives a remount.
    r.unmount();
    XT_ASSERT(t, r.mount());
    XT_EXPECT(t, r.reads_back('a', 44));
}

// A node of whole pages goes to the flash without waiting; one that ends
// in the last three bytes of a page makes the next write start on the
// next page, the buffer written unpadded.
static void jffs2_wbuf_whole_pages(xtest *t) {
    wbuf_rig r;
    XT_ASSERT(t, r.init());
    XT_ASSERT(t, r.pad_flush() == 0);
    u32 at = r.write('w', 128 - sizeof(jffs2_raw_inode));
    XT_ASSERT(t, at && at % PAGE == 0);
    XT_EXPECT_EQ(t, r.c->wbuf_fill, 0u);
    XT_EXPECT_EQ(t, be16_to_cpu(((const jffs2_node_header *)(r.ram->mem + at))->magic),
                 JFFS2_NODE_MAGIC);
    XT_EXPECT(t, r.reads_back('w', 60));
    // 61 bytes of data: 129 bytes, padded to 132, so the node ends 4 bytes
    // into a page; 57 data bytes end it at 125, 3 short of its page.
    at = r.write('x', 57);
    XT_ASSERT(t, at);
    XT_EXPECT_EQ(t, (at + node_len(57)) % PAGE, 0u);
    XT_EXPECT(t, r.reads_back('x', 57));
}

// The buffered page's write fails once: the node moves to a fresh block,
// the failed block holds the rest, and the retried flush writes it.
static void jffs2_wbuf_recovery(xtest *t) {
    wbuf_rig r;
    XT_ASSERT(t, r.init());
    XT_ASSERT(t, r.pad_flush() == 0);
    u32 at = r.write('r', 20);
    XT_ASSERT(t, at);
    jffs2_eblock *old = jffs2_block_of(r.c, at);
    XT_ASSERT(t, r.c->wbuf_fill != 0);
    r.ram->fail_writes = 1;
    u32 m = log_mark();
    XT_EXPECT_EQ(t, r.pad_flush(), 0); // the retry writes the recovered node
    XT_EXPECT(t, log_contains(m, "jffs2_flush_wbuf(): Write failed with -5"));
    XT_EXPECT(t, r.c->nextblock != old);
    bool held = false;
    for (list_head *p = r.c->bad_holding_blocks.next; p != &r.c->bad_holding_blocks; p = p->next)
        held |= p == &old->link;
    XT_EXPECT(t, held);
    XT_EXPECT(t, r.reads_back('r', 20));
    inode *i = jffs2_read_inode(r.mnt->mnt_sb, 2);
    XT_ASSERT(t, !IS_ERR(i));
    jffs2_node_frag *frag = jffs2_frag_find(&JFFS2_INODE_INFO(i)->frag_root, 0);
    XT_EXPECT(t, frag && frag->dnode && jffs2_block_of(r.c, ref_offset(frag->dnode->ref)) != old);
    iput(i);
    r.unmount();
    XT_ASSERT(t, r.mount());
    XT_EXPECT(t, r.reads_back('r', 20));
}

// The page's write fails when no block is free: the recovery's reservation
// must neither flush the page it moves nor read through the buffer's lock,
// which it holds. With the other blocks waiting to be erased it erases one,
// checking it with a read, and the node moves there. With them erasable only
// after a flush there is no room: the node is given up, its reference stale
// and the buffer emptied, so that the retried flush writes nothing into the
// retired block; the note reads its older version after a remount.
static void jffs2_wbuf_recovery_short(xtest *t) {
    static const struct {
        const char *row;
        bool erase; // the free blocks wait in the erase queue, else for the flush
    } cases[] = {
        { "erase queue", true },
        { "erasable after flush", false },
    };
    for (const auto &k : cases) {
        wbuf_rig r;
        XT_ASSERT(t, r.init());
        XT_ASSERT(t, r.pad_flush() == 0);
        u32 at = r.write('q', 20);
        XT_CASE_EQ(t, k.row, at != 0 && r.c->wbuf_fill != 0, 1);
        if (!at)
            continue;
        jffs2_eblock *old = jffs2_block_of(r.c, at);
        u32 moved = 0;
        {
            spin_guard g(&r.c->erase_completion_lock);
            while (!list_empty(&r.c->free_list)) {
                list_move_tail(r.c->free_list.next,
                               k.erase ? &r.c->erase_queue : &r.c->erasable_after_flush);
                r.c->nr_free_blocks--;
                r.c->nr_erasing_blocks += k.erase;
                moved++;
            }
        }
        XT_CASE_EQ(t, k.row, moved > 0, 1);
        r.ram->fail_writes = 1;
        int erases = r.ram->erases;
        u32 m = log_mark();
        XT_CASE_EQ(t, k.row, r.pad_flush(), 0);
        XT_CASE_EQ(t, k.row, r.ram->erases > erases, k.erase);
        XT_CASE_EQ(t, k.row, log_contains(m, "Failed to allocate space for wbuf recovery"), !k.erase);
        XT_CASE_EQ(t, k.row, r.reads_back('q', 20), k.erase);
        inode *i = jffs2_read_inode(r.mnt->mnt_sb, 2);
        XT_ASSERT(t, !IS_ERR(i));
        jffs2_node_frag *frag = jffs2_frag_find(&JFFS2_INODE_INFO(i)->frag_root, 0);
        XT_CASE_EQ(t, k.row, frag && frag->dnode, 1);
        if (frag && frag->dnode) {
            jffs2_node_ref *ref = frag->dnode->ref;
            XT_CASE_EQ(t, k.row, jffs2_block_of(r.c, ref_offset(ref)) == old, !k.erase);
            XT_CASE_EQ(t, k.row, ref_stale(ref), !k.erase);
        }
        iput(i);
        r.unmount();
        XT_ASSERT(t, r.mount());
        if (k.erase) {
            XT_CASE_EQ(t, k.row, r.reads_back('q', 20), 1);
        } else {
            static u8 back[sizeof(note) - 1];
            inode *n = jffs2_read_inode(r.mnt->mnt_sb, 2);
            XT_ASSERT(t, !IS_ERR(n));
            int ret;
            {
                mutex_guard g(&JFFS2_INODE_INFO(n)->sem);
                ret = jffs2_read_file_range(r.c, JFFS2_INODE_INFO(n), back, 0, sizeof(back));
            }
            iput(n);
            XT_CASE_EQ(t, k.row, ret, 0);
            XT_CASE_EQ(t, k.row, memcmp(back, note, sizeof(back)), 0);
        }
    }
}

XTEST_SUITE(jffs2_wbuf, XTEST_CASE(jffs2_wbuf_set_up), XTEST_CASE(jffs2_wbuf_pad_flushes),
            XTEST_CASE(jffs2_wbuf_whole_pages), XTEST_CASE(jffs2_wbuf_recovery), XTEST_CASE(jffs2_wbuf_recovery_short));
