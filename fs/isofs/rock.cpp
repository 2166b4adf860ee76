// Rock Ridge: the System Use entries of directory records and their
// continuation areas, read for an inode's attributes, for a record's name
// and for a symbolic link's target.
#include <xumel/buffer_head.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/highmem.h>
#include <xumel/kdev_t.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "isofs_internal.h"

// Reads the System Use entries that follow the name in a directory record. A reader starts with
// rr_area_setup, takes entries from rr_next_entry while it returns 1, and finishes with
// rr_walk_end, which frees a loaded continuation area. Three readers work this way: one fills an
// inode, one builds a name and one builds a link target. The attribute walk also sets v_rock and
// v_rock_skip from the ER and SP entries, and later walks depend on both. A link's length and its
// text come from the same component code, so the two agree.
static constexpr u16 rr_sig(char a, char b) { return (u16)((u8)a | (u8)b << 8); }

// A continuation chain longer than this is taken for a loop.
#define RR_MAX_CONTINUATIONS 32

// State of one walk. chr points into the caller's record at first and into buffer once a
// continuation is loaded, so the record must stay in memory for the whole walk.
struct rr_walk {
    const u8 *chr; // the current area
    int len;       // bytes left in it
    // Target of the last CE entry seen; a zero cont_block means that none is pending.
    u32 cont_block, cont_offset, cont_size;
    u8 *buffer; // the loaded continuation area
    int hops;
    inode *ino;
};

static void rr_area_setup(rr_walk *w, const u8 *rec, inode *ino) {
    iso_volume *v = ISOFS_SB(ino->i_sb);
    memset(w, 0, sizeof(*w));
    w->ino = ino;
    int name_len = rec[ISO_DR_NAME_LEN];
    // A pad byte follows a name of even length, so the area starts on an even offset: with the
    // name at 33, lengths 4 and 5 both give 38.
    int start = ISO_DR_NAME + name_len + !(name_len & 1);
    w->chr = rec + start;
    w->len = rec[ISO_DR_LENGTH] - start;
    if (w->len < 0)
        w->len = 0;
    // -1 means that no SP entry has set a skip yet. The skip is cut to the area's length, so len
    // never goes below zero.
    if (v->v_rock_skip != -1) {
        int skip = v->v_rock_skip < w->len ? v->v_rock_skip : w->len;
        w->chr += skip;
        w->len -= skip;
    }
}

static void rr_area_skip(rr_walk *w, int n) {
    if (n > w->len)
        n = w->len;
    w->chr += n;
    w->len -= n;
}

static void rr_walk_end(rr_walk *w) {
    kfree(w->buffer);
    w->buffer = nullptr;
}

// Compares the bytes left in the area, not the entry's own length byte, with the size of the
// entry's fixed part. This keeps the callers' fixed-offset reads inside the area: CE is read up to
// byte 27 and so needs 28. A failure is an error even in a lenient walk.
static int rr_entry_fits(rr_walk *w, u16 sig) {
    int least;
    switch (sig) {
    case rr_sig('S', 'P'): least = 7; break;
    case rr_sig('C', 'E'): least = 28; break;
    case rr_sig('E', 'R'): least = 8; break;
    case rr_sig('R', 'R'): least = 5; break;
    case rr_sig('P', 'X'): least = 36; break;
    case rr_sig('P', 'N'): least = 20; break;
    case rr_sig('T', 'F'): least = 5; break;
    case rr_sig('S', 'L'): least = 7; break;
    case rr_sig('N', 'M'): least = 5; break;
    case rr_sig('C', 'L'): least = 12; break;
    case rr_sig('P', 'L'): least = 12; break;
    case rr_sig('R', 'E'): least = 4; break;
    case rr_sig('Z', 'F'): least = 16; break;
    default: least = 4; break;
    }
    if (w->len >= least)
        return 0;
    printk("<5>rock: directory entry would overflow storage\n");
    printk("<5>rock: sig=0x%02x, size=%d, remaining=%d\n", sig, least, w->len);
    return -EIO;
}

// Moves the walk to the pending continuation area: 0 when loaded, 1 when none is pending, or an
// error. The old buffer is freed first, so entries handed out from it are no longer valid.
static int rr_follow_continuation(rr_walk *w) {
    super_block *sb = w->ino->i_sb;
    u32 bs = (u32)sb->s_blocksize;
    kfree(w->buffer);
    w->buffer = nullptr;
    // Offset and size are each bounded before their sum is tested, so the u32 sum cannot wrap.
    // With 2048-byte blocks, offset 2040 and size 8 just fit. The 33rd continuation of a walk
    // fails, which ends a chain that points back to itself.
    if (w->cont_offset > bs - 4 || w->cont_size > bs || w->cont_offset + w->cont_size > bs ||
        (w->cont_block && ++w->hops > RR_MAX_CONTINUATIONS)) {
        printk("<5>rock: corrupted directory entry. extent=%d, offset=%d, size=%d\n",
               (int)w->cont_block, (int)w->cont_offset, (int)w->cont_size);
        return -EIO;
    }
    if (!w->cont_block)
        return 1;
    // The area is copied so that the block need not stay held while its entries are read. A size
    // of 0 still gets a real allocation.
    w->buffer = (u8 *)kmalloc(w->cont_size ? w->cont_size : 1, GFP_KERNEL);
    if (!w->buffer)
        return -ENOMEM;
    buffer_head *bh = sb_bread(sb->s_bdev, w->cont_block, bs);
    if (!bh) {
        printk("Unable to read rock-ridge attributes\n");
        kfree(w->buffer);
        w->buffer = nullptr;
        return -EIO;
    }
    memcpy(w->buffer, bh->b_addr + w->cont_offset, w->cont_size);
    brelse(bh);
    w->chr = w->buffer;
    w->len = (int)w->cont_size;
    // Clearing the target ends the walk after this area unless the area holds a CE entry of its
    // own.
    w->cont_block = w->cont_offset = w->cont_size = 0;
    return 0;
}

// The next entry: 1 with *entry set, 0 at the end, or an error. A
// malformed entry ends a lenient walk and fails a strict one.
static int rr_next_entry(rr_walk *w, const u8 **entry, bool strict) {
    for (;;) {
        if (w->len > 2) {
            const u8 *e = w->chr;
            int elen = e[2];
            // Zero padding after the last entry shows up here as length 0, which a lenient walk
            // takes as the end.
            if (elen < 3)
                return strict ? -EIO : 0;
            u16 sig = rr_sig((char)e[0], (char)e[1]);
            int err = rr_entry_fits(w, sig);
            if (err)
                return err;
            if (elen > w->len)
                return strict ? -EIO : 0;
            w->chr += elen;
            w->len -= elen;
            // A CE entry is only noted here. The rest of the current area is read first, and the
            // jump comes when fewer than 3 bytes are left.
            if (sig == rr_sig('C', 'E')) {
                w->cont_block = get_unaligned_le32(e + 4);
                w->cont_offset = get_unaligned_le32(e + 12);
                w->cont_size = get_unaligned_le32(e + 20);
                continue;
            }
            *entry = e;
            // The entry points into the record or into w->buffer, so it is valid only until the
            // next call.
            return 1;
        }
        int r = rr_follow_continuation(w);
        if (r)
            return r == 1 ? 0 : r;
    }
}

static u16 rr_entry_sig(const u8 *e) { return rr_sig((char)e[0], (char)e[1]); }

// The components of one SL entry, appended to out at used (room bytes), or
// only counted when out is null: the length added, or -1 without room.
static int rr_sl_components(const u8 *e, char *out, int used, int room) {
    int elen = e[2], added = 0;
    const u8 *c = e + 5, *end = e + elen;
    // Each component is a flag byte, a length byte and its text. One that would run past the entry
    // ends the loop.
    while (end - c >= 2 && c + 2 + c[1] <= end) {
        int flags = c[0], clen = c[1];
        const char *text;
        int tlen;
        // Bit 0 says that the component goes on in the next one, so it is masked off here and only
        // affects the separator.
        switch (flags & ~1) {
        case 0: text = (const char *)c + 2; tlen = clen; break;
        case 2: text = "."; tlen = 1; break;
        case 4: text = ".."; tlen = 2; break;
        case 8: text = "/"; tlen = 1; break;
        default:
            if (out)
                printk("Symlink component flag not implemented (%d)\n", flags);
            else
                printk("Symlink component flag not implemented\n");
            text = "";
            tlen = 0;
            break;
        }
        c += 2 + clen;
        bool more = end - c >= 2 && c + 2 + c[1] <= end;
        // Within an entry, a slash goes between two components unless the first is the root or
        // continues into the next. "usr" and "bin" give "usr/bin", 7 bytes, while "lo" with bit 0
        // set and "ng" give "long". After the last component, a slash is added when the entry's
        // own flag says that another SL entry follows.
        bool sep = (more && !(flags & 8) && !(flags & 1)) || (!more && (e[4] & 1) && !(flags & 1));
        int need = tlen + (sep ? 1 : 0);
        if (out) {
            if (used + added + need > room)
                return -1;
            memcpy(out + used + added, text, (size_t)tlen);
            if (sep)
                out[used + added + tlen] = '/';
        }
        added += need;
    }
    return added;
}

// Takes over the attributes of the relocated directory but not its identity: ino stays the inode
// of the placeholder record.
static void rr_copy_relocated(inode *ino, const inode *r) {
    ino->i_mode = r->i_mode;
    ino->i_nlink = r->i_nlink;
    ino->i_uid = r->i_uid;
    ino->i_gid = r->i_gid;
    ino->i_rdev = r->i_rdev;
    ino->i_size = r->i_size;
    ino->i_blocks = r->i_blocks;
    ino->i_atime = r->i_atime;
    ino->i_mtime = r->i_mtime;
    ino->i_ctime = r->i_ctime;
}

// Whether the record at (block, 0) is a directory's "." record: relocated
// directories are, so reading one never follows a further relocation.
static bool rr_is_dir_record(super_block *sb, u32 block) {
    buffer_head *bh = sb_bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
    if (!bh)
        return false;
    const u8 *rec = (const u8 *)bh->b_addr;
    bool dir = rec[ISO_DR_LENGTH] >= ISO_DR_NAME && (rec[ISO_DR_FLAGS] & ISO_FL_DIR);
    brelse(bh);
    return dir;
}

// Each field is stored twice, little-endian and then big-endian, 4 bytes each, so the fields lie 8
// bytes apart and the first half is read. The caller must have checked that 36 bytes are present.
static void rr_px(const u8 *e, inode *ino) {
    ino->i_mode = (umode_t)get_unaligned_le32(e + 4);
    ino->i_nlink = get_unaligned_le32(e + 12);
    ino->i_uid = get_unaligned_le32(e + 20);
    ino->i_gid = get_unaligned_le32(e + 28);
}

static void rr_tf(const u8 *e, int elen, inode *ino) {
    // Long-form (17-byte) times are not read.
    if (e[4] & 0x80)
        return;
    const u8 *t = e + 5;
    static const u8 bits[4] = {1, 2, 4, 8};
    // Only the times whose bit is set are stored, packed in bit order. Flags 0x0e put mtime at e +
    // 5, atime at e + 12 and ctime at e + 19. Bits 1 and 8 both set i_ctime, so the later one wins
    // when both are present.
    for (u8 bit : bits) {
        if (!(e[4] & bit))
            continue;
        if (t + 7 > e + elen)
            break;
        long secs = iso_record_time(t, 0);
        if (bit == 2)
            ino->i_mtime.tv_sec = secs, ino->i_mtime.tv_nsec = 0;
        else if (bit == 4)
            ino->i_atime.tv_sec = secs, ino->i_atime.tv_nsec = 0;
        else
            ino->i_ctime.tv_sec = secs, ino->i_ctime.tv_nsec = 0;
        t += 7;
    }
}

// Applies the entries to ino one by one, so whatever was set before an early end or an error stays
// set. extra_skip comes on top of the volume's own skip.
static int rr_attr_walk(const u8 *rec, inode *ino, int extra_skip) {
    super_block *sb = ino->i_sb;
    iso_volume *v = ISOFS_SB(sb);
    iso_inode *ii = ISOFS_I(ino);
    rr_walk w;
    const u8 *e;
    int r, link_size = 0;
    rr_area_setup(&w, rec, ino);
    rr_area_skip(&w, extra_skip);
    // The usual area, PX, TF and NM: what the walk below would take from it.
    if (rr_usual_area(w.chr, w.len, &e) > 0) {
        // The lengths are already checked, so the PX length leads straight to TF. Such an area has
        // no CE entry, so no buffer was loaded and none needs freeing.
        const u8 *tf = w.chr + w.chr[2];
        rr_px(w.chr, ino);
        rr_tf(tf, tf[2], ino);
        return 0;
    }
    while ((r = rr_next_entry(&w, &e, false)) == 1) {
        int elen = e[2];
        switch (rr_entry_sig(e)) {
        case rr_sig('S', 'P'):
            if (e[4] != 0xbe || e[5] != 0xef) {
                r = 0;
                goto out;
            }
            // Kept on the volume: each later rr_area_setup skips this many bytes before the first
            // entry.
            v->v_rock_skip = e[6];
            break;
        case rr_sig('E', 'R'): {
            v->v_rock = 1;
            int id_len = e[4];
            // An entry shorter than 8 bytes makes this negative, and the loop below then prints
            // nothing.
            if (id_len > elen - 8)
                id_len = elen - 8;
            printk("<7>ISO 9660 Extensions: ");
            for (int i = 0; i < id_len; i++)
                printk("%c", e[8 + i]);
            printk("\n");
            break;
        }
        case rr_sig('P', 'X'):
            rr_px(e, ino);
            break;
        case rr_sig('P', 'N'): {
            u32 high = get_unaligned_le32(e + 4), low = get_unaligned_le32(e + 12);
            // Some discs keep the whole device number in the low word. With high 0, low 0x0301
            // becomes major 3, minor 1.
            if (low > 255 && !high)
                ino->i_rdev = MKDEV(low >> 8, low & 255);
            else
                ino->i_rdev = MKDEV(high, low);
            break;
        }
        case rr_sig('T', 'F'):
            rr_tf(e, elen, ino);
            break;
        case rr_sig('S', 'L'):
            // A target may be spread over several SL entries, so the size is a running sum.
            // Passing no output buffer only counts, and counting never returns -1.
            link_size += rr_sl_components(e, nullptr, 0, 0);
            ino->i_size = link_size;
            break;
        case rr_sig('C', 'L'): {
            u32 loc = get_unaligned_le32(e + 4);
            // Only a placeholder (not itself a directory) is relocated, and
            // only to a directory.
            if ((iso_rec_flags(v, rec) & ISO_FL_DIR) || !rr_is_dir_record(sb, loc))
                break;
            // The directory's data is read from its new place, while its attributes come from the
            // "." record there. The inode read for them is released once they are copied.
            ii->ii_extent = loc;
            inode *reloc = isofs_read_inode(sb, loc, 0);
            if (IS_ERR(reloc)) {
                r = (int)PTR_ERR(reloc);
                goto out;
            }
            rr_copy_relocated(ino, reloc);
            iput(reloc);
            break;
        }
        case rr_sig('R', 'E'):
            printk("<4>Attempt to read inode for relocated directory\n");
            r = 0;
            goto out;
        case rr_sig('Z', 'F'):
            if (v->v_nocompress)
                break;
            if (e[4] == 'p' && e[5] == 'z') {
                int shift = e[7];
                // Only block sizes from 4096 (2^12) to 131072 (2^17) bytes are accepted. For
                // others the format and size stay as they were, and the file is read as stored.
                if (shift >= 12 && shift <= 17) {
                    ii->ii_format = ISO_FMT_ZF;
                    ii->ii_zf_header = e[6];
                    ii->ii_zf_shift = (u8)shift;
                    ino->i_size = get_unaligned_le32(e + 8);
                } else {
                    printk("<4>isofs: Can't handle ZF block size of 2^%d\n", shift);
                }
            } else {
                printk("<4>isofs: Unknown ZF compression algorithm: %c%c\n", e[4], e[5]);
            }
            break;
        default:
            break;
        }
    }
out:
    rr_walk_end(&w);
    return r < 0 ? r : 0;
}

extern "C" int rr_inode_attributes(const u8 *rec, inode *ino) {
    iso_volume *v = ISOFS_SB(ino->i_sb);
    if (!v->v_rock)
        return 0;
    int r = rr_attr_walk(rec, ino, 0);
    // An XA System Use field of 14 bytes may precede the entries.
    if (v->v_rock_skip == -1 && v->v_rock == 2)
        r = rr_attr_walk(rec, ino, 14);
    return r;
}

// Joins the texts of the NM entries into out, which needs room for 254 bytes with the terminator.
// Returns the length, 0 when there is no Rock Ridge name, -1 for a relocated directory that is to
// stay hidden, or -EIO.
extern "C" int rr_name(const u8 *rec, char *out, inode *ino) {
    iso_volume *v = ISOFS_SB(ino->i_sb);
    if (!v->v_rock)
        return 0;
    rr_walk w;
    const u8 *e;
    int r, len = 0;
    bool truncated = false;
    out[0] = 0;
    rr_area_setup(&w, rec, ino);
    while ((r = rr_next_entry(&w, &e, false)) == 1) {
        int elen = e[2];
        switch (rr_entry_sig(e)) {
        case rr_sig('R', 'R'):
            // The RR entry lists which entries the record has. Without bit 8 there is no NM, so
            // the walk can stop.
            if (!(e[4] & 8)) {
                r = 0;
                len = 0;
                goto out;
            }
            break;
        case rr_sig('S', 'P'):
            if (e[4] != 0xbe || e[5] != 0xef) {
                r = 0;
                len = 0;
                goto out;
            }
            break;
        case rr_sig('N', 'M'): {
            // Bits 2 and 4 mark the names "." and "..", which carry no text to copy.
            if (truncated || elen < 5 || (e[4] & 6))
                break;
            if (e[4] & ~1)
                printk("Unsupported NM flag settings (%d)\n", e[4]);
            int text = elen - 5;
            // An entry that would bring the name to 254 bytes is dropped whole, and so are those
            // after it: 200 + 53 fits, 200 + 54 does not.
            if (len + text >= 254) {
                truncated = true;
                break;
            }
            memcpy(out + len, e + 5, (size_t)text);
            len += text;
            out[len] = 0;
            break;
        }
        case rr_sig('R', 'E'):
            rr_walk_end(&w);
            return -1;
        default:
            break;
        }
    }
out:
    rr_walk_end(&w);
    if (r < 0)
        return -EIO;
    return len;
}

// Writes the target into out, a full page, with a terminating zero. The record is read again from
// the place kept in the inode, and its block stays held until the walk ends because the entries
// point into it.
static int rr_symlink_target(inode *ino, char *out) {
    super_block *sb = ino->i_sb;
    iso_volume *v = ISOFS_SB(sb);
    iso_inode *ii = ISOFS_I(ino);
    u32 bs = (u32)sb->s_blocksize;
    if (!v->v_rock)
        return -EIO;
    buffer_head *bh = sb_bread(sb->s_bdev, ii->ii_rec_block, bs);
    if (!bh) {
        printk("unable to read i-node block");
        return -EIO;
    }
    const u8 *rec = (const u8 *)bh->b_addr + ii->ii_rec_offset;
    int err = -EIO, len = 0;
    if (ii->ii_rec_offset + rec[ISO_DR_LENGTH] > bs) {
        printk("symlink spans iso9660 blocks\n");
        brelse(bh);
        return -EIO;
    }
    rr_walk w;
    const u8 *e;
    int r;
    rr_area_setup(&w, rec, ino);
    // A strict walk: a malformed entry fails the read, so no shortened target is returned.
    while ((r = rr_next_entry(&w, &e, true)) == 1) {
        switch (rr_entry_sig(e)) {
        case rr_sig('R', 'R'):
            if (!(e[4] & 4))
                goto out;
            break;
        case rr_sig('S', 'P'):
            if (e[4] != 0xbe || e[5] != 0xef)
                goto out;
            break;
        case rr_sig('S', 'L'): {
            // One byte of the page is kept back for the terminator.
            int n = rr_sl_components(e, out, len, PAGE_SIZE - 1);
            if (n < 0)
                goto out;
            len += n;
            break;
        }
        default:
            break;
        }
    }
    // Success needs a clean end and some text. The jumps to out leave err at -EIO.
    if (!r && len) {
        out[len] = 0;
        err = 0;
    }
out:
    rr_walk_end(&w);
    brelse(bh);
    return err;
}

// Expects the page locked and unlocks it on both paths. Any failure is reported as -EIO and marked
// on the page.
extern "C" int rr_symlink_readpage(file *f, page *p) {
    inode *ino = p->mapping->host;
    char *out = (char *)kmap(p);
    int err = rr_symlink_target(ino, out);
    kunmap(p);
    if (err) {
        SetPageError(p);
        unlock_page(p);
        return -EIO;
    }
    SetPageUptodate(p);
    unlock_page(p);
    return 0;
}

const address_space_ops rr_symlink_aops = {
    .readpage = rr_symlink_readpage,
};
