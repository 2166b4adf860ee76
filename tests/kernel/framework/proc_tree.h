// Test helpers over the static /proc tree: the entry at a path, and a read
// of its file through the mounted /proc.
#pragma once

#include <tests/kernel/framework/proc_files.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/proc_fs.h>
#include <xumel/string.h>

// The entry at a path below dir ("soc@fe0000000/serial@4500").
static inline proc_dir_entry *entry_at(proc_dir_entry *dir, const char *path) {
    char comp[64];
    while (dir && *path) {
        size_t n = 0;
        while (path[n] && path[n] != '/' && n < sizeof(comp) - 1)
            n++;
        memcpy(comp, path, n);
        comp[n] = '\0';
        path += n + (path[n] == '/');
        proc_dir_entry *c = dir->subdir;
        while (c && strcmp(c->name, comp))
            c = c->next;
        dir = c;
    }
    return dir;
}

// Reads a file by its path through the mounted /proc, as an open file
// would: one read of up to size bytes at position 0.
static inline ssize_t entry_read(proc_dir_entry *de, char *buf, size_t size) {
    char path[256];
    size_t end = sizeof(path) - 1;
    path[end] = '\0';
    for (; de && de != &proc_root_entry; de = de->parent) {
        size_t len = de->namelen;
        if (len + 1 > end)
            return -ENAMETOOLONG;
        end -= len;
        memcpy(path + end, de->name, len);
        path[--end] = '/';
    }
    int err = 0;
    file *f = proc_path_open(path + end, file_can_read, &err);
    if (!f)
        return err;
    loff_t pos = 0;
    ssize_t n = f->f_op->read ? f->f_op->read(f, buf, size, &pos) : -EINVAL;
    fput(f);
    return n;
}

// The whole text of the file at path below /proc, or "(none)".
static inline const char *proc_text(const char *path, char *buf, size_t size) {
    proc_dir_entry *de = entry_at(&proc_root_entry, path);
    ssize_t n = de && de->proc_fops ? entry_read(de, buf, size - 1) : -1;
    if (n < 0)
        return "(none)";
    buf[n] = '\0';
    return buf;
}
