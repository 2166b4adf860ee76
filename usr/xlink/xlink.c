// xlink: the board's network interfaces through routing netlink.
//   xlink show [DEV]
//   xlink set DEV up|down|mtu N|name NEW|alias TEXT|vrf ID|promisc on|off ...
//   xlink add NAME type KIND
//   xlink del NAME
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xumel/netlink-abi.h>

#define IFF_UP 0x1
#define IFF_PROMISC 0x100
#define IFNAMSIZ 16

static int nl_fd = -1;
static unsigned nl_seq;

static void usage(void) {
    fprintf(stderr, "usage: xlink show [DEV]\n"
                    "       xlink set DEV up|down|mtu N|name NEW|alias TEXT|vrf ID|promisc on|off ...\n"
                    "       xlink add NAME type KIND\n"
                    "       xlink del NAME\n");
    exit(2);
}

static void die(const char *what, int err) {
    fprintf(stderr, "xlink: %s: %s\n", what, strerror(err));
    exit(1);
}

struct request {
    union {
        struct nlmsghdr h;
        unsigned char bytes[1024];
    };
};

static struct ifinfomsg *request_init(struct request *r, int type, int flags) {
    memset(r, 0, sizeof(*r));
    r->h.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    r->h.nlmsg_type = (unsigned short)type;
    r->h.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    r->h.nlmsg_seq = ++nl_seq;
    return (struct ifinfomsg *)(r->bytes + NLMSG_HDRLEN);
}

static struct nlattr *attr_put(struct request *r, int type, const void *data, size_t len) {
    size_t at = NLMSG_ALIGN(r->h.nlmsg_len);
    if (at + NLMSG_ALIGN(sizeof(struct nlattr) + len) > sizeof(r->bytes)) {
        fprintf(stderr, "xlink: request too long\n");
        exit(1);
    }
    struct nlattr *a = (struct nlattr *)(r->bytes + at);
    a->nla_type = (unsigned short)type;
    a->nla_len = (unsigned short)(sizeof(*a) + len);
    memcpy(a + 1, data, len);
    r->h.nlmsg_len = (unsigned)(at + NLMSG_ALIGN(a->nla_len));
    return a;
}

static void attr_str(struct request *r, int type, const char *s) {
    attr_put(r, type, s, strlen(s) + 1);
}

static void attr_u32(struct request *r, int type, unsigned v) { attr_put(r, type, &v, sizeof(v)); }

static void nl_open(void) {
    nl_fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (nl_fd < 0)
        die("netlink socket", errno);
    struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
    if (bind(nl_fd, (struct sockaddr *)&a, sizeof(a)))
        die("bind", errno);
}

static void nl_send(struct request *r) {
    struct sockaddr_nl k = { AF_NETLINK, 0, 0, 0 };
    if (sendto(nl_fd, r, r->h.nlmsg_len, 0, (struct sockaddr *)&k, sizeof(k)) < 0)
        die("send", errno);
}

static unsigned char reply[16384];

// Reads answers to the last request, calling each(message) for every link
// message, until the acknowledgement or the end of a dump; the error.
static int nl_answers(void (*each)(struct nlmsghdr *h)) {
    for (;;) {
        ssize_t n = recv(nl_fd, reply, sizeof(reply), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("receive", errno);
        }
        struct nlmsghdr *h = (struct nlmsghdr *)reply;
        for (; n >= (ssize_t)sizeof(*h) && h->nlmsg_len >= sizeof(*h) && h->nlmsg_len <= (size_t)n;
             n -= NLMSG_ALIGN(h->nlmsg_len), h = (struct nlmsghdr *)((char *)h + NLMSG_ALIGN(h->nlmsg_len))) {
            if (h->nlmsg_seq != nl_seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR)
                return ((struct nlmsgerr *)((char *)h + NLMSG_HDRLEN))->error;
            if (h->nlmsg_type == RTM_NEWLINK && each)
                each(h);
            if (!(h->nlmsg_flags & NLM_F_MULTI) && !each)
                return 0;
        }
    }
}

// show

static const struct {
    unsigned bit;
    const char *name;
} flag_names[] = {
    { 0x1, "UP" },           { 0x2, "BROADCAST" }, { 0x4, "DEBUG" },     { 0x8, "LOOPBACK" },
    { 0x10, "POINTOPOINT" }, { 0x40, "RUNNING" },  { 0x80, "NOARP" },    { 0x100, "PROMISC" },
    { 0x200, "ALLMULTI" },   { 0x400, "MASTER" },  { 0x800, "SLAVE" },   { 0x1000, "MULTICAST" },
    { 0x10000, "LOWER_UP" }, { 0x20000, "DORMANT" },
};

static const char *const oper_names[] = { "UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN",
                                          "TESTING", "DORMANT", "UP" };

static void print_addr(const char *label, const struct nlattr *a) {
    const unsigned char *b = (const unsigned char *)(a + 1);
    int len = a->nla_len - (int)sizeof(*a);
    printf(" %s ", label);
    for (int i = 0; i < len; i++)
        printf(i ? ":%02x" : "%02x", b[i]);
}

static void show_one(struct nlmsghdr *h) {
    struct ifinfomsg *ifm = (struct ifinfomsg *)((char *)h + NLMSG_HDRLEN);
    const struct nlattr *tb[IFLA_MAX + 1] = { 0 };
    int rem = (int)h->nlmsg_len - NLMSG_LENGTH(sizeof(*ifm));
    const struct nlattr *a = (const struct nlattr *)(ifm + 1);
    while (rem >= (int)sizeof(*a) && a->nla_len >= sizeof(*a) && a->nla_len <= rem) {
        if (a->nla_type <= IFLA_MAX)
            tb[a->nla_type] = a;
        rem -= NLMSG_ALIGN(a->nla_len);
        a = (const struct nlattr *)((const char *)a + NLMSG_ALIGN(a->nla_len));
    }
    printf("%d: %s: <", ifm->ifi_index, tb[IFLA_IFNAME] ? (const char *)(tb[IFLA_IFNAME] + 1) : "?");
    int first = 1;
    for (unsigned i = 0; i < sizeof(flag_names) / sizeof(flag_names[0]); i++)
        if (ifm->ifi_flags & flag_names[i].bit) {
            printf("%s%s", first ? "" : ",", flag_names[i].name);
            first = 0;
        }
    printf(">");
    if (tb[IFLA_MTU])
        printf(" mtu %u", *(const unsigned *)(tb[IFLA_MTU] + 1));
    if (tb[IFLA_QDISC])
        printf(" qdisc %s", (const char *)(tb[IFLA_QDISC] + 1));
    if (tb[IFLA_OPERSTATE]) {
        unsigned char s = *(const unsigned char *)(tb[IFLA_OPERSTATE] + 1);
        printf(" state %s", s < 7 ? oper_names[s] : "?");
    }
    if (tb[IFLA_TXQLEN])
        printf(" qlen %u", *(const unsigned *)(tb[IFLA_TXQLEN] + 1));
    printf("\n   ");
    if (tb[IFLA_LINKINFO]) {
        const struct nlattr *k = (const struct nlattr *)(tb[IFLA_LINKINFO] + 1);
        if (k->nla_type == IFLA_INFO_KIND)
            printf(" %s", (const char *)(k + 1));
    }
    if (tb[IFLA_ADDRESS])
        print_addr("link", tb[IFLA_ADDRESS]);
    if (tb[IFLA_BROADCAST])
        print_addr("brd", tb[IFLA_BROADCAST]);
    printf("\n");
    if (tb[IFLA_IFALIAS])
        printf("    alias %s\n", (const char *)(tb[IFLA_IFALIAS] + 1));
}

static void cmd_show(int argc, char **argv) {
    struct request r;
    if (argc > 1)
        usage();
    if (argc == 1) {
        request_init(&r, RTM_GETLINK, 0);
        attr_str(&r, IFLA_IFNAME, argv[0]);
    } else {
        request_init(&r, RTM_GETLINK, NLM_F_DUMP);
    }
    nl_send(&r);
    int err = argc == 1 ? 0 : nl_answers(show_one);
    if (argc == 1) {
        ssize_t n = recv(nl_fd, reply, sizeof(reply), 0);
        if (n < 0)
            die("receive", errno);
        struct nlmsghdr *h = (struct nlmsghdr *)reply;
        if (h->nlmsg_type == NLMSG_ERROR)
            err = ((struct nlmsgerr *)((char *)h + NLMSG_HDRLEN))->error;
        else
            show_one(h);
    }
    if (err)
        die(argc == 1 ? argv[0] : "show", -err);
}

// set, add, del

static unsigned number(const char *text, const char *what) {
    char *end;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (!*text || *end || errno || v > 0xffffffffUL) {
        fprintf(stderr, "xlink: bad %s \"%s\"\n", what, text);
        exit(2);
    }
    return (unsigned)v;
}

static void check_name(const char *name) {
    if (!*name || strlen(name) >= IFNAMSIZ) {
        fprintf(stderr, "xlink: bad interface name \"%s\"\n", name);
        exit(2);
    }
}

// The index of a device by name.
static int link_index(const char *name) {
    struct request g;
    request_init(&g, RTM_GETLINK, 0);
    attr_str(&g, IFLA_IFNAME, name);
    nl_send(&g);
    ssize_t n = recv(nl_fd, reply, sizeof(reply), 0);
    struct nlmsghdr *h = (struct nlmsghdr *)reply;
    if (n < (ssize_t)sizeof(*h))
        die(name, EIO);
    if (h->nlmsg_type == NLMSG_ERROR)
        die(name, -((struct nlmsgerr *)((char *)h + NLMSG_HDRLEN))->error);
    return ((struct ifinfomsg *)((char *)h + NLMSG_HDRLEN))->ifi_index;
}

static void cmd_set(int argc, char **argv) {
    if (argc < 2)
        usage();
    check_name(argv[0]);
    const char *newname = NULL;
    for (int i = 1; i + 1 < argc; i++)
        if (!strcmp(argv[i], "name"))
            newname = argv[i + 1];
    struct request r;
    struct ifinfomsg *ifm;
    // A rename names the device by its index and carries the new name.
    if (newname) {
        check_name(newname);
        int index = link_index(argv[0]);
        ifm = request_init(&r, RTM_SETLINK, NLM_F_ACK);
        ifm->ifi_index = index;
        attr_str(&r, IFLA_IFNAME, newname);
    } else {
        ifm = request_init(&r, RTM_SETLINK, NLM_F_ACK);
        attr_str(&r, IFLA_IFNAME, argv[0]);
    }
    for (int i = 1; i < argc; i++) {
        const char *k = argv[i];
        if (!strcmp(k, "up") || !strcmp(k, "down")) {
            ifm->ifi_change |= IFF_UP;
            if (k[0] == 'u')
                ifm->ifi_flags |= IFF_UP;
            else
                ifm->ifi_flags &= ~IFF_UP;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char *v = argv[++i];
        if (!strcmp(k, "mtu")) {
            attr_u32(&r, IFLA_MTU, number(v, "MTU"));
        } else if (!strcmp(k, "name")) {
            // Taken above.
        } else if (!strcmp(k, "alias")) {
            attr_str(&r, IFLA_IFALIAS, v);
        } else if (!strcmp(k, "vrf")) {
            attr_u32(&r, IFLA_VRF, number(v, "VRF id"));
        } else if (!strcmp(k, "promisc")) {
            ifm->ifi_change |= IFF_PROMISC;
            if (!strcmp(v, "on"))
                ifm->ifi_flags |= IFF_PROMISC;
            else if (strcmp(v, "off"))
                usage();
        } else {
            usage();
        }
    }
    nl_send(&r);
    int err = nl_answers(NULL);
    if (err)
        die(argv[0], -err);
}

static void cmd_add(int argc, char **argv) {
    if (argc != 3 || strcmp(argv[1], "type"))
        usage();
    check_name(argv[0]);
    struct request r;
    request_init(&r, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    attr_str(&r, IFLA_IFNAME, argv[0]);
    struct nlattr *li = attr_put(&r, IFLA_LINKINFO, NULL, 0);
    attr_str(&r, IFLA_INFO_KIND, argv[2]);
    li->nla_len = (unsigned short)(r.bytes + r.h.nlmsg_len - (unsigned char *)li);
    nl_send(&r);
    int err = nl_answers(NULL);
    if (err)
        die(argv[0], -err);
}

static void cmd_del(int argc, char **argv) {
    if (argc != 1)
        usage();
    check_name(argv[0]);
    struct request r;
    request_init(&r, RTM_DELLINK, NLM_F_ACK);
    attr_str(&r, IFLA_IFNAME, argv[0]);
    nl_send(&r);
    int err = nl_answers(NULL);
    if (err)
        die(argv[0], -err);
}

int main(int argc, char **argv) {
    if (argc < 2)
        usage();
    nl_open();
    const char *cmd = argv[1];
    if (!strcmp(cmd, "show"))
        cmd_show(argc - 2, argv + 2);
    else if (!strcmp(cmd, "set"))
        cmd_set(argc - 2, argv + 2);
    else if (!strcmp(cmd, "add"))
        cmd_add(argc - 2, argv + 2);
    else if (!strcmp(cmd, "del"))
        cmd_del(argc - 2, argv + 2);
    else
        usage();
    return 0;
}
