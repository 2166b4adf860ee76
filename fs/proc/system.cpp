// The /proc files of the whole machine: cmdline, cpuinfo, interrupts,
// loadavg, meminfo, stat, uptime, version and softirqs. Each text is a
// format that monitoring tools parse; the counters are their owners'.
#include <asm/irq.h>
#include <asm/prom.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/irq.h>
#include <xumel/mm.h>
#include <xumel/mmzone.h>
#include <xumel/pid.h>
#include <xumel/proc_fs.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/swap.h>
#include <xumel/time.h>
#include <xumel/swapfile.h>
#include <xumel/utsname.h>
#include <xumel/vmalloc.h>
#include <xumel/vmstat.h>

// A single-record file over show, with a buffer of bufsize when given.
#define PROC_SINGLE_FILE(name, show)                                               \
    static int name##_open(inode *ino, file *f) { return single_open(f, show, nullptr); } \
    static const file_operations name##_fops = {                                   \
        .seek = seq_lseek, .read = seq_read, .open = name##_open, .release = single_release, \
    }

// Formats machine-wide counters as text, mostly with one show function per file that writes the
// whole content as a single record. PROC_SINGLE_FILE wraps such a function in an open and a
// file_operations table; cpuinfo and interrupts use iterators instead, and stat has its own open
// to supply a buffer. The show functions gather figures from their owners at each read and keep no
// state between reads. proc_system_files_setup creates the entries at start-up.
static int proc_cmdline_show(seq_file *m, void *v) {
    seq_printf(m, "%s\n", saved_command_line);
    return 0;
}
PROC_SINGLE_FILE(proc_cmdline, proc_cmdline_show);

static int proc_cpuinfo_open(inode *ino, file *f) { return seq_open(f, &cpuinfo_op); }
static const file_operations proc_cpuinfo_fops = {
    .seek = seq_lseek, .read = seq_read, .open = proc_cpuinfo_open, .release = seq_release,
};

// Positions 0 to NR_IRQS: the lines of the interrupt listing.
static void *proc_interrupts_start(seq_file *m, loff_t *pos) {
    // The position pointer itself serves as the iterator's value, so interrupts_show learns its
    // line from it. The limit is inclusive: with 512 interrupts, positions 0 to 512 make 513
    // calls.
    return *pos <= NR_IRQS ? pos : nullptr;
}
static void *proc_interrupts_next(seq_file *m, void *v, loff_t *pos) {
    (*pos)++;
    return *pos <= NR_IRQS ? pos : nullptr;
}
static void proc_interrupts_stop(seq_file *m, void *v) {}
static const seq_iter_ops proc_interrupts_ops = {
    .start = proc_interrupts_start,
    .stop = proc_interrupts_stop,
    .next = proc_interrupts_next,
    .show = interrupts_show,
};
static int proc_interrupts_open(inode *ino, file *f) { return seq_open(f, &proc_interrupts_ops); }
static const file_operations proc_interrupts_fops = {
    .seek = seq_lseek, .read = seq_read, .open = proc_interrupts_open, .release = seq_release,
};

// Load averages are fixed-point numbers with FSHIFT fraction bits, so the shift leaves the whole
// part. With 11 such bits, 3072 is 1.5 and gives 1.
static unsigned long load_int(unsigned long x) { return x >> FSHIFT; }
// Scales the fraction to hundredths and cuts the rest off: with 11 fraction bits, 3072 leaves
// 1024, and 1024 * 100 >> 11 is 50.
static unsigned long load_frac(unsigned long x) { return load_int((x & (FIXED_1 - 1)) * 100); }

static int proc_loadavg_show(seq_file *m, void *v) {
    unsigned long a[3];
    // FIXED_1 / 200 is half of a hundredth, added so that the cutting in load_frac rounds to the
    // nearest. With 11 fraction bits it is 10: 2046, just under 1, becomes 2056 and prints as 1.00
    // and not 0.99.
    avenrun_copy(a, FIXED_1 / 200, 0);
    int threads = 0;
    {
        // The lock keeps the process and thread lists stable during the count and is dropped at
        // the end of this block, before the formatting.
        read_guard g(&tasklist_lock);
        task_struct *p, *t;
        for_each_process(p) {
            // The inner loop starts at the process's first thread and tests afterwards, so a
            // process with a single thread counts as one.
            t = p;
            do
                threads++;
            while_each_thread(p, t);
        }
    }
    // The last fields are running over total threads, and the latest pid given out in the reader's
    // own pid namespace.
    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", load_int(a[0]), load_frac(a[0]),
               load_int(a[1]), load_frac(a[1]), load_int(a[2]), load_frac(a[2]),
               (long)sched_nr_running(), threads, task_active_pid_ns(current)->last_pid);
    return 0;
}
PROC_SINGLE_FILE(proc_loadavg, proc_loadavg_show);

// Converts pages to kB: with 4096-byte pages the shift is 2, and 5 pages give 20. A negative count
// becomes 0, as it would otherwise print as a huge unsigned number.
static unsigned long kb(long pages) { return pages < 0 ? 0 : (unsigned long)pages << (PAGE_SHIFT - 10); }

static int proc_meminfo_show(seq_file *m, void *v) {
    sysinfo i = {};
    si_meminfo(&i);
    swap_fill_sysinfo(&i);
    // File pages include the swap cache and the buffers, which have lines of their own, so both
    // are taken off. The three figures are not read at one instant, so the result can dip below
    // zero, which kb() turns into 0.
    long cached = global_page_state(vm_nr_file_pages) - swap_cache_pages - (long)i.bufferram;
    long active_anon = global_page_state(vm_nr_active_anon);
    long inactive_anon = global_page_state(vm_nr_inactive_anon);
    long active_file = global_page_state(vm_nr_active_file);
    long inactive_file = global_page_state(vm_nr_inactive_file);
    long sreclaimable = global_page_state(vm_nr_slab_reclaimable);
    long sunreclaim = global_page_state(vm_nr_slab_unreclaimable);
    // Counted in pages: 100000 pages of memory at a ratio of 50 with 20000 swap slots allow 70000.
    // The multiplication comes before the division so that the percentage is not lost to rounding.
    unsigned long commit_limit =
        totalram_pages * (unsigned long)overcommit_ratio / 100 + total_swap_slots;
    vmalloc_usage vu;
    vmalloc_usage_info(&vu);
    // The arguments follow the labels by position alone, so a new line needs its value at the same
    // place in both lists. Most values are pages and go through kb(). Kernel stacks are counted in
    // stacks, so 10 stacks of 16384 bytes give 160 kB, and the vmalloc figures are bytes, shifted
    // down by 10.
    seq_printf(m,
               "MemTotal:       %8lu kB\nMemFree:        %8lu kB\nBuffers:        %8lu kB\n"
               "Cached:         %8lu kB\nSwapCached:     %8lu kB\nActive:         %8lu kB\n"
               "Inactive:       %8lu kB\nActive(anon):   %8lu kB\nInactive(anon): %8lu kB\n"
               "Active(file):   %8lu kB\nInactive(file): %8lu kB\nUnevictable:    %8lu kB\n"
               "Mlocked:        %8lu kB\nHighTotal:      %8lu kB\nHighFree:       %8lu kB\n"
               "LowTotal:       %8lu kB\nLowFree:        %8lu kB\nSwapTotal:      %8lu kB\n"
               "SwapFree:       %8lu kB\nDirty:          %8lu kB\nWriteback:      %8lu kB\n"
               "AnonPages:      %8lu kB\nMapped:         %8lu kB\nShmem:          %8lu kB\n"
               "Slab:           %8lu kB\nSReclaimable:   %8lu kB\nSUnreclaim:     %8lu kB\n"
               "KernelStack:    %8lu kB\nPageTables:     %8lu kB\nNFS_Unstable:   %8lu kB\n"
               "Bounce:         %8lu kB\nWritebackTmp:   %8lu kB\nCommitLimit:    %8lu kB\n"
               "Committed_AS:   %8lu kB\nVmallocTotal:   %8lu kB\nVmallocUsed:    %8lu kB\n"
               "VmallocChunk:   %8lu kB\n",
               kb((long)i.totalram), kb((long)i.freeram), kb((long)i.bufferram), kb(cached),
               kb(swap_cache_pages), kb(active_anon + active_file),
               kb(inactive_anon + inactive_file), kb(active_anon), kb(inactive_anon),
               kb(active_file), kb(inactive_file), kb(global_page_state(vm_nr_unevictable)),
               kb(global_page_state(vm_nr_mlock)), kb((long)i.totalhigh), kb((long)i.freehigh),
               kb((long)(i.totalram - i.totalhigh)), kb((long)(i.freeram - i.freehigh)),
               kb((long)i.totalswap), kb((long)i.freeswap), kb(global_page_state(vm_nr_dirty)),
               kb(global_page_state(vm_nr_writeback)), kb(global_page_state(vm_nr_anon_pages)),
               kb(global_page_state(vm_nr_mapped)), kb(global_page_state(vm_nr_shmem)),
               kb(sreclaimable + sunreclaim), kb(sreclaimable), kb(sunreclaim),
               (unsigned long)global_page_state(vm_nr_kernel_stack) * (THREAD_SIZE / 1024),
               kb(global_page_state(vm_nr_page_table_pages)), kb(global_page_state(vm_nr_unstable)),
               kb(global_page_state(vm_nr_bounce)), kb(global_page_state(vm_nr_writeback_temp)),
               kb((long)commit_limit), kb((long)committed_pages),
               (vmarea_end() - vmarea_start()) >> 10, vu.used >> 10, vu.largest_chunk >> 10);
    return 0;
}
PROC_SINGLE_FILE(proc_meminfo, proc_meminfo_show);

static int proc_stat_show(seq_file *m, void *v) {
    u64 c[9];
    sched_cpu_time_totals(c);
    // The total row and the row of cpu0 print the same nine numbers, since only processor 0 is
    // counted. The label "cpu " ends in a blank and each number starts with one, so the total row
    // has two blanks after its label.
    for (int row = 0; row < 2; row++) {
        if (row == 0)
            seq_puts(m, "cpu ");
        else
            seq_printf(m, "cpu%d", 0);
        for (int i = 0; i < 9; i++)
            seq_printf(m, " %llu", (unsigned long long)jiffies_64_to_clock_t(c[i]));
        seq_putc(m, '\n');
    }
    // The single counters are 32 bits wide and can add up to more than that, so the sum is kept in
    // 64 bits.
    u64 sum = 0;
    for (unsigned int irq = 0; irq < NR_IRQS; irq++)
        sum += kstat_irqs_cpu(irq, 0);
    seq_printf(m, "intr %llu", (unsigned long long)sum);
    // The counters are read a second time here, so interrupts arriving in between can make the
    // list add up to more than the sum printed before it.
    for (unsigned int irq = 0; irq < NR_IRQS; irq++)
        seq_printf(m, " %u", kstat_irqs_cpu(irq, 0));
    timespec boot;
    getboottime(&boot);
    // The leading newline ends the "intr" line, which was left open above.
    seq_printf(m, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
               (unsigned long long)sched_nr_switches_total(), (unsigned long)boot.tv_sec,
               total_forks, sched_nr_running(), sched_nr_iowait());
    u64 soft = 0;
    for (unsigned int i = 0; i < NR_SOFTIRQS; i++)
        soft += kstat_softirqs_cpu(i, 0);
    seq_printf(m, "softirq %llu", (unsigned long long)soft);
    for (unsigned int i = 0; i < NR_SOFTIRQS; i++)
        seq_printf(m, " %u", kstat_softirqs_cpu(i, 0));
    seq_putc(m, '\n');
    return 0;
}
static int proc_stat_open(inode *ino, file *f) {
    // single_open puts the seq_file into f->private_data, so the buffer can be attached only after
    // it succeeded.
    int err = single_open(f, proc_stat_show, nullptr);
    if (!err) {
        // One record that does not fit the first buffer is formatted again:
        // start with room for the interrupt counts.
        seq_file *m = (seq_file *)f->private_data;
        m->buf = (char *)kmalloc(4096, GFP_KERNEL);
        // The size must match the buffer. If the allocation fails both are zero, the open still
        // succeeds, and seq_read allocates a buffer itself.
        m->size = m->buf ? 4096 : 0;
    }
    return err;
}
static const file_operations proc_stat_fops = {
    .seek = seq_lseek, .read = seq_read, .open = proc_stat_open, .release = single_release,
};

static int proc_uptime_show(seq_file *m, void *v) {
    timespec up;
    ktime_get_ts(&up);
    u64 c[9];
    sched_cpu_time_totals(c);
    // The fourth total is the idle time, in jiffies, which is also the fourth number of the cpu
    // rows in stat.
    u64 idle_ms = jiffies_to_msecs((unsigned long)c[3]);
    // Both times are cut to hundredths of a second, not rounded: 370000000 ns prints as .37, and
    // 12345 ms of idle time as 12.34.
    seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)up.tv_sec,
               (unsigned long)(up.tv_nsec / 10000000), (unsigned long)(idle_ms / 1000),
               (unsigned long)(idle_ms % 1000 / 10));
    return 0;
}
PROC_SINGLE_FILE(proc_uptime, proc_uptime_show);

static int proc_version_show(seq_file *m, void *v) {
    new_utsname *u = utsname();
    // The compiler text is fixed when the kernel is built; the system name, release and version
    // are read from utsname() each time.
    seq_printf(m, "%s version %s (%s) (%s) %s\n", u->sysname, u->release,
               "builder@xumel-build", "clang " __clang_version__, u->version);
    return 0;
}
PROC_SINGLE_FILE(proc_version, proc_version_show);

static int proc_softirqs_show(seq_file *m, void *v) {
    // The 16 blanks and "CPU0" end at column 20, where the rows below end too: 8 for the name, 2
    // for the colon and blank, 10 for the count.
    seq_printf(m, "%16s", "");
    seq_printf(m, "CPU%-8d", 0);
    seq_putc(m, '\n');
    for (unsigned int i = 0; i < NR_SOFTIRQS; i++)
        seq_printf(m, "%8s: %10u\n", softirq_to_name[i], kstat_softirqs_cpu(i, 0));
    return 0;
}
PROC_SINGLE_FILE(proc_softirqs, proc_softirqs_show);

static int __init proc_system_files_setup(void) {
    // A null parent places each file directly in /proc. The results are not looked at, so one file
    // that cannot be created does not hold up the others.
    proc_create("cmdline", 0, nullptr, &proc_cmdline_fops);
    proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_fops);
    proc_create("interrupts", 0, nullptr, &proc_interrupts_fops);
    proc_create("loadavg", 0, nullptr, &proc_loadavg_fops);
    proc_create("meminfo", 0, nullptr, &proc_meminfo_fops);
    proc_create("stat", 0, nullptr, &proc_stat_fops);
    proc_create("uptime", 0, nullptr, &proc_uptime_fops);
    proc_create("version", 0, nullptr, &proc_version_fops);
    proc_create("softirqs", 0, nullptr, &proc_softirqs_fops);
    return 0;
}
fs_initcall(proc_system_files_setup);
