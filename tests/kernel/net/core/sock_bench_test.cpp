// The cost of the socket filter's interpreter per instruction, and of a
// 64-byte frame sent to the loopback and received by a protocol handler.
//
// Floor 10 for one filter instruction (an addition of a constant): the
// code loaded (1), its table entry's address made and loaded (2), the
// indirect branch (2: the move to CTR, the branch), the constant loaded
// (1) and added (1), the next instruction's position advanced, compared
// with the end and branched on (3).
//
// Floor 399 for a 64-byte frame through the loopback:
// - the buffer allocated and freed at the socket-buffer benchmark's floor (136)
//   and its 64 bytes copied in (14: the sixteen words moved by one
//   load- and store-multiple pair 2, the length tested with the frame for
//   the 16 registers saved and restored, as the page-cache copy prices
//   them in tests/kernel/mm/pagecache_bench_test.cpp, 12);
// - the loopback's transmit: the release hook tested (2), the owner
//   cleared (1); the link type: the link header set and 14 bytes pulled
//   (6), the group bit and the broadcast compare (8), the type loaded and
//   tested against 1536 (4); the counters (6); netif_rx_ni's run of what
//   the append left pending, which in this process context, with the
//   receive softirq's thread woken by the round's first frame, finds it
//   left to that thread (13: the pending mask loaded and tested 3, the
//   count tested for interrupt context 4: the thread's record found from
//   the stack pointer, the load, the mask test, the branch; the threads'
//   mode flag loaded and tested 3, the pending mask against the woken mask
//   3);
// - the backlog: the stamp left zero, the count of time-stamp users
//   loaded and tested first (4: its address made, the load, the test, the
//   branch), interrupts off and on (4), the received total raised (3), its
//   length against the maximum (4), the buffer appended (8), the poll
//   context's scheduled test (3); the backlog's poll taking it with interrupts off and on
//   (12) and its loop (3);
// - the receive to the one handler at the device benchmark's floor (53),
//   the probe's six records (10);
// - the transmit reached through the device's operations: the table and
//   its slot loaded, the move to CTR, the branch and the return (5); the
//   backlog's poll through its slot, loaded, moved to CTR, branched to and
//   returned from 4, with its frame, as it calls on through the handler's
//   pointer, 6, once a poll, which takes up to the backlog's weight of 64
//   frames, so at least twice for a round's 100 (2 x 10 / 100 = 0); the
//   link type and the append are called directly and price nothing;
// - the allocator's own rules on rounds of 100 buffers allocated and then
//   freed in order: the area, 64 bytes and the 416-byte shared record,
//   comes from "kmalloc-512", 8 areas to an order-0 slab. A round takes
//   the 8 areas of the slot's list, 11 new slabs of 8 and 4 areas of a
//   twelfth; of its 100 frees only the last 4 fall in the slab still current,
//   the other 96 take the slow free in place of the push (96 x 22 / 100 =
//   21: each the slab's bit lock taken 6, the debug bit 2, the area made
//   the head 3, the 16-bit use count lowered 4, the frozen, empty and
//   previous-head tests 6, the unlock 4, the push not done -3; the slow
//   free is called directly);
// - and the 12 slabs a round fills go round: each leaves the slot full and
//   on no list, its first free puts it on the partial list, its last
//   empties it and, not current, it is returned at once whatever the
//   partial-list minimum; a new one is taken in its place (12 x 369 / 100
//   = 44: the partial list's add 38 and removal 39 under its checked lock;
//   the discard 29; the slow allocation 141, as the eTSEC receive
//   benchmark counts it in tests/kernel/drivers/net/gianfar_bench_test.cpp,
//   and interrupts enabled and disabled around the new slab for a
//   sleeping allocation 2; the page allocated and freed at the order-0
//   pair's floor 120; the slow paths are called directly);
// - the same rules for the buffer records, from "skbuff_head_cache": 176
//   bytes laid out in 192, 21 to an order-0 slab. A round takes the 21
//   records of the slot's list, 3 new slabs of 21 and 16 records of a
//   fourth; of its 100 frees only the last 16 fall in the slab still
//   current, the other 84 take the slow free in place of the push
//   (84 x 22 / 100 = 18: each as an area's);
// - and the 4 record slabs a round fills go round as the areas' do
//   (4 x 434 / 100 = 17: the partial list's add 38 and removal 39, the
//   discard 29, the slow allocation 206, that is the areas' 141 with 21
//   slots' free pointers in place of 8 at 5 each, interrupts enabled and
//   disabled around the new slab 2, the order-0 pair 120, the slow paths
//   called directly).
//
// As built some 729 a frame: the slow frees of records and areas run some
// 120 a frame, where the argument counts 56, the allocation and release of
// the buffer some 290 where the pair's floor is 255, the loopback's
// transmit with the link type and the backlog's append in its frame some
// 110, and the softirq's handler with the backlog's poll and the delivery
// in its frame some 95.
#include <asm/time.h>
#include <net/filter.h>
#include <net/sock.h>
#include <xumel/delay.h>

#include "../net_fixture.h"

static const int OPS = 1000;

static void filter_insn_bench(xtest *t) {
    static sock_filter prog[65];
    for (int i = 0; i < 64; i++)
        prog[i] = { 0x04, 0, 0, 1 }; // A += 1
    prog[64] = { 0x16, 0, 0, 0 };
    XT_ASSERT(t, sk_chk_filter(prog, 65) == 0);
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    XT_ASSERT(t, skb);
    skb_put(skb, 64);
    XT_EXPECT_EQ(t, sk_run_filter(skb, prog, 65), 64u);
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        sk_run_filter(skb, prog, 65);
    u64 t1 = get_tb();
    for (int i = 0; i < OPS; i++)
        sk_run_filter(skb, prog + 64, 1);
    u64 t2 = get_tb();
    kfree_skb(skb);
    xtest_bench("socket filter, per instruction", (t1 - t0) - (t2 - t1), OPS * 64, 10);
}

static void loopback_frame_bench(xtest *t) {
    net_device *lo = init_net.loopback_dev;
    XT_ASSERT(t, lo);
    handler_probe probe;
    handler_probe_init(&probe, 0x88b5, lo);
    dev_add_pack(&probe.pt);
    static u8 frame[64];
    xt_eth_frame(frame, xt_bcast, xt_bcast, 0x88b5, 64);
    auto send = [&](int n) {
        for (int i = 0; i < n; i++) {
            skbuff *skb = alloc_skb(64, GFP_KERNEL);
            if (!skb)
                return;
            memcpy(skb_put(skb, 64), frame, 64);
            lo->dev_ops->start_xmit(skb, lo);
        }
    };
    send(10);
    for (int i = 0; i < 1000 && probe.hits < 10; i++)
        msleep(1);
    int before = probe.hits;
    u64 t0 = get_tb();
    for (int round = 0; round < OPS / 100; round++) {
        send(100);
        // The backlog drains in the receive softirq's thread.
        while (probe.hits < before + (round + 1) * 100)
            schedule();
    }
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, probe.hits, before + OPS);
    dev_remove_pack(&probe.pt);
    xtest_bench("64-byte frame through the loopback to a handler", t1 - t0, OPS, 399);
}

XTEST_SUITE(net_sock_bench, XTEST_CASE(filter_insn_bench), XTEST_CASE(loopback_frame_bench));
