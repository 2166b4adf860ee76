// /sys/kernel: the directory and its files in order, their texts, the
// uevent helper's store rules and the build note.
#include <fs/sysfs/sysfs_internal.h>

#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/kexec.h>
#include <xumel/kobject.h>
#include <xumel/sections.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <kernel/kernel_internal.h>

// Checks the /sys/kernel directory by calling its attributes directly, with no open file in
// between. A node is looked up by name, its show or store runs on kernel_kobj, and the reference
// from the lookup is put back. One case walks the directory and compares modes and texts with the
// kernel's own values; the other writes uevent_helper, a global string that it saves first and
// restores at the end.
static sysfs_dir_node *kernel_file(const char *name) {
    return sysfs_get_dirent(kernel_kobj->sd, nullptr, name);
}

static ssize_t show(const char *name, char *buf) {
    sysfs_dir_node *sd = kernel_file(name);
    ssize_t n = sd ? kobj_sysfs_ops.show(kernel_kobj, sd->object.attr, buf) : -ENOENT;
    sysfs_put(sd);
    // The callback returns a length, so the text is terminated here for strcmp; an error is
    // negative and must not become an index.
    if (n >= 0)
        buf[n] = 0;
    return n;
}

// The count is passed apart from the text, so a caller can offer only part of a buffer, or bytes
// without a terminator.
static ssize_t store(const char *name, const char *text, size_t count) {
    sysfs_dir_node *sd = kernel_file(name);
    ssize_t n = sd ? kobj_sysfs_ops.store(kernel_kobj, sd->object.attr, text, count) : -ENOENT;
    sysfs_put(sd);
    return n;
}

static void ksysfs_files(xtest *t) {
    XT_ASSERT(t, kernel_kobj && kernel_kobj->sd);
    XT_EXPECT_STREQ(t, kernel_kobj->sd->name, "kernel");
    XT_EXPECT(t, kernel_kobj->sd->parent == &sysfs_root_node);
    static const struct {
        const char *name;
        unsigned mode;
    } files[] = { { "uevent_seqnum", 0444 }, { "uevent_helper", 0644 }, { "profiling", 0644 },
                  { "kexec_loaded", 0444 },  { "kexec_crash_loaded", 0444 },
                  { "vmcoreinfo", 0444 },    { "notes", 0444 } };
    // The sibling chain is followed in step with the table, so a file out of order fails as well
    // as an absent one.
    const sysfs_dir_node *sd = kernel_kobj->sd->children;
    for (const auto &f : files) {
        if (!sd) {
            xtest_fail(t, __FILE__, __LINE__, "no file %s", f.name);
            break;
        }
        XT_EXPECT_STREQ(t, sd->name, f.name);
        XT_EXPECT_EQ(t, sd->mode & 0777u, f.mode);
        sd = sd->sibling;
    }

    char buf[300], want[64];
    snprintf(want, sizeof(want), "%llu\n", (unsigned long long)uevent_seqnum);
    XT_EXPECT(t, show("uevent_seqnum", buf) > 0 && !strcmp(buf, want));
    XT_EXPECT(t, show("kexec_loaded", buf) == 2 && !strcmp(buf, "0\n"));
    XT_EXPECT(t, show("kexec_crash_loaded", buf) == 2 && !strcmp(buf, "0\n"));
    XT_EXPECT(t, show("profiling", buf) == 2 && !strcmp(buf, "0\n"));
    snprintf(want, sizeof(want), "%lx 1000\n", vmcoreinfo_note_phys_addr());
    XT_EXPECT(t, show("vmcoreinfo", buf) > 0 && !strcmp(buf, want));

    // The build note: 36 bytes, a "GNU" note of type 3.
    sysfs_dir_node *notes = kernel_file("notes");
    XT_ASSERT(t, notes);
    sysfs_bin_attribute *bin = notes->object.bin;
    XT_EXPECT_EQ(t, bin->size, 36u);
    char note[36];
    XT_EXPECT_EQ(t, bin->read(kernel_kobj, bin, note, 0, 36), 36);
    // Big-endian words: name size 4, descriptor size 0x14 = 20, type 3, then the name with its
    // terminator. These 16 bytes and the 20 of the descriptor make 36.
    XT_EXPECT(t, !memcmp(note, "\0\0\0\4\0\0\0\x14\0\0\0\3GNU\0", 16));
    sysfs_put(notes);
}

static void ksysfs_uevent_helper(xtest *t) {
    char saved[UEVENT_HELPER_PATH_LEN];
    strcpy(saved, uevent_helper);
    char buf[300];
    XT_EXPECT(t, show("uevent_helper", buf) > 0 && !strcmp(buf, "/sbin/true\n"));
    XT_EXPECT_EQ(t, store("uevent_helper", "/sbin/hotplug\n", 14), 14);
    XT_EXPECT_STREQ(t, uevent_helper, "/sbin/hotplug"); // the newline dropped
    static char path[256];
    memset(path, 'p', sizeof(path));
    path[0] = '/';
    XT_EXPECT_EQ(t, store("uevent_helper", path, 255), 255); // with its terminator: 256
    XT_EXPECT_EQ(t, strlen(uevent_helper), 255u);
    // With a terminator this would need 257 bytes: the write is refused and the earlier path stays
    // whole.
    XT_EXPECT_EQ(t, store("uevent_helper", path, 256), -ENOENT);
    XT_EXPECT_EQ(t, strlen(uevent_helper), 255u);
    XT_EXPECT_EQ(t, store("uevent_helper", "", 0), 0);
    XT_EXPECT_STREQ(t, uevent_helper, "");
    strcpy(uevent_helper, saved);
}

XTEST_SUITE(ksysfs, XTEST_CASE(ksysfs_files), XTEST_CASE(ksysfs_uevent_helper));
