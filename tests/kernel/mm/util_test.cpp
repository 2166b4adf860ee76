// Small memory utilities: duplicating into general-allocator blocks,
// resizing and zero-freeing them, copying user buffers and strings in,
// reading and writing unmapped kernel memory without an oops, pinning user
// pages, and walking the node, its zones and its zone list.
#include <asm/uaccess.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/mmzone.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <tests/kernel/framework/xtest.h>

#include "mapping_check.h"
#include <mm/mm_internal.h>

static void util_duplicates(xtest *t) {
    XT_EXPECT(t, kstrdup(nullptr, GFP_KERNEL) == nullptr);
    XT_EXPECT(t, kstrndup(nullptr, 4, GFP_KERNEL) == nullptr);
    char *s = kstrdup("router", GFP_KERNEL);
    char *n = kstrndup("router", 3, GFP_KERNEL);
    const u8 bytes[] = { 1, 2, 0, 4 };
    u8 *m = (u8 *)kmemdup(bytes, sizeof(bytes), GFP_KERNEL);
    XT_ASSERT(t, s && n && m);
    XT_EXPECT_STREQ(t, s, "router");
    XT_EXPECT_STREQ(t, n, "rou");
    XT_EXPECT_EQ(t, memcmp(m, bytes, sizeof(bytes)), 0);
    kfree(s);
    kfree(n);
    kzfree(m);
    kzfree(nullptr);
    kzfree(ZERO_SIZE_PTR);
}

// A size that fits the usable size keeps the block; a larger one moves the
// contents; size 0 frees and gives the zero-size value.
static void util_krealloc(xtest *t) {
    char *b = (char *)kmalloc(20, GFP_KERNEL);
    XT_ASSERT(t, b);
    memcpy(b, "0123456789abcdefghi", 20);
    size_t usable = ksize(b);
    XT_EXPECT(t, krealloc(b, usable, GFP_KERNEL) == b);
    char *c = (char *)krealloc(b, usable + 1, GFP_KERNEL);
    XT_ASSERT(t, c);
    XT_EXPECT(t, c != b && !memcmp(c, "0123456789abcdefghi", 20));
    XT_EXPECT(t, krealloc(c, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
}

// User copies from a test address space with the user address limit.
static void util_user_copies(xtest *t) {
    const unsigned long BASE = 0x40000000;
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    unsigned long limit = current->thread.addr_limit;
    current->thread.addr_limit = USER_ADDR_LIMIT;
    XT_ASSERT(t, map_anon(BASE, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED) == (long)BASE);
    const char text[] = "interface eth0";
    XT_ASSERT(t, copy_to_user((void *)(BASE + PAGE_SIZE - sizeof(text)), text, sizeof(text)) == 0);
    const char *u = (const char *)(BASE + PAGE_SIZE - sizeof(text));

    char *d = (char *)memdup_user(u, sizeof(text));
    XT_EXPECT(t, !IS_ERR(d) && !strcmp(d, text));
    if (!IS_ERR(d))
        kfree(d);
    XT_EXPECT_EQ(t, PTR_ERR(memdup_user(u, sizeof(text) + 1)), -EFAULT); // runs off the page

    char *e = strndup_user(u, sizeof(text)); // the NUL is the last byte allowed
    XT_EXPECT(t, !IS_ERR(e) && !strcmp(e, text));
    if (!IS_ERR(e))
        kfree(e);
    XT_EXPECT_EQ(t, PTR_ERR(strndup_user(u, sizeof(text) - 1)), -EINVAL);
    XT_EXPECT_EQ(t, PTR_ERR(strndup_user((const char *)(BASE + PAGE_SIZE), 8)), -EFAULT);
    XT_EXPECT_EQ(t, PTR_ERR(strndup_user((const char *)0xc0001000, 8)), -EFAULT);

    // Pinning under the task's own semaphore.
    page *pages[2];
    XT_EXPECT_EQ(t, user_pages_pin(BASE, 2, 1, pages), 1); // the second page is not mapped
    XT_EXPECT(t, pages[0] == pfn_to_page(pte_pfn(mm_fixture_pte(mm, BASE))));
    put_page(pages[0]);
    XT_EXPECT_EQ(t, __get_user_pages_fast(BASE, 1, 0, pages), 0);
    current->thread.addr_limit = limit;
    mm_fixture_destroy(mm);
}

static void util_probe_kernel(xtest *t) {
    u32 word = 0x12345678, copy = 0;
    XT_EXPECT_EQ(t, probe_kernel_read(&copy, &word, 4), 0L);
    XT_EXPECT_EQ(t, copy, 0x12345678u);
    XT_EXPECT_EQ(t, probe_kernel_write(&word, "\0\0\0\7", 4), 0L);
    XT_EXPECT_EQ(t, word, 7u);
    void *hole = (void *)0xf8200000; // nothing is mapped there
    XT_EXPECT_EQ(t, probe_kernel_read(&copy, hole, 4), (long)-EFAULT);
    XT_EXPECT_EQ(t, probe_kernel_write(hole, &word, 4), (long)-EFAULT);
    XT_EXPECT_EQ(t, current->pagefault_disabled, 0);
}

static void util_node_and_zones(xtest *t) {
    pglist_data *node = node_data_first();
    XT_EXPECT(t, node == &contig_page_data && node_data_next(node) == nullptr);
    int n = 0;
    for (zone *z = node->node_zones; z; z = zone_next(z))
        n++;
    XT_EXPECT_EQ(t, n, MAX_NR_ZONES);
    // The zone list runs from the highest index down; asking for index 0
    // skips to the first zone of index 0.
    zone *z;
    zoneref *r = zonelist_next_zone(node->node_zonelists[0]._zonerefs, 0, nullptr, &z);
    XT_EXPECT(t, z && zone_idx(z) == 0 && r->zone == z);
    r = zonelist_next_zone(r + 1, 0, nullptr, &z);
    XT_EXPECT(t, z == nullptr && r->zone == nullptr);
    XT_EXPECT_EQ(t, page_range_test_isolated(0, 0), -EBUSY);
}

XTEST_SUITE(mm_util, XTEST_CASE(util_duplicates), XTEST_CASE(util_krealloc),
            XTEST_CASE(util_user_copies), XTEST_CASE(util_probe_kernel),
            XTEST_CASE(util_node_and_zones));
