// Holds TCP sockets on the loopback device in the states a session reads
// through netstat and /proc/net/tcp: a listener on 7100 that defers
// accepting, with the request of a client from 7201 that sent no data; a
// connection from 7202 to 7101; and the server's end of a connection from
// 7200 to 7102 in TIME-WAIT, as the server closed first. On SIGUSR1 a new
// connection from 7200 to 7102 takes over that TIME-WAIT socket; on
// SIGTERM every socket is closed with a reset (no TIME-WAIT left behind)
// and the program ends. What it did goes to standard output, a line each.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static volatile sig_atomic_t reuse_asked, end_asked;

static void on_signal(int sig) {
    if (sig == SIGUSR1)
        reuse_asked = 1;
    else
        end_asked = 1;
}

static struct sockaddr_in lo(unsigned port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static int fail(const char *what) {
    printf("tcp_wire_states: %s: %s\n", what, strerror(errno));
    return -1;
}

static int listener(unsigned port, int defer) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    struct sockaddr_in a = lo(port);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) ||
        bind(fd, (struct sockaddr *)&a, sizeof(a)) || listen(fd, 4))
        return fail("listener");
    if (defer && setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof(defer)))
        return fail("TCP_DEFER_ACCEPT");
    return fd;
}

static int client(unsigned from, unsigned to) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    struct sockaddr_in a = lo(from), b = lo(to);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) ||
        bind(fd, (struct sockaddr *)&a, sizeof(a)) || connect(fd, (struct sockaddr *)&b, sizeof(b)))
        return fail("client");
    return fd;
}

static void reset_close(int fd) {
    struct linger l = { 1, 0 };
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(fd);
    }
}

int main(void) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    sigset_t both, old;
    sigemptyset(&both);
    sigaddset(&both, SIGUSR1);
    sigaddset(&both, SIGTERM);
    sigprocmask(SIG_BLOCK, &both, &old);
    signal(SIGUSR1, on_signal);
    signal(SIGTERM, on_signal);
    int l1 = listener(7100, 30), l2 = listener(7101, 0), l3 = listener(7102, 0);
    if (l1 < 0 || l2 < 0 || l3 < 0)
        return 1;
    int c1 = client(7201, 7100);
    int c2 = client(7202, 7101), s2 = accept(l2, NULL, NULL);
    int c3 = client(7200, 7102), s3 = accept(l3, NULL, NULL);
    if (c1 < 0 || c2 < 0 || s2 < 0 || c3 < 0 || s3 < 0)
        return fail("connections"), 1;
    // The server closes first; the client answers the FIN with its own.
    close(s3);
    char byte;
    if (read(c3, &byte, 1) != 0)
        return fail("end of 7102's stream"), 1;
    close(c3);
    usleep(200000);
    printf("tcp_wire_states: ready\n");
    int c4 = -1, s4 = -1;
    while (!end_asked) {
        if (reuse_asked && c4 < 0) {
            c4 = client(7200, 7102);
            s4 = c4 < 0 ? -1 : accept(l3, NULL, NULL);
            if (s4 >= 0)
                printf("tcp_wire_states: 7200 to 7102 connected again\n");
        }
        sigsuspend(&old);
    }
    int fds[] = { c1, c2, s2, c4, s4, l1, l2, l3 };
    for (unsigned i = 0; i < sizeof(fds) / sizeof(fds[0]); i++)
        reset_close(fds[i]);
    printf("tcp_wire_states: closed\n");
    return 0;
}
