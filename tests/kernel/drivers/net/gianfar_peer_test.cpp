// Two boards joined by a datagram back end, each running this suite: they
// find each other, swap 1000 frames of 60 to 1514 bytes, then 100 of 9000
// bytes at the largest MTU the port takes, every frame checked byte by
// byte. The eTSEC's time-stamping timer puts a control block and 8 bytes
// of padding in front of each received frame, so its largest MTU is 9570
// (9600-byte frames), which still needs the 9728-byte buffers. A window of frames
// in flight, opened by the peer's acknowledgements, keeps the host's
// datagram buffers from overflowing.
#include <drivers/net/gianfar_internal.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <xumel/delay.h>
#include <tests/kernel/framework/xtest.h>

enum : u16 { PEER_DATA = 0x88b5, PEER_ACK = 0x88b6, PEER_HELLO = 0x88b7 };

struct peer_phase {
    int count;  // frames each side sends
    int window; // frames in flight
    u32 (*size)(int seq);
};

static u32 phase1_size(int seq) { return 60 + (u32)seq * (1514 - 60) / 999; }
static u32 phase2_size(int seq) { return 9000; }

static const peer_phase phases[] = { { 1000, 48, phase1_size }, { 100, 6, phase2_size } };

static struct {
    int phase;
    atomic_t got;        // data frames of this phase received intact
    atomic_t bad;        // wrong size or content
    atomic_t dup;        // seen again, sent again
    atomic_t peer_acked; // the peer's count of ours
    atomic_t peer_phase; // the highest phase the peer said hello for
    atomic_t peer_heard; // the peer's hello said it heard ours
    u8 seen[1000];
} peer;

static u8 peer_byte(int phase, int seq, u32 i) { return (u8)(seq * 7 + i + phase); }

static int xt_peer_rx(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig) {
    const u8 *h = skb->data - ETH_HLEN, *d = skb->data;
    u16 type = (h[12] << 8) | h[13];
    if (type == PEER_HELLO && skb->len >= 2) {
        if (d[0] >= atomic_read(&peer.peer_phase))
            atomic_set(&peer.peer_phase, d[0]);
        if (d[0] == peer.phase && d[1])
            atomic_set(&peer.peer_heard, 1);
    } else if (type == PEER_ACK && skb->len >= 3 && d[0] == peer.phase) {
        int n = (d[1] << 8) | d[2];
        if (n > atomic_read(&peer.peer_acked))
            atomic_set(&peer.peer_acked, n);
        atomic_set(&peer.peer_heard, 1);
    } else if (type == PEER_DATA && skb->len >= 3 && d[0] == peer.phase) {
        const peer_phase &ph = phases[peer.phase];
        int seq = (d[1] << 8) | d[2];
        bool ok = seq < ph.count && skb->len + ETH_HLEN == ph.size(seq);
        for (u32 i = 3; ok && i < skb->len; i++)
            ok = d[i] == peer_byte(peer.phase, seq, i);
        if (!ok)
            atomic_inc(&peer.bad);
        else if (peer.seen[seq])
            atomic_inc(&peer.dup);
        else {
            peer.seen[seq] = 1;
            atomic_inc(&peer.got);
        }
        atomic_set(&peer.peer_heard, 1);
    }
    kfree_skb(skb);
    return 0;
}

static packet_handler xt_peer_handler = { .type = htons(ETH_P_ALL), .rx_fn = xt_peer_rx };

static const u8 broadcast[ETH_ALEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

static void peer_send(net_device *dev, u16 type, u32 len, int seq) {
    skbuff *skb = netdev_alloc_skb(dev, len + 32);
    if (!skb)
        return;
    skb_reserve(skb, 16);
    u8 *p = skb_put(skb, len);
    memcpy(p, broadcast, ETH_ALEN);
    memcpy(p + 6, dev->hw_addr, ETH_ALEN);
    p[12] = type >> 8;
    p[13] = type & 0xff;
    u8 *d = p + ETH_HLEN;
    d[0] = peer.phase;
    if (type == PEER_DATA) {
        d[1] = seq >> 8;
        d[2] = seq & 0xff;
        for (u32 i = 3; i < len - ETH_HLEN; i++)
            d[i] = peer_byte(peer.phase, seq, i);
    } else if (type == PEER_ACK) {
        d[1] = seq >> 8;
        d[2] = seq & 0xff;
    } else {
        d[1] = seq; // heard
    }
    skb->dev = dev;
    skb->protocol = htons(type);
    dev_queue_xmit(skb);
}

// One phase: hellos until each side heard the other, then the frames in a
// window opened by the peer's acknowledgements; a window that stays shut
// for a while is sent again from the first frame not acknowledged (the
// receiver drops what it has already). Bounded by ms.
static bool peer_run_phase(xtest *t, net_device *dev, int phase, int ms) {
    const peer_phase &ph = phases[phase];
    peer.phase = phase;
    memset(peer.seen, 0, sizeof(peer.seen));
    atomic_set(&peer.got, 0);
    atomic_set(&peer.peer_acked, 0);
    atomic_set(&peer.peer_heard, 0);
    int sent = 0, acked_sent = 0, hellos_after = 0, last_acked = 0;
    unsigned long end = jiffies + msecs_to_jiffies(ms), progress = jiffies;
    while (time_before(jiffies, end)) {
        bool heard = atomic_read(&peer.peer_phase) >= phase;
        if (!atomic_read(&peer.peer_heard) || hellos_after < 5) {
            peer_send(dev, PEER_HELLO, 60, heard);
            if (!atomic_read(&peer.peer_heard)) {
                msleep(10);
                continue;
            }
            hellos_after++;
        }
        int acked = atomic_read(&peer.peer_acked);
        if (acked != last_acked) {
            last_acked = acked;
            progress = jiffies;
        } else if (sent > acked && time_after(jiffies, progress + msecs_to_jiffies(300))) {
            sent = acked;
            progress = jiffies;
        }
        bool busy = false;
        while (sent < ph.count && sent - acked < ph.window) {
            peer_send(dev, PEER_DATA, ph.size(sent), sent);
            sent++;
            busy = true;
        }
        int got = atomic_read(&peer.got);
        if (got >= acked_sent + ph.window / 4 || (got == ph.count && acked_sent < got) ||
            (got && !busy && time_after(jiffies, progress + msecs_to_jiffies(50)))) {
            peer_send(dev, PEER_ACK, 60, got);
            acked_sent = got;
        }
        if (got == ph.count && acked == ph.count) {
            // Tell the peer once more, in case the last acknowledgement was lost.
            for (int i = 0; i < 3; i++) {
                peer_send(dev, PEER_ACK, 60, got);
                msleep(5);
            }
            return true;
        }
        msleep(2);
    }
    xtest_fail(t, __FILE__, __LINE__, "phase %d: sent %d, the peer acknowledged %d, got %d of %d", phase, sent,
               atomic_read(&peer.peer_acked), atomic_read(&peer.got), ph.count);
    return false;
}

static bool peer_carrier(net_device *dev) {
    for (int i = 0; i < 400 && !(netif_carrier_ok(dev) && dev->operstate == IF_OPER_UP); i++)
        msleep(10);
    return netif_carrier_ok(dev);
}

static void peer_swap_frames(xtest *t) {
    net_device *dev = dev_get_by_name(&init_net, "eth0");
    XT_ASSERT(t, dev);
    dev_add_pack(&xt_peer_handler);
    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    XT_ASSERT(t, err == 0);
    XT_EXPECT(t, peer_carrier(dev));
    gfar_port *p = gfar_priv(dev);
    if (peer_run_phase(t, dev, 0, 60000)) {
        rtnl_lock();
        XT_EXPECT_EQ(t, dev_set_mtu(dev, 9571), -EINVAL);
        XT_EXPECT_EQ(t, dev_set_mtu(dev, 9570), 0);
        rtnl_unlock();
        XT_EXPECT_EQ(t, p->rx_buf_len, 9728u);
        // The rebuild restarts the PHY: frames wait for the link.
        XT_EXPECT(t, peer_carrier(dev));
        peer_run_phase(t, dev, 1, 60000);
    }
    XT_EXPECT_EQ(t, atomic_read(&peer.bad), 0);
    printk(KERN_INFO "xtest-peer: done, bad %d, dup %d, short %llu, large %llu\n", atomic_read(&peer.bad),
           atomic_read(&peer.dup), (unsigned long long)p->extra_stats[GFAR_RX_SHORT],
           (unsigned long long)p->extra_stats[GFAR_RX_LARGE]);
    // Stay a little, so the peer's last acknowledgements find an open port.
    msleep(300);
    dev_remove_pack(&xt_peer_handler);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);
}

XTEST_SUITE(drivers_net_gianfar_peer, XTEST_CASE(peer_swap_frames));
