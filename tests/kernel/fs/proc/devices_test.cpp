// /proc/devices: the heading and the chain lines, the same text whether
// read whole or a byte at a time.
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/cdev.h>
#include <xumel/kdev_t.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static void proc_devices_text(xtest *t) {
    run_in_thread([&]() {
        XT_ASSERT(t, register_chrdev_region(MKDEV(300, 0), 1, "far") == 0);
        XT_ASSERT(t, register_chrdev_region(MKDEV(45, 0), 2, "near") == 0);
        static char whole[4096], bytes[4096];
        ssize_t n = proc_read_text("devices", whole, sizeof(whole));
        XT_ASSERT(t, n > 0);
        XT_EXPECT(t, !strncmp(whole, "Character devices:\n", 19));
        XT_EXPECT(t, strstr(whole, "\n 45 near\n300 far\n") != nullptr);

        file *f = proc_path_open("devices", file_can_read);
        XT_ASSERT(t, f);
        size_t got = 0;
        loff_t pos = 0;
        while (got < sizeof(bytes) - 1 && vfs_read(f, bytes + got, 1, &pos) == 1)
            got++;
        bytes[got] = '\0';
        fput(f);
        XT_EXPECT_EQ(t, got, (size_t)n);
        XT_EXPECT_STREQ(t, bytes, whole);
        unregister_chrdev_region(MKDEV(300, 0), 1);
        unregister_chrdev_region(MKDEV(45, 0), 2);
    });
}

XTEST_SUITE(proc_devices, XTEST_CASE(proc_devices_text));
