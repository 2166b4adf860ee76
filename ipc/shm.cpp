// System V shared memory: segments are unlinked files of the internal
// tmpfs mount named after their key, attached by mapping a small wrapper
// file that counts the attachments; a segment removed while attached only
// loses its key and goes with its last detachment.
//
// Attach counts change under the segment lock; the decision to destroy
// (no attachment left, removal asked for) is taken under the table's
// rw_mutex for writing, so that it cannot race with IPC_RMID or shmget.
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/dcache.h>
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/shmem_fs.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/time.h>

#include "util_internal.h"

// Implements shared memory segments that processes create by key, map into their address spaces,
// inspect, pin and remove. A request to create goes through ipc_get_or_create, which calls back
// into shm_ops; later calls find the segment by id or table slot and work under its lock.
// Attaching builds a wrapper file around the segment's backing file, and the wrapper's mapping
// operations keep the attach count in step with the areas that exist. Locks nest in one order: the
// address space's mmap_sem, then the table's rw_mutex, then the segment's lock. User memory is
// copied outside the last two, since a page fault may need mmap_sem.
#define SHMMIN 1
#define SHMMAX 0x2000000 // 32 MB
// With 4 KB pages this is 2097152 pages, or 8 GB, for all segments together.
#define SHMALL 0x200000  // pages
#define SHMMNI 4096
#define SHMLBA PAGE_SIZE

// The segment owns one reference on shm_file, dropped in shm_segment_free. While shm_nattch is not
// zero the segment stays in the table, even after IPC_RMID, and the mapping operations rely on
// that. shm_segsz keeps the size in bytes as asked for and does not change after creation.
struct shm_segment_record {
    ipc_object_perm shm_perm;
    file *shm_file;
    unsigned long shm_nattch;
    unsigned long shm_segsz;
    u32 shm_atim, shm_dtim, shm_ctim;
    pid_t shm_cprid, shm_lprid;
    uid_account *mlock_user; // the user charged while pinned
};

// The private data of an attach wrapper file.
struct shm_attach_record {
    int id;
    ipc_space *ns;
    // Borrowed from the segment without a reference of its own; the attach count keeps it alive
    // while areas are mapped.
    file *file; // the backing file
    const vm_area_ops *vm_ops; // the backing file's mapping operations
};
static_assert(sizeof(shm_attach_record) == 16);

static inline ipc_id_table *shm_ids(ipc_space *ns) { return &ns->ids[IPC_SHM_IDS]; }
static inline shm_attach_record *attach_of(file *f) { return (shm_attach_record *)f->private_data; }

// The typed look-ups cast segment pointers to ipc_object_perm pointers and back, and the table
// stores the address of shm_perm, so both must be the same address.
static_assert(offsetof(shm_segment_record, shm_perm) == 0);

// The look-ups typed: 0 with the segment in *s and locked, or the error.
static int shm_lock_id(ipc_space *ns, int id, shm_segment_record **s)
    TRY_ACQUIRE(0, (*s)->shm_perm.lock) {
    return ipc_lock_id(shm_ids(ns), id, (ipc_object_perm **)s);
}
static int shm_lock_index(ipc_space *ns, int id, shm_segment_record **s)
    TRY_ACQUIRE(0, (*s)->shm_perm.lock) {
    return ipc_lock_index(shm_ids(ns), id, (ipc_object_perm **)s);
}
static int shm_lock_checked(ipc_space *ns, int id, bool by_slot, int flag, shm_segment_record **s)
    TRY_ACQUIRE(0, (*s)->shm_perm.lock) {
    return ipc_lock_checked(shm_ids(ns), id, by_slot, flag, (ipc_object_perm **)s);
}
static int shm_lock_for_change(ipc_space *ns, int id, shm_segment_record **s)
    REQUIRES(&shm_ids(ns)->rw_mutex) TRY_ACQUIRE(0, (*s)->shm_perm.lock) {
    return ipc_lock_for_change(shm_ids(ns), id, (ipc_object_perm **)s);
}
static void shm_unlock(shm_segment_record *s) RELEASE(s->shm_perm.lock) {
    ipc_unlock(&s->shm_perm);
}

// Rounds up to whole pages: with 4 KB pages, 1 and 4096 bytes give 1, and 4097 gives 2.
static inline unsigned long size_pages(unsigned long size) {
    return (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

// Takes the segment out of the table, with the table's rw_mutex held for
// writing and the segment's lock...
static void shm_segment_remove(ipc_space *ns, shm_segment_record *s)
    REQUIRES(&shm_ids(ns)->rw_mutex) REQUIRES(s->shm_perm.lock) {
    // Takes off exactly what shm_segment_create added, as both round the same unchanged size.
    ns->shm_tot -= (int)size_pages(s->shm_segsz);
    // This also sets the deleted mark, so a look-up that found the segment earlier and is waiting
    // for its lock backs off with an error.
    ipc_remove_id(shm_ids(ns), &s->shm_perm);
}

// ... and frees it once the segment's lock is let go.
static void shm_segment_free(shm_segment_record *s) {
    // A segment destroyed while still pinned gives the charge back to the user recorded at
    // pinning. This must come before the file is put.
    if (s->mlock_user)
        shmem_set_unevictable(s->shm_file, 0, s->mlock_user);
    fput(s->shm_file);
    // The memory lasts for a grace period more, because a look-up under RCU may still be about to
    // take the lock inside it.
    ipc_ref_put(s);
}

// The mapping operations of attached areas.

static void shm_vma_open(vm_area_struct *vma) {
    shm_attach_record *a = attach_of(vma->file);
    shm_segment_record *s;
    if (shm_lock_index(a->ns, a->id, &s))
        BUG(); // an attached segment exists
    s->shm_atim = (u32)get_seconds();
    s->shm_lprid = task_tgid_vnr(current);
    s->shm_nattch++;
    shm_unlock(s);
}

// Drops an attachment (an area's, when it closes, with the detach time);
// a removed segment goes with its last one.
static void shm_detach_one(ipc_space *ns, int id, bool closing) REQUIRES(&shm_ids(ns)->rw_mutex) {
    shm_segment_record *s;
    // Looks up by slot without comparing the sequence number: the attachment being dropped has
    // kept the slot from being reused.
    if (shm_lock_index(ns, id, &s))
        BUG(); // an attached segment exists
    ipc_guard g(&s->shm_perm.lock, guard_adopt);
    if (closing) {
        s->shm_lprid = task_tgid_vnr(current);
        s->shm_dtim = (u32)get_seconds();
    }
    s->shm_nattch--;
    // Both conditions are needed: an unattached segment stays until IPC_RMID, and a removed one
    // stays while anything maps it.
    if (s->shm_nattch || !(s->shm_perm.mode & SHM_REMOVED))
        return;
    shm_segment_remove(ns, s);
    // The segment's lock is a spinlock, and freeing may sleep, so it is released first. Nobody can
    // find the segment any more by then.
    g.unlock();
    shm_segment_free(s);
}

static void shm_vma_close(vm_area_struct *vma) {
    shm_attach_record *a = attach_of(vma->file);
    // Taken for writing even though most closes only lower the count, because whether this is the
    // last one is known only under the lock. The unmapping caller already holds mmap_sem, so code
    // holding rw_mutex must not wait for mmap_sem.
    rwsem_write_guard g(&shm_ids(a->ns)->rw_mutex);
    shm_detach_one(a->ns, a->id, true);
}

static int shm_vma_fault(vm_area_struct *vma, fault_request *req) {
    // The area belongs to the wrapper, but the wrapper shares the backing file's dentry and page
    // mapping, so the backing handler can serve the fault.
    return attach_of(vma->file)->vm_ops->fault(vma, req);
}

static const vm_area_ops shm_vm_ops = {
    .open = shm_vma_open,
    .close = shm_vma_close,
    .fault = shm_vma_fault,
};

// The wrapper file's operations.

static int shm_file_mmap(file *f, vm_area_struct *vma) {
    shm_attach_record *a = attach_of(f);
    // The backing file sets up the area first and installs its own operations. If it fails,
    // nothing has been counted and there is nothing to undo.
    int ret = a->file->f_op->mmap(a->file, vma);
    if (ret)
        return ret;
    // Saved before being replaced on the next line; shm_vma_fault calls through this pointer.
    a->vm_ops = vma->ops;
    vma->ops = &shm_vm_ops;
    // A new mapping does not get an open call from the memory manager, so the first attachment is
    // counted here.
    shm_vma_open(vma);
    return 0;
}

static int shm_file_release(inode *ino, file *f) {
    shm_attach_record *a = attach_of(f);
    // Pairs with the increment in shm_attach. The backing file is neither put nor touched, since
    // the segment owns it and may already have been destroyed when the last area closed.
    atomic_dec(&a->ns->count);
    f->private_data = nullptr;
    kfree(a);
    return 0;
}

static int shm_file_fsync(file *f, dentry *d, int datasync) {
    shm_attach_record *a = attach_of(f);
    if (!a->file->f_op->fsync)
        return -EINVAL;
    return a->file->f_op->fsync(a->file, d, datasync);
}

static unsigned long shm_file_get_unmapped_area(file *f, unsigned long addr, unsigned long len,
                                                unsigned long pgoff, unsigned long flags) {
    // Asks on behalf of the backing file, so that its placement rules apply rather than the
    // wrapper's.
    return get_unmapped_area(attach_of(f)->file, addr, len, pgoff, flags);
}

static const file_operations shm_file_ops = {
    .mmap = shm_file_mmap,
    .release = shm_file_release,
    .fsync = shm_file_fsync,
    .get_unmapped_area = shm_file_get_unmapped_area,
};

// Creation.

static int shm_segment_create(ipc_space *ns, ipc_params *params) {
    size_t size = params->u.size;
    int flags = params->flags;
    if (size < SHMMIN || size > ns->shm_ctlmax)
        return -EINVAL;
    unsigned long pages = size_pages(size);
    // The limit counts whole pages: with 4 KB pages a segment of 5000 bytes uses 2 of them.
    if (ns->shm_tot + pages > ns->shm_ctlall)
        return -ENOSPC;

    shm_segment_record *s = (shm_segment_record *)ipc_ref_alloc(sizeof(*s));
    if (!s)
        return -ENOMEM;
    // ipc_ref_alloc does not clear the memory, so the fields have to be set by hand, here and
    // after ipc_add_id.
    s->shm_perm.key = params->key;
    s->shm_perm.mode = flags & 0777;
    s->shm_perm.security = nullptr;
    s->mlock_user = nullptr;

    // Four letters, eight hex digits and the terminator make 13: key 0x1234 gives SYSV00001234.
    char name[13];
    snprintf(name, sizeof(name), "SYSV%08x", (u32)params->key);
    int err;
    file *f;
    if (flags & SHM_HUGE_PAGES) {
        err = -ENOSYS; // no huge-page file system
        goto no_file;
    }
    {
        unsigned long acct = 0;
        // With overcommit_memory at 2 the caller's wish to skip the reservation is ignored, and
        // acct stays 0.
        if ((flags & SHM_NO_COMMIT) && overcommit_memory != 2)
            acct = SHMEM_NORESERVE;
        f = shmem_file_setup(name, size, acct);
    }
    if (IS_ERR(f)) {
        err = (int)PTR_ERR(f);
        goto no_file;
    }
    // On success the segment is in the table and locked. Look-ups by id can already reach it but
    // wait for the lock, which covers the fields filled in below.
    err = ipc_add_id(shm_ids(ns), &s->shm_perm, ns->shm_ctlmni);
    // Failure leaves no lock held. An -EAGAIN from the index allocator travels up to
    // ipc_get_or_create, which preallocates again and calls this function anew.
    if (err) {
        fput(f);
        goto no_file;
    }
    s->shm_cprid = task_tgid_vnr(current);
    s->shm_lprid = 0;
    s->shm_atim = s->shm_dtim = 0;
    s->shm_ctim = (u32)get_seconds();
    s->shm_segsz = size;
    s->shm_nattch = 0;
    s->shm_file = f;
    // Mapped areas share this inode, so the inode number listed for them in /proc/pid/maps is the
    // segment's id.
    file_inode(f)->i_ino = s->shm_perm.id;
    ns->shm_tot += (int)pages;
    err = s->shm_perm.id;
    shm_unlock(s);
    return err;
no_file:
    ipc_ref_put(s);
    return err;
}

// Adds no check, but must exist: ipc_get_or_create calls associate without testing for null,
// unlike more_checks.
static int shm_associate(ipc_object_perm *perm, int flags) { return 0; }

// Refuses an existing segment smaller than the caller wants. For one of 8192 bytes, a request for
// 4096 or 0 passes and one for 10000 gets -EINVAL. Runs with the segment locked.
static int shm_size_check(ipc_object_perm *perm, ipc_params *params) {
    shm_segment_record *s = container_of(perm, shm_segment_record, shm_perm);
    return s->shm_segsz < params->u.size ? -EINVAL : 0;
}

static const ipc_ops shm_ops = {
    .create = shm_segment_create, .associate = shm_associate, .more_checks = shm_size_check
};

extern "C" long shm_get_syscall(key_t key, size_t size, int flags) {
    ipc_space *ns = current_ipc_space();
    ipc_params params = { key, flags, {} };
    params.u.size = size;
    return ipc_get_or_create(ns, shm_ids(ns), &shm_ops, &params);
}

// Attach and detach.

// Maps the wrapper file into the caller's space: 0 with the address in
// *raddr, or the error.
static long shm_map_wrapper(file *f, unsigned long addr, unsigned long size, unsigned long prot,
                            unsigned long mflags, int flags, unsigned long *raddr) {
    mm_struct *mm = current->addr_space;
    if (!mm)
        return -EINVAL;
    rwsem_write_guard g(&mm->mmap_sem);
    if (addr && !(flags & SHM_REPLACE)) {
        // find_vma gives the first area ending above addr, so testing where it starts is enough to
        // detect an overlap. The test is needed because a fixed mapping would silently replace
        // what is there.
        vm_area_struct *vma = find_vma(mm, addr);
        if (vma && vma->start < addr + size)
            return -EINVAL; // something is mapped there
        // Room for the stack to grow below it.
        if (addr < mm->stack_start && addr > mm->stack_start - size - PAGE_SIZE * 5)
            return -EINVAL;
    }
    // Calls back into shm_file_mmap, which counts the attachment while mmap_sem is held.
    unsigned long uaddr = do_mmap_pgoff(f, addr, size, prot, mflags, 0);
    // A sign test would not do: 0xb7000000 is a valid address but negative as a 32-bit long.
    // Errors occupy only the topmost values.
    if (IS_ERR_VALUE(uaddr))
        return (long)uaddr;
    *raddr = uaddr;
    return 0;
}

// Works in three steps: take a temporary attachment under the segment's lock, build and map the
// wrapper without that lock, then drop the temporary attachment. The last step runs whether or not
// mapping worked.
extern "C" long shm_attach(int id, void *shmaddr, int flags, unsigned long *raddr) {
    if (id < 0)
        return -EINVAL;
    unsigned long addr = (unsigned long)shmaddr;
    unsigned long mflags;
    if (addr) {
        if (addr & (SHMLBA - 1)) {
            if (!(flags & SHM_RND))
                return -EINVAL;
            // Rounds down: with 4 KB pages, 0x12345678 becomes 0x12345000.
            addr &= ~(SHMLBA - 1);
        }
        mflags = MAP_SHARED | MAP_FIXED;
    } else {
        // Replacing existing mappings makes sense only at an address the caller names.
        if (flags & SHM_REPLACE)
            return -EINVAL;
        mflags = MAP_SHARED;
    }
    unsigned long prot;
    int acc_mode;
    u32 f_mode;
    if (flags & SHM_RDONLY) {
        prot = PROT_READ;
        // ipc_access_check folds the three octal digits into one, so 0444 asks for read, 0666 for
        // read and write, and the 0111 added below for execute as well. An owner asking 0666 of a
        // segment with mode 0600 needs 6, has 6 and passes.
        acc_mode = 0444;
        // A wrapper opened only for reading also keeps the mapping from being made writable later
        // with mprotect.
        f_mode = file_can_read;
    } else {
        prot = PROT_READ | PROT_WRITE;
        acc_mode = 0666;
        f_mode = file_can_read | file_can_write;
    }
    if (flags & SHM_EXECUTABLE) {
        prot |= PROT_EXEC;
        acc_mode |= 0111;
    }

    ipc_space *ns = current_ipc_space();
    shm_segment_record *s;
    // Checks the full id, so a reused slot gives -EIDRM. A segment marked removed but still
    // attached can be attached by its id, since only its key is gone.
    if (int err = shm_lock_checked(ns, id, false, acc_mode, &s))
        return err;
    // alloc_file takes over a reference on the dentry (its mount it counts
    // itself).
    dentry *d = dentry_get(s->shm_file->f_path.dentry);
    vfsmount *mnt = s->shm_file->f_path.mnt;
    s->shm_nattch++; // keeps the segment while its lock is dropped
    unsigned long size = (unsigned long)i_size_read(file_inode(s->shm_file));
    // From here on s is read without its lock. The temporary attachment keeps it allocated, and
    // the id and backing file read below do not change.
    shm_unlock(s);

    long err = -ENOMEM;
    shm_attach_record *a = (shm_attach_record *)kzalloc(sizeof(*a), GFP_KERNEL);
    file *f = nullptr;
    if (a)
        f = alloc_file(mnt, d, f_mode, &shm_file_ops);
    // Either allocation may have failed. kfree accepts null, and the dentry reference is still
    // ours because no file took it over.
    if (!f) {
        kfree(a);
        dput(d);
    } else {
        // Must be set before the mapping is made, as the wrapper's operations reach the segment
        // through it.
        f->private_data = a;
        // Points at the backing file's page mapping, so that all attachments see the same pages.
        f->f_mapping = s->shm_file->f_mapping;
        a->id = s->shm_perm.id;
        a->ns = ns;
        atomic_inc(&ns->count);
        a->file = s->shm_file;
        a->vm_ops = nullptr;

        err = shm_map_wrapper(f, addr, size, prot, mflags, flags, raddr);
        // If mapping failed this is the last reference, and shm_file_release frees the record and
        // drops the count on the space.
        fput(f); // the mapping holds its own
    }

    rwsem_write_guard g(&shm_ids(ns)->rw_mutex);
    // For a first attach the count goes from 0 to 1 above, to 2 in shm_vma_open and back to 1
    // here. If mapping failed and IPC_RMID came meanwhile, this call destroys the segment.
    shm_detach_one(ns, id, false);
    return err;
}

// Tells whether an area is a piece of the attachment made at addr, by comparing its distance from
// addr with its page offset. With 4 KB pages and addr 0x40000000, a piece at 0x40002000 has offset
// 2 and matches; a separate attachment starting there has offset 0 and does not. An area starting
// below addr wraps to a huge distance.
static bool attached_here(const vm_area_struct *vma, unsigned long addr) {
    return vma->ops == &shm_vm_ops && (vma->start - addr) / PAGE_SIZE == vma->pgoff;
}

extern "C" long shm_detach_syscall(void *shmaddr) {
    unsigned long addr = (unsigned long)shmaddr;
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    mm_struct *mm = current->addr_space;
    if (!mm)
        return -EINVAL;
    rwsem_write_guard g(&mm->mmap_sem);
    long ret = -EINVAL;
    loff_t size = 0;
    vm_area_struct *vma = find_vma(mm, addr);
    while (vma) {
        // Read first, because do_munmap frees the area.
        vm_area_struct *next = vma->next;
        if (attached_here(vma, addr)) {
            // The size has to be read before unmapping, which may drop the last reference on the
            // file. It bounds the search for further pieces below.
            size = i_size_read(file_inode(vma->file));
            do_munmap(mm, vma->start, vma->end - vma->start);
            ret = 0;
            vma = next;
            break;
        }
        vma = next;
    }
    // The pieces left by partial unmaps or protection changes.
    size = PAGE_ALIGN(size);
    // Areas end on page boundaries, hence the rounded size: a segment of 5000 bytes reaches 8192,
    // and its last piece ends exactly there. If the first loop found nothing, vma is null and this
    // one does not run.
    while (vma && (loff_t)(vma->end - addr) <= size) {
        vm_area_struct *next = vma->next;
        if (attached_here(vma, addr))
            do_munmap(mm, vma->start, vma->end - vma->start);
        vma = next;
    }
    return ret;
}

// Control.

static long shmid_copy_to_user(void *buf, const shmid64_ds *in, int version) {
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    // Cleared so that anything not assigned below goes out as zero. The old record is narrower, so
    // counts and process ids keep only 16 bits: 70000 attachments read as 4464.
    shmid_old_ds out = {};
    ipc_perm64_to_old(&in->shm_perm, &out.shm_perm);
    out.shm_segsz = (int)in->shm_segsz;
    out.shm_atime = in->shm_atime;
    out.shm_dtime = in->shm_dtime;
    out.shm_ctime = in->shm_ctime;
    out.shm_cpid = (u16)in->shm_cpid;
    out.shm_lpid = (u16)in->shm_lpid;
    out.shm_nattch = (u16)in->shm_nattch;
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

static long shmid_copy_from_user(shmid64_ds *out, const void *buf, int version) {
    if (version == IPC_64)
        return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    shmid_old_ds in;
    if (copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    // Only these three are taken over, which are also the only ones ipc_perm_update uses.
    out->shm_perm.uid = in.shm_perm.uid;
    out->shm_perm.gid = in.shm_perm.gid;
    out->shm_perm.mode = in.shm_perm.mode;
    return 0;
}

static long shm_control_change(ipc_space *ns, int id, int cmd, void *buf, int version) {
    shmid64_ds in = {};
    // Copied before any lock is taken, since reading user memory may sleep or fault.
    if (cmd == IPC_SET && shmid_copy_from_user(&in, buf, version))
        return -EFAULT;
    rwsem_write_guard g(&shm_ids(ns)->rw_mutex);
    shm_segment_record *s;
    // Lets through the owner, the creator or a holder of PRIV_ADMIN.
    if (int err = shm_lock_for_change(ns, id, &s))
        return err;
    ipc_guard lk(&s->shm_perm.lock, guard_adopt);
    if (cmd != IPC_RMID) {
        // Replaces only the nine permission bits, so SHM_REMOVED and SHM_PINNED survive in the
        // mode.
        ipc_perm_update(&in.shm_perm, &s->shm_perm);
        s->shm_ctim = (u32)get_seconds();
        return 0;
    }
    // The segment stays usable for those attached; the last shm_detach_one finishes the removal.
    // Repeating IPC_RMID meanwhile changes nothing.
    if (s->shm_nattch) {
        // The key is free for a new segment at once.
        s->shm_perm.mode |= SHM_REMOVED;
        s->shm_perm.key = IPC_PRIVATE;
        return 0;
    }
    shm_segment_remove(ns, s);
    lk.unlock();
    shm_segment_free(s);
    return 0;
}

// Resident and swapped pages of every segment; rw_mutex held for reading.
static void shm_usage_pages(ipc_space *ns, u32 *rss, u32 *swp) {
    *rss = *swp = 0;
    ipc_id_table *ids = shm_ids(ns);
    // Slots may have gaps, so the walk ends after in_use objects have been seen, not at a fixed
    // index. The caller's hold on rw_mutex keeps that number true.
    for (int index = 0, seen = 0; seen < ids->in_use; index++) {
        shm_segment_record *s = (shm_segment_record *)idr_find(&ids->ipcs_idr, index);
        if (!s)
            continue;
        ipc_lock_by_ptr(&s->shm_perm);
        inode *ino = file_inode(s->shm_file);
        *rss += ino->i_mapping->nrpages;
        *swp += shmem_swapped_pages(ino);
        shm_unlock(s);
        seen++;
    }
}

extern "C" long shm_control_syscall(int id, int cmd, void *buf) {
    // Also applies to commands that ignore the id, so they need a non-negative one too.
    if (cmd < 0 || id < 0)
        return -EINVAL;
    // Strips the IPC_64 flag from cmd, so the switch sees the bare command.
    int version = ipc_cmd_version(&cmd);
    ipc_space *ns = current_ipc_space();
    switch (cmd) {
    case IPC_LIMITS: {
        long err;
        if (version == IPC_64) {
            shminfo64 info = {};
            info.shmmax = (u32)ns->shm_ctlmax;
            info.shmmin = SHMMIN;
            info.shmmni = info.shmseg = ns->shm_ctlmni;
            info.shmall = (u32)ns->shm_ctlall;
            err = copy_to_user(buf, &info, sizeof(info)) ? -EFAULT : 0;
        } else {
            shminfo info = {};
            // The old record holds an int, so a larger limit is capped rather than shown as
            // negative.
            info.shmmax = ns->shm_ctlmax > INT_MAX ? INT_MAX : (int)ns->shm_ctlmax;
            info.shmmin = SHMMIN;
            info.shmmni = info.shmseg = ns->shm_ctlmni;
            info.shmall = (int)ns->shm_ctlall;
            err = copy_to_user(buf, &info, sizeof(info)) ? -EFAULT : 0;
        }
        if (err)
            return err;
        rwsem_read_guard g(&shm_ids(ns)->rw_mutex);
        int highest = ipc_highest_index(shm_ids(ns));
        // The result is the highest slot in use, for callers that walk the slots. An empty table
        // gives 0, the same as a table using only slot 0.
        return highest < 0 ? 0 : highest;
    }
    case SHM_USAGE: {
        shm_usage_info info = {};
        int highest;
        {
            // The scope ends before the copy to user space, so rw_mutex is not held across a
            // possible fault.
            rwsem_read_guard g(&shm_ids(ns)->rw_mutex);
            info.used_ids = shm_ids(ns)->in_use;
            shm_usage_pages(ns, &info.shm_rss, &info.shm_swp);
            info.shm_tot = ns->shm_tot;
            highest = ipc_highest_index(shm_ids(ns));
        }
        if (copy_to_user(buf, &info, sizeof(info)))
            return -EFAULT;
        return highest < 0 ? 0 : highest;
    }
    case SHM_STAT_BY_SLOT:
    case IPC_STAT: {
        bool by_slot = cmd == SHM_STAT_BY_SLOT;
        shm_segment_record *s;
        if (int err = shm_lock_checked(ns, id, by_slot, 0444, &s))
            return err;
        // A caller walking the slots does not know the ids, so the slot form returns the id;
        // IPC_STAT returns 0.
        long ret = by_slot ? s->shm_perm.id : 0;
        // Filled under the lock and copied out after it, because the copy may sleep.
        shmid64_ds out = {};
        ipc_perm_to_user64(&s->shm_perm, &out.shm_perm);
        out.shm_segsz = s->shm_segsz;
        out.shm_atime = s->shm_atim;
        out.shm_dtime = s->shm_dtim;
        out.shm_ctime = s->shm_ctim;
        out.shm_cpid = s->shm_cprid;
        out.shm_lpid = s->shm_lprid;
        out.shm_nattch = s->shm_nattch;
        shm_unlock(s);
        long err = shmid_copy_to_user(buf, &out, version);
        return err ? err : ret;
    }
    case SHM_PIN:
    case SHM_UNPIN: {
        lru_drain_all_cpus();
        shm_segment_record *s;
        long err = shm_lock_id(ns, id, &s);
        if (err)
            return err;
        ipc_guard lk(&s->shm_perm.lock, guard_adopt);
        // Without the privilege the caller must be owner or creator, and pinning also needs a
        // memory-lock limit above zero. Unpinning does not, so a limit lowered to zero cannot trap
        // a pinned segment.
        if (!capable(PRIV_LOCK_MEMORY)) {
            uid_t euid = current_cred()->euid;
            if ((euid != s->shm_perm.uid && euid != s->shm_perm.cuid) ||
                (cmd == SHM_PIN && !task_rlimit(current, RLIMIT_MEMLOCK)))
                err = -EPERM;
        }
        if (!err && cmd == SHM_PIN) {
            uid_account *user = current_user();
            err = shmem_set_unevictable(s->shm_file, 1, user);
            // Pinning again keeps the user recorded first, whose charge is returned on unpinning.
            if (!err && !(s->shm_perm.mode & SHM_PINNED)) {
                s->shm_perm.mode |= SHM_PINNED;
                s->mlock_user = user;
            }
        } else if (!err) {
            uid_account *user = s->mlock_user;
            // Our own reference, because the segment may be destroyed as soon as its lock is
            // released.
            file *f = get_file(s->shm_file);
            s->shm_perm.mode &= ~SHM_PINNED;
            // Cleared under the lock, so that neither a second unpin nor shm_segment_free returns
            // the charge twice. For a segment that was not pinned, user is null and the pages are
            // left alone.
            s->mlock_user = nullptr;
            lk.unlock();
            // The unlock rescans the pages, which may sleep: not under
            // the segment's lock.
            if (user)
                shmem_set_unevictable(f, 0, user);
            fput(f);
            return 0;
        }
        return err;
    }
    case IPC_SET:
    case IPC_RMID:
        return shm_control_change(ns, id, cmd, buf, version);
    default:
        return -EINVAL;
    }
}

// Called by the sysvipc iterator with the record locked. The columns must match the header that
// ipc_start registers, and the octal mode includes the removed and pinned flags.
extern "C" int shm_proc_show(seq_file *m, void *obj) {
    shm_segment_record *s = (shm_segment_record *)obj;
    return seq_printf(m,
                      "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu\n",
                      s->shm_perm.key, s->shm_perm.id, s->shm_perm.mode, s->shm_segsz,
                      s->shm_cprid, s->shm_lprid, s->shm_nattch, s->shm_perm.uid,
                      s->shm_perm.gid, s->shm_perm.cuid, s->shm_perm.cgid,
                      (unsigned long)s->shm_atim, (unsigned long)s->shm_dtim,
                      (unsigned long)s->shm_ctim);
}

// Must run before the first request: in a zeroed space shm_ctlmax is 0, and shm_segment_create
// would refuse any size.
extern "C" void shm_space_init(ipc_space *ns) {
    ns->shm_ctlmax = SHMMAX;
    ns->shm_ctlall = SHMALL;
    ns->shm_ctlmni = SHMMNI;
    ns->shm_tot = 0;
    ipc_ids_init(shm_ids(ns));
}
