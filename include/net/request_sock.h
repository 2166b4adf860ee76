// Connection requests of listening sockets: the handlers a protocol names,
// whose slab the protocol registry makes.
#pragma once

#include <xumel/types.h>

struct kmem_cache;

struct request_sock_handlers {
    u16 family;
    u32 obj_size;
    kmem_cache *slab;
};
