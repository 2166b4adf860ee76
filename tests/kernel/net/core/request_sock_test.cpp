// SYN tables: sizes from the backlog and the limit, the allocator by size,
// teardown of pending requests.
#include <net/request_sock.h>
#include <xumel/slab.h>
#include <xumel/vmalloc.h>
#include <tests/kernel/framework/xtest.h>

// Builds SYN tables for a range of backlogs and checks their size, zeroing and allocator, then
// links requests into a table by hand and tears it down. The queue owns the table through
// listen_opt, which has to be null again after either way of freeing it. The teardown case counts
// destructor calls to show that each linked request was released once.
static void reqsk_table_sizes(xtest *t) {
    // The backlog is cut to the limit, one is added and the result is rounded up to a power of
    // two, with 16 as the least. So 511 gives 512, 512 gives 1024, and 1000 under a limit of 256
    // gives 257 and then 512.
    static const struct {
        int limit;
        unsigned backlog;
        u32 entries;
        u8 size_log;
    } cases[] = {
        {1024, 0, 16, 4},     {1024, 5, 16, 4},     {1024, 16, 32, 5},
        {1024, 511, 512, 9},  {1024, 512, 1024, 10}, {1024, 1000, 1024, 10},
        {2048, 1024, 2048, 11}, {256, 1000, 512, 9}, // cut to the limit
    };
    // The limit is global, so it is put back after the loop.
    int saved = sysctl_max_syn_backlog;
    for (auto &c : cases) {
        sysctl_max_syn_backlog = c.limit;
        request_sock_queue q = {};
        XT_EXPECT_EQ(t, reqsk_queue_syn_table_alloc(&q, c.backlog), 0);
        XT_ASSERT(t, q.listen_opt);
        XT_EXPECT_EQ(t, q.listen_opt->nr_table_entries, c.entries);
        XT_EXPECT_EQ(t, q.listen_opt->size_log, c.size_log);
        XT_EXPECT_EQ(t, q.listen_opt->qlen, 0);
        bool virt = addr_in_vmalloc_range((unsigned long)q.listen_opt);
        // A table larger than 4096 bytes comes from vmalloc: 512 entries take 24 + 2048 = 2072
        // bytes and stay in the slab, 1024 take 4120 and do not.
        XT_EXPECT_EQ(t, virt, 24 + 4 * c.entries > 4096);
        if (!virt)
            XT_EXPECT_EQ(t, ksize(q.listen_opt) >= 24 + 4 * c.entries, true);
        bool zero = true;
        for (u32 i = 0; i < c.entries; i++)
            zero &= !q.listen_opt->syn_table[i];
        XT_EXPECT(t, zero);
        reqsk_queue_syn_table_free(&q);
        XT_EXPECT(t, !q.listen_opt);
    }
    sysctl_max_syn_backlog = saved;
}

static int destroyed;
static void xt_req_destructor(request_sock *) { destroyed++; }

static void reqsk_teardown_frees_requests(xtest *t) {
    request_sock_handlers ops = {};
    ops.obj_size = sizeof(request_sock);
    ops.slab = kmem_cache_create("xt_request_sock", sizeof(request_sock), 0, 0, nullptr);
    ops.destructor = xt_req_destructor;
    XT_ASSERT(t, ops.slab);
    request_sock_queue q = {};
    XT_ASSERT(t, reqsk_queue_syn_table_alloc(&q, 600) == 0);
    listen_sock *lopt = q.listen_opt;
    // Three in one chain, one in the last.
    u32 slots[] = {3, 3, 3, lopt->nr_table_entries - 1};
    for (u32 s : slots) {
        request_sock *req = (request_sock *)kmem_cache_alloc(ops.slab, GFP_KERNEL);
        XT_ASSERT(t, req);
        req->rsk_ops = &ops;
        // Each request goes to the front of its chain, and qlen is raised with it so that the
        // count agrees with what is linked.
        req->dl_next = lopt->syn_table[s];
        lopt->syn_table[s] = req;
        lopt->qlen++;
    }
    destroyed = 0;
    reqsk_queue_teardown(&q);
    XT_EXPECT_EQ(t, destroyed, 4);
    XT_EXPECT(t, !q.listen_opt);
    reqsk_queue_teardown(&q); // nothing left: nothing done
    XT_EXPECT_EQ(t, destroyed, 4);
    // The cache goes last, after the teardown has given the requests back to it.
    kmem_cache_destroy(ops.slab);
}

XTEST_SUITE(net_request_sock, XTEST_CASE(reqsk_table_sizes), XTEST_CASE(reqsk_teardown_frees_requests));
