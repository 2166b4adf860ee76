// The simple file-system library: super blocks built from a table of files,
// directories read from the dentry cache with a cursor, link counting for
// memory-only trees, page-cache operations for data that lives only in
// memory, attribute and transaction files, reads from kernel buffers and
// the default 32-bit file handles.
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/highmem.h>
#include <xumel/kernel.h>
#include <xumel/libfs.h>
#include <xumel/mm.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <xumel/writeback.h>

#include <asm/leaf_branch.h>

#include "fs_internal.h"

// Supplies ready-made operations that keep a file tree in dentries and page cache alone.
// simple_fill_super or get_sb_pseudo builds the root, and each name stays alive through an extra
// dentry reference, taken at creation or by simple_link and given back by simple_unlink. Listing
// state is a cursor dentry in private_data, so dcache_dir_open must run before a seek or a
// listing. Page writes run from simple_write_begin to simple_write_end, which unlocks and releases
// the page. Attribute and transaction files also keep per-open state in private_data, and their
// reads end in simple_read_from_buffer.
#define NAME_MAX 255

static timespec now_time(void) { return current_kernel_time(); }

// Sets the type, block size and name length and no other field, so block and inode counts keep
// what the caller put in buf.
extern "C" int simple_statfs(dentry *d, kstatfs *buf) {
    buf->f_type = (u32)d->d_sb->s_magic;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    return 0;
}
EXPORT_KSYM(simple_statfs);

// A memory-only tree keeps no unused dentries.
static int simple_dentry_always_delete(dentry *d) { return 1; }

const dentry_ops simple_dentry_ops = { .delete_op = simple_dentry_always_delete };

// Runs when the dentry cache has no such name, and here the cache is the whole directory, so the
// answer is a negative dentry. Returning null tells the caller to go on with d itself.
extern "C" dentry *simple_lookup(inode *dir, dentry *d, lookup_state *ls) {
    if (d->d_name.len > NAME_MAX)
        return (dentry *)ERR_PTR(-ENAMETOOLONG);
    // Set before d_add hashes the dentry, so the delete operation is in place once others can find
    // it.
    d->d_op = &simple_dentry_ops;
    d_add(d, nullptr);
    return nullptr;
}
EXPORT_KSYM(simple_lookup);

extern "C" int simple_sync_file(file *f, dentry *d, int datasync) { return 0; }
EXPORT_KSYM(simple_sync_file);

// The cursor is a child of the directory with no inode and no hash entry. It marks a place among
// d_subdirs while simple_positive hides it from listings and from simple_empty.
extern "C" int dcache_dir_open(inode *ino, file *f) {
    static const hashed_name cursor_name = { 0, 1, (const unsigned char *)"." };
    f->private_data = d_alloc(f->f_path.dentry, &cursor_name);
    return f->private_data ? 0 : -ENOMEM;
}
EXPORT_KSYM(dcache_dir_open);

extern "C" int dcache_dir_close(inode *ino, file *f) {
    dput((dentry *)f->private_data);
    return 0;
}
EXPORT_KSYM(dcache_dir_close);

// Tells real names from the other entries on d_subdirs: negative dentries and cursors have no
// inode, and removed names are unhashed. Callers that walk the list hold dentry_tree_lock.
static bool simple_positive(const dentry *d) { return d->d_inode && !d_unhashed(d); }

// Positions 0 and 1 stand for "." and "..", so position n is the child with n - 2 real names
// before it. The cursor is moved to match.
extern "C" loff_t dcache_dir_lseek(file *f, loff_t offset, int origin) {
    dentry *dir = f->f_path.dentry;
    mutex_guard g(&dir->d_inode->i_mutex);
    if (origin == SEEK_CUR)
        offset += f->f_pos;
    // A SEEK_CUR offset is absolute by now, so one sign test covers both origins; SEEK_END is
    // refused.
    if ((origin != SEEK_CUR && origin != SEEK_SET) || offset < 0)
        return -EINVAL;
    if (offset != f->f_pos) {
        f->f_pos = offset;
        // Below 2 the cursor can stay where it is, since dcache_readdir moves it to the front when
        // it reaches position 2.
        if (f->f_pos >= 2) {
            dentry *cursor = (dentry *)f->private_data;
            loff_t n = f->f_pos - 2;
            spin_lock(&dentry_tree_lock);
            // The cursor leaves the list before the walk, so p can never rest on it. For offset 5,
            // n is 3: the walk passes three real names and the cursor goes in before the entry
            // that follows the third. With fewer names p reaches the list head and the cursor
            // lands at the end.
            list_del(&cursor->d_child);
            list_head *p = dir->d_subdirs.next;
            while (n && p != &dir->d_subdirs) {
                dentry *next = list_entry(p, dentry, d_child);
                if (simple_positive(next))
                    n--;
                p = p->next;
            }
            list_add_tail(&cursor->d_child, p);
            spin_unlock(&dentry_tree_lock);
        }
    }
    return offset;
}
EXPORT_KSYM(dcache_dir_lseek);

// The file type bits of the mode, moved down, are the DT_ values: S_IFREG 0x8000 gives 8 (DT_REG)
// and S_IFDIR 0x4000 gives 4 (DT_DIR).
static unsigned dt_type(const inode *ino) { return (ino->i_mode >> 12) & 15; }

// A non-zero return from fill means the name was not taken. f_pos is then left alone, so the next
// call offers the same name again, and the result is still 0.
extern "C" int dcache_readdir(file *f, void *ctx,
                              int (*fill)(void *, const char *, int, loff_t, u64, unsigned)) {
    dentry *dir = f->f_path.dentry;
    dentry *cursor = (dentry *)f->private_data;
    list_head *q = &cursor->d_child;
    if (f->f_pos == 0) {
        if (fill(ctx, ".", 1, f->f_pos, dir->d_inode->i_ino, DT_DIR))
            return 0;
        f->f_pos++;
    }
    if (f->f_pos == 1) {
        // A rename can change d_parent; d_lock holds it still while the parent's inode number is
        // read.
        spin_lock(&dir->d_lock);
        unsigned long ino = dir->d_parent->d_inode->i_ino;
        spin_unlock(&dir->d_lock);
        if (fill(ctx, "..", 2, f->f_pos, ino, DT_DIR))
            return 0;
        f->f_pos++;
    }
    spin_lock(&dentry_tree_lock);
    // Position 2 is the first real name, so the cursor starts at the front, also after a seek back
    // to the start.
    if (f->f_pos == 2)
        list_move(q, &dir->d_subdirs);
    for (list_head *p = q->next; p != &dir->d_subdirs; p = p->next) {
        dentry *next = list_entry(p, dentry, d_child);
        if (!simple_positive(next))
            continue;
        // fill runs without the spin lock because it may sleep, for example on a user page. The
        // early return below therefore has nothing to unlock.
        spin_unlock(&dentry_tree_lock);
        if (fill(ctx, (const char *)next->d_name.name, (int)next->d_name.len, f->f_pos,
                 next->d_inode->i_ino, dt_type(next->d_inode)))
            return 0;
        spin_lock(&dentry_tree_lock);
        // The cursor goes just after the name returned.
        list_move(q, p);
        // The list may have changed while the lock was dropped, so the walk goes on from the
        // cursor, which was just linked in under the lock again.
        p = q;
        f->f_pos++;
    }
    spin_unlock(&dentry_tree_lock);
    return 0;
}
EXPORT_KSYM(dcache_readdir);

extern "C" ssize_t generic_read_dir(file *f, char *buf, size_t siz, loff_t *ppos) {
    return -EISDIR;
}
EXPORT_KSYM(generic_read_dir);

// These belong together: seek and list_dir use the cursor that open stores, and release drops it.
const file_operations simple_dir_operations = {
    .seek = dcache_dir_lseek,
    .read = generic_read_dir,
    .list_dir = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = simple_sync_file,
};

const inode_operations simple_dir_inode_operations = { .lookup = simple_lookup };

const super_block_ops simple_sb_ops = { .statfs = simple_statfs };

// Returns 1 when no real name is left; cursors of open listings do not count. A negative dentry or
// a plain file has no children and passes too, which simple_rename relies on for its target.
extern "C" int simple_empty(dentry *d) {
    spin_guard g(&dentry_tree_lock);
    dentry *child;
    list_for_each_entry(child, &d->d_subdirs, d_child)
        if (simple_positive(child))
            return 0;
    return 1;
}
EXPORT_KSYM(simple_empty);

extern "C" int simple_link(dentry *old, inode *dir, dentry *d) {
    inode *ino = old->d_inode;
    ino->i_ctime = dir->i_ctime = dir->i_mtime = now_time();
    inc_nlink(ino);
    // The new dentry needs its own inode reference, which d_instantiate hands over to it.
    atomic_inc(&ino->i_count);
    // This extra reference pins the name in memory, as no disk copy could bring it back. The dput
    // in simple_unlink is its counterpart.
    dentry_get(d);
    d_instantiate(d, ino);
    return 0;
}
EXPORT_KSYM(simple_link);

extern "C" int simple_unlink(inode *dir, dentry *d) {
    inode *ino = d->d_inode;
    ino->i_ctime = dir->i_ctime = dir->i_mtime = now_time();
    drop_nlink(ino);
    dput(d);
    return 0;
}
EXPORT_KSYM(simple_unlink);

// An empty directory has two links, its name and its own ".". One drop here and one in
// simple_unlink take it from 2 to 0, and the last drop removes the ".." link from the parent, say
// from 3 to 2. The emptiness test comes first, so a refusal changes nothing.
extern "C" int simple_rmdir(inode *dir, dentry *d) {
    if (!simple_empty(d))
        return -ENOTEMPTY;
    drop_nlink(d->d_inode);
    simple_unlink(dir, d);
    drop_nlink(dir);
    return 0;
}
EXPORT_KSYM(simple_rmdir);

// Adjusts only link counts and times; moving the dentry itself is left to the caller.
extern "C" int simple_rename(inode *old_dir, dentry *old, inode *new_dir, dentry *target) {
    inode *ino = old->d_inode;
    bool they_are_dirs = S_ISDIR(ino->i_mode);
    if (!simple_empty(target))
        return -ENOTEMPTY;
    if (target->d_inode) {
        // When one directory replaces another, new_dir loses one ".." link and gains one, so its
        // count stands and only old_dir's falls.
        simple_unlink(new_dir, target);
        if (they_are_dirs)
            drop_nlink(old_dir);
    } else if (they_are_dirs) {
        // The moved directory's ".." now points to new_dir: for example old_dir goes from 3 to 2
        // and new_dir from 2 to 3. Within one directory the two steps cancel out.
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = ino->i_ctime =
        now_time();
    return 0;
}
EXPORT_KSYM(simple_rename);

extern "C" int simple_getattr(vfsmount *mnt, dentry *d, stat_record *stat) {
    stat_record_fill(stat, stat_inode_source{d->d_inode, true});
    return 0;
}
EXPORT_KSYM(simple_getattr);

extern "C" int simple_fsync(file *f, dentry *d, int datasync) {
    inode *ino = d->d_inode;
    // No metadata buffers exist: only the inode itself is written.
    if (!(ino->i_state & I_DIRTY))
        return 0;
    // A datasync caller can do without changes such as timestamps, which do not set
    // I_DIRTY_DATASYNC.
    if (datasync && !(ino->i_state & I_DIRTY_DATASYNC))
        return 0;
    writeback_request wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    // A page budget of zero keeps data pages out of this call, while WB_SYNC_ALL makes it wait for
    // the inode.
    wbc.nr_to_write = 0;
    return sync_inode(ino, &wbc);
}
EXPORT_KSYM(simple_fsync);

// The table ends at an entry whose name is empty. An entry with a null name is skipped but still
// uses up its index, and the index becomes the inode number.
extern "C" int simple_fill_super(super_block *s, unsigned long magic,
                                 const simple_file_desc *files) {
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = &simple_sb_ops;
    s->s_time_gran = 1;

    inode *ino = new_inode(s);
    if (!ino)
        return -ENOMEM;
    ino->i_ino = 1;
    ino->i_mode = S_IFDIR | 0755;
    ino->i_atime = ino->i_mtime = ino->i_ctime = now_time();
    ino->i_op = &simple_dir_inode_operations;
    ino->i_fop = &simple_dir_operations;
    ino->i_nlink = 2;
    // On success the root dentry owns the inode; on failure it does not, hence the iput.
    dentry *root = d_alloc_root(ino);
    if (!root) {
        iput(ino);
        return -ENOMEM;
    }
    for (int i = 0; !files->name || files->name[0]; i++, files++) {
        if (!files->name)
            continue;
        // The root already has inode number 1, so a file at index 1 would share it.
        if (unlikely(i == 1))
            printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n",
                   "simple_fill_super", s->s_type->name);
        dentry *d = d_alloc_name(root, files->name);
        if (!d)
            goto out;
        ino = new_inode(s);
        if (!ino) {
            // This dentry has no inode yet and is dropped by hand; the files added earlier are
            // left to the cleanup at out.
            dput(d);
            goto out;
        }
        ino->i_mode = S_IFREG | files->mode;
        ino->i_atime = ino->i_mtime = ino->i_ctime = now_time();
        ino->i_fop = files->ops;
        ino->i_ino = i;
        // The inode reference passes to the dentry, and the reference from d_alloc_name is kept to
        // pin the name.
        d_add(d, ino);
    }
    // Set last, so a failed fill leaves s_root untouched.
    s->s_root = root;
    return 0;
out:
    // Drops the pinning reference of each child first; the dput then frees the root together with
    // its inode.
    d_genocide(root);
    dput(root);
    return -ENOMEM;
}
EXPORT_KSYM(simple_fill_super);

// Builds a super block with a lone root directory for a file system used only inside the kernel.
// MS_NOUSER bars it from being mounted by users.
extern "C" int get_sb_pseudo(fs_type *type, const char *name, const super_block_ops *ops,
                             unsigned long magic, vfsmount *mnt) {
    // With no test function, sget matches no existing super block and makes a new one each time.
    super_block *s = sget(type, nullptr, set_anon_super, nullptr);
    if (IS_ERR(s))
        return (int)PTR_ERR(s);
    lock_assert_held(&s->s_umount); // as sget returned it
    s->s_flags = MS_NOUSER;
    s->s_maxbytes = MAX_LFS_FILESIZE;
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = ops ? ops : &simple_sb_ops;
    s->s_time_gran = 1;
    inode *root = new_inode(s);
    if (!root)
        goto enomem;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    root->i_uid = root->i_gid = 0;
    root->i_atime = root->i_mtime = root->i_ctime = now_time();
    {
        hashed_name d_name = { 0, (u32)strlen(name), (const unsigned char *)name };
        dentry *d = d_alloc(nullptr, &d_name);
        if (!d) {
            iput(root);
            goto enomem;
        }
        d->d_sb = s;
        // d_alloc got no parent to take these from. A root is its own parent, which is where walks
        // up the tree stop.
        d->d_parent = d;
        d_instantiate(d, root);
        s->s_root = d;
    }
    // Marked active only once the root is in place.
    s->s_flags |= MS_ACTIVE;
    simple_set_mnt(mnt, s);
    return 0;
enomem:
    // Drops both the s_umount lock and the reference that sget returned.
    deactivate_locked_super(s);
    return -ENOMEM;
}
EXPORT_KSYM(get_sb_pseudo);

// One lock for all users of simple_pin_fs and simple_release_fs; it guards each caller's *mount
// and *count pair.
static DEFINE_SPINLOCK(simple_pin_lock);

// Each successful call leaves one more mount reference and one more count, to be undone by one
// simple_release_fs call.
extern "C" int simple_pin_fs(fs_type *type, vfsmount **mount, int *count) {
    vfsmount *mnt = nullptr;
    spin_lock(&simple_pin_lock);
    if (unlikely(!*mount)) {
        // Mounting can sleep, so the lock is dropped, and *mount is tested again afterwards
        // because another caller may have mounted meanwhile.
        spin_unlock(&simple_pin_lock);
        mnt = vfs_kern_mount(type, 0, type->name, nullptr);
        if (IS_ERR(mnt))
            return (int)PTR_ERR(mnt);
        spin_lock(&simple_pin_lock);
        if (!*mount)
            *mount = mnt;
    }
    mntget(*mount);
    ++*count;
    spin_unlock(&simple_pin_lock);
    // Drops the reference from vfs_kern_mount. A first pin goes from 1 to 2 with mntget and back
    // to 1 here; a caller that lost the race gives up its own unused mount.
    mntput(mnt);
    return 0;
}
EXPORT_KSYM(simple_pin_fs);

extern "C" void simple_release_fs(vfsmount **mount, int *count) {
    spin_lock(&simple_pin_lock);
    // Read before *mount may be cleared. The put itself waits until the spin lock is released, as
    // the last one tears the mount down.
    vfsmount *mnt = *mount;
    if (!--*count)
        *mount = nullptr;
    spin_unlock(&simple_pin_lock);
    mntput(mnt);
}
EXPORT_KSYM(simple_release_fs);

// Pages of data that lives only in memory.

extern "C" int simple_readpage(file *f, page *p) {
    // With no store behind the page, unwritten data reads as zeros. The page is unlocked last, so
    // whoever waits for the lock finds it filled and up to date.
    clear_highpage(p);
    flush_dcache_page(p);
    SetPageUptodate(p);
    unlock_page(p);
    return 0;
}
EXPORT_KSYM(simple_readpage);

// Out of line: whole-page writes never zero.
static __attribute__((noinline)) void simple_page_zero(page *p, unsigned start1, unsigned end1,
                                                       unsigned start2, unsigned end2) {
    zero_user_segments(p, start1, end1, start2, end2);
}

// A leaf with no frame: the page's look-up, lock and zeroing go on in
// one frame, reached by a branch.
extern "C" __noinline int simple_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len,
                                             unsigned flags, page **pagep, void **fsdata) {
    // With 4096-byte pages, pos 5000 and len 100 give page index 1 and the bytes from 904 to 1004,
    // the part the caller is about to fill.
    unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
    LEAF_BRANCH6(grab_cache_page_write_begin_simple, mapping, (unsigned long)(pos >> PAGE_SHIFT), flags, pagep,
                 from, from + len);
}
EXPORT_KSYM(simple_write_begin);

// simple_write_end's ways out of line, each reached by a branch with the
// caller's return address: the whole end for a short copy or a page to
// mark up to date or dirty; the wake-up after the unlock, then the
// release; the release of a page that needs put_page.
extern "C" __noinline int simple_write_end_rest(page *p, unsigned copied, loff_t pos, unsigned len) {
    inode *ino = p->mapping->host;
    if (unlikely(copied < len)) {
        // The bytes not copied would otherwise keep whatever the page held. With from 100, len 50
        // and copied 20, bytes 120 to 149 are zeroed.
        unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
        simple_page_zero(p, from + copied, from + len, 0, 0);
    }
    if (!PageUptodate(p))
        SetPageUptodate(p);
    // The size grows only to the end of what was really copied and never shrinks here. It is
    // updated while the page is still locked.
    loff_t last_pos = pos + copied;
    if (last_pos > ino->i_size)
        i_size_write(ino, last_pos);
    // A dirty page of a mapping without write-back needs nothing more.
    if (!PageDirty(p) || p->mapping->a_ops->set_page_dirty != set_page_dirty_no_writeback)
        set_page_dirty(p);
    unlock_page_release_inline(p);
    return (int)copied;
}

extern "C" __noinline int simple_write_end_woken(page *p, unsigned copied) {
    // The page reference must be held across the wake-up, so the release follows it.
    wake_up_page_waiters(p, pgf_locked);
    if (!page_release_quick(p, READ_ONCE(p->flags)))
        put_page(p);
    return (int)copied;
}

extern "C" __noinline int simple_write_end_put(page *p, unsigned copied) {
    put_page(p);
    return (int)copied;
}

// A leaf with no frame for the usual piece (simple_write_end_plain), whose
// flags are read once for the tests, the lock's assertion and the compound
// bits.
extern "C" __noinline int simple_write_end(file *f, address_space *mapping, loff_t pos, unsigned len,
                                           unsigned copied, page *p, void *fsdata) {
    const unsigned long fl = READ_ONCE(p->flags);
    // The branch passes single words, so pos goes as its high and low halves, in the order in
    // which simple_write_end_rest receives a 64-bit argument.
    if (unlikely(!simple_write_end_plain(p, fl, copied, len)))
        LEAF_BRANCH5(simple_write_end_rest, p, copied, (u32)((u64)pos >> 32), (u32)pos, len);
    bool woken;
    if (likely(simple_write_end_plain_done(p, fl, pos, copied, &woken)))
        return (int)copied;
    // Here the page is already unlocked, and woken selects the step still owed: waking the waiters
    // and then releasing, or the release alone.
    if (woken)
        LEAF_BRANCH2(simple_write_end_woken, p, copied);
    LEAF_BRANCH2(simple_write_end_put, p, copied);
}
EXPORT_KSYM(simple_write_end);

// Reads from kernel buffers.

// How much of a read of count at pos a buffer of available bytes holds,
// or -EINVAL for a position before its start.
static ssize_t buffer_read_span(loff_t pos, size_t count, size_t available) {
    if (pos < 0)
        return -EINVAL;
    // Reading at or past the end gives 0, the usual end of file, and keeps the subtraction below
    // from wrapping. With available 10, pos 7 and count 5 the span is 3.
    if (pos >= (loff_t)available || !count)
        return 0;
    return (ssize_t)min(count, available - (size_t)pos);
}

extern "C" ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
                                           size_t available) {
    loff_t pos = *ppos;
    ssize_t span = buffer_read_span(pos, count, available);
    if (span <= 0)
        return span;
    count = (size_t)span;
    // ret is the number of bytes not copied. A partial copy counts as success: with 10 wanted and
    // 4 left over, 6 is returned and *ppos moves by 6. Only a copy that moved nothing gives
    // -EFAULT.
    size_t ret = copy_to_user(to, (const char *)from + pos, count);
    if (ret == count)
        return -EFAULT;
    count -= ret;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}
EXPORT_KSYM(simple_read_from_buffer);

extern "C" ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos,
                                           const void *from, size_t available) {
    loff_t pos = *ppos;
    ssize_t span = buffer_read_span(pos, count, available);
    if (span <= 0)
        return span;
    count = (size_t)span;
    memcpy(to, (const char *)from + pos, count);
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}
EXPORT_KSYM(memory_read_from_buffer);

// Transaction files: write a request, read the answer.

static DEFINE_SPINLOCK(transaction_claim_lock);

// Claims the file's single transaction and returns the request text. The expected order is this
// call, then simple_transaction_set with the answer's length, then reads; until the length is set
// it is 0 and reads return nothing.
extern "C" char *simple_transaction_get(file *f, const char *buf, size_t size) {
    // The limit less one leaves a zero byte of the cleared page after the longest request, so the
    // text is terminated.
    if (size > SIMPLE_TRANSACTION_LIMIT - 1)
        return (char *)ERR_PTR(-EFBIG);
    // Allocated before the spin lock is taken, since GFP_KERNEL may sleep.
    simple_transaction_argresp *ar = (simple_transaction_argresp *)get_zeroed_page(GFP_KERNEL);
    if (!ar)
        return (char *)ERR_PTR(-ENOMEM);
    spin_guard g(&transaction_claim_lock);
    if (f->private_data) {
        g.unlock();
        free_page((unsigned long)ar);
        return (char *)ERR_PTR(-EBUSY);
    }
    // The claim is made before the copy, which may sleep and so runs unlocked. If the copy faults,
    // the page stays attached until simple_transaction_release, and later writes on this open get
    // -EBUSY.
    f->private_data = ar;
    g.unlock();
    if (copy_from_user(ar->data, buf, size))
        return (char *)ERR_PTR(-EFAULT);
    return ar->data;
}
EXPORT_KSYM(simple_transaction_get);

extern "C" void simple_transaction_set(file *f, size_t n) {
    simple_transaction_argresp *ar = (simple_transaction_argresp *)f->private_data;
    BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
    ar->size = (unsigned)n;
}
EXPORT_KSYM(simple_transaction_set);

extern "C" ssize_t simple_transaction_read(file *f, char *buf, size_t size, loff_t *pos) {
    simple_transaction_argresp *ar = (simple_transaction_argresp *)f->private_data;
    // Nothing has been written on this open yet, so the read is at end of file.
    if (!ar)
        return 0;
    return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}
EXPORT_KSYM(simple_transaction_read);

extern "C" int simple_transaction_release(inode *ino, file *f) {
    free_page((unsigned long)f->private_data);
    return 0;
}
EXPORT_KSYM(simple_transaction_release);

// Attribute files that show and set one number.

extern "C" int simple_attr_open(inode *ino, file *f, int (*get)(void *, u64 *),
                                int (*set)(void *, u64), const char *fmt) {
    simple_attr *attr = (simple_attr *)kmalloc(sizeof(*attr), GFP_KERNEL);
    if (!attr)
        return -ENOMEM;
    attr->get = get;
    attr->set = set;
    attr->data = ino->i_private;
    attr->fmt = fmt;
    // kmalloc does not clear memory; the empty text gives strlen in simple_attr_read an end to
    // find before any value has been formatted.
    attr->get_buf[0] = 0;
    __mutex_init(&attr->mutex, "&attr->mutex", nullptr);
    f->private_data = attr;
    return nonseekable_open(ino, f);
}
EXPORT_KSYM_GPL(simple_attr_open);

extern "C" int simple_attr_release(inode *ino, file *f) {
    kfree(f->private_data);
    return 0;
}
EXPORT_KSYM_GPL(simple_attr_release);

// The value is fetched only at position 0 and later pieces come from the stored text, so a number
// read in several parts is never a mix of two values. The mutex keeps readers from overwriting
// get_buf under each other.
extern "C" ssize_t simple_attr_read(file *f, char *buf, size_t len, loff_t *ppos) {
    simple_attr *attr = (simple_attr *)f->private_data;
    if (!attr->get)
        return -EACCES;
    ssize_t ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;
    size_t size;
    if (*ppos) {
        size = strlen(attr->get_buf);
    } else {
        u64 val;
        ret = attr->get(attr->data, &val);
        if (ret)
            goto out;
        // scnprintf returns the characters actually stored, not the length wanted, so size stays
        // within get_buf.
        size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt,
                                 (unsigned long long)val);
    }
    ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
    mutex_unlock(&attr->mutex);
    return ret;
}
EXPORT_KSYM_GPL(simple_attr_read);

extern "C" ssize_t simple_attr_write(file *f, const char *buf, size_t len, loff_t *ppos) {
    simple_attr *attr = (simple_attr *)f->private_data;
    if (!attr->set)
        return -EACCES;
    ssize_t ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;
    // One byte is kept for the terminator, and longer input is cut off.
    size_t size = min(sizeof(attr->set_buf) - 1, len);
    ret = -EFAULT;
    if (!copy_from_user(attr->set_buf, buf, size)) {
        attr->set_buf[size] = '\0';
        // Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16. A negative
        // number reaches set as its two's complement.
        s64 val = simple_strtol(attr->set_buf, nullptr, 0);
        ret = attr->set(attr->data, (u64)val);
        // Reports the whole length even if the text was cut, so the writer does not send the tail
        // as a second number.
        if (ret == 0)
            ret = (ssize_t)len;
    }
    mutex_unlock(&attr->mutex);
    return ret;
}
EXPORT_KSYM_GPL(simple_attr_write);

// File handles of type 1 (number, generation) and 2 (with the parent's).

extern "C" dentry *generic_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type,
                                        inode *(*get_inode)(super_block *, u64, u32)) {
    // fh_len counts 32-bit words. Type 2 is accepted too because it starts with the same two
    // words.
    if (fh_len < 2 || (fh_type != 1 && fh_type != 2))
        return nullptr;
    // d_obtain_alias takes over the inode reference that get_inode returned.
    return d_obtain_alias(get_inode(sb, fh[0], fh[1]));
}
EXPORT_KSYM_GPL(generic_fh_to_dentry);

extern "C" dentry *generic_fh_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type,
                                        inode *(*get_inode)(super_block *, u64, u32)) {
    if (fh_len <= 2 || fh_type != 2)
        return nullptr;
    // A handle of three words has the parent's number but no generation, and 0 is passed in its
    // place.
    return d_obtain_alias(get_inode(sb, fh[2], fh_len > 3 ? fh[3] : 0));
}
EXPORT_KSYM_GPL(generic_fh_to_parent);
