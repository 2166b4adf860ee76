// The test disk.
#include "disk_fixture.h"

#include <xumel/delay.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/highmem.h>
#include <xumel/kthread.h>
#include <xumel/libfs.h>
#include <xumel/ramfs.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/wait.h>
#include <fs/ramfs/ramfs_internal.h>

// Keeps a simulated disk beneath ramfs-style files, with its counters, log and settings in one
// global state that tests read and adjust. Mounting registers the device and starts the writer
// thread once, then clears that state. Reads fill pages with a computed pattern; writes log the
// page index and either finish at once or pass the page through a ring to the thread. The pending
// count ties the two sides together, and draining polls it until it reaches zero.
disk_state disk;
backing_dev_info disk_bdi = { .ra_pages = 32, .name = "xt-disk" };

// Write-backs waiting for the slow device thread.
static page *io_queue[DISK_LOG];
// Both indexes run freely and are reduced only on access, so equal values mean empty; index 4097
// uses slot 1.
static unsigned io_head, io_tail;
static DECLARE_WAIT_QUEUE_HEAD(io_wait);
static task_struct *io_thread;

static int disk_io_main(void *data) {
    while (!kthread_should_stop()) {
        wait_event_interruptible(io_wait, io_head != io_tail || kthread_should_stop());
        while (io_head != io_tail) {
            // The delay precedes each removal, so three queued pages at 10 ms take at least 30 ms.
            msleep((unsigned)disk.slow_ms);
            page *p = io_queue[io_tail++ % DISK_LOG];
            end_page_writeback(p);
            put_page(p);
            // Counted down only after the page's write-back has ended and its reference is
            // dropped.
            __atomic_fetch_sub(&disk.pending, 1, __ATOMIC_RELAXED);
        }
    }
    return 0;
}

static int disk_readpage(file *f, page *p) {
    char *kaddr = (char *)kmap(p);
    loff_t base = (loff_t)p->index << PAGE_SHIFT;
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        kaddr[i] = disk_byte(base + i);
    kunmap(p);
    SetPageUptodate(p);
    unlock_page(p);
    disk.reads++;
    return 0;
}

static int disk_writepage(page *p, writeback_request *wbc) {
    // Past DISK_LOG entries the indexes are dropped, but writes are still counted.
    if (disk.writes < DISK_LOG)
        disk.written[disk.writes] = p->index;
    disk.writes++;
    // Set before the unlock, so the next holder of the page lock sees the write-back in progress.
    test_set_page_writeback(p);
    unlock_page(p);
    if (disk.slow_ms) {
        // This reference keeps the page alive until the thread puts it.
        get_page(p);
        __atomic_fetch_add(&disk.pending, 1, __ATOMIC_RELAXED);
        io_queue[io_head++ % DISK_LOG] = p;
        wake_up(&io_wait);
    } else {
        end_page_writeback(p);
    }
    // A non-zero result is returned even though the page was logged and its write-back started.
    return disk.write_result;
}

static const address_space_ops disk_aops = {
    .writepage = disk_writepage,
    .readpage = disk_readpage,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

static int disk_fill(super_block *sb, void *data, int silent) {
    int err = ramfs_super_fill(sb, data, silent);
    if (!err)
        sb->s_bdi = &disk_bdi;
    return err;
}
static int disk_get_sb(fs_type *type, int flags, const char *dev, void *data, vfsmount *mnt) {
    return get_sb_nodev(type, flags, data, disk_fill, mnt);
}
static void disk_kill(super_block *sb) NO_THREAD_SAFETY_ANALYSIS {
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}
static fs_type disk_fs = { .name = "xt-disk", .get_sb = disk_get_sb, .kill_super = disk_kill };

int disk_fixture::mount_disk() {
    static bool ready;
    if (!ready) {
        int err = bdi_init(&disk_bdi);
        if (!err)
            err = bdi_register(&disk_bdi, nullptr, "xt-disk");
        if (!err)
            err = register_filesystem(&disk_fs);
        if (err)
            return error = err;
        io_thread = kthread_create(disk_io_main, nullptr, "xt-disk-io");
        if (IS_ERR(io_thread))
            return error = (int)PTR_ERR(io_thread);
        // kthread_create leaves the new thread stopped until it is woken.
        wake_up_process(io_thread);
        ready = true;
    }
    memset(&disk, 0, sizeof(disk));
    vfsmount *m = vfs_kern_mount(&disk_fs, 0, "xt-disk", nullptr);
    if (IS_ERR(m))
        return error = (int)PTR_ERR(m);
    mnt = m;
    return 0;
}

disk_fixture::~disk_fixture() {
    umount();
    disk_drain();
    disk.slow_ms = 0;
    disk.write_result = 0;
}

dentry *disk_fixture::make_file(const char *name) {
    dentry *d = make(root(), name, S_IFREG | 0644);
    if (!d)
        return nullptr;
    address_space *m = d->d_inode->i_mapping;
    m->a_ops = &disk_aops;
    m->backing_dev_info = &disk_bdi;
    // With the flag cleared, reclaim may consider these pages, unlike those of ordinary ramfs
    // files.
    m->flags &= ~(1UL << AS_UNEVICTABLE);
    __insert_inode_hash(d->d_inode, d->d_inode->i_ino);
    return d;
}

file *disk_fixture::open_unreadable(const char *name) {
    inode *raw = new_inode(mnt->mnt_sb);
    if (!raw)
        return nullptr;
    raw->i_mode = S_IFREG | 0644;
    dentry *d = d_alloc_name(root(), name);
    if (!d) {
        iput(raw);
        return nullptr;
    }
    d_add(d, raw);
    dentry_get(d); // pinned like every file of the instance
    return alloc_file(mnt, d, file_can_read, &generic_ro_fops);
}

void disk_drain(void) {
    while (__atomic_load_n(&disk.pending, __ATOMIC_RELAXED))
        msleep(1);
}
