// The file times' first test in line, for the reads, writes and mappings
// that take them on every call (pipes, the page cache's reads and mmap
// operation): a clock that reads the time the inode
// holds already changes nothing, whatever the flags and the mount say, so
// touch_atime and file_update_time are called only past it. Grains coarser
// than a millisecond are cut first: those go to the calls at once.
#pragma once

#include <xumel/fs.h>
#include <xumel/mount.h>
#include <xumel/time.h>

// Whether ino's access time reads as the clock does, on a grain that needs
// no cut: touch_atime would change nothing.
static inline bool atime_current(inode *ino) {
    timespec now = current_kernel_time_inline();
    u32 differ = ((u32)ino->i_atime.tv_sec ^ (u32)now.tv_sec) |
                 ((u32)ino->i_atime.tv_nsec ^ (u32)now.tv_nsec);
    return likely(!differ) && likely(ino->i_sb->s_time_gran <= NSEC_PER_MSEC);
}

// ino: d's inode, as the caller holds it.
static inline void touch_atime_inline(vfsmount *mnt, dentry *d, inode *ino) {
    if (atime_current(ino))
        return;
    touch_atime(mnt, d);
}

// ino: f's inode, as the caller holds it. The version flag counts as a
// change: each write raises the version.
static inline void file_update_time_inline(file *f, inode *ino) {
    timespec now = current_kernel_time_inline();
    super_block *sb = ino->i_sb;
    u32 differ = ((u32)ino->i_mtime.tv_sec ^ (u32)now.tv_sec) |
                 ((u32)ino->i_mtime.tv_nsec ^ (u32)now.tv_nsec) |
                 ((u32)ino->i_ctime.tv_sec ^ (u32)now.tv_sec) |
                 ((u32)ino->i_ctime.tv_nsec ^ (u32)now.tv_nsec) | (sb->s_flags & MS_I_VERSION);
    if (likely(!differ) && likely(sb->s_time_gran <= NSEC_PER_MSEC))
        return;
    file_update_time(f);
}
