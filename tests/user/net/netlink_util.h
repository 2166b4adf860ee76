// What the netlink test programs share: sockets, a request builder with
// attributes, sending, and reading acknowledgements and answers.
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xumel/netlink-abi.h>

#include "xumel_socket.h"

#define NL_BUF 8192

// A request being built: header, fixed part, attributes.
struct nl_req {
    union {
        struct nlmsghdr h;
        unsigned char bytes[1024];
    };
};

static inline int nl_socket(int proto) { return socket(AF_NETLINK, SOCK_RAW, proto); }

static inline int nl_bound(int proto, unsigned groups) {
    int fd = nl_socket(proto);
    if (fd < 0)
        return fd;
    struct sockaddr_nl a = { AF_NETLINK, 0, 0, groups };
    if (bind(fd, (struct sockaddr *)&a, sizeof(a))) {
        close(fd);
        return -1;
    }
    return fd;
}

// The socket's own port id.
static inline unsigned nl_portid(int fd) {
    struct sockaddr_nl a;
    socklen_t len = sizeof(a);
    if (getsockname(fd, (struct sockaddr *)&a, &len))
        return 0;
    return a.nl_pid;
}

static inline void *nl_init(struct nl_req *r, int type, int flags, unsigned seq, int fixed) {
    memset(r, 0, sizeof(*r));
    r->h.nlmsg_len = NLMSG_LENGTH(fixed);
    r->h.nlmsg_type = (unsigned short)type;
    r->h.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    r->h.nlmsg_seq = seq;
    return r->bytes + NLMSG_HDRLEN;
}

static inline struct nlattr *nl_attr(struct nl_req *r, int type, const void *data, int len) {
    struct nlattr *a = (struct nlattr *)(r->bytes + NLMSG_ALIGN(r->h.nlmsg_len));
    a->nla_type = (unsigned short)type;
    a->nla_len = (unsigned short)(sizeof(*a) + len);
    if (len)
        memcpy(a + 1, data, len);
    r->h.nlmsg_len = NLMSG_ALIGN(r->h.nlmsg_len) + NLMSG_ALIGN(a->nla_len);
    return a;
}
static inline void nl_attr_u32(struct nl_req *r, int type, unsigned v) { nl_attr(r, type, &v, 4); }
static inline void nl_attr_str(struct nl_req *r, int type, const char *s) {
    nl_attr(r, type, s, (int)strlen(s) + 1);
}
// A nest opened: close it with nl_nest_end.
static inline struct nlattr *nl_nest(struct nl_req *r, int type) { return nl_attr(r, type, 0, 0); }
static inline void nl_nest_end(struct nl_req *r, struct nlattr *n) {
    n->nla_len = (unsigned short)(r->bytes + r->h.nlmsg_len - (unsigned char *)n);
}

#define NLMSG_DATA_(h) ((void *)((char *)(h) + NLMSG_HDRLEN))

static inline int nl_send(int fd, const void *buf, size_t len) {
    struct sockaddr_nl k = { AF_NETLINK, 0, 0, 0 };
    return (int)sendto(fd, buf, len, 0, (struct sockaddr *)&k, sizeof(k));
}
static inline int nl_send_req(int fd, const struct nl_req *r) { return nl_send(fd, r, r->h.nlmsg_len); }

// The error of the acknowledgement of seq (0 for a positive one), skipping
// other messages; 1 when nothing came within the wait (non-blocking read
// after a short poll).
static inline int nl_ack(int fd, unsigned seq) {
    static unsigned char buf[NL_BUF];
    for (int tries = 0; tries < 64; tries++) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN) {
                usleep(1000);
                continue;
            }
            return -1000 - errno;
        }
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf;
             n >= (ssize_t)sizeof(*h) && h->nlmsg_len >= sizeof(*h) && h->nlmsg_len <= (size_t)n;
             n -= NLMSG_ALIGN(h->nlmsg_len),
                             h = (struct nlmsghdr *)((char *)h + NLMSG_ALIGN(h->nlmsg_len)))
            if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == seq)
                return ((struct nlmsgerr *)NLMSG_DATA_(h))->error;
    }
    return 1;
}

// Messages of a reply buffer.
#define nl_for_each_msg(h, buf, n)                                                  \
    for (struct nlmsghdr *h = (struct nlmsghdr *)(buf);                              \
         (n) >= (ssize_t)sizeof(*h) && h->nlmsg_len >= sizeof(*h) &&                  \
         h->nlmsg_len <= (size_t)(n);                                                \
         (n) -= NLMSG_ALIGN(h->nlmsg_len),                                           \
                             h = (struct nlmsghdr *)((char *)h + NLMSG_ALIGN(h->nlmsg_len)))

// The attribute of type among rem bytes of attributes from a, or none.
static inline struct nlattr *nl_find_from(struct nlattr *a, int rem, int type) {
    while (rem >= (int)sizeof(*a) && a->nla_len >= sizeof(*a) && a->nla_len <= rem) {
        if ((a->nla_type & 0x3fff) == type)
            return a;
        rem -= NLMSG_ALIGN(a->nla_len);
        a = (struct nlattr *)((char *)a + NLMSG_ALIGN(a->nla_len));
    }
    return 0;
}
// ... in a message after its fixed part.
static inline struct nlattr *nl_find(const struct nlmsghdr *h, int fixed, int type) {
    return nl_find_from((struct nlattr *)((char *)h + NLMSG_HDRLEN + NLMSG_ALIGN(fixed)),
                        (int)h->nlmsg_len - NLMSG_HDRLEN - (int)NLMSG_ALIGN(fixed), type);
}
// ... inside a nest.
static inline struct nlattr *nl_find_in(const struct nlattr *nest, int type) {
    return nl_find_from((struct nlattr *)(nest + 1), nest->nla_len - (int)sizeof(*nest), type);
}
static inline void *nl_data(const struct nlattr *a) { return (void *)(a + 1); }
static inline unsigned nl_u32(const struct nlattr *a) { return *(const unsigned *)(a + 1); }

// Sends a dump request and reads the dump to its end: the messages
// before its end, or -1.
static inline int nl_dump_count(int fd, const struct nl_req *r, void *buf, size_t size) {
    nl_send_req(fd, r);
    int count = 0;
    for (;;) {
        ssize_t n = recv(fd, buf, size, 0);
        if (n <= 0)
            return -1;
        nl_for_each_msg(h, buf, n) {
            if (h->nlmsg_type == NLMSG_DONE)
                return count;
            count++;
        }
    }
}
