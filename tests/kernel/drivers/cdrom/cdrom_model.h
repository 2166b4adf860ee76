// A model CD-ROM drive for the layer's suites: a tray, a door lock, a
// changer of up to four slots and the MMC packets the layer sends, served
// from an ISO image the host made (or from made-up audio discs). It can
// answer short, with garbage, or fail, and records the last command.
#pragma once

#include <xumel/byteorder.h>
#include <xumel/cdrom.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>

// Serves the CD-ROM layer from plain memory, so a suite can set a fault, a disc or a feature and
// then look at what reached the drive. cdm_init wires one cdm_drive into the layer's record, and
// each callback finds it again through cdm_of. Packets go through cdm_packet, which logs the
// command, picks a handler and mostly answers through cdm_reply, where short and garbage faults
// are applied. Tray, lock, volume and slot state is shared by the packet and the callback routes,
// so a change made by one is seen by the other.
#define CDM_ISO "/xtest/cd/disc.iso"

enum cdm_kind { CDM_DATA, CDM_AUDIO, CDM_MIXED, CDM_XA, CDM_CDI };
// CDM_FAIL stops every packet at the top of cdm_packet. CDM_SHORT and CDM_GARBAGE act only in
// cdm_reply, so block reads and the non-packet callbacks answer normally under them.
enum cdm_fault { CDM_OK, CDM_SHORT, CDM_GARBAGE, CDM_FAIL };
enum : u32 {
    CDM_FEAT_MRW = 0x1,    // MRW, writable
    CDM_FEAT_MRW_RO = 0x2, // MRW, read only
    CDM_FEAT_RANDOM = 0x4, // random writable
    CDM_FEAT_DEFECT = 0x8, // defect management, current
};

struct cdm_disc {
    const u8 *data; // 2048-byte blocks of a data disc, or none
    u32 blocks;
    cdm_kind kind;
};

struct cdm_drive {
    cdrom_drive cdi;
    cdrom_drive_ops ops;
    // A null slot is an empty one. The array bounds nslots: it must stay within 1 to 4, because
    // MECHANISM STATUS walks nslots entries and its reply has room for four.
    cdm_disc *slot[4];
    bool slot_changed[4];
    int nslots = 1; // 1: no changer
    int cur = 0;
    bool tray_open = false, locked = false, changed = false;
    int opens = 0, releases = 0, last_purpose = -1, resets = 0, speed = 0;
    // Returned as is by cdm_open, so a test puts a negative errno here to make opening fail; the
    // attempt still counts in opens.
    int open_error = 0;
    cdm_fault fault = CDM_OK;
    bool read_cd_unsupported = false;
    // Sector size used by READ(10) only. MODE SELECT(6) changes it and it stays changed until the
    // next one.
    int block_length = 2048;
    int block_length_sets = 0;
    u8 volume[4] = { 10, 20, 30, 40 };
    // Must not exceed 40: the page is built in a 64-byte buffer that also holds an 8-byte header
    // and 16 page bytes.
    int vol_bd_len = 0; // block descriptor length of the audio page
    int bca_len = 40;
    int manufact_len = 100;
    // Writable media: the features GET CONFIGURATION finds, the MRW mode
    // page, the disc's erasable bit and MRW status, write protection of a
    // magneto-optical medium, the profile, and what was sent.
    u32 features = 0;
    bool mrw_page3 = false, mrw_page2c = false;
    u8 mrw_address_space = 1;
    bool erasable = false;
    int mrw_status = 0;
    bool mo_protected = false;
    u16 profile = 0x0008;
    u8 event[4] = { 0, 0, 0, 0 }; // the media event; none when event[0] is 0xFF
    int formats = 0, closes = 0, syncs = 0;
    int packets = 0;
    u8 last_cmd[12];
    u8 last_audio_cmd = 0;
    u32 garbage_seed = 0x12345678;
};

static cdm_drive *cdm_of(cdrom_drive *cdi) { return (cdm_drive *)cdi->handle; }
// Null both for an open tray and for an empty slot, so packet handlers report "no medium" alike
// for the two; cdm_drive_status tells them apart.
static cdm_disc *cdm_current(cdm_drive *m) { return m->tray_open ? nullptr : m->slot[m->cur]; }

// Tracks of each kind of disc: the data disc one data track, the audio
// disc three audio tracks, mixed one of each.
static int cdm_tracks(const cdm_disc *d) {
    return d->kind == CDM_AUDIO ? 3 : d->kind == CDM_MIXED ? 2 : 1;
}
static bool cdm_track_is_data(const cdm_disc *d, int t) {
    return d->kind != CDM_AUDIO && !(d->kind == CDM_MIXED && t == 2);
}
// Tracks count from 1 and lie 1000 blocks apart: track 1 starts at 0, track 3 at 2000. An audio
// disc's 3000 blocks are its three tracks.
static u32 cdm_track_start(const cdm_disc *d, int t) { return (u32)(t - 1) * 1000; }
static u32 cdm_disc_blocks(const cdm_disc *d) { return d->data ? d->blocks : 3000; }

// Depends on block and offset, so a test can compute the expected byte itself: block 2, offset 3
// gives 26 + 21 + 1 = 48.
static u8 cdm_pattern(u32 lba, u32 i) { return (u8)(lba * 13 + i * 7 + 1); }

// Fixed-format sense data: key in byte 2, the additional codes in bytes 12 and 13, and 10 more
// bytes announced after the first 8. A packet without a sense buffer is accepted and just gets no
// detail.
static void cdm_sense(cdrom_packet *cgc, u8 key, u8 asc, u8 ascq) {
    if (cgc->sense) {
        memset(cgc->sense, 0, CDROM_SENSE_SIZE);
        cgc->sense[0] = 0x70;
        cgc->sense[2] = key;
        cgc->sense[7] = 10;
        cgc->sense[12] = asc;
        cgc->sense[13] = ascq;
    }
}

static int cdm_error(cdrom_packet *cgc, u8 key, u8 asc, u8 ascq) {
    cdm_sense(cgc, key, asc, ascq);
    cgc->stat = -EIO;
    return -EIO;
}

// A reply of len bytes built in r, into the packet's buffer.
static int cdm_reply(cdm_drive *m, cdrom_packet *cgc, const u8 *r, u32 len) {
    // The copy is capped by the caller's buffer, so a handler may offer more than was asked for.
    u32 n = len < cgc->buflen ? len : cgc->buflen;
    switch (m->fault) {
    case CDM_SHORT:
        // Success is still returned and the rest of the buffer keeps its old contents, so the
        // layer must not rely on bytes it did not receive.
        n = n > 3 ? 3 : n;
        break;
    case CDM_GARBAGE:
        // Fills the whole buffer, not just len bytes. The seed carries on from reply to reply,
        // which keeps a run repeatable. The top bit is set in every byte, so any 16-bit length
        // field reads as at least 0x8080.
        for (u32 i = 0; i < cgc->buflen; i++) {
            m->garbage_seed = m->garbage_seed * 1103515245 + 12345;
            cgc->buffer[i] = (u8)(m->garbage_seed >> 16) | 0x80;
        }
        return 0;
    default:
        break;
    }
    memcpy(cgc->buffer, r, n);
    return 0;
}

static void cdm_msf(u32 lba, u8 *p) {
    // Block 0 lies two seconds (150 frames) into the disc. Block 1000 becomes 1150 frames, which
    // is 0:15:25, in plain binary rather than BCD.
    lba += 150;
    p[0] = (u8)(lba / (60 * 75));
    p[1] = (u8)(lba / 75 % 60);
    p[2] = (u8)(lba % 75);
}

// Block reads: the ISO's bytes for 2048-byte data blocks, a pattern else.
static int cdm_read_blocks(cdm_drive *m, cdrom_packet *cgc, u32 lba, u32 n, u32 size) {
    cdm_disc *d = cdm_current(m);
    if (!d)
        return cdm_error(cgc, 2, 0x3A, 0);
    // The product is taken in 64 bits so a large count cannot wrap and slip past the buffer check.
    if (lba + n > cdm_disc_blocks(d) || (u64)n * size > cgc->buflen)
        return cdm_error(cgc, 5, 0x21, 0);
    for (u32 b = 0; b < n; b++) {
        u8 *out = cgc->buffer + b * size;
        // Only 2048-byte reads of a disc with data return image bytes. The larger raw sizes get
        // the pattern even on a data disc, as the image holds no headers or error correction.
        if (size == 2048 && d->data)
            memcpy(out, d->data + (lba + b) * 2048, 2048);
        else
            for (u32 i = 0; i < size; i++)
                out[i] = cdm_pattern(lba + b, i);
    }
    return 0;
}

static int cdm_mode_sense(cdm_drive *m, cdrom_packet *cgc) {
    int page = cgc->cmd[2] & 0x3f, pc = cgc->cmd[2] >> 6;
    u8 r[64];
    memset(r, 0, sizeof(r));
    // Both MRW pages share one layout, with the address space in byte 3 of the page, where
    // cdm_mode_select reads it back. The length field leaves out its own two bytes: 8 + 8 - 2 =
    // 14.
    if ((page == 3 && m->mrw_page3) || (page == 0x2C && m->mrw_page2c)) {
        put_unaligned_be16(8 + 8 - 2, r);
        r[8] = (u8)page;
        r[9] = 6;
        r[11] = m->mrw_address_space;
        return cdm_reply(m, cgc, r, 16);
    }
    // CDM_ALL_CAPS lacks CAN_MO_DRIVE, so this answer needs a drive set up with that capability
    // passed to cdm_init; otherwise page 0x3F is refused below.
    if (page == 0x3F && (m->cdi.ops->capability & CAN_MO_DRIVE)) {
        put_unaligned_be16(6, r);
        r[3] = m->mo_protected ? 0x80 : 0;
        return cdm_reply(m, cgc, r, 8);
    }
    if (page != 0x0E)
        return cdm_error(cgc, 5, 0x24, 0);
    // The page follows the 8-byte header and the block descriptors. With vol_bd_len 8 it starts at
    // 16, the length field says 30 and 32 bytes are offered, so a layer that assumes offset 8
    // misses the volumes.
    int off = 8 + m->vol_bd_len;
    put_unaligned_be16((u16)(off + 16 - 2), r);
    put_unaligned_be16((u16)m->vol_bd_len, r + 6);
    r[off] = 0x0E;
    r[off + 1] = 14;
    for (int i = 0; i < 4; i++) {
        r[off + 8 + 2 * i] = (u8)i;
        // Page control 1 asks which bits can be changed; 0xFF says all bits of each volume can.
        r[off + 9 + 2 * i] = pc == 1 ? 0xFF : m->volume[i];
    }
    return cdm_reply(m, cgc, r, off + 16);
}

static int cdm_mode_select(cdm_drive *m, cdrom_packet *cgc) {
    const u8 *b = cgc->buffer;
    // The page is located by the descriptor length the sender wrote, not by vol_bd_len. Both tests
    // below check the buffer length before they touch b[off].
    int off = 8 + get_unaligned_be16(b + 6);
    if (cgc->buflen >= (u32)off + 4 && (b[off] & 0x3f) == 3) {
        m->mrw_address_space = b[off + 3];
        return 0;
    }
    if (cgc->buflen < (u32)off + 16 || (b[off] & 0x3f) != 0x0E)
        return cdm_error(cgc, 5, 0x26, 0);
    for (int i = 0; i < 4; i++)
        m->volume[i] = b[off + 9 + 2 * i];
    return 0;
}

static int cdm_dvd_structure(cdm_drive *m, cdrom_packet *cgc) {
    u8 r[256];
    memset(r, 0, sizeof(r));
    // Byte 7 of the command selects the structure's format. Apart from the two lengths taken from
    // the drive, the contents are fixed so that a test can compare decoded fields.
    switch (cgc->cmd[7]) {
    case 0:
        put_unaligned_be16(2050, r);
        r[4] = 0x01 << 4 | 0x2; // book type 1, version 2
        r[5] = 0x3 << 4 | 0x1;  // disc size 3, rate 1
        r[6] = 0x1 << 5 | 0x1 << 4 | 0x2; // 2 layers field 1, track path, layer type 2
        r[7] = 0x4 << 4 | 0x5;
        r[9] = 0x03;  // start sector 0x030000
        r[13] = 0x04; // end sector 0x040000
        r[17] = 0x12; // end sector of layer 0 0x123456
        r[18] = 0x34;
        r[19] = 0x56;
        r[20] = 0x80;
        return cdm_reply(m, cgc, r, 21);
    case 1:
        r[4] = 0x7;
        r[5] = 0x9;
        return cdm_reply(m, cgc, r, 8);
    case 3:
        // The length field comes from bca_len, yet 188 data bytes are offered whatever it says. A
        // test can thus announce a length that does not match the data.
        put_unaligned_be16((u16)m->bca_len, r);
        for (int i = 0; i < 188; i++)
            r[4 + i] = (u8)i;
        return cdm_reply(m, cgc, r, 192);
    case 4:
        // As with the BCA, the announced length is free while 200 data bytes follow the 4-byte
        // header.
        put_unaligned_be16((u16)m->manufact_len, r);
        for (int i = 0; i < 200; i++)
            r[4 + i] = (u8)(i ^ 0x5A);
        return cdm_reply(m, cgc, r, 204);
    }
    return cdm_error(cgc, 5, 0x24, 0);
}

static int cdm_packet(cdrom_drive *cdi, cdrom_packet *cgc) {
    cdm_drive *m = cdm_of(cdi);
    // Counting and recording come before the fault check, so a failed packet can be inspected too.
    m->packets++;
    memcpy(m->last_cmd, cgc->cmd, 12);
    if (m->fault == CDM_FAIL)
        return cdm_error(cgc, 3, 0x11, 0);
    u8 r[64];
    // Handlers set only the nonzero bytes and rely on the rest of the reply being zero.
    memset(r, 0, sizeof(r));
    cdm_disc *d = cdm_current(m);
    switch (cgc->cmd[0]) {
    case 0x00: // TEST UNIT READY
        return d ? 0 : cdm_error(cgc, 2, 0x3A, 0);
    case 0xBE: { // READ CD
        if (m->read_cd_unsupported)
            return cdm_error(cgc, 5, 0x20, 0);
        // The block count is 24 bits wide, high byte first. Byte 9 says which parts of a sector
        // are wanted: 0x10 user data only, 0x58 gives 2336 bytes, and other values are served as
        // full 2352-byte sectors.
        u32 n = (u32)cgc->cmd[6] << 16 | cgc->cmd[7] << 8 | cgc->cmd[8];
        u32 size = cgc->cmd[9] == 0x10 ? 2048 : cgc->cmd[9] == 0x58 ? 2336 : 2352;
        return cdm_read_blocks(m, cgc, get_unaligned_be32(cgc->cmd + 2), n, size);
    }
    case 0x28: // READ(10)
        return cdm_read_blocks(m, cgc, get_unaligned_be32(cgc->cmd + 2),
                               get_unaligned_be16(cgc->cmd + 7), m->block_length);
    case 0x15: // MODE SELECT(6): one block descriptor
        if (cgc->buflen < 12 || cgc->buffer[3] != 8)
            return cdm_error(cgc, 5, 0x26, 0);
        // A 4-byte header and an 8-byte descriptor; the block length is the descriptor's last
        // three bytes. 00 09 30 sets 2352.
        m->block_length = cgc->buffer[9] << 16 | cgc->buffer[10] << 8 | cgc->buffer[11];
        m->block_length_sets++;
        return 0;
    case 0x5A:
        return cdm_mode_sense(m, cgc);
    case 0x55:
        return cdm_mode_select(m, cgc);
    case 0x46: { // GET CONFIGURATION: the profile, or one feature
        u16 feature = get_unaligned_be16(cgc->cmd + 2);
        put_unaligned_be16(m->profile, r + 6);
        put_unaligned_be32(4, r);
        bool found = (feature == 0x28 && (m->features & (CDM_FEAT_MRW | CDM_FEAT_MRW_RO))) ||
                     (feature == 0x20 && (m->features & CDM_FEAT_RANDOM)) ||
                     (feature == 0x24 && (m->features & CDM_FEAT_DEFECT));
        // With feature 0, or one the drive lacks, only the 8-byte header comes back, so the layer
        // sees absence as a short length (4) and not as an error.
        if (!feature || !found)
            return cdm_reply(m, cgc, r, 8);
        put_unaligned_be32(4 + 12, r);
        put_unaligned_be16(feature, r + 8);
        r[10] = 1; // current
        r[11] = 8;
        r[12] = (m->features & CDM_FEAT_MRW) ? 1 : 0;
        return cdm_reply(m, cgc, r, 20);
    }
    case 0x4A: // GET EVENT STATUS NOTIFICATION
        put_unaligned_be16(6, r);
        // 0x80 marks that no event is available; 0x04 is the media class. The four event bytes are
        // copied in either case.
        r[2] = m->event[0] == 0xFF ? 0x80 : 0x04;
        r[3] = 0x10;
        memcpy(r + 4, m->event, 4);
        return cdm_reply(m, cgc, r, 8);
    // Formatting, syncing and closing are only counted; no disc or MRW state changes.
    case 0x04: // FORMAT UNIT
        m->formats++;
        return 0;
    case 0x35:
        m->syncs++;
        return 0;
    case 0x5B:
        m->closes++;
        return 0;
    case 0x51: // READ DISC INFORMATION
        if (!d)
            return cdm_error(cgc, 2, 0x3A, 0);
        put_unaligned_be16(32, r);
        r[2] = (u8)(0x0E | (m->erasable ? 0x10 : 0)); // complete, last session complete
        r[3] = 1;
        r[4] = 1;
        r[5] = 1;
        r[6] = (u8)cdm_tracks(d);
        r[7] = (u8)m->mrw_status;
        return cdm_reply(m, cgc, r, 34);
    case 0x52: { // READ TRACK INFORMATION
        if (!d)
            return cdm_error(cgc, 2, 0x3A, 0);
        int t = get_unaligned_be16(cgc->cmd + 4);
        if (t < 1 || t > cdm_tracks(d))
            return cdm_error(cgc, 5, 0x24, 0);
        put_unaligned_be16(34, r);
        r[2] = (u8)t;
        r[7] = 0x03; // next writable and last recorded valid
        put_unaligned_be32(cdm_track_start(d, t), r + 8);
        // Made-up figures, whatever the disc's real size: track 2 starts at 1000, was last written
        // at 1899, can next be written at 1900, and has 100 of its 1000 blocks free.
        put_unaligned_be32(cdm_track_start(d, t) + 900, r + 12);
        put_unaligned_be32(100, r + 16);
        put_unaligned_be32(1000, r + 24);
        put_unaligned_be32(cdm_track_start(d, t) + 899, r + 28);
        return cdm_reply(m, cgc, r, 36);
    }
    case 0xBD: { // MECHANISM STATUS
        u8 mr[8 + 4 * 4];
        memset(mr, 0, sizeof(mr));
        mr[0] = (u8)m->cur;
        mr[5] = (u8)m->nslots;
        put_unaligned_be16((u16)(4 * m->nslots), mr + 6);
        // The top bit means a disc is present, the lowest that the slot changed. Reading does not
        // clear slot_changed.
        for (int i = 0; i < m->nslots; i++)
            mr[8 + 4 * i] = (u8)((m->slot[i] ? 0x80 : 0) | (m->slot_changed[i] ? 1 : 0));
        return cdm_reply(m, cgc, mr, 8 + 4 * m->nslots);
    }
    case 0xA6: { // LOAD/UNLOAD
        int slot = cgc->cmd[8];
        // An unload succeeds without moving anything. A load may select an empty slot, after which
        // the drive reports no medium, and it marks a change even if the slot was already current.
        if (cgc->cmd[4] == 2)
            return 0;
        if (slot >= m->nslots)
            return cdm_error(cgc, 5, 0x21, 0);
        m->cur = slot;
        m->changed = true;
        return 0;
    }
    case 0x42: // READ SUB-CHANNEL
        // Audio playing, track 1, index 1, at 0:15:25 on the disc and 0:03:00 in the track.
        // CDROM_POSITION gives the same times but track 2, so the track number shows which route
        // the layer took.
        r[1] = 0x11;
        r[5] = 0x10 | 0x4;
        r[6] = 1;
        r[7] = 1;
        cdm_msf(1000, r + 9);
        cdm_msf(75, r + 13);
        return cdm_reply(m, cgc, r, 16);
    // Playback and start/stop commands are accepted without effect; tests look at last_cmd.
    case 0x47: case 0x45: case 0x1B: case 0x4B:
        return 0;
    case 0xAD:
        return cdm_dvd_structure(m, cgc);
    }
    return cdm_error(cgc, 5, 0x20, 0);
}

static int cdm_open(cdrom_drive *cdi, int purpose) {
    cdm_drive *m = cdm_of(cdi);
    m->opens++;
    m->last_purpose = purpose;
    return m->open_error;
}
static void cdm_release(cdrom_drive *cdi) { cdm_of(cdi)->releases++; }

// Answers for the current slot whatever slot is passed.
static int cdm_drive_status(cdrom_drive *cdi, int slot) {
    cdm_drive *m = cdm_of(cdi);
    if (m->tray_open)
        return CDS_TRAY_OPEN;
    return m->slot[m->cur] ? CDS_DISC_OK : CDS_NO_DISC;
}

static int cdm_media_changed(cdrom_drive *cdi, int slot) {
    cdm_drive *m = cdm_of(cdi);
    // Reading clears the flag, so each change is reported once; a second call with nothing moved
    // in between returns 0.
    bool c = m->changed;
    m->changed = false;
    return c;
}

static int cdm_tray_move(cdrom_drive *cdi, int open) {
    cdm_drive *m = cdm_of(cdi);
    // The lock blocks opening only; closing always works. A refused move leaves the tray and the
    // change flag alone.
    if (open && m->locked)
        return -EBUSY;
    // Only a real movement counts as a change: closing a closed tray reports nothing.
    if (m->tray_open != (open != 0))
        m->changed = true;
    m->tray_open = open != 0;
    return 0;
}

static int cdm_lock_door(cdrom_drive *cdi, int lock) {
    cdm_of(cdi)->locked = lock != 0;
    return 0;
}

static int cdm_select_speed(cdrom_drive *cdi, int speed) {
    cdm_of(cdi)->speed = speed;
    return 0;
}

static int cdm_last_session(cdrom_drive *cdi, cdrom_session_info *ms) {
    ms->addr.lba = 16;
    ms->addr_format = CDROM_LBA;
    ms->xa_flag = 1;
    return 0;
}

static int cdm_catalog(cdrom_drive *cdi, cdrom_catalog *mcn) {
    // 14 bytes: 13 digits and the terminating zero.
    memcpy(mcn->mcn, "0123456789012", 14);
    return 0;
}

static int cdm_reset(cdrom_drive *cdi) {
    cdm_of(cdi)->resets++;
    return 0;
}

static int cdm_audio_ioctl(cdrom_drive *cdi, unsigned cmd, void *arg) {
    cdm_drive *m = cdm_of(cdi);
    cdm_disc *d = cdm_current(m);
    // Only the low byte of the command is kept, so compare it with a value cast to u8.
    m->last_audio_cmd = (u8)cmd;
    switch (cmd) {
    case CDROM_TOC_SUMMARY: {
        if (!d)
            return -ENOMEDIUM;
        cdrom_toc_header *h = (cdrom_toc_header *)arg;
        h->first_track = 1;
        h->last_track = (u8)cdm_tracks(d);
        return 0;
    }
    case CDROM_TOC_TRACK: {
        if (!d)
            return -ENOMEDIUM;
        cdrom_toc_track *e = (cdrom_toc_track *)arg;
        u32 lba;
        bool data = false;
        // The lead-out's address is the disc's block count, and it never carries the data flag or
        // a special format, since data stays false.
        if (e->track == CDROM_LEADOUT) {
            lba = cdm_disc_blocks(d);
        } else if (e->track >= 1 && e->track <= cdm_tracks(d)) {
            lba = cdm_track_start(d, e->track);
            data = cdm_track_is_data(d, e->track);
        } else {
            return -EINVAL;
        }
        // The data flag goes in beside the 0x10 in the upper half. The address is always written
        // as MSF, even when format is overridden below.
        e->kind_ctrl = (u8)(0x10 | (data ? CDROM_DATA_TRACK : 0));
        u8 msf[3];
        cdm_msf(lba, msf);
        e->addr.msf = { msf[0], msf[1], msf[2] };
        e->format = CDROM_MSF;
        // The format byte names the disc's mode for XA and CD-i data.
        if (data && d->kind == CDM_XA)
            e->format = 0x20;
        if (data && d->kind == CDM_CDI)
            e->format = 0x10;
        return 0;
    }
    case CDROM_POSITION: {
        cdrom_play_position *p = (cdrom_play_position *)arg;
        u8 msf[3];
        cdm_msf(1000, msf);
        p->abs_addr.msf = { msf[0], msf[1], msf[2] };
        cdm_msf(75, msf);
        p->rel_addr.msf = { msf[0], msf[1], msf[2] };
        p->track = 2;
        p->index = 1;
        return 0;
    }
    // The same four bytes the audio mode page reads and writes, so a volume set by either route is
    // seen by the other.
    case CDROMVOLREAD:
        memcpy(arg, m->volume, 4);
        return 0;
    case CDROMVOLCTRL:
        memcpy(m->volume, arg, 4);
        return 0;
    case CDROMPLAYMSF: case CDROMPLAYTRKIND: case CDROMSTART: case CDROMSTOP:
    case CDROMPAUSE: case CDROMRESUME:
        return 0;
    }
    return -EINVAL;
}

#define CDM_ALL_CAPS                                                                          \
    (CAN_CLOSE_TRAY | CAN_OPEN_TRAY | CAN_LOCK | CAN_SELECT_SPEED | CAN_SELECT_DISC |          \
     CAN_MULTI_SESSION | CAN_MCN | CAN_MEDIA_CHANGED | CAN_PLAY_AUDIO | CAN_RESET |            \
     CAN_DRIVE_STATUS | CAN_GENERIC_PACKET | CAN_DVD)

// Fills the drive's record and operations; the caller registers it.
static void cdm_init(cdm_drive *m, const char *name, cdm_disc *disc, int caps = CDM_ALL_CAPS) {
    memset(&m->cdi, 0, sizeof(m->cdi));
    m->ops = cdrom_drive_ops{
        .open = cdm_open,
        .release = cdm_release,
        .drive_status = cdm_drive_status,
        .media_changed = cdm_media_changed,
        .tray_move = cdm_tray_move,
        .lock_door = cdm_lock_door,
        .select_speed = cdm_select_speed,
        .select_disc = nullptr,
        .last_session = cdm_last_session,
        .catalog_number = cdm_catalog,
        .reset = cdm_reset,
        .audio_ioctl = cdm_audio_ioctl,
        .capability = caps,
        .minor_count = 0,
        .packet_command = cdm_packet,
    };
    m->cdi.ops = &m->ops;
    // cdm_of depends on this; without it every callback would work on a null drive.
    m->cdi.handle = m;
    m->cdi.speed = 24;
    m->cdi.capacity = 1;
    m->cdi.mmc_profile = 0xFFFF;
    strlcpy(m->cdi.name, name, sizeof(m->cdi.name));
    memset(m->slot, 0, sizeof(m->slot));
    memset(m->slot_changed, 0, sizeof(m->slot_changed));
    // Only slot 0 is filled. For a changer, set nslots and the other slots after this call, as the
    // memset above would wipe them.
    m->slot[0] = disc;
}

// The ISO of the test initramfs, read whole; null when it is missing.
static cdm_disc *cdm_iso_load(void) {
    // Cached after the first success and shared by later callers, so a changed kind or block count
    // stays changed for them. A failed load leaves data null and the next call tries again.
    static cdm_disc disc;
    if (disc.data)
        return &disc;
    int fd = (int)sys_open(CDM_ISO, O_RDONLY, 0);
    if (fd < 0)
        return nullptr;
    long size = sys_lseek(fd, 0, SEEK_END);
    sys_lseek(fd, 0, SEEK_SET);
    u8 *buf = size > 0 ? (u8 *)vmalloc(size) : nullptr;
    // The record is filled only after a complete read, so a non-null data pointer means the whole
    // image is there.
    if (buf && sys_read(fd, (char *)buf, size) == size) {
        disc.data = buf;
        // A partial last block is dropped: 5000 bytes give 2 blocks.
        disc.blocks = (u32)(size / 2048);
        disc.kind = CDM_DATA;
    }
    sys_close(fd);
    return disc.data ? &disc : nullptr;
}
