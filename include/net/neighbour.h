// Neighbour entries as the link layers see them: the resolved hardware
// address and the cached header (net/core/neighbour.cpp).
//
// Stand-in until the neighbour tables exist: only what the header cache
// of a link layer reads and writes.
#pragma once

#include <net/netdevice.h>
#include <xumel/byteorder.h>

// A link-layer header kept for a neighbour: the header ends the 16-byte
// slot.
struct hh_cache {
    __be16 hh_type;
    u16 hh_len;
    u32 hh_data[4];
};

struct neighbour {
    net_device *dev;
    u8 ha[MAX_ADDR_LEN];
};
