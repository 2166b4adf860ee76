// The I/O-port and memory resource tree: its node and flag words.
#pragma once

#include <xumel/types.h>

// Stand-in until the resource tree exists: only the node and its kind flags.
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
    RESOURCE_IO = 0x100,
    RESOURCE_MEM = 0x200,
    RESOURCE_IRQ = 0x400,
};

#define IORESOURCE_IO RESOURCE_IO
#define IORESOURCE_MEM RESOURCE_MEM
#define IORESOURCE_IRQ RESOURCE_IRQ
