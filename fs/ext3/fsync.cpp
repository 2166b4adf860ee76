// fsync of ext3 files: the commit of the transaction that last changed
// the file, or a cache flush when that commit is already done.
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/sched.h>

#include "ext3_internal.h"

static bool journals_data(inode *ino) {
    if (!S_ISREG(ino->i_mode))
        return true;
    return (EXT3_SB(ino->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_JOURNAL_DATA ||
           (EXT3_I(ino)->i_flags & EXT3_JOURNAL_DATA_FL);
}

static bool commit_done(journal *j, u32 tid) {
    spin_lock(&j->j_state_lock);
    bool done = tid_geq(j->j_done_tid, tid);
    spin_unlock(&j->j_state_lock);
    return done;
}

// The commit's and the flush's errors are the caller's to see: data the
// caller was told is safe may not be.
extern "C" int ext3_file_fsync(file *f, dentry *d, int datasync) {
    inode *ino = d->d_inode;
    super_block *sb = ino->i_sb;
    if (sb->s_flags & MS_RDONLY)
        return 0;
    BUG_ON(current->journal_info);
    if (journals_data(ino))
        return ext3_volume_commit_force(sb);
    journal *j = EXT3_SB(sb)->s_journal;
    ext3_inode_mem *ei = EXT3_I(ino);
    u32 tid = (u32)atomic_read(datasync ? &ei->i_datasync_tid : &ei->i_sync_tid);
    // A transaction already committing is waited for as much as one whose
    // commit this call starts.
    if (log_start_commit(j, tid) || !commit_done(j, tid))
        return log_wait_commit(j, tid);
    if (ext3_test_opt(sb, EXT3_MOUNT_BARRIER)) {
        int err = blkdev_issue_flush(sb->s_bdev, nullptr);
        if (err && err != -EOPNOTSUPP)
            return err;
    }
    return 0;
}
EXPORT_KSYM(ext3_file_fsync);
