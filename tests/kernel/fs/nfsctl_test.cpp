// nfsservctl: the version and command checks, the type lookup's error
// with nothing opened while no "nfsd" exists, and with a test type "nfsd"
// of transaction files the requests written and the replies read, the
// caller's permissions on them.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/libfs.h>
#include <xumel/string.h>

#include "fs_fixture.h"

// Drives sys_nfsservctl first with no "nfsd" type registered, then with one whose files record
// each request and answer "ok". call() fills the request with a pattern made from the byte index
// and the command, nfsd_write stores what arrives in nfsd_seen, and nfsctl_forwards rebuilds the
// pattern to compare. The write count is shared between calls, so it is zeroed before each one.
static struct {
    int writes;
    size_t size;
    char data[2100];
} nfsd_seen;

static ssize_t nfsd_write(file *f, const char *buf, size_t size, loff_t *pos) {
    char *data = simple_transaction_get(f, buf, size);
    if (IS_ERR(data))
        return PTR_ERR(data);
    nfsd_seen.writes++;
    nfsd_seen.size = size;
    memcpy(nfsd_seen.data, data, min(size, sizeof(nfsd_seen.data)));
    // The reply goes into the same buffer the request came in, so the request has to be saved
    // before this. Three bytes take the terminating NUL along, which lets the caller compare the
    // result as a string.
    memcpy(data, "ok", 3);
    simple_transaction_set(f, 3);
    return (ssize_t)size;
}

static const file_operations nfsd_transaction_ops = {
    .read = simple_transaction_read,
    .write = nfsd_write,
    .release = simple_transaction_release,
};

// These files serve commands 0, 3 and 7; command 8 has none, hence its -ENOENT. Mode 0600 is what
// refuses user 1000.
static const simple_file_desc nfsd_files[] = {
    {}, {},
    { ".svc", &nfsd_transaction_ops, 0600 },
    { ".export", &nfsd_transaction_ops, 0600 },
    { ".getfd", &nfsd_transaction_ops, 0600 },
    { "" },
};

static int nfsd_fill(super_block *sb, void *data, int silent) {
    return simple_fill_super(sb, 0x6e667364, nfsd_files);
}
static int nfsd_get_sb(fs_type *type, int flags, const char *dev, void *data, vfsmount *mnt) {
    return get_sb_nodev(type, flags, data, nfsd_fill, mnt);
}
static fs_type nfsd_type = { .name = "nfsd", .get_sb = nfsd_get_sb, .kill_super = kill_litter_super };

struct nfsctl_arg {
    s32 version;
    char request[2072];
};

static long call(int cmd, s32 version, void *res = nullptr) {
    static nfsctl_arg arg;
    arg.version = version;
    // With command 3 the bytes run 3, 10, 17 and so on, wrapping at 256. The command shifts the
    // pattern, so a request left from another command does not match.
    for (size_t i = 0; i < sizeof(arg.request); i++)
        arg.request[i] = (char)(i * 7 + cmd);
    return sys_nfsservctl(cmd, &arg, res);
}

static void nfsctl_without_nfsd(xtest *t) {
    static const struct {
        int cmd;
        s32 version;
        long want;
    } rows[] = {
        { 0, 512, -EINVAL }, { 5, 513, -EINVAL }, { 6, 513, -EINVAL }, { 9, 513, -EINVAL },
        { -1, 513, -EINVAL }, { 0, 513, -ENODEV }, { 3, 513, -ENODEV }, { 7, 513, -ENODEV },
    };
    long files = files_nr_get();
    for (const auto &r : rows)
        XT_EXPECT_EQ(t, call(r.cmd, r.version), r.want);
    // The version cannot be read from address 16, so the call fails before any check of it.
    XT_EXPECT_EQ(t, sys_nfsservctl(0, (void *)16, nullptr), -EFAULT);
    fs_fixture_settle();
    XT_EXPECT_EQ(t, files_nr_get(), files);
}
XTEST_IN_THREAD(nfsctl_without_nfsd)

static void nfsctl_forwards(xtest *t) {
    XT_ASSERT(t, register_filesystem(&nfsd_type) == 0);
    static const struct {
        int cmd;
        size_t size;
        long want;
        bool reply;
    } rows[] = {
        { 0, 8, 0, false }, { 3, 2072, 0, false }, { 7, 1048, 0, true }, { 8, 0, -ENOENT, true },
    };
    for (const auto &r : rows) {
        nfsd_seen.writes = 0;
        char res[132] = {};
        XT_EXPECT_EQ(t, call(r.cmd, 513, res), r.want);
        // A failed command wrote nothing, so nfsd_seen still describes an earlier request.
        if (r.want)
            continue;
        XT_EXPECT_EQ(t, nfsd_seen.writes, 1);
        XT_EXPECT_EQ(t, nfsd_seen.size, r.size);
        bool same = true;
        for (size_t i = 0; i < r.size; i++)
            same &= nfsd_seen.data[i] == (char)(i * 7 + r.cmd);
        XT_EXPECT(t, same);
        XT_EXPECT_STREQ(t, res, r.reply ? "ok" : "");
    }
    // The files are the caller's to open.
    run_in_thread([&] {
        // The identity changes in a separate thread, so the test's own thread keeps its rights.
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, call(0, 513), -EACCES);
    });
    fs_fixture_settle();
    XT_EXPECT_EQ(t, unregister_filesystem(&nfsd_type), 0);
}
XTEST_IN_THREAD(nfsctl_forwards)

XTEST_SUITE(fs_nfsctl, XTEST_CASE(nfsctl_without_nfsd_thread), XTEST_CASE(nfsctl_forwards_thread));
