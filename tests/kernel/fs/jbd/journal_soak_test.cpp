// Random cuts: rounds of transactions of random blocks, the journal disk
// losing power after a random write; after each crash every transaction
// is home whole or not at all, and every one the journal said was
// committed before the cut is home.
#include "jbd_fixture.h"

#include <fs/jbd/jbd_internal.h>
#include <xumel/err.h>
#include <xumel/random.h>

static const int ROUNDS = 200;

static u32 soak_rand(u32 *s) {
    *s = *s * 1103515245u + 12345u;
    return *s >> 8;
}

static void jbd_random_cuts(xtest *t) {
    u32 seed;
    get_random_bytes(&seed, sizeof(seed));
    printk(KERN_INFO "jbd soak: seed %u\n", seed);
    for (int round = 0; round < ROUNDS; round++) {
        jbd_rig r(jbd_1k);
        XT_ASSERT(t, r.ok);
        XT_ASSERT(t, r.load() == 0);
        test_disk_cut_after(&r.fs.d, 0);
        test_disk_cut_after(&r.jd.d, 1 + soak_rand(&seed) % 24);
        // Transaction k writes blocks 200 + 8k .. with seed k + 1.
        int n = 1 + soak_rand(&seed) % 6, durable = 0;
        int sizes[6];
        for (int k = 0; k < n; k++) {
            sizes[k] = 1 + soak_rand(&seed) % 8;
            journal_handle *h = journal_start(r.j, sizes[k] + 1);
            XT_ASSERT(t, !IS_ERR(h));
            for (int i = 0; i < sizes[k]; i++)
                XT_ASSERT(t, jbd_write_block(h, r, 200 + 8 * k + i, 1000 * round + k) == 0);
            h->h_flags |= H_SYNC;
            journal_stop(h);
            if (!r.jd.d.powered_off)
                durable = k + 1;
        }
        r.crash();
        XT_ASSERT(t, r.load() == 0);
        for (int k = 0; k < n; k++) {
            int home = 0;
            for (int i = 0; i < sizes[k]; i++)
                home += jbd_block_is(r, 200 + 8 * k + i, 1000 * round + k);
            XT_EXPECT(t, home == 0 || home == sizes[k]);
            if (k < durable)
                XT_EXPECT_EQ(t, home, sizes[k]);
        }
    }
}

XTEST_SUITE(jbd_soak, XTEST_CASE(jbd_random_cuts));
