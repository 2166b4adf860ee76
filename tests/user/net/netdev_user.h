// This system's device ioctls that musl does not name: the product's
// commands and the statistics block they return.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

// The binary sysctl call: 0 or -errno.
struct xs_sysctl_call {
    int *name;
    int nlen;
    void *oldval;
    size_t *oldlenp;
    void *newval;
    size_t newlen;
    unsigned long unused[4];
};
static inline long xs_binary_sysctl(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval,
                                    size_t newlen) {
    struct xs_sysctl_call a = { name, nlen, oldval, oldlenp, newval, newlen, { 0 } };
    return syscall(SYS__sysctl, &a) < 0 ? -errno : 0;
}

// One write of text to path, or one read of it: the bytes moved or -errno.
static inline long xs_file_io(const char *path, const char *text) {
    char buf[64];
    int fd = open(path, text ? O_WRONLY : O_RDONLY);
    if (fd < 0)
        return -errno;
    long n = text ? write(fd, text, strlen(text)) : read(fd, buf, sizeof(buf));
    long r = n < 0 ? -errno : n;
    close(fd);
    return r;
}

// A socket of the test image's family, which hands interface commands down.
static inline int xs_ioctl_socket(void) { return socket(XS_AF_TEST, SOCK_DGRAM, 0); }

// An interface request naming dev.
static inline struct ifreq xs_ifreq(const char *dev) {
    struct ifreq ifr;
    __builtin_memset(&ifr, 0, sizeof(ifr));
    __builtin_strncpy(ifr.ifr_name, dev, sizeof(ifr.ifr_name));
    return ifr;
}

// Ethtool through 0x8946: the request's data word points at the command.
struct xs_ethtool_drvinfo {
    unsigned cmd;
    char driver[32], version[32], fw_version[32], bus_info[32], reserved1[32], reserved2[12];
    unsigned n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len;
};
_Static_assert(sizeof(struct xs_ethtool_drvinfo) == 196, "drvinfo");

struct xs_ethtool_ringparam {
    unsigned cmd;
    unsigned rx_max, rx_mini_max, rx_jumbo_max, tx_max;
    unsigned rx, rx_mini, rx_jumbo, tx;
};

struct xs_ethtool_coalesce {
    unsigned cmd;
    unsigned rx_usecs, rx_frames, rx_usecs_irq, rx_frames_irq;
    unsigned tx_usecs, tx_frames, rest[16];
};
_Static_assert(sizeof(struct xs_ethtool_coalesce) == 92, "coalesce");

// A header of three words (command, set or version, length) and its data.
struct xs_ethtool_block {
    unsigned cmd, arg, len;
    unsigned char data[];
};

#define XS_ETHTOOL_GDRVINFO 0x03
#define XS_ETHTOOL_GREGS 0x04
#define XS_ETHTOOL_GEEPROM 0x0b
#define XS_ETHTOOL_GCOALESCE 0x0e
#define XS_ETHTOOL_SCOALESCE 0x0f
#define XS_ETHTOOL_GRINGPARAM 0x10
#define XS_ETHTOOL_SRINGPARAM 0x11
#define XS_ETHTOOL_GSTRINGS 0x1b
#define XS_ETHTOOL_GSTATS 0x1d

// One ethtool command on dev: the ioctl's result.
static inline int xs_ethtool(int fd, const char *dev, void *cmd) {
    struct ifreq ifr = xs_ifreq(dev);
    ifr.ifr_data = (char *)cmd;
    return ioctl(fd, XS_SIOCETHTOOL, &ifr);
}
