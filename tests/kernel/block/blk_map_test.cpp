// Buffers mapped into packet requests on the test disk's SCSI side: user
// memory in pieces of a bio each, pinned or copied, kernel buffers (always
// copied from the stack), vectors, execution's result, and clones with
// their limit checks.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/kernel/user_fixture.h>
#include <xumel/bio.h>
#include <xumel/byteorder.h>
#include <xumel/slab.h>
#include <xumel/mman.h>
#include <xumel/uaccess.h>
#include <xumel/uio.h>

#include "block_fixture.h"
#include <arch/powerpc/kernel/syscalls_internal.h>

// Shared by the three cases. The scsi flag is what they need on top of the plain config, since
// they send packet commands.
static test_disk_config map_config() {
    test_disk_config cfg = td_config(4096);
    cfg.scsi = true;
    return cfg;
}

// Room for whole 1 MB pieces.
static void map_wide_limits(blkdev_queue *q) {
    // 8192 sectors are 8192 << 9 = 4 MB, the limit the length refusal in map_user_pieces counts
    // on. 512 segments leave room for the 257 pages that an unaligned 1 MB piece touches.
    blk_queue_max_hw_sectors(q, 8192);
    blk_queue_max_sectors(q, 8192);
    blk_queue_max_phys_segments(q, 512);
    blk_queue_max_hw_segments(q, 512);
}

// Builds a 10-byte READ(10) or WRITE(10) command with no data attached; the caller maps a buffer
// if it needs one and puts the request back itself. The fields are big-endian: lba 0x00012345
// gives 00 01 in bytes 2-3 and 23 45 in bytes 4-5, and the block count goes in bytes 7-8.
static request *read10_request(blkdev_queue *q, u32 lba, u16 blocks, int write) {
    request *rq = blk_get_request(q, write, GFP_KERNEL);
    rq->cmd_type = RQT_PACKET;
    rq->cmd_len = 10;
    // Bytes 1, 6 and 9 are not written below, so they depend on this clearing.
    memset(rq->cmd, 0, BLK_MAX_CDB);
    rq->cmd[0] = write ? 0x2A : 0x28;
    put_unaligned_be16((u16)(lba >> 16), rq->cmd + 2);
    put_unaligned_be16((u16)lba, rq->cmd + 4);
    put_unaligned_be16(blocks, rq->cmd + 7);
    rq->timeout = 60000;
    return rq;
}

// Stores the size of each bio in chain order and returns how many were stored. The count stops at
// max, so a result equal to max may hide further bios.
static int bios_of(request *rq, u32 *sizes, int max) {
    int n = 0;
    for (bio *b = rq->bio; b; b = b->io_next)
        if (n < max)
            sizes[n++] = b->io_size;
    return n;
}

static void map_user_pieces(xtest *t) {
    td_fixture f(map_config());
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    map_wide_limits(q);
    // The thread becomes a user process, so the mapping calls and copy_from_user find its address
    // space.
    run_in_thread([&] {
        uprog p = {};
        p.spin();
        XT_ASSERT(t, uproc_become(p) == 0);
        long base = sys_mmap(0, 2 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, (unsigned long)-1, 0);
        XT_ASSERT(t, base > 0);

        // 1 MB + 1 from the middle of a page: the first piece spans 257
        // pages and loses one; the rest, unaligned, is copied.
        request *rq = read10_request(q, 0, 1, 0);
        // The request is never executed, so its one-block command need not match the length.
        XT_EXPECT_EQ(t, blk_rq_map_user(q, rq, nullptr, (void *)(base + 2048), (1 << 20) + 1, GFP_KERNEL), 0);
        u32 sizes[4];
        XT_EXPECT_EQ(t, bios_of(rq, sizes, 4), 2);
        // From offset 2048, 1 MB covers half a page, 255 full pages and another half: 257 pages.
        // Dropping the last page's worth leaves 1048576 - 4096 = 1044480 bytes, and 1048577 -
        // 1044480 = 4097 remain for the second bio.
        XT_EXPECT_EQ(t, sizes[0], (1u << 20) - 4096);
        XT_EXPECT_EQ(t, sizes[1], 4097u);
        // The flag stays clear although the second piece is copied, so it does not describe every
        // bio of the chain.
        XT_EXPECT(t, bio_flagged(rq->bio, IOF_USER_MAPPED) && !(rq->cmd_flags & RQ_BOUNCE_COPY));
        XT_EXPECT_EQ(t, blk_rq_bytes(rq), (1u << 20) + 1);
        XT_EXPECT_EQ(t, blk_rq_unmap_user(rq->bio), 0);
        // Nothing has completed these bios, so the test unmaps them itself and clears the pointer
        // before the request goes back.
        rq->bio = nullptr;
        blk_put_request(rq);

        // An odd address goes through bounce pages; the read lands all the same.
        u8 pattern[512];
        for (int i = 0; i < 512; i++)
            pattern[i] = (u8)(i * 3 + 1);
        td_poke(&f.d, 7, pattern, 512);
        rq = read10_request(q, 7, 1, 0);
        XT_EXPECT_EQ(t, blk_rq_map_user(q, rq, nullptr, (void *)(base + 1), 512, GFP_KERNEL), 0);
        XT_EXPECT(t, (rq->cmd_flags & RQ_BOUNCE_COPY) && !bio_flagged(rq->bio, IOF_USER_MAPPED));
        // Completion moves rq->bio along, so the head is saved here for the unmap after execution.
        bio *first = rq->bio;
        XT_EXPECT_EQ(t, blk_execute_rq(q, nullptr, rq, 0), 0);
        XT_EXPECT_EQ(t, blk_rq_unmap_user(first), 0);
        blk_put_request(rq);
        u8 got[512];
        // copy_from_user returns the number of bytes left uncopied, so 0 means the whole sector
        // was read. It follows the unmap, because the bounced data must be back in user memory
        // first.
        XT_EXPECT_EQ(t, copy_from_user(got, (void *)(base + 1), 512), 0ul);
        XT_EXPECT(t, !memcmp(got, pattern, 512));

        // Refusals: no length, past the limit, no address.
        rq = read10_request(q, 0, 1, 0);
        XT_EXPECT_EQ(t, blk_rq_map_user(q, rq, nullptr, (void *)base, 0, GFP_KERNEL), -EINVAL);
        // One byte past the 4 MB set by map_wide_limits. The user mapping is just 2 MB, but the
        // length alone is enough for -EINVAL.
        XT_EXPECT_EQ(t, blk_rq_map_user(q, rq, nullptr, (void *)base, (8192 << 9) + 1, GFP_KERNEL), -EINVAL);
        XT_EXPECT_EQ(t, blk_rq_map_user(q, rq, nullptr, nullptr, 512, GFP_KERNEL), -EINVAL);
        XT_EXPECT(t, !rq->bio);

        // Vectors: a zero length before an unaligned element is refused,
        // one after it is not looked at.
        iovec zero_first[2] = {{(void *)base, 0}, {(void *)(base + 1), 512}};
        XT_EXPECT_EQ(t, blk_rq_map_user_iov(q, rq, nullptr, zero_first, 2, 512, GFP_KERNEL), -EINVAL);
        // The check ends at base + 4097, whose misalignment already decides for copying, so the
        // empty third element is not reached. The lengths add up to 512 + 512 + 0 = 1024, the
        // total passed in.
        iovec zero_after[3] = {{(void *)base, 512}, {(void *)(base + 4097), 512}, {(void *)(base + 8192), 0}};
        XT_EXPECT_EQ(t, blk_rq_map_user_iov(q, rq, nullptr, zero_after, 3, 1024, GFP_KERNEL), 0);
        XT_EXPECT(t, rq->cmd_flags & RQ_BOUNCE_COPY);
        XT_EXPECT_EQ(t, blk_rq_unmap_user(rq->bio), 0);
        rq->bio = nullptr;
        XT_EXPECT_EQ(t, blk_rq_map_user_iov(q, rq, nullptr, zero_first, 0, 0, GFP_KERNEL), -EINVAL);
        blk_put_request(rq);
    });
}

static void map_kernel_buffers(xtest *t) {
    td_fixture f(map_config());
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    run_in_thread([&] {
        u8 pattern[1024];
        for (int i = 0; i < 1024; i++)
            pattern[i] = (u8)(i * 5 + 2);
        td_poke(&f.d, 20, pattern, sizeof(pattern));

        // On the stack: always copied, the read copied back.
        u8 stack_buf[1024];
        memset(stack_buf, 0, sizeof(stack_buf));
        request *rq = read10_request(q, 20, 2, 0);
        XT_EXPECT_EQ(t, blk_rq_map_kern(q, rq, stack_buf, sizeof(stack_buf), GFP_KERNEL), 0);
        XT_EXPECT(t, rq->cmd_flags & RQ_BOUNCE_COPY);
        // Unlike the user case there is no unmap call: the data is back in stack_buf once
        // execution returns.
        XT_EXPECT_EQ(t, blk_execute_rq(q, nullptr, rq, 0), 0);
        blk_put_request(rq);
        XT_EXPECT(t, !memcmp(stack_buf, pattern, sizeof(pattern)));

        // An aligned buffer of its own is mapped in place; writes carry the bit.
        u8 *buf = (u8 *)kmalloc(1024, GFP_KERNEL);
        XT_ASSERT(t, buf);
        memset(buf, 0xA5, 1024);
        rq = read10_request(q, 30, 2, 1);
        XT_EXPECT_EQ(t, blk_rq_map_kern(q, rq, buf, 1024, GFP_KERNEL), 0);
        // The direction given to blk_get_request must reach the bio as well.
        XT_EXPECT(t, !(rq->cmd_flags & RQ_BOUNCE_COPY) && bio_data_dir_write(rq->bio));
        XT_EXPECT_EQ(t, blk_execute_rq(q, nullptr, rq, 0), 0);
        blk_put_request(rq);
        td_peek(&f.d, 30, pattern, 1024);
        XT_EXPECT(t, pattern[0] == 0xA5 && pattern[1023] == 0xA5);

        rq = read10_request(q, 0, 1, 0);
        XT_EXPECT_EQ(t, blk_rq_map_kern(q, rq, nullptr, 512, GFP_KERNEL), -EINVAL);
        XT_EXPECT_EQ(t, blk_rq_map_kern(q, rq, buf, 0, GFP_KERNEL), -EINVAL);
        // This case keeps the queue's configured limit, so the length is derived from it. buf
        // holds just 1024 bytes, so the refusal has to come before any access.
        XT_EXPECT_EQ(t, blk_rq_map_kern(q, rq, buf, (q->limits.max_hw_sectors << 9) + 1, GFP_KERNEL), -EINVAL);
        blk_put_request(rq);

        // The driver's status decides the result, not the completion's error.
        rq = read10_request(q, 0, 0, 0);
        // Replaces the opcode in a command that has no buffer. The disk answers with status 2,
        // which blk_execute_rq turns into -EIO while rq->errors keeps the raw value.
        rq->cmd[0] = 0xA0;
        XT_EXPECT_EQ(t, blk_execute_rq(q, nullptr, rq, 0), -EIO);
        XT_EXPECT_EQ(t, rq->errors, 2);
        blk_put_request(rq);
        rq = read10_request(q, 0, 0, 0);
        rq->cmd[0] = 0x00;
        XT_EXPECT_EQ(t, blk_execute_rq(q, nullptr, rq, 1), 0);
        blk_put_request(rq);
        kfree(buf);
    });
}

static void map_clones(xtest *t) {
    td_fixture f(map_config());
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    run_in_thread([&] {
        u8 *buf = (u8 *)kzalloc(8192, GFP_KERNEL);
        XT_ASSERT(t, buf);
        request *src = read10_request(q, 0, 16, 1);
        XT_ASSERT(t, blk_rq_map_kern(q, src, buf, 8192, GFP_KERNEL) == 0);
        // Set so that the clone can be seen to drop them: it keeps the write bit and gains
        // RQ_NO_MERGE, while the priority is carried over.
        src->cmd_flags |= RQ_SYNC | RQ_FAILFAST_MASK;
        src->ioprio = 5;

        // This request does not come from blk_get_request, so it is released with
        // blk_rq_unprep_clone and never put.
        static request clone;
        XT_EXPECT_EQ(t, blk_rq_prep_clone(&clone, src, nullptr, GFP_KERNEL, nullptr, nullptr), 0);
        XT_EXPECT_EQ(t, clone.cmd_flags, RQ_WRITE | RQ_NO_MERGE);
        XT_EXPECT_EQ(t, blk_rq_bytes(&clone), 8192u);
        XT_EXPECT_EQ(t, clone.ioprio, 5);
        XT_EXPECT(t, clone.bio && clone.bio != src->bio && clone.bio->io_size == src->bio->io_size);
        // Over the target's sector limit.
        blk_queue_max_sectors(q, 8);
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, blk_insert_cloned_request(q, &clone), -EIO);
        XT_EXPECT(t, log_contains(mark, "blk_rq_check_limits: over max size limit.\n"));
        // 16 sectors fit again. The refused insert left the clone intact, so the same one passes
        // the check, and src needs the wider limit to run below.
        blk_queue_max_sectors(q, 255);
        XT_EXPECT_EQ(t, blk_rq_check_limits(q, &clone), 0);
        blk_rq_unprep_clone(&clone);
        XT_EXPECT(t, !clone.bio);

        // A constructor that refuses fails the clone and frees what it made.
        auto refuse = [](bio *b, bio *from, void *data) -> int { return ++*(int *)data > 0; };
        int calls = 0;
        XT_EXPECT_EQ(t, blk_rq_prep_clone(&clone, src, nullptr, GFP_KERNEL, refuse, &calls), -ENOMEM);
        XT_EXPECT_EQ(t, calls, 1);
        XT_EXPECT(t, !clone.bio);

        // The source still owns its bios and runs normally after both clones are gone; buf must
        // stay allocated until then.
        XT_EXPECT_EQ(t, blk_execute_rq(q, nullptr, src, 0), 0);
        blk_put_request(src);
        kfree(buf);
    });
}

XTEST_SUITE(blk_map, XTEST_CASE(map_user_pieces), XTEST_CASE(map_kernel_buffers), XTEST_CASE(map_clones));
