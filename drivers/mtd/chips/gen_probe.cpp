// The generic chip probe: how many chips of which width share the bus, how
// many chip sets follow each other in the window, and which command-set
// driver turns them into an MTD device.
#include <xumel/bitops.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/mtd/cfi.h>
#include <xumel/mtd/mtd.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// The first chip at offset 0: the geometries of the bus in order, from the
// most chips side by side down, each with its chip widths from the narrowest.
static bool gen_probe_first_chip(flash_map *map, const chip_probe_method *method,
                                 cfi_bank_info *cfi) {
    int bw = map->bank_width;
    for (int n = bw; n >= max(bw / 4, 1); n /= 2) {
        if (n != 1 && n != 2)
            continue;
        for (int w = bw / n; w <= 4; w *= 2) {
            cfi->interleave_count = n;
            cfi->chip_width = w;
            if (method->probe_at(map, 0, nullptr, cfi))
                return true;
        }
    }
    return false;
}

typedef mtd_device *(*cfi_cmdset_fn)(flash_map *map, int primary);

static mtd_device *gen_probe_pick_cmdset(flash_map *map, u16 id, int primary) {
    if (id == 0x0000 || id == 0xffff)
        return nullptr;
    if (id == 0x0001 || id == 0x0003 || id == 0x0200)
        return cfi_cmdset_0001(map, primary);
    char name[sizeof("cfi_cmdset_ffff")];
    snprintf(name, sizeof(name), "cfi_cmdset_%4.4X", id);
    void *fn = __symbol_get(name);
    if (!fn && !request_module("%s", name))
        fn = __symbol_get(name);
    if (fn) {
        mtd_device *mtd = ((cfi_cmdset_fn)fn)(map, primary);
        symbol_put_addr(fn);
        return mtd;
    }
    printk(KERN_NOTICE "Support for command set %04X not present\n", id);
    return nullptr;
}

extern "C" mtd_device *mtd_do_chip_probe(flash_map *map, const chip_probe_method *method) {
    cfi_bank_info probe;
    memset(&probe, 0, sizeof(probe));
    if (!gen_probe_first_chip(map, method, &probe))
        return nullptr;
    BUG_ON(probe.interleave_count != 1 && probe.interleave_count != 2);
    probe.chip_span_log2 = probe.query->dev_size_log2 + (probe.interleave_count == 2 ? 1 : 0);
    probe.chip_count = 1;

    unsigned long slots = map->map_size >> probe.chip_span_log2;
    if (!slots) {
        printk(KERN_WARNING "NOR chip too large to fit in mapping. Attempting to cope...\n");
        slots = 1;
    }
    unsigned long *chip_map =
        (unsigned long *)kzalloc(BITS_TO_LONGS(slots) * sizeof(long), GFP_KERNEL);
    if (!chip_map) {
        printk(KERN_WARNING "%s: kmalloc failed for CFI chip map\n", map->map_name);
        kfree(probe.query);
        return nullptr;
    }
    __set_bit(0, chip_map);
    for (unsigned long i = 1; i < slots; i++)
        method->probe_at(map, i << probe.chip_span_log2, chip_map, &probe);

    cfi_bank_info *cfi = (cfi_bank_info *)kzalloc(
        sizeof(*cfi) + probe.chip_count * sizeof(flash_chip), GFP_KERNEL);
    if (!cfi) {
        printk(KERN_WARNING "%s: kmalloc failed for CFI private structure\n", map->map_name);
        kfree(probe.query);
        kfree(chip_map);
        return nullptr;
    }
    memcpy(cfi, &probe, sizeof(*cfi));
    int slot = 0;
    for (unsigned long i = 0; i < slots && slot < cfi->chip_count; i++) {
        if (!test_bit(i, chip_map))
            continue;
        flash_chip *chip = &cfi->chip_slots[slot++];
        chip->base_offset = i << cfi->chip_span_log2;
        chip->cur_state = CHIP_READY;
        chip->saved_state = CHIP_READY;
        init_waitqueue_head(&chip->waiters);
        __raw_spin_lock_init(&chip->_spinlock, "&(&pchip->_spinlock)->rlock", nullptr);
        chip->lock_ptr = &chip->_spinlock;
    }
    kfree(chip_map);

    map->chip_info = cfi;
    mtd_device *mtd = gen_probe_pick_cmdset(map, cfi->query->primary_id, 1);
    if (!mtd)
        mtd = gen_probe_pick_cmdset(map, cfi->query->alt_id, 0);
    if (mtd) {
        if (mtd->size > map->map_size) {
            printk(KERN_WARNING "Reducing visibility of %ldKiB chip to %ldKiB\n",
                   (long)(mtd->size >> 10), (long)(map->map_size >> 10));
            mtd->size = map->map_size;
        }
        return mtd;
    }
    printk(KERN_WARNING "gen_probe: No supported Vendor Command Set found\n");
    // The command set may have replaced the record; the query copy is shared.
    kfree(map->chip_info->query);
    kfree(map->chip_info);
    map->chip_info = nullptr;
    return nullptr;
}
EXPORT_KSYM(mtd_do_chip_probe);
