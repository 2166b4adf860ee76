// IPv4 socket addresses as user programs pass them.
#pragma once

#include <xumel/types.h>

struct sockaddr_in {
    u16 sin_family;
    __be16 sin_port;
    __be32 sin_addr;
    u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);
