// Reading JFFS2 file data: one data node with its CRC checks and
// decompression, a byte range through the fragment tree, and page fills.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "jffs2_internal.h"

// Serves file reads from JFFS2 nodes: a page read becomes a byte range, the range is walked
// through the inode's fragment tree, and each piece is zero filled or read from its data node.
// Nothing is taken from a node until its header CRC passes, and stored payload must pass its own
// CRC before it is unpacked. Errors travel back up as negative codes, and the page flags record
// the outcome. jffs2_page_read holds f->sem for the whole fill; the functions below it take no
// lock themselves.
extern "C" int jffs2_read_node_data(jffs2_mount_info *c, jffs2_i *f, jffs2_full_dnode *fd,
                                    u8 *buf, u32 ofs, u32 len) {
    jffs2_raw_inode *ri = jffs2_raw_inode_alloc();
    if (!ri)
        return -ENOMEM;
    u32 at = ref_offset(fd->ref);
    size_t got = 0;
    u8 *stored = nullptr, *plain = nullptr;
    int ret = jffs2_flash_fetch(c, at, sizeof(*ri), &got, (u8 *)ri);
    if (ret) {
        printk("<4>Error reading node from 0x%08x: %d\n", at, ret);
        goto out;
    }
    if (got != sizeof(*ri)) {
        printk("<4>Short read from 0x%08x: wanted 0x%zx bytes, got 0x%zx\n", at, sizeof(*ri), got);
        ret = -EIO;
        goto out;
    }
    {
        u32 crc = jffs2_inode_crc(ri);
        if (crc != be32_to_cpu(ri->body_crc)) {
            printk("<4>Node CRC %08x != calculated CRC %08x for node at %08x\n",
                   be32_to_cpu(ri->body_crc), crc, at);
            ret = -EIO;
            goto out;
        }
        u32 csize = be32_to_cpu(ri->packed_len);
        u32 dsize = be32_to_cpu(ri->plain_len);
        // A zeros node needs no fetch: the answer is len zero bytes, given before the length
        // checks, so packed_len and plain_len play no part in it.
        if (ri->ctype == JFFS2_CTYPE_ZEROS) {
            memset(buf, 0, len);
            ret = 0;
            goto out;
        }
        // The stored bytes lie inside the node; the range asked inside the data.
        if (csize > jffs2_ref_length(c, nullptr, fd->ref) - sizeof(*ri) || ofs > dsize ||
            len > dsize - ofs) {
            printk("<4>Node at %08x has lengths beyond its end\n", at);
            ret = -EIO;
            goto out;
        }
        u8 *readbuf, *decomprbuf;
        if (ri->ctype == JFFS2_CTYPE_PLAIN) {
            // The two lengths must agree because a buffer of csize bytes is later indexed with
            // ofs, which was checked against dsize.
            if (csize != dsize) {
                ret = -EIO;
                goto out;
            }
            // Here len == dsize forces ofs to 0, as len is at most dsize - ofs, so the payload can
            // land straight in buf. A request for 512 bytes at 1024 of a 4096-byte node reads all
            // 4096 into a temporary buffer, because the CRC covers the whole payload.
            if (len == dsize) {
                readbuf = buf;
            } else {
                readbuf = stored = (u8 *)kmalloc(csize, GFP_KERNEL);
                if (!stored) {
                    ret = -ENOMEM;
                    goto out;
                }
            }
            decomprbuf = readbuf;
        } else {
            readbuf = stored = (u8 *)kmalloc(csize, GFP_KERNEL);
            if (!stored) {
                ret = -ENOMEM;
                goto out;
            }
            // Decompression yields all dsize bytes, so a partial request needs a scratch buffer
            // and the copy at the end.
            if (len < dsize) {
                decomprbuf = plain = (u8 *)kmalloc(dsize, GFP_KERNEL);
                if (!plain) {
                    ret = -ENOMEM;
                    goto out;
                }
            } else {
                decomprbuf = buf;
            }
        }
        got = 0;
        ret = jffs2_flash_fetch(c, at + sizeof(*ri), csize, &got, readbuf);
        if (!ret && got != csize)
            ret = -EIO;
        if (ret)
            goto out;
        crc = jffs2_crc(readbuf, csize);
        if (crc != be32_to_cpu(ri->payload_crc)) {
            printk("<4>Data CRC %08x != calculated CRC %08x for node at %08x\n",
                   be32_to_cpu(ri->payload_crc), crc, at);
            ret = -EIO;
            goto out;
        }
        if (ri->ctype != JFFS2_CTYPE_PLAIN) {
            ret = jffs2_decompress(c, f, (u16)(ri->user_ctype << 8 | ri->ctype), readbuf,
                                   decomprbuf, csize, dsize);
            if (ret) {
                printk("<4>Error: jffs2_decompress returned %d\n", ret);
                goto out;
            }
        }
        if (len < dsize)
            memcpy(buf, decomprbuf + ofs, len);
    }
out:
    kfree(plain);
    kfree(stored);
    jffs2_raw_inode_release(ri);
    return ret;
}

extern "C" int jffs2_read_file_range(jffs2_mount_info *c, jffs2_i *f, u8 *buf, u32 offset,
                                     u32 len) {
    u32 end = offset + len;
    jffs2_node_frag *frag = jffs2_frag_find(&f->frag_root, offset);
    while (offset < end) {
        // In a hole, zeros run up to the fragment's start or to end. The fragment is kept, so the
        // next pass begins exactly at it.
        if (!frag || frag->start > offset) {
            u32 stop = frag && frag->start < end ? frag->start : end;
            memset(buf, 0, stop - offset);
            buf += stop - offset;
            offset = stop;
            continue;
        }
        if (frag_end(frag) <= offset) {
            memset(buf, 0, end - offset);
            break;
        }
        u32 stop = frag_end(frag) < end ? frag_end(frag) : end;
        if (!frag->dnode) {
            memset(buf, 0, stop - offset);
        } else {
            jffs2_full_dnode *fn = frag->dnode;
            // Turns the file offset into one inside the node's data, since a fragment may cover
            // only part of its node: node start 4096 and fragment 6144 to 8192 give ofs 2048 and
            // len 2048.
            int ret = jffs2_read_node_data(c, f, fn, buf, offset - fn->start, stop - offset);
            if (ret) {
                // The failed piece is zeroed, but the rest of buf stays as it was.
                memset(buf, 0, stop - offset);
                return ret;
            }
        }
        buf += stop - offset;
        offset = stop;
        frag = frag_next(frag);
    }
    return 0;
}

extern "C" int jffs2_page_fill(inode *ino, page *pg) {
    jffs2_i *f = JFFS2_INODE_INFO(ino);
    jffs2_mount_info *c = JFFS2_SB_INFO(ino->i_sb);
    // The caller must hold the page lock, as the status flags change here; the page is still
    // locked on return.
    BUG_ON(!PageLocked(pg));
    u8 *buf = (u8 *)kmap(pg);
    int ret = jffs2_read_file_range(c, f, buf, (u32)pg->index << PAGE_SHIFT, PAGE_SIZE);
    if (ret) {
        ClearPageUptodate(pg);
        SetPageError(pg);
    } else {
        SetPageUptodate(pg);
        ClearPageError(pg);
    }
    flush_dcache_page(pg);
    kunmap(pg);
    return ret;
}

extern "C" int jffs2_page_fill_unlock(inode *ino, page *pg) {
    int ret = jffs2_page_fill(ino, pg);
    unlock_page(pg);
    return ret;
}

extern "C" int jffs2_page_read(file *filp, page *pg) {
    jffs2_i *f = JFFS2_INODE_INFO(pg->mapping->host);
    mutex_lock(&f->sem);
    int ret = jffs2_page_fill_unlock(pg->mapping->host, pg);
    mutex_unlock(&f->sem);
    return ret;
}
