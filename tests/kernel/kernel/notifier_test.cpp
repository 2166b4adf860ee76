// Notifier chains: priority order, the stop bit, call limits, unregistering
// (also from inside a callback) for every flavour, and the core's chains.
#include <asm/ptrace.h>
#include <kernel/notifier_internal.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/notifier.h>
#include <xumel/reboot.h>
#include <tests/kernel/framework/xtest.h>

// A block that records its calls and answers a set result.
struct probe {
    // This is the part that goes on a chain. The callback gets only this pointer and finds the
    // probe around it with container_of, so a probe must stay alive until its nb is unregistered.
    notifier_entry nb;
    char tag;
    // Read afresh at each call, so a test can change the answer while the probe is registered.
    int result;
    unsigned long last_event;
    void *last_data;
};

// Tags of the callbacks in the order they ran, shared by all probes so that one string shows the
// order across a chain.
static char call_order[16];
static int call_count;

static int probe_call(notifier_entry *nb, unsigned long event, void *data) {
    probe *p = container_of(nb, probe, nb);
    // Room is kept for the terminator: the 15th call writes index 14 and the null at 15. Later
    // calls are still counted but leave no tag.
    if (call_count < (int)sizeof(call_order) - 1) {
        call_order[call_count] = p->tag;
        call_order[call_count + 1] = '\0';
    }
    call_count++;
    p->last_event = event;
    p->last_data = data;
    return p->result;
}

// Clears only the shared record; last_event and last_data in each probe keep their values from
// earlier calls.
static void reset_calls(void) {
    call_count = 0;
    call_order[0] = '\0';
}

// Wipes the whole probe, including whatever an earlier registration left in nb, so it must not be
// used on a registered probe. A test that wants its own callback sets notifier_call afterwards.
static void probe_init(probe *p, char tag, int priority, int result = NOTIFY_DONE) {
    *p = {};
    p->nb.notifier_call = probe_call;
    p->nb.priority = priority;
    p->tag = tag;
    p->result = result;
}

// One chain of each flavour behind the same three operations.
static ATOMIC_NOTIFIER_HEAD(t_atomic);
static BLOCKING_NOTIFIER_HEAD(t_blocking);
static RAW_NOTIFIER_HEAD(t_raw);
static srcu_notifier_chain t_srcu;

// The lambdas capture nothing and so convert to plain function pointers, each tied to its own
// static chain. In call, nr limits the number of callbacks, with -1 for no limit, and nr_calls may
// be null when the count is not wanted.
struct flavour {
    const char *name;
    int (*reg)(notifier_entry *nb);
    int (*unreg)(notifier_entry *nb);
    int (*call)(unsigned long event, void *data, int nr, int *nr_calls);
};

static const flavour flavours[] = {
    { "atomic",
      [](notifier_entry *nb) { return atomic_notifier_chain_register(&t_atomic, nb); },
      [](notifier_entry *nb) { return atomic_notifier_chain_unregister(&t_atomic, nb); },
      [](unsigned long e, void *d, int nr, int *c) { return __atomic_notifier_call_chain(&t_atomic, e, d, nr, c); } },
    { "blocking",
      [](notifier_entry *nb) { return blocking_notifier_chain_register(&t_blocking, nb); },
      [](notifier_entry *nb) { return blocking_notifier_chain_unregister(&t_blocking, nb); },
      [](unsigned long e, void *d, int nr, int *c) { return __blocking_notifier_call_chain(&t_blocking, e, d, nr, c); } },
    { "raw",
      [](notifier_entry *nb) { return raw_notifier_chain_register(&t_raw, nb); },
      [](notifier_entry *nb) { return raw_notifier_chain_unregister(&t_raw, nb); },
      [](unsigned long e, void *d, int nr, int *c) { return __raw_notifier_call_chain(&t_raw, e, d, nr, c); } },
    { "srcu",
      [](notifier_entry *nb) { return srcu_notifier_chain_register(&t_srcu, nb); },
      [](notifier_entry *nb) { return srcu_notifier_chain_unregister(&t_srcu, nb); },
      [](unsigned long e, void *d, int nr, int *c) { return __srcu_notifier_call_chain(&t_srcu, e, d, nr, c); } },
};

// The failure is logged with the line of this helper, not of its caller, so the flavour's name and
// both strings have to identify the check.
static void check_order(xtest *t, const flavour &f, const char *want) {
    if (xtest_strcmp(call_order, want))
        xtest_fail(t, __FILE__, __LINE__, "%s chain: order \"%s\", want \"%s\"", f.name,
                   call_order, want);
}

// Priorities 0, 10, 0 run as 10, first 0, second 0; a higher priority
// registered later still runs first.
static void priority_order(xtest *t) {
    // Must come before any use of t_srcu. It is done once here, and the later cases that loop over
    // the flavours rely on it.
    srcu_init_notifier_head(&t_srcu);
    for (const flavour &f : flavours) {
        probe a, b, c, d;
        probe_init(&a, 'a', 0);
        probe_init(&b, 'b', 10);
        probe_init(&c, 'c', 0);
        probe_init(&d, 'd', 20);
        XT_EXPECT_EQ(t, f.reg(&a.nb), 0);
        XT_EXPECT_EQ(t, f.reg(&b.nb), 0);
        XT_EXPECT_EQ(t, f.reg(&c.nb), 0);
        XT_EXPECT_EQ(t, f.reg(&d.nb), 0);
        reset_calls();
        int calls = 0;
        // The data argument is only a recognisable address; probe_call stores it and does not read
        // through it.
        XT_EXPECT_EQ(t, f.call(7, &a, -1, &calls), NOTIFY_DONE);
        // d (20) and b (10) lead by priority; a and c tie at 0 and keep their order of
        // registration.
        check_order(t, f, "dbac");
        XT_EXPECT_EQ(t, calls, 4);
        XT_EXPECT_EQ(t, a.last_event, 7ul);
        XT_EXPECT(t, a.last_data == &a);
        // The probes live on this iteration's stack, so all four must leave the static chain
        // before it ends. The call that follows shows the chain is empty again.
        probe *all[] = { &a, &b, &c, &d };
        for (probe *p : all)
            XT_EXPECT_EQ(t, f.unreg(&p->nb), 0);
        reset_calls();
        XT_EXPECT_EQ(t, f.call(7, nullptr, -1, nullptr), NOTIFY_DONE);
        XT_EXPECT_EQ(t, call_count, 0);
    }
}

// A result with the stop bit ends the walk and reaches the caller whole;
// the last result is returned otherwise; nr_to_call limits the walk.
static void stop_and_limits(xtest *t) {
    for (const flavour &f : flavours) {
        probe a, b, c;
        probe_init(&a, 'a', 3, NOTIFY_OK);
        // The extra 0x12 shows that the caller gets the full value and not just the stop bit.
        probe_init(&b, 'b', 2, NOTIFY_STOP_BIT | 0x12);
        probe_init(&c, 'c', 1, NOTIFY_OK);
        f.reg(&a.nb);
        f.reg(&b.nb);
        f.reg(&c.nb);
        reset_calls();
        int calls = 0;
        XT_EXPECT_EQ(t, f.call(1, nullptr, -1, &calls), NOTIFY_STOP_BIT | 0x12);
        check_order(t, f, "ab");
        XT_EXPECT_EQ(t, calls, 2);

        // Without the stop bit the walk goes on to c, whose NOTIFY_OK replaces b's 0x5 as the
        // result.
        b.result = 0x5;
        reset_calls();
        XT_EXPECT_EQ(t, f.call(1, nullptr, -1, nullptr), NOTIFY_OK);
        check_order(t, f, "abc");

        reset_calls();
        calls = 0;
        // The limit ends the walk after b, so b's 0x5 is now the last result although c is still
        // registered.
        XT_EXPECT_EQ(t, f.call(1, nullptr, 2, &calls), 0x5);
        check_order(t, f, "ab");
        XT_EXPECT_EQ(t, calls, 2);

        reset_calls();
        // A limit of 0 runs no callback even with three registered, and the result is the same as
        // for an empty chain.
        XT_EXPECT_EQ(t, f.call(1, nullptr, 0, nullptr), NOTIFY_DONE);
        XT_EXPECT_EQ(t, call_count, 0);

        f.unreg(&a.nb);
        f.unreg(&b.nb);
        f.unreg(&c.nb);
    }
}

// Covers three ways of being absent: an empty chain, a chain holding only another block, and a
// block already removed. Since a and b have the same priority and callback, only the block's
// address can tell them apart.
static void unregister_missing(xtest *t) {
    for (const flavour &f : flavours) {
        probe a, b;
        probe_init(&a, 'a', 0);
        probe_init(&b, 'b', 0);
        XT_EXPECT_EQ(t, f.unreg(&a.nb), -ENOENT);
        f.reg(&a.nb);
        XT_EXPECT_EQ(t, f.unreg(&b.nb), -ENOENT);
        XT_EXPECT_EQ(t, f.unreg(&a.nb), 0);
        XT_EXPECT_EQ(t, f.unreg(&a.nb), -ENOENT);
    }
}

// A callback that takes itself off the atomic chain: the walk goes on.
static probe self_removing;
// Records the call before unregistering, and returns a result without the stop bit so that the
// walk has to reach the next block.
static int remove_self(notifier_entry *nb, unsigned long event, void *data) {
    probe_call(nb, event, data);
    atomic_notifier_chain_unregister(&t_atomic, nb);
    return NOTIFY_OK;
}

static void unregister_from_callback(xtest *t) {
    probe a, c;
    probe_init(&a, 'a', 3);
    probe_init(&self_removing, 'b', 2);
    // Has to follow probe_init, which sets notifier_call to probe_call.
    self_removing.nb.notifier_call = remove_self;
    probe_init(&c, 'c', 1);
    atomic_notifier_chain_register(&t_atomic, &a.nb);
    atomic_notifier_chain_register(&t_atomic, &self_removing.nb);
    atomic_notifier_chain_register(&t_atomic, &c.nb);
    reset_calls();
    atomic_notifier_call_chain(&t_atomic, 0, nullptr);
    XT_EXPECT_STREQ(t, call_order, "abc");
    reset_calls();
    atomic_notifier_call_chain(&t_atomic, 0, nullptr);
    XT_EXPECT_STREQ(t, call_order, "ac");
    // The block is already gone, so only a and c are left to take off.
    XT_EXPECT_EQ(t, atomic_notifier_chain_unregister(&t_atomic, &self_removing.nb), -ENOENT);
    atomic_notifier_chain_unregister(&t_atomic, &a.nb);
    atomic_notifier_chain_unregister(&t_atomic, &c.nb);
}

// An empty blocking chain is not walked: the semaphore, here marked as
// held by a writer, is left alone.
static void blocking_empty_and_running(xtest *t) {
    BLOCKING_NOTIFIER_HEAD(chain);
    // Marks the semaphore as write-held with no real holder, so a walk that tried to take it for
    // reading would not be granted it.
    chain.rwsem.activity = -1;
    XT_EXPECT_EQ(t, blocking_notifier_call_chain(&chain, 1, nullptr), 0);
    XT_EXPECT_EQ(t, chain.rwsem.activity, -1);
    chain.rwsem.activity = 0;

    // Once the system runs, changes and walks take the semaphore and give it back.
    int saved_state = system_state;
    // A global of the running kernel, put back at the end; a return added in between would leave
    // it changed.
    system_state = SYSTEM_RUNNING;
    probe a, b;
    probe_init(&a, 'a', 0);
    probe_init(&b, 'b', 5);
    XT_EXPECT_EQ(t, blocking_notifier_chain_register(&chain, &a.nb), 0);
    XT_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&chain, &b.nb), 0);
    // Registering b a second time reports success but adds nothing: the order below is "ba" with a
    // single b, and one unregister removes it.
    XT_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&chain, &b.nb), 0);
    XT_EXPECT_EQ(t, chain.rwsem.activity, 0);
    reset_calls();
    blocking_notifier_call_chain(&chain, 1, nullptr);
    XT_EXPECT_STREQ(t, call_order, "ba");
    XT_EXPECT_EQ(t, chain.rwsem.activity, 0);
    XT_EXPECT_EQ(t, blocking_notifier_chain_unregister(&chain, &b.nb), 0);
    XT_EXPECT_EQ(t, blocking_notifier_chain_unregister(&chain, &b.nb), -ENOENT);
    XT_EXPECT_EQ(t, blocking_notifier_chain_unregister(&chain, &a.nb), 0);
    XT_EXPECT_EQ(t, chain.rwsem.activity, 0);
    system_state = saved_state;
}

static die_event_data seen_die;
// Copies the event data by value, so the fields can be checked after die_chain_notify has
// returned. It answers NOTIFY_STOP itself and ignores the probe's result field.
static int die_probe(notifier_entry *nb, unsigned long event, void *data) {
    seen_die = *(die_event_data *)data;
    probe_call(nb, event, data);
    return NOTIFY_STOP;
}

// The die, idle, reboot and panic chains exist and carry their data.
static void core_chains(xtest *t) {
    probe d;
    probe_init(&d, 'd', 0);
    d.nb.notifier_call = die_probe;
    exception_frame frame = {};
    XT_EXPECT_EQ(t, register_die_notifier(&d.nb), 0);
    reset_calls();
    // The three numbers differ, so a mix-up of err, trapnr and signr would show in the checks
    // below.
    XT_EXPECT_EQ(t, die_chain_notify(4, "breakpoint", &frame, 5, 7, 11), NOTIFY_STOP);
    XT_EXPECT_EQ(t, d.last_event, 4ul);
    XT_EXPECT(t, seen_die.regs == &frame);
    XT_EXPECT_STREQ(t, seen_die.str, "breakpoint");
    XT_EXPECT_EQ(t, seen_die.err, 5);
    XT_EXPECT_EQ(t, seen_die.trapnr, 7);
    XT_EXPECT_EQ(t, seen_die.signr, 11);
    XT_EXPECT_EQ(t, unregister_die_notifier(&d.nb), 0);
    XT_EXPECT_EQ(t, die_chain_notify(4, "breakpoint", &frame, 5, 7, 11), NOTIFY_DONE);

    probe i;
    probe_init(&i, 'i', 0);
    // Preset to a non-null address, because probe_init leaves null here and the check below could
    // then pass without the callback storing anything.
    i.last_data = &i;
    register_idle_notifier(&i.nb);
    notify_idle(2);
    XT_EXPECT_EQ(t, i.last_event, 2ul);
    XT_EXPECT(t, i.last_data == nullptr);
    XT_EXPECT_EQ(t, unregister_idle_notifier(&i.nb), 0);

    probe r;
    probe_init(&r, 'r', 0);
    char cmd[] = "now";
    XT_EXPECT_EQ(t, register_reboot_notifier(&r.nb), 0);
    // Walks the chain directly instead of asking for a reboot; the event and the address of cmd
    // must arrive unchanged.
    blocking_notifier_call_chain(&reboot_chain, SYS_POWER_OFF, cmd);
    XT_EXPECT_EQ(t, r.last_event, (unsigned long)SYS_POWER_OFF);
    XT_EXPECT(t, r.last_data == cmd);
    XT_EXPECT_EQ(t, unregister_reboot_notifier(&r.nb), 0);

    probe p;
    probe_init(&p, 'p', 0);
    // Only added and removed: this chain is not walked here, so the probe's callback does not run.
    XT_EXPECT_EQ(t, atomic_notifier_chain_register(&panic_notifier_list, &p.nb), 0);
    XT_EXPECT_EQ(t, atomic_notifier_chain_unregister(&panic_notifier_list, &p.nb), 0);
}

// priority_order has to run before the other cases that loop over the flavours, because it sets up
// t_srcu.
XTEST_SUITE(notifier,
    XTEST_CASE(priority_order),
    XTEST_CASE(stop_and_limits),
    XTEST_CASE(unregister_missing),
    XTEST_CASE(unregister_from_callback),
    XTEST_CASE(blocking_empty_and_running),
    XTEST_CASE(core_chains));
