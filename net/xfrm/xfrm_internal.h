// What the IPsec framework's own files share: the database locks, the
// per-namespace halves of set-up and teardown, and the hash helpers.
#pragma once

#include <net/xfrm.h>

extern "C" {
// One lock of each database for all namespaces.
extern rwlock_t xfrm_spd_lock;
extern spinlock_t xfrm_sad_lock;
extern rwlock_t xfrm_km_lock;
extern list_head xfrm_km_list;

int xfrm_sad_setup(net_namespace *net);
void xfrm_sad_teardown(net_namespace *net);
int xfrm_spd_setup(net_namespace *net);
void xfrm_spd_teardown(net_namespace *net);
bool xfrm_aevent_has_listeners(net_namespace *net);
}

#define XFRM_HASH_MAX 1048576u

// The (destination, source) term of the hashes; IPv6 folds words 2 and 3.
static inline u32 xfrm_addr_hash(const xfrm_address *d, const xfrm_address *s, unsigned short family) {
    if (family == 2)
        return d->a4 + s->a4;
    return d->a6[2] ^ d->a6[3] ^ s->a6[2] ^ s->a6[3];
}

static inline bool xfrm_addr_equal(const xfrm_address *a, const xfrm_address *b, unsigned short family) {
    if (family == 2)
        return a->a4 == b->a4;
    return a->a6[0] == b->a6[0] && a->a6[1] == b->a6[1] && a->a6[2] == b->a6[2] &&
           a->a6[3] == b->a6[3];
}

static inline bool xfrm_addr_any(const xfrm_address *a, unsigned short family) {
    if (family == 2)
        return !a->a4;
    return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
}

// The destination must match; a source of all zeros on either side
// matches any.
static inline bool xfrm_sa_addr_check(const xfrm_state *x, const xfrm_address *daddr,
                                      const xfrm_address *saddr, unsigned short family) {
    return xfrm_addr_equal(&x->id.daddr, daddr, family) &&
           (xfrm_addr_equal(&x->props.saddr, saddr, family) || xfrm_addr_any(saddr, family) ||
            xfrm_addr_any(&x->props.saddr, family));
}

// Seconds in a signed 32-bit difference, or the "none" value.
#define XFRM_TMO_NONE 0x7fffffffl

// now + secs seconds in jiffies, capped as the timers need.
static inline unsigned long xfrm_secs_to_jiffies(long secs) {
    return secs > 2147482 ? 0x7ffffffeul : (unsigned long)secs * 1000ul;
}

// The flow's ICMP type and code sit where its source port does.
static inline u8 xfrm_flow_icmp_type(const flow_key *fl) { return ((const u8 *)&fl->src_port)[0]; }
static inline u8 xfrm_flow_icmp_code(const flow_key *fl) { return ((const u8 *)&fl->src_port)[1]; }

// Puts n right after prev in prev's chain.
static inline void xfrm_hlist_add_after(hlist_node *prev, hlist_node *n) {
    n->next = prev->next;
    prev->next = n;
    n->pprev = &prev->next;
    if (n->next)
        n->next->pprev = &n->next;
}

// Moves a whole chain to a local head, for a reaper that takes it at once.
static inline void xfrm_hlist_move(hlist_head *from, hlist_head *to) {
    to->first = from->first;
    if (to->first)
        to->first->pprev = &to->first;
    from->first = nullptr;
}

// One step of a resumable walk over a list of records and parked cursors,
// under the list's lock: from the cursor (or the head) on, records that
// skip() passes over are left out and the others handed to call(); a
// refusal parks the cursor before the refused record and is returned. A
// walk that found nothing is -ENOENT; a finished one unparks its cursor.
template <typename Skip, typename Call>
static int xfrm_walk_resume(list_head *head, list_head *cursor, u32 *count, Skip skip, Call call) {
    list_head *pos = list_empty(cursor) ? head->next : cursor->next;
    for (; pos != head; pos = pos->next) {
        if (skip(pos))
            continue;
        int err = call(pos, (int)*count);
        if (err) {
            list_move_tail(cursor, pos);
            return err;
        }
        (*count)++;
    }
    if (!*count)
        return -ENOENT;
    list_del_init(cursor);
    return 0;
}
