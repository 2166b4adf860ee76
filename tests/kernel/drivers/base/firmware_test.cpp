// The firmware loader: an image written through the request device (with
// a restart, and across pages), the control values and the raw-I/O check,
// the timeout and its class file, and requests without a uevent.
#include <tests/kernel/kernel/task_fixture.h>
#include <xumel/jiffies.h>
#include <xumel/timer.h>
#include <xumel/firmware.h>

#include "dm_fixture.h"

// What the callback was handed.
static volatile int fw_done;
static size_t fw_size;
// The first 16 bytes of the image and the four at offset 8192. fw_start does not clear them, so
// bytes from an earlier request can remain and a check of them needs a check of fw_size beside it.
static u8 fw_bytes[16], fw_tail[4];
// True when the callback got a null image, which is how a failed or abandoned request shows.
static bool fw_none;

static void fw_cont(const firmware *fw, void *context) {
    fw_none = !fw;
    if (fw) {
        fw_size = fw->size;
        memcpy(fw_bytes, fw->data, min(fw->size, sizeof(fw_bytes)));
        if (fw->size > 8192)
            memcpy(fw_tail, fw->data + 8192, sizeof(fw_tail));
    }
    // Set last, because the waiting thread polls this flag and then reads the fields filled above.
    fw_done = 1;
}

// Polls up to 3000 times with a sleep of at least 1 ms between tries, so it gives up after three
// seconds or more. That has to stay longer than the one-second timeout that firmware_timeout_body
// waits out.
static bool wait_until(bool (*cond)(void)) {
    for (int i = 0; i < 3000; i++) {
        if (cond())
            return true;
        msleep(1);
    }
    return false;
}
static bool request_there(void) { return sysfs_exists("/class/firmware/xtfwdev/loading"); }
static bool request_gone(void) { return !sysfs_exists("/class/firmware/xtfwdev"); }
static bool callback_ran(void) { return fw_done; }
static bool request_user_gone(void) { return !sysfs_exists("/class/firmware/xtfwuser"); }

static xt_device fw_dev;

// The results are cleared before the request is made, since the callback runs on its own and could
// otherwise have its values overwritten.
static void fw_start(int uevent) {
    fw_done = 0;
    fw_size = 0;
    fw_none = false;
    request_firmware_nowait(nullptr, uevent, "xt.bin", &fw_dev.dev, nullptr, fw_cont);
}

static ssize_t data_write(loff_t off, const char *bytes, size_t n) {
    return sysfs_bin_io("/class/firmware/xtfwdev/data", true, (char *)bytes, off, n);
}

static void firmware_load_body(xtest *t) {
    fw_start(1);
    XT_ASSERT(t, wait_until(request_there));
    char buf[128];
    XT_EXPECT(t, sysfs_read("/class/firmware/xtfwdev/uevent", buf, sizeof(buf)) > 0);
    // firmware_timeout_body writes 60 back as its last step, so this value holds whichever case
    // runs first.
    XT_EXPECT(t, strstr(buf, "FIRMWARE=xt.bin\nTIMEOUT=60\n"));
    XT_EXPECT_STREQ(t, sysfs_link_target("/class/firmware/xtfwdev/device", buf, sizeof(buf)),
                    "/devices/xtfwdev");

    static char big[100];
    memset(big, 'b', sizeof(big));
    XT_EXPECT_EQ(t, sysfs_write("/class/firmware/xtfwdev/loading", "1"), 1);
    XT_EXPECT(t, sysfs_read("/class/firmware/xtfwdev/loading", buf, sizeof(buf)) == 2);
    XT_EXPECT_STREQ(t, buf, "1\n");
    XT_EXPECT_EQ(t, data_write(0, big, sizeof(big)), 100);
    char back[8] = {};
    // The image holds 100 bytes: a read of 8 at offset 96 is cut to 4, and one at 200, past the
    // end, gives 0.
    XT_EXPECT_EQ(t, sysfs_bin_io("/class/firmware/xtfwdev/data", false, back, 96, 8), 4);
    XT_EXPECT_EQ(t, sysfs_bin_io("/class/firmware/xtfwdev/data", false, back, 200, 8), 0);
    // Starting again drops what was written.
    XT_EXPECT_EQ(t, sysfs_write("/class/firmware/xtfwdev/loading", "1\n"), 2);
    XT_EXPECT_EQ(t, data_write(0, "0123456789", 10), 10);
    XT_EXPECT_EQ(t, sysfs_write("/class/firmware/xtfwdev/loading", "0"), 1);
    XT_ASSERT(t, wait_until(callback_ran));
    // A size of 10 shows the restart worked; had the first 100 bytes been kept, the image would
    // still be 100 long.
    XT_EXPECT(t, !fw_none && fw_size == 10 && !memcmp(fw_bytes, "0123456789", 10));
    // The callback can run before the request device is removed, and the next request uses the
    // same name.
    XT_EXPECT(t, wait_until(request_gone));

    // Across pages: 5000 bytes, then a write at 8192 grows the image.
    fw_start(1);
    XT_ASSERT(t, wait_until(request_there));
    sysfs_write("/class/firmware/xtfwdev/loading", "1");
    static char chunk[5000];
    memset(chunk, 'c', sizeof(chunk));
    chunk[0] = 'S';
    XT_EXPECT_EQ(t, data_write(0, chunk, sizeof(chunk)), 5000);
    // Leaves a gap from 5000 to 8191 and ends the image at 8192 + 4 = 8196. What the gap holds is
    // not checked.
    XT_EXPECT_EQ(t, data_write(8192, "TAIL", 4), 4);
    sysfs_write("/class/firmware/xtfwdev/loading", "0");
    XT_ASSERT(t, wait_until(callback_ran));
    XT_EXPECT(t, fw_size == 8196 && fw_bytes[0] == 'S' && fw_bytes[1] == 'c');
    XT_EXPECT(t, !memcmp(fw_tail, "TAIL", 4));
    XT_EXPECT(t, wait_until(request_gone));
}

static void firmware_bad_control_body(xtest *t) {
    static const struct {
        const char *first, *second; // written in turn; null: nothing
        const char *message;
    } cases[] = {
        {"0", nullptr, "firmware_loading_store: unexpected value (0)\n"},
        {"1", "-1", nullptr},
        {"1", "7", "firmware_loading_store: unexpected value (7)\n"},
        {"1", "0", nullptr}, // nothing written: an empty image
    };
    for (auto &c : cases) {
        fw_start(1);
        XT_ASSERT(t, wait_until(request_there));
        u32 mark = log_mark();
        sysfs_write("/class/firmware/xtfwdev/loading", c.first);
        if (c.second)
            sysfs_write("/class/firmware/xtfwdev/loading", c.second);
        XT_ASSERT(t, wait_until(callback_ran));
        // Every row ends with a null image, even the last, where the load is started and finished
        // properly but has no data.
        XT_EXPECT(t, fw_none);
        if (c.message)
            XT_EXPECT(t, log_contains(mark, c.message));
        XT_EXPECT(t, wait_until(request_gone));
    }

    // Writing image bytes needs the raw-I/O capability.
    fw_start(1);
    XT_ASSERT(t, wait_until(request_there));
    sysfs_write("/class/firmware/xtfwdev/loading", "1");
    // The load was started as root, so the write below is refused for the missing capability and
    // not for the state of the request. Root is taken back before the request is ended.
    XT_ASSERT(t, become(ident_user(1000)) == 0);
    XT_EXPECT_EQ(t, data_write(0, "x", 1), -EPERM);
    XT_ASSERT(t, become(ident_root) == 0);
    sysfs_write("/class/firmware/xtfwdev/loading", "-1");
    XT_ASSERT(t, wait_until(callback_ran));
    XT_EXPECT(t, wait_until(request_gone));
}

static void firmware_timeout_body(xtest *t) {
    char buf[16];
    static const struct {
        // Only the leading number counts and a negative one is stored as 0, yet each write reports
        // its full length. The order matters: the last row leaves the timeout at 1 for the request
        // that follows.
        const char *text, *shown;
    } settings[] = {{"0", "0\n"}, {"-5", "0\n"}, {"7x", "7\n"}, {"1\n", "1\n"}};
    for (auto &s : settings) {
        XT_EXPECT_EQ(t, sysfs_write("/class/firmware/timeout", s.text), (ssize_t)strlen(s.text));
        XT_EXPECT(t, sysfs_read("/class/firmware/timeout", buf, sizeof(buf)) > 0);
        XT_EXPECT_STREQ(t, buf, s.shown);
    }
    // Nobody answers within the second: the request fails and goes.
    u64 start = jiffies_64;
    fw_start(1);
    XT_ASSERT(t, wait_until(request_there));
    XT_ASSERT(t, wait_until(callback_ran));
    XT_EXPECT(t, fw_none && jiffies_64 - start >= 1000);
    XT_EXPECT(t, wait_until(request_gone));
    sysfs_write("/class/firmware/timeout", "60");

    // Without a uevent: none is sent, and no timer runs.
    sysfs_write("/class/firmware/timeout", "1");
    u64 seq = uevent_seqnum;
    fw_start(0);
    XT_ASSERT(t, wait_until(request_there));
    // Well past the one-second timeout, so a callback that has still not run shows that no timer
    // was started.
    msleep(1500);
    XT_EXPECT(t, !fw_done);
    sysfs_write("/class/firmware/xtfwdev/loading", "1");
    data_write(0, "abc", 3);
    sysfs_write("/class/firmware/xtfwdev/loading", "0");
    XT_ASSERT(t, wait_until(callback_ran));
    XT_EXPECT(t, !fw_none && fw_size == 3);
    XT_EXPECT(t, wait_until(request_gone));
    // Compared only after the request device has gone, so its removal is covered as well as its
    // creation.
    XT_EXPECT_EQ(t, uevent_seqnum, seq);
    sysfs_write("/class/firmware/timeout", "60");
}

// xt_device_init wipes the shared fw_dev, so the previous case must have unregistered it first.
// The bodies wait for their request to go before they end, because it was made for this device.
template <void (*body)(xtest *)> static void with_device(xtest *t) {
    xt_device_init(&fw_dev, "xtfwdev", nullptr);
    XT_ASSERT(t, device_add(&fw_dev.dev) == 0);
    run_in_thread([t] { body(t); });
    device_unregister(&fw_dev.dev);
}

static void firmware_load(xtest *t) { with_device<firmware_load_body>(t); }
static void firmware_bad_control(xtest *t) { with_device<firmware_bad_control_body>(t); }
static void firmware_timeout(xtest *t) { with_device<firmware_timeout_body>(t); }

XTEST_SUITE(firmware, XTEST_CASE(firmware_load), XTEST_CASE(firmware_bad_control),
            XTEST_CASE(firmware_timeout));

// A request that a user program answers through /proc/xtest: the start
// suite asks for "xtuser.bin" for the device "xtfwuser" and returns; the
// program loads the image (or lets the request time out) through the
// request device; the check suite waits for the callback and compares.
static xt_device fw_user_dev;

// Returns with the device registered and the request pending. The results are shared with the
// firmware suite, whose cases would overwrite them if run before the check suite.
static void firmware_user_start_case(xtest *t) {
    xt_device_init(&fw_user_dev, "xtfwuser", nullptr);
    XT_ASSERT(t, device_add(&fw_user_dev.dev) == 0);
    fw_done = 0;
    fw_size = 0;
    fw_none = false;
    XT_EXPECT_EQ(t, request_firmware_nowait(nullptr, 1, "xtuser.bin", &fw_user_dev.dev, nullptr,
                                            fw_cont), 0);
}

static void fw_user_finish(xtest *t) {
    // The second wait runs only if the first gives up, which doubles the time the user program
    // has.
    XT_EXPECT(t, wait_until(callback_ran) || wait_until(callback_ran));
    XT_EXPECT(t, wait_until(request_user_gone));
    device_unregister(&fw_user_dev.dev);
}

static void firmware_user_loaded_case(xtest *t) {
    fw_user_finish(t);
    // Nine characters and three raw bytes make the 12, which fits within the 16 that fw_bytes
    // keeps.
    XT_EXPECT(t, !fw_none && fw_size == 12 && !memcmp(fw_bytes, "xumel-fw-\x01\x02\x03", 12));
}

static void firmware_user_refused_case(xtest *t) {
    fw_user_finish(t);
    XT_EXPECT(t, fw_none);
}

// Separate suites let the user program act between start and check. Each start is followed by just
// one of the two checks, since fw_user_finish unregisters the device.
XTEST_SUITE(firmware_user_start, XTEST_CASE(firmware_user_start_case));
XTEST_SUITE(firmware_user_loaded, XTEST_CASE(firmware_user_loaded_case));
XTEST_SUITE(firmware_user_refused, XTEST_CASE(firmware_user_refused_case));
