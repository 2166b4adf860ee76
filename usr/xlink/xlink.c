// xlink: the board's network interfaces, IPv4 addresses, routes and
// policy rules through routing netlink.
//   xlink show [DEV]
//   xlink set DEV up|down|mtu N|name NEW|alias TEXT|vrf ID|promisc on|off ...
//   xlink add NAME type KIND
//   xlink del NAME
//   xlink addr show [DEV] | add|del A.B.C.D/N dev DEV [brd B] [label L] [scope N]
//   xlink route show [table N] | add|del PREFIX|default [via GW] [dev DEV] [src A]
//               [metric N] [table N] [type T] [scope N] [proto N]
//   xlink rule show | add|del [pref N] [from P] [to P] [tos N] [iif DEV] [fwmark N]
//              [table N|goto N|nop|blackhole|unreachable|prohibit]
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xumel/netlink-abi.h>

// Same bit values as the UP and PROMISC entries of flag_names; cmd_set uses them both as change
// masks and as flag values.
#define IFF_UP 0x1
#define IFF_PROMISC 0x100
// Counts the terminating NUL, so a name has at most 15 characters.
#define IFNAMSIZ 16

// The one socket and the number of the latest request. nl_answers takes as answers just the
// messages carrying nl_seq, so one request must be finished before the next is sent.
static int nl_fd = -1;
static unsigned nl_seq;

static void usage(void) {
    fprintf(stderr, "usage: xlink show [DEV]\n"
                    "       xlink set DEV up|down|mtu N|name NEW|alias TEXT|vrf ID|promisc on|off ...\n"
                    "       xlink add NAME type KIND\n"
                    "       xlink del NAME\n"
                    "       xlink addr show [DEV]\n"
                    "       xlink addr add|del A.B.C.D/N dev DEV [brd B] [label L] [scope N]\n"
                    "       xlink route show [table N]\n"
                    "       xlink route add|del PREFIX|default [via GW] [dev DEV] [src A] [metric N]\n"
                    "                   [table N] [type T] [scope N] [proto N]\n"
                    "       xlink rule show\n"
                    "       xlink rule add|del [pref N] [from P] [to P] [tos N] [iif DEV] [fwmark N]\n"
                    "                  [table N|goto N|nop|blackhole|unreachable|prohibit]\n");
    // Status 2 marks a bad command line; die uses 1 for a failed system call or an error from the
    // kernel.
    exit(2);
}

static void die(const char *what, int err) {
    // Expects a positive errno. Netlink reports errors as negative numbers, so callers negate them
    // before they get here.
    fprintf(stderr, "xlink: %s: %s\n", what, strerror(err));
    exit(1);
}

// The union gives the byte buffer the alignment of the header, so message bodies and attributes
// placed at 4-byte offsets can be accessed as structs.
struct request {
    union {
        struct nlmsghdr h;
        unsigned char bytes[1024];
    };
};

// A request with a zeroed body of len bytes.
static void *request_body(struct request *r, int type, int flags, size_t len) {
    // Clearing the whole buffer, not just the body, also makes the padding that attr_put leaves
    // between attributes zero.
    memset(r, 0, sizeof(*r));
    // The length covers header plus body and doubles as the append position for attr_put: a
    // 16-byte ifinfomsg gives 32, so the first attribute starts at offset 32.
    r->h.nlmsg_len = NLMSG_LENGTH(len);
    r->h.nlmsg_type = (unsigned short)type;
    r->h.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    return r->bytes + NLMSG_HDRLEN;
}

static struct ifinfomsg *request_init(struct request *r, int type, int flags) {
    return request_body(r, type, flags, sizeof(struct ifinfomsg));
}

// Appends one attribute at the aligned end of the message and returns it, so that a caller can
// patch its length later. The pointer stays good as long as the request does, because the buffer
// does not move.
static struct nlattr *attr_put(struct request *r, int type, const void *data, size_t len) {
    size_t at = NLMSG_ALIGN(r->h.nlmsg_len);
    // Checked before anything is written. Long text from the command line, such as an alias, can
    // reach this limit, and the program then exits without having sent the request.
    if (at + NLMSG_ALIGN(sizeof(struct nlattr) + len) > sizeof(r->bytes)) {
        fprintf(stderr, "xlink: request too long\n");
        exit(1);
    }
    struct nlattr *a = (struct nlattr *)(r->bytes + at);
    a->nla_type = (unsigned short)type;
    // nla_len leaves out the padding while nlmsg_len includes it. For "eth0" at offset 32 the
    // payload is 5 bytes, nla_len is 9 and nlmsg_len becomes 32 + 12 = 44.
    a->nla_len = (unsigned short)(sizeof(*a) + len);
    memcpy(a + 1, data, len);
    r->h.nlmsg_len = (unsigned)(at + NLMSG_ALIGN(a->nla_len));
    return a;
}

static void attr_str(struct request *r, int type, const char *s) {
    // The terminating NUL is sent too; the printing code likewise treats string payloads as C
    // strings.
    attr_put(r, type, s, strlen(s) + 1);
}

// Copies the value in the byte order it has in memory. Counts and ids go in host order, while
// addresses from ip_parse are already in network order and must not be swapped again.
static void attr_u32(struct request *r, int type, unsigned v) { attr_put(r, type, &v, sizeof(v)); }

static void nl_open(void) {
    // Must run before nl_send or nl_answers, which both use nl_fd; main calls it ahead of every
    // command.
    nl_fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (nl_fd < 0)
        die("netlink socket", errno);
    // Port id 0 in the bind asks the kernel to pick a unique one for this socket; no multicast
    // groups are joined, so unrelated change notifications are not subscribed to.
    struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
    if (bind(nl_fd, (struct sockaddr *)&a, sizeof(a)))
        die("bind", errno);
}

// Numbers the request as it goes: lookups made while building it send
// requests of their own.
static void nl_send(struct request *r) {
    r->h.nlmsg_seq = ++nl_seq;
    // As a destination, port id 0 means the kernel itself.
    struct sockaddr_nl k = { AF_NETLINK, 0, 0, 0 };
    if (sendto(nl_fd, r, r->h.nlmsg_len, 0, (struct sockaddr *)&k, sizeof(k)) < 0)
        die("send", errno);
}

// Shared by every receive. The message pointers handed to callbacks, and the attributes found in
// them, point in here and are overwritten by the next recv, so anything kept longer has to be
// copied.
static unsigned char reply[16384];

// Reads answers to the last request, calling each(message) for every
// message that is not a control message, until the acknowledgement or the
// end of a dump; the error.
static int nl_answers(void (*each)(struct nlmsghdr *h)) {
    for (;;) {
        // A dump may span several datagrams, each holding several messages; the outer loop reads
        // datagrams and the inner one walks the messages in each.
        ssize_t n = recv(nl_fd, reply, sizeof(reply), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("receive", errno);
        }
        struct nlmsghdr *h = (struct nlmsghdr *)reply;
        // A message is touched once its header fits in the remaining bytes and its claimed length
        // lies between the header size and those bytes. The step is rounded up to 4, so n can drop
        // below zero after the last message; the signed comparison then ends the loop.
        for (; n >= (ssize_t)sizeof(*h) && h->nlmsg_len >= sizeof(*h) && h->nlmsg_len <= (size_t)n;
             n -= NLMSG_ALIGN(h->nlmsg_len), h = (struct nlmsghdr *)((char *)h + NLMSG_ALIGN(h->nlmsg_len))) {
            // Drops leftovers of an earlier request, which would otherwise be taken for the answer
            // to this one.
            if (h->nlmsg_seq != nl_seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            // An acknowledgement is an error message whose code is 0, so success and failure both
            // leave here: 0, or a negative errno.
            if (h->nlmsg_type == NLMSG_ERROR)
                return ((struct nlmsgerr *)((char *)h + NLMSG_HDRLEN))->error;
            if (h->nlmsg_type >= NLMSG_MIN_TYPE && each)
                each(h);
            // With no callback, a lone message that is not part of a dump also ends the wait. With
            // a callback, just the end of the dump or an error message does, so callbacks suit
            // dumps and not single lookups.
            if (!(h->nlmsg_flags & NLM_F_MULTI) && !each)
                return 0;
        }
    }
}

// show

static const struct {
    // A single bit of ifi_flags. Names print in table order, so flags 0x11043 come out as
    // UP,BROADCAST,RUNNING,MULTICAST,LOWER_UP; bits without an entry are left out.
    unsigned bit;
    const char *name;
} flag_names[] = {
    { 0x1, "UP" },           { 0x2, "BROADCAST" }, { 0x4, "DEBUG" },     { 0x8, "LOOPBACK" },
    { 0x10, "POINTOPOINT" }, { 0x40, "RUNNING" },  { 0x80, "NOARP" },    { 0x100, "PROMISC" },
    { 0x200, "ALLMULTI" },   { 0x400, "MASTER" },  { 0x800, "SLAVE" },   { 0x1000, "MULTICAST" },
    { 0x10000, "LOWER_UP" }, { 0x20000, "DORMANT" },
};

// Indexed by the value of IFLA_OPERSTATE, so the order is fixed, and the bound of 7 in show_one
// must match the number of entries.
static const char *const oper_names[] = { "UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN",
                                          "TESTING", "DORMANT", "UP" };

static void print_addr(const char *label, const struct nlattr *a) {
    const unsigned char *b = (const unsigned char *)(a + 1);
    // The payload length decides how many bytes are printed, so hardware addresses of other sizes
    // than 6 bytes work as well; an empty one prints just the label.
    int len = a->nla_len - (int)sizeof(*a);
    printf(" %s ", label);
    for (int i = 0; i < len; i++)
        printf(i ? ":%02x" : "%02x", b[i]);
}

// Callback for the link dump, also called directly by cmd_show for a single device. It first
// indexes the attributes by type, since they may come in any order and many are optional, then
// prints those present.
static void show_one(struct nlmsghdr *h) {
    struct ifinfomsg *ifm = (struct ifinfomsg *)((char *)h + NLMSG_HDRLEN);
    const struct nlattr *tb[IFLA_MAX + 1] = { 0 };
    int rem = (int)h->nlmsg_len - NLMSG_LENGTH(sizeof(*ifm));
    const struct nlattr *a = (const struct nlattr *)(ifm + 1);
    // The same bounds rule as for messages: an attribute must hold its own header and end within
    // the remaining bytes. A zero nla_len stops the walk, where it would otherwise loop forever.
    while (rem >= (int)sizeof(*a) && a->nla_len >= sizeof(*a) && a->nla_len <= rem) {
        // Types above IFLA_MAX have no slot in tb and are passed over.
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
        // The payload of IFLA_LINKINFO is itself a run of attributes; the kind is printed when it
        // comes first.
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
        // NLM_F_DUMP asks for all links, so no name is sent.
        request_init(&r, RTM_GETLINK, NLM_F_DUMP);
    }
    nl_send(&r);
    // A single lookup is answered by one message with no end-of-dump marker and, as no NLM_F_ACK
    // was set, no acknowledgement. nl_answers with a callback would go on waiting after it, so
    // that case does its own single recv below.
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
    // strtoul sets errno on overflow but does not clear it on success, so a stale value would be
    // taken for a failure.
    errno = 0;
    // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0: "0x10" gives 16 and "010"
    // gives 8.
    unsigned long v = strtoul(text, &end, 0);
    // Rejects empty text, trailing characters as in "12x", overflow, and values beyond 32 bits
    // where unsigned long is wider.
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
    // Has a request buffer of its own, so it can be called while another request is half built. It
    // does reuse reply and advance nl_seq, so it must not be called from an nl_answers callback or
    // between sending a request and reading its answer.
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
    // The new name has to be known before the request is started, because it decides how the
    // device is identified: by index for a rename, by IFLA_IFNAME otherwise.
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
            // ifi_change says which flag bits the request is about, so the others keep their
            // state. "up" sends change 0x1 with flags 0x1, "down" sends change 0x1 with flags 0.
            ifm->ifi_change |= IFF_UP;
            if (k[0] == 'u')
                ifm->ifi_flags |= IFF_UP;
            else
                ifm->ifi_flags &= ~IFF_UP;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        // From here on each keyword takes a value; the extra step of i keeps that value from being
        // read as the next keyword.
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
    // The request carries NLM_F_ACK, so the kernel answers even on success; without that flag this
    // would wait for a message that does not come.
    int err = nl_answers(NULL);
    if (err)
        die(argv[0], -err);
}

static void cmd_add(int argc, char **argv) {
    if (argc != 3 || strcmp(argv[1], "type"))
        usage();
    check_name(argv[0]);
    struct request r;
    // CREATE with EXCL makes an existing name an error instead of a request to change that link.
    request_init(&r, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    attr_str(&r, IFLA_IFNAME, argv[0]);
    // Opens a nested attribute with an empty payload; what is appended next becomes its content
    // once the length is patched.
    struct nlattr *li = attr_put(&r, IFLA_LINKINFO, NULL, 0);
    attr_str(&r, IFLA_INFO_KIND, argv[2]);
    // Stretches the outer attribute over all that was appended since. For kind "dummy" the inner
    // attribute is 4 + 6 = 10 bytes, padded to 12, and with the outer header of 4 the length
    // becomes 16.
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
    // The body's index stays 0, so the name attribute identifies the link.
    attr_str(&r, IFLA_IFNAME, argv[0]);
    nl_send(&r);
    int err = nl_answers(NULL);
    if (err)
        die(argv[0], -err);
}

// addr, route, rule

// The names of the links, by index, from one dump.
static struct {
    // Filled once per run by link_name. Links past the 128th are not stored, and link_name gives
    // "?" for them.
    int index;
    char name[IFNAMSIZ];
} links[128];
static int nlinks;

static const struct nlattr *msg_attrs(struct nlmsghdr *h, size_t hdrlen, const struct nlattr **tb,
                                      int max) {
    // Finds the attributes behind a fixed header of hdrlen bytes. tb needs max + 1 slots and may
    // be uninitialised on entry; its entries point into the message, and NULL marks an absent
    // attribute. If a type occurs twice, the last one stays.
    int rem = (int)h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(hdrlen));
    const struct nlattr *a = (const struct nlattr *)((char *)h + NLMSG_HDRLEN + NLMSG_ALIGN(hdrlen));
    for (int i = 0; i <= max; i++)
        tb[i] = NULL;
    while (rem >= (int)sizeof(*a) && a->nla_len >= sizeof(*a) && a->nla_len <= rem) {
        if (a->nla_type <= max)
            tb[a->nla_type] = a;
        rem -= NLMSG_ALIGN(a->nla_len);
        a = (const struct nlattr *)((const char *)a + NLMSG_ALIGN(a->nla_len));
    }
    return a;
}

// The caller must have checked that the attribute is present. Addresses come out in network byte
// order, ready for ip_text.
static unsigned attr_u32_of(const struct nlattr *a) { return *(const unsigned *)(a + 1); }

static void note_link(struct nlmsghdr *h) {
    struct ifinfomsg *ifm = (struct ifinfomsg *)((char *)h + NLMSG_HDRLEN);
    const struct nlattr *tb[IFLA_MAX + 1];
    msg_attrs(h, sizeof(*ifm), tb, IFLA_MAX);
    if (nlinks < (int)(sizeof(links) / sizeof(links[0])) && tb[IFLA_IFNAME]) {
        links[nlinks].index = ifm->ifi_index;
        // The name is copied, because the reply buffer holding it is reused by the next receive.
        snprintf(links[nlinks].name, IFNAMSIZ, "%s", (const char *)(tb[IFLA_IFNAME] + 1));
        nlinks++;
    }
}

static const char *link_name(int index) {
    // Loads the table on first use with a dump of its own. The show commands therefore call
    // link_name(0) before sending their own request: a load from inside their callback would
    // overwrite the reply being walked and change nl_seq.
    if (!nlinks) {
        struct request r;
        request_init(&r, RTM_GETLINK, NLM_F_DUMP);
        nl_send(&r);
        int err = nl_answers(note_link);
        if (err)
            die("links", -err);
    }
    for (int i = 0; i < nlinks; i++)
        if (links[i].index == index)
            return links[i].name;
    return "?";
}

static const char *ip_text(unsigned addr) {
    static char buf[4][INET_ADDRSTRLEN];
    static int turn;
    // Four buffers used in turn let one printf take up to four results; the fifth call overwrites
    // the first. The address is in network byte order.
    char *b = buf[turn++ & 3];
    struct in_addr in = { addr };
    return inet_ntop(AF_INET, &in, b, INET_ADDRSTRLEN);
}

static unsigned ip_parse(const char *text) {
    struct in_addr in;
    // inet_pton wants all four decimal parts, so a short form such as "10.1" is refused. The
    // result is in network byte order.
    if (inet_pton(AF_INET, text, &in) != 1) {
        fprintf(stderr, "xlink: bad address \"%s\"\n", text);
        exit(2);
    }
    return in.s_addr;
}

// A.B.C.D/N (or a plain address: /32, or "default": 0/0).
static unsigned prefix_parse(const char *text, int *len) {
    char copy[32];
    if (!strcmp(text, "default") || !strcmp(text, "all")) {
        *len = 0;
        return 0;
    }
    snprintf(copy, sizeof(copy), "%s", text);
    char *slash = strchr(copy, '/');
    *len = 32;
    if (slash) {
        *slash = 0;
        *len = (int)number(slash + 1, "prefix length");
        if (*len > 32) {
            fprintf(stderr, "xlink: bad prefix length \"%s\"\n", slash + 1);
            exit(2);
        }
    }
    return ip_parse(copy);
}

// Entry 255 makes the array 256 long, so an 8-bit scope can index it without a range check; the
// gaps are NULL and must be tested for.
static const char *const scope_names[] = { [0] = "global", [200] = "site", [253] = "link",
                                           [254] = "host", [255] = "nowhere" };
// Indexed by route type, so the order is fixed. route_one relies on there being an entry for every
// type up to RTN_MAX.
static const char *const type_names[] = { "unspec",    "unicast",     "local",    "broadcast",
                                          "anycast",   "multicast",   "blackhole", "unreachable",
                                          "prohibit",  "throw",       "nat",      "xresolve" };

static unsigned scope_parse(const char *text) {
    // Names are tried first, then numbers: "link" and "253" both give 253.
    for (unsigned i = 0; i < 256; i++)
        if (scope_names[i] && !strcmp(text, scope_names[i]))
            return i;
    return number(text, "scope");
}

static unsigned type_parse(const char *text) {
    for (unsigned i = 0; i < sizeof(type_names) / sizeof(type_names[0]); i++)
        if (!strcmp(text, type_names[i]))
            return i;
    return number(text, "route type");
}

static const char *table_text(unsigned id) {
    // A single buffer, unlike ip_text: a second numeric table overwrites the first, so use one
    // result per printf.
    static char buf[16];
    switch (id) {
    case RT_TABLE_LOCAL: return "local";
    case RT_TABLE_MAIN: return "main";
    case RT_TABLE_DEFAULT: return "default";
    }
    snprintf(buf, sizeof(buf), "%u", id);
    return buf;
}

static unsigned table_parse(const char *text) {
    // Accepts the names that table_text prints, so shown output can be typed back in; other tables
    // go by number.
    if (!strcmp(text, "local"))
        return RT_TABLE_LOCAL;
    if (!strcmp(text, "main"))
        return RT_TABLE_MAIN;
    if (!strcmp(text, "default"))
        return RT_TABLE_DEFAULT;
    return number(text, "table");
}

// Runs a request and exits on its error.
static void request_run(struct request *r, const char *what) {
    nl_send(r);
    int err = nl_answers(NULL);
    if (err)
        die(what, -err);
}

// The device filter for addr_one, set by cmd_addr before the dump because callbacks take no
// argument of their own; NULL shows all devices.
static const char *addr_dev;

static void addr_one(struct nlmsghdr *h) {
    struct ifaddrmsg *ifa = (struct ifaddrmsg *)((char *)h + NLMSG_HDRLEN);
    const struct nlattr *tb[IFA_MAX + 1];
    if (ifa->ifa_family != AF_INET)
        return;
    msg_attrs(h, sizeof(*ifa), tb, IFA_MAX);
    const char *dev = link_name((int)ifa->ifa_index);
    if (addr_dev && strcmp(addr_dev, dev))
        return;
    printf("%u: %s inet %s/%u", ifa->ifa_index, dev,
           ip_text(tb[IFA_LOCAL] ? attr_u32_of(tb[IFA_LOCAL]) : 0), ifa->ifa_prefixlen);
    // On a point-to-point link IFA_ADDRESS holds the far end and IFA_LOCAL the own address. On
    // ordinary links the two are equal and no peer is printed.
    if (tb[IFA_ADDRESS] && tb[IFA_LOCAL] && attr_u32_of(tb[IFA_ADDRESS]) != attr_u32_of(tb[IFA_LOCAL]))
        printf(" peer %s", ip_text(attr_u32_of(tb[IFA_ADDRESS])));
    if (tb[IFA_BROADCAST])
        printf(" brd %s", ip_text(attr_u32_of(tb[IFA_BROADCAST])));
    printf(" scope %s", scope_names[ifa->ifa_scope] ? scope_names[ifa->ifa_scope] : "?");
    if (ifa->ifa_flags & IFA_F_SECONDARY)
        printf(" secondary");
    if (tb[IFA_LABEL])
        printf(" %s", (const char *)(tb[IFA_LABEL] + 1));
    printf("\n");
}

static void cmd_addr(int argc, char **argv) {
    if (argc < 1 || !strcmp(argv[0], "show")) {
        if (argc > 2)
            usage();
        addr_dev = argc == 2 ? argv[1] : NULL;
        // Index 0 is just a way to load the name table ahead of the address dump; the result is
        // not used.
        link_name(0);
        struct request r;
        struct ifaddrmsg *ifa = request_body(&r, RTM_GETADDR, NLM_F_DUMP, sizeof(*ifa));
        ifa->ifa_family = AF_INET;
        nl_send(&r);
        int err = nl_answers(addr_one);
        if (err)
            die("addr show", -err);
        return;
    }
    int add = !strcmp(argv[0], "add");
    if ((!add && strcmp(argv[0], "del")) || argc < 2 || argc % 2)
        usage();
    struct request r;
    struct ifaddrmsg *ifa = request_body(&r, add ? RTM_NEWADDR : RTM_DELADDR,
                                         NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0),
                                         sizeof(*ifa));
    int len;
    unsigned local = prefix_parse(argv[1], &len);
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = (unsigned char)len;
    const char *dev = NULL, *label = NULL;
    unsigned brd = 0;
    int have_brd = 0;
    for (int i = 2; i < argc; i += 2) {
        if (!strcmp(argv[i], "dev"))
            dev = argv[i + 1];
        else if (!strcmp(argv[i], "brd"))
            brd = ip_parse(argv[i + 1]), have_brd = 1;
        else if (!strcmp(argv[i], "label"))
            label = argv[i + 1];
        else if (!strcmp(argv[i], "scope"))
            ifa->ifa_scope = (unsigned char)scope_parse(argv[i + 1]);
        else
            usage();
    }
    if (!dev)
        usage();
    check_name(dev);
    // Sends a lookup of its own; the half-built request is unaffected and gets its sequence number
    // when it is sent later.
    ifa->ifa_index = (unsigned)link_index(dev);
    attr_u32(&r, IFA_LOCAL, local);
    // The same address goes in both attributes, which means that there is no peer.
    attr_u32(&r, IFA_ADDRESS, local);
    // An added address gets a derived broadcast unless one was given; /31 and /32 have no room for
    // one. A delete sends a broadcast just when asked to.
    if (add && !have_brd && len < 31) {
        brd = local | htonl(len ? ~0u >> len : ~0u);
        have_brd = 1;
    }
    if (have_brd)
        attr_u32(&r, IFA_BROADCAST, brd);
    if (label) {
        check_name(label);
        attr_str(&r, IFA_LABEL, label);
    }
    request_run(&r, argv[1]);
}

static void route_one(struct nlmsghdr *h) {
    struct rtmsg *rtm = (struct rtmsg *)((char *)h + NLMSG_HDRLEN);
    const struct nlattr *tb[RTA_MAX + 1];
    if (rtm->rtm_family != AF_INET)
        return;
    msg_attrs(h, sizeof(*rtm), tb, RTA_MAX);
    // rtm_table has 8 bits, so a larger id is found in RTA_TABLE alone; the attribute wins when
    // present.
    unsigned table = tb[RTA_TABLE] ? attr_u32_of(tb[RTA_TABLE]) : rtm->rtm_table;
    if (rtm->rtm_type != RTN_UNICAST)
        printf("%s ", rtm->rtm_type <= RTN_MAX ? type_names[rtm->rtm_type] : "?");
    // A zero prefix length matches every destination, so no address is looked for.
    if (!rtm->rtm_dst_len)
        printf("default");
    else
        printf("%s/%u", ip_text(tb[RTA_DST] ? attr_u32_of(tb[RTA_DST]) : 0), rtm->rtm_dst_len);
    if (rtm->rtm_tos)
        printf(" tos %#x", rtm->rtm_tos);
    if (tb[RTA_GATEWAY])
        printf(" via %s", ip_text(attr_u32_of(tb[RTA_GATEWAY])));
    // Relies on cmd_route having loaded the names before the dump.
    if (tb[RTA_OIF])
        printf(" dev %s", link_name((int)attr_u32_of(tb[RTA_OIF])));
    printf(" table %s", table_text(table));
    printf(" proto %u", rtm->rtm_protocol);
    if (rtm->rtm_scope)
        printf(" scope %s", scope_names[rtm->rtm_scope] ? scope_names[rtm->rtm_scope] : "?");
    if (tb[RTA_PREFSRC])
        printf(" src %s", ip_text(attr_u32_of(tb[RTA_PREFSRC])));
    if (tb[RTA_PRIORITY])
        printf(" metric %u", attr_u32_of(tb[RTA_PRIORITY]));
    printf("\n");
}

// The table to list, set by cmd_route before the dump; 0 lists all tables.
static unsigned route_show_table;

static void route_one_of_table(struct nlmsghdr *h) {
    struct rtmsg *rtm = (struct rtmsg *)((char *)h + NLMSG_HDRLEN);
    const struct nlattr *tb[RTA_MAX + 1];
    msg_attrs(h, sizeof(*rtm), tb, RTA_MAX);
    // The request does not name a table, so routes are filtered here as they arrive, using the
    // same choice of table id as route_one.
    unsigned table = tb[RTA_TABLE] ? attr_u32_of(tb[RTA_TABLE]) : rtm->rtm_table;
    if (!route_show_table || table == route_show_table)
        route_one(h);
}

static void cmd_route(int argc, char **argv) {
    if (argc < 1 || !strcmp(argv[0], "show")) {
        if (argc == 3 && !strcmp(argv[1], "table"))
            route_show_table = table_parse(argv[2]);
        else if (argc > 1)
            usage();
        link_name(0);
        struct request r;
        struct rtmsg *rtm = request_body(&r, RTM_GETROUTE, NLM_F_DUMP, sizeof(*rtm));
        rtm->rtm_family = AF_INET;
        nl_send(&r);
        int err = nl_answers(route_one_of_table);
        if (err)
            die("route show", -err);
        return;
    }
    int add = !strcmp(argv[0], "add");
    if ((!add && strcmp(argv[0], "del")) || argc < 2 || argc % 2)
        usage();
    struct request r;
    struct rtmsg *rtm = request_body(&r, add ? RTM_NEWROUTE : RTM_DELROUTE,
                                     NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0),
                                     sizeof(*rtm));
    int len;
    unsigned dst = prefix_parse(argv[1], &len);
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = (unsigned char)len;
    rtm->rtm_table = RT_TABLE_MAIN;
    // For a delete, protocol 0 and scope nowhere leave these two unspecified, so a route can be
    // removed without repeating how it was added. The options below may still set them.
    rtm->rtm_protocol = add ? RTPROT_BOOT : 0;
    rtm->rtm_type = RTN_UNICAST;
    rtm->rtm_scope = add ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
    int have_gw = 0, have_scope = 0;
    unsigned table = RT_TABLE_MAIN;
    // The default route is expressed by prefix length 0 with no destination attribute.
    if (len)
        attr_u32(&r, RTA_DST, dst);
    for (int i = 2; i < argc; i += 2) {
        const char *k = argv[i], *v = argv[i + 1];
        if (!strcmp(k, "via"))
            attr_u32(&r, RTA_GATEWAY, ip_parse(v)), have_gw = 1;
        else if (!strcmp(k, "dev"))
            check_name(v), attr_u32(&r, RTA_OIF, (unsigned)link_index(v));
        else if (!strcmp(k, "src"))
            attr_u32(&r, RTA_PREFSRC, ip_parse(v));
        else if (!strcmp(k, "metric"))
            attr_u32(&r, RTA_PRIORITY, number(v, "metric"));
        else if (!strcmp(k, "table"))
            table = table_parse(v);
        else if (!strcmp(k, "type"))
            rtm->rtm_type = (unsigned char)type_parse(v);
        else if (!strcmp(k, "scope"))
            rtm->rtm_scope = (unsigned char)scope_parse(v), have_scope = 1;
        else if (!strcmp(k, "proto"))
            rtm->rtm_protocol = (unsigned char)number(v, "protocol");
        else
            usage();
    }
    // Decided after the loop because "table" may stand anywhere among the options. Table 100 fits
    // the header field; table 1000 goes in RTA_TABLE, with the header still saying main.
    if (table < 256)
        rtm->rtm_table = (unsigned char)table;
    else
        attr_u32(&r, RTA_TABLE, table);
    // Without a gateway a unicast route reaches its prefix on the link.
    if (add && !have_scope && !have_gw && rtm->rtm_type == RTN_UNICAST)
        rtm->rtm_scope = RT_SCOPE_LINK;
    request_run(&r, argv[1]);
}

static void rule_one(struct nlmsghdr *h) {
    struct fib_rule_hdr *frh = (struct fib_rule_hdr *)((char *)h + NLMSG_HDRLEN);
    // FRA_FWMASK is the highest attribute type indexed here; higher ones are skipped by msg_attrs.
    const struct nlattr *tb[FRA_FWMASK + 1];
    if (frh->family != AF_INET)
        return;
    msg_attrs(h, sizeof(*frh), tb, FRA_FWMASK);
    printf("%u:\tfrom ", tb[FRA_PRIORITY] ? attr_u32_of(tb[FRA_PRIORITY]) : 0);
    if (frh->src_len)
        printf("%s/%u", ip_text(tb[FRA_SRC] ? attr_u32_of(tb[FRA_SRC]) : 0), frh->src_len);
    else
        printf("all");
    if (frh->dst_len)
        printf(" to %s/%u", ip_text(tb[FRA_DST] ? attr_u32_of(tb[FRA_DST]) : 0), frh->dst_len);
    if (frh->tos)
        printf(" tos %#x", frh->tos);
    if (tb[FRA_FWMARK])
        printf(" fwmark %#x", attr_u32_of(tb[FRA_FWMARK]));
    if (tb[FRA_IFNAME])
        printf(" iif %s%s", (const char *)(tb[FRA_IFNAME] + 1),
               (frh->flags & 0x8) ? " [detached]" : "");
    unsigned table = tb[FRA_TABLE] ? attr_u32_of(tb[FRA_TABLE]) : frh->table;
    // Actions 1, 2 and 3 are the same numbers that cmd_rule stores for table lookup, goto and nop;
    // keep the two functions in step.
    switch (frh->action) {
    case 1: printf(" lookup %s", table_text(table)); break;
    case 2:
        printf(" goto %u%s", tb[FRA_GOTO] ? attr_u32_of(tb[FRA_GOTO]) : 0,
               (frh->flags & 0x4) ? " [unresolved]" : "");
        break;
    case 3: printf(" nop"); break;
    case FR_ACT_BLACKHOLE: printf(" blackhole"); break;
    case FR_ACT_UNREACHABLE: printf(" unreachable"); break;
    case FR_ACT_PROHIBIT: printf(" prohibit"); break;
    default: printf(" action %u", frh->action);
    }
    printf("\n");
}

static void cmd_rule(int argc, char **argv) {
    if (argc < 1 || !strcmp(argv[0], "show")) {
        if (argc > 1)
            usage();
        // Rules carry the interface by name, so the link table is not needed here.
        struct request r;
        struct fib_rule_hdr *frh = request_body(&r, RTM_GETRULE, NLM_F_DUMP, sizeof(*frh));
        frh->family = AF_INET;
        nl_send(&r);
        int err = nl_answers(rule_one);
        if (err)
            die("rule show", -err);
        return;
    }
    int add = !strcmp(argv[0], "add");
    if (!add && strcmp(argv[0], "del"))
        usage();
    struct request r;
    struct fib_rule_hdr *frh = request_body(&r, add ? RTM_NEWRULE : RTM_DELRULE,
                                            NLM_F_ACK | (add ? NLM_F_CREATE : 0), sizeof(*frh));
    frh->family = AF_INET;
    // An added rule looks up a table unless an option says otherwise. A delete starts with action
    // 0, leaving the action out of the match unless one is given.
    frh->action = add ? 1 : 0;
    // Some keywords stand alone and others take a value, so the argument count cannot be checked
    // up front as in cmd_addr; each value is checked for when it is needed.
    for (int i = 1; i < argc; i++) {
        const char *k = argv[i];
        if (!strcmp(k, "nop")) {
            frh->action = 3;
            continue;
        }
        if (!strcmp(k, "blackhole") || !strcmp(k, "unreachable") || !strcmp(k, "prohibit")) {
            // The first letters of the three words differ, so one character is enough to tell them
            // apart.
            frh->action = k[0] == 'b' ? FR_ACT_BLACKHOLE
                          : k[0] == 'u' ? FR_ACT_UNREACHABLE : FR_ACT_PROHIBIT;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char *v = argv[++i];
        int len;
        if (!strcmp(k, "pref") || !strcmp(k, "priority"))
            attr_u32(&r, FRA_PRIORITY, number(v, "priority"));
        else if (!strcmp(k, "from")) {
            unsigned a = prefix_parse(v, &len);
            frh->src_len = (unsigned char)len;
            // A zero length, from "all" or "default", matches any source and needs no address
            // attribute.
            if (len)
                attr_u32(&r, FRA_SRC, a);
        } else if (!strcmp(k, "to")) {
            unsigned a = prefix_parse(v, &len);
            frh->dst_len = (unsigned char)len;
            if (len)
                attr_u32(&r, FRA_DST, a);
        } else if (!strcmp(k, "tos"))
            frh->tos = (unsigned char)number(v, "tos");
        else if (!strcmp(k, "iif"))
            check_name(v), attr_str(&r, FRA_IFNAME, v);
        else if (!strcmp(k, "fwmark"))
            attr_u32(&r, FRA_FWMARK, number(v, "fwmark"));
        else if (!strcmp(k, "table") || !strcmp(k, "lookup")) {
            unsigned t = table_parse(v);
            // The header field has 8 bits, so an id from 256 up is stored there as 0; FRA_TABLE
            // carries the full id in either case. Table 100 is sent in both places, table 1000 in
            // the attribute alone.
            frh->table = t < 256 ? (unsigned char)t : 0;
            attr_u32(&r, FRA_TABLE, t);
            // Each of these keywords sets the action, so the last one on the command line decides
            // it.
            frh->action = 1;
        } else if (!strcmp(k, "goto")) {
            attr_u32(&r, FRA_GOTO, number(v, "goto target"));
            frh->action = 2;
        } else
            usage();
    }
    request_run(&r, "rule");
}

int main(int argc, char **argv) {
    if (argc < 2)
        usage();
    nl_open();
    // The commands get the words after their own name, so argv[0] in them is the first argument
    // and argc may be 0.
    const char *cmd = argv[1];
    if (!strcmp(cmd, "show"))
        cmd_show(argc - 2, argv + 2);
    else if (!strcmp(cmd, "set"))
        cmd_set(argc - 2, argv + 2);
    else if (!strcmp(cmd, "add"))
        cmd_add(argc - 2, argv + 2);
    else if (!strcmp(cmd, "del"))
        cmd_del(argc - 2, argv + 2);
    else if (!strcmp(cmd, "addr"))
        cmd_addr(argc - 2, argv + 2);
    else if (!strcmp(cmd, "route"))
        cmd_route(argc - 2, argv + 2);
    else if (!strcmp(cmd, "rule"))
        cmd_rule(argc - 2, argv + 2);
    else
        usage();
    // Reached when the command succeeded; failures exit inside usage, die or the parsers.
    return 0;
}
