// /proc/kmsg: the kernel log read through the syslog actions, each byte
// once, blocking until there is text.
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/wait.h>

enum : int {
    SYSLOG_CLOSE = 0,
    SYSLOG_OPEN = 1,
    SYSLOG_READ = 2,
    SYSLOG_UNREAD = 9,
};

static int proc_kmsg_open(inode *ino, file *f) { return syslog_do_action(SYSLOG_OPEN, nullptr, 0); }

static int proc_kmsg_release(inode *ino, file *f) {
    syslog_do_action(SYSLOG_CLOSE, nullptr, 0);
    return 0;
}

static ssize_t proc_kmsg_read(file *f, char *buf, size_t count, loff_t *ppos) {
    if ((f->f_flags & O_NONBLOCK) && !syslog_do_action(SYSLOG_UNREAD, nullptr, 0))
        return -EAGAIN;
    return syslog_do_action(SYSLOG_READ, buf, (int)count);
}

static unsigned proc_kmsg_poll(file *f, poll_wait_table *wait) {
    poll_wait(f, &log_wait_queue, wait);
    return syslog_do_action(SYSLOG_UNREAD, nullptr, 0) > 0 ? POLLIN | POLLRDNORM : 0;
}

static const file_operations proc_kmsg_fops = {
    .read = proc_kmsg_read,
    .poll = proc_kmsg_poll,
    .open = proc_kmsg_open,
    .release = proc_kmsg_release,
};

static int __init proc_kmsg_init(void) {
    proc_create("kmsg", 0400, nullptr, &proc_kmsg_fops);
    return 0;
}
fs_initcall(proc_kmsg_init);
