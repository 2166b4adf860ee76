// Descriptor tables: reserving, installing and closing descriptors, growing
// a table in powers of two past its 32 embedded slots, the copy made at
// fork, and freeing replaced tables after a grace period.
#include <asm/leaf_branch.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/filelock.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/slab_fast.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <xumel/workqueue.h>

#include "fs_internal.h"

int sysctl_nr_open = 1024 * 1024;
const int sysctl_nr_open_min = NR_OPEN_DEFAULT;
const int sysctl_nr_open_max = 1024 * 1024 * 1024 - 32; // 0x3fffffe0

files_struct init_files = {
    .count = { 1 },
    .fdt = &init_files.fdtab,
    .fdtab = {
        .max_fds = NR_OPEN_DEFAULT,
        .fd = &init_files.fd_array[0],
        .close_on_exec = &init_files.close_on_exec_init,
        .open_fds = &init_files.open_fds_init,
    },
    .file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
};

// Tables whose arrays came from virtually contiguous memory, freed by a
// work item: vfree may not run from a grace-period callback.
static struct {
    spinlock_t lock;
    work_item wq;
    fd_table *next;
} fd_table_defer_list;

static void *fd_mem_alloc(size_t size) {
    if (size <= PAGE_SIZE)
        return kmalloc(size, GFP_KERNEL);
    return vmalloc(size);
}

static void fd_array_free(fd_table *fdt) {
    if (fdt->max_fds <= PAGE_SIZE / sizeof(file *))
        kfree(fdt->fd);
    else
        vfree(fdt->fd);
    if (fdt->max_fds <= 8 * PAGE_SIZE / 2)
        kfree(fdt->open_fds);
    else
        vfree(fdt->open_fds);
}

extern "C" void fd_table_free_now(fd_table *fdt) {
    fd_array_free(fdt);
    kfree(fdt);
}

extern "C" fd_table *fd_table_alloc(unsigned int nr) {
    unsigned int size = 256;
    while (size <= nr)
        size *= 2;
    if (size > (unsigned)sysctl_nr_open)
        size = ALIGN((unsigned)sysctl_nr_open, 32u);
    fd_table *fdt = (fd_table *)kmalloc(sizeof(*fdt), GFP_KERNEL);
    if (!fdt)
        return nullptr;
    fdt->max_fds = size;
    fdt->fd = (file **)fd_mem_alloc(size * sizeof(file *));
    if (!fdt->fd) {
        kfree(fdt);
        return nullptr;
    }
    size_t bits = max<size_t>(2 * size / 8, 32);
    char *bitmaps = (char *)fd_mem_alloc(bits);
    if (!bitmaps) {
        if (size <= PAGE_SIZE / sizeof(file *))
            kfree(fdt->fd);
        else
            vfree(fdt->fd);
        kfree(fdt);
        return nullptr;
    }
    fdt->open_fds = (unsigned long *)bitmaps;
    fdt->close_on_exec = (unsigned long *)(bitmaps + size / 8);
    fdt->next = nullptr;
    return fdt;
}

static void fd_table_free_worker(work_item *w) {
    fd_table *list;
    spin_lock_bh(&fd_table_defer_list.lock);
    list = fd_table_defer_list.next;
    fd_table_defer_list.next = nullptr;
    spin_unlock_bh(&fd_table_defer_list.lock);
    while (list) {
        fd_table *next = list->next;
        fd_table_free_now(list);
        list = next;
    }
}

extern "C" void fd_table_free_deferred(rcu_head *rcu) {
    fd_table *fdt = container_of(rcu, fd_table, rcu);
    if (fdt->max_fds <= NR_OPEN_DEFAULT) {
        kmem_cache_free_fast(files_cachep, container_of(fdt, files_struct, fdtab));
        return;
    }
    if (fdt->max_fds <= PAGE_SIZE / sizeof(file *)) {
        fd_table_free_now(fdt);
        return;
    }
    spin_lock_bh(&fd_table_defer_list.lock);
    fdt->next = fd_table_defer_list.next;
    fd_table_defer_list.next = fdt;
    schedule_work(&fd_table_defer_list.wq);
    spin_unlock_bh(&fd_table_defer_list.lock);
}

static void fd_table_copy(fd_table *nfdt, const fd_table *ofdt) {
    unsigned int cpy = ofdt->max_fds * sizeof(file *);
    memcpy(nfdt->fd, ofdt->fd, cpy);
    memset((char *)nfdt->fd + cpy, 0, (nfdt->max_fds - ofdt->max_fds) * sizeof(file *));
    cpy = ofdt->max_fds / 8;
    unsigned int set = (nfdt->max_fds - ofdt->max_fds) / 8;
    memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
    memset((char *)nfdt->open_fds + cpy, 0, set);
    memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
    memset((char *)nfdt->close_on_exec + cpy, 0, set);
}

// Called and returning with the table lock held; it is dropped around the
// allocation.
extern "C" int fd_table_grow(files_struct *files, int nr) REQUIRES(files->file_lock) {
    if ((unsigned long)nr >= task_rlimit(current, RLIMIT_NOFILE))
        return -EMFILE;
    if ((unsigned)nr < files_fdtable(files)->max_fds)
        return 0;
    if (nr >= sysctl_nr_open)
        return -EMFILE;
    spin_unlock(&files->file_lock);
    fd_table *nfdt = fd_table_alloc(nr);
    spin_lock(&files->file_lock);
    if (!nfdt)
        return -ENOMEM;
    if (nfdt->max_fds <= (unsigned)nr) {
        fd_table_free_now(nfdt);
        return -EMFILE;
    }
    fd_table *cur = files_fdtable(files);
    if ((unsigned)nr >= cur->max_fds) {
        fd_table_copy(nfdt, cur);
        rcu_assign_pointer(files->fdt, nfdt);
        if (cur->max_fds > NR_OPEN_DEFAULT)
            call_rcu(&cur->rcu, fd_table_free_deferred);
    } else {
        fd_table_free_now(nfdt);
    }
    return 1;
}

// The first clear bit of the open bitmap from fd on, fd's own word tested
// in line.
static __always_inline unsigned int fd_first_free(const fd_table *fdt, unsigned int fd) {
    if (fd >= fdt->max_fds)
        return fd;
    unsigned long w = ~fdt->open_fds[fd / BITS_PER_LONG] & (~0UL << (fd % BITS_PER_LONG));
    if (likely(w)) {
        unsigned int r = (fd & ~(BITS_PER_LONG - 1)) + (unsigned int)__builtin_ctzl(w);
        if (likely(r < fdt->max_fds))
            return r;
    }
    return (unsigned int)find_next_zero_bit(fdt->open_fds, fdt->max_fds, fd);
}

// Takes fd, free and inside the table and the limit; advance moves next_fd
// past it.
// next: next_fd's new value, fd + 1 or the one it had, made before the
// slot's test so that no condition is kept across its warning.
static __always_inline int fd_claim(files_struct *files, fd_table *fdt, unsigned int fd,
                                    unsigned int next, u32 flags) REQUIRES(files->file_lock) {
    __set_bit(fd, fdt->open_fds);
    if (flags & O_CLOEXEC)
        __set_bit(fd, fdt->close_on_exec);
    else
        __clear_bit(fd, fdt->close_on_exec);
    if (fdt->fd[fd]) {
        printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
        rcu_assign_pointer(fdt->fd[fd], nullptr);
    }
    // Last: a store here would make the table's fields be loaded again.
    files->next_fd = next;
    return (int)fd;
}

extern "C" int fd_alloc_from(unsigned int start, u32 flags) {
    files_struct *files = current->files;
    int err;
    spin_lock(&files->file_lock);
    // The common case, a free slot in the first word looked at, with the
    // table and next_fd loaded once and the bound tested once.
    {
        fd_table *fdt = files_fdtable(files);
        unsigned int next = files->next_fd;
        unsigned int fd = max(start, next);
        unsigned int max_fds = fdt->max_fds;
        if (likely(fd < max_fds)) {
            unsigned long w = ~fdt->open_fds[fd / BITS_PER_LONG] & (~0UL << (fd % BITS_PER_LONG));
            if (likely(w)) {
                fd = (fd & ~(BITS_PER_LONG - 1)) + (unsigned int)__builtin_ctzl(w);
                if (likely(fd < max_fds && (unsigned long)fd < task_rlimit(current, RLIMIT_NOFILE))) {
                    err = fd_claim(files, fdt, fd, start <= next ? fd + 1 : next, flags);
                    goto out;
                }
            }
        }
    }
    for (;;) {
        fd_table *fdt = files_fdtable(files);
        unsigned int fd = fd_first_free(fdt, max(start, files->next_fd));
        // Inside the table and the limit, as fd_table_grow would find.
        if (likely(fd < fdt->max_fds && (unsigned long)fd < task_rlimit(current, RLIMIT_NOFILE)))
            err = 0;
        else
            err = fd_table_grow(files, (int)fd);
        if (err < 0)
            break;
        if (err)
            continue;
        fdt = files_fdtable(files);
        unsigned int next = files->next_fd;
        err = fd_claim(files, fdt, fd, start <= next ? fd + 1 : next, flags);
        break;
    }
out:
    spin_unlock(&files->file_lock);
    return err;
}

extern "C" int get_unused_fd(void) { return fd_alloc_from(0, 0); }
EXPORT_KSYM(get_unused_fd);

static __always_inline void __put_unused_fd(files_struct *files, unsigned long *open_fds,
                                            unsigned int fd) REQUIRES(files->file_lock) {
    __clear_bit(fd, open_fds);
    if (fd < files->next_fd)
        files->next_fd = fd;
}

extern "C" void put_unused_fd(unsigned int fd) {
    files_struct *files = current->files;
    spin_guard g(&files->file_lock);
    __put_unused_fd(files, files_fdtable(files)->open_fds, fd);
}
EXPORT_KSYM(put_unused_fd);

extern "C" void fd_install(unsigned int fd, file *f) {
    files_struct *files = current->files;
    spin_guard g(&files->file_lock);
    fd_table *fdt = files_fdtable(files);
    BUG_ON(fdt->fd[fd] != nullptr);
    rcu_assign_pointer(fdt->fd[fd], f);
}
EXPORT_KSYM(fd_install);

extern "C" void fd_set_close_on_exec(unsigned int fd, int on) {
    files_struct *files = current->files;
    spin_guard g(&files->file_lock);
    fd_table *fdt = files_fdtable(files);
    if (on)
        __set_bit(fd, fdt->close_on_exec);
    else
        __clear_bit(fd, fdt->close_on_exec);
}

// filp_close's way for a file with a flush operation or a lock, or a
// reference that is its last; this file's own callers call it.
extern "C" __noinline int filp_close_full(file *f, files_struct *owner) {
    if (!file_count(f)) {
        printk(KERN_ERR "VFS: Close: file count is 0\n");
        return 0;
    }
    int ret = 0;
    if (f->f_op && f->f_op->flush)
        ret = f->f_op->flush(f, owner);
    // locks_remove_posix's own first test, in line: most files hold no lock.
    if (unlikely(f->f_path.dentry->d_inode->i_flock))
        locks_remove_posix(f, owner);
    fput(f);
    return ret;
}

// A leaf with no frame: a file with no flush operation and no lock whose
// reference is not the last has its count lowered in line, as fput's own
// road; any other, or a count of none, goes on to filp_close_full by a
// branch.
extern "C" __noinline int filp_close(file *f, files_struct *owner) {
    if (filp_close_asks_full(f) || unlikely(!ref_dec_above_one(&f->f_count)))
        LEAF_BRANCH2(filp_close_full, f, owner);
    return 0;
}
EXPORT_KSYM(filp_close);

extern "C" long sys_close(unsigned int fd) {
    files_struct *files = current->files;
    spin_guard g(&files->file_lock);
    fd_table *fdt = files_fdtable(files);
    file *f = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
    if (!f)
        return -EBADF;
    // The bitmaps loaded before the stores, which the compiler would take
    // to change them; a null published orders nothing before it.
    unsigned long *close_on_exec = fdt->close_on_exec;
    unsigned long *open_fds = fdt->open_fds;
    WRITE_ONCE(fdt->fd[fd], nullptr);
    __clear_bit(fd, close_on_exec);
    __put_unused_fd(files, open_fds, fd);
    g.unlock();
    int ret = filp_close_full(f, files);
    if (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND ||
        ret == -ERESTART_RESTARTBLOCK)
        ret = -EINTR;
    return ret;
}
EXPORT_KSYM(sys_close);

// The size worth copying: the table less its trailing words of free
// descriptors, at least the embedded 32.
static unsigned int count_open_files(fd_table *fdt) {
    unsigned int i = fdt->max_fds / BITS_PER_LONG;
    while (i > 0 && !fdt->open_fds[i - 1])
        i--;
    return max(i * BITS_PER_LONG, (unsigned)NR_OPEN_DEFAULT);
}

// A table nobody sees yet is set up without its lock: the embedded table
// first, the table in use once it is filled.
static fd_table *files_fresh_table(files_struct *f) NO_THREAD_SAFETY_ANALYSIS {
    f->next_fd = 0;
    fd_table *t = &f->fdtab;
    t->max_fds = NR_OPEN_DEFAULT;
    t->close_on_exec = &f->close_on_exec_init;
    t->open_fds = &f->open_fds_init;
    t->fd = &f->fd_array[0];
    t->next = nullptr;
    return t;
}
static void files_fresh_publish(files_struct *f, fd_table *t) NO_THREAD_SAFETY_ANALYSIS {
    rcu_assign_pointer(f->fdt, t);
}

// The embedded slots are four cache lines: on a line boundary, as the
// record's slot in its cache puts them, four line clears.
static_assert(sizeof(((files_struct *)nullptr)->fd_array) == 4 * L1_CACHE_BYTES);
static inline void fd_array_clear(files_struct *f) {
    if ((unsigned long)f->fd_array & (L1_CACHE_BYTES - 1)) {
        memset(f->fd_array, 0, sizeof(f->fd_array));
        return;
    }
    asm volatile("dcbz 0,%0\n\t"
                 "dcbz %1,%0\n\t"
                 "dcbz %2,%0\n\t"
                 "dcbz %3,%0"
                 :
                 : "r"(f->fd_array), "b"(L1_CACHE_BYTES), "b"(2 * L1_CACHE_BYTES),
                   "b"(3 * L1_CACHE_BYTES)
                 : "memory");
}

// One word of a copy's open bits: each set bit's file referenced into the
// new slots (the rest stay empty), walked by the bits from the highest, found
// by one leading-zero count; the word less the bits of slots reserved and not
// yet installed.
static __always_inline unsigned long fd_word_copy(unsigned long bits, unsigned int w,
                                                  file **old_fds, file **new_fds) {
    static_assert(BITS_PER_LONG == 32);
    unsigned long kept = bits;
    old_fds += w * BITS_PER_LONG;
    new_fds += w * BITS_PER_LONG;
    while (bits) {
        unsigned int n = (unsigned int)__builtin_clz(bits);
        unsigned long bit = 0x80000000UL >> n;
        unsigned int b = 31 - n;
        bits ^= bit;
        file *f = old_fds[b];
        if (f)
            new_fds[b] = get_file(f);
        else
            kept ^= bit;
    }
    return kept;
}

static __always_inline void files_fresh_init(files_struct *newf) {
    atomic_set(&newf->count, 1);
    __spin_lock_init(&newf->file_lock, "&(&newf->file_lock)->rlock");
}

// The copy into a record in hand, which it frees on failure: the general
// road of files_table_copy below.
extern "C" __attribute__((used)) files_struct *files_table_copy_into(files_struct *oldf,
                                                                    int *errorp,
                                                                    files_struct *newf) {
    *errorp = -ENOMEM;
    files_fresh_init(newf);
    fd_table *const embedded = files_fresh_table(newf);
    fd_table *nfdt = embedded;
    {
        spin_guard g(&oldf->file_lock);
        fd_table *old_fdt = files_fdtable(oldf);
        // An embedded table, the usual one: a word of each bitmap, copied
        // into the new record's own table.
        if (likely(old_fdt->max_fds == NR_OPEN_DEFAULT)) {
            unsigned long open = old_fdt->open_fds[0];
            nfdt->close_on_exec[0] = old_fdt->close_on_exec[0];
            fd_array_clear(newf);
            nfdt->open_fds[0] = fd_word_copy(open, 0, old_fdt->fd, nfdt->fd);
            g.unlock();
            files_fresh_publish(newf, nfdt);
            *errorp = 0;
            return newf;
        }
        unsigned int open_files = count_open_files(old_fdt);
        while (open_files > nfdt->max_fds) {
            g.unlock();
            if (nfdt != embedded)
                fd_table_free_now(nfdt);
            nfdt = fd_table_alloc(open_files - 1);
            if (!nfdt)
                goto out_release;
            if (nfdt->max_fds < open_files) {
                fd_table_free_now(nfdt);
                *errorp = -EMFILE;
                goto out_release;
            }
            g.relock();
            old_fdt = files_fdtable(oldf);
            open_files = count_open_files(old_fdt);
        }

        file **old_fds = old_fdt->fd, **new_fds = nfdt->fd;
        // The bitmaps are a few words (one for the embedded table): copied
        // by words, not through calls.
        unsigned int words = open_files / BITS_PER_LONG;
        for (unsigned int w = 0; w < words; w++) {
            nfdt->open_fds[w] = old_fdt->open_fds[w];
            nfdt->close_on_exec[w] = old_fdt->close_on_exec[w];
        }
        // A file is installed only in a slot whose open bit is set: the
        // slots are walked by the bits, the rest stay empty.
        if (nfdt == embedded)
            fd_array_clear(newf);
        else
            memset(new_fds, 0, nfdt->max_fds * sizeof(file *));
        for (unsigned int w = 0; w < words; w++)
            nfdt->open_fds[w] = fd_word_copy(nfdt->open_fds[w], w, old_fds, new_fds);
        g.unlock();
        for (unsigned int w = words; w < nfdt->max_fds / BITS_PER_LONG; w++)
            nfdt->open_fds[w] = nfdt->close_on_exec[w] = 0;
    }
    files_fresh_publish(newf, nfdt);
    *errorp = 0;
    return newf;

out_release:
    kmem_cache_free(files_cachep, newf);
    return nullptr;
}

extern "C" __attribute__((used)) files_struct *files_table_copy_slow(files_struct *oldf,
                                                                    int *errorp) {
    files_struct *newf = (files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
    if (!newf) {
        *errorp = -ENOMEM;
        return nullptr;
    }
    return files_table_copy_into(oldf, errorp, newf);
}

// A frameless leaf for the usual copy, of an embedded table into a record
// from the processor's slot whose slots lie on a line boundary; an empty
// slot by a branch to files_table_copy_slow, any other table, found under
// the lock, by one to files_table_copy_into with the record in hand.
extern "C" __noinline files_struct *files_table_copy(files_struct *oldf, int *errorp)
    NO_THREAD_SAFETY_ANALYSIS {
    files_struct *newf = (files_struct *)cache_slot_take_irq(&files_cachep->cpu);
    if (unlikely(!newf))
        LEAF_BRANCH2(files_table_copy_slow, oldf, errorp);
    if (unlikely((unsigned long)newf->fd_array & (L1_CACHE_BYTES - 1)))
        LEAF_BRANCH3(files_table_copy_into, oldf, errorp, newf);
    spin_lock(&oldf->file_lock);
    fd_table *old_fdt = files_fdtable(oldf);
    if (unlikely(old_fdt->max_fds != NR_OPEN_DEFAULT)) {
        spin_unlock(&oldf->file_lock);
        LEAF_BRANCH3(files_table_copy_into, oldf, errorp, newf);
    }
    *errorp = 0;
    files_fresh_init(newf);
    fd_table *nfdt = files_fresh_table(newf);
    unsigned long bits = old_fdt->open_fds[0];
    newf->close_on_exec_init = old_fdt->close_on_exec[0];
    newf->open_fds_init = bits;
    fd_array_clear(newf);
    // fd_word_copy's walk, the word kept in the record: a slot reserved
    // and not installed, the rare one, clears its bit there.
    // The reference is taken after the slot's store (no one sees the new
    // record yet), by one register's reservation loop on the count, so
    // that the walk fits the registers of a leaf.
    file **old_fds = old_fdt->fd;
    while (bits) {
        unsigned int n = (unsigned int)__builtin_clz(bits);
        unsigned long bit = 0x80000000UL >> n;
        unsigned int b = 31 - n;
        bits ^= bit;
        file *f = old_fds[b];
        if (f) {
            newf->fd_array[b] = f;
            int t;
            asm volatile("1:\tlwarx %0,0,%1\n\taddi %0,%0,1\n\tstwcx. %0,0,%1\n\tbne- 1b"
                         : "=&b"(t)
                         : "r"(&f->f_count.counter)
                         : "cr0", "memory");
        } else {
            newf->open_fds_init ^= bit;
        }
    }
    spin_unlock(&oldf->file_lock);
    nfdt = &newf->fdtab;
    files_fresh_publish(newf, nfdt);
    return newf;
}

static int __init fd_table_defer_init(void) {
    spin_lock_init(&fd_table_defer_list.lock);
    INIT_WORK(&fd_table_defer_list.wq, fd_table_free_worker);
    return 0;
}
early_initcall(fd_table_defer_init);
