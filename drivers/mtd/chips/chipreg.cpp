// Flash maps: the block moves of the chip drivers to and from a window, and
// the registry of chip drivers: a map driver asks one by name to probe its
// map, and tears the result down through the driver that built it.
#include <xumel/export.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/mtd/map.h>
#include <xumel/mtd/mtd.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>

extern "C" void map_window_copy(void *to, const volatile void *from, size_t len) {
    u8 *d = (u8 *)to;
    const volatile u8 *s = (const volatile u8 *)from;
    asm volatile("sync" ::: "memory");
    if (!(((unsigned long)d | (unsigned long)s) & 3)) {
        // 64 bytes a step, the loads and stores stepping their own
        // pointers and the count kept apart from them.
        const volatile u32 *sw = (const volatile u32 *)s;
        u32 *dw = (u32 *)d;
        for (size_t n = len / 64; n; n--, sw += 16, dw += 16) {
#pragma clang loop unroll(full)
            for (int k = 0; k < 16; k += 8) {
                u32 a = sw[k], b = sw[k + 1], c = sw[k + 2], e = sw[k + 3];
                u32 f = sw[k + 4], g = sw[k + 5], h = sw[k + 6], i = sw[k + 7];
                dw[k] = a;
                dw[k + 1] = b;
                dw[k + 2] = c;
                dw[k + 3] = e;
                dw[k + 4] = f;
                dw[k + 5] = g;
                dw[k + 6] = h;
                dw[k + 7] = i;
            }
        }
        len &= 63;
        for (; len >= 4; len -= 4)
            *dw++ = *sw++;
        d = (u8 *)dw;
        s = (const volatile u8 *)sw;
    }
    while (len--)
        *d++ = *s++;
    asm volatile("sync" ::: "memory");
}
EXPORT_KSYM(map_window_copy);

extern "C" void map_write_words(flash_map *map, unsigned long ofs, const u8 *src, size_t words) {
    int bw = map->bank_width;
    if (unlikely(map->bus)) {
        for (size_t i = 0; i < words; i++, src += bw, ofs += bw) {
            map_word w = 0;
            for (int b = 0; b < bw; b++)
                w = w << 8 | src[b];
            map->bus->write(map, w, ofs);
        }
        return;
    }
    volatile u8 *dst = (volatile u8 *)map->virt_base + ofs;
    if (bw == 2) {
        volatile u16 *d = (volatile u16 *)dst;
        if (!((unsigned long)src & 3)) {
            // Two bus words from each 32-bit load.
            // 32 a step, the count kept apart from the pointers.
            const u32 *s = (const u32 *)src;
            for (size_t n = words / 32; n; n--, d += 32, s += 16) {
#pragma clang loop unroll(full)
                for (int i = 0; i < 16; i++) {
                    u32 w = s[i];
                    d[2 * i] = (u16)(w >> 16);
                    d[2 * i + 1] = (u16)w;
                }
            }
            // The short runs of a node's header and name, two words a load.
            for (words &= 31; words >= 2; words -= 2, d += 2, s++) {
                u32 w = *s;
                d[0] = (u16)(w >> 16);
                d[1] = (u16)w;
            }
            src = (const u8 *)s;
        }
        for (; words; words--, src += 2, d++)
            *d = (u16)(src[0] << 8 | src[1]);
        asm volatile("sync" ::: "memory");
        return;
    }
    for (; words; words--, src += bw, dst += bw) {
        map_word w = 0;
        for (int b = 0; b < bw; b++)
            w = w << 8 | src[b];
        if (bw == 1)
            *dst = (u8)w;
        else if (bw == 2)
            *(volatile u16 *)dst = (u16)w;
        else
            *(volatile u32 *)dst = w;
    }
    asm volatile("sync" ::: "memory");
}
EXPORT_KSYM(map_write_words);

static LIST_HEAD(chip_drivers);
static DEFINE_SPINLOCK(chip_drivers_lock);

extern "C" void register_mtd_chip_driver(chip_driver_entry *drv) {
    spin_guard g(&chip_drivers_lock);
    list_add(&drv->list, &chip_drivers);
}
EXPORT_KSYM(register_mtd_chip_driver);

extern "C" void unregister_mtd_chip_driver(chip_driver_entry *drv) {
    spin_guard g(&chip_drivers_lock);
    list_del(&drv->list);
}
EXPORT_KSYM(unregister_mtd_chip_driver);

// The driver of that name with a reference on its module, or null.
static chip_driver_entry *find_chip_driver(const char *name) {
    spin_guard g(&chip_drivers_lock);
    chip_driver_entry *drv;
    list_for_each_entry(drv, &chip_drivers, list)
        if (!strcmp(drv->driver_name, name))
            return try_module_get(drv->owner_module) ? drv : nullptr;
    return nullptr;
}

extern "C" mtd_device *do_map_probe(const char *name, flash_map *map) {
    chip_driver_entry *drv = find_chip_driver(name);
    if (!drv && !request_module("%s", name))
        drv = find_chip_driver(name);
    if (!drv)
        return nullptr;
    // A driver that keeps code in use holds a reference of its own.
    mtd_device *mtd = drv->probe_map(map);
    module_put(drv->owner_module);
    return mtd;
}
EXPORT_KSYM(do_map_probe);

extern "C" void map_destroy(mtd_device *mtd) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    if (map->chip_driver) {
        if (map->chip_driver->release_mtd)
            map->chip_driver->release_mtd(mtd);
        module_put(map->chip_driver->owner_module);
    }
    kfree(mtd);
}
EXPORT_KSYM(map_destroy);
