// Each namespace's IPsec record and tunables; key managers, the family
// operations and the type and mode registries with the binding of an SA.
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <xumel/errno.h>

#include "../net_fixture.h"
#include "xfrm_fixture.h"

// Checks per-namespace IPsec state and the global registries an SA is bound from. The first suite
// creates namespaces, compares their tunables and table masks with the defaults, leaves a policy
// and an SA behind for teardown, and allocates hash tables on both sides of a page. The second
// suite registers key managers, family operations, modes and types, then runs SAs through km_query
// and xfrm_init_state. Its tests share the file's static mode and type objects, so a test that
// registers one has to unregister it before it returns.
static const char *const xfrm_tunables[] = { "xfrm_aevent_etime", "xfrm_aevent_rseqth",
                                             "xfrm_larval_drop", "xfrm_acq_expires" };

// Compares text, so each wanted value carries the newline proc prints, and want must follow the
// order of xfrm_tunables. The values are those of the namespace the caller runs in. The buffers
// are static, so two threads must not call this at once.
static void read_tunables(xtest *t, const char *const want[4]) {
    static char path[64], buf[32];
    for (int i = 0; i < 4; i++) {
        snprintf(path, sizeof(path), "sys/net/core/%s", xfrm_tunables[i]);
        proc_read_text(path, buf, sizeof(buf));
        if (strcmp(buf, want[i]))
            xtest_fail(t, __FILE__, __LINE__, "%s: %s", path, buf);
    }
}

// A new namespace starts with 8-bucket tables and the defaults; its
// tunables are its own.
static void netns_defaults(xtest *t) {
    static const char *const defaults[4] = { "10\n", "2\n", "1\n", "30\n" };
    run_in_thread([t] {
        read_tunables(t, defaults);
        netns_guard made;
        XT_ASSERT(t, made.net);
        xfrm_netns *xn = &made.net->xfrm;
        // A mask is the bucket count less one, so 8 buckets give 7.
        XT_EXPECT(t, xn->state_hmask == 7 && xn->policy_idx_hmask == 7 && xn->state_num == 0);
        for (int dir = 0; dir < XFRM_POLICY_SLOTS; dir++)
            XT_EXPECT_EQ(t, xn->policy_bydst[dir].hmask, 7u);
        in_netns(made.net, [t] {
            read_tunables(t, defaults);
            XT_EXPECT(t, proc_write_text("sys/net/core/xfrm_larval_drop", "0\n") > 0);
        });
        XT_EXPECT_EQ(t, made.net->xfrm.sysctl_larval_drop, 0);
        XT_EXPECT_EQ(t, init_net.xfrm.sysctl_larval_drop, 1);
        // Read again outside the new namespace: the 0 written there must not have replaced the 1
        // here.
        read_tunables(t, defaults);
    });
}

// A namespace that goes takes its policies and SAs along.
static void netns_teardown_flushes(xtest *t) {
    leak_checked_second_run(t, [t] {
        netns_guard made;
        XT_ASSERT(t, made.net);
        xfrm_policy *xp = xfrm_policy_alloc(made.net, GFP_KERNEL);
        XT_ASSERT(t, xp);
        xp->selector = xt_sel(XT_IP(10, 0, 0, 0), 8, 0, 0);
        xp->family = 2;
        XT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, xp, 0), 0);
        // Drops the test's own reference once the policy is inserted. Neither the policy nor the
        // SA added below is deleted here, so only the namespace's teardown can release them.
        xfrm_pol_put(xp);
        xfrm_state *x = xfrm_state_alloc(made.net);
        XT_ASSERT(t, x);
        x->id.proto = IPPROTO_ESP;
        x->id.spi = htonl(0x1234);
        x->props.family = 2;
        x->km.state = XFRM_STATE_VALID;
        XT_EXPECT_EQ(t, xfrm_state_add(x), 0);
    });
}

// Tables past a page come as whole pages of the order of their size.
static void netns_hash_table_sizes(xtest *t) {
    static const size_t sizes[] = { 64, 4096, 8192, 16384 };
    for (size_t sz : sizes) {
        hlist_head *h = xfrm_hash_table_alloc(sz);
        XT_ASSERT(t, h);
        if (sz > PAGE_SIZE)
            XT_EXPECT_EQ(t, (unsigned long)h & (PAGE_SIZE - 1), 0ul);
        // Looks at the last bucket, h[2047] for 16384 bytes of 8-byte heads, to show that the
        // table is cleared to its end.
        XT_EXPECT(t, hlist_empty(&h[sz / sizeof(*h) - 1]));
        xfrm_hash_table_free(h, sz);
    }
}

XTEST_SUITE(net_xfrm_netns, XTEST_CASE(netns_defaults), XTEST_CASE(netns_teardown_flushes),
            XTEST_CASE(netns_hash_table_sizes));

static int second_acquires;
// Accepts only the outbound direction, so a result of 0 from km_query also shows which direction
// it passed.
static int second_acquire(xfrm_state *, xfrm_policy_template *, xfrm_policy *, int dir) {
    second_acquires++;
    return dir == XFRM_POLICY_OUT ? 0 : -EINVAL;
}

// With no manager nobody takes an acquire; one of two taking it is enough,
// and both are asked.
static void km_query_managers(xtest *t) {
    xfrm_policy_template tmpl = {};
    xfrm_policy *pol = xt_policy(xt_sel(XT_IP(10, 0, 0, 0), 8, 0, 0), 1);
    xfrm_state *x = xt_sa(XT_IP(10, 0, 0, 1), 0, 0, IPPROTO_ESP);
    XT_ASSERT(t, pol && x);
    // The netlink manager has no listener to take it up.
    XT_EXPECT_EQ(t, km_query(x, &tmpl, pol), -EINVAL);
    {
        // This manager refuses, so the 0 expected below can come only from the second one.
        xt_km_guard first(-EINVAL);
        xfrm_key_manager second = {};
        second.id = "second";
        second.acquire = second_acquire;
        xfrm_register_km(&second);
        XT_EXPECT_EQ(t, km_query(x, &tmpl, pol), 0);
        XT_EXPECT_EQ(t, first.k.acquires, 1);
        XT_EXPECT_EQ(t, second_acquires, 1);
        // The manager lives on this stack frame and must leave the list before the block ends.
        xfrm_unregister_km(&second);
        XT_EXPECT_EQ(t, km_query(x, &tmpl, pol), -EINVAL);
    }
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    xt_xfrm_clean();
}

// Registering a mode writes the family's operations into its afinfo, so these objects are not
// const and each family needs its own.
static xfrm_mode_ops xt_tunnel4 = { .encap = 1, .flags = XFRM_MODE_FLAG_TUNNEL };
static xfrm_mode_ops xt_tunnel6 = { .encap = 1, .flags = XFRM_MODE_FLAG_TUNNEL };
static xfrm_mode_ops xt_transport4 = { .encap = 0 };
static xfrm_mode_ops xt_transport6 = { .encap = 0 };
// The header length is a mark: km_init_state reads the 16 back to see that this ran.
static int xt_type_init(xfrm_state *x) {
    x->props.header_len = 16;
    return 0;
}
static const xfrm_type_ops xt_esp = { .description = "xtest ESP", .proto = IPPROTO_ESP, .init_state = xt_type_init };

static void km_registries(xtest *t) {
    xt_esp4_out esp;
    xfrm_mode_ops bad = { .encap = 5 };
    XT_EXPECT_EQ(t, xfrm_register_mode(&bad, 2), -EINVAL);
    XT_EXPECT_EQ(t, xfrm_register_mode(&xt_tunnel4, 3), -EAFNOSUPPORT);
    XT_EXPECT_EQ(t, xfrm_state_register_afinfo(nullptr), -EINVAL);
    xt_family_guard fam;
    XT_ASSERT(t, !fam.err);
    XT_EXPECT_EQ(t, xfrm_state_register_afinfo(&fam.ops), -ENOBUFS);
    xfrm_state_family_ops far = {};
    far.family = 37;
    XT_EXPECT_EQ(t, xfrm_state_register_afinfo(&far), -EAFNOSUPPORT);
    XT_EXPECT_EQ(t, xfrm_register_mode(&xt_tunnel4, 2), 0);
    XT_EXPECT(t, xt_tunnel4.afinfo == &fam.ops);
    // A slot is chosen by encap and family, so under family 2 this object collides with
    // xt_tunnel4.
    XT_EXPECT_EQ(t, xfrm_register_mode(&xt_tunnel6, 2), -EEXIST);
    // Unregistering matches the object and not just its slot; xt_tunnel4 stays and is removed
    // successfully below.
    XT_EXPECT_EQ(t, xfrm_unregister_mode(&xt_tunnel6, 2), -ENOENT);
    XT_EXPECT_EQ(t, xfrm_register_type(&xt_esp, 2), 0);
    XT_EXPECT_EQ(t, xfrm_register_type(&xt_esp, 2), -EEXIST);
    XT_EXPECT_EQ(t, xfrm_unregister_type(&xt_esp, 2), 0);
    XT_EXPECT_EQ(t, xfrm_unregister_type(&xt_esp, 2), -ENOENT);
    XT_EXPECT_EQ(t, xfrm_unregister_mode(&xt_tunnel4, 2), 0);
    XT_EXPECT(t, !xfrm_mode_find(5, 2));
}

// Binding an SA: a type no module provides is asked for once; a selector
// of family 0 takes the tunnel modes of both families.
static void km_init_state(xtest *t) {
    xt_esp4_out esp;
    xt_family_guard fam4(2), fam6(10);
    XT_ASSERT(t, !fam4.err && !fam6.err);
    XT_EXPECT_EQ(t, xfrm_register_mode(&xt_tunnel4, 2), 0);
    XT_EXPECT_EQ(t, xfrm_register_mode(&xt_tunnel6, 10), 0);
    XT_EXPECT_EQ(t, xfrm_register_mode(&xt_transport4, 2), 0);
    XT_EXPECT_EQ(t, xfrm_register_mode(&xt_transport6, 10), 0);

    xfrm_state *x = xt_sa(XT_IP(10, 0, 0, 1), 0, 1, IPPROTO_ESP);
    XT_ASSERT(t, x);
    x->km.state = XFRM_STATE_VOID;
    // The loader's one request shows on the console (the entry counts it).
    XT_EXPECT_EQ(t, xfrm_init_state(x), -EPROTONOSUPPORT);
    // Both inner modes are set although the call failed, so they are resolved before the type is
    // looked up.
    XT_EXPECT(t, x->inner_mode == &xt_tunnel4 && x->inner_mode_iaf == &xt_tunnel6);

    XT_EXPECT_EQ(t, xfrm_register_type(&xt_esp, 2), 0);
    xfrm_state *y = xt_sa(XT_IP(10, 0, 0, 1), 0, 2, IPPROTO_ESP);
    XT_ASSERT(t, y);
    y->km.state = XFRM_STATE_VOID;
    XT_EXPECT_EQ(t, xfrm_init_state(y), 0);
    XT_EXPECT(t, y->km.state == XFRM_STATE_VALID && y->outer_mode == &xt_tunnel4 && y->type == &xt_esp);
    XT_EXPECT_EQ(t, y->props.header_len, 16);
    // A transport inner mode for another family is refused.
    xfrm_state *z = xt_sa(XT_IP(10, 0, 0, 1), 0, 3, IPPROTO_ESP, 0, 0);
    XT_ASSERT(t, z);
    // The type and the transport modes of both families are registered by now, which leaves the
    // mismatch between selector family 10 and the SA's family 2 as the reason for the refusal.
    z->sel.family = 10;
    XT_EXPECT_EQ(t, xfrm_init_state(z), -EPROTONOSUPPORT);
    xfrm_state *made[] = { x, y, z };
    for (xfrm_state *s : made) {
        s->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(s);
    }
    // The last put can leave the freeing of an SA to a work item, which may still use its type and
    // modes. It has to finish before they are unregistered.
    flush_scheduled_work();
    xfrm_unregister_type(&xt_esp, 2);
    // The modes go while fam4 and fam6 are still in scope, since a mode is looked up through its
    // family's operations.
    xfrm_unregister_mode(&xt_transport4, 2);
    xfrm_unregister_mode(&xt_transport6, 10);
    xfrm_unregister_mode(&xt_tunnel6, 10);
    xfrm_unregister_mode(&xt_tunnel4, 2);
}

XTEST_SUITE(net_xfrm_km, XTEST_CASE(km_query_managers), XTEST_CASE(km_registries),
            XTEST_CASE(km_init_state));
