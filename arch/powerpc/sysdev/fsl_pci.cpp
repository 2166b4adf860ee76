// The SoC's PCI and PCI Express controllers as host bridges.
#include <asm/pci-bridge.h>
#include <asm/qel_board.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/of.h>
#include <xumel/printk.h>

// Which controllers a board wires: the FP only the first, the CC only the
// PCI Express controller of a subtype-4 board.
static bool soc_pci_board_has(int index) {
    if (brov_bdtype == BOARD_TYPE_FP)
        return index == 0;
    if (brov_bdtype == BOARD_TYPE_CC)
        return brov_subtype == BOARD_SUBTYPE_CC4 && index == 2;
    return true;
}

// The bridge's own configuration set-up through early access, its link
// check, the RP's bus arbiter, its windows from "ranges" and the
// address-translation windows come with the PCI core's bus records.
extern "C" int soc_pci_bridge_add(of_node *dev, int is_primary) {
    int len;
    const u32 *cell = (const u32 *)of_get_property(dev, "cell-index", &len);
    int index = cell && len >= 4 ? (int)of_read_cell(cell) : 0;
    if (!soc_pci_board_has(index))
        return 0;
    resource rsrc;
    if (of_address_to_resource(dev, 0, &rsrc)) {
        printk(KERN_WARNING "Can't get pci register base!");
        return -ENOMEM;
    }
    const u32 *bus_range = (const u32 *)of_get_property(dev, "bus-range", &len);
    if (!bus_range || len < 8) {
        printk(KERN_WARNING "Can't get bus-range for %s, assume bus 0\n", dev->full_name);
        bus_range = nullptr;
    }
    pcibios_controller *hose = pci_host_alloc(dev);
    if (!hose)
        return -ENOMEM;
    hose->first_busno = bus_range ? (int)of_read_cell(bus_range) : 0;
    hose->last_busno = bus_range ? (int)of_read_cell(bus_range + 1) : 0xff;
    indirect_cfg_setup(hose, rsrc.start, rsrc.start + 4, PCI_INDIRECT_BIG_ENDIAN);
    printk(KERN_INFO "Found FSL PCI host bridge at 0x%016llx. Firmware bus number: %d->%d\n",
           (unsigned long long)rsrc.start, hose->first_busno, hose->last_busno);
    (void)is_primary;
    return 0;
}
EXPORT_KSYM(soc_pci_bridge_add);
