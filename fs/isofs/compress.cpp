// zisofs compressed files: a block pointer table and independently
// deflated blocks, read a whole block at a time into every page of it the
// page cache can give without waiting; one inflate workspace for the file
// system.
#include <xumel/buffer_head.h>
#include <xumel/errno.h>
#include <xumel/highmem.h>
#include <xumel/mutex.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <zlib.h>

#include "isofs_internal.h"

// zlib's inflate state beside its window of 2^15 bytes.
static constexpr u32 zf_workspace_size = (1u << 15) + 16384;

// One block is inflated at a time: the workspace, its fill mark, the stream and the sink page are
// shared by all readers and used under zf_inflate_lock.
static u8 *zf_workspace;
static u32 zf_workspace_used;
static z_stream zf_stream;
static DEFINE_MUTEX(zf_inflate_lock);
static char *zf_sink_page;

// Hands out the workspace from front to back, rounded up to 8 bytes: a request of 13 takes 16. The
// division refuses a product that would not fit 32 bits before it is computed.
static voidpf zf_alloc(voidpf opaque, uInt items, uInt size) {
    if (size && items > 0xffffffffu / size)
        return Z_NULL;
    u32 n = (items * size + 7) & ~7u;
    if (n > zf_workspace_size - zf_workspace_used)
        return Z_NULL;
    void *p = zf_workspace + zf_workspace_used;
    zf_workspace_used += n;
    return p;
}
// Single pieces are not given back; the next block reclaims them all by setting zf_workspace_used
// to 0.
static void zf_free(voidpf opaque, voidpf p) {}

extern "C" int isofs_zlib_workspace_alloc(void) {
    zf_workspace = (u8 *)vmalloc(zf_workspace_size);
    zf_sink_page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    // Either both buffers exist or neither does; the free function also copes with one of them
    // null.
    if (!zf_workspace || !zf_sink_page) {
        isofs_zlib_workspace_free();
        return -ENOMEM;
    }
    return 0;
}

extern "C" void isofs_zlib_workspace_free(void) {
    vfree(zf_workspace);
    kfree(zf_sink_page);
    zf_workspace = nullptr;
    zf_sink_page = nullptr;
}

// zlib's deflate bound for n bytes: the most a compressed block can take.
static u32 zf_bound(u32 n) { return n + (n + 7) / 8 + (n + 63) / 64 + 11; }

// The little-endian word at byte pos of the file, or an error.
static int zf_read_table(inode *ino, u32 pos, u32 *start, u32 *end) {
    unsigned bits = ino->i_sb->s_blocksize_bits;
    u32 bs = 1u << bits;
    // pos is a multiple of 4, so only the start of the second word decides whether a second block
    // is needed. With 2048-byte blocks, pos 2044 gives b0 = 0 and b1 = 1.
    u32 b0 = pos >> bits, b1 = (pos + 4) >> bits;
    buffer_head *bh[2] = {};
    int want = b0 == b1 ? 1 : 2;
    int got = isofs_get_blocks(ino, b0, bh, (unsigned long)want);
    int err = -EIO;
    if (got != want) {
        printk("<7>zisofs: Null buffer on reading block table, inode = %lu, block = %lu\n",
               ino->i_ino, got > 0 ? (unsigned long)bh[0]->b_blocknr : (unsigned long)b0);
        goto out;
    }
    // Both reads are submitted before the first wait, so they can proceed together.
    ll_rw_block(0, want, bh);
    for (int i = 0; i < want; i++) {
        wait_on_buffer(bh[i]);
        if (!buffer_uptodate(bh[i])) {
            printk("<7>zisofs: Failed to read block table, inode = %lu, block = %lu\n", ino->i_ino,
                   (unsigned long)bh[i]->b_blocknr);
            goto out;
        }
    }
    {
        u8 bytes[8];
        // Gathered byte by byte because the two words may lie in different buffers: for pos 2044,
        // bytes 0 to 3 come from the end of bh[0] and 4 to 7 from the start of bh[1].
        for (u32 i = 0; i < 8; i++) {
            u32 at = pos + i;
            buffer_head *b = (at >> bits) == b0 ? bh[0] : bh[1];
            bytes[i] = (u8)b->b_addr[at & (bs - 1)];
        }
        *start = get_unaligned_le32(bytes);
        *end = get_unaligned_le32(bytes + 4);
        err = 0;
    }
out:
    // Slots that were not filled are still null from the initializer.
    for (int i = 0; i < 2; i++)
        brelse(bh[i]);
    return err;
}

// Inflates size_c bytes from the blocks into the pages (absent ones into
// the sink) and marks the ones completed; the error for the others.
static int zf_inflate_block(inode *ino, unsigned long index, int x, page **pages, int count,
                            bool *done, buffer_head **bhs, int nblocks, u32 skip, u32 size_c) {
    u32 bs = (u32)ino->i_sb->s_blocksize;
    // err stays -EIO even when all goes well. The caller looks at done[] first and uses this value
    // only if its page was not completed.
    int err = -EIO, b = 0;
    // The first block is awaited before the mutex is taken, so this disk wait does not hold up
    // other inflaters.
    wait_on_buffer(bhs[0]);
    if (!buffer_uptodate(bhs[0])) {
        printk("<7>zisofs: Hit null buffer, fpage = %d, xpage = %d, csize = %ld\n", 0, x,
               (long)size_c);
        return -EIO;
    }
    mutex_guard g(&zf_inflate_lock);
    memset(&zf_stream, 0, sizeof(zf_stream));
    zf_workspace_used = 0;
    zf_stream.zalloc = zf_alloc;
    zf_stream.zfree = zf_free;
    // Input is fed one buffer at a time, the first from skip on. With bs 2048, skip 1500 and
    // size_c 3000, the pieces are 548, 2048 and 404 bytes.
    u32 take = bs - skip < size_c ? bs - skip : size_c;
    zf_stream.next_in = (Bytef *)bhs[0]->b_addr + skip;
    zf_stream.avail_in = take;
    size_c -= take;
    int zerr = inflateInit2(&zf_stream, MAX_WBITS);
    if (zerr != Z_OK) {
        printk("<7>zisofs: zisofs_inflateInit returned %d\n", zerr);
        return zerr == Z_MEM_ERROR ? -ENOMEM : -EIO;
    }
    bool ended = false, failed = false;
    // The stream can only be inflated in order, so a page that is absent still has its bytes
    // produced, into the sink, to reach the pages after it.
    for (int f = 0; f < count && !ended && !failed; f++) {
        char *out = pages[f] ? (char *)kmap(pages[f]) : zf_sink_page;
        zf_stream.next_out = (Bytef *)out;
        zf_stream.avail_out = PAGE_SIZE;
        while (zf_stream.avail_out) {
            // Moves to the next buffer only once the last one is used up. nblocks is the number
            // actually mapped, so a short mapping fails here, and only if output is still wanted.
            if (!zf_stream.avail_in) {
                if (++b >= nblocks) {
                    printk("<4>zisofs: ZF read beyond end of input\n");
                    failed = true;
                    break;
                }
                wait_on_buffer(bhs[b]);
                if (!buffer_uptodate(bhs[b])) {
                    printk("<7>zisofs: Hit null buffer, fpage = %d, xpage = %d, csize = %ld\n", f,
                           x, (long)size_c);
                    failed = true;
                    break;
                }
                take = bs < size_c ? bs : size_c;
                zf_stream.next_in = (Bytef *)bhs[b]->b_addr;
                zf_stream.avail_in = take;
                size_c -= take;
            }
            u32 ai = zf_stream.avail_in, ao = zf_stream.avail_out;
            zerr = inflate(&zf_stream, Z_SYNC_FLUSH);
            // Z_BUF_ERROR with no input left only means that more is needed, and the loop refills.
            // With input still there it falls through to the failure below.
            if (zerr == Z_BUF_ERROR && !zf_stream.avail_in)
                continue;
            if (zerr == Z_OK)
                continue;
            if (zerr == Z_STREAM_END) {
                ended = true;
                break;
            }
            if (zerr == Z_MEM_ERROR)
                err = -ENOMEM;
            printk("<7>zisofs: zisofs_inflate returned %d, inode = %lu, index = %lu, fpage = %d, "
                   "xpage = %d, avail_in = %d, avail_out = %d, ai = %d, ao = %d\n",
                   zerr, ino->i_ino, index, f, x, (int)zf_stream.avail_in,
                   (int)zf_stream.avail_out, (int)ai, (int)ao);
            failed = true;
            break;
        }
        // Clears the rest of the page in which the stream ends. With 4 KiB pages and 5000 bytes of
        // output, the second page gets 904 bytes of data and 3192 zeros.
        if (ended && zf_stream.avail_out)
            memset(zf_stream.next_out, 0, zf_stream.avail_out);
        // Pages completed before a failure stay marked, so a bad tail does not spoil the earlier
        // pages of the block.
        bool complete = !zf_stream.avail_out || ended;
        if (pages[f]) {
            kunmap(pages[f]);
            if (complete && !failed)
                done[f] = true;
        }
    }
    inflateEnd(&zf_stream);
    return err;
}

// Reads the whole compressed block around p and fills its neighbours as well. p arrives locked and
// is unlocked on every path; its own outcome alone decides the return value.
extern "C" int zf_readpage(file *f, page *p) {
    inode *ino = p->mapping->host;
    iso_inode *ii = ISOFS_I(ino);
    unsigned bits = ino->i_sb->s_blocksize_bits;
    u32 bs = 1u << bits;
    unsigned shift = ii->ii_zf_shift;
    // With shift 15 and 4 KiB pages a block has 8 pages, so index 9 gives x = 1, first = 8 and
    // block_nr = 1. The arrays below have 32 slots, which bounds pages_per.
    int pages_per = 1 << (shift - PAGE_SHIFT);
    int x = (int)(p->index & (pages_per - 1));
    unsigned long last = (unsigned long)((ino->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // Pages wholly past the end of the file have no block to read and are simply zeros.
    if (p->index >= last) {
        zero_user(p, 0, PAGE_SIZE);
        SetPageUptodate(p);
        unlock_page(p);
        return 0;
    }
    unsigned long first = p->index & ~(unsigned long)(pages_per - 1);
    // The last block may cover fewer pages: a file of 50000 bytes has 13, so the block starting at
    // page 8 has count 5. x is below count, since p->index is below last.
    int count = (int)(last - first < (unsigned long)pages_per ? last - first : pages_per);
    page *pages[32] = {};
    bool done[32] = {};
    for (int i = 0; i < count; i++) {
        if (first + i == p->index) {
            pages[i] = p;
            continue;
        }
        // p is already locked here, so waiting for another page's lock could deadlock with a
        // reader that holds it and wants p. A page not obtained stays null and goes to the sink.
        page *q = grab_cache_page_nowait(ino->i_mapping, first + i);
        // A page already up to date must not be overwritten while others may be reading it, so it
        // is given back.
        if (q && PageUptodate(q)) {
            unlock_page(q);
            page_cache_release(q);
            q = nullptr;
        }
        pages[i] = q;
    }
    for (int i = 0; i < count; i++)
        if (pages[i])
            ClearPageError(pages[i]);

    int err = -EIO;
    u32 block_nr = (u32)(first >> (shift - PAGE_SHIFT));
    u32 start, end;
    // The header size counts 4-byte words, like the table entries. With a header of 4, block 1 has
    // its start at byte 20 and its end, which is the next block's start, at byte 24.
    u32 table = (ii->ii_zf_header + block_nr) * 4;
    if (zf_read_table(ino, table, &start, &end))
        goto out;
    // The table's bounds are checked before anything is inflated: a block
    // ending before it starts, or lying past the file's stored bytes.
    if (start > end || end - start > zf_bound(1u << shift) ||
        (!ii->ii_next_rec_block && end > ii->ii_section_bytes))
        goto out;
    // Equal pointers mean nothing is stored for the block, and it reads as zeros.
    if (start == end) {
        for (int i = 0; i < count; i++) {
            if (pages[i]) {
                zero_user(pages[i], 0, PAGE_SIZE);
                done[i] = true;
            }
        }
        err = 0;
    } else {
        u32 size_c = end - start;
        u32 skip = start & (bs - 1);
        // Counts the partly used first and last blocks too: skip 1500 with 3000 bytes spans 3
        // blocks of 2048.
        int nblocks = (int)((skip + size_c + bs - 1) / bs);
        buffer_head **bhs = (buffer_head **)kzalloc(sizeof(buffer_head *) * nblocks, GFP_KERNEL);
        if (!bhs) {
            err = -ENOMEM;
            goto out;
        }
        int got = isofs_get_blocks(ino, start >> bits, bhs, (unsigned long)nblocks);
        if (got > 0) {
            ll_rw_block(0, got, bhs);
            err = zf_inflate_block(ino, p->index, x, pages, count, done, bhs, got, skip, size_c);
        }
        // kzalloc left the slots past got null, so the whole array can be released.
        for (int i = 0; i < nblocks; i++)
            brelse(bhs[i]);
        kfree(bhs);
    }
out:
    // Uptodate is set before the unlock, so whoever waits on the lock sees the result. Only p is
    // marked in error; an unfinished neighbour is just left not up to date, for a later read to
    // try. The neighbours' references were taken here, while p's belongs to the caller.
    for (int i = 0; i < count; i++) {
        page *q = pages[i];
        if (!q)
            continue;
        if (done[i])
            SetPageUptodate(q);
        else if (q == p)
            SetPageError(q);
        unlock_page(q);
        if (q != p)
            page_cache_release(q);
    }
    if (done[x])
        return 0;
    return err ? err : -EIO;
}

const address_space_ops zf_aops = {
    .readpage = zf_readpage,
};
