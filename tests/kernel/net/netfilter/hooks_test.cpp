// The packet-hook framework: priority order, the six verdicts, queueing
// without a handler, registration rolled back when interrupted, writable
// heads, the tracking attach and the /proc files.
#include <net/netfilter.h>
#include <net/skbuff.h>
#include <xumel/delay.h>
#include <xumel/kthread.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <net/netfilter/nf_internal.h>

// A hook point nothing of the system uses: IPv4 forward.
#define XT_PF 2
#define XT_HOOK NF_INET_FORWARD

static char hook_log[16];
static int hook_log_n;
static unsigned hook_answers[4][4]; // per hook: verdicts to give in turn, then accept
static int hook_answer_count[4];
static int hook_calls[4];
static int okfn_calls;
static int skb_frees;

static unsigned answer(int id) {
    hook_log[hook_log_n++ & 15] = (char)('a' + id);
    int n = hook_calls[id]++;
    return n < hook_answer_count[id] ? hook_answers[id][n] : NF_ACCEPT;
}
static unsigned hook_a(unsigned, skbuff *, const net_device *, const net_device *, nf_okfn) {
    return answer(0);
}
static unsigned hook_b(unsigned, skbuff *, const net_device *, const net_device *, nf_okfn) {
    return answer(1);
}
static unsigned hook_c(unsigned, skbuff *, const net_device *, const net_device *, nf_okfn) {
    return answer(2);
}
static int xt_okfn(skbuff *skb) {
    okfn_calls++;
    kfree_skb(skb);
    return 42;
}
static void count_free(skbuff *skb) { skb_frees++; }

static skbuff *xt_packet() {
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    if (skb) {
        skb_put(skb, 40);
        skb->release_hook = count_free;
    }
    return skb;
}

static void reset_log() {
    memset(hook_log, 0, sizeof(hook_log));
    memset(hook_answers, 0, sizeof(hook_answers));
    memset(hook_calls, 0, sizeof(hook_calls));
    memset(hook_answer_count, 0, sizeof(hook_answer_count));
    hook_log_n = okfn_calls = skb_frees = 0;
}

static nf_hook_registration xt_reg(nf_hook_func fn, int prio) {
    nf_hook_registration r = {};
    r.hook = fn;
    r.pf = XT_PF;
    r.hooknum = XT_HOOK;
    r.priority = prio;
    return r;
}

static int invoke() {
    skbuff *skb = xt_packet();
    return skb ? NF_HOOK(XT_PF, XT_HOOK, skb, nullptr, nullptr, xt_okfn) : -ENOMEM;
}

static void nf_hook_order(xtest *t) {
    reset_log();
    XT_ASSERT(t, list_empty(&nf_hooks[XT_PF][XT_HOOK]));
    // Nothing registered: the continuation's answer.
    XT_EXPECT_EQ(t, invoke(), 42);
    XT_EXPECT_EQ(t, okfn_calls, 1);
    nf_hook_registration regs[3] = { xt_reg(hook_a, 10), xt_reg(hook_b, 10), xt_reg(hook_c, -5) };
    XT_ASSERT(t, nf_register_hooks(regs, 3) == 0);
    reset_log();
    XT_EXPECT_EQ(t, invoke(), 42);
    XT_EXPECT_STREQ(t, hook_log, "cab");
    XT_EXPECT_EQ(t, skb_frees, 1);
    // A threshold above a hook's priority skips it without a call.
    reset_log();
    skbuff *skb = xt_packet();
    XT_EXPECT_EQ(t, NF_HOOK_THRESH(XT_PF, XT_HOOK, skb, nullptr, nullptr, xt_okfn, 0), 42);
    XT_EXPECT_STREQ(t, hook_log, "ab");
    nf_unregister_hooks(regs, 3);
    XT_EXPECT(t, list_empty(&nf_hooks[XT_PF][XT_HOOK]));
}

// The verdicts of the first of two hooks, and of the second after the
// first's accept: through NF_HOOK (the walk that calls the first record
// with the arguments as they came), with every caller's threshold and with
// one below both priorities, which walks apart.
static void nf_hook_verdicts(xtest *t) {
    nf_hook_registration regs[2] = { xt_reg(hook_a, 0), xt_reg(hook_b, 1) };
    XT_ASSERT(t, nf_register_hooks(regs, 2) == 0);
    struct {
        unsigned first[3];
        int nfirst;
        unsigned second[2];
        int nsecond;
        int result;
        const char *log;
        int okfn, frees;
    } cases[] = {
        { { NF_REPEAT, NF_REPEAT, NF_ACCEPT }, 3, {}, 0, 42, "aaab", 1, 1 },
        { { NF_STOP }, 1, {}, 0, 42, "a", 1, 1 },
        { { NF_DROP }, 1, {}, 0, -EPERM, "a", 0, 1 },
        { { NF_QUEUE_NR(5) }, 1, {}, 0, 0, "a", 0, 1 }, // no queue handler: dropped
        { { NF_STOLEN }, 1, {}, 0, 0, "a", 0, 0 },
        { {}, 0, { NF_REPEAT, NF_DROP }, 2, -EPERM, "abb", 0, 1 },
        { { NF_REPEAT }, 1, { NF_STOP }, 1, 42, "aab", 1, 1 },
    };
    // NF_HOOK, then nf_hook_slow with each threshold.
    static const struct {
        bool nf_hook;
        int thresh;
    } modes[] = { { true, INT_MIN }, { false, INT_MIN }, { false, -100 } };
    for (const auto &m : modes) {
        for (auto &c : cases) {
            reset_log();
            memcpy(hook_answers[0], c.first, sizeof(c.first));
            hook_answer_count[0] = c.nfirst;
            memcpy(hook_answers[1], c.second, sizeof(c.second));
            hook_answer_count[1] = c.nsecond;
            skbuff *skb = xt_packet();
            XT_ASSERT(t, skb != nullptr);
            int result = m.nf_hook ? NF_HOOK(XT_PF, XT_HOOK, skb, nullptr, nullptr, xt_okfn)
                                   : NF_HOOK_THRESH(XT_PF, XT_HOOK, skb, nullptr, nullptr, xt_okfn, m.thresh);
            XT_EXPECT_EQ(t, result, c.result);
            XT_EXPECT_STREQ(t, hook_log, c.log);
            XT_EXPECT_EQ(t, okfn_calls, c.okfn);
            XT_EXPECT_EQ(t, skb_frees, c.frees);
            if (!c.frees)
                kfree_skb(skb);
        }
    }
    nf_unregister_hooks(regs, 2);
}

// A signal while the registry is held by another thread: nothing of the
// array is registered. (The kernel does not preempt, so nothing can take
// the registry between two records of one array.)
static int hold_registry(void *done) {
    mutex_lock(&nf_hook_registry_mutex);
    while (!READ_ONCE(*(bool *)done))
        msleep(1);
    mutex_unlock(&nf_hook_registry_mutex);
    return 0;
}

static void nf_hook_register_interrupted(xtest *t) {
    reset_log();
    nf_hook_registration regs[3] = { xt_reg(hook_a, 0), xt_reg(hook_b, 1), xt_reg(hook_c, 2) };
    static bool done;
    done = false;
    task_struct *holder = kthread_create(hold_registry, &done, "xtnfhold");
    XT_ASSERT(t, !IS_ERR(holder));
    get_task_struct(holder);
    wake_up_process(holder);
    for (int i = 0; i < 200 && !mutex_is_locked(&nf_hook_registry_mutex); i++)
        msleep(1);
    ti_flags_set(task_stack_info(current), _TIF_SIGPENDING);
    int err = nf_register_hooks(regs, 3);
    ti_flags_clear(task_stack_info(current), _TIF_SIGPENDING);
    WRITE_ONCE(done, true);
    kthread_stop(holder);
    put_task_struct(holder);
    XT_EXPECT_EQ(t, err, -EINTR);
    XT_EXPECT(t, list_empty(&nf_hooks[XT_PF][XT_HOOK]));
    if (!err)
        nf_unregister_hooks(regs, 3);
    XT_EXPECT_EQ(t, invoke(), 42);
    XT_EXPECT_EQ(t, hook_log_n, 0);
}

static void nf_make_writable(xtest *t) {
    skbuff *skb = xt_packet();
    XT_ASSERT(t, skb != nullptr);
    u8 *data = skb->data;
    XT_EXPECT_EQ(t, skb_make_writable(skb, 41), 0);
    XT_EXPECT(t, skb->data == data && skb->len == 40);
    XT_EXPECT_EQ(t, skb_make_writable(skb, 40), 1);
    // A clone's head is shared: the pull gives it a private one.
    skbuff *clone = skb_clone(skb, GFP_KERNEL);
    XT_ASSERT(t, clone != nullptr);
    XT_EXPECT(t, skb_cloned(clone));
    XT_EXPECT_EQ(t, skb_make_writable(clone, 20), 1);
    XT_EXPECT(t, !skb_cloned(clone));
    XT_EXPECT(t, clone->data != data && clone->len == 40);
    kfree_skb(clone);
    kfree_skb(skb);
}

static int attach_calls;
static void xt_attach(skbuff *, skbuff *) { attach_calls++; }

static void nf_ct_attach_untracked(xtest *t) {
    skbuff *a = xt_packet(), *b = xt_packet();
    XT_ASSERT(t, a && b);
    attach_calls = 0;
    void (*saved)(skbuff *, skbuff *) = ip_ct_attach;
    ip_ct_attach = xt_attach;
    nf_ct_attach(b, a);
    ip_ct_attach = saved;
    XT_EXPECT_EQ(t, attach_calls, 0);
    XT_EXPECT(t, b->conntrack_ref == nullptr);
    kfree_skb(a);
    kfree_skb(b);
}

static void nf_proc_files(xtest *t) {
    run_in_thread([t] {
        static char buf[512];
        memset(buf, 0, sizeof(buf));
        XT_ASSERT(t, proc_read_text("net/netfilter/nf_log", buf, sizeof(buf)) == 13 * 11);
        XT_EXPECT(t, strstr(buf, " 0 NONE ()\n 1 NONE ()\n 2 NONE ()\n") == buf);
        XT_EXPECT(t, strstr(buf, "12 NONE ()\n") != nullptr);
        memset(buf, 0, sizeof(buf));
        XT_ASSERT(t, proc_read_text("net/netfilter/nf_queue", buf, sizeof(buf)) == 13 * 8);
        XT_EXPECT(t, strstr(buf, " 2 NONE\n 3 NONE\n") != nullptr);
    });
}

XTEST_SUITE(net_nf_hooks, XTEST_CASE(nf_hook_order), XTEST_CASE(nf_hook_verdicts),
            XTEST_CASE(nf_hook_register_interrupted), XTEST_CASE(nf_make_writable),
            XTEST_CASE(nf_ct_attach_untracked), XTEST_CASE(nf_proc_files));
