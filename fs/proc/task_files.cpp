// The per-process files that are windows on one task: the page-producing
// and single-record kinds, environ, auxv, personality, limits, sched,
// syscall, cmdline, mem, the mount listings, wchan, schedstat, oom_score,
// oom_adj, coredump_filter, and the product's fault_notify and times.
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/irqflags.h>
#include <xumel/kallsyms.h>
#include <xumel/kernel.h>
#include <xumel/libfs.h>
#include <xumel/mm.h>
#include <xumel/mnt_namespace.h>
#include <xumel/nsproxy.h>
#include <xumel/poll.h>
#include <xumel/slab.h>
#include <xumel/ptrace.h>
#include <xumel/sched.h>
#include <xumel/sched_debug.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/signal.h>
#include <xumel/string.h>
#include <xumel/task_syscall.h>
#include <xumel/time.h>

#include <xumel/oom.h>

#include "proc_internal.h"

// Turns the inode of a proc file into the task it stands for, does one read or write on that task,
// and drops the task reference again. The text builders that take a task and a page fit the
// function pointer proc_task_page_read calls, and proc_personality_show fits the one behind
// proc_task_single_show; the other files have handlers of their own in file_operations tables.
// Tasks are looked up at the time of the read or write and not held from open, so a descriptor can
// outlive its process and then gets -ESRCH. The mount listings differ: their open takes references
// to a namespace and a root that last until release.
#define PROC_BLOCK_SIZE (PAGE_SIZE - 1024)

// Page-producing files.

static ssize_t proc_task_page_read(file *f, char *buf, size_t count, loff_t *ppos) {
    inode *ino = file_inode(f);
    task_struct *task = proc_task_get(ino);
    if (!task)
        return -ESRCH;
    // With 4096-byte pages one read returns at most 3072 bytes, and the reader comes back for the
    // rest at the advanced offset.
    if (count > PROC_BLOCK_SIZE)
        count = PROC_BLOCK_SIZE;
    ssize_t length = -ENOMEM;
    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (page) {
        // The text is built anew on each read and *ppos picks the slice: with 100 bytes of text
        // and *ppos at 60, at most 40 bytes are copied, and the read after that returns 0. A
        // negative result from the builder is passed on and nothing is copied.
        length = PROC_I(ino)->op.read(task, page);
        if (length >= 0)
            length = simple_read_from_buffer(buf, count, ppos, page, (size_t)length);
        free_page((unsigned long)page);
    }
    // Pairs with proc_task_get. A failed page allocation also comes through here, so no path past
    // the lookup keeps the reference.
    put_task_struct(task);
    return length;
}

const file_operations proc_task_page_file_ops = { .read = proc_task_page_read };

// Single-record files.

static int proc_task_single_show(seq_file *m, void *v) {
    inode *ino = (inode *)m->private_data;
    pid_namespace *ns = (pid_namespace *)ino->i_sb->s_fs_info;
    pid *p = proc_pid(ino);
    // The inode carries a pid, not a task, so the lookup happens when the record is produced and
    // fails with -ESRCH once the process is gone.
    task_struct *task = pid_task_get_ref(p, PIDTYPE_PID);
    if (!task)
        return -ESRCH;
    int ret = PROC_I(ino)->op.show(m, ns, p, task);
    put_task_struct(task);
    return ret;
}

static int proc_task_single_open(inode *ino, file *f) {
    // The inode becomes the seq_file's private data, which proc_task_single_show reads back.
    return single_open(f, proc_task_single_show, ino);
}

const file_operations proc_task_single_file_ops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = proc_task_single_open,
    .release = single_release,
};

// environ.

static ssize_t proc_environ_read(file *f, char *buf, size_t count, loff_t *ppos) {
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    ssize_t ret = -ESRCH;
    if (!ptrace_access_allowed(task, PTRACE_MODE_READ))
        goto out;
    {
        ret = -ENOMEM;
        char *page = (char *)__get_free_page(GFP_KERNEL);
        if (!page)
            goto out;
        ret = 0;
        mm_struct *mm = proc_task_mm(task);
        if (mm) {
            // *ppos is an offset from environ_start, not an address. It is written back after the
            // loop, so the next read goes on where the copied bytes ended.
            unsigned long src = (unsigned long)*ppos;
            while (count > 0) {
                unsigned long at = mm->environ_start + src;
                if (at >= mm->environ_end)
                    break;
                // Bounded by what is left of the environment, by the caller's count and by the one
                // bounce page. With 4096-byte pages, a 5000-byte environment read with count 8192
                // goes out as 4096 and then 904 bytes.
                size_t this_len = min((size_t)(mm->environ_end - at), min(count, PAGE_SIZE));
                int got = access_process_vm(task, at, page, (int)this_len, 0);
                // What was already copied stays the result.
                if (got <= 0) {
                    if (!ret)
                        ret = got;
                    break;
                }
                if (copy_to_user(buf, page, (unsigned long)got)) {
                    ret = -EFAULT;
                    break;
                }
                ret += got;
                src += (unsigned long)got;
                buf += got;
                count -= (size_t)got;
            }
            *ppos = (loff_t)src;
            mmput(mm);
        }
        free_page((unsigned long)page);
    }
out:
    put_task_struct(task);
    return ret;
}

const file_operations proc_environ_ops = { .read = proc_environ_read };

// auxv, personality, limits.

// Checked on every read, as environ is: a descriptor opened before the
// process ran a set-id program must not show the new program's vector.
extern "C" int proc_auxv_text(task_struct *task, char *page) {
    mm_struct *mm;
    int err = proc_task_mm_access(task, &mm);
    // Without an address space err is the whole answer, and an err of 0 reads as an empty file.
    if (!mm)
        return err;
    unsigned n = 0;
    // The vector is pairs of type and value, ended by a pair of type 0. The test looks at the type
    // of the pair just counted, so the ending pair is included: two real entries and the end give
    // n = 6. The word limit stops the loop when no ending pair is found.
    do {
        n += 2;
    } while (n < MM_SAVED_AUXV_WORDS && mm->saved_auxv[n - 2] != 0);
    size_t bytes = min(n * sizeof(unsigned long), (size_t)PAGE_SIZE);
    memcpy(page, mm->saved_auxv, bytes);
    mmput(mm);
    return (int)bytes;
}

extern "C" int proc_personality_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *task) {
    // On success this returns with cred_guard_mutex held, which keeps an exec from changing the
    // task's credentials between the access check and the print. Each return after this point has
    // to unlock it.
    int err = proc_task_trace_lock(task);
    if (err)
        return err;
    seq_printf(m, "%08x\n", task->personality);
    mutex_unlock(&task->cred_guard_mutex);
    return 0;
}

// A null unit marks a limit that is a plain number; its row then ends after the hard limit.
struct proc_limit_name {
    const char *name;
    const char *unit;
};

// Indexed by resource number in step with the rlim array, so the order of the rows is part of the
// meaning: a row moved here would label another limit's values.
static const proc_limit_name proc_limit_names[RLIM_NLIMITS] = {
    { "Max cpu time", "seconds" },
    { "Max file size", "bytes" },
    { "Max data size", "bytes" },
    { "Max stack size", "bytes" },
    { "Max core file size", "bytes" },
    { "Max resident set", "bytes" },
    { "Max processes", "processes" },
    { "Max open files", "files" },
    { "Max locked memory", "bytes" },
    { "Max address space", "bytes" },
    { "Max file locks", "locks" },
    { "Max pending signals", "signals" },
    { "Max msgqueue size", "bytes" },
    { "Max nice priority", nullptr },
    { "Max realtime priority", nullptr },
    { "Max realtime timeout", "us" },
};

// Copies the limits under the signal lock and formats them after it is released, so the lock is
// held only for a memcpy. A row takes at most 25+1+20+1+20+1+10+1 = 79 bytes, so the heading and
// sixteen rows need no more than 1343 bytes of the page.
extern "C" int proc_limits_text(task_struct *task, char *page) {
    rlimit rlim[RLIM_NLIMITS];
    unsigned long flags;
    // The lock cannot be taken once the task has given up its signal state on exit; the file then
    // reads as empty, not as an error.
    if (!task_sighand_lock(task, &flags))
        return 0;
    memcpy(rlim, task->group_sig->rlim, sizeof(rlim));
    task_sighand_unlock(task, flags);
    int count = sprintf(page, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit",
                        "Units");
    for (int i = 0; i < RLIM_NLIMITS; i++) {
        if (rlim[i].rlim_cur == RLIM_INFINITY)
            count += sprintf(page + count, "%-25s %-20s ", proc_limit_names[i].name, "unlimited");
        else
            count += sprintf(page + count, "%-25s %-20lu ", proc_limit_names[i].name,
                             rlim[i].rlim_cur);
        if (rlim[i].rlim_max == RLIM_INFINITY)
            count += sprintf(page + count, "%-20s ", "unlimited");
        else
            count += sprintf(page + count, "%-20lu ", rlim[i].rlim_max);
        if (proc_limit_names[i].unit)
            count += sprintf(page + count, "%-10s\n", proc_limit_names[i].unit);
        else
            count += sprintf(page + count, "\n");
    }
    return count;
}

// sched: the scheduler's text; any write clears the statistics.

static int proc_sched_show(seq_file *m, void *v) {
    // m->private_data is the inode that proc_sched_open handed to single_open, so the task is
    // found when the text is made.
    task_struct *task = proc_task_get((inode *)m->private_data);
    if (!task)
        return -ESRCH;
    sched_debug_show_task(task, m);
    put_task_struct(task);
    return 0;
}

static int proc_sched_open(inode *ino, file *f) { return single_open(f, proc_sched_show, ino); }

// The bytes written are not looked at. The full count is returned so that the writer does not send
// a remainder.
static ssize_t proc_sched_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    sched_stats_clear_task(task);
    put_task_struct(task);
    return (ssize_t)count;
}

const file_operations proc_sched_ops = {
    .seek = seq_lseek,
    .read = seq_read,
    .write = proc_sched_write,
    .open = proc_sched_open,
    .release = single_release,
};

// syscall, cmdline.

extern "C" int proc_syscall_text(task_struct *task, char *page) {
    // Success leaves cred_guard_mutex held until the text is complete, so the registers shown
    // belong to the program the access check was made for.
    int err = proc_task_trace_lock(task);
    if (err)
        return err;
    long nr;
    unsigned long args[6], sp, pc;
    int res;
    // There are three forms. A nonzero result means no stable snapshot could be had and prints
    // "running"; a negative nr means the task is not inside a system call, so only the stack
    // pointer and program counter follow it; otherwise the six arguments come in between.
    if (task_current_syscall(task, &nr, args, 6, &sp, &pc))
        res = sprintf(page, "running\n");
    else if (nr < 0)
        res = sprintf(page, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
    else
        res = sprintf(page, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0],
                      args[1], args[2], args[3], args[4], args[5], sp, pc);
    mutex_unlock(&task->cred_guard_mutex);
    return res;
}

extern "C" int proc_cmdline_text(task_struct *task, char *buffer) {
    mm_struct *mm = proc_task_mm(task);
    if (!mm)
        return 0;
    int res = 0;
    // argv_end is still 0 while the argument area has not been set up; the result is then empty.
    if (mm->argv_end) {
        unsigned len = (unsigned)(mm->argv_end - mm->argv_start);
        if (len > PAGE_SIZE)
            len = PAGE_SIZE;
        res = access_process_vm(task, mm->argv_start, buffer, (int)len, 0);
        // A process that rewrote its title: up to the first NUL, which may
        // lie in the environment.
        if (res > 0 && buffer[res - 1] != '\0' && len < PAGE_SIZE) {
            // An untouched argument area ends in NUL and is returned whole, with the NULs between
            // the arguments. Getting here means the last byte was overwritten. A NUL earlier in
            // the area ends the new title, and the result is cut there.
            unsigned n = (unsigned)strnlen(buffer, (size_t)res);
            if (n < (unsigned)res) {
                res = (int)n;
            } else {
                // No NUL in the area means that the title ran on into the environment. If the
                // arguments took 10 bytes and the title has 14, the first read gives 10, the
                // environment is appended, and strnlen over both finds 14.
                unsigned envlen = (unsigned)(mm->environ_end - mm->environ_start);
                // The append starts at buffer + res, so its length is held to what remains of the
                // page.
                if (envlen > PAGE_SIZE - (unsigned)res)
                    envlen = PAGE_SIZE - (unsigned)res;
                int got = access_process_vm(task, mm->environ_start, buffer + res, (int)envlen, 0);
                if (got > 0)
                    res += got;
                res = (int)strnlen(buffer, (size_t)res);
            }
        }
        // A failed read of the other address space is shown as an empty command line.
        if (res < 0)
            res = 0;
    }
    mmput(mm);
    return res;
}

// mem: the caller itself, or the tracer of a stopped or traced task.

static bool proc_mem_access_check(task_struct *task) {
    if (task == current)
        return true;
    // The task must be stopped or traced, have tracing on, and report to the caller. Even then the
    // attach check has the last word, since the task's credentials may have changed after tracing
    // began.
    if ((task->run_state & (RS_STOPPED | RS_TRACED)) && task->trace_flags &&
        task->report_parent == current)
        return ptrace_access_allowed(task, PTRACE_MODE_ATTACH);
    return false;
}

// The opener's exec generation: a caller that ran exec since cannot read.
static int proc_mem_open(inode *ino, file *f) {
    // The number itself is stored in the pointer field; nothing is allocated, which is why
    // proc_mem_ops has no release.
    f->private_data = (void *)(unsigned long)current->self_exec_gen;
    return 0;
}

static ssize_t proc_mem_read(file *f, char *buf, size_t count, loff_t *ppos) {
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    ssize_t ret = -ESRCH;
    if (!proc_mem_access_check(task))
        goto out;
    {
        ret = -ENOMEM;
        char *page = (char *)__get_free_page(GFP_KERNEL);
        if (!page)
            goto out;
        ret = 0;
        mm_struct *mm = proc_task_mm(task);
        // Compares the caller's generation now with the one stored at open. On a mismatch the mm
        // reference is dropped at once and mm set to null, so the copy loop is skipped while the
        // page and the task are still released below.
        if (mm && current->self_exec_gen != (u32)(unsigned long)f->private_data) {
            mmput(mm);
            mm = nullptr;
            ret = -EIO;
        }
        if (mm) {
            // In this file the offset is the virtual address itself.
            unsigned long src = (unsigned long)*ppos;
            while (count > 0) {
                int this_len = (int)min(count, PAGE_SIZE);
                int got = access_process_vm(task, src, page, this_len, 0);
                // The access check is repeated after the bytes were fetched and before they reach
                // the caller, because the task may have been resumed or detached during the fetch.
                // A page fetched in that window is dropped. Earlier pages still count: ret turns
                // into -EIO only if nothing was copied.
                if (!got || !proc_mem_access_check(task)) {
                    if (!ret)
                        ret = -EIO;
                    break;
                }
                if (copy_to_user(buf, page, (unsigned long)got)) {
                    ret = -EFAULT;
                    break;
                }
                src += (unsigned long)got;
                buf += got;
                ret += got;
                count -= (size_t)got;
            }
            *ppos = (loff_t)src;
            mmput(mm);
        }
        free_page((unsigned long)page);
    }
out:
    put_task_struct(task);
    return ret;
}

// Stores the offset without comparing it with any size, since offsets here stand for addresses.
// Seeking from the end is refused with -EINVAL because there is no end to measure from. The
// pagemap file uses this function too.
extern "C" loff_t proc_mem_seek(file *f, loff_t offset, int orig) {
    switch (orig) {
    case SEEK_SET:
        f->f_pos = offset;
        break;
    case SEEK_CUR:
        f->f_pos += offset;
        break;
    default:
        return -EINVAL;
    }
    return f->f_pos;
}

const file_operations proc_mem_ops = {
    .seek = proc_mem_seek,
    .read = proc_mem_read,
    .open = proc_mem_open,
};

// The mount listings: the task's mount namespace seen from its root.

static int proc_mounts_open_common(inode *ino, file *f, const seq_iter_ops *op) {
    task_struct *task = proc_task_get(ino);
    if (!task)
        return -EINVAL;
    mnt_ns *ns = nullptr;
    // Starts out zeroed so that a null root.mnt later tells that the task had no fs to take a root
    // from.
    path root = {};
    {
        // alloc_lock keeps ns_set and fs attached to the task while they are followed. Both
        // references are taken before it is released; after that an exiting task can drop its own
        // without affecting this listing.
        spin_guard g(&task->alloc_lock);
        if (task->ns_set) {
            ns = task->ns_set->mnt_ns;
            if (ns)
                get_mnt_ns(ns);
        }
        if (ns && task->fs) {
            // The root path is two pointers that chroot can replace, so it is copied and counted
            // under the fs lock; otherwise the mount and the dentry could come from different
            // roots.
            read_lock(&task->fs->lock);
            root = task->fs->root;
            path_get(&root);
            read_unlock(&task->fs->lock);
        }
    }
    put_task_struct(task);
    int ret = -EINVAL;
    if (!ns)
        return ret;
    if (!root.mnt)
        goto out_ns;
    {
        ret = -ENOMEM;
        proc_mounts *p = (proc_mounts *)kmalloc(sizeof(*p), GFP_KERNEL);
        if (!p)
            goto out_root;
        // Points the file at the seq_file embedded in the larger record. Release and poll get from
        // that pointer back to the record with container_of.
        f->private_data = &p->m;
        ret = seq_open(f, op);
        if (ret) {
            kfree(p);
            goto out_root;
        }
        p->m.private_data = p;
        // From here the record owns both references, and proc_mounts_release drops them. The
        // failure paths below drop them here instead.
        p->ns = ns;
        p->root = root;
        // Remembers the namespace's event count as of open, the starting point for the change test
        // in proc_mounts_poll.
        p->event = ns->event;
        return 0;
    }
// The labels undo in reverse order. A task without a root jumps to out_ns, past the path_put,
// because it has only the namespace to give back.
out_root:
    path_put(&root);
out_ns:
    put_mnt_ns(ns);
    return ret;
}

static int proc_mounts_open(inode *ino, file *f) {
    return proc_mounts_open_common(ino, f, &mounts_op);
}
static int proc_mountinfo_open(inode *ino, file *f) {
    return proc_mounts_open_common(ino, f, &mountinfo_op);
}
static int proc_mountstats_open(inode *ino, file *f) {
    return proc_mounts_open_common(ino, f, &mountstats_op);
}

static int proc_mounts_release(inode *ino, file *f) {
    proc_mounts *p = container_of((seq_file *)f->private_data, proc_mounts, m);
    // Both references are reached through the record around the seq_file, so they are dropped
    // before seq_release tears that down.
    path_put(&p->root);
    put_mnt_ns(p->ns);
    return seq_release(ino, f);
}

// Readable always; an error and priority event once the namespace changed.
static unsigned proc_mounts_poll(file *f, poll_wait_table *wait) {
    proc_mounts *p = container_of((seq_file *)f->private_data, proc_mounts, m);
    // Puts the caller on the namespace's wait queue before the change test, so a mount made
    // between the two still wakes it.
    poll_wait(f, &p->ns->poll, wait);
    unsigned res = POLLIN | POLLRDNORM;
    if (mount_ns_events_changed(p))
        res |= POLLERR | POLLPRI;
    return res;
}

const file_operations proc_mounts_ops = {
    .seek = seq_lseek,
    .read = seq_read,
    .poll = proc_mounts_poll,
    .open = proc_mounts_open,
    .release = proc_mounts_release,
};

const file_operations proc_mountinfo_ops = {
    .seek = seq_lseek,
    .read = seq_read,
    .poll = proc_mounts_poll,
    .open = proc_mountinfo_open,
    .release = proc_mounts_release,
};

const file_operations proc_mountstats_ops = {
    .seek = seq_lseek,
    .read = seq_read,
    .poll = proc_mounts_poll,
    .open = proc_mountstats_open,
    .release = proc_mounts_release,
};

// wchan, schedstat, oom_score.

extern "C" int proc_wchan_text(task_struct *task, char *buffer) {
    // Prints the symbol the task sleeps in. If the address has no symbol, the raw number is shown
    // only to callers allowed to read the task, and others get an empty file. Neither form ends in
    // a newline.
    unsigned long wchan = task_wchan_address(task);
    char symname[KSYM_NAME_LEN];
    if (symbol_name_of_address(wchan, symname) == 0)
        return sprintf(buffer, "%s", symname);
    if (ptrace_access_allowed(task, PTRACE_MODE_READ))
        return sprintf(buffer, "%lu", wchan);
    return 0;
}

extern "C" int proc_schedstat_text(task_struct *task, char *buffer) {
    // Three numbers in order: time spent running, time spent waiting to run, and the number of
    // times the task was run.
    return sprintf(buffer, "%llu %llu %lu\n", (unsigned long long)task->se.sum_exec_runtime,
                   (unsigned long long)task->sched_info.delay_total, task->sched_info.run_count);
}

extern "C" int proc_oom_score_text(task_struct *task, char *buffer) {
    timespec uptime;
    ktime_get_ts(&uptime);
    unsigned long points = 0;
    {
        // tasklist_lock keeps the task from being unhashed while it is scored. A task that is
        // already dead keeps the initial score of 0.
        read_guard g(&tasklist_lock);
        if (pid_alive(task))
            points = oom_task_score(task, (unsigned long)uptime.tv_sec);
    }
    return sprintf(buffer, "%lu\n", points);
}

// oom_adj.

static ssize_t proc_oom_adj_read(file *f, char *buf, size_t count, loff_t *ppos) {
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    // The answer for a task whose signal state is already gone; that case is not an error here,
    // unlike in the write.
    int oom_adj = OOM_DISABLE;
    unsigned long flags;
    if (task_sighand_lock(task, &flags)) {
        oom_adj = task->group_sig->oom_adj;
        task_sighand_unlock(task, flags);
    }
    put_task_struct(task);
    char buffer[13];
    size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%i\n", oom_adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t proc_oom_adj_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    char buffer[13] = {};
    // At most 12 bytes are taken, and the zeroed thirteenth byte ends the string. The shortened
    // count is also what a successful write returns.
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    long oom_adjust;
    if (strict_strtol(strstrip(buffer), 0, &oom_adjust))
        return -EINVAL;
    // OOM_DISABLE is accepted as a special value even when it lies outside the range.
    if ((oom_adjust < OOM_ADJUST_MIN || oom_adjust > OOM_ADJUST_MAX) && oom_adjust != OOM_DISABLE)
        return -EINVAL;
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    ssize_t ret = (ssize_t)count;
    unsigned long flags;
    if (!task_sighand_lock(task, &flags)) {
        ret = -ESRCH;
    } else {
        // Lowering the value shields the process from the OOM killer, so only that direction needs
        // the privilege. Raising it or writing the same value back does not. The comparison and
        // the store share one lock hold, so the old value cannot change in between.
        if (oom_adjust < task->group_sig->oom_adj && !capable(PRIV_RESOURCES))
            ret = -EACCES;
        else
            task->group_sig->oom_adj = (int)oom_adjust;
        task_sighand_unlock(task, flags);
    }
    put_task_struct(task);
    return ret;
}

const file_operations proc_oom_adj_ops = {
    .read = proc_oom_adj_read,
    .write = proc_oom_adj_write,
};

// coredump_filter: bits 2 to 8 of the address space's flags word.

#define MMF_DUMP_FILTER_SHIFT 2
// Seven bits starting at bit 2: the read shifts down by 2 and masks with 0x7f, so the file shows 0
// to 7f whatever the other bits of the word hold.
#define MMF_DUMP_FILTER_BITS 7

static ssize_t proc_coredump_filter_read(file *f, char *buf, size_t count, loff_t *ppos) {
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    mm_struct *mm = proc_task_mm(task);
    // The task can go this early because the mm has its own reference, dropped by mmput after the
    // flags are formatted. A task without an address space leaves len at 0, and the read returns
    // nothing.
    put_task_struct(task);
    char buffer[13];
    size_t len = 0;
    if (mm) {
        len = (size_t)snprintf(buffer, sizeof(buffer), "%08lx\n",
                               (mm->dump_flags >> MMF_DUMP_FILTER_SHIFT) &
                                   ((1ul << MMF_DUMP_FILTER_BITS) - 1));
        mmput(mm);
    }
    return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t proc_coredump_filter_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    char buffer[13] = {};
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    char *end;
    // Base 0 accepts decimal, 0x and leading-zero octal. If no digit was consumed, end still
    // equals buffer and the write is refused before the task is looked up.
    unsigned long val = simple_strtoul(buffer, &end, 0);
    if (end == buffer)
        return -EINVAL;
    if (*end == '\n')
        end++;
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    mm_struct *mm = proc_task_mm(task);
    if (mm) {
        // Bit i of the number goes to bit i + 2 of the word. Writing 0x23 has bits 0, 1 and 5, so
        // bits 2, 3 and 7 are set and 4, 5, 6 and 8 are cleared. One atomic operation per bit
        // leaves the neighbouring flags alone even if they change at the same time, though a
        // reader may see a half-updated filter.
        for (int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
            unsigned long bit = 1ul << (i + MMF_DUMP_FILTER_SHIFT);
            if (val & (1ul << i))
                __atomic_fetch_or(&mm->dump_flags, bit, __ATOMIC_RELAXED);
            else
                __atomic_fetch_and(&mm->dump_flags, ~bit, __ATOMIC_RELAXED);
        }
        mmput(mm);
    }
    put_task_struct(task);
    // Returns the length parsed, not the count offered: "0x23" with a newline gives 5.
    return end - buffer;
}

const file_operations proc_coredump_filter_ops = {
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};

// fault_notify: the byte that arms SIGUSR1 before a child's fatal default
// action.

static ssize_t fault_notify_read(file *f, char *buf, size_t count, loff_t *ppos) {
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    char buffer[21];
    // The byte is formatted into a local buffer, so the task can be released before the copy to
    // the caller.
    size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%u\n", task->fault_notify);
    put_task_struct(task);
    return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t fault_notify_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    char buffer[13] = {};
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    char *end;
    unsigned long val = simple_strtoul(buffer, &end, 0);
    if (*end == '\n')
        end++;
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    task->fault_notify = (u8)val;
    put_task_struct(task);
    if (end == buffer)
        return -EIO;
    return end - buffer;
}

const file_operations proc_fault_notify_ops = {
    .read = fault_notify_read,
    .write = fault_notify_write,
};

// times: the two 64-bit CPU-time counters, read and replaced whole. The
// tick charges them from its interrupt: the two words of each are read and
// written with interrupts off.

#define TIMES_WRITE_MAX 12

static ssize_t times_read(file *f, char *buf, size_t count, loff_t *ppos) {
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    u64 utime, stime;
    {
        irq_off_guard g;
        utime = task->user_time;
        stime = task->sys_time;
    }
    put_task_struct(task);
    // Two 20-digit numbers, a space and the NUL need 42 bytes, so the text fits at the largest
    // values.
    char buffer[50];
    size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%llu %llu", (unsigned long long)utime,
                                  (unsigned long long)stime);
    // Every read returns the text from its start.
    *ppos = 0;
    return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

// The numbers a text gives: the count converted (0 when none).
static int times_scan(const char *text, long long *utime, long long *stime) {
    // Numbers may have a 0x or 0 prefix. sscanf gives a negative result for text that ends before
    // any conversion; that becomes 0 here, leaving negative values free to mean an error code in
    // times_write.
    int n = sscanf(text, "%lli %lli", utime, stime);
    return n > 0 ? n : 0;
}

// The first 12 bytes are taken. A longer text is taken whole when the cut
// stores the same numbers as the whole would, and refused otherwise (a
// number cut short, or a second one past the cut); a text longer than a
// page is refused.
static ssize_t times_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    // Also keeps the count + 1 bytes allocated below within one page.
    if (count >= PAGE_SIZE)
        return -EINVAL;
    char buffer[TIMES_WRITE_MAX + 1] = {};
    if (copy_from_user(buffer, buf, min(count, (size_t)TIMES_WRITE_MAX)))
        return -EFAULT;
    long long utime = 0, stime = 0;
    int n = times_scan(buffer, &utime, &stime);
    // "1234567890123 5" has 15 bytes. Its cut, "123456789012", gives one number and the whole
    // gives two, so it is refused. "100 200" followed by eight spaces gives 100 and 200 both ways
    // and is accepted.
    if (count > TIMES_WRITE_MAX) {
        char *whole = (char *)kmalloc(count + 1, GFP_KERNEL);
        if (!whole)
            return -ENOMEM;
        long long u = 0, s = 0;
        // Stays -EFAULT unless the copy succeeds, so after the kfree one test of m covers the
        // failed copy.
        int m = -EFAULT;
        if (!copy_from_user(whole, buf, count)) {
            whole[count] = '\0';
            m = times_scan(whole, &u, &s);
        }
        kfree(whole);
        if (m < 0)
            return m;
        if (m != n || (n >= 1 && u != utime) || (n == 2 && s != stime))
            return -EINVAL;
    }
    // Reached by an empty write as well: count 0 leaves the buffer zeroed and n at 0.
    if (n < 1)
        return -EIO;
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    {
        irq_off_guard g;
        task->user_time = (u64)utime;
        // One number replaces the user time only; the system time keeps its value, not the 0 that
        // stime started with.
        if (n == 2)
            task->sys_time = (u64)stime;
    }
    put_task_struct(task);
    return (ssize_t)count;
}

const file_operations proc_times_ops = {
    .read = times_read,
    .write = times_write,
};
