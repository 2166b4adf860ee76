// xrule: the rules of the board's IPv4 tables through their socket options.
//   xrule [-t TABLE] list
//   xrule [-t TABLE] append CHAIN RULE        xrule [-t TABLE] insert CHAIN N RULE
//   xrule [-t TABLE] delete CHAIN N           xrule [-t TABLE] flush [CHAIN]
//   xrule [-t TABLE] policy CHAIN ACCEPT|DROP xrule [-t TABLE] chain NAME
//   xrule [-t TABLE] count CHAIN N PACKETS BYTES
//   xrule [-t TABLE] deltas INPUT|OUTPUT [START [CAPACITY]]
//   xrule revision match|target NAME [REVISION]
// RULE: [-s ADDR[/LEN]] [-d ADDR[/LEN]] [-i IF] [-o IF] [-p tcp|udp|icmp|N]
//   [--sport P[:P]] [--dport P[:P]] [--icmp-type T] [--log] [--report HOOK:ID[:SUB]]
//   -j ACCEPT|DROP|RETURN|SNAT|DNAT|CHAIN [--to ADDR[-ADDR][:PORT[-PORT]]] [--random]
//   or -g CHAIN.
// The table is "nat" unless -t names another. Rules are numbered from 1 in
// their chain; a change replaces the whole table and gives the rules kept
// their counters back.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xumel/iptables-abi.h>

#define MAX_RULES 1024
#define MAX_CHAINS 64

static const char *const hook_names[IPT_NUMHOOKS] = {"PREROUTING", "INPUT", "FORWARD", "OUTPUT",
                                                      "POSTROUTING"};

struct rule {
    unsigned char *bytes; // head, matches, target as in the blob
    unsigned len;
    int jump;    // chain index of a jump, or -1
    int old;     // index in the table read, or -1 for a new rule
    struct ipt_rule_counters counters;
};

struct chain {
    char name[IPT_FUNCTION_MAXNAMELEN];
    int hook; // -1: a user chain
    int policy;
    int policy_old;
    struct ipt_rule_counters policy_counters;
    struct rule *rules[MAX_RULES];
    unsigned n;
};

static char table[IPT_TABLE_MAXNAMELEN] = "nat";
static int sock_fd = -1;
static struct ipt_table_info_request info;
static struct chain chains[MAX_CHAINS];
static unsigned nchains;
static unsigned old_rules;

static void usage(void) {
    fprintf(stderr,
            "usage: xrule [-t TABLE] list | append CHAIN RULE | insert CHAIN N RULE | delete CHAIN N\n"
            "       | flush [CHAIN] | policy CHAIN ACCEPT|DROP | chain NAME\n"
            "       | count CHAIN N PACKETS BYTES | deltas INPUT|OUTPUT [START [CAPACITY]]\n"
            "       xrule revision match|target NAME [REVISION]\n");
    exit(2);
}

static void die(const char *what, int err) {
    fprintf(stderr, "xrule: %s: %s\n", what, strerror(err));
    exit(1);
}

static void fail(const char *what, const char *arg) {
    fprintf(stderr, "xrule: %s: %s\n", what, arg);
    exit(2);
}

static void *xcalloc(size_t n) {
    void *p = calloc(1, n ? n : 1);
    if (!p)
        die("memory", ENOMEM);
    return p;
}

static int sock(void) {
    if (sock_fd < 0) {
        sock_fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        if (sock_fd < 0)
            die("socket", errno);
    }
    return sock_fd;
}

static struct ipt_elem_record *target_of(const unsigned char *r) {
    return (struct ipt_elem_record *)(r + ((const struct ipt_rule *)r)->target_pos);
}
static int verdict_of(const unsigned char *r) { return *(const int *)(target_of(r) + 1); }
static int is_standard(const unsigned char *r) { return target_of(r)->name[0] == 0; }

static int unconditional(const struct ipt_rule *r) {
    const unsigned char *p = (const unsigned char *)&r->ip;
    for (unsigned i = 0; i < sizeof(r->ip); i++)
        if (p[i])
            return 0;
    return 1;
}

static int chain_by_name(const char *name) {
    for (unsigned i = 0; i < nchains; i++)
        if (!strcmp(chains[i].name, name))
            return (int)i;
    return -1;
}

static struct chain *new_chain(const char *name, int hook) {
    if (nchains == MAX_CHAINS)
        fail("too many chains", name);
    struct chain *c = &chains[nchains++];
    snprintf(c->name, sizeof(c->name), "%s", name);
    c->hook = hook;
    c->policy_old = -1;
    return c;
}

// The table's rules as chains: built-in chains from their hook entries to
// their policies, user chains from their ERROR heads to their RETURNs.
static void read_table(void) {
    memset(&info, 0, sizeof(info));
    strncpy(info.name, table, sizeof(info.name) - 1);
    socklen_t len = sizeof(info);
    if (getsockopt(sock(), IPPROTO_IP, ipt_opt_get_info, &info, &len) < 0)
        die(table, errno);
    size_t size = sizeof(struct ipt_rules_request) + info.size;
    struct ipt_rules_request *req = xcalloc(size);
    strncpy(req->name, table, sizeof(req->name) - 1);
    req->size = info.size;
    len = (socklen_t)size;
    if (getsockopt(sock(), IPPROTO_IP, ipt_opt_get_rules, req, &len) < 0)
        die("get rules", errno);
    unsigned char *blob = (unsigned char *)(req + 1);
    // Offsets of the first rule of every chain, for jumps.
    static unsigned starts[MAX_CHAINS];
    unsigned offs[MAX_RULES];
    struct rule *all[MAX_RULES];
    unsigned n = 0;
    struct chain *c = 0;
    int in_user = 0;
    for (unsigned off = 0; off < info.size; n++) {
        const struct ipt_rule *r = (const struct ipt_rule *)(blob + off);
        if (n == MAX_RULES || r->rule_len < sizeof(*r) || off + r->rule_len > info.size)
            fail("table", "too many or bad rules");
        for (int h = 0; h < IPT_NUMHOOKS; h++)
            if ((info.valid_hooks & (1u << h)) && info.hook_entry[h] == off) {
                c = new_chain(hook_names[h], h);
                starts[c - chains] = off;
                in_user = 0;
            }
        struct ipt_elem_record *t = target_of(blob + off);
        all[n] = 0;
        offs[n] = off;
        if (!strcmp(t->name, "ERROR")) {
            const char *label = (const char *)(t + 1);
            if (off + r->rule_len < info.size) {
                c = new_chain(label, -1);
                starts[c - chains] = off + r->rule_len;
                in_user = 1;
            } else {
                c = 0;
            }
        } else if (c) {
            int policy = 0;
            for (int h = 0; h < IPT_NUMHOOKS; h++)
                if ((info.valid_hooks & (1u << h)) && info.underflow[h] == off)
                    policy = 1;
            if (policy) {
                c->policy = verdict_of(blob + off);
                c->policy_old = (int)n;
                c->policy_counters = r->counters;
            } else if (in_user && unconditional(r) && is_standard(blob + off) &&
                       verdict_of(blob + off) == IPT_VERDICT_RETURN && r->target_pos == sizeof(*r) &&
                       off + r->rule_len < info.size &&
                       !strcmp(target_of(blob + off + r->rule_len)->name, "ERROR")) {
                // The user chain's closing RETURN.
            } else {
                struct rule *x = xcalloc(sizeof(*x));
                x->len = r->rule_len;
                x->bytes = xcalloc(x->len);
                memcpy(x->bytes, r, x->len);
                x->old = (int)n;
                x->jump = -1;
                x->counters = r->counters;
                if (c->n == MAX_RULES)
                    fail("chain", c->name);
                c->rules[c->n++] = x;
                all[n] = x;
            }
        }
        off += r->rule_len;
    }
    old_rules = n;
    // Jumps by chain.
    for (unsigned i = 0; i < n; i++) {
        struct rule *x = all[i];
        if (!x || !is_standard(x->bytes) || verdict_of(x->bytes) < 0)
            continue;
        unsigned to = (unsigned)verdict_of(x->bytes);
        for (unsigned k = 0; k < nchains; k++)
            if (chains[k].hook < 0 && starts[k] == to)
                x->jump = (int)k;
    }
    (void)offs;
    free(req);
}

static unsigned rule_size(void) { return sizeof(struct ipt_rule) + IPT_STANDARD_SIZE; }

// The blob of the chains, a replace request, and the counters of the
// rules kept, in the new order.
static void write_table(void) {
    unsigned size = 0, num = 0;
    for (unsigned k = 0; k < nchains; k++) {
        struct chain *c = &chains[k];
        if (c->hook < 0)
            size += sizeof(struct ipt_rule) + IPT_ERROR_SIZE;
        for (unsigned i = 0; i < c->n; i++)
            size += c->rules[i]->len;
        size += rule_size(); // the policy or the closing RETURN
        num += c->n + 1 + (c->hook < 0);
    }
    size += sizeof(struct ipt_rule) + IPT_ERROR_SIZE;
    num++;
    struct ipt_replace_request *req = xcalloc(sizeof(*req) + size);
    strncpy(req->name, table, sizeof(req->name) - 1);
    req->valid_hooks = info.valid_hooks;
    struct ipt_blob_builder b;
    ipt_build_init(&b, req + 1, size);
    unsigned *first = xcalloc(nchains * sizeof(unsigned));
    int *olds = xcalloc(num * sizeof(int));
    unsigned *jump_at = xcalloc(num * sizeof(unsigned));
    int *jump_to = xcalloc(num * sizeof(int));
    unsigned njumps = 0, idx = 0;
    for (unsigned k = 0; k < nchains; k++) {
        struct chain *c = &chains[k];
        if (c->hook < 0) {
            ipt_build_rule(&b, 0, 0);
            ipt_build_error(&b, c->name);
            olds[idx++] = -1;
        } else {
            req->hook_entry[c->hook] = b.size;
        }
        first[k] = b.size;
        for (unsigned i = 0; i < c->n; i++) {
            struct rule *x = c->rules[i];
            unsigned at = b.size;
            unsigned char *p = ipt_build_room(&b, x->len);
            if (!p)
                break;
            memcpy(p, x->bytes, x->len);
            b.num_rules++;
            if (x->jump >= 0) {
                jump_at[njumps] = at;
                jump_to[njumps++] = x->jump;
            }
            olds[idx++] = x->old;
        }
        if (c->hook >= 0) {
            req->underflow[c->hook] = ipt_build_rule(&b, 0, 0);
            ipt_build_standard(&b, c->policy);
            olds[idx++] = c->policy_old;
        } else {
            ipt_build_rule(&b, 0, 0);
            ipt_build_standard(&b, IPT_VERDICT_RETURN);
            olds[idx++] = -1;
        }
    }
    ipt_build_rule(&b, 0, 0);
    ipt_build_error(&b, "ERROR");
    olds[idx++] = -1;
    if (b.failed)
        fail("table", "does not fit");
    for (unsigned j = 0; j < njumps; j++)
        ipt_build_set_verdict(&b, jump_at[j], (int)first[jump_to[j]]);
    req->num_rules = b.num_rules;
    req->size = b.size;
    req->num_counters = old_rules;
    struct ipt_rule_counters *oldc = xcalloc(old_rules * sizeof(*oldc));
    req->counters = (unsigned int)(unsigned long)oldc;
    if (setsockopt(sock(), IPPROTO_IP, ipt_opt_replace, req, sizeof(*req) + b.size) < 0)
        die("replace", errno);
    // The rules kept count on from where they were.
    size_t clen = sizeof(struct ipt_counters_request) + (size_t)idx * sizeof(struct ipt_rule_counters);
    struct ipt_counters_request *add = xcalloc(clen);
    strncpy(add->name, table, sizeof(add->name) - 1);
    add->num_counters = idx;
    struct ipt_rule_counters *nc = (struct ipt_rule_counters *)(add + 1);
    int any = 0;
    for (unsigned i = 0; i < idx; i++)
        if (olds[i] >= 0 && (unsigned)olds[i] < old_rules) {
            nc[i].pcnt = oldc[olds[i]].pcnt;
            nc[i].bcnt = oldc[olds[i]].bcnt;
            any |= nc[i].pcnt || nc[i].bcnt;
        }
    if (any && setsockopt(sock(), IPPROTO_IP, ipt_opt_add_counters, add, (socklen_t)clen) < 0)
        die("add counters", errno);
    free(add);
    free(oldc);
    free(req);
}

static unsigned parse_u(const char *s, unsigned max, const char *what) {
    char *end;
    unsigned long v = strtoul(s, &end, 10);
    if (!*s || *end || v > max)
        fail(what, s);
    return (unsigned)v;
}

static void parse_addr(const char *s, unsigned *addr, unsigned *mask) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%s", s);
    unsigned len = 32;
    char *slash = strchr(buf, '/');
    if (slash) {
        *slash = 0;
        len = parse_u(slash + 1, 32, "prefix length");
    }
    struct in_addr a;
    if (!inet_aton(buf, &a))
        fail("address", s);
    *mask = len ? htonl(0xffffffffu << (32 - len)) : 0;
    *addr = a.s_addr & *mask;
}

static void parse_iface(const char *s, char *name, unsigned char *mask) {
    size_t n = strlen(s);
    if (n >= 16)
        fail("interface", s);
    memcpy(name, s, n);
    // "eth+" matches every name that starts with "eth".
    if (n && s[n - 1] == '+') {
        name[n - 1] = 0;
        memset(mask, 0xff, n - 1);
    } else {
        memset(mask, 0xff, n + 1);
    }
}

static void parse_ports(const char *s, unsigned short p[2]) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%s", s);
    char *colon = strchr(buf, ':');
    if (colon)
        *colon = 0;
    p[0] = (unsigned short)parse_u(buf, 65535, "port");
    p[1] = colon ? (unsigned short)parse_u(colon + 1, 65535, "port") : p[0];
}

// --to ADDR[-ADDR][:PORT[-PORT]]
static void parse_nat(const char *s, struct ipt_nat_target_data *d) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%s", s);
    char *colon = strchr(buf, ':');
    if (colon) {
        *colon++ = 0;
        char *dash = strchr(colon, '-');
        if (dash)
            *dash++ = 0;
        d->min_proto = htons((unsigned short)parse_u(colon, 65535, "port"));
        d->max_proto = dash ? htons((unsigned short)parse_u(dash, 65535, "port")) : d->min_proto;
        d->flags |= IPT_NAT_PROTO_SPECIFIED;
    }
    if (buf[0]) {
        char *dash = strchr(buf, '-');
        if (dash)
            *dash++ = 0;
        struct in_addr a, z;
        if (!inet_aton(buf, &a) || (dash && !inet_aton(dash, &z)))
            fail("address", s);
        d->min_ip = a.s_addr;
        d->max_ip = dash ? z.s_addr : a.s_addr;
        d->flags |= IPT_NAT_MAP_IPS;
    }
}

static int hook_by_name(const char *s) {
    for (int h = 0; h < IPT_NUMHOOKS; h++)
        if (!strcmp(s, hook_names[h]))
            return h;
    return -1;
}

static struct rule *parse_rule(int argc, char **argv) {
    struct ipt_rule_ip ip;
    memset(&ip, 0, sizeof(ip));
    const char *target = 0, *to = 0, *sport = 0, *dport = 0, *icmp = 0;
    int goto_chain = 0, random = 0;
    unsigned char acl_log = 0, report_hook = 0;
    unsigned report_id = 0, report_sub = 0;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : 0;
        int takes = 1;
        if (!strcmp(a, "--log")) {
            acl_log = 1;
            takes = 0;
        } else if (!strcmp(a, "--random")) {
            random = 1;
            takes = 0;
        } else if (!v) {
            fail("missing value", a);
        } else if (!strcmp(a, "-s")) {
            parse_addr(v, &ip.src, &ip.src_mask);
        } else if (!strcmp(a, "-d")) {
            parse_addr(v, &ip.dst, &ip.dst_mask);
        } else if (!strcmp(a, "-i")) {
            parse_iface(v, ip.in_iface, ip.in_iface_mask);
        } else if (!strcmp(a, "-o")) {
            parse_iface(v, ip.out_iface, ip.out_iface_mask);
        } else if (!strcmp(a, "-p")) {
            ip.proto = !strcmp(v, "tcp") ? 6 : !strcmp(v, "udp") ? 17 : !strcmp(v, "icmp") ? 1
                                                                        : parse_u(v, 255, "protocol");
        } else if (!strcmp(a, "--sport")) {
            sport = v;
        } else if (!strcmp(a, "--dport")) {
            dport = v;
        } else if (!strcmp(a, "--icmp-type")) {
            icmp = v;
        } else if (!strcmp(a, "--report")) {
            char buf[48];
            snprintf(buf, sizeof(buf), "%s", v);
            char *id = strchr(buf, ':');
            if (!id)
                fail("report", v);
            *id++ = 0;
            char *sub = strchr(id, ':');
            if (sub)
                *sub++ = 0;
            int h = hook_by_name(buf);
            if (h != 1 && h != 3)
                fail("report hook", buf);
            report_hook = (unsigned char)h;
            report_id = parse_u(id, 0xffffffffu, "report id");
            report_sub = sub ? parse_u(sub, 65535, "report sub-id") : 0;
        } else if (!strcmp(a, "-j")) {
            target = v;
        } else if (!strcmp(a, "-g")) {
            target = v;
            goto_chain = 1;
        } else if (!strcmp(a, "--to")) {
            to = v;
        } else {
            fail("unknown option", a);
        }
        i += takes;
    }
    if (!target)
        fail("rule", "no target (-j)");
    if (goto_chain)
        ip.flags |= IPT_F_GOTO;
    unsigned char buf[1024];
    struct ipt_blob_builder b;
    ipt_build_init(&b, buf, sizeof(buf));
    ipt_build_rule(&b, &ip, acl_log);
    if (sport || dport) {
        if (ip.proto == 6) {
            struct xt_tcp_data d = {{0, 65535}, {0, 65535}, 0, 0, 0, 0};
            if (sport)
                parse_ports(sport, d.spts);
            if (dport)
                parse_ports(dport, d.dpts);
            ipt_build_match(&b, "tcp", 0, &d, sizeof(d));
        } else if (ip.proto == 17) {
            struct xt_udp_data d = {{0, 65535}, {0, 65535}, 0, 0};
            if (sport)
                parse_ports(sport, d.spts);
            if (dport)
                parse_ports(dport, d.dpts);
            ipt_build_match(&b, "udp", 0, &d, sizeof(d));
        } else {
            fail("ports", "need -p tcp or -p udp");
        }
    }
    if (icmp) {
        struct ipt_icmp_data d = {(unsigned char)parse_u(icmp, 255, "icmp type"), {0, 255}, 0};
        ipt_build_match(&b, "icmp", 0, &d, sizeof(d));
    }
    int jump = -1;
    if (!strcmp(target, "ACCEPT")) {
        ipt_build_standard(&b, IPT_VERDICT_ACCEPT);
    } else if (!strcmp(target, "DROP")) {
        ipt_build_standard(&b, IPT_VERDICT_DROP);
    } else if (!strcmp(target, "RETURN")) {
        ipt_build_standard(&b, IPT_VERDICT_RETURN);
    } else if (!strcmp(target, "SNAT") || !strcmp(target, "DNAT")) {
        struct ipt_nat_target_data d;
        memset(&d, 0, sizeof(d));
        d.rangesize = 1;
        if (!to)
            fail(target, "needs --to");
        parse_nat(to, &d);
        if (random)
            d.flags |= IPT_NAT_PROTO_RANDOM;
        ipt_build_target(&b, target, 0, &d, sizeof(d));
    } else if ((jump = chain_by_name(target)) >= 0 && chains[jump].hook < 0) {
        ipt_build_standard(&b, 0);
    } else {
        fail("no such target or user chain", target);
    }
    struct ipt_rule *r = (struct ipt_rule *)buf;
    r->report_hook = report_hook;
    r->report_id = report_id;
    r->report_sub_id = (unsigned short)report_sub;
    struct rule *x = xcalloc(sizeof(*x));
    x->len = b.size;
    x->bytes = xcalloc(b.size);
    memcpy(x->bytes, buf, b.size);
    x->jump = jump;
    x->old = -1;
    return x;
}

static const char *verdict_name(int v) {
    switch (v) {
    case IPT_VERDICT_ACCEPT:
        return "ACCEPT";
    case IPT_VERDICT_DROP:
        return "DROP";
    case IPT_VERDICT_RETURN:
        return "RETURN";
    default:
        return "?";
    }
}

static void print_addr(unsigned addr, unsigned mask) {
    char text[INET_ADDRSTRLEN + 4];
    struct in_addr a = {addr};
    unsigned len = 0;
    for (unsigned m = ntohl(mask); m & 0x80000000u; m <<= 1)
        len++;
    snprintf(text, sizeof(text), "%s/%u", inet_ntoa(a), len);
    printf(" %-18s", text);
}

static void print_rule(unsigned num, const struct rule *x) {
    const struct ipt_rule *r = (const struct ipt_rule *)x->bytes;
    const struct ipt_elem_record *t = target_of(x->bytes);
    const char *target = t->name;
    if (is_standard(x->bytes))
        target = x->jump >= 0 ? chains[x->jump].name : verdict_name(verdict_of(x->bytes));
    printf("%-4u %10llu %12llu %-12s %-4u", num, r->counters.pcnt, r->counters.bcnt, target,
           r->ip.proto);
    print_addr(r->ip.src, r->ip.src_mask);
    print_addr(r->ip.dst, r->ip.dst_mask);
    if (r->ip.in_iface[0])
        printf(" in %s", r->ip.in_iface);
    if (r->ip.out_iface[0])
        printf(" out %s", r->ip.out_iface);
    for (unsigned off = sizeof(*r); off < r->target_pos;) {
        const struct ipt_elem_record *m = (const struct ipt_elem_record *)(x->bytes + off);
        if (!strcmp(m->name, "tcp") || !strcmp(m->name, "udp")) {
            const unsigned short *p = (const unsigned short *)(m + 1);
            printf(" %s spt:%u:%u dpt:%u:%u", m->name, p[0], p[1], p[2], p[3]);
        } else if (!strcmp(m->name, "icmp")) {
            printf(" icmp type %u", *(const unsigned char *)(m + 1));
        } else {
            printf(" %s", m->name);
        }
        if (m->size < sizeof(*m))
            break;
        off += m->size;
    }
    if (!strcmp(t->name, "SNAT") || !strcmp(t->name, "DNAT")) {
        const struct ipt_nat_target_data *d = (const void *)(t + 1);
        struct in_addr lo = {d->min_ip}, hi = {d->max_ip};
        char a[INET_ADDRSTRLEN];
        snprintf(a, sizeof(a), "%s", inet_ntoa(lo));
        printf(" to:%s", a);
        if (d->max_ip != d->min_ip)
            printf("-%s", inet_ntoa(hi));
        if (d->flags & IPT_NAT_PROTO_SPECIFIED)
            printf(":%u-%u", ntohs(d->min_proto), ntohs(d->max_proto));
        if (d->flags & IPT_NAT_PROTO_RANDOM)
            printf(" random");
    }
    if (r->ip.flags & IPT_F_GOTO)
        printf(" goto");
    if (r->acl_log)
        printf(" log");
    if (r->report_hook)
        printf(" report %s:%u:%u", hook_names[r->report_hook % IPT_NUMHOOKS], r->report_id,
               r->report_sub_id);
    printf("\n");
}

static void list(void) {
    for (unsigned k = 0; k < nchains; k++) {
        const struct chain *c = &chains[k];
        if (k)
            printf("\n");
        if (c->hook >= 0)
            printf("Chain %s (policy %s %llu packets, %llu bytes)\n", c->name,
                   verdict_name(c->policy), c->policy_counters.pcnt, c->policy_counters.bcnt);
        else
            printf("Chain %s\n", c->name);
        printf("%-4s %10s %12s %-12s %-4s %-18s %-18s\n", "num", "pkts", "bytes", "target", "prot",
               "source", "destination");
        for (unsigned i = 0; i < c->n; i++)
            print_rule(i + 1, c->rules[i]);
    }
}

static struct chain *chain_arg(const char *name) {
    int k = chain_by_name(name);
    if (k < 0)
        fail("no such chain", name);
    return &chains[k];
}

static unsigned index_arg(const struct chain *c, const char *s, unsigned extra) {
    unsigned n = parse_u(s, MAX_RULES, "rule number");
    if (n < 1 || n > c->n + extra)
        fail("no such rule", s);
    return n - 1;
}

static void deltas(int argc, char **argv) {
    if (argc < 1)
        usage();
    int hook = hook_by_name(argv[0]);
    if (hook != 1 && hook != 3)
        fail("hook", argv[0]);
    unsigned start = argc > 1 ? parse_u(argv[1], 0xffffffffu, "start") : 0;
    unsigned cap = argc > 2 ? parse_u(argv[2], 4096, "capacity") : 64;
    size_t len = sizeof(struct ipt_delta_request) + (size_t)cap * sizeof(struct ipt_delta_record);
    struct ipt_delta_request *req = xcalloc(len);
    strncpy(req->name, table, sizeof(req->name) - 1);
    req->capacity = cap;
    req->start = start;
    req->hook = (unsigned)hook;
    socklen_t l = (socklen_t)len;
    if (getsockopt(sock(), IPPROTO_IP, ipt_opt_get_deltas, req, &l) < 0)
        die("deltas", errno);
    unsigned n = req->returned == IPT_DELTAS_END ? cap : req->returned;
    const struct ipt_delta_record *r = (const struct ipt_delta_record *)(req + 1);
    for (unsigned i = 0; i < n && r[i].packets; i++)
        printf("report %u:%u packets %llu bytes %llu\n", r[i].report_id, r[i].report_sub_id,
               r[i].packets, r[i].bytes);
    if (req->returned == IPT_DELTAS_END)
        printf("end of %s\n", hook_names[hook]);
    else
        printf("%u records, more rules follow\n", req->returned);
    free(req);
}

static void revision(int argc, char **argv) {
    if (argc < 2 || (strcmp(argv[0], "match") && strcmp(argv[0], "target")))
        usage();
    struct ipt_revision_request r;
    memset(&r, 0, sizeof(r));
    if (strlen(argv[1]) >= sizeof(r.name))
        fail("name", argv[1]);
    strcpy(r.name, argv[1]);
    r.revision = argc > 2 ? (unsigned char)parse_u(argv[2], 255, "revision") : 0;
    socklen_t len = sizeof(r);
    int opt = argv[0][0] == 'm' ? ipt_opt_match_revision : ipt_opt_target_revision;
    int best = getsockopt(sock(), IPPROTO_IP, opt, &r, &len);
    if (best < 0)
        die(argv[1], errno);
    printf("%s %s revision %d\n", argv[0], argv[1], best);
}

int main(int argc, char **argv) {
    int i = 1;
    if (i + 1 < argc && !strcmp(argv[i], "-t")) {
        if (strlen(argv[i + 1]) >= sizeof(table))
            fail("table", argv[i + 1]);
        strcpy(table, argv[i + 1]);
        i += 2;
    }
    if (i >= argc)
        usage();
    const char *cmd = argv[i++];
    int left = argc - i;
    char **args = argv + i;
    if (!strcmp(cmd, "revision")) {
        revision(left, args);
        return 0;
    }
    if (!strcmp(cmd, "deltas")) {
        deltas(left, args);
        return 0;
    }
    read_table();
    if (!strcmp(cmd, "list")) {
        list();
        return 0;
    }
    if (!strcmp(cmd, "append") && left >= 1) {
        struct chain *c = chain_arg(args[0]);
        if (c->n == MAX_RULES)
            fail("chain full", c->name);
        c->rules[c->n++] = parse_rule(left - 1, args + 1);
    } else if (!strcmp(cmd, "insert") && left >= 2) {
        struct chain *c = chain_arg(args[0]);
        unsigned at = index_arg(c, args[1], 1);
        if (c->n == MAX_RULES)
            fail("chain full", c->name);
        struct rule *x = parse_rule(left - 2, args + 2);
        memmove(&c->rules[at + 1], &c->rules[at], (c->n - at) * sizeof(c->rules[0]));
        c->rules[at] = x;
        c->n++;
    } else if (!strcmp(cmd, "delete") && left == 2) {
        struct chain *c = chain_arg(args[0]);
        unsigned at = index_arg(c, args[1], 0);
        memmove(&c->rules[at], &c->rules[at + 1], (c->n - at - 1) * sizeof(c->rules[0]));
        c->n--;
    } else if (!strcmp(cmd, "flush") && left <= 1) {
        for (unsigned k = 0; k < nchains; k++)
            if (!left || !strcmp(chains[k].name, args[0]))
                chains[k].n = 0;
        if (left)
            chain_arg(args[0]);
    } else if (!strcmp(cmd, "policy") && left == 2) {
        struct chain *c = chain_arg(args[0]);
        if (c->hook < 0)
            fail("not a built-in chain", args[0]);
        if (!strcmp(args[1], "ACCEPT"))
            c->policy = IPT_VERDICT_ACCEPT;
        else if (!strcmp(args[1], "DROP"))
            c->policy = IPT_VERDICT_DROP;
        else
            fail("policy", args[1]);
    } else if (!strcmp(cmd, "chain") && left == 1) {
        if (chain_by_name(args[0]) >= 0 || hook_by_name(args[0]) >= 0 || !strcmp(args[0], "ERROR"))
            fail("chain exists", args[0]);
        if (strlen(args[0]) >= IPT_ERROR_LABEL_LEN)
            fail("chain name too long", args[0]);
        new_chain(args[0], -1);
    } else if (!strcmp(cmd, "count") && left == 4) {
        struct chain *c = chain_arg(args[0]);
        const struct rule *x = c->rules[index_arg(c, args[1], 0)];
        size_t len = sizeof(struct ipt_counters_request) +
                     (size_t)old_rules * sizeof(struct ipt_rule_counters);
        struct ipt_counters_request *add = xcalloc(len);
        strncpy(add->name, table, sizeof(add->name) - 1);
        add->num_counters = old_rules;
        struct ipt_rule_counters *rc = (struct ipt_rule_counters *)(add + 1);
        rc[x->old].pcnt = strtoull(args[2], 0, 10);
        rc[x->old].bcnt = strtoull(args[3], 0, 10);
        if (setsockopt(sock(), IPPROTO_IP, ipt_opt_add_counters, add, (socklen_t)len) < 0)
            die("add counters", errno);
        free(add);
        return 0;
    } else {
        usage();
    }
    write_table();
    return 0;
}
