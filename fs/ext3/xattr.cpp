// ext3 extended attributes: entries in the space behind an inode's fixed
// record and in one attribute block per inode, identical blocks shared
// between inodes (up to 1024) through the metadata-block cache, which
// finds them by a hash of their contents.
#include <xumel/capability.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/ext3_xattr.h>
#include <xumel/kernel.h>
#include <xumel/mbcache.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/xattr.h>

#include "ext3_internal.h"

// Finds, reads, lists and changes an inode's attributes, trying the inode's own area first and its
// attribute block second. A set holds the inode's xattr_sem for writing: ibody_find and block_find
// fill a search state, ibody_set or block_set passes it to entry_write, and the inode is stored
// last in the same handle. Reads and lists hold the semaphore shared and check a list before they
// walk it. The semaphore covers one inode while a block may have several users, so the block's
// user count changes under the buffer lock, and a block with more than one user is copied rather
// than edited.
static mb_cache *xattr_cache;

static inline ext3_xattr_header *block_header(buffer_head *bh) { return (ext3_xattr_header *)bh->b_addr; }
static inline ext3_xattr_entry *first_entry(void *header) {
    return (ext3_xattr_entry *)((ext3_xattr_header *)header + 1);
}
// The end word is four zero bytes where the next entry would start. They overlay an entry's name
// length, name index and value offset, so an entry with all three 0 would end the list.
static inline bool last_entry(const ext3_xattr_entry *e) { return *(const u32 *)e == 0; }
static inline ext3_xattr_entry *next_entry(ext3_xattr_entry *e) {
    return (ext3_xattr_entry *)((char *)e + EXT3_XATTR_LEN(e->e_name_len));
}
// A value of length 0 takes no room, so e_value_offs means nothing for such an entry and must not
// enter any offset arithmetic.
static inline bool has_value(const ext3_xattr_entry *e) { return !e->e_value_block && e->e_value_size; }

// The in-inode area: the magic word behind the fixed part and extra size.
static inline __le32 *inode_magic(inode *ino, ext3_disk_inode *raw) {
    // With 28 bytes of extra size the magic is at 128 + 28 = 156, and in a 256-byte inode the
    // entries and values share bytes 160 to 255.
    return (__le32 *)((u8 *)raw + EXT3_GOOD_OLD_INODE_SIZE + EXT3_I(ino)->i_extra_isize);
}

namespace {
// An attribute change: a null value removes.
struct xattr_info {
    int name_index;
    const char *name;
    // Null and empty differ: an empty value is a non-null pointer with value_len 0 and leaves an
    // entry behind.
    const void *value;
    size_t value_len;
};
// Where a search ended, and the area entry_write is to change. Entries grow up from first, values
// grow down from end, and value offsets count from base. For a block base is its header, for the
// inode it is the first entry. not_found is 0 when here is the named entry, else -ENODATA with
// here as the insertion point.
struct xattr_search_state {
    ext3_xattr_entry *first;
    void *base;
    void *end;
    ext3_xattr_entry *here;
    int not_found;
};
// A null s.base means that no block has been looked up or that the inode has none. bh carries a
// reference that ext3_xattr_set_handle drops.
struct xattr_block_find {
    xattr_search_state s;
    buffer_head *bh;
};
struct xattr_ibody_find {
    xattr_search_state s;
    ext3_inode_location iloc;
};
} // namespace

// Every entry of the list from first must lie before end, name no other
// block, and keep its value inside the area of size bytes from base after
// the list's end word; -EIO otherwise.
static int check_list(ext3_xattr_entry *first, void *base, void *end) {
    // The first pass only finds the end word, keeping room for one after each entry. The values
    // wait for a second pass because their lower bound, the end of the list, is not known before.
    ext3_xattr_entry *e = first;
    while (!last_entry(e)) {
        ext3_xattr_entry *next = next_entry(e);
        if ((char *)next + sizeof(u32) > (char *)end)
            return -EIO;
        e = next;
    }
    size_t list_end = (size_t)((char *)e + sizeof(u32) - (char *)base), size = (size_t)((char *)end - (char *)base);
    for (e = first; !last_entry(e); e = next_entry(e)) {
        if (e->e_value_block)
            return -EIO;
        // In an area of 1024 bytes a 13-byte value takes 16, so offset 1008 passes and 1012 fails.
        // vsize is compared by itself first, because rounding up a value near the 32-bit limit
        // would wrap to 0 where size_t has 32 bits.
        size_t offs = le16_to_cpu(e->e_value_offs), vsize = le32_to_cpu(e->e_value_size);
        if (vsize && (offs < list_end || vsize > size || offs + EXT3_XATTR_SIZE(vsize) > size))
            return -EIO;
    }
    return 0;
}

static int check_block(buffer_head *bh) {
    ext3_xattr_header *h = block_header(bh);
    if (h->h_magic != cpu_to_le32(EXT3_XATTR_MAGIC) || h->h_blocks != cpu_to_le32(1))
        return -EIO;
    // Value offsets in a block count from its header, so the header is the base although the
    // entries start behind it.
    return check_list(first_entry(h), h, (char *)h + bh->b_size);
}

// From *pentry: the named entry (0), or -ENODATA with *pentry where it
// would go; -EINVAL without a name.
static int entry_search(ext3_xattr_entry **pentry, int index, const char *name, bool sorted) {
    if (!name)
        return -EINVAL;
    size_t name_len = strlen(name);
    // Starts unequal, so that an empty list gives -ENODATA.
    int cmp = 1;
    ext3_xattr_entry *e = *pentry;
    for (; !last_entry(e); e = next_entry(e)) {
        // The order is name index, then name length, then bytes. In a sorted list "b" therefore
        // goes before "ab" of the same index. memcmp runs only on equal lengths and so stays
        // inside the entry's name.
        cmp = index - e->e_name_index;
        if (!cmp)
            cmp = (int)name_len - e->e_name_len;
        if (!cmp)
            cmp = memcmp(name, e->e_name, name_len);
        // A sorted list can stop at the first greater entry, which is also the insertion point. An
        // unsorted one has to be walked to its end, where a new entry is then added.
        if (cmp <= 0 && (sorted || cmp == 0))
            break;
    }
    *pentry = e;
    return cmp ? -ENODATA : 0;
}

// Hashes.

static void hash_entry(ext3_xattr_header *h, ext3_xattr_entry *e) {
    // The name is mixed in by bytes and the value by 32-bit words. For the name "ab" without a
    // value the hash is 97, then (97 << 5) ^ 98 = 3138.
    u32 hash = 0;
    for (int n = 0; n < e->e_name_len; n++)
        hash = (hash << 5) ^ (hash >> 27) ^ (u8)e->e_name[n];
    if (has_value(e)) {
        const __le32 *v = (const __le32 *)((char *)h + le16_to_cpu(e->e_value_offs));
        // The count is rounded up to whole words, so the pad bytes are hashed too. entry_write
        // zeroes them; otherwise equal values could hash differently and their blocks would not be
        // found as equal.
        for (size_t n = EXT3_XATTR_SIZE(le32_to_cpu(e->e_value_size)) >> 2; n; n--)
            hash = (hash << 16) ^ (hash >> 16) ^ le32_to_cpu(*v++);
    }
    e->e_hash = cpu_to_le32(hash);
}

// Only the changed entry is hashed anew; the others contribute their stored hashes, so each change
// needs its own call. Entry hashes 1 and 2 give (1 << 16) ^ 2 = 65538. After the last entry in the
// list was removed, changed stands on the end word, whose cleared fields hash to 0.
static void rehash(ext3_xattr_header *h, ext3_xattr_entry *changed) {
    hash_entry(h, changed);
    u32 hash = 0;
    for (ext3_xattr_entry *e = first_entry(h); !last_entry(e); e = next_entry(e)) {
        // One entry without a hash makes the whole block's hash 0, which cache_find takes as not
        // to be shared.
        if (!e->e_hash) {
            hash = 0;
            break;
        }
        hash = (hash << 16) ^ (hash >> 16) ^ le32_to_cpu(e->e_hash);
    }
    h->h_hash = cpu_to_le32(hash);
}

// Writing one entry into an area.

static int entry_write(const xattr_info *i, xattr_search_state *s) {
    // Sets, replaces or removes the entry at here. Room is checked before anything moves, so
    // -ENOSPC leaves the area as it was, and ext3_xattr_set_handle relies on that when it turns to
    // the block. A removal needs a found entry, since here would otherwise be taken for one.
    ext3_xattr_entry *here = s->here, *last;
    size_t name_len = strlen(i->name);
    // The lowest value offset, or the area's size when no entry has a value. In a 1024-byte block
    // with a 32-byte header, one 20-byte entry and its value at 1008, the end word is at 52 and
    // 1008 - 52 - 4 = 952 bytes are free.
    size_t min_offs = (size_t)((char *)s->end - (char *)s->base);
    for (last = s->first; !last_entry(last); last = next_entry(last))
        if (has_value(last))
            min_offs = min(min_offs, (size_t)le16_to_cpu(last->e_value_offs));
    // Signed: a full area has no room, not a huge amount.
    long free = (long)min_offs - ((char *)last - (char *)s->base) - (long)sizeof(u32);
    if (!s->not_found) {
        if (has_value(here))
            free += (long)EXT3_XATTR_SIZE(le32_to_cpu(here->e_value_size));
        // A found entry keeps its place, but the test below asks for an entry's length in every
        // case, so the length is credited here to cancel out.
        free += (long)EXT3_XATTR_LEN(name_len);
    }
    if (i->value) {
        long need = (long)EXT3_XATTR_SIZE(i->value_len);
        if (free < need || free < (long)EXT3_XATTR_LEN(name_len) + need)
            return -ENOSPC;
    }
    if (i->value && s->not_found) {
        // A new entry at the insertion point.
        size_t size = EXT3_XATTR_LEN(name_len), rest = (size_t)((char *)last - (char *)here) + sizeof(u32);
        // rest counts the end word too, so the list stays terminated after the shift.
        memmove((char *)here + size, here, rest);
        memset(here, 0, size);
        here->e_name_index = (u8)i->name_index;
        here->e_name_len = (u8)name_len;
        memcpy(here->e_name, i->name, name_len);
    } else {
        if (has_value(here)) {
            // Values are packed without gaps. With values at 984 (8 bytes), 992 (16, the old one)
            // and 1008, the 8 bytes move from 984 to 1000, the entry's offset grows by 16 to
            // match, and min_offs becomes 1000. The value at 1008 stays.
            char *first_val = (char *)s->base + min_offs;
            size_t offs = le16_to_cpu(here->e_value_offs);
            char *val = (char *)s->base + offs;
            size_t size = EXT3_XATTR_SIZE(le32_to_cpu(here->e_value_size));
            if (i->value && size == EXT3_XATTR_SIZE(i->value_len)) {
                // The same room: the value in place.
                here->e_value_size = cpu_to_le32((u32)i->value_len);
                // The last word is zeroed before the copy, so a 5-byte value in 8 bytes ends in
                // three zeros and no old bytes are left in the pad.
                memset(val + size - EXT3_XATTR_PAD, 0, EXT3_XATTR_PAD);
                memcpy(val, i->value, i->value_len);
                return 0;
            }
            // Take the old value out; the values below it move up.
            memmove(first_val + size, first_val, (size_t)(val - first_val));
            memset(first_val, 0, size);
            here->e_value_size = 0;
            here->e_value_offs = 0;
            min_offs += size;
            for (ext3_xattr_entry *e = s->first; !last_entry(e); e = next_entry(e)) {
                size_t o = le16_to_cpu(e->e_value_offs);
                if (has_value(e) && o < offs)
                    e->e_value_offs = cpu_to_le16((u16)(o + size));
            }
        }
        if (!i->value) {
            // Take the entry out.
            size_t size = EXT3_XATTR_LEN(name_len);
            // last steps back to where the end word will be. The move carries the later entries
            // and the end word down, and the room they leave is cleared.
            last = (ext3_xattr_entry *)((char *)last - size);
            memmove(here, (char *)here + size, (size_t)((char *)last - (char *)here) + sizeof(u32));
            memset((char *)last + sizeof(u32), 0, size);
        }
    }
    if (i->value) {
        here->e_value_size = cpu_to_le32((u32)i->value_len);
        // An empty value must skip this: its size is 0, and clearing the pad would write below the
        // free space's upper edge into no value at all.
        if (i->value_len) {
            size_t size = EXT3_XATTR_SIZE(i->value_len);
            char *val = (char *)s->base + min_offs - size;
            // The new value goes directly below the lowest one: 100 bytes under a min_offs of 1008
            // start at 908.
            here->e_value_offs = cpu_to_le16((u16)(min_offs - size));
            memset(val + size - EXT3_XATTR_PAD, 0, EXT3_XATTR_PAD);
            memcpy(val, i->value, i->value_len);
        }
    }
    return 0;
}

// The sharing cache.

extern "C" int ext3_xattr_cache_init(void) {
    // A second call keeps the existing cache instead of replacing it and losing its entries.
    if (xattr_cache)
        return 0;
    xattr_cache = mb_cache_create("ext3_xattr", nullptr, sizeof(mb_cache_entry) + sizeof(mb_cache_entry_index), 1,
                                  6);
    return xattr_cache ? 0 : -ENOMEM;
}
EXPORT_KSYM(ext3_xattr_cache_init);

extern "C" void ext3_xattr_cache_destroy(void) {
    if (xattr_cache)
        mb_cache_destroy(xattr_cache);
    // Cleared so that later lookups see no cache and a new init can create one.
    xattr_cache = nullptr;
}
EXPORT_KSYM(ext3_xattr_cache_destroy);

extern "C" void ext3_xattr_sb_release(super_block *sb) { mb_cache_shrink(sb->s_bdev); }
EXPORT_KSYM(ext3_xattr_sb_release);

static mb_cache_entry *cache_get(super_block *sb, buffer_head *bh) {
    // Without a cache every block simply stays unshared; callers treat a null entry as a block
    // that is not cached.
    return xattr_cache ? mb_cache_entry_get(xattr_cache, sb->s_bdev, bh->b_blocknr) : nullptr;
}

static void cache_add(super_block *sb, buffer_head *bh) {
    if (!xattr_cache)
        return;
    // Caching is only an aid to sharing, so a failed allocation is dropped silently and the block
    // is merely not found by others.
    mb_cache_entry *ce = mb_cache_entry_alloc(xattr_cache, GFP_NOFS);
    if (!ce)
        return;
    unsigned hash = le32_to_cpu(block_header(bh)->h_hash);
    if (mb_cache_entry_insert(ce, sb->s_bdev, bh->b_blocknr, &hash))
        mb_cache_entry_free(ce); // already there
    else
        mb_cache_entry_release(ce);
}

// Whether two blocks hold the same entries and values.
static bool same_contents(ext3_xattr_header *h1, ext3_xattr_header *h2) {
    // The hash only picks candidates, as different contents can have the same one. Value offsets
    // are not compared, because equal values may lie at different places in the two blocks.
    ext3_xattr_entry *e1 = first_entry(h1), *e2 = first_entry(h2);
    while (!last_entry(e1)) {
        if (last_entry(e2) || e1->e_hash != e2->e_hash || e1->e_name_index != e2->e_name_index ||
            e1->e_name_len != e2->e_name_len || e1->e_value_size != e2->e_value_size || e1->e_value_block ||
            e2->e_value_block || memcmp(e1->e_name, e2->e_name, e1->e_name_len))
            return false;
        if (memcmp((char *)h1 + le16_to_cpu(e1->e_value_offs), (char *)h2 + le16_to_cpu(e2->e_value_offs),
                   le32_to_cpu(e1->e_value_size)))
            return false;
        e1 = next_entry(e1);
        e2 = next_entry(e2);
    }
    // The first list has ended; if the second goes on, the blocks differ.
    return last_entry(e2);
}

// A block of this volume holding the same as h, with room for one more
// user, held shared in *pce; none when there is no such block.
static buffer_head *cache_find(inode *ino, ext3_xattr_header *h, mb_cache_entry **pce) {
    super_block *sb = ino->i_sb;
    unsigned hash = le32_to_cpu(h->h_hash);
    // A hash of 0 marks contents that are not to be shared, see rehash.
    if (!hash || !xattr_cache)
        return nullptr;
again:
    mb_cache_entry *ce = mb_cache_entry_find_first(xattr_cache, 0, sb->s_bdev, hash);
    while (ce) {
        if (IS_ERR(ce)) {
            // The entry changed under the search, so the walk starts over from the first match.
            if (PTR_ERR(ce) == -EAGAIN)
                goto again;
            break;
        }
        buffer_head *bh = sb_bread(sb->s_bdev, ce->e_block, (unsigned)sb->s_blocksize);
        if (!bh) {
            ext3_report_error(sb, "ext3_xattr_cache_find", "inode %lu: block %lu read error", ino->i_ino,
                              (unsigned long)ce->e_block);
        } else if (le32_to_cpu(block_header(bh)->h_refcount) < EXT3_XATTR_REFCOUNT_MAX &&
                   same_contents(h, block_header(bh))) {
            *pce = ce;
            return bh;
        }
        brelse(bh);
        // The old entry is handed to the search for the next one and is not released here; only a
        // match goes back to the caller with its entry still held.
        ce = mb_cache_entry_find_next(ce, 0, sb->s_bdev, hash);
    }
    return nullptr;
}

static void bad_block(inode *ino, const char *label, unsigned long block) {
    ext3_report_error(ino->i_sb, label, "inode %lu: bad block %lu", ino->i_ino, block);
}

static void update_super_block(journal_handle *h, super_block *sb) {
    ext3_volume *sbi = EXT3_SB(sb);
    // The feature flag is set with the first attribute on the volume and then stays, so later sets
    // do not touch the super block. If write access fails the flag stays clear and the next set
    // tries again.
    if (ext3_has_compat(sbi->s_es, EXT3_FEATURE_COMPAT_EXT_ATTR))
        return;
    if (__ext3_journal_get_write_access("ext3_xattr_update_super_block", h, sbi->s_sbh))
        return;
    sbi->s_es->s_feature_compat = cpu_to_le32(le32_to_cpu(sbi->s_es->s_feature_compat) | EXT3_FEATURE_COMPAT_EXT_ATTR);
    __ext3_journal_dirty_metadata("ext3_xattr_update_super_block", h, sbi->s_sbh);
}

// Releasing a block: freed with its last user, else one user fewer.
static void release_block(journal_handle *h, inode *ino, buffer_head *bh) {
    // The caller keeps its own reference to bh and must drop it afterwards. Pointing i_file_acl
    // elsewhere is also the caller's task.
    super_block *sb = ino->i_sb;
    mb_cache_entry *ce = cache_get(sb, bh);
    int err = __ext3_journal_get_write_access("ext3_xattr_release_block", h, bh);
    if (!err) {
        // Other inodes may take or drop this block at the same time under their own semaphores, so
        // the count is tested and changed under the buffer lock.
        lock_buffer(bh);
        ext3_xattr_header *hd = block_header(bh);
        if (hd->h_refcount == cpu_to_le32(1)) {
            if (ce)
                mb_cache_entry_free(ce);
            // Freed from the cache along with the block, so the release at the end must not see
            // it.
            ce = nullptr;
            ext3_free_blocks(h, ino, (u32)bh->b_blocknr, 1);
            // ext3_forget consumes one reference; without this one the unlock below and the
            // caller's brelse would work on a buffer already given up.
            get_bh(bh); // the forget's
            ext3_forget(h, 1, ino, bh, (u32)bh->b_blocknr);
        } else {
            hd->h_refcount = cpu_to_le32(le32_to_cpu(hd->h_refcount) - 1);
            err = __ext3_journal_dirty_metadata("ext3_xattr_release_block", h, bh);
            if (ext3_inode_sync(ino))
                h->h_flags |= H_SYNC;
            // The block stays allocated for its other users, so only this inode's share comes off:
            // 4096 >> 9 is 8 sectors.
            ino->i_blocks -= sb->s_blocksize >> 9;
        }
        unlock_buffer(bh);
    }
    if (ce)
        mb_cache_entry_release(ce);
    if (err)
        ext3_report_errno(sb, "ext3_xattr_release_block", err);
}

// The inode's area.

static int ibody_find(inode *ino, const xattr_info *i, xattr_ibody_find *is) {
    // An inode without extra size has no area. not_found keeps the -ENODATA the caller set, so the
    // search goes on in the block.
    if (!EXT3_I(ino)->i_extra_isize)
        return 0;
    ext3_disk_inode *raw = ext3_raw_inode(&is->iloc);
    is->s.base = is->s.first = (ext3_xattr_entry *)(inode_magic(ino, raw) + 1);
    is->s.here = is->s.first;
    is->s.end = (u8 *)raw + EXT3_SB(ino->i_sb)->s_inode_size;
    // The bounds are filled in even when the area holds nothing yet, because ibody_set needs them
    // to write the first entry.
    if (!(EXT3_I(ino)->i_state & EXT3_STATE_XATTR))
        return 0;
    int err = check_list(is->s.first, is->s.base, is->s.end);
    if (err)
        return err;
    // The area's list is kept in the order of insertion, so the whole of it is searched, unlike
    // the block's.
    err = entry_search(&is->s.here, i->name_index, i->name, false);
    if (err && err != -ENODATA)
        return err;
    is->s.not_found = err;
    return 0;
}

static int ibody_set(inode *ino, const xattr_info *i, xattr_ibody_find *is) {
    ext3_inode_mem *ei = EXT3_I(ino);
    // The same error as a full area, so that the caller turns to the attribute block.
    if (!ei->i_extra_isize)
        return -ENOSPC;
    // Without the magic the area holds nothing: never walk what is there.
    if (!(ei->i_state & EXT3_STATE_XATTR))
        memset(is->s.base, 0, (size_t)((char *)is->s.end - (char *)is->s.base));
    int err = entry_write(i, &is->s);
    if (err)
        return err;
    // The magic and the state bit change together: both are set while at least one entry is left
    // and cleared with the last, since readers go by the bit alone.
    __le32 *magic = inode_magic(ino, ext3_raw_inode(&is->iloc));
    if (!last_entry(is->s.first)) {
        *magic = cpu_to_le32(EXT3_XATTR_MAGIC);
        ei->i_state |= EXT3_STATE_XATTR;
    } else {
        *magic = 0;
        ei->i_state &= ~EXT3_STATE_XATTR;
    }
    return 0;
}

// The attribute block.

static int block_find(inode *ino, const xattr_info *i, xattr_block_find *bs) {
    super_block *sb = ino->i_sb;
    u32 block = EXT3_I(ino)->i_file_acl;
    // No block is no error: s.base stays null and block_set builds a new one.
    if (!block)
        return 0;
    bs->bh = sb_bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
    if (!bs->bh)
        return -EIO;
    if (check_block(bs->bh)) {
        bad_block(ino, "ext3_xattr_block_find", block);
        return -EIO;
    }
    bs->s.base = block_header(bs->bh);
    bs->s.first = first_entry(bs->s.base);
    bs->s.end = (char *)bs->bh->b_addr + bs->bh->b_size;
    bs->s.here = bs->s.first;
    int err = entry_search(&bs->s.here, i->name_index, i->name, true);
    if (err && err != -ENODATA)
        return err;
    bs->s.not_found = err;
    return 0;
}

// Changes a block used by this inode alone in place, otherwise works on a private copy or an empty
// new image. The result is then stored as an identical block found in the cache, the same block,
// or a newly allocated one. A result without entries needs no block, and i_file_acl becomes 0.
static int block_set(journal_handle *h, inode *ino, const xattr_info *i, xattr_block_find *bs) {
    super_block *sb = ino->i_sb;
    xattr_search_state *s = &bs->s;
    buffer_head *new_bh = nullptr;
    mb_cache_entry *ce = nullptr;
    int err = 0;
    if (i->value && i->value_len > sb->s_blocksize)
        return -ENOSPC;
    if (s->base) {
        ce = cache_get(sb, bs->bh);
        err = __ext3_journal_get_write_access("ext3_xattr_block_set", h, bs->bh);
        if (err)
            goto cleanup;
        // Held across the test and the change, so that no other inode can become a user of the
        // block in between.
        lock_buffer(bs->bh);
        if (block_header(bs->bh)->h_refcount == cpu_to_le32(1)) {
            // This inode's alone: changed in place.
            if (ce)
                mb_cache_entry_free(ce);
            // The cache entry was filed under the old hash and is gone; cache_add files the block
            // again under the new one.
            ce = nullptr;
            err = entry_write(i, s);
            if (!err) {
                if (!last_entry(s->first))
                    rehash(block_header(bs->bh), s->here);
                cache_add(sb, bs->bh);
            }
            unlock_buffer(bs->bh);
            if (err == -EIO)
                goto bad;
            if (!err)
                err = __ext3_journal_dirty_metadata("ext3_xattr_block_set", h, bs->bh);
            if (err)
                goto cleanup;
            goto inserted;
        }
        // Shared: a private copy to change.
        size_t offset = (size_t)((char *)s->here - (char *)bs->bh->b_addr);
        unlock_buffer(bs->bh);
        // The shared block is not changed in this step, so the write access is handed back.
        // release_block asks for it again if the inode leaves the block.
        journal_release_buffer(h, bs->bh);
        if (ce)
            mb_cache_entry_release(ce);
        ce = nullptr;
        s->base = kmalloc(bs->bh->b_size, GFP_NOFS);
        if (!s->base) {
            err = -ENOMEM;
            goto cleanup;
        }
        memcpy(s->base, bs->bh->b_addr, bs->bh->b_size);
        ((ext3_xattr_header *)s->base)->h_refcount = cpu_to_le32(1);
        s->first = first_entry(s->base);
        // The copy lies at another address, so the position found in the buffer is carried over as
        // an offset.
        s->here = (ext3_xattr_entry *)((char *)s->base + offset);
        s->end = (char *)s->base + bs->bh->b_size;
    } else {
        s->base = kzalloc(sb->s_blocksize, GFP_NOFS);
        if (!s->base) {
            err = -ENOMEM;
            goto cleanup;
        }
        ext3_xattr_header *hd = (ext3_xattr_header *)s->base;
        hd->h_magic = cpu_to_le32(EXT3_XATTR_MAGIC);
        hd->h_blocks = cpu_to_le32(1);
        hd->h_refcount = cpu_to_le32(1);
        s->first = s->here = first_entry(s->base);
        s->end = (char *)s->base + sb->s_blocksize;
    }
    err = entry_write(i, s);
    if (err == -EIO)
        goto bad;
    if (err)
        goto cleanup;
    if (!last_entry(s->first))
        rehash((ext3_xattr_header *)s->base, s->here);
inserted:
    if (!last_entry(s->first)) {
        // After a change in place this can return the inode's own block, which is simply kept. It
        // can also return another inode's block, and then the own one is released below.
        new_bh = cache_find(ino, (ext3_xattr_header *)s->base, &ce);
        if (new_bh) {
            if (new_bh != bs->bh) {
                // Another inode's identical block: one user more.
                ino->i_blocks += sb->s_blocksize >> 9;
                // The sectors were charged to this inode before the count is raised, and are taken
                // back if the journal refuses.
                err = __ext3_journal_get_write_access("ext3_xattr_block_set", h, new_bh);
                if (!err) {
                    lock_buffer(new_bh);
                    ext3_xattr_header *hd = block_header(new_bh);
                    hd->h_refcount = cpu_to_le32(le32_to_cpu(hd->h_refcount) + 1);
                    unlock_buffer(new_bh);
                    err = __ext3_journal_dirty_metadata("ext3_xattr_block_set", h, new_bh);
                }
                if (err) {
                    ino->i_blocks -= sb->s_blocksize >> 9;
                    goto cleanup;
                }
            }
            mb_cache_entry_release(ce);
            ce = nullptr;
        } else if (bs->bh && s->base == bs->bh->b_addr) {
            // new_bh needs a reference of its own, as cleanup drops it while the caller drops the
            // one in bs.
            get_bh(new_bh = bs->bh); // changed in place
        } else {
            ext3_volume *sbi = EXT3_SB(sb);
            // The goal is the first block of the inode's group: group 2 with 8192 blocks each and
            // a first data block of 1 gives 16385.
            u32 goal = (u32)(EXT3_I(ino)->i_block_group * sbi->s_blocks_per_group +
                             le32_to_cpu(sbi->s_es->s_first_data_block));
            mutex_lock(&EXT3_I(ino)->truncate_mutex);
            u32 block = ext3_new_block_one(h, ino, goal, &err);
            mutex_unlock(&EXT3_I(ino)->truncate_mutex);
            if (err)
                goto cleanup;
            new_bh = __getblk(sb->s_bdev, block, (unsigned)sb->s_blocksize);
            if (new_bh) {
                // The buffer is not read from disk, as all of it is overwritten. It stays locked
                // until it is filled and marked up to date, so nobody reads the old contents.
                lock_buffer(new_bh);
                err = __ext3_journal_get_create_access("ext3_xattr_block_set", h, new_bh);
                if (err) {
                    unlock_buffer(new_bh);
                    brelse(new_bh);
                    new_bh = nullptr;
                }
            }
            if (!new_bh) {
                // Nothing points to the new block yet, so it would be lost if it were not given
                // back here.
                ext3_free_blocks(h, ino, block, 1);
                err = -EIO;
                goto cleanup;
            }
            memcpy(new_bh->b_addr, s->base, new_bh->b_size);
            set_buffer_uptodate(new_bh);
            unlock_buffer(new_bh);
            cache_add(sb, new_bh);
            err = __ext3_journal_dirty_metadata("ext3_xattr_block_set", h, new_bh);
            if (err)
                goto cleanup;
        }
    }
    // Reached only after the new block is in place, so a failure before this leaves the inode with
    // its old pointer. The caller stores the inode in the same handle.
    EXT3_I(ino)->i_file_acl = new_bh ? (u32)new_bh->b_blocknr : 0;
    if (bs->bh && bs->bh != new_bh)
        release_block(h, ino, bs->bh);
    err = 0;
cleanup:
    if (ce)
        mb_cache_entry_release(ce);
    brelse(new_bh);
    // base is either the buffer's own memory or a private image; only the image is freed. It is
    // null after a failed allocation, which kfree accepts.
    if (!(bs->bh && s->base == bs->bh->b_addr))
        kfree(s->base);
    return err;
bad:
    bad_block(ino, "ext3_xattr_block_set", EXT3_I(ino)->i_file_acl);
    goto cleanup;
}

// Setting.

extern "C" int ext3_xattr_set_handle(journal_handle *h, inode *ino, int index, const char *name, const void *value,
                                     size_t value_len, int flags) {
    xattr_info i = {index, name, value, value_len};
    xattr_ibody_find is = {};
    xattr_block_find bs = {};
    // Both start as not found, because the find functions leave this untouched when there is no
    // place to search.
    is.s.not_found = -ENODATA;
    bs.s.not_found = -ENODATA;
    ext3_inode_mem *ei = EXT3_I(ino);
    if (!name)
        return -EINVAL;
    // An entry keeps its name length in one byte.
    if (strlen(name) > 255)
        return -ERANGE;
    __down_write(&ei->xattr_sem);
    int err = ext3_get_inode_loc(ino, &is.iloc);
    if (err)
        goto cleanup;
    err = __ext3_journal_get_write_access("ext3_xattr_set_handle", h, is.iloc.bh);
    if (err)
        goto cleanup;
    // The record of a new inode still holds whatever was on disk. It has to be cleared before
    // ibody_find looks into it, and the bit is dropped so that this happens once.
    if (ei->i_state & EXT3_STATE_NEW) {
        memset(ext3_raw_inode(&is.iloc), 0, EXT3_SB(ino->i_sb)->s_inode_size);
        ei->i_state &= ~EXT3_STATE_NEW;
    }
    err = ibody_find(ino, &i, &is);
    // The block is read only when the inode's area lacks the name, so bs may still be empty
    // further down.
    if (!err && is.s.not_found)
        err = block_find(ino, &i, &bs);
    if (err)
        goto cleanup;
    if (is.s.not_found && bs.s.not_found) {
        err = -ENODATA;
        if (flags & XATTR_REPLACE)
            goto cleanup;
        // Removing a name that does not exist succeeds, unless XATTR_REPLACE asked for it to be
        // there.
        err = 0;
        if (!value)
            goto cleanup;
    } else if (flags & XATTR_CREATE) {
        err = -EEXIST;
        goto cleanup;
    }
    if (!value) {
        if (!is.s.not_found)
            err = ibody_set(ino, &i, &is);
        else if (!bs.s.not_found)
            err = block_set(h, ino, &i, &bs);
    } else {
        // The inode's area is preferred even if the name is in the block now, as reading it needs
        // no further block.
        err = ibody_set(ino, &i, &is);
        if (!err && !bs.s.not_found) {
            // The value now lives in the inode, so the block's copy is removed and the name exists
            // in one place only.
            i.value = nullptr;
            err = block_set(h, ino, &i, &bs);
        } else if (err == -ENOSPC) {
            // When the name was found in the inode the block was never looked up. Without this,
            // block_set would start an empty block and replace the one holding the inode's other
            // attributes.
            if (ei->i_file_acl && !bs.s.base) {
                err = block_find(ino, &i, &bs);
                if (err)
                    goto cleanup;
            }
            err = block_set(h, ino, &i, &bs);
            // The old value leaves the inode only once the block has the new one, so an error in
            // block_set keeps it readable.
            if (!err && !is.s.not_found) {
                i.value = nullptr;
                err = ibody_set(ino, &i, &is);
            }
        }
    }
    if (!err) {
        update_super_block(h, ino->i_sb);
        ino->i_ctime = {(s32)get_seconds(), 0};
        // ibody_set changed the raw record in its buffer and block_set only the i_file_acl in
        // memory; this call brings both into the stored inode.
        err = ext3_do_update_inode(h, ino, &is.iloc); // takes the location's reference
        is.iloc.bh = nullptr;
        if (ext3_inode_sync(ino))
            h->h_flags |= H_SYNC;
    }
cleanup:
    brelse(is.iloc.bh);
    brelse(bs.bh);
    __up_write(&ei->xattr_sem);
    return err;
}
EXPORT_KSYM(ext3_xattr_set_handle);

extern "C" int ext3_xattr_set(inode *ino, int index, const char *name, const void *value, size_t value_len,
                              int flags) {
    int retries = 0, err;
    for (;;) {
        journal_handle *h = ext3_journal_start_sb(ino->i_sb, EXT3_XATTR_SET_CREDITS);
        if (IS_ERR(h))
            return (int)PTR_ERR(h);
        err = ext3_xattr_set_handle(h, ino, index, name, value, value_len, flags);
        // The handle is stopped before a retry is considered, and each round starts a new one. An
        // error from the set wins over one from the stop.
        int stop = ext3_handle_stop("ext3_xattr_set", h);
        if (err == -ENOSPC && ext3_alloc_retry_check(ino->i_sb, &retries))
            continue;
        return err ? err : stop;
    }
}
EXPORT_KSYM(ext3_xattr_set);

// Getting.

static int copy_value(ext3_xattr_entry *e, void *base, void *buffer, size_t size) {
    size_t len = le32_to_cpu(e->e_value_size);
    // Without a buffer only the length is returned, so a caller can ask for the size first.
    if (buffer) {
        if (len > size)
            return -ERANGE;
        memcpy(buffer, (char *)base + le16_to_cpu(e->e_value_offs), len);
    }
    return (int)len;
}

static int ibody_get(inode *ino, int index, const char *name, void *buffer, size_t size) {
    if (!(EXT3_I(ino)->i_state & EXT3_STATE_XATTR))
        return -ENODATA;
    ext3_inode_location iloc;
    int err = ext3_get_inode_loc(ino, &iloc);
    if (err)
        return err;
    ext3_disk_inode *raw = ext3_raw_inode(&iloc);
    ext3_xattr_entry *first = (ext3_xattr_entry *)(inode_magic(ino, raw) + 1), *e = first;
    void *end = (u8 *)raw + EXT3_SB(ino->i_sb)->s_inode_size;
    // Checked on each read, because the state bit only says that the area has the magic, not that
    // its offsets are in range.
    err = check_list(first, first, end);
    if (!err)
        err = entry_search(&e, index, name, false);
    if (!err)
        err = copy_value(e, first, buffer, size);
    brelse(iloc.bh);
    return err;
}

static int block_get(inode *ino, int index, const char *name, void *buffer, size_t size) {
    super_block *sb = ino->i_sb;
    u32 block = EXT3_I(ino)->i_file_acl;
    if (!block)
        return -ENODATA;
    buffer_head *bh = sb_bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
    if (!bh)
        return -ENODATA;
    int err;
    if (check_block(bh)) {
        bad_block(ino, "ext3_xattr_block_get", block);
        err = -EIO;
    } else {
        // Blocks enter the cache when they are read as well, so those written before the volume
        // was mounted can be shared too.
        cache_add(sb, bh);
        ext3_xattr_entry *e = first_entry(bh->b_addr);
        err = entry_search(&e, index, name, true);
        if (!err)
            err = copy_value(e, bh->b_addr, buffer, size);
    }
    brelse(bh);
    return err;
}

extern "C" int ext3_xattr_value_get(inode *ino, int index, const char *name, void *buffer, size_t size) {
    if (name && strlen(name) > 255)
        return -ERANGE;
    ext3_inode_mem *ei = EXT3_I(ino);
    __down_read(&ei->xattr_sem);
    int err = ibody_get(ino, index, name, buffer, size);
    // Only a missing name leads on to the block; a damaged area or a buffer that is too small is
    // reported as it is.
    if (err == -ENODATA)
        err = block_get(ino, index, name, buffer, size);
    __up_read(&ei->xattr_sem);
    return err;
}
EXPORT_KSYM(ext3_xattr_value_get);

// Listing.

size_t ext3_xattr_list_name(char *list, size_t list_size, const char *prefix, const char *name, size_t name_len) {
    // The size needed is returned whether or not the name fits, and it counts the closing zero:
    // "user." and "foo" need 5 + 3 + 1 = 9 bytes.
    size_t plen = strlen(prefix), total = plen + name_len + 1;
    if (list && total <= list_size) {
        memcpy(list, prefix, plen);
        memcpy(list + plen, name, name_len);
        list[total - 1] = 0;
    }
    return total;
}

static const xattr_prefix_handler *handler_of(int index) {
    static const xattr_prefix_handler *const by_index[] = {
        nullptr, &ext3_xattr_user_handler, nullptr, nullptr, &ext3_xattr_trusted_handler,
    };
    // Indexes without a handler, here 2, 3 and everything above 4, give null and their names are
    // left out of lists.
    return index > 0 && index < (int)ARRAY_SIZE(by_index) ? by_index[index] : nullptr;
}

static long list_names(inode *ino, ext3_xattr_entry *e, char *buffer, size_t buffer_size) {
    size_t rest = buffer_size;
    for (; !last_entry(e); e = next_entry(e)) {
        const xattr_prefix_handler *handler = handler_of(e->e_name_index);
        if (!handler)
            continue;
        // A handler that returns 0 hides its name, since neither the buffer nor rest moves.
        size_t size = handler->list(ino, buffer, rest, e->e_name, e->e_name_len);
        if (buffer) {
            if (size > rest)
                return -ERANGE;
            buffer += size;
        }
        // Without a buffer rest may wrap below 0, and the final subtraction undoes it: from a size
        // of 0, names of 9 and 12 bytes still give 21.
        rest -= size;
    }
    return (long)(buffer_size - rest);
}

static long ibody_list(inode *ino, char *buffer, size_t size) {
    if (!(EXT3_I(ino)->i_state & EXT3_STATE_XATTR))
        return 0;
    ext3_inode_location iloc;
    int err = ext3_get_inode_loc(ino, &iloc);
    if (err)
        return err;
    ext3_disk_inode *raw = ext3_raw_inode(&iloc);
    ext3_xattr_entry *first = (ext3_xattr_entry *)(inode_magic(ino, raw) + 1);
    long ret = check_list(first, first, (u8 *)raw + EXT3_SB(ino->i_sb)->s_inode_size);
    if (!ret)
        ret = list_names(ino, first, buffer, size);
    brelse(iloc.bh);
    return ret;
}

static long block_list(inode *ino, char *buffer, size_t size) {
    super_block *sb = ino->i_sb;
    u32 block = EXT3_I(ino)->i_file_acl;
    if (!block)
        return 0;
    buffer_head *bh = sb_bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
    if (!bh)
        return -EIO;
    long ret;
    if (check_block(bh)) {
        bad_block(ino, "ext3_xattr_block_list", block);
        ret = -EIO;
    } else {
        cache_add(sb, bh);
        ret = list_names(ino, first_entry(bh->b_addr), buffer, size);
    }
    brelse(bh);
    return ret;
}

extern "C" ssize_t ext3_xattr_list_all(dentry *d, char *buffer, size_t size) {
    inode *ino = d->d_inode;
    ext3_inode_mem *ei = EXT3_I(ino);
    __down_read(&ei->xattr_sem);
    long ret = ibody_list(ino, buffer, size);
    if (ret >= 0) {
        // The block's names follow directly behind the inode's. Without a buffer there is nothing
        // to advance, and the two totals are just added.
        if (buffer) {
            buffer += ret;
            size -= (size_t)ret;
        }
        long more = block_list(ino, buffer, size);
        ret = more < 0 ? more : ret + more;
    }
    __up_read(&ei->xattr_sem);
    return ret;
}
EXPORT_KSYM(ext3_xattr_list_all);

// Deletion.

extern "C" void ext3_xattr_delete_inode(journal_handle *h, inode *ino) {
    super_block *sb = ino->i_sb;
    u32 block = EXT3_I(ino)->i_file_acl;
    if (!block)
        return;
    buffer_head *bh = sb_bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
    if (!bh) {
        ext3_report_error(sb, "ext3_xattr_delete_inode", "inode %lu: block %lu read error", ino->i_ino,
                          (unsigned long)block);
        return;
    }
    ext3_xattr_header *hd = block_header(bh);
    // Only the header is checked, because releasing the block never walks its entries.
    if (hd->h_magic != cpu_to_le32(EXT3_XATTR_MAGIC) || hd->h_blocks != cpu_to_le32(1)) {
        bad_block(ino, "ext3_xattr_delete_inode", block);
    } else {
        release_block(h, ino, bh);
        // Cleared so that the inode no longer names a block it has given up.
        EXT3_I(ino)->i_file_acl = 0;
    }
    brelse(bh);
}
EXPORT_KSYM(ext3_xattr_delete_inode);

// A null pointer ends the table, as it carries no count.
const xattr_prefix_handler *const ext3_xattr_handlers[] = {
    &ext3_xattr_user_handler,
    &ext3_xattr_trusted_handler,
    nullptr,
};
