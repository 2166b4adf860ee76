// SCSI commands through a block device on the test disk's SCSI side: the
// generic request with one buffer and with segments, its refusals, the
// command filter, partitions, the information commands and the older
// send-command call. The user memory is a kernel thread's data page.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/kernel/user_fixture.h>
#include <tests/kernel/mm/mapping_check.h>
#include <xumel/bdio.h>
#include <xumel/capability.h>
#include <xumel/uaccess.h>

#include "block_fixture.h"

// The data page: header, command, sense, segments, then data.
#define U_HDR (UPROG_DATA)
#define U_CMD (UPROG_DATA + 64)
#define U_SENSE (UPROG_DATA + 128)
#define U_SEGS (UPROG_DATA + 256)
#define U_INT (UPROG_DATA + 320)
#define U_DATA (UPROG_DATA + 1024)

static const unsigned MODE_R = file_can_read, MODE_RW = file_can_read | file_can_write;

// Pairs the ioctl's return value with the header as the kernel wrote it back, since a command can
// fail on the disk while the call itself returns 0.
struct sg_run {
    int ret;
    sg_io_header h;
};

// An SG_IO of cmd with data at U_DATA (+ offset) through bdev.
static sg_run sg_cmd(block_device *bdev, unsigned mode, const u8 *cmd, int cmd_len, int dir, unsigned len,
                     unsigned long data = U_DATA, unsigned timeout = 0, int segs = 0) {
    sg_io_header h = {};
    h.interface_id = SG_INTERFACE_TAG;
    h.dxfer_direction = dir;
    h.cmd_len = (u8)cmd_len;
    h.mx_sb_len = 32;
    h.iovec_count = (unsigned short)segs;
    h.dxfer_len = len;
    // With segments the header points at the array the caller has already put at U_SEGS, and data
    // is not used.
    h.dxferp = (void *)(segs ? U_SEGS : data);
    h.cmdp = (unsigned char *)U_CMD;
    h.sbp = (unsigned char *)U_SENSE;
    h.timeout = timeout;
    sg_run r = {};
    if (copy_to_user((void *)U_CMD, cmd, (unsigned)min(cmd_len, 16)) || copy_to_user((void *)U_HDR, &h, sizeof(h))) {
        // -999 and -998 mark a failed copy of the helper's own, so that a case comparing ret with
        // an errno sees a value none of them expects.
        r.ret = -999;
        return r;
    }
    r.ret = scsi_cmd_blk_ioctl(bdev, mode, SG_IO, U_HDR);
    if (copy_from_user(&r.h, (void *)U_HDR, sizeof(r.h)))
        r.ret = -998;
    return r;
}

// An address that cannot be read gives 0xEE, a value no case expects, so the failure shows up as a
// mismatch.
static u8 ubyte(unsigned long addr) {
    u8 v = 0;
    return get_user(v, (const u8 *)addr) ? 0xEE : v;
}

// The calling thread takes an address space: its data page is the cases'
// user memory.
static bool user_data_page() {
    // Each case calls this first inside run_in_thread: the U_ addresses are reached through the
    // calling thread's address space, so a copy made before it would have no page to land in.
    uprog p = {};
    p.spin();
    return uproc_become(p) == 0;
}

static test_disk_config scsi_config() {
    test_disk_config cfg = td_config(64);
    cfg.scsi = true;
    return cfg;
}

// Sends commands that succeed and commands the disk rejects, and checks three things: the header
// written back, the user page, and the medium through td_peek, which does not go through the SCSI
// path.
static void scsi_commands(xtest *t) {
    td_fixture f(scsi_config());
    XT_ASSERT(t, f.ok);
    run_in_thread([&] {
        XT_ASSERT(t, user_data_page());
        block_device *bdev = f.bdev();

        static const u8 inquiry[6] = {0x12, 0, 0, 0, 96, 0};
        sg_run r = sg_cmd(bdev, MODE_R, inquiry, 6, SG_DXFER_FROM_DEV, 96);
        XT_EXPECT_EQ(t, r.ret, 0);
        XT_EXPECT_EQ(t, r.h.status, 0);
        // The residue is what was asked for less what came: 96 bytes wanted, 36 returned, 60 left.
        XT_EXPECT_EQ(t, r.h.resid, 60);
        XT_EXPECT_EQ(t, r.h.info, 0u);
        // One byte longer than the 8 copied, and zeroed, so the string stays terminated.
        char vendor[9] = {};
        XT_EXPECT_EQ(t, copy_from_user(vendor, (void *)(U_DATA + 8), 8), 0ul);
        XT_EXPECT_STREQ(t, vendor, "XUMEL   ");

        static const u8 capacity[10] = {0x25};
        r = sg_cmd(bdev, MODE_R, capacity, 10, SG_DXFER_FROM_DEV, 8);
        XT_EXPECT_EQ(t, r.ret, 0);
        // READ CAPACITY answers big-endian with the last sector's number, not the count: 64
        // sectors give 63 in byte 3. The block length follows in bytes 4 to 7, and 512 is 0x200,
        // so byte 6 holds 2.
        XT_EXPECT_EQ(t, ubyte(U_DATA + 3), 63);
        XT_EXPECT_EQ(t, ubyte(U_DATA + 6), 2);

        static const u8 ready[6] = {0x00};
        r = sg_cmd(bdev, MODE_R, ready, 6, SG_DXFER_NONE, 0);
        XT_EXPECT(t, r.ret == 0 && r.h.status == 0);

        // READ(10) of sectors 4 and 5, aligned and not (through bounce pages).
        u8 pattern[1024];
        for (int i = 0; i < 1024; i++)
            pattern[i] = (u8)(i * 7 + 3);
        td_poke(&f.d, 4, pattern, sizeof(pattern));
        // Bytes 2 to 5 are the first sector and bytes 7 and 8 the number of sectors, both
        // big-endian: sector 4, count 2, hence a transfer length of 1024.
        static const u8 read10[10] = {0x28, 0, 0, 0, 0, 4, 0, 0, 2, 0};
        static const unsigned long places[] = {U_DATA, U_DATA + 1};
        for (unsigned long at : places) {
            r = sg_cmd(bdev, MODE_R, read10, 10, SG_DXFER_FROM_DEV, 1024, at);
            XT_EXPECT(t, r.ret == 0 && r.h.status == 0 && r.h.resid == 0);
            u8 got[1024];
            XT_EXPECT_EQ(t, copy_from_user(got, (void *)at, sizeof(got)), 0ul);
            XT_EXPECT(t, !memcmp(got, pattern, sizeof(got)));
        }

        // WRITE(10) of sector 9.
        for (int i = 0; i < 512; i++)
            pattern[i] = (u8)(i ^ 0x5A);
        XT_ASSERT(t, copy_to_user((void *)U_DATA, pattern, 512) == 0);
        static const u8 write10[10] = {0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0};
        r = sg_cmd(bdev, MODE_RW, write10, 10, SG_DXFER_TO_DEV, 512);
        XT_EXPECT(t, r.ret == 0 && r.h.status == 0);
        u8 medium[512];
        td_peek(&f.d, 9, medium, sizeof(medium));
        XT_EXPECT(t, !memcmp(medium, pattern, 512));

        // A command the disk does not know: the status and the sense data.
        static const u8 luns[12] = {0xA0};
        r = sg_cmd(bdev, MODE_R, luns, 12, SG_DXFER_FROM_DEV, 16);
        // The call returns 0 although the command failed: the refusal is in the header. Status 2
        // is CHECK CONDITION, and the masked status is the same value shifted right by one, so 1.
        XT_EXPECT_EQ(t, r.ret, 0);
        XT_EXPECT_EQ(t, r.h.status, 2);
        XT_EXPECT_EQ(t, r.h.masked_status, 1);
        XT_EXPECT_EQ(t, r.h.info, (unsigned)SG_INFO_CHECK);
        XT_EXPECT_EQ(t, r.h.sb_len_wr, 18);
        // Sense key 5 is an illegal request, and the additional code 0x20 in byte 12 says that the
        // operation code is not known.
        XT_EXPECT_EQ(t, ubyte(U_SENSE + 2), 5);
        XT_EXPECT_EQ(t, ubyte(U_SENSE + 12), 0x20);
        static const u8 past_end[10] = {0x28, 0, 0, 0, 0, 63, 0, 0, 2, 0};
        // Sectors 63 and 64 are asked for and 63 is the last one, so the disk reports code 0x21,
        // an address out of range.
        r = sg_cmd(bdev, MODE_R, past_end, 10, SG_DXFER_FROM_DEV, 1024);
        XT_EXPECT(t, r.ret == 0 && r.h.status == 2 && ubyte(U_SENSE + 12) == 0x21);

        // Time-outs: at least 7000 ticks; none asked takes the queue's, else 60000.
        static const struct {
            unsigned ms, queue, ticks;
        } timeouts[] = {{1, 0, 7000}, {0, 0, 60000}, {0, 9000, 9000}, {20000, 0, 20000}};
        // Each row sets the queue's default, sends a command without data and reads the time-out
        // the disk saw. 1 ms is raised to 7000 ticks, while 20000 ms stays 20000, so a tick is a
        // millisecond here.
        for (auto &c : timeouts) {
            f.q()->sg_timeout = c.queue;
            sg_cmd(bdev, MODE_R, ready, 6, SG_DXFER_NONE, 0, U_DATA, c.ms);
            XT_EXPECT_EQ(t, f.d.scsi_timeout, c.ticks);
        }
        f.q()->sg_timeout = 0;
    });
}

static void scsi_segments(xtest *t) {
    td_fixture f(scsi_config());
    XT_ASSERT(t, f.ok);
    run_in_thread([&] {
        XT_ASSERT(t, user_data_page());
        u8 pattern[1536];
        for (int i = 0; i < 1536; i++)
            pattern[i] = (u8)(i * 13 + 1);
        td_poke(&f.d, 0, pattern, sizeof(pattern));

        // Three segments of 512 cut to the transfer length of 1024.
        sg_iovec segs[3] = {{(void *)U_DATA, 512}, {(void *)(U_DATA + 1024), 512}, {(void *)(U_DATA + 2048), 512}};
        XT_ASSERT(t, copy_to_user((void *)U_SEGS, segs, sizeof(segs)) == 0);
        static const u8 read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0};
        sg_run r = sg_cmd(f.bdev(), MODE_R, read10, 10, SG_DXFER_FROM_DEV, 1024, 0, 0, 3);
        XT_EXPECT_EQ(t, r.ret, 0);
        // The count comes back as the number of segments used: 1024 bytes fill two of 512, and the
        // third is left out.
        XT_EXPECT_EQ(t, r.h.iovec_count, 2);
        u8 got[512];
        // The second segment takes bytes 512 to 1023 of the transfer, although it does not follow
        // the first one directly in memory.
        XT_EXPECT_EQ(t, copy_from_user(got, (void *)(U_DATA + 1024), 512), 0ul);
        XT_EXPECT(t, !memcmp(got, pattern + 512, 512));

        // Lengths whose sum wraps.
        sg_iovec wrap[2] = {{(void *)U_DATA, 0xFFFFFFF0u}, {(void *)(U_DATA + 1024), 0x20}};
        // 0xFFFFFFF0 + 0x20 is 0x100000010, which is 0x10 in 32 bits. A sum kept in 32 bits would
        // look like a short, valid transfer.
        XT_ASSERT(t, copy_to_user((void *)U_SEGS, wrap, sizeof(wrap)) == 0);
        r = sg_cmd(f.bdev(), MODE_R, read10, 10, SG_DXFER_FROM_DEV, 1024, 0, 0, 2);
        XT_EXPECT_EQ(t, r.ret, -EINVAL);
    });
}

static void scsi_refusals(xtest *t) {
    td_fixture f(scsi_config());
    XT_ASSERT(t, f.ok);
    XT_ASSERT(t, test_disk_add_partition(&f.d, 1, 8, 16) == 0);
    run_in_thread([&] {
        XT_ASSERT(t, user_data_page());
        block_device *bdev = f.bdev();
        static const u8 read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        // The queue's limit in bytes. It is a whole number of sectors, so limit >> 9 gives the old
        // setting back further down.
        unsigned limit = f.q()->limits.max_hw_sectors << 9;
        static const struct {
            int cmd_len, dir;
            unsigned len;
            int ret;
        } bad[] = {
            {17, SG_DXFER_FROM_DEV, 512, -EINVAL},
            {10, SG_DXFER_FROM_DEV, 0xFFFFFFFFu, -EIO},
            {10, -7, 512, -EINVAL},
            {10, -5, 512, -EINVAL},
        };
        // One bad field in each row: a command of 17 bytes, a length beyond the queue's limit, and
        // two directions that are refused when there is data. Only the length answers -EIO.
        for (auto &c : bad)
            XT_EXPECT_EQ(t, sg_cmd(bdev, MODE_R, read10, c.cmd_len, c.dir, c.len).ret, c.ret);
        XT_EXPECT_EQ(t, sg_cmd(bdev, MODE_R, read10, 10, SG_DXFER_FROM_DEV, limit + 1).ret, -EIO);
        // A limit of 4 GiB and a sector, whose bytes do not fit 32 bits: 1024
        // bytes are not too long (what the bios then make of it is theirs).
        f.q()->limits.max_hw_sectors = (1u << 23) + 1;
        static const u8 read2[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0};
        // (2^23 + 1) * 512 is 2^32 + 512, and cut to 32 bits that is 512. A comparison in 32 bits
        // would find 1024 too long and answer -EIO.
        XT_EXPECT(t, sg_cmd(bdev, MODE_R, read2, 10, SG_DXFER_FROM_DEV, 1024).ret != -EIO);
        f.q()->limits.max_hw_sectors = limit >> 9;
        // Without data the direction is not looked at.
        static const u8 ready[6] = {0x00};
        XT_EXPECT_EQ(t, sg_cmd(bdev, MODE_R, ready, 6, -7, 0).ret, 0);
        sg_io_header h = {};
        h.interface_id = 'Q';
        XT_ASSERT(t, copy_to_user((void *)U_HDR, &h, sizeof(h)) == 0);
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, SG_IO, U_HDR), -EINVAL);
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, SG_IO, 0x30000000ul), -EFAULT);

        // Information commands, on the disk and on a partition.
        static const struct {
            unsigned cmd;
            int ret, value;
        } info[] = {{SGIO_GET_VERSION, 0, 30527}, {SGIO_EMULATED_HOST, 0, 1}, {SCSIIO_GET_IDLUN, 0, 0},
                    {SCSIIO_GET_BUS, 0, 0}, {0x1234, -ENOTTY, -1}};
        for (auto &c : info) {
            // Preset to -1 so that a command which stores nothing can be told from one that stores
            // 0: the unknown command 0x1234 must leave the -1 in place.
            XT_ASSERT(t, put_user(-1, (int *)U_INT) == 0);
            XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, c.cmd, U_INT), c.ret);
            XT_EXPECT_EQ(t, (int)peek(U_INT), c.value);
        }
        XT_ASSERT(t, put_user(-1, (int *)U_INT) == 0);
        // The -1 just stored is read as the size, and a negative size is refused.
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, SGIO_SET_RESERVED, U_INT), -EINVAL);
        XT_ASSERT(t, put_user(1 << 30, (int *)U_INT) == 0);
        // A size of 2^30 is not refused but cut to the queue's max_sectors in bytes, and the next
        // call reads that same value back.
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, SGIO_SET_RESERVED, U_INT), 0);
        XT_EXPECT_EQ(t, f.q()->sg_reserved_size, f.q()->limits.max_sectors << 9);
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, SGIO_GET_RESERVED, U_INT), 0);
        XT_EXPECT_EQ(t, peek(U_INT), f.q()->limits.max_sectors << 9);
        XT_ASSERT(t, put_user(300, (int *)U_INT) == 0);
        // The time-out is given in user ticks of a hundredth of a second: 300 of them are stored
        // as 3000 kernel ticks. SGIO_GET_TIMEOUT converts back and gives the value as its result,
        // which is why it needs no address.
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, SGIO_SET_TIMEOUT, U_INT), 0);
        XT_EXPECT_EQ(t, f.q()->sg_timeout, 3000u);
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, SGIO_GET_TIMEOUT, 0), 300);
        f.q()->sg_timeout = 0;

        // Unprivileged: the filter and the partition's refusal.
        XT_ASSERT(t, drop_capability(PRIV_RAW_IO) == 0);
        static const u8 write10[10] = {0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0};
        // The filter looks at the mode the device was opened with: WRITE(10) is refused to a
        // reader and passes for a writer. The command 0xC0 is refused even to a writer.
        XT_EXPECT_EQ(t, sg_cmd(bdev, MODE_R, write10, 10, SG_DXFER_TO_DEV, 512).ret, -EPERM);
        XT_EXPECT_EQ(t, sg_cmd(bdev, MODE_RW, write10, 10, SG_DXFER_TO_DEV, 512).ret, 0);
        static const u8 vendor[6] = {0xC0};
        XT_EXPECT_EQ(t, sg_cmd(bdev, MODE_RW, vendor, 6, SG_DXFER_NONE, 0).ret, -EPERM);
        XT_EXPECT_EQ(t, sg_cmd(bdev, MODE_R, read10, 10, SG_DXFER_FROM_DEV, 512).ret, 0);

        block_device *part = &f.d.part_bdev[1];
        u32 mark = log_mark();
        // A harmless query passes on a partition and leaves no warning in the log, whereas SG_IO,
        // which could reach sectors outside the partition, is refused with one.
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(part, MODE_R, SGIO_GET_VERSION, U_INT), 0);
        XT_EXPECT(t, !log_contains(mark, "to a partition!"));
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(part, MODE_R, 0x5331, U_INT), -ENOTTY);
        XT_EXPECT_EQ(t, sg_cmd(part, MODE_R, read10, 10, SG_DXFER_FROM_DEV, 512).ret, -ENOTTY);
        XT_EXPECT(t, log_contains(mark, "sending ioctl 2285 to a partition!\n"));
        // At most 10 warnings in 5 seconds.
        for (int i = 0; i < 20; i++)
            scsi_cmd_blk_ioctl(part, MODE_R, SG_IO, U_HDR);
        static char since[8192];
        // The count starts at the mark, so it takes in the warning of the single SG_IO above as
        // well as those of the 20 calls in the loop.
        XT_EXPECT(t, count_substr(log_since(mark, since, sizeof(since)), "sending ioctl 2285 to a partition!") <= 10);
    });
}

static void scsi_send_command(xtest *t) {
    td_fixture f(scsi_config());
    XT_ASSERT(t, f.ok);
    run_in_thread([&] {
        XT_ASSERT(t, user_data_page());
        block_device *bdev = f.bdev();
        // Lengths in, output length 36, INQUIRY.
        u32 rec[2] = {0, 36};
        static const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
        // The record is two 32-bit lengths followed by the command. The reply is written over the
        // command, at U_DATA + 8, and leaves the lengths alone.
        XT_ASSERT(t, copy_to_user((void *)U_DATA, rec, 8) == 0 && copy_to_user((void *)(U_DATA + 8), inquiry, 6) == 0);
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, SCSIIO_SEND_COMMAND, U_DATA), 0);
        XT_EXPECT(t, log_contains(mark, "is using a deprecated SCSI ioctl, please convert it to SG_IO\n"));
        XT_EXPECT_EQ(t, ubyte(U_DATA + 8 + 2), 5);
        XT_EXPECT_EQ(t, ubyte(U_DATA + 8 + 8), 'X');
        // A status: the sense bytes come back instead.
        static const u8 luns[12] = {0xA0};
        // Only the command is replaced: the lengths 0 and 36 are still in the page from the first
        // call.
        XT_ASSERT(t, copy_to_user((void *)(U_DATA + 8), luns, 12) == 0);
        // A SCSI status is returned as a positive result, here 2, and not as an errno. 0x70 in the
        // first reply byte is the response code of fixed-format sense data.
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, SCSIIO_SEND_COMMAND, U_DATA), 2);
        XT_EXPECT_EQ(t, ubyte(U_DATA + 8), 0x70);
        // 4096 bytes is the most either length may be, so 4097 is the first value refused, tried
        // in each direction by itself.
        static const u32 too_long[][2] = {{4097, 0}, {0, 4097}};
        for (auto &c : too_long) {
            XT_ASSERT(t, copy_to_user((void *)U_DATA, c, 8) == 0);
            XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, SCSIIO_SEND_COMMAND, U_DATA), -EINVAL);
        }
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, SCSIIO_SEND_COMMAND, 0), -EINVAL);
        // The tray: a start-stop command the disk refuses.
        XT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(bdev, MODE_R, CDIO_EJECT, 0), -EIO);
        // The opcode the disk saw last shows that the eject request did reach it as START STOP
        // UNIT, and that the -EIO is the disk's refusal.
        XT_EXPECT_EQ(t, f.d.scsi_opcode, 0x1B);
        XT_EXPECT_EQ(t, scsi_cmd_ioctl(nullptr, nullptr, MODE_R, SG_IO, nullptr), -ENXIO);
    });
}

XTEST_SUITE(scsi_ioctl, XTEST_CASE(scsi_commands), XTEST_CASE(scsi_segments), XTEST_CASE(scsi_refusals),
            XTEST_CASE(scsi_send_command));
