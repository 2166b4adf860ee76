// Services of the CFI command-set drivers: reading a command set's extended
// query table, applying fixup tables by maker and device, and running a
// per-block operation over a range that may cross erase regions and chips.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/mtd/cfi.h>
#include <xumel/mtd/mtd.h>
#include <xumel/slab.h>

extern "C" void *cfi_read_pri(flash_map *map, u16 addr, u16 size, const char *name) {
    printk(" %s Extended Query Table at 0x%4.4X\n", name, addr);
    if (!addr)
        return nullptr;
    u8 *table = (u8 *)kmalloc(size, GFP_KERNEL);
    if (!table) {
        printk(KERN_ERR "Failed to allocate memory\n");
        return nullptr;
    }
    cfi_bank_info *cfi = map->chip_info;
    cfi_qry_mode_on(0, map, cfi);
    for (u16 i = 0; i < size; i++)
        table[i] = cfi_read_query(map, 0, addr + i, cfi);
    cfi_qry_mode_off(0, map, cfi);
    return table;
}
EXPORT_KSYM(cfi_read_pri);

extern "C" void cfi_fixup(mtd_device *mtd, const cfi_fixup_entry *table) {
    const cfi_bank_info *cfi = ((flash_map *)mtd->driver_priv)->chip_info;
    for (const cfi_fixup_entry *f = table; f->apply; f++)
        if ((f->maker == CFI_ANY_ID || f->maker == cfi->maker_id) &&
            (f->device == CFI_ANY_ID || f->device == cfi->device_id))
            f->apply(mtd, f->arg);
}
EXPORT_KSYM(cfi_fixup);

static bool block_aligned(u64 ofs, u32 block_size) {
    u32 rem;
    div_u64_rem(ofs, block_size, &rem);
    return !rem;
}

extern "C" int cfi_varsize_frob(mtd_device *mtd, cfi_block_op op, u64 ofs, u64 len, void *arg) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    cfi_bank_info *cfi = map->chip_info;
    if (ofs > mtd->size || len > mtd->size - ofs)
        return -EINVAL;
    const mtd_region_desc *r = mtd->region_table;
    int n = mtd->numeraseregions, i = 0;
    while (i < n && r[i].region_start <= ofs)
        i++;
    i--;
    if (i < 0 || !block_aligned(ofs, r[i].block_size))
        return -EINVAL;
    int first = i;
    while (i < n && r[i].region_start <= ofs + len)
        i++;
    i--;
    if (!block_aligned(ofs + len, r[i].block_size))
        return -EINVAL;

    int slot = (int)(ofs >> cfi->chip_span_log2);
    unsigned long adr = (unsigned long)(ofs - ((u64)slot << cfi->chip_span_log2));
    i = first;
    while (len) {
        u32 b = r[i].block_size;
        int ret = op(map, &cfi->chip_slots[slot], adr, b, arg);
        if (ret)
            return ret;
        adr += b;
        ofs += b;
        len -= min(len, (u64)b);
        if (ofs == r[i].region_start + (u64)b * r[i].block_count)
            i++;
        if (adr >> cfi->chip_span_log2) {
            adr = 0;
            if (++slot >= cfi->chip_count)
                break;
        }
    }
    return 0;
}
EXPORT_KSYM(cfi_varsize_frob);
