// The newc unpacker on archives made here: entries land in the root with
// their modes and contents; a name not ended within its stated length, a
// name or body past the end of the archive, and a bad magic are refused
// with a message.
#include <init/init_internal.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/namei.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// An archive being written: entries in the newc format.
struct cpio_writer {
    char buf[2048];
    size_t len = 0;

    void pad() {
        while (len & 3)
            buf[len++] = 0;
    }
    // namesize may differ from the name's length with its NUL (the faults).
    void entry(const char *name, u32 mode, const char *body, u32 namesize, u32 bodysize) {
        len += snprintf(buf + len, sizeof(buf) - len,
                        "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, mode, 0u,
                        0u, 1u, 0u, bodysize, 0u, 0u, 0u, 0u, namesize, 0u);
        size_t n = strlen(name);
        memcpy(buf + len, name, n);
        len += n;
        buf[len++] = 0;
        pad();
        memcpy(buf + len, body, strlen(body));
        len += strlen(body);
        pad();
    }
    void file(const char *name, const char *body) {
        entry(name, S_IFREG | 0644, body, (u32)strlen(name) + 1, (u32)strlen(body));
    }
    void trailer() {
        file("TRAILER!!!", "");
        while (len % 512)
            buf[len++] = 0;
    }
};

static void cpio_unpacks_entries(xtest *t) {
    static cpio_writer w;
    w = {};
    w.entry("xtcpio", S_IFDIR | 0750, "", 7, 0);
    w.file("xtcpio/a", "hello");
    w.trailer();
    XT_EXPECT(t, cpio_unpack(w.buf, w.len) == nullptr);
    stat_record st;
    XT_ASSERT(t, vfs_stat("/xtcpio", &st) == 0);
    XT_EXPECT_EQ(t, st.mode, (u32)(S_IFDIR | 0750));
    XT_ASSERT(t, vfs_stat("/xtcpio/a", &st) == 0);
    XT_EXPECT_EQ(t, st.size, 5);
    char text[8] = {};
    long fd = sys_open("/xtcpio/a", O_RDONLY, 0);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, sys_read((unsigned)fd, text, sizeof(text)), 5);
    sys_close((unsigned)fd);
    XT_EXPECT_STREQ(t, text, "hello");
    sys_unlink("/xtcpio/a");
    sys_rmdir("/xtcpio");
}

static void cpio_refusals(xtest *t) {
    static const struct {
        const char *what;
        u32 namesize, bodysize; // of the entry "xtbad"
        bool trailer;
        const char *message;
    } rows[] = {
        // The stated length stops before the terminator.
        { "name not terminated", 3, 0, true, "malformed archive: name not terminated" },
        // Name and body lengths reaching past the archive's end.
        { "name past the end", 4000, 0, false, "truncated archive" },
        { "body past the end", 6, 3000, false, "truncated archive" },
    };
    static cpio_writer w;
    for (auto &r : rows) {
        w = {};
        w.entry("xtbad", S_IFREG | 0644, "", r.namesize, r.bodysize);
        if (r.trailer)
            w.trailer();
        const char *msg = cpio_unpack(w.buf, w.len);
        if (!msg || strcmp(msg, r.message))
            xtest_fail(t, __FILE__, __LINE__, "%s: message \"%s\", want \"%s\"", r.what,
                       msg ? msg : "(none)", r.message);
        // Nothing was made of a name cut short; a body cut short leaves
        // what arrived.
        stat_record st;
        XT_EXPECT(t, vfs_lstat("/xtb", &st) != 0);
        sys_unlink("/xtbad");
    }
    static char junk[160];
    memset(junk, '.', sizeof(junk));
    memcpy(junk, "070707", 6); // the old portable format
    XT_EXPECT_STREQ(t, cpio_unpack(junk, sizeof(junk)), "incorrect cpio method used: use -H newc option");
    memcpy(junk, "070799", 6);
    XT_EXPECT_STREQ(t, cpio_unpack(junk, sizeof(junk)), "no cpio magic");
}

XTEST_SUITE(initramfs, XTEST_CASE(cpio_unpacks_entries), XTEST_CASE(cpio_refusals));
