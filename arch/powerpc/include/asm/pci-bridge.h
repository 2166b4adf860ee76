// PCI host bridges: the host-bridge record and the list of all bridges
// (arch/powerpc/kernel/pci-common.cpp), indirect configuration access
// (arch/powerpc/sysdev/indirect_pci.cpp) and the SoC's bridges
// (arch/powerpc/sysdev/fsl_pci.cpp).
#pragma once

#include <xumel/ioport.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct of_node;
struct pci_bus;
struct device;
struct pci_config_ops;

// Indirect-access flags.
enum : u32 {
    PCI_INDIRECT_TYPE1 = 0x1,         // type-1 cycles for buses other than the first
    PCI_INDIRECT_EXT_REG = 0x2,       // offset bits 8-11 go to address bits 24-27
    PCI_INDIRECT_SURPRESS_PRIMARY = 0x4,
    PCI_INDIRECT_NO_PCIE_LINK = 0x8,  // only device 0 of the first bus answers
    PCI_INDIRECT_BIG_ENDIAN = 0x10,   // the address register is big-endian
    PCI_INDIRECT_BROKEN_MRM = 0x20,   // cache-line-size writes write 0
    PCI_INDIRECT_HT = 0x40,           // the HyperTransport bridge's address format
    PCI_INDIRECT_SUBTYPE4 = 0x80,
};

struct pcibios_controller {
    pci_bus *bus;
    int is_dynamic; // allocated after start-up: freed on removal
    of_node *dn;
    list_head list_node;
    device *parent;
    int first_busno;
    int last_busno;
    int self_busno;
    void *io_base_virt;
    void *io_base_alloc;
    u64 io_base_phys;
    u64 pci_mem_offset;
    u64 isa_mem_phys;
    u64 isa_mem_size;
    const pci_config_ops *ops;
    volatile u32 *cfg_addr;
    volatile u8 *cfg_data;
    u32 indirect_type;
    resource io_resource;
    resource mem_resources[3];
    int global_number;
    u64 dma_window_base_cur;
    u64 dma_window_size;
};

extern "C" {
// A zeroed record, numbered and on the host list; null without memory.
pcibios_controller *pci_host_alloc(of_node *dev);
void pci_host_free(pcibios_controller *hose);
// Maps the configuration address and data registers and installs the
// indirect operations.
void indirect_cfg_setup(pcibios_controller *hose, u64 cfg_addr, u64 cfg_data, u32 flags);
// A SoC PCI or PCI Express controller node becomes a host bridge; 0 or -ENOMEM.
int soc_pci_bridge_add(of_node *dev, int is_primary);
}
