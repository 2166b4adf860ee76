// The journal suites' set-up: a journal device made by mke2fs -O
// journal_dev (a region disk holding the host's image, copied onto a page
// disk with a volatile cache per case) and the volume it journals (a page
// disk). A crash drops both caches, forgets every buffer and powers the
// disks up again.
#pragma once

#include <tests/kernel/block/block_fixture.h>
#include <xumel/jbd.h>
#include <xumel/pagemap.h>
#include <xumel/writeback.h>

struct jbd_geom {
    const char *region; // label of the mke2fs image
    int bs;             // its block size
    int sb_block;       // block of the journal superblock
    int blocks;         // device length in blocks
};

static const jbd_geom jbd_1k = {"jdev1k", 1024, 2, 4096};
static const jbd_geom jbd_4k = {"jdev4k", 4096, 1, 2048};

// Write-back for the test disks' page caches: device blocks map 1:1.
static inline int jbd_td_get_block(inode *ino, u64 iblock, buffer_head *bh, int create) {
    test_disk *d = container_of(ino, test_disk, host_inode[0]);
    map_bh(bh, &d->bdev, iblock);
    return 0;
}
static inline int jbd_td_writepage(page *p, writeback_request *wbc) {
    return block_write_full_page(p, jbd_td_get_block, wbc);
}
static const address_space_ops jbd_td_aops = {.writepage = jbd_td_writepage};

struct jbd_rig {
    td_fixture jd;
    td_fixture fs;
    jbd_geom g;
    journal *j = nullptr;
    bool ok;

    static test_disk_config cached(u64 sectors, bool entropy = true) {
        test_disk_config c = td_config(sectors);
        c.write_cache = true;
        c.ordered = ORD_DRAIN_FLUSH;
        c.no_entropy = !entropy;
        return c;
    }
    // Disks without entropy leave the random driver's mixing out of a
    // benchmark, as block_bench's do.
    explicit jbd_rig(const jbd_geom &geom, unsigned jd_ordered = ORD_DRAIN_FLUSH, bool entropy = true)
        : jd(with_order(cached((u64)geom.blocks * geom.bs >> 9, entropy), jd_ordered)),
          fs(cached(2048, entropy)), g(geom) {
        ok = jd.ok && fs.ok && copy_image();
        if (ok) {
            test_disk *disks[] = {&jd.d, &fs.d};
            for (test_disk *d : disks) {
                d->host_inode[0].i_blkbits = (unsigned)__builtin_ctz(geom.bs);
                d->host_inode[0].i_data.a_ops = &jbd_td_aops;
            }
        }
    }
    static test_disk_config with_order(test_disk_config c, unsigned o) {
        c.ordered = o;
        return c;
    }
    // The host's image onto the journal disk, through to the medium.
    bool copy_image() {
        test_disk_config rc = {};
        rc.region = g.region;
        td_fixture r(rc);
        if (!r.ok)
            return false;
        static u8 buf[4096];
        for (u64 s = 0; s < jd.d.sectors; s += 8) {
            td_peek(&r.d, s, buf, 4096);
            td_poke(&jd.d, s, buf, 4096);
        }
        return true;
    }
    journal *init() {
        j = journal_init_dev(jd.bdev(), fs.bdev(), g.sb_block, g.blocks, g.bs);
        return j;
    }
    int load() {
        if (!init())
            return -ENOMEM;
        int err = journal_load(j);
        // Commit blocks with barriers, so that the volatile cache is
        // flushed before them.
        if (!err)
            j->j_state_bits |= JF_BARRIER;
        return err;
    }
    // The journal superblock as on the medium.
    void peek_sb(jsb_disk *sb) { td_peek(&jd.d, (u64)g.sb_block * g.bs >> 9, sb, sizeof(*sb)); }
    void poke_sb(const jsb_disk *sb) { td_poke(&jd.d, (u64)g.sb_block * g.bs >> 9, sb, sizeof(*sb)); }
    void peek_block(test_disk *d, u32 block, void *buf) { td_peek(d, (u64)block * g.bs >> 9, buf, g.bs); }
    void poke_block(test_disk *d, u32 block, const void *buf) { td_poke(d, (u64)block * g.bs >> 9, buf, g.bs); }

    static void forget(block_device *b) {
        invalidate_bh_lrus();
        truncate_inode_pages(b->bd_host_inode->i_mapping, 0);
    }
    static void power_on(test_disk *d) {
        d->powered_off = false;
        d->cut_at = 0;
    }
    // Power off both disks now, tear the journal down (its writes are lost),
    // forget the buffers and power up again.
    void crash() {
        test_disk_cut_after(&jd.d, 0);
        test_disk_cut_after(&fs.d, 0);
        if (j)
            journal_destroy(j);
        j = nullptr;
        forget(jd.bdev());
        forget(fs.bdev());
        power_on(&jd.d);
        power_on(&fs.d);
    }
    ~jbd_rig() {
        if (j)
            journal_destroy(j);
        if (jd.ok)
            forget(jd.bdev());
        if (fs.ok)
            forget(fs.bdev());
    }
};

// A volume block through the journal: write access, the pattern, dirty.
static inline int jbd_write_block(journal_handle *h, jbd_rig &r, u32 block, u32 seed) {
    buffer_head *bh = __getblk(r.fs.bdev(), block, r.g.bs);
    if (!bh)
        return -ENOMEM;
    int err = journal_get_write_access(h, bh);
    if (!err) {
        for (int i = 0; i < r.g.bs; i++)
            ((u8 *)bh->b_addr)[i] = td_pattern(seed, i);
        set_buffer_uptodate(bh);
        err = journal_dirty_metadata(h, bh);
    }
    __brelse(bh);
    return err;
}

// 1 when the volume's block holds the pattern of seed.
static inline bool jbd_block_is(jbd_rig &r, u32 block, u32 seed) {
    static u8 buf[4096];
    r.peek_block(&r.fs.d, block, buf);
    for (int i = 0; i < r.g.bs; i++)
        if (buf[i] != td_pattern(seed, i))
            return false;
    return true;
}

static inline bool jbd_block_zero(jbd_rig &r, u32 block) {
    static u8 buf[4096];
    r.peek_block(&r.fs.d, block, buf);
    for (int i = 0; i < r.g.bs; i++)
        if (buf[i])
            return false;
    return true;
}
