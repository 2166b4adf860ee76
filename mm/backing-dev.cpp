// Backing devices: their registry, congestion flags and waits, the
// attributes they show, and the threads of write-back: the forker that
// starts and retires one flusher per device on demand, the devices' wake-up
// timers, and the periodic super-block sync.
#include <xumel/backing-dev.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/debugfs.h>
#include <xumel/device.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/list.h>
#include <xumel/mm.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <xumel/wait.h>
#include <xumel/writeback.h>
#include "mm_internal.h"

// Tracks backing devices and decides when one gets a thread to write back its dirty inodes.
// bdi_init prepares a device and bdi_register lists it; registering the default device also starts
// the forker, which scans the registry, creates a flusher for a device with work and stops one
// that has long been idle. A device's timer wakes its flusher, or the forker if it has none.
// bdi_list_lock guards the registry, the forker changes a device's task pointer under wb_lock, and
// the BDI_pending bit makes unregistration wait for the forker to finish with that device.
extern "C" void default_unplug_io_fn(backing_dev_info *bdi, page *p) {}
EXPORT_KSYM(default_unplug_io_fn);

// Each list head points at itself, so inodes can be queued before bdi_init runs. The non-null next
// pointers then tell bdi_init to leave the lists alone.
#define BDI_WB_STATIC_INIT(name)                                                   \
    {                                                                              \
        .bdi = &name, .b_dirty = LIST_HEAD_INIT(name.wb.b_dirty),                  \
        .b_io = LIST_HEAD_INIT(name.wb.b_io), .b_more_io = LIST_HEAD_INIT(name.wb.b_more_io) \
    }

backing_dev_info default_backing_dev_info = {
    .bdi_list = LIST_HEAD_INIT(default_backing_dev_info.bdi_list),
    .ra_pages = 32, // 128 KB
    .capabilities = BDI_CAP_MAP_COPY,
    .unplug_io_fn = default_unplug_io_fn,
    .name = "default",
    .wb = BDI_WB_STATIC_INIT(default_backing_dev_info),
    .wb_lock = __SPIN_LOCK_UNLOCKED(default_backing_dev_info.wb_lock),
    .work_list = LIST_HEAD_INIT(default_backing_dev_info.work_list),
};
EXPORT_KSYM_GPL(default_backing_dev_info);

// Set up by default_bdi_init but not registered there, so that path gives it no device node,
// registry entry or flusher.
backing_dev_info noop_backing_dev_info = {
    .bdi_list = LIST_HEAD_INIT(noop_backing_dev_info.bdi_list),
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .name = "noop",
    .wb = BDI_WB_STATIC_INIT(noop_backing_dev_info),
    .wb_lock = __SPIN_LOCK_UNLOCKED(noop_backing_dev_info.wb_lock),
    .work_list = LIST_HEAD_INIT(noop_backing_dev_info.work_list),
};
EXPORT_KSYM_GPL(noop_backing_dev_info);

// Taken with bottom halves off. The forker takes a device's wb_lock while holding this one, so the
// order is bdi_list_lock first, then wb_lock.
DEFINE_SPINLOCK(bdi_list_lock);
LIST_HEAD(bdi_registry);

// Index 0 is for async congestion and 1 for sync. The queues are shared by all devices, so a
// waiter can be woken by a device other than the one that slowed it.
wait_queue_head_t congestion_wqh[2] = {
    __WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
    __WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1]),
};

static task_struct *sync_supers_tsk;
static timer_list sync_supers_timer;

static const char *bdi_dev_name(const backing_dev_info *bdi) {
    // Falls back to the fixed name while the device is not registered, since bdi->dev is null
    // before bdi_register and again after bdi_unregister.
    return bdi->dev ? dev_name(bdi->dev) : bdi->name;
}

static unsigned long writeback_interval_ticks(void) {
    // The interval is in hundredths of a second: 500 becomes 5000 ms, then ticks.
    return msecs_to_jiffies(dirty_writeback_interval * 10);
}

// A flusher idle this long is stopped.
static unsigned long bdi_longest_inactive(void) {
    // The floor is five minutes. A longer write-back interval raises it, so a flusher is not
    // retired merely for sleeping between two periodic runs: an interval of 60000 gives 600
    // seconds.
    return max(300UL * HZ, writeback_interval_ticks());
}

// Takes no lock, so the answer is a snapshot that may be stale by the time the caller acts on it.
extern "C" int bdi_has_dirty_lists(backing_dev_info *bdi) {
    bdi_writeback *wb = &bdi->wb;
    return !list_empty(&wb->b_dirty) || !list_empty(&wb->b_io) || !list_empty(&wb->b_more_io);
}

// Runs as the timer callback. With no flusher it wakes the forker, whose next scan finds the dirty
// lists and creates one. Holding wb_lock keeps the forker from detaching the task between the test
// and the wake-up.
static void bdi_flush_timer_expired(unsigned long data) {
    backing_dev_info *bdi = (backing_dev_info *)data;
    spin_lock_bh(&bdi->wb_lock);
    if (bdi->wb.task)
        wake_up_process(bdi->wb.task);
    else if (default_backing_dev_info.wb.task)
        wake_up_process(default_backing_dev_info.wb.task);
    spin_unlock_bh(&bdi->wb_lock);
}

extern "C" void bdi_arm_flush_timer(backing_dev_info *bdi) {
    // A timer already pending is moved to the new expiry, so repeated calls push the wake-up back.
    mod_timer(&bdi->wb.wakeup_timer, jiffies + writeback_interval_ticks());
}

// The caller must pass zeroed or statically initialised memory: null list pointers mark lists not
// yet set up, and the state bits are not reset here. The result is that of the per-CPU counter
// setup, the one step that can fail.
extern "C" int bdi_init(backing_dev_info *bdi) {
    bdi->dev = nullptr;
    bdi->min_ratio = 0;
    bdi->max_ratio = 100;
    bdi->max_prop_frac = PROP_FRAC_BASE;
    __raw_spin_lock_init(&bdi->wb_lock, "&(&bdi->wb_lock)->rlock", nullptr);
    INIT_LIST_HEAD(&bdi->bdi_list);
    if (!bdi->work_list.next)
        INIT_LIST_HEAD(&bdi->work_list);
    bdi_writeback *wb = &bdi->wb;
    wb->bdi = bdi;
    wb->nr = 0;
    wb->last_old_flush = jiffies;
    wb->last_active = 0;
    wb->task = nullptr;
    // The lists of a statically initialised device may hold inodes
    // dirtied before this ran.
    if (!wb->b_dirty.next) {
        INIT_LIST_HEAD(&wb->b_dirty);
        INIT_LIST_HEAD(&wb->b_io);
        INIT_LIST_HEAD(&wb->b_more_io);
    }
    // The timers are only prepared here; nothing fires until they are armed.
    setup_timer(&wb->wakeup_timer, bdi_flush_timer_expired, (unsigned long)bdi);
    setup_timer(&bdi->laptop_mode_wb_timer, laptop_mode_timer_expired, (unsigned long)bdi);
    for (s64 &stat : bdi->stat)
        stat = 0;
    bdi->dirty_exceeded = 0;
    return proportion_local_percpu_init(&bdi->completions);
}
EXPORT_KSYM(bdi_init);

// The forker: serves the default device itself and starts or stops the
// flusher threads of the others.
static int bdi_forker_thread(void *data) {
    // The argument is the default device's own wb, passed by bdi_register.
    bdi_writeback *me = (bdi_writeback *)data;
    current->task_flags |= PF_FLUSHER | PF_SWAPWRITE;
    set_user_nice(current, 0);
    for (;;) {
        // The default device's work comes first. Its pending timer is dropped because the run that
        // follows does what the timer would have asked for.
        if (bdi_has_dirty_lists(me->bdi) || !list_empty(&me->bdi->work_list)) {
            del_timer(&me->wakeup_timer);
            wb_process_work_list(me, 0);
        }
        enum { none, fork_thread, kill_thread } action = none;
        backing_dev_info *bdi = nullptr;
        task_struct *task = nullptr;

        spin_lock_bh(&bdi_list_lock);
        // Set before the scan so that a wake-up arriving during it is not lost: it makes the task
        // runnable again, and the later timed sleep returns without waiting.
        set_current_state(TASK_INTERRUPTIBLE);
        backing_dev_info *b;
        // The scan stops at the first device needing something, so a pass handles one device at
        // most and the next pass scans again from the head.
        list_for_each_entry(b, &bdi_registry, bdi_list) {
            if (!bdi_cap_writeback_dirty(b) || b == &default_backing_dev_info)
                continue;
            // Holds because bdi_register sets the bit before listing the device, and
            // bdi_unregister clears it only after the shutdown step.
            if (!test_bit(BDI_registered, &b->state)) {
                printk(KERN_ERR "bdi %p/%s is not registered!\n", b, b->name);
                BUG();
            }
            bool have_dirty_io = !list_empty(&b->work_list) || bdi_has_dirty_lists(b);
            if (!b->wb.task && have_dirty_io) {
                // Set while bdi_list_lock is held. bdi_wb_shutdown unlinks the device under the
                // same lock, so it either sees this bit and waits, or the forker no longer finds
                // the device.
                set_bit(BDI_pending, &b->state);
                action = fork_thread;
                bdi = b;
                break;
            }
            spin_guard g(&b->wb_lock);
            // The signed difference stays right when jiffies wraps. With HZ at 100, a five-minute
            // limit and last_active at 1000, the deadline is 31000, and the flusher is retired
            // from tick 31001 on.
            if (b->wb.task && !have_dirty_io &&
                (long)(jiffies - (b->wb.last_active + bdi_longest_inactive())) > 0) {
                task = b->wb.task;
                // Detached under wb_lock, so the timer callback from now on sees no flusher and
                // wakes the forker instead of a thread about to stop.
                b->wb.task = nullptr;
                g.unlock();
                set_bit(BDI_pending, &b->state);
                action = kill_thread;
                bdi = b;
                break;
            }
            g.unlock();
        }
        spin_unlock_bh(&bdi_list_lock);
        // Work queued for the default device since the check at the top of the loop must not wait
        // out a full sleep.
        if (!list_empty(&me->bdi->work_list))
            __set_current_state(TASK_RUNNING);

        switch (action) {
        case fork_thread:
            // Creating a thread can sleep, which must not happen in the interruptible state set
            // before the scan. This is also why the spinlock was dropped first.
            __set_current_state(TASK_RUNNING);
            task = kthread_create(flusher_thread_main, &bdi->wb, "flush-%s", bdi_dev_name(bdi));
            if (IS_ERR(task)) {
                // No thread: write some of it here and try again later.
                writeback_request wbc = {};
                // Does not wait for the pages to reach the device, and the page budget bounds the
                // run, so one device does not hold up the forker for long.
                wbc.sync_mode = WB_SYNC_NONE;
                wbc.nr_to_write = 1024;
                wbc.flags = WB_RANGE_CYCLIC;
                writeback_queued_inodes(&bdi->wb, &wbc);
            } else {
                // Stored under wb_lock so that the timer callback sees either no task or the
                // finished one. A new kthread does not run until it is woken, hence the wake-up
                // after the store.
                spin_lock_bh(&bdi->wb_lock);
                bdi->wb.task = task;
                spin_unlock_bh(&bdi->wb_lock);
                wake_up_process(task);
            }
            clear_bit(BDI_pending, &bdi->state);
            // Orders the cleared bit before the look for waiters. Without it, a task in
            // bdi_wb_shutdown could go to sleep on the old bit value and miss the wake-up.
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            wake_up_bit(&bdi->state, BDI_pending);
            break;
        case kill_thread:
            __set_current_state(TASK_RUNNING);
            // Waits for the thread to exit, so it can only be called after the spinlocks are
            // released. BDI_pending stays set meanwhile and holds back an unregistration.
            kthread_stop(task);
            clear_bit(BDI_pending, &bdi->state);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            wake_up_bit(&bdi->state, BDI_pending);
            break;
        case none:
            // With nothing dirty, or periodic write-back turned off by a zero interval, the forker
            // wakes only to look for idle flushers. Otherwise it returns after one interval to
            // write its own dirty inodes: 5 seconds rather than 300 for an interval of 500.
            if (!bdi_has_dirty_lists(me->bdi) || !dirty_writeback_interval)
                schedule_timeout((long)bdi_longest_inactive());
            else
                schedule_timeout((long)writeback_interval_ticks());
            break;
        }
    }
    return 0;
}

// The debugfs directory "bdi", one directory a device, with "stats".
static dentry *bdi_debug_root;
static device_class *bdi_class;

static int bdi_debug_stats_open(inode *ino, file *f) {
    // i_private is the device given to debugfs_create_file. single_open passes it on as the
    // seq_file's private data, where bdi_debug_stats_show picks it up.
    return single_open(f, bdi_debug_stats_show, ino->i_private);
}

static const file_operations bdi_debug_stats_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = bdi_debug_stats_open,
    .release = single_release,
};

static void bdi_debug_register(backing_dev_info *bdi, const char *name) {
    bdi->debug_dir = debugfs_create_dir(name, bdi_debug_root);
    bdi->debug_stats =
        debugfs_create_file("stats", 0444, bdi->debug_dir, bdi, &bdi_debug_stats_fops);
}

static void bdi_debug_unregister(backing_dev_info *bdi) {
    // The file goes before its directory, which must be empty to be removed.
    debugfs_remove(bdi->debug_stats);
    debugfs_remove(bdi->debug_dir);
    bdi->debug_stats = bdi->debug_dir = nullptr;
}

extern "C" int bdi_register(backing_dev_info *bdi, device *parent, const char *fmt, ...) {
    // Registering a device that is already registered succeeds and changes nothing.
    if (bdi->dev)
        return 0;
    va_list args;
    va_start(args, fmt);
    // The bdi is stored as the new device's driver data, from which the sysfs attribute handlers
    // get it back.
    device *dev = device_create_vargs(bdi_class, parent, MKDEV(0, 0), bdi, fmt, args);
    va_end(args);
    if (IS_ERR(dev))
        return (int)PTR_ERR(dev);
    bdi->dev = dev;
    // Only the default device gets its thread at registration, and that thread is the forker.
    // Other devices have none until the forker finds work on them.
    if (bdi == &default_backing_dev_info) {
        task_struct *t = kthread_create(bdi_forker_thread, &bdi->wb, "bdi-%s", dev_name(dev));
        if (IS_ERR(t)) {
            bdi->wb.task = nullptr;
            return -ENOMEM;
        }
        bdi->wb.task = t;
        wake_up_process(t);
    }
    bdi_debug_register(bdi, dev_name(dev));
    set_bit(BDI_registered, &bdi->state);
    // Listing comes last: once the device is in the registry the forker may pick it, and by then
    // it needs its name and the BDI_registered bit.
    spin_lock_bh(&bdi_list_lock);
    list_add_tail(&bdi->bdi_list, &bdi_registry);
    spin_unlock_bh(&bdi_list_lock);
    return 0;
}
EXPORT_KSYM(bdi_register);

extern "C" int bdi_register_dev(backing_dev_info *bdi, dev_t dev) {
    // The name is built from the device numbers, so major 8 and minor 16 give "8:16".
    return bdi_register(bdi, nullptr, "%u:%u", MAJOR(dev), MINOR(dev));
}
EXPORT_KSYM(bdi_register_dev);

// Called by the bit wait to sleep. Returning 0 keeps the wait going until the bit clears; a
// nonzero value would end it early.
static int bdi_pending_wait(void *word) {
    schedule();
    return 0;
}

static void bdi_wb_shutdown(backing_dev_info *bdi) {
    if (!bdi_cap_writeback_dirty(bdi))
        return;
    spin_lock_bh(&bdi_list_lock);
    list_del_init(&bdi->bdi_list);
    spin_unlock_bh(&bdi_list_lock);
    synchronize_sched();
    // A flusher being created or stopped finishes first.
    out_of_line_wait_on_bit(&bdi->state, BDI_pending, bdi_pending_wait, TASK_UNINTERRUPTIBLE);
    // With the device off the registry and no forker action pending, the forker no longer changes
    // wb.task, so it can be read without wb_lock.
    if (bdi->wb.task)
        kthread_stop(bdi->wb.task);
}

extern "C" void bdi_unregister(backing_dev_info *bdi) {
    // Makes a second call harmless, which bdi_destroy relies on when the device was unregistered
    // beforehand.
    if (!bdi->dev)
        return;
    sb_bdi_prune(bdi);
    // Also waits for a callback already running on another CPU.
    del_timer_sync(&bdi->wb.wakeup_timer);
    // The default device's thread is the forker, whose loop has no exit, so kthread_stop on it
    // would never return.
    if (bdi != &default_backing_dev_info)
        bdi_wb_shutdown(bdi);
    clear_bit(BDI_registered, &bdi->state);
    bdi_debug_unregister(bdi);
    device_unregister(bdi->dev);
    bdi->dev = nullptr;
}
EXPORT_KSYM(bdi_unregister);

extern "C" void bdi_destroy(backing_dev_info *bdi) {
    if (bdi_has_dirty_lists(bdi)) {
        // Inodes still queued are handed to the default device, whose lists the forker writes
        // itself, so they are not stranded on a device that is going away. inode_table_lock covers
        // the move, and each source list is left empty.
        bdi_writeback *dst = &default_backing_dev_info.wb;
        spin_guard g(&inode_table_lock);
        list_splice_init(&bdi->wb.b_dirty, &dst->b_dirty);
        list_splice_init(&bdi->wb.b_io, &dst->b_io);
        list_splice_init(&bdi->wb.b_more_io, &dst->b_more_io);
    }
    bdi_unregister(bdi);
    proportion_local_percpu_destroy(&bdi->completions);
}
EXPORT_KSYM(bdi_destroy);

// Congestion.

extern "C" void clear_bdi_congested(backing_dev_info *bdi, int sync) {
    int bit = sync ? BDI_sync_congested : BDI_async_congested;
    wait_queue_head_t *wqh = &congestion_wqh[sync ? 1 : 0];
    clear_bit(bit, &bdi->state);
    // The cleared bit must be visible before the queue is checked without its lock. Otherwise a
    // task that saw the bit set and then queued itself could be missed and sleep until its
    // timeout.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (waitqueue_active(wqh))
        wake_up(wqh);
}
EXPORT_KSYM(clear_bdi_congested);

extern "C" void set_bdi_congested(backing_dev_info *bdi, int sync) {
    set_bit(sync ? BDI_sync_congested : BDI_async_congested, &bdi->state);
}
EXPORT_KSYM(set_bdi_congested);

// Sleeps until some device clears congestion of this kind or the timeout runs out. It does not
// test whether any device is congested, so a call made when none is can last the full timeout.
extern "C" long congestion_wait(int sync, long timeout) {
    wait_queue_head_t *wqh = &congestion_wqh[sync ? 1 : 0];
    DEFINE_WAIT(wait);
    // Joins the queue and sets the task state before sleeping, so a wake-up in between still
    // counts.
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    long ret = io_schedule_timeout_counted(timeout);
    finish_wait(wqh, &wait);
    return ret;
}
EXPORT_KSYM(congestion_wait);

// The periodic super-block sync.

static int bdi_sync_supers(void *unused) {
    set_user_nice(current, 0);
    while (!kthread_should_stop()) {
        // The thread sleeps first and writes after waking, so one expiry of the supers timer leads
        // to one pass over the dirty super-blocks.
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
        super_write_all_dirty();
    }
    return 0;
}

extern "C" void bdi_arm_supers_timer(void) {
    // A zero interval leaves the timer unarmed, which stops the periodic sync until this is called
    // again with a nonzero interval.
    if (!dirty_writeback_interval)
        return;
    // Rounded up to a whole second so that the wake-up can coincide with other timers.
    mod_timer(&sync_supers_timer, round_jiffies_up(jiffies + writeback_interval_ticks()));
}

static void sync_supers_timer_expired(unsigned long unused) {
    wake_up_process(sync_supers_tsk);
    // The timer fires once per arming, so it is set again here, and a changed interval takes
    // effect at this point.
    bdi_arm_supers_timer();
}

// Attributes: a decimal number, alone or before a single newline.

static int bdi_attr_parse(const char *buf, size_t count, unsigned long *val) {
    char *end;
    *val = simple_strtoul(buf, &end, 10);
    size_t used = (size_t)(end - buf);
    // "12" with count 2 and "12\n" with count 3 pass; "12 \n", "12\n\n" and input without digits
    // are refused. The parser is not given count, so buf must hold a terminating non-digit.
    if (end == buf || !(used == count || (used + 1 == count && *end == '\n')))
        return -EINVAL;
    return 0;
}

// Parses a ratio and hands it to set, which may refuse it.
static ssize_t bdi_ratio_store(backing_dev_info *bdi, const char *buf, size_t count,
                               int (*set)(backing_dev_info *, unsigned)) {
    unsigned long ratio;
    if (bdi_attr_parse(buf, count, &ratio))
        return -EINVAL;
    int ret = set(bdi, (unsigned)ratio);
    // Returning count tells the writer that the whole input was consumed; a nonzero result from
    // set is passed back as the error.
    return ret ? ret : (ssize_t)count;
}

extern "C" ssize_t bdi_read_ahead_kb_show(backing_dev_info *bdi, char *buf) {
    // Converts pages to kilobytes: with 4 KB pages, 32 pages show as 128.
    return snprintf(buf, PAGE_SIZE - 1, "%lld\n", (long long)bdi->ra_pages * (PAGE_SIZE / 1024));
}

extern "C" ssize_t bdi_read_ahead_kb_store(backing_dev_info *bdi, const char *buf, size_t count) {
    unsigned long kb;
    if (bdi_attr_parse(buf, count, &kb))
        return -EINVAL;
    // Rounds down to whole pages. With 4 KB pages the shift is 2, so 130 is stored as 32 pages and
    // reads back as 128, and anything below 4 turns read-ahead off.
    bdi->ra_pages = kb >> (PAGE_SHIFT - 10);
    return (ssize_t)count;
}

extern "C" ssize_t bdi_min_ratio_show(backing_dev_info *bdi, char *buf) {
    return snprintf(buf, PAGE_SIZE - 1, "%lld\n", (long long)bdi->min_ratio);
}

extern "C" ssize_t bdi_min_ratio_store(backing_dev_info *bdi, const char *buf, size_t count) {
    return bdi_ratio_store(bdi, buf, count, bdi_min_ratio_set);
}

extern "C" ssize_t bdi_max_ratio_show(backing_dev_info *bdi, char *buf) {
    return snprintf(buf, PAGE_SIZE - 1, "%lld\n", (long long)bdi->max_ratio);
}

extern "C" ssize_t bdi_max_ratio_store(backing_dev_info *bdi, const char *buf, size_t count) {
    return bdi_ratio_store(bdi, buf, count, bdi_set_max_ratio);
}

// The one record of debugfs "stats"; the seq_file's private data is the
// device.
extern "C" int bdi_debug_stats_show(seq_file *m, void *v) {
    backing_dev_info *bdi = (backing_dev_info *)m->private_data;
    unsigned long nr_dirty = 0, nr_io = 0, nr_more_io = 0;
    {
        // Keeps the three lists still while they are counted. The lock is held for the whole walk,
        // so the cost grows with the number of queued inodes; it is released before the limits are
        // computed.
        spin_guard g(&inode_table_lock);
        list_head *p;
        for (p = bdi->wb.b_dirty.next; p != &bdi->wb.b_dirty; p = p->next)
            nr_dirty++;
        for (p = bdi->wb.b_io.next; p != &bdi->wb.b_io; p = p->next)
            nr_io++;
        for (p = bdi->wb.b_more_io.next; p != &bdi->wb.b_more_io; p = p->next)
            nr_more_io++;
    }
    unsigned long background_thresh, dirty_thresh;
    dirty_limits_compute(&background_thresh, &dirty_thresh);
    // This device's part of the global dirty limit.
    unsigned long bdi_thresh = bdi_dirty_limit_share(bdi, dirty_thresh);
// Pages to kilobytes: with 4 KB pages, 25 pages become 100.
#define K(x) ((unsigned long)(x) << (PAGE_SHIFT - 10))
    seq_printf(m,
               "BdiWriteback:     %8lu kB\n"
               "BdiReclaimable:   %8lu kB\n"
               "BdiDirtyThresh:   %8lu kB\n"
               "DirtyThresh:      %8lu kB\n"
               "BackgroundThresh: %8lu kB\n"
               "b_dirty:          %8lu\n"
               "b_io:             %8lu\n"
               "b_more_io:        %8lu\n"
               "bdi_list:         %8u\n"
               "state:            %8lx\n",
               K(bdi_stat(bdi, BDI_WRITEBACK)), K(bdi_stat(bdi, BDI_RECLAIMABLE)), K(bdi_thresh),
               K(dirty_thresh), K(background_thresh), nr_dirty, nr_io, nr_more_io,
               !list_empty(&bdi->bdi_list), bdi->state);
#undef K
    return 0;
}

// This and the following handlers adapt the sysfs signature to the functions above, taking the bdi
// from the driver data set in bdi_register.
static ssize_t bdi_attr_read_ahead_kb_show(device *dev, device_attribute *, char *buf) {
    return bdi_read_ahead_kb_show((backing_dev_info *)dev_get_drvdata(dev), buf);
}
static ssize_t bdi_attr_read_ahead_kb_store(device *dev, device_attribute *, const char *buf,
                                            size_t count) {
    return bdi_read_ahead_kb_store((backing_dev_info *)dev_get_drvdata(dev), buf, count);
}
static ssize_t bdi_attr_min_ratio_show(device *dev, device_attribute *, char *buf) {
    return bdi_min_ratio_show((backing_dev_info *)dev_get_drvdata(dev), buf);
}
static ssize_t bdi_attr_min_ratio_store(device *dev, device_attribute *, const char *buf,
                                        size_t count) {
    return bdi_min_ratio_store((backing_dev_info *)dev_get_drvdata(dev), buf, count);
}
static ssize_t bdi_attr_max_ratio_show(device *dev, device_attribute *, char *buf) {
    return bdi_max_ratio_show((backing_dev_info *)dev_get_drvdata(dev), buf);
}
static ssize_t bdi_attr_max_ratio_store(device *dev, device_attribute *, const char *buf,
                                        size_t count) {
    return bdi_max_ratio_store((backing_dev_info *)dev_get_drvdata(dev), buf, count);
}

// The null entry ends the table, since the driver core walks it without a length.
static device_attribute bdi_dev_attrs[] = {
    __ATTR(read_ahead_kb, 0644, bdi_attr_read_ahead_kb_show, bdi_attr_read_ahead_kb_store),
    __ATTR(min_ratio, 0644, bdi_attr_min_ratio_show, bdi_attr_min_ratio_store),
    __ATTR(max_ratio, 0644, bdi_attr_max_ratio_show, bdi_attr_max_ratio_store),
    __ATTR_NULL,
};

// The "bdi" class and the debugfs directory, before any registration.
extern "C" int __init bdi_class_init(void) {
    bdi_class = class_create(nullptr, "bdi");
    if (IS_ERR(bdi_class))
        return (int)PTR_ERR(bdi_class);
    // Must be in place before any device of the class is created, because the attribute files are
    // made as a device is added.
    bdi_class->dev_attrs = bdi_dev_attrs;
    bdi_debug_root = debugfs_create_dir("bdi", nullptr);
    return 0;
}
// Postcore calls run before subsys calls, so the class exists when default_bdi_init registers the
// default device.
postcore_initcall(bdi_class_init);

static int __init default_bdi_init(void) {
    sync_supers_tsk = kthread_create(bdi_sync_supers, nullptr, "sync_supers");
    // The supers timer wakes this task without checking it, so boot cannot go on without the
    // thread. For the same reason the timer is armed only afterwards.
    BUG_ON(IS_ERR(sync_supers_tsk));
    wake_up_process(sync_supers_tsk);
    setup_timer(&sync_supers_timer, sync_supers_timer_expired, 0);
    bdi_arm_supers_timer();

    // bdi_init must precede bdi_register, as it clears the dev and task fields that registration
    // fills in. The first error skips the remaining steps and is returned.
    int err = bdi_init(&default_backing_dev_info);
    if (!err)
        err = bdi_register(&default_backing_dev_info, nullptr, "default");
    if (!err)
        err = bdi_init(&noop_backing_dev_info);
    return err;
}
subsys_initcall(default_bdi_init);
