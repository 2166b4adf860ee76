// This system's device ioctls that musl does not name: the product's
// commands and the statistics block they return.
#pragma once

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#define XS_AF_TEST 36

#define XS_SIOCSIFOPQINDEX 0x8939
#define XS_SIOCSIFTAGA 0x893A
#define XS_SIOCSIFTAGB 0x893B
#define XS_SIOCGIFVRF 0x893C
#define XS_SIOCGIFOPQINDEX 0x893D
#define XS_SIOCGIFSTATSBLK 0x893E
#define XS_SIOCSIFDIVERT 0x893F
#define XS_SIOCETHTOOL 0x8946
#define XS_SIOCGMIIPHY 0x8947
#define XS_SIOCGMIIREG 0x8948
#define XS_STATS_BLOCK_LEN 144

_Static_assert(sizeof(struct ifreq) == 32, "interface request");
_Static_assert(SIOCGIFFLAGS == 0x8913 && SIOCSIFMTU == 0x8922 && SIOCGIFCONF == 0x8912, "numbers");

// A socket of the test image's family, which hands interface commands down.
static inline int xs_ioctl_socket(void) { return socket(XS_AF_TEST, SOCK_DGRAM, 0); }

// An interface request naming dev.
static inline struct ifreq xs_ifreq(const char *dev) {
    struct ifreq ifr;
    __builtin_memset(&ifr, 0, sizeof(ifr));
    __builtin_strncpy(ifr.ifr_name, dev, sizeof(ifr.ifr_name));
    return ifr;
}
