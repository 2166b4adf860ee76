// What the board sees of a mounted ext3 tree, printed for the host to hold
// against debugfs on the saved image (ext3_files.py check --agree LOG):
//   ext3 agree: file PATH SIZE          a regular file, then its blocks as
//   ext3 agree: blocks PATH L:P+N ...   FIEMAP maps them: N blocks from
//                                       logical block L at block P (more
//                                       lines as the list grows)
//   ext3 agree: xattr PATH NAME HEX     each extended attribute's value
//   ext3 agree: dir PATH hash|linear N ORDER SET
//                                       a directory: indexed or not, its
//                                       names (without . and ..), the
//                                       FNV-1a sum of "NAME\n" in the
//                                       order readdir gave them and the
//                                       sum of each name's own
// Paths are the volume's, from its root.
#pragma once

#include "ext3_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <xumel/ext3io.h>
#include <xumel/fsio.h>

#define AGREE_EXTENTS 32

struct agree_map {
    struct fiemap_user m;
    struct fiemap_extent e[AGREE_EXTENTS];
};

// Prints the blocks of fd's file, a line at most every 16 runs.
static int agree_blocks(int fd, const char *path, unsigned block) {
    static struct agree_map map;
    unsigned long long at = 0;
    int runs = 0;
    for (;;) {
        memset(&map, 0, sizeof(map));
        map.m.fm_start = at;
        map.m.fm_length = ~0ull - at;
        map.m.fm_flags = FIEMAP_FLAG_SYNC;
        map.m.fm_extent_count = AGREE_EXTENTS;
        if (ioctl(fd, FS_IOC_FIEMAP, &map))
            return -1;
        if (!map.m.fm_mapped_extents)
            break;
        for (unsigned i = 0; i < map.m.fm_mapped_extents; i++) {
            const struct fiemap_extent *e = &map.e[i];
            if (runs % 16 == 0)
                printf("%sext3 agree: blocks %s", runs ? "\n" : "", path);
            printf(" %llu:%llu+%llu", e->fe_logical / block, e->fe_physical / block, e->fe_length / block);
            runs++;
            at = e->fe_logical + e->fe_length;
        }
        if (map.e[map.m.fm_mapped_extents - 1].fe_flags & FIEMAP_EXTENT_LAST)
            break;
    }
    if (runs)
        printf("\n");
    return 0;
}

static void agree_xattrs(struct xtest *t, const char *full, const char *path) {
    static char names[4096];
    static unsigned char value[4096];
    ssize_t n = llistxattr(full, names, sizeof(names));
    if (n < 0) {
        XT_FAIL(t, "listxattr %s: %s", path, strerror(errno));
        return;
    }
    for (char *name = names; name < names + n; name += strlen(name) + 1) {
        ssize_t len = lgetxattr(full, name, value, sizeof(value));
        if (len < 0) {
            XT_FAIL(t, "getxattr %s %s: %s", path, name, strerror(errno));
            continue;
        }
        printf("ext3 agree: xattr %s %s ", path, name);
        for (ssize_t i = 0; i < len; i++)
            printf("%02x", value[i]);
        printf("%s\n", len ? "" : "-");
    }
}

// Reports the tree under MNT PATH ("" for the root).
static void agree_tree(struct xtest *t, const char *path) {
    char full[512];
    snprintf(full, sizeof(full), MNT "%s", path[0] ? path : "/");
    struct stat st;
    if (lstat(full, &st)) {
        XT_FAIL(t, "stat %s: %s", full, strerror(errno));
        return;
    }
    const char *shown = path[0] ? path : "/";
    if (!S_ISLNK(st.st_mode))
        agree_xattrs(t, full, shown);
    if (S_ISREG(st.st_mode) && (st.st_size || st.st_blocks)) {
        printf("ext3 agree: file %s %lld\n", shown, (long long)st.st_size);
        int fd = open(full, O_RDONLY);
        if (fd < 0 || agree_blocks(fd, shown, (unsigned)st.st_blksize))
            XT_FAIL(t, "extents of %s: %s", full, strerror(errno));
        if (fd >= 0)
            close(fd);
        return;
    }
    if (!S_ISDIR(st.st_mode))
        return;
    int flags = 0;
    int fd = open(full, O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ioctl(fd, EXT3_IOC_GETFLAGS, &flags))
        XT_FAIL(t, "flags of %s: %s", full, strerror(errno));
    if (fd >= 0)
        close(fd);
    DIR *d = opendir(full);
    if (!d) {
        XT_FAIL(t, "opendir %s: %s", full, strerror(errno));
        return;
    }
    unsigned count = 0, fnv = 2166136261u, set = 0;
    // Names of subdirectories and files with blocks, visited after the
    // directory is closed; the many empty names are only counted.
    static char later[64][256];
    unsigned nlater = 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        count++;
        unsigned own = 2166136261u;
        for (const char *c = e->d_name;; c++) {
            unsigned char ch = (unsigned char)(*c ? *c : '\n');
            fnv = (fnv ^ ch) * 16777619u;
            own = (own ^ ch) * 16777619u;
            if (!*c)
                break;
        }
        set += own;
        char child[512];
        snprintf(child, sizeof(child), "%s/%s", full, e->d_name);
        struct stat cst;
        if (lstat(child, &cst))
            continue;
        int visit = S_ISDIR(cst.st_mode) || cst.st_size || cst.st_blocks ||
                    (!S_ISLNK(cst.st_mode) && listxattr(child, NULL, 0) > 0);
        if (visit && nlater < 64)
            snprintf(later[nlater++], sizeof(later[0]), "%s", e->d_name);
        else if (visit)
            XT_FAIL(t, "%s: more than 64 names to visit", full);
    }
    closedir(d);
    printf("ext3 agree: dir %s %s %u %08x %08x\n", shown, (flags & EXT3_IOC_FL_INDEX) ? "hash" : "linear", count,
           fnv, set);
    // The list is static: copy it out before going down.
    char names[64][256];
    memcpy(names, later, sizeof(names[0]) * nlater);
    for (unsigned i = 0; i < nlater; i++) {
        char sub[512];
        snprintf(sub, sizeof(sub), "%s/%s", path, names[i]);
        agree_tree(t, sub);
    }
}

// Mounts the volume read-only and reports it whole.
static void agree_volume(struct xtest *t) {
    XT_ASSERT(t, mount_volume(MS_RDONLY, NULL) == 0);
    agree_tree(t, "");
    fflush(stdout);
    XT_EXPECT_OK(t, umount(MNT));
}
