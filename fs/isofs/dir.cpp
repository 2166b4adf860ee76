// ISO 9660 directories: the walk over their records, listing, lookup, the
// names records show (Rock Ridge, Joliet, the normal and Acorn mappings)
// and the four sets of name rules.
#include <xumel/buffer_head.h>
#include <xumel/ctype.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/libfs.h>
#include <xumel/nls.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "isofs_internal.h"

// Normal mapping: lower case, the version ";1" dropped, other ';' and '/'
// made '.'.
extern "C" int iso_map_name(const u8 *rec, char *out) {
    int len = rec[ISO_DR_NAME_LEN], i;
    const u8 *name = rec + ISO_DR_NAME;
    for (i = 0; i < len; i++) {
        unsigned char c = name[i];
        if (!c)
            break;
        if (c >= 'A' && c <= 'Z')
            c = (unsigned char)(c - 'A' + 'a');
        if (c == '.' && i == len - 3 && name[i + 1] == ';' && name[i + 2] == '1')
            break;
        if (c == ';' && i == len - 2 && name[i + 1] == '1')
            break;
        if (c == ';' || c == '/')
            c = '.';
        out[i] = (char)c;
    }
    return i;
}

// Acorn mapping: the normal one, then the RISC OS attributes of an
// "ARCHIMEDES" System Use area.
extern "C" int iso_acorn_name(const u8 *rec, char *out) {
    int len = iso_map_name(rec, out);
    int name_len = rec[ISO_DR_NAME_LEN];
    int start = ISO_DR_NAME + name_len + !(name_len & 1);
    const u8 *su = rec + start;
    if (!len || rec[ISO_DR_LENGTH] - start != 32 || memcmp(su, "ARCHIMEDES", 10))
        return len;
    if (out[0] == '_' && (su[19] & 1))
        out[0] = '!';
    if (!(rec[ISO_DR_FLAGS] & ISO_FL_DIR) && su[13] == 0xff && (su[12] & 0xf0) == 0xf0) {
        snprintf(out + len, 5, ",%3.3x", ((su[12] & 0xf) << 8) | su[11]);
        len += 4;
    }
    return len;
}

// Joliet: UCS-2 big-endian characters through UTF-8 or the I/O character
// set. A name converting to more than 255 bytes is cut at 255.
extern "C" int iso_joliet_name(const u8 *rec, char *out, inode *ino) {
    iso_volume *v = ISOFS_SB(ino->i_sb);
    const u8 *name = rec + ISO_DR_NAME;
    int chars = rec[ISO_DR_NAME_LEN] / 2, len;
    if (v->v_utf8) {
        u16 uni[128];
        for (int i = 0; i < chars; i++)
            uni[i] = (u16)(name[2 * i] << 8 | name[2 * i + 1]);
        len = utf16s_to_utf8s(uni, chars, UTF16_HOST_ENDIAN, (u8 *)out, ISO_NAME_ROOM);
        if (len < 0)
            len = 0;
    } else {
        char *op = out;
        for (int i = 0; i < chars; i++) {
            u16 c = (u16)(name[2 * i] << 8 | name[2 * i + 1]);
            if (!c)
                break;
            int n = v->v_charset->cp_from_unicode(c, (unsigned char *)op, 6);
            if (n > 0)
                op += n;
            else
                *op++ = '?';
        }
        len = (int)(op - out);
    }
    if (len > 255)
        len = 255;
    if (len > 2 && out[len - 2] == ';' && out[len - 1] == '1')
        len -= 2;
    while (len >= 2 && out[len - 1] == '.')
        len--;
    return len;
}

int iso_record_name(const u8 *rec, char *out, inode *dir) {
    iso_volume *v = ISOFS_SB(dir->i_sb);
    if (v->v_rock) {
        int len = rr_name(rec, out, dir);
        if (len)
            return len;
    }
    if (v->v_joliet)
        return iso_joliet_name(rec, out, dir);
    if (v->v_name_map == 'a')
        return iso_acorn_name(rec, out);
    if (v->v_name_map == 'n')
        return iso_map_name(rec, out);
    memcpy(out, rec + ISO_DR_NAME, rec[ISO_DR_NAME_LEN]);
    return rec[ISO_DR_NAME_LEN];
}

// The walk: one record per step.

// Block n of a directory, read; left, when given, is the block the walk
// holds before it, whose page may hold this one too.
static buffer_head *iso_dir_block(inode *dir, u32 n, buffer_head *left) {
    super_block *sb = dir->i_sb;
    iso_inode *ii = ISOFS_I(dir);
    u64 dev;
    // A directory of one section lies in order from its extent.
    if (!ii->ii_next_rec_block && n <= 0x7fffffff &&
        (u64)n <= (((u64)dir->i_size + 4095) >> sb->s_blocksize_bits)) {
        dev = (u64)ii->ii_extent + n;
    } else {
        buffer_head tmp = {};
        tmp.b_size = (u32)sb->s_blocksize;
        if (isofs_get_block(dir, n, &tmp, 0) || !buffer_mapped(&tmp))
            return nullptr;
        dev = tmp.b_blocknr;
    }
    if (!dev)
        return nullptr;
    if (left && left->b_blocknr + 1 == dev) {
        buffer_head *bh = bh_next_block(left);
        if (bh) {
            if (!bh_uptodate_or_lock(bh) && bh_submit_read(bh)) {
                brelse(bh);
                return nullptr;
            }
            return bh;
        }
    }
    return sb_bread(sb->s_bdev, dev, (unsigned)sb->s_blocksize);
}

// Sets the walk's view of the block it holds.
static void iso_dir_walk_view(iso_dir_walk *w, u32 bs) {
    w->off = (u32)w->pos & (bs - 1);
    loff_t left = w->dir->i_size - (w->pos - w->off);
    w->avail = left < (loff_t)bs ? (u32)left : bs;
    w->bs = bs;
}

int iso_dir_walk_slow(iso_dir_walk *w) {
    inode *dir = w->dir;
    super_block *sb = dir->i_sb;
    u32 bs = (u32)sb->s_blocksize;
    unsigned bits = sb->s_blocksize_bits;
    int ret = 0;
    while (w->pos < dir->i_size) {
        u32 block = (u32)(w->pos >> bits), offset = (u32)(w->pos & (bs - 1));
        if (!w->bh) {
            w->bh = iso_dir_block(dir, block, w->left);
            if (!w->bh)
                break;
        }
        brelse(w->left);
        w->left = nullptr;
        const u8 *rec = (const u8 *)w->bh->b_addr + offset;
        u32 len = rec[ISO_DR_LENGTH];
        if (!len) {
            w->left = w->bh;
            w->bh = nullptr;
            w->pos = (w->pos + ISOFS_BLOCK_SIZE) & ~(loff_t)(ISOFS_BLOCK_SIZE - 1);
            continue;
        }
        w->rec_block = (u32)w->bh->b_blocknr;
        w->rec_offset = offset;
        if (offset + len >= bs) {
            if (!w->page && !(w->page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL))) {
                w->err = -ENOMEM;
                break;
            }
            u8 *copy = (u8 *)w->page + ISO_NAME_ROOM;
            u32 first = bs - offset;
            memcpy(copy, rec, first);
            buffer_head *prev = w->bh;
            w->bh = nullptr;
            u32 rest = (offset + len) & (bs - 1);
            if (rest) {
                w->bh = iso_dir_block(dir, block + 1, prev);
                if (!w->bh) {
                    brelse(prev);
                    break;
                }
                memcpy(copy + first, w->bh->b_addr, rest);
                brelse(prev);
            } else {
                w->left = prev;
            }
            rec = copy;
        }
        if (len < ISO_DR_NAME || len < ISO_DR_NAME + (u32)rec[ISO_DR_NAME_LEN]) {
            printk("<5>iso9660: Corrupted directory entry in block %lu of inode %lu\n",
                   (unsigned long)block, dir->i_ino);
            w->err = -EIO;
            break;
        }
        w->pos += len;
        w->rec = rec;
        if (w->bh)
            iso_dir_walk_view(w, bs);
        ret = 1;
        break;
    }
    if (!ret) {
        brelse(w->left);
        w->left = nullptr;
    }
    return ret;
}

void iso_dir_walk_end(iso_dir_walk *w) {
    brelse(w->bh);
    brelse(w->left);
    w->bh = w->left = nullptr;
}

static bool iso_record_shown(const iso_volume *v, const u8 *rec) {
    u8 flags = iso_rec_flags(v, rec);
    if (v->v_hide && (flags & ISO_FL_HIDDEN))
        return false;
    return v->v_showassoc || !(flags & ISO_FL_ASSOC);
}

// Directories are named by their "." record, everything else by its own.
static void iso_record_key(const iso_volume *v, const iso_dir_walk *w, u32 *block, u32 *offset) {
    if (w->rec[ISO_DR_FLAGS] & ISO_FL_DIR) {
        *block = iso_rec_data_block(w->rec);
        *offset = 0;
    } else {
        *block = w->rec_block;
        *offset = w->rec_offset;
    }
}

static inode *iso_record_inode(super_block *sb, const iso_volume *v, const iso_dir_walk *w) {
    u32 block, offset;
    iso_record_key(v, w, &block, &offset);
    // A file is keyed by its own record, which the walk holds whole.
    return isofs_read_inode_held(sb, block, offset,
                                 (w->rec[ISO_DR_FLAGS] & ISO_FL_DIR) ? nullptr : w->rec);
}

static int iso_readdir(file *f, void *ctx,
                       int (*fill)(void *ctx, const char *name, int len, loff_t off, u64 ino,
                                   unsigned d_type)) {
    dentry *d = f->f_path.dentry;
    inode *dir = d->d_inode;
    super_block *sb = dir->i_sb;
    iso_volume *v = ISOFS_SB(sb);
    iso_dir_walk w = {};
    w.dir = dir;
    w.pos = f->f_pos;
    w.page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!w.page)
        return -ENOMEM;
    bool first_of_file = true;
    unsigned long ino_nr = 0;
    while (true) {
        loff_t at = w.pos;
        if (iso_dir_walk_step(&w) <= 0)
            break;
        const u8 *rec = w.rec;
        if (first_of_file) {
            u32 block, offset;
            iso_record_key(v, &w, &block, &offset);
            ino_nr = isofs_ino(sb, block, offset);
        }
        u8 flags = iso_rec_flags(v, rec);
        first_of_file = !(flags & ISO_FL_MULTI);
        if (flags & ISO_FL_MULTI)
            continue;
        int name_len = rec[ISO_DR_NAME_LEN];
        if (name_len == 1 && rec[ISO_DR_NAME] <= 1) {
            u64 nr;
            if (rec[ISO_DR_NAME] == 0) {
                nr = dir->i_ino;
            } else {
                spin_lock(&d->d_lock);
                nr = d->d_parent->d_inode->i_ino;
                spin_unlock(&d->d_lock);
            }
            if (fill(ctx, "..", rec[ISO_DR_NAME] + 1, at, nr, DT_DIR)) {
                w.pos = at;
                break;
            }
            continue;
        }
        if (!iso_record_shown(v, rec))
            continue;
        int len = iso_record_name(rec, w.page, dir);
        if (len < 0) {
            if (len != -1) {
                w.err = len;
                break;
            }
            continue;
        }
        if (len && fill(ctx, w.page, len, at, ino_nr, DT_UNKNOWN)) {
            w.pos = at;
            break;
        }
    }
    iso_dir_walk_end(&w);
    f->f_pos = w.pos;
    kfree(w.page);
    return w.err;
}

// Where the lookup's pass over the directory stands: the block held, its
// data, the next record's offset, the directory's bytes the block holds,
// and the bytes after it that the pass may go on to (0 where it stops at
// the block's end).
struct iso_pass {
    buffer_head *bh;
    const u8 *base;
    u32 off, avail;
    u32 after;
};

// The buffer of the device block after bh's, in the next page, when cached
// up to date; none otherwise.
static __attribute__((noinline)) buffer_head *iso_next_page_block(buffer_head *bh) {
    buffer_head *next = bh_next_block(bh);
    if (next && !buffer_uptodate(next)) {
        brelse(next);
        next = nullptr;
    }
    return next;
}

// Passes the records from p->off on that rr_usual_area would read (System
// Use area PX, TF and NM in that order, after no skip) and whose name is
// not want, on through a block's padding to the next 2 KiB block while
// p->after allows and the device's cache holds it up to date, as
// iso_dir_walk_slow would find it: the record named want, or none with p
// at the first record it does not pass. A record that ends at the block's
// directory bytes or later, a name of one byte (as "." and ".." have) and
// any other area are left to the caller. The checks are rr_usual_area's,
// in fewer steps: an entry's length under 3 puts the next entry's
// signature on a byte of its own ('X', the length itself) or its own
// signature, so that the next signature test refuses it, and bounding each
// length by the area left less the least of the entries after it bounds
// the rest. want is a byte or more; with Head, 4 or more, whose first four
// are compared as one word.
template <bool Head>
static __attribute__((noinline)) const u8 *iso_pass_usual(iso_pass *p, const u8 *want,
                                                          u32 want_len) {
    const u32 nm_len = want_len + 5;
    const u32 want_head = Head ? get_unaligned_be32(want) : 0;
    buffer_head *bh = p->bh;
    const u8 *base = p->base;
    // The record at rec, the block's directory bytes ending at lim.
    const u8 *rec = base + p->off, *lim = base + p->avail;
    u32 after = p->after;
    while (true) {
        u32 len = rec[ISO_DR_LENGTH];
        const u8 *end = rec + len;
        // Room for the name's length byte and the usual area; inside the
        // block.
        if (len < ISO_DR_NAME + 1 + 36 || end >= lim) {
            // The rest of the block padding: on to the next.
            if (len || rec >= lim || !after)
                break;
            buffer_head *next = bh->b_next_in_page;
            if (next != page_buffers(bh->b_home_page)) {
                if (!buffer_mapped(next) || next->b_blocknr != bh->b_blocknr + 1 ||
                    !buffer_uptodate(next))
                    break;
                get_bh(next);
            } else if (!(next = iso_next_page_block(bh))) {
                break;
            }
            put_bh(bh);
            bh = next;
            base = rec = (const u8 *)bh->b_addr;
            u32 avail = after < ISOFS_BLOCK_SIZE ? after : ISOFS_BLOCK_SIZE;
            lim = base + avail;
            after -= avail;
            continue;
        }
        u32 name_len = rec[ISO_DR_NAME_LEN];
        if (name_len == 1)
            break;
        // The area starts after the name and its pad byte: 33 + len, made even.
        int start = (int)(ISO_DR_NAME + 1 + name_len) & ~1;
        int left = (int)len - start;
        if (left < 36)
            break;
        const u8 *e = rec + start;
        if (get_unaligned_be16(e) != ('P' << 8 | 'X'))
            break;
        // TF and NM take 3 and 6 at least.
        int lt = left - e[2];
        if (lt < 9)
            break;
        const u8 *t = e + e[2];
        if (get_unaligned_be16(t) != ('T' << 8 | 'F'))
            break;
        int ln = lt - t[2];
        if (ln < 6)
            break;
        const u8 *n = t + t[2];
        if (get_unaligned_be16(n) != ('N' << 8 | 'M'))
            break;
        u32 l2 = n[2];
        // The NM entry ends the area, up to 2 bytes of padding after it,
        // and has no flags.
        if ((u32)(ln - (int)l2) > 2 || n[4])
            break;
        if (l2 != nm_len) {
            if (l2 < 6)
                break;
            rec = end;
            continue;
        }
        const u8 *text = n + 5;
        u32 i = 0;
        if (Head) {
            if (get_unaligned_be32(text) != want_head) {
                rec = end;
                continue;
            }
            i = 4;
        }
        while (i < want_len && text[i] == want[i])
            i++;
        if (i == want_len)
            goto found;
        rec = end;
    }
    p->bh = bh;
    p->base = base;
    p->off = (u32)(rec - base);
    p->avail = (u32)(lim - base);
    p->after = after;
    return nullptr;
found:
    p->bh = bh;
    p->base = base;
    p->off = (u32)(rec - base);
    p->avail = (u32)(lim - base);
    p->after = after;
    return rec;
}

// The lookup's pass over the records of the block the walk holds, in
// place, and for the usual records on through the blocks after it, where
// the directory is of one section and 2 KiB blocks. The record named want
// (the walk at it), or none with the walk at the first record left to its
// steps (the end of the blocks cached, a record that is no plain Rock Ridge
// record, or that does not lie whole in its block).
static const u8 *iso_lookup_pass(iso_dir_walk *w, const u8 *want, u32 want_len, int skip) {
    inode *dir = w->dir;
    const bool usual = skip <= 0 && want_len;
    const bool chain =
        usual && w->bs == ISOFS_BLOCK_SIZE && !w->left && !ISOFS_I(dir)->ii_next_rec_block;
    const u8 *hit = nullptr;
    iso_pass p = {w->bh, (const u8 *)w->bh->b_addr, w->off, w->avail, 0};
    const loff_t first = w->pos - w->off;
    if (chain) {
        loff_t after = dir->i_size - first - ISOFS_BLOCK_SIZE;
        p.after = after <= 0 ? 0 : after > 0x7fffffff ? 0x7fffffff : (u32)after;
    }
    const u32 after0 = p.after;
    while (p.off < p.avail) {
        if (usual) {
            hit = want_len >= 4 ? iso_pass_usual<true>(&p, want, want_len)
                                : iso_pass_usual<false>(&p, want, want_len);
            if (hit || p.off >= p.avail)
                break;
        }
        // A record the usual pass leaves: its name read in place when it
        // can be.
        const u8 *rec = p.base + p.off;
        u32 len = rec[ISO_DR_LENGTH];
        if (len < ISO_DR_NAME || p.off + len >= w->bs)
            break;
        u32 name_len = rec[ISO_DR_NAME_LEN];
        if (len < ISO_DR_NAME + name_len)
            break;
        if (name_len == 1 && rec[ISO_DR_NAME] <= 1) {
            // "." and "..", named so for the empty name and "..", which the
            // steps below take.
            if (want_len == 0 || (want_len == 2 && want[0] == '.' && want[1] == '.'))
                break;
            p.off += len;
            continue;
        }
        const u8 *text;
        int plain = rr_plain_name(rec, skip, &text);
        if (plain <= 0)
            break;
        p.off += len;
        if ((u32)plain != want_len)
            continue;
        int i = 0;
        while (i < plain && text[i] == want[i])
            i++;
        if (i == plain) {
            hit = rec;
            break;
        }
    }
    // The blocks gone on to, counted from the bytes left after them.
    loff_t block_pos = first + (loff_t)((after0 - p.after + ISOFS_BLOCK_SIZE - 1) / ISOFS_BLOCK_SIZE) *
                                   ISOFS_BLOCK_SIZE;
    // A record found leaves the walk after it, where a hidden one goes on.
    if (hit) {
        w->rec = hit;
        w->rec_offset = (u32)(hit - p.base);
        w->rec_block = (u32)p.bh->b_blocknr;
        p.off = w->rec_offset + hit[ISO_DR_LENGTH];
    }
    w->bh = p.bh;
    w->pos = block_pos + p.off;
    w->off = p.off;
    w->avail = p.avail;
    return hit;
}

static dentry *iso_lookup(inode *dir, dentry *d, lookup_state *ls) {
    super_block *sb = dir->i_sb;
    iso_volume *v = ISOFS_SB(sb);
    d->d_op = sb->s_root->d_op;
    iso_dir_walk w = {};
    w.dir = dir;
    // The name page is taken when a record needs it: a plain Rock Ridge
    // record is compared in place.
    inode *found = nullptr;
    // Exact names on a Rock Ridge volume: a plain record is compared in place.
    bool in_place = v->v_rock && (!d->d_op || d->d_op == &iso_dentry_ops[0]);
    const unsigned char *want = d->d_name.name;
    u32 want_len = d->d_name.len;
    int skip = v->v_rock_skip;
    if (ISOFS_I(dir)->ii_extent) {
        while (true) {
            // Plain records inside the block held, passed here; any other
            // goes to the steps below.
            if (in_place && w.bh && w.off < w.avail) {
                const u8 *hit = iso_lookup_pass(&w, want, want_len, skip);
                if (hit) {
                    if (!iso_record_shown(v, hit))
                        continue;
                    found = iso_record_inode(sb, v, &w);
                    break;
                }
            }
            if (iso_dir_walk_step(&w) <= 0) {
                if (w.err == -ENOMEM)
                    found = (inode *)ERR_PTR(-ENOMEM);
                break;
            }
            const u8 *rec = w.rec;
            int name_len = rec[ISO_DR_NAME_LEN], plain;
            const u8 *text;
            hashed_name name;
            if (name_len == 1 && rec[ISO_DR_NAME] <= 1) {
                if (rec[ISO_DR_NAME] == 0 && d->d_name.len == 0)
                    goto match;
                name.name = (const unsigned char *)"..";
                name.len = rec[ISO_DR_NAME] + 1u;
            } else if (in_place && (plain = rr_plain_name(rec, skip, &text)) > 0) {
                if ((u32)plain != want_len)
                    continue;
                int i = 0;
                while (i < plain && text[i] == want[i])
                    i++;
                if (i < plain || !iso_record_shown(v, rec))
                    continue;
                goto match;
            } else {
                if (!w.page && !(w.page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL))) {
                    found = (inode *)ERR_PTR(-ENOMEM);
                    break;
                }
                int len = iso_record_name(rec, w.page, dir);
                if (len <= 0 || !iso_record_shown(v, rec))
                    continue;
                name.name = (const unsigned char *)w.page;
                name.len = (u32)len;
            }
            if (d->d_op && d->d_op->compare ? d->d_op->compare(d->d_parent, &d->d_name, &name)
                                            : (d->d_name.len != name.len ||
                                               memcmp(d->d_name.name, name.name, name.len)))
                continue;
        match:
            found = iso_record_inode(sb, v, &w);
            break;
        }
    }
    iso_dir_walk_end(&w);
    kfree(w.page);
    if (IS_ERR(found))
        return (dentry *)found;
    return d_splice_alias(found, d);
}

const inode_operations iso_dir_iops = {
    .lookup = iso_lookup,
};

const file_operations iso_dir_fops = {
    .read = generic_read_dir,
    .list_dir = iso_readdir,
};

// Name rules.

static inline unsigned char iso_fold(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7))
        return (unsigned char)(c + 32);
    return c;
}

static u32 iso_len_nodots(const hashed_name *n) {
    u32 len = n->len;
    while (len && n->name[len - 1] == '.')
        len--;
    return len;
}

static int iso_hash_common(hashed_name *n, bool fold, bool nodots) {
    u32 len = nodots ? iso_len_nodots(n) : n->len;
    u32 h = 0;
    for (u32 i = 0; i < len; i++)
        h = partial_name_hash(fold ? iso_fold(n->name[i]) : n->name[i], h);
    n->hash = h;
    return 0;
}

static int iso_name_equal(const hashed_name *a, const hashed_name *b, bool fold, bool nodots) {
    u32 alen = nodots ? iso_len_nodots(a) : a->len;
    u32 blen = nodots ? iso_len_nodots(b) : b->len;
    if (alen != blen)
        return 1;
    const char *x = (const char *)a->name, *y = (const char *)b->name;
    return fold ? strnicmp(x, y, alen) != 0 : strncmp(x, y, alen) != 0;
}

static int iso_hash_exact(dentry *, hashed_name *n) { return iso_hash_common(n, false, false); }
static int iso_hash_fold(dentry *, hashed_name *n) { return iso_hash_common(n, true, false); }
static int iso_hash_exact_nodots(dentry *, hashed_name *n) { return iso_hash_common(n, false, true); }
static int iso_hash_fold_nodots(dentry *, hashed_name *n) { return iso_hash_common(n, true, true); }
static int iso_name_equal_plain(dentry *, hashed_name *a, hashed_name *b) {
    return iso_name_equal(a, b, false, false);
}
static int iso_name_equal_fold_plain(dentry *, hashed_name *a, hashed_name *b) {
    return iso_name_equal(a, b, true, false);
}
static int iso_name_equal_nodots(dentry *, hashed_name *a, hashed_name *b) {
    return iso_name_equal(a, b, false, true);
}
static int iso_name_equal_fold_nodots(dentry *, hashed_name *a, hashed_name *b) {
    return iso_name_equal(a, b, true, true);
}

const dentry_ops iso_dentry_ops[4] = {
    {.hash = iso_hash_exact, .compare = iso_name_equal_plain},
    {.hash = iso_hash_fold, .compare = iso_name_equal_fold_plain},
    {.hash = iso_hash_exact_nodots, .compare = iso_name_equal_nodots},
    {.hash = iso_hash_fold_nodots, .compare = iso_name_equal_fold_nodots},
};
