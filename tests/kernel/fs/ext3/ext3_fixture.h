// A volume of the ext3 suites: a super_block over a test disk (a region
// disk holding an image mke2fs made, or a page disk with a copy of one),
// its record loaded the way a mount reads it.
#pragma once

#include <fs/ext3/ext3_internal.h>
#include <tests/kernel/block/block_fixture.h>
#include <tests/kernel/framework/log_text.h>
#include <xumel/slab.h>
#include <xumel/string.h>

struct ext3_vol {
    td_fixture f;
    super_block *sb;

    explicit ext3_vol(const test_disk_config &cfg) : f(cfg) {
        sb = (super_block *)kzalloc(sizeof(super_block), GFP_KERNEL);
        if (!f.ok || !sb)
            return;
        sb->s_bdev = f.bdev();
        strcpy(sb->s_id, f.d.disk.disk_name);
    }
    // A region disk, with a volatile write cache when it is written.
    static test_disk_config region(const char *label) {
        test_disk_config cfg = {};
        cfg.region = label;
        cfg.write_cache = true;
        cfg.ordered = ORD_DRAIN_FLUSH;
        return cfg;
    }
    ~ext3_vol() {
        if (sb) {
            ext3_volume_free(sb);
            kfree(sb);
        }
    }
    bool ok() const { return f.ok && sb; }
    ext3_volume *sbi() const { return EXT3_SB(sb); }
    ext3_super_block *es() const { return sbi()->s_es; }
    // The mount's reading: superblock, geometry, descriptors; 0 or the error.
    int load(unsigned long sb_block = 1, int silent = 0) {
        int err = ext3_volume_alloc(sb);
        if (!err)
            err = ext3_super_read(sb, sb_block, silent);
        if (!err)
            err = ext3_geometry_load(sb, silent);
        if (!err)
            err = ext3_descriptors_read(sb);
        return err;
    }
    // Bytes of the medium as a reader after a power cut would see them.
    void peek(u64 byte, void *buf, u32 len) {
        u8 sector[512];
        u8 *out = (u8 *)buf;
        while (len) {
            u32 in = (u32)(byte & 511), n = min(len, 512 - in);
            td_peek(&f.d, byte >> 9, sector, 512);
            memcpy(out, sector + in, n);
            out += n;
            byte += n;
            len -= n;
        }
    }
    void poke(u64 byte, const void *buf, u32 len) {
        u8 sector[512];
        const u8 *in_buf = (const u8 *)buf;
        while (len) {
            u32 in = (u32)(byte & 511), n = min(len, 512 - in);
            td_peek(&f.d, byte >> 9, sector, 512);
            memcpy(sector + in, in_buf, n);
            td_poke(&f.d, byte >> 9, sector, 512);
            in_buf += n;
            byte += n;
            len -= n;
        }
    }
    // The superblock as the medium holds it.
    void disk_super(ext3_super_block *out) { peek(1024, out, sizeof(*out)); }
};
