// The uniform CD-ROM layer: drive registration, the open and release
// policy (tray, door, disc checks, writability, finalising, eject on last
// close), media-change bookkeeping, the track census, disc and track
// information, changer slots, the settings under /proc/sys/dev/cdrom and
// its info file.
#include <xumel/blkdev.h>
#include <xumel/byteorder.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/moduleparam.h>
#include <xumel/mutex.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>

#include "cdrom_internal.h"

// Defaults for drives registered from now on. cdrom_setting_write() changes them at run time and
// has cdrom_options_update() carry them over to the drives already listed.
static int autoclose = 1;
static int autoeject;
static int lockdoor = 1;
static int check_media_type;
static int mrw_format_restart = 1;
extern "C" {
int cdrom_debug;
// While set, cdrom_release() leaves the door locked even on the last close.
bool cdrom_door_held;
}
module_param_prefixed_bool("cdrom.", autoclose, autoclose, 0);
module_param_prefixed_bool("cdrom.", autoeject, autoeject, 0);
module_param_prefixed_bool("cdrom.", debug, cdrom_debug, 0);
module_param_prefixed_bool("cdrom.", lockdoor, lockdoor, 0);
module_param_prefixed_bool("cdrom.", check_media_type, check_media_type, 0);
module_param_prefixed_bool("cdrom.", mrw_format_restart, mrw_format_restart, 0);

static LIST_HEAD(cdrom_drives);
// Guards the drive list, and is held while walking it to rebuild options or the info text.
static DEFINE_MUTEX(cdrom_list_mutex);
static bool cdrom_banner_printed;

// MMC opcodes.
enum : u8 {
    GPCMD_MODE_SENSE_10 = 0x5A,
    GPCMD_MODE_SELECT_10 = 0x55,
    GPCMD_GET_CONFIGURATION = 0x46,
    GPCMD_GET_EVENT_STATUS = 0x4A,
    GPCMD_READ_DISC_INFO = 0x51,
    GPCMD_READ_TRACK_INFO = 0x52,
    GPCMD_MECHANISM_STATUS = 0xBD,
    GPCMD_LOAD_UNLOAD = 0xA6,
    GPCMD_TEST_UNIT_READY = 0x00,
    GPCMD_SYNCHRONIZE_CACHE = 0x35,
    GPCMD_CLOSE_TRACK = 0x5B,
    GPCMD_FORMAT_UNIT = 0x04,
};

// Packets.

static int cdrom_packet_unsupported(cdrom_drive *cdi, cdrom_packet *cgc) {
    if (cgc->sense) {
        cgc->sense[2] = 0x05;
        cgc->sense[12] = 0x20;
        cgc->sense[13] = 0x00;
    }
    cgc->stat = -EIO;
    return -EIO;
}

// Clears the packet and the buffer, so fields such as quiet or a longer timeout, and any data to
// be written, must be set after this call. The default timeout is 7 seconds.
extern "C" void init_cdrom_command(cdrom_packet *cgc, void *buf, int len, int dir) {
    memset(cgc, 0, sizeof(*cgc));
    if (buf)
        memset(buf, 0, len);
    cgc->buffer = (u8 *)buf;
    cgc->buflen = len;
    cgc->data_direction = (u8)dir;
    cgc->timeout = 7 * HZ;
}
EXPORT_KSYM(init_cdrom_command);

// Rewrites just the command bytes and the direction. Buffer, length, timeout and quiet stay as the
// caller left them, so one packet can be sent again with another page or length.
extern "C" int cdrom_mode_sense(cdrom_drive *cdi, cdrom_packet *cgc, int page, int control) {
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    cgc->cmd[0] = GPCMD_MODE_SENSE_10;
    // The page takes the low six bits and the control value the top two: page 3 with control 1
    // gives 0x43.
    cgc->cmd[2] = (u8)(page | (control << 6));
    cgc->cmd[7] = (u8)(cgc->buflen >> 8);
    cgc->cmd[8] = (u8)cgc->buflen;
    cgc->data_direction = CGC_DATA_READ;
    return cdrom_send(cdi, cgc);
}
EXPORT_KSYM(cdrom_mode_sense);

extern "C" int cdrom_mode_select(cdrom_drive *cdi, cdrom_packet *cgc) {
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    // The first two bytes hold the data length in a sense answer but are reserved in a select. A
    // caller that reuses the sensed buffer must therefore read the length before calling.
    memset(cgc->buffer, 0, 2);
    cgc->cmd[0] = GPCMD_MODE_SELECT_10;
    cgc->cmd[1] = 0x10;
    cgc->cmd[7] = (u8)(cgc->buflen >> 8);
    cgc->cmd[8] = (u8)cgc->buflen;
    cgc->data_direction = CGC_DATA_WRITE;
    return cdrom_send(cdi, cgc);
}
EXPORT_KSYM(cdrom_mode_select);

// GET CONFIGURATION of one feature into buf; the command's result.
static int cdrom_feature_get(cdrom_drive *cdi, u16 feature, u8 *buf, int len) {
    // The length goes into a single command byte, so len must stay below 256. A drive lacking the
    // feature may answer with a later one first, hence the comparisons with cdrom_feature_code().
    cdrom_packet cgc;
    init_cdrom_command(&cgc, buf, len, CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_GET_CONFIGURATION;
    cgc.cmd[3] = (u8)feature;
    cgc.cmd[2] = (u8)(feature >> 8);
    cgc.cmd[8] = (u8)len;
    cgc.quiet = 1;
    return cdrom_send(cdi, &cgc);
}

// The feature code of the first descriptor, after the 8-byte header.
static u16 cdrom_feature_code(const u8 *buf) { return get_unaligned_be16(buf + 8); }

// Registration.

static int cdrom_mrw_leave(cdrom_drive *cdi);

// Trims the capability bits to the operations that exist, derives the drive's options from the
// settings and puts it on the list. Open and release are mandatory. The ops table itself is
// changed, so drives that share one see the same result.
extern "C" int register_cdrom(cdrom_drive *cdi) {
    cdrom_drive_ops *ops = cdi->ops;
    cd_dbg("entering register_cdrom");
    if (!ops->open || !ops->release)
        return -EINVAL;
    // The banner and the settings tables are tied to the first drive registered.
    if (!cdrom_banner_printed) {
        printk(KERN_INFO "Uniform CD-ROM driver Revision: 3.20\n");
        cdrom_banner_printed = true;
        cdrom_settings_register();
    }
    // Pairs each optional operation with the abilities that depend on it. Later code can then test
    // an ability and call the operation without a null check.
    struct {
        bool missing;
        int bits;
    } slots[] = {
        { !ops->drive_status, CAN_DRIVE_STATUS },
        { !ops->media_changed, CAN_MEDIA_CHANGED },
        { !ops->tray_move, CAN_CLOSE_TRAY | CAN_OPEN_TRAY },
        { !ops->lock_door, CAN_LOCK },
        { !ops->select_speed, CAN_SELECT_SPEED },
        { !ops->last_session, CAN_MULTI_SESSION },
        { !ops->catalog_number, CAN_MCN },
        { !ops->reset, CAN_RESET },
        { !ops->packet_command, CAN_GENERIC_PACKET },
    };
    for (auto &s : slots)
        if (s.missing)
            ops->capability &= ~s.bits;
    cdi->mc_flags = 0;
    ops->minor_count = 0;
    u32 options = CDO_HONOUR_NONBLOCK;
    if (autoclose == 1 && cdrom_can(cdi, CAN_CLOSE_TRAY))
        options |= CDO_CLOSE_ON_OPEN;
    if (autoeject == 1 && cdrom_can(cdi, CAN_OPEN_TRAY))
        options |= CDO_EJECT_ON_RELEASE;
    if (lockdoor == 1)
        options |= CDO_KEEP_LOCKED;
    if (check_media_type == 1)
        options |= CDO_CHECK_TYPE;
    cdi->options = options;
    // cdrom_mrw_leave() becomes the drive's exit hook, run by unregister_cdrom() to suspend
    // formatting and flush what was written.
    if (cdrom_can(cdi, CAN_MRW_W))
        cdi->exit = cdrom_mrw_leave;
    cdi->cdda_method = cdi->disk ? 2 : 0;
    if (!ops->packet_command)
        ops->packet_command = cdrom_packet_unsupported;
    cd_dbg("drive \"/dev/%s\" registered", cdi->name);
    // Listed last, when the options are complete: from here on the info file and settings changes
    // can reach the drive.
    mutex_guard g(&cdrom_list_mutex);
    list_add_tail(&cdi->list, &cdrom_drives);
    return 0;
}
EXPORT_KSYM(register_cdrom);

// Takes the drive off the list first, so that settings and the info file no longer find it. The
// exit hook runs outside the mutex, since its commands may take minutes.
extern "C" void unregister_cdrom(cdrom_drive *cdi) {
    cd_dbg("entering unregister_cdrom");
    {
        mutex_guard g(&cdrom_list_mutex);
        list_del(&cdi->list);
    }
    if (cdi->exit)
        cdi->exit(cdi);
    cdi->ops->minor_count--;
    cd_dbg("drive \"/dev/%s\" unregistered", cdi->name);
}
EXPORT_KSYM(unregister_cdrom);

// Media changes.

extern "C" int cdrom_queue_media_changed(cdrom_drive *cdi, int queue) {
    // Each queue, 0 or 1, has its own bit in mc_flags, so a change seen by one is still reported
    // to the other.
    unsigned bit = 1u << queue;
    int ret = (cdi->mc_flags & bit) != 0;
    if (!cdrom_can(cdi, CAN_MEDIA_CHANGED))
        return ret;
    if (cdi->ops->media_changed(cdi, CDSL_CURRENT)) {
        // A new change sets both bits and clears the caller's below. If queue 0 sees it, the flags
        // go from 3 to 2 and it gets 1; queue 1 later gets 1 from its kept bit, even if the driver
        // reports nothing new.
        cdi->mc_flags = 0x3;
        ret = 1;
        // Nothing has been written to the new disc yet, so there is nothing to finalise on it.
        cdi->media_written = 0;
    }
    cdi->mc_flags &= ~bit;
    return ret;
}

// The check for callers outside this layer, answered from queue 0. A null drive, or one that can't
// report changes, counts as unchanged.
extern "C" int cdrom_media_changed(cdrom_drive *cdi) {
    if (!cdi || !cdi->ops->media_changed || !cdrom_can(cdi, CAN_MEDIA_CHANGED))
        return 0;
    return cdrom_queue_media_changed(cdi, 0);
}
EXPORT_KSYM(cdrom_media_changed);

extern "C" int cdrom_get_media_event(cdrom_drive *cdi, u8 *desc) {
    // Returns 0 with four bytes in desc, or 1 when the command failed or brought no media event.
    u8 buf[8];
    cdrom_packet cgc;
    init_cdrom_command(&cgc, buf, sizeof(buf), CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_GET_EVENT_STATUS;
    cgc.cmd[1] = 1;
    // Bit 4 asks for event class 4, the same class that the answer must carry in the low three
    // bits of byte 2.
    cgc.cmd[4] = 0x10;
    cgc.cmd[8] = sizeof(buf);
    cgc.quiet = 1;
    if (cdrom_send(cdi, &cgc))
        return 1;
    // Refuses an answer too short for a descriptor, one flagged as holding no event, and one of
    // another class.
    if (get_unaligned_be16(buf) < 4 || (buf[2] & 0x80) || (buf[2] & 0x7) != 4)
        return 1;
    memcpy(desc, buf + 4, 4);
    return 0;
}
EXPORT_KSYM(cdrom_get_media_event);

// The track census.

extern "C" void cdrom_track_census(cdrom_drive *cdi, cdrom_tracks *t) {
    // Counts the tracks by kind, asking the drive for each table entry in turn. If an entry can't
    // be read, the error is set and the counts so far remain, so callers should look at the error
    // as well.
    memset(t, 0, sizeof(*t));
    cd_dbg("entering cdrom_count_tracks");
    cdrom_toc_header h;
    int ret = cdi->ops->audio_ioctl ? cdi->ops->audio_ioctl(cdi, CDROM_TOC_SUMMARY, &h) : -ENOSYS;
    if (ret) {
        // A missing disc is kept apart from an unreadable table, because cdrom_open_for_data()
        // refuses the open at once only for the first.
        t->error = ret == -ENOMEDIUM ? CDS_NO_DISC : CDS_NO_INFO;
        return;
    }
    for (int i = h.first_track; i <= h.last_track; i++) {
        cdrom_toc_track e;
        memset(&e, 0, sizeof(e));
        e.track = (u8)i;
        e.format = CDROM_MSF;
        if (cdi->ops->audio_ioctl(cdi, CDROM_TOC_TRACK, &e)) {
            t->error = CDS_NO_INFO;
            return;
        }
        if (e.kind_ctrl & CDROM_DATA_TRACK) {
            if (e.format == 0x10)
                t->cdi++;
            else if (e.format == 0x20)
                t->xa++;
            else
                t->data++;
        } else {
            t->audio++;
        }
        cd_dbg("track %d: format=%d, ctrl=%d", i, e.format, e.kind_ctrl & 0xf);
    }
    cd_dbg("disc has %d tracks: %d=audio %d=data %d=Cd-I %d=XA", h.last_track, t->audio, t->data,
           t->cdi, t->xa);
}

// Addresses.

extern "C" void cdrom_addr_convert(cdrom_addr_value *addr, u8 *form, u8 wanted) {
    if (*form == wanted)
        return;
    if (wanted == CDROM_LBA) {
        // There are 75 frames to a second, and block 0 lies at second 2: 1:00:00 gives 75 * (0 - 2
        // + 60) = 4350.
        addr->lba = addr->msf.frame + 75 * (addr->msf.second - 2 + 60 * addr->msf.minute);
    } else {
        int lba = addr->lba;
        addr->msf.frame = (u8)(lba % 75);
        // The same sum in reverse: 4350 leaves frame 0 and 58 seconds, plus 2 makes 60, which
        // splits into minute 1 and second 0.
        lba = lba / 75 + 2;
        addr->msf.second = (u8)(lba % 60);
        addr->msf.minute = (u8)(lba / 60);
    }
    *form = wanted;
}

// Disc and track information.

static int cdrom_info_read(cdrom_drive *cdi, cdrom_packet *cgc, int first, int max) {
    cgc->cmd[8] = (u8)first;
    cgc->buflen = first;
    int ret = cdrom_send(cdi, cgc);
    if (ret)
        return ret;
    // The stored length leaves out its own two bytes: a value of 32 means 34 bytes in all. The cap
    // keeps the second read within the caller's buffer.
    int len = get_unaligned_be16(cgc->buffer) + 2;
    if (len > max)
        len = max;
    cgc->cmd[8] = (u8)len;
    cgc->buflen = len;
    ret = cdrom_send(cdi, cgc);
    return ret ? ret : len;
}

// Callers compare the result with the bytes they need, which catches a short answer as well as a
// negative error.
extern "C" int cdrom_disc_info(cdrom_drive *cdi, u8 *di) {
    cdrom_packet cgc;
    init_cdrom_command(&cgc, di, CDROM_DISC_INFO_MAX, CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_READ_DISC_INFO;
    cgc.quiet = 1;
    return cdrom_info_read(cdi, &cgc, 2, CDROM_DISC_INFO_MAX);
}

extern "C" int cdrom_track_info(cdrom_drive *cdi, u16 track, u8 *ti) {
    cdrom_packet cgc;
    init_cdrom_command(&cgc, ti, CDROM_TRACK_INFO_MAX, CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_READ_TRACK_INFO;
    // Makes the address field a track number, stored high byte first in bytes 4 and 5.
    cgc.cmd[1] = 1;
    cgc.cmd[4] = (u8)(track >> 8);
    cgc.cmd[5] = (u8)track;
    cgc.quiet = 1;
    return cdrom_info_read(cdi, &cgc, 8, CDROM_TRACK_INFO_MAX);
}

// Finds the last written block from the disc and track information, and falls back on the table of
// contents when the drive can't supply them.
extern "C" int cdrom_get_last_written(cdrom_drive *cdi, long *last) {
    u8 di[CDROM_DISC_INFO_MAX], ti[CDROM_TRACK_INFO_MAX];
    if (cdrom_can(cdi, CAN_GENERIC_PACKET) && cdrom_disc_info(cdi, di) >= 7) {
        // The track number's high byte lies beyond the 7 bytes checked for. With a shorter answer
        // it reads as 0, because the buffer was cleared before the command.
        u16 track = (u16)(di[11] << 8 | di[6]);
        int n = cdrom_track_info(cdi, track, ti);
        // A blank last track holds no data, so the one before it is used. If the blank one is
        // track 1 there is none before it, and n = 0 leads to the fallback.
        if (n >= 8 && (ti[6] & 0x40) && track != 1)
            n = cdrom_track_info(cdi, --track, ti);
        else if (n >= 8 && (ti[6] & 0x40))
            n = 0;
        if (n >= 28) {
            // Takes the drive's own last recorded address when it is flagged valid and the answer
            // is long enough to hold it.
            if ((ti[7] & 0x2) && n >= 32) {
                *last = (long)get_unaligned_be32(ti + 28);
            } else {
                *last = (long)(get_unaligned_be32(ti + 8) + get_unaligned_be32(ti + 24));
                u32 free_blocks = get_unaligned_be32(ti + 16);
                // Without that address, the track's end less its free blocks and 7 more: start 0,
                // size 1000 and 100 free give 1000 - 107 = 893.
                if (free_blocks)
                    *last -= (long)(free_blocks + 7);
            }
            return 0;
        }
    }
    // The lead-out of the table of contents.
    if (!cdi->ops->audio_ioctl)
        return -ENOSYS;
    cdrom_toc_track e;
    memset(&e, 0, sizeof(e));
    e.track = CDROM_LEADOUT;
    e.format = CDROM_MSF;
    int ret = cdi->ops->audio_ioctl(cdi, CDROM_TOC_TRACK, &e);
    if (ret)
        return ret;
    cdrom_addr_convert(&e.addr, &e.format, CDROM_LBA);
    *last = e.addr.lba;
    return 0;
}
EXPORT_KSYM(cdrom_get_last_written);

// Changers.

extern "C" int cdrom_mechanism_status(cdrom_drive *cdi, u8 *buf) {
    // The buffer must hold CDROM_MECH_SIZE(capacity) bytes, so its size depends on the capacity
    // set in the drive at the time of the call.
    int len = CDROM_MECH_SIZE(cdi->capacity);
    // A non-zero changer_slot marks a three-slot changer that is not asked: its answer is built
    // here. Slot 0 is stored as 3, since 0 means another kind of drive, and is turned back for
    // byte 0.
    if (cdi->changer_slot) {
        memset(buf, 0, len);
        buf[0] = (u8)(cdi->changer_slot < 3 ? cdi->changer_slot : 0);
        buf[5] = 3;
        // Each slot has a 4-byte entry after the 8-byte header. The capacity bound matters when
        // cdrom_number_of_slots() calls with capacity 0, as its buffer has room for the header
        // alone.
        for (int i = 0; i < 3 && i < cdi->capacity; i++)
            buf[8 + 4 * i] = 0x80;
        return 0;
    }
    cdrom_packet cgc;
    init_cdrom_command(&cgc, buf, len, CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_MECHANISM_STATUS;
    cgc.cmd[8] = (u8)(len >> 8);
    cgc.cmd[9] = (u8)len;
    return cdrom_send(cdi, &cgc);
}

// Setting the capacity to 0 makes cdrom_mechanism_status() ask for the header only, whose byte 5
// is the slot count. A drive that can't answer counts as one slot. The capacity is still 0 on
// return, so the caller has to store the real one.
extern "C" int cdrom_number_of_slots(cdrom_drive *cdi) {
    cd_dbg("entering cdrom_number_of_slots()");
    cdi->capacity = 0;
    u8 *buf = (u8 *)kmalloc(CDROM_MECH_SIZE(0), GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int n = cdrom_mechanism_status(cdi, buf) ? 1 : buf[5];
    kfree(buf);
    return n;
}
EXPORT_KSYM(cdrom_number_of_slots);

extern "C" int cdrom_changer_load(cdrom_drive *cdi, int slot) {
    cd_dbg("entering cdrom_load_unload()");
    // A negative slot means unload, which needs no command on the three-slot changer.
    if (cdi->changer_slot && slot < 0)
        return 0;
    cdrom_packet cgc;
    init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
    if (cdi->changer_slot) {
        cgc.cmd[0] = GPCMD_TEST_UNIT_READY;
        cgc.cmd[7] = (u8)slot;
        // Slot 0 is remembered as 3 so that the field stays non-zero and the drive keeps being
        // handled as this kind.
        cdi->changer_slot = slot ? slot : 3;
    } else {
        cgc.cmd[0] = GPCMD_LOAD_UNLOAD;
        cgc.cmd[4] = slot < 0 ? 2 : 3;
        cgc.cmd[8] = (u8)slot;
        // Moving a disc is slow, so the default 7 seconds are raised to 60.
        cgc.timeout = 60 * HZ;
    }
    return cdrom_send(cdi, &cgc);
}

// Writability.

static int cdrom_mrw_page_probe(cdrom_drive *cdi, int page) {
    u8 buf[16];
    cdrom_packet cgc;
    init_cdrom_command(&cgc, buf, sizeof(buf), CGC_DATA_READ);
    cgc.timeout = HZ;
    cgc.quiet = 1;
    return cdrom_mode_sense(cdi, &cgc, page, 0);
}

// Whether MRW media can be read and written; the MRW page that answered.
static void cdrom_mrw_probe(cdrom_drive *cdi, bool *readable, bool *writable) {
    u8 buf[16];
    *readable = *writable = false;
    if (cdrom_feature_get(cdi, 0x28, buf, sizeof(buf)) || cdrom_feature_code(buf) != 0x28)
        return;
    // The write flag alone isn't enough: both results stay false unless one of the two mode pages
    // answers as well. That page is kept for cdrom_mrw_prepare_write().
    bool w = buf[8 + 4] & 1;
    if (!cdrom_mrw_page_probe(cdi, 3))
        cdi->mrw_mode_page = 3;
    else if (!cdrom_mrw_page_probe(cdi, 0x2C))
        cdi->mrw_mode_page = 0x2C;
    else
        return;
    *readable = true;
    *writable = w;
}

// Switches the drive to the data area of an MRW disc and makes sure that the disc is formatted or
// being formatted. Returns 0 when writing may go ahead.
static int cdrom_mrw_prepare_write(cdrom_drive *cdi) {
    u8 buf[16];
    cdrom_packet cgc;
    init_cdrom_command(&cgc, buf, sizeof(buf), CGC_DATA_READ);
    int ret = cdrom_mode_sense(cdi, &cgc, cdi->mrw_mode_page, 0);
    if (!ret) {
        // The page starts after the 8-byte header and any block descriptors. With no descriptors
        // its byte 3 is at 11, inside the buffer; with 8 bytes of them it would be at 19, past the
        // 16 read, and the call fails.
        int offset = 8 + get_unaligned_be16(buf + 6);
        if (offset + 3 < (int)sizeof(buf)) {
            buf[offset + 3] = 0;
            // Read before cdrom_mode_select(), which clears these two bytes.
            cgc.buflen = get_unaligned_be16(buf) + 2;
            if (cgc.buflen > sizeof(buf))
                cgc.buflen = sizeof(buf);
            ret = cdrom_mode_select(cdi, &cgc);
        } else {
            ret = -EIO;
        }
    }
    if (ret) {
        printk(KERN_ERR "cdrom: failed setting lba address space\n");
        return 1;
    }
    printk(KERN_INFO "cdrom: %s: mrw address space %s selected\n", cdi->name, "DMA");
    u8 di[CDROM_DISC_INFO_MAX];
    // Byte 7 is needed below, so fewer than 8 bytes count as not writable, as does a disc not
    // flagged erasable.
    if (cdrom_disc_info(cdi, di) < 8 || !(di[2] & 0x10))
        return 1;
    static const char *const states[] = { "not mrw", "bgformat inactive", "bgformat active",
                                          "mrw complete" };
    // The MRW status is in byte 7, beside the disc's flags.
    int status = di[7] & 3;
    printk(KERN_INFO "cdrom open: mrw_status '%s'\n", states[status]);
    if (status == 0)
        return 1;
    // An interrupted background format is restarted unless the setting forbids it; in that case
    // the open still succeeds without it.
    if (status == 1 && mrw_format_restart) {
        printk(KERN_INFO "cdrom: %sstarting format\n", "Re");
        static const u8 list[12] = { 0, 2, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0x90, 0, 0, 1 };
        u8 plist[12];
        init_cdrom_command(&cgc, plist, sizeof(plist), CGC_DATA_WRITE);
        // Copied in after the packet is set up, because init_cdrom_command() clears the buffer it
        // is given.
        memcpy(plist, list, sizeof(plist));
        cgc.cmd[0] = GPCMD_FORMAT_UNIT;
        cgc.cmd[1] = 0x11;
        cgc.timeout = 300 * HZ;
        ret = cdrom_send(cdi, &cgc);
        if (ret) {
            printk(KERN_INFO "cdrom: bgformat failed\n");
            return ret;
        }
    }
    return 0;
}

static int cdrom_mrw_leave(cdrom_drive *cdi) {
    u8 di[CDROM_DISC_INFO_MAX];
    if (cdrom_disc_info(cdi, di) < 8)
        return 1;
    cdrom_packet cgc;
    // A running background format is suspended before the drive is let go. If that fails, the
    // cache flush below is not tried.
    if ((di[7] & 3) == 2) {
        printk(KERN_INFO "cdrom: issuing MRW back ground format suspend\n");
        init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
        cgc.cmd[0] = GPCMD_CLOSE_TRACK;
        cgc.cmd[2] = 2;
        cgc.timeout = 300 * HZ;
        int ret = cdrom_send(cdi, &cgc);
        if (ret)
            return ret;
    }
    if (cdi->media_written) {
        init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
        cgc.cmd[0] = GPCMD_SYNCHRONIZE_CACHE;
        cgc.timeout = 300 * HZ;
        return cdrom_send(cdi, &cgc);
    }
    return 0;
}

static int cdrom_mo_write_protected(cdrom_drive *cdi) {
    // Three attempts, as drives differ in what they accept: all pages in 4 bytes, page 0 in 4
    // bytes, then all pages in 255. The buffer has the size of the largest. If none works the
    // medium counts as writable.
    u8 buf[255];
    cdrom_packet cgc;
    init_cdrom_command(&cgc, buf, 4, CGC_DATA_READ);
    cgc.quiet = 1;
    int ret = cdrom_mode_sense(cdi, &cgc, 0x3F, 0);
    if (ret)
        ret = cdrom_mode_sense(cdi, &cgc, 0, 0);
    if (ret) {
        cgc.buflen = 255;
        ret = cdrom_mode_sense(cdi, &cgc, 0x3F, 0);
    }
    if (ret)
        return 0;
    return (buf[3] & 0x80) != 0;
}

// 0 when the medium may be written as a random-access device.
static int cdrom_random_writable_check(cdrom_drive *cdi) {
    // The first feature must be present, and the second must also be flagged current, meaning that
    // it applies to the disc now in the drive.
    u8 buf[24];
    int ret = cdrom_feature_get(cdi, 0x24, buf, 16);
    if (ret)
        return ret;
    if (cdrom_feature_code(buf) != 0x24)
        return 1;
    ret = cdrom_feature_get(cdi, 0x20, buf, 24);
    if (ret)
        return ret;
    if (buf[8 + 2] & 1) {
        cd_dbg("can open for random write");
        return 0;
    }
    return 1;
}

// Returns 0 when the disc may be written. It first brings the drive's mask up to date for this
// disc, then lets the first matching kind of medium decide. cdrom_profile_read() must have run
// before, because the last rule uses the profile.
static int cdrom_check_writable(cdrom_drive *cdi) {
    bool mrw_r, mrw_w;
    cdrom_mrw_probe(cdi, &mrw_r, &mrw_w);
    bool random_w = cdrom_can(cdi, CAN_MO_DRIVE);
    if (!random_w) {
        u8 buf[24];
        random_w = !cdrom_feature_get(cdi, 0x20, buf, 24) && cdrom_feature_code(buf) == 0x20;
    }
    struct {
        bool found;
        int bit;
    } found[] = { { mrw_r, CAN_MRW }, { mrw_w, CAN_MRW_W }, { random_w, CAN_RAM } };
    // A set bit in the mask hides an ability. Both directions are handled, so a result left by an
    // earlier disc doesn't survive.
    for (auto &f : found) {
        if (f.found)
            cdi->mask &= ~f.bit;
        else
            cdi->mask |= f.bit;
    }
    if (cdrom_can(cdi, CAN_MRW_W))
        return cdrom_mrw_prepare_write(cdi);
    if (cdrom_can(cdi, CAN_DVD_RAM)) {
        u8 di[CDROM_DISC_INFO_MAX];
        // Without readable disc information a DVD-RAM is taken as writable; otherwise the erasable
        // flag decides.
        if (cdrom_disc_info(cdi, di) < 3)
            return 0;
        return (di[2] & 0x10) ? 0 : 1;
    }
    if (cdrom_can(cdi, CAN_RAM) &&
        !cdrom_can(cdi, CAN_CD_R | CAN_CD_RW | CAN_DVD | CAN_DVD_R | CAN_MRW | CAN_MO_DRIVE))
        return cdrom_random_writable_check(cdi);
    if (cdrom_can(cdi, CAN_MO_DRIVE))
        return cdrom_mo_write_protected(cdi);
    return (cdi->mmc_profile == 0x12 || cdi->mmc_profile == 0x1A) ? 0 : 1;
}

static void cdrom_profile_read(cdrom_drive *cdi) {
    u8 buf[32];
    cdrom_packet cgc;
    init_cdrom_command(&cgc, buf, sizeof(buf), CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_GET_CONFIGURATION;
    cgc.cmd[8] = sizeof(buf);
    cgc.quiet = 1;
    // A failed command stores 0xFFFF, which matches none of the profiles tested here, so an old
    // disc's value can't linger.
    cdi->mmc_profile = cdrom_send(cdi, &cgc) ? 0xFFFF : get_unaligned_be16(buf + 6);
}

// Open and release.

static void cdrom_door_unlock_kept(cdrom_drive *cdi) {
    if (cdrom_can(cdi, CAN_LOCK) && (cdi->options & CDO_KEEP_LOCKED)) {
        cdi->ops->lock_door(cdi, 0);
        cd_dbg("door unlocked.");
    }
}

// The checks for an ordinary open: a closed tray, a disc, and a data track if the options ask for
// one. Only then are the driver's open called and the door locked. A drive without drive_status
// goes straight to the track census.
static int cdrom_open_for_data(cdrom_drive *cdi) {
    cdrom_drive_ops *ops = cdi->ops;
    cd_dbg("entering open_for_data");
    if (ops->drive_status) {
        int st = ops->drive_status(cdi, CDSL_CURRENT);
        cd_dbg("drive_status=%d", st);
        if (st == CDS_TRAY_OPEN) {
            cd_dbg("the tray is open...");
            if (!cdrom_can(cdi, CAN_CLOSE_TRAY) || !(cdi->options & CDO_CLOSE_ON_OPEN)) {
                cd_dbg("bummer. this drive can't close the tray.");
                return -ENOMEDIUM;
            }
            cd_dbg("trying to close the tray.");
            if (ops->tray_move(cdi, 0)) {
                cd_dbg("bummer. tried to close the tray but failed.");
                return -ENOMEDIUM;
            }
            // Asked again because closing the tray says nothing about a disc being in it.
            st = ops->drive_status(cdi, CDSL_CURRENT);
            if (st == CDS_NO_DISC || st == CDS_TRAY_OPEN) {
                cd_dbg("bummer. the tray is still not closed.");
                cd_dbg("tray might not contain a medium.");
                return -ENOMEDIUM;
            }
            cd_dbg("the tray is now closed.");
        }
        if (st != CDS_DISC_OK)
            return -ENOMEDIUM;
    }
    cdrom_tracks t;
    cdrom_track_census(cdi, &t);
    if (t.error == CDS_NO_DISC) {
        cd_dbg("bummer. no disc.");
        return -ENOMEDIUM;
    }
    // No data track is an error only with CDO_CHECK_TYPE set; otherwise an audio disc, for
    // example, can be opened.
    if (!t.data) {
        if (cdi->options & CDO_CHECK_TYPE) {
            cd_dbg("bummer. wrong media type.");
            printk(KERN_INFO "cdrom: pid %d must open device O_NONBLOCK!\n", current->pid);
            return -EMEDIUMTYPE;
        }
        cd_dbg("wrong media type, but CDO_CHECK_TYPE not set.");
    }
    cd_dbg("all seems well, opening the device.");
    int ret = ops->open(cdi, 0);
    cd_dbg("opening the device gave me %d.", ret);
    if (ret) {
        cd_dbg("open device failed.");
        cdrom_door_unlock_kept(cdi);
        return ret;
    }
    if (cdrom_can(cdi, CAN_LOCK) && (cdi->options & CDO_KEEP_LOCKED)) {
        ops->lock_door(cdi, 1);
        cd_dbg("door locked.");
    }
    cd_dbg("device opened successfully.");
    return 0;
}

extern "C" int cdrom_open(cdrom_drive *cdi, block_device *bdev, unsigned mode) {
    cd_dbg("entering cdrom_open");
    // Counted before the open and taken back on failure, so a failed open leaves the count as it
    // was.
    cdi->use_count++;
    int ret;
    // A non-blocking open skips the tray, disc and write checks, so a drive can be controlled
    // while it is empty.
    if ((mode & CDROM_MODE_NDELAY) && (cdi->options & CDO_HONOUR_NONBLOCK)) {
        ret = cdi->ops->open(cdi, 1);
    } else {
        ret = cdrom_open_for_data(cdi);
        if (!ret) {
            cdrom_profile_read(cdi);
            if (mode & CDROM_MODE_WRITE) {
                // Both must hold: the disc passed its check, and the drive still has CAN_RAM after
                // the mask was updated. On refusal the door is unlocked and the driver's open
                // undone, because cdrom_open_for_data() had already finished both.
                if (cdrom_check_writable(cdi) || !cdrom_can(cdi, CAN_RAM)) {
                    cdrom_door_unlock_kept(cdi);
                    cdi->ops->release(cdi);
                    ret = -EROFS;
                } else {
                    cdi->media_written = 0;
                }
            }
        }
    }
    if (ret) {
        cd_dbg("open failed.");
        cdi->use_count--;
        return ret;
    }
    cd_dbg("Use count for \"/dev/%s\" now %d", cdi->name, cdi->use_count);
    if (bdev)
        check_disk_change(bdev);
    return 0;
}
EXPORT_KSYM(cdrom_open);

// Flushes the cache and closes the track and session of a DVD+RW that was written to. Results are
// ignored, since a release has nobody to report them to, and the written flag is cleared either
// way.
static void cdrom_dvd_rw_finalise(cdrom_drive *cdi) {
    if (cdi->mmc_profile != 0x1A) {
        cd_dbg("%s: No DVD+RW", cdi->name);
        return;
    }
    if (!cdi->media_written) {
        cd_dbg("%s: DVD+RW media clean", cdi->name);
        return;
    }
    printk(KERN_INFO "cdrom: %s: dirty DVD+RW media, \"finalizing\"\n", cdi->name);
    cdrom_packet cgc;
    init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
    cgc.cmd[0] = GPCMD_SYNCHRONIZE_CACHE;
    cgc.timeout = 30 * HZ;
    cdrom_send(cdi, &cgc);
    static const u8 closes[] = { 0, 2 }; // the track, then the session
    for (u8 session : closes) {
        init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
        cgc.cmd[0] = GPCMD_CLOSE_TRACK;
        cgc.cmd[2] = session;
        // Closing can take very long, so each step is allowed 3000 seconds.
        cgc.timeout = 3000 * HZ;
        cgc.quiet = 1;
        cdrom_send(cdi, &cgc);
    }
    cdi->media_written = 0;
}

extern "C" void cdrom_release(cdrom_drive *cdi, unsigned mode) {
    cd_dbg("entering cdrom_release");
    if (cdi->use_count > 0)
        cdi->use_count--;
    if (cdi->use_count == 0) {
        cd_dbg("Use count for \"/dev/%s\" now zero", cdi->name);
        // Must come before the door is unlocked and the driver's release, as it needs the disc in
        // place and the device open.
        cdrom_dvd_rw_finalise(cdi);
        if ((cdi->ops->capability & CAN_LOCK) && !cdrom_door_held) {
            cd_dbg("Unlocking door!");
            cdi->ops->lock_door(cdi, 0);
        }
    }
    cdi->ops->release(cdi);
    bool for_data = !(mode & CDROM_MODE_NDELAY) || !(cdi->options & CDO_HONOUR_NONBLOCK);
    // The tray opens on the last close of a data open only, so a non-blocking user who just
    // controls the drive doesn't have the disc ejected.
    if (cdi->use_count == 0 && for_data && (cdi->options & CDO_EJECT_ON_RELEASE) &&
        cdrom_can(cdi, CAN_OPEN_TRAY))
        cdi->ops->tray_move(cdi, 1);
}
EXPORT_KSYM(cdrom_release);

// Settings and the info file.

#define CDROM_INFO_SIZE 1000

static char cdrom_info_text[CDROM_INFO_SIZE];
// What the sysctl files read and write. Keeping these apart from the live settings lets
// cdrom_setting_write() reduce a value to 0 or 1 before anything uses it.
static int sysctl_autoclose, sysctl_autoeject, sysctl_debug, sysctl_lock, sysctl_check_media;

// Adds one piece; false once it no longer fits.
static bool info_add(int *pos, const char *fmt, ...) __printf(2, 3);
static bool info_add(int *pos, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(cdrom_info_text + *pos, CDROM_INFO_SIZE - *pos, fmt, args);
    va_end(args);
    // vsnprintf() returns the full length even when it cuts the text. With 10 bytes left a
    // 10-character piece is refused, because the terminator needs one too. Ending the string at
    // the old position drops the partial piece.
    if (n >= CDROM_INFO_SIZE - *pos) {
        cdrom_info_text[*pos] = '\0';
        return false;
    }
    *pos += n;
    return true;
}

enum info_kind { INFO_NAME, INFO_SPEED, INFO_SLOTS, INFO_CAN };

// One row per entry and one column per drive. The bit is used by INFO_CAN rows alone, and each
// label begins with the newline that ends the row before it.
static const struct {
    const char *label;
    info_kind kind;
    int bit;
} cdrom_info_rows[] = {
    { "\ndrive name:\t", INFO_NAME, 0 },
    { "\ndrive speed:\t", INFO_SPEED, 0 },
    { "\ndrive # of slots:", INFO_SLOTS, 0 },
    { "\nCan close tray:\t", INFO_CAN, CAN_CLOSE_TRAY },
    { "\nCan open tray:\t", INFO_CAN, CAN_OPEN_TRAY },
    { "\nCan lock tray:\t", INFO_CAN, CAN_LOCK },
    { "\nCan change speed:", INFO_CAN, CAN_SELECT_SPEED },
    { "\nCan select disk:", INFO_CAN, CAN_SELECT_DISC },
    { "\nCan read multisession:", INFO_CAN, CAN_MULTI_SESSION },
    { "\nCan read MCN:\t", INFO_CAN, CAN_MCN },
    { "\nReports media changed:", INFO_CAN, CAN_MEDIA_CHANGED },
    { "\nCan play audio:\t", INFO_CAN, CAN_PLAY_AUDIO },
    { "\nCan write CD-R:\t", INFO_CAN, CAN_CD_R },
    { "\nCan write CD-RW:", INFO_CAN, CAN_CD_RW },
    { "\nCan read DVD:\t", INFO_CAN, CAN_DVD },
    { "\nCan write DVD-R:", INFO_CAN, CAN_DVD_R },
    { "\nCan write DVD-RAM:", INFO_CAN, CAN_DVD_RAM },
    { "\nCan read MRW:\t", INFO_CAN, CAN_MRW },
    { "\nCan write MRW:\t", INFO_CAN, CAN_MRW_W },
    { "\nCan write RAM:\t", INFO_CAN, CAN_RAM },
};

// Rebuilds the text from the start, with the list locked throughout so that each row has the same
// drives in the same order. If the space runs out, the text ends after the last piece that fitted.
static void cdrom_info_fill(void) {
    int pos = 0;
    mutex_guard g(&cdrom_list_mutex);
    if (!info_add(&pos, "CD-ROM information, Id: cdrom 3.20 2003/12/17\n"))
        goto full;
    for (const auto &row : cdrom_info_rows) {
        if (!info_add(&pos, "%s", row.label))
            goto full;
        cdrom_drive *cdi;
        list_for_each_entry(cdi, &cdrom_drives, list) {
            bool ok;
            switch (row.kind) {
            case INFO_NAME:
                ok = info_add(&pos, "\t%s", cdi->name);
                break;
            case INFO_SPEED:
                ok = info_add(&pos, "\t%d", cdi->speed);
                break;
            case INFO_SLOTS:
                ok = info_add(&pos, "\t%d", cdi->capacity);
                break;
            default:
                ok = info_add(&pos, "\t%d", cdrom_can(cdi, row.bit) ? 1 : 0);
                break;
            }
            if (!ok)
                goto full;
        }
    }
    if (info_add(&pos, "\n\n"))
        return;
full:
    printk(KERN_INFO "cdrom: info buffer too small\n");
}

static int cdrom_info_show(sysctl_table *table, int write, void *buffer, size_t *lenp,
                           loff_t *ppos) {
    // A read that starts past the beginning returns nothing, which marks the end of the file.
    // Rebuilding at offset 0 gives each new reader current values.
    if (!*lenp || *ppos) {
        *lenp = 0;
        return 0;
    }
    if (!write)
        cdrom_info_fill();
    return proc_dostring(table, write, buffer, lenp, ppos);
}

// Every drive's options follow the settings.
static void cdrom_options_update(void) {
    mutex_guard g(&cdrom_list_mutex);
    cdrom_drive *cdi;
    list_for_each_entry(cdi, &cdrom_drives, list) {
        struct {
            bool on;
            u32 option;
        } rules[] = {
            { autoclose && cdrom_can(cdi, CAN_CLOSE_TRAY), CDO_CLOSE_ON_OPEN },
            { autoeject && cdrom_can(cdi, CAN_OPEN_TRAY), CDO_EJECT_ON_RELEASE },
            { lockdoor && cdrom_can(cdi, CAN_LOCK), CDO_KEEP_LOCKED },
            { check_media_type != 0, CDO_CHECK_TYPE },
        };
        for (auto &r : rules) {
            if (r.on)
                cdi->options |= r.option;
            else
                cdi->options &= ~r.option;
        }
    }
}

static int cdrom_setting_write(sysctl_table *table, int write, void *buffer, size_t *lenp,
                               loff_t *ppos) {
    // Reads and failed writes stop after this call, so the live settings change only once a number
    // has been stored.
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;
    struct {
        int *sysctl;
        int *setting;
    } pairs[] = {
        { &sysctl_autoclose, &autoclose }, { &sysctl_autoeject, &autoeject },
        { &sysctl_debug, &cdrom_debug },   { &sysctl_lock, &lockdoor },
        { &sysctl_check_media, &check_media_type },
    };
    // Any non-zero value becomes 1: writing 5 to autoclose stores 1, which register_cdrom() needs
    // because it compares with 1. All pairs are copied, as the handler is shared and doesn't look
    // at which file was written.
    for (auto &p : pairs) {
        *p.sysctl = *p.sysctl != 0;
        *p.setting = *p.sysctl;
    }
    cdrom_options_update();
    return 0;
}

// Each setting file gets the shared handler, so a write reaches the drives without code of its
// own.
#define CDROM_SETTING(id, nm, var)                                                     \
    { .binary_id = id, .name = nm, .data = &var, .max_length = sizeof(int), .mode = 0644, \
      .text_handler = cdrom_setting_write }

static sysctl_table cdrom_table[] = {
    { .binary_id = 1, .name = "info", .data = cdrom_info_text, .max_length = CDROM_INFO_SIZE,
      .mode = 0444, .text_handler = cdrom_info_show },
    CDROM_SETTING(2, "autoclose", sysctl_autoclose),
    CDROM_SETTING(3, "autoeject", sysctl_autoeject),
    CDROM_SETTING(4, "debug", sysctl_debug),
    CDROM_SETTING(5, "lock", sysctl_lock),
    CDROM_SETTING(6, "check_media", sysctl_check_media),
    {},
};

// The nested tables build the path dev/cdrom, and the empty entry at the end of each one marks
// where it stops.
static sysctl_table cdrom_dev_table[] = {
    { .binary_id = 1, .name = "cdrom", .mode = 0555, .child = cdrom_table },
    {},
};

static sysctl_table cdrom_root_table[] = {
    { .binary_id = 7, .name = "dev", .mode = 0555, .child = cdrom_dev_table },
    {},
};

static sysctl_table_header *cdrom_sysctl_header;

extern "C" int cdrom_settings_register(void) {
    // Called both at start-up and by the first register_cdrom(), in whichever order they come, so
    // a second call must do nothing.
    if (cdrom_sysctl_header)
        return 0;
    cdrom_sysctl_header = register_sysctl_table(cdrom_root_table);
    // The files start out showing the module parameters. Without this, a write to one file would
    // also copy the others' zeros into the live settings.
    sysctl_autoclose = autoclose;
    sysctl_autoeject = autoeject;
    sysctl_debug = cdrom_debug;
    sysctl_lock = lockdoor;
    sysctl_check_media = check_media_type;
    return cdrom_sysctl_header ? 0 : -ENOMEM;
}

static int __init cdrom_start(void) {
    // The result is ignored: drives work without the settings files.
    cdrom_settings_register();
    return 0;
}
device_initcall(cdrom_start);
