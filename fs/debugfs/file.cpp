// The ready-made debugfs files: the default operations, integers shown and
// set through simple attribute files, booleans and read-only blobs.
#include <asm/uaccess.h>
#include <xumel/debugfs.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/libfs.h>

#include "debugfs_internal.h"

// Exposes kernel variables and memory blobs as small files. Each creation function passes the
// variable's address to debugfs_create_file as the file's data, and the read and write functions
// reach the variable through it. Integers use the simple attribute helpers, which convert between
// text and u64 around get and set functions generated by macros; booleans and blobs have their own
// handlers behind default_open. Nothing is copied at creation, so the variable must outlive its
// file.
static ssize_t default_read_file(file *f, char *buf, size_t count, loff_t *ppos) { return 0; }
// Reports the whole count as written without touching buf, so a caller that loops over short
// writes finishes at once.
static ssize_t default_write_file(file *f, const char *buf, size_t count, loff_t *ppos) {
    return (ssize_t)count;
}
// Hands the data given at creation from the inode to the open file, where the boolean and blob
// handlers look for it.
static int default_open(inode *ino, file *f) {
    if (ino->i_private)
        f->private_data = ino->i_private;
    return 0;
}

extern "C" const file_operations debugfs_file_operations = {
    .read = default_read_file,
    .write = default_write_file,
    .open = default_open,
};

// The get and set functions of each width; the x kinds share them.
#define DEBUGFS_WIDTH(bits)                                   \
    static int debugfs_u##bits##_get(void *data, u64 *val) { \
        *val = *(u##bits *)data;                              \
        return 0;                                             \
    }                                                         \
    static int debugfs_u##bits##_set(void *data, u64 val) {  \
        *(u##bits *)data = (u##bits)val;                      \
        return 0;                                             \
    }
// The set functions narrow by cast and still report success: 300 written to a u8 file stores 44
// (300 - 256).
DEBUGFS_WIDTH(8)
DEBUGFS_WIDTH(16)
DEBUGFS_WIDTH(32)
DEBUGFS_WIDTH(64)

static int debugfs_size_t_get(void *data, u64 *val) {
    *val = *(size_t *)data;
    return 0;
}
static int debugfs_size_t_set(void *data, u64 val) {
    *(size_t *)data = (size_t)val;
    return 0;
}

// One attribute file's operations: open with get and set (either may be
// null) and a format.
#define DEBUGFS_ATTR(name, get, set, fmt)                                    \
    static int name##_open(inode *ino, file *f) {                            \
        return simple_attr_open(ino, f, get, set, fmt);                      \
    }                                                                        \
    static const file_operations name = {                                    \
        .seek = generic_file_llseek,                                         \
        .read = simple_attr_read,                                            \
        .write = simple_attr_write,                                          \
        .open = name##_open,                                                 \
        .release = simple_attr_release,                                      \
    };

// Read-write, write-only and read-only sets of one kind.
#define DEBUGFS_KIND(kind, width, fmt)                                                     \
    DEBUGFS_ATTR(fops_##kind, debugfs_u##width##_get, debugfs_u##width##_set, fmt)         \
    DEBUGFS_ATTR(fops_##kind##_wo, nullptr, debugfs_u##width##_set, fmt)                   \
    DEBUGFS_ATTR(fops_##kind##_ro, debugfs_u##width##_get, nullptr, fmt)

// Each line makes three tables, here fops_u8, fops_u8_wo and fops_u8_ro, each with its open
// function. The x formats pad to the type's width: 10 reads as 0x0a through x8 and as 0x000a
// through x16.
DEBUGFS_KIND(u8, 8, "%llu\n")
DEBUGFS_KIND(u16, 16, "%llu\n")
DEBUGFS_KIND(u32, 32, "%llu\n")
DEBUGFS_KIND(u64, 64, "%llu\n")
DEBUGFS_KIND(x8, 8, "0x%02llx\n")
DEBUGFS_KIND(x16, 16, "0x%04llx\n")
DEBUGFS_KIND(x32, 32, "0x%08llx\n")
DEBUGFS_ATTR(fops_x64, debugfs_u64_get, debugfs_u64_set, "0x%016llx\n")
DEBUGFS_ATTR(fops_size_t, debugfs_size_t_get, debugfs_size_t_set, "%llu\n")

// The set a mode selects: read and write bits, write bits alone, else
// read only.
static const file_operations *debugfs_pick(unsigned mode, const file_operations *rw,
                                           const file_operations *wo,
                                           const file_operations *ro) {
    // One bit of any class is enough: 0644 hits both masks and gets rw, 0200 gets wo, 0444 gets
    // ro. Mode 0 falls through to ro as well.
    if ((mode & 0222) && (mode & 0444))
        return rw;
    if (mode & 0222)
        return wo;
    return ro;
}

// The type must be as wide as the kind's get and set assume: they reach value through a void
// pointer, so the compiler cannot catch a mismatch there.
#define DEBUGFS_CREATE(kind, type)                                                            \
    extern "C" dentry *debugfs_create_##kind(const char *name, unsigned mode, dentry *parent, \
                                             type *value) {                                   \
        return debugfs_create_file(name, mode, parent, value,                                \
                                   debugfs_pick(mode, &fops_##kind, &fops_##kind##_wo,        \
                                                &fops_##kind##_ro));                          \
    }                                                                                         \
    EXPORT_KSYM_GPL(debugfs_create_##kind);

DEBUGFS_CREATE(u8, u8)
DEBUGFS_CREATE(u16, u16)
DEBUGFS_CREATE(u32, u32)
DEBUGFS_CREATE(u64, u64)
DEBUGFS_CREATE(x8, u8)
DEBUGFS_CREATE(x16, u16)
DEBUGFS_CREATE(x32, u32)

extern "C" dentry *debugfs_create_x64(const char *name, unsigned mode, dentry *parent,
                                      u64 *value) {
    return debugfs_create_file(name, mode, parent, value, &fops_x64);
}
EXPORT_KSYM_GPL(debugfs_create_x64);

extern "C" dentry *debugfs_create_size_t(const char *name, unsigned mode, dentry *parent,
                                         size_t *value) {
    return debugfs_create_file(name, mode, parent, value, &fops_size_t);
}
EXPORT_KSYM_GPL(debugfs_create_size_t);

// The text has no terminating null, so its size of 2 is passed outright. Once ppos has reached 2,
// the next read returns 0 and ends the file.
static ssize_t read_file_bool(file *f, char *buf, size_t count, loff_t *ppos) {
    u32 *val = (u32 *)f->private_data;
    char text[2] = { *val ? 'Y' : 'N', '\n' };
    return simple_read_from_buffer(buf, count, ppos, text, 2);
}

// The first character alone decides: "yes" stores 1, "0" stores 0, and an empty write or any other
// first character leaves the variable as it was.
static ssize_t write_file_bool(file *f, const char *buf, size_t count, loff_t *ppos) {
    u32 *val = (u32 *)f->private_data;
    char text[32];
    size_t n = min(count, sizeof(text) - 1);
    if (copy_from_user(text, buf, n))
        return -EFAULT;
    switch (n ? text[0] : 0) {
    case 'y':
    case 'Y':
    case '1':
        *val = 1;
        break;
    case 'n':
    case 'N':
    case '0':
        *val = 0;
        break;
    }
    // The full count is returned even if only 31 bytes were copied; a smaller result would make
    // callers send the rest as a new write, whose first character would be judged afresh.
    return (ssize_t)count;
}

static const file_operations fops_bool = {
    .read = read_file_bool,
    .write = write_file_bool,
    .open = default_open,
};

extern "C" dentry *debugfs_create_bool(const char *name, unsigned mode, dentry *parent,
                                       u32 *value) {
    return debugfs_create_file(name, mode, parent, value, &fops_bool);
}
EXPORT_KSYM_GPL(debugfs_create_bool);

// Address and size are fetched from the descriptor at each read, so the debugfs_blob itself must
// stay in place, not just the data it points to.
static ssize_t read_file_blob(file *f, char *buf, size_t count, loff_t *ppos) {
    debugfs_blob *blob = (debugfs_blob *)f->private_data;
    return simple_read_from_buffer(buf, count, ppos, blob->data, blob->size);
}

static const file_operations fops_blob = {
    .read = read_file_blob,
    .open = default_open,
};

extern "C" dentry *debugfs_create_blob(const char *name, unsigned mode, dentry *parent,
                                       debugfs_blob *blob) {
    return debugfs_create_file(name, mode, parent, blob, &fops_blob);
}
EXPORT_KSYM_GPL(debugfs_create_blob);
