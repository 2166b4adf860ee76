// Journal recovery: three passes over the log at load. Pass 0 finds where
// the complete transactions end, pass 1 reads their revoke blocks into the
// revoke table, pass 2 copies every logged block not revoked to its home.
#include "jbd_internal.h"

#include <xumel/blkdev.h>
#include <xumel/fs.h>
#include <xumel/string.h>

// Walks the log from the superblock's start block, following transaction ids, and rewrites home
// blocks through the buffer cache. One pass routine runs up to three times over a shared
// replay_stats: pass 0 stores end_tid, the first id with no commit block, and the later passes
// stop there and must reach it. The passes run in order, since revokes have to be complete before
// any block is copied home. Reads go through one helper that starts readahead, and positions wrap
// inside the log area. Skipping recovery runs pass 0 alone, to learn which id comes next.
struct replay_stats {
    u32 first_tid;
    u32 end_tid;
    u32 replayed;
    u32 revokes;
    u32 revoke_hits;
};

#define READAHEAD_BYTES 131072
#define READAHEAD_BATCH 8

// Starts reads from start onward, in batches of 8, without waiting. With 4096-byte blocks the
// window is 131072 / 4096 = 32 blocks, cut off at the journal's end.
static void recovery_readahead(journal *j, u32 start) {
    u32 max = start + READAHEAD_BYTES / j->j_block_bytes;
    if (max > j->j_total_blocks)
        max = j->j_total_blocks;
    buffer_head *batch[READAHEAD_BATCH];
    int n = 0;
    bool submit_rest = true;
    for (u32 b = start; b < max; b++) {
        u32 blk;
        if (journal_bmap(j, b, &blk)) {
            printk(KERN_ERR "JBD: bad block at offset %u\n", b);
            submit_rest = false;
            break;
        }
        buffer_head *bh = __getblk(j->j_bdev, blk, j->j_block_bytes);
        if (!bh) {
            submit_rest = false;
            break;
        }
        // Cached or locked buffers need no new read, so their reference is dropped at once and
        // they take no batch slot.
        if (buffer_uptodate(bh) || buffer_locked(bh)) {
            __brelse(bh);
            continue;
        }
        batch[n++] = bh;
        if (n == READAHEAD_BATCH) {
            ll_rw_block(0, n, batch);
            for (int i = 0; i < n; i++)
                __brelse(batch[i]);
            n = 0;
        }
    }
    if (n && submit_rest)
        ll_rw_block(0, n, batch);
    for (int i = 0; i < n; i++)
        __brelse(batch[i]);
}

// On success the caller owns a reference to an up-to-date buffer in *out; on failure *out stays
// null and there is nothing to release.
static int recovery_read_block(journal *j, u32 block, buffer_head **out) {
    *out = nullptr;
    if (block >= j->j_total_blocks) {
        printk(KERN_ERR "JBD: corrupted journal superblock\n");
        return -EIO;
    }
    u32 blk;
    int err = journal_bmap(j, block, &blk);
    if (err) {
        printk(KERN_ERR "JBD: bad block at offset %u\n", block);
        return err;
    }
    buffer_head *bh = __getblk(j->j_bdev, blk, j->j_block_bytes);
    if (!bh)
        return -ENOMEM;
    if (!buffer_uptodate(bh)) {
        // A buffer already submitted, for instance by earlier readahead, is only waited for;
        // otherwise readahead starts at this very block.
        if (!buffer_req(bh))
            recovery_readahead(j, block);
        wait_on_buffer(bh);
    }
    if (!buffer_uptodate(bh)) {
        printk(KERN_ERR "JBD: Failed to read block at offset %u\n", block);
        __brelse(bh);
        return -EIO;
    }
    *out = bh;
    return 0;
}

// Maps a position past the area's end back to its start: with first 1 and end 1024, block 1030
// becomes 7. It subtracts once, so block must be less than one area length past the end.
static inline u32 log_wrap(journal *j, u32 block) {
    if (block >= j->j_area_end)
        block = block - j->j_area_end + j->j_area_first;
    return block;
}

// Tags of a descriptor block, in log order; each call gives the next one.
struct tag_walk {
    const u8 *block;
    u32 size;
    u32 off;
    bool done;
};

// Copies out the next tag and steps over it, plus 16 more bytes unless JTAG_SAME_UUID is set. The
// walk ends after the tag marked JTAG_FINAL, or when a whole tag no longer fits.
static bool tag_next(tag_walk *w, jdesc_tag *tag) {
    if (w->done || w->off + sizeof(jdesc_tag) > w->size)
        return false;
    memcpy(tag, w->block + w->off, sizeof(*tag));
    u32 flags = be32_to_cpu(tag->t_flags);
    w->off += sizeof(jdesc_tag) + (flags & JTAG_SAME_UUID ? 0 : 16);
    if (flags & JTAG_FINAL)
        w->done = true;
    return true;
}

// Size of the file system's device in journal blocks: 1 MiB at 4096 bytes gives 256, so homes 0 to
// 255 pass. An unknown size gives the largest u32, as does one too big for it.
static u32 fs_dev_blocks(journal *j) {
    inode *host = j->j_fs_bdev->bd_host_inode;
    if (!host || !host->i_size)
        return ~0u;
    u64 n = (u64)host->i_size / (u32)j->j_block_bytes;
    return n > ~0u ? ~0u : (u32)n;
}

// A bad block is noted in *result and the loop goes on, so the remaining blocks are still
// replayed; only lack of memory returns at once. *block moves on before each read, keeping tags
// and log blocks in step even when a read fails.
static int replay_descriptor(journal *j, replay_stats *st, buffer_head *desc, u32 *block, u32 tid,
                             int *result) {
    tag_walk w = {(const u8 *)desc->b_addr + sizeof(jblock_header), (u32)j->j_block_bytes - 12, 0, false};
    u32 limit = fs_dev_blocks(j);
    jdesc_tag tag;
    while (tag_next(&w, &tag)) {
        u32 io_block = *block;
        *block = log_wrap(j, *block + 1);
        buffer_head *obh;
        int err = recovery_read_block(j, io_block, &obh);
        if (err) {
            printk(KERN_ERR "JBD: IO error %d recovering block %u in log\n", err, io_block);
            *result = err;
            continue;
        }
        u32 home = be32_to_cpu(tag.t_blocknr);
        // Tested before the range check, so a revoked block past the end of the volume is no
        // error.
        if (revoke_applies(j, home, tid)) {
            __brelse(obh);
            st->revoke_hits++;
            continue;
        }
        if (home >= limit) {
            printk(KERN_ERR "JBD: logged block %u lies past the end of the volume\n", home);
            __brelse(obh);
            *result = -EIO;
            continue;
        }
        buffer_head *nbh = __getblk(j->j_fs_bdev, home, j->j_block_bytes);
        if (!nbh) {
            printk(KERN_ERR "JBD: Out of memory during recovery.\n");
            __brelse(obh);
            return -ENOMEM;
        }
        // The whole block is overwritten, so its old content need not be read first. Marking it
        // dirty leaves the write to the sync in recovery_run.
        lock_buffer(nbh);
        memcpy(nbh->b_addr, obh->b_addr, j->j_block_bytes);
        // An escaped block was logged without the magic at its start, so the magic is put back in
        // the home copy only.
        if (be32_to_cpu(tag.t_flags) & JTAG_ESCAPED)
            ((jblock_header *)nbh->b_addr)->h_magic = cpu_to_be32(JOURNAL_MAGIC);
        set_buffer_uptodate(nbh);
        mark_buffer_dirty(nbh);
        st->replayed++;
        unlock_buffer(nbh);
        __brelse(obh);
        __brelse(nbh);
    }
    return 0;
}

static int note_revokes(journal *j, replay_stats *st, buffer_head *bh, u32 tid) {
    const u8 *data = (const u8 *)bh->b_addr;
    u32 count = be32_to_cpu(((const jrevoke_header *)data)->r_count);
    // The count is the block's bytes in use: more than the block is a
    // corrupt log, not a longer list.
    if (count > (u32)j->j_block_bytes) {
        printk(KERN_ERR "JBD: revoke block count %u is past the end of the block\n", count);
        return -EIO;
    }
    // The count includes the header, so entries start after it; a trailing piece shorter than 4
    // bytes is ignored.
    for (u32 off = sizeof(jrevoke_header); off + 4 <= count; off += 4) {
        int err = revoke_note(j, be32_to_cpu(*(const __be32 *)(data + off)), tid);
        if (err)
            return err;
        st->revokes++;
    }
    return 0;
}

static int recovery_pass(journal *j, replay_stats *st, int pass) {
    jsb_disk *sb = j->j_sb_data;
    u32 block = be32_to_cpu(sb->s_start);
    u32 tid = be32_to_cpu(sb->s_sequence);
    if (pass == 0)
        st->first_tid = tid;
    int result = 0;
    for (;;) {
        cond_resched();
        if (pass && tid_geq(tid, st->end_tid))
            break;
        buffer_head *bh;
        int err = recovery_read_block(j, block, &bh);
        if (err)
            return err;
        block = log_wrap(j, block + 1);
        jblock_header *h = (jblock_header *)bh->b_addr;
        // A wrong magic or a different id, such as a leftover from older log content, marks the
        // end of the log and is not an error here.
        if (be32_to_cpu(h->h_magic) != JOURNAL_MAGIC || be32_to_cpu(h->h_sequence) != tid) {
            __brelse(bh);
            break;
        }
        u32 type = be32_to_cpu(h->h_blocktype);
        if (type == JBT_DESCRIPTOR) {
            if (pass != 2) {
                tag_walk w = {(const u8 *)bh->b_addr + 12, (u32)j->j_block_bytes - 12, 0, false};
                jdesc_tag tag;
                u32 n = 0;
                while (tag_next(&w, &tag))
                    n++;
                // Logged data blocks carry no journal header to check, so they are stepped over by
                // counting tags, one block per tag.
                block = log_wrap(j, block + n);
                __brelse(bh);
                continue;
            }
            err = replay_descriptor(j, st, bh, &block, tid, &result);
            __brelse(bh);
            if (err)
                return err;
            continue;
        }
        if (type == JBT_COMMIT) {
            __brelse(bh);
            // Only a commit block advances the id. Starting at 5 with commits for 5 and 6, pass 0
            // ends with 7, and an unfinished transaction 7 is left out.
            tid++;
            continue;
        }
        if (type == JBT_REVOKE) {
            if (pass == 1) {
                err = note_revokes(j, st, bh, tid);
                if (err) {
                    __brelse(bh);
                    return err;
                }
            }
            __brelse(bh);
            continue;
        }
        __brelse(bh);
        break;
    }
    if (pass == 0) {
        st->end_tid = tid;
        return result;
    }
    // A later pass that stops short of pass 0's end has missed transactions; an earlier error is
    // kept over this one.
    if (tid != st->end_tid) {
        printk(KERN_ERR "JBD: recovery pass %d ended at transaction %u, expected %u\n", pass, tid, st->end_tid);
        if (!result)
            result = -EIO;
    }
    return result;
}

extern "C" int recovery_run(journal *j) {
    jsb_disk *sb = j->j_sb_data;
    // A zero start means there is nothing to replay; zero reads the same in either byte order, so
    // no conversion is needed.
    if (!sb->s_start) {
        j->j_next_tid = be32_to_cpu(sb->s_sequence) + 1;
        return 0;
    }
    replay_stats st = {};
    int err = recovery_pass(j, &st, 0);
    if (!err)
        err = recovery_pass(j, &st, 1);
    if (!err)
        err = recovery_pass(j, &st, 2);
    j->j_next_tid = st.end_tid + 1;
    revoke_forget_all(j);
    // Flushes replayed blocks even after a failed pass; the pass's error takes precedence over the
    // flush's.
    int err2 = sync_blockdev(j->j_fs_bdev);
    return err ? err : err2;
}

// Replays nothing: after a good scan new ids start beyond those found in the log, and after a
// failed one the current id just moves up by one.
extern "C" int recovery_skip(journal *j) {
    replay_stats st = {};
    int err = recovery_pass(j, &st, 0);
    if (err) {
        printk(KERN_ERR "JBD: error %d scanning journal\n", err);
        j->j_next_tid++;
    } else {
        j->j_next_tid = st.end_tid + 1;
    }
    j->j_log_oldest = 0;
    return err;
}
