// TCP's start-up: the established and bind tables as sized (chains ended
// by their index), and the limits derived from them and from the memory.
#include <net/request_sock.h>
#include <xumel/mm.h>
#include "tcp_fixture.h"

namespace {

void tcp_start_tables(xtest *t) {
    inet_hash_tables *h = &tcp_hashinfo;
    u32 entries = h->ehash_mask + 1;
    XT_ASSERT(t, h->ehash && h->bhash && h->ehash_locks);
    XT_EXPECT_EQ(t, entries & (entries - 1), 0u);
    XT_EXPECT(t, get_nulls_value(h->ehash[0].chain.first) == 0);
    XT_EXPECT(t, get_nulls_value(h->ehash[entries - 1].twchain.first) == entries - 1);
    XT_EXPECT_EQ(t, h->ehash_locks_mask, 255u);
    XT_EXPECT_EQ(t, h->bhash_size, min(entries, 65536u));
    XT_EXPECT_EQ(t, sysctl_tcp_max_orphans, (int)entries / 2);
    XT_EXPECT_EQ(t, sysctl_max_syn_backlog, max((int)entries / 256, 128));
}

unsigned long tcp_limit_of(unsigned long pages) {
    unsigned long limit = (min(pages, 65536ul) / 256) * (pages / 256) / 2;
    return clamp(limit, 128ul, 715827882ul);
}

void tcp_start_memory_limits(xtest *t) {
    // The memory counted at start-up: pages released since (the initrd's,
    // up to 256 KB) may have moved the count across a 256-page step.
    unsigned long pages = totalram_pages - totalhigh_pages;
    unsigned long limit = tcp_limit_of(pages);
    for (unsigned long p = pages; p + 64 > pages && (int)limit != sysctl_tcp_mem[1]; p--)
        limit = tcp_limit_of(p);
    XT_EXPECT_EQ(t, sysctl_tcp_mem[0], (int)(limit / 4 * 3));
    XT_EXPECT_EQ(t, sysctl_tcp_mem[1], (int)limit);
    XT_EXPECT_EQ(t, sysctl_tcp_mem[2], (int)(limit / 4 * 3 * 2));
    int share = (int)min(limit * 32, 4194304ul);
    XT_EXPECT_EQ(t, sysctl_tcp_wmem[1], 16384);
    XT_EXPECT_EQ(t, sysctl_tcp_wmem[2], max(share, 65536));
    XT_EXPECT_EQ(t, sysctl_tcp_rmem[1], 87380);
    XT_EXPECT_EQ(t, sysctl_tcp_rmem[2], max(share, 87380));
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_start, XTEST_CASE(tcp_start_tables), XTEST_CASE(tcp_start_memory_limits));
