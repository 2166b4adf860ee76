// Packet sockets from user space: the calls the tests share.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <xumel/if_packet.h>

#define XP_ETH_HLEN 14
#define XP_TYPE_EXPERIMENT 0x88b5

static inline unsigned short xp_htons(unsigned short v) { return v; } // big-endian board

static inline int xp_socket(int type, unsigned short proto) {
    return socket(PF_PACKET_FAMILY, type, xp_htons(proto));
}

static inline int xp_ifindex(int fd, const char *name) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    return ioctl(fd, SIOCGIFINDEX, &ifr) ? -1 : ifr.ifr_ifindex;
}

static inline int xp_flags(int fd, const char *name) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    return ioctl(fd, SIOCGIFFLAGS, &ifr) ? -1 : ifr.ifr_flags;
}

// Sets or clears IFF_UP through the socket's own ioctl.
static inline int xp_set_up(int fd, const char *name, int up) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr))
        return -1;
    ifr.ifr_flags = up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP);
    return ioctl(fd, SIOCSIFFLAGS, &ifr);
}

static inline struct sockaddr_ll xp_addr(int ifindex, unsigned short proto) {
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = PF_PACKET_FAMILY;
    sll.sll_protocol = xp_htons(proto);
    sll.sll_ifindex = ifindex;
    return sll;
}

static inline int xp_bind(int fd, int ifindex, unsigned short proto) {
    struct sockaddr_ll sll = xp_addr(ifindex, proto);
    return bind(fd, (struct sockaddr *)&sll, sizeof(sll));
}

// An Ethernet frame of len bytes: destination, source, type, then a
// counting pattern that starts at tag.
static inline void xp_frame(unsigned char *f, int len, const unsigned char *dst,
                            const unsigned char *src, unsigned short type, int tag) {
    memcpy(f, dst, 6);
    memcpy(f + 6, src, 6);
    f[12] = (unsigned char)(type >> 8);
    f[13] = (unsigned char)type;
    for (int i = XP_ETH_HLEN; i < len; i++)
        f[i] = (unsigned char)(tag + i);
}

static inline int xp_send(int fd, int ifindex, const void *buf, int len) {
    struct sockaddr_ll sll = xp_addr(ifindex, 0);
    return (int)sendto(fd, buf, (size_t)len, 0, (struct sockaddr *)&sll, sizeof(sll));
}

// Waits up to ms for a frame and takes it: its length, or -1 with errno.
static inline int xp_recv(int fd, void *buf, int size, struct sockaddr_ll *from, int ms) {
    struct pollfd p = { fd, POLLIN, 0 };
    if (poll(&p, 1, ms) != 1) {
        errno = EAGAIN;
        return -1;
    }
    socklen_t fl = sizeof(*from);
    struct sockaddr_ll dummy;
    return (int)recvfrom(fd, buf, (size_t)size, MSG_DONTWAIT,
                         (struct sockaddr *)(from ? from : &dummy), &fl);
}

// Drops whatever is queued.
static inline void xp_drain(int fd) {
    char b[64];
    while (recv(fd, b, sizeof(b), MSG_DONTWAIT) >= 0)
        ;
}

// Lines of /proc/net/packet, the header included.
static inline int xp_proc_lines(void) {
    char buf[4096];
    int fd = open("/proc/net/packet", 0);
    if (fd < 0)
        return -1;
    int n = 0, got;
    while ((got = (int)read(fd, buf, sizeof(buf))) > 0)
        for (int i = 0; i < got; i++)
            n += buf[i] == '\n';
    close(fd);
    return n;
}
