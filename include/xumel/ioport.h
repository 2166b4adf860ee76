// The trees of I/O-port and memory ranges (kernel/resource.cpp): windows that
// bus code inserts, busy regions that drivers claim inside them, and the
// device-managed claims.
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

struct device;
struct seq_iter_ops;

struct resource {
    resource_size_t start; // first address, inclusive
    resource_size_t end;   // last address, inclusive
    const char *name;
    unsigned long flags;
    resource *parent;
    resource *sibling; // next under the same parent, ascending
    resource *child;
};

enum : unsigned long {
    RESOURCE_TYPE_BITS = 0xf00,
    RESOURCE_IO = 0x100,
    RESOURCE_MEM = 0x200,
    RESOURCE_IRQ = 0x400,
    RESOURCE_SIZE_ALIGN = 0x20000,
    RESOURCE_START_ALIGN = 0x40000,
    RESOURCE_EXCLUSIVE = 0x08000000,
    RESOURCE_BUSY = 0x80000000,
};

#define IORESOURCE_IO RESOURCE_IO
#define IORESOURCE_MEM RESOURCE_MEM
#define IORESOURCE_IRQ RESOURCE_IRQ

static inline resource_size_t resource_size(const resource *r) { return r->end - r->start + 1; }
static inline unsigned long resource_type(const resource *r) { return r->flags & RESOURCE_TYPE_BITS; }

typedef void (*resource_align_fn)(void *data, resource *res, resource_size_t size,
                                  resource_size_t align);

extern "C" {
extern resource ioport_resource;
extern resource iomem_resource;
// The /proc/ioports and /proc/iomem iterator; the sequence file's private
// pointer is the tree's root.
extern const seq_iter_ops resource_seq_ops;

[[nodiscard]] int request_resource(resource *root, resource *res);
int release_resource(resource *res);
[[nodiscard]] int resource_insert(resource *parent, resource *res);
// Unlinks a node as release_resource does, but puts the nodes it holds
// (those resource_insert adopted, and any claimed inside it since) back
// under its parent in its place; 0, or -EINVAL when it is not in the tree.
int resource_remove(resource *res);
void insert_resource_expand_to_fit(resource *root, resource *res);
[[nodiscard]] int allocate_resource(resource *root, resource *res, resource_size_t size,
                                    resource_size_t min, resource_size_t max,
                                    resource_size_t align, resource_align_fn alignf,
                                    void *alignf_data);
[[nodiscard]] int adjust_resource(resource *res, resource_size_t start, resource_size_t size);
void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end,
                               const char *name);

resource *__request_region(resource *parent, resource_size_t start, resource_size_t n,
                           const char *name, int flags);
void __release_region(resource *parent, resource_size_t start, resource_size_t n);
int __check_region(resource *parent, resource_size_t start, resource_size_t n);
resource *__devm_request_region(device *dev, resource *parent, resource_size_t start,
                                resource_size_t n, const char *name);
void __devm_release_region(device *dev, resource *parent, resource_size_t start,
                           resource_size_t n);

int iomem_range_is_exclusive(u64 addr);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
}

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_mem_region(start, n, name) \
    __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
    __request_region(&iomem_resource, (start), (n), (name), RESOURCE_EXCLUSIVE)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
#define check_region(start, n) __check_region(&ioport_resource, (start), (n))
#define check_mem_region(start, n) __check_region(&iomem_resource, (start), (n))
#define devm_request_region(dev, start, n, name) \
    __devm_request_region((dev), &ioport_resource, (start), (n), (name))
#define devm_request_mem_region(dev, start, n, name) \
    __devm_request_region((dev), &iomem_resource, (start), (n), (name))
#define devm_release_region(dev, start, n) __devm_release_region((dev), &ioport_resource, (start), (n))
#define devm_release_mem_region(dev, start, n) \
    __devm_release_region((dev), &iomem_resource, (start), (n))
