// ISO 9660 images made on the host by xorriso and genisoimage
// (/xtest/fs/isofs) mounted through loop3: Rock Ridge attributes, links,
// devices and relocated directories against xorriso's own listing; Joliet,
// plain and Acorn-free ISO names; the mount options; compressed files of
// three block sizes; sessions; multi-extent files; and patched images that
// must fail cleanly.
#include <block/loop_util.h>

#include <dirent.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/statfs.h>

// Ends in a slash and is pasted to file names by literal concatenation, so it serves for images
// and for the reference files beside them.
#define DIR_IMG "/xtest/fs/isofs/"
#define MNT "/mnt/cdrom"

// Set by the first iso_mount that gets a loop node and kept for all later cases. iso_umount, the
// remount check and the refused mounts use it directly, so each needs an iso_mount call before it.
static const char *dev;

// Binds the image to the loop device, then mounts it read-only on MNT. Returns 0 with both in
// place, or -1 with nothing mounted; after a refused mount the device is unbound again, so the
// caller must not call iso_umount.
static int iso_mount(const char *img, const char *opts) {
    char path[128];
    snprintf(path, sizeof(path), DIR_IMG "%s", img);
    // Both results are ignored because the directories usually exist from an earlier call; if one
    // could not be made, the mount below fails.
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    if (!dev)
        dev = loop_node(3);
    if (!dev || loop_bind(dev, path, 0, 0))
        return -1;
    if (mount(dev, MNT, "iso9660", MS_RDONLY, opts)) {
        // loop_unbind may change errno, so the mount's own error is kept across it.
        // iso_mount_refused compares it with EINVAL and iso_options prints it.
        int e = errno;
        loop_unbind(dev);
        errno = e;
        return -1;
    }
    return 0;
}

// Undoes one successful iso_mount. The order matters: the mounted filesystem still uses the loop
// device, so the unmount comes before the unbind.
static void iso_umount(struct xtest *t) {
    XT_EXPECT_OK(t, umount(MNT));
    XT_EXPECT_OK(t, loop_unbind(dev));
}

static uint32_t crc32_of(const uint8_t *p, long n) {
    uint32_t c = 0xffffffffu;
    for (long i = 0; i < n; i++) {
        c ^= p[i];
        // The low bit leaves the register first; when it was 1 the polynomial is folded in after
        // the shift, otherwise the shift is all.
        for (int k = 0; k < 8; k++)
            c = c & 1 ? (c >> 1) ^ 0xedb88320u : c >> 1;
    }
    return ~c;
}

// Whether the file's bytes are those of the reference file.
static int same_file(const char *path, const char *ref) {
    long a, b;
    uint8_t *x = file_slurp(path, &a), *y = file_slurp(ref, &b);
    // The order of the tests matters: the lengths are looked at only once both reads gave a
    // buffer, and memcmp runs only when the lengths agree, so a covers both buffers.
    int same = x && y && a == b && !memcmp(x, y, (size_t)a);
    free(x);
    free(y);
    return same;
}

// True when the file holds exactly this text. The length is compared first, so a file that only
// begins with the text fails, and a negative n never reaches memcmp. The text must be shorter than
// the buffer.
static int file_is(const char *path, const char *text) {
    char buf[256];
    int n = xtest_file_read(path, buf, sizeof(buf));
    return n == (int)strlen(text) && !memcmp(buf, text, (size_t)n);
}

static char klog[32768];
// Action 5 clears the kernel log for later reads. Call it before the mount under test, or a
// message left by an earlier case could satisfy klog_has.
static void klog_clear(void) { klogctl(5, NULL, 0); }
static int klog_has(const char *text) {
    // Action 3 reads the log without consuming it, so several klog_has calls may follow one
    // klog_clear. One byte is held back for the terminator, and a failed read becomes an empty
    // string.
    int n = klogctl(3, klog, sizeof(klog) - 1);
    klog[n > 0 ? n : 0] = 0;
    return strstr(klog, text) != NULL;
}

// Every line of xorriso's listing: mode, owner, group, size or device,
// and link target; every file's checksum.
static void iso_rock_ridge_matches_xorriso(struct xtest *t) {
    XT_ASSERT(t, iso_mount("rrj.iso", NULL) == 0);
    static char text[8192];
    XT_ASSERT(t, xtest_file_read(DIR_IMG "rr-expect.txt", text, sizeof(text)) > 0);
    char *save, *line;
    int checked = 0;
    // strtok_r cuts the buffer in place and skips empty lines. The text is used up by this loop,
    // which lets the same buffer take the checksum list further down.
    for (line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        unsigned mode, uid, gid;
        char size[32], path[512], full[600];
        int at = 0;
        // %n is not counted in the result, so four fields are a full match and at is where the
        // path begins. In a line like "100640 1000 100 7 /README.TXT -" at becomes 18. The size
        // stays a string because devices have "major:minor" there.
        if (sscanf(line, "%o %u %u %31s %n", &mode, &uid, &gid, size, &at) != 4 || !at)
            continue;
        // The path may hold blanks; the link target (or "-") is the last word.
        char *target = strrchr(line + at, ' ');
        if (!target)
            continue;
        *target++ = 0;
        // The blank before the last word is now a terminator, so this copies the path alone, with
        // its leading slash and any blanks inside it.
        snprintf(path, sizeof(path), "%s", line + at);
        if (strlen(path) > 200) // the 254-byte name: below
            continue;
        snprintf(full, sizeof(full), MNT "%s", path);
        t->row = path;
        struct stat st;
        if (lstat(full, &st)) {
            XT_FAIL(t, "lstat: %s", strerror(errno));
            continue;
        }
        // The whole st_mode is compared, file type included, so the listing's octal mode must
        // carry the type bits, as in 100640 for a regular file.
        XT_EXPECT_EQ(t, (unsigned)st.st_mode, mode);
        XT_EXPECT_EQ(t, (unsigned)st.st_uid, uid);
        XT_EXPECT_EQ(t, (unsigned)st.st_gid, gid);
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            char rdev[32];
            snprintf(rdev, sizeof(rdev), "%u:%u", major(st.st_rdev), minor(st.st_rdev));
            XT_EXPECT_STREQ(t, rdev, size);
        } else if (S_ISREG(st.st_mode)) {
            XT_EXPECT_EQ(t, (long)st.st_size, atol(size));
        } else if (S_ISLNK(st.st_mode)) {
            char got[600];
            // readlink does not terminate its result, so a byte is kept free for the zero; a
            // failure leaves an empty string, which then differs from the target.
            long n = readlink(full, got, sizeof(got) - 1);
            got[n > 0 ? n : 0] = 0;
            XT_EXPECT_STREQ(t, got, target);
            XT_EXPECT_EQ(t, (long)st.st_size, (long)strlen(target));
        }
        // Reached only by lines that parsed and whose path was found, so the minimum tested after
        // the loop fails if the listing was skipped over or misread.
        checked++;
    }
    // row pointed into a buffer that lived only inside the loop, so it must not be left set.
    t->row = NULL;
    XT_EXPECT(t, checked >= 18);
    XT_ASSERT(t, xtest_file_read(DIR_IMG "rr-sums.txt", text, sizeof(text)) > 0);
    for (line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        unsigned crc;
        char path[512], full[600];
        // The set [^\n] takes the rest of the line, so blanks stay in the path, and the width 511
        // leaves room for the terminator in path[512].
        if (sscanf(line, "%x %511[^\n]", &crc, path) != 2 || strlen(path) > 200)
            continue;
        snprintf(full, sizeof(full), MNT "%s", path);
        t->row = path;
        long len;
        uint8_t *got = file_slurp(full, &len);
        XT_EXPECT(t, got && crc32_of(got, len) == crc);
        free(got);
    }
    t->row = NULL;
    // The relocated directory is found in place and through its parent.
    struct stat st, st2;
    // ISO 9660 allows eight directory levels counting the root, which makes h the ninth; Rock
    // Ridge stores such a directory elsewhere and links it back. Going down to i and up by ".."
    // must reach the same inode as the direct path.
    XT_EXPECT_OK(t, stat(MNT "/a/b/c/d/e/f/g/h", &st));
    XT_EXPECT_OK(t, stat(MNT "/a/b/c/d/e/f/g/h/i/..", &st2));
    XT_EXPECT_EQ(t, (long)st.st_ino, (long)st2.st_ino);
    // The 254-byte name is cut before the part that would make it reach
    // 254 bytes.
    DIR *d = opendir(MNT);
    struct dirent *e;
    int longest = 0;
    while (d && (e = readdir(d)))
        if (e->d_name[0] == 'n' && (int)strlen(e->d_name) > longest)
            longest = (int)strlen(e->d_name);
    if (d)
        closedir(d);
    // 0 means no name beginning with 'n' was listed; 254 or more means the name was not cut.
    if (longest <= 0 || longest >= 254)
        XT_FAIL(t, "longest name %d", longest);
    // The long name is a run of 'n', so its cut form can be rebuilt from the length alone. Looking
    // it up shows that lookup cuts the name just where readdir did.
    char cut[300];
    memset(cut, 'n', (size_t)longest);
    snprintf(cut + longest, sizeof(cut) - (size_t)longest, "%s", "");
    char cut_path[320];
    snprintf(cut_path, sizeof(cut_path), MNT "/%s", cut);
    XT_EXPECT(t, file_is(cut_path, "long\n"));
    struct statfs sf;
    XT_EXPECT_OK(t, statfs(MNT, &sf));
    XT_EXPECT_EQ(t, (unsigned)sf.f_type, 0x9660u);
    XT_EXPECT_EQ(t, (long)sf.f_namelen, 255L);
    XT_EXPECT_EQ(t, (long)sf.f_bfree, 0L);
    XT_EXPECT_EQ(t, (long)sf.f_bsize, 2048L);
    // Read-only, and a writable remount stays so.
    XT_EXPECT_ERRNO(t, open(MNT "/README.TXT", O_WRONLY), EROFS);
    // MS_RDONLY is left out on purpose: the call must succeed, yet the mount table must still say
    // "ro" and mkdir must still fail.
    XT_EXPECT_OK(t, mount(dev, MNT, "iso9660", MS_REMOUNT, NULL));
    static char mounts[4096];
    XT_ASSERT(t, xtest_file_read("/proc/mounts", mounts, sizeof(mounts)) > 0);
    XT_EXPECT(t, strstr(mounts, MNT " iso9660 ro") != NULL);
    XT_EXPECT_ERRNO(t, mkdir(MNT "/new", 0755), EROFS);
    iso_umount(t);
}

// What a path shows under the options: its text, its mode, or an error.
// A directory over 7 blocks of 125 names that differ in one byte, in case
// or in length: each found with its contents and listed once, names near
// them absent, with blocks of 2048, 1024 and 512 bytes.
static void iso_directory_names(struct xtest *t) {
    static const char *opts[] = {NULL, "block=1024", "block=512"};
    // Near misses of real names: another last byte, another case, one digit fewer or more, the
    // first number past the end (040 is the last), and a doubled "e".
    static const char *absent[] = {"entry000y", "ENTRY000", "entry00", "entry0000", "entry041", "ee"};
    char names[125][16];
    // Three names for each i fill slots 0 to 122 (i = 40 gives 120, 121 and 122), which leaves 123
    // and 124 for the two single letters.
    for (int i = 0; i < 41; i++) {
        snprintf(names[3 * i], 16, "entry%03d", i);
        snprintf(names[3 * i + 1], 16, "Entry%03d", i);
        snprintf(names[3 * i + 2], 16, "entry%03dx", i);
    }
    strcpy(names[123], "e");
    strcpy(names[124], "E");
    for (unsigned k = 0; k < sizeof(opts) / sizeof(opts[0]); k++) {
        XT_ASSERT(t, iso_mount("names.iso", opts[k]) == 0);
        int found = 0;
        for (int i = 0; i < 125; i++) {
            char path[64], text[20];
            snprintf(path, sizeof(path), MNT "/d/%s", names[i]);
            // Each file holds its own name and a newline, so a lookup that lands on a neighbouring
            // record is caught by the contents.
            snprintf(text, sizeof(text), "%s\n", names[i]);
            found += file_is(path, text);
        }
        XT_EXPECT_EQ(t, found, 125);
        int gone = 0;
        for (unsigned i = 0; i < sizeof(absent) / sizeof(absent[0]); i++) {
            char path[64];
            struct stat st;
            snprintf(path, sizeof(path), MNT "/d/%s", absent[i]);
            // Only ENOENT counts: a name that is found, or that fails with some other error,
            // leaves the sum short.
            gone += stat(path, &st) < 0 && errno == ENOENT;
        }
        XT_EXPECT_EQ(t, gone, (int)(sizeof(absent) / sizeof(absent[0])));
        // The listing is checked in both directions: seen counts how often each expected name
        // turns up, and others counts entries that are neither expected nor "." or "..".
        int seen[125] = {0}, others = 0;
        DIR *d = opendir(MNT "/d");
        XT_ASSERT(t, d != NULL);
        struct dirent *e;
        while ((e = readdir(d))) {
            int i = 0;
            while (i < 125 && strcmp(names[i], e->d_name))
                i++;
            if (i < 125)
                seen[i]++;
            else if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                others++;
        }
        closedir(d);
        int once = 0;
        // A count of exactly one is required, so a name listed twice lowers the sum just as a
        // missing one does.
        for (int i = 0; i < 125; i++)
            once += seen[i] == 1;
        XT_EXPECT_EQ(t, once, 125);
        XT_EXPECT_EQ(t, others, 0);
        iso_umount(t);
    }
}

static void iso_options(struct xtest *t) {
    // Many rows work in pairs that differ in one option. With "mode=0444" alone README.TXT keeps
    // its recorded 0640, and only overriderockperm makes it 0444; README.TXT of rr-hidden.iso is
    // found by default and gives ENOENT under "hide".
    static const struct {
        const char *img, *opts, *path;
        const char *text; // NULL: not looked at
        int err;          // lookup error, or 0
        int mode;         // permission bits, or -1
        int uid, gid;     // or -1
    } cases[] = {
        {"rrj.iso", NULL, "/README.TXT", "readme\n", 0, 0640, 1000, 100},
        {"rrj.iso", "uid=5,gid=0x6", "/README.TXT", NULL, 0, 0640, 5, 6},
        {"rrj.iso", "mode=0444,overriderockperm", "/README.TXT", NULL, 0, 0444, -1, -1},
        {"rrj.iso", "dmode=0500,overriderockperm", "/sub", NULL, 0, 0500, -1, -1},
        {"rrj.iso", "mode=0444", "/README.TXT", NULL, 0, 0640, -1, -1},
        // Without Rock Ridge the Joliet tree: no links, case-folded names.
        {"rrj.iso", "norock", "/Long Name With Spaces.txt", "spaced\n", 0, 0555, 0, 0},
        {"rrj.iso", "norock", "/LONG name with SPACES.TXT", "spaced\n", 0, -1, -1, -1},
        {"rrj.iso", "norock", "/link", NULL, ENOENT, -1, -1, -1},
        {"rrj.iso", "norock,nojoliet", "/readme.txt", "readme\n", 0, 0555, 0, 0},
        {"rrj.iso", "norock,nojoliet", "/README.TXT", NULL, ENOENT, -1, -1, -1},
        {"rrj.iso", "norock,nojoliet,check=r", "/README.TXT", "readme\n", 0, -1, -1, -1},
        {"rrj.iso", "norock,nojoliet,map=off", "/README.TXT;1", "readme\n", 0, -1, -1, -1},
        // A hidden record whose name is the one looked up, and one after it.
        {"rr-hidden.iso", NULL, "/README.TXT", "readme\n", 0, -1, -1, -1},
        {"rr-hidden.iso", "hide", "/README.TXT", NULL, ENOENT, -1, -1, -1},
        {"rr-hidden.iso", "hide", "/sub", NULL, 0, -1, -1, -1},
        {"plain.iso", NULL, "/sub", NULL, 0, 0555, 0, 0},
        {"plain.iso", "mode=01755,dmode=0511", "/sub/inner.txt", "inside\n", 0, 0755, -1, -1},
        {"plain.iso", "mode=01755,dmode=0511", "/sub", NULL, 0, 0511, -1, -1},
        {"plain.iso", NULL, "/readme.txt", "plain readme\n", 0, -1, -1, -1},
        {"plain.iso", "hide", "/readme.txt", NULL, ENOENT, -1, -1, -1},
        {"plain.iso", NULL, "/assoc.txt", NULL, ENOENT, -1, -1, -1},
        {"plain.iso", "unhide", "/assoc.txt", "associated\n", 0, -1, -1, -1},
        {"plain.iso", "showassoc", "/assoc.txt", "associated\n", 0, -1, -1, -1},
        {"plain.iso", "block=512", "/sub/inner.txt", "inside\n", 0, -1, -1, -1},
        {"plain.iso", "block=2048,conv=auto", "/sub/inner.txt", "inside\n", 0, -1, -1, -1},
        {"joliet.iso", NULL, "/Report", "report\n", 0, -1, -1, -1},
        {"joliet.iso", NULL, "/file.txt.", "file\n", 0, -1, -1, -1},
        {"joliet.iso", NULL, "/mixed case NAME.txt", "mixed\n", 0, -1, -1, -1},
        {"joliet.iso", NULL, "/caf\xe9.txt", "accented\n", 0, -1, -1, -1},
        {"joliet.iso", "utf8", "/caf\xc3\xa9.txt", "accented\n", 0, -1, -1, -1},
        {"joliet.iso", "iocharset=ascii", "/caf?.txt", "accented\n", 0, -1, -1, -1},
        {"joliet.iso", "check=s", "/file.txt", NULL, ENOENT, -1, -1, -1},
        {"joliet.iso", "nojoliet", "/file.txt", "file\n", 0, -1, -1, -1},
        {"zf32.iso", "nocompress", "/plain.txt", "not compressed\n", 0, -1, -1, -1},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        char row[160], full[300];
        snprintf(row, sizeof(row), "%s %s %s", cases[i].img, cases[i].opts ? cases[i].opts : "-",
                 cases[i].path);
        t->row = row;
        // A refused mount has already been cleaned up by iso_mount, so the loop can go on to the
        // next row without iso_umount.
        if (iso_mount(cases[i].img, cases[i].opts)) {
            XT_FAIL(t, "mount: %s", strerror(errno));
            continue;
        }
        snprintf(full, sizeof(full), MNT "%s", cases[i].path);
        struct stat st;
        int r = stat(full, &st);
        if (cases[i].err) {
            XT_EXPECT_EQ(t, r, -1);
            XT_EXPECT_EQ(t, errno, cases[i].err);
        } else if (r) {
            XT_FAIL(t, "stat: %s", strerror(errno));
        } else {
            if (cases[i].text)
                XT_EXPECT(t, file_is(full, cases[i].text));
            // The mask keeps the set-id and sticky bits beside the permissions. The row with
            // "mode=01755" expects 0755, so it checks that the sticky bit is dropped from the
            // option.
            if (cases[i].mode != -1)
                XT_EXPECT_EQ(t, (int)(st.st_mode & 07777), cases[i].mode);
            if (cases[i].uid != -1)
                XT_EXPECT_EQ(t, (int)st.st_uid, cases[i].uid);
            // The value 6 comes from "gid=0x6", so this also shows that the option takes
            // hexadecimal.
            if (cases[i].gid != -1)
                XT_EXPECT_EQ(t, (int)st.st_gid, cases[i].gid);
        }
        iso_umount(t);
    }
    t->row = NULL;
}

static void iso_mount_refused(struct xtest *t) {
    // A NULL log means that only the error is checked. The last row's message names block 16,
    // where the volume descriptors start (16 * 2048 = byte 32768), and loop3, which follows from
    // loop_node(3) in iso_mount.
    static const struct {
        const char *img, *opts;
        const char *log;
    } cases[] = {
        {"rrj.iso", "block=4096", NULL},
        {"rrj.iso", "session=100", NULL},
        {"rrj.iso", "foo", NULL},
        {"rrj.iso", "map=x", NULL},
        {"joliet.iso", "iocharset=koi8-r", NULL},
        {"bad-zone.iso", NULL, "ISOFS: Bad logical zone size 4096"},
        {"bad-root.iso", NULL, "isofs_fill_super: root inode is not a directory. Corrupted media?"},
        {"mx.bin", NULL, "isofs_fill_super: bread failed, dev=loop3, iso_blknum=16"},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].opts ? cases[i].opts : cases[i].img;
        klog_clear();
        // Cleared so that an EINVAL left by the previous row cannot pass for this one's.
        errno = 0;
        XT_EXPECT_EQ(t, iso_mount(cases[i].img, cases[i].opts), -1);
        XT_EXPECT_EQ(t, errno, EINVAL);
        if (cases[i].log && !klog_has(cases[i].log))
            XT_FAIL(t, "no \"%s\" in the log", cases[i].log);
        // iso_mount already unbinds after a refused mount, so there may be nothing left to release
        // and the result is ignored.
        loop_unbind(dev);
    }
    t->row = NULL;
}

// Joliet names: the secondary root, and a name that converts to more than
// 255 bytes cut at 255.
static void iso_joliet_names(struct xtest *t) {
    // The messages looked for below are written while mounting, so the log is cleared before the
    // mount and not after it.
    klog_clear();
    XT_ASSERT(t, iso_mount("joliet.iso", NULL) == 0);
    XT_EXPECT(t, klog_has("ISO 9660 Extensions: Microsoft Joliet Level 3"));
    XT_EXPECT(t, klog_has("ISOFS: changing to secondary root"));
    // Every name and size of isoinfo's listing, and nothing more.
    static char text[4096];
    XT_ASSERT(t, xtest_file_read(DIR_IMG "joliet-expect.txt", text, sizeof(text)) > 0);
    char *save, *line;
    int want = 0;
    for (line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        long size;
        int at = 0;
        char path[300];
        // Unlike rr-expect.txt, a line here is only a size and a name without a slash: "7 Report"
        // gives size 7 and at = 2, and the format below adds the slash.
        if (sscanf(line, "%ld %n", &size, &at) != 1 || !at)
            continue;
        snprintf(path, sizeof(path), MNT "/%s", line + at);
        struct stat st;
        t->row = line + at;
        XT_EXPECT(t, stat(path, &st) == 0 && st.st_size == size);
        want++;
    }
    t->row = NULL;
    DIR *dir = opendir(MNT);
    struct dirent *de;
    int listed = 0;
    while (dir && (de = readdir(dir)))
        listed += strcmp(de->d_name, ".") && strcmp(de->d_name, "..");
    if (dir)
        closedir(dir);
    XT_EXPECT(t, want >= 5);
    // Each listed name was found by stat above; equal counts then rule out extra entries in the
    // directory.
    XT_EXPECT_EQ(t, listed, want);
    char name[200];
    // 103 one-byte characters stay below the 255-byte limit, so this name must be found uncut. The
    // image mounted next has the name that is cut.
    memset(name, 'a', 103);
    name[103] = 0;
    char full[300];
    snprintf(full, sizeof(full), MNT "/%s", name);
    XT_EXPECT(t, file_is(full, "long joliet\n"));
    iso_umount(t);

    XT_ASSERT(t, iso_mount("joliet-cjk.iso", "utf8") == 0);
    DIR *d = opendir(MNT);
    struct dirent *e;
    int found = 0;
    while (d && (e = readdir(d))) {
        size_t n = strlen(e->d_name);
        // 0xe4 starts a three-byte UTF-8 sequence, which picks out the long name. 255 bytes hold
        // 85 such characters exactly, so the cut does not split one.
        if ((unsigned char)e->d_name[0] == 0xe4) {
            XT_EXPECT_EQ(t, (long)n, 255L);
            // The name goes back just as readdir gave it, so lookup has to cut the stored name in
            // the same way as the listing.
            snprintf(full, sizeof(full), MNT "/%s", e->d_name);
            XT_EXPECT(t, file_is(full, "long joliet\n"));
            found++;
        }
    }
    if (d)
        closedir(d);
    XT_EXPECT_EQ(t, found, 1);
    iso_umount(t);
}

// Compressed files of 32, 64 and 128 KiB blocks read back whole, and in
// pieces that start inside a block; "nocompress" shows the stored bytes.
static void iso_zisofs(struct xtest *t) {
    static const char *imgs[] = {"zf32.iso", "zf64.iso", "zf128.iso"};
    long want_len;
    uint8_t *want = file_slurp(DIR_IMG "zbig.txt", &want_len);
    // The offsets and sizes below are fixed numbers that rest on this length, so a different
    // reference file must stop the test here.
    XT_ASSERT(t, want && want_len == 198000);
    for (unsigned i = 0; i < 3; i++) {
        t->row = imgs[i];
        XT_ASSERT(t, iso_mount(imgs[i], NULL) == 0);
        // A piece from the middle first: its block is inflated for it.
        int fd = open(MNT "/z/big.txt", O_RDONLY);
        char piece[5000];
        // Offset 150001 is 131072 + 18929, so the piece starts 18929 bytes into block 4, 2 or 1
        // for blocks of 32, 64 or 128 KiB. It ends at 23929 within that block, so one block is
        // enough in all three images.
        XT_EXPECT_EQ(t, pread(fd, piece, sizeof(piece), 150001), (long)sizeof(piece));
        XT_EXPECT(t, !memcmp(piece, want + 150001, sizeof(piece)));
        // Past the end: nothing, no error.
        XT_EXPECT_EQ(t, pread(fd, piece, 10, 198000), 0L);
        close(fd);
        XT_EXPECT(t, same_file(MNT "/z/big.txt", DIR_IMG "zbig.txt"));
        long len;
        uint8_t *got = file_slurp(MNT "/z/small.txt", &len);
        // small.txt is the first 10000 bytes of the same reference text, so it needs no file of
        // its own to compare with.
        XT_EXPECT(t, got && len == 10000 && !memcmp(got, want, 10000));
        free(got);
        got = file_slurp(MNT "/z/zero.bin", &len);
        // 70000 bytes span three blocks of 32 KiB, two of 64 KiB or one of 128 KiB. A failed read
        // makes zero false, which also keeps the loop below off a null pointer.
        int zero = got && len == 70000;
        for (long k = 0; zero && k < len; k++)
            zero = !got[k];
        XT_EXPECT(t, zero);
        free(got);
        iso_umount(t);
        XT_ASSERT(t, iso_mount(imgs[i], "nocompress") == 0);
        got = file_slurp(MNT "/z/big.txt", &len);
        static const uint8_t magic[8] = {0x37, 0xe4, 0x53, 0x96, 0xc9, 0xdb, 0xd6, 0x07};
        // The stored form shows itself twice: it is shorter than the 198000 bytes of text and it
        // begins with the header bytes.
        XT_EXPECT(t, got && len < 198000 && !memcmp(got, magic, 8));
        free(got);
        iso_umount(t);
    }
    t->row = NULL;
    free(want);
}

// The newest session by default, an older one by sbsector=; session= on a
// device without a table of contents falls back to the descriptors at 16.
static void iso_sessions(struct xtest *t) {
    char text[64];
    unsigned s1 = 0, s2 = 0;
    XT_ASSERT(t, xtest_file_read(DIR_IMG "multi-sessions.txt", text, sizeof(text)) > 0);
    // The two numbers are the sectors passed to sbsector= below, s1 for the older session and s2
    // for the newer.
    XT_ASSERT(t, sscanf(text, "%u %u", &s1, &s2) == 2);
    XT_ASSERT(t, iso_mount("multi.iso", NULL) == 0);
    // both.txt is in both sessions with different text, so its contents tell which session was
    // mounted.
    XT_EXPECT(t, file_is(MNT "/both.txt", "second\n"));
    XT_EXPECT(t, file_is(MNT "/two.txt", "session two\n"));
    iso_umount(t);
    char opts[64];
    snprintf(opts, sizeof(opts), "sbsector=%u", s1);
    XT_ASSERT(t, iso_mount("multi.iso", opts) == 0);
    XT_EXPECT(t, file_is(MNT "/both.txt", "first\n"));
    XT_EXPECT(t, file_is(MNT "/one.txt", "session one\n"));
    // two.txt came with the second session; its absence shows that the older directory tree is in
    // use and not a mixture.
    XT_EXPECT_ERRNO(t, access(MNT "/two.txt", F_OK), ENOENT);
    iso_umount(t);
    snprintf(opts, sizeof(opts), "sbsector=%u", s2);
    XT_ASSERT(t, iso_mount("multi.iso", opts) == 0);
    XT_EXPECT(t, file_is(MNT "/both.txt", "second\n"));
    iso_umount(t);
    klog_clear();
    XT_ASSERT(t, iso_mount("multi.iso", "session=0") == 0);
    XT_EXPECT(t, klog_has("ISOFS: Invalid session number or type of track"));
    // The newline is part of the match: without it the longer message tested just above, which
    // begins with the same words, would satisfy this check too.
    XT_EXPECT(t, klog_has("ISOFS: Invalid session number\n"));
    XT_EXPECT(t, file_is(MNT "/both.txt", "second\n"));
    iso_umount(t);
}

// Three records joined into one file, listed once, and two whose first
// section is followed on the disc by another file; 102 records sum to 101.
static void iso_file_sections(struct xtest *t) {
    XT_ASSERT(t, iso_mount("plain.iso", NULL) == 0);
    // A whole-file comparison catches a section that is missing, repeated or out of order, as well
    // as a wrong total length.
    XT_EXPECT(t, same_file(MNT "/mx_a", DIR_IMG "mx.bin"));
    XT_EXPECT(t, same_file(MNT "/gp_a", DIR_IMG "gp.bin"));
    DIR *d = opendir(MNT);
    struct dirent *e;
    int seen = 0;
    ino_t ino = 0;
    while (d && (e = readdir(d)))
        if (!strcmp(e->d_name, "mx_a")) {
            seen++;
            // A file made of several records could take its inode number from any of them; the
            // number from readdir must be the one stat reports below.
            ino = e->d_ino;
        }
    if (d)
        closedir(d);
    XT_EXPECT_EQ(t, seen, 1);
    struct stat st;
    XT_EXPECT_OK(t, stat(MNT "/mx_a", &st));
    XT_EXPECT_EQ(t, (long)st.st_ino, (long)ino);
    iso_umount(t);

    klog_clear();
    XT_ASSERT(t, iso_mount("sections.iso", NULL) == 0);
    XT_EXPECT_OK(t, stat(MNT "/f000", &st));
    // Each counted section adds one 2048-byte block, so 101 of them make 206848 bytes.
    XT_EXPECT_EQ(t, (long)st.st_size, 101L * 2048);
    XT_EXPECT(t, klog_has("More than 100 file sections ?!?, aborting..."));
    long len;
    uint8_t *got = file_slurp(MNT "/f000", &len);
    int ok = got && len == 101L * 2048;
    // Section j is filled with the byte j: offset 2047 holds 0, 2048 holds 1 and the last byte,
    // 206847, holds 100. A section read from the wrong place shows at once.
    for (long k = 0; ok && k < len; k++)
        ok = got[k] == (uint8_t)(k / 2048);
    XT_EXPECT(t, ok);
    free(got);
    iso_umount(t);
}

// Patched images: the message, then -EIO or the data as stored.
static void iso_bad_images(struct xtest *t) {
    struct stat st;
    long len;
    uint8_t *got;
    static const uint8_t magic[4] = {0x37, 0xe4, 0x53, 0x96};

    t->row = "short record";
    klog_clear();
    XT_ASSERT(t, iso_mount("bad-short.iso", NULL) == 0);
    DIR *d = opendir(MNT);
    XT_ASSERT(t, d != NULL);
    // readdir returns NULL both at the end and on an error, and only errno tells them apart, so it
    // must be zero before the loop.
    errno = 0;
    while (readdir(d))
        ;
    XT_EXPECT_EQ(t, errno, EIO);
    closedir(d);
    XT_EXPECT(t, klog_has("iso9660: Corrupted directory entry in block"));
    // The same damaged directory gives EIO when listed but ENOENT when a name in it is looked up.
    XT_EXPECT_ERRNO(t, stat(MNT "/sub", &st), ENOENT);
    iso_umount(t);

    static const struct {
        const char *img, *log;
    } ce[] = {
        {"bad-ce-far.iso", "rock: corrupted directory entry. extent="},
        {"bad-ce-loop.iso", "rock: corrupted directory entry. extent="},
    };
    for (unsigned i = 0; i < 2; i++) {
        t->row = ce[i].img;
        klog_clear();
        // Either outcome of the mount is accepted, since only the log message is required. If it
        // mounts, the root is listed so that its records are read.
        if (iso_mount(ce[i].img, NULL) == 0) {
            d = opendir(MNT);
            while (d && readdir(d))
                ;
            if (d)
                closedir(d);
            iso_umount(t);
        } else {
            loop_unbind(dev);
        }
        XT_EXPECT(t, klog_has(ce[i].log));
    }

    // The good images use blocks of 2^15 to 2^17 bytes; 2^11 and 2^18 lie on either side of that
    // range, and the third image names an unknown algorithm.
    static const struct {
        const char *img, *log;
    } zf[] = {
        {"bad-zf11.iso", "isofs: Can't handle ZF block size of 2^11"},
        {"bad-zf18.iso", "isofs: Can't handle ZF block size of 2^18"},
        {"bad-zf-alg.iso", "isofs: Unknown ZF compression algorithm: PZ"},
    };
    for (unsigned i = 0; i < 3; i++) {
        t->row = zf[i].img;
        klog_clear();
        XT_ASSERT(t, iso_mount(zf[i].img, NULL) == 0);
        got = file_slurp(MNT "/z/big.txt", &len);
        // A file whose compression is not understood is still readable: it appears as stored,
        // compressed header first, and the reason goes to the log.
        XT_EXPECT(t, got && len < 198000 && !memcmp(got, magic, 4));
        free(got);
        XT_EXPECT(t, klog_has(zf[i].log));
        iso_umount(t);
    }

    t->row = "block table";
    // Here the mount and the open succeed, and the damage shows only when the data is read.
    XT_ASSERT(t, iso_mount("bad-zf-table.iso", NULL) == 0);
    int fd = open(MNT "/z/big.txt", O_RDONLY);
    char buf[100];
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), -1L);
    XT_EXPECT_EQ(t, errno, EIO);
    close(fd);
    // The other blocks still read.
    got = file_slurp(MNT "/z/small.txt", &len);
    XT_EXPECT(t, got && len == 10000);
    free(got);
    iso_umount(t);
    t->row = NULL;
}

// The cases share MNT, the loop device and the kernel log, so they cannot run side by side; each
// one unmounts and unbinds at its end to leave them free for the next.
XTEST_SUITE(isofs_read, XTEST_CASE(iso_rock_ridge_matches_xorriso), XTEST_CASE(iso_directory_names),
            XTEST_CASE(iso_options),
            XTEST_CASE(iso_mount_refused), XTEST_CASE(iso_joliet_names), XTEST_CASE(iso_zisofs),
            XTEST_CASE(iso_sessions), XTEST_CASE(iso_file_sections), XTEST_CASE(iso_bad_images));
