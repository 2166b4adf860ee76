// The rule-table registry: lookups by name and revision with family 0's
// definitions for every family, the checks of a definition's use with
// their messages, the hook lists of those messages, the port matches,
// tables and their rule sets, and the /proc/net listings.
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter/x_tables.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/net/netfilter/nf_fixture.h>

namespace {

// Exercises the rule-table code by registering sample definitions and tables, then comparing
// lookups, use checks, rule-set swaps and /proc text with expected values. The port-match cases
// skip registration and hooks: l4_packet builds a packet and run_match calls the definition's
// match function on it directly. Registered matches and targets are shared between cases, so a
// case that adds one removes it before it ends. The listing case depends on that, since it
// compares whole files.
bool xt_any_match(const skbuff *, const xt_match_args *) { return true; }

void xt_lookups(xtest *t) {
    // Static because the registry keeps the address: the lookups below must return &zero itself,
    // so it has to outlive any use of the list.
    static xt_match_def zero = { .name = "xtzero", .match = xt_any_match, .matchsize = 4,
                                 .family = 0 };
    XT_ASSERT(t, xt_register_match(&zero) == 0);
    // Family 2 has no such name: family 0's is found.
    XT_EXPECT(t, xt_find_match(2, "xtzero", 0) == &zero);
    XT_EXPECT(t, xt_find_match(0, "xtzero", 0) == &zero);
    xt_match_def *tcp = xt_find_match(2, "tcp", 0);
    XT_ASSERT(t, !IS_ERR_OR_NULL(tcp));
    XT_EXPECT_EQ(t, tcp->proto, 6);
    XT_EXPECT(t, xt_find_match(10, "tcp", 0) != tcp);
    // A known name with an unknown revision gives an error pointer, while an unknown name gives
    // null. Callers have to tell the two apart, hence IS_ERR_OR_NULL on the successful lookups.
    XT_EXPECT_EQ(t, PTR_ERR(xt_find_match(2, "tcp", 1)), -EPROTOTYPE);
    XT_EXPECT(t, xt_find_match(2, "xtnone", 0) == nullptr);
    XT_EXPECT(t, !IS_ERR_OR_NULL(xt_find_target(2, "ERROR", 0)));
    XT_EXPECT(t, xt_request_find_target(2, "XTNONE", 0) == nullptr);

    // The return value says whether the name exists at all, and err whether this revision does. So
    // tcp revision 1 returns 1 with -EPROTONOSUPPORT, while tcp looked up as a target returns 0
    // with -ENOENT, because matches and targets are separate name spaces.
    static const struct {
        const char *name;
        u8 af, revision;
        int target;
        int ret, err;
    } revisions[] = {
        { "tcp", 2, 0, 0, 1, 0 },
        { "tcp", 2, 1, 0, 1, -EPROTONOSUPPORT },
        { "xtzero", 2, 0, 0, 1, 0 },
        { "xtnone", 2, 0, 0, 0, -ENOENT },
        { "ERROR", 2, 0, 1, 1, 0 },
        { "tcp", 2, 0, 1, 0, -ENOENT },
    };
    for (const auto &c : revisions) {
        // Starts at a value no row expects, so a call that leaves err unwritten fails even where 0
        // is due.
        int err = 12345;
        XT_CASE_EQ(t, c.name, xt_find_revision(c.af, c.name, c.revision, c.target, &err), c.ret);
        XT_CASE_EQ(t, c.name, err, c.err);
    }
    xt_unregister_match(&zero);
    XT_EXPECT(t, xt_find_match(2, "xtzero", 0) == nullptr);
}

void xt_hook_lists(xtest *t) {
    // Bit n of mask stands for the hook numbered n: 0x09 has bits 0 and 3, PREROUTING and OUTPUT.
    // In the last row a size of 14 leaves room for 13 characters and the terminator, so the text
    // is cut after "OU".
    static const struct {
        unsigned mask, size;
        const char *text;
    } cases[] = {
        { 0x00, 64, "" },
        { 0x01, 64, "PREROUTING" },
        { 0x09, 64, "PREROUTING/OUTPUT" },
        { 0x10, 64, "POSTROUTING" },
        { 0x3f, 64, "PREROUTING/INPUT/FORWARD/OUTPUT/POSTROUTING/BROUTING" },
        { 0x09, 14, "PREROUTING/OU" },
    };
    for (const auto &c : cases) {
        char buf[64];
        XT_EXPECT_STREQ(t, xt_hooks_text(buf, c.size, c.mask), c.text);
    }
}

unsigned xt_post_run(skbuff *, const xt_target_args *) { return NF_ACCEPT; }

void xt_use_checks(xtest *t) {
    xt_match_def *udp = xt_find_match(2, "udp", 0);
    XT_ASSERT(t, !IS_ERR_OR_NULL(udp));
    xt_udp_data data = { { 0, 65535 }, { 0, 65535 }, 0, 0 };
    // This first use is valid, and each later call changes one thing about it: the size, the
    // protocol, the protocol's inversion, then the flags.
    xt_match_check_args mpar = { .table = "xtfilter", .match = udp, .matchinfo = &data,
                                 .hook_mask = 1u << NF_INET_LOCAL_IN, .family = 2 };
    // Size 10 rounds up to 16.
    XT_EXPECT_EQ(t, xt_check_match(&mpar, 16, 17, false), 0);
    XT_EXPECT_EQ(t, xt_check_match(&mpar, 24, 17, false), -EINVAL);
    XT_EXPECT_EQ(t, xt_check_match(&mpar, 16, 6, false), -EINVAL);
    // The final argument marks the rule's protocol as inverted. A rule for everything but 17 can't
    // carry a match that needs 17, even though the numbers agree.
    XT_EXPECT_EQ(t, xt_check_match(&mpar, 16, 17, true), -EINVAL);
    // The udp match has inversion bits 0x01 for the source and 0x02 for the destination port; 0x04
    // is neither, so the check must refuse it.
    data.invflags = 0x04;
    XT_EXPECT_EQ(t, xt_check_match(&mpar, 16, 17, false), -EINVAL);

    static xt_target_def post = { .name = "XTPOST", .target = xt_post_run, .table = "xtnat",
                                  .targetsize = 0, .hooks = 1u << NF_INET_POST_ROUTING,
                                  .family = 2 };
    XT_ASSERT(t, xt_register_target(&post) == 0);
    // The mask names two hooks and the target allows neither of them, so the check fails until the
    // mask becomes POST_ROUTING alone.
    xt_target_check_args tpar = { .table = "xtnat", .target = &post,
                                  .hook_mask = (1u << NF_INET_PRE_ROUTING) |
                                               (1u << NF_INET_LOCAL_OUT),
                                  .family = 2 };
    XT_EXPECT_EQ(t, xt_check_target(&tpar, 0, 0, false), -EINVAL);
    tpar.hook_mask = 1u << NF_INET_POST_ROUTING;
    XT_EXPECT_EQ(t, xt_check_target(&tpar, 0, 0, false), 0);
    XT_EXPECT_EQ(t, xt_check_target(&tpar, 8, 0, false), -EINVAL);
    // The hooks and size are valid again here, leaving the table name as the sole reason for the
    // refusal: XTPOST is bound to "xtnat".
    tpar.table = "xtfilter";
    XT_EXPECT_EQ(t, xt_check_target(&tpar, 0, 0, false), -EINVAL);
    xt_unregister_target(&post);
}

// A packet of protocol with the transport header given.
skbuff *l4_packet(u8 proto, const u8 *l4, unsigned len) {
    // The 20-byte IP header and len bytes both fit in len + 64. The IP checksum stays zero, as the
    // packet goes straight to a match function and not through the receive path.
    skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reset_network_header(skb);
    iphdr *iph = (iphdr *)skb_put(skb, 20 + len);
    memset(iph, 0, 20);
    iph->version_ihl = 0x45;
    iph->protocol = proto;
    iph->tot_len = htons((u16)(20 + len));
    memcpy(iph + 1, l4, len);
    return skb;
}

bool run_match(xt_match_def *m, const void *data, const u8 *l4, unsigned len, int fragoff,
               bool *hotdrop) {
    skbuff *skb = l4_packet((u8)m->proto, l4, len);
    if (!skb)
        return false;
    *hotdrop = false;
    // thoff is 20 because l4_packet writes a header without options. fragoff is handed over here
    // and not written into the packet, so a case can pose as a fragment with unchanged bytes.
    xt_match_args par = { .match = m, .matchinfo = data, .fragoff = fragoff, .thoff = 20,
                          .family = 2, .hotdrop = hotdrop };
    bool r = m->match(skb, &par);
    kfree_skb(skb);
    return r;
}

void xt_port_matches(xtest *t) {
    xt_match_def *tcp = xt_find_match(2, "tcp", 0);
    xt_match_def *udp = xt_find_match(2, "udp", 0);
    XT_ASSERT(t, !IS_ERR_OR_NULL(tcp) && !IS_ERR_OR_NULL(udp));
    // Ports 1000 -> 80, SYN; options: a no-op, an end, MSS.
    const u8 seg[24] = { 0x03, 0xe8, 0x00, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0x02, 0, 0,
                         0,    0,    0,    0,    1, 0, 2, 4 };
    // The fields after the two port ranges are option, flag mask, flag value and inversion bits:
    // 0x01 source, 0x02 destination, 0x04 flags, 0x08 option. The segment's flag byte is 0x02;
    // masked with 0x12 it stays 0x02, which equals 0x02 but not 0x12. Option 2 is found although
    // an end byte precedes it, so the search steps over that byte. Offset 1 drops the packet,
    // since such a fragment could overwrite TCP header fields, while offset 2 merely fails to
    // match.
    static const struct {
        const char *name;
        xt_tcp_data d;
        unsigned len;
        int fragoff;
        bool result, hotdrop;
    } tcp_cases[] = {
        { "any", { { 0, 65535 }, { 0, 65535 }, 0, 0, 0, 0 }, 24, 0, true, false },
        { "dport 80", { { 0, 65535 }, { 80, 80 }, 0, 0, 0, 0 }, 24, 0, true, false },
        { "dport 81-90", { { 0, 65535 }, { 81, 90 }, 0, 0, 0, 0 }, 24, 0, false, false },
        { "not dport 81-90", { { 0, 65535 }, { 81, 90 }, 0, 0, 0, 0x02 }, 24, 0, true, false },
        { "sport 1000", { { 1000, 1000 }, { 0, 65535 }, 0, 0, 0, 0 }, 24, 0, true, false },
        { "not sport 1000", { { 1000, 1000 }, { 0, 65535 }, 0, 0, 0, 0x01 }, 24, 0, false, false },
        { "SYN set", { { 0, 65535 }, { 0, 65535 }, 0, 0x12, 0x02, 0 }, 24, 0, true, false },
        { "SYN+ACK", { { 0, 65535 }, { 0, 65535 }, 0, 0x12, 0x12, 0 }, 24, 0, false, false },
        { "not SYN+ACK", { { 0, 65535 }, { 0, 65535 }, 0, 0x12, 0x12, 0x04 }, 24, 0, true, false },
        { "option 2", { { 0, 65535 }, { 0, 65535 }, 2, 0, 0, 0 }, 24, 0, true, false },
        { "option 3", { { 0, 65535 }, { 0, 65535 }, 3, 0, 0, 0 }, 24, 0, false, false },
        { "not option 3", { { 0, 65535 }, { 0, 65535 }, 3, 0, 0, 0x08 }, 24, 0, true, false },
        { "fragment at 1", { { 0, 65535 }, { 0, 65535 }, 0, 0, 0, 0 }, 24, 1, false, true },
        { "fragment at 2", { { 0, 65535 }, { 0, 65535 }, 0, 0, 0, 0 }, 24, 2, false, false },
        { "cut header", { { 0, 65535 }, { 0, 65535 }, 0, 0, 0, 0 }, 12, 0, false, true },
    };
    for (const auto &c : tcp_cases) {
        bool hotdrop;
        XT_CASE_EQ(t, c.name, run_match(tcp, &c.d, seg, c.len, c.fragoff, &hotdrop), c.result);
        XT_CASE_EQ(t, c.name, hotdrop, c.hotdrop);
    }
    // An option test on a header of 20 bytes: the inversion bit's value.
    u8 bare[20];
    memcpy(bare, seg, 20);
    // The high four bits give the header length in 32-bit words: 5 means 20 bytes and no options.
    // With nothing to find, the result is the inversion bit alone.
    bare[12] = 0x50;
    static const u8 invs[] = { 0, 0x08 };
    for (u8 inv : invs) {
        xt_tcp_data d = { { 0, 65535 }, { 0, 65535 }, 2, 0, 0, inv };
        bool hotdrop;
        XT_EXPECT_EQ(t, run_match(tcp, &d, bare, 20, 0, &hotdrop), inv != 0);
    }
    // A data offset below 5 drops the packet.
    bare[12] = 0x40;
    // A length of 4 words is 16 bytes, less than the fixed TCP header, so the option search can't
    // trust it and sets hotdrop.
    xt_tcp_data opt = { { 0, 65535 }, { 0, 65535 }, 2, 0, 0, 0 };
    bool hotdrop;
    XT_EXPECT(t, !run_match(tcp, &opt, bare, 20, 0, &hotdrop));
    XT_EXPECT(t, hotdrop);

    const u8 dgram[8] = { 0x13, 0x88, 0x00, 0x35, 0, 8, 0, 0 }; // 5000 -> 53
    // Source port 5000 lies just outside 4000-4999, which tests the upper bound. Unlike TCP, a
    // fragment at offset 1 just fails to match; a header cut to 6 of its 8 bytes still drops the
    // packet.
    static const struct {
        const char *name;
        xt_udp_data d;
        unsigned len;
        int fragoff;
        bool result, hotdrop;
    } udp_cases[] = {
        { "dport 53", { { 0, 65535 }, { 53, 53 }, 0, 0 }, 8, 0, true, false },
        { "not dport 53", { { 0, 65535 }, { 53, 53 }, 0x02, 0 }, 8, 0, false, false },
        { "sport 4000-4999", { { 4000, 4999 }, { 0, 65535 }, 0, 0 }, 8, 0, false, false },
        { "not sport 4000-4999", { { 4000, 4999 }, { 0, 65535 }, 0x01, 0 }, 8, 0, true, false },
        { "fragment", { { 0, 65535 }, { 0, 65535 }, 0, 0 }, 8, 1, false, false },
        { "cut header", { { 0, 65535 }, { 0, 65535 }, 0, 0 }, 6, 0, false, true },
    };
    for (const auto &c : udp_cases) {
        bool drop;
        XT_CASE_EQ(t, c.name, run_match(udp, &c.d, dgram, c.len, c.fragoff, &drop), c.result);
        XT_CASE_EQ(t, c.name, drop, c.hotdrop);
    }
    // 0x10 is outside the four inversion bits used above, and 0x0f is all four together, so the
    // pair marks the limit of what the check accepts.
    xt_tcp_data badtcp = { { 0, 65535 }, { 0, 65535 }, 0, 0, 0, 0x10 };
    xt_match_check_args par = { .table = "xtfilter", .match = tcp, .matchinfo = &badtcp,
                                .family = 2 };
    XT_EXPECT_EQ(t, xt_check_match(&par, 16, 6, false), -EINVAL);
    badtcp.invflags = 0x0f;
    XT_EXPECT_EQ(t, xt_check_match(&par, 16, 6, false), 0);
}

void xt_tables(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    xt_table_def def = { .valid_hooks = 1u << NF_INET_LOCAL_IN, .af = 2, .name = "xttab" };
    xt_rule_set bootstrap = {};
    xt_rule_set *first = xt_alloc_table_info(8);
    xt_rule_set *second = xt_alloc_table_info(8);
    XT_ASSERT(t, first && second);
    first->number = 2;
    // Registration works on a copy of def, so later calls must use the returned pointer. It also
    // sets initial_entries from the rule count, 2 here.
    xt_table_def *tab = xt_register_table(g.net, &def, &bootstrap, first);
    XT_ASSERT(t, !IS_ERR(tab));
    XT_EXPECT(t, tab != &def);
    XT_EXPECT_EQ(t, first->initial_entries, 2u);
    // The failed registration leaves second unattached, which is why it can be used again for the
    // other namespace.
    XT_EXPECT(t, xt_register_table(g.net, &def, &bootstrap, second) == ERR_PTR(-EEXIST));
    // Another namespace has tables of its own.
    xt_table_def *elsewhere = xt_register_table(&init_net, &def, &bootstrap, second);
    XT_ASSERT(t, !IS_ERR(elsewhere));
    // Unregistering hands the current rule set back to the caller, who then has to free it or
    // reuse it.
    XT_EXPECT(t, xt_unregister_table(elsewhere) == second);

    // A successful lookup returns with the table lock held, so xt_table_unlock must follow; the
    // failed lookup further down returns null and needs no unlock.
    xt_table_def *found = xt_find_table_lock(g.net, 2, "xttab");
    XT_ASSERT(t, found == tab);
    int err = 0;
    // The rule count changed since it was read.
    XT_EXPECT(t, xt_replace_table(found, 3, second, &err) == nullptr);
    XT_EXPECT_EQ(t, err, -EAGAIN);
    // With the right count the swap succeeds and returns the old set, now the caller's to free.
    // The new set takes over initial_entries from it: second reads 2 although only first was given
    // a number.
    XT_EXPECT(t, xt_replace_table(found, 2, second, &err) == first);
    XT_EXPECT_EQ(t, second->initial_entries, 2u);
    xt_table_unlock(found);
    XT_EXPECT(t, xt_find_table_lock(g.net, 2, "xtnone") == nullptr);
    // After the swap the table holds second, so unregistering returns that one, and each set is
    // freed exactly once below.
    XT_EXPECT(t, xt_unregister_table(tab) == second);
    xt_free_table_info(first);
    xt_free_table_info(second);
    // More than the memory of the system.
    XT_EXPECT(t, xt_alloc_table_info(0xfffff000u) == nullptr);
    xt_rule_set *big = xt_alloc_table_info(20000);
    XT_ASSERT(t, big);
    // Writes every byte of an allocation larger than one 4096-byte page, to show that the whole
    // entries area is usable.
    memset(big->entries, 0, 20000);
    xt_free_table_info(big);
}

void xt_listings(xtest *t) {
    run_in_thread([t] {
        // Whole texts are compared, order included, so a definition left behind by another case,
        // such as XTPOST, would make this one fail.
        static const struct {
            const char *path, *text;
        } files[] = {
            { "net/ip_tables_names", "nat\n" },
            { "net/ip_tables_matches", "icmp\nudplite\nudp\ntcp\n" },
            { "net/ip_tables_targets", "DNAT\nSNAT\nERROR\n" },
        };
        for (const auto &f : files) {
            char buf[128] = {};
            XT_EXPECT(t, proc_read_text(f.path, buf, sizeof(buf)) >= 0);
            XT_EXPECT_STREQ(t, buf, f.text);
            // The lookup returns a reference, which dput gives back once the mode is checked: a
            // regular file readable by owner and group only.
            dentry *d = proc_path_lookup(f.path);
            XT_ASSERT(t, d);
            XT_EXPECT_EQ(t, d->d_inode->i_mode, (umode_t)(S_IFREG | 0440));
            dput(d);
        }
        XT_EXPECT_EQ(t, xt_proto_init(&init_net, 13), -EINVAL);
    });
}

} // namespace

XTEST_SUITE(net_nf_x_tables, XTEST_CASE(xt_lookups), XTEST_CASE(xt_hook_lists),
            XTEST_CASE(xt_use_checks), XTEST_CASE(xt_port_matches), XTEST_CASE(xt_tables),
            XTEST_CASE(xt_listings));
