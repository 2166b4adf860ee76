// SCSI commands sent through block devices: the generic request (SG_IO)
// with its segments, the older send-command call, CD-ROM packets and tray
// commands, the small information commands, and the filter of the opcodes
// an unprivileged user may send.
#include <xumel/bdio.h>
#include <xumel/blkdev.h>
#include <xumel/capability.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/ratelimit.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <xumel/uio.h>

// Turns ioctl calls on a block device into packet requests, runs them on the device's queue and
// hands status, sense and data back to the user. SG_IO and the CD-ROM packet call meet in
// blk_sg_io_exec, which checks the header, fetches the command, tests it against the opcode
// filter, maps the user's buffer and executes. The older send-command call builds its own request
// around a kernel buffer. The filter's bit maps are filled once at boot and read from then on.
// Calls that arrive with a block device first pass scsi_verify_blk_ioctl, which limits what may be
// sent through a partition. The structures whose sizes are asserted here are copied whole from
// user memory, so their layout is fixed.
static_assert(sizeof(sg_io_header) == 64);
static_assert(sizeof(sg_iovec) == 8);
static_assert(sizeof(cdio_packet) == 44);

#define SG_SENSE_SIZE 96
#define SG_MIN_TIMEOUT 7000
#define SG_DEFAULT_TIMEOUT 60000
#define SG_VERSION 30527
#define SG_OLD_MAX_BYTES 4096

#define CMD_START_STOP 0x1B

// One bit for each of the 256 opcodes, in eight words per map. A set bit in read_ok lets the
// opcode through for anybody, one in write_ok for those who hold the device open for writing.
struct blk_cmd_filter {
    u32 read_ok[256 / 32];
    u32 write_ok[256 / 32];
};

static blk_cmd_filter blk_default_cmd_filter;

// The word is the opcode divided by 32, the bit its remainder: 0x2A is 42, so word 1, bit 10.
// filter_set uses the same arithmetic, and the two must stay alike.
static inline bool filter_has(const u32 *map, u8 op) { return map[op / 32] & (1u << (op % 32)); }

// Judges a command by its first byte alone; 0 lets it run, -EPERM refuses it. PRIV_RAW_IO bypasses
// both maps. An opcode set in both maps is settled by the read map and needs no write permission.
extern "C" int blk_verify_command(const unsigned char *cmd, int has_write_perm) {
    if (capable(PRIV_RAW_IO))
        return 0;
    const blk_cmd_filter *f = &blk_default_cmd_filter;
    if (filter_has(f->read_ok, cmd[0]))
        return 0;
    if (has_write_perm && filter_has(f->write_ok, cmd[0]))
        return 0;
    return -EPERM;
}
EXPORT_KSYM(blk_verify_command);

// The low byte of the error word is the SCSI status.
static void sg_fill_status(sg_io_header *h, const request *rq) {
    // The word is split by bytes: status, message, host, driver from the lowest up. For 0x08000002
    // the status is 2, masked_status 1, msg_status 0, host_status 0 and driver_status 8, so info
    // becomes SG_INFO_CHECK.
    u32 e = (u32)rq->errors;
    h->status = (u8)e;
    h->masked_status = (u8)((e & 0xFF) >> 1) & 0x7F;
    h->msg_status = (u8)(e >> 8);
    h->host_status = (u16)((e >> 16) & 0xFF);
    h->driver_status = (u16)(e >> 24);
    h->info = (h->masked_status || h->host_status || h->driver_status) ? SG_INFO_CHECK : 0;
    h->resid = (int)rq->resid_len;
    // Stays 0 unless blk_sg_io_exec afterwards manages to copy sense data out.
    h->sb_len_wr = 0;
}

// Bytes a request may carry: computed in 64 bits.
static inline u64 queue_max_bytes(blkdev_queue *q) { return (u64)q->limits.max_hw_sectors << 9; }

// Picks the first nonzero of the call's own timeout, the one stored by SGIO_SET_TIMEOUT and the
// default, then raises it to the minimum. With ms 0 and a stored value of 100 the result is 7000;
// with nothing stored either it is 60000.
static unsigned long sg_timeout_ticks(blkdev_queue *q, unsigned ms) {
    unsigned long t = msecs_to_jiffies(ms);
    if (!t)
        t = q->sg_timeout;
    if (!t)
        t = SG_DEFAULT_TIMEOUT;
    return max(t, (unsigned long)SG_MIN_TIMEOUT);
}

// The segments of a request: copied in, their sum checked, cut at the
// transfer length, mapped.
static int sg_map_segments(blkdev_queue *q, request *rq, sg_io_header *h) {
    size_t bytes = (size_t)h->iovec_count * sizeof(sg_iovec);
    sg_iovec *useg = (sg_iovec *)kmalloc(bytes, GFP_KERNEL);
    if (!useg)
        return -ENOMEM;
    int ret;
    if (copy_from_user(useg, h->dxferp, bytes)) {
        ret = -EFAULT;
        goto out;
    }
    {
        iovec *iov = (iovec *)useg; // the same two words
        static_assert(sizeof(iovec) == sizeof(sg_iovec));
        int count = h->iovec_count;
        unsigned long total = 0;
        for (int i = 0; i < count; i++) {
            // An unsigned sum that wraps comes out smaller than before the addition; such a list
            // is refused, as its total would mean nothing.
            if (total + useg[i].iov_len < total) {
                ret = -EINVAL;
                goto out;
            }
            total += useg[i].iov_len;
        }
        // A list longer than dxfer_len is cut to it. Two segments of 4096 with a dxfer_len of
        // 5000: the first leaves 904, the second is shortened to 904, and any later ones are
        // dropped, giving count 2 and total 5000. A shorter list is not stretched; its own sum is
        // what gets mapped.
        if (h->dxfer_len < total) {
            unsigned long left = h->dxfer_len;
            int kept = 0;
            while (kept < count && left) {
                if (useg[kept].iov_len > left)
                    useg[kept].iov_len = (unsigned)left;
                left -= useg[kept].iov_len;
                kept++;
            }
            count = kept;
            // The shortened count goes into the header too, which SG_IO copies back to the caller.
            h->iovec_count = (unsigned short)count;
            total = h->dxfer_len;
        }
        ret = blk_rq_map_user_iov(q, rq, nullptr, iov, count, total, GFP_KERNEL);
    }
out:
    // Reached on success as well as failure: the array belongs to this function alone.
    kfree(useg);
    return ret;
}

// Header checks come before the request is taken, so they can return directly; after that each
// early return must give the request back. A negative result means the call failed. A command that
// ran but ended badly is reported through the status fields of h, not through the return value.
extern "C" int blk_sg_io_exec(blkdev_queue *q, gendisk *disk, sg_io_header *h, unsigned mode) {
    if (h->interface_id != SG_INTERFACE_TAG)
        return -EINVAL;
    if (h->cmd_len > BLK_MAX_CDB)
        return -EINVAL;
    if ((u64)h->dxfer_len > queue_max_bytes(q))
        return -EIO;
    int writing = 0;
    // Without data the direction is not looked at, and any value passes. With data, a transfer in
    // both directions is set up as a read.
    if (h->dxfer_len) {
        switch (h->dxfer_direction) {
        case SG_DXFER_TO_DEV:
            writing = 1;
            break;
        case SG_DXFER_FROM_DEV:
        case SG_DXFER_TO_FROM_DEV:
            break;
        default:
            return -EINVAL;
        }
    }
    request *rq = blk_get_request(q, writing, GFP_KERNEL);
    if (!rq)
        return -ENOMEM;
    // Bytes beyond cmd_len stay zero, whatever command the request carried before.
    memset(rq->cmd, 0, BLK_MAX_CDB);
    if (copy_from_user(rq->cmd, h->cmdp, h->cmd_len)) {
        blk_put_request(rq);
        return -EFAULT;
    }
    // The test runs on the copy in rq->cmd, the one that is executed. Testing the user's memory
    // instead would let the command change between test and use.
    if (blk_verify_command(rq->cmd, mode & file_can_write)) {
        blk_put_request(rq);
        return -EPERM;
    }
    rq->cmd_len = h->cmd_len;
    rq->cmd_type = RQT_PACKET;
    rq->timeout = (u32)sg_timeout_ticks(q, h->timeout);

    int ret = 0;
    if (h->iovec_count)
        ret = sg_map_segments(q, rq, h);
    else if (h->dxfer_len)
        ret = blk_rq_map_user(q, rq, nullptr, h->dxferp, h->dxfer_len, GFP_KERNEL);
    if (ret) {
        blk_put_request(rq);
        return ret;
    }

    u8 sense[SG_SENSE_SIZE];
    memset(sense, 0, sizeof(sense));
    // The sense buffer lives in this stack frame, so the pointer is cleared again before the
    // request is given back.
    rq->sense = sense;
    rq->sense_len = 0;
    rq->retries = 0;
    // Taken before execution, because the unmapping below has to start at the head of the chain as
    // it was mapped, not at what rq->bio holds afterwards.
    bio *first = rq->bio;
    unsigned long start = jiffies;
    blk_execute_rq(q, disk, rq, 0);
    h->duration = jiffies_to_msecs(jiffies - start);

    sg_fill_status(h, rq);
    if (rq->sense_len && h->sbp) {
        // The user's buffer size bounds the copy: 18 bytes of sense with room for 64 gives 18,
        // with room for 8 gives 8.
        unsigned n = min((unsigned)h->mx_sb_len, rq->sense_len);
        if (copy_to_user(h->sbp, rq->sense, n))
            ret = -EFAULT;
        else
            h->sb_len_wr = (u8)n;
    }
    // Runs even when the sense copy failed, as the user's pages are still mapped; the earlier
    // error then takes precedence over this one.
    int r = blk_rq_unmap_user(first);
    if (!ret)
        ret = r;
    rq->sense = nullptr;
    blk_put_request(rq);
    return ret;
}
EXPORT_KSYM(blk_sg_io_exec);

// The older send-command call: lengths, then command and input, results
// written back over them.
extern "C" int sg_scsi_ioctl(blkdev_queue *q, gendisk *disk, unsigned mode, void *arg) {
    if (!arg)
        return -EINVAL;
    // The user's block holds in_len at offset 0, out_len at 4 and the command from 8, with the
    // input data right behind the command. Output or sense is written back from offset 8, over the
    // command.
    u8 *uptr = (u8 *)arg;
    u32 in_len, out_len;
    u8 opcode;
    if (get_user(in_len, (u32 *)uptr) || get_user(out_len, (u32 *)(uptr + 4)) || get_user(opcode, uptr + 8))
        return -EFAULT;
    if (in_len > SG_OLD_MAX_BYTES || out_len > SG_OLD_MAX_BYTES)
        return -EINVAL;
    // One buffer serves both directions, so it takes the larger length. It is zeroed, and bytes
    // the device does not fill reach the user as zeros.
    u32 bytes = max(in_len, out_len);
    void *buffer = nullptr;
    if (bytes) {
        buffer = kzalloc(bytes, q->bounce_gfp | GFP_USER | __GFP_NOWARN);
        if (!buffer)
            return -ENOMEM;
    }
    request *rq = blk_get_request(q, in_len ? 1 : 0, GFP_KERNEL | __GFP_WAIT);
    static const u8 group_len[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    // This call passes no command length, so the top three bits of the opcode give it: 0x12 is in
    // group 0 and has 6 bytes, 0x2A in group 1 has 10, 0xA5 in group 5 has 12.
    unsigned cmd_len = group_len[opcode >> 5];
    const u8 *data = uptr + 8;
    int err = -EFAULT;
    u8 sense[SG_SENSE_SIZE];
    rq->cmd_len = (u16)cmd_len;
    memset(rq->cmd, 0, BLK_MAX_CDB);
    if (copy_from_user(rq->cmd, data, cmd_len))
        goto out;
    if (in_len && copy_from_user(buffer, data + cmd_len, in_len))
        goto out;
    // Must follow the copying of the command and precede execution; the result replaces the
    // -EFAULT that err was preset to for the copies above.
    err = blk_verify_command(rq->cmd, mode & file_can_write);
    if (err)
        goto out;
    rq->retries = 5;
    switch (opcode) {
    case 0x04: // format unit
    case 0x1D: // send diagnostic
        rq->timeout = 7200000;
        rq->retries = 1;
        break;
    case 0x37: // read defect data
        rq->timeout = 60000;
        rq->retries = 1;
        break;
    case 0xA5: // play audio(12)
    case 0xB8: // read CD MSF (old)
        rq->timeout = 300000;
        break;
    default:
        rq->timeout = 60000;
        break;
    }
    // Nothing runs a command whose buffer cannot be mapped.
    if (bytes && blk_rq_map_kern(q, rq, buffer, bytes, GFP_KERNEL | __GFP_WAIT)) {
        err = -ENOMEM;
        goto out;
    }
    memset(sense, 0, sizeof(sense));
    rq->sense = sense;
    rq->sense_len = 0;
    rq->cmd_type = RQT_PACKET;
    blk_execute_rq(q, disk, rq, 0);
    // A command that fails on the device makes the call return its positive SCSI status, while
    // negative values stand for errors of the call itself. In the first case up to 16 bytes of
    // sense take the place of the output.
    err = rq->errors & 0xFF;
    if (err) {
        if (rq->sense_len && copy_to_user(uptr + 8, rq->sense, min(16u, rq->sense_len)))
            err = -EFAULT;
    } else if (copy_to_user(uptr + 8, buffer, out_len)) {
        err = -EFAULT;
    }
    rq->sense = nullptr;
out:
    kfree(buffer);
    blk_put_request(rq);
    return err;
}
EXPORT_KSYM_GPL(sg_scsi_ioctl);

// how becomes byte 4 of the six-byte command: 0x02 for an eject, 0x03 for closing the tray. No
// data is mapped.
static int blk_start_stop(blkdev_queue *q, gendisk *disk, u8 how) {
    request *rq = blk_get_request(q, 1, GFP_KERNEL | __GFP_WAIT);
    rq->cmd_type = RQT_PACKET;
    rq->timeout = SG_DEFAULT_TIMEOUT;
    rq->cmd_len = 6;
    memset(rq->cmd, 0, BLK_MAX_CDB);
    rq->cmd[0] = CMD_START_STOP;
    rq->cmd[4] = how;
    int err = blk_execute_rq(q, disk, rq, 0);
    blk_put_request(rq);
    return err;
}

// Recasts the CD-ROM packet as an SG_IO header and leaves checks and execution to blk_sg_io_exec.
// A direction without data combined with a nonzero buflen is refused there with -EINVAL.
static int cdio_send_packet(blkdev_queue *q, gendisk *disk, unsigned mode, cdio_packet *ucgc) {
    cdio_packet cgc;
    if (copy_from_user(&cgc, ucgc, sizeof(cgc)))
        return -EFAULT;
    unsigned long timeout = clock_t_to_jiffies((unsigned long)cgc.timeout);
    sg_io_header h;
    memset(&h, 0, sizeof(h));
    h.interface_id = SG_INTERFACE_TAG;
    h.cmd_len = 12;
    switch (cgc.data_direction) {
    case CDIO_DATA_UNKNOWN:
        h.dxfer_direction = -5;
        break;
    case CDIO_DATA_WRITE:
        h.dxfer_direction = SG_DXFER_TO_DEV;
        break;
    case CDIO_DATA_READ:
        h.dxfer_direction = SG_DXFER_FROM_DEV;
        break;
    case CDIO_DATA_NONE:
        h.dxfer_direction = SG_DXFER_NONE;
        break;
    default:
        return -EINVAL;
    }
    h.dxfer_len = cgc.buflen;
    h.dxferp = cgc.buffer;
    if (cgc.sense) {
        h.sbp = (unsigned char *)cgc.sense;
        h.mx_sb_len = 64;
    }
    // The packet's timeout comes in user clock ticks, whereas the header wants milliseconds, hence
    // the way through jiffies.
    h.timeout = jiffies_to_msecs(timeout);
    // Points at the user's own packet, not at the copy cgc, because blk_sg_io_exec fetches the
    // command with copy_from_user.
    h.cmdp = ucgc->cmd;
    int err = blk_sg_io_exec(q, disk, &h, mode);
    // After other errors the packet is still written back, with the error in stat and the residue
    // in buflen.
    if (err == -EFAULT)
        return err;
    if (h.status)
        err = -EIO;
    cgc.stat = err;
    cgc.buflen = (unsigned)h.resid;
    if (copy_to_user(ucgc, &cgc, sizeof(cgc)))
        err = -EFAULT;
    return err;
}

static int scsi_cmd_ioctl_queue(blkdev_queue *q, gendisk *disk, unsigned mode, unsigned cmd, void *arg) {
    int *iarg = (int *)arg;
    switch (cmd) {
    case SGIO_GET_VERSION:
        return put_user(SG_VERSION, iarg);
    case SCSIIO_GET_IDLUN:
    case SCSIIO_GET_BUS:
        return put_user(0, iarg);
    case SGIO_SET_TIMEOUT: {
        int t;
        if (get_user(t, iarg))
            return -EFAULT;
        q->sg_timeout = (unsigned)clock_t_to_jiffies((unsigned long)t);
        return 0;
    }
    case SGIO_GET_TIMEOUT:
        // Handed over as the return value of the ioctl, unlike the other queries, which store
        // through arg.
        return (int)jiffies_to_clock_t(q->sg_timeout);
    case SGIO_GET_RESERVED: {
        u64 limit = (u64)q->limits.max_sectors << 9;
        // The stored size is limited again when read, so a limit lowered since then shows: with
        // max_sectors 1024, a stored 1000000 is reported as 524288.
        return put_user((int)min((u64)q->sg_reserved_size, limit), iarg);
    }
    case SGIO_SET_RESERVED: {
        int size;
        if (get_user(size, iarg))
            return -EFAULT;
        if (size < 0)
            return -EINVAL;
        u64 limit = (u64)q->limits.max_sectors << 9;
        q->sg_reserved_size = (unsigned)min((u64)size, limit);
        return 0;
    }
    case SGIO_EMULATED_HOST:
        return put_user(1, iarg);
    case SG_IO: {
        sg_io_header h;
        if (copy_from_user(&h, arg, sizeof(h)))
            return -EFAULT;
        int err = blk_sg_io_exec(q, disk, &h, mode);
        // Other errors still copy the header back.
        if (err == -EFAULT)
            return err;
        if (copy_to_user(arg, &h, sizeof(h)))
            return -EFAULT;
        return err;
    }
    case SCSIIO_SEND_COMMAND:
        printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
               current->comm);
        if (!arg)
            return -EINVAL;
        return sg_scsi_ioctl(q, disk, mode, arg);
    case CDIO_EJECT:
        return blk_start_stop(q, disk, 0x02);
    case CDIO_CLOSE_TRAY:
        return blk_start_stop(q, disk, 0x03);
    case CDIO_SEND_PACKET:
        return cdio_send_packet(q, disk, mode, (cdio_packet *)arg);
    default:
        return -ENOTTY;
    }
}

extern "C" int scsi_cmd_ioctl(blkdev_queue *q, gendisk *disk, unsigned mode, unsigned cmd, void *arg) {
    // A nonzero result of blk_get_queue means no reference was gained. Once it is held, the queue
    // stays referenced for the whole command and is released whatever the outcome.
    if (!q || blk_get_queue(q))
        return -ENXIO;
    int err = scsi_cmd_ioctl_queue(q, disk, mode, cmd, arg);
    blk_put_queue(q);
    return err;
}
EXPORT_KSYM(scsi_cmd_ioctl);

// Decides whether a command may go through this device: 0 for yes, -ENOTTY for no. A whole disk
// passes everything. On a partition the information and setting commands pass, and the rest needs
// PRIV_RAW_IO, since a raw command is not confined to the partition's sectors.
extern "C" int scsi_verify_blk_ioctl(block_device *bdev, unsigned cmd) {
    if (!bdev || bdev == bdev->bd_whole)
        return 0;
    switch (cmd) {
    case SGIO_SET_TIMEOUT:
    case SGIO_GET_TIMEOUT:
    case SGIO_EMULATED_HOST:
    case SGIO_GET_RESERVED:
    case SGIO_SET_RESERVED:
    case SGIO_GET_VERSION:
    case SCSIIO_GET_IDLUN:
    case 0x5385: // SCSI_IOCTL_PROBE_HOST
    case SCSIIO_GET_BUS:
    case 0x5387: // SCSI_IOCTL_GET_PCI
        return 0;
    // Refused without a log line and without regard to privilege.
    case 0x5331: // CDROM_GET_CAPABILITY
        return -ENOTTY;
    default:
        break;
    }
    // At most 10 warnings in 5 seconds, shared by all callers. The warning is given before the
    // privilege test, so it also appears for commands that are then allowed.
    static DEFINE_RATELIMIT_STATE(partition_warn, 5 * HZ, 10);
    if (__ratelimit(&partition_warn))
        printk(KERN_WARNING "%s: sending ioctl %x to a partition!\n", current->comm, cmd);
    return capable(PRIV_RAW_IO) ? 0 : -ENOTTY;
}
EXPORT_KSYM(scsi_verify_blk_ioctl);

extern "C" int scsi_cmd_blk_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg) {
    int err = scsi_verify_blk_ioctl(bdev, cmd);
    if (err < 0)
        return err;
    return scsi_cmd_ioctl(bdev->bd_gendisk->queue, bdev->bd_gendisk, mode, cmd, (void *)arg);
}
EXPORT_KSYM(scsi_cmd_blk_ioctl);

static void filter_set(u32 *map, const u8 *ops, size_t n) {
    for (size_t i = 0; i < n; i++)
        map[ops[i] / 32] |= 1u << (ops[i] % 32);
}

// Until this has run both maps are zero, and blk_verify_command passes nobody without PRIV_RAW_IO.
static int __init blk_cmd_filter_init(void) {
    static const u8 read_ok[] = {
        0x00, 0x03, 0x08, 0x12, 0x1A, 0x1B, 0x1C, 0x23, 0x25, 0x28, 0x2B, 0x2F, 0x37, 0x3C, 0x3E,
        0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4D, 0x4E, 0x51, 0x52, 0x5A, 0x5C,
        0x88, 0x8F, 0x9E, 0xA0, 0xA3, 0xA4, 0xA8, 0xAC, 0xAD, 0xB9, 0xBA, 0xBC, 0xBE,
    };
    static const u8 write_ok[] = {
        0x04, 0x0A, 0x15, 0x19, 0x1E, 0x2A, 0x2E, 0x35, 0x3F, 0x4C, 0x53, 0x54, 0x55, 0x58,
        0x5B, 0x5D, 0x8A, 0xA1, 0xA2, 0xA3, 0xA6, 0xA7, 0xAA, 0xAE, 0xB6, 0xBB, 0xBF, 0xEA,
    };
    // Changing a table means changing its count here, so an entry lost or added by accident stops
    // the build.
    static_assert(sizeof(read_ok) == 43 && sizeof(write_ok) == 28);
    filter_set(blk_default_cmd_filter.read_ok, read_ok, sizeof(read_ok));
    filter_set(blk_default_cmd_filter.write_ok, write_ok, sizeof(write_ok));
    return 0;
}
core_initcall(blk_cmd_filter_init);
