// Module requests to the user-space loader, and helper programs started
// from the "khelper" queue: each runs as a child of that queue's thread (or
// of a waiter thread it starts) with root's credentials, default signal
// handlers, nice 0 and optionally a pipe as standard input.
#include <asm/processor.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/completion.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/pipe.h>
#include <xumel/resource.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/slab.h>
#include <xumel/workqueue.h>

#include "kmod_internal.h"
#include "kernel_internal.h"

extern "C" {
// An empty string here switches module loading off: call_usermodehelper_exec starts nothing for an
// empty path and reports 0.
char modprobe_command[256] = "/sbin/modprobe";
EXPORT_KSYM(modprobe_command);
}

// Null until usermode_helper_init has run; requests made before that get -EBUSY.
static workqueue *khelper_wq;

extern "C" {
atomic_t kmod_concurrent = ATOMIC_INIT(0);
int kmod_loop_msg;
}

#define MAX_KMOD_CONCURRENT 50

// One thread serves the queue, so helpers are started one after another. Long-running programs
// don't hold it up, because a separate waiter thread waits for them.
extern "C" void usermode_helper_init(void) {
    khelper_wq = create_singlethread_workqueue("khelper");
    BUG_ON(!khelper_wq);
}

// Returns 0 or a negative error, or with wait set the program's raw wait status: a loader that
// ends with exit code 1 gives 256, not 1.
extern "C" int __request_module(bool wait, const char *fmt, ...) {
    char module_name[MODULE_NAME_LEN];
    va_list args;
    va_start(args, fmt);
    int ret = vsnprintf(module_name, sizeof(module_name), fmt, args);
    va_end(args);
    // vsnprintf returns the length the full name needs, so a result equal to the buffer size
    // already means a cut name. It is refused rather than passed on as the name of another module.
    if (ret >= (int)sizeof(module_name))
        return -ENAMETOOLONG;

    int max_modprobes = min(max_task_count / 2, MAX_KMOD_CONCURRENT);
    // Counting before comparing includes this request in the limit: with a max_task_count of 60
    // the limit is 30, and the 31st request at once is refused. Each return below must undo the
    // count.
    atomic_inc(&kmod_concurrent);
    if (atomic_read(&kmod_concurrent) > max_modprobes) {
        if (kmod_loop_msg < 5) {
            kmod_loop_msg++;
            printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
        }
        atomic_dec(&kmod_concurrent);
        return -ENOMEM;
    }
    static char *envp[] = { (char *)"HOME=/", (char *)"TERM=xumel",
                            (char *)"PATH=/sbin:/usr/sbin:/bin:/usr/bin", nullptr };
    // These arguments and module_name live on this stack. That is why even the no-wait case uses
    // UMH_WAIT_EXEC and not UMH_NO_WAIT: the frame must last until exec has read them.
    char *argv[] = { modprobe_command, (char *)"-q", (char *)"--", module_name, nullptr };
    subprocess_info *info = call_usermodehelper_setup(modprobe_command, argv, envp, GFP_KERNEL);
    if (!info) {
        atomic_dec(&kmod_concurrent);
        return -ENOMEM;
    }
    ret = call_usermodehelper_exec(info, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
    atomic_dec(&kmod_concurrent);
    return ret;
}
EXPORT_KSYM(__request_module);

// The program's own thread: a clean signal state, the prepared identity,
// the pipe as descriptor 0, then exec. It returns only when exec failed.
static int helper_program_main(void *data) {
    subprocess_info *info = (subprocess_info *)data;
    task_struct *self = current;
    BUG_ON(atomic_read(&info->cred->usage) != 1);

    spin_lock_irq(&self->handlers->siglock);
    // Ignored signals and the blocked mask both survive exec, so without this the program would
    // start with those of the kernel thread it came from.
    signal_handlers_reset(self, 1);
    sigemptyset(&self->blocked_mask);
    recalc_sigpending();
    spin_unlock_irq(&self->handlers->siglock);

    commit_creds(info->cred);
    // commit_creds took over the reference; clearing the pointer keeps
    // call_usermodehelper_freeinfo from dropping it a second time.
    info->cred = nullptr;

    if (info->stdin) {
        files_struct *files = self->files;
        sys_close(0);
        fd_install(0, info->stdin);
        spin_lock(&files->file_lock);
        fd_table *fdt = files_fdtable(files);
        // fd_install fills only the table slot, and sys_close has given number 0 back, so it is
        // marked in use by hand. The close-on-exec bit must be clear or exec would close the pipe.
        __set_bit(0, fdt->open_fds);
        __clear_bit(0, fdt->close_on_exec);
        spin_unlock(&files->file_lock);
        self->group_sig->rlim[RLIMIT_CORE] = { 0, 0 };
    }
    set_user_nice(self, 0);

    int ret = kernel_exec_syscall(info->path, (const char *const *)info->argv,
                                  (const char *const *)info->envp);
    // The exec error travels in retval while the exit code stays 0, so the waiter sees a zero
    // status and leaves the error in place.
    info->retval = ret;
    do_exit(0);
}

// The waiter of the no-wait and wait-for-process modes: the program runs as
// its child, and its wait status becomes the result.
static int helper_waiter_main(void *data) {
    subprocess_info *info = (subprocess_info *)data;
    // While SIGCHLD is ignored, an ended child is reaped at once and process_wait4 would find no
    // status to collect.
    allow_signal(SIGCHLD);
    long pid = kernel_thread(helper_program_main, info, SIGCHLD);
    if (pid < 0) {
        info->retval = (int)pid;
    } else {
        int status = 0;
        process_wait4((pid_t)pid, &status, 0, nullptr);
        if (status)
            info->retval = status;
    }
    // In no-wait mode nobody else holds info, so it is freed here. Otherwise the requester frees
    // it once woken, and info must not be touched after complete.
    if (info->wait == UMH_NO_WAIT)
        call_usermodehelper_freeinfo(info);
    else
        complete(info->complete);
    return 0;
}

// The starter, in the "khelper" thread.
static void helper_start_work(work_item *work) {
    subprocess_info *info = container_of(work, subprocess_info, work);
    BUG_ON(atomic_read(&info->cred->usage) != 1);
    // Copied first, because a waiter thread may finish and info be freed before the switch below
    // runs.
    int wait = info->wait;
    long pid;
    // With SPAWN_VFORK this thread resumes only when the child has called exec successfully or
    // exited, so completing right afterwards means the exec result is known.
    if (wait == UMH_WAIT_EXEC)
        pid = kernel_thread(helper_program_main, info, (unsigned long)SPAWN_VFORK | SIGCHLD);
    else
        pid = kernel_thread(helper_waiter_main, info,
                            (unsigned long)SPAWN_SHARE_FS | SPAWN_SHARE_FILES | SIGCHLD);
    switch (wait) {
    case UMH_WAIT_EXEC:
        complete(info->complete);
        break;
    case UMH_WAIT_PROC:
        if (pid < 0) {
            info->retval = (int)pid;
            complete(info->complete);
        }
        break;
    default:
        break;
    }
}

// Keeps the pointers without copying the strings, so the caller must keep them valid until the
// program has started, or release them in a cleanup function. The zeroed allocation supplies the
// defaults: result 0, no cleanup, no pipe.
extern "C" subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp,
                                                      gfp_t gfp) {
    subprocess_info *info = (subprocess_info *)kzalloc(sizeof(*info), gfp);
    if (!info)
        return nullptr;
    INIT_WORK(&info->work, helper_start_work);
    info->path = path;
    info->argv = argv;
    info->envp = envp;
    info->cred = usermode_helper_cred();
    if (!info->cred) {
        kfree(info);
        return nullptr;
    }
    return info;
}
EXPORT_KSYM(call_usermodehelper_setup);

extern "C" void call_usermodehelper_setcleanup(subprocess_info *info,
                                               void (*cleanup)(char **argv, char **envp)) {
    info->cleanup = cleanup;
}
EXPORT_KSYM(call_usermodehelper_setcleanup);

// Key rings are no part of this system.
extern "C" void call_usermodehelper_setkeys(subprocess_info *info, void *keyring) { BUG(); }
EXPORT_KSYM(call_usermodehelper_setkeys);

// On success the caller holds the write end in *filp and info the read end; after an error *filp
// must not be used.
extern "C" int call_usermodehelper_stdinpipe(subprocess_info *info, file **filp) {
    file *f = pipe_file_create_write_end(0);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    *filp = f;
    f = pipe_file_open_read_end(f, 0);
    if (IS_ERR(f)) {
        pipe_file_free_write_end(*filp);
        return (int)PTR_ERR(f);
    }
    info->stdin = f;
    return 0;
}
EXPORT_KSYM(call_usermodehelper_stdinpipe);

extern "C" void call_usermodehelper_freeinfo(subprocess_info *info) {
    if (info->cleanup)
        info->cleanup(info->argv, info->envp);
    if (info->cred)
        put_cred(info->cred);
    kfree(info);
}
EXPORT_KSYM(call_usermodehelper_freeinfo);

// Takes over info in every mode, including the error returns, so the caller must not use or free
// it afterwards.
extern "C" int call_usermodehelper_exec(subprocess_info *info, int wait) {
    DECLARE_COMPLETION(done);
    int retval = 0;
    BUG_ON(atomic_read(&info->cred->usage) != 1);
    if (info->path[0] == '\0')
        goto out;
    if (!khelper_wq) {
        retval = -EBUSY;
        goto out;
    }
    // The completion is on this stack, so the waiting modes must not return before it is
    // signalled. The no-wait mode may, since the waiter then never touches it.
    info->complete = &done;
    info->wait = wait;
    queue_work(khelper_wq, &info->work);
    if (wait == UMH_NO_WAIT)
        return 0; // the helper frees it
    wait_for_completion(&done);
    retval = info->retval;
out:
    call_usermodehelper_freeinfo(info);
    return retval;
}
EXPORT_KSYM(call_usermodehelper_exec);

extern "C" int call_usermodehelper_pipe(char *path, char **argv, char **envp, file **filp) {
    subprocess_info *info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL);
    if (!info)
        return -ENOMEM;
    int ret = call_usermodehelper_stdinpipe(info, filp);
    if (ret < 0) {
        call_usermodehelper_freeinfo(info);
        return ret;
    }
    // Waiting for the program to end would hang if it reads its input to the end, as the caller
    // can write to or close the pipe only after this returns.
    return call_usermodehelper_exec(info, UMH_WAIT_EXEC);
}
EXPORT_KSYM(call_usermodehelper_pipe);
