// Shared pieces of the bio and buffer suites: objects in use in the bio
// caches (a leak shows as a count that does not come back), and a bio
// completion to wait for.
#pragma once

#include <fs/fs_internal.h>
#include <xumel/bio.h>
#include <xumel/completion.h>
#include <xumel/delay.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/mm/slab_fixture.h>

// Counts taken at construction; expect_same allows the shared caches a
// moment for others' objects to come back.
struct bio_cache_counts {
    long n[BIOVEC_NR_POOLS];
    static long count(int i) {
        kmem_cache *s = i ? biovec_cache((unsigned)i + 1) : common_bioset->slab;
        return s ? slab_cache_in_use(s) : 0;
    }
    bio_cache_counts() {
        for (int i = 0; i < BIOVEC_NR_POOLS - 1; i++)
            n[i] = count(i);
    }
    bool same() const {
        for (int i = 0; i < BIOVEC_NR_POOLS - 1; i++)
            if (count(i) != n[i])
                return false;
        return true;
    }
    void expect_same(xtest *t) const {
        for (int tries = 0; tries < 20 && !same(); tries++)
            msleep(10);
        for (int i = 0; i < BIOVEC_NR_POOLS - 1; i++)
            XT_EXPECT_EQ(t, count(i), n[i]);
    }
};

// Waits for one bio's completion, keeping its error.
struct endio_wait {
    completion done;
    int error = 0;
    bio_end_io_t *inner = nullptr;
    void *inner_data = nullptr;
    static void fire(bio *b, int error) {
        endio_wait *w = (endio_wait *)b->io_owner_data;
        w->error = error;
        b->io_owner_data = w->inner_data;
        if (w->inner)
            w->inner(b, error);
        complete(&w->done);
    }
    // Puts itself in front of the bio's own completion.
    void wrap(bio *b) {
        init_completion(&done);
        inner = b->io_done;
        inner_data = b->io_owner_data;
        b->io_done = fire;
        b->io_owner_data = this;
    }
    int wait() {
        wait_for_completion(&done);
        return error;
    }
};
