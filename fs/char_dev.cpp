// Character devices: regions of device numbers claimed by drivers in a
// hash of 255 chains, the cdev records mapped onto them, and the open of a
// character-device inode, which binds the inode to its cdev and hands the
// file to the driver's operations.
#include <xumel/cdev.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/kmod.h>
#include <xumel/kobj_map.h>
#include <xumel/module.h>
#include <xumel/mutex.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include "fs_internal.h"

// A claim on minors baseminor through baseminor + minorct - 1 of one major. It only reserves the
// numbers: an open finds its device through chrdev_map, which cdev_add fills, so a claimed range
// without a cdev_add still fails to open.
struct chrdev_region {
    chrdev_region *next;
    unsigned int major;
    unsigned int baseminor;
    int minorct;
    char name[64];
    cdev *cdev; // made by __register_chrdev
};

// Each chain sorted by major, then by first minor.
static chrdev_region *chrdev_region_hash[CHRDEV_MAJOR_HASH_SIZE];
// Covers the region hash and is also handed to chrdev_map as its lock in chrdev_setup, so code
// that holds it must not call into the map.
static DEFINE_MUTEX(chrdev_regions_lock);
static devt_map *chrdev_map;
// Guards every inode's i_cdev and i_devices and every cdev's inode list.
static DEFINE_SPINLOCK(cdev_inode_lock);

backing_dev_info chrdev_mappable_bdi = {
    .capabilities = BDI_CAP_MAP_DIRECT | BDI_CAP_READ_MAP | BDI_CAP_WRITE_MAP | BDI_CAP_EXEC_MAP,
    .name = "char",
};
EXPORT_KSYM(chrdev_mappable_bdi);

// Majors 1 and 256 both land in chain 1, so a walk of a chain has to compare the major as well.
static inline int major_to_index(unsigned major) { return (int)(major % CHRDEV_MAJOR_HASH_SIZE); }

// Prints one line per region, so a major split into several minor ranges shows up several times.
extern "C" void chrdev_list_major(seq_file *f, int offset) {
    if (offset >= CHRDEV_MAJOR_HASH_SIZE)
        return;
    mutex_guard g(&chrdev_regions_lock);
    for (chrdev_region *cd = chrdev_region_hash[offset]; cd; cd = cd->next)
        seq_printf(f, "%3d %s\n", cd->major, cd->name);
}

// Links a new claim into its chain and returns it, or an ERR_PTR: -ENOMEM, or -EBUSY when the
// range overlaps or no major is free. Major 0 asks for a major to be picked.
static chrdev_region *chrdev_region_register(unsigned major, unsigned baseminor, int minorct,
                                             const char *name) {
    chrdev_region *cd = (chrdev_region *)kzalloc(sizeof(*cd), GFP_KERNEL);
    if (!cd)
        return (chrdev_region *)ERR_PTR(-ENOMEM);
    mutex_guard g(&chrdev_regions_lock);
    if (major == 0) {
        // Searches from the top index down to 1 for an empty chain. An empty chain i proves that
        // major i is unclaimed; index 0 is left out because 0 means no major was found.
        for (int i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--) {
            if (!chrdev_region_hash[i]) {
                major = (unsigned)i;
                break;
            }
        }
        if (major == 0) {
            kfree(cd);
            return (chrdev_region *)ERR_PTR(-EBUSY);
        }
    }
    cd->major = major;
    cd->baseminor = baseminor;
    cd->minorct = minorct;
    strlcpy(cd->name, name, sizeof(cd->name));

    unsigned last = baseminor + (unsigned)minorct - 1;
    chrdev_region **cp = &chrdev_region_hash[major_to_index(major)];
    // Stops at the first entry that ends after the new start or begins at or after it. With 0-9
    // and 20-29 claimed, a new 10-15 passes the first, stops at 20-29 without touching it and is
    // linked between them; 5-8 stops at 0-9 and 15-40 at 20-29, and both get -EBUSY.
    for (; *cp; cp = &(*cp)->next) {
        chrdev_region *e = *cp;
        if (e->major > major)
            break;
        if (e->major == major &&
            (e->baseminor >= baseminor || e->baseminor + (unsigned)e->minorct > baseminor))
            break;
    }
    // The ranges of one major are sorted and disjoint: only the entry found
    // can overlap, including one the new range surrounds.
    chrdev_region *e = *cp;
    if (e && e->major == major) {
        unsigned elast = e->baseminor + (unsigned)e->minorct - 1;
        if (baseminor <= elast && last >= e->baseminor) {
            kfree(cd);
            return (chrdev_region *)ERR_PTR(-EBUSY);
        }
    }
    cd->next = *cp;
    *cp = cd;
    return cd;
}

// Unlinks the claim that matches all three values exactly; part of a claim matches nothing and
// gives null. The caller owns the returned region and must free it.
static chrdev_region *chrdev_region_unregister(unsigned major, unsigned baseminor, int minorct) {
    mutex_guard g(&chrdev_regions_lock);
    for (chrdev_region **cp = &chrdev_region_hash[major_to_index(major)]; *cp; cp = &(*cp)->next) {
        chrdev_region *cd = *cp;
        if (cd->major == major && cd->baseminor == baseminor && cd->minorct == minorct) {
            *cp = cd->next;
            return cd;
        }
    }
    return nullptr;
}

// Claims a range that may cross majors, one region per major. Starting at 5:0 with a count one
// larger than a major's minors, it makes a full region for major 5 and a one-minor region at 6:0.
extern "C" int register_chrdev_region(dev_t from, unsigned count, const char *name) {
    dev_t to = from + count;
    dev_t n, next;
    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        chrdev_region *cd = chrdev_region_register(MAJOR(n), MINOR(n), (int)(next - n), name);
        if (IS_ERR(cd)) {
            // Undo the pieces before the failed one. Each of them ended on a major boundary, so
            // next needs no clipping to to here.
            to = n;
            for (n = from; n < to; n = next) {
                next = MKDEV(MAJOR(n) + 1, 0);
                kfree(chrdev_region_unregister(MAJOR(n), MINOR(n), (int)(next - n)));
            }
            return (int)PTR_ERR(cd);
        }
    }
    return 0;
}
EXPORT_KSYM(register_chrdev_region);

// Writes *dev only on success; the major is the one chrdev_region_register picked.
extern "C" int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count,
                                   const char *name) {
    chrdev_region *cd = chrdev_region_register(0, baseminor, (int)count, name);
    if (IS_ERR(cd))
        return (int)PTR_ERR(cd);
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}
EXPORT_KSYM(alloc_chrdev_region);

// Cuts the range at major boundaries just as register_chrdev_region does, so from and count must
// be those of the registration for the pieces to match.
extern "C" void unregister_chrdev_region(dev_t from, unsigned count) {
    dev_t to = from + count;
    for (dev_t n = from, next; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        kfree(chrdev_region_unregister(MAJOR(n), MINOR(n), (int)(next - n)));
    }
}
EXPORT_KSYM(unregister_chrdev_region);

// Claims the range and maps a freshly allocated cdev over it. Returns 0 for a major the caller
// gave, or the picked major when it passed 0.
extern "C" int __register_chrdev(unsigned major, unsigned baseminor, unsigned count,
                                 const char *name, const file_operations *fops) {
    chrdev_region *cd = chrdev_region_register(major, baseminor, (int)count, name);
    if (IS_ERR(cd))
        return (int)PTR_ERR(cd);
    int err = -ENOMEM;
    cdev *c = cdev_alloc();
    if (!c)
        goto out_region;
    c->owner = fops->owner;
    c->ops = fops;
    kobject_set_name(&c->kobj, "%s", name);
    // The device can be opened as soon as this succeeds, so owner and ops are filled in before it.
    err = cdev_add(c, MKDEV(cd->major, baseminor), count);
    if (err)
        goto out_cdev;
    cd->cdev = c;
    return major ? 0 : (int)cd->major;
out_cdev:
    // Dropping the only reference runs cdev_release_dynamic, which frees the record.
    kobject_put(&c->kobj);
out_region:
    // Uses cd->major, since major is still 0 when the number was picked.
    kfree(chrdev_region_unregister(cd->major, baseminor, (int)count));
    return err;
}
EXPORT_KSYM(__register_chrdev);

extern "C" void __unregister_chrdev(unsigned major, unsigned baseminor, unsigned count,
                                    const char *name) {
    chrdev_region *cd = chrdev_region_unregister(major, baseminor, (int)count);
    // Regions from register_chrdev_region and alloc_chrdev_region carry no cdev. The record itself
    // lasts until opens that took a reference drop it.
    if (cd && cd->cdev)
        cdev_del(cd->cdev);
    kfree(cd);
}
EXPORT_KSYM(__unregister_chrdev);

// A reference on the driver's module and on the record; fails while the
// module leaves.
static kobject *cdev_take(cdev *p) {
    if (!try_module_get(p->owner))
        return nullptr;
    kobject *kobj = kobject_get(&p->kobj);
    if (!kobj)
        module_put(p->owner);
    return kobj;
}

extern "C" void cdev_drop(cdev *p) {
    if (!p)
        return;
    // Read the owner first: the put may free the record. The module goes last because it must stay
    // loaded until the record is released.
    module *owner = p->owner;
    kobject_put(&p->kobj);
    module_put(owner);
}

// The first open of an inode looks the cdev up and caches it in i_cdev; later opens take the
// cached one. The cached pointer holds no reference of its own, so it is read under
// cdev_inode_lock and each open takes its own with cdev_take.
static int chrdev_file_open(inode *ino, file *f) {
    spin_guard g(&cdev_inode_lock);
    cdev *p = ino->i_cdev;
    if (!p) {
        // The lookup can sleep, on the map's mutex or while a module loads, which a spinlock
        // forbids.
        g.unlock();
        int idx;
        kobject *kobj = devt_map_lookup(chrdev_map, ino->i_rdev, &idx);
        if (!kobj)
            return -ENXIO;
        cdev *found = container_of(kobj, cdev, kobj);
        g.relock();
        // Another open may have bound the inode while the lock was down, so look again; if so, its
        // cdev wins and a reference is taken on that one.
        p = ino->i_cdev;
        if (!p) {
            ino->i_cdev = p = found;
            list_add(&ino->i_devices, &p->list);
            // The reference from the lookup now belongs to this open, and clearing found keeps
            // cdev_drop from giving it back.
            found = nullptr;
        } else if (!cdev_take(p)) {
            p = nullptr;
        }
        g.unlock();
        // Must follow the unlock: a final put runs cdev_forget_inodes, which takes the same
        // spinlock.
        cdev_drop(found);
        if (!p)
            return -ENXIO;
    } else {
        bool ok = cdev_take(p);
        g.unlock();
        if (!ok)
            return -ENXIO;
    }
    const file_operations *ops = p->ops;
    // A cdev from cdev_alloc has null ops until its driver sets them. The reference on ops->owner
    // is separate from the one on p->owner, which is all cdev_drop returns.
    if (!ops || !try_module_get(ops->owner)) {
        cdev_drop(p);
        return -ENXIO;
    }
    // Set before the driver's open runs, so that open may replace f_op with a table of its own.
    f->f_op = ops;
    if (ops->open) {
        int err = ops->open(ino, f);
        if (err) {
            cdev_drop(p);
            return err;
        }
    }
    return 0;
}

extern "C" int cdev_index(inode *ino) {
    int idx;
    kobject *kobj = devt_map_lookup(chrdev_map, ino->i_rdev, &idx);
    if (!kobj)
        return -1;
    kobject_put(kobj);
    return idx;
}
EXPORT_KSYM(cdev_index);

extern "C" void inode_cdev_forget(inode *ino) {
    spin_guard g(&cdev_inode_lock);
    // Leaves the node pointing at itself, so a second call does no harm.
    list_del_init(&ino->i_devices);
    ino->i_cdev = nullptr;
}

// Called from both release functions, so that no inode keeps a pointer to a dead record.
static void cdev_forget_inodes(cdev *p) {
    spin_guard g(&cdev_inode_lock);
    while (!list_empty(&p->list)) {
        inode *ino = list_entry(p->list.next, inode, i_devices);
        list_del_init(&ino->i_devices);
        ino->i_cdev = nullptr;
    }
}

const file_operations chrdev_default_fops = {
    .open = chrdev_file_open,
};
EXPORT_KSYM(chrdev_default_fops);

static kobject *cdev_map_match(dev_t dev, int *part, void *data) {
    cdev *p = (cdev *)data;
    return &p->kobj;
}

// Takes the references that the lookup's caller receives; a nonzero result refuses a record whose
// module is leaving.
static int cdev_map_lock(dev_t dev, void *data) {
    cdev *p = (cdev *)data;
    return cdev_take(p) ? 0 : -1;
}

// On failure the caller still holds its reference and has to drop it, as __register_chrdev does.
extern "C" int cdev_add(cdev *p, dev_t dev, unsigned count) {
    p->dev = dev;
    p->count = count;
    return devt_map_add(chrdev_map, dev, count, nullptr, cdev_map_match, cdev_map_lock, p);
}
EXPORT_KSYM(cdev_add);

// Stops new lookups, but inodes already bound can still reach the record through i_cdev until its
// last reference goes.
extern "C" void cdev_del(cdev *p) {
    devt_map_remove(chrdev_map, p->dev, p->count);
    kobject_put(&p->kobj);
}
EXPORT_KSYM(cdev_del);

// For records set up by cdev_init: the storage belongs to the driver, so it is not freed here and
// must outlive the last reference.
static void cdev_release_static(kobject *kobj) {
    cdev *p = container_of(kobj, cdev, kobj);
    cdev_forget_inodes(p);
}

static void cdev_release_dynamic(kobject *kobj) {
    cdev *p = container_of(kobj, cdev, kobj);
    cdev_forget_inodes(p);
    kfree(p);
}

static kobj_type ktype_cdev_static = { .release = cdev_release_static };
static kobj_type ktype_cdev_dynamic = { .release = cdev_release_dynamic };

extern "C" cdev *cdev_alloc(void) {
    cdev *p = (cdev *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (p) {
        // A merely zeroed head would not count as empty, and cdev_forget_inodes would follow its
        // null pointer.
        INIT_LIST_HEAD(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}
EXPORT_KSYM(cdev_alloc);

extern "C" void cdev_init(cdev *p, const file_operations *fops) {
    // Wipes the whole record, so owner has to be set after this call.
    memset(p, 0, sizeof(*p));
    INIT_LIST_HEAD(&p->list);
    kobject_init(&p->kobj, &ktype_cdev_static);
    p->ops = fops;
}
EXPORT_KSYM(cdev_init);

// Unmapped numbers ask user space for the module that serves them; the map
// lookup tries again after.
static kobject *chrdev_probe_module(dev_t dev, int *part, void *data) {
    // For 10:200 this asks for char-major-10-200 and, if that returns a positive status, for
    // char-major-10. Zero or a negative error skips the second request.
    if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
        __request_module(true, "char-major-%d", MAJOR(dev));
    return nullptr;
}

// Has to run before the first cdev_add or open, which use chrdev_map.
extern "C" void __init chrdev_setup(void) {
    chrdev_map = devt_map_init(chrdev_probe_module, &chrdev_regions_lock);
    bdi_init(&chrdev_mappable_bdi);
}
