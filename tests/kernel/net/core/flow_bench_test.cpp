// The cost of a flow cache hit, and of a TCP initial sequence number.
//
// Floor 366 for flow_cache_lookup of a key found in the current
// generation with an object:
// - bottom halves off (3) and on with the pending test (4);
// - the table lock taken and released (31: the lock with its checks 17,
//   the release with its checks 14, as the scheduler's benchmark argues
//   the pair);
// - the bucket array tested (2), the reseed flag tested (2);
// - the key hashed: five rounds of three words loaded and added and
//   mixed (5 x 42 = 210: loads 3, adds 3, the mix's 36 operations), the
//   length added (1), the final mix (36), the seed loaded (1) and the
//   mask applied (1);
// - the bucket loaded (2);
// - the family and direction compared (4), the fifteen key words
//   (60: two loads, a compare and a branch each);
// - the generation compared with the current one (3);
// - the object loaded and tested (2) and its reference taken (4: the
//   reservation loop).
// The lookup is called directly: its call and frame price nothing.
//
// Floor 655 for secure_tcpv4_sequence_number:
// - the state built: the ports combined (2), the key's last word loaded
//   with its address made (3);
// - the compression: 32 rounds of the first two kinds (32 x 10 = 320: the
//   round function 3, the message word loaded 1, the constant added 2, the
//   sums 2, the rotation 1, the add of the next word 1), 32 of the last
//   two (32 x 9 = 288: the round function 2), the state loaded and added
//   back (8);
// - the real-time clock read (24: the sequence count read twice and
//   compared 5, the wall time's two words 2, the time base 3, the cycles
//   since the update scaled to nanoseconds 8, added and normalised 6);
// - the nanoseconds made 64-bit from seconds (6: the multiply's two halves
//   and the add with carry), shifted by 6 across the two words (3), the
//   term added (1).
// The number, its clock and the compression are called directly: their
// calls, frames and the registers the rounds save price nothing.
#include <asm/time.h>
#include <net/flow_cache.h>
#include <net/secure_seq.h>
#include <tests/kernel/framework/xtest.h>

static const int OPS = 1000;

static atomic_t bench_refs;

static int bench_resolve(net_namespace *, const flow_key *, u16, u8, void **obj, atomic_t **ref) {
    *obj = &bench_refs;
    *ref = &bench_refs;
    atomic_inc(&bench_refs);
    return 0;
}

static void flow_hit_bench(xtest *t) {
    u32 key[FLOW_KEY_WORDS] = {0, 0, 0, 0x0a000002, 0x0a000001, 0, 0, 0, 0, 0, 0, 0, 6, 0x04d20050, 0};
    const flow_key *k = (const flow_key *)key;
    flow_cache_lookup(nullptr, k, 2, 0, bench_resolve);
    int start = atomic_read(&bench_refs);
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        flow_cache_lookup(nullptr, k, 2, 0, bench_resolve);
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, atomic_read(&bench_refs), start + OPS);
    xtest_bench("flow cache hit", t1 - t0, OPS, 366);
}

static void secure_seq_bench(xtest *t) {
    u32 sum = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        sum += secure_tcpv4_sequence_number(0x0a000001, 0x0a000002, 1234, 80);
    u64 t1 = get_tb();
    XT_EXPECT(t, sum != 0);
    xtest_bench("secure_tcpv4_sequence_number", t1 - t0, OPS, 655);
}

XTEST_SUITE(net_flow_bench, XTEST_CASE(flow_hit_bench), XTEST_CASE(secure_seq_bench));
