// The start of the system: start_kernel, the first kernel thread with the
// initcalls, and the boot options of this layer.
//
// start_kernel brings up the subsystems in order, then the boot task starts
// the first thread and becomes the idle task. The first thread runs the
// initcalls, finds or mounts the root, opens the console on descriptors 0-2
// and executes the first program, which becomes process 1.
#include <asm/irq.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/prom.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <xumel/device.h>
#include <xumel/clockchips.h>
#include <xumel/completion.h>
#include <xumel/console.h>
#include <xumel/cpumask.h>
#include <xumel/export.h>
#include <xumel/cred.h>
#include <xumel/extable.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/idr.h>
#include <xumel/init.h>
#include <xumel/irq.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/cmdline.h>
#include <xumel/err.h>
#include <xumel/preempt.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/bootmem.h>
#include <xumel/mm.h>
#include <xumel/moduleparam.h>
#include <xumel/of_fdt.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/sysctl.h>
#include <xumel/pid.h>
#include <xumel/prio_tree.h>
#include <xumel/radix-tree.h>
#include <xumel/rcupdate.h>
#include <xumel/reboot.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/wait.h>
#include <xumel/sched_clock.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/syspage.h>
#include <xumel/rmap.h>
#include <xumel/softirq.h>
#include <xumel/time.h>
#include <xumel/timer.h>
#include <xumel/vmalloc.h>
#include <xumel/workqueue.h>
#include <xumel/writeback.h>
#include <xumel/async.h>
#include <xumel/kmod.h>

#include "init_internal.h"

int system_state = SYSTEM_BOOTING;
EXPORT_KSYM(system_state);
int reset_devices;
EXPORT_KSYM(reset_devices);
pid *cad_pid;
EXPORT_KSYM(cad_pid);

char *saved_command_line;
static char *static_command_line;

extern "C" {
const char *init_argv[34] = { "init" };
const char *init_envp[34] = { "HOME=/", "TERM=xumel" };
const char *init_command;
const char *initramfs_command;

// A panic held back until the console works (too many unknown boot words).
const char *boot_deferred_panic;
const char *boot_deferred_panic_arg;
}

bool initcall_debug;
core_param_bool(initcall_debug, initcall_debug, 0644);

static DECLARE_COMPLETION(kthreadd_ready);

static int do_early_param(char *param, char *val) {
    for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        if ((p->early && !strcmp(param, p->str)) ||
            (!strcmp(param, "console") && !strcmp(p->str, "earlycon"))) {
            if (p->setup_func(val) != 0)
                printk(KERN_WARNING "Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

extern "C" void early_options_parse(char *cmdline) {
    parse_args("early options", cmdline, nullptr, 0, do_early_param);
}

extern "C" void boot_early_params_parse(void) {
    static __initdata char tmp_cmdline[COMMAND_LINE_SIZE];
    static bool done;
    if (done)
        return;
    strlcpy(tmp_cmdline, boot_command_line, sizeof(tmp_cmdline));
    early_options_parse(tmp_cmdline);
    done = true;
}

static int reset_devices_setup(char *str) {
    reset_devices = 1;
    return 1;
}
__setup("reset_devices", reset_devices_setup);

static int debug_kernel(char *str) {
    console_loglevel = 10;
    return 0;
}
early_param("debug", debug_kernel);

static int quiet_kernel(char *str) {
    console_loglevel = 4;
    return 0;
}
early_param("quiet", quiet_kernel);

static int loglevel(char *str) {
    get_option(&str, &console_loglevel);
    return 0;
}
early_param("loglevel", loglevel);

static void init_argv_clear(void) {
    for (int i = 1; i < 32; i++)
        init_argv[i] = nullptr;
}

static int init_setup(char *str) {
    init_command = str;
    init_argv_clear();
    return 1;
}
__setup("init=", init_setup);

static int rdinit_setup(char *str) {
    initramfs_command = str;
    init_argv_clear();
    return 1;
}
__setup("rdinit=", rdinit_setup);

// A non-early boot option whose name is a prefix of the word: called with
// the rest. Early options that match were dealt with before.
static bool boot_option_try(char *line) {
    for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        size_t n = strlen(p->str);
        if (p->early) {
            if (!strncmp(line, p->str, n) && (line[n] == '\0' || line[n] == '='))
                return true;
            continue;
        }
        if (strncmp(line, p->str, n))
            continue;
        if (!p->setup_func) {
            printk(KERN_WARNING "Parameter %s is obsolete, ignored\n", p->str);
            return true;
        }
        if (p->setup_func(line + n))
            return true;
    }
    return false;
}

// A word that no kernel parameter took: a boot option, or an argument or
// environment entry of the first program.
extern "C" int boot_word_unclaimed(char *param, char *val) {
    size_t namelen = strlen(param);
    if (val) {
        // The parser cut the word at '=': put it back, closing the gap a
        // quote left.
        if (val == param + namelen + 1) {
            val[-1] = '=';
        } else if (val == param + namelen + 2) {
            val[-2] = '=';
            memmove(val - 1, val, strlen(val) + 1);
            val--;
        }
    }
    if (boot_option_try(param))
        return 0;
    // A parameter of a module that is not built in.
    if (memchr(param, '.', namelen))
        return 0;
    if (boot_deferred_panic)
        return 0;

    if (val) {
        int i;
        for (i = 0; init_envp[i]; i++) {
            if (i == 32) {
                boot_deferred_panic = "Too many boot env vars at `%s'";
                boot_deferred_panic_arg = param;
            }
            if (!strncmp(param, init_envp[i], namelen + 1))
                break;
        }
        if (i < 34)
            init_envp[i] = param;
    } else {
        int i;
        for (i = 0; init_argv[i]; i++) {
            if (i == 32) {
                boot_deferred_panic = "Too many boot init vars at `%s'";
                boot_deferred_panic_arg = param;
            }
        }
        if (i < 34)
            init_argv[i] = param;
    }
    return 0;
}

extern "C" int initcall_run_one(initcall_t fn) {
    int count = preempt_count();
    ktime t0 = {};
    if (initcall_debug) {
        printk("calling  %pF @ %i\n", (void *)fn, 0);
        t0 = ktime_get();
    }
    int ret = fn();
    if (initcall_debug) {
        s64 ns = ktime_to_ns(ktime_get()) - ktime_to_ns(t0);
        printk("initcall %pF returned %d after %lld usecs\n", (void *)fn, ret,
               (long long)(ns >> 10));
    }
    char msg[64];
    msg[0] = '\0';
    if (initcall_debug && ret && ret != -ENODEV)
        snprintf(msg, sizeof(msg), "error code %d ", ret);
    if (preempt_count() != count) {
        strlcat(msg, "preemption imbalance ", sizeof(msg));
        current_thread_info()->preempt_count = count;
    }
    if (irqs_disabled()) {
        strlcat(msg, "disabled interrupts ", sizeof(msg));
        local_irq_enable();
    }
    if (msg[0])
        printk("initcall %pF returned with %s\n", (void *)fn, msg);
    return ret;
}


// The test image keeps its start-up code and data: its suites test them.
// Only that image defines the flag.
extern "C" __attribute__((weak)) const bool init_memory_keep;

extern "C" int init_program_run(const char *path) {
    init_argv[0] = path;
    return kernel_exec_syscall(path, init_argv, init_envp);
}

// The RAM image must lie in usable low memory: below the first usable frame
// it was overwritten, past the end of low memory (a "mem=" limit, or a boot
// loader that placed it beyond the RAM) it cannot be read.
static void __init initrd_check(void) {
    if (!initrd_start)
        return;
    unsigned long first = __pa(initrd_start) >> PAGE_SHIFT;
    if (!initrd_below_start_ok && first < min_low_frame) {
        printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", first,
               min_low_frame);
        initrd_start = initrd_end = 0;
    } else if (__pa(initrd_end) > lowmem_end) {
        printk(KERN_CRIT "initrd extends beyond end of memory (0x%08lx > 0x%08lx) - disabling it.\n",
               (unsigned long)__pa(initrd_end), (unsigned long)lowmem_end);
        initrd_start = initrd_end = 0;
    }
}

static __noreturn void init_program_start(void) {
    async_synchronize_full();
    if (!&init_memory_keep || !init_memory_keep)
        init_sections_free();
    system_state = SYSTEM_RUNNING;

    if (sys_open("/dev/console", O_RDWR, 0) < 0)
        printk(KERN_WARNING "Warning: unable to open an initial console.\n");
    (void)sys_dup(0);
    (void)sys_dup(0);

    current->group_sig->flags |= GSF_UNKILLABLE;

    if (initramfs_command) {
        init_program_run(initramfs_command);
        printk(KERN_WARNING "Failed to execute %s\n", initramfs_command);
    }
    if (init_command) {
        init_program_run(init_command);
        printk(KERN_WARNING "Failed to execute %s.  Attempting defaults...\n", init_command);
    }
    init_program_run("/sbin/init");
    init_program_run("/etc/init");
    init_program_run("/bin/init");
    init_program_run("/bin/sh");
    panic("No init found.  Try passing init= option to kernel.");
}

// The table is in level order: the early level, then the per-processor
// threads, the shared work queues and the basic set-up, then the rest.
static void initcalls_run(void) {
    initcall_t *fn = __initcall_start;
    for (; fn < __initcall_early_end; fn++)
        initcall_run_one(*fn);
    desched_threads_start();
    workqueues_init_events();
    usermode_helper_init();
    driver_core_init();
    for (; fn < __initcall_end; fn++)
        initcall_run_one(*fn);
}

static int init_thread_main(void *unused) {
    wait_for_completion(&kthreadd_ready);
    cad_pid = task_pid_get_ref(current, PIDTYPE_PID);
    initcalls_run();
    flush_scheduled_work();
    if (!initramfs_command)
        initramfs_command = "/init";
    if (sys_access(initramfs_command, 0) != 0) {
        initramfs_command = nullptr;
        root_namespace_prepare();
    }
    init_program_start();
}

// The creator of the other kernel threads, sharing the boot task's
// file-system context and file table.
static void kthreadd_start(void) {
    int pid = kernel_thread(kthreadd, nullptr, SPAWN_SHARE_FS | SPAWN_SHARE_FILES);
    if (pid < 0)
        panic("Cannot start kthreadd");
    rcu_read_lock();
    kthreadd_task = task_find_by_pid_ns(pid, &init_pid_ns);
    rcu_read_unlock();
}

static __noreturn void boot_threads_start(void) {
    system_state = SYSTEM_SCHEDULING;
    rcu_mark_scheduler_running();
    if (kernel_thread(init_thread_main, nullptr, SPAWN_SHARE_FS | SPAWN_SHARE_SIGHAND) < 0)
        panic("Cannot start the first thread");
    kthreadd_start();
    complete(&kthreadd_ready);
    sched_set_idle_class(current);
    schedule();
    idle_loop_run();
}

extern "C" void start_kernel(void) {
    char *command_line;
    local_irq_disable();
    tick_notifier_register_init();
    mark_cpu_online(0, true);
    mark_cpu_active(0, true);
    mark_cpu_present(0, true);
    mark_cpu_possible(0, true);
    highmem_address_tables_init();
    printk(KERN_NOTICE "Xumel version 0.1 (e500)\n");
    setup_arch(&command_line);
    // Boot memory and the zones (the memory set-up of setup_arch).
    bootmem_setup();
    paging_zones_init();

    size_t len = strlen(boot_command_line) + 1;
    saved_command_line = (char *)bootmem_alloc(len, 1, 0);
    static_command_line = (char *)bootmem_alloc(len, 1, 0);
    memcpy(saved_command_line, boot_command_line, len);
    memcpy(static_command_line, boot_command_line, len);

    zonelists_build_all();
    printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
    boot_early_params_parse();
    parse_args("Booting kernel", static_command_line, __start___param,
               (unsigned)(__stop___param - __start___param), boot_word_unclaimed);

    pid_hash_init();
    vfs_caches_setup_early();
    main_exception_table_sort();
    // Every free page to the page allocator, then the size classes.
    memory_release_init();
    kmalloc_caches_init();
    vmalloc_area_init();
    sched_init_boot();
    rcu_init_boot();
    if (!irqs_disabled()) {
        printk(KERN_WARNING "start_kernel(): bug: interrupts were enabled *very* early, fixing it\n");
        local_irq_disable();
    }
    // The interrupt descriptors, then the board's interrupt controller.
    irq_descriptors_early_init();
    irq_arch_init();
    prio_tree_init();
    // The timer wheel and softirqs, then time on the jiffies source; the
    // time base and the decrementer tick follow.
    init_timers();
    softirq_init();
    timekeeping_boot_init();
    time_init();
    if (!irqs_disabled())
        printk(KERN_CRIT "start_kernel(): bug: interrupts were enabled early\n");
    local_irq_enable();
    gfp_allowed_bits = 0x3fffff;
    console_init();
    if (boot_deferred_panic)
        panic(boot_deferred_panic, boot_deferred_panic_arg);
    initrd_check();

    idr_init_cache();
    pid_map_init();
    anon_vma_cache_init();
    cred_cache_init();
    fork_init_caches(num_physpages);
    process_caches_init();
    vfs_caches_setup(totalram_pages);
    sigqueue_cache_init();
    sched_clock_mark_running();
    delay_calibrate();
    radix_tree_init();
    sysctl_tree_init();
    procfs_init();
    syspage_init();
    page_writeback_init();
    boot_threads_start();
}
