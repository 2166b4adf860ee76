// The MTD character devices, major 90: "mtd%d" (minor 2n) and "mtd%dro"
// (2n + 1) give raw access to table slot n: reads and writes at the file
// position through a bounce buffer, erase, lock and unlock, device and region
// information, bad blocks and out-of-band access.
#include <asm/uaccess.h>
#include <xumel/cdev.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mtd/mtd.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/wait.h>

#define MTD_CDEV_MINORS 256
// The most one device call moves.
#define MTD_CDEV_CHUNK (128 * 1024)
#define MTD_OOB_MAX 4096

struct mtd_open_file {
    mtd_device *opened_dev; // one use held
    u32 file_mode;
};

static mtd_open_file *mtd_file(file *f) { return (mtd_open_file *)f->private_data; }
static bool opened_for_write(file *f) { return f->f_mode & file_can_write; }

static int mtd_cdev_open(inode *ino, file *f) {
    unsigned minor = ino->i_rdev & MINORMASK;
    int slot = (int)(minor >> 1);
    if (slot >= MTD_MAX_DEVICES)
        return -ENODEV;
    if ((minor & 1) && opened_for_write(f))
        return -EACCES;
    mtd_device *mtd = get_mtd_device(nullptr, slot);
    if (IS_ERR(mtd))
        return (int)PTR_ERR(mtd);
    if (mtd->type == MTD_TYPE_ABSENT) {
        put_mtd_device(mtd);
        return -ENODEV;
    }
    if (mtd->backing)
        f->f_mapping->backing_dev_info = mtd->backing;
    if (opened_for_write(f) && !(mtd->flags & MTD_FLAG_WRITABLE)) {
        put_mtd_device(mtd);
        return -EACCES;
    }
    mtd_open_file *mfi = (mtd_open_file *)kzalloc(sizeof(*mfi), GFP_KERNEL);
    if (!mfi) {
        put_mtd_device(mtd);
        return -ENOMEM;
    }
    mfi->opened_dev = mtd;
    f->private_data = mfi;
    return 0;
}

static int mtd_cdev_release(inode *ino, file *f) {
    mtd_open_file *mfi = mtd_file(f);
    mtd_device *mtd = mfi->opened_dev;
    if (opened_for_write(f) && mtd->sync_all)
        mtd->sync_all(mtd);
    put_mtd_device(mtd);
    f->private_data = nullptr;
    kfree(mfi);
    return 0;
}

static loff_t mtd_cdev_llseek(file *f, loff_t offset, int origin) {
    mtd_device *mtd = mtd_file(f)->opened_dev;
    switch (origin) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += f->f_pos;
        break;
    case SEEK_END:
        offset += (loff_t)mtd->size;
        break;
    default:
        return -EINVAL;
    }
    if (offset < 0 || (u64)offset > mtd->size)
        return -EINVAL;
    f->f_pos = offset;
    return offset;
}

// One device call of the file's mode: n bytes at pos into or from buf.
static int mtd_cdev_transfer(mtd_open_file *mfi, bool write, loff_t pos, size_t n, size_t *done,
                             u8 *buf) {
    mtd_device *mtd = mfi->opened_dev;
    *done = 0;
    switch (mfi->file_mode) {
    case MTD_FILE_OTP_FACTORY:
        if (write)
            return -EROFS;
        return mtd->otp_factory_read ? mtd->otp_factory_read(mtd, pos, n, done, buf) : -EOPNOTSUPP;
    case MTD_FILE_OTP_USER:
        if (write)
            return mtd->otp_user_write ? mtd->otp_user_write(mtd, pos, n, done, buf) : -EOPNOTSUPP;
        return mtd->otp_user_read ? mtd->otp_user_read(mtd, pos, n, done, buf) : -EOPNOTSUPP;
    case MTD_FILE_RAW: {
        mtd_oob_request req = {};
        req.oob_mode = MTD_OOB_MODE_RAW;
        req.data_buf = buf;
        req.data_len = (u32)n;
        int ret = write ? mtd->write_with_oob(mtd, pos, &req) : mtd->read_with_oob(mtd, pos, &req);
        *done = req.data_done;
        return ret;
    }
    default:
        if (write)
            return mtd->write_bytes ? mtd->write_bytes(mtd, pos, n, done, buf) : -EROFS;
        return mtd->read(mtd, pos, n, done, buf);
    }
}

static ssize_t mtd_cdev_read(file *f, char *ubuf, size_t count, loff_t *ppos) {
    mtd_open_file *mfi = mtd_file(f);
    mtd_device *mtd = mfi->opened_dev;
    loff_t pos = *ppos;
    if (pos < 0 || (u64)pos >= mtd->size)
        return 0;
    count = (size_t)min((u64)count, mtd->size - pos);
    if (!count)
        return 0;
    u8 *kbuf = (u8 *)kmalloc(min(count, (size_t)MTD_CDEV_CHUNK), GFP_KERNEL);
    if (!kbuf)
        return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        size_t n = min(count, (size_t)MTD_CDEV_CHUNK), got;
        int ret = mtd_cdev_transfer(mfi, false, pos, n, &got, kbuf);
        // The data comes even with corrected or uncorrectable bit flips.
        if (ret && ret != -EUCLEAN && ret != -EBADMSG) {
            kfree(kbuf);
            return ret;
        }
        pos += got;
        *ppos = pos;
        if (copy_to_user(ubuf, kbuf, got)) {
            kfree(kbuf);
            return -EFAULT;
        }
        total += got;
        count -= got;
        ubuf += got;
        if (!got)
            break;
    }
    kfree(kbuf);
    return total;
}

static ssize_t mtd_cdev_write(file *f, const char *ubuf, size_t count, loff_t *ppos) {
    mtd_open_file *mfi = mtd_file(f);
    mtd_device *mtd = mfi->opened_dev;
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((u64)pos >= mtd->size)
        return -ENOSPC;
    count = (size_t)min((u64)count, mtd->size - pos);
    if (!count)
        return 0;
    u8 *kbuf = (u8 *)kmalloc(min(count, (size_t)MTD_CDEV_CHUNK), GFP_KERNEL);
    if (!kbuf)
        return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        size_t n = min(count, (size_t)MTD_CDEV_CHUNK), written;
        if (copy_from_user(kbuf, ubuf, n)) {
            kfree(kbuf);
            return -EFAULT;
        }
        int ret = mtd_cdev_transfer(mfi, true, pos, n, &written, kbuf);
        // A device that reports success without progress would keep the
        // loop turning.
        if (!ret && !written)
            ret = -EIO;
        if (ret) {
            kfree(kbuf);
            return ret;
        }
        pos += written;
        *ppos = pos;
        total += written;
        count -= written;
        ubuf += written;
    }
    kfree(kbuf);
    return total;
}

static int mtd_cdev_mmap(file *f, vm_area_struct *vma) {
    mtd_device *mtd = mtd_file(f)->opened_dev;
    return mtd->type == MTD_TYPE_RAM || mtd->type == MTD_TYPE_ROM ? 0 : -ENOSYS;
}

static void mtd_cdev_erase_done(erase_info *req) {
    wake_up((wait_queue_head_t *)req->requester_data);
}

static int mtd_cdev_erase(file *f, mtd_device *mtd, u64 start, u64 len) {
    if (!opened_for_write(f))
        return -EPERM;
    if (!mtd->erase_blocks)
        return -EOPNOTSUPP;
    erase_info *req = (erase_info *)kzalloc(sizeof(*req), GFP_KERNEL);
    if (!req)
        return -ENOMEM;
    wait_queue_head_t waitq;
    init_waitqueue_head(&waitq);
    req->target = mtd;
    req->erase_start = start;
    req->erase_len = len;
    req->done_hook = mtd_cdev_erase_done;
    req->requester_data = (unsigned long)&waitq;
    int ret = mtd->erase_blocks(mtd, req);
    if (!ret) {
        wait_queue_t wait;
        init_waitqueue_entry(&wait, current);
        set_current_state(TASK_UNINTERRUPTIBLE);
        add_wait_queue(&waitq, &wait);
        if (req->erase_state != MTD_ERASE_DONE && req->erase_state != MTD_ERASE_FAULT)
            schedule();
        remove_wait_queue(&waitq, &wait);
        set_current_state(TASK_RUNNING);
        ret = req->erase_state == MTD_ERASE_FAULT ? -EIO : 0;
    }
    kfree(req);
    return ret;
}

// The out-of-band offset of a request at start, and whether its length fits.
static int mtd_oob_place(mtd_device *mtd, u64 start, u32 length, mtd_oob_request *req) {
    req->oob_mode = MTD_OOB_MODE_PLACE;
    req->oob_len = length;
    req->oob_offset = (u32)(start & (mtd->oobsize - 1));
    if (req->oob_offset && length > mtd->oobsize - req->oob_offset)
        return -EINVAL;
    return 0;
}

// The checks both directions make, the place of the bytes and the kernel
// buffer of the request (the caller frees it).
static int mtd_oob_setup(mtd_device *mtd, bool has_op, u64 start, u32 length, void *udata,
                         mtd_oob_request *req) {
    if (length > MTD_OOB_MAX)
        return -EINVAL;
    if (!has_op)
        return -EOPNOTSUPP;
    if (!access_ok(udata, length))
        return -EFAULT;
    int ret = mtd_oob_place(mtd, start, length, req);
    if (ret)
        return ret;
    req->oob_buf = (u8 *)kmalloc(length, GFP_KERNEL);
    return req->oob_buf ? 0 : -ENOMEM;
}

static int mtd_cdev_write_oob(file *f, mtd_device *mtd, u64 start, u32 length, void *udata,
                              u32 *uret) {
    if (!opened_for_write(f))
        return -EPERM;
    mtd_oob_request req = {};
    int ret = mtd_oob_setup(mtd, mtd->write_with_oob, start, length, udata, &req);
    if (ret)
        return ret;
    if (copy_from_user(req.oob_buf, udata, length)) {
        kfree(req.oob_buf);
        return -EFAULT;
    }
    ret = mtd->write_with_oob(mtd, start & ~(u64)(mtd->oobsize - 1), &req);
    if (put_user(req.oob_done, uret))
        ret = -EFAULT;
    kfree(req.oob_buf);
    return ret;
}

static int mtd_cdev_read_oob(mtd_device *mtd, u64 start, u32 length, void *udata, u32 *uret) {
    mtd_oob_request req = {};
    int ret = mtd_oob_setup(mtd, mtd->read_with_oob, start, length, udata, &req);
    if (ret)
        return ret;
    ret = mtd->read_with_oob(mtd, start & ~(u64)(mtd->oobsize - 1), &req);
    if (put_user(req.oob_done, uret))
        ret = -EFAULT;
    else if (req.oob_done && copy_to_user(udata, req.oob_buf, req.oob_done))
        ret = -EFAULT;
    kfree(req.oob_buf);
    return ret;
}

// The erase calls of both record widths.
template <class Rec> static int mtd_cdev_erase_ioctl(file *f, mtd_device *mtd, void *uarg) {
    Rec r;
    if (copy_from_user(&r, uarg, sizeof(r)))
        return -EFAULT;
    return mtd_cdev_erase(f, mtd, r.start, r.length);
}

// The out-of-band calls of both record widths; the count done goes back
// into the caller's record at the field `answer` names.
template <class Rec>
static int mtd_cdev_oob_ioctl(file *f, mtd_device *mtd, void *uarg, bool write,
                              u32 Rec::*answer) {
    Rec r;
    if (copy_from_user(&r, uarg, sizeof(r)))
        return -EFAULT;
    void *udata = (void *)(unsigned long)r.data;
    u32 *uret = &(((Rec *)uarg)->*answer);
    if (write)
        return mtd_cdev_write_oob(f, mtd, r.start, r.length, udata, uret);
    return mtd_cdev_read_oob(mtd, r.start, r.length, udata, uret);
}

static int mtd_cdev_file_mode(file *f, mtd_open_file *mfi, unsigned long arg) {
    mtd_device *mtd = mfi->opened_dev;
    int ret = 0;
    mfi->file_mode = MTD_FILE_NORMAL;
    switch (arg) {
    case MTD_FILE_NORMAL:
        break;
    case MTD_FILE_OTP_FACTORY:
    case MTD_FILE_OTP_USER:
        ret = -EOPNOTSUPP;
        break;
    case MTD_FILE_RAW:
        if (!mtd->read_with_oob || !mtd->write_with_oob)
            return -EOPNOTSUPP;
        mfi->file_mode = MTD_FILE_RAW;
        break;
    default:
        ret = -EINVAL;
    }
    f->f_pos = 0;
    return ret;
}

static int mtd_cdev_ioctl(inode *ino, file *f, unsigned cmd, unsigned long arg) {
    mtd_open_file *mfi = mtd_file(f);
    mtd_device *mtd = mfi->opened_dev;
    void *uarg = (void *)arg;
    u32 size = (cmd >> 16) & 0x1fff;
    if ((cmd & (3u << 30)) && size && !access_ok(uarg, size))
        return -EFAULT;

    switch (cmd) {
    case MTDIOC_INFO: {
        mtd_info_rec info = {};
        info.type = mtd->type;
        info.flags = mtd->flags;
        info.size = (u32)mtd->size;
        info.erasesize = mtd->erasesize;
        info.writesize = mtd->writesize;
        info.oobsize = mtd->oobsize;
        info.ecc_type = 0xffffffff;
        info.ecc_size = 0;
        return copy_to_user(uarg, &info, sizeof(info)) ? -EFAULT : 0;
    }
    case MTDIOC_ERASE:
        return mtd_cdev_erase_ioctl<mtd_range_rec>(f, mtd, uarg);
    case MTDIOC_ERASE64:
        return mtd_cdev_erase_ioctl<mtd_range64_rec>(f, mtd, uarg);
    case MTDIOC_WRITE_OOB:
        return mtd_cdev_oob_ioctl(f, mtd, uarg, true, &mtd_oob_rec::length);
    case MTDIOC_WRITE_OOB64:
        return mtd_cdev_oob_ioctl(f, mtd, uarg, true, &mtd_oob64_rec::length);
    case MTDIOC_READ_OOB:
        return mtd_cdev_oob_ioctl(f, mtd, uarg, false, &mtd_oob_rec::start);
    case MTDIOC_READ_OOB64:
        return mtd_cdev_oob_ioctl(f, mtd, uarg, false, &mtd_oob64_rec::length);
    case MTDIOC_LOCK:
    case MTDIOC_UNLOCK: {
        mtd_range_rec r;
        if (copy_from_user(&r, uarg, sizeof(r)))
            return -EFAULT;
        auto op = cmd == MTDIOC_LOCK ? mtd->lock_range : mtd->unlock_range;
        return op ? op(mtd, r.start, r.length) : -EOPNOTSUPP;
    }
    case MTDIOC_REGION_COUNT:
        return put_user((u32)mtd->numeraseregions, (u32 *)uarg) ? -EFAULT : 0;
    case MTDIOC_REGION_INFO: {
        mtd_region_rec r;
        if (copy_from_user(&r, uarg, sizeof(r)))
            return -EFAULT;
        if (r.index >= (u32)mtd->numeraseregions)
            return -EINVAL;
        const mtd_region_desc *d = &mtd->region_table[r.index];
        r.region_start = (u32)d->region_start;
        r.block_size = d->block_size;
        r.block_count = d->block_count;
        return copy_to_user(uarg, &r, sizeof(r)) ? -EFAULT : 0;
    }
    case MTDIOC_OOB_SELECT: {
        const mtd_oob_layout *l = mtd->oob_layout;
        if (!l)
            return -EOPNOTSUPP;
        if (l->ecc_count > ARRAY_SIZE(((mtd_oob_select_rec *)nullptr)->ecc_pos))
            return -EINVAL;
        mtd_oob_select_rec sel = {};
        sel.use_ecc = 2;
        sel.ecc_count = l->ecc_count;
        for (int i = 0; i < 8; i++) {
            sel.oob_free[i][0] = l->oob_free[i].offset;
            sel.oob_free[i][1] = l->oob_free[i].length;
        }
        memcpy(sel.ecc_pos, l->ecc_pos, sizeof(sel.ecc_pos));
        return copy_to_user(uarg, &sel, sizeof(sel)) ? -EFAULT : 0;
    }
    case MTDIOC_BLOCK_ISBAD:
    case MTDIOC_BLOCK_MARKBAD: {
        u64 ofs;
        if (copy_from_user(&ofs, uarg, sizeof(ofs)))
            return -EFAULT;
        auto op = cmd == MTDIOC_BLOCK_ISBAD ? mtd->is_bad_block : mtd->mark_bad_block;
        return op ? op(mtd, ofs) : -EOPNOTSUPP;
    }
    case MTDIOC_ECC_LAYOUT:
        if (!mtd->oob_layout)
            return -EOPNOTSUPP;
        return copy_to_user(uarg, mtd->oob_layout, sizeof(mtd_oob_layout)) ? -EFAULT : 0;
    case MTDIOC_ECC_STATS:
        return copy_to_user(uarg, &mtd->ecc_counts, sizeof(mtd->ecc_counts)) ? -EFAULT : 0;
    case MTDIOC_FILE_MODE:
        return mtd_cdev_file_mode(f, mfi, arg);
    default:
        return -ENOTTY;
    }
}

static const file_operations mtd_cdev_fops = {
    .seek = mtd_cdev_llseek,
    .read = mtd_cdev_read,
    .write = mtd_cdev_write,
    .ioctl = mtd_cdev_ioctl,
    .mmap = mtd_cdev_mmap,
    .open = mtd_cdev_open,
    .release = mtd_cdev_release,
};

static int mtd_cdev_init(void) {
    int ret = __register_chrdev(MTD_CHAR_MAJOR, 0, MTD_CDEV_MINORS, "mtd", &mtd_cdev_fops);
    if (ret < 0) {
        printk(KERN_NOTICE "Can't allocate major number %d for Memory Technology Devices.\n",
               MTD_CHAR_MAJOR);
        return ret;
    }
    return 0;
}
device_initcall(mtd_cdev_init);

extern "C" void mtd_cdev_exit(void) {
    __unregister_chrdev(MTD_CHAR_MAJOR, 0, MTD_CDEV_MINORS, "mtd");
}
