// The initial RAM file system: newc cpio archives, plain or compressed,
// unpacked into rootfs through the ordinary file calls; the built-in
// archive first, then the boot loader's image, which becomes
// "/initrd.image" when it is no archive.
#include <asm/prom.h>
#include <xumel/decompress.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/cmdline.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/mm.h>
#include <xumel/namei.h>
#include <xumel/panic.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "init_internal.h"

// The built-in archive: /dev, /dev/console and /root, all owned by 0:0.
struct builtin_entry {
    const char *name;
    u32 mode, rmajor, rminor;
};

static constexpr builtin_entry builtin_entries[] = {
    { "dev", S_IFDIR | 0755, 0, 0 },
    { "dev/console", S_IFCHR | 0600, 5, 1 },
    { "root", S_IFDIR | 0700, 0, 0 },
    { "TRAILER!!!", 0, 0, 0 },
};

#define BUILTIN_ARCHIVE_SIZE 512

struct builtin_archive {
    char bytes[BUILTIN_ARCHIVE_SIZE];
};

static constexpr size_t cstr_len(const char *s) {
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

static constexpr builtin_archive builtin_archive_make() {
    builtin_archive a = {};
    size_t pos = 0;
    u32 ino = 1;
    for (const builtin_entry &e : builtin_entries) {
        size_t namesize = cstr_len(e.name) + 1;
        u32 fields[13] = { e.mode ? ino++ : 0, e.mode, 0, 0, (e.mode & S_IFMT) == S_IFDIR ? 2u : 1u,
                           0, 0, 0, 0, e.rmajor, e.rminor, (u32)namesize, 0 };
        const char magic[] = "070701";
        for (int i = 0; i < 6; i++)
            a.bytes[pos++] = magic[i];
        for (u32 f : fields)
            for (int shift = 28; shift >= 0; shift -= 4)
                a.bytes[pos++] = "0123456789ABCDEF"[(f >> shift) & 0xf];
        for (size_t i = 0; i < namesize; i++)
            a.bytes[pos++] = e.name[i];
        pos = (pos + 3) & ~(size_t)3;
    }
    return a;
}

static constexpr builtin_archive builtin_archive_data = builtin_archive_make();

// The unpacker's state, used only during start-up.

enum cpio_state {
    CPIO_START,
    CPIO_COLLECT,
    CPIO_HEADER,
    CPIO_SKIP,
    CPIO_NAME,
    CPIO_COPY,
    CPIO_SYMLINK,
    CPIO_RESET,
};

#define N_ALIGN(len) ((((len) + 1) & ~3UL) + 2)
#define CPIO_NAME_MAX 4096
#define CPIO_LINK_MAX 4096

struct link_hash_entry {
    link_hash_entry *next;
    unsigned long ino, minor, major;
    u32 mode;
    char name[CPIO_NAME_MAX];
};

struct dir_entry {
    list_head list;
    char *name;
    long mtime;
};

struct cpio_unpacker {
    char *header_buf, *symlink_buf, *name_buf;
    cpio_state state, next_state;
    const char *victim; // the current input
    unsigned long count;
    u64 this_header, next_header;
    char *collected;
    long remains;
    char *collect;
    const char *message;
    int wfd;
    unsigned long ino, major, minor, nlink;
    u32 mode;
    unsigned long body_len, name_len;
    uid_t uid;
    gid_t gid;
    unsigned rdev;
    long mtime;
    link_hash_entry *head[32];
    list_head dir_list;
    char compress_msg[64];
};

static cpio_unpacker *cu;
// The regular file being written, for its time once it is complete.
static char *copy_name;

static void __init cpio_error(const char *x) {
    if (!cu->message)
        cu->message = x;
}

// Hard links: entries of the same inode and device.

static int __init link_hash(unsigned long major, unsigned long minor, unsigned long ino) {
    unsigned long tmp = ino + minor + (major << 3);
    tmp += tmp >> 5;
    return (int)(tmp & 31);
}

// 1 when name became a hard link, -1 when the link failed, 0 when it is the
// first of its inode.
static int __init link_check(const char *name) {
    if (cu->nlink < 2)
        return 0;
    link_hash_entry **p = &cu->head[link_hash(cu->major, cu->minor, cu->ino)];
    for (link_hash_entry *q = *p; q; p = &q->next, q = *p) {
        if (q->ino != cu->ino || q->minor != cu->minor || q->major != cu->major ||
            ((q->mode ^ cu->mode) & S_IFMT))
            continue;
        return sys_link(q->name, name) ? -1 : 1;
    }
    link_hash_entry *q = (link_hash_entry *)kmalloc(sizeof(link_hash_entry), GFP_KERNEL);
    if (!q)
        panic("can't allocate link hash entry");
    q->major = cu->major;
    q->minor = cu->minor;
    q->ino = cu->ino;
    q->mode = cu->mode;
    strlcpy(q->name, name, sizeof(q->name));
    q->next = nullptr;
    *p = q;
    return 0;
}

static void __init link_hash_free(void) {
    for (link_hash_entry *&h : cu->head) {
        while (h) {
            link_hash_entry *q = h;
            h = q->next;
            kfree(q);
        }
    }
}

static long __init mtime_set(const char *name, long mtime) {
    timespec t[2] = { { mtime, 0 }, { mtime, 0 } };
    return sys_utimensat(AT_FDCWD, name, t, AT_SYMLINK_NOFOLLOW);
}

static void __init dir_add(const char *name, long mtime) {
    dir_entry *de = (dir_entry *)kmalloc(sizeof(dir_entry), GFP_KERNEL);
    char *copy = de ? kstrdup(name, GFP_KERNEL) : nullptr;
    if (!copy)
        panic("can't allocate dir_entry buffer");
    de->name = copy;
    de->mtime = mtime;
    list_add(&de->list, &cu->dir_list);
}

// Directories get their time once everything inside them is written.
static void __init dir_times_set(void) {
    dir_entry *de, *tmp;
    list_for_each_entry_safe(de, tmp, &cu->dir_list, list) {
        list_del(&de->list);
        mtime_set(de->name, de->mtime);
        kfree(de->name);
        kfree(de);
    }
}

// The state machine.

static void __init header_parse(const char *s) {
    unsigned long parsed[12];
    char buf[9];
    buf[8] = '\0';
    for (int i = 0, j = 6; i < 12; i++, j += 8) {
        memcpy(buf, s + j, 8);
        parsed[i] = simple_strtoul(buf, nullptr, 16);
    }
    cu->ino = parsed[0];
    cu->mode = (u32)parsed[1];
    cu->uid = (uid_t)parsed[2];
    cu->gid = (gid_t)parsed[3];
    cu->nlink = parsed[4];
    cu->mtime = (long)parsed[5];
    cu->body_len = parsed[6];
    cu->major = parsed[7];
    cu->minor = parsed[8];
    cu->rdev = new_encode_dev(MKDEV(parsed[9], parsed[10]));
    cu->name_len = parsed[11];
}

static void __init eat(unsigned long n) {
    cu->victim += n;
    cu->this_header += n;
    cu->count -= n;
}

static void __init read_into(char *buf, unsigned long size, cpio_state next) {
    if (cu->count >= size) {
        cu->collected = (char *)cu->victim;
        eat(size);
        cu->state = next;
    } else {
        cu->collect = cu->collected = buf;
        cu->remains = (long)size;
        cu->next_state = next;
        cu->state = CPIO_COLLECT;
    }
}

static int __init do_start(void) {
    read_into(cu->header_buf, 110, CPIO_HEADER);
    return 0;
}

static int __init do_collect(void) {
    unsigned long n = cu->remains;
    if (cu->count < n)
        n = cu->count;
    memcpy(cu->collect, cu->victim, n);
    eat(n);
    cu->collect += n;
    cu->remains -= (long)n;
    if (cu->remains != 0)
        return 1;
    cu->state = cu->next_state;
    return 0;
}

static int __init do_header(void) {
    if (!memcmp(cu->collected, "070707", 6)) {
        cpio_error("incorrect cpio method used: use -H newc option");
        return 1;
    }
    if (memcmp(cu->collected, "070701", 6)) {
        cpio_error("no cpio magic");
        return 1;
    }
    header_parse(cu->collected);
    cu->next_header = cu->this_header + N_ALIGN(cu->name_len) + cu->body_len;
    cu->next_header = (cu->next_header + 3) & ~3ULL;
    cu->state = CPIO_SKIP;
    if (cu->name_len <= 0 || cu->name_len > CPIO_NAME_MAX)
        return 0;
    if (S_ISLNK(cu->mode)) {
        if (cu->body_len > CPIO_LINK_MAX)
            return 0;
        cu->collect = cu->collected = cu->symlink_buf;
        cu->remains = (long)(N_ALIGN(cu->name_len) + cu->body_len);
        cu->next_state = CPIO_SYMLINK;
        cu->state = CPIO_COLLECT;
        return 0;
    }
    if (S_ISREG(cu->mode) || !cu->body_len)
        read_into(cu->name_buf, N_ALIGN(cu->name_len), CPIO_NAME);
    return 0;
}

static int __init do_skip(void) {
    if (cu->this_header + cu->count < cu->next_header) {
        eat(cu->count);
        return 1;
    }
    eat((unsigned long)(cu->next_header - cu->this_header));
    cu->state = cu->next_state;
    return 0;
}

static int __init do_reset(void) {
    while (cu->count && *cu->victim == '\0')
        eat(1);
    if (cu->count && (cu->this_header & 3))
        cpio_error("broken padding");
    return 1;
}

// The entry's name must end within its stated length.
static bool __init name_terminated(const char *name) {
    if (name[cu->name_len - 1] == '\0')
        return true;
    cpio_error("malformed archive: name not terminated");
    return false;
}

// Something of another type at the path goes first.
static void __init path_clean(const char *path, u32 mode) {
    stat_record st;
    if (vfs_lstat(path, &st) || !((st.mode ^ mode) & S_IFMT))
        return;
    if (S_ISDIR(st.mode))
        sys_rmdir(path);
    else
        sys_unlink(path);
}

static int __init do_name(void) {
    cu->state = CPIO_SKIP;
    cu->next_state = CPIO_RESET;
    char *name = cu->collected;
    if (!name_terminated(name))
        return 1;
    if (!strcmp(name, "TRAILER!!!")) {
        link_hash_free();
        return 0;
    }
    path_clean(name, cu->mode);
    if (S_ISREG(cu->mode)) {
        int ml = link_check(name);
        if (ml >= 0) {
            int flags = O_WRONLY | O_CREAT;
            if (ml != 1)
                flags |= O_TRUNC;
            cu->wfd = (int)sys_open(name, flags, cu->mode);
            if (cu->wfd >= 0) {
                sys_fchown(cu->wfd, cu->uid, cu->gid);
                sys_fchmod(cu->wfd, cu->mode);
                if (cu->body_len)
                    sys_ftruncate(cu->wfd, cu->body_len);
                copy_name = kstrdup(name, GFP_KERNEL);
                cu->state = CPIO_COPY;
            }
        }
    } else if (S_ISDIR(cu->mode)) {
        sys_mkdir(name, cu->mode);
        sys_chown(name, cu->uid, cu->gid);
        sys_chmod(name, cu->mode);
        dir_add(name, cu->mtime);
    } else if (S_ISBLK(cu->mode) || S_ISCHR(cu->mode) || S_ISFIFO(cu->mode) ||
               S_ISSOCK(cu->mode)) {
        if (!link_check(name)) {
            sys_mknod(name, cu->mode, cu->rdev);
            sys_chown(name, cu->uid, cu->gid);
            sys_chmod(name, cu->mode);
            mtime_set(name, cu->mtime);
        }
    }
    return 0;
}

static int __init do_copy(void) {
    if (cu->count >= cu->body_len) {
        sys_write(cu->wfd, cu->victim, cu->body_len);
        sys_close(cu->wfd);
        mtime_set(copy_name, cu->mtime);
        kfree(copy_name);
        copy_name = nullptr;
        eat(cu->body_len);
        cu->state = CPIO_SKIP;
        return 0;
    }
    sys_write(cu->wfd, cu->victim, cu->count);
    cu->body_len -= cu->count;
    eat(cu->count);
    return 1;
}

static int __init do_symlink(void) {
    char *name = cu->collected;
    if (!name_terminated(name))
        return 1;
    name[N_ALIGN(cu->name_len) + cu->body_len] = '\0';
    path_clean(name, cu->mode);
    sys_symlink(name + N_ALIGN(cu->name_len), name);
    sys_lchown(name, cu->uid, cu->gid);
    mtime_set(name, cu->mtime);
    cu->state = CPIO_SKIP;
    cu->next_state = CPIO_RESET;
    return 0;
}

static int __init cpio_step(void) {
    switch (cu->state) {
    case CPIO_START:
        return do_start();
    case CPIO_COLLECT:
        return do_collect();
    case CPIO_HEADER:
        return do_header();
    case CPIO_SKIP:
        return do_skip();
    case CPIO_NAME:
        return do_name();
    case CPIO_COPY:
        return do_copy();
    case CPIO_SYMLINK:
        return do_symlink();
    case CPIO_RESET:
        return do_reset();
    }
    return 1;
}

static unsigned long __init write_buffer(const char *buf, unsigned long len) {
    cu->count = len;
    cu->victim = buf;
    while (!cpio_step())
        ;
    return len - cu->count;
}

// The sink of a decompressor: each chunk through the machine; a following
// archive may start inside a chunk.
static long __init flush_buffer(void *bufv, unsigned long len) {
    const char *buf = (const char *)bufv;
    long origlen = (long)len;
    if (cu->message)
        return -1;
    while (len) {
        unsigned long written = write_buffer(buf, len);
        len -= written;
        buf += written;
        if (!len)
            break;
        char c = *buf;
        if (c == '0')
            cu->state = CPIO_START;
        else if (c == 0)
            cu->state = CPIO_RESET;
        else
            cpio_error("junk in compressed archive");
        if (cu->message)
            break;
    }
    return origlen;
}

// Where the machine may stop at the end of an input: between entries.
static bool __init cpio_between_entries(void) {
    return cu->state == CPIO_START || cu->state == CPIO_RESET;
}

static const char *cpio_unpack_buffer(const char *buf, unsigned long len) {
    cu->message = nullptr;
    cu->this_header = 0;
    cu->state = CPIO_START;
    while (!cu->message && len) {
        if (*buf == '0' && !(cu->this_header & 3)) {
            cu->state = CPIO_START;
            unsigned long written = write_buffer(buf, len);
            buf += written;
            len -= written;
            if (!len && !cpio_between_entries())
                cpio_error("truncated archive");
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            cu->this_header++;
            continue;
        }
        cu->this_header = 0;
        const char *method;
        decompress_fn decompress = decompressor_for_magic((const u8 *)buf, (long)len, &method);
        long consumed = 0;
        if (decompress) {
            int res = decompress((u8 *)buf, (long)len, nullptr, flush_buffer, nullptr, 0,
                                 &consumed, cpio_error);
            if (res)
                cpio_error("decompressor failed");
        } else if (method) {
            snprintf(cu->compress_msg, sizeof(cu->compress_msg),
                     "compression method %s not configured", method);
            cpio_error(cu->compress_msg);
        } else {
            cpio_error("junk in compressed archive");
        }
        if (cu->state != CPIO_RESET)
            cpio_error("junk in compressed archive");
        if (consumed <= 0 || (unsigned long)consumed > len)
            break;
        buf += consumed;
        len -= consumed;
    }
    return cu->message;
}

extern "C" const char *cpio_unpack(const char *buf, unsigned long len) {
    cu = (cpio_unpacker *)kzalloc(sizeof(*cu), GFP_KERNEL);
    char *hb = (char *)kmalloc(110, GFP_KERNEL);
    char *sb = (char *)kmalloc(CPIO_NAME_MAX + 1 + CPIO_LINK_MAX + 1 + 4, GFP_KERNEL);
    char *nb = (char *)kmalloc(N_ALIGN(CPIO_NAME_MAX), GFP_KERNEL);
    if (!cu || !hb || !sb || !nb)
        panic("can't allocate buffers");
    cu->header_buf = hb;
    cu->symlink_buf = sb;
    cu->name_buf = nb;
    INIT_LIST_HEAD(&cu->dir_list);
    const char *msg = cpio_unpack_buffer(buf, len);
    dir_times_set();
    link_hash_free();
    if (copy_name) {
        kfree(copy_name);
        copy_name = nullptr;
    }
    kfree(nb);
    kfree(sb);
    kfree(hb);
    // A message points into the record only for an unknown method.
    static char msg_copy[64];
    if (msg == cu->compress_msg) {
        strlcpy(msg_copy, msg, sizeof(msg_copy));
        msg = msg_copy;
    }
    kfree(cu);
    cu = nullptr;
    return msg;
}

// The RAM image.

extern "C" {
int initrd_retain;
}

static int __init retain_initrd_setup(char *str) {
    if (*str)
        return 0;
    initrd_retain = 1;
    return 1;
}
__setup("retain_initrd", retain_initrd_setup);

// Frees the image's pages, sparing the crash-kernel region.
static void __init initrd_area_release(unsigned long start, unsigned long end) {
    // The region's end is its last byte.
    unsigned long crash_start = 0, crash_end = 0;
    if (crashk_res.end > crashk_res.start) {
        crash_start = (unsigned long)__va(crashk_res.start);
        crash_end = (unsigned long)__va(crashk_res.end);
    }
    if (!crash_end || end <= crash_start || start > crash_end) {
        free_initrd_mem(start, end);
        return;
    }
    memset((void *)start, 0, end - start);
    if (start < crash_start)
        free_initrd_mem(start, crash_start);
    if (end > crash_end + 1)
        free_initrd_mem(PAGE_ALIGN(crash_end + 1), end);
}

extern "C" void initrd_memory_release(void) {
    if (!initrd_retain)
        initrd_area_release(initrd_start, initrd_end);
    initrd_start = initrd_end = 0;
}

// Empties the root after an image that was no archive.
struct root_names {
    char buf[1024];
    int used;
    bool full;
};

static int root_name_collect(void *ctx, const char *name, int len, loff_t off, u64 ino,
                             unsigned d_type) {
    root_names *rn = (root_names *)ctx;
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return 0;
    if (rn->used + len + 2 > (int)sizeof(rn->buf)) {
        rn->full = true;
        return -EINVAL;
    }
    rn->buf[rn->used++] = '/';
    memcpy(rn->buf + rn->used, name, len);
    rn->used += len;
    rn->buf[rn->used++] = '\0';
    return 0;
}

static void __init root_clean(void) {
    static bool warned;
    for (;;) {
        file *f = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
        if (IS_ERR(f))
            return;
        root_names *rn = (root_names *)kzalloc(sizeof(*rn), GFP_KERNEL);
        if (!rn) {
            fput(f);
            return;
        }
        if (f->f_op && f->f_op->list_dir)
            f->f_op->list_dir(f, rn, root_name_collect);
        fput(f);
        bool removed = false;
        for (int pos = 0; pos < rn->used; pos += (int)strlen(rn->buf + pos) + 1) {
            const char *path = rn->buf + pos;
            stat_record st;
            if (vfs_lstat(path, &st)) {
                if (!warned) {
                    printk(KERN_WARNING "initramfs: cannot read the status of %s\n", path);
                    warned = true;
                }
                continue;
            }
            if (S_ISDIR(st.mode) ? !sys_rmdir(path) : !sys_unlink(path))
                removed = true;
        }
        bool more = rn->full && removed;
        kfree(rn);
        if (!more)
            return;
    }
}

static int __init rootfs_populate(void) {
    const char *err = cpio_unpack(builtin_archive_data.bytes, BUILTIN_ARCHIVE_SIZE);
    if (err)
        panic("%s", err);
    if (!initrd_start)
        return 0;
    printk(KERN_INFO "Trying to unpack rootfs image as initramfs...\n"
                     "initrd_start 0x%lx initrd_end 0x%lx size %lu\n",
           initrd_start, initrd_end, initrd_end - initrd_start);
    err = cpio_unpack((const char *)initrd_start, initrd_end - initrd_start);
    if (!err) {
        initrd_memory_release();
        return 0;
    }
    root_clean();
    cpio_unpack(builtin_archive_data.bytes, BUILTIN_ARCHIVE_SIZE);
    printk(KERN_INFO "rootfs image is not initramfs (%s); looks like an initrd\n", err);
    int fd = (int)sys_open("/initrd.image", O_WRONLY | O_CREAT, 0700);
    if (fd < 0)
        return 0;
    sys_write(fd, (const char *)initrd_start, initrd_end - initrd_start);
    sys_close(fd);
    initrd_memory_release();
    return 0;
}
rootfs_initcall(rootfs_populate);
