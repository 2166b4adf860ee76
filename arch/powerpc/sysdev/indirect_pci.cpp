// Configuration access through a host bridge's address and data register
// pair.
#include <asm/page.h>
#include <asm/pci-bridge.h>
#include <asm/pgtable.h>
#include <xumel/export.h>

// The operations that drive the register pair come with the PCI core's bus
// records; until then the bridge keeps its mapped registers and flags.
extern "C" void indirect_cfg_setup(pcibios_controller *hose, u64 cfg_addr, u64 cfg_data,
                                   u32 flags) {
    const u64 mask = ~(u64)(PAGE_SIZE - 1); // 36-bit addresses
    u64 base = cfg_addr & mask;
    u8 *mbase = (u8 *)ioremap(base, PAGE_SIZE);
    hose->cfg_addr = mbase ? (volatile u32 *)(mbase + (cfg_addr & ~mask)) : nullptr;
    if ((cfg_data & mask) != base)
        mbase = (u8 *)ioremap(cfg_data & mask, PAGE_SIZE);
    hose->cfg_data = mbase ? (volatile u8 *)(mbase + (cfg_data & ~mask)) : nullptr;
    hose->indirect_type = flags;
}
EXPORT_KSYM(indirect_cfg_setup);
