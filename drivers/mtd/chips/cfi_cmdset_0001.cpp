// The Intel/Sharp command set (CFI ids 0x0001, 0x0003, 0x0200), set-up: the
// MTD device of a probed map, the extended query table with its fixups,
// the operation times, the erase regions, hardware partitions, and the
// reset to array mode at reboot and tear-down.
#include <xumel/bitops.h>
#include <xumel/byteorder.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/reboot.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "cfi_intel_internal.h"

// Both helpers follow map->chip_info afresh on each call, since cfi_intelext_partition_fixup
// replaces that structure. The extended table exists only after cfi_cmdset_0001 has stored it, so
// the fixups that use it are listed for CFI mode alone.
static cfi_pri_intelext *intel_ext(mtd_device *mtd) {
    return (cfi_pri_intelext *)((flash_map *)mtd->driver_priv)->chip_info->ext_query;
}
static cfi_query_table *intel_query(mtd_device *mtd) {
    return ((flash_map *)mtd->driver_priv)->chip_info->query;
}

// Fixups.

static void fixup_atmel_query(mtd_device *mtd, void *arg) {
    cfi_pri_intelext *ext = intel_ext(mtd);
    // Atmel keeps one features byte where the feature word starts.
    u8 features = (u8)ext->feature;
    // Clears everything from the feature word at offset 5 up to offset 19, so the features byte
    // has to be read before this.
    memset((u8 *)ext + 5, 0, 19 - 5);
    printk(KERN_ERR "atmel Features: %02x\n", features);
    static const struct {
        u8 from, to;
    } bits[] = { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 9 }, { 5, 7 }, { 6, 4 }, { 7, 6 } };
    // Each set bit moves to its place in the feature word; bit 4 has no counterpart and is
    // dropped. The byte 0x28 has bits 3 and 5 set, which become bits 9 and 7, or 0x280.
    for (const auto &b : bits)
        if (features & (1u << b.from))
            ext->feature |= 1u << b.to;
    // With a zero typical time fixup_buffer_write, which comes later in the table, leaves the
    // word-write method in place.
    intel_query(mtd)->buf_write_typ = 0;
    intel_query(mtd)->buf_write_max = 0;
}

static void fixup_no_erase_suspend_on_write(mtd_device *mtd, void *arg) {
    printk(KERN_WARNING "cfi_cmdset_0001: Suspend erase on write disabled.\n");
    intel_ext(mtd)->suspend_cmd &= ~1;
}

static void fixup_drop_write_suspend(mtd_device *mtd, void *arg) {
    cfi_pri_intelext *ext = intel_ext(mtd);
    // Clearing the feature bit is enough to switch the ability off for code that tests the feature
    // word.
    if (ext && (ext->feature & INTELEXT_PROGRAM_SUSPEND)) {
        ext->feature &= ~INTELEXT_PROGRAM_SUSPEND;
        printk(KERN_WARNING "cfi_cmdset_0001: write suspend disabled\n");
    }
}

static void fixup_buffer_write(mtd_device *mtd, void *arg) {
    // A typical time of zero means the chip offers no buffer write, and then the word-wise method
    // set in cfi_cmdset_0001 stays.
    if (intel_query(mtd)->buf_write_typ) {
        printk(KERN_INFO "Using buffer write method\n");
        mtd->write_bytes = intel_write_via_buffer;
        mtd->write_vector = intel_writev;
    }
}

static void fixup_st_no_buffer_timeouts(mtd_device *mtd, void *arg) {
    intel_query(mtd)->buf_write_typ = 0;
    intel_query(mtd)->buf_write_max = 0;
}

static void fixup_st_region1(mtd_device *mtd, void *arg) {
    // The low half of a region word is the number of blocks minus one, so 0x3e stands for 63
    // blocks; the block size in the high half is kept. intel_setup_regions reads the corrected
    // word when it adds up the regions.
    u32 *info = &intel_query(mtd)->region_info[1];
    *info = (*info & 0xffff0000) | 0x3e;
}

static void fixup_powerup_locked(mtd_device *mtd, void *arg) {
    if (intel_ext(mtd)->feature & INTELEXT_INSTANT_LOCK) {
        printk(KERN_INFO "Using auto-unlock on power-up/resume\n");
        mtd->flags |= MTD_FLAG_LOCKED_AT_POWERUP;
    }
}

// Replaces the lock methods that cfi_cmdset_0001 has already filled in, so the defaults must be
// set before the fixups run.
static void fixup_fwh_locking(mtd_device *mtd, void *arg) {
    printk(KERN_NOTICE "using fwh lock/unlock method\n");
    mtd->lock_range = fwh_lock_range;
    mtd->unlock_range = fwh_unlock_range;
}

static void fixup_direct_point(mtd_device *mtd, void *arg) {
    if (!mtd->point) {
        mtd->point = intel_point;
        mtd->unpoint = intel_unpoint;
    }
}

// The order matters: the entry for 0x001f comes first because the general ones below test the
// feature word and buffer times that it rewrites. CFI_ANY_ID matches any id, and the entry without
// a function ends the table.
static const cfi_fixup_entry intel_cfi_fixups[] = {
    { 0x001f, CFI_ANY_ID, fixup_atmel_query, nullptr },
    { CFI_ANY_ID, CFI_ANY_ID, fixup_no_erase_suspend_on_write, nullptr },
    { CFI_ANY_ID, CFI_ANY_ID, fixup_drop_write_suspend, nullptr },
    { CFI_ANY_ID, CFI_ANY_ID, fixup_buffer_write, nullptr },
    { 0x0020, 0x00ba, fixup_st_no_buffer_timeouts, nullptr },
    { 0x0020, 0x00bb, fixup_st_region1, nullptr },
    { 0x0089, CFI_ANY_ID, fixup_powerup_locked, nullptr },
    { 0, 0, nullptr, nullptr },
};

// Used when the chip was not probed in CFI mode. There is no extended table then, so these fixups
// must not touch it.
static const cfi_fixup_entry intel_jedec_fixups[] = {
    { 0x0089, 0x00ad, fixup_fwh_locking, nullptr },
    { 0x0089, 0x00ac, fixup_fwh_locking, nullptr },
    { 0x0020, 0x002f, fixup_fwh_locking, nullptr },
    { 0x0020, 0x0080, fixup_fwh_locking, nullptr },
    { 0x0020, 0x0081, fixup_fwh_locking, nullptr },
    { 0, 0, nullptr, nullptr },
};

// Applied last and in both modes.
static const cfi_fixup_entry intel_general_fixups[] = {
    { CFI_ANY_ID, CFI_ANY_ID, fixup_direct_point, nullptr },
    { 0, 0, nullptr, nullptr },
};

// The extended query table.

#define INTELEXT_PROT_RECORD 10
// A region record already holds its first block type; only further types add an
// INTELEXT_BLOCK_RECORD each.
#define INTELEXT_REGION_RECORD 14
#define INTELEXT_BLOCK_RECORD 8
#define INTELEXT_PROG_RECORD 6
// Upper limit for the whole table. The lengths inside it come from the chip, so without a limit
// they would decide how much is allocated.
#define INTELEXT_MAX_SIZE 4096

// Measures the variable part behind the fixed header, whose avail bytes are present in ext->extra.
// need is always the offset reached so far, and it is compared with avail before a length byte is
// read. On false, l->need is what the next step requires, which may be less than the whole table;
// the caller reads again with that much and walks anew.
bool intelext_walk(cfi_pri_intelext *ext, u32 avail, intelext_layout *l, bool convert) {
    u32 need = 0;
    l->parts = 0;
    l->prog_ofs = -1;
    // The fixed header contains the first protection field, so only the others take space here.
    if (ext->num_prot_fields > 1)
        need += (ext->num_prot_fields - 1) * INTELEXT_PROT_RECORD;
    // Versions are ASCII digits and each one adds to the layout of the one before, hence the
    // comparisons with >= and their order.
    if (ext->minor >= '1') {
        // Burst-read information: a byte, then the count of bytes that follow.
        need += 2;
        if (need > avail)
            goto more;
        // The count is the last byte covered so far. The bytes it announces are not checked at
        // once; the next comparison, or the final one, includes them.
        need += ext->extra[need - 1];
    }
    if (ext->minor >= '3') {
        need += 1;
        if (need > avail)
            goto more;
        u32 regions = ext->extra[need - 1];
        if (ext->minor >= '4')
            need += 2; // the size of the region information
        for (u32 i = 0; i < regions; i++) {
            u8 *rec = &ext->extra[need];
            // The record is added and checked before any of its bytes are read.
            need += INTELEXT_REGION_RECORD;
            if (need > avail)
                goto more;
            u16 parts = rec[0] | rec[1] << 8;
            if (convert) {
                // Converted in place, as the other multi-byte fields are.
                u16 cpu = le16_to_cpu(parts);
                memcpy(rec, &cpu, 2);
            }
            // Each region states how many identical partitions it has, so the sum is the number of
            // partitions of the chip.
            l->parts += parts;
            u8 types = rec[5];
            if (types > 1)
                need += (types - 1) * INTELEXT_BLOCK_RECORD;
        }
    }
    if (ext->minor >= '4') {
        // The programming-region record follows directly. For minor '4' with one protection field,
        // 3 burst bytes and one region of two block types, the offset is 2 + 3 + 1 + 2 + 14 + 8 =
        // 30, and need ends at 36.
        l->prog_ofs = (int)need;
        need += INTELEXT_PROG_RECORD;
    }
    l->need = need;
    return need <= avail;
more:
    l->need = need;
    return false;
}

// Starts with the fixed header and reads again with a larger size until the walk fits. A failed
// walk needs more than was available, so the size grows each time and the loop ends by success or
// at INTELEXT_MAX_SIZE. The caller owns the returned table.
static cfi_pri_intelext *read_pri_intelext(flash_map *map, u16 addr) {
    cfi_bank_info *cfi = map->chip_info;
    u32 size = sizeof(cfi_pri_intelext);
    for (;;) {
        cfi_pri_intelext *ext = (cfi_pri_intelext *)cfi_read_pri(map, addr, size, "Intel/Sharp");
        if (!ext)
            return nullptr;
        // This chip's table is handled as version 1.1, so the walk expects no region information.
        // It has to be repeated on each pass, because each pass reads a fresh copy.
        if (cfi->maker_id == 0x0089 && cfi->device_id == 0x881c && ext->minor == '3')
            ext->minor = '1';
        // Accepts versions 1.0 to 1.5; the walk knows no other layouts.
        if (ext->major != '1' || ext->minor < '0' || ext->minor > '5') {
            printk(KERN_ERR "  Unknown Intel/Sharp Extended Query version %c.%c.\n", ext->major,
                   ext->minor);
            kfree(ext);
            return nullptr;
        }
        ext->feature = le32_to_cpu(ext->feature);
        ext->blk_status_mask = le16_to_cpu(ext->blk_status_mask);
        ext->prot_reg_addr = le16_to_cpu(ext->prot_reg_addr);
        intelext_layout l;
        if (intelext_walk(ext, size - sizeof(*ext), &l, true))
            return ext;
        // The short copy is dropped whole, conversions included, and the next pass starts from the
        // chip's bytes again.
        kfree(ext);
        size = sizeof(*ext) + l.need;
        if (size > INTELEXT_MAX_SIZE) {
            printk(KERN_ERR "%s: cfi_pri_intelext is too fat\n", "read_pri_intelext");
            return nullptr;
        }
    }
}

// Operation times from the query table.
static void intel_chip_times(flash_chip *chip, const cfi_query_table *q) {
    // The table gives times as powers of two: 7 means 128 microseconds. Zero means no value is
    // given, and a fixed default is used.
    chip->word_write_us = q && q->word_write_typ ? 1u << q->word_write_typ : 50000;
    if (q && q->buf_write_typ)
        chip->buffer_write_us = 1u << q->buf_write_typ;
    // Erase exponents count milliseconds, hence the factor 1000: 10 gives 1,024,000 microseconds.
    chip->erase_us = q && q->block_erase_typ ? 1000u << q->block_erase_typ : 2000000;
    // The maximum is stored as a power-of-two multiple of the typical time, so the exponents add
    // up: typical 7 and maximum 4 give 1 << 11, or 2048 microseconds. Without both values the
    // default applies.
    chip->word_write_max_us = q && q->word_write_typ && q->word_write_max
                                  ? 1u << (q->word_write_typ + q->word_write_max)
                                  : 400000;
    // Buffer times have no default; without table values the fields keep what they had.
    if (q && q->buf_write_typ && q->buf_write_max)
        chip->buffer_write_max_us = 1u << (q->buf_write_typ + q->buf_write_max);
    chip->erase_max_us = q && q->block_erase_typ && q->block_erase_max
                             ? 1000u << (q->block_erase_typ + q->block_erase_max)
                             : 16000000;
    chip->point_refs = 0;
    init_waitqueue_head(&chip->waiters);
}

// Can be called on a half-built table, whose unset lock_bits are null, and a second time, since
// the pointer is cleared. cfi_cmdset_0001 relies on both when set-up fails.
static void intel_free_regions(mtd_device *mtd) {
    if (!mtd->region_table)
        return;
    for (int i = 0; i < mtd->numeraseregions; i++)
        kfree(mtd->region_table[i].lock_bits);
    kfree(mtd->region_table);
    mtd->region_table = nullptr;
    mtd->numeraseregions = 0;
}

static int intel_setup_regions(mtd_device *mtd, flash_map *map) {
    cfi_bank_info *cfi = map->chip_info;
    const cfi_query_table *q = cfi->query;
    // Size of one set of interleaved chips. The widening comes before the shift so that large
    // sizes do not overflow.
    u64 devsize = (u64)cfi->interleave_count << q->dev_size_log2;
    int r = q->num_regions;
    mtd->size = devsize * cfi->chip_count;
    mtd->numeraseregions = cfi->chip_count * r;
    // The zeroed table lets intel_free_regions run when a later lock_bits allocation fails.
    mtd->region_table =
        (mtd_region_desc *)kzalloc(mtd->numeraseregions * sizeof(mtd_region_desc), GFP_KERNEL);
    if (!mtd->region_table) {
        printk(KERN_ERR "Failed to allocate memory for MTD erase region info\n");
        mtd->numeraseregions = 0;
        return -ENOMEM;
    }
    u64 offset = 0;
    for (int i = 0; i < r; i++) {
        u32 x = q->region_info[i];
        // The high half of the word is the block size in units of 256 bytes. Shifting by 8 gives
        // bytes, and the mask removes what is left of the block count. The word 0x0200007e gives
        // 0x20000 bytes, 128 KiB, and 127 blocks; the size is then multiplied by the interleave.
        u32 block_size = ((x >> 8) & ~0xffu) * cfi->interleave_count;
        u32 blocks = (x & 0xffff) + 1;
        // With mixed block sizes the device reports the largest one.
        mtd->erasesize = max(mtd->erasesize, block_size);
        for (int j = 0; j < cfi->chip_count; j++) {
            // All regions of one chip set stand together, so the table is in address order. With 3
            // regions per set, region 0 of the second set has index 3.
            mtd_region_desc *d = &mtd->region_table[j * r + i];
            d->region_start = j * devsize + offset;
            d->block_size = block_size;
            d->block_count = blocks;
            d->lock_bits =
                (unsigned long *)kzalloc(BITS_TO_LONGS(blocks) * sizeof(long), GFP_KERNEL);
            if (!d->lock_bits) {
                intel_free_regions(mtd);
                return -ENOMEM;
            }
        }
        offset += (u64)block_size * blocks;
    }
    // The regions must fill the chip set exactly; otherwise block addresses worked out from them
    // would be wrong, so the device is refused.
    if (offset != devsize) {
        printk(KERN_WARNING "Sum of regions (%lx) != total size of set of interleaved chips (%lx)\n",
               (unsigned long)offset, (unsigned long)devsize);
        intel_free_regions(mtd);
        return -EINVAL;
    }
    for (int i = 0; i < mtd->numeraseregions; i++)
        printk(KERN_DEBUG "erase region %d: offset=0x%llx,size=0x%x,blocks=%d\n", i,
               (unsigned long long)mtd->region_table[i].region_start,
               mtd->region_table[i].block_size, mtd->region_table[i].block_count);
    return 0;
}

// Chips that run operations in one partition while another reads are cut
// into slots of one partition each, sharing their chip's engines.
static int cfi_intelext_partition_fixup(mtd_device *mtd, flash_map *map) {
    cfi_bank_info *cfi = map->chip_info;
    cfi_pri_intelext *ext = (cfi_pri_intelext *)cfi->ext_query;
    // Chips without a suitable table or the simultaneous-operation feature keep one slot per chip,
    // which is a success.
    if (!ext || ext->major != '1' || ext->minor < '3' || !(ext->feature & INTELEXT_SIMULTANEOUS))
        return 0;
    intelext_layout l;
    // read_pri_intelext has already fetched the table whole, so the limit given here is just its
    // size cap.
    intelext_walk(ext, INTELEXT_MAX_SIZE, &l, false);
    u32 parts = l.parts ? l.parts : 1;
    if (l.prog_ofs >= 0) {
        const u8 *prog = &ext->extra[l.prog_ofs];
        // The first byte is an exponent: 9 with two interleaved chips gives a write size of 1024
        // bytes. Such regions are written as units, so the device stops offering the rewriting of
        // single bits.
        mtd->writesize = cfi->interleave_count << prog[0];
        mtd->flags &= ~MTD_FLAG_BIT_WRITABLE;
        printk(KERN_DEBUG "%s: program region size/ctrl_valid/ctrl_inval = %d/%d/%d\n",
               map->map_name, mtd->writesize, cfi->interleave_count * prog[2],
               cfi->interleave_count * prog[4]);
    }
    // Partitions are taken as equal in size.
    u32 span = cfi->chip_span_log2 - __ffs(parts);
    // The span is the chip's shift less the log2 of the partitions: shift 25 with 16 partitions
    // gives 21, or 2 MiB. A partition smaller than the largest erase block would cut a block in
    // two, so that is refused.
    if ((1ull << span) < mtd->erasesize) {
        printk(KERN_ERR "%s: bad number of hw partitions (%d)\n", "cfi_intelext_partition_fixup",
               parts);
        return -EINVAL;
    }
    int slots = cfi->chip_count * parts;
    cfi_bank_info *split =
        (cfi_bank_info *)kzalloc(sizeof(*split) + slots * sizeof(flash_chip), GFP_KERNEL);
    flash_chip_shared *shared =
        (flash_chip_shared *)kzalloc(cfi->chip_count * sizeof(*shared), GFP_KERNEL);
    // Both allocations are made before anything is changed, so a failure leaves the old chip_info
    // in use.
    if (!split || !shared) {
        kfree(split);
        kfree(shared);
        return -ENOMEM;
    }
    // Copies the part before the slots; these are filled one by one below. The query and
    // extended-table pointers move over with it, so later only the old structure itself is freed.
    memcpy(split, cfi, sizeof(*split));
    split->chip_count = slots;
    split->chip_span_log2 = span;
    flash_chip *chip = split->chip_slots;
    for (int i = 0; i < cfi->chip_count; i++) {
        spin_lock_init(&shared[i].lock);
        for (u32 j = 0; j < parts; j++, chip++) {
            // The copy brings along the operation times, so intel_chip_times must have run on the
            // original slots.
            memcpy(chip, &cfi->chip_slots[i], sizeof(*chip));
            // Partition 3 with a span of 21 starts 0x600000 above its chip's base.
            chip->base_offset += j << span;
            chip->shared = &shared[i];
            // The wait queue, the lock and the lock pointer must be made anew: the copied ones
            // refer to the old slot, which is freed below. Partitions of one chip thus have
            // separate locks and meet only in their shared record.
            init_waitqueue_head(&chip->waiters);
            __raw_spin_lock_init(&chip->_spinlock, "&(&chip->_spinlock)->rlock", nullptr);
            chip->lock_ptr = &chip->_spinlock;
        }
    }
    printk(KERN_DEBUG "%s: %d set(s) of %d interleaved chips --> %d partitions of %d KiB\n",
           map->map_name, cfi->chip_count, cfi->interleave_count, slots, 1 << (span - 10));
    // From here on a cfi pointer taken earlier is stale, and callers have to go through
    // map->chip_info again.
    map->chip_info = split;
    kfree(cfi);
    return 0;
}

static int intel_reboot_hook(notifier_entry *nb, unsigned long event, void *data) {
    intel_reset_to_array(container_of(nb, mtd_device, reboot_hook));
    return NOTIFY_DONE;
}

static chip_driver_entry intel_chip_driver = {
    .release_mtd = intel_destroy,
    .driver_name = "cfi_cmdset_0001",
};

// Builds the device in a fixed order: default methods, extended table, fixups that may replace
// methods or edit the tables, times, regions, partitions. Returns null on failure, with the map's
// chip_info and query table left to the caller.
extern "C" mtd_device *cfi_cmdset_0001(flash_map *map, int primary) {
    cfi_bank_info *cfi = map->chip_info;
    mtd_device *mtd = (mtd_device *)kzalloc(sizeof(*mtd), GFP_KERNEL);
    if (!mtd) {
        printk(KERN_ERR "Failed to allocate memory for MTD device\n");
        return nullptr;
    }
    mtd->driver_priv = map;
    mtd->type = MTD_TYPE_NOR;
    mtd->erase_blocks = intel_erase;
    mtd->read = intel_read;
    mtd->write_bytes = intel_write_words;
    mtd->sync_all = intel_sync;
    mtd->lock_range = intel_lock_range;
    mtd->unlock_range = intel_unlock_range;
    mtd->power_suspend = intel_suspend;
    mtd->power_resume = intel_resume;
    mtd->flags = MTD_FLAG_WRITABLE | MTD_FLAG_BIT_WRITABLE;
    mtd->name = map->map_name;
    mtd->writesize = 1;
    mtd->reboot_hook.notifier_call = intel_reboot_hook;

    if (cfi->probe_mode == 1) {
        u16 addr = primary ? cfi->query->primary_ext_addr : cfi->query->alt_ext_addr;
        cfi_pri_intelext *ext = read_pri_intelext(map, addr);
        if (!ext) {
            kfree(mtd);
            return nullptr;
        }
        // Must be stored before the fixups run, because they reach the table through the map.
        cfi->ext_query = ext;
        cfi_fixup(mtd, intel_cfi_fixups);
        if (ext->suspend_cmd & 1)
            printk(KERN_NOTICE "cfi_cmdset_0001: Erase suspend on write enabled\n");
    } else {
        cfi_fixup(mtd, intel_jedec_fixups);
    }
    cfi_fixup(mtd, intel_general_fixups);

    // Comes after the fixups, which may have cleared query times, and before the partition split,
    // which copies the slots.
    for (int i = 0; i < cfi->chip_count; i++)
        intel_chip_times(&cfi->chip_slots[i], cfi->query);
    map->chip_driver = &intel_chip_driver;

    // The split compares its span with the erase size found by the region set-up, so the order is
    // fixed.
    if (intel_setup_regions(mtd, map) || cfi_intelext_partition_fixup(mtd, map)) {
        intel_free_regions(mtd);
        // Goes through map->chip_info rather than the local pointer, and clears the field so that
        // no freed table stays reachable.
        kfree(map->chip_info->ext_query);
        map->chip_info->ext_query = nullptr;
        map->chip_driver = nullptr;
        kfree(mtd);
        return nullptr;
    }
    intel_buffer_cmds_init(map);
    // Registered last, so no failure path has to take the hook back.
    register_reboot_notifier(&mtd->reboot_hook);
    return mtd;
}
EXPORT_KSYM_GPL(cfi_cmdset_0001);

// The other two command-set ids are further names for the same function, so a change to it applies
// to all three.
extern "C" mtd_device *cfi_cmdset_0003(flash_map *map, int primary) __attribute__((alias("cfi_cmdset_0001")));
EXPORT_KSYM_GPL(cfi_cmdset_0003);
extern "C" mtd_device *cfi_cmdset_0200(flash_map *map, int primary) __attribute__((alias("cfi_cmdset_0001")));
EXPORT_KSYM_GPL(cfi_cmdset_0200);

extern "C" void intel_reset_to_array(mtd_device *mtd) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    cfi_bank_info *cfi = map->chip_info;
    for (int i = 0; i < cfi->chip_count; i++) {
        flash_chip *chip = &cfi->chip_slots[i];
        // Each slot is locked for its own turn only. A slot that cannot be grabbed is skipped and
        // the others are still reset.
        spin_guard g(chip->lock_ptr);
        if (grab_chip(map, chip, chip->base_offset, CHIP_SHUTDOWN))
            continue;
        chip_cmd(map, 0xff, chip->base_offset);
        chip->cur_state = CHIP_SHUTDOWN;
        // Hands a shared chip's engine back (the next partition's reset
        // needs it) and switches programming off.
        put_chip(map, chip, chip->base_offset);
    }
}

// The chips are reset first, while the slots and their locks still exist, and the reboot hook is
// removed before they are freed, so a reboot cannot reach them afterwards. The mtd device itself
// is not freed here.
extern "C" void intel_destroy(mtd_device *mtd) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    cfi_bank_info *cfi = map->chip_info;
    intel_reset_to_array(mtd);
    unregister_reboot_notifier(&mtd->reboot_hook);
    kfree(cfi->ext_query);
    kfree(cfi->query);
    // One array of shared records, the first slot's.
    kfree(cfi->chip_count ? cfi->chip_slots[0].shared : nullptr);
    kfree(cfi);
    map->chip_info = nullptr;
    intel_free_regions(mtd);
}
