// The start of the system: start_kernel and the early boot options.
//
// start_kernel brings up what exists so far and then, in the test image,
// runs the in-kernel suites the command line selects.
#include <asm/irq.h>
#include <asm/machdep.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <xumel/clockchips.h>
#include <xumel/extable.h>
#include <xumel/idr.h>
#include <xumel/init.h>
#include <xumel/irq.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/moduleparam.h>
#include <xumel/of_fdt.h>
#include <xumel/prio_tree.h>
#include <xumel/radix-tree.h>
#include <xumel/sched.h>
#include <xumel/sched_clock.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/softirq.h>
#include <xumel/time.h>
#include <xumel/timer.h>
#include <xumel/vmalloc.h>
#include <xumel/xtest.h>

int system_state = SYSTEM_BOOTING;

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

__attribute__((weak)) int xtest_run_selected(const char *cmdline) { return 0; }

extern "C" void start_kernel(void) {
    char *command_line;
    tick_notifier_register_init();
    printk(KERN_NOTICE "Xumel version 0.1 (e500)\n");
    setup_arch(&command_line);
    // Boot memory and the zones (the memory set-up of setup_arch), the zone
    // lists, every free page to the page allocator, then the size classes.
    bootmem_setup();
    paging_zones_init();
    zonelists_build_all();
    memory_release_init();
    kmalloc_caches_init();
    vmalloc_area_init();
    prio_tree_init();
    idr_init_cache();
    radix_tree_init();
    main_exception_table_sort();
    sched_init_boot();
    // The interrupt descriptors, then the board's interrupt controller.
    irq_descriptors_early_init();
    irq_arch_init();
    // The timer wheel and softirqs, then time on the jiffies source; the
    // time base and the decrementer tick follow.
    init_timers();
    softirq_init();
    timekeeping_boot_init();
    time_init();
    delay_calibrate();
    printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
    boot_early_params_parse();

    if (strstr(boot_command_line, "xtest=")) {
        xtest_run_selected(boot_command_line);
        machine_restart_and_spin(nullptr);
    }
    // The tick runs from here on; the scheduler clock reads the time base.
    local_irq_enable();
    sched_clock_mark_running();
    printk(KERN_NOTICE "start_kernel: nothing more to start yet\n");
    machine_halt_and_spin();
}
