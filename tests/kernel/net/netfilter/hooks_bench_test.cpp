// A hook point with one accepting hook, invoked with its continuation.
//
// Floor 18:
// - the caller's test of the point's list: the head's address from family
//   and point, its next link read and compared (4);
// - the hook's pointer read from the first record, which the list's test
//   read, and called (3) with the hook point made as its first argument
//   (1), the hook's answer and return (2);
// - the verdict tested for accept (2), the next link read and compared
//   with the head (2), the answer 1 (1);
// - the loop's sum and count (3).
// No priority is tested: every caller's threshold is the lowest priority,
// below which no record can lie. A walk that reaches the head ends on
// accept, which needs no second test, and an accepted verdict needs no
// test for repeat; the caller whose walk reached the head runs its
// continuation without testing the answer.
// The walk is called directly and finds the head the caller's test made,
// so its call, its frame and the head made again price nothing; the other
// arguments are values moved between registers. On accept the caller runs
// the continuation it names itself, a direct call, which prices nothing.
//
// As built some 26: the walk is in the caller, which starts from the first
// record its test read; it sets the hook's five arguments (5), copies the
// head's base before the test's load (1) and branches from the walk's end
// back to the continuation's answer (1).
#include <asm/time.h>
#include <net/netfilter.h>
#include <tests/kernel/framework/xtest.h>

static const int OPS = 1000;

static unsigned bench_accept(unsigned, skbuff *, const net_device *, const net_device *, nf_okfn) {
    return NF_ACCEPT;
}
static int bench_okfn(skbuff *) { return 0; }

static void nf_hook_accept_bench(xtest *t) {
    nf_hook_registration reg = {};
    reg.hook = bench_accept;
    reg.pf = 2;
    reg.hooknum = NF_INET_FORWARD;
    XT_ASSERT(t, nf_register_hook(&reg) == 0);
    skbuff *skb = nullptr;
    int sum = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        sum += NF_HOOK(2, NF_INET_FORWARD, skb, nullptr, nullptr, bench_okfn);
    u64 t1 = get_tb();
    nf_unregister_hook(&reg);
    XT_EXPECT_EQ(t, sum, 0);
    xtest_bench("hook point with one accepting hook", t1 - t0, OPS, 18);
}

XTEST_SUITE(net_nf_hooks_bench, XTEST_CASE(nf_hook_accept_bench));
