// Connection extensions: an area started, grown in place where a
// preallocating type reserved room and moved where not (the move routines
// called, the contents kept), one extension per id, the destroy routines
// at free, and a registered id refused.
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack_acct.h>
#include <net/netfilter/nf_conntrack_extend.h>
#include <xumel/err.h>
#include <xumel/rcupdate.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/net/netfilter/nf_fixture.h>

namespace {

struct probe_ext {
    u8 bytes[40];
};
static_assert(sizeof(probe_ext) == 40);
int probe_moves, probe_destroys;
const void *probe_moved_from;

void probe_move(void *newp, void *oldp) {
    probe_moves++;
    probe_moved_from = oldp;
    // The new place already holds the old contents.
    if (memcmp(newp, "probe", 5))
        probe_moves = -100;
}
void probe_destroy(nf_conn *) { probe_destroys++; }

nf_ct_extension_type probe_type = {
    .destroy = probe_destroy,
    .move = probe_move,
    .id = NF_CT_EXT_RESERVED,
    .len = sizeof(probe_ext),
    .align = 4,
};

nf_conn *bare_conn(net_namespace *net) {
    nf_ct_tuple a = {}, b = {};
    a.src.l3num = b.src.l3num = 2;
    a.dst.protonum = b.dst.protonum = 17;
    return nf_conntrack_alloc(net, &a, &b, GFP_KERNEL);
}

// The counters first, then a 64-byte probe: the block (with NAT's room)
// must grow unless the probe preallocates too.
void ct_ext_areas(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    static const struct {
        const char *name;
        u8 flags;
        bool moves;
    } cases[] = {
        { "moved", 0, true },
        { "preallocated", NF_CT_EXT_F_PREALLOC, false },
    };
    probe_type.len = 64;
    for (const auto &c : cases) {
        probe_type.flags = c.flags;
        XT_ASSERT(t, nf_ct_extend_register(&probe_type) == 0);
        probe_moves = probe_destroys = 0;
        nf_conn *ct = bare_conn(g.net);
        XT_ASSERT(t, !IS_ERR(ct));
        auto *acct = (nf_ct_counters *)__nf_ct_ext_add(ct, NF_CT_EXT_ACCT, GFP_KERNEL);
        XT_ASSERT(t, acct);
        XT_CASE_EQ(t, c.name, acct[0].packets | acct[1].bytes, 0);
        XT_CASE_EQ(t, c.name, ((uintptr_t)acct & 7), 0);
        acct[1].packets = 77;
        XT_CASE_EQ(t, c.name, __nf_ct_ext_add(ct, NF_CT_EXT_ACCT, GFP_KERNEL) == nullptr, 1);
        nf_ct_ext *old = ct->ext;
        if (c.moves)
            XT_ASSERT(t, ksize(old) < ct->ext->len + 64u);
        auto *p = (u8 *)__nf_ct_ext_add(ct, NF_CT_EXT_RESERVED, GFP_KERNEL);
        XT_ASSERT(t, p);
        XT_CASE_EQ(t, c.name, p[0] | p[63], 0);
        XT_CASE_EQ(t, c.name, ct->ext != old, c.moves);
        XT_CASE_EQ(t, c.name, probe_moves, 0); // nothing of the probe's to move yet
        XT_CASE_EQ(t, c.name, nf_conn_acct_find(ct)[1].packets, 77ull);
        XT_CASE_EQ(t, c.name, __nf_ct_ext_find(ct, NF_CT_EXT_RESERVED) == p, 1);
        XT_CASE_EQ(t, c.name, __nf_ct_ext_find(ct, NF_CT_EXT_NAT) == nullptr, 1);
        XT_CASE_EQ(t, c.name, ct->ext->len <= ksize(ct->ext), 1);
        nf_conntrack_free(ct);
        XT_CASE_EQ(t, c.name, probe_destroys, 1);
        nf_ct_extend_unregister(&probe_type);
    }
    probe_type.len = sizeof(probe_ext);
}

// Every area has NAT's room: the helper's first, NAT's after it in place.
void ct_ext_nat_room(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    nf_conn *ct = bare_conn(g.net);
    XT_ASSERT(t, !IS_ERR(ct));
    XT_ASSERT(t, __nf_ct_ext_add(ct, NF_CT_EXT_HELPER, GFP_KERNEL));
    nf_ct_ext *old = ct->ext;
    XT_EXPECT(t, __nf_ct_ext_add(ct, NF_CT_EXT_NAT, GFP_KERNEL) != nullptr);
    XT_EXPECT(t, ct->ext == old);
    XT_EXPECT(t, __nf_ct_ext_add(ct, NF_CT_EXT_NAT, GFP_KERNEL) == nullptr);
    nf_conntrack_free(ct);
}

// A probe, NAT's record and the counters: the last moves the block, and the
// probe's move routine sees its contents at the new place.
void ct_ext_move_calls(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    probe_type.flags = 0;
    probe_type.len = 64;
    XT_ASSERT(t, nf_ct_extend_register(&probe_type) == 0);
    probe_moves = 0;
    nf_conn *ct = bare_conn(g.net);
    XT_ASSERT(t, !IS_ERR(ct));
    auto *p = (u8 *)__nf_ct_ext_add(ct, NF_CT_EXT_RESERVED, GFP_KERNEL);
    XT_ASSERT(t, p);
    memcpy(p, "probe", 5);
    XT_ASSERT(t, __nf_ct_ext_add(ct, NF_CT_EXT_NAT, GFP_KERNEL));
    nf_ct_ext *old = ct->ext;
    XT_ASSERT(t, ksize(old) < ((ct->ext->len + 7u) & ~7u) + 32u);
    XT_ASSERT(t, __nf_ct_ext_add(ct, NF_CT_EXT_ACCT, GFP_KERNEL));
    XT_EXPECT(t, ct->ext != old);
    XT_EXPECT_EQ(t, probe_moves, 1);
    XT_EXPECT(t, probe_moved_from == p);
    XT_EXPECT(t, !memcmp(__nf_ct_ext_find(ct, NF_CT_EXT_RESERVED), "probe", 5));
    nf_conntrack_free(ct);
    nf_ct_extend_unregister(&probe_type);
    probe_type.len = sizeof(probe_ext);
}

void ct_ext_register_busy(xtest *t) {
    nf_ct_extension_type second = { .id = NF_CT_EXT_ACCT, .len = 8, .align = 8 };
    XT_EXPECT_EQ(t, nf_ct_extend_register(&second), -EBUSY);
}

} // namespace

XTEST_SUITE(net_nf_conntrack_extend, XTEST_CASE(ct_ext_areas), XTEST_CASE(ct_ext_nat_room),
            XTEST_CASE(ct_ext_move_calls),
            XTEST_CASE(ct_ext_register_busy));
