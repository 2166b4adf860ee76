// The journal object: creating, loading, wiping and destroying a journal,
// its superblock and feature bits, the commit thread "kjournald" with its
// commit requests and waits, flushing, aborting, and the hand-out of log
// blocks.
#include "jbd_internal.h"

#include <xumel/blkdev.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/jiffies.h>
#include <xumel/kthread.h>
#include <xumel/string.h>

// Builds what every new journal needs whatever its device: wait queues, mutexes, spin locks and
// the revoke tables. kzalloc leaves every other field zero or null, which the later error paths
// rely on when they hand a half-built journal to journal_free.
static journal *journal_alloc(void) {
    journal *j = (journal *)kzalloc(sizeof(journal), GFP_KERNEL);
    if (!j)
        return nullptr;
    init_waitqueue_head(&j->j_wq_txn_locked);
    init_waitqueue_head(&j->j_wq_space);
    init_waitqueue_head(&j->j_wq_commit_done);
    init_waitqueue_head(&j->j_wq_checkpoint);
    init_waitqueue_head(&j->j_wq_commit_req);
    init_waitqueue_head(&j->j_wq_updates);
    __mutex_init(&j->j_barrier, "&journal->j_barrier", nullptr);
    __mutex_init(&j->j_checkpoint_mutex, "&journal->j_checkpoint_mutex", nullptr);
    __raw_spin_lock_init(&j->j_revoke_lock, "&(&journal->j_revoke_lock)->rlock", nullptr);
    __raw_spin_lock_init(&j->j_list_lock, "&(&journal->j_list_lock)->rlock", nullptr);
    __raw_spin_lock_init(&j->j_state_lock, "&(&journal->j_state_lock)->rlock", nullptr);
    // In milliseconds: the thread's start message divides it by 1000 and so prints 5 seconds.
    j->j_commit_period = 5000;
    // Aborted until loaded or created.
    j->j_state_bits = JF_ABORTED;
    // Nothing else is allocated yet, so a plain kfree undoes everything here; from the caller's
    // next step on, journal_free must be used to give the revoke tables back too.
    if (revoke_tables_alloc(j, JOURNAL_REVOKE_HASH)) {
        kfree(j);
        return nullptr;
    }
    return j;
}

static bool journal_alloc_commit_bufs(journal *j, const char *who) {
    // As many buffer pointers as a block could hold tags. Were a tag 8 bytes long, a 4096-byte
    // block would give 512 of them.
    j->j_commit_bufs_max = j->j_block_bytes / JOURNAL_TAG_BYTES;
    j->j_commit_bufs = (buffer_head **)kmalloc(j->j_commit_bufs_max * sizeof(buffer_head *), GFP_KERNEL);
    if (!j->j_commit_bufs) {
        printk(KERN_ERR "%s: Cant allocate bhs for commit thread\n", who);
        return false;
    }
    return true;
}

// Frees memory only. The superblock buffer and the journal file's inode are not released here, so
// journal_destroy gives those back first. A j_commit_bufs that was never allocated is null, which
// kfree accepts.
static void journal_free(journal *j) {
    revoke_tables_free(j);
    kfree(j->j_commit_bufs);
    kfree(j);
}

// Takes over the journal on failure: it is freed here and null comes back, so the caller must not
// touch j again. On success the buffer's reference belongs to the journal until
// journal_drop_sb_buffer. Nothing is read from disk yet; journal_check_sb does that when it finds
// the buffer not up to date.
static journal *journal_take_sb_buffer(journal *j, u32 devblock, const char *who) {
    buffer_head *bh = __getblk(j->j_bdev, devblock, j->j_block_bytes);
    if (!bh) {
        printk(KERN_ERR "%s: Cannot get buffer for journal superblock\n", who);
        journal_free(j);
        return nullptr;
    }
    j->j_super_bh = bh;
    j->j_sb_data = (jsb_disk *)bh->b_addr;
    return j;
}

// Sets up a journal on a run of device blocks, with its superblock in block start. The journal
// that comes back is still marked aborted and has no thread; journal_load brings it into use.
extern "C" journal *journal_init_dev(block_device *bdev, block_device *fs_dev, int start, int len,
                                     int blocksize) {
    journal *j = journal_alloc();
    if (!j)
        return nullptr;
    j->j_block_bytes = blocksize;
    if (!journal_alloc_commit_bufs(j, "journal_init_dev")) {
        journal_free(j);
        return nullptr;
    }
    j->j_bdev = bdev;
    j->j_fs_bdev = fs_dev;
    j->j_bdev_start = start;
    j->j_total_blocks = len;
    return journal_take_sb_buffer(j, start, "journal_init_dev");
}
EXPORT_KSYM(journal_init_dev);

// On success the journal keeps the inode, and journal_destroy drops that reference with iput. On
// failure the inode is not put here, so the reference stays with the caller.
extern "C" journal *journal_init_inode(inode *ino) {
    journal *j = journal_alloc();
    if (!j)
        return nullptr;
    j->j_bdev = j->j_fs_bdev = ino->i_sb->s_bdev;
    j->j_file_inode = ino;
    // The file's size in whole blocks: 32 MiB with 4096-byte blocks is 33554432 >> 12, or 8192.
    // The widening to 64 bits comes before the shift, so a large size is not cut first.
    j->j_total_blocks = (u32)((u64)ino->i_size >> ino->i_sb->s_blocksize_bits);
    j->j_block_bytes = ino->i_sb->s_blocksize;
    if (!journal_alloc_commit_bufs(j, "journal_init_inode")) {
        journal_free(j);
        return nullptr;
    }
    u32 blk;
    // File block 0 holds the superblock. Should it have no device block, journal_bmap calls
    // journal_abort, which returns at once because a new journal already carries JF_ABORTED; so no
    // superblock write is tried while j_super_bh is still null.
    if (journal_bmap(j, 0, &blk)) {
        printk(KERN_ERR "%s: Cannnot locate journal superblock\n", "journal_init_inode");
        journal_free(j);
        return nullptr;
    }
    return journal_take_sb_buffer(j, blk, "journal_init_inode");
}
EXPORT_KSYM(journal_init_inode);

// Both pointers are cleared along with the reference, since j_sb_data points into the buffer. A
// null j_super_bh then makes a later journal_check_sb return -EIO and makes journal_destroy skip
// its superblock write.
static void journal_drop_sb_buffer(journal *j) {
    brelse(j->j_super_bh);
    j->j_super_bh = nullptr;
    j->j_sb_data = nullptr;
}

static int journal_check_sb(journal *j) {
    buffer_head *bh = j->j_super_bh;
    if (!bh)
        return -EIO;
    // A buffer that is up to date already is not read again, so loading, wiping and converting can
    // each call this in turn. After a read, the same flag tells whether it succeeded.
    if (!buffer_uptodate(bh)) {
        ll_rw_block(0, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            printk(KERN_ERR "JBD: IO error reading journal superblock\n");
            return -EIO;
        }
    }
    jsb_disk *sb = j->j_sb_data;
    if (be32_to_cpu(sb->s_header.h_magic) != JOURNAL_MAGIC ||
        be32_to_cpu(sb->s_blocksize) != (u32)j->j_block_bytes) {
        printk(KERN_WARNING "JBD: no valid journal superblock found\n");
        return -EINVAL;
    }
    switch (be32_to_cpu(sb->s_header.h_blocktype)) {
    case JBT_SUPER_V1: j->j_sb_version = 1; break;
    case JBT_SUPER_V2: j->j_sb_version = 2; break;
    default: printk(KERN_WARNING "JBD: unrecognised superblock format ID\n"); return -EINVAL;
    }
    // The superblock may use less than the space given but never more. With 8192 blocks at hand,
    // an s_maxlen of 4096 shrinks j_total_blocks to 4096, while one of 10000 is refused, because
    // the log would run past its end.
    u32 maxlen = be32_to_cpu(sb->s_maxlen);
    if (maxlen < j->j_total_blocks) {
        j->j_total_blocks = maxlen;
    } else if (maxlen > j->j_total_blocks) {
        printk(KERN_WARNING "JBD: journal file too short\n");
        return -EINVAL;
    }
    // Checked against the length just settled above. Zero is refused because block 0 is the
    // superblock's own and log blocks must not overwrite it.
    u32 first = be32_to_cpu(sb->s_first);
    if (first == 0 || first >= j->j_total_blocks) {
        printk(KERN_WARNING "JBD: Invalid start block of journal: %u\n", first);
        return -EINVAL;
    }
    return 0;
}

// A failed check costs the journal its superblock buffer, so a second try on the same journal gets
// -EIO without any read.
extern "C" int journal_read_sb(journal *j) {
    int err = journal_check_sb(j);
    if (err)
        journal_drop_sb_buffer(j);
    return err;
}
EXPORT_KSYM(journal_read_sb);

// Loads the in-memory log state from the big-endian superblock, which journal_check_sb must have
// accepted first. A j_log_oldest of 0 stands for an empty log. The error number goes back through
// a signed type so that a stored 0xfffffffb is -5 again.
static void journal_copy_sb_fields(journal *j) {
    jsb_disk *sb = j->j_sb_data;
    j->j_oldest_tid = be32_to_cpu(sb->s_sequence);
    j->j_log_oldest = be32_to_cpu(sb->s_start);
    j->j_area_first = be32_to_cpu(sb->s_first);
    j->j_area_end = be32_to_cpu(sb->s_maxlen);
    j->j_error = (s32)be32_to_cpu(sb->s_errno);
}

// Copies the tail, its sequence and the error into the superblock and writes it, waiting for the
// disk only if asked. It takes j_state_lock itself and may sleep, so callers must not hold that
// lock.
extern "C" void journal_write_sb(journal *j, int wait) {
    jsb_disk *sb = j->j_sb_data;
    buffer_head *bh = j->j_super_bh;
    // A superblock that already says the log is empty is left alone while no transaction separates
    // the oldest sequence from the next. Callers with something else to record in that state, such
    // as journal_create and journal_mark_aborted, write the buffer themselves. Zero is the same in
    // either byte order, so s_start needs no conversion.
    if (!(sb->s_start == 0 && j->j_oldest_tid == j->j_next_tid)) {
        spin_lock(&j->j_state_lock);
        sb->s_sequence = cpu_to_be32(j->j_oldest_tid);
        sb->s_start = cpu_to_be32(j->j_log_oldest);
        sb->s_errno = cpu_to_be32((u32)j->j_error);
        spin_unlock(&j->j_state_lock);
        mark_buffer_dirty(bh);
        if (wait)
            sync_dirty_buffer(bh);
        else
            ll_rw_block(17, 1, &bh);
    }
    // JF_CLEAN mirrors the superblock's s_start, not j_log_oldest, and is brought up to date even
    // when the write above was skipped.
    spin_lock(&j->j_state_lock);
    if (sb->s_start)
        j->j_state_bits &= ~JF_CLEAN;
    else
        j->j_state_bits |= JF_CLEAN;
    spin_unlock(&j->j_state_lock);
}
EXPORT_KSYM(journal_write_sb);

// The thread.

static void commit_alarm_fired(unsigned long data) { wake_up_process((task_struct *)data); }

// The commit thread's life: it publishes itself in j_thread, commits whenever j_wanted_tid differs
// from j_done_tid, and leaves once JF_UNMOUNT is set. Both j_thread changes are followed by a
// wake-up on j_wq_commit_done, where journal_reset_log waits for the start and journal_destroy for
// the end.
static int journal_thread_main(void *arg) {
    journal *j = (journal *)arg;
    // The alarm does no commit of its own. It only wakes this task, and the loop then compares
    // jiffies with the open transaction's deadline.
    init_timer(&j->j_commit_alarm);
    j->j_commit_alarm.function = commit_alarm_fired;
    j->j_commit_alarm.data = (unsigned long)current;
    j->j_thread = current;
    wake_up(&j->j_wq_commit_done);
    printk(KERN_INFO "kjournald starting.  Commit interval %ld seconds\n", (long)(j->j_commit_period / 1000));

    spin_lock(&j->j_state_lock);
    for (;;) {
        // Tested ahead of any wanted commit, so a transaction may still be open when the thread
        // leaves; journal_destroy commits that one itself.
        if (j->j_state_bits & JF_UNMOUNT)
            break;
        if (j->j_done_tid != j->j_wanted_tid) {
            // The commit and the wait for a running alarm handler both happen without the spin
            // lock. Anything may have changed by the time it is taken again, hence the restart
            // from the top of the loop.
            spin_unlock(&j->j_state_lock);
            del_timer_sync(&j->j_commit_alarm);
            journal_commit_run(j);
            spin_lock(&j->j_state_lock);
            continue;
        }
        wake_up(&j->j_wq_commit_done);
        DEFINE_WAIT(w);
        // The task joins the queue and sets its sleeping state before the conditions are tested. A
        // wake-up arriving between the test and schedule then makes it runnable again instead of
        // being lost.
        prepare_to_wait(&j->j_wq_commit_req, &w, TASK_INTERRUPTIBLE);
        journal_transaction *t = j->j_open_txn;
        bool sleep = j->j_done_tid == j->j_wanted_tid && (!t || time_before(jiffies, t->t_deadline));
        if (!(j->j_state_bits & JF_UNMOUNT) && sleep) {
            spin_unlock(&j->j_state_lock);
            schedule();
            spin_lock(&j->j_state_lock);
        }
        finish_wait(&j->j_wq_commit_req, &w);
        t = j->j_open_txn;
        // An expired transaction is turned into an ordinary request. With 7 done and wanted, and
        // transaction 8 past its deadline, wanted becomes 8 and the next turn of the loop commits
        // it.
        if (t && time_after_eq(jiffies, t->t_deadline))
            j->j_wanted_tid = t->t_seq;
    }
    spin_unlock(&j->j_state_lock);
    // The alarm holds a pointer to this task, so it must be stopped, and a running handler waited
    // for, before the task goes away.
    del_timer_sync(&j->j_commit_alarm);
    j->j_thread = nullptr;
    wake_up(&j->j_wq_commit_done);
    return 0;
}

// Starts an empty log at the first log block and brings up the commit thread. The next sequence
// number must be settled before the call, since all the other sequence numbers are derived from
// it.
static int journal_reset_log(journal *j) {
    jsb_disk *sb = j->j_sb_data;
    u32 first = be32_to_cpu(sb->s_first), last = be32_to_cpu(sb->s_maxlen);
    // The log's end is exclusive. With first at 1 the test comes down to s_maxlen being at least
    // JOURNAL_MIN_BLOCKS. Adding on both sides avoids an unsigned subtraction that could wrap when
    // first lies beyond last.
    if (first + JOURNAL_MIN_BLOCKS > last + 1) {
        printk(KERN_ERR "JBD: Journal too short (blocks %u-%u).\n", first, last);
        journal_drop_sb_buffer(j);
        return -EINVAL;
    }
    j->j_area_first = first;
    j->j_area_end = last;
    j->j_log_next = j->j_log_oldest = first;
    // With first 1 and end 1024 there are 1023 free blocks. For a next sequence of 1, oldest
    // becomes 1 and both done and wanted become 0, so the new thread finds no commit to run. A
    // journal of 8192 blocks caps a transaction at 2048.
    j->j_log_free = last - first;
    j->j_oldest_tid = j->j_next_tid;
    j->j_done_tid = j->j_wanted_tid = j->j_next_tid - 1;
    j->j_txn_block_cap = j->j_total_blocks / 4;
    journal_write_sb(j, 1);

    task_struct *p = kthread_create(journal_thread_main, j, "kjournald");
    if (IS_ERR(p))
        return PTR_ERR(p);
    wake_up_process(p);
    // Without this wait, a journal_destroy soon after could find j_thread still null, take it that
    // there is no thread, and free the journal under one just starting.
    wait_event(j->j_wq_commit_done, j->j_thread != nullptr);
    return 0;
}

// The order matters: features are checked before recovery reads a log it might not understand, the
// log is reset only after recovery succeeds, and JF_ABORTED goes only after both. An error on the
// way leaves the journal marked aborted.
extern "C" int journal_load(journal *j) {
    int err = journal_read_sb(j);
    if (err)
        return err;
    journal_copy_sb_fields(j);
    jsb_disk *sb = j->j_sb_data;
    // Version 1 superblocks skip the feature test. In version 2, any read-only-compatible bit, or
    // any incompatible bit other than revoke, stops the load; unknown compatible bits are let
    // through.
    if (j->j_sb_version == 2 &&
        (sb->s_feature_ro_compat || (be32_to_cpu(sb->s_feature_incompat) & ~JFEAT_INCOMPAT_REVOKE))) {
        printk(KERN_WARNING "JBD: Unrecognised features on journal\n");
        return -EINVAL;
    }
    if (recovery_run(j) || journal_reset_log(j)) {
        printk(KERN_WARNING "JBD: recovery failed\n");
        return -EIO;
    }
    j->j_state_bits = (j->j_state_bits & ~JF_ABORTED) | JF_LOADED;
    return 0;
}
EXPORT_KSYM(journal_load);

// Must come before journal_load, which sets the bit tested here. Without write, the superblock is
// not written by this call and the records are passed over only in memory.
extern "C" int journal_wipe(journal *j, int write) {
    BUG_ON(j->j_state_bits & JF_LOADED);
    int err = journal_read_sb(j);
    if (err)
        return err;
    journal_copy_sb_fields(j);
    // A zero s_start marks an empty log, so there is nothing to skip and success is returned.
    if (!j->j_sb_data->s_start)
        return 0;
    printk(KERN_WARNING "JBD: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
    err = recovery_skip(j);
    if (write)
        journal_write_sb(j, 1);
    return err;
}
EXPORT_KSYM(journal_wipe);

extern "C" int journal_update_format(journal *j) {
    int err = journal_read_sb(j);
    if (err)
        return err;
    jsb_disk *sb = j->j_sb_data;
    switch (be32_to_cpu(sb->s_header.h_blocktype)) {
    case JBT_SUPER_V2: return 0;
    case JBT_SUPER_V1: break;
    default: return -EINVAL;
    }
    printk(KERN_WARNING "JBD: Converting superblock from version 1 to 2.\n");
    // The block size was checked against the journal's on reading.
    memset((u8 *)sb + 36, 0, be32_to_cpu(sb->s_blocksize) - 36);
    // The type changes only after the block has been cleared from byte 36 on, so old bytes there
    // cannot pass for version 2 fields. The first 36 bytes keep their contents apart from this
    // type.
    sb->s_header.h_blocktype = cpu_to_be32(JBT_SUPER_V2);
    sb->s_nr_users = cpu_to_be32(1);
    j->j_sb_version = 2;
    mark_buffer_dirty(j->j_super_bh);
    sync_dirty_buffer(j->j_super_bh);
    return 0;
}
EXPORT_KSYM(journal_update_format);

// Formats a journal file: every block is zeroed and synced, a version 2 superblock is written, and
// journal_reset_log starts the thread. The zeroes keep old contents of those blocks from being
// read as log records.
extern "C" int journal_create(journal *j) {
    if (j->j_total_blocks < JOURNAL_MIN_BLOCKS) {
        printk(KERN_ERR "Journal length (%d blocks) too short.\n", (int)j->j_total_blocks);
        journal_drop_sb_buffer(j);
        return -EINVAL;
    }
    if (!j->j_file_inode) {
        printk(KERN_EMERG "%s: creation of journal on external device!\n", "journal_create");
        BUG();
    }
    for (u32 i = 0; i < j->j_total_blocks; i++) {
        u32 blk;
        int err = journal_bmap(j, i, &blk);
        if (err)
            return err;
        // Block 0 is included, and its buffer is the one j_super_bh already holds. The
        // superblock's fields are therefore filled in only after this loop, and those not set
        // there, s_start among them, stay zero.
        buffer_head *bh = __getblk(j->j_bdev, blk, j->j_block_bytes);
        lock_buffer(bh);
        memset(bh->b_addr, 0, j->j_block_bytes);
        set_buffer_uptodate(bh);
        mark_buffer_dirty(bh);
        unlock_buffer(bh);
        __brelse(bh);
    }
    sync_blockdev(j->j_bdev);
    jsb_disk *sb = j->j_sb_data;
    sb->s_header.h_magic = cpu_to_be32(JOURNAL_MAGIC);
    sb->s_header.h_blocktype = cpu_to_be32(JBT_SUPER_V2);
    sb->s_blocksize = cpu_to_be32(j->j_block_bytes);
    sb->s_maxlen = cpu_to_be32(j->j_total_blocks);
    // The log begins right after the superblock in block 0.
    sb->s_first = cpu_to_be32(1);
    j->j_next_tid = 1;
    j->j_state_bits &= ~JF_ABORTED;
    j->j_sb_version = 2;
    // The reset finds an empty log and would not write the superblock:
    // write it here, or the new journal would not be found next time.
    set_buffer_uptodate(j->j_super_bh);
    mark_buffer_dirty(j->j_super_bh);
    sync_dirty_buffer(j->j_super_bh);
    return journal_reset_log(j);
}
EXPORT_KSYM(journal_create);

// Checkpoints until the ring is empty, or, asked to, an error is recorded.
static void journal_checkpoint_all(journal *j, bool stop_on_error) {
    // The list lock guards j_cp_ring but cannot be held while taking a mutex, which may sleep. It
    // is dropped for each checkpoint and the ring is looked at afresh afterwards. The mutex lets
    // one checkpoint run at a time.
    spin_lock(&j->j_list_lock);
    while (!(stop_on_error && j->j_error) && j->j_cp_ring) {
        spin_unlock(&j->j_list_lock);
        mutex_lock(&j->j_checkpoint_mutex);
        log_checkpoint_oldest(j);
        mutex_unlock(&j->j_checkpoint_mutex);
        spin_lock(&j->j_list_lock);
    }
    spin_unlock(&j->j_list_lock);
}

// Takes the journal apart in a fixed order: thread, open transaction, checkpoints, superblock,
// memory. The journal is freed whatever the result, and -EIO only reports that it had been
// aborted.
extern "C" int journal_destroy(journal *j) {
    int err = 0;
    spin_lock(&j->j_state_lock);
    j->j_state_bits |= JF_UNMOUNT;
    // A journal whose thread never started has a null j_thread and passes straight on. Otherwise
    // the lock is let go for the wait, since the thread needs it to see JF_UNMOUNT.
    while (j->j_thread) {
        wake_up(&j->j_wq_commit_req);
        spin_unlock(&j->j_state_lock);
        wait_event(j->j_wq_commit_done, j->j_thread == nullptr);
        spin_lock(&j->j_state_lock);
    }
    spin_unlock(&j->j_state_lock);

    // With the thread gone nobody else will commit, so the caller does it here, before the
    // checkpoints that must also cover this transaction.
    if (j->j_open_txn)
        journal_commit_run(j);
    journal_checkpoint_all(j, false);
    BUG_ON(j->j_open_txn || j->j_closing_txn || j->j_cp_ring);

    if (j->j_super_bh) {
        // A zero tail marks the log empty for the next load, and moving the sequence on, say from
        // 42 to 43, keeps it apart from numbers already used. An aborted journal keeps its
        // superblock as it is, so the log is not declared empty.
        if (!journal_aborted(j)) {
            j->j_log_oldest = 0;
            j->j_oldest_tid = ++j->j_next_tid;
            journal_write_sb(j, 1);
        } else {
            err = -EIO;
        }
        journal_drop_sb_buffer(j);
    }
    if (j->j_file_inode)
        iput(j->j_file_inode);
    journal_free(j);
    return err;
}
EXPORT_KSYM(journal_destroy);

// Feature bits.

extern "C" int journal_check_used_features(journal *j, u32 compat, u32 ro, u32 incompat) {
    // Asking for nothing succeeds on any superblock, even version 1, which otherwise has no
    // features.
    if (!compat && !ro && !incompat)
        return 1;
    if (j->j_sb_version == 1)
        return 0;
    jsb_disk *sb = j->j_sb_data;
    // Every bit asked for must be set, not just one: asking for 3 where only 1 is set gives 0.
    return (be32_to_cpu(sb->s_feature_compat) & compat) == compat &&
           (be32_to_cpu(sb->s_feature_ro_compat) & ro) == ro &&
           (be32_to_cpu(sb->s_feature_incompat) & incompat) == incompat;
}
EXPORT_KSYM(journal_check_used_features);

extern "C" int journal_check_available_features(journal *j, u32 compat, u32 ro, u32 incompat) {
    if (!compat && !ro && !incompat)
        return 1;
    if (j->j_sb_version != 2)
        return 0;
    // Revoke is the only feature this code can offer; any compatible or read-only-compatible bit
    // is turned down.
    return !compat && !ro && !(incompat & ~JFEAT_INCOMPAT_REVOKE);
}
EXPORT_KSYM(journal_check_available_features);

extern "C" int journal_set_features(journal *j, u32 compat, u32 ro, u32 incompat) {
    if (journal_check_used_features(j, compat, ro, incompat))
        return 1;
    if (!journal_check_available_features(j, compat, ro, incompat))
        return 0;
    jsb_disk *sb = j->j_sb_data;
    // The masks are swapped before the OR, which gives the same bits as swapping the combined
    // value. Only the buffer in memory changes here, without being marked dirty.
    sb->s_feature_compat |= cpu_to_be32(compat);
    sb->s_feature_ro_compat |= cpu_to_be32(ro);
    sb->s_feature_incompat |= cpu_to_be32(incompat);
    return 1;
}
EXPORT_KSYM(journal_set_features);

// Reckons with 4096-byte pages: 1024-byte blocks have 10 size bits and give 1 << 2, or 4. Blocks
// must not be larger than a page, or the shift count would be negative.
extern "C" int journal_blocks_per_page(inode *ino) { return 1 << (12 - ino->i_sb->s_blocksize_bits); }
EXPORT_KSYM(journal_blocks_per_page);

// Commit requests and waits.

static bool bad_commit_warned;

// The caller holds j_state_lock. Only the open transaction can be newly asked for, and 1 means it
// was; 0 means the request was made earlier or the number fits no transaction to be committed.
extern "C" int log_request_commit(journal *j, u32 tid) {
    journal_transaction *t = j->j_open_txn;
    if (t && t->t_seq == tid) {
        j->j_wanted_tid = tid;
        wake_up(&j->j_wq_commit_req);
        return 1;
    }
    if (tid_geq(j->j_wanted_tid, tid))
        return 0;
    // The number is neither the open transaction's nor one already wanted. The flag is shared by
    // all journals, so the report appears once, not once for each.
    if (!bad_commit_warned) {
        bad_commit_warned = true;
        printk("jbd: bad log_start_commit: %u %u %u %u\n", j->j_wanted_tid, j->j_done_tid, tid, t ? t->t_seq : 0);
        WARN_ON(1);
    }
    return 0;
}
EXPORT_KSYM(log_request_commit);

extern "C" int log_start_commit(journal *j, u32 tid) {
    spin_lock(&j->j_state_lock);
    int r = log_request_commit(j, tid);
    spin_unlock(&j->j_state_lock);
    return r;
}
EXPORT_KSYM(log_start_commit);

// Gives the sequence number to pass to log_wait_commit, preferring the open transaction, whose
// commit it requests, to the one already committing. With neither, 0 is returned and *ptid is left
// unset.
extern "C" int journal_start_commit(journal *j, u32 *ptid) {
    int r = 0;
    spin_lock(&j->j_state_lock);
    if (j->j_open_txn) {
        u32 tid = j->j_open_txn->t_seq;
        log_request_commit(j, tid);
        if (ptid)
            *ptid = tid;
        r = 1;
    } else if (j->j_closing_txn) {
        if (ptid)
            *ptid = j->j_closing_txn->t_seq;
        r = 1;
    }
    spin_unlock(&j->j_state_lock);
    return r;
}
EXPORT_KSYM(journal_start_commit);

// Waits but does not request: the thread is woken, yet commits only what is wanted or past its
// deadline, so callers in a hurry ask for the commit first.
extern "C" int log_wait_commit(journal *j, u32 tid) {
    spin_lock(&j->j_state_lock);
    while (tid_gt(tid, j->j_done_tid)) {
        wake_up(&j->j_wq_commit_req);
        spin_unlock(&j->j_state_lock);
        wait_event(j->j_wq_commit_done, !tid_gt(tid, j->j_done_tid));
        spin_lock(&j->j_state_lock);
    }
    spin_unlock(&j->j_state_lock);
    // Tests the journal as a whole, so an abort at any time gives -EIO, even if this transaction
    // itself had committed before it.
    if (journal_aborted(j)) {
        printk(KERN_EMERG "journal commit I/O error\n");
        return -EIO;
    }
    return 0;
}
EXPORT_KSYM(log_wait_commit);

// The running transaction's commit asked for when the caller may, else
// the committing one's: 1 and its sequence, or 0 with neither.
static int journal_pick_commit(journal *j, bool may_request, u32 *tid) {
    int r = 1;
    spin_lock(&j->j_state_lock);
    if (j->j_open_txn && may_request) {
        *tid = j->j_open_txn->t_seq;
        log_request_commit(j, *tid);
    } else if (j->j_closing_txn) {
        *tid = j->j_closing_txn->t_seq;
    } else {
        r = 0;
    }
    spin_unlock(&j->j_state_lock);
    return r;
}

extern "C" int journal_force_commit_nested(journal *j) {
    u32 tid;
    // A task with a handle of its own keeps the open transaction from finishing, and waiting for
    // that commit would deadlock. Such a caller waits only for the one already committing.
    if (!journal_pick_commit(j, !current->journal_info, &tid))
        return 0;
    log_wait_commit(j, tid);
    // Says that there was a commit to wait for, not that it succeeded; the wait's own result is
    // dropped.
    return 1;
}
EXPORT_KSYM(journal_force_commit_nested);

// Empties the log and marks it so on disk. The caller must keep new transactions from starting
// meanwhile, or the checks at the end will trip.
extern "C" int journal_flush(journal *j) {
    u32 tid;
    if (journal_pick_commit(j, true, &tid))
        log_wait_commit(j, tid);

    journal_checkpoint_all(j, true);
    if (journal_aborted(j))
        return -EIO;
    log_advance_tail(j);

    spin_lock(&j->j_state_lock);
    // The tail is zero only for the length of the write, so that s_start goes out as 0. If it
    // stood at block 120, memory gets 120 back, since the log carries on from there. The lock is
    // let go between because journal_write_sb takes it.
    u32 old = j->j_log_oldest;
    j->j_log_oldest = 0;
    spin_unlock(&j->j_state_lock);
    journal_write_sb(j, 1);
    spin_lock(&j->j_state_lock);
    j->j_log_oldest = old;
    BUG_ON(j->j_open_txn || j->j_closing_txn || j->j_cp_ring);
    // An empty log has its head at its tail and no sequence numbers between the oldest and the
    // next.
    BUG_ON(j->j_log_next != j->j_log_oldest || j->j_oldest_tid != j->j_next_tid);
    spin_unlock(&j->j_state_lock);
    return 0;
}
EXPORT_KSYM(journal_flush);

// Aborts and errors.

const char *journal_dev_name(journal *j, char *buf) {
    return bdevname(j->j_file_inode ? j->j_file_inode->i_sb->s_bdev : j->j_bdev, buf);
}

void journal_mark_aborted(journal *j, int err) {
    // The first abort does all the work and later ones return here, which also ends any recursion
    // through journal_bmap.
    if (journal_aborted(j))
        return;
    // An error recorded earlier is kept, so the superblock tells of the first failure rather than
    // the latest.
    if (!j->j_error)
        j->j_error = err;
    char name[32];
    printk(KERN_ERR "Aborting journal on device %s.\n", journal_dev_name(j, name));
    spin_lock(&j->j_state_lock);
    j->j_state_bits |= JF_ABORTED;
    // The open transaction goes to the commit thread now instead of waiting for its deadline. The
    // request needs the state lock held here.
    if (j->j_open_txn)
        log_request_commit(j, j->j_open_txn->t_seq);
    spin_unlock(&j->j_state_lock);
    // An abort with error 0 stays in memory and puts nothing on disk.
    if (!err || !j->j_super_bh)
        return;
    // The error is recorded even when the superblock otherwise needs no
    // write (an empty log), so that the next mount sees it.
    jsb_disk *sb = j->j_sb_data;
    if (sb->s_start == 0 && j->j_oldest_tid == j->j_next_tid) {
        spin_lock(&j->j_state_lock);
        sb->s_errno = cpu_to_be32((u32)j->j_error);
        spin_unlock(&j->j_state_lock);
        mark_buffer_dirty(j->j_super_bh);
        sync_dirty_buffer(j->j_super_bh);
    } else {
        journal_write_sb(j, 1);
    }
}

extern "C" void journal_abort(journal *j, int err) { journal_mark_aborted(j, err); }
EXPORT_KSYM(journal_abort);

extern "C" int journal_errno(journal *j) {
    spin_lock(&j->j_state_lock);
    // An abort hides the recorded error: callers see -EROFS whatever the original number was.
    int r = journal_aborted(j) ? -EROFS : j->j_error;
    spin_unlock(&j->j_state_lock);
    return r;
}
EXPORT_KSYM(journal_errno);

extern "C" int journal_clear_err(journal *j) {
    int r = 0;
    spin_lock(&j->j_state_lock);
    // An aborted journal cannot be revived this way, and its error stays. Otherwise only the copy
    // in memory is reset; s_errno follows with a later superblock write.
    if (journal_aborted(j))
        r = -EROFS;
    else
        j->j_error = 0;
    spin_unlock(&j->j_state_lock);
    return r;
}
EXPORT_KSYM(journal_clear_err);

extern "C" void journal_ack_err(journal *j) {
    spin_lock(&j->j_state_lock);
    // The bit is set only when there is an error to acknowledge, and the error itself stays
    // recorded.
    if (j->j_error)
        j->j_state_bits |= JF_ERR_ACKED;
    spin_unlock(&j->j_state_lock);
}
EXPORT_KSYM(journal_ack_err);

// Log blocks.

extern "C" int journal_bmap(journal *j, u32 block, u32 *out) {
    if (!j->j_file_inode) {
        *out = block;
        return 0;
    }
    // bmap gives 0 for a hole in the file. A log block with no place on disk cannot be written, so
    // the whole journal is aborted and *out is left unset. The abort takes j_state_lock, which is
    // why log blocks are mapped only after that lock is let go.
    u32 ret = bmap(j->j_file_inode, block);
    if (ret) {
        *out = ret;
        return 0;
    }
    char name[32];
    printk(KERN_ALERT "%s: journal block not found at offset %u on %s\n", "journal_bmap", block,
           bdevname(j->j_bdev, name));
    journal_abort(j, -EIO);
    return -EIO;
}
EXPORT_KSYM(journal_bmap);

// Steps the head round the log: with an area from 1 up to 1024, taking block 1023 moves the head
// back to 1. More than one block must be free, so callers secure space beforehand or hit the
// assertion.
extern "C" int log_take_block(journal *j, u32 *out) { return log_take_block_in_line(j, out); }
EXPORT_KSYM(log_take_block);

extern "C" journal_head *log_new_descriptor(journal *j) {
    u32 blk;
    if (log_take_block(j, &blk))
        return nullptr;
    return log_control_block_at(j, blk);
}
EXPORT_KSYM(log_new_descriptor);

extern "C" journal_head *log_control_block_at(journal *j, u32 blk) {
    buffer_head *bh = __getblk(j->j_bdev, blk, j->j_block_bytes);
    if (!bh)
        return nullptr;
    // The buffer lock keeps I/O away while the block is cleared. Marking it up to date afterwards
    // spares a read of old contents that would be overwritten anyway. The reference from __getblk
    // is kept along with the head, so the user of the block has both to give back.
    lock_buffer(bh);
    memset(bh->b_addr, 0, j->j_block_bytes);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    return jhead_attach(bh);
}

extern "C" int log_usable_blocks(journal *j) { return log_space_usable(j); }
EXPORT_KSYM(log_usable_blocks);
