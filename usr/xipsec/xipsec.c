// xipsec: the board's IPsec SAs and policies through netlink protocol 6.
//   xipsec sa list | stats | flush [PROTO]
//   xipsec sa get|del dst A proto P spi N
//   xipsec sa add src A dst B proto esp|ah|comp spi N [mode M] [reqid N]
//             [enc NAME HEX] [auth NAME HEX] [replay-window N] [soft-bytes N] [hard-bytes N]
//   xipsec sa spi dst B proto P min N max N [src A] [reqid N] [mode M]
//   xipsec policy list | stats | flush
//   xipsec policy add|del dir in|out|fwd src P/N dst P/N [proto N] [priority N]
//                 [action allow|block] [tmpl src A dst B proto P mode M reqid N]...
//   xipsec monitor [COUNT]
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xumel/netlink-abi.h>
#include <xumel/xfrm-abi.h>

#define NLMSG_DATA(h) ((void *)((char *)(h) + NLMSG_HDRLEN))

static int nl_fd = -1;
static unsigned nl_seq;

static void usage(void) {
    fprintf(stderr,
            "usage: xipsec sa list | stats | flush [PROTO]\n"
            "       xipsec sa get|del dst A proto P spi N\n"
            "       xipsec sa add src A dst B proto esp|ah|comp spi N [mode M] [reqid N]\n"
            "                 [enc NAME HEX] [auth NAME HEX] [replay-window N] [soft-bytes N] [hard-bytes N]\n"
            "       xipsec sa spi dst B proto P min N max N [src A] [reqid N] [mode M]\n"
            "       xipsec policy list | stats | flush\n"
            "       xipsec policy add|del dir in|out|fwd src P/N dst P/N [proto N] [priority N]\n"
            "                     [action allow|block] [tmpl src A dst B proto P mode M reqid N]...\n"
            "       xipsec monitor [COUNT]\n");
    exit(2);
}

static void die(const char *what, int err) {
    fprintf(stderr, "xipsec: %s: %s\n", what, strerror(err));
    exit(1);
}

struct request {
    union {
        struct nlmsghdr h;
        unsigned char bytes[2048];
    };
};

static struct request req;

static void *request_body(int type, int flags, size_t len) {
    memset(&req, 0, sizeof(req));
    req.h.nlmsg_len = NLMSG_LENGTH(len);
    req.h.nlmsg_type = (unsigned short)type;
    req.h.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    return req.bytes + NLMSG_HDRLEN;
}

static void *attr_put(int type, const void *data, size_t len) {
    size_t at = NLMSG_ALIGN(req.h.nlmsg_len);
    if (at + NLMSG_ALIGN(sizeof(struct nlattr) + len) > sizeof(req.bytes)) {
        fprintf(stderr, "xipsec: request too long\n");
        exit(1);
    }
    struct nlattr *a = (struct nlattr *)(req.bytes + at);
    a->nla_type = (unsigned short)type;
    a->nla_len = (unsigned short)(sizeof(*a) + len);
    if (data)
        memcpy(a + 1, data, len);
    else
        memset(a + 1, 0, len);
    req.h.nlmsg_len = (unsigned)(at + NLMSG_ALIGN(a->nla_len));
    return a + 1;
}

static void nl_open(unsigned groups) {
    nl_fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_XFRM);
    if (nl_fd < 0)
        die("netlink socket", errno);
    struct sockaddr_nl a = { AF_NETLINK, 0, 0, groups };
    if (bind(nl_fd, (struct sockaddr *)&a, sizeof(a)))
        die("bind", errno);
}

static void nl_send(void) {
    req.h.nlmsg_seq = ++nl_seq;
    struct sockaddr_nl k = { AF_NETLINK, 0, 0, 0 };
    if (sendto(nl_fd, &req, req.h.nlmsg_len, 0, (struct sockaddr *)&k, sizeof(k)) < 0)
        die("send", errno);
}

static unsigned char reply[16384];

// Calls each(message) for the answers to the last request until its
// acknowledgement or the end of a dump; the error.
static int nl_answers(void (*each)(struct nlmsghdr *h)) {
    for (;;) {
        ssize_t n = recv(nl_fd, reply, sizeof(reply), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("receive", errno);
        }
        struct nlmsghdr *h = (struct nlmsghdr *)reply;
        for (; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != nl_seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR)
                return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
            if (each)
                each(h);
        }
    }
}

static void run(const char *what, void (*each)(struct nlmsghdr *h)) {
    nl_send();
    int err = nl_answers(each);
    if (err)
        die(what, -err);
}

// Arguments.

static const struct {
    const char *name;
    int proto;
} protos[] = { { "esp", IPPROTO_ESP }, { "ah", IPPROTO_AH }, { "comp", IPPROTO_COMP }, { "any", 255 } };
static const char *const modes[] = { "transport", "tunnel", "ro", "in_trigger", "beet" };
static const char *const dirs[] = { "in", "out", "fwd" };

static unsigned long parse_num(const char *s) {
    char *end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 0);
    if (errno || *end || v > 0xffffffffull) {
        fprintf(stderr, "xipsec: bad number %s\n", s);
        exit(2);
    }
    return (unsigned long)v;
}

static int parse_proto(const char *s) {
    for (unsigned i = 0; i < sizeof(protos) / sizeof(protos[0]); i++)
        if (!strcmp(s, protos[i].name))
            return protos[i].proto;
    return (int)parse_num(s);
}

static int parse_word(const char *s, const char *const *words, int n) {
    for (int i = 0; i < n; i++)
        if (!strcmp(s, words[i]))
            return i;
    return (int)parse_num(s);
}

static unsigned parse_addr(const char *s) {
    struct in_addr a;
    if (inet_pton(AF_INET, s, &a) != 1) {
        fprintf(stderr, "xipsec: bad address %s\n", s);
        exit(2);
    }
    return a.s_addr;
}

static void parse_prefix(const char *s, union xfrm_address *a, unsigned char *plen) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%s", s);
    char *slash = strchr(buf, '/');
    *plen = 32;
    if (slash) {
        *slash = 0;
        *plen = (unsigned char)parse_num(slash + 1);
    }
    a->a4 = parse_addr(buf);
}

// An algorithm attribute: name, then the key in hexadecimal ("0x" optional).
static void put_alg(int type, const char *name, const char *hex) {
    unsigned char buf[sizeof(struct xfrm_wire_alg) + 128] = { 0 };
    struct xfrm_wire_alg *alg = (struct xfrm_wire_alg *)buf;
    snprintf(alg->alg_name, sizeof(alg->alg_name), "%s", name);
    if (!strncmp(hex, "0x", 2))
        hex += 2;
    size_t n = strlen(hex) / 2;
    if (n > 128 || strlen(hex) % 2) {
        fprintf(stderr, "xipsec: bad key %s\n", hex);
        exit(2);
    }
    for (size_t i = 0; i < n; i++) {
        unsigned v;
        if (sscanf(hex + 2 * i, "%2x", &v) != 1)
            usage();
        buf[sizeof(*alg) + i] = (unsigned char)v;
    }
    alg->alg_key_len = (unsigned)(n * 8);
    attr_put(type, buf, sizeof(*alg) + n);
}

#define NEED(i, argc) \
    if ((i) + 1 >= (argc)) \
        usage()

static const char *ip(unsigned a) {
    static char buf[4][16];
    static int k;
    k = (k + 1) & 3;
    return inet_ntop(AF_INET, &a, buf[k], sizeof(buf[k]));
}

static const char *proto_name(int proto) {
    static char buf[8];
    for (unsigned i = 0; i < 3; i++)
        if (protos[i].proto == proto)
            return protos[i].name;
    snprintf(buf, sizeof(buf), "%d", proto);
    return buf;
}

static const struct nlattr *find_attr(struct nlmsghdr *h, size_t fixed, int type) {
    int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(NLMSG_ALIGN(fixed));
    const struct nlattr *a = (const struct nlattr *)((char *)NLMSG_DATA(h) + NLMSG_ALIGN(fixed));
    while (rem >= (int)sizeof(*a) && a->nla_len >= sizeof(*a) && a->nla_len <= rem) {
        if ((a->nla_type & 0x3fff) == type)
            return a;
        rem -= NLMSG_ALIGN(a->nla_len);
        a = (const struct nlattr *)((const char *)a + NLMSG_ALIGN(a->nla_len));
    }
    return NULL;
}

static void print_alg(const char *label, const struct nlattr *a) {
    if (!a)
        return;
    const struct xfrm_wire_alg *alg = (const struct xfrm_wire_alg *)(a + 1);
    printf("\t%s %s 0x", label, alg->alg_name);
    const unsigned char *key = (const unsigned char *)(alg + 1);
    for (unsigned i = 0; i < (alg->alg_key_len + 7) / 8; i++)
        printf("%02x", key[i]);
    printf("\n");
}

static void print_sa_body(struct nlmsghdr *h, const struct xfrm_wire_sa *p, size_t fixed) {
    printf("src %s dst %s proto %s spi 0x%08x reqid %u mode %s\n", ip(p->saddr.a4), ip(p->id.daddr.a4),
           proto_name(p->id.proto), ntohl(p->id.spi), p->reqid,
           p->mode < 5 ? modes[p->mode] : "?");
    printf("\treplay-window %u flags 0x%02x seq 0x%08x\n", p->replay_window, p->flags, p->seq);
    print_alg("enc", find_attr(h, fixed, XFRMA_ALG_CRYPT));
    print_alg("auth", find_attr(h, fixed, XFRMA_ALG_AUTH));
    printf("\tlifetime bytes %llu packets %llu\n", p->curlft.bytes, p->curlft.packets);
    printf("\tstats replay-window %u replay %u integrity %u\n", p->stats.replay_window, p->stats.replay,
           p->stats.integrity_failed);
}

static void print_sa(struct nlmsghdr *h) {
    if (h->nlmsg_type == XFRM_MSG_NEWSA)
        print_sa_body(h, (const struct xfrm_wire_sa *)NLMSG_DATA(h), sizeof(struct xfrm_wire_sa));
}

static void print_policy_body(struct nlmsghdr *h, const struct xfrm_wire_policy *p, size_t fixed) {
    printf("src %s/%u dst %s/%u proto %u dir %s priority %u index %u action %s\n", ip(p->sel.saddr.a4),
           p->sel.prefixlen_s, ip(p->sel.daddr.a4), p->sel.prefixlen_d, p->sel.proto,
           p->dir < 3 ? dirs[p->dir] : "?", p->priority, p->index, p->action ? "block" : "allow");
    const struct nlattr *a = find_attr(h, fixed, XFRMA_TMPL);
    if (!a)
        return;
    const struct xfrm_wire_template *t = (const struct xfrm_wire_template *)(a + 1);
    for (int i = 0; i < (a->nla_len - 4) / (int)sizeof(*t); i++, t++)
        printf("\ttmpl src %s dst %s proto %s reqid %u mode %s\n", ip(t->saddr.a4), ip(t->id.daddr.a4),
               proto_name(t->id.proto), t->reqid, t->mode < 5 ? modes[t->mode] : "?");
}

static void print_policy(struct nlmsghdr *h) {
    if (h->nlmsg_type == XFRM_MSG_NEWPOLICY)
        print_policy_body(h, (const struct xfrm_wire_policy *)NLMSG_DATA(h), sizeof(struct xfrm_wire_policy));
}

static void print_info(struct nlmsghdr *h) {
    const struct nlattr *count = find_attr(h, 4, 1), *hash = find_attr(h, 4, 2);
    const unsigned *c = count ? (const unsigned *)(count + 1) : NULL;
    const unsigned *hm = hash ? (const unsigned *)(hash + 1) : NULL;
    if (h->nlmsg_type == XFRM_MSG_NEWSADINFO)
        printf("SAs %u hash buckets %u max %u\n", c ? c[0] : 0, hm ? hm[0] + 1 : 0, hm ? hm[1] : 0);
    else if (h->nlmsg_type == XFRM_MSG_NEWSPDINFO)
        printf("policies in %u out %u fwd %u socket in %u out %u hash buckets %u max %u\n", c ? c[0] : 0,
               c ? c[1] : 0, c ? c[2] : 0, c ? c[3] : 0, c ? c[4] : 0, hm ? hm[0] + 1 : 0, hm ? hm[1] : 0);
}

// Commands.

static void sa_key(int argc, char **argv, int i, struct xfrm_wire_sa_key *k) {
    k->family = AF_INET;
    for (; i < argc; i += 2) {
        NEED(i, argc);
        if (!strcmp(argv[i], "dst"))
            k->daddr.a4 = parse_addr(argv[i + 1]);
        else if (!strcmp(argv[i], "proto"))
            k->proto = (unsigned char)parse_proto(argv[i + 1]);
        else if (!strcmp(argv[i], "spi"))
            k->spi = htonl((unsigned)parse_num(argv[i + 1]));
        else if (!strcmp(argv[i], "src"))
            attr_put(XFRMA_SRCADDR, &(union xfrm_address){ .a4 = parse_addr(argv[i + 1]) },
                     sizeof(union xfrm_address));
        else
            usage();
    }
}

static int sa_cmd(int argc, char **argv) {
    const char *cmd = argc > 2 ? argv[2] : "list";
    if (!strcmp(cmd, "list")) {
        request_body(XFRM_MSG_GETSA, NLM_F_DUMP, 0);
        run("list", print_sa);
    } else if (!strcmp(cmd, "stats")) {
        *(unsigned *)request_body(XFRM_MSG_GETSADINFO, NLM_F_ACK, 4) = 0;
        run("stats", print_info);
    } else if (!strcmp(cmd, "flush")) {
        struct xfrm_wire_flush *f = request_body(XFRM_MSG_FLUSHSA, NLM_F_ACK, sizeof(*f));
        f->proto = argc > 3 ? (unsigned char)parse_proto(argv[3]) : 0;
        run("flush", NULL);
    } else if (!strcmp(cmd, "get") || !strcmp(cmd, "del")) {
        int get = !strcmp(cmd, "get");
        struct xfrm_wire_sa_key *k = request_body(get ? XFRM_MSG_GETSA : XFRM_MSG_DELSA, NLM_F_ACK, sizeof(*k));
        sa_key(argc, argv, 3, k);
        run(cmd, print_sa);
    } else if (!strcmp(cmd, "add") || !strcmp(cmd, "spi")) {
        int spi = !strcmp(cmd, "spi");
        struct xfrm_wire_spi_request *s = request_body(spi ? XFRM_MSG_ALLOCSPI : XFRM_MSG_NEWSA, NLM_F_ACK,
                                                       spi ? sizeof(*s) : sizeof(struct xfrm_wire_sa));
        struct xfrm_wire_sa *p = &s->info;
        p->family = AF_INET;
        p->mode = 1;
        p->lft.soft_byte_limit = p->lft.hard_byte_limit = ~0ull;
        p->lft.soft_packet_limit = p->lft.hard_packet_limit = ~0ull;
        for (int i = 3; i < argc; i += 2) {
            NEED(i, argc);
            const char *v = argv[i + 1];
            if (!strcmp(argv[i], "src"))
                p->saddr.a4 = parse_addr(v);
            else if (!strcmp(argv[i], "dst"))
                p->id.daddr.a4 = parse_addr(v);
            else if (!strcmp(argv[i], "proto"))
                p->id.proto = (unsigned char)parse_proto(v);
            else if (!strcmp(argv[i], "spi"))
                p->id.spi = htonl((unsigned)parse_num(v));
            else if (!strcmp(argv[i], "mode"))
                p->mode = (unsigned char)parse_word(v, modes, 5);
            else if (!strcmp(argv[i], "reqid"))
                p->reqid = (unsigned)parse_num(v);
            else if (!strcmp(argv[i], "replay-window"))
                p->replay_window = (unsigned char)parse_num(v);
            else if (!strcmp(argv[i], "soft-bytes"))
                p->lft.soft_byte_limit = parse_num(v);
            else if (!strcmp(argv[i], "hard-bytes"))
                p->lft.hard_byte_limit = parse_num(v);
            else if (spi && !strcmp(argv[i], "min"))
                s->min = (unsigned)parse_num(v);
            else if (spi && !strcmp(argv[i], "max"))
                s->max = (unsigned)parse_num(v);
            else if (!spi && (!strcmp(argv[i], "enc") || !strcmp(argv[i], "auth"))) {
                NEED(i + 1, argc);
                put_alg(argv[i][0] == 'e' ? XFRMA_ALG_CRYPT : XFRMA_ALG_AUTH, v, argv[i + 2]);
                i++;
            } else
                usage();
        }
        run(cmd, print_sa);
    } else {
        usage();
    }
    return 0;
}

static int policy_cmd(int argc, char **argv) {
    const char *cmd = argc > 2 ? argv[2] : "list";
    if (!strcmp(cmd, "list")) {
        request_body(XFRM_MSG_GETPOLICY, NLM_F_DUMP, 0);
        run("list", print_policy);
    } else if (!strcmp(cmd, "stats")) {
        *(unsigned *)request_body(XFRM_MSG_GETSPDINFO, NLM_F_ACK, 4) = 0;
        run("stats", print_info);
    } else if (!strcmp(cmd, "flush")) {
        request_body(XFRM_MSG_FLUSHPOLICY, NLM_F_ACK, 0);
        run("flush", NULL);
    } else if (!strcmp(cmd, "add") || !strcmp(cmd, "del")) {
        int add = !strcmp(cmd, "add");
        struct xfrm_wire_policy *p = request_body(add ? XFRM_MSG_NEWPOLICY : XFRM_MSG_DELPOLICY, NLM_F_ACK,
                                                  add ? sizeof(*p) : sizeof(struct xfrm_wire_policy_key));
        struct xfrm_wire_policy_key *k = (struct xfrm_wire_policy_key *)p;
        struct xfrm_traffic_selector *sel = &p->sel;
        sel->family = AF_INET;
        if (add)
            p->lft.soft_byte_limit = p->lft.hard_byte_limit = p->lft.soft_packet_limit =
                p->lft.hard_packet_limit = ~0ull;
        struct xfrm_wire_template t[6];
        int nt = -1;
        unsigned char dir = 0;
        for (int i = 3; i < argc; i += 2) {
            if (!strcmp(argv[i], "tmpl")) {
                if (++nt == 6)
                    usage();
                memset(&t[nt], 0, sizeof(t[nt]));
                t[nt].family = AF_INET;
                t[nt].mode = 1;
                t[nt].aalgos = t[nt].ealgos = t[nt].calgos = ~0u;
                i--;
                continue;
            }
            NEED(i, argc);
            const char *v = argv[i + 1];
            if (nt >= 0 && !strcmp(argv[i], "src"))
                t[nt].saddr.a4 = parse_addr(v);
            else if (nt >= 0 && !strcmp(argv[i], "dst"))
                t[nt].id.daddr.a4 = parse_addr(v);
            else if (nt >= 0 && !strcmp(argv[i], "proto"))
                t[nt].id.proto = (unsigned char)parse_proto(v);
            else if (nt >= 0 && !strcmp(argv[i], "mode"))
                t[nt].mode = (unsigned char)parse_word(v, modes, 5);
            else if (nt >= 0 && !strcmp(argv[i], "reqid"))
                t[nt].reqid = (unsigned)parse_num(v);
            else if (!strcmp(argv[i], "src"))
                parse_prefix(v, &sel->saddr, &sel->prefixlen_s);
            else if (!strcmp(argv[i], "dst"))
                parse_prefix(v, &sel->daddr, &sel->prefixlen_d);
            else if (!strcmp(argv[i], "proto"))
                sel->proto = (unsigned char)parse_num(v);
            else if (!strcmp(argv[i], "dir"))
                dir = (unsigned char)parse_word(v, dirs, 3);
            else if (add && !strcmp(argv[i], "priority"))
                p->priority = (unsigned)parse_num(v);
            else if (add && !strcmp(argv[i], "action"))
                p->action = !strcmp(v, "block");
            else
                usage();
        }
        if (add) {
            p->dir = dir;
            if (nt >= 0)
                attr_put(XFRMA_TMPL, t, (size_t)(nt + 1) * sizeof(t[0]));
        } else {
            k->dir = dir;
        }
        run(cmd, NULL);
    } else {
        usage();
    }
    return 0;
}

// Every group, one line a message, until COUNT messages.
static int monitor_cmd(int argc, char **argv) {
    long count = argc > 2 ? (long)parse_num(argv[2]) : -1;
    close(nl_fd);
    nl_open(0xff);
    setvbuf(stdout, NULL, _IOLBF, 0);
    while (count) {
        ssize_t n = recv(nl_fd, reply, sizeof(reply), 0);
        if (n < 0) {
            // An overrun loses messages, not the socket.
            if (errno == EINTR || errno == ENOBUFS)
                continue;
            die("receive", errno);
        }
        struct nlmsghdr *h = (struct nlmsghdr *)reply;
        for (; NLMSG_OK(h, n) && count; h = NLMSG_NEXT(h, n), count--) {
            void *body = NLMSG_DATA(h);
            switch (h->nlmsg_type) {
            case XFRM_MSG_NEWSA:
            case XFRM_MSG_UPDSA:
                printf("%s sa ", h->nlmsg_type == XFRM_MSG_NEWSA ? "new" : "update");
                print_sa_body(h, body, sizeof(struct xfrm_wire_sa));
                break;
            case XFRM_MSG_DELSA: {
                const struct xfrm_wire_sa_key *k = body;
                printf("delete sa dst %s proto %s spi 0x%08x\n", ip(k->daddr.a4), proto_name(k->proto),
                       ntohl(k->spi));
                break;
            }
            case XFRM_MSG_EXPIRE: {
                const struct xfrm_wire_expire *e = body;
                printf("expire %s ", e->hard ? "hard" : "soft");
                print_sa_body(h, &e->state, sizeof(*e));
                break;
            }
            case XFRM_MSG_ACQUIRE: {
                const struct xfrm_wire_acquire *a = body;
                printf("acquire dst %s proto %s seq %u for %s/%u -> %s/%u\n", ip(a->id.daddr.a4),
                       proto_name(a->id.proto), a->seq, ip(a->sel.saddr.a4), a->sel.prefixlen_s,
                       ip(a->sel.daddr.a4), a->sel.prefixlen_d);
                break;
            }
            case XFRM_MSG_NEWPOLICY:
            case XFRM_MSG_UPDPOLICY:
                printf("%s policy ", h->nlmsg_type == XFRM_MSG_NEWPOLICY ? "new" : "update");
                print_policy_body(h, body, sizeof(struct xfrm_wire_policy));
                break;
            case XFRM_MSG_DELPOLICY:
                printf("delete policy index %u dir %u\n", ((struct xfrm_wire_policy_key *)body)->index,
                       ((struct xfrm_wire_policy_key *)body)->dir);
                break;
            case XFRM_MSG_POLEXPIRE:
                printf("expire %s policy ", ((struct xfrm_wire_policy_expire *)body)->hard ? "hard" : "soft");
                print_policy_body(h, body, sizeof(struct xfrm_wire_policy_expire));
                break;
            case XFRM_MSG_FLUSHSA:
                printf("flush sa proto %u\n", ((struct xfrm_wire_flush *)body)->proto);
                break;
            case XFRM_MSG_FLUSHPOLICY:
                printf("flush policy\n");
                break;
            case XFRM_MSG_NEWAE: {
                const struct xfrm_wire_aevent *ae = body;
                printf("async event spi 0x%08x flags 0x%x\n", ntohl(ae->sa_id.spi), ae->flags);
                break;
            }
            default:
                printf("message type %u\n", h->nlmsg_type);
                break;
            }
        }
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2)
        usage();
    nl_open(0);
    if (!strcmp(argv[1], "sa"))
        return sa_cmd(argc, argv);
    if (!strcmp(argv[1], "policy"))
        return policy_cmd(argc, argv);
    if (!strcmp(argv[1], "monitor"))
        return monitor_cmd(argc, argv);
    usage();
    return 2;
}
