// The per-process files that read or set one task's values: limits, the
// product's fault_notify and times, oom_adj, coredump_filter, cmdline and
// environ from the argument areas, mem with its access rule, and the
// privilege each write needs.
#include <fs/proc/proc_internal.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/mm/mapping_check.h>

#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/mman.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// Drives the files under /proc/<pid> and checks each result against the task field behind it. A
// thread reaches its own files through "self" and another task's through the pid of a partner
// started as user 1000. Where a write needs privilege, the file is opened as root and the thread
// then becomes user 1000, so the refusal comes from the write and not the open; root is taken back
// before partner_stop. Most tables preset the field before each row, which lets a refused write be
// told from one that stored something.
#define P 4096ul

// Lets a kernel thread pass for a user task with address space m. The member is built before the
// constructor body and destroyed after the destructor body, so PF_KTHREAD is clear only while m is
// switched in. The destructor sets the flag without looking at its former state, so this is for
// kernel threads only and must not be nested.
struct user_task_guard {
    mm_switch_guard g;
    explicit user_task_guard(mm_struct *m) : g(m) { current->task_flags &= ~PF_KTHREAD; }
    ~user_task_guard() { current->task_flags |= PF_KTHREAD; }
};

static void proc_limits_text(xtest *t) {
    run_in_thread([&]() {
        rlimit saved = current->group_sig->rlim[RLIMIT_CORE];
        // Forces the "unlimited" text for both columns whatever limit the thread inherited; the
        // saved value goes back right after the read, before any comparison.
        current->group_sig->rlim[RLIMIT_CORE] = { RLIM_INFINITY, RLIM_INFINITY };
        static char text[2048];
        XT_ASSERT(t, proc_read_text("self/limits", text, sizeof(text)) > 0);
        current->group_sig->rlim[RLIMIT_CORE] = saved;
        static const char *const lines[] = {
            "Limit                     Soft Limit           Hard Limit           Units     \n",
            "\nMax core file size        unlimited            unlimited            bytes     \n",
            "\nMax open files            1024                 1024                 files     \n",
            "\nMax nice priority         0                    0                    \n",
            "\nMax realtime priority     0                    0                    \n",
            "\nMax realtime timeout      unlimited            unlimited            us        \n",
        };
        XT_EXPECT(t, !strncmp(text, lines[0], strlen(lines[0])));
        // Every row but the header begins with a newline, so it can match only at the start of a
        // line, and the newline at its end pins the padding too.
        for (const char *l : lines)
            if (!strstr(text, l))
                xtest_fail(t, __FILE__, __LINE__, "missing \"%s\" in\n%s", l, text);
        int rows = 0;
        for (const char *p = text; *p; p++)
            rows += *p == '\n';
        // One header line and sixteen limits.
        XT_EXPECT_EQ(t, rows, 17);
    });
}

// fault_notify and times: the writes the product's manager makes, their
// refusals, and the texts read back.
static void proc_fault_notify_and_times(xtest *t) {
    run_in_thread([&]() {
        static partner p;
        XT_ASSERT(t, partner_start(p, ident_user(1000)));
        char path[32], text[64];
        snprintf(path, sizeof(path), "%d/fault_notify", p.task->pid);
        static const struct {
            const char *text;
            ssize_t rc;
            u8 byte;
        } notify[] = {
            { "5\n", 2, 5 },
            { "x", -EIO, 0 },  // nothing parsed: the byte is cleared
            { "0x101", 5, 1 }, // the low byte
            { "012", 3, 10 },
        };
        for (auto &c : notify) {
            // No row expects 9, so a write that left the byte alone would show. "0x101" is 257 and
            // keeps only its low byte, 1; "012" is octal for 10.
            p.task->fault_notify = 9;
            ssize_t rc = proc_write_text(path, c.text);
            if (rc != c.rc || p.task->fault_notify != c.byte)
                xtest_fail(t, __FILE__, __LINE__, "\"%s\": %d and %u", c.text, (int)rc,
                           p.task->fault_notify);
        }
        // The last row left 10 in the byte; this read and the check after the refused writes both
        // depend on it.
        XT_EXPECT_EQ(t, proc_read_text(path, text, sizeof(text)), 3);
        XT_EXPECT_STREQ(t, text, "10\n");

        snprintf(path, sizeof(path), "%d/times", p.task->pid);
        // Only the first 12 characters are parsed, with the base taken from the prefix: "0x10 010"
        // is 16 and 8. "1234567 7654321" would be cut to "1234567 7654" and store 7654, so it is
        // refused as a whole. "1000 2000000" fills the 12 exactly, and only its newline falls
        // outside.
        static const struct {
            const char *text;
            ssize_t rc;
            u64 user, sys;
        } times[] = {
            { "7 9", 3, 7, 9 },
            { "3", 1, 3, 100 },          // one number: the user time only
            { "0x10 010", 8, 16, 8 },
            { "none", -EIO, 50, 100 },
            { "1234567 7654321", -EINVAL, 50, 100 }, // the cut stores another number
            { "7           9", -EINVAL, 50, 100 },   // the second number lies past the cut
            { "1000 2000000\n", 13, 1000, 2000000 }, // the 13th byte changes nothing
        };
        for (auto &c : times) {
            // These presets are what a refused row must leave behind, and the 100 shows that a
            // single number does not touch the system time.
            p.task->user_time = 50;
            p.task->sys_time = 100;
            ssize_t rc = proc_write_text(path, c.text);
            if (rc != c.rc || p.task->user_time != c.user || p.task->sys_time != c.sys)
                xtest_fail(t, __FILE__, __LINE__, "\"%s\": %d, %llu %llu", c.text, (int)rc,
                           (unsigned long long)p.task->user_time,
                           (unsigned long long)p.task->sys_time);
        }
        // Every read starts again at the beginning: no end of file.
        p.task->user_time = 123;
        p.task->sys_time = 4567;
        file *f = proc_path_open(path, file_can_read);
        XT_ASSERT(t, f);
        loff_t pos = 0;
        for (int i = 0; i < 2; i++) {
            // The second turn passes the position left by the first, where an ordinary file would
            // return 0.
            ssize_t n = f->f_op->read(f, text, sizeof(text) - 1, &pos);
            XT_EXPECT_EQ(t, n, 8);
            // A negative result must not become an index.
            text[n > 0 ? n : 0] = 0;
            XT_EXPECT_STREQ(t, text, "123 4567");
        }
        fput(f);

        // Without the administration capability both refuse.
        file *wn = proc_path_open(path, file_can_write);
        // path is used again here, so the times file has to be open already.
        snprintf(path, sizeof(path), "%d/fault_notify", p.task->pid);
        file *wf = proc_path_open(path, file_can_write);
        XT_ASSERT(t, wn && wf);
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, test_file_write(wn, "1 1"), -EPERM);
        XT_EXPECT_EQ(t, test_file_write(wf, "1"), -EPERM);
        // 123 was set before the reads and 10 by the last notify row; both must survive the
        // refused writes.
        XT_EXPECT(t, p.task->user_time == 123 && p.task->fault_notify == 10);
        fput(wn);
        fput(wf);
        XT_ASSERT(t, become(ident_root) == 0);
        partner_stop(p);
    });
}

static void proc_oom_adj(xtest *t) {
    run_in_thread([&]() {
        static partner p;
        XT_ASSERT(t, partner_start(p, ident_user(1000)));
        char path[32], text[16];
        snprintf(path, sizeof(path), "%d/oom_adj", p.task->pid);
        // The accepted range is -17 to 15. Blanks around the number are allowed and counted in the
        // result, so " -16 " returns 5, while a trailing letter refuses the whole write, unlike in
        // fault_notify.
        static const struct {
            const char *text;
            ssize_t rc;
            int value;
        } cases[] = {
            { "-17", 3, -17 }, { "15\n", 3, 15 }, { " -16 ", 5, -16 },
            { "-18", -EINVAL, 0 }, { "16", -EINVAL, 0 }, { "3x", -EINVAL, 0 },
        };
        for (auto &c : cases) {
            p.task->group_sig->oom_adj = 0;
            ssize_t rc = proc_write_text(path, c.text);
            if (rc != c.rc || p.task->group_sig->oom_adj != c.value)
                xtest_fail(t, __FILE__, __LINE__, "\"%s\": %d and %d", c.text, (int)rc,
                           p.task->group_sig->oom_adj);
        }
        p.task->group_sig->oom_adj = -3;
        XT_EXPECT_EQ(t, proc_read_text(path, text, sizeof(text)), 3);
        XT_EXPECT_STREQ(t, text, "-3\n");
        // Without the resources capability: raise, but not lower.
        file *f = proc_path_open(path, file_can_write);
        XT_ASSERT(t, f);
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        // The value is -3 at this point, so -5 would lower it and is refused, while 4 raises it
        // and is stored.
        XT_EXPECT_EQ(t, test_file_write(f, "-5"), -EACCES);
        XT_EXPECT_EQ(t, test_file_write(f, "4"), 1);
        XT_EXPECT_EQ(t, p.task->group_sig->oom_adj, 4);
        fput(f);
        XT_ASSERT(t, become(ident_root) == 0);
        snprintf(path, sizeof(path), "%d/oom_score", p.task->pid);
        XT_EXPECT_EQ(t, proc_read_text(path, text, sizeof(text)), 2);
        XT_EXPECT_STREQ(t, text, "0\n"); // no address space
        partner_stop(p);
    });
}

// The argument and environment areas of an address space; the filter
// bits; mem reads the caller's own memory.
#define AREA 0x10000000ul

static void proc_address_space_files(xtest *t) {
    run_in_thread([&]() {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
            // The block ends this guard before mm_fixture_destroy, so the address space is no
            // longer switched in when it is taken down.
            user_task_guard u(mm);
            XT_ASSERT(t, map_anon(AREA, P, PROT_READ | PROT_WRITE, MAP_FIXED) == (long)AREA);
            // Each literal holds 8 bytes that matter, inner NULs included, and one more NUL from
            // the compiler that is not copied. Arguments go to offsets 0 to 7 and the environment
            // to 16 to 23, with a gap between them.
            static const char args[] = "prog\0-v\0", env[] = "A=1\0B=2\0";
            XT_ASSERT(t, copy_to_user((void *)AREA, args, 8) == 0);
            XT_ASSERT(t, copy_to_user((void *)(AREA + 16), env, 8) == 0);
            // The files find the areas through these four bounds, with each end one past the last
            // byte.
            mm->argv_start = AREA;
            mm->argv_end = AREA + 8;
            mm->environ_start = AREA + 16;
            mm->environ_end = AREA + 24;
            char text[64];
            XT_EXPECT_EQ(t, proc_read_text("self/cmdline", text, sizeof(text)), 8);
            XT_EXPECT(t, !memcmp(text, args, 8));
            XT_EXPECT_EQ(t, proc_read_text("self/environ", text, sizeof(text)), 8);
            XT_EXPECT(t, !memcmp(text, env, 8));
            // A rewritten title without a NUL runs on into the environment.
            XT_ASSERT(t, copy_to_user((void *)AREA, "longtitle", 9) == 0);
            // The area now ends on the "e" of the title, with no NUL. The read then continues at
            // environ_start and stops at the first NUL there: 9 bytes of title and 3 of "A=1" make
            // 12. The x bytes fill the gap to show that it is skipped, not read through.
            mm->argv_end = AREA + 9;
            XT_ASSERT(t, copy_to_user((void *)(AREA + 9), "xxxxxxx", 7) == 0);
            XT_EXPECT_EQ(t, proc_read_text("self/cmdline", text, sizeof(text)), 12);
            XT_EXPECT(t, !memcmp(text, "longtitleA=1", 12));

            // Seven filter bits exist, so 0xff reads back as 7f. The rows build on each other: the
            // refused "x" must leave the 3 stored by the row before it.
            static const struct {
                const char *write;
                ssize_t rc;
                const char *read;
            } filter[] = {
                { "0xff", 4, "0000007f\n" }, { "0", 1, "00000000\n" }, { "3\n", 2, "00000003\n" },
                { "x", -EINVAL, "00000003\n" },
            };
            for (auto &c : filter) {
                XT_EXPECT_EQ(t, proc_write_text("self/coredump_filter", c.write), c.rc);
                // Eight hex digits and a newline.
                XT_EXPECT(t, proc_read_text("self/coredump_filter", text, sizeof(text)) == 9);
                XT_EXPECT_STREQ(t, text, c.read);
            }

            file *f = proc_path_open("self/mem", file_can_read);
            XT_ASSERT(t, f);
            // In mem the file position is the address itself, and a read moves it on by the bytes
            // copied.
            loff_t pos = (loff_t)AREA;
            XT_EXPECT_EQ(t, f->f_op->read(f, text, 9, &pos), 9);
            XT_EXPECT(t, !memcmp(text, "longtitle", 9) && pos == (loff_t)(AREA + 9));
            // Only one page was mapped at AREA, so two pages further on there is nothing to read.
            pos = (loff_t)(AREA + 2 * P);
            XT_EXPECT_EQ(t, f->f_op->read(f, text, 4, &pos), -EIO);
            XT_EXPECT_EQ(t, f->f_op->seek(f, 16, SEEK_SET), 16);
            // An offset counted from the end is refused; an absolute one is taken as it is.
            XT_EXPECT_EQ(t, f->f_op->seek(f, 4, SEEK_END), -EINVAL);
            fput(f);
            mm->argv_start = mm->argv_end = mm->environ_start = mm->environ_end = 0;
        }
        mm_fixture_destroy(mm);

        // A kernel thread's command line is empty; another untraced task's
        // memory is not readable.
        static partner p;
        XT_ASSERT(t, partner_start(p, ident_user(1000)));
        char path[32], text[16];
        snprintf(path, sizeof(path), "%d/cmdline", p.task->pid);
        XT_EXPECT_EQ(t, proc_read_text(path, text, sizeof(text)), 0);
        snprintf(path, sizeof(path), "%d/mem", p.task->pid);
        XT_EXPECT_EQ(t, proc_read_text(path, text, sizeof(text)), -ESRCH);
        snprintf(path, sizeof(path), "%d/personality", p.task->pid);
        XT_EXPECT_EQ(t, proc_read_text(path, text, sizeof(text)), 9);
        XT_EXPECT_STREQ(t, text, "00000000\n");
        snprintf(path, sizeof(path), "%d/syscall", p.task->pid);
        XT_EXPECT(t, proc_read_text(path, text, sizeof(text)) > 0);
        snprintf(path, sizeof(path), "%d/sched", p.task->pid);
        // A non-zero statistic is planted first, so that the zero found after the write shows it
        // was reset.
        p.task->se.wait_max = 77;
        XT_EXPECT_EQ(t, proc_write_text(path, "0"), 1);
        XT_EXPECT_EQ(t, p.task->se.wait_max, 0ull);
        partner_stop(p);
    });
}

XTEST_SUITE(proc_task_files, XTEST_CASE(proc_limits_text), XTEST_CASE(proc_fault_notify_and_times),
            XTEST_CASE(proc_oom_adj), XTEST_CASE(proc_address_space_files));
