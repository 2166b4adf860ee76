// A file of the suites whose blocks lie where a table of extents says on
// a block device, with holes; creating a block in a hole takes the next
// free disk block. And a tap that counts the bios reaching a queue, which
// its scheduler may merge into fewer requests.
#pragma once

#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/buffer_head.h>
#include <xumel/kernel.h>

#include <tests/kernel/block/block_fixture.h>
#include <tests/kernel/mm/mm_fixture.h>

#define EXTENT_HOLE (~0ull)
#define EXTENT_MAX 8

struct file_extent {
    u64 file_block;
    u32 count;
    u64 disk_block; // EXTENT_HOLE for a hole
    bool boundary;  // the run's last block is followed by metadata
};

struct extent_file {
    test_file tf;
    block_device *bdev;
    file_extent ext[EXTENT_MAX];
    int next;
    u64 alloc_next; // blocks created in holes come from here on
    int mode;       // the direct-I/O locking mode of the suite's direct_IO
    int get_block_calls;

    static extent_file *of(inode *ino) { return container_of(ino, extent_file, tf.ino); }
    void add(u64 fb, u32 n, u64 db, bool boundary = false) { ext[next++] = { fb, n, db, boundary }; }
    inode *ino() { return &tf.ino; }
    address_space *mapping() { return &tf.mapping; }
};

// A file of blocks of 1 << blkbits bytes on the test disk of td, blocks
// created in holes from disk byte 900 * 4096 on.
static inline void extent_file_init(extent_file *f, const address_space_ops *aops, unsigned blkbits,
                                    td_fixture &td) {
    test_file_init(&f->tf, aops);
    f->tf.ino.i_blkbits = blkbits;
    f->tf.ino.i_mode = S_IFREG | 0644;
    f->tf.mapping.backing_dev_info = &td.q()->backing_dev_info;
    f->bdev = td.bdev();
    f->alloc_next = 900 << (12 - blkbits);
}

// Every 4096 bytes of the disk's medium filled with the pattern seeded by
// their first sector.
static inline void td_seed_pattern(test_disk *d) {
    static u8 seed[4096];
    for (u64 s = 0; s < d->sectors; s += 8) {
        for (unsigned i = 0; i < sizeof(seed); i++)
            seed[i] = td_pattern((u32)s, i);
        td_poke(d, s, seed, sizeof(seed));
    }
}

// The logged requests of a kind.
static inline int td_log_count(const test_disk *d, u8 kind) {
    int n = 0;
    for (int i = 0; i < d->nlog; i++)
        n += d->log[i].kind == kind;
    return n;
}

// The get_block of an extent file: as many blocks as the request's size
// asks and the extent holds.
static inline int extent_get_block(inode *ino, u64 iblock, buffer_head *bh, int create) {
    extent_file *f = extent_file::of(ino);
    f->get_block_calls++;
    u64 want = bh->b_size >> ino->i_blkbits;
    for (int i = 0; i < f->next; i++) {
        file_extent &e = f->ext[i];
        if (iblock < e.file_block || iblock >= e.file_block + e.count || e.disk_block == EXTENT_HOLE)
            continue;
        u64 in = iblock - e.file_block, left = e.count - in;
        map_bh(bh, f->bdev, e.disk_block + in);
        bh->b_size = (u32)(min(want ? want : 1, left) << ino->i_blkbits);
        if (e.boundary && want >= left)
            set_buffer_boundary(bh);
        return 0;
    }
    if (!create)
        return 0;
    if (f->next == EXTENT_MAX)
        return -ENOSPC;
    f->add(iblock, 1, f->alloc_next++);
    map_bh(bh, f->bdev, f->ext[f->next - 1].disk_block);
    bh->b_size = 1u << ino->i_blkbits;
    set_buffer_new(bh);
    return 0;
}

// Bios on their way to a queue's make-request function, for a scope: how
// many, and the sector and size of the first ones.
struct bio_tap {
    static constexpr int KEPT = 16;
    static inline int count;
    static inline u64 sector[KEPT];
    static inline u32 size[KEPT];
    static inline make_request_fn *inner;
    blkdev_queue *q;
    static int tap(blkdev_queue *q, bio *b) {
        if (count < KEPT) {
            sector[count] = b->io_sector;
            size[count] = b->io_size;
        }
        count++;
        return inner(q, b);
    }
    explicit bio_tap(blkdev_queue *q) : q(q) {
        inner = q->make_request_fn;
        count = 0;
        q->make_request_fn = tap;
    }
    ~bio_tap() { q->make_request_fn = inner; }
    bio_tap(const bio_tap &) = delete;
};
