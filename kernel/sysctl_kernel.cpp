// The kernel's own sysctl tables: the root with kernel, vm, fs, debug and
// dev, every key in them with its binary id, mode, handlers, bounds and
// value at start, and the handlers that belong to single keys (the
// Ctrl-Alt-Del process and the taint mask). Keys whose service keeps no
// variable of its own yet point at the values kept here.
#include <xumel/fs.h>
#include <xumel/aio.h>
#include <xumel/atomic.h>
#include <xumel/blk-iopoll.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/eventpoll.h>
#include <xumel/export.h>
#include <xumel/fdtable.h>
#include <xumel/filelock.h>
#include <xumel/inotify.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/kobject.h>
#include <xumel/mm.h>
#include <xumel/oom.h>
#include <xumel/panic.h>
#include <xumel/pid.h>
#include <xumel/random.h>
#include <xumel/printk.h>
#include <xumel/reboot.h>
#include <xumel/rtmutex.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include <xumel/softlockup.h>
#include <xumel/swap.h>
#include <xumel/binfmts.h>
#include <xumel/syspage.h>
#include <xumel/writeback.h>

#include <asm/traps.h>
#include "printk_internal.h"
#include "sched/sched_internal.h"
#include "sysctl_internal.h"
#include "hung_task_internal.h"
#include "panic_internal.h"
#include "softlockup_internal.h"

static int zero;
static int one = 1;
static int hundred = 100;
static int ten_thousand = 10000;
static int eight = 8;
static int two_bound = 2;
static int sixty = 60;
static int neg_one = -1;
static int sixty_five_thousand_five_thirty_five = 65535;
static int sched_min_granularity_bound = 100000;
static int sched_max_granularity_bound = 1000000000;
static int min_pid_bound = RESERVED_PIDS + 1;
static int max_pid_bound = PID_MAX_LIMIT;
static int dirty_bytes_min = 2 * 4096;
static unsigned long one_ul = 1;
static int nr_open_min = NR_OPEN_DEFAULT;
static int nr_open_max = 1024 * 1024;

// Values of keys whose services read them once they are built.
static u32 sched_shares_ratelimit = 250000;
static int sched_shares_thresh = 4;
static int sched_nr_migrate = 32;
static int sched_time_avg = 1000;
static int timer_migration = 1;
static int core_uses_pid;
static char core_pattern[128] = "core";
static int core_pipe_limit;
static int modules_disabled;
static int sg_big_buff = 32768;
static int sysrq_enabled = 1;
static int overflowuid = 65534;
static int overflowgid = 65534;
static int fs_overflowuid = 65534;
static int fs_overflowgid = 65534;
static const int ngroups_max = NGROUPS_MAX;
static int core_dump_shm;
static int core_dump_gzip = 1;
static int perf_event_paranoid = 1;
static int perf_event_mlock_kb = 516;
static int perf_event_max_sample_rate = 100000;
static int exception_trace_min;

// kernel/cad_pid: the number of the process that gets SIGINT on
// Ctrl-Alt-Del.
static int cad_pid_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                           loff_t *ppos) {
    int tmp = pid_vnr(cad_pid);
    int r = intvec_transfer(&tmp, table, write, buffer, lenp, ppos, nullptr, nullptr);
    if (write && !r) {
        pid *new_pid = find_get_pid(tmp);
        if (!new_pid)
            return -ESRCH;
        put_pid(__atomic_exchange_n(&cad_pid, new_pid, __ATOMIC_ACQ_REL));
    }
    return r;
}

// kernel/tainted: written bits are added to the mask, never cleared.
static int taint_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                         loff_t *ppos) {
    if (write && !capable(PRIV_ADMIN))
        return -EPERM;
    unsigned long tmp = taint_mask_read();
    sysctl_table t = *table;
    t.data = &tmp;
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0 || !write)
        return err;
    for (unsigned bit = 0; bit < 32 && (tmp >> bit); bit++)
        if ((tmp >> bit) & 1)
            add_taint(bit);
    return err;
}

// Shorthands for the rows.
#define INTKEY(id, nm, var, md, h) \
    { .binary_id = (id), .name = (nm), .data = (var), .max_length = sizeof(int), .mode = (md), \
      .text_handler = (h) }
#define BOUNDED(id, nm, var, md, lo, hi) \
    { .binary_id = (id), .name = (nm), .data = (var), .max_length = sizeof(int), .mode = (md), \
      .text_handler = proc_dointvec_minmax, .binary_strategy = sysctl_intvec, .extra_a = (lo), \
      .extra_b = (hi) }
#define STRKEY(id, nm, buf, md) \
    { .binary_id = (id), .name = (nm), .data = (buf), .max_length = sizeof(buf), .mode = (md), \
      .text_handler = proc_dostring, .binary_strategy = sysctl_string }
#define DIRKEY(id, nm, ch) { .binary_id = (id), .name = (nm), .mode = 0555, .child = (ch) }

// The watchdogs' own settings: every write of the threshold first touches
// the watchdog; a new timeout wakes "khungtaskd" so that it applies at once.
static int softlockup_thresh_write(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                   loff_t *ppos) {
    if (write)
        softlockup_thresh_changed();
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

static int hung_task_timeout_write(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                   loff_t *ppos) {
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (write && !ret)
        hung_task_timeout_changed();
    return ret;
}

static sysctl_table kern_table[] = {
    INTKEY(0, "sched_child_runs_first", &sysctl_sched_child_runs_first, 0644, proc_dointvec),
    { .name = "sched_min_granularity_ns", .data = &sysctl_sched_min_granularity,
      .max_length = sizeof(u32), .mode = 0644, .text_handler = sched_latency_sysctl_handler,
      .binary_strategy = sysctl_intvec, .extra_a = &sched_min_granularity_bound,
      .extra_b = &sched_max_granularity_bound },
    { .name = "sched_latency_ns", .data = &sysctl_sched_latency, .max_length = sizeof(u32),
      .mode = 0644, .text_handler = sched_latency_sysctl_handler, .binary_strategy = sysctl_intvec,
      .extra_a = &sched_min_granularity_bound, .extra_b = &sched_max_granularity_bound },
    BOUNDED(0, "sched_wakeup_granularity_ns", &sysctl_sched_wakeup_granularity, 0644, &zero,
            &sched_max_granularity_bound),
    INTKEY(0, "sched_shares_ratelimit", &sched_shares_ratelimit, 0644, proc_dointvec),
    BOUNDED(0, "sched_shares_thresh", &sched_shares_thresh, 0644, &zero, nullptr),
    INTKEY(0, "sched_features", &sysctl_sched_features, 0644, proc_dointvec),
    INTKEY(0, "sched_migration_cost", &sched_migration_cost, 0644, proc_dointvec),
    INTKEY(0, "sched_nr_migrate", &sched_nr_migrate, 0644, proc_dointvec),
    INTKEY(0, "sched_time_avg", &sched_time_avg, 0644, proc_dointvec),
    BOUNDED(0, "timer_migration", &timer_migration, 0644, &zero, &one),
    INTKEY(0, "sched_rt_period_us", &sysctl_sched_rt_period, 0644, rt_bandwidth_sysctl_handler),
    INTKEY(0, "sched_rt_runtime_us", &sysctl_sched_rt_runtime, 0644, rt_bandwidth_sysctl_handler),
    INTKEY(0, "sched_compat_yield", &sched_compat_yield, 0644, proc_dointvec),
    INTKEY(15, "panic", &panic_timeout, 0644, proc_dointvec),
    INTKEY(52, "core_uses_pid", &core_uses_pid, 0644, proc_dointvec),
    STRKEY(56, "core_pattern", core_pattern, 0644),
    INTKEY(0, "core_pipe_limit", &core_pipe_limit, 0644, proc_dointvec),
    { .name = "tainted", .max_length = sizeof(long), .mode = 0644, .text_handler = taint_handler },
    INTKEY(16, "real-root-dev", &real_root_dev, 0644, proc_dointvec),
    INTKEY(0, "print-fatal-signals", &print_fatal_signals, 0644, proc_dointvec),
    INTKEY(22, "ctrl-alt-del", &C_A_D, 0644, proc_dointvec),
    STRKEY(28, "modprobe", modprobe_command, 0644),
    BOUNDED(0, "modules_disabled", &modules_disabled, 0644, &one, &one),
    { .binary_id = 49, .name = "hotplug", .data = uevent_helper,
      .max_length = UEVENT_HELPER_PATH_LEN, .mode = 0644, .text_handler = proc_dostring,
      .binary_strategy = sysctl_string },
    INTKEY(29, "sg-big-buff", &sg_big_buff, 0444, proc_dointvec),
    INTKEY(38, "sysrq", &sysrq_enabled, 0644, proc_dointvec),
    { .name = "cad_pid", .max_length = sizeof(int), .mode = 0600,
      .text_handler = cad_pid_handler },
    INTKEY(39, "threads-max", &max_task_count, 0644, proc_dointvec),
    DIRKEY(40, "random", random_table),
    BOUNDED(46, "overflowuid", &overflowuid, 0644, &zero, &sixty_five_thousand_five_thirty_five),
    BOUNDED(47, "overflowgid", &overflowgid, 0644, &zero, &sixty_five_thousand_five_thirty_five),
    BOUNDED(55, "pid_max", &pid_max, 0644, &min_pid_bound, &max_pid_bound),
    INTKEY(57, "panic_on_oops", &panic_on_oops, 0644, proc_dointvec),
    { .binary_id = 23, .name = "printk", .data = console_printk,
      .max_length = sizeof(console_printk), .mode = 0644, .text_handler = proc_dointvec },
    { .binary_id = 60, .name = "printk_ratelimit", .data = &printk_ratelimit_state.interval,
      .max_length = sizeof(int), .mode = 0644, .text_handler = proc_dointvec_jiffies,
      .binary_strategy = sysctl_jiffies },
    INTKEY(61, "printk_ratelimit_burst", &printk_ratelimit_state.burst, 0644, proc_dointvec),
    BOUNDED(0, "printk_delay", &printk_delay_msec, 0644, &zero, &ten_thousand),
    INTKEY(63, "ngroups_max", (void *)&ngroups_max, 0444, proc_dointvec),
    INTKEY(68, "randomize_va_space", &randomize_va_space, 0644, proc_dointvec),
    INTKEY(0, "core_dump_shm", &core_dump_shm, 0644, proc_dointvec),
    INTKEY(0, "core_dump_gzip", &core_dump_gzip, 0644, proc_dointvec),
    BOUNDED(0, "softlockup_panic", &softlockup_panic, 0644, &zero, &one),
    { .name = "softlockup_thresh", .data = &softlockup_thresh, .max_length = sizeof(int),
      .mode = 0644, .text_handler = softlockup_thresh_write, .binary_strategy = sysctl_intvec,
      .extra_a = &neg_one, .extra_b = &sixty },
    BOUNDED(0, "hung_task_panic", &hung_task_panic, 0644, &zero, &one),
    { .name = "hung_task_check_count", .data = &hung_task_check_count,
      .max_length = sizeof(unsigned long), .mode = 0644, .text_handler = proc_doulongvec_minmax,
      .binary_strategy = sysctl_intvec },
    { .name = "hung_task_timeout_secs", .data = &hung_task_timeout_secs,
      .max_length = sizeof(unsigned long), .mode = 0644, .text_handler = hung_task_timeout_write,
      .binary_strategy = sysctl_intvec },
    { .name = "hung_task_warnings", .data = &hung_task_warnings,
      .max_length = sizeof(unsigned long), .mode = 0644, .text_handler = proc_doulongvec_minmax,
      .binary_strategy = sysctl_intvec },
    INTKEY(74, "max_lock_depth", &max_lock_depth, 0644, proc_dointvec),
    STRKEY(0, "poweroff_cmd", poweroff_cmd, 0644),
    INTKEY(0, "perf_event_paranoid", &perf_event_paranoid, 0644, proc_dointvec),
    INTKEY(0, "perf_event_mlock_kb", &perf_event_mlock_kb, 0644, proc_dointvec),
    INTKEY(0, "perf_event_max_sample_rate", &perf_event_max_sample_rate, 0644, proc_dointvec),
    INTKEY(0, "blk_iopoll", &blk_iopoll_enabled, 0644, proc_dointvec),
    {},
};

static sysctl_table vm_table[] = {
    INTKEY(5, "overcommit_memory", &overcommit_memory, 0644, proc_dointvec),
    INTKEY(33, "panic_on_oom", &sysctl_panic_on_oom, 0644, proc_dointvec),
    INTKEY(0, "oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, 0644, proc_dointvec),
    INTKEY(0, "oom_dump_tasks", &sysctl_oom_dump_tasks, 0644, proc_dointvec),
    INTKEY(16, "overcommit_ratio", &overcommit_ratio, 0644, proc_dointvec),
    INTKEY(10, "page-cluster", &page_cluster, 0644, proc_dointvec),
    { .binary_id = 11, .name = "dirty_background_ratio", .data = &dirty_background_ratio,
      .max_length = sizeof(int), .mode = 0644, .text_handler = dirty_background_ratio_sysctl,
      .binary_strategy = sysctl_intvec, .extra_a = &zero, .extra_b = &hundred },
    { .name = "dirty_background_bytes", .data = &dirty_background_bytes,
      .max_length = sizeof(unsigned long), .mode = 0644,
      .text_handler = dirty_background_bytes_sysctl, .extra_a = &one_ul },
    { .binary_id = 12, .name = "dirty_ratio", .data = &vm_dirty_ratio, .max_length = sizeof(int),
      .mode = 0644, .text_handler = dirty_ratio_sysctl, .binary_strategy = sysctl_intvec,
      .extra_a = &zero, .extra_b = &hundred },
    { .name = "dirty_bytes", .data = &vm_dirty_bytes, .max_length = sizeof(unsigned long),
      .mode = 0644, .text_handler = dirty_bytes_sysctl, .extra_a = &dirty_bytes_min },
    INTKEY(0, "dirty_writeback_centisecs", &dirty_writeback_interval, 0644,
           dirty_writeback_sysctl),
    INTKEY(0, "dirty_expire_centisecs", &dirty_expire_interval, 0644, proc_dointvec),
    INTKEY(15, "nr_pdflush_threads", &nr_pdflush_threads, 0444, proc_dointvec),
    BOUNDED(19, "swappiness", &vm_swappiness, 0644, &zero, &hundred),
    { .binary_id = 20, .name = "lowmem_reserve_ratio", .data = lowmem_reserve_ratio,
      .max_length = sizeof(lowmem_reserve_ratio), .mode = 0644,
      .text_handler = lowmem_reserve_ratio_handler, .binary_strategy = sysctl_intvec },
    INTKEY(29, "drop_caches", &sysctl_drop_caches, 0644, drop_caches_handler),
    { .binary_id = 21, .name = "min_free_kbytes", .data = &min_free_kbytes,
      .max_length = sizeof(int), .mode = 0644, .text_handler = min_free_kbytes_handler,
      .binary_strategy = sysctl_intvec, .extra_a = &zero },
    { .binary_id = 30, .name = "percpu_pagelist_fraction", .data = &percpu_pagelist_fraction,
      .max_length = sizeof(int), .mode = 0644, .text_handler = percpu_pagelist_fraction_handler,
      .binary_strategy = sysctl_intvec, .extra_a = &eight },
    INTKEY(22, "max_map_count", &max_map_count, 0644, proc_dointvec),
    { .binary_id = 23, .name = "laptop_mode", .data = &laptop_mode, .max_length = sizeof(int),
      .mode = 0644, .text_handler = proc_dointvec_jiffies, .binary_strategy = sysctl_jiffies },
    { .binary_id = 24, .name = "block_dump", .data = &block_dump, .max_length = sizeof(int),
      .mode = 0644, .text_handler = proc_dointvec, .binary_strategy = sysctl_intvec,
      .extra_a = &zero },
    { .binary_id = 26, .name = "vfs_cache_pressure", .data = &sysctl_vfs_cache_pressure,
      .max_length = sizeof(int), .mode = 0644, .text_handler = proc_dointvec,
      .binary_strategy = sysctl_intvec, .extra_a = &zero },
    { .name = "mmap_min_addr", .data = &mmap_min_addr_setting,
      .max_length = sizeof(unsigned long), .mode = 0644, .text_handler = mmap_min_addr_handler },
    BOUNDED(0, "highmem_is_dirtyable", &vm_highmem_is_dirtyable, 0644, &zero, &one),
    INTKEY(0, "scan_unevictable_pages", &scan_unevictable_pages, 0644, scan_unevictable_handler),
    { .binary_id = 36, .name = "syspage_uaddr", .data = syspage_uaddr,
      .max_length = sizeof(syspage_uaddr), .mode = 0444, .text_handler = syspage_uaddr_handler,
      .binary_strategy = syspage_uaddr_strategy },
    { .binary_id = 37, .name = "syspage_tz_string", .data = syspage_tz_string,
      .max_length = SYSPAGE_TZ_LEN, .mode = 0644, .text_handler = syspage_tz_string_handler,
      .binary_strategy = syspage_tz_string_strategy },
    { .binary_id = 38, .name = "syspage_log_level", .data = &syspage_log_level,
      .max_length = sizeof(int), .mode = 0644, .text_handler = syspage_log_level_handler,
      .binary_strategy = syspage_log_level_strategy },
    { .binary_id = 39, .name = "syspage_chassis_type", .data = &syspage_chassis_type,
      .max_length = sizeof(int), .mode = 0644, .text_handler = syspage_chassis_type_handler,
      .binary_strategy = syspage_chassis_type_strategy },
    {},
};

static sysctl_table fs_inotify_table[] = {
    BOUNDED(1, "max_user_instances", &inotify_max_user_instances, 0644, &zero, nullptr),
    BOUNDED(2, "max_user_watches", &inotify_max_user_watches, 0644, &zero, nullptr),
    BOUNDED(3, "max_queued_events", &inotify_max_queued_events, 0644, &zero, nullptr),
    {},
};

static sysctl_table fs_epoll_table[] = {
    BOUNDED(0, "max_user_watches", &max_user_watches, 0644, &zero, nullptr),
    {},
};

static sysctl_table fs_binfmt_misc_table[] = { {} };

static sysctl_table fs_table[] = {
    { .binary_id = 1, .name = "inode-nr", .data = &inode_counters,
      .max_length = 2 * sizeof(int), .mode = 0444, .text_handler = proc_dointvec },
    { .binary_id = 2, .name = "inode-state", .data = &inode_counters,
      .max_length = 7 * sizeof(int), .mode = 0444, .text_handler = proc_dointvec },
    { .name = "file-nr", .data = &files_stat, .max_length = 3 * sizeof(int), .mode = 0444,
      .text_handler = file_nr_sysctl_handler },
    { .binary_id = 7, .name = "file-max", .data = &files_stat.max_files,
      .max_length = sizeof(int), .mode = 0644, .text_handler = proc_dointvec },
    BOUNDED(0, "nr_open", &sysctl_nr_open, 0644, &nr_open_min, &nr_open_max),
    { .binary_id = 8, .name = "dentry-state", .data = &dentry_stat,
      .max_length = 6 * sizeof(int), .mode = 0444, .text_handler = proc_dointvec },
    BOUNDED(11, "overflowuid", &fs_overflowuid, 0644, &zero, &sixty_five_thousand_five_thirty_five),
    BOUNDED(12, "overflowgid", &fs_overflowgid, 0644, &zero, &sixty_five_thousand_five_thirty_five),
    INTKEY(13, "leases-enable", &leases_enable, 0644, proc_dointvec),
    INTKEY(15, "lease-break-time", &lease_break_time, 0644, proc_dointvec),
    { .name = "aio-nr", .data = &aio_nr, .max_length = sizeof(aio_nr), .mode = 0444,
      .text_handler = proc_doulongvec_minmax },
    { .name = "aio-max-nr", .data = &aio_max_nr, .max_length = sizeof(aio_max_nr), .mode = 0644,
      .text_handler = proc_doulongvec_minmax },
    DIRKEY(20, "inotify", fs_inotify_table),
    DIRKEY(0, "epoll", fs_epoll_table),
    BOUNDED(69, "suid_dumpable", &suid_dumpable, 0644, &zero, &two_bound),
    DIRKEY(0, "binfmt_misc", fs_binfmt_misc_table),
    {},
};

static sysctl_table debug_table[] = {
    BOUNDED(0, "exception-trace", &exception_trace, 0644, &exception_trace_min, nullptr),
    {},
};

static sysctl_table dev_table[] = { {} };

sysctl_table sysctl_root_table[] = {
    DIRKEY(1, "kernel", kern_table),
    DIRKEY(2, "vm", vm_table),
    DIRKEY(5, "fs", fs_table),
    DIRKEY(6, "debug", debug_table),
    DIRKEY(7, "dev", dev_table),
    {},
};

extern "C" void __init sysctl_tree_init(void) { sysctl_table_set_parents(nullptr, sysctl_root_table); }
