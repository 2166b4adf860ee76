// The CD-ROM ioctls: tray, door, changer, option and status commands of
// every drive, the MMC packets built for drives that take them (sector and
// audio reads, play, volumes, position, DVD structures, writable
// addresses), and the audio commands through the driver's audio hook.
#include <asm/uaccess.h>
#include <xumel/blkdev.h>
#include <xumel/buffer_head.h>
#include <xumel/byteorder.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/genhd.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "cdrom_internal.h"

static_assert(sizeof(cdrom_session_info) == 8);
static_assert(sizeof(cdrom_catalog) == 14);
static_assert(sizeof(cdrom_toc_track) == 12);
static_assert(sizeof(cdrom_play_position) == 16);
static_assert(sizeof(cdrom_msf_range) == 6);
static_assert(sizeof(cdrom_block_range) == 8);
static_assert(sizeof(cdrom_audio_frames_request) == 16);
static_assert(sizeof(dvd_layer_entry) == 20);
static_assert(sizeof(dvd_info_request) == 2056);

enum : u8 {
    GPCMD_READ_10 = 0x28,
    GPCMD_READ_CD = 0xBE,
    GPCMD_MODE_SELECT_6 = 0x15,
    GPCMD_READ_SUBCHANNEL = 0x42,
    GPCMD_PLAY_AUDIO_MSF = 0x47,
    GPCMD_PLAY_AUDIO_10 = 0x45,
    GPCMD_START_STOP_UNIT = 0x1B,
    GPCMD_PAUSE_RESUME = 0x4B,
    GPCMD_READ_DVD_STRUCTURE = 0xAD,
};

#define CD_FRAMESIZE_RAW 2352
#define CD_FRAMES 75

static int user_read(void *to, unsigned long arg, unsigned long n) {
    return copy_from_user(to, (const void *)arg, n) ? -EFAULT : 0;
}
static int user_write(unsigned long arg, const void *from, unsigned long n) {
    return copy_to_user((void *)arg, from, n) ? -EFAULT : 0;
}

static int msf_to_lba(u8 m, u8 s, u8 f) { return (((int)m * 60) + s) * CD_FRAMES + f - 150; }

// Reads a record whose address format is the byte at fmt: the format
// asked for, or the error.
static int cdrom_format_record_read(void *rec, unsigned long arg, unsigned long n,
                                    const u8 *fmt) {
    if (user_read(rec, arg, n))
        return -EFAULT;
    if (*fmt != CDROM_MSF && *fmt != CDROM_LBA)
        return -EINVAL;
    return *fmt;
}

// Table 1: the commands of every drive.

static int cdrom_slot_status(cdrom_drive *cdi, int slot) {
    cd_dbg("entering cdrom_slot_status()");
    if (cdi->changer_slot)
        return CDS_NO_INFO;
    u8 *buf = (u8 *)kmalloc(CDROM_MECH_SIZE(cdi->capacity), GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int ret = cdrom_mechanism_status(cdi, buf);
    if (!ret)
        ret = (buf[8 + 4 * slot] & 0x80) ? CDS_DISC_OK : CDS_NO_DISC;
    kfree(buf);
    return ret;
}

static int cdrom_select_disc(cdrom_drive *cdi, int slot) {
    cd_dbg("entering cdrom_select_disc()");
    if (cdi->ops->media_changed)
        cdi->ops->media_changed(cdi, slot);
    if (slot == CDSL_NONE) {
        cdi->mc_flags = 0x3;
        return cdrom_changer_load(cdi, -1);
    }
    u8 *buf = (u8 *)kmalloc(CDROM_MECH_SIZE(cdi->capacity), GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int ret = cdrom_mechanism_status(cdi, buf);
    int cur = buf[0] & 0x1f;
    kfree(buf);
    if (ret)
        return ret;
    if (slot == CDSL_CURRENT)
        slot = cur;
    if (cdi->use_count > 1 || cdrom_door_held)
        return slot == cur ? cur : -EBUSY;
    cdi->mc_flags = 0x3;
    ret = cdrom_changer_load(cdi, slot);
    return ret ? ret : slot;
}

static int cdrom_disc_status(cdrom_drive *cdi) {
    cd_dbg("entering CDROM_DISC_STATUS");
    cdrom_tracks t;
    cdrom_track_census(cdi, &t);
    if (t.error)
        return t.error;
    if (t.audio > 0)
        return (!t.data && !t.cdi && !t.xa) ? CDS_AUDIO : CDS_MIXED;
    if (t.cdi > 0)
        return CDS_XA_2_2;
    if (t.xa > 0)
        return CDS_XA_2_1;
    if (t.data > 0)
        return CDS_DATA_1;
    printk(KERN_INFO "cdrom: This disc doesn't have any tracks I recognize!\n");
    return CDS_NO_INFO;
}

static int cdrom_set_options(cdrom_drive *cdi, unsigned long arg) {
    cd_dbg("entering CDROM_SET_OPTIONS");
    switch (arg) {
    case 0:
        return cdi->options;
    case CDO_HONOUR_NONBLOCK:
    case CDO_CHECK_TYPE:
        break;
    case CDO_KEEP_LOCKED:
        if (!cdrom_can(cdi, CAN_LOCK))
            return -ENOSYS;
        break;
    default:
        if (!cdrom_can(cdi, (int)arg))
            return -ENOSYS;
    }
    cdi->options |= (u32)arg;
    return cdi->options;
}

static int cdrom_multisession(cdrom_drive *cdi, unsigned long arg) {
    cd_dbg("entering CDROMMULTISESSION");
    if (!(cdi->ops->capability & CAN_MULTI_SESSION))
        return -ENOSYS;
    cdrom_session_info ms;
    int wanted = cdrom_format_record_read(&ms, arg, sizeof(ms), &ms.addr_format);
    if (wanted < 0)
        return wanted;
    ms.addr_format = CDROM_LBA;
    int ret = cdi->ops->last_session(cdi, &ms);
    if (ret)
        return ret;
    cdrom_addr_convert(&ms.addr, &ms.addr_format, wanted);
    if (user_write(arg, &ms, sizeof(ms)))
        return -EFAULT;
    cd_dbg("CDROMMULTISESSION successful");
    return 0;
}

// A slot argument within the changer: compared unsigned, so that a
// negative one is outside too.
static bool cdrom_slot_valid(const cdrom_drive *cdi, unsigned long slot) {
    return slot < (unsigned long)(unsigned)cdi->capacity;
}

static int cdrom_media_changed_ioctl(cdrom_drive *cdi, unsigned long arg) {
    cd_dbg("entering CDROM_MEDIA_CHANGED");
    if (!cdrom_can(cdi, CAN_MEDIA_CHANGED))
        return -ENOSYS;
    if (!cdrom_can(cdi, CAN_SELECT_DISC) || arg == CDSL_CURRENT)
        return cdrom_queue_media_changed(cdi, 1);
    if (!cdrom_slot_valid(cdi, arg))
        return -EINVAL;
    u8 *buf = (u8 *)kmalloc(CDROM_MECH_SIZE(cdi->capacity), GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int ret = cdrom_mechanism_status(cdi, buf);
    if (!ret)
        ret = buf[8 + 4 * arg] & 1;
    kfree(buf);
    return ret;
}

static int cdrom_uniform_ioctl(cdrom_drive *cdi, block_device *bdev, unsigned cmd,
                               unsigned long arg) {
    cdrom_drive_ops *ops = cdi->ops;
    int ret;
    switch (cmd) {
    case CDROMEJECT:
        cd_dbg("entering CDROMEJECT");
        if (!cdrom_can(cdi, CAN_OPEN_TRAY))
            return -ENOSYS;
        if (cdi->use_count != 1 || cdrom_door_held)
            return -EBUSY;
        if (cdrom_can(cdi, CAN_LOCK) && (ret = ops->lock_door(cdi, 0)))
            return ret;
        return ops->tray_move(cdi, 1);
    case CDROMCLOSETRAY:
        cd_dbg("entering CDROMCLOSETRAY");
        if (!cdrom_can(cdi, CAN_CLOSE_TRAY))
            return -ENOSYS;
        return ops->tray_move(cdi, 0);
    case CDROMEJECT_SW:
        cd_dbg("entering CDROMEJECT_SW");
        if (!cdrom_can(cdi, CAN_OPEN_TRAY))
            return -ENOSYS;
        if (cdrom_door_held)
            return -EBUSY;
        cdi->options &= ~(CDO_CLOSE_ON_OPEN | CDO_EJECT_ON_RELEASE);
        if (arg)
            cdi->options |= CDO_CLOSE_ON_OPEN | CDO_EJECT_ON_RELEASE;
        return 0;
    case CDROMMULTISESSION:
        return cdrom_multisession(cdi, arg);
    case CDROM_MEDIA_CHANGED:
        return cdrom_media_changed_ioctl(cdi, arg);
    case CDROM_SET_OPTIONS:
        return cdrom_set_options(cdi, arg);
    case CDROM_CLEAR_OPTIONS:
        cd_dbg("entering CDROM_CLEAR_OPTIONS");
        cdi->options &= ~(u32)arg;
        return cdi->options;
    case CDROM_SELECT_SPEED:
        cd_dbg("entering CDROM_SELECT_SPEED");
        if (!cdrom_can(cdi, CAN_SELECT_SPEED))
            return -ENOSYS;
        return ops->select_speed(cdi, (int)arg);
    case CDROM_SELECT_DISC:
        cd_dbg("entering CDROM_SELECT_DISC");
        if (!cdrom_can(cdi, CAN_SELECT_DISC))
            return -ENOSYS;
        if (arg != CDSL_CURRENT && arg != CDSL_NONE && !cdrom_slot_valid(cdi, arg))
            return -EINVAL;
        if (ops->select_disc)
            return ops->select_disc(cdi, (int)arg);
        cd_dbg("Using generic cdrom_select_disc()");
        return cdrom_select_disc(cdi, (int)arg);
    case CDROM_RESET:
        cd_dbg("entering CDROM_RESET");
        if (!capable(PRIV_ADMIN))
            return -EACCES;
        if (!cdrom_can(cdi, CAN_RESET))
            return -ENOSYS;
        if (bdev)
            invalidate_bdev(bdev);
        return ops->reset(cdi);
    case CDROM_DOOR_LOCK:
        cd_dbg("%socking door.", arg ? "L" : "Unl");
        if (!cdrom_can(cdi, CAN_LOCK))
            return -EOPNOTSUPP;
        cdrom_door_held = arg != 0;
        if (cdi->use_count != 1 && !arg && !capable(PRIV_ADMIN))
            return -EBUSY;
        return ops->lock_door(cdi, arg != 0);
    case CDROM_DEBUG_SWITCH:
        cd_dbg("%sabling debug.", arg ? "En" : "Dis");
        if (!capable(PRIV_ADMIN))
            return -EACCES;
        cdrom_debug = arg != 0;
        return cdrom_debug;
    case CDROM_GET_CAPABILITY:
        cd_dbg("entering CDROM_GET_CAPABILITY");
        return ops->capability & ~cdi->mask;
    case CDROM_GET_MCN: {
        cd_dbg("entering CDROM_GET_MCN");
        if (!(ops->capability & CAN_MCN))
            return -ENOSYS;
        cdrom_catalog mcn;
        memset(&mcn, 0, sizeof(mcn));
        if ((ret = ops->catalog_number(cdi, &mcn)))
            return ret;
        if (user_write(arg, &mcn, sizeof(mcn)))
            return -EFAULT;
        cd_dbg("CDROM_GET_MCN successful");
        return 0;
    }
    case CDROM_DRIVE_STATUS:
        cd_dbg("entering CDROM_DRIVE_STATUS");
        if (!(ops->capability & CAN_DRIVE_STATUS))
            return -ENOSYS;
        if (!cdrom_can(cdi, CAN_SELECT_DISC) || arg == CDSL_CURRENT || arg == CDSL_NONE)
            return ops->drive_status(cdi, CDSL_CURRENT);
        if (!cdrom_slot_valid(cdi, arg))
            return -EINVAL;
        return cdrom_slot_status(cdi, (int)arg);
    case CDROM_DISC_STATUS:
        return cdrom_disc_status(cdi);
    case CDROM_CHANGER_NSLOTS:
        cd_dbg("entering CDROM_CHANGER_NSLOTS");
        return cdi->capacity;
    }
    return -ENOTTY;
}

// Table 2: packet commands.

// MODE SELECT(6) of one block descriptor with this block length.
static int cdrom_set_block_length(cdrom_drive *cdi, int size) {
    u8 buf[12];
    cdrom_packet cgc;
    init_cdrom_command(&cgc, buf, sizeof(buf), CGC_DATA_WRITE);
    buf[3] = 8;
    buf[9] = (u8)(size >> 16);
    buf[10] = (u8)(size >> 8);
    buf[11] = (u8)size;
    cgc.cmd[0] = GPCMD_MODE_SELECT_6;
    cgc.cmd[1] = 0x10;
    cgc.cmd[4] = 12;
    return cdrom_send(cdi, &cgc);
}

static void cdrom_read_cd_build(cdrom_packet *cgc, int lba, int blocksize, int nblocks, int type) {
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    cgc->cmd[0] = GPCMD_READ_CD;
    cgc->cmd[1] = (u8)(type << 2);
    put_unaligned_be32((u32)lba, cgc->cmd + 2);
    cgc->cmd[6] = (u8)(nblocks >> 16);
    cgc->cmd[7] = (u8)(nblocks >> 8);
    cgc->cmd[8] = (u8)nblocks;
    cgc->buflen = blocksize * nblocks;
    switch (blocksize) {
    case 2336:
        cgc->cmd[9] = 0x58;
        break;
    case 2340:
        cgc->cmd[9] = 0x78;
        break;
    case 2352:
        cgc->cmd[9] = 0xF8;
        break;
    default:
        cgc->cmd[9] = 0x10;
        break;
    }
    cgc->data_direction = CGC_DATA_READ;
}

static int cdrom_read_10(cdrom_drive *cdi, cdrom_packet *cgc, int lba, int blocksize) {
    memset(cgc->cmd, 0, sizeof(cgc->cmd));
    cgc->cmd[0] = GPCMD_READ_10;
    put_unaligned_be32((u32)lba, cgc->cmd + 2);
    cgc->cmd[8] = 1;
    cgc->buflen = blocksize;
    cgc->data_direction = CGC_DATA_READ;
    return cdrom_send(cdi, cgc);
}

static int cdrom_mmc_read_sector(cdrom_drive *cdi, unsigned long arg, int blocksize, int type) {
    cdrom_msf_range msf;
    if (user_read(&msf, arg, sizeof(msf)))
        return -EFAULT;
    int lba = msf_to_lba(msf.start_minute, msf.start_second, msf.start_frame);
    if (lba < 0)
        return -EINVAL;
    u8 *buf = (u8 *)kmalloc(blocksize, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    u8 sense[CDROM_SENSE_SIZE];
    cdrom_packet cgc;
    init_cdrom_command(&cgc, buf, blocksize, CGC_DATA_READ);
    memset(sense, 0, sizeof(sense));
    cgc.sense = sense;
    cdrom_read_cd_build(&cgc, lba, blocksize, 1, type);
    int ret = cdrom_send(cdi, &cgc);
    if (ret && (sense[2] & 0xf) == 5 && sense[12] == 0x20 && sense[13] == 0) {
        // READ CD unsupported: READ(10) at this block length, then the
        // data length again.
        ret = cdrom_set_block_length(cdi, blocksize);
        if (!ret) {
            init_cdrom_command(&cgc, buf, blocksize, CGC_DATA_READ);
            ret = cdrom_read_10(cdi, &cgc, lba, blocksize);
            int restore = cdrom_set_block_length(cdi, 2048);
            if (!ret)
                ret = restore;
        }
    }
    if (!ret && user_write(arg, buf, blocksize))
        ret = -EFAULT;
    kfree(buf);
    return ret;
}

static int cdrom_read_audio_buffered(cdrom_drive *cdi, u8 *ubuf, int lba, int nframes) {
    cdi->last_sense = 0;
    int nr = nframes;
    u8 *buf = nullptr;
    for (; nr; nr >>= 1)
        if ((buf = (u8 *)kmalloc(CD_FRAMESIZE_RAW * nr, GFP_KERNEL)))
            break;
    if (!nr)
        return -ENOMEM;
    cdrom_packet cgc;
    init_cdrom_command(&cgc, buf, CD_FRAMESIZE_RAW * nr, CGC_DATA_READ);
    int ret = 0;
    while (nframes > 0) {
        if (nr > nframes)
            nr = nframes;
        cdrom_read_cd_build(&cgc, lba, CD_FRAMESIZE_RAW, nr, 1);
        if ((ret = cdrom_send(cdi, &cgc)))
            break;
        if (copy_to_user(ubuf, buf, CD_FRAMESIZE_RAW * nr)) {
            ret = -EFAULT;
            break;
        }
        ubuf += CD_FRAMESIZE_RAW * nr;
        nframes -= nr;
        lba += nr;
    }
    kfree(buf);
    return ret;
}

// Block-PC requests on the disk's queue, straight into the user buffer.
static int cdrom_read_audio_requests(cdrom_drive *cdi, u8 *ubuf, int lba, int nframes) {
    blkdev_queue *q = cdi->disk ? cdi->disk->queue : nullptr;
    if (!q)
        return -ENXIO;
    cdi->last_sense = 0;
    int ret = 0;
    while (nframes) {
        int nr = cdi->cdda_method == 1 ? 1 : nframes;
        int max = (int)(q->limits.max_sectors * 512 / CD_FRAMESIZE_RAW);
        if (nr > max)
            nr = max > 0 ? max : 1;
        unsigned len = nr * CD_FRAMESIZE_RAW;
        request *rq = blk_get_request(q, 0, GFP_KERNEL);
        if (!rq) {
            ret = -ENOMEM;
            break;
        }
        if ((ret = blk_rq_map_user(q, rq, nullptr, ubuf, len, GFP_KERNEL))) {
            blk_put_request(rq);
            break;
        }
        u8 sense[CDROM_SENSE_SIZE];
        memset(sense, 0, sizeof(sense));
        memset(rq->cmd, 0, BLK_MAX_CDB);
        rq->cmd[0] = GPCMD_READ_CD;
        rq->cmd[1] = 1 << 2;
        put_unaligned_be32((u32)lba, rq->cmd + 2);
        rq->cmd[6] = (u8)(nr >> 16);
        rq->cmd[7] = (u8)(nr >> 8);
        rq->cmd[8] = (u8)nr;
        rq->cmd[9] = 0xF8;
        rq->cmd_len = 12;
        rq->cmd_type = RQT_PACKET;
        rq->timeout = 60 * HZ;
        rq->sense = sense;
        rq->sense_len = 0;
        bio *first = rq->bio;
        if (blk_execute_rq(q, cdi->disk, rq, 0)) {
            ret = -EIO;
            cdi->last_sense = sense[2] & 0xf;
        }
        if (blk_rq_unmap_user(first))
            ret = -EFAULT;
        rq->sense = nullptr;
        blk_put_request(rq);
        if (ret)
            break;
        nframes -= nr;
        lba += nr;
        ubuf += len;
    }
    return ret;
}

static int cdrom_mmc_read_audio(cdrom_drive *cdi, unsigned long arg) {
    cdrom_audio_frames_request ra;
    if (user_read(&ra, arg, sizeof(ra)))
        return -EFAULT;
    int lba;
    if (ra.addr_format == CDROM_MSF)
        lba = msf_to_lba(ra.addr.msf.minute, ra.addr.msf.second, ra.addr.msf.frame);
    else if (ra.addr_format == CDROM_LBA)
        lba = ra.addr.lba;
    else
        return -EINVAL;
    if (lba < 0 || ra.frames <= 0 || ra.frames > CD_FRAMES)
        return -EINVAL;
    for (;;) {
        if (cdi->cdda_method == 0)
            return cdrom_read_audio_buffered(cdi, ra.buf, lba, ra.frames);
        int ret = cdrom_read_audio_requests(cdi, ra.buf, lba, ra.frames);
        if (ret == -EIO && cdi->cdda_method == 2 && ra.frames > 1) {
            printk("cdrom: dropping to single frame dma\n");
            cdi->cdda_method = 1;
            continue;
        }
        if (cdi->last_sense != 0x04 && cdi->last_sense != 0x0B)
            return ret;
        printk("cdrom: dropping to old style cdda (sense=%x)\n", cdi->last_sense);
        cdi->cdda_method = 0;
    }
}

static int cdrom_mmc_position(cdrom_drive *cdi, unsigned long arg) {
    cdrom_play_position pos;
    int wanted = cdrom_format_record_read(&pos, arg, sizeof(pos), &pos.format);
    if (wanted < 0)
        return wanted;
    u8 buf[16];
    cdrom_packet cgc;
    init_cdrom_command(&cgc, buf, sizeof(buf), CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_READ_SUBCHANNEL;
    cgc.cmd[1] = 2;
    cgc.cmd[2] = 0x40;
    cgc.cmd[3] = 1;
    cgc.cmd[8] = 16;
    int ret = cdrom_send(cdi, &cgc);
    if (ret)
        return ret;
    pos.format = CDROM_MSF;
    pos.audio_status = buf[1];
    pos.kind_ctrl = (u8)((pos.kind_ctrl & 0xF0) | (buf[5] & 0x0F));
    pos.track = buf[6];
    pos.index = buf[7];
    pos.abs_addr.msf = { buf[9], buf[10], buf[11] };
    pos.rel_addr.msf = { buf[13], buf[14], buf[15] };
    u8 form = CDROM_MSF;
    cdrom_addr_convert(&pos.abs_addr, &form, wanted);
    form = CDROM_MSF;
    cdrom_addr_convert(&pos.rel_addr, &form, wanted);
    pos.format = wanted;
    return user_write(arg, &pos, sizeof(pos));
}

#define CDROM_VOLUME_BUF 32

static int cdrom_mmc_volume(cdrom_drive *cdi, unsigned cmd, unsigned long arg) {
    cd_dbg("entering CDROMVOLUME");
    cdrom_volumes vol;
    if (user_read(&vol, arg, sizeof(vol)))
        return -EFAULT;
    u8 buf[CDROM_VOLUME_BUF], mask[CDROM_VOLUME_BUF];
    cdrom_packet cgc;
    init_cdrom_command(&cgc, buf, 24, CGC_DATA_READ);
    int ret = cdrom_mode_sense(cdi, &cgc, 0x0E, 0);
    if (ret)
        return ret;
    int offset = 8 + get_unaligned_be16(buf + 6);
    if (offset + 16 > CDROM_VOLUME_BUF)
        return -E2BIG;
    if (offset + 16 > (int)cgc.buflen) {
        cgc.buflen = offset + 16;
        if ((ret = cdrom_mode_sense(cdi, &cgc, 0x0E, 0)))
            return ret;
    }
    if ((buf[offset] & 0x3F) != 0x0E || buf[offset + 1] < 14)
        return -EINVAL;
    if (cmd == CDROMVOLREAD) {
        for (int i = 0; i < 4; i++)
            vol.channel[i] = buf[offset + 9 + 2 * i];
        return user_write(arg, &vol, sizeof(vol));
    }
    cdrom_packet mcgc;
    init_cdrom_command(&mcgc, mask, cgc.buflen, CGC_DATA_READ);
    if ((ret = cdrom_mode_sense(cdi, &mcgc, 0x0E, 1)))
        return ret;
    for (int i = 0; i < 4; i++)
        buf[offset + 9 + 2 * i] = vol.channel[i] & mask[offset + 9 + 2 * i];
    // The page goes back behind an empty mode header, no more of it than
    // the buffer holds.
    cgc.buffer = buf + offset - 8;
    memset(cgc.buffer, 0, 8);
    if (cgc.buflen > (u32)(CDROM_VOLUME_BUF - (offset - 8)))
        cgc.buflen = CDROM_VOLUME_BUF - (offset - 8);
    return cdrom_mode_select(cdi, &cgc);
}

static int cdrom_dvd_info(cdrom_drive *cdi, unsigned long arg) {
    cd_dbg("entering DVD_READ_STRUCT");
    if (!cdrom_can(cdi, CAN_DVD))
        return -ENOSYS;
    dvd_info_request *s = (dvd_info_request *)kmalloc(sizeof(*s), GFP_KERNEL);
    if (!s)
        return -ENOMEM;
    int ret;
    if (user_read(s, arg, sizeof(*s))) {
        kfree(s);
        return -EFAULT;
    }
    u8 *buf = (u8 *)kmalloc(2052, GFP_KERNEL);
    cdrom_packet cgc;
    int len = 0;
    switch (s->type) {
    case DVD_STRUCT_PHYSICAL:
        len = s->layer_num < 4 ? 21 : 0;
        break;
    case DVD_STRUCT_COPYRIGHT:
        len = 8;
        break;
    case DVD_STRUCT_BCA:
        len = 192;
        break;
    case DVD_STRUCT_MANUFACT:
        len = 2052;
        break;
    }
    if (!buf) {
        ret = -ENOMEM;
        goto out;
    }
    if (s->type > DVD_STRUCT_MANUFACT) {
        printk(KERN_INFO "cdrom: : Invalid DVD structure read requested (%d)\n", s->type);
        ret = -EINVAL;
        goto out;
    }
    if (!len) {
        ret = -EINVAL;
        goto out;
    }
    init_cdrom_command(&cgc, buf, len, CGC_DATA_READ);
    cgc.cmd[0] = GPCMD_READ_DVD_STRUCTURE;
    cgc.cmd[7] = s->type;
    cgc.cmd[8] = (u8)(len >> 8);
    cgc.cmd[9] = (u8)len;
    if (s->type <= DVD_STRUCT_COPYRIGHT)
        cgc.cmd[6] = s->layer_num;
    if (s->type == DVD_STRUCT_PHYSICAL)
        cgc.quiet = 1;
    if ((ret = cdrom_send(cdi, &cgc)))
        goto out;
    switch (s->type) {
    case DVD_STRUCT_PHYSICAL: {
        const u8 *b = buf + 4;
        dvd_layer_entry *l = &s->u.layer[s->layer_num];
        memset(l, 0, sizeof(*l));
        l->book = (u8)((b[0] & 0xF) << 4 | b[0] >> 4);
        l->size = (u8)((b[1] & 0xF) << 4 | b[1] >> 4);
        l->layers = (u8)((b[2] & 0xF) << 4 | ((b[2] >> 4) & 1) << 3 | ((b[2] >> 5) & 3) << 1);
        l->density = (u8)((b[3] & 0xF) << 4 | b[3] >> 4);
        l->bca = b[16] & 0x80;
        l->start_sector = (u32)b[5] << 16 | b[6] << 8 | b[7];
        l->end_sector = (u32)b[9] << 16 | b[10] << 8 | b[11];
        l->end_sector_l0 = (u32)b[13] << 16 | b[14] << 8 | b[15];
        break;
    }
    case DVD_STRUCT_COPYRIGHT:
        s->info[0] = buf[4];
        s->info[1] = buf[5];
        break;
    case DVD_STRUCT_BCA:
        s->u.data.len = get_unaligned_be16(buf);
        if (s->u.data.len < 12 || s->u.data.len > 188) {
            printk(KERN_INFO "cdrom: Received invalid BCA length (%d)\n", s->u.data.len);
            ret = -EIO;
            goto out;
        }
        memcpy(s->u.data.value, buf + 4, s->u.data.len);
        break;
    case DVD_STRUCT_MANUFACT:
        s->u.data.len = get_unaligned_be16(buf);
        if (s->u.data.len < 0 || s->u.data.len > 2048) {
            printk(KERN_INFO "cdrom: Received invalid manufacture info length (%d)\n",
                   s->u.data.len);
            ret = -EIO;
            goto out;
        }
        memcpy(s->u.data.value, buf + 4, s->u.data.len);
        break;
    }
    ret = user_write(arg, s, sizeof(*s));
out:
    kfree(buf);
    kfree(s);
    return ret;
}

static int cdrom_report_next_writable(cdrom_drive *cdi, unsigned long arg) {
    cd_dbg("entering CDROM_NEXT_WRITABLE");
    u8 di[CDROM_DISC_INFO_MAX], ti[CDROM_TRACK_INFO_MAX];
    long next = -1;
    if (cdrom_can(cdi, CAN_GENERIC_PACKET) && cdrom_disc_info(cdi, di) >= 7) {
        u16 track = (u16)(di[11] << 8 | di[6]);
        int n = cdrom_track_info(cdi, track, ti);
        if (n >= 8 && (ti[6] & 0x40) && track != 1) {
            int m = cdrom_track_info(cdi, track - 1, ti);
            if (m >= 8)
                n = m;
            else
                n = cdrom_track_info(cdi, track, ti);
        }
        if (n >= 16 && (ti[7] & 1))
            next = (long)get_unaligned_be32(ti + 12);
    }
    if (next < 0) {
        int ret = cdrom_get_last_written(cdi, &next);
        if (ret)
            return ret;
        next += 7;
    }
    u32 v = (u32)next;
    return user_write(arg, &v, sizeof(v));
}

static int cdrom_packet_ioctl(cdrom_drive *cdi, unsigned cmd, unsigned long arg) {
    cdrom_packet cgc;
    int ret;
    init_cdrom_command(&cgc, nullptr, 0, CGC_DATA_NONE);
    switch (cmd) {
    case CDROM_SECTOR_2336:
        return cdrom_mmc_read_sector(cdi, arg, 2336, 0);
    case CDROM_SECTOR_2048:
        return cdrom_mmc_read_sector(cdi, arg, 2048, 2);
    case CDROM_SECTOR_2352:
        return cdrom_mmc_read_sector(cdi, arg, 2352, 0);
    case CDROM_AUDIO_FRAMES:
        return cdrom_mmc_read_audio(cdi, arg);
    case CDROM_POSITION:
        return cdrom_mmc_position(cdi, arg);
    case CDROMPLAYMSF: {
        cd_dbg("entering CDROMPLAYMSF");
        cdrom_msf_range msf;
        if (user_read(&msf, arg, sizeof(msf)))
            return -EFAULT;
        cgc.cmd[0] = GPCMD_PLAY_AUDIO_MSF;
        memcpy(cgc.cmd + 3, &msf, sizeof(msf));
        return cdrom_send(cdi, &cgc);
    }
    case CDROMPLAYBLK: {
        cd_dbg("entering CDROMPLAYBLK");
        cdrom_block_range blk;
        if (user_read(&blk, arg, sizeof(blk)))
            return -EFAULT;
        cgc.cmd[0] = GPCMD_PLAY_AUDIO_10;
        put_unaligned_be32(blk.first, cgc.cmd + 2);
        put_unaligned_be16(blk.count, cgc.cmd + 7);
        return cdrom_send(cdi, &cgc);
    }
    case CDROMVOLCTRL:
    case CDROMVOLREAD:
        return cdrom_mmc_volume(cdi, cmd, arg);
    case CDROMSTART:
    case CDROMSTOP:
        cd_dbg("entering CDROMSTART/CDROMSTOP");
        cgc.cmd[0] = GPCMD_START_STOP_UNIT;
        cgc.cmd[1] = 1;
        cgc.cmd[4] = cmd == CDROMSTART;
        return cdrom_send(cdi, &cgc);
    case CDROMPAUSE:
    case CDROMRESUME:
        cd_dbg("entering CDROMPAUSE/CDROMRESUME");
        cgc.cmd[0] = GPCMD_PAUSE_RESUME;
        cgc.cmd[8] = cmd == CDROMRESUME;
        return cdrom_send(cdi, &cgc);
    case DVD_READ_STRUCT:
        return cdrom_dvd_info(cdi, arg);
    case CDROM_NEXT_WRITABLE:
        return cdrom_report_next_writable(cdi, arg);
    case CDROM_LAST_WRITTEN: {
        cd_dbg("entering CDROM_LAST_WRITTEN");
        long last = 0;
        if ((ret = cdrom_get_last_written(cdi, &last)))
            return ret;
        u32 v = (u32)last;
        return user_write(arg, &v, sizeof(v));
    }
    }
    return -ENOTTY;
}

// Table 3: audio through the driver.

static int cdrom_audio_disc_check(cdrom_drive *cdi) {
    cd_dbg("entering check_for_audio_disc");
    if (!(cdi->options & CDO_CHECK_TYPE))
        return 0;
    if (cdi->ops->drive_status) {
        int st = cdi->ops->drive_status(cdi, CDSL_CURRENT);
        cd_dbg("drive_status=%d", st);
        if (st == CDS_TRAY_OPEN) {
            cd_dbg("the tray is open...");
            if (!cdrom_can(cdi, CAN_CLOSE_TRAY) || !(cdi->options & CDO_CLOSE_ON_OPEN)) {
                cd_dbg("bummer. this driver can't close the tray.");
                return -ENOMEDIUM;
            }
            if (cdi->ops->tray_move(cdi, 0)) {
                cd_dbg("bummer. tried to close tray but failed.");
                return -ENOMEDIUM;
            }
            st = cdi->ops->drive_status(cdi, CDSL_CURRENT);
            if (st == CDS_NO_DISC || st == CDS_TRAY_OPEN) {
                cd_dbg("bummer. the tray is still not closed.");
                return -ENOMEDIUM;
            }
            if (st != CDS_DISC_OK) {
                cd_dbg("bummer. disc isn't ready.");
                return -EIO;
            }
            cd_dbg("the tray is now closed.");
        }
    }
    cdrom_tracks t;
    cdrom_track_census(cdi, &t);
    if (t.error)
        return t.error == CDS_NO_DISC ? -ENOMEDIUM : 0;
    return t.audio ? 0 : -EMEDIUMTYPE;
}

// A record of n bytes in, through the driver, and back when out.
static int cdrom_audio_record(cdrom_drive *cdi, unsigned cmd, unsigned long arg, void *rec,
                              unsigned long n, bool in, bool out) {
    if (in && user_read(rec, arg, n))
        return -EFAULT;
    int ret = cdi->ops->audio_ioctl(cdi, cmd, rec);
    if (ret)
        return ret;
    return out ? user_write(arg, rec, n) : 0;
}

static int cdrom_audio_ioctl(cdrom_drive *cdi, unsigned cmd, unsigned long arg) {
    if (!cdi->ops->audio_ioctl)
        return -ENOSYS;
    int ret;
    switch (cmd) {
    case CDROM_POSITION: {
        cdrom_play_position pos;
        int wanted = cdrom_format_record_read(&pos, arg, sizeof(pos), &pos.format);
        if (wanted < 0)
            return wanted;
        pos.format = CDROM_MSF;
        if ((ret = cdi->ops->audio_ioctl(cdi, cmd, &pos)))
            return ret;
        u8 form = pos.format;
        cdrom_addr_convert(&pos.abs_addr, &form, wanted);
        cdrom_addr_convert(&pos.rel_addr, &pos.format, wanted);
        return user_write(arg, &pos, sizeof(pos));
    }
    case CDROM_TOC_SUMMARY: {
        cdrom_toc_header h;
        return cdrom_audio_record(cdi, cmd, arg, &h, sizeof(h), true, true);
    }
    case CDROM_TOC_TRACK: {
        cdrom_toc_track e;
        int wanted = cdrom_format_record_read(&e, arg, sizeof(e), &e.format);
        if (wanted < 0)
            return wanted;
        e.format = CDROM_MSF;
        if ((ret = cdi->ops->audio_ioctl(cdi, cmd, &e)))
            return ret;
        cdrom_addr_convert(&e.addr, &e.format, wanted);
        return user_write(arg, &e, sizeof(e));
    }
    }
    if (!cdrom_can(cdi, CAN_PLAY_AUDIO))
        return -ENOSYS;
    switch (cmd) {
    case CDROMPLAYMSF: {
        cd_dbg("entering CDROMPLAYMSF");
        cdrom_msf_range msf;
        return cdrom_audio_record(cdi, cmd, arg, &msf, sizeof(msf), true, false);
    }
    case CDROMPLAYTRKIND: {
        cd_dbg("entering CDROMPLAYTRKIND");
        cdrom_track_index ti;
        if (user_read(&ti, arg, sizeof(ti)))
            return -EFAULT;
        if ((ret = cdrom_audio_disc_check(cdi)))
            return ret;
        return cdi->ops->audio_ioctl(cdi, cmd, &ti);
    }
    case CDROMVOLCTRL: {
        cd_dbg("entering CDROMVOLCTRL");
        cdrom_volumes vol;
        return cdrom_audio_record(cdi, cmd, arg, &vol, sizeof(vol), true, false);
    }
    case CDROMVOLREAD: {
        cd_dbg("entering CDROMVOLREAD");
        cdrom_volumes vol;
        return cdrom_audio_record(cdi, cmd, arg, &vol, sizeof(vol), false, true);
    }
    case CDROMSTART:
    case CDROMSTOP:
    case CDROMPAUSE:
    case CDROMRESUME:
        cd_dbg("doing audio ioctl (start/stop/pause/resume)");
        if ((ret = cdrom_audio_disc_check(cdi)))
            return ret;
        return cdi->ops->audio_ioctl(cdi, cmd, nullptr);
    }
    return -ENOSYS;
}

extern "C" int cdrom_ioctl(cdrom_drive *cdi, block_device *bdev, unsigned mode, unsigned cmd,
                           unsigned long arg) {
    int ret;
    if (bdev && (ret = scsi_cmd_blk_ioctl(bdev, mode, cmd, arg)) != -ENOTTY)
        return ret;
    if ((ret = cdrom_uniform_ioctl(cdi, bdev, cmd, arg)) != -ENOTTY)
        return ret;
    if (cdrom_can(cdi, CAN_GENERIC_PACKET) && (ret = cdrom_packet_ioctl(cdi, cmd, arg)) != -ENOTTY)
        return ret;
    return cdrom_audio_ioctl(cdi, cmd, arg);
}
EXPORT_KSYM(cdrom_ioctl);
