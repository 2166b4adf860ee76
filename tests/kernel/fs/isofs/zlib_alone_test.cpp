// zlib alone on the data of the zisofs read benchmark: the stored bytes of
// /mnt/cdrom/z/log.txt, which the benchmark has just read through the
// mount, are gathered from the buffer cache and each compressed block is
// inflated by the calls the reader makes (a zlib stream with a 15-bit
// window, its input a device block at a time, its output a page at a
// time, partial flushes), timed around zlib's calls only. The benchmark
// runs this suite through /proc/xtest and reads the line it prints:
//   isofs_zlib_alone: N
// in instructions a 4 KiB page.
#include <asm/time.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/lib/zlib_area.h>
#include <xumel/buffer_head.h>
#include <xumel/byteorder.h>
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/iso_fs.h>
#include <xumel/namei.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <zlib.h>

static const char ZFILE[] = "/mnt/cdrom/z/log.txt";

// The file's stored bytes, device block by device block; false when one
// cannot be read.
static bool gather(inode *ino, u8 *raw, u32 nblocks) {
    u32 bs = (u32)ino->i_sb->s_blocksize;
    for (u32 i = 0; i < nblocks; i++) {
        buffer_head *bh = nullptr;
        if (isofs_get_blocks(ino, i, &bh, 1) != 1)
            return false;
        ll_rw_block(0, 1, &bh);
        wait_on_buffer(bh);
        bool ok = buffer_uptodate(bh);
        if (ok)
            memcpy(raw + i * bs, bh->b_addr, bs);
        brelse(bh);
        if (!ok)
            return false;
    }
    return true;
}

// Whether a page holds the text's lines from line first on.
static bool text_page(const u8 *p, u64 first) {
    char line[40];
    snprintf(line, sizeof(line), "entry %08llu of the board log\n", (unsigned long long)first);
    return !memcmp(p, line, 32);
}

static void isofs_zlib_alone_run(xtest *t) {
    file *f = filp_open(ZFILE, O_RDONLY, 0);
    XT_ASSERT(t, !IS_ERR(f));
    inode *ino = f->f_path.dentry->d_inode;
    iso_inode *ii = ISOFS_I(ino);
    u32 bs = (u32)ino->i_sb->s_blocksize, shift = ii->ii_zf_shift;
    XT_ASSERT(t, shift >= PAGE_SHIFT && ii->ii_section_bytes);
    u32 stored = ii->ii_section_bytes, nblocks = (stored + bs - 1) / bs;
    u32 zblocks = (u32)((ino->i_size + (1u << shift) - 1) >> shift);
    u8 *raw = (u8 *)vmalloc(nblocks * bs);
    u8 *out = (u8 *)vmalloc(PAGE_SIZE);
    zlib_bump area = { (u8 *)vmalloc(64 << 10), 0, 64 << 10 };
    XT_ASSERT(t, raw && out && area.base);
    XT_ASSERT(t, gather(ino, raw, nblocks));
    u64 ticks = 0;
    u32 pages = 0, bad = 0;
    for (u32 k = 0; k < zblocks && !bad; k++) {
        u32 at = (ii->ii_zf_header + k) * 4;
        u32 start = get_unaligned_le32(raw + at), end = get_unaligned_le32(raw + at + 4);
        if (start > end || end > stored) {
            bad++;
            break;
        }
        z_stream s;
        zlib_bump_stream(&s, &area);
        // Input as the reader hands it: to the end of the first device
        // block, then a block at a time.
        u32 pos = start, left = end - start;
        u32 take = bs - (pos & (bs - 1)) < left ? bs - (pos & (bs - 1)) : left;
        s.next_in = raw + pos;
        s.avail_in = take;
        pos += take;
        left -= take;
        u64 t0 = get_tb();
        int zerr = inflateInit2(&s, MAX_WBITS);
        ticks += get_tb() - t0;
        if (zerr != Z_OK) {
            bad++;
            break;
        }
        bool ended = false;
        for (u32 pg = 0; pg < (1u << (shift - PAGE_SHIFT)) && !ended && !bad; pg++) {
            s.next_out = out;
            s.avail_out = PAGE_SIZE;
            while (s.avail_out) {
                if (!s.avail_in) {
                    if (!left) {
                        bad++;
                        break;
                    }
                    take = bs < left ? bs : left;
                    s.next_in = raw + pos;
                    s.avail_in = take;
                    pos += take;
                    left -= take;
                }
                t0 = get_tb();
                zerr = inflate(&s, Z_SYNC_FLUSH);
                ticks += get_tb() - t0;
                if (zerr == Z_OK || (zerr == Z_BUF_ERROR && !s.avail_in))
                    continue;
                if (zerr == Z_STREAM_END)
                    ended = true;
                else
                    bad++;
                break;
            }
            if (!bad && !s.avail_out) {
                u64 first = ((u64)k << shift) / 32 + pg * (PAGE_SIZE / 32);
                bad += !text_page(out, first);
                pages++;
            }
        }
        t0 = get_tb();
        inflateEnd(&s);
        ticks += get_tb() - t0;
    }
    u64 want = (u64)ino->i_size >> PAGE_SHIFT;
    vfree(area.base);
    vfree(out);
    vfree(raw);
    filp_close(f, nullptr);
    XT_EXPECT_EQ(t, bad, 0u);
    XT_EXPECT_EQ(t, (u64)pages, want);
    if (!bad && pages)
        printk(KERN_INFO "isofs_zlib_alone: %lu\n", (unsigned long)(ticks * 5 / 2 / pages));
}

XTEST_SUITE(isofs_zlib_alone, XTEST_CASE(isofs_zlib_alone_run));
