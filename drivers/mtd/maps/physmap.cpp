// The board's flash window as MTD devices: the "physmap-flash" platform
// device with the window, bus width, programming enable and partitions the
// board code sets, and its driver, which maps the window, has the chip
// drivers probe it and registers the result cut into the board's
// partitions.
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/mtd/map.h>
#include <xumel/mtd/partitions.h>
#include <xumel/mtd/physmap.h>
#include <xumel/platform_device.h>
#include <xumel/slab.h>
#include "physmap_internal.h"

extern "C" {
physmap_board_data physmap_flash_data = { .bank_width = 2 };
resource physmap_flash_resource = {
    .start = 0xff000000, .end = 0xffffffff, .name = nullptr, .flags = RESOURCE_MEM,
};
}

extern "C" void physmap_set_flash_window(u64 start, u64 size, u32 bank_width, physmap_vpp_t vpp) {
    physmap_flash_resource.start = start;
    physmap_flash_resource.end = start + size - 1;
    physmap_flash_data.bank_width = bank_width;
    physmap_flash_data.vpp_switch = vpp;
}
EXPORT_KSYM(physmap_set_flash_window);

extern "C" void physmap_set_partition_table(const mtd_partition *parts, u32 count) {
    physmap_flash_data.part_table = parts;
    physmap_flash_data.part_count = count;
}
EXPORT_KSYM(physmap_set_partition_table);

static const char *const physmap_probe_types[] = { "cfi_probe", "jedec_probe", "qinfo_probe",
                                                   "map_rom", nullptr };
static const char *const physmap_part_readers[] = { "cmdlinepart", "RedBoot", nullptr };

extern "C" int physmap_remove(platform_device *pdev) {
    physmap_state *st = (physmap_state *)platform_get_drvdata(pdev);
    if (!st)
        return 0;
    const physmap_board_data *pd = (const physmap_board_data *)pdev->dev.platform_data;
    platform_set_drvdata(pdev, nullptr);
    int busy = 0;
    if (st->combined_mtd) {
        if (st->found_part_count || pd->part_count)
            busy = del_mtd_partitions(st->combined_mtd);
        else
            busy = del_mtd_device(st->combined_mtd);
    }
    if (st->found_part_count)
        kfree(st->found_parts);
    // A device still in use through a partition stays: its users hold it.
    for (int i = 0; i < PHYSMAP_MAX_RESOURCES; i++)
        if (st->chip_mtd[i] && !(busy && st->chip_mtd[i] == st->combined_mtd))
            map_destroy(st->chip_mtd[i]);
    return 0;
}

extern "C" int physmap_probe(platform_device *pdev) {
    const physmap_board_data *pd = (const physmap_board_data *)pdev->dev.platform_data;
    if (!pd)
        return -ENODEV;
    physmap_state *st = (physmap_state *)devm_kzalloc(&pdev->dev, sizeof(*st), GFP_KERNEL);
    if (!st)
        return -ENOMEM;
    platform_set_drvdata(pdev, st);

    int err = 0, found = 0;
    for (u32 i = 0; i < pdev->num_resources && found < PHYSMAP_MAX_RESOURCES; i++) {
        resource *res = &pdev->resource[i];
        if (resource_type(res) != RESOURCE_MEM)
            continue;
        printk(KERN_NOTICE "physmap platform flash device: %.8llx at %.8llx\n",
               (unsigned long long)resource_size(res), (unsigned long long)res->start);
        if (!devm_request_mem_region(&pdev->dev, res->start, resource_size(res),
                                     dev_name(&pdev->dev))) {
            dev_err(&pdev->dev, "Could not reserve memory region\n");
            err = -ENOMEM;
            goto fail;
        }
        flash_map *map = &st->chip_maps[found];
        map->map_name = dev_name(&pdev->dev);
        map->phys_base = res->start;
        map->map_size = (u32)resource_size(res);
        map->bank_width = (int)pd->bank_width;
        map->vpp_switch = pd->vpp_switch;
        map->fldrv_word = pd->unused;
        map->virt_base = devm_ioremap(&pdev->dev, map->phys_base, map->map_size);
        if (!map->virt_base) {
            dev_err(&pdev->dev, "Failed to ioremap flash region\n");
            err = -EIO;
            goto fail;
        }
        BUG_ON(map->bank_width != 1 && map->bank_width != 2 && map->bank_width != 4);
        for (const char *const *type = physmap_probe_types; *type && !st->chip_mtd[found]; type++)
            st->chip_mtd[found] = do_map_probe(*type, map);
        if (!st->chip_mtd[found]) {
            dev_err(&pdev->dev, "map_probe failed\n");
            err = -ENXIO;
            goto fail;
        }
        st->chip_mtd[found]->owner_module = nullptr;
        st->chip_mtd[found]->devobj.parent = &pdev->dev;
        found++;
    }
    if (found > 1) {
        printk(KERN_ERR "physmap-flash: multiple devices found but MTD concat support disabled.\n");
        err = -ENXIO;
        goto fail;
    }
    if (!found) {
        err = -ENODEV;
        goto fail;
    }
    st->combined_mtd = st->chip_mtd[0];

    st->found_part_count =
        parse_mtd_partitions(st->combined_mtd, physmap_part_readers, &st->found_parts, 0);
    if (st->found_part_count > 0) {
        add_mtd_partitions(st->combined_mtd, st->found_parts, st->found_part_count);
        return 0;
    }
    st->found_part_count = 0;
    if (pd->part_count) {
        printk(KERN_NOTICE "Using physmap partition information\n");
        add_mtd_partitions(st->combined_mtd, pd->part_table, (int)pd->part_count);
        return 0;
    }
    add_mtd_device(st->combined_mtd);
    return 0;
fail:
    physmap_remove(pdev);
    return err;
}

static platform_driver physmap_flash_driver = {
    .probe = physmap_probe,
    .remove = physmap_remove,
    .driver = { .name = "physmap-flash" },
};

// The board's device is static: nothing to free.
static void physmap_flash_release(device *dev) {}

extern "C" {
platform_device physmap_flash_device = {
    .name = "physmap-flash",
    .id = 0,
    .dev = { .platform_data = &physmap_flash_data, .release = physmap_flash_release },
    .num_resources = 1,
    .resource = &physmap_flash_resource,
};
}

// After the MTD core, its users and the chip drivers.
static int physmap_start(void) {
    int err = platform_driver_register(&physmap_flash_driver);
    if (!err && platform_device_register(&physmap_flash_device))
        printk(KERN_ERR "physmap-flash: cannot register the board's flash\n");
    return err;
}
device_initcall_sync(physmap_start);

extern "C" void physmap_stop(void) {
    platform_device_unregister(&physmap_flash_device);
    platform_driver_unregister(&physmap_flash_driver);
}
