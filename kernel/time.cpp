// Time conversions.
//
// Least form until the time calls exist: the file-system clock, the
// current time truncated to a super block's granularity.
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/time.h>

extern "C" timespec timespec_trunc(timespec t, unsigned gran) {
    if (gran <= 1)
        return t;
    if (gran == 1000000000)
        t.tv_nsec = 0;
    else
        t.tv_nsec -= t.tv_nsec % (s32)gran;
    return t;
}
EXPORT_KSYM(timespec_trunc);

extern "C" timespec current_fs_time(super_block *sb) {
    return timespec_trunc(current_kernel_time(), sb->s_time_gran);
}
EXPORT_KSYM(current_fs_time);
