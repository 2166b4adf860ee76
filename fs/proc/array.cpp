// The one-record texts that describe a task: status, stat and statm.
#include <asm/ptrace.h>
#include <xumel/cred.h>
#include <xumel/fdtable.h>
#include <xumel/jiffies.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/ptrace.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/signal.h>
#include <xumel/time.h>
#include <xumel/tty.h>
#include <xumel/user.h>

#include "proc_internal.h"

// By the number of significant bits of the state: the highest bit decides.
static const char *const proc_task_state_names[] = {
    "R (running)",       // 0
    "M (running-mutex)", // 1
    "S (sleeping)",      // 2
    "D (disk sleep)",    // 4
    "T (stopped)",       // 8
    "t (tracing stop)",  // 16
    "Z (zombie)",        // 32
    "X (dead)",          // 64
    "x (dead)",          // 128
    "K (wakekill)",      // 256
    "W (waking)",        // 512
};

// fls counts the highest set bit from 1 and gives 0 for no bit, so its result indexes the name
// table directly: a state of 2 gives 2, "S (sleeping)", and 0 gives "R (running)". The low five
// bits of run_state are merged with exit_phase, so an exit bit above them decides the name
// whatever the run state still says. proc_stat_show_common prints the first character of the
// result, so each name has to begin with its state letter.
static const char *proc_task_state(task_struct *t) {
    unsigned state = (unsigned)(t->run_state & 0x1f) | (unsigned)t->exit_phase;
    unsigned i = state ? (unsigned)fls(state) : 0;
    // A bit beyond the table's last one shows as the last name instead of indexing past the array.
    if (i >= ARRAY_SIZE(proc_task_state_names))
        i = ARRAY_SIZE(proc_task_state_names) - 1;
    return proc_task_state_names[i];
}

// The name is copied under alloc_lock and printed after the lock is released, so a rename
// meanwhile can't mix two names in the output. Backslash and newline are escaped because the
// record is read line by line: a raw newline in a name would look like the start of another field.
// The loop ends at the NUL or at the array's end, whichever comes first.
static void proc_status_name(seq_file *m, task_struct *p) {
    char comm[TASK_COMM_LEN];
    {
        spin_guard g(&p->alloc_lock);
        memcpy(comm, p->comm, sizeof(comm));
    }
    seq_puts(m, "Name:\t");
    for (unsigned i = 0; i < sizeof(comm) && comm[i]; i++) {
        char c = comm[i];
        if (c == '\\')
            seq_puts(m, "\\\\");
        else if (c == '\n')
            seq_puts(m, "\\n");
        else
            seq_putc(m, c);
    }
    seq_putc(m, '\n');
}

// Pages as kB.
static unsigned long kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

// Rounds outward to whole pages before turning bytes into kB. With 4 kB pages, code from 0x1234 to
// 0x3456 counts as 0x1000 to 0x4000, 12 kB.
static unsigned long mm_text_kb(mm_struct *mm) {
    return (PAGE_ALIGN(mm->code_end) - (mm->code_start & PAGE_MASK)) >> 10;
}

// The stored peaks may lag behind the present counts, so the larger of the two is printed. VmData
// is what remains of the total after shared and stack pages, and VmLib is the executable pages
// less the program's own text. text is already in kB, so it is subtracted after kb() and not
// inside it. Each page table counts as 4 kB. No lock is taken here, so the figures may come from
// slightly different moments.
static void proc_status_mem_lines(seq_file *m, mm_struct *mm) {
    unsigned long total = mm->total_pages;
    unsigned long rss = (unsigned long)(mm->file_resident + mm->anon_resident);
    unsigned long text = mm_text_kb(mm);
    seq_printf(m,
               "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmHWM:\t%8lu kB\n"
               "VmRSS:\t%8lu kB\nVmData:\t%8lu kB\nVmStk:\t%8lu kB\nVmExe:\t%8lu kB\n"
               "VmLib:\t%8lu kB\nVmPTE:\t%8lu kB\n",
               kb(max(mm->vm_peak, total)), kb(total - mm->reserved_pages), kb(mm->locked_pages),
               kb(max(mm->rss_peak, rss)), kb(rss),
               kb(total - mm->shared_pages - mm->stack_pages), kb(mm->stack_pages), text,
               kb(mm->exec_pages) - text, (unsigned long)mm->pte_table_count * 4);
}

// 16 hex digits, signals 64 to 1: a 64-bit mask with signal n at bit n - 1.
static void proc_status_sigset(seq_file *m, const char *header, const sigset_t *set) {
    seq_puts(m, header);
    // Each turn makes one hex digit from signals i - 3 to i, the lowest in bit 0. Signal 9 falls
    // in the turn with i = 12 at b = 0, which prints 1 with two more digits after it: the mask
    // ends in 100.
    for (int i = _NSIG; i > 0; i -= 4) {
        int x = 0;
        for (int b = 0; b < 4; b++)
            if (sigismember(set, i - 3 + b))
                x |= 1 << b;
        seq_printf(m, "%x", x);
    }
    seq_putc(m, '\n');
}

// Walks the handler table in step with the signal numbers, signal i being at action[i - 1]. A
// signal with the default action goes in neither set. The caller must hold the sighand lock, as
// both callers here do, so that p->handlers stays in place during the walk.
static void proc_task_sig_ign_catch(task_struct *p, sigset_t *ign, sigset_t *catch_) {
    sigemptyset(ign);
    sigemptyset(catch_);
    k_sigaction *k = p->handlers->action;
    for (int i = 1; i <= _NSIG; i++, k++) {
        if (k->sa_handler == SIG_IGN)
            sigaddset(ign, i);
        else if (k->sa_handler != SIG_DFL)
            sigaddset(catch_, i);
    }
}

// The high word is printed first, so the two 32-bit words read as one 16-digit number.
static void proc_status_capset(seq_file *m, const char *header, const kernel_cap_t *cap) {
    seq_printf(m, "%s%08x%08x\n", header, cap->cap[1], cap->cap[0]);
}

// Gathers each group of fields under the lock that guards it and prints mostly after letting go,
// so the record as a whole isn't a snapshot of one moment. A part of the task that is already gone
// gives zeros or missing lines, and the call still returns 0. The caller must hold a reference on
// p.
extern "C" int proc_status_show(seq_file *m, pid_namespace *ns, pid *pid, task_struct *p) {
    proc_status_name(m, p);
    rcu_read_lock();
    const cred *c = __task_cred(p);
    // The parent pointers are followed under RCU and after pid_alive, since a task that has been
    // unhashed may have parents that are gone too; both numbers are then 0. report_parent names a
    // tracer just while trace_flags is set, otherwise TracerPid is 0 as well.
    pid_t ppid = pid_alive(p) ? task_tgid_nr_ns(p->birth_parent, ns) : 0;
    pid_t tpid = pid_alive(p) && p->trace_flags && p->report_parent
                     ? __task_pid_nr_ns(p->report_parent, PIDTYPE_PID, ns)
                     : 0;
    seq_printf(m,
               "State:\t%s\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n"
               "Uid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\n",
               proc_task_state(p), task_tgid_nr_ns(p, ns), pid_number_in_namespace(pid, ns), ppid,
               tpid, c->uid, c->euid, c->suid, c->fsuid, c->gid, c->egid, c->sgid, c->fsgid);
    // The capability sets are printed at the end of the record, long after the RCU section, so
    // they are copied by value here. The group list is too large for that and gets a reference
    // instead, returned once the groups are printed.
    kernel_cap_t cap_inh = c->cap_inheritable, cap_prm = c->cap_permitted,
                 cap_eff = c->cap_effective, cap_bnd = c->cap_bset;
    group_info *gi = get_group_info(c->group_info);
    rcu_read_unlock();

    seq_printf(m, "Utrace:\t%lx\n", p->utrace_events);

    int fdsize = 0;
    {
        // p->files becomes null while a task exits; alloc_lock keeps the table in place while its
        // size is read. Without a table FDSize is 0.
        spin_guard g(&p->alloc_lock);
        if (p->files)
            fdsize = (int)files_fdtable(p->files)->max_fds;
    }
    seq_printf(m, "FDSize:\t%d\nGroups:\t", fdsize);
    // At most NGROUPS_SMALL groups are listed, which bounds the length of the line; further groups
    // are left out.
    for (int g = 0; g < min(gi->ngroups, NGROUPS_SMALL); g++)
        seq_printf(m, "%d ", GROUP_AT(gi, g));
    put_group_info(gi);
    seq_putc(m, '\n');

    // A kernel thread or a task that has given up its address space yields null here, and its
    // record has no Vm lines at all.
    mm_struct *mm = proc_task_mm(p);
    if (mm) {
        proc_status_mem_lines(m, mm);
        mmput(mm);
    }

    int num_threads = 0;
    unsigned long qsize = 0, qlim = 0;
    sigset_t pending, shpending, blocked, ignored, caught;
    // The sets are emptied first because the lock below fails for a task whose signal state is
    // gone; the record then shows empty masks, no threads and a queue of 0/0.
    sigemptyset(&pending);
    sigemptyset(&shpending);
    sigemptyset(&blocked);
    sigemptyset(&ignored);
    sigemptyset(&caught);
    unsigned long flags;
    if (task_sighand_lock(p, &flags)) {
        pending = p->private_pending.signal;
        shpending = p->group_sig->shared_pending.signal;
        blocked = p->blocked_mask;
        proc_task_sig_ign_catch(p, &ignored, &caught);
        task_struct *t = p;
        // The loop body runs before the test, so p counts itself and a single-threaded process
        // shows 1.
        do {
            num_threads++;
        } while_each_thread(p, t);
        rcu_read_lock();
        qsize = (unsigned long)atomic_read(&__task_cred(p)->user->sigpending);
        rcu_read_unlock();
        qlim = p->group_sig->rlim[RLIMIT_SIGPENDING].rlim_cur;
        task_sighand_unlock(p, flags);
    }
    seq_printf(m, "Threads:\t%d\nSigQ:\t%lu/%lu\n", num_threads, qsize, qlim);
    proc_status_sigset(m, "SigPnd:\t", &pending);
    proc_status_sigset(m, "ShdPnd:\t", &shpending);
    proc_status_sigset(m, "SigBlk:\t", &blocked);
    proc_status_sigset(m, "SigIgn:\t", &ignored);
    proc_status_sigset(m, "SigCgt:\t", &caught);

    proc_status_capset(m, "CapInh:\t", &cap_inh);
    proc_status_capset(m, "CapPrm:\t", &cap_prm);
    proc_status_capset(m, "CapEff:\t", &cap_eff);
    proc_status_capset(m, "CapBnd:\t", &cap_bnd);

    seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n",
               p->voluntary_switches, p->involuntary_switches);
    return 0;
}

// The creation time since boot, in clock ticks.
static unsigned long long proc_task_start_clock_t(task_struct *task) {
    // start_boot is turned into nanoseconds first and then into the clock ticks that user space
    // counts in.
    return nsec_to_clock_t((u64)timespec_to_ns(&task->start_boot));
}

static unsigned long ticks_to_clock_t(u64 ticks) {
    return (unsigned long)jiffies_64_to_clock_t(ticks);
}

// Makes the stat record for a process (whole) or for one thread. With whole set, fault counts and
// times are summed over the thread group under the sighand lock; otherwise they are read from the
// task alone after the lock is released. The variables start with the values that are printed when
// the task has no address space or its signal state is gone, such as -1 for the group, session and
// terminal group.
static int proc_stat_show_common(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task,
                                 bool whole) {
    char state = *proc_task_state(task);
    // Asked once and used for every field that reveals addresses: the registers, the code and
    // stack bounds and wchan.
    bool permitted = ptrace_access_allowed(task, PTRACE_MODE_READ);
    mm_struct *mm = proc_task_mm(task);
    unsigned long vsize = 0, eip = 0, esp = 0;
    if (mm) {
        vsize = mm_virtual_size(mm);
        // On this PowerPC platform nip is the instruction pointer and gpr[1] the stack pointer.
        // regs may be null, and both fields then stay 0.
        if (permitted && task->thread.regs) {
            eip = task->thread.regs->nip;
            esp = task->thread.regs->gpr[1];
        }
    }

    int tty_nr = 0, tty_pgrp = -1;
    pid_t ppid = 0, pgid = -1, sid = -1;
    int num_threads = 0;
    unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0, rsslim = 0;
    u64 cutime = 0, cstime = 0, utime = 0, stime = 0, gtime = 0, cgtime = 0;
    sigset_t sigign, sigcatch;
    sigemptyset(&sigign);
    sigemptyset(&sigcatch);
    unsigned long flags;
    if (task_sighand_lock(task, &flags)) {
        thread_group_signal *sig = task->group_sig;
        task_struct *t = task;
        do {
            num_threads++;
        } while_each_thread(task, t);
        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
        proc_task_sig_ign_catch(task, &sigign, &sigcatch);
        if (whole) {
            t = task;
            do {
                min_flt += t->min_flt;
                maj_flt += t->maj_flt;
                gtime += task_guest_time(t);
            } while_each_thread(task, t);
            // The group structure keeps the fault counts of threads that have already exited;
            // adding them keeps the process totals from falling when a thread ends.
            min_flt += sig->min_flt;
            maj_flt += sig->maj_flt;
            thread_group_scaled_times(task, &utime, &stime);
        }
        // The terminal pointer is read under the sighand lock, and its foreground group needs the
        // terminal's own ctrl_lock too.
        if (tty *tt = sig->tty) {
            tty_nr = (int)new_encode_dev(tty_devnum(tt));
            irq_spin_guard g(&tt->ctrl_lock);
            tty_pgrp = pid_number_in_namespace(tt->pgrp, ns);
        }
        sid = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
        ppid = task_tgid_nr_ns(task->birth_parent, ns);
        pgid = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);
        task_sighand_unlock(task, flags);
    }
    // All ones stands for "not shown". For a whole process the address is given when it has fewer
    // than two threads, since one thread's wait says nothing about the others.
    unsigned long wchan = ~0ul;
    if (permitted && (!whole || num_threads < 2))
        wchan = task_wchan_address(task);
    if (!whole) {
        min_flt = task->min_flt;
        maj_flt = task->maj_flt;
        utime = task->user_time;
        stime = task->sys_time;
        gtime = task_guest_time(task);
    }
    int priority = task_priority_value(task);
    int nice = task_nice(task);
    unsigned long long start_time = proc_task_start_clock_t(task);

    unsigned long rss = 0, start_code = 0, end_code = 0, start_stack = 0;
    if (mm) {
        rss = (unsigned long)(mm->file_resident + mm->anon_resident);
        // Without permission the code bounds read 1, which a reader can tell from the 0 of a task
        // with no address space.
        start_code = permitted ? mm->code_start : 1;
        end_code = permitted ? mm->code_end : 1;
        start_stack = permitted ? mm->stack_start : 0;
    }
    char comm[TASK_COMM_LEN];
    {
        spin_guard g(&task->alloc_lock);
        memcpy(comm, task->comm, sizeof(comm));
        // The %s below reads up to a NUL, so one is forced into the copy.
        comm[TASK_COMM_LEN - 1] = 0;
    }
    // Readers find the fields by position, so fields without a value are printed as constant zeros
    // and have to keep their places. The four signal masks are cut to their low 31 bits, signals 1
    // to 31; status has the full masks.
    seq_printf(m,
               "%d (%s) %c %d %d %d %d %d %u %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %d 0 %llu %lu "
               "%ld %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d %u %u %llu %lu %ld\n",
               pid_number_in_namespace(pid, ns), comm, state, ppid, pgid, sid, tty_nr, tty_pgrp,
               task->task_flags, min_flt, cmin_flt, maj_flt, cmaj_flt, ticks_to_clock_t(utime),
               ticks_to_clock_t(stime), (long)ticks_to_clock_t(cutime),
               (long)ticks_to_clock_t(cstime), (long)priority, (long)nice, num_threads,
               start_time, vsize, (long)rss, rsslim, start_code, end_code, start_stack, esp, eip,
               task->private_pending.signal.sig[0] & 0x7fffffffUL,
               task->blocked_mask.sig[0] & 0x7fffffffUL, sigign.sig[0] & 0x7fffffffUL,
               sigcatch.sig[0] & 0x7fffffffUL, wchan, 0ul, 0ul, task->death_signal, 0,
               task->rt_level, task->policy, 0ull, ticks_to_clock_t(gtime),
               (long)ticks_to_clock_t(cgtime));
    if (mm)
        mmput(mm);
    return 0;
}

extern "C" int proc_process_stat_show(seq_file *m, pid_namespace *ns, pid *pid,
                                      task_struct *task) {
    return proc_stat_show_common(m, ns, pid, task, true);
}

extern "C" int proc_thread_stat_show(seq_file *m, pid_namespace *ns, pid *pid,
                                     task_struct *task) {
    return proc_stat_show_common(m, ns, pid, task, false);
}

extern "C" int proc_statm_show(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task) {
    unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
    mm_struct *mm = proc_task_mm(task);
    // Without an address space the record is all zeros.
    if (mm) {
        size = mm_statm_counters(mm, &shared, &text, &data, &resident);
        mmput(mm);
    }
    seq_printf(m, "%lu %lu %lu %lu 0 %lu 0\n", size, resident, shared, text, data);
    return 0;
}
