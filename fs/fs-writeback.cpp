// Inode writeback: marking inodes dirty onto their device's dirty list in
// time order, the jobs queued for a device's flusher, the passes of at most
// 1024 pages that write the oldest inodes first, the write of one inode,
// and the synchronous entry points.
#include <xumel/backing-dev.h>
#include <xumel/bug.h>
#include <xumel/completion.h>
#include <xumel/dcache.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/wait.h>
#include <xumel/writeback.h>

#include "fs_internal.h"

// Moves dirty inodes through three lists of a device: b_dirty holds them newest first, b_io those
// picked for the current pass, and b_more_io those put aside for a later one. Callers queue jobs
// on the device, and its flusher thread cuts each job into passes that refill b_io and write from
// its tail. An inode under write carries I_SYNC, which keeps a second writer off and tells
// __mark_inode_dirty to leave the filing to the writer. The lists and i_state change under
// inode_table_lock, which is dropped while an inode is written. The synchronous calls either queue
// a job and wait for it or write a single inode themselves.
#define MAX_WRITEBACK_PAGES 1024

// Block-device inodes belong to the device of their mapping.
static backing_dev_info *inode_to_bdi(inode *ino) {
    super_block *sb = ino->i_sb;
    if (sb->s_type && strcmp(sb->s_type->name, "bdev") == 0)
        return ino->i_mapping->backing_dev_info;
    return sb->s_bdi;
}

// Dirtied after t and not in the future.
static bool inode_dirtied_after(inode *ino, unsigned long t) {
    // The signed differences survive a wrap of the tick counter: with t two below the wrap and
    // dirtied_when at 3 the difference is 5, so the inode is later. A stamp that seems to lie
    // ahead of jiffies counts as old; otherwise such an inode could be put off pass after pass.
    return (long)(ino->dirtied_when - t) > 0 && !((long)(ino->dirtied_when - jiffies) > 0);
}

static void block_dump_report(inode *ino) {
    if (ino->i_ino == 0 && strcmp(ino->i_sb->s_id, "bdev") == 0)
        return;
    const char *name = "?";
    dentry *d = d_find_alias(ino);
    if (d)
        name = (const char *)d->d_name.name;
    printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, current->pid,
           ino->i_ino, name, ino->i_sb->s_id);
    dput(d);
}

extern "C" void __mark_inode_dirty(inode *ino, int flags) {
    super_block *sb = ino->i_sb;
    if ((flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) && sb->s_op && sb->s_op->inode_dirtied)
        sb->s_op->inode_dirtied(ino);
    // Orders the caller's changes to the inode before the unlocked look at i_state. Without it the
    // flags could still look set while a writer, about to clear them, misses those changes, and
    // the inode would stay unmarked.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if ((ino->i_state & (unsigned)flags) == (unsigned)flags)
        return;
    if (unlikely(block_dump))
        block_dump_report(ino);

    backing_dev_info *bdi = nullptr;
    bool wakeup_bdi = false;
    spin_lock(&inode_table_lock);
    // Tested again under the lock, since a writer may have cleared the flags, or another caller
    // set them, after the unlocked look.
    if ((ino->i_state & (unsigned)flags) != (unsigned)flags) {
        bool was_dirty = ino->i_state & I_DIRTY;
        ino->i_state |= (unsigned)flags;
        // The writer refiles it; unhashed inodes are never written back.
        if (ino->i_state & I_SYNC)
            goto out;
        // Block-device inodes are exempt from the hash test. Here, as in the other early exits,
        // the flags stay set though the inode is not moved.
        if (!S_ISBLK(ino->i_mode) && inode_unhashed(ino))
            goto out;
        if (ino->i_state & (I_FREEING | I_CLEAR))
            goto out;
        // An inode that was dirty already keeps its place and its stamp, so constant changes can't
        // put off its expiry.
        if (!was_dirty) {
            bdi = inode_to_bdi(ino);
            if (bdi_cap_writeback_dirty(bdi)) {
                if (!test_bit(BDI_registered, &bdi->state)) {
                    printk(KERN_WARNING "bdi-%s not registered\n", bdi->name);
                    WARN_ON(1);
                }
                // Must be read before the inode goes on the list, when the lists may still be
                // empty. A flusher without dirty inodes sleeps with no timeout, so the first one
                // has to arm the timer.
                wakeup_bdi = !bdi_has_dirty_lists(bdi);
            }
            // A fresh stamp and a place at the head together keep b_dirty sorted, with the oldest
            // inode at the tail.
            ino->dirtied_when = jiffies;
            list_move(&ino->i_list, &bdi->wb.b_dirty);
        }
    }
out:
    spin_unlock(&inode_table_lock);
    if (wakeup_bdi)
        bdi_arm_flush_timer(bdi);
}
EXPORT_KSYM(__mark_inode_dirty);

// The dirty list stays in time order: an inode older than the newest goes
// in as new.
static void inode_redirty_tail(inode *ino) {
    // With the newest inode stamped 500, one stamped 300 is stamped anew with jiffies and so waits
    // a whole expiry interval again, while one stamped 700 keeps its stamp.
    bdi_writeback *wb = &inode_to_bdi(ino)->wb;
    if (!list_empty(&wb->b_dirty)) {
        inode *tail = list_first_entry(&wb->b_dirty, inode, i_list);
        if ((long)(ino->dirtied_when - tail->dirtied_when) < 0)
            ino->dirtied_when = jiffies;
    }
    list_move(&ino->i_list, &wb->b_dirty);
}

static void inode_requeue_more_io(inode *ino) {
    // The stamp stays as it is: the next wb_queue_expired_inodes takes the inode back to b_io
    // whatever its age.
    list_move(&ino->i_list, &inode_to_bdi(ino)->wb.b_more_io);
}

static void inode_sync_complete(inode *ino) {
    // The cleared I_SYNC must be visible before the wake-up looks for waiters; otherwise a task
    // that still saw the bit set could go to sleep after the look and miss its wake-up.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_bit(&ino->i_state, __I_SYNC);
}

// Called and returning with inode_table_lock held.
static void inode_wait_writeback_done(inode *ino) REQUIRES(inode_table_lock) {
    wait_queue_head_t *wqh = bit_waitqueue(&ino->i_state, __I_SYNC);
    // The lock has to go during the wait, because the wait sleeps and the writer needs the lock to
    // clear I_SYNC. Another writer may set the bit again before the lock is retaken, hence the
    // loop. What the caller read from the inode before the call is stale afterwards.
    do {
        bit_wait_entry e;
        bit_wait_entry_init(&e, &ino->i_state, __I_SYNC);
        spin_unlock(&inode_table_lock);
        __wait_on_bit(wqh, &e, inode_wait, TASK_UNINTERRUPTIBLE);
        spin_lock(&inode_table_lock);
    } while (ino->i_state & I_SYNC);
}

// Moves the expired inodes of the dirty list to the io list, oldest
// nearest the end they are taken from, grouped by super block.
static void wb_queue_expired_inodes(bdi_writeback *wb, unsigned long *older_than_this) {
    // Inodes put aside earlier join the tail of b_io, the end the writer takes from, so they go
    // before the newly expired ones.
    list_splice_tail_init(&wb->b_more_io, &wb->b_io);
    LIST_HEAD(tmp);
    super_block *sb = nullptr;
    bool do_sb_sort = false;
    // The list is sorted by time, so the walk ends at the first inode that is too young; a null
    // older_than_this takes them all. Moving each one to the head of tmp leaves the oldest at its
    // tail.
    while (!list_empty(&wb->b_dirty)) {
        inode *ino = list_last_entry(&wb->b_dirty, inode, i_list);
        if (older_than_this && inode_dirtied_after(ino, *older_than_this))
            break;
        if (sb && sb != ino->i_sb)
            do_sb_sort = true;
        sb = ino->i_sb;
        list_move(&ino->i_list, &tmp);
    }
    if (!do_sb_sort) {
        list_splice_init(&tmp, &wb->b_io);
        return;
    }
    // Each round moves out all inodes of one super block. Taken from the tail, A1 B1 A2 becomes A1
    // A2 B1: age order holds within a super block, and the writer can pin A once for both.
    while (!list_empty(&tmp)) {
        sb = list_last_entry(&tmp, inode, i_list)->i_sb;
        list_head *pos = tmp.prev;
        while (pos != &tmp) {
            // Read before the move, which relinks pos into another list.
            list_head *prev = pos->prev;
            inode *ino = list_entry(pos, inode, i_list);
            if (ino->i_sb == sb)
                list_move(&ino->i_list, &wb->b_io);
            pos = prev;
        }
    }
}

static int inode_write_metadata(inode *ino, int sync) {
    const super_block_ops *op = ino->i_sb->s_op;
    if (op && op->inode_write && !is_bad_inode(ino))
        return op->inode_write(ino, sync);
    return 0;
}

static void requeue_by_budget(inode *ino, writeback_request *wbc) {
    // A spent budget means the inode was merely cut short, so it goes on soon from b_more_io. With
    // budget left, something else kept its pages dirty, and it waits its turn on the dirty list.
    if (wbc->nr_to_write <= 0)
        inode_requeue_more_io(ino);
    else
        inode_redirty_tail(ino);
}

// The caller holds inode_table_lock, which is dropped during the write and held again on return.
// It must also keep the inode alive, by a reference or by the freeing states tested first.
extern "C" int inode_writeback_one(inode *ino, writeback_request *wbc) {
    address_space *mapping = ino->i_mapping;
    if (!atomic_read(&ino->i_count))
        WARN_ON(!(ino->i_state & (I_WILL_FREE | I_FREEING)));
    else
        WARN_ON(ino->i_state & I_WILL_FREE);
    if (ino->i_state & I_SYNC) {
        // Another writer: a data-integrity writer waits for it.
        if (wbc->sync_mode != WB_SYNC_ALL) {
            // A writer that need not guarantee the data puts the inode aside and reports success
            // without having written it.
            inode_requeue_more_io(ino);
            return 0;
        }
        inode_wait_writeback_done(ino);
    }
    BUG_ON(ino->i_state & I_SYNC);
    // The dirty bits are saved and cleared before the write, so a change made during it sets them
    // again and is seen below. Clearing them afterwards would lose that change.
    unsigned dirty = (unsigned)(ino->i_state & I_DIRTY);
    ino->i_state |= I_SYNC;
    ino->i_state &= ~I_DIRTY;
    spin_unlock(&inode_table_lock);

    int ret = mapping_writepages_call(mapping, wbc);
    // For data integrity the pages must be on the device before the metadata is written. A failure
    // does not skip the later steps, and the first error is the one returned.
    if (wbc->sync_mode == WB_SYNC_ALL) {
        int err = filemap_fdatawait(mapping);
        if (ret == 0)
            ret = err;
    }
    // An inode with only dirty pages has no metadata to write. The saved bits decide, since
    // i_state may have changed meanwhile.
    if (dirty & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) {
        int err = inode_write_metadata(ino, wbc->sync_mode == WB_SYNC_ALL);
        if (ret == 0)
            ret = err;
    }

    spin_lock(&inode_table_lock);
    ino->i_state &= ~I_SYNC;
    // An inode being freed is not put back on a list.
    if (!(ino->i_state & (I_FREEING | I_CLEAR))) {
        if ((ino->i_state & I_DIRTY_PAGES) && (wbc->flags & WB_FOR_KUPDATE)) {
            requeue_by_budget(ino, wbc);
        } else if (ino->i_state & I_DIRTY) {
            inode_redirty_tail(ino);
        } else if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) {
            // Pages dirtied through a mapping meanwhile.
            ino->i_state |= I_DIRTY_PAGES;
            if (wbc->flags & WB_FOR_KUPDATE)
                requeue_by_budget(ino, wbc);
            else
                inode_redirty_tail(ino);
        } else if (atomic_read(&ino->i_count)) {
            // Clean now: the reference count decides between the lists of used and unused inodes.
            list_move(&ino->i_list, &inode_in_use_list);
        } else {
            list_move(&ino->i_list, &inode_unused_list);
        }
    }
    // Called once the inode is filed again. A waiter then needs inode_table_lock, still held here,
    // so it sees the final state.
    inode_sync_complete(ino);
    return ret;
}

// Writes the inodes of sb from the tail of the io list; 1 when the caller
// should stop, 0 when the next inode belongs to another super block.
static int wb_write_sb_inodes(super_block *sb, bdi_writeback *wb, writeback_request *wbc,
                              bool only_this_sb) REQUIRES(inode_table_lock) {
    while (!list_empty(&wb->b_io)) {
        inode *ino = list_last_entry(&wb->b_io, inode, i_list);
        if (ino->i_sb != sb) {
            if (only_this_sb) {
                // Sent back to the dirty list so that the loop gets past it; leaving it at the
                // tail of b_io would end the job before the wanted super block's inodes are
                // reached.
                inode_redirty_tail(ino);
                continue;
            }
            return 0;
        }
        if (ino->i_state & (I_NEW | I_WILL_FREE)) {
            inode_requeue_more_io(ino);
            continue;
        }
        // Dirtied after this pass began: left for the next one.
        if (inode_dirtied_after(ino, wbc->wb_start))
            return 1;
        BUG_ON(ino->i_state & (I_FREEING | I_CLEAR));
        // The reference keeps the inode while inode_writeback_one drops the lock. It is given back
        // outside the lock, since the last iput may have to tear the inode down.
        __iget(ino);
        long pages_skipped = wbc->pages_skipped;
        inode_writeback_one(ino, wbc);
        // Some pages could not be written now. The inode goes back to the dirty list, so this pass
        // does not try it over and over.
        if (wbc->pages_skipped != pages_skipped)
            inode_redirty_tail(ino);
        spin_unlock(&inode_table_lock);
        iput(ino);
        cond_resched();
        spin_lock(&inode_table_lock);
        // The budget is spent: WB_MORE_IO tells wb_run_job that inodes may be left, and the 1 ends
        // the pass.
        if (wbc->nr_to_write <= 0) {
            wbc->flags |= WB_MORE_IO;
            return 1;
        }
        if (!list_empty(&wb->b_more_io))
            wbc->flags |= WB_MORE_IO;
    }
    return 1;
}

// With inode_table_lock held: the super block pinned with s_umount shared.
static bool pin_sb_for_writeback(super_block *sb) REQUIRES(inode_table_lock)
    TRY_ACQUIRE_SHARED(true, sb->s_umount) {
    // A super block off its instance list is going away and is refused. The count keeps the
    // record, and s_umount keeps the file system mounted. Only a trylock will do, since spin locks
    // are held here; it fails while an unmount has s_umount exclusively. On success the caller
    // gives both back with drop_super.
    spin_guard g(&sb_registry_lock);
    if (list_empty(&sb->s_instances))
        return false;
    sb->s_count++;
    if (anon_down_read_trylock(&sb->s_umount)) {
        if (sb->s_root)
            return true;
        anon_up_read(&sb->s_umount);
    }
    sb_put_passive_locked(sb);
    return false;
}

extern "C" void writeback_queued_inodes(bdi_writeback *wb, writeback_request *wbc) {
    // Taken before any inode is written, so those dirtied during the pass are left for later and
    // the pass can end.
    wbc->wb_start = jiffies;
    spin_lock(&inode_table_lock);
    // A periodic pass finishes what is left on b_io before it takes more; other passes refill it
    // each time.
    if (!(wbc->flags & WB_FOR_KUPDATE) || list_empty(&wb->b_io))
        wb_queue_expired_inodes(wb, wbc->older_than_this);
    while (!list_empty(&wb->b_io)) {
        inode *ino = list_last_entry(&wb->b_io, inode, i_list);
        super_block *sb = ino->i_sb;
        if (!pin_sb_for_writeback(sb)) {
            // Puts aside one inode at a time, so a super block that can't be pinned does not hold
            // up the others.
            inode_requeue_more_io(ino);
            continue;
        }
        int ret = wb_write_sb_inodes(sb, wb, wbc, false);
        drop_super(sb);
        if (ret)
            break;
    }
    spin_unlock(&inode_table_lock);
}

static bool over_background_threshold(void) {
    unsigned long background_thresh, dirty_thresh;
    dirty_limits_compute(&background_thresh, &dirty_thresh);
    return (unsigned long)(global_page_state(vm_nr_dirty) + global_page_state(vm_nr_unstable)) >=
           background_thresh;
}

static long wb_run_job(bdi_writeback *wb, writeback_job *job) {
    writeback_request wbc = {};
    wbc.sync_mode = job->sync_mode;
    if (job->flags & WB_JOB_KUPDATE)
        wbc.flags |= WB_FOR_KUPDATE;
    if (job->flags & WB_JOB_BACKGROUND)
        wbc.flags |= WB_FOR_BACKGROUND;
    if (job->flags & WB_JOB_CYCLIC)
        wbc.flags |= WB_RANGE_CYCLIC;
    unsigned long oldest_jif;
    if (wbc.flags & WB_FOR_KUPDATE) {
        // The cutoff is fixed once for the whole job, so inodes that expire while it runs are not
        // added. The interval is in hundredths of a second: 3000 gives 30000 ms, that is 30
        // seconds.
        wbc.older_than_this = &oldest_jif;
        oldest_jif = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
    }
    if (!(wbc.flags & WB_RANGE_CYCLIC)) {
        wbc.range_start = 0;
        wbc.range_end = LLONG_MAX;
    }
    long wrote = 0;
    for (;;) {
        if (job->nr_pages <= 0)
            break;
        // Background work has no real page limit of its own; it ends here once dirty and unstable
        // pages fall below the threshold.
        if ((wbc.flags & WB_FOR_BACKGROUND) && !over_background_threshold())
            break;
        wbc.flags &= ~WB_MORE_IO;
        wbc.nr_to_write = MAX_WRITEBACK_PAGES;
        wbc.pages_skipped = 0;
        if (job->sb) {
            // The task that queued the job holds s_umount while it waits, so the super block is
            // not pinned here again.
            WARN_ON(!anon_rwsem_is_locked(&job->sb->s_umount));
            wbc.wb_start = jiffies;
            spin_lock(&inode_table_lock);
            if (!(wbc.flags & WB_FOR_KUPDATE) || list_empty(&wb->b_io))
                wb_queue_expired_inodes(wb, wbc.older_than_this);
            wb_write_sb_inodes(job->sb, wb, &wbc, true);
            spin_unlock(&inode_table_lock);
        } else {
            writeback_queued_inodes(wb, &wbc);
        }
        // With 200 of the 1024 left, 824 pages were written and are charged to the job. A fully
        // used budget starts another pass at once; otherwise the job goes on only if WB_MORE_IO is
        // set.
        long written = MAX_WRITEBACK_PAGES - wbc.nr_to_write;
        job->nr_pages -= written;
        wrote += written;
        if (wbc.nr_to_write <= 0)
            continue;
        if (!(wbc.flags & WB_MORE_IO))
            break;
        if (written)
            continue;
        // Nothing written and more to do: wait for an inode being written.
        spin_lock(&inode_table_lock);
        // Waiting for the writer that holds the inode keeps this loop from spinning on work it
        // can't do yet.
        if (!list_empty(&wb->b_more_io)) {
            inode *ino = list_last_entry(&wb->b_more_io, inode, i_list);
            if (ino->i_state & I_SYNC)
                inode_wait_writeback_done(ino);
        }
        spin_unlock(&inode_table_lock);
    }
    return wrote;
}

static writeback_job *bdi_job_next(backing_dev_info *bdi) {
    spin_guard g(&bdi->wb_lock);
    if (list_empty(&bdi->work_list))
        return nullptr;
    writeback_job *job = list_first_entry(&bdi->work_list, writeback_job, list);
    list_del_init(&job->list);
    return job;
}

static long wb_check_old_data_flush(bdi_writeback *wb) {
    // An interval of 0 turns periodic writeback off. Otherwise 500 gives 5000 ms between two
    // flushes.
    if (!dirty_writeback_interval)
        return 0;
    unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
    if ((long)(jiffies - expired) < 0)
        return 0;
    wb->last_old_flush = jiffies;
    // Inodes in use are added because an inode can be dirty without a dirty page; with pages alone
    // such a job might get no budget.
    long nr_pages = global_page_state(vm_nr_dirty) + global_page_state(vm_nr_unstable) +
                    (inode_counters.nr_inodes - inode_counters.nr_unused);
    if (!nr_pages)
        return 0;
    // This job lives on the stack and is run directly, not queued, so it needs neither a
    // completion nor a kfree.
    writeback_job job = {};
    job.nr_pages = nr_pages;
    job.sync_mode = WB_SYNC_NONE;
    job.flags = WB_JOB_KUPDATE | WB_JOB_CYCLIC;
    return wb_run_job(wb, &job);
}

extern "C" long wb_process_work_list(bdi_writeback *wb, int force_wait) {
    backing_dev_info *bdi = wb->bdi;
    set_bit(BDI_writeback_running, &bdi->state);
    long wrote = 0;
    writeback_job *job;
    while ((job = bdi_job_next(bdi)) != nullptr) {
        if (force_wait)
            job->sync_mode = WB_SYNC_ALL;
        wrote += wb_run_job(wb, job);
        // A job with a completion belongs to the waiter, on whose stack it lies, and must not be
        // touched after complete. One without came from bdi_job_start and is freed here.
        if (job->done)
            complete(job->done);
        else
            kfree(job);
    }
    wrote += wb_check_old_data_flush(wb);
    clear_bit(BDI_writeback_running, &bdi->state);
    return wrote;
}

extern "C" int flusher_thread_main(void *data) {
    bdi_writeback *wb = (bdi_writeback *)data;
    backing_dev_info *bdi = wb->bdi;
    current->task_flags |= PF_FLUSHER | PF_SWAPWRITE;
    wb->last_active = jiffies;
    set_user_nice(current, 0);
    while (!kthread_should_stop()) {
        // The thread is awake, so a timer armed to wake it has done its work.
        del_timer(&wb->wakeup_timer);
        if (wb_process_work_list(wb, 0))
            wb->last_active = jiffies;
        // The state is set before the list is tested. A job queued after the test then sets the
        // task running again through wake_up_process, and schedule returns; in the other order
        // that wake-up would be lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!list_empty(&bdi->work_list) || kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            continue;
        }
        // With nothing dirty the thread sleeps until it is woken, by a new job or by the timer
        // that __mark_inode_dirty arms.
        if (bdi_has_dirty_lists(bdi) && dirty_writeback_interval)
            schedule_timeout((long)msecs_to_jiffies(dirty_writeback_interval * 10));
        else
            schedule();
    }
    // Jobs queued before the stop are still run, since their callers may be waiting on a
    // completion.
    if (!list_empty(&bdi->work_list))
        wb_process_work_list(wb, 1);
    return 0;
}

static void bdi_job_queue(backing_dev_info *bdi, writeback_job *job) {
    spin_lock_bh(&bdi->wb_lock);
    list_add_tail(&job->list, &bdi->work_list);
    if (bdi->wb.task)
        wake_up_process(bdi->wb.task);
    else if (default_backing_dev_info.wb.task)
        wake_up_process(default_backing_dev_info.wb.task);
    spin_unlock_bh(&bdi->wb_lock);
}

static void bdi_job_start(backing_dev_info *bdi, long nr_pages, bool cyclic, bool background) {
    // Atomic, because flusher_threads_wake_all calls this inside an RCU read section, where
    // sleeping is not allowed.
    writeback_job *job = (writeback_job *)kzalloc(sizeof(*job), GFP_ATOMIC);
    if (!job) {
        // Periodic writeback still comes round.
        if (bdi->wb.task)
            wake_up_process(bdi->wb.task);
        return;
    }
    job->sync_mode = WB_SYNC_NONE;
    job->nr_pages = nr_pages;
    if (cyclic)
        job->flags |= WB_JOB_CYCLIC;
    if (background)
        job->flags |= WB_JOB_BACKGROUND;
    bdi_job_queue(bdi, job);
}

extern "C" void bdi_queue_flush_pages(backing_dev_info *bdi, long nr_pages) {
    bdi_job_start(bdi, nr_pages, true, false);
}

extern "C" void bdi_queue_background_flush(backing_dev_info *bdi) {
    // LONG_MAX sets no practical limit; the background threshold ends the job.
    bdi_job_start(bdi, LONG_MAX, true, true);
}

extern "C" int bdi_writeback_active(backing_dev_info *bdi) {
    return test_bit(BDI_writeback_running, &bdi->state);
}

extern "C" void flusher_threads_wake_all(long nr_pages) {
    // Zero asks for everything dirty now. The number is not shared out: each device with dirty
    // inodes gets a job for all of it.
    if (nr_pages == 0)
        nr_pages = global_page_state(vm_nr_dirty) + global_page_state(vm_nr_unstable);
    rcu_read_lock();
    backing_dev_info *bdi;
    list_for_each_entry(bdi, &bdi_registry, bdi_list) {
        if (!bdi_has_dirty_lists(bdi))
            continue;
        bdi_job_start(bdi, nr_pages, false, false);
    }
    rcu_read_unlock();
}

static long inodes_in_use(void) { return inode_counters.nr_inodes - inode_counters.nr_unused; }

// The caller holds s_umount. A device that takes no writeback has no
// flusher to run the job: there is nothing for it to write.
extern "C" void writeback_inodes_sb(super_block *sb) {
    WARN_ON(!anon_rwsem_is_locked(&sb->s_umount));
    if (!bdi_cap_writeback_dirty(sb->s_bdi))
        return;
    // The completion and the job lie on this stack, so the function must not return before the
    // flusher has signalled. With WB_SYNC_NONE that means the job has run, not that its pages have
    // reached the device.
    completion done;
    init_completion(&done);
    writeback_job job = {};
    job.sb = sb;
    job.sync_mode = WB_SYNC_NONE;
    job.done = &done;
    job.nr_pages = global_page_state(vm_nr_dirty) + global_page_state(vm_nr_unstable) + inodes_in_use();
    bdi_job_queue(sb->s_bdi, &job);
    wait_for_completion(&done);
}
EXPORT_KSYM(writeback_inodes_sb);

extern "C" int writeback_inodes_sb_if_idle(super_block *sb) {
    // Read without a lock, so only a hint: the flusher may start or stop right after. The result
    // is 1 when a writeback was asked for, 0 when one was already running.
    if (bdi_writeback_active(sb->s_bdi))
        return 0;
    anon_down_read(&sb->s_umount);
    writeback_inodes_sb(sb);
    anon_up_read(&sb->s_umount);
    return 1;
}
EXPORT_KSYM(writeback_inodes_sb_if_idle);

// Waits for the pages of sb under writeback, also those of clean inodes.
static void wait_sb_inodes(super_block *sb) {
    inode *old = nullptr;
    spin_lock(&inode_table_lock);
    inode *ino;
    list_for_each_entry(ino, &sb->s_inodes, i_sb_list) {
        if (ino->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE | I_NEW))
            continue;
        address_space *mapping = ino->i_mapping;
        if (mapping->nrpages == 0)
            continue;
        // The reference keeps the inode on s_inodes while the lock is dropped, so the walk can go
        // on from it. It is therefore held in old until the next inode has been pinned.
        __iget(ino);
        spin_unlock(&inode_table_lock);
        // The previous one's last reference may go here, outside the lock.
        iput(old);
        old = ino;
        filemap_fdatawait(mapping);
        cond_resched();
        spin_lock(&inode_table_lock);
    }
    spin_unlock(&inode_table_lock);
    iput(old);
}

extern "C" void sync_inodes_sb(super_block *sb) {
    WARN_ON(!anon_rwsem_is_locked(&sb->s_umount));
    if (bdi_cap_writeback_dirty(sb->s_bdi)) {
        completion done;
        init_completion(&done);
        writeback_job job = {};
        job.sb = sb;
        job.sync_mode = WB_SYNC_ALL;
        job.nr_pages = LONG_MAX;
        job.done = &done;
        bdi_job_queue(sb->s_bdi, &job);
        wait_for_completion(&done);
    }
    // Needed after the job as well: pages sent out earlier may still be under writeback although
    // their inode is clean and on no dirty list. It also runs for a device without writeback.
    wait_sb_inodes(sb);
}
EXPORT_KSYM(sync_inodes_sb);

// The caller keeps the inode alive by a reference or a freeing state, as inode_writeback_one
// demands.
extern "C" int write_inode_now(inode *ino, int sync) {
    writeback_request wbc = {};
    wbc.nr_to_write = LONG_MAX;
    wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    // Without writeback on the device there is no budget for pages, but dirty metadata is still
    // written.
    if (!bdi_cap_writeback_dirty(ino->i_mapping->backing_dev_info))
        wbc.nr_to_write = 0;
    spin_lock(&inode_table_lock);
    int ret = inode_writeback_one(ino, &wbc);
    spin_unlock(&inode_table_lock);
    if (sync)
        inode_wait_on_bit(ino, __I_SYNC);
    return ret;
}
EXPORT_KSYM(write_inode_now);

// The caller's request sets mode, range and budget, and on return holds what is left of the
// budget.
extern "C" int sync_inode(inode *ino, writeback_request *wbc) {
    spin_lock(&inode_table_lock);
    int ret = inode_writeback_one(ino, wbc);
    spin_unlock(&inode_table_lock);
    return ret;
}
EXPORT_KSYM(sync_inode);
