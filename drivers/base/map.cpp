// Device-number maps: ranges of device numbers with the probe that yields
// the object serving a number; a lookup asks the narrowest range first and
// retries when a probe registered something narrower meanwhile.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kdev_t.h>
#include <xumel/kobj_map.h>
#include <xumel/module.h>
#include <xumel/slab.h>

// One entry per major of the range, at most one per slot.
static int devt_map_majors(dev_t dev, unsigned long range) {
    int n = (int)MAJOR(dev + range - 1) - (int)MAJOR(dev) + 1;
    return n > DEVT_MAP_SLOTS ? DEVT_MAP_SLOTS : n;
}

extern "C" int devt_map_add(devt_map *domain, dev_t dev, unsigned long range, module *owner,
                            devt_probe_fn *probe, devt_lock_fn *lock, void *data) {
    int n = devt_map_majors(dev, range);
    if (n <= 0)
        return 0;
    devt_map_probe *base = (devt_map_probe *)kmalloc(sizeof(*base) * n, GFP_KERNEL);
    if (!base)
        return -ENOMEM;
    for (int i = 0; i < n; i++)
        base[i] = {nullptr, dev, range, owner, probe, lock, data};
    mutex_guard g(domain->lock);
    for (int i = 0; i < n; i++) {
        devt_map_probe **s = &domain->probes[(MAJOR(dev) + i) % DEVT_MAP_SLOTS];
        // Shortest first; the newest first among equals.
        while (*s && (*s)->range < range)
            s = &(*s)->next;
        base[i].next = *s;
        *s = &base[i];
    }
    return 0;
}
EXPORT_KSYM(devt_map_add);

extern "C" void devt_map_remove(devt_map *domain, dev_t dev, unsigned long range) {
    int n = devt_map_majors(dev, range);
    devt_map_probe *found = nullptr;
    {
        mutex_guard g(domain->lock);
        for (int i = 0; i < n; i++) {
            for (devt_map_probe **s = &domain->probes[(MAJOR(dev) + i) % DEVT_MAP_SLOTS]; *s;
                 s = &(*s)->next) {
                devt_map_probe *p = *s;
                if (p->dev == dev && p->range == range) {
                    *s = p->next;
                    // The first major's entry starts the array.
                    if (i == 0)
                        found = p;
                    break;
                }
            }
        }
    }
    kfree(found);
}
EXPORT_KSYM(devt_map_remove);

extern "C" kobject *devt_map_lookup(devt_map *domain, dev_t dev, int *index) {
    unsigned long best = ~0ul;
    // A probe that finds nothing sends the search round again, past the
    // ranges at least as wide as the one it came from.
    for (;;) {
        mutex_guard g(domain->lock);
        devt_map_probe *p = domain->probes[MAJOR(dev) % DEVT_MAP_SLOTS];
        for (; p; p = p->next) {
            if (p->dev > dev || p->dev + p->range - 1 < dev)
                continue;
            if (p->range - 1 >= best)
                return nullptr;
            if (!try_module_get(p->owner))
                continue;
            best = p->range - 1;
            *index = dev - p->dev;
            if (p->lock && p->lock(dev, p->data) < 0) {
                module_put(p->owner);
                continue;
            }
            break;
        }
        if (!p)
            return nullptr;
        module *owner = p->owner;
        devt_probe_fn *probe = p->get;
        void *data = p->data;
        g.unlock();
        kobject *kobj = probe(dev, index, data);
        module_put(owner);
        if (kobj)
            return kobj;
    }
}
EXPORT_KSYM(devt_map_lookup);

extern "C" devt_map *devt_map_init(devt_probe_fn *base_probe, struct mutex *lock) {
    devt_map *p = (devt_map *)kzalloc(sizeof(*p), GFP_KERNEL);
    devt_map_probe *base = (devt_map_probe *)kzalloc(sizeof(*base), GFP_KERNEL);
    if (!p || !base) {
        kfree(p);
        kfree(base);
        return nullptr;
    }
    base->dev = 1;
    base->range = ~0ul;
    base->get = base_probe;
    for (auto &slot : p->probes)
        slot = base;
    p->lock = lock;
    return p;
}
EXPORT_KSYM(devt_map_init);
