// Descriptor tables: growth and its limits, the next-free hint and
// close-on-exec, close and its errors, the lookups with and without a
// reference, copies for a new task, and the system-wide file limit.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/bitops.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/filelock.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>

#include "fs_fixture.h"

#include <tests/kernel/framework/proc_files.h>

// Fills descriptors up to and including last with references to f; the
// table size seen once each is taken.
static void fill_to(xtest *t, file *f, int last) {
    for (int fd = fd_install_new(get_file(f)); fd < last; fd = fd_install_new(get_file(f)))
        XT_ASSERT(t, fd >= 0);
}

static unsigned int table_size() { return files_fdtable(current->files)->max_fds; }

static void fd_table_growth(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        XT_ASSERT(t, d);
        file *f = fs.open(d, file_can_read);
        XT_ASSERT(t, f);
        {
            files_guard g;
            XT_ASSERT(t, g.mine);
            fill_to(t, f, 31);
            XT_EXPECT_EQ(t, table_size(), 32u);
            // The 33rd descriptor: a table of 256 slots, the old ones kept.
            XT_EXPECT_EQ(t, fd_install_new(get_file(f)), 32);
            XT_EXPECT_EQ(t, table_size(), 256u);
            XT_EXPECT(t, fcheck_files(current->files, 0) == f);
            fill_to(t, f, 255);
            XT_EXPECT_EQ(t, table_size(), 256u);
            XT_EXPECT_EQ(t, fd_install_new(get_file(f)), 256);
            XT_EXPECT_EQ(t, table_size(), 512u);
            XT_EXPECT_EQ(t, file_count(f), 258L);

            // The hint: a closed descriptor is the next one handed out;
            // the close-on-exec bit follows the request.
            XT_EXPECT_EQ(t, sys_close(5), 0L);
            XT_EXPECT_EQ(t, sys_close(7), 0L);
            XT_EXPECT_EQ(t, fd_alloc_from(0, O_CLOEXEC), 5);
            fd_install(5, get_file(f));
            XT_EXPECT(t, test_bit(5, files_fdtable(current->files)->close_on_exec));
            XT_EXPECT_EQ(t, fd_alloc_from(0, 0), 7);
            XT_EXPECT(t, !test_bit(7, files_fdtable(current->files)->close_on_exec));
            put_unused_fd(7);
            // A start above the hint leaves the hint alone.
            XT_EXPECT_EQ(t, fd_alloc_from(300, 0), 300);
            XT_EXPECT_EQ(t, fd_alloc_from(0, 0), 7);
            put_unused_fd(7);
            put_unused_fd(300);
        }
        // The table's last reference closed every descriptor.
        XT_EXPECT_EQ(t, file_count(f), 1L);
        fput(f);
    });
}

// nr_open caps the table: descriptor 99 fits in 128 slots, 100 does not;
// the descriptor limit of the task holds below it.
static void fd_table_limits(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        XT_ASSERT(t, g.mine);
        int saved = sysctl_nr_open;
        sysctl_nr_open = 100;
        XT_EXPECT_EQ(t, fd_alloc_from(100, 0), -EMFILE);
        XT_EXPECT_EQ(t, table_size(), 32u);
        XT_EXPECT_EQ(t, fd_alloc_from(99, 0), 99);
        XT_EXPECT_EQ(t, table_size(), 128u);
        sysctl_nr_open = saved;
        put_unused_fd(99);

        rlimit *r = &current->group_sig->rlim[RLIMIT_NOFILE];
        rlimit old = *r;
        r->rlim_cur = 40;
        XT_EXPECT_EQ(t, fd_alloc_from(39, 0), 39);
        XT_EXPECT_EQ(t, fd_alloc_from(39, 0), -EMFILE);
        *r = old;
        put_unused_fd(39);
    });
}

static int flush_result;
static int flush_calls;
static int flush_interrupted(file *f, files_struct *owner) {
    flush_calls++;
    return flush_result;
}
static const file_operations flushing_fops = { .flush = flush_interrupted };

static void fd_close_errors(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        XT_ASSERT(t, d);
        vfs_counts before = vfs_counts_now();
        files_guard g;
        XT_ASSERT(t, g.mine);

        file *f = fs.open(d, file_can_read);
        XT_ASSERT(t, f);
        int fd = fd_install_new(f);
        XT_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);
        XT_EXPECT_EQ(t, sys_close((unsigned)fd), (long)-EBADF);
        XT_EXPECT_EQ(t, sys_close(~0u), (long)-EBADF);
        XT_EXPECT_EQ(t, sys_close(100000), (long)-EBADF);
        // A reserved descriptor has no file to close.
        int reserved = get_unused_fd();
        XT_EXPECT_EQ(t, sys_close((unsigned)reserved), (long)-EBADF);
        put_unused_fd((unsigned)reserved);

        // A flush interrupted for a restart reports -EINTR: the
        // descriptor is gone all the same.
        struct {
            int result;
            long want;
        } cases[] = { { -ERESTARTSYS, -EINTR }, { -ERESTARTNOINTR, -EINTR }, { -EIO, -EIO }, { 0, 0 } };
        for (auto &c : cases) {
            file *ff = alloc_file(fs.mnt, dentry_get(d), file_can_read, &flushing_fops);
            XT_ASSERT(t, ff);
            int n = fd_install_new(ff);
            flush_result = c.result;
            flush_calls = 0;
            XT_EXPECT_EQ(t, sys_close((unsigned)n), c.want);
            XT_EXPECT_EQ(t, flush_calls, 1);
            XT_EXPECT(t, !fget((unsigned)n));
        }
        XT_EXPECT_COUNTS(t, before);
    });
}

// filp_close with and without a flush operation, on a reference that is
// and one that is not the file's last: the flush's result is returned and
// the reference dropped, the last one releasing the file; a file whose count
// is already none is left as it is.
static void fd_filp_close_ways(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        XT_ASSERT(t, d);
        vfs_counts before = vfs_counts_now();
        struct {
            const file_operations *fops;
            int refs, result;
        } cases[] = {
            { nullptr, 2, 0 },
            { nullptr, 1, 0 },
            { &flushing_fops, 2, -EIO },
            { &flushing_fops, 1, -EIO },
            { &flushing_fops, 1, 0 },
            // A count of none: refused with a complaint, nothing dropped.
            { nullptr, 0, 0 },
            { &flushing_fops, 0, 0 },
        };
        for (auto &c : cases) {
            file *f = alloc_file(fs.mnt, dentry_get(d), file_can_read, c.fops);
            XT_ASSERT(t, f);
            if (c.refs > 1)
                get_file(f);
            if (!c.refs)
                atomic_set(&f->f_count, 0);
            flush_result = c.result;
            flush_calls = 0;
            XT_EXPECT_EQ(t, filp_close(f, current->files), c.result);
            XT_EXPECT_EQ(t, flush_calls, c.fops && c.refs ? 1 : 0);
            if (c.refs != 1) {
                XT_EXPECT_EQ(t, file_count(f), (c.refs ? (long)c.refs - 1 : 0L));
                if (!c.refs)
                    atomic_set(&f->f_count, 1);
                fput(f);
            }
        }
        XT_EXPECT_COUNTS(t, before);
    });
}

static int release_calls;
static int count_release(inode *ino, file *f) {
    release_calls++;
    return 0;
}
static const file_operations releasing_fops = { .release = count_release };

// The last reference's release of a file that asks for nothing and of ones
// that ask for something (write access, a release operation, an owner to
// signal, a lock), off the super block's open-file list or never on it, and
// a file holding its dentry's last reference: each reference and count the
// file held is given back, the operation called once, the lock and the
// owner's reference gone, and the record gone from the list.
static void file_release_roads(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *top = fs.root();
        dentry *d = fs.make(top, "f", S_IFREG | 0644);
        XT_ASSERT(t, d);
        inode *ino = d->d_inode;
        vfs_counts before = vfs_counts_now();
        static const struct {
            const char *name;
            u32 mode;
            const file_operations *fops;
            bool listed, lone, owner, locked;
        } cases[] = {
            { "read only, listed", file_can_read, nullptr, true, false, false, false },
            { "read only, never listed", file_can_read, nullptr, false, false, false, false },
            { "write access", file_can_read | file_can_write, nullptr, true, false, false, false },
            { "a release operation", file_can_read, &releasing_fops, true, false, false, false },
            { "the dentry's last reference", file_can_read, nullptr, true, true, false, false },
            { "an owner", file_can_read, nullptr, true, false, true, false },
            { "a lock", file_can_read, nullptr, true, false, false, true },
        };
        pid *me = task_pid(current);
        for (const auto &c : cases) {
            dentry *fd = d;
            if (c.lone) {
                // A second name for the inode that only the file will hold.
                fd = d_alloc_name(top, "xt-lone");
                XT_ASSERT(t, fd);
                d_instantiate(fd, igrab(ino));
            }
            int top_refs = atomic_read(&top->d_count), d_refs = atomic_read(&d->d_count);
            int mnt_refs = atomic_read(&fs.mnt->mnt_count), writers = fs.mnt->mnt_writers;
            int writecount = atomic_read(&ino->i_writecount);
            file *f;
            if (c.listed) {
                f = fs.open(fd, c.mode);
                XT_ASSERT(t, f);
                if (c.fops)
                    f->f_op = c.fops;
            } else {
                f = alloc_file(fs.mnt, dentry_get(fd), c.mode, c.fops);
                XT_ASSERT(t, f);
                if (c.mode & file_can_write)
                    atomic_inc(&ino->i_writecount);
            }
            if (c.lone)
                dput(fd); // the file's reference is the entry's last
            int pid_refs = atomic_read(&me->ref_count);
            if (c.owner)
                XT_ASSERT(t, __f_setown(f, me, FOWN_PROCESS, 1) == 0);
            if (c.locked) {
                file_lock fl;
                locks_init_lock(&fl);
                fl.fl_file = f;
                fl.fl_flags = FL_FLOCK;
                fl.fl_type = F_WRLCK;
                fl.fl_end = OFFSET_MAX;
                XT_ASSERT(t, flock_lock_file_wait(f, &fl) == 0 && ino->i_flock);
            }
            release_calls = 0;
            fput(f);
            XT_CASE_EQ(t, c.name, atomic_read(&me->ref_count), pid_refs);
            XT_CASE_EQ(t, c.name, ino->i_flock == nullptr, true);
            bool listed = false;
            file_list_lock();
            for (list_head *p = ino->i_sb->s_files.next; p != &ino->i_sb->s_files; p = p->next)
                listed |= p == &f->fu_list;
            file_list_unlock();
            XT_CASE_EQ(t, c.name, listed, false);
            XT_CASE_EQ(t, c.name, release_calls, c.fops ? 1 : 0);
            // The lone entry's end drops its reference to its parent.
            XT_CASE_EQ(t, c.name, atomic_read(&top->d_count), top_refs - (c.lone ? 1 : 0));
            XT_CASE_EQ(t, c.name, atomic_read(&d->d_count), d_refs);
            XT_CASE_EQ(t, c.name, atomic_read(&fs.mnt->mnt_count), mnt_refs);
            XT_CASE_EQ(t, c.name, fs.mnt->mnt_writers, writers);
            XT_CASE_EQ(t, c.name, atomic_read(&ino->i_writecount), writecount);
        }
        XT_EXPECT_COUNTS(t, before);
    });
}

static file *closed_log[8];
static files_struct *closed_owner[8];
static int closed_n;
static int flush_logged(file *f, files_struct *owner) {
    if (closed_n < 8) {
        closed_owner[closed_n] = owner;
        closed_log[closed_n++] = f;
    }
    return 0;
}
static const file_operations logging_fops = { .flush = flush_logged };

// The last reference to a table closes every descriptor, lowest first, at
// word edges of a grown table too, and passes over a reserved one. Kinds
// by descriptor: 'f' a file with a flush operation, its count the table's
// alone; 'p' a plain file also held by the test; 'l' a plain file held by
// the test and locked by the table as owner; 'o' a plain file the table
// alone holds, released at its close; 'r' reserved, with no file.
static void fd_table_exit_close(xtest *t) {
    static const struct {
        const char *name;
        int fds[6];
        const char *kinds;
    } cases[] = {
        { "three low descriptors", { 0, 1, 2 }, "fpf" },
        { "a reserved one between", { 0, 1, 2 }, "frp" },
        { "a word's last and the next's first", { 31, 32 }, "ff" },
        { "every word edge", { 0, 31, 32, 63, 64, 255 }, "fpfrlf" },
        { "plain and locked ones only", { 5, 40, 200 }, "plp" },
        { "plain ones the table alone holds", { 0, 31, 33 }, "opo" },
    };
    for (const auto &c : cases) {
        run_in_thread([&]() {
            ramfs_fixture fs;
            XT_ASSERT(t, fs.mount() == 0);
            dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
            XT_ASSERT(t, d);
            vfs_counts before = vfs_counts_now();
            int n = (int)strlen(c.kinds);
            file *files[6] = {};
            files_struct *mine;
            {
                files_guard g;
                XT_ASSERT(t, g.mine);
                mine = g.mine;
                for (int i = 0; i < n; i++) {
                    XT_CASE_EQ(t, c.name, fd_alloc_from((unsigned)c.fds[i], 0), c.fds[i]);
                    if (c.kinds[i] == 'r')
                        continue;
                    files[i] = alloc_file(fs.mnt, dentry_get(d), file_can_read | file_can_write,
                                          c.kinds[i] == 'f' ? &logging_fops : nullptr);
                    XT_ASSERT(t, files[i]);
                    if (c.kinds[i] != 'f' && c.kinds[i] != 'o')
                        get_file(files[i]);
                    fd_install((unsigned)c.fds[i], files[i]);
                    if (c.kinds[i] == 'l') {
                        file_lock fl;
                        locks_init_lock(&fl);
                        fl.fl_owner = mine;
                        fl.fl_pid = 1000;
                        fl.fl_file = files[i];
                        fl.fl_flags = FL_POSIX;
                        fl.fl_type = F_WRLCK;
                        fl.fl_end = OFFSET_MAX;
                        XT_ASSERT(t, posix_lock_file(files[i], &fl, nullptr) == 0);
                    }
                }
                XT_CASE_EQ(t, c.name, d->d_inode->i_flock != nullptr, strchr(c.kinds, 'l') != nullptr);
                closed_n = 0;
            }
            // The flushes came in descriptor order, each with the table.
            int k = 0;
            for (int i = 0; i < n; i++) {
                if (c.kinds[i] != 'f')
                    continue;
                XT_CASE_EQ(t, c.name, k < closed_n && closed_log[k] == files[i], true);
                XT_CASE_EQ(t, c.name, k < closed_n && closed_owner[k] == mine, true);
                k++;
            }
            XT_CASE_EQ(t, c.name, closed_n, k);
            XT_CASE_EQ(t, c.name, d->d_inode->i_flock == nullptr, true);
            for (int i = 0; i < n; i++) {
                if (c.kinds[i] == 'p' || c.kinds[i] == 'l') {
                    XT_CASE_EQ(t, c.name, file_count(files[i]), 1L);
                    fput(files[i]);
                }
            }
            XT_EXPECT_COUNTS(t, before);
        });
    }
}

// Without sharing the lookup takes no reference; shared, it must, and a
// file on its way out is not found.
static void fd_lookup_fast_path(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        file *f = fs.open(d, file_can_read);
        XT_ASSERT(t, f);
        files_guard g;
        XT_ASSERT(t, g.mine);
        int fd = fd_install_new(f);
        int needed = -1;
        XT_EXPECT(t, fget_if_shared((unsigned)fd, &needed) == f);
        XT_EXPECT_EQ(t, needed, 0);
        XT_EXPECT_EQ(t, file_count(f), 1L);
        XT_EXPECT(t, !fget_if_shared((unsigned)fd + 1, &needed));
        XT_EXPECT(t, !fget_if_shared(5000, &needed));

        atomic_inc(&g.mine->count); // a second task shares the table
        XT_EXPECT(t, fget_if_shared((unsigned)fd, &needed) == f);
        XT_EXPECT_EQ(t, needed, 1);
        XT_EXPECT_EQ(t, file_count(f), 2L);
        fput(f);
        // A file whose last reference is going (count 0) is not taken.
        atomic_set(&f->f_count, 0);
        XT_EXPECT(t, !fget_if_shared((unsigned)fd, &needed));
        XT_EXPECT_EQ(t, file_count(f), 0L);
        atomic_set(&f->f_count, 1);
        XT_EXPECT(t, !fget_if_shared(5000, &needed));
        atomic_dec(&g.mine->count);

        XT_EXPECT(t, fget((unsigned)fd) == f);
        XT_EXPECT_EQ(t, file_count(f), 2L);
        fput(f);
    });
}

// A copy for a new task shares the open files, not the reserved slots,
// keeps the close-on-exec bits and is sized for the highest open
// descriptor, every slot between the files empty: past the embedded slots
// a table of its own, below them (the usual copy) the embedded one, its
// record from the processor's slot or, the slot emptied, from the cache.
static void fd_table_copy_for_child(xtest *t) {
    static const struct {
        const char *name;
        int high;
        unsigned max_fds;
        bool embedded, slot_empty;
    } cases[] = {
        { "a grown table", 40, 256, false, false },
        { "the embedded table", 31, 32, true, false },
        { "the embedded table, the slot empty", 31, 32, true, true },
    };
    for (const auto &c : cases) {
        run_in_thread([&]() {
            ramfs_fixture fs;
            XT_ASSERT(t, fs.mount() == 0);
            dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
            file *f = fs.open(d, file_can_read);
            XT_ASSERT(t, f);
            files_guard g;
            XT_ASSERT(t, g.mine);
            XT_CASE_EQ(t, c.name, fd_install_new(f), 0);
            int reserved = get_unused_fd();
            XT_CASE_EQ(t, c.name, reserved, 1);
            XT_CASE_EQ(t, c.name, fd_alloc_from(c.high, O_CLOEXEC), c.high);
            fd_install(c.high, get_file(f));
            if (c.embedded)
                XT_CASE_EQ(t, c.name, table_size(), 32u);

            static void *held[512];
            int n = 0;
            if (c.slot_empty)
                while (files_cachep->cpu.freelist && n < 512)
                    held[n++] = kmem_cache_alloc(files_cachep, GFP_KERNEL);
            XT_CASE_EQ(t, c.name, !files_cachep->cpu.freelist, c.slot_empty);
            int err = 1;
            files_struct *child = files_table_copy(current->files, &err);
            while (n)
                kmem_cache_free(files_cachep, held[--n]);
            XT_ASSERT(t, child);
            XT_CASE_EQ(t, c.name, err, 0);
            fd_table *ct = files_fdtable(child);
            XT_CASE_EQ(t, c.name, ct->max_fds, c.max_fds);
            XT_CASE_EQ(t, c.name, ct == &child->fdtab && ct->fd == child->fd_array, c.embedded);
            XT_CASE_EQ(t, c.name, ct->fd[0] == f && ct->fd[c.high] == f, true);
            XT_CASE_EQ(t, c.name, (bool)test_bit(1, ct->open_fds), false);
            XT_CASE_EQ(t, c.name, (bool)test_bit(c.high, ct->open_fds), true);
            XT_CASE_EQ(t, c.name, (bool)test_bit(c.high, ct->close_on_exec), true);
            if (c.embedded) {
                XT_CASE_EQ(t, c.name, ct->open_fds[0], (1UL << 0) | (1UL << 31));
                XT_CASE_EQ(t, c.name, ct->close_on_exec[0], 1UL << 31);
            }
            int filled = 0;
            for (int i = 1; i < c.high; i++)
                filled += ct->fd[i] != nullptr;
            XT_CASE_EQ(t, c.name, filled, 0);
            XT_CASE_EQ(t, c.name, file_count(f), 4L);
            put_files_struct(child);
            XT_CASE_EQ(t, c.name, file_count(f), 2L);
            put_unused_fd((unsigned)reserved);
        });
    }
}

// A record whose table grew still holds its old pointers in the embedded
// slots; freed and taken again for a copy, its free slots read empty.
static void fd_table_copy_reuses_grown_record(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        file *f = fs.open(d, file_can_read);
        XT_ASSERT(t, f);
        files_struct *grown;
        {
            files_guard g;
            XT_ASSERT(t, g.mine);
            fill_to(t, f, 32);
            XT_EXPECT_EQ(t, table_size(), 256u);
            grown = g.mine;
        }
        XT_EXPECT_EQ(t, file_count(f), 1L);
        {
            files_guard g;
            XT_ASSERT(t, g.mine);
            // The cache hands the record just freed out first.
            XT_EXPECT(t, g.mine == grown);
            fd_table *c = files_fdtable(g.mine);
            XT_EXPECT_EQ(t, c->max_fds, 32u);
            for (unsigned int i = 0; i < c->max_fds; i++)
                XT_EXPECT(t, !c->fd[i]);
            XT_EXPECT_EQ(t, fd_install_new(get_file(f)), 0);
        }
        XT_EXPECT_EQ(t, file_count(f), 1L);
        fput(f);
    });
}

// At file-max an unprivileged task gets no file and one message for the
// count; a privileged one still gets files. "file-nr" shows the count.
static void file_max_limit(xtest *t) {
    run_in_thread([&]() {
        // The count includes the file open to read it.
        char text[48], want[48];
        XT_ASSERT(t, proc_read_text("sys/fs/file-nr", text, sizeof(text)) > 0);
        snprintf(want, sizeof(want), "%d\t0\t%d\n", (int)files_nr_get() + 1,
                 files_stat.max_files);
        XT_EXPECT_STREQ(t, text, want);
        int err = 0;
        XT_EXPECT(t, !proc_path_open("sys/fs/file-nr", file_can_write, &err));
        XT_EXPECT_EQ(t, err, -EACCES);

        int saved = files_stat.max_files;
        files_stat.max_files = (int)files_nr_get();
        file *root_file = get_empty_filp();
        XT_EXPECT(t, root_file);

        XT_ASSERT(t, become(ident_user(1000)) == 0);
        char expect[64];
        snprintf(expect, sizeof(expect), "VFS: file-max limit %d reached", files_stat.max_files);
        u32 mark = log_mark();
        XT_EXPECT(t, !get_empty_filp());
        XT_EXPECT(t, !get_empty_filp());
        static char logged[512];
        XT_EXPECT_EQ(t, count_substr(log_since(mark, logged, sizeof(logged)), expect), 1);
        XT_ASSERT(t, become(ident_root) == 0);
        files_stat.max_files = saved;
        file_put_unopened(root_file);
    });
}

XTEST_SUITE(fs_fdtable, XTEST_CASE(fd_table_growth), XTEST_CASE(fd_table_limits),
            XTEST_CASE(fd_close_errors), XTEST_CASE(fd_filp_close_ways),
            XTEST_CASE(fd_table_exit_close),
            XTEST_CASE(file_release_roads),
            XTEST_CASE(fd_lookup_fast_path),
            XTEST_CASE(fd_table_copy_for_child),
            XTEST_CASE(fd_table_copy_reuses_grown_record),
            XTEST_CASE(file_max_limit));
