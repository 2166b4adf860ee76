// The MTD device table: registration and removal of flash devices in 32
// slots, their uses, the users told of every device, the class "mtd" with
// its nodes and attributes, /proc/mtd, and the backing devices that say how
// files on MTD devices may be mapped.
#include <xumel/backing-dev.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/mtd/mtd.h>
#include <xumel/proc_fs.h>
#include <xumel/string.h>

extern "C" {
mtd_device *mtd_table[MTD_MAX_DEVICES];
DEFINE_MUTEX(mtd_table_mutex);
}
EXPORT_KSYM_GPL(mtd_table);
EXPORT_KSYM_GPL(mtd_table_mutex);

// Newest first.
static LIST_HEAD(mtd_users);

extern "C" {
backing_dev_info mtd_bdi_unmappable = {
    .capabilities = BDI_CAP_MAP_COPY,
    .name = "mtd-unmap",
};
backing_dev_info mtd_bdi_ro_mappable = {
    .capabilities = BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_READ_MAP | BDI_CAP_EXEC_MAP,
    .name = "mtd-romap",
};
backing_dev_info mtd_bdi_rw_mappable = {
    .capabilities = BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_READ_MAP |
                    BDI_CAP_WRITE_MAP | BDI_CAP_EXEC_MAP,
    .name = "mtd-rwmap",
};
}
static_assert((BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_READ_MAP | BDI_CAP_EXEC_MAP) == 0x5c);

static dev_t mtd_devt(int slot, bool ro) { return MKDEV(MTD_CHAR_MAJOR, slot * 2 + (ro ? 1 : 0)); }

// Power hooks of the class: the nodes "mtd%dro" carry no device.
static int mtd_cls_suspend(device *dev, pm_message_t state) {
    mtd_device *mtd = (mtd_device *)dev_get_drvdata(dev);
    return mtd && mtd->power_suspend ? mtd->power_suspend(mtd) : 0;
}

static int mtd_cls_resume(device *dev) {
    mtd_device *mtd = (mtd_device *)dev_get_drvdata(dev);
    if (mtd && mtd->power_resume)
        mtd->power_resume(mtd);
    return 0;
}

extern "C" {
device_class mtd_class = {
    .name = "mtd",
    .suspend = mtd_cls_suspend,
    .resume = mtd_cls_resume,
};
}
EXPORT_KSYM_GPL(mtd_class);

// The attributes of "mtd%d".

static const char *mtd_type_text(u8 type) {
    static const char *const names[] = { "absent", "ram", "rom", "nor", "nand", "unknown",
                                         "dataflash", "ubi" };
    return type < ARRAY_SIZE(names) ? names[type] : "unknown";
}

#define MTD_SHOW(field, fmt, expr)                                                    \
    static ssize_t mtd_##field##_show(device *dev, device_attribute *attr, char *buf) { \
        mtd_device *mtd = dev_to_mtd(dev);                                            \
        return snprintf(buf, PAGE_SIZE, fmt, expr);                                   \
    }                                                                                 \
    static device_attribute dev_attr_##field = __ATTR(field, 0444, mtd_##field##_show, nullptr)

MTD_SHOW(type, "%s\n", mtd_type_text(mtd->type));
MTD_SHOW(flags, "0x%lx\n", (unsigned long)mtd->flags);
MTD_SHOW(size, "%llu\n", (unsigned long long)mtd->size);
MTD_SHOW(erasesize, "%lu\n", (unsigned long)mtd->erasesize);
MTD_SHOW(writesize, "%lu\n", (unsigned long)mtd->writesize);
MTD_SHOW(subpagesize, "%u\n", mtd->writesize >> mtd->subpage_log2);
MTD_SHOW(oobsize, "%lu\n", (unsigned long)mtd->oobsize);
MTD_SHOW(numeraseregions, "%u\n", (unsigned)mtd->numeraseregions);
MTD_SHOW(name, "%s\n", mtd->name);

static sysfs_attribute *mtd_attrs[] = {
    &dev_attr_type.attr,    &dev_attr_flags.attr,       &dev_attr_size.attr,
    &dev_attr_erasesize.attr, &dev_attr_writesize.attr, &dev_attr_subpagesize.attr,
    &dev_attr_oobsize.attr, &dev_attr_numeraseregions.attr, &dev_attr_name.attr,
    nullptr,
};
static const sysfs_attribute_group mtd_group = { nullptr, nullptr, mtd_attrs };
static const sysfs_attribute_group *mtd_groups[] = { &mtd_group, nullptr };

// The registrant owns the record; the release only takes the read-only
// node away with its device.
static void mtd_release(device *dev) {
    device_destroy(&mtd_class, dev->devt + 1);
}

static const device_type mtd_devtype = {
    .name = "mtd",
    .groups = mtd_groups,
    .release = mtd_release,
};

static u32 size_log2(u32 size) { return size && !(size & (size - 1)) ? __ffs(size) : 0; }

extern "C" int add_mtd_device(mtd_device *mtd) {
    if (!mtd->backing) {
        if (mtd->type == MTD_TYPE_RAM)
            mtd->backing = &mtd_bdi_rw_mappable;
        else if (mtd->type == MTD_TYPE_ROM)
            mtd->backing = &mtd_bdi_ro_mappable;
        else
            mtd->backing = &mtd_bdi_unmappable;
    }
    BUG_ON(mtd->writesize == 0);

    mutex_guard g(&mtd_table_mutex);
    int n = 0;
    while (n < MTD_MAX_DEVICES && mtd_table[n])
        n++;
    if (n == MTD_MAX_DEVICES)
        return 1;
    mtd_table[n] = mtd;
    mtd->slot_no = n;
    mtd->use_count = 0;
    mtd->erasesize_log2 = size_log2(mtd->erasesize);
    mtd->writesize_log2 = size_log2(mtd->writesize);
    mtd->erasesize_lowmask = (1u << mtd->erasesize_log2) - 1;
    mtd->writesize_lowmask = (1u << mtd->writesize_log2) - 1;

    if ((mtd->flags & MTD_FLAG_WRITABLE) && (mtd->flags & MTD_FLAG_LOCKED_AT_POWERUP) &&
        mtd->unlock_range && mtd->unlock_range(mtd, 0, mtd->size))
        printk(KERN_WARNING "%s: unlock failed, writes may not work\n", mtd->name);

    // The record may have been registered before: only the parent stays.
    device *parent = mtd->devobj.parent;
    memset(&mtd->devobj, 0, sizeof(mtd->devobj));
    mtd->devobj.parent = parent;
    mtd->devobj.type = &mtd_devtype;
    mtd->devobj.class_ = &mtd_class;
    mtd->devobj.devt = mtd_devt(n, false);
    dev_set_name(&mtd->devobj, "mtd%d", n);
    dev_set_drvdata(&mtd->devobj, mtd);
    if (device_register(&mtd->devobj)) {
        mtd_table[n] = nullptr;
        put_device(&mtd->devobj);
        return 1;
    }
    device *ro = device_create(&mtd_class, parent, mtd_devt(n, true), nullptr, "mtd%dro", n);
    (void)ro;

    mtd_user *user;
    list_for_each_entry(user, &mtd_users, list)
        user->on_add(mtd);
    return 0;
}
EXPORT_KSYM_GPL(add_mtd_device);

extern "C" int del_mtd_device(mtd_device *mtd) {
    mutex_guard g(&mtd_table_mutex);
    if ((unsigned)mtd->slot_no >= MTD_MAX_DEVICES || mtd_table[mtd->slot_no] != mtd)
        return -ENODEV;
    if (mtd->use_count) {
        printk(KERN_NOTICE "Removing MTD device #%d (%s) with use count %d\n", mtd->slot_no,
               mtd->name, mtd->use_count);
        return -EBUSY;
    }
    device_unregister(&mtd->devobj);
    mtd_user *user;
    list_for_each_entry(user, &mtd_users, list)
        user->on_remove(mtd);
    mtd_table[mtd->slot_no] = nullptr;
    return 0;
}
EXPORT_KSYM_GPL(del_mtd_device);

// A use of a device found under the table mutex.
static mtd_device *mtd_use_locked(mtd_device *mtd) {
    if (!mtd)
        return (mtd_device *)ERR_PTR(-ENODEV);
    if (!try_module_get(mtd->owner_module))
        return (mtd_device *)ERR_PTR(-ENODEV);
    if (mtd->on_get) {
        int err = mtd->on_get(mtd);
        if (err) {
            module_put(mtd->owner_module);
            return (mtd_device *)ERR_PTR(err);
        }
    }
    mtd->use_count++;
    return mtd;
}

extern "C" mtd_device *get_mtd_device(mtd_device *mtd, int slot) {
    mutex_guard g(&mtd_table_mutex);
    mtd_device *found = nullptr;
    if (slot == -1) {
        for (int i = 0; i < MTD_MAX_DEVICES && !found; i++)
            if (mtd_table[i] == mtd)
                found = mtd;
    } else if (slot >= 0 && slot < MTD_MAX_DEVICES) {
        found = mtd_table[slot];
        if (mtd && found != mtd)
            found = nullptr;
    }
    return mtd_use_locked(found);
}
EXPORT_KSYM_GPL(get_mtd_device);

extern "C" mtd_device *get_mtd_device_nm(const char *name) {
    mutex_guard g(&mtd_table_mutex);
    mtd_device *found = nullptr;
    for (int i = 0; i < MTD_MAX_DEVICES && !found; i++)
        if (mtd_table[i] && !strcmp(name, mtd_table[i]->name))
            found = mtd_table[i];
    return mtd_use_locked(found);
}
EXPORT_KSYM_GPL(get_mtd_device_nm);

extern "C" void put_mtd_device(mtd_device *mtd) {
    {
        mutex_guard g(&mtd_table_mutex);
        mtd->use_count--;
        if (mtd->on_put)
            mtd->on_put(mtd);
        BUG_ON(mtd->use_count < 0);
    }
    module_put(mtd->owner_module);
}
EXPORT_KSYM_GPL(put_mtd_device);

extern "C" int register_mtd_user(mtd_user *user) {
    mutex_guard g(&mtd_table_mutex);
    list_add(&user->list, &mtd_users);
    for (int i = 0; i < MTD_MAX_DEVICES; i++)
        if (mtd_table[i])
            user->on_add(mtd_table[i]);
    return 0;
}
EXPORT_KSYM_GPL(register_mtd_user);

extern "C" int unregister_mtd_user(mtd_user *user) {
    mutex_guard g(&mtd_table_mutex);
    for (int i = 0; i < MTD_MAX_DEVICES; i++)
        if (mtd_table[i])
            user->on_remove(mtd_table[i]);
    list_del(&user->list);
    return 0;
}
EXPORT_KSYM_GPL(unregister_mtd_user);

extern "C" int default_mtd_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, u64 to,
                                  size_t *retlen) {
    if (!mtd->write_bytes)
        return -EROFS;
    size_t total = 0;
    int ret = 0;
    for (unsigned long i = 0; i < count; i++) {
        if (!vecs[i].iov_len)
            continue;
        size_t done = 0;
        ret = mtd->write_bytes(mtd, to, vecs[i].iov_len, &done, (const u8 *)vecs[i].iov_base);
        total += done;
        if (ret || done != vecs[i].iov_len)
            break;
        to += done;
    }
    if (retlen)
        *retlen = total;
    return ret;
}
EXPORT_KSYM_GPL(default_mtd_writev);

// /proc/mtd, one page at a time: text before the reader's position is
// dropped as it is made, and no line is longer than 512 bytes, so that what
// is kept (the count asked, under a page, and a line on either side) fits
// the page.
#define MTD_PROC_LINE_MAX 512

static int mtd_proc_show(char *page, char **start, loff_t off, int count, int *eof, void *data) {
    mutex_guard g(&mtd_table_mutex);
    int len = snprintf(page, PAGE_SIZE, "dev:    size   erasesize  name\n");
    loff_t base = 0;
    int i = 0;
    for (;;) {
        if (len + base <= off) {
            base += len;
            len = 0;
        }
        if (len + base > off + count || len + MTD_PROC_LINE_MAX > (int)PAGE_SIZE)
            break;
        while (i < MTD_MAX_DEVICES && !mtd_table[i])
            i++;
        if (i == MTD_MAX_DEVICES) {
            *eof = 1;
            break;
        }
        mtd_device *mtd = mtd_table[i];
        len += snprintf(page + len, MTD_PROC_LINE_MAX, "mtd%d: %8.8llx %8.8x \"%.480s\"\n", i,
                        (unsigned long long)mtd->size, mtd->erasesize, mtd->name);
        i++;
    }
    if (off >= len + base)
        return 0;
    *start = page + (off - base);
    return (int)min((loff_t)count, len + base - off);
}

static proc_dir_entry *mtd_proc_entry;

static int mtd_core_init(void) {
    static backing_dev_info *const bdis[] = { &mtd_bdi_unmappable, &mtd_bdi_ro_mappable,
                                              &mtd_bdi_rw_mappable };
    int err = class_register(&mtd_class);
    if (err)
        goto fail;
    unsigned done;
    for (done = 0; done < ARRAY_SIZE(bdis); done++) {
        err = bdi_init(bdis[done]);
        if (!err) {
            err = bdi_register(bdis[done], nullptr, "%s", bdis[done]->name);
            if (err)
                bdi_destroy(bdis[done]);
        }
        if (err)
            break;
    }
    if (err) {
        while (done--)
            bdi_destroy(bdis[done]);
        class_unregister(&mtd_class);
        goto fail;
    }
    mtd_proc_entry = create_proc_entry("mtd", 0, nullptr);
    if (mtd_proc_entry)
        mtd_proc_entry->read_proc = mtd_proc_show;
    return 0;
fail:
    printk(KERN_ERR "Error registering mtd class or bdi: %d\n", err);
    return err;
}
device_initcall(mtd_core_init);

extern "C" void mtd_core_exit(void) {
    if (mtd_proc_entry)
        remove_proc_entry("mtd", nullptr);
    class_unregister(&mtd_class);
    bdi_destroy(&mtd_bdi_unmappable);
    bdi_destroy(&mtd_bdi_ro_mappable);
    bdi_destroy(&mtd_bdi_rw_mappable);
}
