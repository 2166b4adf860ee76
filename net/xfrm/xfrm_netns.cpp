// Each namespace's IPsec record: set-up and teardown of its databases and
// tunables, the hash-table allocator they share, and the start-up the
// IPv4 route cache runs.
#include "xfrm_internal.h"
#include <net/net_sysctl.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/init.h>
#include <xumel/mm.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// Builds and tears down each namespace's SA database, policy database and sysctls, and supplies
// their hash tables. xfrm_core_init registers the setup and teardown pair, which then runs for
// each namespace. Setup goes databases first and sysctls last, undoing finished steps on failure,
// and teardown runs in reverse. Tables up to a page come from the slab and larger ones from whole
// pages, so a table must be freed with the size it was allocated with.
static unsigned xfrm_hash_order(size_t bytes) {
    unsigned order = 0;
    // Finds the smallest order that fits: with 4096-byte pages, 20000 bytes need order 3, which is
    // 32768.
    while ((PAGE_SIZE << order) < bytes)
        order++;
    return order;
}

extern "C" hlist_head *xfrm_hash_table_alloc(size_t bytes) {
    if (bytes <= PAGE_SIZE)
        return (hlist_head *)kzalloc(bytes, GFP_KERNEL);
    // A large request fails quietly and without retrying hard, so callers must expect null. Both
    // branches return zeroed memory, that is, empty chains.
    return (hlist_head *)__get_free_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY,
                                          xfrm_hash_order(bytes));
}
EXPORT_KSYM(xfrm_hash_table_alloc);

extern "C" void xfrm_hash_table_free(hlist_head *table, size_t bytes) {
    if (!table)
        return;
    if (bytes <= PAGE_SIZE)
        kfree(table);
    else
        free_pages((unsigned long)table, xfrm_hash_order(bytes));
}
EXPORT_KSYM(xfrm_hash_table_free);

#define XFRM_SYSCTL(id, name_, type_)                                                        \
    { .binary_id = (id), .name = (name_), .data = nullptr, .max_length = sizeof(type_), .mode = 0644, \
      .text_handler = proc_dointvec }

static const sysctl_table xfrm_sysctl_template[] = {
    XFRM_SYSCTL(20, "xfrm_aevent_etime", u32),
    XFRM_SYSCTL(21, "xfrm_aevent_rseqth", u32),
    XFRM_SYSCTL(0, "xfrm_larval_drop", int),
    XFRM_SYSCTL(0, "xfrm_acq_expires", u32),
    {},
};

static const sysctl_path xfrm_sysctl_path[] = { { "net", 3 }, { "core", 1 }, {} };

static int xfrm_sysctl_setup(net_namespace *net) {
    xfrm_netns *x = &net->xfrm;
    x->sysctl_aevent_etime = 10;
    x->sysctl_aevent_rseqth = 2;
    x->sysctl_larval_drop = 1;
    x->sysctl_acq_expires = 30;
    // Each namespace needs its own copy, since the data pointers lead into its own record. The
    // indexes below must follow the order of the template.
    sysctl_table *tbl = (sysctl_table *)kmemdup(xfrm_sysctl_template, sizeof(xfrm_sysctl_template),
                                                GFP_KERNEL);
    if (!tbl)
        return -ENOMEM;
    tbl[0].data = &x->sysctl_aevent_etime;
    tbl[1].data = &x->sysctl_aevent_rseqth;
    tbl[2].data = &x->sysctl_larval_drop;
    tbl[3].data = &x->sysctl_acq_expires;
    x->sysctl_hdr = register_net_sysctl_table(net, xfrm_sysctl_path, tbl);
    if (!x->sysctl_hdr) {
        kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

static void xfrm_sysctl_teardown(net_namespace *net) {
    // The table is fetched before unregistering, which gives up the header that points to it, and
    // freed only once the sysctl entries are gone.
    sysctl_table *tbl = net->xfrm.sysctl_hdr->caller_table;
    unregister_net_sysctl_table(net->xfrm.sysctl_hdr);
    kfree(tbl);
}

// A failure leaves nothing behind, so teardown is only for a namespace whose setup succeeded.
extern "C" int xfrm_netns_setup(net_namespace *net) {
    int err = xfrm_sad_setup(net);
    if (err)
        return err;
    err = xfrm_spd_setup(net);
    if (err) {
        xfrm_sad_teardown(net);
        return err;
    }
    err = xfrm_sysctl_setup(net);
    if (err) {
        xfrm_spd_teardown(net);
        xfrm_sad_teardown(net);
    }
    return err;
}
EXPORT_KSYM(xfrm_netns_setup);

extern "C" void xfrm_netns_teardown(net_namespace *net) {
    xfrm_sysctl_teardown(net);
    xfrm_spd_teardown(net);
    xfrm_sad_teardown(net);
}
EXPORT_KSYM(xfrm_netns_teardown);

static pernet_ops xfrm_net_ops = {
    .init = xfrm_netns_setup,
    .exit = xfrm_netns_teardown,
};

extern "C" void __init xfrm_core_init(void) {
    register_pernet_subsys(&xfrm_net_ops);
}
