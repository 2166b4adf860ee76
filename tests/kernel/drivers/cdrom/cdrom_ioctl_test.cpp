// CD-ROM ioctls on the model drive: sector reads equal the ISO (also
// through the READ(10) fall-back), audio frames, play commands and their
// bytes, volumes, position, DVD structures, the writable addresses; the
// uniform commands with their refusals; changer slots (a negative slot is
// outside the changer); audio through the driver; and a drive that answers
// short, with garbage or not at all.
#include <xumel/cdrom.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/xtest.h>

#include <drivers/cdrom/cdrom_internal.h>

#include "cdrom_fixture.h"
#include "cdrom_model.h"

// A user address nothing is mapped at.
#define CDT_BAD_ADDR 0x10ul

// Turns a block number into a request record in which only the start is filled. The CD address
// lies 150 frames past the block number, so block 16 is frame 166, or 0:2:16.
static cdrom_msf_range cdt_msf(u32 lba) {
    u8 m[3];
    cdm_msf(lba, m);
    return { m[0], m[1], m[2], 0, 0, 0 };
}

// Reads sectors by CDROM_SECTOR_2048 and the two raw sizes and compares both the data and the READ
// CD packet the drive saw, then tries addresses outside the disc and an unmapped record.
static void cdt_sector_2048_equals_iso(xtest *t) {
    cdm_disc *iso = cdm_iso_load();
    XT_ASSERT(t, iso);
    cdm_fixture f("cdm0");
    // One buffer carries the request in and the sector out, so it has the largest sector size, and
    // the record must be written again before every call because the last sector overwrote it.
    u8 *buf = (u8 *)kmalloc(2352, GFP_KERNEL);
    XT_ASSERT(t, buf);
    // The first and the last block are here to catch an off-by-one in the address conversion.
    // Block 16 is where ISO 9660 puts its first volume descriptor.
    const u32 lbas[] = { 0, 16, 17, 18, 100, iso->blocks - 1 };
    for (u32 lba : lbas) {
        cdrom_msf_range r = cdt_msf(lba);
        memcpy(buf, &r, sizeof(r));
        XT_EXPECT_EQ(t, f.ioctl(CDROM_SECTOR_2048, buf), 0);
        if (memcmp(buf, iso->data + lba * 2048, 2048))
            xtest_fail(t, __FILE__, __LINE__, "block %u differs from the ISO", lba);
        XT_EXPECT_EQ(t, f.m.last_cmd[0], 0xBE);
        // The expected sector type sits from bit 2 of byte 1 up; 2 there asks for mode 1 sectors,
        // so the byte is 8.
        XT_EXPECT_EQ(t, f.m.last_cmd[1], 2 << 2);
        // Byte 9 chooses the parts of the sector to return. 0x10 is the user data alone, which is
        // what makes the reply 2048 bytes.
        XT_EXPECT_EQ(t, f.m.last_cmd[9], 0x10);
    }
    // The primary volume descriptor.
    cdrom_msf_range r = cdt_msf(16);
    memcpy(buf, &r, sizeof(r));
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SECTOR_2048, buf), 0);
    XT_EXPECT(t, buf[0] == 1 && !memcmp(buf + 1, "CD001", 5));

    // The raw sizes: 2352 with every header field, 2336.
    struct {
        unsigned cmd;
        u32 size;
        // The byte 9 expected for the size. 0xF8 takes the whole sector; 0x58 drops the 12 sync
        // bytes and the 4 header bytes, and 2352 - 16 = 2336.
        u8 flags;
    } raw[] = { { CDROM_SECTOR_2352, 2352, 0xF8 }, { CDROM_SECTOR_2336, 2336, 0x58 } };
    for (auto &c : raw) {
        r = cdt_msf(20);
        memcpy(buf, &r, sizeof(r));
        XT_EXPECT_EQ(t, f.ioctl(c.cmd, buf), 0);
        XT_EXPECT_EQ(t, f.m.last_cmd[9], c.flags);
        // The raw reads leave the sector type at zero, so the drive accepts whatever type it
        // finds.
        XT_EXPECT_EQ(t, f.m.last_cmd[1], 0);
        // The mismatches are gathered into one flag, so a wrong sector gives one failure and not
        // one for each byte.
        bool same = true;
        for (u32 i = 0; i < c.size; i++)
            same &= buf[i] == cdm_pattern(20, i);
        XT_EXPECT(t, same);
    }

    // Before the first block, past the last, and bad records.
    r = cdt_msf(0);
    // Block 0 is 0:2:0, so second 1 is frame 75, or block 75 - 150 = -75. That is refused as a bad
    // argument.
    r.start_second = 1;
    memcpy(buf, &r, sizeof(r));
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SECTOR_2048, buf), -EINVAL);
    // Blocks count from 0, so iso->blocks is the first one past the end. The address itself is
    // well formed, and the error is an I/O error and not -EINVAL.
    r = cdt_msf(iso->blocks);
    memcpy(buf, &r, sizeof(r));
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SECTOR_2048, buf), -EIO);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SECTOR_2048, CDT_BAD_ADDR), -EFAULT);
    kfree(buf);
}

// A drive without READ CD: READ(10) at the block length the read needs,
// and the data length selected again after it.
static void cdt_sector_read_fallback(xtest *t) {
    cdm_disc *iso = cdm_iso_load();
    XT_ASSERT(t, iso);
    cdm_fixture f("cdm0");
    // Set after the fixture has registered the drive, so only the reads below meet the refusal.
    f.m.read_cd_unsupported = true;
    u8 *buf = (u8 *)kmalloc(2352, GFP_KERNEL);
    XT_ASSERT(t, buf);
    cdrom_msf_range r = cdt_msf(17);
    memcpy(buf, &r, sizeof(r));
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SECTOR_2048, buf), 0);
    XT_EXPECT(t, !memcmp(buf, iso->data + 17 * 2048, 2048));
    // Two selections: the length for the read, then the normal one again.
    XT_EXPECT_EQ(t, f.m.block_length_sets, 2);
    XT_EXPECT_EQ(t, f.m.block_length, 2048);
    // The sector just read overwrote the record, so it is put back before the next request.
    memcpy(buf, &r, sizeof(r));
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SECTOR_2352, buf), 0);
    XT_EXPECT_EQ(t, buf[100], cdm_pattern(17, 100));
    // The raw read needed blocks of 2352. Were the length left there, later 2048-byte reads would
    // get blocks of the wrong size.
    XT_EXPECT_EQ(t, f.m.block_length, 2048);
    kfree(buf);
}

// Reads ten frames in one request, by block number and then by minute, second and frame, and goes
// through the arguments the command must refuse.
static void cdt_audio_frames(xtest *t) {
    cdm_fixture f("cdm0");
    const int frames = 10;
    u8 *buf = (u8 *)kmalloc(frames * 2352, GFP_KERNEL);
    XT_ASSERT(t, buf);
    cdrom_audio_frames_request ra = {};
    ra.addr.lba = 100;
    ra.addr_format = CDROM_LBA;
    ra.frames = frames;
    ra.buf = buf;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_AUDIO_FRAMES, &ra), 0);
    bool same = true;
    // Every 97th byte is compared, 25 to a frame. Frame fr must start at fr * 2352 and hold block
    // 100 + fr, so a frame that is skipped, repeated or misplaced shows.
    for (int fr = 0; fr < frames; fr++)
        for (int i = 0; i < 2352; i += 97)
            same &= buf[fr * 2352 + i] == cdm_pattern(100 + fr, i);
    XT_EXPECT(t, same);
    // Sector type 1 in the same field asks for audio sectors.
    XT_EXPECT_EQ(t, f.m.last_cmd[1], 1 << 2);
    XT_EXPECT_EQ(t, f.m.last_cmd[9], 0xF8);
    // The same by MSF.
    memset(buf, 0, 2352);
    ra.addr_format = CDROM_MSF;
    ra.addr.msf = { 0, 3, 25 }; // LBA 100
    ra.frames = 1;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_AUDIO_FRAMES, &ra), 0);
    // The first frame was cleared before this read, so the byte cannot be left over from the read
    // by LBA.
    XT_EXPECT_EQ(t, buf[5], cdm_pattern(100, 5));

    // Each row has one thing wrong: a count of 76 where a second holds 75 frames, a count of zero,
    // a negative count, an unknown address format, a block before the first.
    struct {
        u8 format;
        int frames;
        int lba;
    } bad[] = { { CDROM_LBA, 76, 0 }, { CDROM_LBA, 0, 0 }, { CDROM_LBA, -3, 0 }, { 3, 1, 0 },
                { CDROM_LBA, 1, -1 } };
    for (auto &b : bad) {
        ra.addr_format = b.format;
        ra.frames = b.frames;
        ra.addr.lba = b.lba;
        XT_EXPECT_EQ(t, f.ioctl(CDROM_AUDIO_FRAMES, &ra), -EINVAL);
    }
    // A user buffer that cannot be written.
    ra.addr_format = CDROM_LBA;
    // The last bad row left -1 here and the address must be good again, so that -EFAULT can come
    // from the buffer alone.
    ra.addr.lba = 0;
    ra.frames = 1;
    ra.buf = (u8 *)CDT_BAD_ADDR;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_AUDIO_FRAMES, &ra), -EFAULT);
    kfree(buf);
}

// The play, start, stop, pause and resume packets, byte by byte.
static void cdt_play_packets(xtest *t) {
    cdm_fixture f("cdm0");
    // Six different values, so two swapped fields cannot pass.
    cdrom_msf_range msf = { 1, 2, 3, 4, 5, 6 };
    XT_EXPECT_EQ(t, f.ioctl(CDROMPLAYMSF, &msf), 0);
    // The bytes not listed are zero, so the comparison also proves that the packet's tail, its
    // control byte included, is clear.
    const u8 play_msf[12] = { 0x47, 0, 0, 1, 2, 3, 4, 5, 6 };
    XT_EXPECT(t, !memcmp(f.m.last_cmd, play_msf, 12));
    // Every byte of the two numbers differs, to show the big-endian order: the block goes to bytes
    // 2 to 5 and the length to 7 and 8, with byte 6 left zero.
    cdrom_block_range blk = { 0x01020304, 0x0506 };
    XT_EXPECT_EQ(t, f.ioctl(CDROMPLAYBLK, &blk), 0);
    const u8 play_blk[12] = { 0x45, 0, 1, 2, 3, 4, 0, 5, 6 };
    XT_EXPECT(t, !memcmp(f.m.last_cmd, play_blk, 12));
    // For each command, the packet's opcode and the one byte that tells it from its opposite:
    // start from stop, resume from pause.
    struct {
        unsigned cmd;
        u8 op, byte, value;
    } simple[] = { { CDROMSTART, 0x1B, 4, 1 }, { CDROMSTOP, 0x1B, 4, 0 },
                   { CDROMPAUSE, 0x4B, 8, 0 }, { CDROMRESUME, 0x4B, 8, 1 } };
    for (auto &c : simple) {
        // Start and stop share an opcode, as do pause and resume. The fill makes sure that the
        // bytes checked were written by this command and not by the one before.
        memset(f.m.last_cmd, 0xEE, 12);
        XT_EXPECT_EQ(t, f.ioctl(c.cmd, 0ul), 0);
        XT_EXPECT_EQ(t, f.m.last_cmd[0], c.op);
        XT_EXPECT_EQ(t, f.m.last_cmd[c.byte], c.value);
        // Bit 0 of byte 1 asks the drive to answer at once and not when the motor has reached its
        // speed.
        if (c.op == 0x1B)
            XT_EXPECT_EQ(t, f.m.last_cmd[1], 1);
    }
    XT_EXPECT_EQ(t, f.ioctl(CDROMPLAYMSF, CDT_BAD_ADDR), -EFAULT);
}

static void cdt_position(xtest *t) {
    cdm_fixture f("cdm0");
    cdrom_play_position p = {};
    p.format = CDROM_LBA;
    p.kind_ctrl = 0x20;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_POSITION, &p), 0);
    // The drive is asked for minutes, seconds and frames whatever the caller wants, and the layer
    // converts: 0:15:25 is 15 * 75 + 25 = 1150 frames, less 150 is block 1000.
    XT_EXPECT_EQ(t, p.abs_addr.lba, 1000);
    XT_EXPECT_EQ(t, p.rel_addr.lba, 75);
    XT_EXPECT_EQ(t, p.audio_status, 0x11);
    XT_EXPECT_EQ(t, p.kind_ctrl, 0x24); // the caller's kind, the drive's control
    XT_EXPECT_EQ(t, p.track, 1);
    XT_EXPECT_EQ(t, p.format, CDROM_LBA);
    // Byte 1 is 2, the request for MSF addresses, although this caller asked for LBA. Byte 8 is
    // the reply length, 16.
    const u8 cmd[12] = { 0x42, 2, 0x40, 1, 0, 0, 0, 0, 16 };
    XT_EXPECT(t, !memcmp(f.m.last_cmd, cmd, 12));
    p.format = CDROM_MSF;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_POSITION, &p), 0);
    XT_EXPECT(t, p.abs_addr.msf.minute == 0 && p.abs_addr.msf.second == 15 &&
                     p.abs_addr.msf.frame == 25);
    p.format = 3;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_POSITION, &p), -EINVAL);
}

// Reads and sets the four channel volumes while the block descriptor in front of the drive's audio
// page grows, which moves the page within the reply.
static void cdt_volumes(xtest *t) {
    cdm_fixture f("cdm0");
    cdrom_volumes v = {};
    XT_EXPECT_EQ(t, f.ioctl(CDROMVOLREAD, &v), 0);
    XT_EXPECT(t, v.channel[0] == 10 && v.channel[1] == 20 && v.channel[2] == 30 &&
                     v.channel[3] == 40);
    cdrom_volumes set = { { 1, 2, 3, 4 } };
    XT_EXPECT_EQ(t, f.ioctl(CDROMVOLCTRL, &set), 0);
    XT_EXPECT(t, f.m.volume[0] == 1 && f.m.volume[3] == 4);
    // A block descriptor of 8: the page at 16 still fits, sensed again
    // with the longer length.
    f.m.vol_bd_len = 8;
    XT_EXPECT_EQ(t, f.ioctl(CDROMVOLREAD, &v), 0);
    // The value set above comes back, so the page was found behind the descriptor and not at its
    // usual offset.
    XT_EXPECT_EQ(t, v.channel[2], 3);
    cdrom_volumes set2 = { { 9, 8, 7, 6 } };
    XT_EXPECT_EQ(t, f.ioctl(CDROMVOLCTRL, &set2), 0);
    // Setting must find the moved page as well; written at the old offset, the volumes would land
    // in the descriptor.
    XT_EXPECT_EQ(t, f.m.volume[1], 8);
    // The mode header takes 8 bytes, so the page would now start at 24. The layer refuses it with
    // -E2BIG.
    f.m.vol_bd_len = 16;
    XT_EXPECT_EQ(t, f.ioctl(CDROMVOLREAD, &v), -E2BIG);
    XT_EXPECT_EQ(t, f.ioctl(CDROMVOLREAD, CDT_BAD_ADDR), -EFAULT);
}

// Reads each kind of DVD structure from one request record, then makes the drive report lengths
// that are too large and masks the DVD capability.
static void cdt_dvd_structures(xtest *t) {
    cdm_fixture f("cdm0");
    dvd_info_request *s = (dvd_info_request *)kzalloc(sizeof(*s), GFP_KERNEL);
    XT_ASSERT(t, s);
    s->type = DVD_STRUCT_PHYSICAL;
    s->layer_num = 1;
    XT_EXPECT_EQ(t, f.ioctl(DVD_READ_STRUCT, s), 0);
    // The layer number also picks the entry that is filled, so layer 1 is answered in entry 1 and
    // the number has to be checked before it is used as an index.
    dvd_layer_entry *l = &s->u.layer[1];
    XT_EXPECT_EQ(t, l->book, 0x21);    // version 2, type 1
    XT_EXPECT_EQ(t, l->size, 0x13);    // rate 1, size 3
    XT_EXPECT_EQ(t, l->layers, 0x2A);  // type 2, path 1, layers 1
    XT_EXPECT_EQ(t, l->density, 0x54); // track 5, linear 4
    XT_EXPECT_EQ(t, l->bca, 0x80);
    XT_EXPECT_EQ(t, l->start_sector, 0x030000u);
    XT_EXPECT_EQ(t, l->end_sector, 0x040000u);
    XT_EXPECT_EQ(t, l->end_sector_l0, 0x123456u);
    XT_EXPECT_EQ(t, f.m.last_cmd[6], 1);
    // The reply length: a header of 4 bytes and a layer descriptor of 17.
    XT_EXPECT_EQ(t, f.m.last_cmd[9], 21);
    s->layer_num = 4;
    XT_EXPECT_EQ(t, f.ioctl(DVD_READ_STRUCT, s), -EINVAL);

    s->type = DVD_STRUCT_COPYRIGHT;
    // Still holds the refused 4 from the call before.
    s->layer_num = 0;
    XT_EXPECT_EQ(t, f.ioctl(DVD_READ_STRUCT, s), 0);
    XT_EXPECT(t, s->info[0] == 7 && s->info[1] == 9);

    s->type = DVD_STRUCT_BCA;
    XT_EXPECT_EQ(t, f.ioctl(DVD_READ_STRUCT, s), 0);
    XT_EXPECT_EQ(t, s->u.data.len, 40);
    // The last byte of 40, which shows that the copy did not stop early.
    XT_EXPECT_EQ(t, s->u.data.value[39], 39);
    // The length comes from the drive and sets how much is copied into the record, so one out of
    // range has to end the call.
    f.m.bca_len = 200;
    // Taken before the call, so that the search covers only messages logged from here on.
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, f.ioctl(DVD_READ_STRUCT, s), -EIO);
    XT_EXPECT(t, log_contains(mark, "cdrom: Received invalid BCA length (200)\n"));

    s->type = DVD_STRUCT_MANUFACT;
    XT_EXPECT_EQ(t, f.ioctl(DVD_READ_STRUCT, s), 0);
    XT_EXPECT_EQ(t, s->u.data.len, 100);
    XT_EXPECT_EQ(t, s->u.data.value[99], 99 ^ 0x5A);
    // The length asked for is 2048 bytes of data and a header of 4: 2052 is 0x0804, split over
    // bytes 8 and 9.
    XT_EXPECT_EQ(t, f.m.last_cmd[8], 2052 >> 8);
    XT_EXPECT_EQ(t, f.m.last_cmd[9], 2052 & 0xFF);
    // One byte more than the 2048 the request leaves room for.
    f.m.manufact_len = 2049;
    mark = log_mark();
    XT_EXPECT_EQ(t, f.ioctl(DVD_READ_STRUCT, s), -EIO);
    XT_EXPECT(t, log_contains(mark, "cdrom: Received invalid manufacture info length (2049)\n"));

    s->type = 7;
    mark = log_mark();
    XT_EXPECT_EQ(t, f.ioctl(DVD_READ_STRUCT, s), -EINVAL);
    XT_EXPECT(t, log_contains(mark, "cdrom: : Invalid DVD structure read requested (7)\n"));
    XT_EXPECT_EQ(t, f.ioctl(DVD_READ_STRUCT, CDT_BAD_ADDR), -EFAULT);
    // A bit in the mask takes the capability away. The type is still the unknown 7, so -ENOSYS in
    // place of -EINVAL shows that the capability is checked first.
    f.m.cdi.mask |= CAN_DVD;
    XT_EXPECT_EQ(t, f.ioctl(DVD_READ_STRUCT, s), -ENOSYS);
    kfree(s);
}

// The writable addresses from the last track's information, else from
// the table of contents' lead-out.
static void cdt_writable_addresses(xtest *t) {
    cdm_fixture f("cdm0");
    u32 v = 0;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_LAST_WRITTEN, &v), 0);
    XT_EXPECT_EQ(t, v, 899u);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_NEXT_WRITABLE, &v), 0);
    XT_EXPECT_EQ(t, v, 900u);
    // Without packets: the lead-out (the ISO's length) and 7 past it.
    cdm_disc *iso = cdm_iso_load();
    f.m.cdi.mask |= CAN_GENERIC_PACKET;
    // Called directly and not through the ioctl, to reach the lead-out path while packets are
    // masked.
    long last = 0;
    XT_EXPECT_EQ(t, cdrom_get_last_written(&f.m.cdi, &last), 0);
    XT_EXPECT_EQ(t, last, (long)iso->blocks);
    f.m.cdi.mask &= ~CAN_GENERIC_PACKET;
    // The second way to the lead-out: the drive does take packets, but they fail, so the track
    // information cannot be had.
    f.m.fault = CDM_FAIL;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_NEXT_WRITABLE, &v), 0);
    XT_EXPECT_EQ(t, v, iso->blocks + 7);
    // The drive has to answer again, so that the error below can come only from the address.
    f.m.fault = CDM_OK;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_LAST_WRITTEN, CDT_BAD_ADDR), -EFAULT);
}

// Tray, door, options and status.
static void cdt_uniform_commands(xtest *t) {
    // The steps build on each other: the number of openers, the lock and the tray carry over from
    // one check to the next.
    cdm_fixture f("cdm0");
    XT_EXPECT_EQ(t, f.open(0), 0);
    XT_EXPECT_EQ(t, f.open(0), 0);
    XT_EXPECT_EQ(t, f.ioctl(CDROMEJECT, 0ul), -EBUSY); // a second opener
    cdrom_release(&f.m.cdi, 0);
    // Opening the drive locked the door, and it stays locked while one opener is left.
    XT_EXPECT(t, f.m.locked);
    XT_EXPECT_EQ(t, f.ioctl(CDROMEJECT, 0ul), 0);
    // A sole opener may eject, and the layer unlocks the door first.
    XT_EXPECT(t, f.m.tray_open && !f.m.locked);
    XT_EXPECT_EQ(t, f.ioctl(CDROMCLOSETRAY, 0ul), 0);
    XT_EXPECT(t, !f.m.tray_open);
    cdrom_release(&f.m.cdi, 0);

    cdrom_session_info ms = {};
    ms.addr_format = 3;
    XT_EXPECT_EQ(t, f.ioctl(CDROMMULTISESSION, &ms), -EINVAL);
    ms.addr_format = CDROM_MSF;
    XT_EXPECT_EQ(t, f.ioctl(CDROMMULTISESSION, &ms), 0);
    // The session starts at block 16, so the address is 16 + 150 = 166 frames: two seconds and 16
    // frames.
    XT_EXPECT(t, ms.addr.msf.minute == 0 && ms.addr.msf.second == 2 && ms.addr.msf.frame == 16);
    XT_EXPECT_EQ(t, ms.addr_format, CDROM_MSF);
    XT_EXPECT_EQ(t, f.ioctl(CDROMMULTISESSION, CDT_BAD_ADDR), -EFAULT);

    int opts = (int)f.m.cdi.options;
    // The command returns the options in force after the change, so an argument of 0 reads them
    // and changes nothing.
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SET_OPTIONS, 0ul), opts);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SET_OPTIONS, (unsigned long)CDO_CHECK_TYPE), opts | CDO_CHECK_TYPE);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_CLEAR_OPTIONS, (unsigned long)CDO_CHECK_TYPE), opts);
    f.m.cdi.mask |= CAN_LOCK;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SET_OPTIONS, (unsigned long)CDO_KEEP_LOCKED), -ENOSYS);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_DOOR_LOCK, 1ul), -EOPNOTSUPP);
    // The lock has to be available again for the door checks further down.
    f.m.cdi.mask &= ~CAN_LOCK;
    // A capability bit, not an option.
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SET_OPTIONS, (unsigned long)CAN_RAM), -ENOSYS);

    XT_EXPECT_EQ(t, f.ioctl(CDROM_SELECT_SPEED, 8ul), 0);
    XT_EXPECT_EQ(t, f.m.speed, 8);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_DOOR_LOCK, 1ul), 0);
    // cdrom_door_held is not part of the fixture, so it would outlast this drive if the unlock
    // below did not clear it.
    XT_EXPECT(t, f.m.locked && cdrom_door_held);
    XT_EXPECT_EQ(t, f.ioctl(CDROMEJECT_SW, 1ul), -EBUSY);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_DOOR_LOCK, 0ul), 0); // as the administrator
    XT_EXPECT(t, !f.m.locked && !cdrom_door_held);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_DEBUG_SWITCH, 0ul), 0);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_GET_CAPABILITY, 0ul), CDM_ALL_CAPS);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_RESET, 0ul), 0);
    XT_EXPECT_EQ(t, f.m.resets, 1);

    cdrom_catalog mcn;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_GET_MCN, &mcn), 0);
    // The comparison relies on the catalog number being terminated: mcn was not cleared before the
    // call.
    XT_EXPECT_STREQ(t, (const char *)mcn.mcn, "0123456789012");
    XT_EXPECT_EQ(t, f.ioctl(CDROM_GET_MCN, CDT_BAD_ADDR), -EFAULT);

    XT_EXPECT_EQ(t, f.ioctl(CDROM_DRIVE_STATUS, (unsigned long)CDSL_CURRENT), CDS_DISC_OK);
    f.m.tray_open = true;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_DRIVE_STATUS, (unsigned long)CDSL_CURRENT), CDS_TRAY_OPEN);
    f.m.tray_open = false;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_CHANGER_NSLOTS, 0ul), 1);
    XT_EXPECT_EQ(t, f.ioctl(0x53FF, 0ul), -ENOSYS);
}

static void cdt_disc_status(xtest *t) {
    // These discs carry no data and no blocks; the status depends on the kind of tracks alone. The
    // order matches want.
    static cdm_disc discs[] = {
        { nullptr, 0, CDM_AUDIO }, { nullptr, 0, CDM_MIXED }, { nullptr, 0, CDM_XA },
        { nullptr, 0, CDM_CDI },
    };
    const int want[] = { CDS_AUDIO, CDS_MIXED, CDS_XA_2_1, CDS_XA_2_2 };
    for (int i = 0; i < 4; i++) {
        // Built inside the loop, so the destructor unregisters this drive before the next one
        // takes the same name.
        cdm_fixture f("cdm0", &discs[i]);
        XT_EXPECT_EQ(t, f.ioctl(CDROM_DISC_STATUS, 0ul), want[i]);
    }
    cdm_fixture f("cdm0");
    XT_EXPECT_EQ(t, f.ioctl(CDROM_DISC_STATUS, 0ul), CDS_DATA_1);
    f.m.tray_open = true;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_DISC_STATUS, 0ul), CDS_NO_DISC);
}

// A changer of three slots: the ISO, an audio disc, nothing.
static void cdt_changer(xtest *t) {
    static cdm_disc audio = { nullptr, 0, CDM_AUDIO };
    cdm_fixture f("cdm0");
    f.m.nslots = 3;
    f.m.slot[1] = &audio;
    // The slot count was changed after registration, so the capacity has to be worked out again;
    // the slot checks depend on it.
    f.m.cdi.capacity = cdrom_number_of_slots(&f.m.cdi);
    XT_ASSERT(t, f.m.cdi.capacity == 3);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_CHANGER_NSLOTS, 0ul), 3);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_DRIVE_STATUS, 1ul), CDS_DISC_OK);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_DRIVE_STATUS, 2ul), CDS_NO_DISC);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_DRIVE_STATUS, 3ul), -EINVAL);
    // The slot arrives as an unsigned long, so -1 is a huge number unless it is read as signed.
    // Either way it must be refused.
    XT_EXPECT_EQ(t, f.ioctl(CDROM_DRIVE_STATUS, (unsigned long)-1), -EINVAL);

    XT_EXPECT_EQ(t, f.ioctl(CDROM_SELECT_DISC, 1ul), 1);
    XT_EXPECT_EQ(t, f.m.cur, 1);
    XT_EXPECT_EQ(t, f.m.last_cmd[0], 0xA6);
    // Load and start together, the 3 in byte 4, bring a disc in; the 2 seen further down for
    // CDSL_NONE only takes it out.
    XT_EXPECT_EQ(t, f.m.last_cmd[4], 3);
    // Changing the disc in the drive counts as a media change, so both low bits are raised.
    XT_EXPECT_EQ(t, f.m.cdi.mc_flags, 3u);
    // Slots outside the changer, a negative one too: nothing moves.
    int packets = f.m.packets;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SELECT_DISC, 3ul), -EINVAL);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SELECT_DISC, (unsigned long)-1), -EINVAL);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SELECT_DISC, (unsigned long)-5), -EINVAL);
    // An unchanged packet count proves that the refusal came before the drive was asked anything.
    XT_EXPECT_EQ(t, f.m.packets, packets);
    XT_EXPECT_EQ(t, f.m.cur, 1);

    // Another opener holds the drive: the current slot only.
    XT_EXPECT_EQ(t, f.open(CDROM_MODE_NDELAY), 0);
    XT_EXPECT_EQ(t, f.open(CDROM_MODE_NDELAY), 0);
    // With two openers, asking for the current slot, by CDSL_CURRENT or by its number, still
    // succeeds because no disc has to move.
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SELECT_DISC, (unsigned long)CDSL_CURRENT), 1);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SELECT_DISC, 1ul), 1);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SELECT_DISC, 0ul), -EBUSY);
    cdrom_release(&f.m.cdi, CDROM_MODE_NDELAY);
    cdrom_release(&f.m.cdi, CDROM_MODE_NDELAY);

    XT_EXPECT_EQ(t, f.ioctl(CDROM_SELECT_DISC, (unsigned long)CDSL_NONE), 0);
    XT_EXPECT_EQ(t, f.m.last_cmd[4], 2);

    // The change is kept for each slot: slot 2 reports it while slot 0 does not.
    f.m.slot_changed[2] = true;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_MEDIA_CHANGED, 2ul), 1);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_MEDIA_CHANGED, 0ul), 0);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_MEDIA_CHANGED, 3ul), -EINVAL);
    XT_EXPECT_EQ(t, f.ioctl(CDROM_MEDIA_CHANGED, (unsigned long)-1), -EINVAL);

    // The changer-slot mode makes its own status and loads by TEST UNIT
    // READY.
    f.m.cdi.changer_slot = 3;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_DRIVE_STATUS, 1ul), CDS_NO_INFO);
    // The slots are 0 to 2, so the 3 set above matches none of them and this selection has to
    // load.
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SELECT_DISC, 2ul), 2);
    XT_EXPECT_EQ(t, f.m.last_cmd[0], 0x00);
    XT_EXPECT_EQ(t, f.m.last_cmd[7], 2);
    XT_EXPECT_EQ(t, f.m.cdi.changer_slot, 2);
}

// Drives without packets: the table of contents, the position and play
// through the driver's audio hook.
static void cdt_audio_through_driver(xtest *t) {
    // Static because the drive keeps a pointer to the disc, which is also put back into the slot
    // later on.
    static cdm_disc audio = { nullptr, 0, CDM_AUDIO };
    // Packets are left out from the start, so registration already sees a drive without them.
    cdm_fixture f("cdm0", &audio, CDM_ALL_CAPS & ~CAN_GENERIC_PACKET);
    cdrom_toc_header h;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_TOC_SUMMARY, &h), 0);
    XT_EXPECT(t, h.first_track == 1 && h.last_track == 3);
    cdrom_toc_track e = {};
    e.track = 2;
    e.format = CDROM_LBA;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_TOC_TRACK, &e), 0);
    XT_EXPECT_EQ(t, e.addr.lba, 1000);
    XT_EXPECT_EQ(t, e.format, CDROM_LBA);
    e.format = 0;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_TOC_TRACK, &e), -EINVAL);
    cdrom_play_position p = {};
    p.format = CDROM_LBA;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_POSITION, &p), 0);
    // The same position as the packet path reports, so a caller cannot tell which way was taken.
    XT_EXPECT_EQ(t, p.abs_addr.lba, 1000);
    XT_EXPECT_EQ(t, p.rel_addr.lba, 75);
    p.format = 5;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_POSITION, &p), -EINVAL);

    cdrom_track_index ti = { 1, 1, 2, 1 };
    // Makes the audio commands look at the kind of disc first; the -EMEDIUMTYPE and -ENOMEDIUM
    // refusals below depend on it.
    f.m.cdi.options |= CDO_CHECK_TYPE;
    XT_EXPECT_EQ(t, f.ioctl(CDROMPLAYTRKIND, &ti), 0);
    XT_EXPECT_EQ(t, f.ioctl(CDROMSTART, 0ul), 0);
    // The model keeps only the low byte of the command, hence the cast.
    XT_EXPECT_EQ(t, f.m.last_audio_cmd, (u8)CDROMSTART);
    cdrom_volumes v;
    XT_EXPECT_EQ(t, f.ioctl(CDROMVOLREAD, &v), 0);
    XT_EXPECT_EQ(t, v.channel[1], 20);
    // A data disc is no audio disc; without a disc there is no medium.
    f.m.slot[0] = cdm_iso_load();
    XT_EXPECT_EQ(t, f.ioctl(CDROMPLAYTRKIND, &ti), -EMEDIUMTYPE);
    XT_EXPECT_EQ(t, f.ioctl(CDROMPAUSE, 0ul), -EMEDIUMTYPE);
    f.m.slot[0] = nullptr;
    XT_EXPECT_EQ(t, f.ioctl(CDROMRESUME, 0ul), -ENOMEDIUM);
    f.m.slot[0] = &audio;
    f.m.cdi.mask |= CAN_PLAY_AUDIO;
    XT_EXPECT_EQ(t, f.ioctl(CDROMSTOP, 0ul), -ENOSYS);
    // The address is bad too, so -ENOSYS shows that the capability is checked before the argument
    // is copied.
    XT_EXPECT_EQ(t, f.ioctl(CDROMPLAYMSF, CDT_BAD_ADDR), -ENOSYS);
    f.m.cdi.mask &= ~CAN_PLAY_AUDIO;
    XT_EXPECT_EQ(t, f.ioctl(CDROMPLAYMSF, CDT_BAD_ADDR), -EFAULT);
    // Packet commands are not served without packets.
    XT_EXPECT_EQ(t, f.ioctl(CDROM_SECTOR_2048, CDT_BAD_ADDR), -ENOSYS);
    // The operations table belongs to this model, so removing the hook touches no other drive.
    f.m.ops.audio_ioctl = nullptr;
    XT_EXPECT_EQ(t, f.ioctl(CDROM_TOC_SUMMARY, &h), -ENOSYS);
}

// A drive that answers short, with garbage or not at all: every command
// ends with a result, and the layer reads nothing past what it asked for.
static void cdt_bad_replies(xtest *t) {
    static const unsigned cmds[] = { CDROM_SECTOR_2048, CDROM_POSITION, CDROMVOLREAD,
                                     CDROMVOLCTRL, DVD_READ_STRUCT, CDROM_NEXT_WRITABLE,
                                     CDROM_LAST_WRITTEN, CDROM_MEDIA_CHANGED, CDROM_DRIVE_STATUS,
                                     CDROM_SELECT_DISC, CDROM_DISC_STATUS, CDROM_AUDIO_FRAMES };
    // The same memory serves as the record for every command. The room behind it takes the audio
    // frames, and replies longer than a DVD record stay inside the allocation.
    dvd_info_request *rec = (dvd_info_request *)kzalloc(sizeof(*rec) + 64 * 1024, GFP_KERNEL);
    XT_ASSERT(t, rec);
    static const cdm_fault faults[] = { CDM_SHORT, CDM_GARBAGE, CDM_FAIL };
    static const u8 dvd_types[] = { DVD_STRUCT_PHYSICAL, DVD_STRUCT_BCA };
    for (cdm_fault fault : faults) {
        for (u8 dvd_type : dvd_types) {
            cdm_fixture f("cdm0");
            f.m.nslots = 3;
            f.m.cdi.capacity = 3;
            // Set after registration, so the drive is registered while it still answers properly.
            f.m.fault = fault;
            for (unsigned cmd : cmds) {
                memset(rec, 0, sizeof(*rec));
                // Set for every command, but of use to DVD_READ_STRUCT only; the others read these
                // bytes as part of their own records.
                rec->type = dvd_type;
                unsigned long arg = (unsigned long)rec;
                if (cmd == CDROM_SECTOR_2048) {
                    cdrom_msf_range r = cdt_msf(16);
                    memcpy(rec, &r, sizeof(r));
                } else if (cmd == CDROM_POSITION) {
                    // The position record begins with its address format, in the place of the DVD
                    // type, so this store sets the format.
                    rec->type = CDROM_MSF;
                } else if (cmd == CDROM_AUDIO_FRAMES) {
                    cdrom_audio_frames_request ra = {};
                    ra.addr_format = CDROM_LBA;
                    ra.frames = 2;
                    // Two frames are 4704 bytes, which from offset 4096 end well within the 64
                    // KiB.
                    ra.buf = (u8 *)rec + 4096;
                    memcpy(rec, &ra, sizeof(ra));
                } else if (cmd == CDROM_MEDIA_CHANGED || cmd == CDROM_DRIVE_STATUS ||
                           cmd == CDROM_SELECT_DISC) {
                    // These take a slot number and not an address; slot 1 is inside the three-slot
                    // changer.
                    arg = 1;
                }
                int r = f.ioctl(cmd, arg);
                // Results of zero or more are valid here, since some commands return a status or a
                // slot. Negative ones must lie in the errno range, and a sector read from a
                // failing drive must give exactly -EIO.
                if (r < -4095 || (fault == CDM_FAIL && cmd == CDROM_SECTOR_2048 && r != -EIO))
                    xtest_fail(t, __FILE__, __LINE__, "fault %d, command %#x: %d", fault, cmd,
                               r);
            }
            // A BCA length from garbage is out of range.
            if (fault == CDM_GARBAGE && dvd_type == DVD_STRUCT_BCA) {
                // The commands in the loop reused the record, so the type has to be set again.
                rec->type = DVD_STRUCT_BCA;
                XT_EXPECT_EQ(t, f.ioctl(DVD_READ_STRUCT, rec), -EIO);
                cdrom_volumes v;
                // The length of the block descriptor is garbage too and puts the page out of
                // reach, as the 16 does in the volume case.
                XT_EXPECT_EQ(t, f.ioctl(CDROMVOLREAD, &v), -E2BIG);
            }
            if (fault == CDM_SHORT) {
                cdrom_volumes v;
                // Too few bytes came back to hold the page, which is told apart from a page that
                // lies too far in.
                XT_EXPECT_EQ(t, f.ioctl(CDROMVOLREAD, &v), -EINVAL);
            }
        }
    }
    kfree(rec);
}

// A case runs only if it is listed here. Each builds its own drive named cdm0 and unregisters it
// at its end, so the cases do not depend on their order.
XTEST_SUITE(cdrom_ioctl, XTEST_CASE(cdt_sector_2048_equals_iso), XTEST_CASE(cdt_sector_read_fallback),
            XTEST_CASE(cdt_audio_frames), XTEST_CASE(cdt_play_packets), XTEST_CASE(cdt_position),
            XTEST_CASE(cdt_volumes), XTEST_CASE(cdt_dvd_structures),
            XTEST_CASE(cdt_writable_addresses), XTEST_CASE(cdt_uniform_commands),
            XTEST_CASE(cdt_disc_status), XTEST_CASE(cdt_changer),
            XTEST_CASE(cdt_audio_through_driver), XTEST_CASE(cdt_bad_replies));
