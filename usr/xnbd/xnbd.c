// xnbd: attaches a network block device to an NBD server over TCP.
//   xnbd HOST PORT DEVICE [EXPORT]   negotiate, hand the socket over, serve
//   xnbd -d DEVICE                   ask the server to disconnect
// The negotiation is the protocol's fixed new style with an export name;
// after it the device's session runs in a child that stays in "do-it"
// until the connection ends, and the parent returns once it runs.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xumel/nbd-abi.h>

#define NBD_OPT_EXPORT_NAME 1
#define FLAG_FIXED_NEWSTYLE 1
#define FLAG_NO_ZEROES 2

static void die(const char *what, int err) {
    fprintf(stderr, "xnbd: %s: %s\n", what, strerror(err));
    exit(1);
}

static void usage(void) {
    fprintf(stderr, "usage: xnbd HOST PORT DEVICE [EXPORT]\n       xnbd -d DEVICE\n");
    exit(2);
}

static void full(int fd, void *buf, size_t n, int out) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = out ? write(fd, (char *)buf + done, n - done) : read(fd, (char *)buf + done, n - done);
        if (r < 0)
            die(out ? "send" : "receive", errno);
        if (r == 0)
            die("receive", EPIPE);
        done += (size_t)r;
    }
}

static uint64_t get64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

static void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (24 - 8 * i));
}

int main(int argc, char **argv) {
    if (argc == 3 && !strcmp(argv[1], "-d")) {
        int dev = open(argv[2], O_RDWR);
        if (dev < 0)
            die(argv[2], errno);
        if (ioctl(dev, NBD_DISCONNECT) < 0)
            die("disconnect", errno);
        ioctl(dev, NBD_CLEAR_SOCK);
        return 0;
    }
    if (argc < 4 || argc > 5)
        usage();
    const char *name = argc == 5 ? argv[4] : "";
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1)
        usage();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        die("socket", errno);
    if (connect(s, (struct sockaddr *)&a, sizeof(a)) < 0)
        die("connect", errno);

    // The server's greeting: two magics and its flags.
    unsigned char hello[18];
    full(s, hello, sizeof(hello), 0);
    if (memcmp(hello, "NBDMAGIC", 8) || memcmp(hello + 8, "IHAVEOPT", 8)) {
        fprintf(stderr, "xnbd: not a new-style NBD server\n");
        return 1;
    }
    unsigned server_flags = (unsigned)hello[16] << 8 | hello[17];
    if (!(server_flags & FLAG_FIXED_NEWSTYLE)) {
        fprintf(stderr, "xnbd: the server has no fixed new style\n");
        return 1;
    }
    unsigned client_flags = FLAG_FIXED_NEWSTYLE | (server_flags & FLAG_NO_ZEROES);
    unsigned char word[4];
    put32(word, client_flags);
    full(s, word, 4, 1);
    size_t nlen = strlen(name);
    unsigned char opt[16];
    memcpy(opt, "IHAVEOPT", 8);
    put32(opt + 8, NBD_OPT_EXPORT_NAME);
    put32(opt + 12, (uint32_t)nlen);
    full(s, opt, sizeof(opt), 1);
    full(s, (void *)name, nlen, 1);
    unsigned char info[10 + 124];
    full(s, info, (client_flags & FLAG_NO_ZEROES) ? 10 : sizeof(info), 0);
    uint64_t size = get64(info);

    int dev = open(argv[3], O_RDWR);
    if (dev < 0)
        die(argv[3], errno);
    if (ioctl(dev, NBD_SET_SOCK, s) < 0)
        die("set-sock", errno);
    // Page-sized blocks where the export allows: a buffer and a segment a page.
    unsigned long bs = size % 4096 ? 1024 : 4096;
    if (ioctl(dev, NBD_SET_BLKSIZE, bs) < 0 || ioctl(dev, NBD_SET_SIZE_BLOCKS, (unsigned long)(size / bs)) < 0)
        die("size", errno);
    pid_t child = fork();
    if (child < 0)
        die("fork", errno);
    if (child == 0) {
        int err = ioctl(dev, NBD_DO_IT) < 0 ? errno : 0;
        ioctl(dev, NBD_CLEAR_QUE);
        ioctl(dev, NBD_CLEAR_SOCK);
        _exit(err == EPIPE ? 0 : err);
    }
    // The session runs once the device shows its pid.
    const char *base = strrchr(argv[3], '/');
    char path[64];
    snprintf(path, sizeof(path), "/sys/block/%s/pid", base ? base + 1 : argv[3]);
    for (int i = 0; i < 1000; i++) {
        if (access(path, R_OK) == 0) {
            printf("%s: %llu bytes\n", argv[3], (unsigned long long)size);
            return 0;
        }
        usleep(5000);
    }
    fprintf(stderr, "xnbd: the session did not start\n");
    return 1;
}
