// The platform hook record. A machine description has this layout and is
// copied whole into ppc_md when its probe accepts the board; an empty slot
// is skipped by its caller.
#pragma once

#include <xumel/types.h>

// Names alone are enough here, since the hooks take these records only by pointer; code that looks
// inside one needs its full definition.
struct seq_file;
struct pci_dev;
struct pci_bus;
struct pcibios_controller;
struct rtc_calendar_time;
struct exception_frame;
struct kimage;
struct resource;
struct msi_desc;

// The number after each slot is its index in 4-byte words, so index times 4 is the byte offset:
// set_dabr at 46 lies at byte 184. Initialise by member name, and leave a hook null when the board
// has nothing to do there.
struct machdep_calls {
    // Copying the record copies this pointer and not the text, so the string has to live as long
    // as ppc_md is used.
    const char *name;                                              // 0
    void (*pci_dma_dev_setup)(pci_dev *dev);                       // 1
    void (*pci_dma_bus_setup)(pci_bus *bus);                       // 2
    // Runs while ppc_md does not yet hold this description, as the copy follows acceptance; a
    // probe cannot count on reaching its own board's hooks through ppc_md.
    int (*probe)(void);                                            // 3
    void (*setup_arch)(void);                                      // 4
    void (*init_early)(void);                                      // 5
    void (*show_cpuinfo)(seq_file *m);                             // 6
    void (*show_percpuinfo)(seq_file *m, int i);                   // 7
    void (*init_IRQ)(void);                                        // 8
    unsigned int (*get_irq)(void);                                 // 9
    // Holds its word so that later slots keep their offsets: without it pcibios_fixup would move
    // from byte 44 to byte 40.
    void *reserved10;                                              // 10
    void (*pcibios_fixup)(void);                                   // 11
    int (*pci_probe_mode)(pci_bus *bus);                           // 12
    void (*pci_irq_fixup)(pci_dev *dev);                           // 13
    void *reserved14;                                              // 14
    int (*msi_check_device)(pci_dev *dev, int nvec, int type);     // 15
    int (*setup_msi_irqs)(pci_dev *dev, int nvec, int type);       // 16
    // Gets no vector count, unlike the setup hook, so the implementation must learn from the
    // device what there is to release.
    void (*teardown_msi_irqs)(pci_dev *dev);                       // 17
    void (*restart)(char *cmd);                                    // 18
    void (*power_off)(void);                                       // 19
    void (*halt)(void);                                            // 20
    void (*panic)(char *str);                                      // 21
    void (*cpu_die)(void);                                         // 22
    long (*time_init)(void);                                       // 23
    int (*set_rtc_time)(rtc_calendar_time *tm);                           // 24
    // Returns nothing, so a failed read cannot be reported through the result as set_rtc_time can
    // do.
    void (*get_rtc_time)(rtc_calendar_time *tm);                          // 25
    unsigned long (*get_boot_time)(void);                          // 26
    void *reserved27;                                              // 27
    void *reserved28;                                              // 28
    void (*calibrate_decr)(void);                                  // 29
    // code is 16 bits wide: a caller passing 0x12345 delivers 0x2345.
    void (*progress)(const char *text, unsigned short code);       // 30
    void *reserved31;                                              // 31
    // Every value of the returned byte can be data, which leaves no room for an error code.
    unsigned char (*nvram_read_val)(int addr);                     // 32
    void (*nvram_write_val)(int addr, unsigned char val);          // 33
    void *reserved34;                                              // 34
    void *reserved35;                                              // 35
    long (*nvram_size)(void);                                      // 36
    void (*nvram_sync)(void);                                      // 37
    void *reserved38;                                              // 38
    int (*machine_check_exception)(exception_frame *frame);        // 39
    void *reserved40;                                              // 40
    void *reserved41;                                              // 41
    int (*phys_mem_access_prot)(unsigned long pfn, unsigned long size); // 42
    void (*idle_loop)(void);                                       // 43
    void (*power_save)(void);                                      // 44
    void (*enable_pmcs)(void);                                     // 45
    int (*set_dabr)(unsigned long dabr);                           // 46
    void (*init)(void);                                            // 47
    void *reserved48;                                              // 48
    void (*pcibios_after_init)(void);                              // 49
    // Takes bus and devfn numbers instead of a pci_dev, so it can be asked before such a record
    // exists. devfn packs the device above three function bits: device 3, function 1 is 0x19.
    int (*pci_exclude_device)(pcibios_controller *hose, unsigned char bus, unsigned char devfn); // 50
    void (*pcibios_fixup_resources)(pci_dev *dev);                 // 51
    void (*pcibios_fixup_bus)(pci_bus *bus);                       // 52
    int (*pcibios_enable_device_hook)(pci_dev *dev);               // 53
    void (*machine_shutdown)(void);                                // 54
    void (*machine_crash_shutdown)(exception_frame *frame);        // 55
    int (*machine_kexec_prepare)(kimage *image);                   // 56
    void (*machine_kexec_cleanup)(kimage *image);                  // 57
    void (*machine_kexec)(kimage *image);                          // 58
    void (*cpu_hook)(void);                                        // 59
};
// 60 words make 240 bytes, which is also the step from one description to the next in the section.
// The check catches an added or dropped slot, but not two slots swapped.
static_assert(sizeof(machdep_calls) == 60 * 4);

extern "C" {
// This is a copy: changing a hook here leaves the description at machine_id as it was, and the
// reverse.
extern machdep_calls ppc_md;
// The machine description whose probe accepted the board.
extern machdep_calls *machine_id;
// The descriptions, in link order.
extern machdep_calls __machine_desc_start[], __machine_desc_end[];
}

// Machine descriptions sit one after another in their own section.
#define define_machine(name)                                                    \
    extern "C" machdep_calls mach_##name;                                       \
    __attribute__((section(".machine.desc"), used, aligned(4))) machdep_calls mach_##name

extern "C" {
// The compiler may drop whatever follows a call to these three, so none may return, even when a
// hook such as restart is empty or comes back.
__attribute__((noreturn)) void machine_restart_and_spin(char *cmd);
__attribute__((noreturn)) void machine_power_off(void);
__attribute__((noreturn)) void machine_halt_and_spin(void);
}
