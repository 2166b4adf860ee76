// The interface request that device ioctls exchange with user space, the
// I/O map it may carry and the interface list request.
#pragma once

#include <net/socket.h>
#include <xumel/types.h>

// The IPv4 interface-address ioctls.
#define SIOCGIFADDR 0x8915
#define SIOCSIFADDR 0x8916
#define SIOCGIFDSTADDR 0x8917
#define SIOCSIFDSTADDR 0x8918
#define SIOCGIFBRDADDR 0x8919
#define SIOCSIFBRDADDR 0x891A
#define SIOCGIFNETMASK 0x891B
#define SIOCSIFNETMASK 0x891C
#define SIOCSIFFLAGS 0x8914
#define SIOCDIFADDRALL 0x892A

struct dev_io_map {
    u32 mem_start;
    u32 mem_end;
    u16 base_addr;
    u8 irq;
    u8 dma;
    u8 port;
};
static_assert(sizeof(dev_io_map) == 16);

struct ifreq {
    char ifr_name[16];
    union {
        sockaddr ifr_addr;
        short ifr_flags;
        int ifr_ivalue;
        void *ifr_data;
        dev_io_map ifr_map;
        char ifr_newname[16];
        u8 ifr_bytes[16];
    };
};
static_assert(sizeof(ifreq) == 32);

// Interface list request (0x8912): the buffer's length, the buffer.
struct ifconf {
    int ifc_len;
    void *ifc_buf;
};
static_assert(sizeof(ifconf) == 8);

// The 144-byte statistics block of ioctl 0x893E.
#define NETDEV_STATS_BLOCK_LEN 144

extern "C" {
// A family's part of the interface list: bytes written at buf (bytes needed
// when buf is null) or a negative error.
typedef int gifconf_func_t(struct net_device *dev, void *buf, int len);
int register_gifconf(unsigned family, gifconf_func_t *gifconf);
}
