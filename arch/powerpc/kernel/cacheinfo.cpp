// The caches of a CPU in sysfs: a chain of caches built from the device
// tree's cache description (split or unified, level by level) and one
// "index%d" directory per cache under the CPU's "cache" directory.
#include <asm/page.h>
#include <asm/prom.h>
#include <xumel/bitmap.h>
#include <xumel/bug.h>
#include <xumel/cpu.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "cacheinfo_internal.h"
#include "prom_internal.h"

enum { CACHE_TYPE_UNIFIED = 0, CACHE_TYPE_INSTRUCTION = 1, CACHE_TYPE_DATA = 2 };

static const struct cache_type_info {
    const char *name;
    const char *size_prop, *line_size_prop, *block_size_prop, *nr_sets_prop;
} cache_type_info[] = {
    {"Unified", "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
    {"Instruction", "i-cache-size", "i-cache-line-size", "i-cache-block-size", "i-cache-sets"},
    {"Data", "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
};

struct cpu_cache {
    of_node *ofnode;
    unsigned long shared_cpu_map;
    int type;
    int level;
    list_head list;
    cpu_cache *next_local; // the instruction half of a split level, or the next level
};

static LIST_HEAD(cache_list);

struct cache_index_dir {
    kobject kobj;
    cpu_cache *cache;
    cache_index_dir *next;
};

struct cache_dir {
    kobject *kobj;
    cache_index_dir *index;
};

static cache_dir *cache_dir_of_cpu;

#define report_once(fmt, ...)          \
    do {                               \
        static bool done;              \
        if (!done) {                   \
            done = true;               \
            printk(fmt, ##__VA_ARGS__); \
            WARN_ON(1);                \
        }                              \
    } while (0)

static cpu_cache *cache_new(of_node *np, int type, int level) {
    cpu_cache *c = (cpu_cache *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return nullptr;
    c->ofnode = of_node_get(np);
    c->type = type;
    c->level = level;
    list_add(&c->list, &cache_list);
    return c;
}

static void cache_release(cpu_cache *c) {
    cpu_cache *iter;
    list_for_each_entry(iter, &cache_list, list)
        if (iter->next_local == c)
            report_once("cache for %s(%s) refers to cache for %s(%s)\n", iter->ofnode->full_name,
                        cache_type_info[iter->type].name, c->ofnode->full_name,
                        cache_type_info[c->type].name);
    list_del(&c->list);
    of_node_put(c->ofnode);
    kfree(c);
}

static cpu_cache *cache_node_get_or_create(of_node *np, int level) {
    cpu_cache *c = nullptr, *iter;
    list_for_each_entry(iter, &cache_list, list) {
        if (iter->ofnode == np) {
            c = iter;
            break;
        }
    }
    if (c) {
        // A split level is found by its instruction half, which the data
        // half points at.
        cpu_cache *data;
        list_for_each_entry(data, &cache_list, list)
            if (data->next_local == c && data->ofnode == np)
                c = data;
        if (c->level != level)
            report_once("cache level mismatch on lookup (got %d, expected %d)\n", c->level,
                        level);
        return c;
    }
    if (of_get_property(np, "cache-unified", nullptr))
        return cache_new(np, CACHE_TYPE_UNIFIED, level);
    cpu_cache *d = cache_new(np, CACHE_TYPE_DATA, level);
    cpu_cache *i = cache_new(np, CACHE_TYPE_INSTRUCTION, level);
    if (!d || !i) {
        if (d)
            cache_release(d);
        if (i)
            cache_release(i);
        return nullptr;
    }
    d->next_local = i;
    return d;
}

static void cache_chain_append(cpu_cache *chain, cpu_cache *c) {
    cpu_cache *last = chain;
    for (cpu_cache *iter = chain; iter; iter = iter->next_local) {
        if (iter == c)
            return;
        last = iter;
    }
    last->next_local = c;
}

static cpu_cache *cache_chain_build(unsigned int cpu, of_node *cpu_node) {
    cpu_cache *chain = cache_node_get_or_create(cpu_node, 1);
    if (!chain)
        return nullptr;
    if (chain->level != 1 || strcasecmp(chain->ofnode->type, "cpu"))
        report_once("cache chain of %s starts at level %d\n", cpu_node->full_name, chain->level);
    int level = 1;
    for (of_node *np = cache_node_next_level(cpu_node); np;) {
        cpu_cache *next = cache_node_get_or_create(np, ++level);
        of_node *after = next ? cache_node_next_level(np) : nullptr;
        of_node_put(np);
        if (!next)
            break;
        cache_chain_append(chain, next);
        np = after;
    }
    for (cpu_cache *c = chain; c; c = c->next_local) {
        if (c->shared_cpu_map & (1ul << cpu))
            report_once("CPU %i already accounted in %s(%s)\n", cpu, c->ofnode->full_name,
                        cache_type_info[c->type].name);
        c->shared_cpu_map |= 1ul << cpu;
    }
    return chain;
}

static cpu_cache *index_cache(kobject *k) { return container_of(k, cache_index_dir, kobj)->cache; }

// A property of the cache's type; 0 when it is missing or zero.
static u32 cache_prop(const cpu_cache *c, const char *name) {
    int len;
    const u32 *v = (const u32 *)of_get_property(c->ofnode, name, &len);
    return v && len >= 4 ? of_read_cell(v) : 0;
}

static u32 cache_size(const cpu_cache *c) { return cache_prop(c, cache_type_info[c->type].size_prop); }
static u32 cache_line_size(const cpu_cache *c) {
    u32 v = cache_prop(c, cache_type_info[c->type].line_size_prop);
    return v ? v : cache_prop(c, cache_type_info[c->type].block_size_prop);
}
static u32 cache_nr_sets(const cpu_cache *c) {
    return cache_prop(c, cache_type_info[c->type].nr_sets_prop);
}

static ssize_t type_show(kobject *k, kobj_attribute *, char *buf) {
    return sprintf(buf, "%s\n", cache_type_info[index_cache(k)->type].name);
}
static ssize_t level_show(kobject *k, kobj_attribute *, char *buf) {
    return sprintf(buf, "%d\n", index_cache(k)->level);
}
static ssize_t shared_cpu_map_show(kobject *k, kobj_attribute *, char *buf) {
    int n = bitmap_scnprintf(buf, PAGE_SIZE - 2, &index_cache(k)->shared_cpu_map, 1);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}
static ssize_t size_show(kobject *k, kobj_attribute *, char *buf) {
    u32 size = cache_size(index_cache(k));
    return size ? sprintf(buf, "%uK\n", size / 1024) : -ENODEV;
}
static ssize_t line_size_show(kobject *k, kobj_attribute *, char *buf) {
    u32 line = cache_line_size(index_cache(k));
    return line ? sprintf(buf, "%u\n", line) : -ENODEV;
}
static ssize_t nr_sets_show(kobject *k, kobj_attribute *, char *buf) {
    u32 sets = cache_nr_sets(index_cache(k));
    return sets ? sprintf(buf, "%u\n", sets) : -ENODEV;
}
static ssize_t associativity_show(kobject *k, kobj_attribute *, char *buf) {
    cpu_cache *c = index_cache(k);
    u32 sets = cache_nr_sets(c), size = cache_size(c), line = cache_line_size(c);
    if (!sets || !size || !line)
        return -ENODEV;
    return sprintf(buf, "%u\n", sets == 1 ? 0 : size / sets / line);
}

static kobj_attribute cache_type_attr = {{"type", nullptr, 0444}, type_show, nullptr};
static kobj_attribute cache_level_attr = {{"level", nullptr, 0444}, level_show, nullptr};
static kobj_attribute cache_shared_attr = {{"shared_cpu_map", nullptr, 0444},
                                           shared_cpu_map_show, nullptr};
static kobj_attribute cache_optional_attrs[] = {
    {{"size", nullptr, 0444}, size_show, nullptr},
    {{"coherency_line_size", nullptr, 0444}, line_size_show, nullptr},
    {{"number_of_sets", nullptr, 0444}, nr_sets_show, nullptr},
    {{"ways_of_associativity", nullptr, 0444}, associativity_show, nullptr},
};

static sysfs_attribute *cache_index_default_attrs[] = {
    &cache_type_attr.attr, &cache_level_attr.attr, &cache_shared_attr.attr, nullptr};

static void cache_index_release(kobject *k) { kfree(container_of(k, cache_index_dir, kobj)); }

static kobj_type cache_index_type = {
    .release = cache_index_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = cache_index_default_attrs,
};

extern "C" int cache_dirs_build(unsigned int cpu, of_node *cpu_node, kobject *parent) {
    cpu_cache *chain = cache_chain_build(cpu, cpu_node);
    if (!chain)
        return -ENOMEM;
    kobject *cache_kobj = kobject_create_and_add("cache", parent);
    if (!cache_kobj)
        return -ENOMEM;
    if (cache_dir_of_cpu)
        report_once("cache directory for CPU %i already made\n", cpu);
    cache_dir *dir = (cache_dir *)kzalloc(sizeof(*dir), GFP_KERNEL);
    if (!dir) {
        kobject_put(cache_kobj);
        return -ENOMEM;
    }
    dir->kobj = cache_kobj;
    cache_dir_of_cpu = dir;
    char *scratch = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    cache_index_dir **tail = &dir->index;
    int index = 0;
    for (cpu_cache *c = chain; c; c = c->next_local, index++) {
        cache_index_dir *idir = (cache_index_dir *)kzalloc(sizeof(*idir), GFP_KERNEL);
        if (!idir)
            continue;
        idir->cache = c;
        if (kobject_init_and_add(&idir->kobj, &cache_index_type, cache_kobj, "index%d", index)) {
            kobject_put(&idir->kobj);
            continue;
        }
        *tail = idir;
        tail = &idir->next;
        for (kobj_attribute &a : cache_optional_attrs)
            if (scratch && a.show(&idir->kobj, &a, scratch) > 0)
                (void)sysfs_create_file(&idir->kobj, &a.attr);
    }
    kfree(scratch);
    return 0;
}

extern "C" void cpu_cache_dirs_create(unsigned int cpu) {
    of_node *cpu_node = of_get_cpu_node(cpu, nullptr);
    if (!cpu_node) {
        report_once("no OF node found for CPU %i\n", cpu);
        return;
    }
    sysdev_device *sysdev = get_cpu_sysdev(cpu);
    if (sysdev)
        cache_dirs_build(cpu, cpu_node, &sysdev->kobj);
    else
        report_once("no sysdev for CPU %i\n", cpu);
    of_node_put(cpu_node);
}
