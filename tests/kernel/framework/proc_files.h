// Test helpers over the mounted /proc: the dentry at a path (links on the
// way followed, as a path walk follows them), kernel opens of its files,
// whole-text reads and writes, and directory listings in batches.
#pragma once

#include <xumel/dcache.h>
#include <xumel/fs.h>
#include <xumel/types.h>

// The dentry at path below the internal /proc mount ("sys/vm/dirty_ratio"),
// with a reference; null with *err set. The last component is not
// followed when it is a link.
dentry *proc_path_lookup(const char *path, int *err = nullptr);
// A kernel open of the dentry at path with the file_can_* mode bits (and
// the permission check the open makes); null with *err set.
file *proc_path_open(const char *path, u32 mode, int *err = nullptr);
// The same on a dentry of any mount (sysfs, debugfs).
file *test_dentry_open(vfsmount *mnt, dentry *d, u32 mode, int *err = nullptr);
// A read of up to size - 1 bytes at pos through the file, NUL-terminated.
ssize_t test_file_read(file *f, char *buf, size_t size, loff_t pos = 0);
ssize_t test_file_write(file *f, const char *text, loff_t pos = 0);
// Opens, reads the text from position 0 (one read) and closes.
ssize_t proc_read_text(const char *path, char *buf, size_t size);
// Opens for writing, writes text at 0 and closes: the write's result.
ssize_t proc_write_text(const char *path, const char *text);
// The names of a directory, each followed by one space, listed in calls
// that take at most batch entries each (0: no limit). The number of names
// or an error.
int proc_list_names(const char *path, char *out, size_t size, int batch = 0);
int test_list_names(file *f, char *out, size_t size, int batch = 0);
// The pid of a task as text.
const char *proc_pid_text(task_struct *t, char *buf, size_t size);

// A /proc file held open for a scope, read and written at position 0
// (for cases that must not allocate while they run).
struct proc_file_guard {
    file *f = nullptr;
    int err = 0;
    explicit proc_file_guard(const char *path, u32 mode = 3 /* read and write */);
    ~proc_file_guard();
    proc_file_guard(const proc_file_guard &) = delete;
    ssize_t write(const char *text) { return f ? test_file_write(f, text) : err; }
    ssize_t read(char *buf, size_t size) {
        if (!f) {
            buf[0] = 0;
            return err;
        }
        return test_file_read(f, buf, size);
    }
};
