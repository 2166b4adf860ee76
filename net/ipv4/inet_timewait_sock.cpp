// TIME-WAIT sockets: made from a closing socket, swapped into its place in
// the tables, and killed by the death row's calendar (short timeouts) or
// wheel (the rest), by a new connection taking the 4-tuple over, or by the
// purge of a namespace that goes away.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/socket.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>

// Carries a TIME-WAIT socket through its life by counting references. inet_twsk_alloc hands it out
// with none; __inet_twsk_hashdance adds one for the chain link, one for the bind link if there is
// a bucket and one for its caller, and inet_twsk_schedule adds one for the death row. Whoever
// removes a link drops the reference that went with it, and the last inet_twsk_put frees the
// socket. Short timeouts wait in twcal_row and longer ones in cells, both under death_lock;
// tw_count covers the two together and tells when tw_timer may stop.
#define TCP_TIME_WAIT_STATE 6

// Copies the identity out of sk, so that the new socket can be matched once sk is gone. GFP_ATOMIC
// does not sleep, so the result can be null and the caller must cope with that.
extern "C" inet_twsk *inet_twsk_alloc(const sock *sk, int state) {
    proto *prot = sk->prot_creator;
    auto *tw = (inet_twsk *)kmem_cache_alloc(prot->timewait_handlers->slab, GFP_ATOMIC);
    if (!tw)
        return nullptr;
    const inet_sock *inet = inet_sk(sk);
    tw->daddr = inet->peer_addr;
    tw->rcv_saddr = inet->bound_addr;
    tw->bound_ifindex = sk->bound_ifindex;
    tw->num = inet->local_port;
    tw->sport = inet->source_port;
    tw->dport = inet->peer_port;
    tw->addr_family = sk->addr_family;
    tw->reuse_addr = sk->reuse_addr;
    // Copied unchanged, so that inet_twsk_kill_links later takes the same chain lock as the hash
    // dance, which goes by sk->lookup_hash.
    tw->lookup_hash = sk->lookup_hash;
    tw->ipv6only = 0;
    tw->transparent = inet->transparent_mode;
    tw->protocol_ops = prot;
    tw->netns = sock_net(sk);
    tw->sk_state = TCP_TIME_WAIT_STATE;
    tw->substate = (u8)state;
    // A null tb or pprev means "not linked" to the unlink functions, and slab memory does not
    // arrive zeroed.
    tw->tb = nullptr;
    tw->hash_link.pprev = nullptr;
    tw->death_node.pprev = nullptr;
    // Lookups refuse it until the hash dance counts its links.
    atomic_set(&tw->sock_refs, 0);
    // Pins the protocol's module while the socket lives; inet_twsk_release gives it back.
    try_module_get(prot->owner_module);
    return tw;
}
EXPORT_KSYM(inet_twsk_alloc);

// prot and ops are read first because tw is already freed when module_put needs the owner. The
// module goes last: the destructor and the slab are reached through its protocol.
extern "C" void inet_twsk_release(inet_twsk *tw) {
    proto *prot = tw->protocol_ops;
    timewait_sock_handlers *ops = prot->timewait_handlers;
    if (ops->destructor)
        ops->destructor(tw);
    kmem_cache_free(ops->slab, tw);
    module_put(prot->owner_module);
}
EXPORT_KSYM(inet_twsk_release);

extern "C" void inet_twsk_put(inet_twsk *tw) {
    if (atomic_dec_and_test(&tw->sock_refs))
        inet_twsk_release(tw);
}
EXPORT_KSYM(inet_twsk_put);

// The caller holds the chain lock. The result is the number of references it must now drop: a
// second call finds the link gone and returns 0, so nothing is dropped twice.
extern "C" int inet_twsk_established_unlink(inet_twsk *tw) {
    if (hlist_nulls_unhashed(&tw->hash_link))
        return 0;
    hlist_nulls_del_init_rcu(&tw->hash_link);
    return 1;
}
EXPORT_KSYM(inet_twsk_established_unlink);

// The same contract as inet_twsk_established_unlink, under the bind bucket's lock; here a null tb
// is the mark of an unlinked socket.
extern "C" int inet_twsk_bind_unlink(inet_twsk *tw, inet_hash_tables *hashinfo) {
    inet_port_bucket *tb = tw->tb;
    if (!tb)
        return 0;
    __hlist_del(&tw->bind_link);
    tw->tb = nullptr;
    inet_bind_bucket_release(hashinfo->bind_bucket_cachep, tb);
    return 1;
}
EXPORT_KSYM(inet_twsk_bind_unlink);

// Two paths may arrive here for one socket; as each link is tested under its own lock, one of them
// gets it and drops its reference. The locks are plain spin_lock, so callers need bottom halves
// off, as inet_twsk_deschedule arranges.
extern "C" void inet_twsk_kill_links(inet_twsk *tw, inet_hash_tables *hashinfo) {
    spinlock_t *lock = inet_ehash_lockp(hashinfo, tw->lookup_hash);
    spin_lock(lock);
    int links = inet_twsk_established_unlink(tw);
    spin_unlock(lock);
    inet_bind_hashbucket *bhead =
        &hashinfo->bhash[inet_bhashfn(tw->netns, tw->num, hashinfo->bhash_size)];
    spin_lock(&bhead->lock);
    links += inet_twsk_bind_unlink(tw, hashinfo);
    spin_unlock(&bhead->lock);
    // With both links found this makes two puts. They come after the unlocks, and a caller that
    // still uses tw afterwards must hold a reference of its own.
    while (links--)
        inet_twsk_put(tw);
}
EXPORT_KSYM(inet_twsk_kill_links);

// Links tw to the bind bucket first and to the chain second, and raises the count from zero last,
// with all links in place. Without a bucket it adds 2 instead of 3, which matches the links that
// inet_twsk_kill_links will find.
extern "C" void __inet_twsk_hashdance(inet_twsk *tw, sock *sk, inet_hash_tables *hashinfo) {
    inet_csk *icsk = inet_csk_of(sk);
    inet_bind_hashbucket *bhead =
        &hashinfo->bhash[inet_bhashfn(sock_net(sk), inet_sk(sk)->local_port, hashinfo->bhash_size)];
    spin_lock(&bhead->lock);
    tw->tb = icsk->bind_hash;
    if (!WARN_ON(!icsk->bind_hash))
        hlist_add_head(&tw->bind_link, &tw->tb->owners);
    spin_unlock(&bhead->lock);

    spinlock_t *lock = inet_ehash_lockp(hashinfo, sk->lookup_hash);
    inet_ehash_bucket *ehead = inet_ehash_bucket_of(hashinfo, sk->lookup_hash);
    spin_lock(lock);
    // On its chain before the full socket leaves, so a lookup always finds one.
    hlist_nulls_add_head_rcu(&tw->hash_link, &ehead->twchain);
    if (sk_hashed(sk)) {
        hlist_nulls_del_init_rcu(&sk->hash_link);
        sock_prot_inuse_add(sock_net(sk), sk->protocol_ops, -1);
    }
    // The bind link, the chain link and the caller.
    atomic_add(tw->tb ? 3 : 2, &tw->sock_refs);
    spin_unlock(lock);
}
EXPORT_KSYM(__inet_twsk_hashdance);

// The caller holds death_lock. __hlist_del leaves pprev as it was, so it is cleared by hand to
// mark the socket as unscheduled. A true result passes the death row's reference to the caller.
static bool death_unlink(inet_twsk *tw) {
    if (!tw->death_node.pprev)
        return false;
    __hlist_del(&tw->death_node);
    tw->death_node.pprev = nullptr;
    return true;
}

// Kills one TIME-WAIT socket whose death link is gone; the death row's
// reference is dropped last.
static void death_kill(inet_twdr *twdr, inet_twsk *tw, int counter) {
    inet_twsk_kill_links(tw, twdr->hashinfo);
    NET_INC_STATS_BH(tw->netns, counter);
    inet_twsk_put(tw);
}

// The caller must hold its own reference: the put under the lock drops the death row's, and tw is
// still used after it.
extern "C" void inet_twsk_deschedule(inet_twsk *tw, inet_twdr *twdr) {
    spin_lock_bh(&twdr->death_lock);
    if (death_unlink(tw)) {
        inet_twsk_put(tw);
        if (--twdr->tw_count == 0)
            del_timer(&twdr->tw_timer);
    }
    spin_unlock_bh(&twdr->death_lock);
    local_bh_disable();
    inet_twsk_kill_links(tw, twdr->hashinfo);
    local_bh_enable();
}
EXPORT_KSYM(inet_twsk_deschedule);

// Also moves a socket that is already scheduled. inet_twdr_twcal_tick takes the chain and bind
// locks inside death_lock, so a caller must hold neither of them here.
extern "C" void inet_twsk_schedule(inet_twsk *tw, inet_twdr *twdr, int timeo, int timewait_len) {
    // Rounded up, so that a timeout is not cut short: if INET_TWDR_RECYCLE_TICK were 5, a timeo of
    // 33 would give (33 + 31) >> 5 = 2 rows.
    int slot = (timeo + (1 << INET_TWDR_RECYCLE_TICK) - 1) >> INET_TWDR_RECYCLE_TICK;
    hlist_head *list;
    spin_lock(&twdr->death_lock);
    // A rescheduled socket keeps the death row's one reference.
    if (death_unlink(tw))
        twdr->tw_count--;
    else
        atomic_inc(&tw->sock_refs);
    if (slot >= INET_TWDR_RECYCLE_SLOTS) {
        if (timeo >= timewait_len) {
            slot = INET_TWDR_TWKILL_SLOTS - 1;
        } else {
            // Whole periods, rounded up: a period of 7500 and a timeo of 15001 give 22500 / 7500 =
            // 3 cells past the hand. The cap keeps the mask below from wrapping a long timeout
            // round to a cell close to the hand.
            slot = (timeo + twdr->period - 1) / twdr->period;
            if (slot >= INET_TWDR_TWKILL_SLOTS)
                slot = INET_TWDR_TWKILL_SLOTS - 1;
        }
        tw->ttd = jiffies + timeo;
        list = &twdr->cells[(twdr->slot + slot) & (INET_TWDR_TWKILL_SLOTS - 1)];
    } else {
        unsigned long when = jiffies + ((unsigned long)slot << INET_TWDR_RECYCLE_TICK);
        tw->ttd = when;
        // A negative hand means an idle calendar. It restarts with row 0 standing for now, so slot
        // is the row number as it is.
        if (twdr->twcal_hand < 0) {
            twdr->twcal_hand = 0;
            twdr->twcal_jiffie = jiffies;
            mod_timer(&twdr->twcal_timer, when);
        } else {
            // The timer is brought forward for an earlier socket; a later one is found by the
            // tick, which sets the timer for the next occupied row.
            if (time_after(twdr->twcal_timer.expires, when))
                mod_timer(&twdr->twcal_timer, when);
            slot = (twdr->twcal_hand + slot) & (INET_TWDR_RECYCLE_SLOTS - 1);
        }
        list = &twdr->twcal_row[slot];
    }
    hlist_add_head(&tw->death_node, list);
    // Calendar sockets count too. The hangman does not arm itself again at zero, so the first
    // socket has to start it.
    if (twdr->tw_count++ == 0)
        mod_timer(&twdr->tw_timer, jiffies + twdr->period);
    spin_unlock(&twdr->death_lock);
}
EXPORT_KSYM(inet_twsk_schedule);

// twcal_jiffie is the due time of the row at twcal_hand, and the rows after it follow one tick
// apart. With hand 3 due at 100, ticks of 32 jiffies and now at 140, rows 3 and 4 (100 and 132)
// are killed and row 5 (164) becomes the hand; if row 5 is empty and row 6 is not, the timer is
// set to 196.
extern "C" void inet_twdr_twcal_tick(unsigned long data) {
    auto *twdr = (inet_twdr *)data;
    int killed = 0;
    spin_lock(&twdr->death_lock);
    if (twdr->twcal_hand >= 0) {
        bool advanced = false;
        int slot = twdr->twcal_hand;
        unsigned long j = twdr->twcal_jiffie, now = jiffies;
        int n;
        for (n = 0; n < INET_TWDR_RECYCLE_SLOTS; n++) {
            hlist_head *row = &twdr->twcal_row[slot];
            if (time_before_eq(j, now)) {
                while (row->first) {
                    inet_twsk *tw = container_of(row->first, inet_twsk, death_node);
                    death_unlink(tw);
                    death_kill(twdr, tw, EXT_MIB_TIMEWAITKILLED);
                    killed++;
                }
            } else {
                // The first row still to come becomes the hand even when it is empty, which keeps
                // row numbers and due times in step.
                if (!advanced) {
                    advanced = true;
                    twdr->twcal_jiffie = j;
                    twdr->twcal_hand = slot;
                }
                if (row->first) {
                    mod_timer(&twdr->twcal_timer, j);
                    break;
                }
            }
            j += 1ul << INET_TWDR_RECYCLE_TICK;
            slot = (slot + 1) & (INET_TWDR_RECYCLE_SLOTS - 1);
        }
        // No later row held a socket, so the calendar goes idle until the next inet_twsk_schedule.
        if (n == INET_TWDR_RECYCLE_SLOTS)
            twdr->twcal_hand = -1;
    }
    if (killed && (twdr->tw_count -= killed) == 0)
        del_timer(&twdr->tw_timer);
    spin_unlock(&twdr->death_lock);
}
EXPORT_KSYM(inet_twdr_twcal_tick);

// Entered and left with death_lock held, but drops it around each kill. 0 means the cell was seen
// empty under the lock; 1 means the quota ran out, whether or not sockets remain.
extern "C" int inet_twdr_kill_slot(inet_twdr *twdr, int slot) NO_THREAD_SAFETY_ANALYSIS {
    int killed = 0, ret = 0;
    // The head is read afresh each round, since the list can change while the lock is off.
    // Unlinking before the unlock stops another path from claiming the same death row reference.
    while (hlist_node *first = twdr->cells[slot].first) {
        inet_twsk *tw = container_of(first, inet_twsk, death_node);
        death_unlink(tw);
        spin_unlock(&twdr->death_lock);
        death_kill(twdr, tw, EXT_MIB_TIMEWAITED);
        killed++;
        spin_lock(&twdr->death_lock);
        if (killed >= INET_TWDR_TWKILL_QUOTA) {
            ret = 1;
            break;
        }
    }
    // Until this point the count still includes the sockets killed above.
    twdr->tw_count -= killed;
    return ret;
}
EXPORT_KSYM(inet_twdr_kill_slot);

extern "C" void inet_twdr_hangman(unsigned long data) {
    auto *twdr = (inet_twdr *)data;
    spin_lock(&twdr->death_lock);
    // With nothing scheduled the timer stays off and the hand stays put; inet_twsk_schedule arms
    // the timer again.
    if (twdr->tw_count) {
        bool again = true;
        if (inet_twdr_kill_slot(twdr, twdr->slot)) {
            // The kill work finishes the slot; the hand waits for it.
            twdr->thread_slots |= 1u << twdr->slot;
            schedule_work(&twdr->twkill_work);
        } else {
            again = twdr->tw_count != 0;
            twdr->slot = (twdr->slot + 1) & (INET_TWDR_TWKILL_SLOTS - 1);
        }
        if (again)
            mod_timer(&twdr->tw_timer, jiffies + twdr->period);
    }
    spin_unlock(&twdr->death_lock);
}
EXPORT_KSYM(inet_twdr_hangman);

// Runs in process context, hence the _bh locks: the two timers take death_lock from softirq.
extern "C" void inet_twdr_twkill_work(work_item *work) {
    inet_twdr *twdr = container_of(work, inet_twdr, twkill_work);
    // Read again after each pass, because the hangman can set another bit meanwhile.
    while (READ_ONCE(twdr->thread_slots)) {
        spin_lock_bh(&twdr->death_lock);
        for (int i = 0; i < INET_TWDR_TWKILL_SLOTS; i++) {
            if (!(twdr->thread_slots & (1u << i)))
                continue;
            // A result of 1 asks for another batch. The lock must be off for schedule(), and the
            // slot's bit stays set during the pause.
            while (inet_twdr_kill_slot(twdr, i)) {
                if (test_tsk_need_resched(current)) {
                    spin_unlock_bh(&twdr->death_lock);
                    schedule();
                    spin_lock_bh(&twdr->death_lock);
                }
            }
            // Cleared in the same hold of the lock in which the cell was seen empty.
            twdr->thread_slots &= ~(1u << i);
        }
        spin_unlock_bh(&twdr->death_lock);
    }
}
EXPORT_KSYM(inet_twdr_twkill_work);

// Sets both timers up without starting them; the first inet_twsk_schedule does that. period is in
// jiffies.
extern "C" void inet_twdr_init(inet_twdr *twdr, inet_hash_tables *hashinfo, int period) {
    twdr->twcal_hand = -1;
    twdr->twcal_jiffie = 0;
    setup_timer(&twdr->twcal_timer, inet_twdr_twcal_tick, (unsigned long)twdr);
    for (auto &row : twdr->twcal_row)
        INIT_HLIST_HEAD(&row);
    spin_lock_init(&twdr->death_lock);
    twdr->tw_count = 0;
    twdr->period = period;
    twdr->thread_slots = 0;
    INIT_WORK(&twdr->twkill_work, inet_twdr_twkill_work);
    setup_timer(&twdr->tw_timer, inet_twdr_hangman, (unsigned long)twdr);
    twdr->slot = 0;
    for (auto &cell : twdr->cells)
        INIT_HLIST_HEAD(&cell);
    twdr->hashinfo = hashinfo;
}
EXPORT_KSYM(inet_twdr_init);

// A namespace whose count is zero is being dismantled.
static bool purge_victim(const inet_twsk *tw, int family) {
    return tw->addr_family == family && atomic_read(&tw->netns->count) == 0;
}

extern "C" void inet_twsk_purge(inet_hash_tables *hashinfo, inet_twdr *twdr, int family) {
    for (u32 slot = 0; slot <= hashinfo->ehash_mask; slot++) {
        inet_ehash_bucket *head = &hashinfo->ehash[slot];
        hlist_nulls_node *node;
        inet_twsk *tw;
    restart:
        hlist_nulls_for_each_entry_rcu(tw, node, &head->twchain, hash_link) {
            if (!purge_victim(tw, family))
                continue;
            // A count of zero means a socket on its way out or not yet through the hash dance; it
            // cannot be held, so it is passed over.
            if (unlikely(!atomic_inc_not_zero(&tw->sock_refs)))
                continue;
            // Tested again once held, since the memory may have been freed and used for another
            // socket between the first test and the count.
            if (unlikely(!purge_victim(tw, family))) {
                inet_twsk_put(tw);
                goto restart;
            }
            // This drops the references of the links and the death row, then the put drops the one
            // taken above. The walk starts over because tw has left the chain and no longer leads
            // to the next entry.
            inet_twsk_deschedule(tw, twdr);
            inet_twsk_put(tw);
            goto restart;
        }
        // The end marker of a chain carries a number; one other than slot means the walk was led
        // onto another chain and may have skipped entries.
        if (get_nulls_value(node) != slot)
            goto restart;
    }
}
EXPORT_KSYM(inet_twsk_purge);
