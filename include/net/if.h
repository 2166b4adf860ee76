// The interface request that device ioctls exchange with user space.
#pragma once

#include <net/socket.h>
#include <xumel/types.h>

struct ifreq {
    char ifr_name[16];
    union {
        sockaddr ifr_addr;
        short ifr_flags;
        int ifr_ivalue;
        void *ifr_data;
        u8 ifr_bytes[16];
    };
};
static_assert(sizeof(ifreq) == 32);
