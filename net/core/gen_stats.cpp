// Statistics dumps: a counter set as netlink attributes, nested in a
// statistics container and, for old readers, as flat legacy attributes,
// all under the counters' lock.
#include <net/gen_stats.h>
#include <net/skbuff.h>
#include <xumel/export.h>
#include <xumel/netlink.h>
#include <xumel/string.h>

// On failure the lock goes, and the caller cancels its message.
static int gnet_stats_copy(stats_dump *d, int type, const void *buf, int size) NO_THREAD_SAFETY_ANALYSIS {
    // A failed nla_put gives up the lock here, so the caller must not go on to another copy or to
    // gnet_stats_finish_copy.
    if (nla_put(d->skb, type, size, buf)) {
        spin_unlock_bh(d->lock);
        return -1;
    }
    return 0;
}

// Returns with the counters' lock held, unless it fails.
extern "C" int gnet_stats_start_copy_compat(skbuff *skb, int type, int tc_stats_type, int xstats_type,
                                            spinlock_t *lock, stats_dump *d) NO_THREAD_SAFETY_ANALYSIS {
    // Clearing leaves tail null until a container is begun, and leaves at zero the legacy fields
    // that no copy function fills.
    memset(d, 0, sizeof(*d));
    spin_lock_bh(lock);
    d->lock = lock;
    d->skb = skb;
    d->compat_tc_stats = tc_stats_type;
    d->compat_xstats = xstats_type;
    if (!type)
        return 0;
    // Remembers where the container starts: the empty attribute put next becomes its header, with
    // the length still to be set.
    d->tail = (nlattr *)skb->tail;
    return gnet_stats_copy(d, type, nullptr, 0);
}
EXPORT_KSYM(gnet_stats_start_copy_compat);

extern "C" int gnet_stats_start_copy(skbuff *skb, int type, spinlock_t *lock, stats_dump *d) {
    return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}
EXPORT_KSYM(gnet_stats_start_copy);

extern "C" int gnet_stats_copy_basic(stats_dump *d, const qdisc_byte_counts *b) {
    if (d->compat_tc_stats) {
        // The legacy record is only gathered here; gnet_stats_finish_copy sends it whole.
        d->legacy.bytes = b->bytes;
        d->legacy.packets = b->packets;
    }
    if (!d->tail)
        return 0;
    // Bytes, packets, then four bytes of padding.
    struct {
        u64 bytes;
        u32 packets;
        u32 pad;
    } basic = { b->bytes, b->packets, 0 };
    static_assert(sizeof(basic) == 16);
    return gnet_stats_copy(d, TCA_STATS_BASIC, &basic, sizeof(basic));
}
EXPORT_KSYM(gnet_stats_copy_basic);

extern "C" int gnet_stats_copy_rate_est(stats_dump *d, const gnet_stats_rate_est *r) {
    if (d->compat_tc_stats) {
        d->legacy.bps = r->bps;
        d->legacy.pps = r->pps;
    }
    return d->tail ? gnet_stats_copy(d, TCA_STATS_RATE_EST, r, sizeof(*r)) : 0;
}
EXPORT_KSYM(gnet_stats_copy_rate_est);

extern "C" int gnet_stats_copy_queue(stats_dump *d, const qdisc_queue_counts *q) {
    if (d->compat_tc_stats) {
        d->legacy.drops = q->drops;
        d->legacy.qlen = q->qlen;
        d->legacy.backlog = q->backlog;
        d->legacy.overlimits = q->overlimits;
    }
    static_assert(sizeof(*q) == 20);
    return d->tail ? gnet_stats_copy(d, TCA_STATS_QUEUE, q, sizeof(*q)) : 0;
}
EXPORT_KSYM(gnet_stats_copy_queue);

extern "C" int gnet_stats_copy_app(stats_dump *d, void *st, int len) {
    if (d->compat_xstats) {
        // Only the pointer is kept for the legacy attribute, so st must stay valid until
        // gnet_stats_finish_copy.
        d->xstats = st;
        d->xstats_len = len;
    }
    return d->tail ? gnet_stats_copy(d, TCA_STATS_APP, st, len) : 0;
}
EXPORT_KSYM(gnet_stats_copy_app);

extern "C" int gnet_stats_finish_copy(stats_dump *d) NO_THREAD_SAFETY_ANALYSIS {
    // The length covers the header and all that was put since: a container with just the 16-byte
    // basic attribute gets 4 + 4 + 16 = 24. It is taken before the legacy attributes are added, or
    // they would count as nested.
    if (d->tail)
        d->tail->nla_len = (u16)(d->skb->tail - (u8 *)d->tail);
    if (d->compat_tc_stats && gnet_stats_copy(d, d->compat_tc_stats, &d->legacy, sizeof(d->legacy)) < 0)
        return -1;
    if (d->compat_xstats && d->xstats &&
        gnet_stats_copy(d, d->compat_xstats, d->xstats, d->xstats_len) < 0)
        return -1;
    // Pairs with the lock taken at the start; the failing returns above have already unlocked in
    // gnet_stats_copy.
    spin_unlock_bh(d->lock);
    return 0;
}
EXPORT_KSYM(gnet_stats_finish_copy);
