// /proc/xtest of the test image: a write of suite names ("a,b") runs those
// in-kernel suites in a kernel thread while the writer waits; a read gives "PASSED FAILED\n"
// of the last run. The test image's init uses it for its "xtest=" list.
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/libfs.h>
#include <xumel/mutex.h>
#include <xumel/proc_fs.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static DEFINE_MUTEX(proc_xtest_mutex);
static int proc_xtest_passed, proc_xtest_failed;

static ssize_t proc_xtest_read(file *f, char *buf, size_t count, loff_t *ppos) {
    // No lock: a suite reads here while the run that started it holds it.
    char text[32];
    int len = snprintf(text, sizeof(text), "%d %d\n", proc_xtest_passed, proc_xtest_failed);
    return simple_read_from_buffer(buf, count, ppos, text, (size_t)len);
}

static ssize_t proc_xtest_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    char cmdline[256] = "xtest=";
    size_t n = min(count, sizeof(cmdline) - 7);
    if (copy_from_user(cmdline + 6, buf, n))
        return -EFAULT;
    cmdline[6 + n] = 0;
    cmdline[6 + strcspn(cmdline + 6, " \n")] = 0;
    // A suite that writes here runs the named ones in place: the test
    // init's run that started it holds the lock.
    if (current->task_flags & PF_KTHREAD) {
        xtest_run_counted(cmdline, &proc_xtest_passed, &proc_xtest_failed);
        return (ssize_t)count;
    }
    mutex_guard g(&proc_xtest_mutex);
    int err = xtest_run_in_thread(cmdline, &proc_xtest_passed, &proc_xtest_failed);
    return err ? err : (ssize_t)count;
}

static const file_operations proc_xtest_ops = {
    .seek = default_llseek,
    .read = proc_xtest_read,
    .write = proc_xtest_write,
};

static int __init proc_xtest_init(void) {
    proc_create("xtest", 0600, nullptr, &proc_xtest_ops);
    return 0;
}
late_initcall(proc_xtest_init);
