// PCI host bridges: the host-bridge records and the list of all bridges,
// numbered in the order they are made.
#include <asm/pci-bridge.h>
#include <asm/setup.h>
#include <xumel/bootmem.h>
#include <xumel/export.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include "../lib/alloc_internal.h"

static LIST_HEAD(hose_list);
static DEFINE_SPINLOCK(hose_spinlock);
static int global_phb_number;

extern "C" pcibios_controller *pci_host_alloc(of_node *dev) {
    bool dynamic = mem_phase_now() >= mem_phase_slab;
    pcibios_controller *phb = (pcibios_controller *)zalloc_maybe_early(sizeof(*phb), GFP_KERNEL);
    if (!phb)
        return nullptr;
    {
        irq_spin_guard g(&hose_spinlock);
        phb->global_number = global_phb_number++;
        list_add_tail(&phb->list_node, &hose_list);
    }
    phb->dn = dev;
    phb->is_dynamic = dynamic;
    return phb;
}
EXPORT_KSYM(pci_host_alloc);

extern "C" void pci_host_free(pcibios_controller *phb) {
    {
        irq_spin_guard g(&hose_spinlock);
        list_del(&phb->list_node);
    }
    if (phb->is_dynamic)
        kfree(phb);
}
EXPORT_KSYM(pci_host_free);
