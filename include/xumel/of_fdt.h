// The flattened device tree the boot loader hands over: scanned in place
// before any allocator runs, then unflattened into the live tree
// (drivers/of/fdt.cpp).
#pragma once

#include <xumel/types.h>

struct of_node;

#define OF_DT_HEADER 0xd00dfeed
#define OF_DT_BEGIN_NODE 0x1
#define OF_DT_END_NODE 0x2
#define OF_DT_PROP 0x3
#define OF_DT_NOP 0x4
#define OF_DT_END 0x9

struct boot_param_header {
    __be32 magic;
    __be32 totalsize;
    __be32 off_dt_struct;
    __be32 off_dt_strings;
    __be32 off_mem_rsvmap;
    __be32 version;
    __be32 last_comp_version;
    __be32 boot_cpuid_phys;
    __be32 dt_strings_size;
    __be32 dt_struct_size;
};
static_assert(sizeof(boot_param_header) == 40);

#define COMMAND_LINE_SIZE 512

extern "C" {
extern boot_param_header *fdt_boot_blob;
extern int fdt_root_addr_cells;

typedef int (*fdt_scan_fn)(unsigned long node, const char *uname, int depth, void *data);
int fdt_scan_nodes(fdt_scan_fn cb, void *data);
unsigned long fdt_get_root_node(void);
const void *fdt_get_node_property(unsigned long node, const char *name, unsigned long *size);
int fdt_node_is_compatible(unsigned long node, const char *compat);
int fdt_scan_root_node(unsigned long node, const char *uname, int depth, void *data);
int fdt_scan_memory_node(unsigned long node, const char *uname, int depth, void *data);
int fdt_scan_chosen_node(unsigned long node, const char *uname, int depth, void *data);

// 0 when the blob's header and block bounds are sound, else -EINVAL with
// the reason printed.
int fdt_check_header(const boot_param_header *blob);

// Builds the live tree from fdt_boot_blob; sets of_all_nodes and
// of_chosen_node.
void fdt_unflatten_boot_tree(void);
// Builds a live tree from any blob with the general allocator; the first
// node goes into *head (null when nothing was built).
void of_fdt_unflatten_tree(const boot_param_header *blob, of_node **head);

// Callbacks of the architecture's early scan.
void dt_memory_region_add(u64 base, u64 size);
// The bytes a blob may take from its start (the boot blob: what the memory
// block it sits in leaves; others: what the kernel's mapping leaves); a
// blob with a larger total size is refused.
u64 dt_blob_room(const boot_param_header *blob);
void initrd_region_set_from_dt(unsigned long start, unsigned long end);
// Boot-time memory for the live tree, a kernel virtual address; the system
// stops when none is left.
void *dt_boot_alloc(unsigned long size, unsigned long align);
}
