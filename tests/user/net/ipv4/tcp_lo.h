// The loopback device for the TCP programs: up, and its addresses.
#pragma once

#include <xtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static inline struct sockaddr_in lo_addr(unsigned port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The test image leaves lo down.
static inline void lo_up(struct xtest *t) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    XT_ASSERT(t, fd >= 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    XT_EXPECT_OK(t, ioctl(fd, SIOCGIFFLAGS, &ifr));
    ifr.ifr_flags |= IFF_UP;
    XT_EXPECT_OK(t, ioctl(fd, SIOCSIFFLAGS, &ifr));
    close(fd);
}
