// The sysctl tree: the text handlers' parsing and printing through
// /proc/sys files, the binary call with its strategies, registration that
// hangs tables below the tables they extend, unregistration that waits for
// handlers in progress, and the kernel's own keys.
#include <kernel/sysctl_internal.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/completion.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/kthread.h>
#include <xumel/panic.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/syspage.h>
#include <xumel/sysctl.h>
#include <tests/kernel/framework/xtest.h>
#include <kernel/panic_internal.h>

// The cases share these statics. sysctl_integer_parsing, sysctl_strings, sysctl_binary_call and
// sysctl_registration each hang the same tables under sys/xt and take them down at the end, so one
// registration must be gone before the next begins. A case writes through a /proc/sys path or
// sys_sysctl and then looks at the variable behind the entry, or sets the variable and reads it
// back. The bodies run in a kernel thread, because handlers, completions and unregistration may
// sleep.
static int xt_int, xt_bounded, xt_vec[3], xt_jiffies, xt_userhz, xt_ms;
// The initial 10 is what the refused writes must leave in place; xt_ulong_max is reached by
// pointer as the entry's upper bound.
static unsigned long xt_ulong = 10, xt_ulong_max = 100;
static char xt_string[256];
// Bounds of the "bounded" entry. The table holds their addresses, so they need static storage.
static int zero, one = 1;

// The empty entry ends the table. Entries with a binary_id can be named in sys_sysctl by number,
// while userhz and ms have a text name only. "int" and "nohandler" share xt_int, so the missing
// handler is what sets them apart.
static sysctl_table xt_table[] = {
    { .binary_id = 1, .name = "int", .data = &xt_int, .max_length = sizeof(int), .mode = 0644,
      .text_handler = proc_dointvec },
    { .binary_id = 2, .name = "bounded", .data = &xt_bounded, .max_length = sizeof(int),
      .mode = 0644, .text_handler = proc_dointvec_minmax, .binary_strategy = sysctl_intvec,
      .extra_a = &zero, .extra_b = &one },
    { .binary_id = 3, .name = "vec", .data = xt_vec, .max_length = sizeof(xt_vec), .mode = 0644,
      .text_handler = proc_dointvec },
    { .binary_id = 4, .name = "ulong", .data = &xt_ulong, .max_length = sizeof(xt_ulong),
      .mode = 0644, .text_handler = proc_doulongvec_minmax, .extra_b = &xt_ulong_max },
    { .binary_id = 5, .name = "string", .data = xt_string, .max_length = sizeof(xt_string),
      .mode = 0644, .text_handler = proc_dostring, .binary_strategy = sysctl_string },
    { .binary_id = 6, .name = "jiffies", .data = &xt_jiffies, .max_length = sizeof(int),
      .mode = 0644, .text_handler = proc_dointvec_jiffies, .binary_strategy = sysctl_jiffies },
    { .name = "userhz", .data = &xt_userhz, .max_length = sizeof(int), .mode = 0644,
      .text_handler = proc_dointvec_userhz_jiffies },
    { .name = "ms", .data = &xt_ms, .max_length = sizeof(int), .mode = 0644,
      .text_handler = proc_dointvec_ms_jiffies },
    { .binary_id = 9, .name = "nohandler", .data = &xt_int, .max_length = sizeof(int),
      .mode = 0644 },
    {},
};

// One path component, name "xt" and number 99, then the empty terminator. A binary name for an
// entry below is therefore { 99, binary_id }.
static const sysctl_path xt_path[] = { { "xt", 99 }, {} };

// The parse table of the integer handler: what a write stores and reports.
static void sysctl_integer_parsing(xtest *t) {
    // The lambda captures t by reference. That works because run_in_thread waits for the thread's
    // end, for up to 20 seconds.
    run_in_thread([&]() {
        sysctl_table_header *h = register_sysctl_paths(xt_path, xt_table);
        XT_ASSERT(t, h);
        // rc is the number of characters consumed, not the length of the text: "   42\n" gives all
        // 6, but "5 6" gives 2, the digit and the blank after it.
        static const struct {
            const char *text;
            ssize_t rc;
            int value; // after the write; the value before is 99
        } cases[] = {
            { "   42\n", 6, 42 },
            { "0x10", 4, 16 },
            { "010", 3, 8 },
            { "-", -EINVAL, 99 },
            { "12abc", -EINVAL, 99 },
            { "7 x", 2, 7 },   // one element: the rest is left
            { "5 6", 2, 5 },
            { "-17\n", 4, -17 },
            { "", 0, 99 },
            { "  \n", -EINVAL, 99 },
        };
        for (auto &c : cases) {
            // Set again before each write, so that a value of 99 afterwards shows the variable was
            // not touched and no earlier case shows through.
            xt_int = 99;
            ssize_t rc = proc_write_text("sys/xt/int", c.text);
            // A mismatch is reported with its text and the loop goes on, so one run shows every
            // failing input.
            if (rc != c.rc || xt_int != c.value)
                xtest_fail(t, __FILE__, __LINE__, "\"%s\": %d, value %d; want %d, %d", c.text,
                           (int)rc, xt_int, (int)c.rc, c.value);
        }
        // A read at a non-zero position gives nothing more.
        xt_int = -5;
        char buf[32];
        file *f = proc_path_open("sys/xt/int", file_can_read);
        XT_ASSERT(t, f);
        XT_EXPECT_EQ(t, test_file_read(f, buf, sizeof(buf)), 3);
        XT_EXPECT_STREQ(t, buf, "-5\n");
        XT_EXPECT_EQ(t, test_file_read(f, buf, sizeof(buf), 1), 0);
        // A read cut to the room left.
        loff_t pos = 0;
        // Calls the file's own read operation, with a count of 2 against the three characters of
        // "-5\n": the result is 2, not an error.
        XT_EXPECT_EQ(t, f->f_op->read(f, buf, 2, &pos), 2);
        XT_EXPECT(t, buf[0] == '-' && buf[1] == '5');
        fput(f);

        // The range is 0 to 1, both ends included: 2 is an error and 1 is stored. Unlike the
        // unsigned long handler below, this one reports a value out of range.
        xt_bounded = 0;
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/bounded", "2"), -EINVAL);
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/bounded", "1"), 1);
        XT_EXPECT_EQ(t, xt_bounded, 1);
        // Three elements take "1 2\t3 ", six characters with the blank after the 3; the 4 is left
        // unread.
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/vec", "1 2\t3 4"), 6);
        XT_EXPECT(t, xt_vec[0] == 1 && xt_vec[1] == 2 && xt_vec[2] == 3);
        XT_EXPECT_EQ(t, proc_read_text("sys/xt/vec", buf, sizeof(buf)), 6);
        XT_EXPECT_STREQ(t, buf, "1\t2\t3\n");
        // A write with fewer values than elements changes only the leading ones, so the 2 of the
        // write before stays.
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/vec", "9"), 1);
        XT_EXPECT(t, xt_vec[0] == 9 && xt_vec[1] == 2);

        // Unsigned longs: a negative or out-of-bounds value is passed over.
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/ulong", "-3"), 2);
        XT_EXPECT_EQ(t, xt_ulong, 10ul);
        // The whole text counts as written although 101 is above the maximum of 100, so the caller
        // can't tell from the result that nothing was stored. The maximum itself is accepted.
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/ulong", "101"), 3);
        XT_EXPECT_EQ(t, xt_ulong, 10ul);
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/ulong", "100"), 3);
        XT_EXPECT_EQ(t, xt_ulong, 100ul);

        // Time units: seconds, hundredths and milliseconds over jiffies.
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/jiffies", "5"), 1);
        XT_EXPECT_EQ(t, xt_jiffies, 5 * HZ);
        // With HZ at 1000 this would be 2147484000 jiffies, more than the 2147483647 an int can
        // hold.
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/jiffies", "2147484"), -EINVAL);
        // Reading rounds down to whole seconds: 1999 jiffies are 1.
        xt_jiffies = 1999;
        XT_EXPECT_EQ(t, proc_read_text("sys/xt/jiffies", buf, sizeof(buf)), 2);
        XT_EXPECT_STREQ(t, buf, "1\n");
        // 250 hundredths are 2.5 seconds, which is 2500 jiffies.
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/userhz", "250"), 3);
        XT_EXPECT_EQ(t, xt_userhz, 2500);
        // Just above 214748300, the hundredths in the 2147483 whole seconds that fit an int of
        // jiffies. The product, 2147483010, would still fit, so the limit goes by whole seconds.
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/userhz", "214748301"), -EINVAL);
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/ms", "1500"), 4);
        XT_EXPECT_EQ(t, xt_ms, 1500);
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/ms", "-1"), 2);
        // A negative number of milliseconds stands for an endless timeout and becomes the largest
        // jiffies offset, half of a 32-bit LONG_MAX less one.
        XT_EXPECT_EQ(t, xt_ms, 0x3ffffffe);

        // The name exists, so the lookup succeeds; the write fails because the entry has no
        // text_handler to call.
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/nohandler", "1"), -EINVAL);
        unregister_sysctl_table(h);
    });
}

// Strings: at most max_length - 1 characters kept, the line's end ends the
// text, a read adds a newline; a binary read into a short buffer.
static void sysctl_strings(xtest *t) {
    run_in_thread([&]() {
        sysctl_table_header *h = register_sysctl_paths(xt_path, xt_table);
        XT_ASSERT(t, h);
        // One byte more than is filled: static storage is zeroed, so text[300] ends the string.
        static char text[301];
        memset(text, 'x', 300);
        // All 300 characters are reported as consumed, though only 255 and the terminator fit in
        // xt_string.
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/string", text), 300);
        XT_EXPECT_EQ(t, strlen(xt_string), 255u);
        // The count is 4 + 1 + 7 = 12: what follows the newline is consumed and dropped.
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/string", "core\nignored"), 12);
        XT_EXPECT_STREQ(t, xt_string, "core");
        char buf[16];
        XT_EXPECT_EQ(t, proc_read_text("sys/xt/string", buf, sizeof(buf)), 5);
        XT_EXPECT_STREQ(t, buf, "core\n");

        int name[] = { 99, 5 };
        // Filled with 'z' so that the terminator in old[2] must have come from the call.
        char old[3] = { 'z', 'z', 'z' };
        size_t oldlen = sizeof(old);
        sysctl_args args = { name, 2, old, &oldlen, nullptr, 0, {} };
        XT_EXPECT_EQ(t, sys_sysctl(&args), 0);
        XT_EXPECT(t, old[0] == 'c' && old[1] == 'o' && old[2] == 0);
        // The length reported is that of the full string without its terminator, 4 for "core",
        // although only "co" and a zero fitted. A caller can see from it that the text was cut.
        XT_EXPECT_EQ(t, oldlen, 4u);
        unregister_sysctl_table(h);
    });
}

// The binary call: name lengths, directories, permissions and the
// strategies of integers and jiffies.
static void sysctl_binary_call(xtest *t) {
    run_in_thread([&]() {
        sysctl_table_header *h = register_sysctl_paths(xt_path, xt_table);
        XT_ASSERT(t, h);
        // Ten elements, so that an nlen of 10 stays inside the array. The first two name xt/int
        // and the rest are zero.
        int name[10] = { 99, 1 };
        int value = 0;
        size_t len = sizeof(value);
        // args points at name, value and len, so later changes to those variables reach the next
        // call without filling args again.
        sysctl_args args = { name, 0, &value, &len, nullptr, 0, {} };
        XT_EXPECT_EQ(t, sys_sysctl(&args), -ENOTDIR);
        args.nlen = 10;
        XT_EXPECT_EQ(t, sys_sysctl(&args), -ENOTDIR);
        args.nlen = 1; // ends at the directory
        XT_EXPECT_EQ(t, sys_sysctl(&args), -ENOTDIR);
        args.nlen = 2;
        xt_int = 1234;
        XT_EXPECT_EQ(t, sys_sysctl(&args), 0);
        XT_EXPECT(t, value == 1234 && len == sizeof(int));
        // With a buffer but no length pointer the call can't know how much room there is.
        args.oldlenp = nullptr;
        XT_EXPECT_EQ(t, sys_sysctl(&args), -EFAULT);

        // A bounded write checked by the strategy, then the default copy.
        name[1] = 2;
        int two = 2, zero_v = 0;
        sysctl_args w = { name, 2, nullptr, nullptr, &two, sizeof(int), {} };
        XT_EXPECT_EQ(t, sys_sysctl(&w), -EINVAL);
        w.newval = &zero_v;
        // Set to 1 first, so the 0 found afterwards can only come from the write.
        xt_bounded = 1;
        XT_EXPECT_EQ(t, sys_sysctl(&w), 0);
        XT_EXPECT_EQ(t, xt_bounded, 0);
        // Three bytes are not a whole number of ints.
        w.newlen = 3;
        XT_EXPECT_EQ(t, sys_sysctl(&w), -EINVAL);

        // Jiffies exchanged in seconds.
        name[1] = 6;
        xt_jiffies = 7 * HZ;
        // Two bytes are too short for an int and are refused, while a length of 8 is accepted and
        // cut to the 4 bytes returned.
        len = 2;
        sysctl_args r = { name, 2, &value, &len, nullptr, 0, {} };
        XT_EXPECT_EQ(t, sys_sysctl(&r), -EINVAL);
        len = 8;
        XT_EXPECT_EQ(t, sys_sysctl(&r), 0);
        XT_EXPECT(t, value == 7 && len == 4);
        int three = 3;
        sysctl_args wj = { name, 2, nullptr, nullptr, &three, sizeof(int), {} };
        XT_EXPECT_EQ(t, sys_sysctl(&wj), 0);
        XT_EXPECT_EQ(t, xt_jiffies, 3 * HZ);

        // Write permission: a 0444 entry refuses the writer.
        name[0] = 1; // kernel
        name[1] = 63; // ngroups_max
        // wj still points at name, so it now writes kernel/ngroups_max. The thread has not changed
        // its identity; the entry's mode alone refuses it.
        XT_EXPECT_EQ(t, sys_sysctl(&wj), -EPERM);
        // No entry has this number, and an unknown number gives the same error as a name that
        // stops at a directory.
        name[1] = 12345;
        XT_EXPECT_EQ(t, sys_sysctl(&wj), -ENOTDIR);
        unregister_sysctl_table(h);
    });
}

// A table registered later below a registered directory hangs there, its
// entries listed after the directory's own; a lookup finds them.
static int xt_extra;
// Registered with the same xt_path as xt_table, so the directory already exists when this table
// arrives. It has no binary_id and is reached by name only.
static sysctl_table xt_extra_table[] = {
    { .name = "extra", .data = &xt_extra, .max_length = sizeof(int), .mode = 0644,
      .text_handler = proc_dointvec },
    {},
};

static void sysctl_registration(xtest *t) {
    run_in_thread([&]() {
        sysctl_table_header *h = register_sysctl_paths(xt_path, xt_table);
        // Must come after h: the second registration finds "xt" in the first one's tree and
        // attaches there.
        sysctl_table_header *h2 = register_sysctl_paths(xt_path, xt_extra_table);
        XT_ASSERT(t, h && h2);
        XT_EXPECT(t, h2->parent_header == h && h2->attached_to == xt_table);
        char names[256];
        // The two dot entries, nine from xt_table and one from xt_extra_table.
        XT_EXPECT_EQ(t, proc_list_names("sys/xt", names, sizeof(names)), 12);
        XT_EXPECT_STREQ(t, names,
                        ". .. int bounded vec ulong string jiffies userhz ms nohandler extra ");
        // Resumed after a refusal at the refused entry.
        XT_EXPECT_EQ(t, proc_list_names("sys/xt", names, sizeof(names), 3), 12);
        XT_EXPECT_STREQ(t, names,
                        ". .. int bounded vec ulong string jiffies userhz ms nohandler extra ");
        xt_extra = 0;
        XT_EXPECT_EQ(t, proc_write_text("sys/xt/extra", "3"), 1);
        XT_EXPECT_EQ(t, xt_extra, 3);

        // After unregistering, an open file answers -ENOENT and the name
        // is gone.
        file *f = proc_path_open("sys/xt/extra", file_can_read);
        // Opened before the unregistration: a file held open does not keep the table registered,
        // and its next read fails.
        XT_ASSERT(t, f);
        unregister_sysctl_table(h2);
        char buf[8];
        XT_EXPECT_EQ(t, test_file_read(f, buf, sizeof(buf)), -ENOENT);
        fput(f);
        int err = 0;
        XT_EXPECT(t, !proc_path_lookup("sys/xt/extra", &err));
        XT_EXPECT_EQ(t, err, -ENOENT);
        // The child h2 goes before h, since it hangs below h's directory. With h gone the
        // directory itself disappears.
        unregister_sysctl_table(h);
        XT_EXPECT(t, !proc_path_lookup("sys/xt", &err));
        // The same directory name in two places of the kernel tree.
        XT_ASSERT(t, proc_path_lookup("sys/kernel/hostname"));
        XT_ASSERT(t, proc_path_lookup("sys/kernel/powersave-nap"));
    });
}

// Unregistering waits for a handler in progress.
static completion handler_in, handler_go;
static int slow_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                        loff_t *ppos) {
    complete(&handler_in);
    // While this sleeps the handler counts as in progress, which is what unregistration has to
    // wait for.
    wait_for_completion(&handler_go);
    *lenp = 0;
    return 0;
}

// No data pointer is needed, as slow_handler never looks at the table.
static sysctl_table xt_slow_table[] = {
    { .name = "slow", .max_length = sizeof(int), .mode = 0644, .text_handler = slow_handler },
    {},
};

static int slow_reader(void *data) {
    char buf[4];
    proc_read_text("sys/xt/slow", buf, sizeof(buf));
    return 0;
}

// Written by one thread and polled by another, so volatile makes each turn of the loop read it
// again.
static volatile bool unregistered;
// Unregistering blocks until the handler returns, so it needs a thread of its own: the test's
// thread has to stay free to complete handler_go.
static int slow_unregister(void *data) {
    unregister_sysctl_table((sysctl_table_header *)data);
    unregistered = true;
    return 0;
}

static void sysctl_unregister_waits(xtest *t) {
    run_in_thread([&]() {
        // Both completions are static and are set up before any thread can use them.
        init_completion(&handler_in);
        init_completion(&handler_go);
        unregistered = false;
        sysctl_table_header *h = register_sysctl_paths(xt_path, xt_slow_table);
        XT_ASSERT(t, h);
        task_struct *rd = kthread_create(slow_reader, nullptr, "xt-sysctl-rd");
        wake_up_process(rd);
        // The unregistration may start only once the handler is running. Otherwise it could finish
        // first, and the reader would find no file and never complete handler_in.
        wait_for_completion(&handler_in);
        task_struct *un = kthread_create(slow_unregister, h, "xt-sysctl-un");
        wake_up_process(un);
        // Gives the second thread time to run and reach its wait.
        for (int i = 0; i < 20; i++)
            yield();
        XT_EXPECT(t, !unregistered);
        // Shows that the unregistration has begun and is waiting; the flag alone would also be
        // false if that thread had not run yet. h can be read here because its unregistration has
        // not finished.
        XT_EXPECT(t, h->unregistering != nullptr);
        complete(&handler_go);
        // The body stays until the table is out, as its path is used by the other cases too. h is
        // not touched after this.
        while (!unregistered)
            yield();
    });
}

// The kernel's own keys.
static void sysctl_kernel_keys(xtest *t) {
    run_in_thread([&]() {
        char buf[64];
        XT_EXPECT_EQ(t, proc_read_text("sys/kernel/core_dump_gzip", buf, sizeof(buf)), 2);
        XT_EXPECT_STREQ(t, buf, "1\n");
        // Four ints with tabs between them and a newline: 4 + 3 + 1 = 8 characters.
        XT_EXPECT_EQ(t, proc_read_text("sys/kernel/printk", buf, sizeof(buf)), 8);
        XT_EXPECT_STREQ(t, buf, "7\t4\t1\t7\n");
        XT_EXPECT_EQ(t, proc_read_text("sys/kernel/printk_ratelimit", buf, sizeof(buf)), 2);
        XT_EXPECT_STREQ(t, buf, "5\n");
        XT_EXPECT(t, proc_read_text("sys/kernel/hostname", buf, sizeof(buf)) > 0);
        XT_EXPECT_STREQ(t, buf, "(none)\n");
        // Five digits and a newline. The write of 300 falls outside the range the key accepts.
        XT_EXPECT_EQ(t, proc_read_text("sys/kernel/pid_max", buf, sizeof(buf)), 6);
        XT_EXPECT_EQ(t, proc_write_text("sys/kernel/pid_max", "300"), -EINVAL);

        // modules_disabled: only 1 can be written, even while it is 0.
        XT_EXPECT_EQ(t, proc_write_text("sys/kernel/modules_disabled", "0"), -EINVAL);
        // The taint mask: bits are only added, and only by the privileged.
        unsigned long taint = taint_mask_read();
        // Succeeds with its one character consumed, yet clears nothing. The mask is compared with
        // the value read just before, as it need not be zero.
        XT_EXPECT_EQ(t, proc_write_text("sys/kernel/tainted", "0"), 1);
        XT_EXPECT_EQ(t, taint_mask_read(), taint);
        XT_EXPECT_EQ(t, proc_write_text("sys/kernel/cad_pid", "30000"), -ESRCH);

        // The system-page keys without the page, and the address's binary
        // read.
        syspage *saved = sys_page;
        // Cleared only for the next three checks. It has to be put back before the log level test
        // below, which reads through sys_page.
        sys_page = nullptr;
        XT_EXPECT_EQ(t, proc_read_text("sys/vm/syspage_log_level", buf, sizeof(buf)), -EFAULT);
        XT_EXPECT_EQ(t, proc_write_text("sys/vm/syspage_tz_string", "UTC"), -EFAULT);
        // The address is still readable without the page, as it is not taken from the page's
        // contents.
        XT_EXPECT(t, proc_read_text("sys/vm/syspage_uaddr", buf, sizeof(buf)) > 0);
        sys_page = saved;
        int name[] = { 2, 36 };
        // Three words, so that the length of 12 tried later still lies inside the buffer.
        u32 words[3];
        size_t len = 8;
        sysctl_args a = { name, 2, words, &len, nullptr, 0, {} };
        XT_EXPECT_EQ(t, sys_sysctl(&a), 0);
        // The address is returned as 64 bits, high word first: 0, then 0xbfffe000.
        XT_EXPECT(t, words[0] == 0 && words[1] == 0xbfffe000 && len == 8);
        // The buffer is large enough, but a length other than 8 is refused here instead of being
        // cut as for the jiffies.
        len = 12;
        XT_EXPECT_EQ(t, sys_sysctl(&a), -EINVAL);
        name[1] = 38;
        int v = 0x102;
        sysctl_args w = { name, 2, nullptr, nullptr, &v, sizeof(v), {} };
        XT_EXPECT_EQ(t, sys_sysctl(&w), 0);
        // The variable keeps the full value while the page holds only the low byte: 0x102 & 0xff
        // is 2.
        XT_EXPECT(t, syspage_log_level == 0x102 && sys_page->log_level == 2);
        // Written back as 0, so the level of 0x102 does not outlast this check.
        v = 0;
        XT_EXPECT_EQ(t, sys_sysctl(&w), 0);
        // A binary read of kernel/core_pattern into three bytes.
        int core[] = { 1, 56 };
        char old[3];
        // Same cut as for xt/string: "core" comes back as "co" with a terminator, and its full
        // length, 4.
        len = 3;
        sysctl_args c = { core, 2, old, &len, nullptr, 0, {} };
        XT_EXPECT_EQ(t, sys_sysctl(&c), 0);
        XT_EXPECT(t, old[0] == 'c' && old[1] == 'o' && old[2] == 0 && len == 4);

        // Comes last because the new identity has no capabilities and could not do the privileged
        // writes above. It ends with this thread.
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        // Mode 0644 gives others reading only. The text path answers -EACCES where the binary call
        // answers -EPERM.
        XT_EXPECT_EQ(t, proc_write_text("sys/kernel/tainted", "1"), -EACCES); // 0644
    });
}

// The cases are static and named nowhere else, so a new one has to be added to this list to run.
XTEST_SUITE(sysctl, XTEST_CASE(sysctl_integer_parsing), XTEST_CASE(sysctl_strings),
            XTEST_CASE(sysctl_binary_call), XTEST_CASE(sysctl_registration),
            XTEST_CASE(sysctl_unregister_waits), XTEST_CASE(sysctl_kernel_keys));
