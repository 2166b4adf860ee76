// The serial ports the device tree describes ("legacy" ports): the table the
// serial driver later takes as its platform data, the default console choice
// from the tree's standard output, and the start of the early debug console
// on that port.
#include <asm/fsl_soc.h>
#include <asm/irq.h>
#include <asm/pgtable.h>
#include <asm/prom.h>
#include <asm/udbg.h>
#include <xumel/cmdline.h>
#include <xumel/console.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/platform_device.h>
#include <xumel/serial_8250.h>
#include <xumel/string.h>

#include "udbg_internal.h"
#include "legacy_serial_internal.h"
#include "../sysdev/fsl_soc_internal.h"

extern "C" {
legacy_serial_port legacy_serial_ports[MAX_LEGACY_SERIAL_PORTS];
legacy_serial_info legacy_serial_infos[MAX_LEGACY_SERIAL_PORTS];
int legacy_serial_count;
int legacy_serial_console = -1;
}

static const u32 legacy_default_clock = 1843200;

static u32 of_u32_property(of_node *np, const char *name, u32 dflt) {
    int len;
    const u32 *p = (const u32 *)of_get_property(np, name, &len);
    return p && len >= 4 ? *p : dflt;
}

extern "C" int legacy_port_add(of_node *np, int want_index, int iotype, u64 base, u64 taddr,
                               unsigned long irq, u32 flags, int irq_check_parent) {
    // A clock of 0 says nothing: the serial driver could not derive a divisor from it.
    u32 clock = of_u32_property(np, "clock-frequency", 0);
    if (!clock)
        clock = legacy_default_clock;
    u32 speed = of_u32_property(np, "current-speed", 0);

    int index = want_index >= 0 && want_index < MAX_LEGACY_SERIAL_PORTS ? want_index
                                                                         : legacy_serial_count;
    if (index >= MAX_LEGACY_SERIAL_PORTS)
        return -1;
    if (index >= legacy_serial_count)
        legacy_serial_count = index + 1;

    if (legacy_serial_infos[index].np) {
        if (legacy_serial_count < MAX_LEGACY_SERIAL_PORTS) {
            printk(KERN_DEBUG "Moved legacy port %d -> %d\n", index, legacy_serial_count);
            legacy_serial_ports[legacy_serial_count] = legacy_serial_ports[index];
            legacy_serial_infos[legacy_serial_count] = legacy_serial_infos[index];
            if (legacy_serial_console == index)
                legacy_serial_console = legacy_serial_count;
            legacy_serial_count++;
        } else {
            printk(KERN_DEBUG "Replacing legacy port %d\n", index);
            of_node_put(legacy_serial_infos[index].np);
            if (legacy_serial_console == index)
                legacy_serial_console = -1;
        }
    }

    legacy_serial_port &port = legacy_serial_ports[index];
    port = {};
    if (iotype == UPIO_PORT)
        port.iobase = (unsigned long)base;
    else
        port.mapbase = base;
    port.taddr = taddr;
    port.iotype = iotype;
    port.uartclk = clock;
    port.irq = irq;
    port.flags = flags;
    legacy_serial_infos[index] = {
        .np = of_node_get(np),
        .speed = speed,
        .clock = clock,
        .irq_check_parent = irq_check_parent,
    };

    printk(KERN_DEBUG "Found legacy serial port %d for %s\n", index, np->full_name);
    printk(KERN_DEBUG "  %s=%llx, taddr=%llx, irq=%lx, clk=%d, speed=%d\n",
           iotype == UPIO_PORT ? "port" : "mem", (unsigned long long)base,
           (unsigned long long)taddr, irq, (int)clock, (int)speed);
    return index;
}

// Buses whose children are ports of the SoC's own register space.
static const of_match_entry legacy_serial_parents[] = {
    { .type = "soc" },
    { .type = "tsi-bridge" },
    { .type = "opb" },
    { .compatible = "ibm,opb" },
    { .compatible = "simple-bus" },
    { .compatible = "wrs,epld-localbus" },
    {},
};

static int legacy_soc_port_add(of_node *np) {
    if (of_get_property(np, "used-by-rtas", nullptr))
        return -1;
    const u32 *reg = of_get_address(np, 0, nullptr, nullptr);
    if (!reg)
        return -1;
    u64 addr = of_translate_address(np, reg);
    if (addr == OF_BAD_ADDR)
        return -1;
    addr += of_u32_property(np, "reg-offset", 0);
    int index = legacy_port_add(np, -1, UPIO_MEM, addr, addr, 0,
                                UPF_BOOT_AUTOCONF | UPF_FIXED_PORT | UPF_SHARE_IRQ |
                                    UPF_SKIP_TEST,
                                0);
    if (index >= 0)
        legacy_serial_ports[index].regshift = of_u32_property(np, "reg-shift", 0);
    return index;
}

static bool node_is_isa(of_node *np) {
    return np && (!strcasecmp(np->name, "isa") || !strcasecmp(np->type, "isa"));
}

static int legacy_isa_port_add(of_node *np) {
    int len;
    const u32 *reg = (const u32 *)of_get_property(np, "reg", &len);
    // ISA addresses are (space, address, size); space bit 0 marks I/O ports.
    if (!reg || len < 8 || !(reg[0] & 1))
        return -1;
    int index = -1;
    const char *loc = (const char *)of_get_property(np, "ibm,aix-loc", &len);
    if (loc && len > 1 && loc[0] == 'S' && strnlen(loc, len) < (size_t)len)
        index = simple_strtol(loc + 1, nullptr, 0) - 1;
    // Untranslatable: the driver can still reach it as an I/O port.
    u64 taddr = of_translate_address(np, reg);
    if (taddr == OF_BAD_ADDR)
        taddr = 0;
    return legacy_port_add(np, index, UPIO_PORT, reg[1], taddr, 0,
                           UPF_BOOT_AUTOCONF, 0);
}

static bool node_is_pci_serial(of_node *np) {
    return np && (of_device_is_compatible(np, "pciclass,0700") ||
                  of_device_is_compatible(np, "pciclass,070002"));
}

// A UART on PCI: the device itself, or one of its port child nodes.
static int legacy_pci_port_add(of_node *np, of_node *pci) {
    unsigned int flags;
    const u32 *addrp = of_get_pci_address(pci, 0, nullptr, &flags);
    if (!addrp)
        return -1;
    u64 addr = of_translate_address(pci, addrp);
    if (addr == OF_BAD_ADDR)
        return -1;
    int iotype = (flags & IORESOURCE_MEM) ? UPIO_MEM : UPIO_PORT;
    // An I/O port is kept as the bus's own number; the I/O base is added later.
    u64 base = iotype == UPIO_MEM ? addr : addrp[2];
    int index = -1;
    if (np != pci) {
        // Port n of a multi-port chip: its registers follow 8 bytes apart.
        u32 n = of_u32_property(np, "reg", ~0u);
        if (n < 4) {
            index = n;
            addr += 8 * n;
            base += 8 * n;
        }
    }
    return legacy_port_add(np, index, iotype, base, addr, 0, UPF_BOOT_AUTOCONF, np != pci);
}

// Until I/O mappings exist the UART is reached through the SoC's early
// register window; a port outside it gets no early console.
static volatile u8 *legacy_port_early_map(u64 taddr) {
    u64 ccsr = soc_early_ccsr_phys();
    if (ccsr == ~0ull || taddr < ccsr || taddr + 8 > ccsr + CCSR_EARLY_SIZE) {
        printk(KERN_WARNING "legacy_serial: port at 0x%llx lies outside the SoC window, "
                            "no early console\n", (unsigned long long)taddr);
        return nullptr;
    }
    unsigned long virt = soc_early_ccsr_map();
    if (!virt)
        return nullptr;
    return (volatile u8 *)(virt + (unsigned long)(taddr - ccsr));
}

static void legacy_serial_console_setup(int index) {
    legacy_serial_port &port = legacy_serial_ports[index];
    legacy_serial_info &info = legacy_serial_infos[index];
    if (port.iotype != UPIO_MEM || !port.taddr)
        return;
    if (port.regshift) {
        // The polled routines expect byte-wide registers at consecutive addresses.
        printk(KERN_WARNING "legacy_serial: registers of %s are spaced, no early console\n",
               info.np->full_name);
        return;
    }
    volatile u8 *regs = legacy_port_early_map(port.taddr);
    if (!regs)
        return;
    if (!info.speed)
        info.speed = udbg_probe_uart_speed(regs, info.clock);
    udbg_init_uart(regs, info.speed, info.clock);
}

static of_node *legacy_stdout_node(void) {
    int len;
    const char *path = (const char *)of_get_property(of_chosen_node, "xumel,stdout-path", &len);
    if (!path || len < 1 || strnlen(path, len) == (size_t)len)
        return nullptr;
    return of_find_node_by_path(path);
}

extern "C" void find_legacy_serial_ports(void) {
    of_node *out = of_chosen_node ? legacy_stdout_node() : nullptr;
    of_node *np, *parent;
    int index;

    for (np = nullptr; (np = of_find_compatible_node(np, nullptr, "ns16550"));) {
        parent = of_get_parent(np);
        if (parent && of_match_node(legacy_serial_parents, parent)) {
            index = legacy_soc_port_add(np);
            if (index >= 0 && np == out)
                legacy_serial_console = index;
        }
        of_node_put(parent);
    }

    for (np = nullptr; (np = of_find_node_by_type(np, "serial"));) {
        parent = of_get_parent(np);
        if (node_is_isa(parent)) {
            index = legacy_isa_port_add(np);
            if (index >= 0 && np == out)
                legacy_serial_console = index;
        }
        of_node_put(parent);
    }

    for (np = nullptr; (np = of_find_all_nodes(np));) {
        if (strcasecmp(np->name, "serial") && strcasecmp(np->type, "serial"))
            continue;
        parent = of_get_parent(np);
        of_node *pci = node_is_pci_serial(np) ? np : node_is_pci_serial(parent) ? parent : nullptr;
        if (pci && !node_is_isa(parent)) {
            index = legacy_pci_port_add(np, pci);
            if (index >= 0 && np == out)
                legacy_serial_console = index;
        }
        of_node_put(parent);
    }
    of_node_put(out);

    if (legacy_serial_console >= 0)
        legacy_serial_console_setup(legacy_serial_console);
}

// The device tree's standard output becomes the preferred console unless the
// command line chose one.
extern "C" int legacy_serial_console_check(void) {
    if (strstr(boot_command_line, "console="))
        return -EBUSY;
    if (!of_chosen_node || legacy_serial_console < 0)
        return -ENODEV;
    of_node *out = legacy_stdout_node();
    if (!out)
        return -ENODEV;
    int ret = -ENODEV;
    if (!strcasecmp(out->name, "serial")) {
        for (int i = 0; i < legacy_serial_count; i++) {
            if (legacy_serial_infos[i].np != out)
                continue;
            static char opt[16];
            const char *options = nullptr;
            int len;
            const u32 *spd = (const u32 *)of_get_property(out, "current-speed", &len);
            if (spd && len >= 4) {
                snprintf(opt, sizeof(opt), "%d", (int)*spd);
                options = opt;
            }
            ret = console_cmdline_add("ttyS", i, (char *)options);
            break;
        }
    }
    of_node_put(out);
    return ret;
}
console_initcall(legacy_serial_console_check);

// The registers of each memory-mapped port, mapped once for the early
// set-up of the serial driver's slots and for its platform device.
static volatile u8 *legacy_serial_regs[MAX_LEGACY_SERIAL_PORTS];

static volatile u8 *legacy_port_regs(int i) {
    legacy_serial_port &lp = legacy_serial_ports[i];
    if (!legacy_serial_regs[i] && lp.iotype == UPIO_MEM && lp.taddr)
        legacy_serial_regs[i] = (volatile u8 *)ioremap(lp.taddr, 8u << lp.regshift);
    return legacy_serial_regs[i];
}

// The serial driver's first slots get the table's first ports now, so that
// its console writes from the start. The platform device configures them.
extern "C" int legacy_serial_early_ports(void) {
    for (int i = 0; i < legacy_serial_count && i < 2; i++) {
        legacy_serial_port &lp = legacy_serial_ports[i];
        if (!legacy_serial_infos[i].np)
            continue;
        uart_port port = {};
        port.iobase = lp.iobase;
        port.membase = legacy_port_regs(i);
        port.mapbase = lp.mapbase;
        port.uartclk = lp.uartclk;
        port.regshift = lp.regshift;
        port.iotype = lp.iotype;
        port.flags = lp.flags & ~UPF_BOOT_AUTOCONF;
        port.line = (unsigned int)i;
        if (port.iotype == UPIO_MEM && !port.membase)
            continue;
        u8250_early_setup(&port);
    }
    return 0;
}
console_initcall(legacy_serial_early_ports);

static u8250_platform_port legacy_serial_plat[MAX_LEGACY_SERIAL_PORTS + 1];

extern "C" int legacy_serial_devices_init(void) {
    if (!legacy_serial_count)
        return -ENODEV;
    for (int i = 0; i < legacy_serial_count; i++) {
        legacy_serial_port &lp = legacy_serial_ports[i];
        legacy_serial_info &info = legacy_serial_infos[i];
        if (!info.np)
            continue;
        if (!lp.irq) {
            of_node *np = info.irq_check_parent ? of_get_parent(info.np) : of_node_get(info.np);
            lp.irq = irq_of_parse_and_map(np, 0);
            of_node_put(np);
        }
        u8250_platform_port &pp = legacy_serial_plat[i];
        pp.iobase = lp.iobase;
        pp.membase = legacy_port_regs(i);
        pp.mapbase = lp.mapbase;
        pp.irq = (unsigned int)lp.irq;
        pp.uartclk = lp.uartclk;
        pp.regshift = lp.regshift;
        pp.iotype = lp.iotype;
        pp.flags = lp.flags;
    }
    platform_device *pdev = platform_device_alloc("serial8250", 0);
    if (!pdev)
        return -ENOMEM;
    pdev->dev.platform_data = legacy_serial_plat;
    int ret = platform_device_add(pdev);
    if (ret)
        platform_device_put(pdev);
    return ret;
}
device_initcall(legacy_serial_devices_init);
