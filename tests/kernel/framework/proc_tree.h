// Test helpers over the static /proc tree: the entry at a path, and a read
// of a file through its own operations as an open file would make it.
#pragma once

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

static inline ssize_t entry_read(proc_dir_entry *de, char *buf, size_t size) {
    static inode ino;
    static file f;
    memset(&ino, 0, sizeof(ino));
    memset(&f, 0, sizeof(f));
    ino.i_private = de;
    int err = de->proc_fops->open(&ino, &f);
    if (err)
        return err;
    loff_t pos = 0;
    ssize_t n = de->proc_fops->read(&f, buf, size, &pos);
    de->proc_fops->release(&ino, &f);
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
