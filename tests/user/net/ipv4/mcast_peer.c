// Multicast between two boards without IGMP: the board the boot gave
// 10.0.2.15 joins 239.1.1.1 on eth0 and receives the datagrams the board
// with 10.0.2.16 sends to the group; the joined group and the all-hosts
// group show in /proc/net/dev_mcast while the membership lasts.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <xtest.h>

#define GROUP "239.1.1.1"
#define PORT 5000
#define SENDS 40

static int file_has(const char *path, const char *text) {
    const char *all = xtest_file_text(path);
    return all && strstr(all, text) != 0;
}

static void receive(struct xtest *t) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    XT_ASSERT(t, fd >= 0);
    struct sockaddr_in a = { .sin_family = AF_INET, .sin_port = htons(PORT) };
    XT_ASSERT(t, bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0);
    struct ip_mreq m;
    m.imr_multiaddr.s_addr = inet_addr(GROUP);
    m.imr_interface.s_addr = inet_addr("10.0.2.15");
    XT_ASSERT(t, setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0);
    XT_EXPECT(t, file_has("/proc/net/dev_mcast", "01005e010101"));
    XT_EXPECT(t, file_has("/proc/net/dev_mcast", "01005e000001"));
    struct timeval tv = { 20, 0 };
    XT_ASSERT(t, setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
    printf("mcast: joined\n");
    fflush(stdout);
    int good = 0;
    for (int i = 0; i < SENDS && good < 10; i++) {
        char buf[64];
        struct sockaddr_in from;
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf) - 1, 0, (struct sockaddr *)&from, &len);
        if (n < 0)
            break;
        buf[n] = 0;
        if (from.sin_addr.s_addr == inet_addr("10.0.2.16") && !strncmp(buf, "mcast ", 6))
            good++;
    }
    XT_EXPECT_EQ(t, good, 10);
    XT_EXPECT_OK(t, setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof(m)));
    XT_EXPECT(t, !file_has("/proc/net/dev_mcast", "01005e010101"));
    close(fd);
}

static void send_group(struct xtest *t) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    XT_ASSERT(t, fd >= 0);
    struct in_addr ifa = { inet_addr("10.0.2.16") };
    XT_ASSERT(t, setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa)) == 0);
    struct sockaddr_in to = { .sin_family = AF_INET, .sin_port = htons(PORT) };
    to.sin_addr.s_addr = inet_addr(GROUP);
    for (int i = 0; i < SENDS; i++) {
        // Frames of the Ethernet minimum: the emulated port sends shorter
        // ones unpadded, and its receiver drops them.
        char buf[32];
        int n = snprintf(buf, sizeof(buf), "mcast %-24d", i);
        XT_EXPECT_EQ(t, sendto(fd, buf, (size_t)n, 0, (struct sockaddr *)&to, sizeof(to)), n);
        usleep(150000);
    }
    close(fd);
}

static void mcast_peer(struct xtest *t) {
    if (file_has("/proc/cmdline", "ip=10.0.2.15"))
        receive(t);
    else
        send_group(t);
}

XTEST_SUITE(mcast_peer, XTEST_CASE(mcast_peer));
