// The inode cache: inodes found or created by (super block, number) under
// one lock and one chain, the new-inode protocol that lets one task fill an
// inode while others wait, the final-put order that caches, writes or
// deletes, the pruner of unused inodes, eviction at unmount, and the time
// stamps of access and write.
#include <asm/keeping_call.h>
#include <xumel/bitops.h>
#include <xumel/blkdev.h>
#include <xumel/buffer_head.h>
#include <xumel/bug.h>
#include <xumel/cdev.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fsnotify.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/pipe.h>
#include <xumel/backing-dev.h>
#include <xumel/shrinker.h>
#include <net/socket.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/wait.h>

#include "fs_internal.h"

DEFINE_SPINLOCK(inode_table_lock);
LIST_HEAD(inode_in_use_list);
LIST_HEAD(inode_unused_list);
DECLARE_ANON_RWSEM(inode_prune_sem);
inode_counters_rec inode_counters;

static kmem_cache *inode_cachep;
static unsigned int i_hash_shift, i_hash_mask;
static hlist_head *inode_hashtable;
static unsigned long last_ino; // new_inode numbers; the first is 1

static const address_space_ops empty_aops = {};
static const inode_operations empty_iops = {};
static const file_operations empty_fops = {};

static hlist_head *inode_hash_index(const super_block *sb, unsigned long hashval) {
    u32 t = (u32)(hashval * (unsigned long)sb) ^ ((0x9e370001u + (u32)hashval) / 32);
    t = t ^ ((t ^ 0x9e370001u) >> i_hash_shift);
    return inode_hashtable + (t & i_hash_mask);
}

// The mapping's lists and locks set up in memory already zeroed.
static void address_space_init_zeroed(address_space *m) {
    INIT_RADIX_TREE(&m->page_tree, GFP_ATOMIC);
    spin_lock_init(&m->tree_lock);
    spin_lock_init(&m->i_mmap_lock);
    spin_lock_init(&m->private_lock);
    INIT_LIST_HEAD(&m->assoc_buffers);
    INIT_RAW_PRIO_TREE_ROOT(&m->i_mmap);
    INIT_LIST_HEAD(&m->i_mmap_nonlinear);
    mutex_init_inline(&m->unmap_mutex);
}

extern "C" void address_space_init_once(address_space *m) {
    memset(m, 0, sizeof(*m));
    address_space_init_zeroed(m);
}
EXPORT_KSYM(address_space_init_once);

// inode_init_once for an inode its cache's constructor has zeroed.
extern "C" void inode_init_zeroed(void *obj) {
    inode *ino = (inode *)obj;
    INIT_HLIST_NODE(&ino->i_hash);
    INIT_LIST_HEAD(&ino->i_dentry);
    INIT_LIST_HEAD(&ino->i_devices);
    INIT_LIST_HEAD(&ino->i_list);
    INIT_LIST_HEAD(&ino->i_sb_list);
    address_space_init_zeroed(&ino->i_data);
    INIT_LIST_HEAD(&ino->inotify_watches);
    mutex_init_inline(&ino->inotify_mutex);
    INIT_LIST_HEAD(&ino->i_fsnotify_marks);
}
EXPORT_KSYM(inode_init_zeroed);

extern "C" void inode_init_once(void *obj) {
    memset(obj, 0, sizeof(inode));
    inode_init_zeroed(obj);
}
EXPORT_KSYM(inode_init_once);

// inode_init_always's body, in line where a record is allocated.
static __always_inline int inode_init_always_in_line(super_block *sb, inode *ino) {
    ino->i_sb = sb;
    ino->i_blkbits = sb->s_blocksize_bits;
    ino->i_flags = 0;
    atomic_set(&ino->i_count, 1);
    ino->i_op = &empty_iops;
    ino->i_fop = &empty_fops;
    ino->i_nlink = 1;
    ino->i_uid = 0;
    ino->i_gid = 0;
    atomic_set(&ino->i_writecount, 0);
    ino->i_size = 0;
    ino->i_blocks = 0;
    ino->i_bytes = 0;
    ino->i_generation = 0;
    ino->i_pipe = nullptr;
    ino->i_rdev = 0;
    ino->i_flock = nullptr;
    ino->dirtied_when = 0;
    ino->i_private = nullptr;
    ino->i_state = 0;
    ino->i_version = 0;
    spin_lock_init(&ino->i_lock);
    mutex_init_inline(&ino->i_mutex);
    anon_rwsem_init_fields(&ino->i_alloc_sem);

    address_space *m = &ino->i_data;
    m->host = ino;
    m->flags = 0;
    mapping_set_gfp_mask(m, GFP_HIGHUSER_MOVABLE);
    m->a_ops = &empty_aops;
    m->assoc_bdev_mapping = nullptr;
    m->backing_dev_info = &default_backing_dev_info;
    // A file system on a block device writes through that device's queue.
    if (sb->s_bdev && sb->s_bdev->bd_host_inode)
        m->backing_dev_info = sb->s_bdev->bd_host_inode->i_mapping->backing_dev_info;
    ino->i_mapping = m;
    return 0;
}

extern "C" int inode_init_always(super_block *sb, inode *ino) {
    return inode_init_always_in_line(sb, ino);
}
EXPORT_KSYM(inode_init_always);

static void inode_free_record(inode *ino) {
    super_block *sb = ino->i_sb;
    if (sb->s_op->inode_free)
        sb->s_op->inode_free(ino);
    else
        kmem_cache_free(inode_cachep, ino);
}

static __always_inline inode *inode_allocate_record(super_block *sb) {
    inode *ino = sb->s_op->inode_alloc ? sb->s_op->inode_alloc(sb)
                                       : (inode *)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
    if (!ino)
        return nullptr;
    if (inode_init_always_in_line(sb, ino)) {
        inode_free_record(ino);
        return nullptr;
    }
    return ino;
}

static void inode_release_memory(inode *ino) {
    fsnotify_inode_delete(ino);
    inode_free_record(ino);
}

// Under inode_table_lock.
static void __inode_add_to_lists(super_block *sb, hlist_head *head, inode *ino) {
    inode_counters.nr_inodes++;
    list_add(&ino->i_list, &inode_in_use_list);
    list_add(&ino->i_sb_list, &sb->s_inodes);
    if (head)
        hlist_add_head(&ino->i_hash, head);
}

extern "C" void inode_add_to_lists(super_block *sb, inode *ino) {
    spin_guard g(&inode_table_lock);
    __inode_add_to_lists(sb, inode_hash_index(sb, ino->i_ino), ino);
}
EXPORT_KSYM(inode_add_to_lists);

extern "C" inode *new_inode(super_block *sb) {
    inode *ino = inode_allocate_record(sb);
    if (ino) {
        spin_guard g(&inode_table_lock);
        __inode_add_to_lists(sb, nullptr, ino);
        ino->i_ino = ++last_ino;
        ino->i_state = 0;
    }
    return ino;
}
EXPORT_KSYM(new_inode);

extern "C" void __iget(inode *ino) {
    if (atomic_inc_return(&ino->i_count) != 1)
        return;
    if (!(ino->i_state & (I_DIRTY | I_SYNC)))
        list_move(&ino->i_list, &inode_in_use_list);
    inode_counters.nr_unused--;
}

extern "C" int inode_wait(void *word) {
    schedule();
    return 0;
}
EXPORT_KSYM(inode_wait);

// The queues of the waiters on an inode's I_LOCK bit, found by hashing the
// inode's address alone: each release of an inode looks at one, which the
// memory's own bit queues would find through its zone.
enum : unsigned { INODE_LOCK_WAIT_BITS = 6 };
static wait_queue_head_t inode_lock_waitqueues[1u << INODE_LOCK_WAIT_BITS];

static inline wait_queue_head_t *inode_lock_waitqueue(const inode *ino) {
    u32 h = (u32)(unsigned long)ino * 0x9e370001u;
    return &inode_lock_waitqueues[h >> (32 - INODE_LOCK_WAIT_BITS)];
}

static wait_queue_head_t *inode_bit_waitqueue(inode *ino, int bit) {
    return bit == __I_LOCK ? inode_lock_waitqueue(ino) : bit_waitqueue(&ino->i_state, bit);
}

static __noinline void inode_wait_on_set_bit(inode *ino, int bit) {
    bit_wait_entry e;
    bit_wait_entry_init(&e, &ino->i_state, bit);
    __wait_on_bit(inode_bit_waitqueue(ino, bit), &e, inode_wait, TASK_UNINTERRUPTIBLE);
}

// A clear bit needs no queue: the common case is tested before the call.
static __always_inline void inode_wait_on_bit_in_line(inode *ino, int bit) {
    if (!test_bit(bit, &ino->i_state))
        return;
    inode_wait_on_set_bit(ino, bit);
}

extern "C" void inode_wait_on_bit(inode *ino, int bit) { inode_wait_on_bit_in_line(ino, bit); }

static void wait_on_inode(inode *ino) { inode_wait_on_bit(ino, __I_LOCK); }

static void wake_up_inode(inode *ino) {
    // Orders the state change before the waker's look at the queue.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wait_queue_head_t *q = inode_lock_waitqueue(ino);
    if (unlikely(waitqueue_active(q)))
        __wake_up_bit(q, &ino->i_state, __I_LOCK);
}

// Sleeps once until a freeing inode has left the hash; called and
// returning with inode_table_lock held.
static void wait_on_freeing_inode(inode *ino) NO_THREAD_SAFETY_ANALYSIS {
    wait_queue_head_t *wq = inode_lock_waitqueue(ino);
    bit_wait_entry e;
    bit_wait_entry_init(&e, &ino->i_state, __I_LOCK);
    prepare_to_wait(wq, &e.wait, TASK_UNINTERRUPTIBLE);
    spin_unlock(&inode_table_lock);
    schedule();
    finish_wait(wq, &e.wait);
    spin_lock(&inode_table_lock);
}

// The hashed inode that test accepts, or without a test the one numbered
// nr, after any freeing of it is over; the caller holds the table lock.
static inode *inode_hash_find(super_block *sb, hlist_head *head, int (*test)(inode *, void *),
                              void *data, unsigned long nr) {
repeat:
    hlist_node *node;
    hlist_for_each(node, head) {
        inode *ino = hlist_entry(node, inode, i_hash);
        if (ino->i_sb != sb || (test ? !test(ino, data) : ino->i_ino != nr))
            continue;
        if (ino->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE)) {
            wait_on_freeing_inode(ino);
            goto repeat;
        }
        return ino;
    }
    return nullptr;
}

extern "C" void unlock_new_inode(inode *ino) {
    WARN_ON((ino->i_state & (I_LOCK | I_NEW)) != (I_LOCK | I_NEW));
    ino->i_state &= ~(I_LOCK | I_NEW);
    wake_up_inode(ino);
}
EXPORT_KSYM(unlock_new_inode);

// Finds the inode or hashes a new one, locked and marked new; without a
// test the inode is the one numbered hashval.
static inode *iget_common(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                          int (*set)(inode *, void *), void *data) {
    hlist_head *head = inode_hash_index(sb, hashval);
    spin_guard g(&inode_table_lock);
    inode *ino = inode_hash_find(sb, head, test, data, hashval);
    if (ino) {
        __iget(ino);
        g.unlock();
        wait_on_inode(ino);
        return ino;
    }
    g.unlock();

    inode *fresh = inode_allocate_record(sb);
    if (!fresh)
        return nullptr;
    g.relock();
    ino = inode_hash_find(sb, head, test, data, hashval);
    if (!ino) {
        if (!test) {
            fresh->i_ino = hashval;
        } else if (set(fresh, data)) {
            g.unlock();
            inode_free_record(fresh);
            return nullptr;
        }
        __inode_add_to_lists(sb, head, fresh);
        fresh->i_state = I_LOCK | I_NEW;
        g.unlock();
        return fresh;
    }
    // Another task made it meanwhile.
    __iget(ino);
    g.unlock();
    inode_free_record(fresh);
    wait_on_inode(ino);
    return ino;
}

extern "C" inode *iget_locked(super_block *sb, unsigned long nr) {
    return iget_common(sb, nr, nullptr, nullptr, nullptr);
}
EXPORT_KSYM(iget_locked);

extern "C" inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                               int (*set)(inode *, void *), void *data) {
    return iget_common(sb, hashval, test, set, data);
}
EXPORT_KSYM(iget5_locked);

static inode *ilookup_common(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                             void *data, unsigned long nr, bool wait) {
    hlist_head *head = inode_hash_index(sb, hashval);
    spin_lock(&inode_table_lock);
    inode *ino = inode_hash_find(sb, head, test, data, nr);
    if (ino)
        __iget(ino);
    spin_unlock(&inode_table_lock);
    if (ino && wait)
        wait_on_inode(ino);
    return ino;
}

extern "C" inode *ilookup(super_block *sb, unsigned long nr) {
    return ilookup_common(sb, nr, nullptr, nullptr, nr, true);
}
EXPORT_KSYM(ilookup);

extern "C" inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                           void *data) {
    return ilookup_common(sb, hashval, test, data, 0, true);
}
EXPORT_KSYM(ilookup5);

extern "C" inode *ilookup5_nowait(super_block *sb, unsigned long hashval,
                                  int (*test)(inode *, void *), void *data) {
    return ilookup_common(sb, hashval, test, data, 0, false);
}
EXPORT_KSYM(ilookup5_nowait);

static int insert_locked(inode *ino, hlist_head *head, int (*test)(inode *, void *), void *data) {
    super_block *sb = ino->i_sb;
    ino->i_state |= I_LOCK | I_NEW;
    for (;;) {
        inode *old = nullptr;
        {
            spin_guard g(&inode_table_lock);
            hlist_node *node;
            hlist_for_each(node, head) {
                inode *o = hlist_entry(node, inode, i_hash);
                if (o->i_sb != sb)
                    continue;
                if (test ? !test(o, data) : o->i_ino != ino->i_ino)
                    continue;
                if (o->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE))
                    continue;
                old = o;
                break;
            }
            if (!old) {
                hlist_add_head(&ino->i_hash, head);
                return 0;
            }
            __iget(old);
        }
        wait_on_inode(old);

        if (!inode_unhashed(old)) {
            iput(old);
            return -EBUSY;
        }
        iput(old);
    }
}

extern "C" int insert_inode_locked(inode *ino) {
    return insert_locked(ino, inode_hash_index(ino->i_sb, ino->i_ino), nullptr, nullptr);
}
EXPORT_KSYM(insert_inode_locked);

extern "C" int insert_inode_locked4(inode *ino, unsigned long hashval,
                                    int (*test)(inode *, void *), void *data) {
    return insert_locked(ino, inode_hash_index(ino->i_sb, hashval), test, data);
}
EXPORT_KSYM(insert_inode_locked4);

extern "C" void __insert_inode_hash(inode *ino, unsigned long hashval) {
    spin_guard g(&inode_table_lock);
    hlist_add_head(&ino->i_hash, inode_hash_index(ino->i_sb, hashval));
}
EXPORT_KSYM(__insert_inode_hash);

extern "C" void remove_inode_hash(inode *ino) {
    spin_guard g(&inode_table_lock);
    hlist_del_init(&ino->i_hash);
}
EXPORT_KSYM(remove_inode_hash);

extern "C" inode *igrab(inode *ino) {
    spin_guard g(&inode_table_lock);
    if (ino->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE))
        return nullptr;
    __iget(ino);
    return ino;
}
EXPORT_KSYM(igrab);

extern "C" unsigned long iunique(super_block *sb, unsigned long max_reserved) {
    static unsigned long counter;
    spin_guard g(&inode_table_lock);
    for (;;) {
        if (counter <= max_reserved)
            counter = max_reserved + 1;
        unsigned long res = counter++;
        hlist_head *head = inode_hash_index(sb, res);
        bool taken = false;
        hlist_node *node;
        hlist_for_each(node, head) {
            inode *ino = hlist_entry(node, inode, i_hash);
            if (ino->i_ino == res && ino->i_sb == sb) {
                taken = true;
                break;
            }
        }
        if (!taken)
            return res;
    }
}
EXPORT_KSYM(iunique);

// clear_inode's body, in line in the deletion; the buffer list's test in
// line too.
static __always_inline void clear_inode_in_line(inode *ino) {
    if (!list_empty(&ino->i_data.assoc_buffers))
        invalidate_inode_buffers(ino);
    BUG_ON(ino->i_data.nrpages);
    BUG_ON(!(ino->i_state & I_FREEING));
    BUG_ON(ino->i_state & I_CLEAR);
    inode_wait_on_bit_in_line(ino, __I_SYNC);
    if (ino->i_sb->s_op->inode_clear_hook)
        ino->i_sb->s_op->inode_clear_hook(ino);
    if (S_ISBLK(ino->i_mode) && ino->i_bdev)
        bdev_inode_detach(ino);
    if (S_ISCHR(ino->i_mode) && ino->i_cdev)
        inode_cdev_forget(ino);
    ino->i_state = I_CLEAR;
}

extern "C" void clear_inode(inode *ino) { clear_inode_in_line(ino); }
EXPORT_KSYM(clear_inode);

// Called with inode_table_lock held, which it lets go of: the lock iput
// took, handed through the super block's table. Unchecked for that. In line
// in the last reference's drop.
static __always_inline void generic_delete_inode_in_line(inode *ino) NO_THREAD_SAFETY_ANALYSIS {
    const super_block_ops *op = ino->i_sb->s_op;
    list_del_init(&ino->i_list);
    list_del_init(&ino->i_sb_list);
    WARN_ON(ino->i_state & I_NEW);
    ino->i_state |= I_FREEING;
    inode_counters.nr_inodes--;
    spin_unlock(&inode_table_lock);

    if (op->inode_delete) {
        op->inode_delete(ino);
    } else {
        // An empty mapping has nothing to truncate: its test, in line.
        if (ino->i_data.nrpages)
            truncate_inode_pages(&ino->i_data, 0);
        clear_inode_in_line(ino);
    }
    spin_lock(&inode_table_lock);
    hlist_del_init(&ino->i_hash);
    spin_unlock(&inode_table_lock);
    wake_up_inode(ino);
    BUG_ON(ino->i_state != I_CLEAR);
    inode_release_memory(ino);
}

extern "C" void generic_delete_inode(inode *ino) NO_THREAD_SAFETY_ANALYSIS {
    generic_delete_inode_in_line(ino);
}
EXPORT_KSYM(generic_delete_inode);

// With inode_table_lock held, which it releases: 1 when the inode is to be
// freed, 0 when it stays cached.
extern "C" int generic_detach_inode(inode *ino) NO_THREAD_SAFETY_ANALYSIS {
    super_block *sb = ino->i_sb;
    if (!inode_unhashed(ino)) {
        if (!(ino->i_state & (I_DIRTY | I_SYNC)))
            list_move(&ino->i_list, &inode_unused_list);
        inode_counters.nr_unused++;
        if (sb->s_flags & MS_ACTIVE) {
            spin_unlock(&inode_table_lock);
            return 0;
        }
        WARN_ON(ino->i_state & I_NEW);
        ino->i_state |= I_WILL_FREE;
        spin_unlock(&inode_table_lock);
        write_inode_now(ino, 1);
        spin_lock(&inode_table_lock);
        WARN_ON(ino->i_state & I_NEW);
        ino->i_state &= ~I_WILL_FREE;
        inode_counters.nr_unused--;
        hlist_del_init(&ino->i_hash);
    }
    list_del_init(&ino->i_list);
    list_del_init(&ino->i_sb_list);
    WARN_ON(ino->i_state & I_NEW);
    ino->i_state |= I_FREEING;
    inode_counters.nr_inodes--;
    spin_unlock(&inode_table_lock);
    return 1;
}
EXPORT_KSYM(generic_detach_inode);

static void generic_forget_inode(inode *ino) {
    if (!generic_detach_inode(ino))
        return;
    if (ino->i_data.nrpages)
        truncate_inode_pages(&ino->i_data, 0);
    clear_inode(ino);
    wake_up_inode(ino);
    inode_release_memory(ino);
}

static __always_inline void generic_drop_inode_in_line(inode *ino) {
    if (!ino->i_nlink)
        generic_delete_inode_in_line(ino);
    else
        generic_forget_inode(ino);
}

extern "C" void generic_drop_inode(inode *ino) { generic_drop_inode_in_line(ino); }
EXPORT_KSYM(generic_drop_inode);

// Unchecked: the last reference takes inode_table_lock, which the super
// block's inode_last_put (or generic_drop_inode) lets go of through its table.
extern "C" void iput(inode *ino) NO_THREAD_SAFETY_ANALYSIS {
    if (!ino)
        return;
    BUG_ON(ino->i_state == I_CLEAR);
    if (dec_and_lock_in_line(&ino->i_count, &inode_table_lock)) {
        const super_block_ops *op = ino->i_sb->s_op;
        if (op && op->inode_last_put)
            op->inode_last_put(ino);
        else
            generic_drop_inode_in_line(ino);
    }
}
EXPORT_KSYM(iput);

// Frees the inodes of a private list, each already marked being freed.
static void inode_free_private_list(list_head *head) {
    int nr_disposed = 0;
    while (!list_empty(head)) {
        inode *ino = list_first_entry(head, inode, i_list);
        list_del_init(&ino->i_list);
        if (ino->i_data.nrpages)
            truncate_inode_pages(&ino->i_data, 0);
        clear_inode(ino);
        spin_lock(&inode_table_lock);
        hlist_del_init(&ino->i_hash);
        list_del_init(&ino->i_sb_list);
        spin_unlock(&inode_table_lock);
        wake_up_inode(ino);
        inode_release_memory(ino);
        nr_disposed++;
    }
    spin_lock(&inode_table_lock);
    inode_counters.nr_inodes -= nr_disposed;
    spin_unlock(&inode_table_lock);
}

extern "C" int inode_cache_shrink(int nr, gfp_t gfp_mask) {
    if (nr) {
        if (!(gfp_mask & __GFP_FS))
            return -1;
        LIST_HEAD(freeable);
        int nr_pruned = 0;
        unsigned long reap = 0;
        anon_down_read(&inode_prune_sem);
        spin_lock(&inode_table_lock);
        for (int scan = 0; scan < nr; scan++) {
            if (list_empty(&inode_unused_list))
                break;
            inode *ino = list_last_entry(&inode_unused_list, inode, i_list);
            if (ino->i_state || atomic_read(&ino->i_count)) {
                list_move(&ino->i_list, &inode_unused_list);
                continue;
            }
            if (ino->i_data.nrpages) {
                __iget(ino);
                spin_unlock(&inode_table_lock);
                reap += invalidate_mapping_pages(&ino->i_data, 0, ~0UL);
                iput(ino);
                spin_lock(&inode_table_lock);
                if (list_empty(&inode_unused_list) ||
                    ino != list_first_entry(&inode_unused_list, inode, i_list))
                    continue;
                if (ino->i_state || atomic_read(&ino->i_count) || ino->i_data.nrpages)
                    continue;
            }
            list_move(&ino->i_list, &freeable);
            WARN_ON(ino->i_state & I_NEW);
            ino->i_state |= I_FREEING;
            nr_pruned++;
        }
        inode_counters.nr_unused -= nr_pruned;
        if (current->task_flags & PF_KSWAPD)
            count_vm_events(vm_kswapd_inodesteal, reap);
        else
            count_vm_events(vm_pginodesteal, reap);
        spin_unlock(&inode_table_lock);
        inode_free_private_list(&freeable);
        anon_up_read(&inode_prune_sem);
    }
    return (inode_counters.nr_unused / 100) * sysctl_vfs_cache_pressure;
}

static shrinker icache_shrinker = { .shrink = inode_cache_shrink, .seeks = DEFAULT_SEEKS };

extern "C" int invalidate_inodes(super_block *sb) {
    LIST_HEAD(throw_away);
    int busy = 0, count = 0;
    anon_down_write(&inode_prune_sem);
    spin_lock(&inode_table_lock);
    fsnotify_unmount_inodes(&sb->s_inodes);
    inode *ino, *next;
    list_for_each_entry_safe(ino, next, &sb->s_inodes, i_sb_list) {
        if (ino->i_state & I_NEW)
            continue;
        if (!atomic_read(&ino->i_count)) {
            list_move(&ino->i_list, &throw_away);
            WARN_ON(ino->i_state & I_NEW);
            ino->i_state |= I_FREEING;
            count++;
            continue;
        }
        busy = 1;
    }
    inode_counters.nr_unused -= count;
    spin_unlock(&inode_table_lock);
    inode_free_private_list(&throw_away);
    anon_up_write(&inode_prune_sem);
    return busy;
}
EXPORT_KSYM(invalidate_inodes);

extern "C" void init_special_inode(inode *ino, umode_t mode, dev_t rdev) {
    ino->i_mode = mode;
    if (S_ISCHR(mode)) {
        ino->i_fop = &chrdev_default_fops;
        ino->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        ino->i_fop = &bdev_file_ops;
        ino->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        ino->i_fop = &fifo_inode_fops;
    } else if (S_ISSOCK(mode)) {
        ino->i_fop = &socket_open_refusing_fops;
    } else {
        printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
               ino->i_sb->s_id, ino->i_ino);
    }
}
EXPORT_KSYM(init_special_inode);

extern "C" u32 bmap(inode *ino, u32 block) {
    if (ino->i_mapping->a_ops->bmap)
        return ino->i_mapping->a_ops->bmap(ino->i_mapping, block);
    return 0;
}
EXPORT_KSYM(bmap);

static bool timespec_equal(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
static bool timespec_before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// relatime: update when the access time is not newer than the other two,
// or a day old.
static bool relatime_need_update(vfsmount *mnt, inode *ino, timespec now) {
    if (!(mnt->mnt_flags & MNT_RELATIME))
        return true;
    if (!timespec_before(ino->i_mtime, ino->i_atime))
        return true;
    if (!timespec_before(ino->i_ctime, ino->i_atime))
        return true;
    if ((long)(now.tv_sec - ino->i_atime.tv_sec) >= 24 * 60 * 60)
        return true;
    return false;
}

// The stores of a changed time, out of line: most calls find it unchanged.
// The out-of-line steps are keeping calls of word arguments (the time as
// its two words), so that the common paths that test and find nothing to
// store keep no frame.
static void atime_store(vfsmount *mnt, inode *ino, long sec, long nsec) {
    timespec now = { sec, nsec };
    if (mnt_want_write(mnt))
        return;
    ino->i_atime = now;
    mark_inode_dirty_sync(ino);
    mnt_drop_write(mnt);
}

// The access time's last rules with now in hand; calls only at the end,
// so that touch_atime keeps nothing in saved registers.
static inline void atime_update(vfsmount *mnt, inode *ino, timespec now) {
    if (!relatime_need_update(mnt, ino, now))
        return;
    if (timespec_equal(ino->i_atime, now))
        return;
    keeping_call(atime_store, mnt, ino, now.tv_sec, now.tv_nsec);
}

// A coarse grain's cut, out of line.
static void atime_update_cut(vfsmount *mnt, inode *ino, long sec, long nsec) {
    atime_update(mnt, ino, timespec_trunc(timespec{ sec, nsec }, ino->i_sb->s_time_gran));
}

// An access time that reads the clock's time already changes nothing,
// whatever the flags and the mount say: that test comes first, before the
// rules, where the grain needs no cut.
extern "C" void touch_atime(vfsmount *mnt, dentry *d) {
    inode *ino = d->d_inode;
    // current_fs_time without its calls, as file_update_time reads it.
    timespec now = current_kernel_time_inline();
    u32 gran = ino->i_sb->s_time_gran;
    if (likely(gran <= NSEC_PER_MSEC) && timespec_equal(ino->i_atime, now))
        return;
    if (ino->i_flags & S_NOATIME)
        return;
    if (ino->i_sb->s_flags & (MS_RDONLY | MS_NOATIME))
        return;
    if ((ino->i_sb->s_flags & MS_NODIRATIME) && S_ISDIR(ino->i_mode))
        return;
    if (mnt->mnt_flags & MNT_NOATIME)
        return;
    if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(ino->i_mode))
        return;
    if (unlikely(gran > NSEC_PER_MSEC)) {
        keeping_call(atime_update_cut, mnt, ino, now.tv_sec, now.tv_nsec);
        return;
    }
    atime_update(mnt, ino, now);
}
EXPORT_KSYM(touch_atime);

// The stores of changed file times, out of line: most writes within one
// clock grain change none. It sorts out which times changed.
static void file_times_store(file *f, long sec, long nsec) {
    inode *ino = file_inode(f);
    timespec now = { sec, nsec };
    bool m = !timespec_equal(ino->i_mtime, now), c = !timespec_equal(ino->i_ctime, now);
    if (mnt_want_write_file(f))
        return;
    if (ino->i_sb->s_flags & MS_I_VERSION) {
        spin_lock(&ino->i_lock);
        ino->i_version++;
        spin_unlock(&ino->i_lock);
    }
    if (c)
        ino->i_ctime = now;
    if (m)
        ino->i_mtime = now;
    mark_inode_dirty_sync(ino);
    mnt_drop_write(f->f_path.mnt);
}

// The file times' test with now in hand: the two times' differences and
// the version flag joined into one word, one branch; calls only past it.
static inline void file_times_update(file *f, inode *ino, timespec now) {
    u32 differ = ((u32)ino->i_mtime.tv_sec ^ (u32)now.tv_sec) |
                 ((u32)ino->i_mtime.tv_nsec ^ (u32)now.tv_nsec) |
                 ((u32)ino->i_ctime.tv_sec ^ (u32)now.tv_sec) |
                 ((u32)ino->i_ctime.tv_nsec ^ (u32)now.tv_nsec) |
                 (ino->i_sb->s_flags & MS_I_VERSION);
    if (likely(!differ))
        return;
    keeping_call(file_times_store, f, now.tv_sec, now.tv_nsec);
}

static void file_times_update_cut(file *f, long sec, long nsec) {
    inode *ino = file_inode(f);
    file_times_update(f, ino, timespec_trunc(timespec{ sec, nsec }, ino->i_sb->s_time_gran));
}

extern "C" void file_update_time(file *f) {
    inode *ino = file_inode(f);
    if (IS_NOCMTIME(ino))
        return;
    // The file-system clock as current_fs_time reads it, without its calls:
    // grains of a millisecond or finer need no cut.
    timespec now = current_kernel_time_inline();
    u32 gran = ino->i_sb->s_time_gran;
    if (unlikely(gran > NSEC_PER_MSEC)) {
        keeping_call(file_times_update_cut, f, now.tv_sec, now.tv_nsec);
        return;
    }
    file_times_update(f, ino, now);
}
EXPORT_KSYM(file_update_time);

extern "C" int inode_needs_sync(inode *ino) {
    if ((ino->i_sb->s_flags & MS_SYNCHRONOUS) || (ino->i_flags & S_SYNC))
        return 1;
    if (S_ISDIR(ino->i_mode) &&
        ((ino->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (ino->i_flags & (S_SYNC | S_DIRSYNC))))
        return 1;
    return 0;
}
EXPORT_KSYM(inode_needs_sync);

// Start-up.

static unsigned long ihash_entries;
static int __init set_ihash_entries(char *str) {
    if (!str)
        return 0;
    ihash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("ihash_entries=", set_ihash_entries);

extern "C" void __init inode_hash_setup_early(void) {
    inode_hashtable = (hlist_head *)boot_hash_table_alloc(
        "Inode-cache", sizeof(hlist_head), ihash_entries, 14, HASH_BOOT_MEMORY, &i_hash_shift,
        &i_hash_mask, 0);
    for (unsigned long i = 0; i < (1UL << i_hash_shift); i++)
        inode_hashtable[i].first = nullptr;
    for (wait_queue_head_t &q : inode_lock_waitqueues)
        init_waitqueue_head(&q);
}

extern "C" void __init inode_cache_setup(void) {
    inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0,
                                     CACHE_RECLAIM_ACCOUNT | CACHE_PANIC, inode_init_once);
    register_shrinker(&icache_shrinker);
}
