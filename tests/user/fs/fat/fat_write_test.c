// Writing FAT volumes made on the host: files, directories, renames,
// removal, truncation and attributes on FAT12, FAT16 and FAT32 through
// "vfat"; the short aliases and name rules of both name spaces; a full
// root and a full volume; files at cluster boundaries on other sector and
// cluster sizes. Every image written is copied onto the region
// disk (240:0) at its slot, where the host checks it with fsck.fat and
// mtools after the run (fat_images.py check-written).
#include "fat_util.h"

#include <ctype.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define MB (1L << 20)

static const struct {
    const char *img;
    long slot;
} images[] = {{"fat12.img", 0}, {"fat16.img", 1 * MB}, {"fat32.img", 9 * MB}};
#define SLOT_NAMES (43 * MB)
#define SLOT_MSDOS (44 * MB)
#define SLOT_FULL (45 * MB)
#define SLOT_GEOMETRY (53 * MB)

static uint8_t *pattern(long n, int seed) {
    uint8_t *p = malloc((size_t)n);
    for (long i = 0; p && i < n; i++)
        p[i] = (uint8_t)((i * 13 + seed + i / 509) & 0xff);
    return p;
}

static int put_file(const char *path, const void *data, size_t len) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, data, len);
    int err = n == (ssize_t)len ? 0 : n < 0 ? -errno : -EIO;
    if (close(fd) && !err)
        err = -errno;
    return err;
}

// What the volume wrote, onto the region disk for the host's checks.
// Copies the file at path into out at offset off.
static void copy_into(struct xtest *t, const char *path, int out, long off) {
    static uint8_t buf[64 * 1024];
    int in = open(path, O_RDONLY);
    XT_ASSERT(t, in >= 0 && out >= 0);
    ssize_t n;
    while ((n = read(in, buf, sizeof(buf))) > 0) {
        XT_EXPECT_EQ(t, pwrite(out, buf, (size_t)n, off), n);
        off += n;
    }
    XT_EXPECT_EQ(t, (int)n, 0);
    XT_EXPECT_OK(t, fsync(out));
    close(in);
}

static void copy_file(struct xtest *t, const char *from, const char *to) {
    int out = open(to, O_RDWR | O_CREAT | O_TRUNC, 0644);
    copy_into(t, from, out, 0);
    close(out);
}

// What the volume wrote, onto the region disk for the host's checks.
static void save_image(struct xtest *t, const char *path, long slot) {
    unlink("/dev/xtr0");
    XT_ASSERT(t, mknod("/dev/xtr0", S_IFBLK | 0600, makedev(240, 0)) == 0);
    int out = open("/dev/xtr0", O_RDWR);
    copy_into(t, path, out, slot);
    close(out);
}

// "SHORT=long/" for every entry of a directory, in directory order.
static void both_names(const char *path, char *out, size_t room) {
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    struct fat_dirent d[2];
    out[0] = 0;
    for (int n = 0; fd >= 0 && n < 64 && ioctl(fd, READDIR_BOTH, d) == 1; n++)
        snprintf(out + strlen(out), room - strlen(out), "%s=%s/", d[0].name, d[1].name);
    if (fd >= 0)
        close(fd);
}

static unsigned long free_clusters(struct xtest *t) {
    struct statfs sf;
    XT_EXPECT_OK(t, statfs(MNT, &sf));
    return (unsigned long)sf.f_bfree;
}

// Stamps the host reads back: an hour of one digit and one of two.
static const struct {
    const char *name;
    time_t when;
} stamps[] = {{"A long name.txt", 1709611568},          // 2024-03-05 04:06:08
              {"Renamed long name.text", 1733003920}}; // 2024-11-30 21:58:40

static void stamp_files(struct xtest *t) {
    for (unsigned i = 0; i < sizeof(stamps) / sizeof(stamps[0]); i++) {
        char path[128];
        snprintf(path, sizeof(path), MNT "/%s", stamps[i].name);
        struct timespec ts[2] = {{stamps[i].when, 0}, {stamps[i].when, 0}};
        XT_EXPECT_OK(t, utimensat(AT_FDCWD, path, ts, 0));
    }
}

static void check_tree(struct xtest *t, const uint8_t *pat, long pat_len, long csize) {
    char list[1024];
    listing(MNT, list, sizeof(list));
    XT_EXPECT_STREQ(t, list, "./../A long name.txt/README.TXT/Renamed long name.text/Sub Dir/"
                             "caf\xe9.txt/trunc.bin/");
    listing(MNT "/Sub Dir", list, sizeof(list));
    XT_EXPECT_STREQ(t, list, "./../Deeper/Moved Dir/inner.txt/pattern.bin/");
    expect_file(t, MNT "/A long name.txt", "hello\n");
    expect_file(t, MNT "/Renamed long name.text", "long name\n");
    expect_file(t, MNT "/Sub Dir/Moved Dir/inner file.txt", "inner\n");
    long len;
    uint8_t *got = file_slurp(MNT "/Sub Dir/pattern.bin", &len);
    XT_EXPECT(t, got && len == pat_len && !memcmp(got, pat, (size_t)len));
    free(got);
    struct stat st, parent;
    XT_EXPECT_OK(t, stat(MNT "/trunc.bin", &st));
    XT_EXPECT_EQ(t, (long)st.st_size, 1L);
    XT_EXPECT_EQ(t, (long)st.st_blocks, csize / 512);
    XT_EXPECT_OK(t, stat(MNT "/Sub Dir/Moved Dir/..", &st));
    XT_EXPECT_OK(t, stat(MNT "/Sub Dir", &parent));
    XT_EXPECT_EQ(t, (long)st.st_ino, (long)parent.st_ino);
    XT_EXPECT_EQ(t, (int)parent.st_nlink, 4);
    XT_EXPECT_OK(t, stat(MNT "/README.TXT", &st));
    XT_EXPECT_EQ(t, st.st_mode & 0777, 0755);
    int fd = open(MNT "/A long name.txt", O_RDONLY);
    uint32_t attrs = 0;
    XT_EXPECT_OK(t, ioctl(fd, GET_ATTRIBUTES, &attrs));
    XT_EXPECT_EQ(t, attrs, 0x22u);
    close(fd);
    for (unsigned i = 0; i < sizeof(stamps) / sizeof(stamps[0]); i++) {
        char path[128];
        snprintf(path, sizeof(path), MNT "/%s", stamps[i].name);
        XT_EXPECT_OK(t, stat(path, &st));
        XT_EXPECT_EQ(t, (long)st.st_mtime, (long)stamps[i].when);
    }
}

// The same changes on each width: the tree read back after a remount, the
// free count kept exact, FSINFO's written back.
static void fat_write_tree(struct xtest *t) {
    umask(022);
    long pat_len = 300000;
    uint8_t *pat = pattern(pat_len, 3);
    for (unsigned i = 0; i < sizeof(images) / sizeof(images[0]); i++) {
        XT_ASSERT(t, fat_mount_image(images[i].img, "vfat", 0, NULL) == 0);
        struct statfs sf;
        XT_EXPECT_OK(t, statfs(MNT, &sf));
        long csize = (long)sf.f_bsize;
        unsigned long free0 = sf.f_bfree;
        XT_EXPECT_OK(t, put_file(MNT "/A long name.txt", "hello\n", 6));
        XT_EXPECT_OK(t, mkdir(MNT "/New Dir", 0755));
        XT_EXPECT_OK(t, put_file(MNT "/New Dir/inner file.txt", "inner\n", 6));
        XT_EXPECT_OK(t, mkdir(MNT "/Sub Dir/Deeper", 0755));
        XT_EXPECT_OK(t, rename(MNT "/New Dir", MNT "/Sub Dir/Moved Dir"));
        XT_EXPECT_OK(t, put_file(MNT "/Sub Dir/pattern.bin", pat, (size_t)pat_len));
        XT_EXPECT_OK(t, rename(MNT "/A long file name.text", MNT "/Renamed long name.text"));
        XT_EXPECT_OK(t, unlink(MNT "/big.bin"));
        uint8_t *three = pattern(3 * csize, 9);
        XT_EXPECT_OK(t, put_file(MNT "/trunc.bin", three, (size_t)(3 * csize)));
        free(three);
        XT_EXPECT_OK(t, truncate(MNT "/trunc.bin", 1));
        XT_EXPECT_OK(t, mkdir(MNT "/Empty", 0755));
        XT_EXPECT_ERRNO(t, rmdir(MNT "/Sub Dir"), ENOTEMPTY);
        XT_EXPECT_OK(t, rmdir(MNT "/Empty"));
        int fd = open(MNT "/README.TXT", O_RDONLY);
        uint32_t attrs = 0x20;
        XT_EXPECT_OK(t, ioctl(fd, SET_ATTRIBUTES, &attrs));
        close(fd);
        fd = open(MNT "/A long name.txt", O_RDONLY);
        attrs = 0x22;
        XT_EXPECT_OK(t, ioctl(fd, SET_ATTRIBUTES, &attrs));
        close(fd);
        fd = open(MNT, O_RDONLY | O_DIRECTORY);
        attrs = 0x11;
        XT_EXPECT_ERRNO(t, ioctl(fd, SET_ATTRIBUTES, &attrs), EINVAL);
        attrs = 0x10;
        XT_EXPECT_OK(t, ioctl(fd, SET_ATTRIBUTES, &attrs));
        close(fd);
        stamp_files(t);
        // big.bin's 300000 bytes went and as many came: a few clusters more in use.
        unsigned long free1 = free_clusters(t);
        XT_EXPECT(t, free1 < free0 && free1 + 16 > free0);
        check_tree(t, pat, pat_len, csize);
        fat_unmount(t);
        XT_ASSERT(t, fat_mount_image(images[i].img, "vfat", 0, NULL) == 0);
        check_tree(t, pat, pat_len, csize);
        unsigned long counted = free_clusters(t);
        XT_EXPECT_EQ(t, counted, free1);
        fat_unmount(t);
        if (strstr(images[i].img, "32")) {
            // FSINFO's count, trusted under usefree, is the counted one.
            XT_ASSERT(t, fat_mount_image(images[i].img, "vfat", MS_RDONLY, "usefree") == 0);
            XT_EXPECT_EQ(t, free_clusters(t), counted);
            fat_unmount(t);
        }
        char path[64];
        snprintf(path, sizeof(path), DIR_IMG "%s", images[i].img);
        save_image(t, path, images[i].slot);
    }
    free(pat);
}

static void make_file(struct xtest *t, const char *name, int err) {
    char path[384];
    snprintf(path, sizeof(path), MNT "/%s", name);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (err) {
        XT_EXPECT_EQ(t, fd, -1);
        if (errno != err)
            XT_FAIL(t, "%s: errno %d, not %d", name, errno, err);
    } else if (fd < 0) {
        XT_FAIL(t, "%s: errno %d", name, errno);
    }
    if (fd >= 0)
        close(fd);
}

// The aliases and name rules of "vfat" under its short-name options.
static void fat_vfat_names(struct xtest *t) {
    static const struct {
        const char *opts, *name;
        int err;
    } cases[] = {
        {NULL, "readme.txt", 0},         {NULL, "README2.TXT", 0},
        {NULL, "a+b.c", 0},              {NULL, "...test", 0},
        {NULL, "foo.", 0},               {NULL, "longfilename.text", 0},
        {NULL, "longfilenameb.text", 0}, {NULL, "longfilenamec.text", 0},
        {NULL, "longfilenamed.text", 0}, {NULL, "longfilenamee.text", 0},
        {NULL, "longfilenamef.text", 0}, {NULL, "longfilenameg.text", 0},
        {NULL, "longfilenameh.text", 0}, {NULL, "longfilenamei.text", 0},
        {NULL, "longfilenamej.text", 0}, {NULL, "thirteen.char", 0},
        {NULL, "fourteen.chars", 0},     {NULL, "bad:name", EINVAL},
        {NULL, "star*", EINVAL},         {NULL, "what?", EINVAL},
        {NULL, "pipe|", EINVAL},         {NULL, "trailing ", EINVAL},
        {NULL, "less<", EINVAL},         {NULL, "more>", EINVAL},
        {NULL, "quote\"", EINVAL},       {NULL, "back\\slash", EINVAL},
        {NULL, "tab\tname", EINVAL},     {NULL, "a=b;c@d[e]~.f", 0},
        {NULL, "readme2.txt", EEXIST},   {"shortname=winnt", "winnt.txt", 0},
        {"shortname=winnt", "Winnt2.txt", 0}, {"shortname=lower", "LOWER.TXT", 0},
        {"nonumtail", "longname1.txt", 0}, {"nonumtail", "longname2.txt", 0},
        {"utf8", "caf\xc3\xa9 new.txt", 0}, {"uni_xlate", "x:00e9y.txt", 0},
        {"uni_xlate", "x:00g9.txt", EINVAL}, {"uni_xlate", "x:0.txt", EINVAL},
        {"iocharset=ascii", "caf\xe9.bin", EINVAL},
        // The tail's digit in the alias's first word, and in its second's
        // first byte.
        {NULL, "a b.txt", 0},            {NULL, "a  b.txt", 0},
        {NULL, "a b c.txt", 0},          {NULL, "a bc.txt", 0},
    };
    copy_file(t, DIR_IMG "empty12.img", "/names.img");
    const char *mounted = "";
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const char *opts = cases[i].opts ? cases[i].opts : "";
        if (strcmp(opts, mounted) || !i) {
            if (i)
                fat_unmount(t);
            XT_ASSERT(t, fat_mount_image("/names.img", "vfat", 0, opts) == 0);
            mounted = opts;
        }
        make_file(t, cases[i].name, cases[i].err);
    }
    fat_unmount(t);
    XT_ASSERT(t, fat_mount_image("/names.img", "vfat", 0, "utf8") == 0);
    char both[4096];
    both_names(MNT, both, sizeof(both));
    static const char *const want[] = {
        "README.TXT=readme.txt/", "README2.TXT=/", "A_B~1.C=a+b.c/", "TEST~1=...test/",
        "FOO=foo/", "LONGFI~1.TEX=longfilename.text/", "LONGFI~9.TEX=longfilenamei.text/",
        "THIRTE~1.CHA=thirteen.char/", "FOURTE~1.CHA=fourteen.chars/", "winnt.txt=/",
        "WINNT2.TXT=Winnt2.txt/", "LOWER.TXT=/", "LONGNAME.TXT=longname1.txt/",
        "LONGNA~1.TXT=longname2.txt/", "CAF\xc3\x89NE~1.TXT=caf\xc3\xa9 new.txt/",
        "X\xc3\x89Y.TXT=x\xc3\xa9y.txt/", "AB~1.TXT=a b.txt/", "AB~2.TXT=a  b.txt/",
        "ABC~1.TXT=a b c.txt/", "ABC~2.TXT=a bc.txt/",
    };
    for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++)
        if (!strstr(both, want[i]))
            XT_FAIL(t, "no %s in %s", want[i], both);
    // The tenth long name with the same start gets a hashed tail.
    const char *h = strstr(both, "=longfilenamej.text/");
    XT_EXPECT(t, h && h - both >= 12 && !strncmp(h - 12, "LO", 2) && h[-6] == '~' &&
                     !strncmp(h - 4, ".TEX", 4));
    struct stat st;
    XT_EXPECT_OK(t, stat(MNT "/foo...", &st));
    XT_EXPECT_OK(t, stat(MNT "/LONGFI~2.TEX", &st));
    // A failed lookup of FOO2 leaves the name to create in the user's spelling.
    XT_EXPECT_ERRNO(t, stat(MNT "/FOO2", &st), ENOENT);
    make_file(t, "Foo2", 0);
    both_names(MNT, both, sizeof(both));
    XT_EXPECT(t, strstr(both, "FOO2=Foo2/") != NULL);
    // Long names and aliases go; so do their slots.
    XT_EXPECT_OK(t, unlink(MNT "/LONGFI~3.TEX"));
    XT_EXPECT_ERRNO(t, stat(MNT "/longfilenamec.text", &st), ENOENT);
    // The first tail free again is the next one's.
    make_file(t, "longfilenamek.text", 0);
    both_names(MNT, both, sizeof(both));
    XT_EXPECT(t, strstr(both, "LONGFI~3.TEX=longfilenamek.text/") != NULL);
    XT_EXPECT_OK(t, rename(MNT "/a+b.c", MNT "/renamed.c"));
    XT_EXPECT_ERRNO(t, stat(MNT "/A_B~1.C", &st), ENOENT);
    fat_unmount(t);
    // Lookups in the default single-byte set, where a name ends at a
    // slot's end or one character into the next slot.
    static const struct {
        const char *name;
        int present;
    } looks[] = {
        {"thirteen.char", 1},  {"THIRTEEN.CHAR", 1},  {"thirteen.cha", 0},
        {"thirteen.charx", 0}, {"fourteen.chars", 1}, {"Fourteen.Chars", 1},
        {"fourteen.char", 0},  {"fourteen.charsx", 0}, {"longfilenamei.text", 1},
        {"longfilenamei.tex", 0}, {"README2.TXT", 1},  {"readme2.txt", 1},
    };
    XT_ASSERT(t, fat_mount_image("/names.img", "vfat", 0, NULL) == 0);
    for (unsigned i = 0; i < sizeof(looks) / sizeof(looks[0]); i++) {
        char path[96];
        snprintf(path, sizeof(path), MNT "/%s", looks[i].name);
        if ((stat(path, &st) == 0) != looks[i].present)
            XT_FAIL(t, "%s: %s", looks[i].name, looks[i].present ? "not found" : "found");
    }
    fat_unmount(t);
    save_image(t, "/names.img", SLOT_NAMES);
    unlink("/names.img");
}

// "msdos": one 8.3 name per file under the check= levels and dotsOK.
static void fat_msdos_names(struct xtest *t) {
    static const struct {
        const char *opts, *name;
        int err;
    } cases[] = {
        {NULL, "verylongname.text", 0},   {NULL, "verylongnXYZ.tex", EEXIST},
        {NULL, "a b.c", 0},               {NULL, " ", EINVAL},
        {NULL, "ab .c", EINVAL},          {NULL, ".hidden", EINVAL},
        {NULL, "x*y", EINVAL},            {NULL, "x:y", EINVAL},
        {"check=strict", "longername.txt", EINVAL}, {"check=strict", "UPPER", EINVAL},
        {"check=strict", "a b", EINVAL},  {"check=strict", "a.b.c", EINVAL},
        {"check=strict", "strict.txt", 0}, {"check=relaxed", "st*r.txt", 0},
        {"dots", ".profile", 0},
        {"nocase", "lower.txt", 0},       {NULL, "\xe5lead.txt", 0},
    };
    copy_file(t, DIR_IMG "empty12.img", "/msdos.img");
    const char *mounted = "";
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const char *opts = cases[i].opts ? cases[i].opts : "";
        if (strcmp(opts, mounted) || !i) {
            if (i)
                fat_unmount(t);
            XT_ASSERT(t, fat_mount_image("/msdos.img", "msdos", 0, opts) == 0);
            mounted = opts;
        }
        make_file(t, cases[i].name, cases[i].err);
    }
    fat_unmount(t);
    // The relaxed check let in a name no checker accepts: it goes again.
    XT_ASSERT(t, fat_mount_image("/msdos.img", "msdos", 0, "check=relaxed") == 0);
    XT_EXPECT_OK(t, unlink(MNT "/st*r.txt"));
    fat_unmount(t);
    XT_ASSERT(t, fat_mount_image("/msdos.img", "msdos", 0, "dots") == 0);
    // PROFILE is hidden: profile is another name, and one it cannot have.
    struct stat st;
    XT_EXPECT_ERRNO(t, stat(MNT "/profile", &st), ENOENT);
    make_file(t, "profile", EINVAL);
    // The two names hash alike: the negative entry would answer for .profile.
    fat_unmount(t);
    XT_ASSERT(t, fat_mount_image("/msdos.img", "msdos", 0, "dots") == 0);
    XT_EXPECT_OK(t, stat(MNT "/.profile", &st));
    XT_EXPECT_OK(t, stat(MNT "/verylongnXYZ.tex", &st));
    // foo and .foo are one name to the directory cache: renaming one to
    // the other leaves the entry as it is.
    make_file(t, "foo", 0);
    XT_EXPECT_OK(t, rename(MNT "/foo", MNT "/.foo"));
    XT_EXPECT_OK(t, mkdir(MNT "/newdir", 0755));
    XT_EXPECT_OK(t, rename(MNT "/a b.c", MNT "/newdir/moved.c"));
    char list[1024];
    listing(MNT, list, sizeof(list));
    XT_EXPECT_STREQ(t, list, "./../.profile/foo/lower.txt/newdir/strict.txt/verylong.tex/"
                             "\xe5lead.txt/");
    fat_unmount(t);
    save_image(t, "/msdos.img", SLOT_MSDOS);
    unlink("/msdos.img");
}

// A full FAT16 root directory and a full volume: -ENOSPC, and a volume
// that stays sound.
static void fat_full(struct xtest *t) {
    copy_file(t, DIR_IMG "fat16.img", "/full.img");
    XT_ASSERT(t, fat_mount_image("/full.img", "vfat", 0, NULL) == 0);
    int made = 0, err = 0;
    for (int i = 0; i < 600 && !err; i++) {
        char path[64];
        snprintf(path, sizeof(path), MNT "/F%d", i);
        int fd = open(path, O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            err = errno;
        else
            made++, close(fd);
    }
    XT_EXPECT_EQ(t, err, ENOSPC);
    XT_EXPECT(t, made > 400 && made < 512);
    // Subdirectories grow.
    XT_EXPECT_OK(t, mkdir(MNT "/Sub Dir/grown", 0755));
    for (int i = 0; i < 100; i++) {
        char path[96];
        snprintf(path, sizeof(path), MNT "/Sub Dir/grown/a rather long file name %d", i);
        XT_EXPECT_OK(t, put_file(path, "x", 1));
    }
    // Fill the data area.
    uint8_t *chunk = pattern(64 * 1024, 1);
    int fd = open(MNT "/Sub Dir/filler", O_WRONLY | O_CREAT, 0644);
    XT_ASSERT(t, fd >= 0);
    ssize_t n;
    long total = 0;
    while ((n = write(fd, chunk, 64 * 1024)) > 0)
        total += n;
    XT_EXPECT_EQ(t, (int)n, -1);
    XT_EXPECT_EQ(t, errno, ENOSPC);
    close(fd);
    // The failed page gave its clusters back; directories take the rest.
    XT_EXPECT(t, free_clusters(t) < 4);
    XT_EXPECT(t, total > 6 * MB);
    err = 0;
    for (int i = 0; i < 8 && !err; i++) {
        char path[64];
        snprintf(path, sizeof(path), MNT "/Sub Dir/d%d", i);
        if (mkdir(path, 0755))
            err = errno;
    }
    XT_EXPECT_EQ(t, err, ENOSPC);
    XT_EXPECT_EQ(t, free_clusters(t), 0UL);
    free(chunk);
    fat_unmount(t);
    save_image(t, "/full.img", SLOT_FULL);
    unlink("/full.img");
}

// The names of "Many names": 80 long names of three slots each, over 15
// sectors of 512 bytes or 2 clusters of 4 KiB.
#define MANY 80
static void many_name(char *out, size_t room, int i) {
    snprintf(out, room, MNT "/Many names/entry %02d of many.txt", i);
}

static int file_is(const char *path, const char *text) {
    char buf[64];
    int n = xtest_file_read(path, buf, sizeof(buf));
    return n == (int)strlen(text) && !memcmp(buf, text, (size_t)n);
}

// Each name of "Many names" with its contents, present or (gone) absent,
// and listed once.
static void check_many(struct xtest *t, int gone_even) {
    char path[96];
    int right = 0;
    // First in capitals, before the names are cached: each found on the
    // volume, wherever its slots lie against the sectors.
    for (int i = 0; i < MANY; i++) {
        many_name(path, sizeof(path), i);
        for (char *c = path + strlen(MNT "/Many names/"); *c; c++)
            *c = (char)toupper((unsigned char)*c);
        struct stat st;
        if (gone_even && !(i & 1))
            right += stat(path, &st) < 0 && errno == ENOENT;
        else
            right += stat(path, &st) == 0 && S_ISREG(st.st_mode);
    }
    XT_EXPECT_EQ(t, right, MANY);
    right = 0;
    for (int i = 0; i < MANY; i++) {
        many_name(path, sizeof(path), i);
        struct stat st;
        if (gone_even && !(i & 1))
            right += stat(path, &st) < 0 && errno == ENOENT;
        else
            right += file_is(path, path + strlen(MNT));
    }
    XT_EXPECT_EQ(t, right, MANY);
    // Near names are absent; case does not count.
    static const char *const near[] = {"entry 80 of many.txt", "entry 5 of many.txt",
                                       "entry 05 of many.tx", "entry 05 of many.txtx"};
    for (unsigned i = 0; i < sizeof(near) / sizeof(near[0]); i++) {
        snprintf(path, sizeof(path), MNT "/Many names/%s", near[i]);
        struct stat st;
        XT_EXPECT_ERRNO(t, stat(path, &st), ENOENT);
    }
    XT_EXPECT(t, file_is(MNT "/Many names/ENTRY 79 OF MANY.TXT", "/Many names/entry 79 of many.txt"));
    DIR *d = opendir(MNT "/Many names");
    XT_ASSERT(t, d != NULL);
    int listed = 0;
    struct dirent *e;
    while ((e = readdir(d)))
        listed += !strncmp(e->d_name, "entry ", 6);
    closedir(d);
    XT_EXPECT_EQ(t, listed, (gone_even ? MANY / 2 : MANY));
}

// Other sector and cluster sizes: files one byte short of a cluster, of
// exactly one, and one byte over, then grown and cut across the boundary;
// the clusters counted, the data read back after a remount. A directory of
// 80 long names spans sectors and clusters: each name is found after a
// remount, and again once every second one is gone.
// Two files written a few clusters at a time in turn, so that one's chain
// runs on for 1 to 4 clusters and jumps, the other's jumps at every
// cluster: read back from a fresh mount in one call each, and from inside
// a run, every byte as written.
static void fat_interleaved_chains(struct xtest *t) {
    copy_file(t, DIR_IMG "fat16.img", "/frag.img");
    XT_ASSERT(t, fat_mount_image("/frag.img", "vfat", 0, NULL) == 0);
    struct statfs sf;
    XT_EXPECT_OK(t, statfs(MNT, &sf));
    const long cs = (long)sf.f_bsize, len = 40 * cs;
    uint8_t *a = pattern(len, 7), *b = pattern(len / 4, 9), *got = malloc((size_t)len);
    XT_ASSERT(t, a && b && got);
    int fa = open(MNT "/a.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fb = open(MNT "/b.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    XT_ASSERT(t, fa >= 0 && fb >= 0);
    long at = 0, bt = 0;
    for (int i = 0; at < len; i++) {
        long n = (i % 4 + 1) * cs;
        if (n > len - at)
            n = len - at;
        XT_EXPECT_EQ(t, write(fa, a + at, (size_t)n), (ssize_t)n);
        at += n;
        if (bt < len / 4) {
            XT_EXPECT_EQ(t, write(fb, b + bt, (size_t)cs), (ssize_t)cs);
            bt += cs;
        }
    }
    XT_EXPECT_OK(t, close(fa));
    XT_EXPECT_OK(t, close(fb));
    fat_unmount(t);
    XT_ASSERT(t, fat_mount_image("/frag.img", "vfat", MS_RDONLY, NULL) == 0);
    fa = open(MNT "/a.bin", O_RDONLY);
    XT_EXPECT_EQ(t, read(fa, got, (size_t)len), (ssize_t)len);
    XT_EXPECT(t, !memcmp(got, a, (size_t)len));
    // Clusters 3 to 5 make a run: from the middle of its first.
    XT_EXPECT_EQ(t, pread(fa, got, (size_t)(6 * cs), 3 * cs + 512), (ssize_t)(6 * cs));
    XT_EXPECT(t, !memcmp(got, a + 3 * cs + 512, (size_t)(6 * cs)));
    close(fa);
    fb = open(MNT "/b.bin", O_RDONLY);
    XT_EXPECT_EQ(t, read(fb, got, (size_t)len), (ssize_t)(len / 4));
    XT_EXPECT(t, !memcmp(got, b, (size_t)(len / 4)));
    close(fb);
    fat_unmount(t);
    free(a);
    free(b);
    free(got);
    unlink("/frag.img");
}

// Two directories grown in turn, so that their clusters interleave on the
// volume: after a remount, with the one's blocks cached, each name of the
// other is found (in capitals first, before it is cached) and a near name
// is not.
static void fat_interleaved_directories(struct xtest *t) {
    static const char *const dirs[] = {MNT "/Left side", MNT "/Right side"};
    const int names = 40;
    char path[96];
    copy_file(t, DIR_IMG "fat16.img", "/dirs.img");
    XT_ASSERT(t, fat_mount_image("/dirs.img", "vfat", 0, NULL) == 0);
    for (int d = 0; d < 2; d++)
        XT_EXPECT_OK(t, mkdir(dirs[d], 0755));
    for (int i = 0; i < names; i++)
        for (int d = 0; d < 2; d++) {
            snprintf(path, sizeof(path), "%s/name %02d in the directory", dirs[d], i);
            int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
            XT_EXPECT(t, fd >= 0 && close(fd) == 0);
        }
    fat_unmount(t);
    XT_ASSERT(t, fat_mount_image("/dirs.img", "vfat", MS_RDONLY, NULL) == 0);
    static const char *const forms[] = {"%s/NAME %02d IN THE DIRECTORY", "%s/name %02d in the directory"};
    for (int d = 1; d >= 0; d--) {
        int found = 0;
        struct stat st;
        for (int f = 0; f < 2; f++)
            for (int i = 0; i < names; i++) {
                snprintf(path, sizeof(path), forms[f], dirs[d], i);
                found += stat(path, &st) == 0;
            }
        XT_EXPECT_EQ(t, found, 2 * names);
        snprintf(path, sizeof(path), "%s/name %02d in the directory.", dirs[d], names);
        XT_EXPECT_ERRNO(t, stat(path, &st), ENOENT);
    }
    fat_unmount(t);
    unlink("/dirs.img");
}

static void fat_cluster_boundaries(struct xtest *t) {
    static const struct {
        const char *img;
        long csize, slot;
    } geometries[] = {
        {"geo-512x64.img", 32768, SLOT_GEOMETRY},
        {"geo-2048x2.img", 4096, SLOT_GEOMETRY + 4 * MB},
        {"geo-4096x1.img", 4096, SLOT_GEOMETRY + 6 * MB},
        {"geo-16x1fat.img", 512, SLOT_GEOMETRY + 8 * MB},
    };
    static const struct {
        const char *name;
        long delta; // size - cluster size
        int seed;
    } files[] = {{"below.bin", -1, 1}, {"exact.bin", 0, 2}, {"above.bin", 1, 3}};
    for (unsigned g = 0; g < sizeof(geometries) / sizeof(geometries[0]); g++) {
        long cs = geometries[g].csize;
        char path[96];
        snprintf(path, sizeof(path), DIR_IMG "%s", geometries[g].img);
        copy_file(t, path, "/geo.img");
        XT_ASSERT(t, fat_mount_image("/geo.img", "vfat", 0, NULL) == 0);
        struct statfs sf;
        XT_EXPECT_OK(t, statfs(MNT, &sf));
        XT_EXPECT_EQ(t, (long)sf.f_bsize, cs);
        unsigned long free0 = sf.f_bfree;
        for (unsigned i = 0; i < 3; i++) {
            long len = cs + files[i].delta;
            uint8_t *p = pattern(len, files[i].seed);
            snprintf(path, sizeof(path), MNT "/%s", files[i].name);
            XT_EXPECT_OK(t, put_file(path, p, (size_t)len));
            free(p);
            struct stat st;
            XT_EXPECT_OK(t, stat(path, &st));
            XT_EXPECT_EQ(t, (long)st.st_blocks, (len > cs ? 2 : 1) * cs / 512);
        }
        XT_EXPECT_EQ(t, free_clusters(t), free0 - 4);
        XT_EXPECT_OK(t, mkdir(MNT "/Many names", 0755));
        for (int i = 0; i < MANY; i++) {
            many_name(path, sizeof(path), i);
            XT_EXPECT_OK(t, put_file(path, path + strlen(MNT), strlen(path + strlen(MNT))));
        }
        fat_unmount(t);
        XT_ASSERT(t, fat_mount_image("/geo.img", "vfat", 0, NULL) == 0);
        check_many(t, 0);
        for (int i = 0; i < MANY; i += 2) {
            many_name(path, sizeof(path), i);
            XT_EXPECT_OK(t, unlink(path));
        }
        fat_unmount(t);
        XT_ASSERT(t, fat_mount_image("/geo.img", "vfat", 0, NULL) == 0);
        check_many(t, 1);
        // The directory and its files' clusters.
        unsigned long dir_clusters = free0 - 4 - free_clusters(t);
        XT_EXPECT(t, dir_clusters >= 1 && dir_clusters <= 2 + MANY);
        free0 -= dir_clusters;
        // below.bin grows to the boundary (no cluster more); above.bin is
        // cut back to it (one cluster less).
        int fd = open(MNT "/below.bin", O_WRONLY | O_APPEND);
        XT_EXPECT_EQ(t, write(fd, "Z", 1), 1);
        close(fd);
        XT_EXPECT_OK(t, truncate(MNT "/above.bin", cs));
        XT_EXPECT_EQ(t, free_clusters(t), free0 - 3);
        fat_unmount(t);
        XT_ASSERT(t, fat_mount_image("/geo.img", "vfat", 0, NULL) == 0);
        XT_EXPECT_EQ(t, free_clusters(t), free0 - 3);
        for (unsigned i = 0; i < 3; i++) {
            uint8_t *want = pattern(cs, files[i].seed);
            if (files[i].delta < 0)
                want[cs - 1] = 'Z';
            long len;
            snprintf(path, sizeof(path), MNT "/%s", files[i].name);
            uint8_t *got = file_slurp(path, &len);
            if (!got || len != cs || memcmp(got, want, (size_t)cs))
                XT_FAIL(t, "%s on %s: %ld bytes, not as written", files[i].name, geometries[g].img, len);
            free(got);
            free(want);
        }
        fat_unmount(t);
        save_image(t, "/geo.img", geometries[g].slot);
    }
}

// Growth after a cut, cluster by cluster: the chain's end is found again
// after the cut and kept from one append to the next, and the file reads
// back whole after a remount with every cluster accounted for.
static void fat_append_after_cut(struct xtest *t) {
    XT_ASSERT(t, fat_mount_image("fat16.img", "vfat", 0, NULL) == 0);
    struct statfs sf;
    XT_EXPECT_OK(t, statfs(MNT, &sf));
    long cs = (long)sf.f_bsize;
    unsigned long free0 = free_clusters(t);
    uint8_t *pat = pattern(6 * cs, 5);
    XT_ASSERT(t, pat != NULL);
    int fd = open(MNT "/regrow.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, (long)write(fd, pat, (size_t)(3 * cs)), 3 * cs);
    XT_EXPECT_OK(t, ftruncate(fd, cs + 7));
    XT_EXPECT_EQ(t, (long)lseek(fd, cs + 7, SEEK_SET), cs + 7);
    for (long at = cs + 7; at < 6 * cs; at += cs / 2) {
        long n = at + cs / 2 > 6 * cs ? 6 * cs - at : cs / 2;
        XT_EXPECT_EQ(t, (long)write(fd, pat + at, (size_t)n), n);
    }
    XT_EXPECT_OK(t, fsync(fd));
    close(fd);
    fat_unmount(t);
    XT_ASSERT(t, fat_mount_image("fat16.img", "vfat", 0, NULL) == 0);
    long len;
    uint8_t *got = file_slurp(MNT "/regrow.bin", &len);
    XT_EXPECT(t, got && len == 6 * cs && !memcmp(got, pat, (size_t)len));
    free(got);
    free(pat);
    XT_EXPECT_EQ(t, free_clusters(t), free0 - 6);
    XT_EXPECT_OK(t, unlink(MNT "/regrow.bin"));
    XT_EXPECT_EQ(t, free_clusters(t), free0);
    fat_unmount(t);
}

// The two FAT copies of an unmounted image compared whole.
static void expect_copies_equal(struct xtest *t, const char *img) {
    // Boot sector: bytes per sector, reserved sectors, FATs, FAT length
    // (FAT32's at 36 when the 16-bit one is 0).
    int fd = open(img, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    uint8_t boot[40];
    XT_ASSERT(t, pread(fd, boot, sizeof(boot), 0) == (ssize_t)sizeof(boot));
    long bps = boot[11] | boot[12] << 8, start = (boot[14] | boot[15] << 8) * bps;
    long fat_len = (boot[22] | boot[23] << 8) * bps;
    if (!fat_len)
        fat_len = (long)(boot[36] | boot[37] << 8 | boot[38] << 16 | (uint32_t)boot[39] << 24) * bps;
    XT_EXPECT_EQ(t, boot[16], 2);
    uint8_t *copies = malloc((size_t)(2 * fat_len));
    XT_ASSERT(t, copies && fat_len >= 1024);
    XT_EXPECT_EQ(t, pread(fd, copies, (size_t)(2 * fat_len), start), (ssize_t)(2 * fat_len));
    XT_EXPECT(t, !memcmp(copies, copies + fat_len, (size_t)fat_len));
    close(fd);
    free(copies);
}

// A file of `clusters` clusters written at once on a copy of img, mounted
// vfat (cluster size bsize when given): the two FAT copies equal after the
// unmount.
static void grow_and_compare(struct xtest *t, const char *img, const char *run, long clusters, long bsize) {
    copy_file(t, img, run);
    XT_ASSERT(t, fat_mount_image(run, "vfat", 0, NULL) == 0);
    struct statfs sf;
    XT_EXPECT_OK(t, statfs(MNT, &sf));
    if (bsize)
        XT_EXPECT_EQ(t, (long)sf.f_bsize, bsize);
    const long len = clusters * (long)sf.f_bsize;
    uint8_t *p = pattern(len, 5);
    XT_ASSERT(t, p);
    XT_EXPECT_OK(t, put_file(MNT "/grow.bin", p, (size_t)len));
    fat_unmount(t);
    expect_copies_equal(t, run);
    free(p);
    unlink(run);
}

// A FAT12 file of 512-byte clusters 3 to 342 (the first claim follows the
// next-free hint of 2 a mount without FSINFO starts with), whose last link
// is in entry 341, the one that straddles the first two FAT blocks: both
// blocks copied into the second FAT.
static void fat12_link_over_fat_blocks(struct xtest *t) {
    grow_and_compare(t, DIR_IMG "empty12.img", "/run.img", 340, 512);
}

// A FAT32 file grown cluster by cluster over FAT blocks of 128 entries, on
// an empty volume.
static void fat32_growth_mirrored(struct xtest *t) {
    grow_and_compare(t, DIR_IMG "small32.img", "/grow32.img", 300, 0);
}

// The last FAT change of a mount made by a claim at the next-free hint, on
// the empty FAT16 volume of 4 KiB clusters and 256 entries a FAT block: a
// file of clusters 3 to 256 (the first claim follows the hint of 2 a mount
// starts with), whose last cluster is the first entry of the second block
// and is linked from the first; then, on a new mount, two files of one
// cluster, the second claimed at the hint with no link. The two FAT copies
// equal after each unmount.
static void fat16_last_claim_mirrored(struct xtest *t) {
    copy_file(t, DIR_IMG "bench16.img", "/claim.img");
    static const struct {
        const char *name;
        long clusters;
    } files[] = {{"/over.bin", 254}, {"/one.bin", 1}, {"/two.bin", 1}};
    const long cs = 4096;
    uint8_t *p = pattern(254 * cs, 3);
    XT_ASSERT(t, p);
    for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
        if (i != 2)
            XT_ASSERT(t, fat_mount_image("/claim.img", "vfat", 0, NULL) == 0);
        char path[64];
        snprintf(path, sizeof(path), MNT "%s", files[i].name);
        XT_EXPECT_OK(t, put_file(path, p, (size_t)(files[i].clusters * cs)));
        if (i != 1) {
            fat_unmount(t);
            expect_copies_equal(t, "/claim.img");
        }
    }
    free(p);
    unlink("/claim.img");
}

// A FAT16 file of 4 KiB clusters 3 to 5 grown on a synchronous mount of
// the empty volume: each FAT change is on the disk, in both copies, before
// the write returns, with the volume still mounted and no sync asked for.
static void fat16_sync_mount_growth(struct xtest *t) {
    copy_file(t, DIR_IMG "bench16.img", "/sync.img");
    XT_ASSERT(t, fat_mount_image("/sync.img", "vfat", MS_SYNCHRONOUS, NULL) == 0);
    uint8_t *p = pattern(3 * 4096, 9);
    XT_ASSERT(t, p);
    int fd = open(MNT "/sync.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, p, 3 * 4096), (ssize_t)(3 * 4096));
    int img = open("/sync.img", O_RDONLY);
    XT_ASSERT(t, img >= 0);
    uint8_t boot[32];
    XT_ASSERT(t, pread(img, boot, sizeof(boot), 0) == (ssize_t)sizeof(boot));
    long bps = boot[11] | boot[12] << 8, start = (boot[14] | boot[15] << 8) * bps;
    long fat_len = (boot[22] | boot[23] << 8) * bps;
    static const unsigned want[] = {4, 5, 0xffff}; // entries 3, 4 and 5
    for (int copy = 0; copy < 2; copy++) {
        uint8_t e[6];
        XT_ASSERT(t, pread(img, e, sizeof(e), start + copy * fat_len + 3 * 2) == (ssize_t)sizeof(e));
        for (int i = 0; i < 3; i++)
            XT_EXPECT_EQ(t, (unsigned)(e[2 * i] | e[2 * i + 1] << 8), want[i]);
    }
    close(img);
    XT_EXPECT_OK(t, close(fd));
    fat_unmount(t);
    expect_copies_equal(t, "/sync.img");
    free(p);
    unlink("/sync.img");
}

// A FAT16 file grown over the end of a FAT block, 512 entries of 1 KiB,
// cluster by cluster: the volume's two FAT copies equal after the unmount,
// and the file read back whole from a fresh mount in 64 KiB calls, whose
// read-ahead follows the chain's run over the block's end, and from inside
// the run across it.
static void fat_run_over_fat_blocks(struct xtest *t) {
    copy_file(t, DIR_IMG "fat16.img", "/run.img");
    XT_ASSERT(t, fat_mount_image("/run.img", "vfat", 0, NULL) == 0);
    struct statfs sf;
    XT_EXPECT_OK(t, statfs(MNT, &sf));
    const long cs = (long)sf.f_bsize, len = 700 * cs;
    uint8_t *p = pattern(len, 11), *got = malloc((size_t)len);
    XT_ASSERT(t, p && got);
    int fd = open(MNT "/run.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    XT_ASSERT(t, fd >= 0);
    for (long at = 0; at < len; at += 64 * 1024) {
        size_t n = (size_t)(len - at < 64 * 1024 ? len - at : 64 * 1024);
        XT_EXPECT_EQ(t, write(fd, p + at, n), (ssize_t)n);
    }
    XT_EXPECT_OK(t, close(fd));
    fat_unmount(t);
    expect_copies_equal(t, "/run.img");
    XT_ASSERT(t, fat_mount_image("/run.img", "vfat", MS_RDONLY, NULL) == 0);
    fd = open(MNT "/run.bin", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    long total = 0;
    ssize_t n;
    while ((n = read(fd, got + total, 64 * 1024)) > 0)
        total += n;
    XT_EXPECT_EQ(t, total, len);
    XT_EXPECT(t, !memcmp(got, p, (size_t)len));
    close(fd);
    fat_unmount(t);
    XT_ASSERT(t, fat_mount_image("/run.img", "vfat", MS_RDONLY, NULL) == 0);
    // From the middle of the run, over entry 512's block end.
    fd = open(MNT "/run.bin", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, pread(fd, got, (size_t)(400 * cs), 150 * cs + 100), (ssize_t)(400 * cs));
    XT_EXPECT(t, !memcmp(got, p + 150 * cs + 100, (size_t)(400 * cs)));
    close(fd);
    fat_unmount(t);
    free(p);
    free(got);
    unlink("/run.img");
}

// The largest directory, 2 MiB, every entry in use but its last two: the
// one before the last takes a short name; the last takes none, nor does a
// long name, and the directory does not grow past the limit.
static void fat_dir_size_limit(struct xtest *t) {
    copy_file(t, DIR_IMG "full-dir.img", "/full-dir.img");
    XT_ASSERT(t, fat_mount_image("/full-dir.img", "vfat", 0, NULL) == 0);
    int fd = open(MNT "/BIG/LAST.TXT", O_WRONLY | O_CREAT | O_EXCL, 0644);
    XT_EXPECT(t, fd >= 0);
    if (fd >= 0)
        close(fd);
    static const char *const refused[] = {MNT "/BIG/NEXT.TXT", MNT "/BIG/a long name.txt"};
    for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
        errno = 0;
        XT_EXPECT(t, open(refused[i], O_WRONLY | O_CREAT | O_EXCL, 0644) < 0 && errno == ENOSPC);
    }
    struct stat st;
    XT_EXPECT_OK(t, stat(MNT "/BIG", &st));
    XT_EXPECT_EQ(t, (long)st.st_size, 2 * MB);
    fat_unmount(t);
    XT_ASSERT(t, fat_mount_image("/full-dir.img", "vfat", 0, NULL) == 0);
    XT_EXPECT_OK(t, stat(MNT "/BIG/LAST.TXT", &st));
    XT_EXPECT(t, stat(MNT "/BIG/NEXT.TXT", &st) < 0 && errno == ENOENT);
    fat_unmount(t);
    unlink("/full-dir.img");
}

// A name is found in any case and with trailing dots, and keeps the
// spelling it was made with while cached; names that differ in one letter
// are not it: cached, and each from the directory after a remount.
static void fat_cached_name_case(struct xtest *t) {
    copy_file(t, DIR_IMG "empty12.img", "/case.img");
    XT_ASSERT(t, fat_mount_image("/case.img", "vfat", 0, NULL) == 0);
    make_file(t, "Mixed Case.txt", 0);
    struct stat st;
    XT_ASSERT(t, stat(MNT "/Mixed Case.txt", &st) == 0);
    static const struct {
        const char *name;
        int present;
    } cases[] = {
        {"MIXED CASE.TXT", 1}, {"mixed case.txt", 1},  {"Mixed Case.txt..", 1}, {"mIXED cASE.TXT.", 1},
        {"Mixed Case.txy", 0}, {"Mixed Case.tx", 0},   {"Mixed Case.txt x", 0}, {"Nixed Case.txt", 0},
    };
    const unsigned nc = sizeof(cases) / sizeof(cases[0]);
    for (unsigned i = 0; i < 2 * nc; i++) {
        const int cold = i >= nc;
        if (cold) {
            fat_unmount(t);
            XT_ASSERT(t, fat_mount_image("/case.img", "vfat", 0, NULL) == 0);
        }
        char path[128], link[128], proc[32];
        snprintf(path, sizeof(path), MNT "/%s", cases[i % nc].name);
        int fd = open(path, O_RDONLY);
        if (cold && fd >= 0)
            XT_EXPECT_OK(t, stat(MNT "/Mixed Case.txt", &st));
        if (!cases[i % nc].present) {
            XT_EXPECT(t, fd < 0 && errno == ENOENT);
            if (fd >= 0)
                close(fd);
            continue;
        }
        if (fd < 0) {
            XT_FAIL(t, "%s: errno %d", cases[i % nc].name, errno);
            continue;
        }
        struct stat got;
        XT_EXPECT_OK(t, fstat(fd, &got));
        XT_EXPECT_EQ(t, got.st_ino, st.st_ino);
        snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
        ssize_t n = readlink(proc, link, sizeof(link) - 1);
        XT_EXPECT(t, n > 0);
        link[n > 0 ? n : 0] = 0;
        // A name looked up on the disk is shown as it was asked for.
        if (!cold && strcmp(link, MNT "/Mixed Case.txt"))
            XT_FAIL(t, "%s: opened as %s", cases[i % nc].name, link);
        close(fd);
    }
    fat_unmount(t);
    unlink("/case.img");
}

// A free run that a block of entries in use cuts is no room: a long name's
// slots go where they lie together, and the entries between stay.
static void fat_free_run_across_blocks(struct xtest *t) {
    copy_file(t, DIR_IMG "empty12.img", "/run.img");
    XT_ASSERT(t, fat_mount_image("/run.img", "vfat", 0, NULL) == 0);
    XT_ASSERT(t, mkdir(MNT "/d", 0755) == 0);
    char name[64];
    // After "." and "..", F00 to F13 end the first 512-byte block and F14
    // to F29 fill the second; F12 and F13 go, two free slots at its end.
    for (int i = 0; i < 30; i++) {
        snprintf(name, sizeof(name), "d/F%02d", i);
        make_file(t, name, 0);
    }
    XT_EXPECT_OK(t, unlink(MNT "/d/F12"));
    XT_EXPECT_OK(t, unlink(MNT "/d/F13"));
    make_file(t, "d/long name a.txt", 0);
    fat_unmount(t);
    XT_ASSERT(t, fat_mount_image("/run.img", "vfat", 0, NULL) == 0);
    struct stat st;
    XT_EXPECT_OK(t, stat(MNT "/d/long name a.txt", &st));
    for (int i = 0; i < 30; i++) {
        snprintf(name, sizeof(name), MNT "/d/F%02d", i);
        if (i == 12 || i == 13)
            XT_EXPECT_ERRNO(t, stat(name, &st), ENOENT);
        else if (stat(name, &st))
            XT_FAIL(t, "%s: errno %d", name, errno);
    }
    fat_unmount(t);
    unlink("/run.img");
}

// A long name's slots go to the first run of free slots long enough, one
// that starts in the block before the one it ends in included; with none,
// to the directory's end.
static void fat_long_names_fill_holes(struct xtest *t) {
    // Blocks of 512 bytes, and of 2048, where the holes lie in one block.
    static const char *const images[] = {"empty12.img", "geo-2048x2.img"};
    for (unsigned k = 0; k < sizeof(images) / sizeof(images[0]); k++) {
        char name[64];
        snprintf(name, sizeof(name), DIR_IMG "%s", images[k]);
        copy_file(t, name, "/holes.img");
        XT_ASSERT(t, fat_mount_image("/holes.img", "vfat", 0, NULL) == 0);
        XT_ASSERT(t, mkdir(MNT "/d", 0755) == 0);
        // After "." and "..", Fnn is slot nn + 2: in 512-byte blocks,
        // sixteen a block.
        for (int i = 0; i < 30; i++) {
            snprintf(name, sizeof(name), "d/F%02d", i);
            make_file(t, name, 0);
        }
        // Holes of one slot (5), of three across the first two 512-byte
        // blocks (14 to 16) and of two (22 and 23).
        static const char *const gone[] = {"F03", "F12", "F13", "F14", "F20", "F21"};
        for (unsigned i = 0; i < sizeof(gone) / sizeof(gone[0]); i++) {
            snprintf(name, sizeof(name), MNT "/d/%s", gone[i]);
            XT_EXPECT_OK(t, unlink(name));
        }
        static const struct {
            const char *name, *after; // three slots, two, three
        } cases[] = {
            {"long name a.txt", "F11=/LONGNA~1.TXT=long name a.txt/F15=/"},
            {"long name b", "F19=/LONGNA~1=long name b/F22=/"},
            {"long name c.txt", "F29=/LONGNA~2.TXT=long name c.txt/"},
        };
        char both[4096];
        for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            snprintf(name, sizeof(name), "d/%s", cases[i].name);
            make_file(t, name, 0);
            both_names(MNT "/d", both, sizeof(both));
            if (!strstr(both, cases[i].after))
                XT_FAIL(t, "%s, %s: no %s in %s", images[k], cases[i].name, cases[i].after, both);
        }
        XT_EXPECT(t, strstr(both, "F02=/F04=/") != NULL);
        fat_unmount(t);
        unlink("/holes.img");
    }
}

XTEST_SUITE(fat_write, XTEST_CASE(fat_write_tree), XTEST_CASE(fat_vfat_names),
            XTEST_CASE(fat_msdos_names), XTEST_CASE(fat_full), XTEST_CASE(fat_interleaved_chains),
            XTEST_CASE(fat_interleaved_directories), XTEST_CASE(fat_cluster_boundaries),
            XTEST_CASE(fat_append_after_cut), XTEST_CASE(fat_run_over_fat_blocks),
            XTEST_CASE(fat12_link_over_fat_blocks), XTEST_CASE(fat16_last_claim_mirrored),
            XTEST_CASE(fat32_growth_mirrored),
            XTEST_CASE(fat16_sync_mount_growth),
            XTEST_CASE(fat_dir_size_limit), XTEST_CASE(fat_cached_name_case),
            XTEST_CASE(fat_free_run_across_blocks), XTEST_CASE(fat_long_names_fill_holes));
