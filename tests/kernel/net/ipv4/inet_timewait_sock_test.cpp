// TIME-WAIT sockets on the death row: calendar or wheel by timeout,
// rescheduling, the wheel's quota with the kill work finishing a slot, the
// wheel timer stopped and restarted, the calendar's kills, and the purge of
// a dismantled namespace.
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <xumel/jiffies.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/workqueue.h>
#include <tests/kernel/net/ipv4/inet_fixture.h>

static const __be32 LOCAL = xt_ip(10, 0, 1, 1), PEER = xt_ip(10, 0, 1, 2);

// A bound socket whose TIME-WAIT sockets the cases make.
static sock *closing_sock(inet_fixture *f, u16 lport) {
    sock *sk = inet_fixture_sock(f, &init_net, LOCAL, lport, PEER, 9000);
    if (sk && inet_fixture_bind_hash(sk, TCP_CLOSE)) {
        sock_put(sk);
        return nullptr;
    }
    return sk;
}

// One more TIME-WAIT socket of sk, scheduled with its caller's reference
// dropped, as the protocol leaves it.
static inet_twsk *scheduled_tw(inet_fixture *f, sock *sk, int timeo) {
    inet_twsk *tw = inet_fixture_timewait(f, sk);
    if (!tw)
        return nullptr;
    local_bh_disable();
    inet_twsk_schedule(tw, &f->dr, timeo, 60000);
    local_bh_enable();
    inet_twsk_put(tw);
    return tw;
}

static bool on_list(const hlist_head *list, const inet_twsk *tw) {
    for (const hlist_node *n = list->first; n; n = n->next)
        if (n == &tw->death_node)
            return true;
    return false;
}

static void deschedule(inet_fixture *f, inet_twsk *tw) {
    atomic_inc(&tw->sock_refs);
    local_bh_disable();
    inet_twsk_deschedule(tw, &f->dr);
    local_bh_enable();
    inet_twsk_put(tw);
}

static void inet_tw_schedule_places(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_tw_place"));
    sock *sk = closing_sock(&f, 100);
    XT_ASSERT(t, sk);
    static const struct {
        int timeo;
        bool wheel;
        int slot; // calendar slot from an idle calendar, or wheel slots ahead of the hand
    } cases[] = {
        { 0, false, 0 },     { 1, false, 1 },     { 128, false, 1 },  { 129, false, 2 },
        { 3968, false, 31 }, { 3969, true, 1 },   { 7500, true, 1 },  { 7501, true, 2 },
        { 52500, true, 7 },  { 59999, true, 7 },  { 60000, true, 7 }, { 90000, true, 7 },
    };
    for (auto &c : cases) {
        unsigned long before = jiffies;
        inet_twsk *tw = scheduled_tw(&f, sk, c.timeo);
        XT_ASSERT(t, tw);
        bool placed = c.wheel ? on_list(&f.dr.cells[(f.dr.slot + c.slot) & 7], tw)
                              : on_list(&f.dr.twcal_row[c.slot], tw);
        if (!placed)
            xtest_fail(t, __FILE__, __LINE__, "timeout %d not in %s slot %d", c.timeo,
                       c.wheel ? "wheel" : "calendar", c.slot);
        unsigned long ttd = c.wheel ? c.timeo : (unsigned long)c.slot << 7;
        XT_EXPECT(t, tw->ttd - before - ttd <= jiffies - before);
        XT_EXPECT_EQ(t, atomic_read(&tw->sock_refs), 3); // chain, bucket, death row
        XT_EXPECT_EQ(t, f.dr.tw_count, 1);
        XT_EXPECT(t, timer_pending(&f.dr.tw_timer));
        XT_EXPECT_EQ(t, f.dr.twcal_hand, c.wheel ? -1 : 0);
        deschedule(&f, tw);
        XT_EXPECT_EQ(t, f.dr.tw_count, 0);
        XT_EXPECT(t, !timer_pending(&f.dr.tw_timer));
        // The calendar goes idle only by its own tick.
        del_timer_sync(&f.dr.twcal_timer);
        f.dr.twcal_hand = -1;
    }
    XT_EXPECT_EQ(t, f.tw_destroyed, (int)ARRAY_SIZE(cases));
    inet_fixture_release(sk);
    inet_fixture_fini(&f);
}

static void inet_tw_reschedule_keeps_count(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_tw_resched"));
    sock *sk = closing_sock(&f, 101);
    XT_ASSERT(t, sk);
    inet_twsk *tw = scheduled_tw(&f, sk, 60000);
    XT_ASSERT(t, tw);
    XT_EXPECT(t, on_list(&f.dr.cells[7], tw));
    local_bh_disable();
    inet_twsk_schedule(tw, &f.dr, 300, 60000);
    local_bh_enable();
    XT_EXPECT(t, !on_list(&f.dr.cells[7], tw));
    XT_EXPECT(t, on_list(&f.dr.twcal_row[3], tw));
    XT_EXPECT_EQ(t, atomic_read(&tw->sock_refs), 3);
    XT_EXPECT_EQ(t, f.dr.tw_count, 1);

    // Due on the calendar: the tick kills it and leaves the calendar idle.
    f.dr.twcal_jiffie -= 1000;
    u32 killed = snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_TIMEWAITKILLED);
    inet_twdr_twcal_tick((unsigned long)&f.dr);
    XT_EXPECT_EQ(t, f.tw_destroyed, 1);
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_TIMEWAITKILLED), killed + 1);
    XT_EXPECT_EQ(t, f.dr.tw_count, 0);
    XT_EXPECT_EQ(t, f.dr.twcal_hand, -1);
    XT_EXPECT(t, !timer_pending(&f.dr.tw_timer));
    inet_fixture_release(sk);
    inet_fixture_fini(&f);
}

static void inet_tw_wheel_quota(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_tw_quota"));
    sock *sk = closing_sock(&f, 102);
    XT_ASSERT(t, sk);
    for (int i = 0; i < 250; i++)
        XT_ASSERT(t, scheduled_tw(&f, sk, 60000));
    XT_EXPECT_EQ(t, f.dr.tw_count, 250);
    // The hand passes seven empty slots, then meets the full one. Nothing
    // runs the kill work until this thread sleeps.
    u32 waited = snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_TIMEWAITED);
    for (int i = 0; i < 7; i++)
        inet_twdr_hangman((unsigned long)&f.dr);
    XT_EXPECT_EQ(t, f.dr.slot, 7);
    XT_EXPECT_EQ(t, f.tw_destroyed, 0);
    inet_twdr_hangman((unsigned long)&f.dr);
    XT_EXPECT_EQ(t, f.tw_destroyed, 101);
    XT_EXPECT_EQ(t, f.dr.tw_count, 149);
    XT_EXPECT_EQ(t, f.dr.thread_slots, 1u << 7);
    XT_EXPECT_EQ(t, f.dr.slot, 7); // the hand waits for the work
    XT_EXPECT(t, timer_pending(&f.dr.tw_timer));
    flush_work(&f.dr.twkill_work);
    XT_EXPECT_EQ(t, f.tw_destroyed, 250);
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_TIMEWAITED), waited + 250);
    XT_EXPECT_EQ(t, f.dr.tw_count, 0);
    XT_EXPECT_EQ(t, f.dr.thread_slots, 0u);
    XT_EXPECT(t, hlist_empty(&f.dr.cells[7]));
    // The timer still runs; with nothing left it stops.
    inet_twdr_hangman((unsigned long)&f.dr);
    del_timer_sync(&f.dr.tw_timer);
    XT_EXPECT_EQ(t, inet_csk_of(sk)->bind_hash->num_owners, 1);
    XT_EXPECT(t, inet_csk_of(sk)->bind_hash->owners.first == &sk->bind_link &&
                     !sk->bind_link.next);

    // The first new one starts the wheel timer for now + period.
    unsigned long before = jiffies;
    inet_twsk *tw = scheduled_tw(&f, sk, 60000);
    XT_ASSERT(t, tw);
    XT_EXPECT(t, timer_pending(&f.dr.tw_timer));
    XT_EXPECT(t, f.dr.tw_timer.expires - before - 7500 <= jiffies - before);
    deschedule(&f, tw);
    inet_fixture_release(sk);
    inet_fixture_fini(&f);
}

static net_namespace dying; // a zero count: being dismantled

static void inet_tw_purge(xtest *t) {
    inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_tw_purge"));
    sock *sk = closing_sock(&f, 103);
    XT_ASSERT(t, sk);
    static const struct {
        bool dying;
        u16 family;
        bool purged;
    } cases[] = {
        { false, AF_INET, false }, { true, AF_INET, true }, { true, XT_AF_INET6, false },
        { false, XT_AF_INET6, false }, { true, AF_INET, true },
    };
    inet_twsk *tws[ARRAY_SIZE(cases)];
    for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
        tws[i] = scheduled_tw(&f, sk, 60000);
        XT_ASSERT(t, tws[i]);
        if (cases[i].dying)
            tws[i]->netns = &dying;
        tws[i]->addr_family = cases[i].family;
    }
    inet_twsk_purge(&f.h, &f.dr, AF_INET);
    XT_EXPECT_EQ(t, f.tw_destroyed, 2);
    XT_EXPECT_EQ(t, f.dr.tw_count, 3);
    for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
        if (cases[i].purged)
            continue;
        XT_EXPECT_EQ(t, atomic_read(&tws[i]->sock_refs), 3);
        tws[i]->netns = &init_net;
        deschedule(&f, tws[i]);
    }
    XT_EXPECT_EQ(t, f.tw_destroyed, 5);
    inet_fixture_release(sk);
    inet_fixture_fini(&f);
}

XTEST_SUITE(net_ipv4_inet_tw, XTEST_CASE(inet_tw_schedule_places),
            XTEST_CASE(inet_tw_reschedule_keeps_count), XTEST_CASE(inet_tw_wheel_quota),
            XTEST_CASE(inet_tw_purge));
