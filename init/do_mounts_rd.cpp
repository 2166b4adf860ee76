// RAM-disk images: the boot options that ask for one, the identification
// of the image at its start block (compressed, romfs, cramfs, squashfs,
// Minix, ext2), its copy into /dev/ram, plain or through a decompressor,
// and the prompt for the next medium.
#include <xumel/bdio.h>
#include <xumel/byteorder.h>
#include <xumel/cmdline.h>
#include <xumel/decompress.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/ioctl.h>
#include <xumel/kernel.h>
#include <xumel/namei.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/stdarg.h>
#include <xumel/termios.h>
#include <xumel/tty.h>

#include "init_internal.h"

#define RD_BLOCK 1024
#define RD_PROBE 512

extern "C" {
int ramdisk_load_enabled;
int ramdisk_image_start;
}
static int ramdisk_prompt = 1;

static int __init load_ramdisk_setup(char *str) {
    ramdisk_load_enabled = simple_strtol(str, nullptr, 0) & 3;
    return 1;
}
__setup("load_ramdisk=", load_ramdisk_setup);

static int __init prompt_ramdisk_setup(char *str) {
    ramdisk_prompt = simple_strtol(str, nullptr, 0) & 1;
    return 1;
}
__setup("prompt_ramdisk=", prompt_ramdisk_setup);

static int __init ramdisk_start_setup(char *str) {
    ramdisk_image_start = (int)simple_strtol(str, nullptr, 0);
    return 1;
}
__setup("ramdisk_start=", ramdisk_start_setup);

// Identification.

// Blocks of 1 KB from a size in bytes; 64-bit, so a size near 4 GB does
// not wrap to nothing.
static long __init rd_blocks(u64 bytes) {
    u64 n = (bytes + RD_BLOCK - 1) / RD_BLOCK;
    return n > 0x7fffffff ? 0x7fffffff : (long)n;
}

// A count of blocks of 1 KB << shift, as the super-blocks give it.
static long __init rd_shifted(u32 count, unsigned shift) {
    if (shift >= 32)
        return 0;
    u64 n = (u64)count << shift;
    return n > 0x7fffffff ? 0x7fffffff : (long)n;
}

static long __init rd_block_read(int fd, long block, u8 *buf) {
    memset(buf, 0xe5, RD_PROBE);
    sys_lseek(fd, (loff_t)block * RD_BLOCK, SEEK_SET);
    return sys_read(fd, (char *)buf, RD_PROBE);
}

// The image's size in 1 KB blocks; 0 for a compressed image (its
// decompressor in *dec), -1 when there is none to load.
static long __init ramdisk_image_identify(int fd, long start, decompress_fn *dec) {
    u8 *buf = (u8 *)kmalloc(RD_PROBE, GFP_KERNEL);
    if (!buf)
        return -1;
    long nblocks = -1;
    const char *name = nullptr;
    *dec = nullptr;
    rd_block_read(fd, start, buf);
    decompress_fn d = decompressor_for_magic(buf, RD_PROBE, &name);
    u32 w0 = get_unaligned_be32(buf), w1 = get_unaligned_be32(buf + 4);
    if (name) {
        if (d) {
            printk(KERN_NOTICE "RAMDISK: %s image found at block %ld\n", name, start);
            *dec = d;
            nblocks = 0;
        } else {
            printk(KERN_EMERG "RAMDISK: %s decompressor not configured!\n", name);
        }
        goto done;
    }
    if (w0 == 0x2d726f6d && w1 == 0x3166732d) {
        printk(KERN_NOTICE "RAMDISK: romfs filesystem found at block %ld\n", start);
        nblocks = rd_blocks(get_unaligned_be32(buf + 8));
        goto found;
    }
    if (w0 == 0x28cd3d45) {
        printk(KERN_NOTICE "RAMDISK: cramfs filesystem found at block %ld\n", start);
        nblocks = rd_blocks(w1);
        goto found;
    }
    if (w0 == 0x68737173) {
        printk(KERN_NOTICE "RAMDISK: squashfs filesystem found at block %ld\n", start);
        nblocks = rd_blocks(get_unaligned_le64(buf + 40));
        goto found;
    }
    // The next block holds the super-block of Minix and ext2.
    rd_block_read(fd, start + 1, buf);
    {
        // Minix volumes carry the byte order of the machine that made them.
        u16 mle = get_unaligned_le16(buf + 16), mbe = get_unaligned_be16(buf + 16);
        bool le = mle == 0x137f || mle == 0x138f;
        if (le || mbe == 0x137f || mbe == 0x138f) {
            printk(KERN_NOTICE "RAMDISK: Minix filesystem found at block %ld\n", start);
            u16 zones = le ? get_unaligned_le16(buf + 2) : get_unaligned_be16(buf + 2);
            u16 log = le ? get_unaligned_le16(buf + 10) : get_unaligned_be16(buf + 10);
            nblocks = rd_shifted(zones, log);
            goto found;
        }
    }
    if (get_unaligned_le16(buf + 56) == 0xef53) {
        printk(KERN_NOTICE "RAMDISK: ext2 filesystem found at block %ld\n", start);
        nblocks = rd_shifted(get_unaligned_le32(buf + 4), buf[24]);
        goto found;
    }
    printk(KERN_NOTICE "RAMDISK: Couldn't find valid RAM disk image starting at %ld.\n", start);
    goto done;
found:
    // A size that comes to nothing has nothing to copy: no image either.
    if (!nblocks) {
        printk(KERN_NOTICE "RAMDISK: Couldn't find valid RAM disk image starting at %ld.\n",
               start);
        nblocks = -1;
    }
done:
    sys_lseek(fd, (loff_t)start * RD_BLOCK, SEEK_SET);
    kfree(buf);
    return nblocks;
}

// Compressed images.

static int crd_in_fd, crd_out_fd;
static bool crd_failed;

static long __init crd_fill(void *buf, unsigned long size) {
    long r = sys_read(crd_in_fd, (char *)buf, size);
    if (r < 0)
        printk(KERN_ERR "RAMDISK: error while reading compressed data");
    else if (r == 0)
        printk(KERN_ERR "RAMDISK: EOF while reading compressed data");
    return r;
}

static long __init crd_flush(void *buf, unsigned long len) {
    long written = sys_write(crd_out_fd, (const char *)buf, len);
    if (written != (long)len && !crd_failed) {
        printk(KERN_ERR "RAMDISK: incomplete write (%ld != %lu)\n", written, len);
        crd_failed = true;
    }
    return written;
}

static void __init crd_error(const char *msg) {
    printk(KERN_ERR "%s\n", msg);
    crd_failed = true;
}

static int __init crd_load(int in_fd, int out_fd, decompress_fn dec) {
    crd_in_fd = in_fd;
    crd_out_fd = out_fd;
    crd_failed = false;
    int r = dec(nullptr, 0, crd_fill, crd_flush, nullptr, 0, nullptr, crd_error);
    return crd_failed ? 1 : r;
}

// Plain images.

// The size of the block device behind fd in 1 KB blocks; 0 when unknown.
static long __init rd_device_blocks(int fd) {
    unsigned long sectors = 0;
    if (sys_ioctl(fd, BDIO_GET_SECTORS, (unsigned long)&sectors) < 0)
        return 0;
    return (long)(sectors >> 1);
}

// Copies nblocks from in_fd, a medium of per_disk blocks each, to out_fd.
static int __init rd_copy(const char *from, int in_fd, int out_fd, long nblocks, long per_disk) {
    static const char rotator[4] = { '|', '/', '-', '\\' };
    char *buf = (char *)kmalloc(RD_BLOCK, GFP_KERNEL);
    if (!buf) {
        printk(KERN_ERR "RAMDISK: could not allocate buffer\n");
        return -1;
    }
    long disks = (nblocks - 1) / per_disk + 1;
    printk(KERN_NOTICE "RAMDISK: Loading %ldKiB [%ld disk%s] into ram disk... ", nblocks, disks,
           disks > 1 ? "s" : "");
    unsigned rotate = 0;
    int disk = 1;
    for (long i = 0; i < nblocks; i++) {
        if (i && i % per_disk == 0) {
            printk("done disk #%d.\n", disk++);
            rotate = 0;
            if (sys_close(in_fd)) {
                printk("Error closing the disk.\n");
                in_fd = -1;
                break;
            }
            media_change_prompt("disk #%d", disk);
            in_fd = (int)sys_open(from, O_RDONLY, 0);
            if (in_fd < 0) {
                printk("Error opening disk.\n");
                break;
            }
            printk("Loading disk #%d... ", disk);
        }
        // A medium shorter than its header says reads as zeros, never as
        // the previous block again.
        long got = sys_read(in_fd, buf, RD_BLOCK);
        if (got < RD_BLOCK)
            memset(buf + (got > 0 ? got : 0), 0, RD_BLOCK - (got > 0 ? got : 0));
        sys_write(out_fd, buf, RD_BLOCK);
        if (!(i % 16)) {
            printk("%c\b", rotator[rotate & 3]);
            rotate++;
        }
    }
    kfree(buf);
    if (in_fd >= 0)
        printk("done.\n");
    return in_fd;
}

extern "C" int ramdisk_image_load(const char *from) {
    int res = 0;
    int out_fd = (int)sys_open("/dev/ram", O_RDWR, 0);
    if (out_fd < 0)
        goto out;
    {
        int in_fd = (int)sys_open(from, O_RDONLY, 0);
        if (in_fd < 0)
            goto close_out;
        decompress_fn dec;
        long nblocks = ramdisk_image_identify(in_fd, ramdisk_image_start, &dec);
        if (nblocks == 0) {
            res = crd_load(in_fd, out_fd, dec) == 0;
        } else if (nblocks > 0) {
            long rd_blocks_have = rd_device_blocks(out_fd);
            long per_disk;
            if (nblocks > rd_blocks_have) {
                printk("RAMDISK: image too big! (%ldKiB/%ldKiB)\n", nblocks, rd_blocks_have);
                goto close_in;
            }
            if (!strcmp(from, "/initrd.image")) {
                per_disk = nblocks;
            } else {
                per_disk = rd_device_blocks(in_fd);
                if (!per_disk) {
                    printk(KERN_ERR "RAMDISK: could not determine device size\n");
                    goto close_in;
                }
            }
            in_fd = rd_copy(from, in_fd, out_fd, nblocks, per_disk);
            res = in_fd >= 0;
        }
    close_in:
        if (in_fd >= 0)
            sys_close(in_fd);
    }
close_out:
    sys_close(out_fd);
out:
    sys_unlink("/dev/ram");
    return res;
}

extern "C" int ramdisk_disk_load(int n) {
    if (ramdisk_prompt)
        media_change_prompt("root floppy disk to be loaded into RAM disk");
    devnode_create("/dev/root", root_devnum);
    devnode_create("/dev/ram", MKDEV(1, n));
    return ramdisk_image_load("/dev/root");
}

// The floppy eject command.
#define FDEJECT 0x025a

extern "C" void media_change_prompt(const char *fmt, ...) {
    char name[64];
    va_list args;
    va_start(args, fmt);
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    int fd = (int)sys_open("/dev/root", O_RDWR | O_NDELAY, 0);
    if (fd >= 0) {
        sys_ioctl(fd, FDEJECT, 0);
        sys_close(fd);
    }
    printk(KERN_NOTICE "VFS: Insert %s and press ENTER\n", name);
    fd = (int)sys_open("/dev/console", O_RDWR, 0);
    if (fd < 0)
        return;
    ktermios t;
    sys_ioctl(fd, TCGETS, (unsigned long)&t);
    t.c_lflag &= ~ICANON;
    sys_ioctl(fd, TCSETSF, (unsigned long)&t);
    char c;
    sys_read(fd, &c, 1);
    t.c_lflag |= ICANON;
    sys_ioctl(fd, TCSETSF, (unsigned long)&t);
    sys_close(fd);
}
