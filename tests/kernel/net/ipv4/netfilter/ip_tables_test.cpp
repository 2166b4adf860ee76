// IPv4 rule tables over a test table: the initial table, the walk with its
// selectors, matches, jumps, returns and counters, the ACL lines, and every
// kind of bad blob refused with its error while the table keeps its rules.
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter/ip_tables.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/net/netfilter/nf_fixture.h>

namespace {

// Addresses are plain numbers with the first octet on top, stored in headers and rules without
// htonl, which is network order on a big-endian CPU.
constexpr __be32 HOST = 0x0a00020f; // 10.0.2.15
constexpr __be32 net2(u8 last) { return 0x0a000200u | last; }
constexpr unsigned IN = NF_INET_LOCAL_IN, OUT = NF_INET_LOCAL_OUT;
// One bit per hook number: local in is 1 and local out is 3, so the mask is 0x0a.
constexpr unsigned HOOKS = (1u << IN) | (1u << OUT);

// A table's request under construction.
struct table_blob {
    // Owned here and freed by the destructor. The blob lies in the same allocation, right behind
    // the request header, so it goes away with it.
    ipt_replace_request *req;
    ipt_blob_builder b;
    // A failed allocation leaves req null and gives the builder no room, so a case must check req
    // before it builds or calls done(). The zeroed memory leaves the entries of unused hooks at 0.
    explicit table_blob(unsigned cap = 4096) {
        req = (ipt_replace_request *)kzalloc(sizeof(*req) + cap, GFP_KERNEL);
        if (req) {
            strcpy(req->name, "xtfilter");
            req->valid_hooks = HOOKS;
        }
        ipt_build_init(&b, req ? (void *)(req + 1) : nullptr, req ? cap : 0);
    }
    ~table_blob() { kfree(req); }
    // A copy would free req twice, and its builder would still point into the first one's buffer.
    table_blob(const table_blob &) = delete;
    ipt_rule *rule(unsigned off) { return (ipt_rule *)(b.buf + off); }
    // target_pos counts from the start of the rule, not of the blob, so matches of whatever length
    // before the target are skipped.
    ipt_elem_record *target(unsigned off) {
        return (ipt_elem_record *)(b.buf + off + rule(off)->target_pos);
    }
    // Matches begin right behind the rule head. In a rule without matches the target stands there
    // instead, so this is meant for rules built with one.
    ipt_elem_record *first_match(unsigned off) {
        return (ipt_elem_record *)(b.buf + off + sizeof(ipt_rule));
    }
    // Copies the builder's final size and rule count into the request, so it must come after the
    // last rule is added. Null means that a build step failed and the blob must not be registered.
    const ipt_replace_request *done() {
        req->size = b.size;
        req->num_rules = b.num_rules;
        return b.failed ? nullptr : req;
    }
};

// Selects one exact destination. The fields left at zero select nothing, so protocol 0 lets every
// protocol through.
ipt_rule_ip to(__be32 dst, u16 proto = 0) {
    ipt_rule_ip ip = {};
    ip.dst = dst;
    ip.dst_mask = 0xffffffff;
    ip.proto = proto;
    return ip;
}

// Offsets of the table every case starts from.
struct base_rules {
    unsigned in_policy, out_first, out_policy, chain, chain_first, end;
};

// INPUT: policy ACCEPT. OUTPUT: extra rules, then policy DROP. A user
// chain "xtchain" that returns; the closing ERROR rule.
template <typename F> base_rules build_base(table_blob &tb, F &&out_rules, int out_policy = -1) {
    base_rules r;
    r.in_policy = ipt_build_rule(&tb.b, nullptr, 0);
    ipt_build_standard(&tb.b, IPT_VERDICT_ACCEPT);
    r.out_first = tb.b.size;
    out_rules(tb);
    r.out_policy = ipt_build_rule(&tb.b, nullptr, 0);
    ipt_build_standard(&tb.b, out_policy);
    // A user chain is headed by an ERROR rule that carries its name. Jumps go to chain_first, the
    // rule after it, never to the head.
    r.chain = ipt_build_rule(&tb.b, nullptr, 0);
    ipt_build_error(&tb.b, "xtchain");
    r.chain_first = ipt_build_rule(&tb.b, nullptr, 1);
    ipt_build_standard(&tb.b, IPT_VERDICT_RETURN);
    r.end = ipt_build_rule(&tb.b, nullptr, 0);
    ipt_build_error(&tb.b, "ERROR");
    // INPUT has just its policy, so entry and underflow are the same rule. OUTPUT enters at its
    // first extra rule, or at the policy itself if out_rules added none.
    tb.req->hook_entry[IN] = tb.req->underflow[IN] = r.in_policy;
    tb.req->hook_entry[OUT] = r.out_first;
    tb.req->underflow[OUT] = r.out_policy;
    return r;
}

const xt_table_def xt_filter = { .valid_hooks = HOOKS, .af = 2, .name = "xtfilter" };

// Builds a 20-byte IPv4 header and len zeroed bytes behind it. The caller owns the buffer, and
// gets null when there is no memory.
skbuff *packet(__be32 daddr, u8 proto, unsigned len = 8, u16 frag = 0) {
    skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    // Nothing is reserved in front, so the data start, where skb_put places the header next, is
    // also the network header.
    skb_reset_network_header(skb);
    iphdr *iph = (iphdr *)skb_put(skb, 20 + len);
    memset(iph, 0, 20 + len);
    iph->version_ihl = 0x45;
    iph->tot_len = htons((u16)(20 + len));
    iph->frag_off = htons(frag);
    iph->ttl = 64;
    iph->protocol = proto;
    iph->saddr = HOST;
    iph->daddr = daddr;
    return skb;
}

// Sends one packet through the table and returns the verdict. The table walk does not take the
// packet over, so it is freed here. If l4 is given, it must hold len bytes, which replace the
// zeroed payload.
unsigned walk(xt_table_def *tab, __be32 daddr, u8 proto, unsigned hook = OUT,
              const u8 *l4 = nullptr, unsigned len = 8) {
    skbuff *skb = packet(daddr, proto, len);
    if (!skb)
        return 99;
    if (l4)
        memcpy(skb->data + 20, l4, len);
    unsigned v = ipt_do_table(skb, hook, nullptr, nullptr, tab);
    kfree_skb(skb);
    return v;
}

void ipt_initial_table(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    ipt_replace_request *r = ipt_alloc_initial_table(&xt_filter);
    XT_ASSERT(t, r);
    // One policy rule for each of the two hooks and the closing ERROR rule.
    XT_EXPECT_EQ(t, r->num_rules, 3u);
    // A rule with a standard target takes 176 bytes and the ERROR rule 200, 552 in all. OUTPUT's
    // policy therefore starts at 176.
    XT_EXPECT_EQ(t, r->size, 176u * 2 + 200);
    XT_EXPECT_EQ(t, r->hook_entry[IN], 0u);
    XT_EXPECT_EQ(t, r->underflow[OUT], 176u);
    xt_table_def *tab = ipt_register_table(g.net, &xt_filter, r);
    XT_ASSERT(t, !IS_ERR(tab));
    // The same name in the same namespace is refused, even though the request itself is good.
    XT_EXPECT(t, ipt_register_table(g.net, &xt_filter, r) == ERR_PTR(-EEXIST));
    // The walks below run after the request is freed, so the registered table must hold its own
    // copy of the rules.
    kfree(r);
    XT_EXPECT_EQ(t, walk(tab, net2(2), 17), NF_ACCEPT);
    XT_EXPECT_EQ(t, walk(tab, net2(2), 1, IN), NF_ACCEPT);
    XT_EXPECT_EQ(t, tab->rules->number, 3u);
    XT_EXPECT_EQ(t, tab->rules->initial_entries, 3u);
    in_netns(g.net, [t] {
        char buf[64] = {};
        XT_EXPECT(t, proc_read_text("net/ip_tables_names", buf, sizeof(buf)) >= 0);
        // "nat" is not registered by this case; the list of the test namespace has it besides the
        // new table.
        XT_EXPECT_STREQ(t, buf, "xtfilter\nnat\n");
    });
    ipt_unregister_table(g.net, tab);
}

// A target that is not built in gives its verdict as the return value. NF_ACCEPT ends the walk, so
// the packet to .6 never reaches the DROP policy.
unsigned xt_mark_run(skbuff *skb, const xt_target_args *) {
    skb->pkt_mark = 7;
    return NF_ACCEPT;
}
xt_target_def xt_mark = { .name = "XTMARK", .target = xt_mark_run, .targetsize = 0, .family = 2 };

void ipt_walk_and_acl(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    // The target must be known before a table naming it is registered, and is taken away only
    // after that table is gone.
    XT_ASSERT(t, xt_register_target(&xt_mark) == 0);
    table_blob tb;
    XT_ASSERT(t, tb.req);
    unsigned drop2 = 0, jump4 = 0, next5 = 0, ret5 = 0, icmp7 = 0;
    base_rules br = build_base(tb, [&](table_blob &x) {
        ipt_rule_ip ip = to(net2(2), 17);
        drop2 = ipt_build_rule(&x.b, &ip, 1);
        ipt_build_standard(&x.b, IPT_VERDICT_DROP);
        ip = to(net2(3));
        ipt_build_rule(&x.b, &ip, 1);
        ipt_build_standard(&x.b, IPT_VERDICT_ACCEPT);
        ip = to(net2(4));
        jump4 = ipt_build_rule(&x.b, &ip, 1);
        ipt_build_standard(&x.b, 0); // the user chain, set below
        ip = to(net2(5));
        next5 = ipt_build_rule(&x.b, &ip, 0);
        ipt_build_standard(&x.b, 0); // the next rule, set below
        ip = to(net2(5));
        ret5 = ipt_build_rule(&x.b, &ip, 0);
        ipt_build_standard(&x.b, IPT_VERDICT_RETURN);
        ip = to(net2(6));
        ipt_build_rule(&x.b, &ip, 1);
        ipt_build_target(&x.b, "XTMARK", 0, nullptr, 0);
        // With a zero mask any destination fits, which leaves the protocol, ICMP, as the only
        // selector in the rule head.
        ip = to(0, 1);
        ip.dst_mask = 0;
        icmp7 = ipt_build_rule(&x.b, &ip, 0);
        // Type 8, echo request, with any code from 0 to 255. The echo reply has type 0 and falls
        // through to the policy.
        ipt_icmp_data echo = { 8, { 0, 255 }, 0 };
        ipt_build_match(&x.b, "icmp", 0, &echo, sizeof(echo));
        ipt_build_standard(&x.b, IPT_VERDICT_ACCEPT);
    });
    // Both jumps were built with verdict 0 as a placeholder, because their destinations came later
    // in the blob. They must be set before registration, which checks every jump.
    ipt_build_set_verdict(&tb.b, jump4, (int)br.chain_first);
    ipt_build_set_verdict(&tb.b, next5, (int)ret5);
    // Counters handed in are not kept.
    tb.rule(drop2)->counters.pcnt = 99;
    const ipt_replace_request *req = tb.done();
    XT_ASSERT(t, req);
    xt_table_def *tab = ipt_register_table(g.net, &xt_filter, req);
    XT_ASSERT(t, !IS_ERR(tab));
    // The offsets noted while building are applied to the table's own entries, since the walk
    // counts there and not in the request.
    u8 *blob = (u8 *)tab->rules->entries;
    auto rule = [blob](unsigned off) { return (const ipt_rule *)(blob + off); };
    XT_EXPECT_EQ(t, rule(drop2)->counters.pcnt, 0u);
    // Read after registration but before the first walk, so a later difference can come only from
    // walking.
    unsigned ret5_link = rule(ret5)->back_link;

    static const u8 echo_req[8] = { 8, 0 }, echo_reply[8] = { 0, 0 };
    static const struct {
        const char *name;
        u8 last, proto;
        const u8 *l4;
        unsigned verdict;
    } cases[] = {
        { "udp to .2: ACL DENIED", 2, 17, nullptr, NF_DROP },
        { "icmp to .2: policy", 2, 6, nullptr, NF_DROP },
        { "to .3: ACL PERMIT", 3, 17, nullptr, NF_ACCEPT },
        { "to .4: jump and return, then policy", 4, 17, nullptr, NF_DROP },
        { "to .5: jump to the next rule, return to the policy", 5, 17, nullptr, NF_DROP },
        { "to .6: a target of its own", 6, 17, nullptr, NF_ACCEPT },
        { "echo request", 9, 1, echo_req, NF_ACCEPT },
        { "echo reply", 9, 1, echo_reply, NF_DROP },
    };
    for (const auto &c : cases)
        XT_CASE_EQ(t, c.name, walk(tab, net2(c.last), c.proto, OUT, c.l4), c.verdict);
    XT_EXPECT_EQ(t, walk(tab, net2(2), 17, IN), NF_ACCEPT);

    // The jump to the next rule pushed no return point there.
    XT_EXPECT_EQ(t, rule(ret5)->back_link, ret5_link);
    XT_EXPECT_EQ(t, rule(drop2)->counters.pcnt, 1u);
    // One packet of a 20-byte header and 8 bytes of payload. The INPUT walk to .2 does not add to
    // it, as that hook enters at another rule.
    XT_EXPECT_EQ(t, rule(drop2)->counters.bcnt, 28u);
    XT_EXPECT_EQ(t, rule(br.chain_first)->counters.pcnt, 1u);
    // The four are protocol 6 to .2, the packet back from the chain for .4, the one for .5 whose
    // RETURN has no caller and so ends at the policy, and the echo reply.
    XT_EXPECT_EQ(t, rule(br.out_policy)->counters.pcnt, 4u);
    XT_EXPECT_EQ(t, rule(icmp7)->counters.pcnt, 1u);
    // Must have room for every rule of the table: INPUT's policy, seven extra rules, OUTPUT's
    // policy, two for the chain and the ERROR rule make 12.
    ipt_rule_counters counts[16];
    ipt_read_counters(tab->rules, counts);
    // Counters come in blob order. Index 0 is INPUT's policy, so index 1 is the DROP rule for .2.
    XT_EXPECT_EQ(t, counts[1].pcnt, 1u);
    XT_EXPECT_EQ(t, counts[1].bcnt, 28u);
    ipt_unregister_table(g.net, tab);
    xt_unregister_target(&xt_mark);
}

// Blobs refused, each with its error.
struct bad_case {
    const char *name;
    int err;
    // Damages a finished, valid base; extra is the offset of the added OUTPUT rule. The lambdas
    // below capture nothing, so they convert to this plain pointer.
    void (*spoil)(table_blob &tb, const base_rules &br, unsigned extra);
};

// The base with one extra OUTPUT rule (to .8, ACCEPT) at extra.
template <typename S> int refused(xtest *t, net_namespace *net, S spoil) {
    table_blob tb;
    if (!tb.req)
        return 1;
    unsigned extra = 0;
    base_rules br = build_base(tb, [&](table_blob &x) {
        ipt_rule_ip ip = to(net2(8), 17);
        extra = ipt_build_rule(&x.b, &ip, 0);
        xt_udp_data ports = { { 0, 65535 }, { 53, 53 }, 0, 0 };
        ipt_build_match(&x.b, "udp", 0, &ports, sizeof(ports));
        ipt_build_standard(&x.b, IPT_VERDICT_ACCEPT);
    });
    // The count is set before the spoiling so that a case can overwrite it. The size is set
    // afterwards, so bytes a case adds or removes in the builder count.
    tb.req->num_rules = tb.b.num_rules;
    spoil(tb, br, extra);
    if (tb.b.failed)
        return 1;
    tb.req->size = tb.b.size;
    xt_table_def def = xt_filter;
    // "xtfilter" is already registered in this namespace, and a second one would fail with -EEXIST
    // before showing the blob's own error.
    strcpy(def.name, "xtbad");
    xt_table_def *tab = ipt_register_table(net, &def, tb.req);
    if (!IS_ERR(tab)) {
        // The base itself is accepted, so it has to be removed again, or its name would clash with
        // the next case and show up in the final list.
        ipt_unregister_table(net, tab);
        return 0;
    }
    return (int)PTR_ERR(tab);
}

const bad_case bad_cases[] = {
    { "the base itself", 0, [](table_blob &, const base_rules &, unsigned) {} },
    { "misaligned rule", -EINVAL,
      [](table_blob &tb, const base_rules &br, unsigned) {
          // The first rule 4 bytes shorter, everything after it moved up.
          unsigned off = br.in_policy, len = tb.rule(off)->rule_len;
          // The rule starts at 0 and is 176 long, so OUTPUT's first rule moves from 176 to 172,
          // which is no multiple of 8. The lengths and hook offsets are adjusted to match, leaving
          // the alignment as the fault to find.
          memmove(tb.b.buf + off + len - 4, tb.b.buf + off + len, tb.b.size - off - len);
          tb.b.size -= 4;
          tb.rule(off)->rule_len = (u16)(len - 4);
          // 36 bytes are the 32-byte record head and the 4-byte verdict, so the cut takes only
          // padding.
          tb.target(off)->size = 36;
          for (unsigned h = 0; h < IPT_NUMHOOKS; h++) {
              if (tb.req->hook_entry[h] > off)
                  tb.req->hook_entry[h] -= 4;
              if (tb.req->underflow[h] > off)
                  tb.req->underflow[h] -= 4;
          }
      } },
    { "match record under 32 bytes", -EINVAL,
      [](table_blob &tb, const base_rules &, unsigned x) { tb.first_match(x)->size = 24; } },
    { "match record past the target", -EINVAL,
      [](table_blob &tb, const base_rules &, unsigned x) { tb.first_match(x)->size = 56; } },
    { "target outside its rule", -EINVAL,
      [](table_blob &tb, const base_rules &, unsigned x) { tb.target(x)->size = 48; } },
    { "target record under 32 bytes", -EINVAL,
      [](table_blob &tb, const base_rules &br, unsigned) { tb.target(br.chain)->size = 16; } },
    { "target position under the head", -EINVAL,
      [](table_blob &tb, const base_rules &, unsigned x) { tb.rule(x)->target_pos = 128; } },
    { "standard target without its verdict", -EINVAL,
      [](table_blob &tb, const base_rules &, unsigned x) { tb.target(x)->size = 32; } },
    { "jump into the middle of a rule", -EINVAL,
      [](table_blob &tb, const base_rules &br, unsigned x) {
          // Eight bytes on is still aligned, so only a check against real rule starts can refuse
          // it.
          ipt_build_set_verdict(&tb.b, x, (int)br.chain_first + 8);
      } },
    { "jump past the last rule's head", -ELOOP,
      [](table_blob &tb, const base_rules &, unsigned x) {
          // The closing rule is 200 bytes long, so this lands 72 bytes into it, and the 128 bytes
          // left are fewer than a rule head needs.
          ipt_build_set_verdict(&tb.b, x, (int)tb.b.size - 128);
      } },
    { "chain loop", -ELOOP,
      [](table_blob &tb, const base_rules &br, unsigned x) {
          // OUTPUT jumps to the chain, which jumps back to the jump.
          ipt_build_set_verdict(&tb.b, x, (int)br.chain_first);
          ipt_build_set_verdict(&tb.b, br.chain_first, (int)x);
      } },
    { "verdict below -6", -ELOOP,
      [](table_blob &tb, const base_rules &, unsigned x) { ipt_build_set_verdict(&tb.b, x, -7); } },
    { "underflow with a protocol", -EINVAL,
      [](table_blob &tb, const base_rules &br, unsigned) { tb.rule(br.out_policy)->ip.proto = 6; } },
    { "underflow returning", -EINVAL,
      [](table_blob &tb, const base_rules &br, unsigned) {
          // The underflow is where a RETURN from the hook's own chain ends up, so it must give a
          // final verdict itself.
          ipt_build_set_verdict(&tb.b, br.out_policy, IPT_VERDICT_RETURN);
      } },
    { "last rule 8 bytes short", -EINVAL,
      [](table_blob &tb, const base_rules &, unsigned) { ipt_build_room(&tb.b, 8); } },
    { "rule count", -EINVAL,
      [](table_blob &tb, const base_rules &, unsigned) { tb.req->num_rules = 3; } },
    { "hook entry inside a rule", -EINVAL,
      [](table_blob &tb, const base_rules &, unsigned x) { tb.req->hook_entry[OUT] = x + 8; } },
    { "flag outside the mask", -EINVAL,
      [](table_blob &tb, const base_rules &, unsigned x) { tb.rule(x)->ip.flags = 0x04; } },
    { "inversion 0x80", -EINVAL,
      [](table_blob &tb, const base_rules &, unsigned x) { tb.rule(x)->ip.invflags = 0x80; } },
    { "unknown match", -ENOENT,
      [](table_blob &tb, const base_rules &, unsigned x) {
          // Seven bytes include the terminator, so nothing of the old name "udp" is left to read.
          memcpy(tb.first_match(x)->name, "xtnone", 7);
      } },
    { "match for another protocol", -EINVAL,
      [](table_blob &tb, const base_rules &, unsigned x) { tb.rule(x)->ip.proto = 6; } },
    { "known match of another revision", -EPROTOTYPE,
      [](table_blob &tb, const base_rules &, unsigned x) { tb.first_match(x)->revision = 1; } },
    { "falling off the blob", -EINVAL,
      [](table_blob &tb, const base_rules &br, unsigned x) {
          // The chain's only rule no longer ends it: on into the ERROR rule
          // and past the end.
          ipt_build_set_verdict(&tb.b, x, (int)br.chain_first);
          // With a protocol to select on, the RETURN is conditional, and the check has to follow
          // packets that do not match it.
          tb.rule(br.chain_first)->ip.proto = 17;
      } },
};

void ipt_bad_blobs(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    ipt_replace_request *r = ipt_alloc_initial_table(&xt_filter);
    XT_ASSERT(t, r);
    xt_table_def *tab = ipt_register_table(g.net, &xt_filter, r);
    // Freed before the result is checked, so that a failed registration does not leak it.
    kfree(r);
    XT_ASSERT(t, !IS_ERR(tab));
    // Comparing the pointer later shows that no refused blob replaced the rule set of the standing
    // table.
    xt_rule_set *before = tab->rules;
    for (const bad_case &c : bad_cases)
        XT_CASE_EQ(t, c.name, refused(t, g.net, c.spoil), c.err);
    // The table kept its rules; no other table stayed behind.
    XT_EXPECT(t, tab->rules == before);
    XT_EXPECT_EQ(t, walk(tab, net2(2), 17), NF_ACCEPT);
    in_netns(g.net, [t] {
        char buf[64] = {};
        XT_EXPECT(t, proc_read_text("net/ip_tables_names", buf, sizeof(buf)) >= 0);
        XT_EXPECT_STREQ(t, buf, "xtfilter\nnat\n");
    });
    ipt_unregister_table(g.net, tab);
}

} // namespace

XTEST_SUITE(net_nf_ip_tables, XTEST_CASE(ipt_initial_table), XTEST_CASE(ipt_walk_and_acl),
            XTEST_CASE(ipt_bad_blobs));
