// FAT test helpers: images from /xtest/fs/fat mounted through loop2,
// sorted listings, file contents, and the listing ioctls' records.
#pragma once

#include <block/loop_util.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#define DIR_IMG "/xtest/fs/fat/"
#define MNT "/mnt/fat"

#define READDIR_BOTH 0x42187201
#define READDIR_SHORT 0x42187202
#define GET_ATTRIBUTES 0x40047210
#define SET_ATTRIBUTES 0x80047211

// The ioctls fill an array of two of these. The fields take 4 + 4 + 2 + 256 + 2 = 268 bytes, so
// pad leaves no hidden padding at the end.
struct fat_dirent {
    uint32_t ino, off;
    uint16_t len;
    char name[256];
    uint16_t pad;
};

// Each source file that includes this header has its own copy, null until the first
// fat_mount_image and kept from then on.
static const char *dev;

// Binds the image (a path, or a name under DIR_IMG) and mounts it.
static inline int fat_mount_image(const char *img, const char *type, unsigned long flags, const char *opts) {
    char path[128];
    // "fat12.img" becomes "/xtest/fs/fat/fat12.img", while "/names.img" is used as it stands.
    snprintf(path, sizeof(path), img[0] == '/' ? "%s" : DIR_IMG "%s", img);
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    if (!dev)
        dev = loop_node(2);
    if (!dev || loop_bind(dev, path, (flags & MS_RDONLY) != 0, 0))
        return -1;
    if (mount(dev, MNT, type, flags, opts)) {
        // Saved because the unbind may change errno, and callers check the mount's own error.
        int e = errno;
        loop_unbind(dev);
        errno = e;
        return -1;
    }
    return 0;
}

static inline void fat_unmount(struct xtest *t) {
    // The volume goes first, since it holds the device while mounted.
    XT_EXPECT_OK(t, umount(MNT));
    XT_EXPECT_OK(t, loop_unbind(dev));
}

// The names of a directory, sorted, joined by '/'.
static inline void listing(const char *path, char *out, size_t room) {
    // Room for 64 names of up to 63 bytes; longer names are cut and further entries left out.
    static char names[64][64];
    int n = 0;
    DIR *d = opendir(path);
    struct dirent *e;
    // A directory that does not open gives an empty string, never the caller's previous listing.
    out[0] = 0;
    if (!d)
        return;
    while (n < 64 && (e = readdir(d)))
        snprintf(names[n++], 64, "%s", e->d_name);
    closedir(d);
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (strcmp(names[j], names[i]) < 0) {
                char tmp[64];
                strcpy(tmp, names[i]);
                strcpy(names[i], names[j]);
                strcpy(names[j], tmp);
            }
    for (int i = 0; i < n; i++) {
        strncat(out, names[i], room - strlen(out) - 2);
        strcat(out, "/");
    }
}

static inline void expect_file(struct xtest *t, const char *path, const char *text) {
    char buf[64];
    int n = xtest_file_read(path, buf, sizeof(buf));
    XT_EXPECT_EQ(t, n, (int)strlen(text));
    if (n >= 0)
        XT_EXPECT(t, !memcmp(buf, text, strlen(text)));
}
