// ext2 directories in the page cache: each page checked once when read,
// listing, linear search, adding, deleting and retargeting entries, the
// first chunk of a new directory and the emptiness test. Changes go through
// the page's write preparation and commit, so directory blocks are written
// back like file data.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/ext2_fs.h>
#include <xumel/kernel.h>
#include <xumel/libfs.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/writeback.h>

#define DIR_PAGE PAGE_CACHE_SIZE

static unsigned rec_len_of(const ext3_dirent *de) { return ext3_rec_len_from_disk(de->rec_len); }
static __le16 rec_len_to_disk(unsigned len) { return cpu_to_le16(len == (1u << 16) ? 0xFFFF : (u16)len); }
static ext3_dirent *next_entry(ext3_dirent *de) { return (ext3_dirent *)((char *)de + rec_len_of(de)); }
static unsigned chunk_size(inode *dir) { return (unsigned)dir->i_sb->s_blocksize; }
static unsigned long dir_pages(inode *dir) { return (unsigned long)((dir->i_size + DIR_PAGE - 1) >> PAGE_CACHE_SHIFT); }

// Bytes of page n that belong to the directory.
static unsigned last_byte(inode *dir, unsigned long n) {
    loff_t last = dir->i_size - ((loff_t)n << PAGE_CACHE_SHIFT);
    return last > (loff_t)DIR_PAGE ? (unsigned)DIR_PAGE : (unsigned)last;
}

static bool page_checked(const page *p) { return page_flag(p, pgf_fs_private); }
static void set_page_checked(page *p) { set_bit(pgf_fs_private, &p->flags); }

extern "C" void ext2_dir_page_release(page *p) {
    kunmap(p);
    page_cache_release(p);
}
EXPORT_KSYM(ext2_dir_page_release);

static void ext2_check_page(page *p, int quiet) {
    inode *dir = p->mapping->host;
    super_block *sb = dir->i_sb;
    unsigned chunk = chunk_size(dir), limit = DIR_PAGE, offs, rec_len = 0;
    char *kaddr = (char *)page_address(p);
    u32 max_inumber = le32_to_cpu(EXT2_SB(sb)->s_es->s_inodes_count);
    ext3_dirent *de = nullptr;
    const char *error;
    if ((u64)(dir->i_size >> PAGE_CACHE_SHIFT) == p->index) {
        limit = (unsigned)(dir->i_size & (DIR_PAGE - 1));
        if (limit & (chunk - 1)) {
            if (!quiet)
                ext2_report_error(sb, "ext2_check_page", "size of directory #%lu is not a multiple of chunk size",
                                  dir->i_ino);
            goto fail;
        }
        if (!limit)
            goto out;
    }
    for (offs = 0; offs <= limit - EXT3_DIR_REC_LEN(1); offs += rec_len) {
        de = (ext3_dirent *)(kaddr + offs);
        rec_len = rec_len_of(de);
        if (rec_len != (1u << 16) && rec_len < EXT3_DIR_REC_LEN(1))
            error = "rec_len is smaller than minimal";
        else if (rec_len != (1u << 16) && (rec_len & 3))
            error = "unaligned directory entry";
        else if (rec_len < EXT3_DIR_REC_LEN(de->name_len))
            error = "rec_len is too small for name_len";
        else if (((offs + rec_len - 1) ^ offs) & ~(chunk - 1))
            error = "directory entry across blocks";
        else if (le32_to_cpu(de->inode) > max_inumber)
            error = "inode out of bounds";
        else
            continue;
        if (!quiet)
            ext2_report_error(sb, "ext2_check_page",
                              "bad entry in directory #%lu: : %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d",
                              dir->i_ino, error, (unsigned long)(p->index << PAGE_CACHE_SHIFT) + offs,
                              (unsigned long)le32_to_cpu(de->inode), (int)rec_len, (int)de->name_len);
        goto fail;
    }
    if (offs != limit) {
        de = (ext3_dirent *)(kaddr + offs);
        if (!quiet)
            ext2_report_error(sb, "ext2_check_page", "entry in directory #%lu spans the page boundaryoffset=%lu, inode=%lu",
                              dir->i_ino, (unsigned long)(p->index << PAGE_CACHE_SHIFT) + offs,
                              (unsigned long)le32_to_cpu(de->inode));
        goto fail;
    }
out:
    set_page_checked(p);
    return;
fail:
    set_page_checked(p);
    SetPageError(p);
}

extern "C" page *ext2_dir_page_read(inode *dir, unsigned long n, int quiet) {
    page *p = read_mapping_page(dir->i_mapping, n, nullptr);
    if (IS_ERR(p))
        return p;
    kmap(p);
    if (!page_checked(p))
        ext2_check_page(p, quiet);
    if (PageError(p)) {
        ext2_dir_page_release(p);
        return (page *)ERR_PTR(-EIO);
    }
    return p;
}
EXPORT_KSYM(ext2_dir_page_read);

static const unsigned char dtype_of_code[EXT3_FT_MAX] = {DT_UNKNOWN, 8, 4, 2, 6, 1, 12, 10};

static bool has_filetype(super_block *sb) {
    return le32_to_cpu(EXT2_SB(sb)->s_es->s_feature_incompat) & EXT3_FEATURE_INCOMPAT_FILETYPE;
}

static u8 code_of_mode(inode *dir, umode_t mode) {
    if (!has_filetype(dir->i_sb))
        return 0;
    switch (mode & S_IFMT) {
    case S_IFREG: return EXT3_FT_REG_FILE;
    case S_IFDIR: return EXT3_FT_DIR;
    case S_IFCHR: return EXT3_FT_CHRDEV;
    case S_IFBLK: return EXT3_FT_BLKDEV;
    case S_IFIFO: return EXT3_FT_FIFO;
    case S_IFSOCK: return EXT3_FT_SOCK;
    case S_IFLNK: return EXT3_FT_SYMLINK;
    }
    return 0;
}

// The offset in its chunk of the first entry at or after offset.
static unsigned resync_offset(char *kaddr, unsigned offset, unsigned chunk) {
    ext3_dirent *de = (ext3_dirent *)(kaddr + (offset & ~(chunk - 1)));
    ext3_dirent *stop = (ext3_dirent *)(kaddr + offset);
    while (de < stop) {
        if (!de->rec_len)
            break;
        de = next_entry(de);
    }
    return (unsigned)((char *)de - kaddr);
}

extern "C" int ext2_readdir(file *f, void *ctx,
                            int (*fill)(void *ctx, const char *name, int len, loff_t off, u64 ino, unsigned d_type)) {
    loff_t pos = f->f_pos;
    inode *dir = f->f_path.dentry->d_inode;
    super_block *sb = dir->i_sb;
    unsigned offset = (unsigned)(pos & (DIR_PAGE - 1));
    unsigned long n = (unsigned long)(pos >> PAGE_CACHE_SHIFT), npages = dir_pages(dir);
    bool types = has_filetype(sb), revalidate = f->f_version != dir->i_version;
    if (pos > dir->i_size - EXT3_DIR_REC_LEN(1))
        return 0;
    for (; n < npages; n++, offset = 0) {
        page *p = ext2_dir_page_read(dir, n, 0);
        if (IS_ERR(p)) {
            ext2_report_error(sb, "ext2_readdir", "bad page in #%lu", dir->i_ino);
            f->f_pos += DIR_PAGE - offset;
            return (int)PTR_ERR(p);
        }
        char *kaddr = (char *)page_address(p);
        if (revalidate) {
            if (offset) {
                offset = resync_offset(kaddr, offset, chunk_size(dir));
                f->f_pos = ((loff_t)n << PAGE_CACHE_SHIFT) + offset;
            }
            f->f_version = dir->i_version;
            revalidate = false;
        }
        ext3_dirent *de = (ext3_dirent *)(kaddr + offset);
        char *limit = kaddr + last_byte(dir, n) - EXT3_DIR_REC_LEN(1);
        for (; (char *)de <= limit; de = next_entry(de)) {
            if (!de->rec_len) {
                ext2_report_error(sb, "ext2_readdir", "zero-length directory entry");
                ext2_dir_page_release(p);
                return -EIO;
            }
            if (de->inode) {
                unsigned char t = types && de->file_type < EXT3_FT_MAX ? dtype_of_code[de->file_type] : DT_UNKNOWN;
                offset = (unsigned)((char *)de - kaddr);
                if (fill(ctx, de->name, de->name_len, ((loff_t)n << PAGE_CACHE_SHIFT) | offset,
                         le32_to_cpu(de->inode), t)) {
                    ext2_dir_page_release(p);
                    return 0;
                }
            }
            f->f_pos += rec_len_of(de);
        }
        ext2_dir_page_release(p);
    }
    return 0;
}
EXPORT_KSYM(ext2_readdir);

// A name's first four bytes in one word (zero-padded), beside an entry's:
// an entry's name starts at a word boundary, so most entries of a name's
// length differ in that word alone.
static u32 name_head(const unsigned char *name, unsigned len) {
    u32 w = 0;
    for (unsigned i = 0; i < 4 && i < len; i++)
        ((unsigned char *)&w)[i] = name[i];
    return w;
}

// The bytes of that word a name of len bytes fills.
static u32 name_head_mask(unsigned len) {
    static const unsigned char ones[4] = {0xff, 0xff, 0xff, 0xff};
    return name_head(ones, len);
}

static inline bool entry_named(const ext3_dirent *de, const unsigned char *name, unsigned len,
                               u32 head) {
    if (de->name_len != len)
        return false;
    if (len >= 4) {
        u32 w;
        __builtin_memcpy(&w, de->name, 4);
        if (w != head)
            return false;
        return !memcmp(name + 4, de->name + 4, len - 4);
    }
    return !memcmp(name, de->name, len);
}

// The walks go by the address of each entry's record length, which the
// byte-reversed load takes as it is; the entry's other fields lie at fixed
// offsets from it.
#define RL_OFF offsetof(ext3_dirent, rec_len)

static inline unsigned rl_load(const char *rl) {
    unsigned v;
    asm("lhbrx %0,0,%1" : "=r"(v) : "r"(rl), "m"(*(const __le16 *)rl));
    return v;
}

static inline ext3_dirent *rl_entry(const char *rl) { return (ext3_dirent *)(rl - RL_OFF); }

// The first word of an entry's name: every record has room for four
// bytes of name (it holds at least twelve), whatever its name's length.
static inline u32 entry_head(const ext3_dirent *de) {
    u32 w;
    __builtin_memcpy(&w, de->name, 4);
    return w;
}

// The used entry named nm among the records from de to limit, else
// nullptr; *bad when a record of length zero stops the walk. The name's
// first word is compared before anything else of the entry's: in a
// directory of similar names it rules out most entries alone. A step of
// 0xFFFF (a record of 65536 bytes) leaves the page as 65536 would.
template <bool Short>
static __always_inline ext3_dirent *dir_records_find(ext3_dirent *de, const char *limit,
                                                     const unsigned char *nm, unsigned len, u32 head,
                                                     u32 mask, bool *bad) {
    const char *rl = (const char *)de + RL_OFF, *rl_limit = limit + RL_OFF;
    while (rl <= rl_limit) {
        unsigned raw = rl_load(rl);
        if (!raw) {
            *bad = true;
            return nullptr;
        }
        ext3_dirent *e = rl_entry(rl);
        u32 w = entry_head(e);
        if (Short)
            w &= mask;
        if (w == head && e->name_len == len && e->inode &&
            !memcmp(nm + (Short ? 0 : 4), e->name + (Short ? 0 : 4), len - (Short ? 0 : 4)))
            return e;
        rl += raw;
    }
    return nullptr;
}

// Where the search for room in a page ends, as the address of a record
// length: the entry with room, the directory's end (when it lies in the
// page with room for the name), or nullptr; *bad when a record of length
// zero stops the walk, *exists when the name is there. The records checked
// when the page was read end exactly at the directory's end, so a walk
// that reaches it finds it. Each entry is tested for a used entry's room
// with its record length less one, so a length of zero takes the same rare
// branch; a free entry (one first in its chunk, mostly) and one whose first
// name word matches take branches of their own.
template <bool Short>
static __always_inline const char *dir_records_room(char *kaddr, const char *dir_end, const char *limit,
                                                     const unsigned char *nm, unsigned len, unsigned reclen,
                                                     u32 head, u32 mask, bool *bad, bool *exists) {
    const char *stop = dir_end <= limit ? dir_end : limit + 1;
    const char *rl = kaddr + RL_OFF, *rl_stop = stop + RL_OFF;
    // A used entry has room when its record length reaches its own needed
    // space (its name length rounded up with the header) plus reclen; that
    // less one is (name length + reclen + 7) | 3.
    const unsigned room_less_one = reclen + 7;
    while (rl < rl_stop) {
        unsigned raw = rl_load(rl);
        u32 w = entry_head(rl_entry(rl));
        if (Short)
            w &= mask;
        if (__builtin_expect(w == head, 0)) {
            if (!raw)
                goto zero;
            if (rl_entry(rl)->inode && entry_named(rl_entry(rl), nm, len, head)) {
                *exists = true;
                return nullptr;
            }
        }
        if (__builtin_expect(raw - 1 >= ((rl_entry(rl)->name_len + room_less_one) | 3u), 0)) {
            if (!raw)
                goto zero;
            goto found;
        }
        // A free entry needs room for the name alone. A stored 0xFFFF has
        // room as 65536 would and steps off the page.
        if (__builtin_expect(!rl_entry(rl)->inode, 0) && raw >= reclen)
            goto found;
        rl += raw;
    }
    return rl == rl_stop && dir_end <= limit ? rl : nullptr;
found:
    return rl;
zero:
    *bad = true;
    return nullptr;
}

extern "C" ext3_dirent *ext2_find_entry(inode *dir, const hashed_name *name, page **res_page) {
    unsigned reclen = EXT3_DIR_REC_LEN(name->len);
    unsigned long npages = dir_pages(dir);
    ext2_inode_mem *ei = EXT2_I(dir);
    int quiet = 0;
    if (!npages)
        return nullptr;
    *res_page = nullptr;
    // The name sought in locals, which stay in registers over the walk.
    const unsigned char *nm = name->name;
    const unsigned len = name->len;
    const u32 head = name_head(nm, len), mask = name_head_mask(len);
    unsigned long start = ei->i_dir_start_lookup, n;
    if (start >= npages)
        start = 0;
    n = start;
    do {
        page *p = ext2_dir_page_read(dir, n, quiet);
        if (!IS_ERR(p)) {
            char *kaddr = (char *)page_address(p);
            ext3_dirent *de = (ext3_dirent *)kaddr;
            char *limit = kaddr + last_byte(dir, n) - reclen;
            bool bad = false;
            de = len >= 4 ? dir_records_find<false>(de, limit, nm, len, head, ~0u, &bad)
                          : dir_records_find<true>(de, limit, nm, len, head, mask, &bad);
            if (bad) {
                ext2_report_error(dir->i_sb, "ext2_find_entry", "zero-length directory entry");
                ext2_dir_page_release(p);
                return nullptr;
            }
            if (de) {
                *res_page = p;
                ei->i_dir_start_lookup = (u32)n;
                return de;
            }
            ext2_dir_page_release(p);
        } else {
            quiet = 1;
        }
        if (++n >= npages)
            n = 0;
        // A directory larger than its blocks is corrupt: stop here.
        if (n && n > (unsigned long)(dir->i_blocks >> (PAGE_CACHE_SHIFT - 9))) {
            ext2_report_error(dir->i_sb, "ext2_find_entry", "dir %lu size %lld exceeds block count %llu", dir->i_ino,
                              (long long)dir->i_size, (unsigned long long)dir->i_blocks);
            return nullptr;
        }
    } while (n != start);
    return nullptr;
}
EXPORT_KSYM(ext2_find_entry);

extern "C" unsigned long ext2_dir_lookup_ino(inode *dir, const hashed_name *name) {
    page *p;
    ext3_dirent *de = ext2_find_entry(dir, name, &p);
    if (!de)
        return 0;
    unsigned long nr = le32_to_cpu(de->inode);
    ext2_dir_page_release(p);
    return nr;
}
EXPORT_KSYM(ext2_dir_lookup_ino);

extern "C" ext3_dirent *ext2_dir_parent_entry(inode *dir, page **pp) {
    page *p = ext2_dir_page_read(dir, 0, 0);
    if (IS_ERR(p))
        return nullptr;
    *pp = p;
    return next_entry((ext3_dirent *)page_address(p));
}
EXPORT_KSYM(ext2_dir_parent_entry);

static int prepare_chunk(page *p, loff_t pos, unsigned len) {
    unsigned from = (unsigned)(pos & (DIR_PAGE - 1));
    return block_prepare_write(p, from, from + len, ext2_map_buffer);
}

static int ext2_dir_chunk_commit(page *p, loff_t pos, unsigned len) {
    inode *dir = p->mapping->host;
    unsigned from = (unsigned)(pos & (DIR_PAGE - 1));
    int err = 0;
    dir->i_version++;
    block_commit_write(p, from, from + len);
    if (pos + len > dir->i_size) {
        i_size_write(dir, pos + len);
        mark_inode_dirty(dir);
    }
    if (ext2_dir_sync(dir)) {
        err = write_one_page(p, 1);
        if (!err)
            err = ext2_inode_sync_now(dir);
    } else {
        unlock_page(p);
    }
    return err;
}

static void dir_changed(inode *dir) {
    dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
    EXT2_I(dir)->i_flags &= ~EXT3_INDEX_FL;
    mark_inode_dirty(dir);
}

extern "C" int ext2_add_link(dentry *d, inode *ino) {
    inode *dir = d->d_parent->d_inode;
    const char *name = (const char *)d->d_name.name;
    unsigned namelen = d->d_name.len, chunk = chunk_size(dir), reclen = EXT3_DIR_REC_LEN(namelen);
    unsigned long npages = dir_pages(dir);
    page *p = nullptr;
    ext3_dirent *de = nullptr;
    unsigned rec_len = 0, name_len = 0;
    const u32 head = name_head((const unsigned char *)name, namelen), mask = name_head_mask(namelen);
    int err;
    for (unsigned long n = 0; n <= npages; n++) {
        p = ext2_dir_page_read(dir, n, 0);
        if (IS_ERR(p))
            return (int)PTR_ERR(p);
        lock_page(p);
        char *kaddr = (char *)page_address(p);
        char *dir_end = kaddr + last_byte(dir, n);
        char *limit = kaddr + DIR_PAGE - reclen;
        bool bad = false, exists = false;
        const char *rl = namelen >= 4 ? dir_records_room<false>(kaddr, dir_end, limit, (const unsigned char *)name,
                                                                namelen, reclen, head, ~0u, &bad, &exists)
                                      : dir_records_room<true>(kaddr, dir_end, limit, (const unsigned char *)name,
                                                               namelen, reclen, head, mask, &bad, &exists);
        if (bad) {
            ext2_report_error(dir->i_sb, "ext2_add_link", "zero-length directory entry");
            err = -EIO;
            goto out_unlock;
        }
        if (exists) {
            err = -EEXIST;
            goto out_unlock;
        }
        de = rl ? rl_entry(rl) : nullptr;
        if ((char *)de == dir_end) {
            // The directory ends here: a new chunk.
            name_len = 0;
            rec_len = chunk;
            de->rec_len = rec_len_to_disk(chunk);
            de->inode = 0;
            goto got_it;
        }
        if (de) {
            name_len = EXT3_DIR_REC_LEN(de->name_len);
            rec_len = rec_len_of(de);
            goto got_it;
        }
        unlock_page(p);
        ext2_dir_page_release(p);
    }
    return -EINVAL;
got_it: {
    loff_t pos = ((loff_t)p->index << PAGE_CACHE_SHIFT) + ((char *)de - (char *)page_address(p));
    err = prepare_chunk(p, pos, rec_len);
    if (err)
        goto out_unlock;
    if (de->inode) {
        ext3_dirent *de1 = (ext3_dirent *)((char *)de + name_len);
        de1->rec_len = rec_len_to_disk(rec_len - name_len);
        de->rec_len = rec_len_to_disk(name_len);
        de = de1;
    }
    de->name_len = (u8)namelen;
    memcpy(de->name, name, namelen);
    de->inode = cpu_to_le32((u32)ino->i_ino);
    de->file_type = code_of_mode(dir, ino->i_mode);
    err = ext2_dir_chunk_commit(p, pos, rec_len);
    dir_changed(dir);
    ext2_dir_page_release(p);
    return err;
}
out_unlock:
    unlock_page(p);
    ext2_dir_page_release(p);
    return err;
}
EXPORT_KSYM(ext2_add_link);

extern "C" int ext2_delete_entry(ext3_dirent *dir_entry, page *p) {
    inode *dir = p->mapping->host;
    char *kaddr = (char *)page_address(p);
    unsigned from = (unsigned)((char *)dir_entry - kaddr) & ~(chunk_size(dir) - 1);
    unsigned to = (unsigned)((char *)dir_entry - kaddr) + rec_len_of(dir_entry);
    ext3_dirent *pde = nullptr, *de = (ext3_dirent *)(kaddr + from);
    while ((char *)de < (char *)dir_entry) {
        if (!de->rec_len) {
            ext2_report_error(dir->i_sb, "ext2_delete_entry", "zero-length directory entry");
            ext2_dir_page_release(p);
            return -EIO;
        }
        pde = de;
        de = next_entry(de);
    }
    if (pde)
        from = (unsigned)((char *)pde - kaddr);
    loff_t pos = ((loff_t)p->index << PAGE_CACHE_SHIFT) + from;
    lock_page(p);
    int err = prepare_chunk(p, pos, to - from);
    if (!err) {
        if (pde)
            pde->rec_len = rec_len_to_disk(to - from);
        dir_entry->inode = 0;
        err = ext2_dir_chunk_commit(p, pos, to - from);
    } else {
        unlock_page(p);
    }
    dir_changed(dir);
    ext2_dir_page_release(p);
    return err;
}
EXPORT_KSYM(ext2_delete_entry);

extern "C" void ext2_dir_entry_retarget(inode *dir, ext3_dirent *de, page *p, inode *ino, int update_times) {
    loff_t pos = ((loff_t)p->index << PAGE_CACHE_SHIFT) + ((char *)de - (char *)page_address(p));
    unsigned len = rec_len_of(de);
    lock_page(p);
    if (prepare_chunk(p, pos, len)) {
        unlock_page(p);
    } else {
        de->inode = cpu_to_le32((u32)ino->i_ino);
        de->file_type = code_of_mode(dir, ino->i_mode);
        ext2_dir_chunk_commit(p, pos, len);
    }
    ext2_dir_page_release(p);
    if (update_times)
        dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
    EXT2_I(dir)->i_flags &= ~EXT3_INDEX_FL;
    mark_inode_dirty(dir);
}
EXPORT_KSYM(ext2_dir_entry_retarget);

extern "C" int ext2_dir_init_dots(inode *dir, inode *parent) {
    page *p = grab_cache_page(dir->i_mapping, 0);
    unsigned chunk = chunk_size(dir);
    if (!p)
        return -ENOMEM;
    int err = prepare_chunk(p, 0, chunk);
    if (err) {
        unlock_page(p);
        page_cache_release(p);
        return err;
    }
    char *kaddr = (char *)kmap(p);
    memset(kaddr, 0, chunk);
    ext3_dirent *de = (ext3_dirent *)kaddr;
    de->name_len = 1;
    de->rec_len = rec_len_to_disk(EXT3_DIR_REC_LEN(1));
    memcpy(de->name, ".\0\0", 4);
    de->inode = cpu_to_le32((u32)dir->i_ino);
    de->file_type = code_of_mode(dir, dir->i_mode);
    de = (ext3_dirent *)(kaddr + EXT3_DIR_REC_LEN(1));
    de->name_len = 2;
    de->rec_len = rec_len_to_disk(chunk - EXT3_DIR_REC_LEN(1));
    de->inode = cpu_to_le32((u32)parent->i_ino);
    memcpy(de->name, "..\0", 4);
    de->file_type = code_of_mode(dir, dir->i_mode);
    kunmap(p);
    err = ext2_dir_chunk_commit(p, 0, chunk);
    page_cache_release(p);
    return err;
}
EXPORT_KSYM(ext2_dir_init_dots);

extern "C" int ext2_empty_dir(inode *dir) {
    unsigned long npages = dir_pages(dir);
    int quiet = 0;
    for (unsigned long n = 0; n < npages; n++) {
        page *p = ext2_dir_page_read(dir, n, quiet);
        // An unreadable page holds no names that count.
        if (IS_ERR(p)) {
            quiet = 1;
            continue;
        }
        char *kaddr = (char *)page_address(p);
        ext3_dirent *de = (ext3_dirent *)kaddr;
        char *limit = kaddr + last_byte(dir, n) - EXT3_DIR_REC_LEN(1);
        for (; (char *)de <= limit; de = next_entry(de)) {
            if (!de->rec_len) {
                ext2_report_error(dir->i_sb, "ext2_empty_dir", "zero-length directory entry");
                printk("kaddr=%p, de=%p\n", limit, de);
                ext2_dir_page_release(p);
                return 0;
            }
            if (de->inode) {
                bool ok = de->name[0] == '.' && de->name_len <= 2 &&
                          (de->name_len == 2 ? de->name[1] == '.' : le32_to_cpu(de->inode) == dir->i_ino);
                if (!ok) {
                    ext2_dir_page_release(p);
                    return 0;
                }
            }
        }
        ext2_dir_page_release(p);
    }
    return 1;
}
EXPORT_KSYM(ext2_empty_dir);

const file_operations ext2_dir_operations = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .list_dir = ext2_readdir,
    .ioctl_nolock = ext2_file_ioctl,
    .fsync = simple_fsync,
};
