// The rule-table socket options from user space, on the test image's
// table "xtfilter" (INPUT and OUTPUT, walked by local packets): table
// information, rules read back with counters and names, replace with the
// old counters returned, added counters, revisions, per-rule deltas, the
// lengths that would wrap 32 bits, the administrator's capability; and
// xrule, the board's rule command, over the same table.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xumel/iptables-abi.h>
#include <xtest.h>

// Drives the kernel's rule tables through getsockopt and setsockopt and checks what is read back
// after real loopback traffic. build lays out a rule blob, replace installs it, send_to makes
// packets that the rules count, and rules, rule_count and deltas read the result. The table is
// kernel state shared by the tests, so most of them first install a known set of rules. A replace
// must name the number of rules now in force, which is why rule_count() is passed along so often.
// The last tests run the xrule command in a child process and compare its printed output.
#define TABLE "xtfilter"
// Hook numbers, used both as indexes into hook_entry and underflow and as bits of valid_hooks: (1
// << 1) | (1 << 3) is 0x0a.
#define IN 1
#define OUT 3

// One socket is opened on first use and kept for the life of the process. It carries the rights of
// the moment it was opened, so unprivileged opens its own instead.
static int fd(void) {
    static int s = -1;
    if (s < 0)
        s = socket(AF_INET, SOCK_DGRAM, 0);
    return s;
}

// len is this function's own copy, so a length written back by the kernel does not reach the
// caller; the tests judge by the return value and errno alone.
static int get(int opt, void *buf, socklen_t len) { return getsockopt(fd(), IPPROTO_IP, opt, buf, &len); }
static int set(int opt, const void *buf, socklen_t len) { return setsockopt(fd(), IPPROTO_IP, opt, buf, len); }

static int info(struct ipt_table_info_request *i) {
    memset(i, 0, sizeof(*i));
    strcpy(i->name, TABLE);
    return get(ipt_opt_get_info, i, sizeof(*i));
}

// The table's rules (head and blob), or null.
static struct ipt_rules_request *rules(void) {
    // Reading rules takes two calls, since the request must state the exact blob size: info
    // supplies it and the second call uses it. A table replaced in between would make the size
    // stale and the result null. The caller frees the result.
    struct ipt_table_info_request i;
    if (info(&i) < 0)
        return 0;
    struct ipt_rules_request *r = calloc(1, sizeof(*r) + i.size);
    strcpy(r->name, TABLE);
    r->size = i.size;
    if (get(ipt_opt_get_rules, r, sizeof(*r) + i.size) < 0) {
        free(r);
        return 0;
    }
    return r;
}

// off counts from the start of the blob, which follows the head directly. INPUT's policy rule is
// at 0, and a rule with a standard target and no match takes 176 bytes, so the next one is at 176.
static struct ipt_rule *rule_at(struct ipt_rules_request *r, unsigned off) {
    return (struct ipt_rule *)((unsigned char *)(r + 1) + off);
}

// A replace request: INPUT policy ACCEPT; OUTPUT with n rules to
// 127.0.0.N+2 (udp, ACCEPT, reported under OUTPUT as id 100 + i, sub i),
// then policy ACCEPT; the ERROR rule.
struct request {
    // Owned by whoever called build, which must free it. The builder b writes into the memory
    // behind the head of this same allocation, so it is of no use after that.
    struct ipt_replace_request *req;
    struct ipt_blob_builder b;
};

static void build(struct request *q, unsigned n) {
    // Room for the rules behind the head. n rules need 176 * (n + 2) + 200 bytes, so 4096 is
    // enough up to n = 20, which takes 4072.
    unsigned cap = 4096;
    q->req = calloc(1, sizeof(*q->req) + cap);
    strcpy(q->req->name, TABLE);
    q->req->valid_hooks = (1u << IN) | (1u << OUT);
    ipt_build_init(&q->b, q->req + 1, cap);
    // INPUT holds nothing but its policy, so one offset serves both as the place where the walk
    // starts and as the policy rule.
    q->req->hook_entry[IN] = q->req->underflow[IN] = ipt_build_rule(&q->b, 0, 0);
    ipt_build_standard(&q->b, IPT_VERDICT_ACCEPT);
    // The current blob size is the offset of the next rule to be written. With n = 0 that is the
    // policy rule itself, and entry and underflow are equal.
    q->req->hook_entry[OUT] = q->b.size;
    for (unsigned i = 0; i < n; i++) {
        struct ipt_rule_ip ip;
        memset(&ip, 0, sizeof(ip));
        ip.dst = htonl(0x7f000002 + i);
        ip.dst_mask = 0xffffffff;
        ip.proto = 17;
        unsigned off = ipt_build_rule(&q->b, &ip, 0);
        ipt_build_standard(&q->b, IPT_VERDICT_ACCEPT);
        // The rule is looked up again by its offset to fill in the report fields. The policy rules
        // never get this, so their report hook stays 0 and delta queries on a hook do not list
        // them.
        struct ipt_rule *r = ipt_build_rule_at(&q->b, off);
        r->report_hook = OUT;
        r->report_id = 100 + i;
        r->report_sub_id = (unsigned short)i;
    }
    q->req->underflow[OUT] = ipt_build_rule(&q->b, 0, 0);
    ipt_build_standard(&q->b, IPT_VERDICT_ACCEPT);
    // The closing ERROR rule belongs to no hook but is counted, so the table has n + 3 rules in
    // all.
    ipt_build_rule(&q->b, 0, 0);
    ipt_build_error(&q->b, "ERROR");
    q->req->size = q->b.size;
    q->req->num_rules = q->b.num_rules;
}

// Replaces the table with n OUTPUT rules; the old counters into old.
static int replace(unsigned n, struct ipt_rule_counters *old, unsigned nold) {
    // nold has to equal the number of rules in force, or the kernel answers EAGAIN. It returns one
    // counter record per old rule, so a caller passing old needs room for nold of them.
    struct request q;
    build(&q, n);
    // The kernel is given a place for the old counters even when the caller does not want them.
    // The extra record keeps the allocation from having size zero when nold is 0.
    struct ipt_rule_counters *scratch = old ? 0 : calloc(nold + 1, sizeof(*scratch));
    q.req->num_counters = nold;
    // The request carries the buffer's address as a 32-bit number, so the buffer has to lie within
    // the low 4 GiB.
    q.req->counters = (unsigned int)(unsigned long)(old ? old : scratch);
    int ret = set(ipt_opt_replace, q.req, sizeof(*q.req) + q.req->size);
    free(q.req);
    free(scratch);
    return ret;
}

// A failed query also gives 0. An installed table has at least its policies and the ERROR rule, so
// 0 cannot be mistaken for a real count.
static unsigned rule_count(void) {
    struct ipt_table_info_request i;
    return info(&i) < 0 ? 0 : i.num_rules;
}

// Sends a datagram to 127.0.0.LAST, port 9, where a socket takes it (so
// no port unreachable walks the table too).
static void send_to(unsigned last, unsigned len) {
    static int sink = -1;
    if (sink < 0) {
        // The loopback device up, as the test image leaves it down (the
        // interface request: a name and the flags word).
        struct {
            char name[16];
            short flags;
            char pad[14];
        } ifr;
        memset(&ifr, 0, sizeof(ifr));
        strcpy(ifr.name, "lo");
        // The present flags are read first and written back with one bit added, so the device's
        // other flags survive.
        ioctl(fd(), 0x8913 /* get flags */, &ifr);
        ifr.flags |= 1 /* up */;
        ioctl(fd(), 0x8914 /* set flags */, &ifr);
        sink = socket(AF_INET, SOCK_DGRAM, 0);
        // No address is set, so this one socket takes datagrams for every 127.0.0.x the tests send
        // to. It is opened once and stays open.
        struct sockaddr_in any = {.sin_family = AF_INET, .sin_port = htons(9)};
        bind(sink, (struct sockaddr *)&any, sizeof(any));
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(9)};
    a.sin_addr.s_addr = htonl(0x7f000000 + last);
    char buf[256] = {0};
    // The rules count whole IP packets: 20 bytes of IP header and 8 of UDP come on top of len, so
    // 10 bytes of data count as 38 and 20 as 48. len must not exceed the 256 bytes of buf.
    sendto(s, buf, len, 0, (struct sockaddr *)&a, sizeof(a));
    close(s);
}

static void sockopt_info(struct xtest *t) {
    struct ipt_table_info_request i;
    XT_ASSERT(t, replace(0, 0, rule_count()) == 0);
    XT_EXPECT_OK(t, info(&i));
    XT_EXPECT_EQ(t, i.valid_hooks, 0x0a);
    // INPUT's policy, OUTPUT's policy and the ERROR rule, which is 200 bytes long against 176 for
    // the others.
    XT_EXPECT_EQ(t, i.num_rules, 3);
    XT_EXPECT_EQ(t, i.size, 176 * 2 + 200);
    XT_EXPECT_EQ(t, i.hook_entry[IN], 0);
    XT_EXPECT_EQ(t, i.underflow[OUT], 176);
    // A hook the table does not have reads as all ones, since 0 is a valid offset, here that of
    // INPUT.
    XT_EXPECT_EQ(t, i.hook_entry[0], 0xFFFFFFFFu);
    // One byte less and one byte more than the 84 of the request: the length must match exactly.
    for (int len = 83; len <= 85; len += 2)
        XT_EXPECT_ERRNO(t, get(ipt_opt_get_info, &i, (socklen_t)len), EINVAL);
    strcpy(i.name, "xtnone");
    XT_EXPECT_ERRNO(t, get(ipt_opt_get_info, &i, sizeof(i)), ENOENT);
    // The 32nd byte of a name is taken as its end.
    memset(i.name, 'x', sizeof(i.name));
    XT_EXPECT_ERRNO(t, get(ipt_opt_get_info, &i, sizeof(i)), ENOENT);
    XT_EXPECT_ERRNO(t, get(63, &i, sizeof(i)), ENOPROTOOPT);
}

static void sockopt_get_rules(struct xtest *t) {
    XT_ASSERT(t, replace(2, 0, rule_count()) == 0);
    send_to(2, 10);
    struct ipt_rules_request *r = rules();
    XT_ASSERT(t, r);
    XT_EXPECT_EQ(t, r->size, 176 * 4 + 200);
    struct ipt_rule *first = rule_at(r, 176);
    XT_EXPECT_EQ(t, first->counters.pcnt, 1);
    XT_EXPECT_EQ(t, first->counters.bcnt, 38);
    XT_EXPECT_EQ(t, first->report_id, 100);
    // Counter bytes 16 to 31 read zero; the standard target's name field
    // holds no kernel reference; the ERROR rule's name is back.
    XT_EXPECT(t, first->counters.last_pcnt == 0 && first->counters.last_bcnt == 0);
    const unsigned char *tgt = (const unsigned char *)first + first->target_pos;
    for (int b = 2; b < 31; b++)
        XT_EXPECT_EQ(t, tgt[b], 0);
    struct ipt_rule *last = rule_at(r, r->size - 200);
    XT_EXPECT_STREQ(t, ((struct ipt_elem_record *)((unsigned char *)last + last->target_pos))->name,
                    "ERROR");
    // Kept aside because the loop below writes each case's size into r->size.
    unsigned size = r->size;
    struct {
        const char *name;
        unsigned size, len;
        // In the stale case size and length agree with each other and only the table disagrees,
        // hence EAGAIN, which tells a caller to fetch the size again. The others contradict
        // themselves and get EINVAL.
        int err;
    } cases[] = {
        {"stale size", size - 176, size - 176 + 40, EAGAIN},
        {"length not 40 + size", size, size + 41, EINVAL},
        {"length under the head", size, 39, EINVAL},
        // 40 + 0xFFFFFFF0 wraps to 24 in 32 bits.
        {"40 + size past 32 bits", 0xFFFFFFF0u, 24, EINVAL},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].name;
        r->size = cases[i].size;
        XT_EXPECT_ERRNO(t, get(ipt_opt_get_rules, r, cases[i].len), cases[i].err);
    }
    // Cleared so that the last case's name does not stay set for checks outside the loop.
    t->row = 0;
    free(r);
}

static void sockopt_replace(struct xtest *t) {
    XT_ASSERT(t, replace(2, 0, rule_count()) == 0);
    send_to(3, 10);
    send_to(3, 20);
    // The old rules' counters come back, bytes 16-31 zero.
    struct ipt_rule_counters old[5];
    // A pattern other than zero, so that the zeros checked below must have been written by the
    // kernel.
    memset(old, 0xee, sizeof(old));
    XT_ASSERT(t, replace(1, old, 5) == 0);
    XT_EXPECT_EQ(t, old[2].pcnt, 2);
    XT_EXPECT_EQ(t, old[2].bcnt, 38 + 48);
    XT_EXPECT(t, old[2].last_pcnt == 0 && old[2].last_bcnt == 0);
    XT_EXPECT_EQ(t, old[1].pcnt, 0);
    XT_EXPECT_EQ(t, rule_count(), 4);
    struct {
        const char *name;
        // The table in force has 4 rules, so 3 and 5 miss it by one on either side. 0x3FFFFFF
        // records of 32 bytes are 0x7FFFFFE0 bytes, which still fits in 32 bits, so this case is
        // about the amount of memory and not about wrapping.
        unsigned rules, counters;
        int err;
    } cases[] = {
        {"counter count 0x3FFFFFF", 1, 0x3FFFFFF, ENOMEM},
        {"counter count not the rule count", 1, 3, EAGAIN},
        {"counter count past the rule count", 1, 5, EAGAIN},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].name;
        XT_EXPECT_ERRNO(t, replace(cases[i].rules, 0, cases[i].counters), cases[i].err);
        XT_EXPECT_EQ(t, rule_count(), 4);
    }
    t->row = 0;
    // Bad requests leave the rules in force.
    struct request q;
    // One valid request is spoiled one field at a time, and the field is put right before the
    // next, so each refusal has a single cause. 0x1a adds hook 4, which the table does not have,
    // and num_rules 3 contradicts the 4 rules in the blob.
    build(&q, 1);
    q.req->num_counters = 4;
    q.req->valid_hooks = 0x1a;
    XT_EXPECT_ERRNO(t, set(ipt_opt_replace, q.req, sizeof(*q.req) + q.req->size), EINVAL);
    q.req->valid_hooks = 0x0a;
    q.req->num_rules = 3;
    XT_EXPECT_ERRNO(t, set(ipt_opt_replace, q.req, sizeof(*q.req) + q.req->size), EINVAL);
    q.req->num_rules = 4;
    XT_EXPECT_ERRNO(t, set(ipt_opt_replace, q.req, 95), EINVAL);
    strcpy(q.req->name, "xtnone");
    XT_EXPECT_ERRNO(t, set(ipt_opt_replace, q.req, sizeof(*q.req) + q.req->size), ENOENT);
    XT_EXPECT_ERRNO(t, set(66, q.req, sizeof(*q.req) + q.req->size), ENOPROTOOPT);
    free(q.req);
    XT_EXPECT_EQ(t, rule_count(), 4);
    // After a replace every counter is zero again.
    XT_ASSERT(t, replace(1, 0, 4) == 0);
    struct ipt_rules_request *r = rules();
    XT_ASSERT(t, r);
    // rule_len leads from each rule to the next; the ERROR rule's length brings off to exactly
    // r->size, so every rule is visited.
    for (unsigned off = 0; off < r->size; off += rule_at(r, off)->rule_len)
        XT_EXPECT_EQ(t, rule_at(r, off)->counters.pcnt, 0);
    free(r);
}

static void sockopt_add_counters(struct xtest *t) {
    XT_ASSERT(t, replace(1, 0, rule_count()) == 0);
    // 40 bytes of head and 4 records of 32 are 168. There is one record per rule, in blob order,
    // so rc[1] belongs to the rule at offset 176.
    size_t len = sizeof(struct ipt_counters_request) + 4 * sizeof(struct ipt_rule_counters);
    struct ipt_counters_request *c = calloc(1, len);
    strcpy(c->name, TABLE);
    c->num_counters = 4;
    struct ipt_rule_counters *rc = (struct ipt_rule_counters *)(c + 1);
    rc[1].pcnt = 7;
    rc[1].bcnt = 700;
    rc[1].last_pcnt = 99; // ignored
    XT_EXPECT_OK(t, set(ipt_opt_add_counters, c, (socklen_t)len));
    // The same request a second time shows that the values are added and not stored: 7 + 7 is 14
    // packets and 700 + 700 is 1400 bytes.
    XT_EXPECT_OK(t, set(ipt_opt_add_counters, c, (socklen_t)len));
    struct ipt_rules_request *r = rules();
    XT_ASSERT(t, r);
    XT_EXPECT_EQ(t, rule_at(r, 176)->counters.pcnt, 14);
    XT_EXPECT_EQ(t, rule_at(r, 176)->counters.bcnt, 1400);
    XT_EXPECT_EQ(t, rule_at(r, 176)->counters.last_pcnt, 0);
    free(r);
    struct {
        const char *name;
        // In the first case the length fits the count of 3 and only the table's 4 rules disagree.
        // In the last one 32 * 0x8000001 is 2^32 + 32, so in 32 bits the sum would be 40 + 32 =
        // 72, just the length passed; the check has to hold without wrapping.
        unsigned count, len;
        int err;
    } cases[] = {
        {"count not the rule count", 3, 40 + 32 * 3, EINVAL},
        {"length not 40 + 32 x count", 4, (unsigned)len - 1, EINVAL},
        {"length under the head", 4, 39, EINVAL},
        // 32 x 0x8000000 is 2^32: 40 + it wraps to 40.
        {"40 + 32 x count past 32 bits", 0x8000000, 40, EINVAL},
        {"40 + 32 x count past 32 bits, one record", 0x8000001, 72, EINVAL},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].name;
        c->num_counters = cases[i].count;
        XT_EXPECT_ERRNO(t, set(ipt_opt_add_counters, c, cases[i].len), cases[i].err);
    }
    t->row = 0;
    c->num_counters = 4;
    strcpy(c->name, "xtnone");
    XT_EXPECT_ERRNO(t, set(ipt_opt_add_counters, c, (socklen_t)len), ENOENT);
    free(c);
}

// Returns 0 if the kernel knows that revision, or -1 with errno set. len is passed in so that a
// wrong length can be tried with otherwise good contents.
static int revision(int opt, const char *name, unsigned char rev, socklen_t len) {
    struct ipt_revision_request r;
    memset(&r, 0, sizeof(r));
    strcpy(r.name, name);
    r.revision = rev;
    return get(opt, &r, len);
}

static void sockopt_revisions(struct xtest *t) {
    XT_EXPECT_EQ(t, revision(ipt_opt_match_revision, "udp", 0, 30), 0);
    XT_EXPECT_EQ(t, revision(ipt_opt_target_revision, "ERROR", 0, 30), 0);
    // The two errors differ: a known name without that revision gives EPROTONOSUPPORT, an unknown
    // name ENOENT. Matches and targets are looked up apart, so "udp" is unknown when asked for as
    // a target.
    XT_EXPECT_ERRNO(t, revision(ipt_opt_match_revision, "udp", 1, 30), EPROTONOSUPPORT);
    XT_EXPECT_ERRNO(t, revision(ipt_opt_match_revision, "xtnone", 0, 30), ENOENT);
    XT_EXPECT_ERRNO(t, revision(ipt_opt_target_revision, "udp", 0, 30), ENOENT);
    XT_EXPECT_ERRNO(t, revision(ipt_opt_match_revision, "udp", 0, 29), EINVAL);
    XT_EXPECT_ERRNO(t, revision(ipt_opt_match_revision, "udp", 0, 31), EINVAL);
}

// A delta query of capacity cap from start; the records into out.
static int deltas(unsigned hook, unsigned start, unsigned cap, unsigned *returned,
                  struct ipt_delta_record *out) {
    // out must have room for cap records, because all of them are copied; those the kernel did not
    // fill are zero from calloc. returned starts as 77, a value no test expects, so a call that
    // does not write it shows up.
    size_t len = sizeof(struct ipt_delta_request) + (size_t)cap * sizeof(struct ipt_delta_record);
    struct ipt_delta_request *q = calloc(1, len);
    strcpy(q->name, TABLE);
    q->capacity = cap;
    q->start = start;
    q->hook = hook;
    q->returned = 77;
    int ret = get(ipt_opt_get_deltas, q, (socklen_t)len);
    *returned = q->returned;
    if (out)
        memcpy(out, q + 1, (size_t)cap * sizeof(*out));
    free(q);
    return ret;
}

static void sockopt_deltas(struct xtest *t) {
    // OUTPUT: rules to .2 .. .5 reported as ids 100 .. 103, then its policy.
    XT_ASSERT(t, replace(4, 0, rule_count()) == 0);
    send_to(2, 10);
    send_to(4, 10);
    send_to(4, 30);
    send_to(5, 10);
    struct ipt_delta_record rec[8];
    unsigned returned;
    // The window of the first three rules: .2 and .4 seen, more rules follow.
    memset(rec, 0, sizeof(rec));
    XT_EXPECT_OK(t, deltas(OUT, 0, 3, &returned, rec));
    // The window covers .2, .3 and .4. The rule for .3 counted nothing and is left out, so the
    // records are packed: rec[1] is the third rule, id 102, with 10 + 28 and 30 + 28 bytes.
    XT_EXPECT_EQ(t, returned, 2);
    XT_EXPECT_EQ(t, rec[0].report_id, 100);
    XT_EXPECT_EQ(t, rec[0].report_sub_id, 0);
    XT_EXPECT_EQ(t, rec[0].packets, 1);
    XT_EXPECT_EQ(t, rec[0].bytes, 38);
    XT_EXPECT_EQ(t, rec[1].report_id, 102);
    XT_EXPECT_EQ(t, rec[1].report_sub_id, 2);
    XT_EXPECT_EQ(t, rec[1].packets, 2);
    XT_EXPECT_EQ(t, rec[1].bytes, 38 + 58);
    // Reported once: the same window again has nothing, more rules follow.
    XT_EXPECT_OK(t, deltas(OUT, 0, 3, &returned, rec));
    XT_EXPECT_EQ(t, returned, 0);
    // A window reaching past the hook's rules: .5 and then the end.
    memset(rec, 0, sizeof(rec));
    XT_EXPECT_OK(t, deltas(OUT, 3, 8, &returned, rec));
    // At the end of the hook's rules returned holds all ones in place of a count, so it does not
    // tell how many records were filled. rec is cleared beforehand so that rec[0] can only come
    // from this call.
    XT_EXPECT_EQ(t, returned, 0xFFFFFFFFu);
    XT_EXPECT_EQ(t, rec[0].report_id, 103);
    XT_EXPECT_EQ(t, rec[0].packets, 1);
    // INPUT's rules are not reported under INPUT (their report hook is 0).
    XT_EXPECT_OK(t, deltas(IN, 0, 8, &returned, rec));
    XT_EXPECT_EQ(t, returned, 0xFFFFFFFFu);

    // Capacity 0 with length 48: 0, and the header as it was sent.
    struct ipt_delta_request q;
    memset(&q, 0, sizeof(q));
    strcpy(q.name, TABLE);
    q.hook = OUT;
    q.returned = 55;
    // Far past the last rule, yet no error is expected here: with capacity 0 the start is not
    // looked at, while the case with start 8 below is refused.
    q.start = 9999;
    XT_EXPECT_EQ(t, get(ipt_opt_get_deltas, &q, sizeof(q)), 0);
    XT_EXPECT_EQ(t, q.returned, 55);
    XT_EXPECT_EQ(t, q.start, 9999);
    struct {
        const char *name;
        // OUTPUT has four rules and its policy, so start 8 lies beyond them. The hook cases use a
        // length that fits their capacity, which leaves the hook as the only thing wrong.
        unsigned hook, start, cap, len;
        int err;
    } cases[] = {
        {"length not 48 + 24 x capacity", OUT, 0, 2, 48 + 24 * 2 + 1, EINVAL},
        {"length under the head", OUT, 0, 0, 47, EINVAL},
        // 24 x 0x0AAAAAAB is 2^32 + 8: 48 + it wraps to 56.
        {"48 + 24 x capacity past 32 bits", OUT, 0, 0x0AAAAAABu, 56, EINVAL},
        {"hook 2", 2, 0, 1, 48 + 24, EINVAL},
        {"hook 0", 0, 0, 1, 48 + 24, EINVAL},
        {"start past the rules", OUT, 8, 1, 48 + 24, EINVAL},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].name;
        struct ipt_delta_request *d = calloc(1, 48 + 24 * 4);
        strcpy(d->name, TABLE);
        d->hook = cases[i].hook;
        d->start = cases[i].start;
        d->capacity = cases[i].cap;
        XT_EXPECT_ERRNO(t, get(ipt_opt_get_deltas, d, cases[i].len), cases[i].err);
        free(d);
    }
    t->row = 0;
    strcpy(q.name, "xtnone");
    q.capacity = 1;
    // Capacity 1 needs a length of 48 + 24, so a record is placed directly behind the head. start
    // is still 9999 here, yet the unknown table name is what gets reported.
    struct {
        struct ipt_delta_request q;
        struct ipt_delta_record r;
    } one = {q, {0}};
    XT_EXPECT_ERRNO(t, get(ipt_opt_get_deltas, &one, sizeof(one)), ENOENT);
}

static void unprivileged(struct xtest *t) {
    // Runs in a child of its own through xtest_in_child, because the change of user cannot be
    // undone. The socket is opened afterwards and not taken from fd(), which may hold one opened
    // with full rights.
    XT_ASSERT(t, setuid(65534) == 0);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ipt_table_info_request i;
    memset(&i, 0, sizeof(i));
    strcpy(i.name, TABLE);
    socklen_t len = sizeof(i);
    XT_EXPECT_ERRNO(t, getsockopt(s, IPPROTO_IP, ipt_opt_get_info, &i, &len), EPERM);
    struct ipt_revision_request r = {"udp", 0};
    len = sizeof(r);
    XT_EXPECT_ERRNO(t, getsockopt(s, IPPROTO_IP, ipt_opt_match_revision, &r, &len), EPERM);
    struct request q;
    build(&q, 0);
    q.req->num_counters = 3;
    XT_EXPECT_ERRNO(t, setsockopt(s, IPPROTO_IP, ipt_opt_replace, q.req, sizeof(*q.req) + q.req->size),
                    EPERM);
    free(q.req);
    close(s);
}

static void sockopt_unprivileged(struct xtest *t) {
    // The child's refused replace acts on the same kernel table, so the parent can see from the
    // count that nothing changed.
    unsigned before = rule_count();
    xtest_in_child(t, unprivileged);
    XT_EXPECT_EQ(t, rule_count(), before);
}

// Runs of blanks as one, none before a line's end.
static void squeeze(char *s) {
    // Works in place: w never gets ahead of r. A blank is dropped when another blank, a newline or
    // the end follows, so "a   b  \n" becomes "a b\n".
    char *w = s;
    for (char *r = s; *r; r++) {
        if (*r == ' ' && (r[1] == ' ' || r[1] == '\n' || r[1] == 0))
            continue;
        *w++ = *r;
    }
    *w = 0;
}

// The command's output on a table, blanks squeezed, into buf; its exit
// status. The arguments are split at blanks.
static int xrule_on(const char *table, char *buf, size_t size, const char *args) {
    // The pointers in argv lead into line, with room for 39 words and the closing null. There is
    // no quoting, so an argument cannot contain a blank.
    char line[512], *argv[40];
    int argc = 0;
    snprintf(line, sizeof(line), "xrule -t %s %s", table, args);
    for (char *p = strtok(line, " "); p && argc < 39; p = strtok(0, " "))
        argv[argc++] = p;
    argv[argc] = 0;
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        // Error messages go into the same pipe, so tests can compare the text of a refusal too.
        dup2(fds[1], 2);
        close(fds[0]);
        execv("/usr/sbin/xrule", argv);
        // Reached only if the command could not be started; 127 differs from the 0, 1 and 2 the
        // tests expect.
        _exit(127);
    }
    // The parent must drop its own write end, or read would never see the end of the output.
    close(fds[1]);
    size_t n = 0;
    ssize_t r;
    // Read before waiting, since a child that fills the pipe would block and never exit. Output
    // beyond size - 1 bytes is cut off.
    while (n + 1 < size && (r = read(fds[0], buf + n, size - 1 - n)) > 0)
        n += (size_t)r;
    buf[n] = 0;
    close(fds[0]);
    squeeze(buf);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

static int xrule(char *buf, size_t size, const char *args) { return xrule_on(TABLE, buf, size, args); }

static void xrule_command(struct xtest *t) {
    static char out[4096];
    XT_ASSERT(t, replace(0, 0, rule_count()) == 0);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out),
                          "append OUTPUT -d 127.0.0.9 -p udp --dport 9 -j DROP --log --report OUTPUT:5:2"),
                 0);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "chain xtchain"), 0);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "append xtchain -p udp -j RETURN"), 0);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "insert OUTPUT 1 -d 127.0.0.8 -j xtchain"), 0);
    // The datagram to .9 is dropped by rule 2. The one to .8 enters xtchain at rule 1, returns
    // from there, does not match rule 2 and ends at the policy. So each rule and the policy show
    // exactly 1 packet of 38 bytes.
    send_to(9, 10);
    send_to(8, 10);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "list"), 0);
    XT_EXPECT(t, strstr(out, "Chain OUTPUT (policy ACCEPT 1 packets, 38 bytes)\n") != 0);
    XT_EXPECT(t, strstr(out, "\n1 1 38 xtchain 0 0.0.0.0/0 127.0.0.8/32\n") != 0);
    XT_EXPECT(t, strstr(out, "\n2 1 38 DROP 17 0.0.0.0/0 127.0.0.9/32 udp spt:0:65535 dpt:9:9 log "
                             "report OUTPUT:5:2\n") != 0);
    XT_EXPECT(t, strstr(out, "\n1 1 38 RETURN 17 0.0.0.0/0 0.0.0.0/0\n") != 0);
    XT_EXPECT(t, strstr(out, "Chain xtchain\n") != 0);
    // A change keeps the counters of the rules it keeps.
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "delete OUTPUT 1"), 0);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "list"), 0);
    // With the jump gone the DROP rule moves up to number 1 and still has its count. Adding 4
    // packets and 400 bytes then gives 5 and 438.
    XT_EXPECT(t, strstr(out, "\n1 1 38 DROP ") != 0);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "count OUTPUT 1 4 400"), 0);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "list"), 0);
    XT_EXPECT(t, strstr(out, "\n1 5 438 DROP ") != 0);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "deltas OUTPUT"), 0);
    // No delta was asked for since this table was installed, so the full count is reported,
    // including what was added by hand.
    XT_EXPECT_STREQ(t, out, "report 5:2 packets 5 bytes 438\nend of OUTPUT\n");
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "revision match udp"), 0);
    XT_EXPECT_STREQ(t, out, "match udp revision 0\n");
    // Refusals: the old rules stay.
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "revision match udp 3"), 1);
    XT_EXPECT_STREQ(t, out, "xrule: udp: Protocol not supported\n");
    // Status 2 is expected where the command line itself cannot be carried out, such as a bad
    // port, an unknown target or a rule number that does not exist. Where the kernel turns a
    // request down the status is 1, with the error text.
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "append OUTPUT -p udp --dport 9:x -j DROP"), 2);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "append OUTPUT -j xtnone"), 2);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "policy OUTPUT RETURN"), 2);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "delete OUTPUT 9"), 2);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "append PREROUTING -j DROP"), 2);
    // SNAT belongs to the "nat" table.
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "append OUTPUT -j SNAT --to 10.0.2.15"), 1);
    XT_EXPECT(t, !strncmp(out, "xrule: replace: ", 16));
    // INPUT's policy, the DROP rule, OUTPUT's policy, ERROR, and three for xtchain, one of them
    // its RETURN rule. flush takes away DROP and that RETURN rule, which leaves 5: the chain
    // itself stays.
    XT_EXPECT_EQ(t, rule_count(), 7);
    XT_EXPECT_EQ(t, xrule(out, sizeof(out), "flush"), 0);
    XT_EXPECT_EQ(t, rule_count(), 5);
}

// The same command on the "nat" table: NAT rules the kernel refuses
// leave the rules in place. Two ranges in one SNAT target need a blob of
// their own (the command always writes one); so does the table's start,
// which the command cannot reach once it has a user chain.
static unsigned nat_rule_count(void) {
    struct ipt_table_info_request i;
    memset(&i, 0, sizeof(i));
    strcpy(i.name, "nat");
    return get(ipt_opt_get_info, &i, sizeof(i)) < 0 ? 0 : i.num_rules;
}

// Replaces the nat table with its policies, and POSTROUTING's SNAT rule of
// that many ranges first unless ranges is 0.
static int nat_replace(unsigned ranges) {
    // The current count is both the size of the counter buffer and the num_counters the kernel
    // compares with the table.
    unsigned cap = 2048, n = nat_rule_count();
    struct ipt_replace_request *req = calloc(1, sizeof(*req) + cap);
    struct ipt_rule_counters *old = calloc(n + 1, sizeof(*old));
    struct ipt_blob_builder b;
    strcpy(req->name, "nat");
    req->valid_hooks = (1u << 0) | (1u << 3) | (1u << 4);
    ipt_build_init(&b, req + 1, cap);
    for (unsigned h = 0; h < 5; h++) {
        if (!(req->valid_hooks & (1u << h)))
            continue;
        req->hook_entry[h] = b.size;
        // Written after hook_entry and before underflow, so the walk of hook 4 meets the SNAT rule
        // first and then the policy.
        if (h == 4 && ranges) {
            struct ipt_nat_target_data d;
            memset(&d, 0, sizeof(d));
            d.rangesize = ranges;
            d.flags = IPT_NAT_MAP_IPS;
            d.min_ip = d.max_ip = htonl(0x0a00020f);
            ipt_build_rule(&b, 0, 0);
            ipt_build_target(&b, "SNAT", 0, &d, sizeof(d));
        }
        req->underflow[h] = ipt_build_rule(&b, 0, 0);
        ipt_build_standard(&b, IPT_VERDICT_ACCEPT);
    }
    ipt_build_rule(&b, 0, 0);
    ipt_build_error(&b, "ERROR");
    req->size = b.size;
    req->num_rules = b.num_rules;
    req->num_counters = n;
    req->counters = (unsigned int)(unsigned long)old;
    int ret = set(ipt_opt_replace, req, sizeof(*req) + req->size);
    // Saved because free may change errno, which XT_EXPECT_ERRNO reads after this function
    // returns.
    int err = errno;
    free(req);
    free(old);
    errno = err;
    return ret;
}

static int xrule_nat(char *buf, size_t size, const char *args) { return xrule_on("nat", buf, size, args); }

static void xrule_nat_refusals(struct xtest *t) {
    static char out[4096];
    // In order: SNAT on a hook where it is not allowed, a port range that runs backwards, DNAT on
    // a hook where it is not allowed, and a jump that would make the SNAT rule in snathop
    // reachable from PREROUTING.
    static const char *const refused[] = {
        "append PREROUTING -j SNAT --to 10.0.2.15",
        "append POSTROUTING -p udp -j SNAT --to 10.0.2.15:2000-1000",
        "append POSTROUTING -j DNAT --to 10.0.3.15",
        "append PREROUTING -j snathop",
    };
    XT_ASSERT(t, xrule_nat(out, sizeof(out), "append POSTROUTING -s 10.0.3.0/24 -j SNAT --to 10.0.2.15") == 0);
    XT_ASSERT(t, xrule_nat(out, sizeof(out), "chain snathop") == 0);
    // Not reachable from PREROUTING yet: taken.
    XT_ASSERT(t, xrule_nat(out, sizeof(out), "append snathop -j SNAT --to 10.0.2.16") == 0);
    unsigned kept = nat_rule_count();
    // Three policies and ERROR make 4, the SNAT rule in POSTROUTING 1, the new chain 2 and the
    // rule in it 1. This relies on the nat table holding only its policies at the start.
    XT_EXPECT_EQ(t, kept, 8u);
    for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
        int st = xrule_nat(out, sizeof(out), refused[i]);
        // Status, exact message and rule count are all compared, so a refusal for another reason
        // or a partly applied change fails too.
        if (st != 1 || strcmp(out, "xrule: replace: Invalid argument\n") || nat_rule_count() != kept)
            XT_FAIL(t, "%s: status %d, %s", refused[i], st, out);
    }
    XT_EXPECT_ERRNO(t, nat_replace(2), EINVAL);
    XT_EXPECT_EQ(t, nat_rule_count(), kept);
    XT_EXPECT_EQ(t, xrule_nat(out, sizeof(out), "list"), 0);
    XT_EXPECT(t, strstr(out, "\n1 0 0 SNAT 0 10.0.3.0/24 0.0.0.0/0 to:10.0.2.15\n") != 0);
    XT_EXPECT(t, strstr(out, "\n1 0 0 SNAT 0 0.0.0.0/0 0.0.0.0/0 to:10.0.2.16\n") != 0);
    // Puts the table back to its bare policies, which also removes snathop, so the next run starts
    // from the same 4 rules.
    XT_EXPECT_OK(t, nat_replace(0));
    XT_EXPECT_EQ(t, nat_rule_count(), 4u);
}

XTEST_SUITE(ip_tables_sockopt, XTEST_CASE(sockopt_info), XTEST_CASE(sockopt_get_rules),
            XTEST_CASE(sockopt_replace), XTEST_CASE(sockopt_add_counters),
            XTEST_CASE(sockopt_revisions), XTEST_CASE(sockopt_deltas),
            XTEST_CASE(sockopt_unprivileged), XTEST_CASE(xrule_command),
            XTEST_CASE(xrule_nat_refusals));
