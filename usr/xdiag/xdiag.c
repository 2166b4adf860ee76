// xdiag: the board's TCP sockets through socket diagnostics (netlink
// protocol 4).
//   xdiag [-e] [all|listen|syn-recv|established|time-wait]... [FILTER]...
//   xdiag [-e] get LADDR:LPORT [RADDR:RPORT] [COOKIE]
// FILTER: sport>=N, sport<=N, dport>=N, dport<=N; all must hold.
// One line per socket: state, local and remote ends, timer, expiry in
// milliseconds, queues, owner, inode and cookie; -e adds the memory
// figures and the congestion control.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xumel/inet_diag-abi.h>
#include <xumel/netlink-abi.h>

#define NLMSG_DATA(h) ((void *)((char *)(h) + NLMSG_HDRLEN))

static const char *const state_names[] = {
    "?", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
    "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING",
};
static const char *const timer_names[] = {"off", "on", "keepalive", "timewait", "probe"};

static void usage(void) {
    fprintf(stderr, "usage: xdiag [-e] [all|listen|syn-recv|established|time-wait]... [FILTER]...\n"
                    "       xdiag [-e] get LADDR:LPORT [RADDR:RPORT] [COOKIE]\n"
                    "FILTER: sport>=N sport<=N dport>=N dport<=N\n");
    exit(2);
}

static void die(const char *what, int err) {
    fprintf(stderr, "xdiag: %s: %s\n", what, strerror(err));
    exit(1);
}

static struct {
    struct nlmsghdr h;
    struct inetdiag_query q;
    struct nlattr bc_hdr;
    struct inetdiag_op bc[16];
} req;

static void print_record(const struct nlmsghdr *h, int ext) {
    const struct inetdiag_sock_record *r = NLMSG_DATA(h);
    char local[INET_ADDRSTRLEN], remote[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &r->id.src[0], local, sizeof(local));
    inet_ntop(AF_INET, &r->id.dst[0], remote, sizeof(remote));
    printf("%-11s %s:%u %s:%u timer %s %u expires %u rq %u wq %u uid %u inode %u cookie %08x",
           r->state < 12 ? state_names[r->state] : "?", local, ntohs(r->id.sport), remote, ntohs(r->id.dport),
           r->timer < 5 ? timer_names[r->timer] : "?", r->retrans, r->expires, r->rqueue, r->wqueue, r->uid,
           r->inode, r->id.cookie[0]);
    if (ext) {
        int rem = (int)h->nlmsg_len - NLMSG_HDRLEN - (int)sizeof(*r);
        const struct nlattr *a = (const struct nlattr *)(r + 1);
        while (rem >= (int)sizeof(*a) && a->nla_len >= sizeof(*a) && a->nla_len <= rem) {
            if (a->nla_type == INET_DIAG_MEMINFO && a->nla_len >= sizeof(*a) + 16) {
                const struct inetdiag_mem_record *m = (const void *)(a + 1);
                printf(" mem %u/%u/%u/%u", m->rmem, m->wmem, m->fmem, m->tmem);
            } else if (a->nla_type == INET_DIAG_CONG && a->nla_len > sizeof(*a)) {
                printf(" cong %.*s", (int)(a->nla_len - sizeof(*a)), (const char *)(a + 1));
            }
            rem -= NLMSG_ALIGN(a->nla_len);
            a = (const struct nlattr *)((const char *)a + NLMSG_ALIGN(a->nla_len));
        }
    }
    printf("\n");
}

// Reads replies to the request until its end: 0, or the error.
static int read_replies(int fd, int ext) {
    static unsigned char buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0)
            return errno;
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf;
             n >= (ssize_t)sizeof(*h) && h->nlmsg_len >= sizeof(*h) && h->nlmsg_len <= (size_t)n;
             n -= NLMSG_ALIGN(h->nlmsg_len), h = (struct nlmsghdr *)((char *)h + NLMSG_ALIGN(h->nlmsg_len))) {
            if (h->nlmsg_seq != req.h.nlmsg_seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR)
                return -((struct nlmsgerr *)NLMSG_DATA(h))->error;
            print_record(h, ext);
            if (!(h->nlmsg_flags & NLM_F_MULTI))
                return 0;
        }
    }
}

static void parse_end(const char *s, unsigned *addr, unsigned short *port) {
    char host[64];
    const char *colon = strrchr(s, ':');
    if (!colon || colon - s >= (int)sizeof(host))
        usage();
    memcpy(host, s, (size_t)(colon - s));
    host[colon - s] = 0;
    if (inet_pton(AF_INET, host, addr) != 1)
        usage();
    *port = htons((unsigned short)strtoul(colon + 1, 0, 10));
}

static int state_bits(const char *s) {
    static const struct {
        const char *name;
        unsigned bits;
    } names[] = {{"all", 0xfff}, {"listen", 1u << 10}, {"syn-recv", 1u << 3},
                 {"established", 1u << 1}, {"time-wait", 1u << 6}};
    for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++)
        if (!strcmp(s, names[i].name))
            return (int)names[i].bits;
    return 0;
}

// Appends a port test: a pass goes to the next test, a failure past the
// end of the program (fixed up once its length is known).
static int add_filter(const char *s, int n) {
    static const struct {
        const char *prefix;
        unsigned char code;
    } ops[] = {{"sport>=", INET_DIAG_BC_S_GE}, {"sport<=", INET_DIAG_BC_S_LE},
               {"dport>=", INET_DIAG_BC_D_GE}, {"dport<=", INET_DIAG_BC_D_LE}};
    for (unsigned i = 0; i < sizeof(ops) / sizeof(ops[0]); i++) {
        size_t len = strlen(ops[i].prefix);
        if (!strncmp(s, ops[i].prefix, len)) {
            if (n + 2 > (int)(sizeof(req.bc) / sizeof(req.bc[0])))
                usage();
            req.bc[n] = (struct inetdiag_op){ops[i].code, 8, 0};
            req.bc[n + 1] = (struct inetdiag_op){0, 0, (unsigned short)strtoul(s + len, 0, 10)};
            return n + 2;
        }
    }
    return -1;
}

int main(int argc, char **argv) {
    int ext = 0, i = 1;
    if (i < argc && !strcmp(argv[i], "-e")) {
        ext = 1;
        i++;
    }
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_INET_DIAG);
    if (fd < 0)
        die("socket", errno);
    memset(&req, 0, sizeof(req));
    req.h.nlmsg_type = TCPDIAG_GETSOCK;
    req.h.nlmsg_seq = (unsigned)getpid();
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(req.q));
    req.q.family = AF_INET;
    if (ext)
        req.q.ext = INET_DIAG_EXT_MEMINFO | INET_DIAG_EXT_CONG;
    if (i < argc && !strcmp(argv[i], "get")) {
        if (argc - i < 2 || argc - i > 4)
            usage();
        req.h.nlmsg_flags = NLM_F_REQUEST;
        parse_end(argv[i + 1], &req.q.id.src[0], &req.q.id.sport);
        req.q.id.cookie[0] = req.q.id.cookie[1] = INET_DIAG_NOCOOKIE;
        int k = i + 2;
        if (k < argc && strchr(argv[k], ':'))
            parse_end(argv[k++], &req.q.id.dst[0], &req.q.id.dport);
        if (k < argc) {
            req.q.id.cookie[0] = (unsigned)strtoul(argv[k], 0, 16);
            req.q.id.cookie[1] = 0;
        }
    } else {
        req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        int n = 0;
        for (; i < argc; i++) {
            int bits = state_bits(argv[i]);
            if (bits) {
                req.q.states |= (unsigned)bits;
                continue;
            }
            if ((n = add_filter(argv[i], n)) < 0)
                usage();
        }
        if (!req.q.states)
            req.q.states = 0xfff;
        if (n) {
            for (int k = 0; k < n; k += 2)
                req.bc[k].no = (unsigned short)(4 * (n - k) + 4);
            req.bc_hdr.nla_type = INET_DIAG_REQ_BYTECODE;
            req.bc_hdr.nla_len = (unsigned short)(sizeof(req.bc_hdr) + 4 * n);
            req.h.nlmsg_len += req.bc_hdr.nla_len;
        }
    }
    struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    if (sendto(fd, &req, req.h.nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof(kernel)) < 0)
        die("send", errno);
    int err = read_replies(fd, ext);
    if (err)
        die(req.h.nlmsg_flags & NLM_F_DUMP ? "dump" : "get", err);
    return 0;
}
