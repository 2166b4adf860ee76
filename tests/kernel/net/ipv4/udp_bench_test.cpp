// The cost of one 64-byte UDP datagram sent on a connected socket whose
// route is cached, from the socket layer's send to the route's output (a
// capturing device that frees the packet). The hook points are empty
// (xt_ipv4_hooks_aside): tracking's cost is its own benchmark's.
//
// Floor 652, counted from what the send must do:
// - the socket layer to the family's send and on to UDP's (the file's
//   socket, the message's vector, the bound-port test, two indirect calls)
//   (16), and what sock_sendmsg and a kernel caller's send add to it (45:
//   the address limit raised and put back 3, the synchronous request
//   record with its wait entry 40, as the cached read's floor prices it in
//   tests/kernel/fs/rw_bench_test.cpp, and the result tested for the queued
//   code 2);
// - the length, out-of-band and cork tests, no pending frames (8);
// - connected: the state tested, the peer's address and port loaded (6);
// - no control messages, the socket's options tested (4);
// - the transmit time-stamping flags taken from the socket's flag word
//   (4: the word loaded, its two bits made into the flags' byte 2, the
//   byte stored) and written into the frame's shared area (2);
// - the source-route, local-route, don't-route and multicast tests, the
//   TOS masked (10);
// - the cached route (20: loaded under its read lock 8, its retired mark
//   tested 2, a reference taken 5, the lock let go 5);
// - the route's broadcast flag and the probe flag tested, its source and
//   destination read (8);
// - the socket lock taken and let go (2 x 55 = 110: each a checked spin
//   lock pair with bottom halves off, 50: the pair 38 as the transmit
//   floor of net/core/dev_bench_test.cpp argues it, whose take tests the
//   magic by its halves, owner and processor, takes the word, records
//   owner and processor and raises the held count, and whose release tests
//   the magic, the word held, owner and processor, sets them back and
//   lowers the held count, and softirqs off and on 12, the enable testing
//   the pending mask; and the owner mark or the backlog test 5);
// - pending tested under the lock (2): a datagram sent at once needs no
//   flow key, pending mark or pending length in the cork;
// - the frame (40: the path's MTU read under the path-MTU mode and the
//   length compared with it 6, the device's reserve and the fragment sizes
//   12, the send-buffer charge 10, reserve, put and the two header marks
//   12), neither recorded in the cork nor queued;
// - its buffer allocated and freed, priced at the socket-buffer floor of a
//   64-byte buffer (136);
// - 64 bytes copied from the vector while summed (58: 16 words loaded,
//   stored and added with carry 48, the vector walk 10);
// - the UDP header (36: its four fields 8, the sums of its 8 bytes and the
//   frame's 10, the pseudo-header and the fold 16, the 0 test 2);
// - the IPv4 header (50: version and length, TOS, DF from the path-MTU
//   mode, the identification from the socket, TTL from the route,
//   protocol and addresses 30, its checksum over five words 14, the
//   priority and mark 4, the route handed to the packet 2);
// - the local output (11: the total length 4, the local-out hook list
//   tested 3, the route's output loaded, moved to CTR, branched to and
//   returned from 4);
// - "OutRequests", "OutOctets" and "OutDatagrams" raised in the process
//   block (12);
// - the route's reference and the options given back (8);
// - the frames of the family's send and of UDP's, each reached through a
//   pointer and calling on through one, the protocol's send and the
//   route's output (2 x 6 = 12); ip_append_user_data, sock_alloc_send_skb,
//   alloc_skb, udp_send_pending, ip_pending_push, ip_local_out, the lock
//   and the unlock are called directly and price nothing;
// - the packet freed at the output, its buffer's release in the item
//   above (42: the route's reference 6, the output's frame, as it calls
//   on through the buffer's release hook, 6; the free is called directly;
//   the release
//   hook, which makes the default write-space callback's tests first and,
//   with nobody waiting and no asynchronous owner, nothing to wake
//   whatever the room, gives the send-buffer charge back in one step 30:
//   the hook tested and called 4, the write-queue flag tested 3, the
//   callback's pointer tested 4, the wait queue tested for none and for no
//   waiters 6, the asynchronous flag 3 and the callback lock's magic 4,
//   its read side on one processor being only that check; the charge
//   lowered in a reservation loop and tested for 0 6);
// - the benchmark's loop around the send (12: the vector's two words and
//   the message header's seven stored 9, the count lowered, tested and
//   branched on 3; kernel_sendmsg is called directly).
#include <asm/time.h>
#include <xumel/sched.h>
#include "udp_fixture.h"

namespace {

const int OPS = 1000;
const int RUN = 100;

int bench_sent;
int bench_out(skbuff *skb) {
    bench_sent++;
    kfree_skb(skb);
    return 0;
}

void udp_send_bench(xtest *t) {
    xt_ipv4_hooks_aside aside;
    xt_ip_dev d(140);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_UNICAST, dst_discard, bench_out, 1500);
    XT_ASSERT(t, rt);
    {
        xt_udp_sock s(IPPROTO_UDP, 7000);
        XT_ASSERT(t, s.sock);
        s.route_to(rt, 7);
        static u8 payload[64];
        // Warm the caches and the allocator.
        for (int i = 0; i < 16; i++)
            s.send(payload, sizeof(payload));
        // Timed in runs with the processor given up between them: a tick
        // in the loop hands its softirqs to their threads, which would
        // otherwise wait to the loop's end while every bottom-half enable
        // of the sends found them pending.
        bench_sent = 0;
        u64 ticks = 0;
        for (int run = 0; run < OPS / RUN; run++) {
            cond_resched();
            u64 t0 = get_tb();
            for (int i = 0; i < RUN; i++)
                s.send(payload, sizeof(payload));
            ticks += get_tb() - t0;
        }
        XT_EXPECT_EQ(t, bench_sent, OPS);
        xtest_bench("64-byte UDP datagram sent on a connected socket with a cached route", ticks, OPS,
                    652);
    }
    xt_ip_route_put(rt);
}

} // namespace

XTEST_SUITE(net_ipv4_udp_bench, XTEST_CASE(udp_send_bench));
