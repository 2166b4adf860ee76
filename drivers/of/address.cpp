// Device-tree register addresses: finding a node's address entries and
// translating them through each bus level's "ranges" up to a processor
// physical address, resources and mappings built from them.
#include <asm/pgtable.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/ioport.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#define OF_MAX_ADDR_CELLS 4
#define OF_CHECK_COUNTS(na, ns) ((na) > 0 && (na) <= OF_MAX_ADDR_CELLS && (ns) > 0)

enum : unsigned int {
    OF_RES_IO = IORESOURCE_IO,
    OF_RES_MEM = IORESOURCE_MEM,
    OF_RES_PREFETCH = 0x1000,
};

// One kind of bus, in the order they are tried against a parent node.
struct of_bus {
    const char *name;
    const char *addresses; // the property holding a child's addresses
    int (*match)(of_node *parent);
    void (*count_cells)(of_node *child, int *addrc, int *sizec);
    u64 (*map)(const u32 *addr, const u32 *range, int na, int ns, int pna);
    void (*translate)(u32 *addr, u64 offset, int na);
    unsigned int (*get_flags)(const u32 *addr);
};

// The work buffer holds cells in blob order, like the properties.
static void of_write_number(u32 *addr, u64 v, int na) {
    memset(addr, 0, na * 4);
    u8 *lo = (u8 *)&addr[na - 1];
    for (int i = 3; i >= 0; i--, v >>= 8)
        lo[i] = (u8)v;
    if (na > 1) {
        u8 *hi = (u8 *)&addr[na - 2];
        for (int i = 3; i >= 0; i--, v >>= 8)
            hi[i] = (u8)v;
    }
}

// Offset of addr in the range whose child base and length are given.
static u64 of_range_offset(u64 base, u64 len, u64 addr) {
    if (addr < base || addr - base >= len)
        return OF_BAD_ADDR;
    return addr - base;
}

static void of_bus_default_count_cells(of_node *dev, int *addrc, int *sizec) {
    if (addrc)
        *addrc = of_n_addr_cells(dev);
    if (sizec)
        *sizec = of_n_size_cells(dev);
}

static u64 of_bus_default_map(const u32 *addr, const u32 *range, int na, int ns, int pna) {
    return of_range_offset(of_read_number(range, na), of_read_number(range + na + pna, ns),
                           of_read_number(addr, na));
}

static void of_bus_default_translate(u32 *addr, u64 offset, int na) {
    of_write_number(addr, of_read_number(addr, na) + offset, na);
}

static unsigned int of_bus_default_get_flags(const u32 *addr) { return OF_RES_MEM; }

static int of_bus_pci_match(of_node *np) {
    return np->type && (!strcmp(np->type, "pci") || !strcmp(np->type, "vci"));
}

static void of_bus_pci_count_cells(of_node *np, int *addrc, int *sizec) {
    if (addrc)
        *addrc = 3;
    if (sizec)
        *sizec = 2;
}

static unsigned int of_bus_pci_get_flags(const u32 *addr) {
    u32 w = of_read_cell(addr);
    unsigned int flags = 0;
    switch ((w >> 24) & 3) {
    case 1:
        flags |= OF_RES_IO;
        break;
    case 2:
    case 3:
        flags |= OF_RES_MEM;
        break;
    }
    if (w & 0x40000000)
        flags |= OF_RES_PREFETCH;
    return flags;
}

static u64 of_bus_pci_map(const u32 *addr, const u32 *range, int na, int ns, int pna) {
    unsigned int af = of_bus_pci_get_flags(addr), rf = of_bus_pci_get_flags(range);
    if ((af ^ rf) & (OF_RES_IO | OF_RES_MEM))
        return OF_BAD_ADDR;
    return of_range_offset(of_read_number(range + 1, na - 1),
                           of_read_number(range + na + pna, ns), of_read_number(addr + 1, na - 1));
}

static void of_bus_pci_translate(u32 *addr, u64 offset, int na) {
    of_bus_default_translate(addr + 1, offset, na - 1);
}

static int of_bus_isa_match(of_node *np) { return np->name && !strcmp(np->name, "isa"); }

static void of_bus_isa_count_cells(of_node *np, int *addrc, int *sizec) {
    if (addrc)
        *addrc = 2;
    if (sizec)
        *sizec = 1;
}

static u64 of_bus_isa_map(const u32 *addr, const u32 *range, int na, int ns, int pna) {
    if ((of_read_cell(addr) ^ of_read_cell(range)) & 1)
        return OF_BAD_ADDR;
    return of_range_offset(of_read_number(range + 1, na - 1),
                           of_read_number(range + na + pna, ns), of_read_number(addr + 1, na - 1));
}

static unsigned int of_bus_isa_get_flags(const u32 *addr) {
    return of_read_cell(addr) & 1 ? OF_RES_IO : OF_RES_MEM;
}

static const of_bus of_busses[] = {
    {
        .name = "pci",
        .addresses = "assigned-addresses",
        .match = of_bus_pci_match,
        .count_cells = of_bus_pci_count_cells,
        .map = of_bus_pci_map,
        .translate = of_bus_pci_translate,
        .get_flags = of_bus_pci_get_flags,
    },
    {
        .name = "isa",
        .addresses = "reg",
        .match = of_bus_isa_match,
        .count_cells = of_bus_isa_count_cells,
        .map = of_bus_isa_map,
        .translate = of_bus_pci_translate,
        .get_flags = of_bus_isa_get_flags,
    },
    {
        .name = "default",
        .addresses = "reg",
        .match = nullptr,
        .count_cells = of_bus_default_count_cells,
        .map = of_bus_default_map,
        .translate = of_bus_default_translate,
        .get_flags = of_bus_default_get_flags,
    },
};

static const of_bus *of_match_bus(of_node *np) {
    for (const of_bus &b : of_busses)
        if (!b.match || b.match(np))
            return &b;
    return &of_busses[ARRAY_SIZE(of_busses) - 1];
}

// One bus level up: addr (na cells of the child bus) becomes pna cells of
// the parent bus. Non-zero when no range holds the address.
static int of_translate_one(of_node *parent, const of_bus *bus, const of_bus *pbus, u32 *addr,
                            int na, int ns, int pna, const char *rprop) {
    int rlen = 0;
    const u32 *ranges = (const u32 *)of_get_property(parent, rprop, &rlen);
    u64 offset = OF_BAD_ADDR;
    if (!ranges || rlen <= 0) {
        offset = of_read_number(addr, na);
        memset(addr, 0, pna * 4);
    } else {
        int rone = na + pna + ns;
        int left = rlen / 4;
        for (; left >= rone; left -= rone, ranges += rone) {
            offset = bus->map(addr, ranges, na, ns, pna);
            if (offset != OF_BAD_ADDR)
                break;
        }
        if (offset == OF_BAD_ADDR)
            return 1;
        memcpy(addr, ranges + na, 4 * pna);
    }
    pbus->translate(addr, offset, pna);
    return 0;
}

static u64 __of_translate_address(of_node *dev, const u32 *in_addr, const char *rprop) {
    u32 addr[OF_MAX_ADDR_CELLS];
    u64 result = OF_BAD_ADDR;
    int na, ns, pna, pns;

    of_node_get(dev);
    of_node *parent = of_get_parent(dev);
    if (!parent)
        goto out;
    {
        const of_bus *bus = of_match_bus(parent);
        bus->count_cells(dev, &na, &ns);
        if (!OF_CHECK_COUNTS(na, ns)) {
            printk(KERN_ERR "prom_parse: Bad cell count for %s\n", dev->full_name);
            goto out;
        }
        memcpy(addr, in_addr, na * 4);
        for (;;) {
            of_node_put(dev);
            dev = parent;
            parent = of_get_parent(dev);
            if (!parent) {
                result = of_read_number(addr, na);
                break;
            }
            const of_bus *pbus = of_match_bus(parent);
            pbus->count_cells(dev, &pna, &pns);
            if (!OF_CHECK_COUNTS(pna, pns)) {
                printk(KERN_ERR "prom_parse: Bad cell count for %s\n", dev->full_name);
                break;
            }
            if (of_translate_one(dev, bus, pbus, addr, na, ns, pna, rprop))
                break;
            na = pna;
            ns = pns;
            bus = pbus;
        }
    }
out:
    of_node_put(parent);
    of_node_put(dev);
    return result;
}

extern "C" u64 of_translate_address(of_node *dev, const u32 *in_addr) {
    return __of_translate_address(dev, in_addr, "ranges");
}

extern "C" u64 of_translate_dma_address(of_node *dev, const u32 *in_addr) {
    return __of_translate_address(dev, in_addr, "dma-ranges");
}
EXPORT_KSYM(of_translate_dma_address);

// The index-th whole entry of the bus kind's address property; with want_bar
// set, the first entry naming that base-address register instead.
static const u32 *of_find_address(of_node *dev, const of_bus *bus, int index, int want_bar,
                                  u64 *size, unsigned int *flags) {
    int na, ns;
    bus->count_cells(dev, &na, &ns);
    if (!OF_CHECK_COUNTS(na, ns))
        return nullptr;
    int psize = 0;
    const u32 *prop = (const u32 *)of_get_property(dev, bus->addresses, &psize);
    if (!prop)
        return nullptr;
    int left = psize / 4, one = na + ns;
    for (int i = 0; left >= one; left -= one, prop += one, i++) {
        if (want_bar >= 0 ? (of_read_cell(prop) & 0xff) != 0x10u + 4 * want_bar : i != index)
            continue;
        if (size)
            *size = of_read_number(prop + na, ns);
        if (flags)
            *flags = bus->get_flags(prop);
        return prop;
    }
    return nullptr;
}

extern "C" const u32 *of_get_address(of_node *dev, int index, u64 *size, unsigned int *flags) {
    of_node *parent = of_get_parent(dev);
    if (!parent)
        return nullptr;
    const of_bus *bus = of_match_bus(parent);
    of_node_put(parent);
    return of_find_address(dev, bus, index, -1, size, flags);
}

extern "C" const u32 *of_get_pci_address(of_node *dev, int bar_no, u64 *size,
                                         unsigned int *flags) {
    of_node *parent = of_get_parent(dev);
    if (!parent)
        return nullptr;
    const of_bus *bus = of_match_bus(parent);
    of_node_put(parent);
    if (strcmp(bus->name, "pci") || bar_no < 0)
        return nullptr;
    return of_find_address(dev, bus, 0, bar_no, size, flags);
}

static int __of_address_to_resource(of_node *dev, const u32 *addrp, u64 size, unsigned int flags,
                                    resource *r) {
    if (!(flags & (OF_RES_IO | OF_RES_MEM)))
        return -EINVAL;
    u64 taddr = of_translate_address(dev, addrp);
    if (taddr == OF_BAD_ADDR)
        return -EINVAL;
    // Port numbers come from the PCI host bridges' I/O windows, which are
    // not set up yet: I/O addresses are refused until then.
    if (flags & OF_RES_IO)
        return -EINVAL;
    memset(r, 0, sizeof(*r));
    r->start = taddr;
    r->end = taddr + size - 1;
    r->flags = flags;
    r->name = dev->full_name;
    return 0;
}

extern "C" int of_address_to_resource(of_node *dev, int index, resource *r) {
    u64 size;
    unsigned int flags;
    const u32 *addrp = of_get_address(dev, index, &size, &flags);
    if (!addrp)
        return -EINVAL;
    return __of_address_to_resource(dev, addrp, size, flags, r);
}

extern "C" int of_pci_address_to_resource(of_node *dev, int bar, resource *r) {
    u64 size;
    unsigned int flags;
    const u32 *addrp = of_get_pci_address(dev, bar, &size, &flags);
    if (!addrp)
        return -EINVAL;
    return __of_address_to_resource(dev, addrp, size, flags, r);
}
EXPORT_KSYM(of_pci_address_to_resource);

extern "C" void *of_iomap(of_node *np, int index) {
    resource res;
    if (of_address_to_resource(np, index, &res))
        return nullptr;
    return ioremap(res.start, (unsigned long)(res.end - res.start + 1));
}
