// Mounting the board's JFFS2 partitions and comparing a mounted tree with
// the manifest the host wrote of its source (jffs2_images.py): type, mode,
// links, owner, size, time, device number, link target and md5 of each file.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <xtest.h>

// For helpers that return a value: a false cond is reported with its own source text, then the
// enclosing function returns ret at once. Cleanup further down in that function does not run.
#define XT_ASSERT_RET(t, cond, ret)                                                \
    do {                                                                           \
        if (!(cond)) {                                                             \
            XT_FAIL((t), "assertion %s", #cond);                                   \
            return (ret);                                                          \
        }                                                                          \
    } while (0)

// MD5 (RFC 1321), enough for comparing files.
struct md5 {
    // The running state, which md5_block takes as a, b, c and d in this order and updates in
    // place.
    uint32_t h[4];
    uint64_t len;
    unsigned char buf[64];
};

static const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Left-rotation count of each step. All lie between 4 and 23, so neither x << r nor x >> (32 - r)
// in md5_block shifts by 0 or 32.
static const unsigned char md5_r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Mixes one 64-byte block into m->h. It reads exactly 64 bytes at p, so the caller does the
// splitting and padding.
static inline void md5_block(struct md5 *m, const unsigned char *p) {
    uint32_t w[16], a = m->h[0], b = m->h[1], c = m->h[2], d = m->h[3];
    // Words are assembled low byte first, whatever the CPU's byte order or the alignment of p. The
    // top byte is cast before its shift because a promoted int could overflow into the sign bit.
    for (int i = 0; i < 16; i++)
        w[i] = p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | (uint32_t)p[4 * i + 3] << 24;
    // Four rounds of 16 steps, each with its own mixing function and its own order of the words:
    // steps 16, 17 and 18 take words 1, 6 and 11.
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The four values move along one place. f and x need the old ones, so f is computed before
        // the move, and a is replaced only after x has used it.
        uint32_t t = d;
        d = c;
        c = b;
        uint32_t x = a + f + md5_k[i] + w[g];
        b = b + (x << md5_r[i] | x >> (32 - md5_r[i]));
        a = t;
    }
    m->h[0] += a;
    m->h[1] += b;
    m->h[2] += c;
    m->h[3] += d;
}

// Digests a whole buffer in one call. out receives 32 lowercase digits and the NUL of the last
// sprintf.
static inline void md5_hex(const unsigned char *data, size_t n, char out[33]) {
    struct md5 m = {{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, 0, {0}};
    size_t i = 0;
    for (; i + 64 <= n; i += 64)
        md5_block(&m, data + i);
    unsigned char tail[128] = {0};
    size_t r = n - i;
    memcpy(tail, data + i, r);
    tail[r] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes after the r left over, so up to 55 fit in
    // one block and 56 to 63 take two. For n = 120, r is 56 and the length lands in
    // tail[120..127].
    size_t tl = r < 56 ? 64 : 128;
    uint64_t bits = (uint64_t)n * 8;
    for (int k = 0; k < 8; k++)
        tail[tl - 8 + k] = (unsigned char)(bits >> (8 * k));
    md5_block(&m, tail);
    if (tl == 128)
        md5_block(&m, tail + 64);
    // Digits come out low byte first within each word: k = 5 prints bits 8 to 15 of h[1].
    for (int k = 0; k < 16; k++)
        sprintf(out + 2 * k, "%02x", (m.h[k / 4] >> (8 * (k % 4))) & 0xff);
}

// The whole content of a file, or null; *n its length.
static inline unsigned char *slurp(const char *path, size_t *n, int *err) {
    // The caller frees the result. An empty file gives a non-null buffer with *n at 0; on failure
    // *err holds errno and *n is not set.
    int fd = open(path, O_RDONLY);
    *err = 0;
    if (fd < 0) {
        *err = errno;
        return NULL;
    }
    size_t cap = 65536, len = 0;
    unsigned char *buf = malloc(cap);
    for (;;) {
        // Growing comes before the read, since a read of 0 bytes would return 0 and look like the
        // end of the file. A file of exactly 65536 bytes doubles the buffer once, then meets the
        // real end.
        if (len == cap)
            buf = realloc(buf, cap *= 2);
        ssize_t r = read(fd, buf + len, cap - len);
        if (r < 0) {
            *err = errno;
            free(buf);
            close(fd);
            return NULL;
        }
        if (!r)
            break;
        len += (size_t)r;
    }
    close(fd);
    *n = len;
    return buf;
}

// Entries below dir, "." and ".." left out: what ls -R lists.
static inline int count_entries(const char *dir) {
    DIR *d = opendir(dir);
    // A directory that cannot be opened pulls the sum far down, so it does not pass for an empty
    // one.
    if (!d)
        return -1000;
    int n = 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        n++;
        // Descent relies on d_type being filled in by the file system. A symlink to a directory
        // counts as one entry and is not followed.
        if (e->d_type == DT_DIR) {
            char sub[700];
            snprintf(sub, sizeof(sub), "%s/%s", dir, e->d_name);
            n += count_entries(sub);
        }
    }
    closedir(d);
    return n;
}

// Compares every manifest line with the tree at root, which holds extra
// entries besides; the number of files seen.
static inline int tree_matches_extra(struct xtest *t, const char *root, const char *manifest, int extra) {
    FILE *mf = fopen(manifest, "r");
    XT_ASSERT_RET(t, mf != NULL, 0);
    char line[1024];
    int n = 0;
    while (fgets(line, sizeof(line), mf)) {
        char path[300], mtime[32], dev[32], target[300], md5[40];
        unsigned mode, nlink, uid, gid;
        long size;
        // Ten blank-separated fields, the mode in octal. Lines that do not yield all ten are
        // skipped and not counted.
        if (sscanf(line, "%299s %o %u %u %u %ld %31s %31s %299s %39s", path, &mode, &nlink, &uid,
                   &gid, &size, mtime, dev, target, md5) != 10)
            continue;
        char full[700];
        snprintf(full, sizeof(full), "%s/%s", root, path);
        t->row = path;
        struct stat st;
        if (lstat(full, &st)) {
            XT_EXPECT(t, !"lstat failed");
            continue;
        }
        // Only entries that were found count, so a missing one is reported above and does not
        // upset the total at the end as well.
        n++;
        XT_EXPECT_EQ(t, (unsigned)st.st_mode, mode);
        XT_EXPECT_EQ(t, (unsigned)st.st_nlink, nlink);
        XT_EXPECT_EQ(t, (unsigned)st.st_uid, uid);
        XT_EXPECT_EQ(t, (unsigned)st.st_gid, gid);
        if (!S_ISDIR(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode))
            XT_EXPECT_EQ(t, (long)st.st_size, size);
        // A dash in the manifest means the time is not compared.
        if (strcmp(mtime, "-"))
            XT_EXPECT_EQ(t, (long)st.st_mtime, atol(mtime));
        unsigned ma, mi;
        if (sscanf(dev, "%u:%u", &ma, &mi) == 2 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
            XT_EXPECT_EQ(t, major(st.st_rdev), ma);
            XT_EXPECT_EQ(t, minor(st.st_rdev), mi);
        }
        if (S_ISLNK(st.st_mode)) {
            char buf[300];
            // readlink adds no NUL, so one byte is kept back for it.
            ssize_t l = readlink(full, buf, sizeof(buf) - 1);
            XT_ASSERT_RET(t, l >= 0, n);
            buf[l] = 0;
            XT_EXPECT_STREQ(t, buf, target);
        }
        if (S_ISREG(st.st_mode)) {
            size_t len;
            int err;
            unsigned char *data = slurp(full, &len, &err);
            XT_EXPECT_EQ(t, err, 0);
            if (data) {
                char hex[33];
                md5_hex(data, len, hex);
                XT_EXPECT_STREQ(t, hex, md5);
                free(data);
            }
        }
    }
    t->row = NULL;
    fclose(mf);
    // Catches entries the manifest does not name: with 20 found and extra at 8, the walk must meet
    // 28.
    XT_EXPECT_EQ(t, count_entries(root), n + extra);
    return n;
}

static inline int tree_matches(struct xtest *t, const char *root, const char *manifest) {
    return tree_matches_extra(t, root, manifest, 0);
}

// Returns 0 or the errno of the mount. The result of mkdir is ignored, so a mount point left from
// an earlier call is used again.
static inline int mount_ro(const char *dev, const char *dir) {
    mkdir(dir, 0755);
    return mount(dev, dir, "jffs2", MS_RDONLY, NULL) ? errno : 0;
}
