// The memory devices of major 1: physical and kernel memory, I/O ports,
// the null, zero and full sinks and sources, the random devices and a
// writer into the kernel log; one open serves the major and takes the
// operations of the minor from a table.
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <xumel/backing-dev.h>
#include <xumel/capability.h>
#include <xumel/cdev.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/memdev.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/mm.h>
#include <xumel/mm_types.h>
#include <xumel/pipe.h>
#include <xumel/printk.h>
#include <xumel/random.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/shmem_fs.h>
#include <xumel/slab.h>
#include <xumel/splice.h>
#include <xumel/vmalloc.h>

#define MEM_MAJOR 1

// Mappings of mem and kmem are the memory itself; zero's are copies.
static backing_dev_info directly_mappable_bdi = {
    .capabilities = BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_READ_MAP | BDI_CAP_WRITE_MAP |
                    BDI_CAP_EXEC_MAP,
    .name = "mem",
};
static backing_dev_info zero_bdi = {
    .capabilities = BDI_CAP_MAP_COPY | BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .name = "zero",
};

// The physical end of low memory: the direct mapping ends there.
static unsigned long low_memory_end(void) { return __pa(high_memory); }

// The bytes up to the next page boundary from p, at most count.
static size_t page_piece(unsigned long p, size_t count) {
    // A position on a page boundary gives a whole page, so the piece is never 0 while count is
    // not. With 4096-byte pages, p = 0x1ff0 and count = 100, the offset in the page is 4080 and
    // the piece is 16 bytes; the next one starts on the boundary and takes the other 84.
    size_t sz = PAGE_SIZE - (p & (PAGE_SIZE - 1));
    return sz < count ? sz : count;
}

// All or nothing: a request that crosses the end of low memory is refused whole, not shortened. At
// p == end a count of 0 still passes and returns 0. A fault on a later piece also returns -EFAULT
// and leaves the position where it was, though earlier pieces have already reached the user.
static ssize_t mem_dev_read(file *f, char *buf, size_t count, loff_t *ppos) {
    u64 p = (u64)*ppos;
    u64 end = low_memory_end();
    // Compared so that no position, however large, wraps past the end.
    if (p > end || count > end - p)
        return -EFAULT;
    ssize_t read = 0;
    while (count) {
        size_t sz = page_piece((unsigned long)p, count);
        if (copy_to_user(buf, __va((unsigned long)p), sz))
            return -EFAULT;
        buf += sz;
        p += sz;
        count -= sz;
        read += (ssize_t)sz;
    }
    *ppos += read;
    return read;
}

// Copies from the user into kernel memory piece by piece: the bytes
// written, or -EFAULT when a fault came first.
static ssize_t copy_pieces_in(char *to, const char *buf, size_t count) {
    ssize_t written = 0;
    while (count) {
        size_t sz = page_piece((unsigned long)to, count);
        // The copy returns the bytes it could not move. With 4096-byte pages, 5000 bytes to an
        // aligned address go as 4096 and 904; if the second piece falls 100 short, written is 4096
        // + 804 = 4900, and that is returned instead of an error.
        size_t left = copy_from_user(to, buf, sz);
        written += (ssize_t)(sz - left);
        if (left)
            return written ? written : -EFAULT;
        to += sz;
        buf += sz;
        count -= sz;
    }
    return written;
}

static ssize_t mem_dev_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    u64 p = (u64)*ppos;
    u64 end = low_memory_end();
    if (p > end || count > end - p)
        return -EFAULT;
    ssize_t written = copy_pieces_in((char *)__va((unsigned long)p), buf, count);
    // After a partial copy the position moves only past the bytes stored, so a retry with the rest
    // of the buffer goes on at the right address. An error leaves it alone.
    if (written > 0)
        *ppos += written;
    return written;
}

// A debugger reaches such mappings through a temporary mapping.
static const vm_area_ops mmap_mem_ops = {
    .access = phys_mapping_access,
};

// Shared by the mem and kmem mappings, which differ only in how they come to the first frame
// number. The protection has to be settled before the remap, which writes it into the page tables;
// any failure of the remap is reported as -EAGAIN.
static int mem_map_frames(file *f, vm_area_struct *vma, unsigned long pfn) {
    unsigned long size = vma->end - vma->start;
    vma->page_prot = phys_mem_access_prot(f, pfn, size, (u32)vma->page_prot);
    vma->ops = &mmap_mem_ops;
    if (remap_pfn_range(vma, vma->start, pfn, size, vma->page_prot))
        return -EAGAIN;
    return 0;
}

// The file offset is a physical address here, so its page number is already the frame number.
static int mem_dev_mmap(file *f, vm_area_struct *vma) { return mem_map_frames(f, vma, vma->pgoff); }

static int kmem_dev_mmap(file *f, vm_area_struct *vma) {
    // The offset is a kernel virtual address: taking off the page number of PAGE_OFFSET turns it
    // into a frame, so an offset of exactly PAGE_OFFSET gives frame 0. The subtraction is unsigned
    // and wraps for lower offsets; the mask keeps 20 bits of the result, and the check below then
    // rejects a frame beyond physical memory.
    unsigned long pfn = (vma->pgoff - (PAGE_OFFSET >> PAGE_SHIFT)) & ((1ul << 20) - 1);
    if (pfn >= num_physpages)
        return -EIO;
    // From here on the mapping is described by its physical frame, as one made through mem is.
    vma->pgoff = pfn;
    return mem_map_frames(f, vma, pfn);
}

// Kernel virtual memory: low memory directly, the rest page by page
// through a bounce buffer, only within the vmalloc area (modules live
// there too). Addresses below the kernel are not read.
static bool kmem_low(unsigned long p) {
    return p >= PAGE_OFFSET && p < (unsigned long)high_memory;
}

static ssize_t kmem_dev_read(file *f, char *buf, size_t count, loff_t *ppos) {
    // The file position has 64 bits and an address may have fewer; a position that would be cut by
    // the cast is refused first.
    if ((u64)*ppos > ~0ul)
        return -ENXIO;
    unsigned long p = (unsigned long)*ppos;
    ssize_t read = 0, err = 0;
    if (kmem_low(p)) {
        // The part of the request below high_memory. If count reaches further, the loop leaves p
        // at high_memory with the remainder in count, and the second half of the function takes
        // over from there.
        size_t low = (unsigned long)high_memory - p;
        if (low > count)
            low = count;
        while (low) {
            size_t sz = page_piece(p, low);
            if (copy_to_user(buf, (const void *)p, sz))
                return -EFAULT;
            buf += sz;
            p += sz;
            low -= sz;
            count -= sz;
            read += (ssize_t)sz;
        }
    }
    if (count) {
        char *kbuf = (char *)__get_free_page(GFP_KERNEL);
        if (!kbuf)
            return read ? read : -ENOMEM;
        while (count) {
            size_t sz = page_piece(p, count);
            // A piece never crosses a page, so testing its first and last byte is enough to cover
            // it. An address outside the area ends the loop, which is also how a start below
            // PAGE_OFFSET comes to -ENXIO.
            if (!addr_in_vmalloc_range(p) || !addr_in_vmalloc_range(p + sz - 1)) {
                err = -ENXIO;
                break;
            }
            long n = vmalloc_area_read(kbuf, (char *)p, sz);
            // Nothing delivered ends the read with err still 0, so the caller sees the bytes so
            // far or an end of file.
            if (n <= 0)
                break;
            if (copy_to_user(buf, kbuf, (unsigned long)n)) {
                // Errors in this loop break out instead of returning, because the bounce page has
                // to be freed below.
                err = -EFAULT;
                break;
            }
            count -= (size_t)n;
            buf += n;
            read += n;
            p += (unsigned long)n;
        }
        free_page((unsigned long)kbuf);
    }
    *ppos = (loff_t)p;
    // Progress hides the error: bytes already read are reported now, and a following call starts
    // at the failing address and gets the error itself.
    return read ? read : err;
}

// Mirrors the read: low memory is written in place, the rest goes through a bounce page into the
// vmalloc area.
static ssize_t kmem_dev_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    if ((u64)*ppos > ~0ul)
        return -ENXIO;
    unsigned long p = (unsigned long)*ppos;
    ssize_t written = 0, err = 0;
    if (kmem_low(p)) {
        size_t low = (unsigned long)high_memory - p;
        if (low > count)
            low = count;
        ssize_t w = copy_pieces_in((char *)p, buf, low);
        if (w < 0)
            return w;
        written = w;
        p += (unsigned long)w;
        buf += w;
        count -= (size_t)w;
        // A short copy means the user buffer faulted, so the write stops here and does not go on
        // to the vmalloc part with p still in low memory.
        if ((size_t)w < low) {
            *ppos = (loff_t)p;
            return written;
        }
    }
    if (count) {
        char *kbuf = (char *)__get_free_page(GFP_KERNEL);
        if (!kbuf)
            return written ? written : -ENOMEM;
        while (count) {
            size_t sz = page_piece(p, count);
            if (!addr_in_vmalloc_range(p) || !addr_in_vmalloc_range(p + sz - 1)) {
                err = -ENXIO;
                break;
            }
            size_t left = copy_from_user(kbuf, buf, sz);
            // A piece that arrives only in part is dropped whole: nothing of it is written to
            // kernel memory, and written counts just the earlier pieces.
            if (left) {
                err = -EFAULT;
                break;
            }
            long n = vmalloc_area_write(kbuf, (char *)p, sz);
            if (n <= 0)
                break;
            count -= (size_t)n;
            buf += n;
            written += n;
            p += (unsigned long)n;
        }
        free_page((unsigned long)kbuf);
    }
    *ppos = (loff_t)p;
    return written ? written : err;
}

// I/O ports: a byte a port from the position up, none past 65535. A board
// without an I/O window has no ports to reach.
#define PORT_LIMIT 65536

// Reading stops quietly at the limit: from position 65534 a count of 10 reads two ports, returns 2
// and leaves the position at 65536, where the next read returns 0.
static ssize_t port_dev_read(file *f, char *buf, size_t count, loff_t *ppos) {
    // The whole user range is checked once here, since __put_user in the loop does no range check
    // of its own.
    if (!access_ok(buf, count))
        return -EFAULT;
    if (!isa_io_base)
        return -ENXIO;
    u64 i = (u64)*ppos;
    char *p = buf;
    while (count-- > 0 && i < PORT_LIMIT) {
        // The port is read before the byte is stored, so any side effect of the access on the
        // device has happened even if the store faults. A fault also leaves the file position
        // unchanged.
        if (__put_user((char)inb((unsigned long)i), p))
            return -EFAULT;
        i++;
        p++;
    }
    *ppos = (loff_t)i;
    return p - buf;
}

static ssize_t port_dev_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    if (!access_ok(buf, count))
        return -EFAULT;
    if (!isa_io_base)
        return -ENXIO;
    u64 i = (u64)*ppos;
    const char *p = buf;
    while (count-- > 0 && i < PORT_LIMIT) {
        char c;
        // The byte is fetched first, so a fault sends nothing to this port; the ports before it
        // have already been written.
        if (__get_user(c, p))
            return -EFAULT;
        outb((u8)c, (unsigned long)i);
        i++;
        p++;
    }
    *ppos = (loff_t)i;
    return p - buf;
}

// Positions of mem, kmem and port; one of 2 GB or more is no error.
static loff_t memory_dev_lseek(file *f, loff_t offset, int orig) {
    inode *ino = file_inode(f);
    // Held over the read and the update of f_pos, so two relative seeks cannot lose one another's
    // step.
    mutex_guard g(&ino->i_mutex);
    switch (orig) {
    case 1:
        // A relative seek becomes an absolute one and falls into the case below. Seeking from the
        // end is refused, as these devices have no size.
        offset += f->f_pos;
        [[fallthrough]];
    case 0:
        f->f_pos = offset;
        // A kernel address handed back as the new position can look like a negative error number;
        // the flag marks this return value as a result.
        ti_flags_set(current_thread_info(), _TIF_NOERROR);
        return offset;
    default:
        return -EINVAL;
    }
}

static loff_t null_dev_lseek(file *f, loff_t offset, int orig) { return f->f_pos = 0; }

static ssize_t null_dev_read(file *f, char *buf, size_t count, loff_t *ppos) { return 0; }

// Claims the full count without touching buf, so even a bad user pointer succeeds. The zero device
// uses it too.
static ssize_t null_dev_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    return (ssize_t)count;
}

// Reports the whole buffer as consumed without looking at its pages, which lets the splice drain
// the pipe with no copying.
static int pipe_to_null(pipe_info *pipe, pipe_buf *buf, splice_request *sd) {
    return (int)sd->len;
}

static ssize_t null_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                                 unsigned flags) {
    return splice_pipe_to_actor(pipe, out, ppos, len, flags, pipe_to_null);
}

// Serves both zero and full. It clears at most a page at a time so that a huge read can be
// interrupted and gives up the processor in between: with 4096-byte pages, 10000 bytes go as 4096,
// 4096 and 1808. The file position is not used.
static ssize_t zero_dev_read(file *f, char *buf, size_t count, loff_t *ppos) {
    ssize_t written = 0;
    while (count) {
        size_t chunk = count < PAGE_SIZE ? count : PAGE_SIZE;
        size_t left = clear_user(buf + written, chunk);
        written += (ssize_t)(chunk - left);
        if (left)
            return written ? written : -EFAULT;
        count -= chunk;
        if (signal_pending(current))
            return written ? written : -ERESTARTSYS;
        cond_resched();
    }
    return written;
}

static int zero_dev_mmap(file *f, vm_area_struct *vma) {
    // A shared mapping needs common pages behind it that all its users see, and shared memory
    // supplies them. A private one needs no setup here.
    if (vma->vm_flags & MAPF_SHARED)
        return shmem_zero_mapping_setup(vma);
    return 0;
}

static ssize_t full_dev_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    return -ENOSPC;
}

static ssize_t kmsg_dev_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    // One byte more than the message, for the terminating zero that %s needs.
    char *tmp = (char *)kmalloc(count + 1, GFP_KERNEL);
    if (!tmp)
        return -ENOMEM;
    ssize_t ret = -EFAULT;
    if (!copy_from_user(tmp, buf, count)) {
        tmp[count] = 0;
        // The text is passed as an argument and never as the format, so a percent sign in it is
        // printed as it stands.
        ret = printk("%s", tmp);
        // A writer must not be told that more was taken than it gave: 10 bytes logged with a
        // 3-byte prefix would return 13 and are reported as 10.
        if (ret > (ssize_t)count)
            ret = (ssize_t)count; // the log may add a level prefix
    }
    kfree(tmp);
    return ret;
}

// The privilege is tested at open only; the read, write and mmap handlers do not ask again, so
// whoever holds the open file can use them. It guards mem, kmem and port.
extern "C" int mem_dev_open_check(inode *ino, file *f) {
    return capable(PRIV_RAW_IO) ? 0 : -EPERM;
}
EXPORT_KSYM(mem_dev_open_check);

static const file_operations mem_fops = {
    .seek = memory_dev_lseek,
    .read = mem_dev_read,
    .write = mem_dev_write,
    .mmap = mem_dev_mmap,
    .open = mem_dev_open_check,
};

static const file_operations kmem_fops = {
    .seek = memory_dev_lseek,
    .read = kmem_dev_read,
    .write = kmem_dev_write,
    .mmap = kmem_dev_mmap,
    .open = mem_dev_open_check,
};

static const file_operations null_fops = {
    .seek = null_dev_lseek,
    .read = null_dev_read,
    .write = null_dev_write,
    .splice_in = null_splice_write,
};

static const file_operations port_fops = {
    .seek = memory_dev_lseek,
    .read = port_dev_read,
    .write = port_dev_write,
    .open = mem_dev_open_check,
};

static const file_operations zero_fops = {
    .seek = null_dev_lseek,
    .read = zero_dev_read,
    .write = null_dev_write,
    .mmap = zero_dev_mmap,
};

static const file_operations full_fops = {
    .seek = null_dev_lseek,
    .read = zero_dev_read,
    .write = full_dev_write,
};

static const file_operations kmsg_fops = {
    .write = kmsg_dev_write,
};

// One minor of the major. A null fops marks a number with no device, mode 0 leaves the node's
// default mode alone, and a null bdi keeps the mapping's own backing device info.
struct memory_dev {
    const char *name;
    umode_t mode;
    const file_operations *fops;
    backing_dev_info *bdi;
};

// The index is the minor number. Entries not named, such as 6 and 10, are filled with zeros, and
// both the open and the init below rely on that to skip them.
static const memory_dev memory_dev_table[] = {
    [1] = { "mem", 0, &mem_fops, &directly_mappable_bdi },
    [2] = { "kmem", 0, &kmem_fops, &directly_mappable_bdi },
    [3] = { "null", 0666, &null_fops, nullptr },
    [4] = { "port", 0, &port_fops, nullptr },
    [5] = { "zero", 0666, &zero_fops, &zero_bdi },
    [7] = { "full", 0666, &full_fops, nullptr },
    [8] = { "random", 0666, &random_dev_fops, nullptr },
    [9] = { "urandom", 0666, &urandom_dev_fops, nullptr },
    [11] = { "kmsg", 0, &kmsg_fops, nullptr },
};
// The highest index plus one, so 12, gaps included.
#define MEMORY_DEV_MINORS (sizeof(memory_dev_table) / sizeof(memory_dev_table[0]))

extern "C" int memory_dev_open(inode *ino, file *f) {
    unsigned minor = ino->i_rdev & MINORMASK;
    // The range test must come first, as it protects the table access after it.
    if (minor >= MEMORY_DEV_MINORS || !memory_dev_table[minor].fops)
        return -ENXIO;
    const memory_dev &dev = memory_dev_table[minor];
    // Replaces the operations of the major in the open file, so later calls go straight to the
    // minor's handlers and this function runs once per open. The device's own open, if it has one,
    // runs last and decides the result.
    f->f_op = dev.fops;
    if (dev.bdi)
        f->f_mapping->backing_dev_info = dev.bdi;
    return dev.fops->open ? dev.fops->open(ino, f) : 0;
}
EXPORT_KSYM(memory_dev_open);

static const file_operations memory_fops = {
    .open = memory_dev_open,
};

// Called for each node of the class. It changes the mode alone; the null result leaves the node's
// name to the default.
extern "C" char *memory_dev_node_mode(device *dev, umode_t *mode) {
    unsigned minor = MINOR(dev->devt);
    // The caller may pass no mode pointer, so that is tested before anything is stored through it.
    if (mode && minor < MEMORY_DEV_MINORS && memory_dev_table[minor].mode)
        *mode = memory_dev_table[minor].mode;
    return nullptr;
}
EXPORT_KSYM(memory_dev_node_mode);

static device_class *mem_class;

static int __init memory_devices_init(void) {
    int err = bdi_init(&zero_bdi);
    if (err)
        return err;
    if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops) < 0)
        printk("unable to get major %d for memory devs\n", MEM_MAJOR);
    mem_class = class_create(nullptr, "mem");
    if (IS_ERR(mem_class))
        return (int)PTR_ERR(mem_class);
    // Set before the devices are created, so that their nodes already get the modes of the table.
    mem_class->devnode = memory_dev_node_mode;
    // Minor 0 has no entry, so the loop starts at 1; gaps are recognised by their null name.
    for (unsigned minor = 1; minor < MEMORY_DEV_MINORS; minor++)
        if (memory_dev_table[minor].name)
            device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s",
                          memory_dev_table[minor].name);
    return 0;
}
fs_initcall(memory_devices_init);
