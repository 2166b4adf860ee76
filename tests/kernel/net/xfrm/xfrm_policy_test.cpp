// The policy database: insertion order and replacement, exact against
// inexact look-ups, finding by index, resumable walks, flush, growth,
// lifetimes and the per-socket policies.
#include <net/flow_cache.h>
#include <net/sock.h>
#include <xumel/errno.h>
#include <xumel/timer.h>

#include "xfrm_fixture.h"

// A second identical selector replaces the first and takes its index.
static void policy_replace_keeps_index(xtest *t) {
    // The three policies share this selector and differ in priority alone, so the results show
    // that the selector decides what counts as the same policy.
    xfrm_traffic_selector sel = xt_sel(XT_IP(10, 1, 0, 1), 32, XT_IP(10, 2, 0, 1), 32);
    xfrm_policy *a = xt_policy(sel, 10), *b = xt_policy(sel, 20);
    XT_ASSERT(t, a && b);
    XT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, a, 0), 0);
    // The low three bits of an index hold the direction, which the look-up by index relies on.
    XT_EXPECT_EQ(t, (int)(a->index & 7), XFRM_POLICY_OUT);
    xfrm_policy *c = xt_policy(sel, 30);
    // The last argument asks for an exclusive insert: an existing policy with this selector is
    // then an error and stays in place. With 0, as in the next call, it is replaced.
    XT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, c, 1), -EEXIST);
    XT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, b, 0), 0);
    XT_EXPECT_EQ(t, b->index, a->index);
    XT_EXPECT_EQ(t, (int)a->walk.dead, 1);
    // Replacing swaps one policy for another, so the count stays at 1.
    XT_EXPECT_EQ(t, init_net.xfrm.policy_count[XFRM_POLICY_OUT], 1u);
    int err;
    // A policy found by index comes with a reference, which the caller must put.
    xfrm_policy *found = xfrm_policy_byid(&init_net, 0, XFRM_POLICY_OUT, b->index, 0, &err);
    XT_EXPECT(t, found == b);
    if (found)
        xfrm_pol_put(found);
    XT_EXPECT(t, xt_resolve(xt_flow(XT_IP(10, 1, 0, 1), XT_IP(10, 2, 0, 1)), XFRM_POLICY_OUT) == b);
    // Retired, it counts as gone.
    XT_EXPECT_EQ(t, xfrm_policy_delete(a, XFRM_POLICY_OUT), -ENOENT);
    xt_xfrm_clean();
}

// Rows: policies inserted in order (selector, priority) and the one a flow
// to 10.1.2.3 from 10.9.0.1 meets.
static void policy_lookup_order(xtest *t) {
    static const struct {
        const char *what;
        struct {
            u32 dst;
            u8 dplen;
            u32 src;
            u8 splen;
            u32 prio;
        } pols[3];
        int n, want;
    } rows[] = {
        { "equal priorities: the older first",
          { { XT_IP(10, 0, 0, 0), 8, 0, 0, 5 }, { XT_IP(10, 1, 0, 0), 16, 0, 0, 5 } }, 2, 0 },
        { "a lower value wins whatever the order",
          { { XT_IP(10, 0, 0, 0), 8, 0, 0, 7 }, { XT_IP(10, 1, 0, 0), 16, 0, 0, 6 } }, 2, 1 },
        { "exact beats inexact of equal priority",
          { { XT_IP(10, 0, 0, 0), 8, 0, 0, 5 }, { XT_IP(10, 1, 2, 3), 32, XT_IP(10, 9, 0, 1), 32, 5 } }, 2, 1 },
        { "inexact of lower value beats exact",
          { { XT_IP(10, 1, 2, 3), 32, XT_IP(10, 9, 0, 1), 32, 5 }, { XT_IP(10, 0, 0, 0), 8, 0, 0, 4 } }, 2, 1 },
        { "prefix 33 is the whole address",
          { { XT_IP(10, 1, 2, 4), 33, 0, 0, 1 }, { XT_IP(10, 1, 2, 3), 40, 0, 0, 2 } }, 2, 1 },
        { "no match",
          { { XT_IP(10, 2, 0, 0), 16, 0, 0, 1 } }, 1, -1 },
    };
    for (const auto &r : rows) {
        xfrm_policy *made[3] = {};
        for (int i = 0; i < r.n; i++) {
            const auto &p = r.pols[i];
            made[i] = xt_policy(xt_sel(p.dst, p.dplen, p.src, p.splen), p.prio);
            XT_ASSERT(t, made[i]);
            XT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_IN, made[i], 0), 0);
        }
        // Policies are compared by pointer, so a different policy with an equal selector or
        // priority would still fail the row.
        xfrm_policy *got = xt_resolve(xt_flow(XT_IP(10, 1, 2, 3), XT_IP(10, 9, 0, 1)), XFRM_POLICY_IN);
        if (got != (r.want < 0 ? nullptr : made[r.want]))
            xtest_fail(t, __FILE__, __LINE__, "%s", r.what);
        // Emptied after each row, since a policy left behind could win the next row's look-up.
        xt_xfrm_clean();
    }
}

static void policy_byid_low_bits(xtest *t) {
    xfrm_policy *xp = xt_policy(xt_sel(XT_IP(10, 0, 0, 1), 32, XT_IP(10, 0, 0, 2), 32), 1);
    XT_ASSERT(t, xp);
    XT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_FWD, xp, 0), 0);
    int err = 1;
    // The index was given out for the forward direction, so its low bits do not fit the inbound
    // one and the call reports -ENOENT.
    XT_EXPECT(t, !xfrm_policy_byid(&init_net, 0, XFRM_POLICY_IN, xp->index, 0, &err));
    XT_EXPECT_EQ(t, err, -ENOENT);
    // Here the direction fits but the second argument does not. The result is again null, yet the
    // error is 0, so a caller has to test the pointer and not the error alone.
    XT_EXPECT(t, !xfrm_policy_byid(&init_net, 1, XFRM_POLICY_FWD, xp->index, 0, &err));
    XT_EXPECT_EQ(t, err, 0);
    // The delete flag takes the policy out of the database and still returns it with a reference,
    // which is put below.
    xfrm_policy *del = xfrm_policy_byid(&init_net, 0, XFRM_POLICY_FWD, xp->index, 1, &err);
    XT_EXPECT(t, del == xp);
    XT_EXPECT_EQ(t, init_net.xfrm.policy_count[XFRM_POLICY_FWD], 0u);
    if (del)
        xfrm_pol_put(del);
    XT_EXPECT(t, !xfrm_policy_byid(&init_net, 0, XFRM_POLICY_FWD, xp->index, 1, &err));
    xt_xfrm_clean();
}

// The calls field counts refused calls too, while n counts the policies recorded. Recording stops
// at the eight slots of seen.
struct walk_log {
    int calls;
    int refuse_at; // the call that refuses, once
    xfrm_policy *seen[8];
    int n;
};

static int walk_record(xfrm_policy *xp, int dir, int count, void *data) {
    walk_log *w = (walk_log *)data;
    // The count is raised before the test, so the first call is number 1 and a refuse_at of 0
    // never refuses. Clearing it lets the same policy through when the walk resumes.
    if (++w->calls == w->refuse_at) {
        w->refuse_at = 0;
        return -EMSGSIZE;
    }
    if (w->n < 8)
        w->seen[w->n++] = xp;
    return 0;
}

// A refused policy comes first in the next call; a finished walk stays
// finished; an empty database is -ENOENT.
static void policy_walk_resumes(xtest *t) {
    xfrm_policy_walker w;
    walk_log log = {};
    xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_ANY);
    XT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, walk_record, &log), -ENOENT);
    xfrm_policy_walk_done(&w);
    xfrm_policy *p[3];
    for (int i = 0; i < 3; i++) {
        p[i] = xt_policy(xt_sel(XT_IP(10, 3, 0, (u8)i), 32, XT_IP(10, 4, 0, 1), 32), 1);
        XT_ASSERT(t, p[i]);
        XT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p[i], 0), 0);
    }
    xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_MAIN);
    // The empty walk made no calls, so the count is still 0 here. Call 1 records p[2] and call 2
    // refuses p[1]; the second walk starts with p[1] again and ends with p[0].
    log.refuse_at = 2;
    XT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, walk_record, &log), -EMSGSIZE);
    XT_EXPECT_EQ(t, log.n, 1);
    XT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, walk_record, &log), 0);
    XT_EXPECT_EQ(t, log.n, 3);
    // The refused attempt is not counted: three policies took four calls and give 3.
    XT_EXPECT_EQ(t, (int)w.count, 3);
    // Newest first, each once.
    XT_EXPECT(t, log.seen[0] == p[2] && log.seen[1] == p[1] && log.seen[2] == p[0]);
    // A walker that has reached the end returns 0 and makes no further calls, unlike the -ENOENT
    // of an empty database.
    XT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, walk_record, &log), 0);
    XT_EXPECT_EQ(t, log.n, 3);
    xfrm_policy_walk_done(&w);
    xfrm_policy_walker bad;
    xfrm_policy_walk_init(&bad, 2);
    XT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &bad, walk_record, &log), -EINVAL);
    xt_xfrm_clean();
}

// Flush takes the main policies of the three directions and leaves the
// other type and the sockets' own.
static void policy_flush_spares_sockets(xtest *t) {
    // Not a real socket: a zeroed structure with just the family and namespace filled in.
    static sock sk;
    memset(&sk, 0, sizeof(sk));
    sk.addr_family = 2;
    sk.netns = &init_net;
    xfrm_policy *sp = xt_policy(xt_sel(0, 0, 0, 0), 0);
    xfrm_policy *sub = xt_policy(xt_sel(XT_IP(10, 5, 0, 0), 16, 0, 0), 0);
    XT_ASSERT(t, sp && sub);
    sub->type = XFRM_POLICY_TYPE_SUB;
    XT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_IN, sub, 0), 0);
    XT_EXPECT_EQ(t, xfrm_sk_policy_set(&sk, 1, sp), 0);
    // Socket policies are numbered three above the plain directions: direction 1 becomes 4, both
    // in the index and in the slot of policy_count.
    XT_EXPECT_EQ(t, (int)(sp->index & 7), 4);
    for (int dir = 0; dir < 3; dir++) {
        xfrm_policy *xp = xt_policy(xt_sel(XT_IP(10, 6, 0, (u8)dir), 32, 0, 24), 1);
        XT_ASSERT(t, xp);
        XT_EXPECT_EQ(t, xfrm_policy_insert(dir, xp, 0), 0);
    }
    XT_EXPECT_EQ(t, xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, nullptr), 0);
    // Points at the live counters, so the later checks through c see the values of that moment.
    const u32 *c = init_net.xfrm.policy_count;
    // The inbound 1 is the sub policy, which the flush for the main type passes over; the 1 in
    // slot 4 is the socket's own.
    XT_EXPECT(t, c[0] == 1 && c[1] == 0 && c[2] == 0 && c[4] == 1);
    flow_key fl = xt_flow(XT_IP(10, 7, 0, 1), XT_IP(10, 8, 0, 1));
    xfrm_policy *found = xfrm_sk_policy_find(&sk, 1, &fl);
    XT_EXPECT(t, found == sp);
    if (found)
        xfrm_pol_put(found);
    XT_EXPECT(t, !xfrm_sk_policy_find(&sk, 0, &fl));
    xfrm_sk_policies_free(&sk);
    XT_EXPECT_EQ(t, c[4], 0u);
    xt_xfrm_clean();
    XT_EXPECT_EQ(t, c[0], 0u);
}

// A cloned socket gets policies of its own: closing one leaves the other's.
static void policy_socket_clone(xtest *t) {
    static sock parent, child;
    memset(&parent, 0, sizeof(parent));
    parent.addr_family = 2;
    xfrm_policy *sp = xt_policy(xt_sel(0, 0, 0, 0), 0);
    XT_ASSERT(t, sp);
    XT_EXPECT_EQ(t, xfrm_sk_policy_set(&parent, 0, sp), 0);
    // The plain copy leaves both sockets pointing at the parent's policy. The clone call must
    // follow before either is freed, as it gives the child a copy of its own.
    child = parent;
    XT_EXPECT_EQ(t, xfrm_sk_policies_clone(&child), 0);
    XT_EXPECT(t, child.xfrm_policies[0] && child.xfrm_policies[0] != sp);
    XT_EXPECT(t, !child.xfrm_policies[1]);
    // Direction 0 of a socket is counted in slot 3, and the original and its copy both count.
    XT_EXPECT_EQ(t, init_net.xfrm.policy_count[3], 2u);
    xfrm_sk_policies_free(&child);
    XT_EXPECT_EQ(t, init_net.xfrm.policy_count[3], 1u);
    XT_EXPECT(t, !sp->walk.dead);
    xfrm_sk_policies_free(&parent);
    XT_EXPECT_EQ(t, init_net.xfrm.policy_count[3], 0u);
    xt_xfrm_clean();
}

// The option's lengths are checked before anything is read.
static void policy_socket_option_lengths(xtest *t) {
    static sock sk;
    static u8 buf[8];
    XT_EXPECT_EQ(t, xfrm_user_policy(&sk, 17, buf, 0), -EMSGSIZE);
    // The buffer has 8 bytes, so reading 4097 before checking the length would run past its end.
    XT_EXPECT_EQ(t, xfrm_user_policy(&sk, 17, buf, 4097), -EMSGSIZE);
    XT_EXPECT_EQ(t, xfrm_user_policy(&sk, 17, buf, -1), -EMSGSIZE);
}

// Nine exact policies outgrow eight buckets: the table doubles in the work
// item and every policy is still found, in its order.
static void policy_table_grows(xtest *t) {
    xfrm_policy *p[9];
    for (int i = 0; i < 9; i++) {
        // Priorities fall from 9 to 1, so each new policy sorts ahead of those before it.
        p[i] = xt_policy(xt_sel(XT_IP(10, 9, 0, (u8)i), 32, XT_IP(10, 10, 0, 1), 32), (u32)(9 - i));
        XT_ASSERT(t, p[i]);
        XT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_IN, p[i], 0), 0);
    }
    // The table is resized in a work item, so the work must have run before the mask is read.
    // Eight buckets have the mask 7, sixteen have 15.
    flush_scheduled_work();
    XT_EXPECT_EQ(t, init_net.xfrm.policy_bydst[XFRM_POLICY_IN].hmask, 15u);
    for (int i = 0; i < 9; i++)
        XT_EXPECT(t, xt_resolve(xt_flow(XT_IP(10, 9, 0, (u8)i), XT_IP(10, 10, 0, 1)), XFRM_POLICY_IN) == p[i]);
    xt_xfrm_clean();
}

// The hard limit counts from the add time when the policy was never used;
// the soft one is announced first.
static void policy_lifetimes(xtest *t) {
    xt_km_guard km;
    xfrm_policy *xp = xt_policy(xt_sel(XT_IP(10, 11, 0, 0), 16, 0, 0), 1);
    XT_ASSERT(t, xp);
    // The limits are set before the insertion, so they are in place when the add time they count
    // from is taken.
    xp->lft.soft_add_expires_seconds = 1;
    xp->lft.hard_use_expires_seconds = 3;
    XT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, xp, 0), 0);
    // 2.5 seconds lie between the soft limit at 1 and the hard one at 3, so one notice is due,
    // with data 0 for soft, and the policy still lives.
    msleep(2500);
    XT_EXPECT_EQ(t, km.k.policy_notifies, 1);
    XT_EXPECT_EQ(t, km.k.last_data, 0u);
    XT_EXPECT(t, !xp->walk.dead);
    // Now 4.5 seconds have passed. The use limit has run from the add time, the hard notice has
    // come with data 1, and the policy is dead.
    msleep(2000);
    XT_EXPECT_EQ(t, km.k.policy_notifies, 2);
    XT_EXPECT_EQ(t, km.k.last_data, 1u);
    XT_EXPECT_EQ(t, km.k.last_event, (u32)XFRM_MSG_POLEXPIRE);
    XT_EXPECT(t, xp->walk.dead);
    xt_xfrm_clean();
}

// The cases share the database of init_net. Those that insert policies end with xt_xfrm_clean,
// because others check exact counts and the walk case expects to start from an empty database.
XTEST_SUITE(net_xfrm_policy, XTEST_CASE(policy_replace_keeps_index), XTEST_CASE(policy_lookup_order),
            XTEST_CASE(policy_byid_low_bits), XTEST_CASE(policy_walk_resumes),
            XTEST_CASE(policy_flush_spares_sockets), XTEST_CASE(policy_socket_clone),
            XTEST_CASE(policy_socket_option_lengths), XTEST_CASE(policy_table_grows),
            XTEST_CASE(policy_lifetimes));
