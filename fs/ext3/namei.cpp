// ext3 names: the hashed index (descent, indexed lookup and insertion with
// leaf and index splits, conversion of a full one-block directory), finding,
// adding and deleting entries, and the directory inode operations.
#include <xumel/bio.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/xattr.h>

#include "ext3_internal.h"
#include "hash_internal.h"
#include "inode_store_internal.h"

// Index arrays.

static unsigned dx_get_limit(dx_index_entry *entries) { return le16_to_cpu(((dx_countlimit *)entries)->limit); }
static unsigned dx_get_count(dx_index_entry *entries) { return le16_to_cpu(((dx_countlimit *)entries)->count); }
static void dx_set_limit(dx_index_entry *entries, unsigned v) { ((dx_countlimit *)entries)->limit = cpu_to_le16((u16)v); }
static void dx_set_count(dx_index_entry *entries, unsigned v) { ((dx_countlimit *)entries)->count = cpu_to_le16((u16)v); }
static u32 dx_get_hash(dx_index_entry *e) { return le32_to_cpu(e->hash); }
static u32 dx_get_block(dx_index_entry *e) { return le32_to_cpu(e->block); }
static void dx_set_hash(dx_index_entry *e, u32 v) { e->hash = cpu_to_le32(v); }
static void dx_set_block(dx_index_entry *e, u32 v) { e->block = cpu_to_le32(v); }

static dx_root_info *dx_info(buffer_head *bh) { return (dx_root_info *)(bh->b_addr + 24); }
static unsigned dx_root_limit(inode *dir, unsigned infosize) {
    return (unsigned)(dir->i_sb->s_blocksize - 24 - infosize) / sizeof(dx_index_entry);
}
static unsigned dx_node_limit(inode *dir) { return (unsigned)(dir->i_sb->s_blocksize - 8) / sizeof(dx_index_entry); }

// Block nr of dir, read; a hole is an error here as much as a failed
// read: the caller would otherwise go on with no block and no error. A
// block found cached up to date through the inode or its single-indirect
// block is found in line; a read takes the call.
static __always_inline buffer_head *dir_block_read(journal_handle *handle, inode *dir, u32 nr, int *err,
                                                   const char *label) {
    buffer_head *bh = ext3_getblk_mapped(dir, nr, err);
    if (unlikely(bh && !buffer_uptodate(bh))) {
        brelse(bh);
        bh = ext3_file_block_read(handle, dir, nr, 0, err);
    }
    if (!bh && !*err) {
        ext3_report_error(dir->i_sb, label, "directory #%lu contains a hole at block %u", dir->i_ino, nr);
        *err = -EIO;
    }
    return bh;
}

extern "C" void dx_path_release(dx_path_step *frames) {
    brelse(frames[0].bh);
    brelse(frames[1].bh);
    frames[0].bh = frames[1].bh = nullptr;
}
EXPORT_KSYM(dx_path_release);

// dx_probe in line, for the lookup and the addition of a name.
static __always_inline dx_path_step *probe(const hashed_name *name, inode *dir, dir_hash_request *hinfo,
                                           dx_path_step *frames, int *err) {
    super_block *sb = dir->i_sb;
    dx_path_step *frame = frames;
    frames[0].bh = frames[1].bh = nullptr;
    buffer_head *bh = dir_block_read(nullptr, dir, 0, err, "dx_probe");
    if (!bh)
        return nullptr;
    dx_root_info *info = dx_info(bh);
    *err = ERR_BAD_DX_DIR;
    unsigned levels;
    dx_index_entry *entries;
    if (info->hash_version > DX_HASH_TEA) {
        ext3_report_warning(sb, "dx_probe", "Unrecognised inode hash code %d", info->hash_version);
        brelse(bh);
        goto fail;
    }
    hinfo->hash_version = info->hash_version + EXT3_SB(sb)->s_hash_unsigned;
    hinfo->seed = EXT3_SB(sb)->s_hash_seed;
    if (name)
        ext3_name_hash_in_line((const char *)name->name, (int)name->len, hinfo);
    if (info->unused_flags & 1) {
        ext3_report_warning(sb, "dx_probe", "Unimplemented inode hash flags: %#06x", info->unused_flags);
        brelse(bh);
        goto fail;
    }
    levels = info->indirect_levels;
    if (levels > 1) {
        ext3_report_warning(sb, "dx_probe", "Unimplemented inode hash depth: %#06x", levels);
        brelse(bh);
        goto fail;
    }
    entries = (dx_index_entry *)((char *)info + info->info_length);
    if ((char *)entries + 4 > bh->b_addr + sb->s_blocksize ||
        dx_get_limit(entries) != dx_root_limit(dir, info->info_length)) {
        ext3_report_warning(sb, "dx_probe", "dx entry: limit != root limit");
        brelse(bh);
        goto fail;
    }
    for (;;) {
        unsigned count = dx_get_count(entries);
        if (!count || count > dx_get_limit(entries)) {
            ext3_report_warning(sb, "dx_probe", "dx entry: no count or count > limit");
            brelse(bh);
            goto fail2;
        }
        // The last entry whose hash is at most the name's, the first's
        // counting as below all: it lies in [at, at + n), which halves.
        dx_index_entry *at = entries;
        const u32 hash = hinfo->hash;
        for (unsigned n = count; n > 1;) {
            unsigned half = n / 2;
            if (dx_get_hash(at + half) <= hash)
                at += half;
            n -= half;
        }
        frame->bh = bh;
        frame->entries = entries;
        frame->at = at;
        if (!levels--) {
            *err = 0;
            return frame;
        }
        bh = dir_block_read(nullptr, dir, dx_get_block(at), err, "dx_probe");
        if (!bh)
            goto fail2;
        entries = (dx_index_entry *)(bh->b_addr + 8);
        if (dx_get_limit(entries) != dx_node_limit(dir)) {
            ext3_report_warning(sb, "dx_probe", "dx entry: limit != node limit");
            brelse(bh);
            *err = ERR_BAD_DX_DIR;
            goto fail2;
        }
        frame++;
        frame->bh = nullptr;
    }
fail2:
    while (frame >= frames) {
        brelse(frame->bh);
        frame->bh = nullptr;
        frame--;
    }
fail:
    if (*err == ERR_BAD_DX_DIR)
        ext3_report_warning(sb, "dx_probe", "Corrupt dir inode %ld, running e2fsck is recommended.", (long)dir->i_ino);
    return nullptr;
}

extern "C" dx_path_step *dx_probe(const hashed_name *name, inode *dir, dir_hash_request *hinfo,
                                  dx_path_step *frames, int *err) {
    return probe(name, dir, hinfo, frames, err);
}
EXPORT_KSYM(dx_probe);

extern "C" int dx_next_leaf(inode *dir, u32 hash, dx_path_step *frame, dx_path_step *frames, u32 *start_hash) {
    dx_path_step *p = frame;
    int num_frames = 0;
    for (;;) {
        if (++(p->at) < p->entries + dx_get_count(p->entries))
            break;
        if (p == frames)
            return 0;
        num_frames++;
        p--;
    }
    u32 bhash = dx_get_hash(p->at);
    if (start_hash)
        *start_hash = bhash;
    if (!(hash & 1) && (bhash & ~1u) != hash)
        return 0;
    while (num_frames--) {
        int err;
        buffer_head *bh = dir_block_read(nullptr, dir, dx_get_block(p->at), &err, "dx_next_leaf");
        if (!bh)
            return err;
        p++;
        brelse(p->bh);
        p->bh = bh;
        p->at = p->entries = (dx_index_entry *)(bh->b_addr + 8);
    }
    return 1;
}
EXPORT_KSYM(dx_next_leaf);

// Finding names.

// A name sought through whole blocks, held apart from the dentry so
// that it stays in registers over the walk. Names of one directory often
// share their start: the last byte is compared before the rest.
// last_at is the last byte's offset in an entry; an empty name points it
// at the entry's name length, which is then 0 as last is.
// A name of five bytes or more has its first four compared as one word
// (head), then the bytes between it and the last.
typedef u32 __attribute__((may_alias)) dirent_word;
struct name_key {
    const unsigned char *name;
    unsigned len;
    unsigned char last;
    unsigned last_at;
    unsigned head_len; // 4, or 0 for a name of four bytes or fewer
    u32 head;
    explicit name_key(const hashed_name *n)
        : name(n->name), len(n->len), last(n->len ? n->name[n->len - 1] : 0),
          last_at(n->len ? offsetof(ext3_dirent, name) + n->len - 1 : offsetof(ext3_dirent, name_len)),
          head_len(n->len >= 5 ? 4 : 0), head(n->len >= 5 ? get_unaligned_be32(n->name) : 0) {}
};
// The names' first n bytes equal. Names in one directory differ soon
// after their start: a byte loop in line ends before a call to memcmp
// would have begun.
static inline bool name_bytes_equal(const unsigned char *a, const char *b, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        if (a[i] != (unsigned char)b[i])
            return false;
    return true;
}
static inline bool key_matches(const name_key &k, const ext3_dirent *de) {
    return de->name_len == k.len && de->inode &&
           (!k.len || ((unsigned char)de->name[k.len - 1] == k.last && name_bytes_equal(k.name, de->name, k.len - 1)));
}
static inline bool entry_matches(const hashed_name *name, ext3_dirent *de) { return key_matches(name_key(name), de); }

// An entry's little-endian fields in one byte-reversed load each: the
// compiler, which would keep the raw word for the tests, is not given it.
// The memory operand names the entry's first 8 bytes, read by both.
static inline u32 dirent_rec_len_raw(const ext3_dirent *de) {
    u32 v;
    __asm__("lhbrx %0,%1,%2" : "=r"(v) : "b"(de), "r"(offsetof(ext3_dirent, rec_len)), "m"(*(const u8(*)[8])de));
    return v;
}
static inline u32 dirent_inode(const ext3_dirent *de) {
    u32 v;
    __asm__("lwbrx %0,0,%1" : "=r"(v) : "r"(de), "m"(*(const u8(*)[8])de));
    return v;
}

// An entry's fields decoded once for the walk. The record length is
// taken as stored: a block is at most a page, so 0xFFFF, which reads as
// 65536 in a 64 KiB block, is unsound here either way (not a multiple of
// 4, and past the block), and ext3_dirent_check reports it decoded.
static_assert(PAGE_SIZE < EXT3_MAX_REC_LEN, "a block holds no 64 KiB record");
struct dirent_view {
    unsigned rlen;
    u32 ino;
    unsigned name_len;
    explicit dirent_view(const ext3_dirent *de)
        : rlen(dirent_rec_len_raw(de)), ino(dirent_inode(de)), name_len(de->name_len) {}
};

// A walk of one directory block: what ext3_dirent_check tests, inline,
// with the reporting check called only for an entry that fails.
struct block_walk {
    const char *base, *end;
    u32 inodes; // the volume's inode count
    block_walk(buffer_head *bh, super_block *sb)
        : base(bh->b_addr), end(bh->b_addr + sb->s_blocksize),
          inodes(le32_to_cpu(EXT3_SB(sb)->s_es->s_inodes_count)) {}
    // The entry's end is the next entry's start, which the walk makes anyway.
    bool sound(const ext3_dirent *de, const dirent_view &v) const {
        return sound_within(v) && (const char *)de + v.rlen <= end;
    }
    // All but the entry's end, which a walk may test at its stop.
    bool sound_within(const dirent_view &v) const {
        return v.rlen >= EXT3_DIR_REC_LEN(1) && !(v.rlen & 3) && v.rlen >= (unsigned)EXT3_DIR_REC_LEN(v.name_len) &&
               v.ino <= inodes;
    }
};
// The entry of a block whose end lies past the block's, found by a walk
// from the start whose entries before it ended inside it.
static __noinline ext3_dirent *dirent_across_end(buffer_head *bh, const block_walk &w) {
    const char *at = w.base;
    for (;;) {
        unsigned rlen = dirent_rec_len_raw((const ext3_dirent *)at);
        if (!rlen || at + rlen > w.end)
            return (ext3_dirent *)at;
        at += rlen;
    }
}

// The name of an entry as long as the key, but for its last byte: a sound
// entry lies at a multiple of 4 in its block, so its name's first word is
// aligned.
static __always_inline bool key_rest_matches(const name_key &k, const ext3_dirent *de) {
    if (k.head_len && *(const dirent_word *)de->name != k.head)
        return false;
    return name_bytes_equal(k.name + k.head_len, de->name + k.head_len, k.len ? k.len - 1 - k.head_len : 0);
}
// key_matches on the decoded fields of a sound entry: its name length
// first, which keeps the last byte's load inside the entry. The inode is
// tested last, for a name that matches: an entry with another name is
// told apart by its bytes alone.
static inline bool key_matches(const name_key &k, const ext3_dirent *de, const dirent_view &v) {
    return v.name_len == k.len && ((const unsigned char *)de)[k.last_at] == k.last && key_rest_matches(k, de) && v.ino;
}
// The same where the entry has room for the key's record inside the
// block: the last byte, which tells most names of one length apart,
// first.
static inline bool key_matches_last_first(const name_key &k, const ext3_dirent *de, const dirent_view &v) {
    if (likely(((const unsigned char *)de)[k.last_at] != k.last))
        return false;
    return v.name_len == k.len && key_rest_matches(k, de) && v.ino;
}

// The entry naming name in bh (the directory's block nr), 1; 0 none; -1
// a bad entry stopped the walk.
static int search_dirblock(buffer_head *bh, inode *dir, const hashed_name *name, unsigned long offset,
                           ext3_dirent **res_dir, const char *label) {
    char *limit = bh->b_addr + dir->i_sb->s_blocksize;
    ext3_dirent *de = (ext3_dirent *)bh->b_addr;
    while ((char *)de + name->len <= limit) {
        if ((char *)de + EXT3_DIR_REC_LEN(name->len) <= limit && entry_matches(name, de)) {
            if (!ext3_dirent_check(label, dir, de, bh, offset))
                return -1;
            *res_dir = de;
            return 1;
        }
        unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
        if (!rlen)
            return -1;
        offset += rlen;
        de = (ext3_dirent *)((char *)de + rlen);
    }
    return 0;
}

static bool is_dot_or_dotdot(const hashed_name *n) {
    return (n->len == 1 && n->name[0] == '.') || (n->len == 2 && n->name[0] == '.' && n->name[1] == '.');
}

// A bad entry the indexed search met in block nr of dir: reported, the
// block released. Called with its values, so that the search builds no
// record of them for it.
static __noinline __cold void dx_find_bad_entry(inode *dir, buffer_head *bh, u32 block, ext3_dirent *de, int *err) {
    unsigned long off = ((unsigned long)block << dir->i_sb->s_blocksize_bits) + ((char *)de - bh->b_addr);
    ext3_dirent_check("ext3_dx_find_entry", dir, de, bh, off);
    brelse(bh);
    *err = ERR_BAD_DX_DIR;
}

extern "C" buffer_head *ext3_dx_find_entry(inode *dir, const hashed_name *name, ext3_dirent **res_dir, int *err) {
    super_block *sb = dir->i_sb;
    const name_key key(name);
    dx_path_step frames[2], *frame;
    dir_hash_request hinfo = {};
    bool dots = is_dot_or_dotdot(name);
    if (dots) {
        // Only block 0 holds them; no descent.
        frames[0].bh = frames[1].bh = nullptr;
        frame = frames;
        frame->entries = nullptr;
        frame->at = nullptr;
        frames[0].bh = nullptr;
    } else {
        frame = probe(name, dir, &hinfo, frames, err);
        if (!frame)
            return nullptr;
    }
    for (;;) {
        u32 block = dots ? 0 : dx_get_block(frame->at);
        buffer_head *bh = dir_block_read(nullptr, dir, block, err, "ext3_dx_find_entry");
        if (!bh)
            goto out;
        const block_walk w(bh, sb);
        const char *top = w.end - EXT3_DIR_REC_LEN(0);
        // An entry the walk goes on past ends below top, inside the block:
        // only the one it finds, or the last, has its end compared with the
        // block's.
        auto bad = [=](ext3_dirent *de) { dx_find_bad_entry(dir, bh, block, de, err); };
        const char *at = bh->b_addr;
        while (at < top) {
            ext3_dirent *de = (ext3_dirent *)at;
            const dirent_view v(de);
            if (unlikely(!w.sound_within(v))) {
                bad(de);
                goto out;
            }
            if (unlikely(key_matches(key, de, v))) {
                if (v.rlen > (unsigned)(w.end - at)) {
                    bad(de);
                    goto out;
                }
                *res_dir = de;
                if (!dots)
                    dx_path_release(frames);
                *err = 0;
                return bh;
            }
            at += v.rlen;
        }
        if (unlikely(at > w.end)) {
            bad(dirent_across_end(bh, w));
            goto out;
        }
        brelse(bh);
        if (dots) {
            *err = -ENOENT;
            return nullptr;
        }
        // Under the root alone, the next entry's hash tells without a
        // call whether the name's hashes go on into the next leaf.
        int r;
        dx_index_entry *next = frame->at + 1;
        if (frame == frames && (next >= frame->entries + dx_get_count(frame->entries) ||
                                (!(hinfo.hash & 1) && (dx_get_hash(next) & ~1u) != hinfo.hash)))
            r = 0;
        else
            r = dx_next_leaf(dir, hinfo.hash, frame, frames, nullptr);
        if (r < 0) {
            ext3_report_warning(sb, "ext3_dx_find_entry", "error reading index page in directory #%lu", dir->i_ino);
            *err = r;
            goto out;
        }
        if (!r) {
            *err = -ENOENT;
            goto out;
        }
    }
out:
    if (!dots)
        dx_path_release(frames);
    return nullptr;
}
EXPORT_KSYM(ext3_dx_find_entry);

#define NAMEI_RA_SIZE 8

// ext3_find_entry's search of the blocks in order, from the one the last
// search stopped at, with read-ahead: a frame of its own for its ring.
static __noinline buffer_head *find_entry_linear(inode *dir, const hashed_name *name, ext3_dirent **res_dir) {
    super_block *sb = dir->i_sb;
    buffer_head *bh_use[NAMEI_RA_SIZE];
    buffer_head *ret = nullptr;
    int ra_max = 0, ra_ptr = 0;
    u32 nblocks = (u32)(dir->i_size >> sb->s_blocksize_bits);
    u32 start = EXT3_I(dir)->i_dir_start_lookup;
    if (start >= nblocks)
        start = 0;
    u32 block = start;
restart:
    do {
        if (ra_ptr >= ra_max) {
            // Refill the read-ahead ring from block on.
            ra_ptr = 0;
            u32 b = block;
            for (ra_max = 0; ra_max < NAMEI_RA_SIZE; ra_max++) {
                if (b >= nblocks || (ra_max && b == start))
                    break;
                int err;
                buffer_head *bh = ext3_getblk(nullptr, dir, b++, 0, &err);
                bh_use[ra_max] = bh;
                if (bh)
                    ll_rw_block(IOF_META, 1, &bh);
            }
        }
        buffer_head *bh = bh_use[ra_ptr++];
        if (bh) {
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh)) {
                ext3_report_error(sb, "ext3_find_entry", "reading directory #%lu offset %lu", dir->i_ino,
                                  (unsigned long)block);
                brelse(bh);
            } else {
                int i = search_dirblock(bh, dir, name, (unsigned long)block << sb->s_blocksize_bits, res_dir,
                                        "ext3_find_entry");
                if (i == 1) {
                    EXT3_I(dir)->i_dir_start_lookup = block;
                    ret = bh;
                    goto cleanup;
                }
                brelse(bh);
                if (i < 0)
                    goto cleanup;
            }
        }
        if (++block >= nblocks)
            block = 0;
    } while (block != start);
    // The directory may have grown while it was searched.
    {
        u32 now = (u32)(dir->i_size >> sb->s_blocksize_bits);
        if (now > nblocks) {
            block = nblocks;
            start = 0;
            nblocks = now;
            goto restart;
        }
    }
cleanup:
    for (; ra_ptr < ra_max; ra_ptr++)
        brelse(bh_use[ra_ptr]);
    return ret;
}

extern "C" buffer_head *ext3_find_entry(inode *dir, const hashed_name *name, ext3_dirent **res_dir) {
    *res_dir = nullptr;
    if (name->len > EXT3_NAME_LEN)
        return nullptr;
    if (ext3_dir_indexed(dir)) {
        int err;
        buffer_head *bh = ext3_dx_find_entry(dir, name, res_dir, &err);
        if (bh || err != ERR_BAD_DX_DIR)
            return bh;
    }
    return find_entry_linear(dir, name, res_dir);
}
EXPORT_KSYM(ext3_find_entry);

// Lookup.

static bool inode_number_ok(super_block *sb, unsigned long ino) {
    ext3_volume *sbi = EXT3_SB(sb);
    return ino == EXT3_ROOT_INO || ino == EXT3_RESIZE_INO || ino == EXT3_JOURNAL_INO ||
           (ino >= (unsigned long)sbi->s_first_ino && ino <= le32_to_cpu(sbi->s_es->s_inodes_count));
}

// The inode a found entry names, loaded; an error pointer otherwise.
static inode *entry_inode(inode *dir, unsigned long ino, const char *label) {
    if (!inode_number_ok(dir->i_sb, ino)) {
        ext3_report_error(dir->i_sb, label, "bad inode number: %lu", ino);
        return (inode *)ERR_PTR(-EIO);
    }
    inode *in = ext3_inode_load(dir->i_sb, ino);
    if (IS_ERR(in) && PTR_ERR(in) == -ESTALE) {
        ext3_report_error(dir->i_sb, label, "deleted inode referenced: %lu", ino);
        return (inode *)ERR_PTR(-EIO);
    }
    return in;
}

extern "C" dentry *ext3_lookup(inode *dir, dentry *d, lookup_state *) {
    if (d->d_name.len > EXT3_NAME_LEN)
        return (dentry *)ERR_PTR(-ENAMETOOLONG);
    ext3_dirent *de;
    inode *in = nullptr;
    buffer_head *bh = ext3_find_entry(dir, &d->d_name, &de);
    if (bh) {
        unsigned long ino = le32_to_cpu(de->inode);
        brelse(bh);
        in = entry_inode(dir, ino, "ext3_lookup");
        if (IS_ERR(in))
            return (dentry *)in;
    }
    return d_splice_alias(in, d);
}
EXPORT_KSYM(ext3_lookup);

extern "C" dentry *ext3_get_parent(dentry *child) {
    static const unsigned char dotdot_name[] = "..";
    hashed_name dotdot = {0, 2, dotdot_name};
    inode *dir = child->d_inode;
    ext3_dirent *de;
    buffer_head *bh = ext3_find_entry(dir, &dotdot, &de);
    if (!bh)
        return (dentry *)ERR_PTR(-ENOENT);
    unsigned long ino = le32_to_cpu(de->inode);
    brelse(bh);
    inode *in = entry_inode(dir, ino, "ext3_get_parent");
    if (IS_ERR(in))
        return (dentry *)in;
    return d_obtain_alias(in);
}
EXPORT_KSYM(ext3_get_parent);

// Hash-order reading: the names of one leaf, then of the leaves that
// continue the last hash.

extern "C" int htree_dirblock_to_tree(file *dir_file, inode *dir, u32 block, dir_hash_request *hinfo, u32 start_hash,
                                      u32 start_minor_hash) {
    super_block *sb = dir->i_sb;
    int err, count = 0;
    buffer_head *bh = dir_block_read(nullptr, dir, block, &err, "htree_dirblock_to_tree");
    if (!bh)
        return err;
    char *top = bh->b_addr + sb->s_blocksize - EXT3_DIR_REC_LEN(0);
    for (ext3_dirent *de = (ext3_dirent *)bh->b_addr; (char *)de < top; de = ext3_next_entry(de)) {
        unsigned long off = ((unsigned long)block << sb->s_blocksize_bits) + ((char *)de - bh->b_addr);
        if (!ext3_dirent_check("htree_dirblock_to_tree", dir, de, bh, off)) {
            // On to the next block.
            dir_file->f_pos = (dir_file->f_pos | (loff_t)(sb->s_blocksize - 1)) + 1;
            brelse(bh);
            return count;
        }
        ext3_name_hash_in_line(de->name, de->name_len, hinfo);
        if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash))
            continue;
        if (!de->inode)
            continue;
        err = dir_name_tree_insert(dir_file, hinfo->hash, hinfo->minor_hash, de);
        if (err) {
            brelse(bh);
            return err;
        }
        count++;
    }
    brelse(bh);
    return count;
}
EXPORT_KSYM(htree_dirblock_to_tree);

extern "C" int dx_readdir_fill(file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash) {
    inode *dir = dir_file->f_path.dentry->d_inode;
    dir_hash_request hinfo = {};
    if (!(EXT3_I(dir)->i_flags & EXT3_INDEX_FL)) {
        ext3_default_hash(dir->i_sb, &hinfo);
        int count = htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
        *next_hash = ~0u;
        return count;
    }
    dx_path_step frames[2];
    int err;
    hinfo.hash = start_hash;
    hinfo.minor_hash = 0;
    dx_path_step *frame = dx_probe(nullptr, dir, &hinfo, frames, &err);
    if (!frame)
        return err;
    int count = 0;
    // "." and ".." first, with the lowest hashes.
    if (!start_hash && !start_minor_hash) {
        ext3_dirent *de = (ext3_dirent *)frames[0].bh->b_addr;
        if ((err = dir_name_tree_insert(dir_file, 0, 0, de)) != 0)
            goto out;
        count++;
    }
    if (start_hash < 2 || (start_hash == 2 && !start_minor_hash)) {
        ext3_dirent *de = ext3_next_entry((ext3_dirent *)frames[0].bh->b_addr);
        if ((err = dir_name_tree_insert(dir_file, 2, 0, de)) != 0)
            goto out;
        count++;
    }
    for (;;) {
        u32 block = dx_get_block(frame->at);
        int ret = htree_dirblock_to_tree(dir_file, dir, block, &hinfo, start_hash, start_minor_hash);
        if (ret < 0) {
            err = ret;
            goto out;
        }
        count += ret;
        u32 hashval = ~0u;
        ret = dx_next_leaf(dir, 1, frame, frames, &hashval);
        *next_hash = hashval;
        if (ret < 0) {
            err = ret;
            goto out;
        }
        if (!ret || (count && !(hashval & 1)))
            break;
    }
    dx_path_release(frames);
    return count;
out:
    dx_path_release(frames);
    return err;
}
EXPORT_KSYM(dx_readdir_fill);

// Adding entries.

static bool dir_index_feature(inode *dir) {
    return ext3_has_compat(EXT3_SB(dir->i_sb)->s_es, EXT3_FEATURE_COMPAT_DIR_INDEX);
}
// Without the feature, a changed directory loses its index flag.
static void update_dx_flag(inode *dir) {
    if (!dir_index_feature(dir))
        EXT3_I(dir)->i_flags &= ~EXT3_INDEX_FL;
}

extern "C" buffer_head *ext3_append(journal_handle *handle, inode *dir, u32 *block, int *err) {
    *block = (u32)(dir->i_size >> dir->i_sb->s_blocksize_bits);
    buffer_head *bh = ext3_file_block_read(handle, dir, *block, 1, err);
    if (!bh) {
        if (!*err)
            *err = -EIO;
        return nullptr;
    }
    dir->i_size += dir->i_sb->s_blocksize;
    EXT3_I(dir)->i_disksize = (u64)dir->i_size;
    *err = __ext3_journal_get_write_access("ext3_append", handle, bh);
    if (*err) {
        brelse(bh);
        return nullptr;
    }
    return bh;
}
EXPORT_KSYM(ext3_append);

extern "C" int add_dirent_to_buf(journal_handle *handle, dentry *d, inode *ino, ext3_dirent *de, buffer_head *bh) {
    inode *dir = d->d_parent->d_inode;
    super_block *sb = dir->i_sb;
    const hashed_name *name = &d->d_name;
    unsigned reclen = EXT3_DIR_REC_LEN(name->len);
    if (!de) {
        const block_walk w(bh, sb);
        const name_key key(name);
        // An entry at or below top has the new record's room, so the key's
        // last byte lies inside the block.
        const char *top = w.end - reclen;
        // Each entry's need made once, for its checks and its room. An
        // entry that ends at or below top ends inside the block: only the
        // one the walk stops at has its end compared with the block's.
        const char *at = bh->b_addr;
        for (;;) {
            de = (ext3_dirent *)at;
            const dirent_view v(de);
            const unsigned need = EXT3_DIR_REC_LEN(v.name_len);
            if (unlikely(v.rlen < EXT3_DIR_REC_LEN(1) || (v.rlen & 3) || v.rlen < need || v.ino > w.inodes))
                goto bad;
            if (unlikely(key_matches_last_first(key, de, v))) {
                if (v.rlen > (unsigned)(w.end - at))
                    goto bad;
                brelse(bh);
                return -EEXIST;
            }
            if (v.rlen - (v.ino ? need : 0) >= reclen) {
                if (unlikely(v.rlen > (unsigned)(w.end - at)))
                    goto bad;
                break;
            }
            at += v.rlen;
            if (at > top) {
                if (unlikely(at > w.end)) {
                    de = dirent_across_end(bh, w);
                    goto bad;
                }
                return -ENOSPC;
            }
        }
        if (false) {
        bad:
            // The check reports what the tests above found.
            ext3_dirent_check("ext3_add_entry", dir, de, bh, (unsigned long)((char *)de - w.base));
            brelse(bh);
            return -EIO;
        }
    }
    // The entry written in one hold of the block's state lock with its
    // write access and dirtying (ext3_journal_change); an access refused
    // leaves the block as it was.
    bool written = false;
    int err = ext3_journal_change("add_dirent_to_buf", handle, bh, [&]() __attribute__((always_inline)) {
        unsigned nlen = EXT3_DIR_REC_LEN(de->name_len), rlen = ext3_rec_len_from_disk(de->rec_len);
        ext3_dirent *at = de;
        if (at->inode) {
            // Both lengths lie inside a block, which is at most a page:
            // stored as they are.
            ext3_dirent *de1 = (ext3_dirent *)((char *)at + nlen);
            de1->rec_len = cpu_to_le16((u16)(rlen - nlen));
            at->rec_len = cpu_to_le16((u16)nlen);
            at = de1;
        }
        at->file_type = 0;
        if (ino) {
            at->inode = cpu_to_le32((u32)ino->i_ino);
            at->file_type = ext3_dirent_type_of_mode(sb, ino->i_mode);
        } else {
            at->inode = 0;
        }
        at->name_len = (u8)name->len;
        memcpy(at->name, name->name, name->len);
        return written = true;
    });
    if (err) {
        ext3_report_errno(sb, "add_dirent_to_buf", err);
        if (!written) {
            brelse(bh);
            return err;
        }
    }
    dir->i_mtime = dir->i_ctime = ext3_now_seconds();
    update_dx_flag(dir);
    dir->i_version++;
    ext3_log_inode_in_line(handle, dir);
    brelse(bh);
    return 0;
}
EXPORT_KSYM(add_dirent_to_buf);

extern "C" void dx_index_insert(dx_path_step *frame, u32 hash, u32 block) {
    dx_index_entry *entries = frame->entries, *old = frame->at, *nw = old + 1;
    unsigned count = dx_get_count(entries);
    BUG_ON(count >= dx_get_limit(entries));
    BUG_ON(old >= entries + count);
    memmove(nw + 1, nw, (char *)(entries + count) - (char *)nw);
    dx_set_hash(nw, hash);
    dx_set_block(nw, block);
    dx_set_count(entries, count + 1);
}
EXPORT_KSYM(dx_index_insert);

// A leaf entry's hash and place, kept at the tail of the new block while
// a leaf is split.
struct dx_map_entry {
    u32 hash;
    u16 offs;
    u16 size; // record length as stored
};

static int dx_make_map(ext3_dirent *de, unsigned size, dir_hash_request *hinfo, dx_map_entry *map_tail) {
    char *base = (char *)de;
    int count = 0;
    dir_hash_request h = *hinfo;
    while ((char *)de < base + size) {
        if (de->name_len && de->inode) {
            ext3_name_hash_in_line(de->name, de->name_len, &h);
            map_tail--;
            map_tail->hash = h.hash;
            map_tail->offs = (u16)((char *)de - base);
            map_tail->size = le16_to_cpu(de->rec_len);
            count++;
            cond_resched();
        }
        de = ext3_next_entry(de);
    }
    return count;
}

// Comb sort, then bubble passes until nothing moves: in place.
static void dx_comb_sort_map(dx_map_entry *map, int count) {
    dx_map_entry *top = map + count - 1;
    while (count > 2) {
        count = count * 10 / 13;
        if (count == 9 || count == 10)
            count = 11;
        for (dx_map_entry *p = top, *q = p - count; q >= map; p--, q--)
            if (p->hash < q->hash) {
                dx_map_entry t = *p;
                *p = *q;
                *q = t;
            }
    }
    bool more;
    do {
        more = false;
        for (dx_map_entry *q = top; q-- > map;) {
            if (q[1].hash >= q[0].hash)
                continue;
            dx_map_entry t = q[1];
            q[1] = q[0];
            q[0] = t;
            more = true;
        }
    } while (more);
}

// Merges the runs of width entries of src into runs of twice that in dst,
// the first run's entry first among equal hashes.
static void dx_merge_runs(const dx_map_entry *src, dx_map_entry *dst, int count, int width) {
    const dx_map_entry *end = src + count;
    for (const dx_map_entry *a = src; a < end; a += 2 * width) {
        const dx_map_entry *ae = end - a > width ? a + width : end;
        const dx_map_entry *b = ae, *be = end - ae > width ? ae + width : end;
        dx_map_entry *o = dst + (a - src);
        const dx_map_entry *p = a;
        if (b < be) {
            u32 hp = p->hash, hb = b->hash;
            for (;;) {
                if (hb < hp) {
                    *o++ = *b++;
                    if (b == be)
                        break;
                    hb = b->hash;
                } else {
                    *o++ = *p++;
                    if (p == ae)
                        break;
                    hp = p->hash;
                }
            }
        }
        while (p < ae)
            *o++ = *p++;
        while (b < be)
            *o++ = *b++;
    }
}

// Sorts the map by hash. With room for a second map before it in spare,
// runs sorted in place are merged into that room and back, a pair of passes
// at a time, so that the map ends where it began: runs of eight where runs
// of four would leave a last pass that only copies. Else comb sort.
static void dx_sort_map(dx_map_entry *map, int count, char *spare) {
    if (count < 2)
        return;
    if ((unsigned long)((char *)map - spare) < (unsigned long)count * sizeof(*map)) {
        dx_comb_sort_map(map, count);
        return;
    }
    dx_map_entry *tmp = map - count;
    int passes = 0;
    for (int w = 4; w < count; w *= 2)
        passes++;
    int width = passes & 1 ? 8 : 4;
    for (dx_map_entry *run = map; run < map + count; run += width) {
        dx_map_entry *run_end = map + count - run > width ? run + width : map + count;
        for (dx_map_entry *p = run + 1; p < run_end; p++) {
            dx_map_entry e = *p, *q = p;
            for (; q > run && q[-1].hash > e.hash; q--)
                *q = q[-1];
            *q = e;
        }
    }
    for (; width < count; width *= 4) {
        dx_merge_runs(map, tmp, count, width);
        dx_merge_runs(tmp, map, count, 2 * width);
    }
}

static ext3_dirent *dx_move_dirents(char *from, char *to, dx_map_entry *map, int count) {
    unsigned rec_len = 0;
    while (count--) {
        ext3_dirent *de = (ext3_dirent *)(from + map->offs);
        rec_len = EXT3_DIR_REC_LEN(de->name_len);
        memcpy(to, de, rec_len);
        ((ext3_dirent *)to)->rec_len = ext3_rec_len_to_disk(rec_len);
        de->inode = 0;
        map++;
        to += rec_len;
    }
    return (ext3_dirent *)(to - rec_len);
}

static ext3_dirent *dx_pack_dirents(char *base, unsigned size) {
    ext3_dirent *de = (ext3_dirent *)base, *prev = de, *to = de;
    while ((char *)de < base + size) {
        ext3_dirent *next = ext3_next_entry(de);
        if (de->inode && de->name_len) {
            unsigned rec_len = EXT3_DIR_REC_LEN(de->name_len);
            if (de > to)
                memmove(to, de, rec_len);
            to->rec_len = ext3_rec_len_to_disk(rec_len);
            prev = to;
            to = (ext3_dirent *)((char *)to + rec_len);
        }
        de = next;
    }
    return prev;
}

extern "C" ext3_dirent *do_split(journal_handle *handle, inode *dir, buffer_head **bh, dx_path_step *frame,
                                 dir_hash_request *hinfo, int *error) {
    super_block *sb = dir->i_sb;
    unsigned blocksize = (unsigned)sb->s_blocksize;
    u32 newblock;
    int err;
    buffer_head *bh2 = ext3_append(handle, dir, &newblock, &err);
    if (!bh2) {
        brelse(*bh);
        *bh = nullptr;
        *error = err;
        return nullptr;
    }
    if ((err = __ext3_journal_get_write_access("do_split", handle, *bh)) ||
        (err = __ext3_journal_get_write_access("do_split", handle, frame->bh)))
        goto journal_error;
    {
        char *data1 = (*bh)->b_addr, *data2 = bh2->b_addr;
        dx_map_entry *map = (dx_map_entry *)(data2 + blocksize);
        int count = dx_make_map((ext3_dirent *)data1, blocksize, hinfo, map);
        map -= count;
        dx_sort_map(map, count, data2);
        unsigned size = 0;
        int move = 0;
        for (int i = count - 1; i >= 0; i--) {
            if (size + map[i].size / 2 > blocksize / 2)
                break;
            size += map[i].size;
            move++;
        }
        int split = count - move;
        u32 hash2 = map[split].hash;
        u32 continued = split > 0 && hash2 == map[split - 1].hash;
        ext3_dirent *de2 = dx_move_dirents(data1, data2, map + split, move);
        ext3_dirent *de = dx_pack_dirents(data1, blocksize);
        de->rec_len = ext3_rec_len_to_disk((unsigned)(data1 + blocksize - (char *)de));
        de2->rec_len = ext3_rec_len_to_disk((unsigned)(data2 + blocksize - (char *)de2));
        if (hinfo->hash >= hash2) {
            buffer_head *t = *bh;
            *bh = bh2;
            bh2 = t;
            de = de2;
        }
        dx_index_insert(frame, hash2 + continued, newblock);
        if ((err = __ext3_journal_dirty_metadata("do_split", handle, bh2)) ||
            (err = __ext3_journal_dirty_metadata("do_split", handle, frame->bh)))
            goto journal_error;
        brelse(bh2);
        return de;
    }
journal_error:
    brelse(*bh);
    brelse(bh2);
    *bh = nullptr;
    ext3_report_errno(sb, "do_split", err);
    *error = err;
    return nullptr;
}
EXPORT_KSYM(do_split);

extern "C" int make_indexed_dir(journal_handle *handle, dentry *d, inode *ino, buffer_head *bh) {
    inode *dir = d->d_parent->d_inode;
    super_block *sb = dir->i_sb;
    unsigned blocksize = (unsigned)sb->s_blocksize;
    int retval = __ext3_journal_get_write_access("make_indexed_dir", handle, bh);
    if (retval) {
        ext3_report_errno(sb, "make_indexed_dir", retval);
        brelse(bh);
        return retval;
    }
    char *root = bh->b_addr;
    ext3_dirent *dotdot = (ext3_dirent *)(root + 12);
    char *de = (char *)dotdot + ext3_rec_len_from_disk(dotdot->rec_len);
    if (de >= root + blocksize) {
        ext3_report_error(sb, "make_indexed_dir", "invalid rec_len for '..' in inode %lu", dir->i_ino);
        brelse(bh);
        return -EIO;
    }
    unsigned len = (unsigned)(root + blocksize - de);
    u32 block;
    buffer_head *bh2 = ext3_append(handle, dir, &block, &retval);
    if (!bh2) {
        brelse(bh);
        return retval;
    }
    EXT3_I(dir)->i_flags |= EXT3_INDEX_FL;
    char *data1 = bh2->b_addr;
    memcpy(data1, de, len);
    ext3_dirent *last = (ext3_dirent *)data1, *next;
    while ((char *)(next = ext3_next_entry(last)) < data1 + len)
        last = next;
    last->rec_len = ext3_rec_len_to_disk((unsigned)(data1 + blocksize - (char *)last));
    // Block 0 becomes the root: "." and "..", the header and one entry.
    dotdot->rec_len = ext3_rec_len_to_disk(blocksize - 12);
    dx_root_info *info = dx_info(bh);
    memset(info, 0, sizeof(*info));
    info->info_length = sizeof(*info);
    info->hash_version = (u8)EXT3_SB(sb)->s_def_hash_version;
    dx_index_entry *entries = (dx_index_entry *)((char *)info + sizeof(*info));
    dx_set_block(entries, 1);
    dx_set_count(entries, 1);
    dx_set_limit(entries, dx_root_limit(dir, sizeof(*info)));
    dir_hash_request hinfo = {};
    hinfo.hash_version = info->hash_version;
    if (hinfo.hash_version <= DX_HASH_TEA)
        hinfo.hash_version += EXT3_SB(sb)->s_hash_unsigned;
    hinfo.seed = EXT3_SB(sb)->s_hash_seed;
    ext3_name_hash((const char *)d->d_name.name, (int)d->d_name.len, &hinfo);
    dx_path_step frames[2];
    frames[0].entries = entries;
    frames[0].at = entries;
    frames[0].bh = bh;
    frames[1].bh = nullptr;
    bh = bh2;
    __ext3_journal_dirty_metadata("make_indexed_dir", handle, frames[0].bh);
    __ext3_journal_dirty_metadata("make_indexed_dir", handle, bh);
    ext3_dirent *nde = do_split(handle, dir, &bh, frames, &hinfo, &retval);
    if (!nde) {
        ext3_log_inode(handle, dir);
        dx_path_release(frames);
        return retval;
    }
    dx_path_release(frames);
    return add_dirent_to_buf(handle, d, ino, nde, bh);
}
EXPORT_KSYM(make_indexed_dir);

extern "C" int ext3_dx_add_entry(journal_handle *handle, dentry *d, inode *ino) {
    inode *dir = d->d_parent->d_inode;
    super_block *sb = dir->i_sb;
    dx_path_step frames[2], *frame;
    dir_hash_request hinfo = {};
    int err;
    frame = probe(&d->d_name, dir, &hinfo, frames, &err);
    if (!frame)
        return err;
    dx_index_entry *entries = frame->entries, *at = frame->at;
    ext3_dirent *de;
    buffer_head *bh = dir_block_read(handle, dir, dx_get_block(at), &err, "ext3_dx_add_entry");
    if (!bh)
        goto cleanup;
    // The addition takes the leaf's write access with its change, and a
    // split takes it before it moves entries.
    err = add_dirent_to_buf(handle, d, ino, nullptr, bh);
    if (err != -ENOSPC) {
        bh = nullptr;
        goto cleanup;
    }
    // The leaf is full: split it, after making room in the index.
    if (dx_get_count(entries) == dx_get_limit(entries)) {
        unsigned icount = dx_get_count(entries);
        int levels = (int)(frame - frames);
        if (levels && dx_get_count(frames[0].entries) == dx_get_limit(frames[0].entries)) {
            ext3_report_warning(sb, "ext3_dx_add_entry", "Directory index full!");
            err = -ENOSPC;
            goto cleanup;
        }
        u32 newblock;
        buffer_head *bh2 = ext3_append(handle, dir, &newblock, &err);
        if (!bh2)
            goto cleanup;
        ext3_dirent *node2 = (ext3_dirent *)bh2->b_addr;
        memset(node2, 0, 8);
        node2->rec_len = ext3_rec_len_to_disk((unsigned)sb->s_blocksize);
        dx_index_entry *entries2 = (dx_index_entry *)(bh2->b_addr + 8);
        if ((err = __ext3_journal_get_write_access("ext3_dx_add_entry", handle, frame->bh))) {
            brelse(bh2);
            goto journal_error;
        }
        if (levels) {
            unsigned icount1 = icount / 2, icount2 = icount - icount1;
            u32 hash2 = dx_get_hash(entries + icount1);
            if ((err = __ext3_journal_get_write_access("ext3_dx_add_entry", handle, frames[0].bh))) {
                brelse(bh2);
                goto journal_error;
            }
            memcpy(entries2, entries + icount1, icount2 * sizeof(dx_index_entry));
            dx_set_count(entries, icount1);
            dx_set_count(entries2, icount2);
            dx_set_limit(entries2, dx_node_limit(dir));
            if ((unsigned)(at - entries) >= icount1) {
                frame->at = at = at - entries - icount1 + entries2;
                frame->entries = entries = entries2;
                buffer_head *t = frame->bh;
                frame->bh = bh2;
                bh2 = t;
            }
            dx_index_insert(frames, hash2, newblock);
            err = __ext3_journal_dirty_metadata("ext3_dx_add_entry", handle, bh2);
            brelse(bh2);
            if (err)
                goto journal_error;
        } else {
            memcpy(entries2, entries, icount * sizeof(dx_index_entry));
            dx_set_limit(entries2, dx_node_limit(dir));
            dx_set_count(entries, 1);
            dx_set_block(entries, newblock);
            dx_info(frames[0].bh)->indirect_levels = 1;
            frame = frames + 1;
            frame->at = at = at - entries + entries2;
            frame->entries = entries = entries2;
            frame->bh = bh2;
            if ((err = __ext3_journal_get_write_access("ext3_dx_add_entry", handle, frame->bh)))
                goto journal_error;
        }
        if ((err = __ext3_journal_dirty_metadata("ext3_dx_add_entry", handle, frames[0].bh)))
            goto journal_error;
    }
    de = do_split(handle, dir, &bh, frame, &hinfo, &err);
    if (!de)
        goto cleanup;
    err = add_dirent_to_buf(handle, d, ino, de, bh);
    bh = nullptr;
    goto cleanup;
journal_error:
    ext3_report_errno(sb, "ext3_dx_add_entry", err);
cleanup:
    brelse(bh);
    dx_path_release(frames);
    return err;
}
EXPORT_KSYM(ext3_dx_add_entry);

extern "C" int ext3_add_entry(journal_handle *handle, dentry *d, inode *ino) {
    inode *dir = d->d_parent->d_inode;
    super_block *sb = dir->i_sb;
    if (!d->d_name.len)
        return -EINVAL;
    bool dx_fallback = false;
    int retval;
    if (ext3_dir_indexed(dir)) {
        retval = ext3_dx_add_entry(handle, d, ino);
        if (retval != ERR_BAD_DX_DIR)
            return retval;
        EXT3_I(dir)->i_flags &= ~EXT3_INDEX_FL;
        dx_fallback = true;
        ext3_log_inode(handle, dir);
    }
    u32 blocks = (u32)(dir->i_size >> sb->s_blocksize_bits), block;
    for (block = 0; block < blocks; block++) {
        buffer_head *bh = dir_block_read(handle, dir, block, &retval, "ext3_add_entry");
        if (!bh)
            return retval;
        retval = add_dirent_to_buf(handle, d, ino, nullptr, bh);
        if (retval != -ENOSPC)
            return retval;
        if (blocks == 1 && !dx_fallback && dir_index_feature(dir))
            return make_indexed_dir(handle, d, ino, bh);
        brelse(bh);
    }
    buffer_head *bh = ext3_append(handle, dir, &block, &retval);
    if (!bh)
        return retval;
    ext3_dirent *de = (ext3_dirent *)bh->b_addr;
    de->inode = 0;
    de->rec_len = ext3_rec_len_to_disk((unsigned)sb->s_blocksize);
    return add_dirent_to_buf(handle, d, ino, de, bh);
}
EXPORT_KSYM(ext3_add_entry);

// ext3_delete_entry in line, for an unlink.
static __always_inline int delete_entry(journal_handle *handle, inode *dir, ext3_dirent *de_del, buffer_head *bh) {
    ext3_dirent *de = (ext3_dirent *)bh->b_addr, *pde = nullptr;
    const block_walk w(bh, dir->i_sb);
    // The walk's place is the entry itself; its offset is made only for a
    // report. An entry the walk goes on past ends inside the block, which
    // the next one's test against the end shows: only the entry deleted,
    // or the last, has its end compared with the block's.
    const char *end = bh->b_addr + bh->b_size;
    // Two entries a round, each the other's predecessor in turn: the step
    // lands the next entry in the register of the one before, with no
    // copies. An entry is checked before the walk steps past it.
    ext3_dirent *at = de, *prev = nullptr;
    for (;;) {
        if (at == de_del) {
            pde = prev;
            break;
        }
        if (unlikely((const char *)at >= end))
            goto stopped;
        const dirent_view va(at);
        if (unlikely(!w.sound_within(va))) {
            de = at;
            goto bad;
        }
        prev = (ext3_dirent *)((char *)at + va.rlen);
        if (prev == de_del) {
            pde = at;
            break;
        }
        if (unlikely((const char *)prev >= end)) {
            at = prev;
            goto stopped;
        }
        const dirent_view vb(prev);
        if (unlikely(!w.sound_within(vb))) {
            de = prev;
            goto bad;
        }
        at = (ext3_dirent *)((char *)prev + vb.rlen);
    }
    de = de_del;
    {
        const dirent_view v(de);
        if (unlikely((const char *)de >= end))
            return -ENOENT;
        if (unlikely(!w.sound(de, v)))
            goto bad;
        // The merged length lies inside the block, at most a page.
        auto merge = [&](void *) __attribute__((always_inline)) {
            if (pde)
                pde->rec_len = cpu_to_le16((u16)(ext3_rec_len_from_disk(pde->rec_len) + v.rlen));
            else
                de->inode = 0;
            return 1l;
        };
        // In one hold of the block's state lock with its write access
        // and dirtying where the journal's common case allows; the
        // steps' errors, reported by them, change nothing here.
        int err;
        if (unlikely(journal_change_held<false>(handle, bh, &err, merge) < 0)) {
            __ext3_journal_get_write_access("ext3_delete_entry", handle, bh);
            merge(nullptr);
            __ext3_journal_dirty_metadata("ext3_delete_entry", handle, bh);
        } else if (unlikely(err)) {
            ext3_handle_abort_report("ext3_delete_entry", "__ext3_journal_dirty_metadata", bh, handle, err);
        }
        dir->i_version++;
        return 0;
    }
stopped:
    if ((const char *)at == end)
        return -ENOENT;
    de = dirent_across_end(bh, w);
bad:
    ext3_dirent_check("ext3_delete_entry", dir, de, bh, (unsigned long)((char *)de - w.base));
    return -EIO;
}

extern "C" int ext3_delete_entry(journal_handle *handle, inode *dir, ext3_dirent *de_del, buffer_head *bh) {
    return delete_entry(handle, dir, de_del, bh);
}
EXPORT_KSYM(ext3_delete_entry);

static bool entry_is(ext3_dirent *de, const char *name) {
    size_t n = strlen(name);
    return de->name_len == n && !memcmp(de->name, name, n);
}

extern "C" int empty_dir(inode *ino) {
    super_block *sb = ino->i_sb;
    unsigned long bs = sb->s_blocksize;
    int err = 0;
    buffer_head *bh = nullptr;
    if (ino->i_size < EXT3_DIR_REC_LEN(1) + EXT3_DIR_REC_LEN(2) ||
        !(bh = ext3_file_block_read(nullptr, ino, 0, 0, &err))) {
        if (err)
            ext3_report_error(sb, "empty_dir", "error %d reading directory #%lu offset 0", err, ino->i_ino);
        else
            ext3_report_warning(sb, "empty_dir", "bad directory (dir #%lu) - no data block", ino->i_ino);
        return 1;
    }
    ext3_dirent *de = (ext3_dirent *)bh->b_addr, *de1 = nullptr;
    unsigned r0 = ext3_rec_len_from_disk(de->rec_len);
    // ".." must lie inside the block before it is looked at.
    if (r0 >= EXT3_DIR_REC_LEN(1) && r0 + EXT3_DIR_REC_LEN(2) <= bs)
        de1 = ext3_next_entry(de);
    if (!de1 || le32_to_cpu(de->inode) != ino->i_ino || !de1->inode || !entry_is(de, ".") || !entry_is(de1, "..")) {
        ext3_report_warning(sb, "empty_dir", "bad directory (dir #%lu) - no `.' or `..'", ino->i_ino);
        brelse(bh);
        return 1;
    }
    unsigned long offset = r0 + ext3_rec_len_from_disk(de1->rec_len);
    de = (ext3_dirent *)((char *)de1 + ext3_rec_len_from_disk(de1->rec_len));
    while (offset < (unsigned long)ino->i_size) {
        if (!bh || (char *)de >= bh->b_addr + bs) {
            brelse(bh);
            bh = ext3_file_block_read(nullptr, ino, (u32)(offset >> sb->s_blocksize_bits), 0, &err);
            if (!bh) {
                if (err)
                    ext3_report_error(sb, "empty_dir", "error %d reading directory #%lu offset %lu", err, ino->i_ino,
                                      offset);
                offset += bs;
                continue;
            }
            de = (ext3_dirent *)bh->b_addr;
        }
        if (!ext3_dirent_check("empty_dir", ino, de, bh, offset)) {
            de = (ext3_dirent *)(bh->b_addr + bs);
            offset = (offset | (bs - 1)) + 1;
            continue;
        }
        if (de->inode) {
            brelse(bh);
            return 0;
        }
        offset += ext3_rec_len_from_disk(de->rec_len);
        de = ext3_next_entry(de);
    }
    brelse(bh);
    return 1;
}
EXPORT_KSYM(empty_dir);

// The directory inode operations.

#define EXT3_LINK_MAX 32000

static bool dir_sync(inode *dir) {
    return (dir->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (dir->i_flags & (S_SYNC | S_DIRSYNC));
}

// A handle of credits for an operation in dir (and dir2).
static __always_inline journal_handle *op_start_in_line(inode *dir, int credits, inode *dir2 = nullptr) {
    journal_handle *h = ext3_start_in_line(dir->i_sb, credits);
    if (!IS_ERR(h) && (dir_sync(dir) || (dir2 && dir_sync(dir2))))
        h->h_flags |= H_SYNC;
    return h;
}
static journal_handle *op_start(inode *dir, int credits, inode *dir2 = nullptr) {
    return op_start_in_line(dir, credits, dir2);
}

// The stop's error counts when the operation had none.
static __always_inline int op_stop_in_line(const char *label, journal_handle *h, int err) {
    int e = ext3_stop_in_line(label, h);
    return err ? err : e;
}
static int op_stop(const char *label, journal_handle *h, int err) { return op_stop_in_line(label, h, err); }

extern "C" int ext3_link_new_inode(journal_handle *handle, dentry *d, inode *ino) {
    int err = ext3_add_entry(handle, d, ino);
    if (!err) {
        ext3_log_inode(handle, ino);
        d_instantiate(d, ino);
        unlock_new_inode(ino);
        return 0;
    }
    drop_nlink(ino);
    unlock_new_inode(ino);
    iput(ino);
    return err;
}
EXPORT_KSYM(ext3_link_new_inode);

// ext3_link_new_inode for an inode whose record ext3_new_inode_unstored
// left unstored: stored once, when its entry is in.
static int link_new_unstored(journal_handle *handle, dentry *d, inode *ino) {
    int err = ext3_add_entry(handle, d, ino);
    if (!err) {
        ext3_log_inode_in_line(handle, ino);
        d_instantiate(d, ino);
        unlock_new_inode(ino);
        return 0;
    }
    drop_nlink(ino);
    unlock_new_inode(ino);
    iput(ino);
    return err;
}

// Runs make(handle) in handles of credits until it ends in anything but
// a retryable -ENOSPC; in_line for the handle's opening and closing made
// in line, as a file's creation has them.
template <bool in_line = false, typename F>
static int op_retrying(inode *dir, int credits, const char *label, F make) {
    int retries = 0, err;
    do {
        journal_handle *handle = in_line ? op_start_in_line(dir, credits) : op_start(dir, credits);
        if (IS_ERR(handle))
            return (int)PTR_ERR(handle);
        int made = make(handle);
        err = in_line ? op_stop_in_line(label, handle, made) : op_stop(label, handle, made);
    } while (err == -ENOSPC && ext3_alloc_retry_check(dir->i_sb, &retries));
    return err;
}

extern "C" int ext3_create(inode *dir, dentry *d, int mode, lookup_state *) {
    return op_retrying<true>(dir, 23, "ext3_create", [&](journal_handle *handle) {
        inode *ino = ext3_new_inode_unstored(handle, dir, mode);
        if (IS_ERR(ino))
            return (int)PTR_ERR(ino);
        ino->i_op = &ext3_file_inode_operations;
        ino->i_fop = &ext3_file_operations;
        ext3_choose_page_ops(ino);
        return link_new_unstored(handle, d, ino);
    });
}
EXPORT_KSYM(ext3_create);

extern "C" int ext3_mknod(inode *dir, dentry *d, int mode, dev_t rdev) {
    return op_retrying(dir, 23, "ext3_mknod", [&](journal_handle *handle) {
        inode *ino = ext3_new_inode(handle, dir, mode);
        if (IS_ERR(ino))
            return (int)PTR_ERR(ino);
        init_special_inode(ino, ino->i_mode, rdev);
        ino->i_op = &ext3_special_inode_operations;
        return ext3_link_new_inode(handle, d, ino);
    });
}
EXPORT_KSYM(ext3_mknod);

// A new inode that will not get its entry: stored without links and
// dropped, which frees it.
static void new_inode_abandon(journal_handle *handle, inode *ino) {
    clear_nlink(ino);
    unlock_new_inode(ino);
    ext3_log_inode(handle, ino);
    iput(ino);
}

static void set_dirent(ext3_dirent *de, super_block *sb, unsigned long ino, const char *name, unsigned rec_len) {
    de->inode = cpu_to_le32((u32)ino);
    de->name_len = (u8)strlen(name);
    de->rec_len = ext3_rec_len_to_disk(rec_len);
    memcpy(de->name, name, de->name_len);
    de->file_type = ext3_dirent_type_of_mode(sb, S_IFDIR);
}

extern "C" int ext3_mkdir(inode *dir, dentry *d, int mode) {
    if (dir->i_nlink >= EXT3_LINK_MAX)
        return -EMLINK;
    super_block *sb = dir->i_sb;
    return op_retrying(dir, 23, "ext3_mkdir", [&](journal_handle *handle) {
        inode *ino = ext3_new_inode(handle, dir, S_IFDIR | mode);
        if (IS_ERR(ino))
            return (int)PTR_ERR(ino);
        ino->i_op = &ext3_dir_inode_operations;
        ino->i_fop = &ext3_dir_operations;
        ino->i_size = (loff_t)sb->s_blocksize;
        EXT3_I(ino)->i_disksize = sb->s_blocksize;
        int err;
        buffer_head *dir_block = ext3_file_block_read(handle, ino, 0, 1, &err);
        if (!dir_block) {
            drop_nlink(ino);
            unlock_new_inode(ino);
            ext3_log_inode(handle, ino);
            iput(ino);
            return err ? err : -EIO;
        }
        err = __ext3_journal_get_write_access("ext3_mkdir", handle, dir_block);
        if (err) {
            brelse(dir_block);
            new_inode_abandon(handle, ino);
            return err;
        }
        ext3_dirent *de = (ext3_dirent *)dir_block->b_addr;
        set_dirent(de, sb, ino->i_ino, ".", EXT3_DIR_REC_LEN(1));
        set_dirent(ext3_next_entry(de), sb, dir->i_ino, "..", (unsigned)sb->s_blocksize - EXT3_DIR_REC_LEN(1));
        ino->i_nlink = 2;
        __ext3_journal_dirty_metadata("ext3_mkdir", handle, dir_block);
        brelse(dir_block);
        ext3_log_inode(handle, ino);
        err = ext3_add_entry(handle, d, ino);
        if (err) {
            new_inode_abandon(handle, ino);
            return err;
        }
        inc_nlink(dir);
        update_dx_flag(dir);
        ext3_log_inode(handle, dir);
        d_instantiate(d, ino);
        unlock_new_inode(ino);
        return 0;
    });
}
EXPORT_KSYM(ext3_mkdir);

extern "C" int ext3_symlink(inode *dir, dentry *d, const char *symname) {
    unsigned l = (unsigned)strlen(symname) + 1;
    if (l > dir->i_sb->s_blocksize)
        return -ENAMETOOLONG;
    return op_retrying(dir, 25, "ext3_symlink", [&](journal_handle *handle) {
        inode *ino = ext3_new_inode(handle, dir, S_IFLNK | 0777);
        if (IS_ERR(ino))
            return (int)PTR_ERR(ino);
        ext3_inode_mem *ei = EXT3_I(ino);
        if (l > sizeof(ei->i_data)) {
            ino->i_op = &ext3_symlink_inode_operations;
            ext3_choose_page_ops(ino);
            int err = __page_symlink(ino, symname, (int)l, 1);
            if (err) {
                drop_nlink(ino);
                unlock_new_inode(ino);
                ext3_log_inode(handle, ino);
                iput(ino);
                return err;
            }
        } else {
            ino->i_op = &ext3_fast_symlink_inode_operations;
            memcpy(ei->i_data, symname, l);
            ino->i_size = l - 1;
        }
        ei->i_disksize = (u64)ino->i_size;
        return ext3_link_new_inode(handle, d, ino);
    });
}
EXPORT_KSYM(ext3_symlink);

extern "C" int ext3_link(dentry *old, inode *dir, dentry *d) {
    inode *ino = old->d_inode;
    if (ino->i_nlink >= EXT3_LINK_MAX)
        return -EMLINK;
    // A file unlinked while open may not come back.
    if (!ino->i_nlink)
        return -ENOENT;
    return op_retrying(dir, 20, "ext3_link", [&](journal_handle *handle) {
        ino->i_ctime = ext3_now_seconds();
        inc_nlink(ino);
        atomic_inc(&ino->i_count);
        int err = ext3_add_entry(handle, d, ino);
        if (!err) {
            ext3_log_inode(handle, ino);
            d_instantiate(d, ino);
        } else {
            drop_nlink(ino);
            iput(ino);
        }
        return err;
    });
}
EXPORT_KSYM(ext3_link);

// The entry of the name to remove, which must name d's inode: 0, -ENOENT
// or -EIO; *bh is the caller's to release either way.
static int victim_entry(inode *dir, dentry *d, ext3_dirent **de, buffer_head **bh) {
    *bh = ext3_find_entry(dir, &d->d_name, de);
    if (!*bh)
        return -ENOENT;
    return le32_to_cpu((*de)->inode) == d->d_inode->i_ino ? 0 : -EIO;
}

extern "C" int ext3_unlink(inode *dir, dentry *d) {
    journal_handle *handle = op_start_in_line(dir, 88);
    if (IS_ERR(handle))
        return (int)PTR_ERR(handle);
    ext3_dirent *de;
    inode *ino = d->d_inode;
    buffer_head *bh;
    int retval = victim_entry(dir, d, &de, &bh);
    if (retval)
        goto end;
    if (!ino->i_nlink) {
        ext3_report_warning(ino->i_sb, "ext3_unlink", "Deleting nonexistent file (%lu), %d", ino->i_ino,
                            ino->i_nlink);
        ino->i_nlink = 1;
    }
    retval = delete_entry(handle, dir, de, bh);
    if (retval)
        goto end;
    dir->i_ctime = dir->i_mtime = ext3_now_seconds();
    update_dx_flag(dir);
    ext3_log_inode_in_line(handle, dir);
    drop_nlink(ino);
    ino->i_ctime = dir->i_ctime;
    {
        // Put on the orphan list, the record is stored there with its
        // change time: once in the handle.
        bool stored = false;
        if (!ino->i_nlink) {
            bool was_off = list_empty(&EXT3_I(ino)->i_orphan);
            stored = !ext3_orphan_add(handle, ino) && was_off;
        }
        if (!stored)
            ext3_log_inode(handle, ino);
    }
    retval = 0;
end:
    retval = op_stop_in_line("ext3_unlink", handle, retval);
    brelse(bh);
    return retval;
}
EXPORT_KSYM(ext3_unlink);

extern "C" int ext3_rmdir(inode *dir, dentry *d) {
    journal_handle *handle = op_start(dir, 88);
    if (IS_ERR(handle))
        return (int)PTR_ERR(handle);
    ext3_dirent *de;
    inode *ino = d->d_inode;
    buffer_head *bh;
    int retval = victim_entry(dir, d, &de, &bh);
    if (retval)
        goto end;
    retval = -ENOTEMPTY;
    if (!empty_dir(ino))
        goto end;
    retval = ext3_delete_entry(handle, dir, de, bh);
    if (retval)
        goto end;
    if (ino->i_nlink != 2)
        ext3_report_warning(ino->i_sb, "ext3_rmdir", "empty directory has nlink!=2 (%d)", ino->i_nlink);
    ino->i_version++;
    clear_nlink(ino);
    // The disk size stays: the orphan list brings it to 0.
    ino->i_size = 0;
    ext3_orphan_add(handle, ino);
    ino->i_ctime = dir->i_ctime = dir->i_mtime = ext3_now_seconds();
    ext3_log_inode(handle, ino);
    drop_nlink(dir);
    update_dx_flag(dir);
    ext3_log_inode(handle, dir);
end:
    retval = op_stop("ext3_rmdir", handle, retval);
    brelse(bh);
    return retval;
}
EXPORT_KSYM(ext3_rmdir);

// The ".." entry of a directory's block 0, when it lies inside the block.
static ext3_dirent *parent_entry(buffer_head *bh, unsigned long bs) {
    ext3_dirent *de = (ext3_dirent *)bh->b_addr;
    unsigned r = ext3_rec_len_from_disk(de->rec_len);
    if (r < EXT3_DIR_REC_LEN(1) || r + EXT3_DIR_REC_LEN(2) > bs)
        return nullptr;
    return ext3_next_entry(de);
}

static bool writeback_data(inode *ino) {
    return S_ISREG(ino->i_mode) &&
           (EXT3_SB(ino->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_WRITEBACK_DATA &&
           !(EXT3_I(ino)->i_flags & EXT3_JOURNAL_DATA_FL);
}

extern "C" int ext3_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry) {
    super_block *sb = old_dir->i_sb;
    buffer_head *old_bh = nullptr, *new_bh = nullptr, *dir_bh = nullptr;
    ext3_dirent *old_de, *new_de, *dotdot = nullptr;
    inode *old_inode = old_dentry->d_inode, *new_inode = new_dentry->d_inode;
    bool flush_file = false;
    int retval;
    journal_handle *handle = op_start(old_dir, 34, new_dir);
    if (IS_ERR(handle))
        return (int)PTR_ERR(handle);
    old_bh = ext3_find_entry(old_dir, &old_dentry->d_name, &old_de);
    retval = -ENOENT;
    if (!old_bh || le32_to_cpu(old_de->inode) != old_inode->i_ino)
        goto end;
    new_bh = ext3_find_entry(new_dir, &new_dentry->d_name, &new_de);
    if (new_bh && !new_inode) {
        brelse(new_bh);
        new_bh = nullptr;
    }
    if (S_ISDIR(old_inode->i_mode)) {
        if (new_inode) {
            retval = -ENOTEMPTY;
            if (!empty_dir(new_inode))
                goto end;
        }
        retval = -EIO;
        int err;
        dir_bh = ext3_file_block_read(handle, old_inode, 0, 0, &err);
        if (!dir_bh)
            goto end;
        dotdot = parent_entry(dir_bh, sb->s_blocksize);
        if (!dotdot || le32_to_cpu(dotdot->inode) != old_dir->i_ino)
            goto end;
        retval = -EMLINK;
        if (!new_inode && new_dir != old_dir && new_dir->i_nlink >= EXT3_LINK_MAX)
            goto end;
    }
    if (!new_bh) {
        retval = ext3_add_entry(handle, new_dentry, old_inode);
        if (retval)
            goto end;
    } else {
        __ext3_journal_get_write_access("ext3_rename", handle, new_bh);
        new_de->inode = cpu_to_le32((u32)old_inode->i_ino);
        if (ext3_has_incompat(EXT3_SB(sb)->s_es, EXT3_FEATURE_INCOMPAT_FILETYPE))
            new_de->file_type = old_de->file_type;
        new_dir->i_version++;
        new_dir->i_ctime = new_dir->i_mtime = ext3_now_seconds();
        ext3_log_inode(handle, new_dir);
        __ext3_journal_dirty_metadata("ext3_rename", handle, new_bh);
        brelse(new_bh);
        new_bh = nullptr;
    }
    old_inode->i_ctime = ext3_now_seconds();
    ext3_log_inode(handle, old_inode);
    // The old entry may have moved with a split of its leaf: found again.
    if (le32_to_cpu(old_de->inode) != old_inode->i_ino || old_de->name_len != old_dentry->d_name.len ||
        memcmp(old_de->name, old_dentry->d_name.name, old_de->name_len) ||
        (retval = ext3_delete_entry(handle, old_dir, old_de, old_bh)) == -ENOENT) {
        ext3_dirent *old_de2;
        buffer_head *old_bh2 = ext3_find_entry(old_dir, &old_dentry->d_name, &old_de2);
        retval = -ENOENT;
        if (old_bh2) {
            retval = ext3_delete_entry(handle, old_dir, old_de2, old_bh2);
            brelse(old_bh2);
        }
    }
    if (retval)
        ext3_report_warning(sb, "ext3_rename", "Deleting old file (%lu), %d, error=%d", old_dir->i_ino,
                            old_dir->i_nlink, retval);
    if (new_inode) {
        drop_nlink(new_inode);
        new_inode->i_ctime = ext3_now_seconds();
    }
    old_dir->i_ctime = old_dir->i_mtime = ext3_now_seconds();
    update_dx_flag(old_dir);
    if (dir_bh) {
        __ext3_journal_get_write_access("ext3_rename", handle, dir_bh);
        dotdot->inode = cpu_to_le32((u32)new_dir->i_ino);
        __ext3_journal_dirty_metadata("ext3_rename", handle, dir_bh);
        drop_nlink(old_dir);
        if (new_inode) {
            drop_nlink(new_inode);
        } else {
            inc_nlink(new_dir);
            update_dx_flag(new_dir);
            ext3_log_inode(handle, new_dir);
        }
    }
    ext3_log_inode(handle, old_dir);
    if (new_inode) {
        ext3_log_inode(handle, new_inode);
        if (!new_inode->i_nlink)
            ext3_orphan_add(handle, new_inode);
        flush_file = writeback_data(new_inode);
    }
    retval = 0;
end:
    brelse(dir_bh);
    brelse(old_bh);
    brelse(new_bh);
    retval = op_stop("ext3_rename", handle, retval);
    if (!retval && flush_file)
        filemap_flush(old_inode->i_mapping);
    return retval;
}
EXPORT_KSYM(ext3_rename);

const inode_operations ext3_dir_inode_operations = {
    .create = ext3_create,
    .lookup = ext3_lookup,
    .link = ext3_link,
    .unlink = ext3_unlink,
    .symlink = ext3_symlink,
    .mkdir = ext3_mkdir,
    .rmdir = ext3_rmdir,
    .mknod = ext3_mknod,
    .rename = ext3_rename,
    .attr_set = ext3_setattr,
    .xattr_set = generic_setxattr,
    .xattr_get = generic_getxattr,
    .xattr_list = ext3_xattr_list_all,
    .xattr_remove = generic_removexattr,
};

const inode_operations ext3_special_inode_operations = {
    .attr_set = ext3_setattr,
    .xattr_set = generic_setxattr,
    .xattr_get = generic_getxattr,
    .xattr_list = ext3_xattr_list_all,
    .xattr_remove = generic_removexattr,
};
