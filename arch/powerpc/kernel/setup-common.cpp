// The machine set-up: the platform hook record ppc_md, the architecture
// set-up called by start_kernel, /proc/cpuinfo, the non-volatile RAM entry
// points and the machine-wide restart, halt and power-off.
#include <asm/dma-mapping.h>
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/nvram.h>
#include <asm/page.h>
#include <asm/prom.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <asm/udbg.h>
#include <xumel/debugfs.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/notifier.h>
#include <xumel/platform_device.h>
#include <xumel/of.h>
#include <xumel/of_fdt.h>
#include <xumel/panic.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>

#include "setup_internal.h"
#include "legacy_serial_internal.h"
#include "udbg_internal.h"
#include "../mm/mmu_internal.h"

extern "C" {
// A copy, not a pointer: machine_probe copies each candidate description here before calling its
// probe, so later changes, such as power_save in boot_machine_setup, leave the description table
// as it was. Boards may leave hooks null, so callers test a hook before using it.
machdep_calls ppc_md;
EXPORT_KSYM(ppc_md);
// Points at the accepted entry in the description table itself, whereas ppc_md is the working
// copy; machine_probe sets it once a probe succeeds.
machdep_calls *machine_id;

// Each holds the lowest address of a THREAD_SIZE block, filled in by setup_arch; a stack pointer
// has to start from the other end.
void *exc_stack_critical, *exc_stack_debug, *exc_stack_mcheck;
u32 dcache_bsize, icache_bsize, ucache_bsize;
}

static __noreturn void machine_hang(void) {
    printk(KERN_EMERG "System Halted, OK to turn off power\n");
    local_irq_disable();
    // The empty volatile asm counts as a side effect, so the compiler may not assume that the loop
    // ends or drop it.
    for (;;)
        asm volatile("");
}

// The shutdown hook runs before the restart hook. A board without a restart hook, or one whose
// hook returns, ends in machine_hang, which is what keeps the no-return promise.
extern "C" __noreturn void machine_restart_and_spin(char *cmd) {
    if (ppc_md.machine_shutdown)
        ppc_md.machine_shutdown();
    if (ppc_md.restart)
        ppc_md.restart(cmd);
    machine_hang();
}

extern "C" __noreturn void machine_power_off(void) {
    if (ppc_md.machine_shutdown)
        ppc_md.machine_shutdown();
    if (ppc_md.power_off)
        ppc_md.power_off();
    machine_hang();
}
EXPORT_KSYM(machine_power_off);

extern "C" __noreturn void machine_halt_and_spin(void) {
    if (ppc_md.machine_shutdown)
        ppc_md.machine_shutdown();
    if (ppc_md.halt)
        ppc_md.halt();
    machine_hang();
}

extern "C" unsigned char nvram_read_byte(int addr) {
    // Without a hook the result is 0xff, which a caller can't tell from a stored 0xff.
    return ppc_md.nvram_read_val ? ppc_md.nvram_read_val(addr) : 0xff;
}
EXPORT_KSYM(nvram_read_byte);

extern "C" void nvram_write_byte(unsigned char val, int addr) {
    // The hook takes the address first, the reverse of this function's order. Without a hook the
    // byte is dropped silently.
    if (ppc_md.nvram_write_val)
        ppc_md.nvram_write_val(addr, val);
}
EXPORT_KSYM(nvram_write_byte);

extern "C" long nvram_get_size(void) { return ppc_md.nvram_size ? ppc_md.nvram_size() : -1; }
EXPORT_KSYM(nvram_get_size);

extern "C" void nvram_sync(void) {
    if (ppc_md.nvram_sync)
        ppc_md.nvram_sync();
}
EXPORT_KSYM(nvram_sync);

static int ppc_panic_event(notifier_entry *nb, unsigned long event, void *msg) {
    // Called without a null test, because setup_arch registers this notifier only when the board
    // has a panic hook.
    ppc_md.panic((char *)msg); // may not return
    return NOTIFY_DONE;
}

// The board's panic hook may not return: it runs after every other notifier.
static notifier_entry ppc_panic_block = {
    .notifier_call = ppc_panic_event,
    .next = nullptr,
    .priority = INT_MIN,
};

static void *exc_stack_alloc(void) {
    // The allocator returns a physical address, which __va turns into one the kernel can use. Size
    // and alignment are both THREAD_SIZE, so each stack starts on a multiple of its own size.
    void *stack = __va(lmb_alloc_anywhere(THREAD_SIZE, THREAD_SIZE));
    memset(stack, 0, THREAD_SIZE);
    return stack;
}

static void setup_progress(const char *text, unsigned short code) {
    if (ppc_md.progress)
        ppc_md.progress(text, code);
}

extern "C" void setup_arch(char **cmdline_p) {
    *cmdline_p = cmd_line;
    loops_per_jiffy = 500000; // a first guess until the delay loop is calibrated

    fdt_unflatten_boot_tree();
    // The bounds count only as kernel virtual addresses around a non-empty range. Otherwise both
    // become zero, so later code sees no RAM disk instead of a half-valid pair.
    if (initrd_start >= KERNELBASE && initrd_start < initrd_end) {
        // The root device becomes the RAM disk (1:0) once the root-mount code exists.
        printk(KERN_INFO "Found initrd at 0x%lx:0x%lx\n", initrd_start, initrd_end);
    } else {
        initrd_start = initrd_end = 0;
    }

    if (ppc_md.init_early)
        ppc_md.init_early();

    find_legacy_serial_ports();
    udbg_console_register_early();

    dcache_bsize = cur_cpu_spec->dcache_bsize;
    icache_bsize = cur_cpu_spec->icache_bsize;
    ucache_bsize = 0;

    panic_timeout = 1;
    if (ppc_md.panic)
        atomic_notifier_chain_register(&panic_notifier_list, &ppc_panic_block);

    // The kernel's code and data bounds go into the initial address space
    // once mm_struct carries them.

    exc_stack_critical = exc_stack_alloc();
    exc_stack_debug = exc_stack_alloc();
    exc_stack_mcheck = exc_stack_alloc();

    // Boot memory is set up here by the memory set-up (do_init_bootmem).
    setup_progress("setup_arch: bootmem", 0x3eab);

    // dummy_console becomes the switch console once the virtual terminal exists.
    if (ppc_md.setup_arch)
        ppc_md.setup_arch();
    setup_progress("arch: exit", 0x3eab);

    // Paging set-up (paging_init) comes with the memory set-up.
    mmu_context_maps_init();
}

// Every platform device gets the direct DMA operations.
static int ppc_platform_bus_notify(notifier_entry *nb, unsigned long action, void *data) {
    // The action has to be tested before data is used. The add event comes before a driver is
    // bound, so the operations are in place when its probe runs.
    if (action == BUS_NOTIFY_ADD_DEVICE)
        ((device *)data)->archdata.dma_ops = &dma_direct_ops;
    return NOTIFY_DONE;
}

static notifier_entry ppc_platform_bus_notifier = {
    .notifier_call = ppc_platform_bus_notify,
};

static int ppc_platform_bus_notifier_init(void) {
    // Initcalls of one level run in link order, so this comes before ppc_platform_init below, and
    // devices added by the board's init hook are covered too.
    bus_register_notifier(&platform_bus_type, &ppc_platform_bus_notifier);
    return 0;
}
arch_initcall(ppc_platform_bus_notifier_init);

dentry *powerpc_debugfs_root;

static int powerpc_debugfs_init(void) {
    powerpc_debugfs_root = debugfs_create_dir("powerpc", nullptr);
    return powerpc_debugfs_root ? 0 : -ENOMEM;
}
arch_initcall(powerpc_debugfs_init);

// Runs the general initialisation hook of the board.
static int ppc_platform_init(void) {
    setup_progress("             ", 0xffff);
    if (ppc_md.init)
        ppc_md.init();
    return 0;
}
arch_initcall(ppc_platform_init);

// Major and minor revision as the processor's documentation numbers them.
static void cpuinfo_pvr_revision(u32 pvr, unsigned short *major, unsigned short *minor) {
    unsigned short version = pvr >> 16;
    // The upper half picks the layout. For 0x80210030 the version is 0x8021, so the default case
    // reads major 3 from bits 4 to 7 and minor 0; 0x80040202 takes its major from bits 8 to 11 and
    // gives 2.2.
    if (version & 0x8000) {
        switch (version) {
        case 0x8000: case 0x8001: case 0x8002: case 0x8003: case 0x8004: case 0x800c:
            *major = (pvr >> 8) & 0xf;
            break;
        default: // the e500 family
            *major = (pvr >> 4) & 0xf;
            break;
        }
        *minor = pvr & 0xf;
    } else if (version == 0x0020) {
        *major = ((pvr >> 4) & 0xf) + 1;
        *minor = pvr & 0xf;
    } else {
        *major = (pvr >> 8) & 0xff;
        if (version == 0x1008)
            *major -= 1;
        *minor = pvr & 0xff;
    }
}

extern "C" void show_cpuinfo_cpu(seq_file *m, u32 pvr) {
    seq_printf(m, "processor\t: %lu\n", 0ul);
    seq_puts(m, "cpu\t\t: ");
    // An entry with a zero mask names no particular processor, so the raw version register is
    // printed instead.
    if (cur_cpu_spec->pvr_mask)
        seq_puts(m, cur_cpu_spec->cpu_name);
    else
        seq_printf(m, "unknown (%08x)", pvr);
    seq_puts(m, "\n");
    // Hertz are split into whole megahertz and a six-digit remainder: 1333333000 prints as
    // 1333.333000MHz. A zero frequency leaves the line out.
    if (ppc_proc_freq)
        seq_printf(m, "clock\t\t: %lu.%06luMHz\n", ppc_proc_freq / 1000000,
                   ppc_proc_freq % 1000000);
    if (ppc_md.show_percpuinfo)
        ppc_md.show_percpuinfo(m, 0);
    unsigned short major, minor;
    cpuinfo_pvr_revision(pvr, &major, &minor);
    seq_printf(m, "revision\t: %hd.%hd (pvr %04x %04x)\n", major, minor, pvr >> 16,
               pvr & 0xffff);
    // The second figure is the hundredths: 66560 loops give 66560 / 500 = 133 and 13312 % 100 =
    // 12, printed as 133.12.
    seq_printf(m, "bogomips\t: %lu.%02lu\n", loops_per_jiffy / 500,
               (loops_per_jiffy / 5) % 100);
}

static void show_cpuinfo_summary(seq_file *m) {
    seq_printf(m, "timebase\t: %lu\n", (unsigned long)timebase_freq);
    seq_printf(m, "platform\t: %s\n", ppc_md.name);
    of_node *root = of_find_node_by_path("/");
    // The model string belongs to the node, so it is printed before the node's reference is
    // dropped.
    const char *model = root ? (const char *)of_get_property(root, "model", nullptr) : nullptr;
    if (model)
        seq_printf(m, "model\t\t: %s\n", model);
    of_node_put(root);
    if (ppc_md.show_cpuinfo)
        ppc_md.show_cpuinfo(m);
    seq_printf(m, "Memory\t\t: %d MB\n", (int)(total_memory >> 20));
}

// Items are the positions plus one: 1 the processor, 2 the summary.
extern "C" int show_cpuinfo(seq_file *m, void *v) {
    if ((unsigned long)v == 1)
        show_cpuinfo_cpu(m, mfspr(SPRN_PVR));
    else
        show_cpuinfo_summary(m);
    return 0;
}

static void *cpuinfo_start(seq_file *m, loff_t *pos) {
    // Null ends the sequence, so position 0 can't stand for itself: positions 0 and 1 give items 1
    // and 2, and position 2 gives null.
    return *pos < 2 ? (void *)(unsigned long)(*pos + 1) : nullptr;
}

static void *cpuinfo_next(seq_file *m, void *v, loff_t *pos) {
    // The position must advance before cpuinfo_start turns it into an item, or the same item would
    // be shown again.
    ++*pos;
    return cpuinfo_start(m, pos);
}

static void cpuinfo_stop(seq_file *m, void *v) {}

extern "C" const seq_iter_ops cpuinfo_op = {
    .start = cpuinfo_start,
    .stop = cpuinfo_stop,
    .next = cpuinfo_next,
    .show = show_cpuinfo,
};
