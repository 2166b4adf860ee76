// The CFI probe method and the "cfi_probe" chip driver: query mode in and
// out, recognising a chip set and rejecting aliases of one already found,
// and reading the first chip's query table and identification.
#include <xumel/bitops.h>
#include <xumel/byteorder.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mtd/cfi.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

extern "C" int cfi_qry_present(flash_map *map, u32 base, cfi_bank_info *cfi) {
    u32 f = cfi_factor(cfi);
    return map_read(map, base + 0x10 * f) == cfi_cmd_word('Q', map, cfi) &&
           map_read(map, base + 0x11 * f) == cfi_cmd_word('R', map, cfi) &&
           map_read(map, base + 0x12 * f) == cfi_cmd_word('Y', map, cfi);
}
EXPORT_KSYM_GPL(cfi_qry_present);

extern "C" int cfi_qry_mode_on(u32 base, flash_map *map, cfi_bank_info *cfi) {
    cfi_send_cmd(0xf0, 0, base, map, cfi);
    cfi_send_cmd(0x98, 0x55, base, map, cfi);
    if (cfi_qry_present(map, base, cfi))
        return 1;
    // Some chips answer only after a reset to array mode...
    cfi_send_cmd(0xf0, 0, base, map, cfi);
    cfi_send_cmd(0xff, 0, base, map, cfi);
    cfi_send_cmd(0x98, 0x55, base, map, cfi);
    if (cfi_qry_present(map, base, cfi))
        return 1;
    // ... others only at 0x555.
    cfi_send_cmd(0xf0, 0, base, map, cfi);
    cfi_send_cmd(0x98, 0x555, base, map, cfi);
    return cfi_qry_present(map, base, cfi);
}
EXPORT_KSYM_GPL(cfi_qry_mode_on);

extern "C" void cfi_qry_mode_off(u32 base, flash_map *map, cfi_bank_info *cfi) {
    cfi_send_cmd(0xf0, 0, base, map, cfi);
    cfi_send_cmd(0xff, 0, base, map, cfi);
    // These ST parts need their reset twice.
    if (cfi->maker_id == 0x20 && (cfi->device_id == 0x227e || cfi->device_id == 0x7e))
        cfi_send_cmd(0xf0, 0, base, map, cfi);
}
EXPORT_KSYM_GPL(cfi_qry_mode_off);

static void cfi_print_found(flash_map *map, u32 base, const cfi_bank_info *cfi) {
    printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->map_name,
           cfi->interleave_count, cfi->chip_width * 8, base, map->bank_width * 8);
}

// The first chip's query table and identification, the chip in query mode.
static int cfi_read_query_table(flash_map *map, u32 base, cfi_bank_info *cfi) {
    int regions = cfi_read_query(map, base, 0x2c, cfi);
    if (!regions)
        return 0;
    u32 size = CFI_QUERY_FIXED + 4 * regions;
    cfi_query_table *q = (cfi_query_table *)kmalloc(size, GFP_KERNEL);
    if (!q) {
        printk(KERN_WARNING "%s: kmalloc failed for CFI ident structure\n", map->map_name);
        return 0;
    }
    memset(q, 0, CFI_QUERY_FIXED);
    cfi->query = q;
    cfi->probe_mode = 1;
    for (u32 i = 0; i < size; i++)
        ((u8 *)q)[i] = cfi_read_query(map, base, 0x10 + i, cfi);

    cfi_send_cmd(0xf0, 0, base, map, cfi);
    cfi_send_cmd(0xaa, 0x555, base, map, cfi);
    cfi_send_cmd(0x55, 0x2aa, base, map, cfi);
    cfi_send_cmd(0x90, 0x555, base, map, cfi);
    cfi->maker_id = cfi_read_query16(map, base, 0, cfi);
    cfi->device_id = cfi_read_query16(map, base, 1, cfi);
    if (cfi->maker_id == 0x0001 && (cfi->device_id & 0xff) == 0x7e)
        cfi->device_id = cfi_read_query(map, base, 0x0e, cfi) << 8 |
                         cfi_read_query(map, base, 0x0f, cfi);
    cfi_qry_mode_off(base, map, cfi);

    q->primary_id = le16_to_cpu(q->primary_id);
    q->primary_ext_addr = le16_to_cpu(q->primary_ext_addr);
    q->alt_id = le16_to_cpu(q->alt_id);
    q->alt_ext_addr = le16_to_cpu(q->alt_ext_addr);
    q->interface_desc = le16_to_cpu(q->interface_desc);
    q->max_buf_log2 = le16_to_cpu(q->max_buf_log2);
    for (int i = 0; i < regions; i++)
        q->region_info[i] = le32_to_cpu(q->region_info[i]);
    cfi_print_found(map, base, cfi);
    return 1;
}

extern "C" int cfi_probe_at(flash_map *map, u32 base, unsigned long *chip_map,
                            cfi_bank_info *cfi) {
    if (base >= map->map_size) {
        printk(KERN_NOTICE "Probe at base[0x00](0x%08lx) past the end of the map(0x%08lx)\n",
               (unsigned long)base, (unsigned long)map->map_size - 1);
        return 0;
    }
    if (base + 0xff >= map->map_size) {
        printk(KERN_NOTICE "Probe at base[0x55](0x%08lx) past the end of the map(0x%08lx)\n",
               (unsigned long)base + 0x55, (unsigned long)map->map_size - 1);
        return 0;
    }
    if (!cfi_qry_mode_on(base, map, cfi))
        return 0;
    if (!cfi->chip_count)
        return cfi_read_query_table(map, base, cfi);

    // An earlier chip that answers the query sent here may be this one.
    for (u32 i = 0; i < base >> cfi->chip_span_log2; i++) {
        if (!test_bit(i, chip_map))
            continue;
        u32 start = i << cfi->chip_span_log2;
        if (!cfi_qry_present(map, start, cfi))
            continue;
        cfi_qry_mode_off(start, map, cfi);
        bool alias = !cfi_qry_present(map, start, cfi);
        if (!alias) {
            // The earlier chip holds the signature as data: compare the two in array mode.
            cfi_qry_mode_off(base, map, cfi);
            alias = cfi_qry_present(map, base, cfi);
        }
        if (alias) {
            printk(KERN_DEBUG "%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->map_name,
                   base, (unsigned long)start);
            return 0;
        }
    }
    __set_bit(base >> cfi->chip_span_log2, chip_map);
    cfi->chip_count++;
    cfi_qry_mode_off(base, map, cfi);
    cfi_print_found(map, base, cfi);
    return 1;
}
EXPORT_KSYM_GPL(cfi_probe_at);

extern "C" {
const chip_probe_method cfi_chip_probe = {
    .method_name = "CFI",
    .probe_at = cfi_probe_at,
};
}

extern "C" mtd_device *cfi_probe_map(flash_map *map) {
    return mtd_do_chip_probe(map, &cfi_chip_probe);
}
EXPORT_KSYM_GPL(cfi_probe_map);

static chip_driver_entry cfi_chipdrv = {
    .probe_map = cfi_probe_map,
    .driver_name = "cfi_probe",
};

static int cfi_probe_init(void) {
    register_mtd_chip_driver(&cfi_chipdrv);
    return 0;
}
device_initcall_sync(cfi_probe_init);

extern "C" void cfi_probe_exit(void) { unregister_mtd_chip_driver(&cfi_chipdrv); }
