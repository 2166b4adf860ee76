// The live device tree: the all-nodes list and its lock, node references,
// property readers, and the lookups by name, type, compatible entry, path,
// phandle and match table.
//
// Lock: of_tree_lock guards the links, the property lists and the all-nodes
// list; returned nodes carry a reference so they outlive the lock.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/proc_fs.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "of_internal.h"

extern "C" {
of_node *of_all_nodes;
of_node *of_chosen_node;
DEFINE_RWLOCK(of_tree_lock);
}

extern "C" of_node *of_node_get(of_node *node) {
    if (node) {
        irq_off_guard g;
        node->refcount.counter = node->refcount.counter + 1;
    }
    return node;
}
EXPORT_KSYM(of_node_get);

static void of_node_release(of_node *node) {
    if (!(node->flags & OF_NODE_DETACHED)) {
        printk(KERN_ERR "ERROR: Bad of_node_put() on %s\n", node->full_name);
        dump_stack();
        node->refcount.counter = 1;
        return;
    }
    if (!(node->flags & OF_NODE_DYNAMIC))
        return;
    of_property *prop = node->properties;
    while (prop) {
        of_property *next = prop->next;
        kfree(prop->name);
        kfree(prop->value);
        kfree(prop);
        prop = next;
        if (!prop) {
            prop = node->deadprops;
            node->deadprops = nullptr;
        }
    }
    kfree(node->full_name);
    kfree(node->data);
    kfree(node);
}

extern "C" void of_node_put(of_node *node) {
    if (!node)
        return;
    int left;
    {
        irq_off_guard g;
        left = node->refcount.counter - 1;
        node->refcount.counter = left;
    }
    if (left == 0)
        of_node_release(node);
}
EXPORT_KSYM(of_node_put);

static of_property *__of_find_property(const of_node *np, const char *name, int *lenp) {
    if (!np)
        return nullptr;
    for (of_property *pp = np->properties; pp; pp = pp->next) {
        if (!strcmp(pp->name, name)) {
            if (lenp)
                *lenp = pp->length;
            return pp;
        }
    }
    return nullptr;
}

extern "C" of_property *of_find_property(const of_node *np, const char *name, int *lenp) {
    if (!np)
        return nullptr;
    irq_read_guard g(&of_tree_lock);
    return __of_find_property(np, name, lenp);
}
EXPORT_KSYM(of_find_property);

extern "C" const void *of_get_property(const of_node *np, const char *name, int *lenp) {
    of_property *pp = of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}
EXPORT_KSYM(of_get_property);

extern "C" int of_property_read_u32_array(const of_node *np, const char *name, u32 *out,
                                          size_t count) {
    of_property *prop = of_find_property(np, name, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    if (count * 4 > (size_t)prop->length)
        return -EOVERFLOW;
    const u8 *val = (const u8 *)prop->value;
    for (size_t i = 0; i < count; i++)
        out[i] = of_read_cell(val + 4 * i);
    return 0;
}
EXPORT_KSYM(of_property_read_u32_array);

extern "C" int of_property_read_string(const of_node *np, const char *name, const char **out) {
    of_property *prop = of_find_property(np, name, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    if (prop->length <= 0 || !memchr(prop->value, 0, prop->length))
        return -EILSEQ;
    *out = (const char *)prop->value;
    return 0;
}
EXPORT_KSYM(of_property_read_string);

// The cell count of the nearest ancestor with the property (the node itself
// for the root); 1 when none has it.
static int of_n_cells(of_node *np, const char *name) {
    do {
        if (np->parent)
            np = np->parent;
        int len = 0;
        const void *ip = of_get_property(np, name, &len);
        if (ip && len >= 4)
            return (int)of_read_cell(ip);
    } while (np->parent);
    return 1;
}

extern "C" int of_n_addr_cells(of_node *np) { return of_n_cells(np, "#address-cells"); }
EXPORT_KSYM(of_n_addr_cells);
extern "C" int of_n_size_cells(of_node *np) { return of_n_cells(np, "#size-cells"); }
EXPORT_KSYM(of_n_size_cells);

extern "C" int of_device_is_available(const of_node *np) {
    int len = 0;
    const char *status = (const char *)of_get_property(np, "status", &len);
    if (!status)
        return 1;
    if (len <= 0)
        return 0;
    int n = (int)strnlen(status, len);
    return (n == 4 && !memcmp(status, "okay", 4)) || (n == 2 && !memcmp(status, "ok", 2));
}
EXPORT_KSYM(of_device_is_available);

static int __of_device_is_compatible(const of_node *np, const char *compat) {
    int len = 0;
    of_property *pp = __of_find_property(np, "compatible", &len);
    if (!pp || !pp->value)
        return 0;
    const char *cp = (const char *)pp->value;
    size_t want = strlen(compat);
    while (len > 0) {
        size_t l = strnlen(cp, len);
        if (l == want && !strncasecmp(cp, compat, l))
            return 1;
        cp += l + 1;
        len -= (int)(l + 1);
    }
    return 0;
}

extern "C" int of_device_is_compatible(const of_node *np, const char *compat) {
    irq_read_guard g(&of_tree_lock);
    return __of_device_is_compatible(np, compat);
}
EXPORT_KSYM(of_device_is_compatible);

extern "C" int of_machine_is_compatible(const char *compat) {
    of_node *root = of_find_node_by_path("/");
    int rc = root ? of_device_is_compatible(root, compat) : 0;
    of_node_put(root);
    return rc;
}
EXPORT_KSYM(of_machine_is_compatible);

extern "C" int of_modalias_node(of_node *np, const char *prefix, char *buf, int len) {
    if (len <= 0)
        return -EINVAL;
    int cplen = 0;
    const char *compat = (const char *)of_get_property(np, "compatible", &cplen);
    if (!compat || cplen <= 0 || strnlen(compat, cplen) >= (size_t)cplen)
        return -ENODEV;
    const char *comma = strchr(compat, ',');
    snprintf(buf, len, "%s%s", prefix ? prefix : "", comma ? comma + 1 : compat);
    return 0;
}
EXPORT_KSYM(of_modalias_node);

static bool __of_match_one(const of_match_entry *m, const of_node *np) {
    if (m->name[0] && (!np->name || strcmp(m->name, np->name)))
        return false;
    if (m->type[0] && (!np->type || strcmp(m->type, np->type)))
        return false;
    if (m->compatible[0] && !__of_device_is_compatible(np, m->compatible))
        return false;
    return true;
}

static const of_match_entry *__of_match_node(const of_match_entry *m, const of_node *np) {
    if (!m || !np)
        return nullptr;
    for (; m->name[0] || m->type[0] || m->compatible[0]; m++)
        if (__of_match_one(m, np))
            return m;
    return nullptr;
}

extern "C" const of_match_entry *of_match_node(const of_match_entry *matches, const of_node *np) {
    irq_read_guard g(&of_tree_lock);
    return __of_match_node(matches, np);
}
EXPORT_KSYM(of_match_node);

extern "C" of_node *of_find_node_by_phandle(u32 handle) {
    read_guard g(&of_tree_lock);
    of_node *np = of_all_nodes;
    while (np && np->phandle != handle)
        np = np->allnext;
    return of_node_get(np);
}
EXPORT_KSYM(of_find_node_by_phandle);

extern "C" of_node *of_parse_phandle(of_node *np, const char *name, int index) {
    int size = 0;
    const u8 *list = (const u8 *)of_get_property(np, name, &size);
    if (!list || index < 0 || size < (index + 1) * 4)
        return nullptr;
    return of_find_node_by_phandle(of_read_cell(list + 4 * index));
}
EXPORT_KSYM(of_parse_phandle);

extern "C" int of_parse_phandles_with_args(of_node *np, const char *list_name,
                                           const char *cells_name, int index,
                                           of_node **out_node, const void **out_args) {
    int size = 0;
    const u32 *list = (const u32 *)of_get_property(np, list_name, &size);
    if (!list)
        return -ENOENT;
    const u32 *list_end = list + size / 4;
    for (int cur = 0; list < list_end; cur++) {
        u32 phandle = of_read_cell(list++);
        const void *args = list;
        of_node *node = nullptr;
        if (phandle) {
            node = of_find_node_by_phandle(phandle);
            if (!node)
                return -EINVAL;
            int len = 0;
            const void *cells = of_get_property(node, cells_name, &len);
            if (!cells || len != 4) {
                of_node_put(node);
                return -EINVAL;
            }
            u32 n = of_read_cell(cells);
            if (n > (u32)(list_end - list)) {
                of_node_put(node);
                return -EINVAL;
            }
            list += n;
        }
        if (cur == index) {
            if (!phandle)
                return -EEXIST;
            if (out_node)
                *out_node = node;
            else
                of_node_put(node);
            if (out_args)
                *out_args = args;
            return 0;
        }
        of_node_put(node);
    }
    return -ENOENT;
}
EXPORT_KSYM(of_parse_phandles_with_args);

// The search shared by the from-style lookups: the first node after from (or
// from the start) that the test accepts, with a reference; from's reference
// is dropped.
template <typename Test> static of_node *of_find_after(of_node *from, Test test) {
    irq_read_guard g(&of_tree_lock);
    of_node *np = from ? from->allnext : of_all_nodes;
    while (np && !test(np))
        np = np->allnext;
    of_node_get(np);
    of_node_put(from);
    return np;
}

extern "C" of_node *of_find_node_by_name(of_node *from, const char *name) {
    return of_find_after(from, [name](of_node *np) {
        return np->name && !strcasecmp(np->name, name);
    });
}
EXPORT_KSYM(of_find_node_by_name);

extern "C" of_node *of_find_node_by_type(of_node *from, const char *type) {
    return of_find_after(from, [type](of_node *np) {
        return np->type && !strcasecmp(np->type, type);
    });
}
EXPORT_KSYM(of_find_node_by_type);

extern "C" of_node *of_find_compatible_node(of_node *from, const char *type, const char *compat) {
    return of_find_after(from, [type, compat](of_node *np) {
        if (type && (!np->type || strcasecmp(np->type, type)))
            return false;
        return __of_device_is_compatible(np, compat) != 0;
    });
}
EXPORT_KSYM(of_find_compatible_node);

extern "C" of_node *of_find_matching_node(of_node *from, const of_match_entry *matches) {
    return of_find_after(from, [matches](of_node *np) {
        return __of_match_node(matches, np) != nullptr;
    });
}
EXPORT_KSYM(of_find_matching_node);

extern "C" of_node *of_find_node_with_property(of_node *from, const char *prop_name) {
    return of_find_after(from, [prop_name](of_node *np) {
        return __of_find_property(np, prop_name, nullptr) != nullptr;
    });
}
EXPORT_KSYM(of_find_node_with_property);

extern "C" of_node *of_find_node_by_path(const char *path) {
    irq_read_guard g(&of_tree_lock);
    of_node *np = of_all_nodes;
    while (np && (!np->full_name || strcasecmp(np->full_name, path)))
        np = np->allnext;
    return of_node_get(np);
}
EXPORT_KSYM(of_find_node_by_path);

extern "C" of_node *of_find_all_nodes(of_node *prev) {
    read_guard g(&of_tree_lock);
    of_node *np = of_node_get(prev ? prev->allnext : of_all_nodes);
    of_node_put(prev);
    return np;
}
EXPORT_KSYM(of_find_all_nodes);

extern "C" of_node *of_get_next_child(const of_node *node, of_node *prev) {
    irq_read_guard g(&of_tree_lock);
    of_node *next = prev ? prev->sibling : node ? node->child : nullptr;
    of_node_get(next);
    of_node_put(prev);
    return next;
}
EXPORT_KSYM(of_get_next_child);

extern "C" of_node *of_get_parent(const of_node *node) {
    if (!node)
        return nullptr;
    irq_read_guard g(&of_tree_lock);
    return of_node_get(node->parent);
}
EXPORT_KSYM(of_get_parent);

extern "C" int of_node_add_property(of_node *np, of_property *prop) {
    prop->next = nullptr;
    {
        irq_write_guard g(&of_tree_lock);
        of_property **next = &np->properties;
        for (; *next; next = &(*next)->next)
            if (!strcmp(prop->name, (*next)->name))
                return -1;
        *next = prop;
    }
    if (np->pde)
        proc_devtree_add_prop(np->pde, prop);
    return 0;
}
EXPORT_KSYM(of_node_add_property);

extern "C" int of_node_remove_property(of_node *np, of_property *prop) {
    {
        irq_write_guard g(&of_tree_lock);
        of_property **next = &np->properties;
        for (; *next && *next != prop; next = &(*next)->next)
            ;
        if (!*next)
            return -ENODEV;
        *next = prop->next;
        prop->next = np->deadprops;
        np->deadprops = prop;
    }
    if (np->pde)
        proc_devtree_remove_prop(np->pde, prop);
    return 0;
}
EXPORT_KSYM(of_node_remove_property);
