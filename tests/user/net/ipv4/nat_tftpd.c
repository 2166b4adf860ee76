// A TFTP server for the NAT boards' run: it takes read requests on port 69
// but answers none until a datagram "go" to that port says so, so the NAT
// board can list the expectation the request made; then it sends the
// output of `seq 1 COUNT` to the latest requester from a port of its own,
// as TFTP does, in 512-byte blocks, each acknowledged. Every wait is
// bounded. What it did goes to standard output.
//   nat_tftpd COUNT
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define WAIT_MS 60000
#define ACK_MS 1000
#define RESENDS 8

static int bound(unsigned port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a))) {
        printf("nat_tftpd: bind %u: %s\n", port, strerror(errno));
        exit(1);
    }
    return fd;
}

int main(int argc, char **argv) {
    unsigned count = argc > 1 ? (unsigned)strtoul(argv[1], 0, 10) : 0;
    size_t size = 0, cap = 16 * count + 16;
    char *file = malloc(cap);
    if (!count || !file)
        return 2;
    for (unsigned i = 1; i <= count; i++)
        size += (size_t)snprintf(file + size, cap - size, "%u\n", i);
    int req = bound(69);
    struct sockaddr_in client, from;
    socklen_t len = 0;
    int asked = 0, told = 0;
    printf("nat_tftpd: ready\n");
    fflush(stdout);
    while (!(asked && told)) {
        struct pollfd p = {req, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) <= 0) {
            printf("nat_tftpd: no %s\n", asked ? "go" : "request");
            return 1;
        }
        unsigned char buf[516];
        socklen_t flen = sizeof(from);
        ssize_t n = recvfrom(req, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen);
        if (n >= 4 && buf[0] == 0 && buf[1] == 1) {
            if (!asked)
                printf("nat_tftpd: read request from %s\n", inet_ntoa(from.sin_addr));
            asked = 1;
            client = from;
            len = flen;
        } else if (n >= 2 && !memcmp(buf, "go", 2)) {
            told = 1;
        }
    }
    // The answer comes from a new port, to the requester's.
    int data = bound(0);
    if (connect(data, (struct sockaddr *)&client, len))
        return 1;
    unsigned blocks = 0;
    for (size_t off = 0;; off += 512) {
        size_t n = size - off < 512 ? size - off : 512;
        unsigned char pkt[516] = {0, 3, (unsigned char)((blocks + 1) >> 8), (unsigned char)(blocks + 1)};
        memcpy(pkt + 4, file + off, n);
        int acked = 0;
        for (int tries = 0; tries < RESENDS && !acked; tries++) {
            send(data, pkt, n + 4, 0);
            struct pollfd p = {data, POLLIN, 0};
            while (!acked && poll(&p, 1, ACK_MS) > 0) {
                unsigned char ack[516];
                ssize_t got = recv(data, ack, sizeof(ack), 0);
                acked = got >= 4 && ack[1] == 4 && ack[2] == pkt[2] && ack[3] == pkt[3];
            }
        }
        if (!acked) {
            printf("nat_tftpd: block %u not acknowledged\n", blocks + 1);
            return 1;
        }
        blocks++;
        if (n < 512)
            break;
    }
    printf("nat_tftpd: sent %u blocks\n", blocks);
    return 0;
}
