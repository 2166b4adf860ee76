// The live device tree: nodes and properties, the lookups drivers use
// (drivers/of/base.cpp) and register-address translation
// (drivers/of/address.cpp).
#pragma once

#include <xumel/ioport.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct proc_dir_entry;

struct of_property {
    char *name;
    int length; // bytes of the value
    void *value;
    of_property *next;
};

// Node flag values.
enum : u32 {
    OF_NODE_DYNAMIC = 2,  // allocated at run time, freed at the last reference
    OF_NODE_DETACHED = 4, // taken out of the tree
};

struct of_node {
    const char *name; // "name" property, or "<NULL>"
    const char *type; // "device_type" property, or "<NULL>"
    u32 phandle;
    char *full_name; // path from the root; the root's is "/"
    of_property *properties;
    of_property *deadprops; // removed at run time; values stay valid
    of_node *parent;
    of_node *child;
    of_node *sibling;
    of_node *next; // last child so far, while the tree is built
    of_node *allnext;
    proc_dir_entry *pde;
    atomic_t refcount; // starts at 1; becomes a kref with the object core
    u32 flags;
    void *data;
};

// One entry of a driver's match table; the table ends with an entry whose
// three strings are empty.
struct of_match_entry {
    char name[32];
    char type[32];
    char compatible[128];
    const void *data;
};

// Address that does not translate.
#define OF_BAD_ADDR (~0ull)

// One big-endian cell of a property value.
static inline u32 of_read_cell(const void *cell) {
    const u8 *b = (const u8 *)cell;
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

// A number of size cells; only the last two count.
static inline u64 of_read_number(const u32 *cell, int size) {
    u64 r = 0;
    while (size-- > 0)
        r = (r << 32) | of_read_cell(cell++);
    return r;
}

extern "C" {
extern of_node *of_chosen_node;

of_node *of_node_get(of_node *node);
void of_node_put(of_node *node);

of_property *of_find_property(const of_node *np, const char *name, int *lenp);
const void *of_get_property(const of_node *np, const char *name, int *lenp);
int of_property_read_u32_array(const of_node *np, const char *name, u32 *out, size_t count);
int of_property_read_string(const of_node *np, const char *name, const char **out);
int of_n_addr_cells(of_node *np);
int of_n_size_cells(of_node *np);

int of_device_is_available(const of_node *np);
int of_device_is_compatible(const of_node *np, const char *compat);
int of_machine_is_compatible(const char *compat);
int of_modalias_node(of_node *np, const char *prefix, char *buf, int len);
const of_match_entry *of_match_node(const of_match_entry *matches, const of_node *np);

of_node *of_find_node_by_phandle(u32 handle);
of_node *of_parse_phandle(of_node *np, const char *name, int index);
int of_parse_phandles_with_args(of_node *np, const char *list_name, const char *cells_name,
                                int index, of_node **out_node, const void **out_args);
of_node *of_find_node_by_name(of_node *from, const char *name);
of_node *of_find_node_by_type(of_node *from, const char *type);
of_node *of_find_compatible_node(of_node *from, const char *type, const char *compat);
of_node *of_find_matching_node(of_node *from, const of_match_entry *matches);
of_node *of_find_node_with_property(of_node *from, const char *prop_name);
of_node *of_find_node_by_path(const char *path);
of_node *of_find_all_nodes(of_node *prev);
of_node *of_get_next_child(const of_node *node, of_node *prev);
of_node *of_get_parent(const of_node *node);

int of_node_add_property(of_node *np, of_property *prop);
int of_node_remove_property(of_node *np, of_property *prop);

// Register addresses (drivers/of/address.cpp).
const u32 *of_get_address(of_node *dev, int index, u64 *size, unsigned int *flags);
const u32 *of_get_pci_address(of_node *dev, int bar_no, u64 *size, unsigned int *flags);
u64 of_translate_address(of_node *dev, const u32 *in_addr);
u64 of_translate_dma_address(of_node *dev, const u32 *in_addr);
int of_address_to_resource(of_node *dev, int index, resource *r);
int of_pci_address_to_resource(of_node *dev, int bar, resource *r);
void *of_iomap(of_node *node, int index);
}

// Walks a node's children; each step drops the previous child's reference.
#define for_each_child_of_node(parent, child)                  \
    for (child = of_get_next_child(parent, nullptr); child; \
         child = of_get_next_child(parent, child))
