// The configuration protocol's own steps: the expiry-timer threshold set
// and read back in tenths of a second; the algorithm tables' look-ups;
// the socket option's compilation.
#include <net/netlink.h>
#include <net/sock.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>

#include <net/xfrm/xfrm_user_internal.h>

#include "xfrm_fixture.h"

// Attribute 12 counts tenths of a second in and out; the SA counts jiffies.
static void user_ae_threshold_round_trip(xtest *t) {
    // The SA stays out of the database: the test holds the only reference it knows of and must end
    // the SA itself at the bottom.
    xfrm_state *x = xt_sa(XT_IP(10, 0, 0, 1), 0, 0x100, IPPROTO_ESP);
    XT_ASSERT(t, x);
    static u8 attr[8];
    nlattr *a = (nlattr *)attr;
    // The length counts the 4-byte attribute header as well as the value, so a u32 needs 4 + 4 =
    // 8, and the value starts at offset 4.
    a->nla_len = 8;
    a->nla_type = XFRMA_ETIMER_THRESH;
    *(u32 *)(attr + 4) = 25;
    // The table is indexed by attribute type and a null entry means the attribute was not sent, so
    // only the timer threshold is applied here.
    nlattr *attrs[XFRMA_MAX + 1] = {};
    attrs[XFRMA_ETIMER_THRESH] = a;
    xfrm_user_ae_apply(x, attrs);
    // With HZ at 100, for example, 25 tenths become 25 * 100 / 10 = 250 jiffies.
    XT_EXPECT_EQ(t, x->replay_maxage, 25u * HZ / 10);
    skbuff *skb = nlmsg_new(116, GFP_KERNEL);
    XT_ASSERT(t, skb);
    // The message built for this event must carry the timer threshold but no replay threshold,
    // which the checks on tb below confirm.
    xfrm_km_event c = {.data = 8, .seq = 1, .pid = 0, .event = XFRM_MSG_NEWAE, .net = &init_net};
    XT_EXPECT(t, xfrm_user_ae_build(skb, x, &c) > 0);
    nlmsghdr *nlh = (nlmsghdr *)skb->data;
    nlattr *tb[XFRMA_MAX + 1];
    XT_EXPECT_EQ(t, nlmsg_parse(nlh, sizeof(xfrm_wire_aevent), tb, XFRMA_MAX, nullptr), 0);
    // The builder has to undo the conversion exactly: the jiffies stored above must come out as 25
    // again.
    XT_EXPECT(t, tb[XFRMA_ETIMER_THRESH] && nla_get_u32(tb[XFRMA_ETIMER_THRESH]) == 25);
    XT_EXPECT(t, !tb[XFRMA_REPLAY_THRESH] && tb[XFRMA_REPLAY_VAL] && tb[XFRMA_LTIME_VAL]);
    kfree_skb(skb);
    // No database removal marks this SA dead, so it is done by hand before the last put; the flush
    // then waits for cleanup that was queued.
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    flush_scheduled_work();
}

// The short name "md5" and the full "hmac(md5)" lead to the same row, and a null name gives null
// instead of being compared.
static void user_alg_tables(xtest *t) {
    xfrm_alg_entry *e = xfrm_aalg_get_byname("md5", 1);
    XT_EXPECT(t, e && !strcmp(e->name, "hmac(md5)") && e->desc.sadb_alg_id == 2);
    XT_EXPECT(t, !xfrm_aalg_get_byname(nullptr, 1));
    e = xfrm_ealg_get_byname("cbc(des3_ede)", 1);
    XT_EXPECT(t, e && e->desc.sadb_alg_id == 3 && e->available);
    // Comparing pointers shows that both look-ups return the table's own row and not a copy.
    XT_EXPECT(t, xfrm_ealg_get_byid(3) == e);
    // Not probed: a row not known to be there is not given.
    XT_EXPECT(t, !xfrm_ealg_get_byname("cbc(des)", 0) || xfrm_ealg_get_byidx(1)->available);
    // Index 9 is the last encryption row; one past the end must give null, which is how a caller
    // stepping through the indexes knows to stop.
    e = xfrm_ealg_get_byidx(9);
    XT_EXPECT(t, e && !strcmp(e->name, "rfc3686(ctr(aes))"));
    XT_EXPECT(t, !xfrm_ealg_get_byidx(10) && !xfrm_aalg_get_byidx(6));
    XT_EXPECT(t, !xfrm_aead_get_byname("rfc4106(gcm(aes))", 80, 0));
}

// Rows: the IP-level option's value compiled into a socket policy.
static void user_compile_policy(xtest *t) {
    // dir goes in through the wire policy, while want_dir is what comes back: the direction on
    // success, a negative error on refusal. A len of 0 means the exact size for ntmpl templates;
    // another value is passed as it is.
    static const struct {
        const char *what;
        u16 family;
        int opt, dir, ntmpl, len;
        bool made;
        int want_dir;
    } rows[] = {
        { "IPv4 with its option", 2, 17, 1, 1, 0, true, 1 },
        { "inbound, no template", 2, 17, 0, 0, 0, true, 0 },
        { "IPv4 with IPv6's option", 2, 35, 1, 1, 0, false, -EOPNOTSUPP },
        { "another family", 3, 17, 1, 1, 0, false, -EINVAL },
        { "forward", 2, 17, 2, 1, 0, false, -EINVAL },
        { "seven templates", 2, 17, 1, 7, 0, false, -EINVAL },
        { "short of a policy", 2, 17, 1, 0, 167, false, -EINVAL },
    };
    // There is room for seven templates, so the row that is refused for its count still describes
    // memory that exists.
    static u8 buf[sizeof(xfrm_wire_policy) + 7 * sizeof(xfrm_wire_template)];
    static sock sk;
    for (const auto &r : rows) {
        memset(buf, 0, sizeof(buf));
        xfrm_wire_policy *p = (xfrm_wire_policy *)buf;
        p->sel.family = 2;
        p->dir = (u8)r.dir;
        xfrm_wire_template *ut = (xfrm_wire_template *)(p + 1);
        for (int i = 0; i < r.ntmpl; i++) {
            ut[i].id.proto = IPPROTO_ESP;
            ut[i].mode = 1;
        }
        memset(&sk, 0, sizeof(sk));
        sk.addr_family = r.family;
        sk.netns = &init_net;
        // 99 is neither a direction nor an error, so a call that leaves dir unwritten fails the
        // comparison below.
        int dir = 99;
        int len = r.len ? r.len : (int)(sizeof(*p) + r.ntmpl * sizeof(*ut));
        xfrm_policy *xp = xfrm_user_compile_policy(&sk, r.opt, buf, len, &dir);
        if (!!xp != r.made || dir != r.want_dir)
            xtest_fail(t, __FILE__, __LINE__, "%s: %p, dir %d", r.what, xp, dir);
        if (!xp)
            continue;
        XT_EXPECT_EQ(t, (int)xp->xfrm_nr, r.ntmpl);
        // The template's family was left 0 in the buffer, so the 2 found here was filled in during
        // compilation.
        if (r.ntmpl)
            XT_EXPECT_EQ(t, xp->xfrm_vec[0].encap_family, 2);
        // Set on the socket, it leaves the database when the socket goes.
        XT_EXPECT_EQ(t, xfrm_sk_policy_set(&sk, dir, xp), 0);
        // The socket keeps its own reference: after this put the policy is still counted. Socket
        // policies are counted from index 3 up, so dir 1 is at index 4.
        xfrm_pol_put(xp);
        XT_EXPECT_EQ(t, init_net.xfrm.policy_count[3 + dir], 1u);
        xfrm_sk_policies_free(&sk);
        XT_EXPECT_EQ(t, init_net.xfrm.policy_count[3 + dir], 0u);
        flush_scheduled_work();
    }
}

XTEST_SUITE(net_xfrm_user, XTEST_CASE(user_ae_threshold_round_trip), XTEST_CASE(user_alg_tables),
            XTEST_CASE(user_compile_policy));
