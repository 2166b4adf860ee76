// Helper programs and module requests, with the test image's /sbin/modprobe
// (it names a request on the console and exits 1; with "--report FILE" it
// writes its standard input, core limit and identity into FILE).
#include <kernel/kmod_internal.h>
#include <tests/kernel/framework/log_text.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/kmod.h>
#include <xumel/namei.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

#include "task_fixture.h"

static int cleanups;
static void count_cleanup(char **argv, char **envp) { cleanups++; }

// The wait modes' results: the wait status of the program, an exec error,
// nothing at all for an empty path.
static void helper_wait_modes(xtest *t) {
    static char *envp[] = { (char *)"HOME=/", nullptr };
    static const struct {
        const char *what, *path;
        int wait, want;
    } rows[] = {
        { "process status", "/sbin/modprobe", UMH_WAIT_PROC, 1 << 8 },
        { "exec succeeds", "/sbin/modprobe", UMH_WAIT_EXEC, 0 },
        { "exec fails, waiting for it", "/sbin/nothing", UMH_WAIT_EXEC, -ENOENT },
        { "exec fails, waiting for the process", "/sbin/nothing", UMH_WAIT_PROC, -ENOENT },
        { "empty path", "", UMH_WAIT_PROC, 0 },
    };
    for (auto &r : rows) {
        char *argv[] = { (char *)r.path, (char *)"xt-helper", nullptr };
        subprocess_info *info = call_usermodehelper_setup((char *)r.path, argv, envp, GFP_KERNEL);
        XT_ASSERT(t, info);
        cleanups = 0;
        call_usermodehelper_setcleanup(info, count_cleanup);
        int got = call_usermodehelper_exec(info, r.wait);
        if (got != r.want || cleanups != 1)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d with %d clean-ups, want %d", r.what, got,
                       cleanups, r.want);
    }
}

// A pipe helper reads the pipe as standard input, runs as root, with no
// core files.
static void helper_stdin_pipe(xtest *t) {
    static char path[] = "/sbin/modprobe";
    char *argv[] = { path, (char *)"--report", (char *)"/tmp/xt-kmod-report", nullptr };
    static char *envp[] = { nullptr };
    file *w = nullptr;
    XT_ASSERT(t, run_in_thread([&] {
        become(ident_user(1000));
        XT_EXPECT_EQ(t, call_usermodehelper_pipe(path, argv, envp, &w), 0);
    }) == 0);
    XT_ASSERT(t, w);
    loff_t pos = 0;
    XT_EXPECT_EQ(t, vfs_write(w, "piped line\n", 11, &pos), 11);
    fput(w); // the program sees the end of its input
    char text[128] = {};
    for (int i = 0; i < 2000 && !text[0]; i++) {
        file *f = filp_open("/tmp/xt-kmod-report", O_RDONLY, 0);
        if (!IS_ERR(f)) {
            loff_t p = 0;
            if (vfs_read(f, text, sizeof(text) - 1, &p) <= 0 || !strstr(text, "args"))
                text[0] = 0;
            fput(f);
        }
        if (!text[0])
            schedule_timeout_uninterruptible(1);
    }
    XT_EXPECT_STREQ(t, text, "stdin piped line\ncore 0 0\nids 0 0\nargs 3\n");
    sys_unlink("/tmp/xt-kmod-report");
}

// Module requests: the loader's arguments, a name too long, and the bound
// on requests in progress with its five reports.
static void module_requests(xtest *t) {
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, request_module("xt-%s", "module"), 1 << 8);
    char name[61];
    memset(name, 'm', 60);
    name[60] = 0;
    XT_EXPECT_EQ(t, request_module("%s", name), -ENAMETOOLONG);
    name[59] = 0;
    XT_EXPECT_EQ(t, request_module("%s", name), 1 << 8);

    int saved_max = max_task_count, saved_msgs = kmod_loop_msg;
    max_task_count = 40;
    kmod_loop_msg = 0;
    atomic_set(&kmod_concurrent, 20); // twenty loaders already running
    for (int i = 0; i < 7; i++)
        XT_EXPECT_EQ(t, request_module("xt-runaway"), -ENOMEM);
    XT_EXPECT_EQ(t, atomic_read(&kmod_concurrent), 20);
    atomic_set(&kmod_concurrent, 0);
    max_task_count = saved_max;
    static char log[2048];
    log_since(mark, log, sizeof(log));
    XT_EXPECT_EQ(t, count_substr(log, "request_module: runaway loop modprobe xt-runaway"), 5);
    kmod_loop_msg = saved_msgs;
}

XTEST_SUITE(kmod, XTEST_CASE(helper_wait_modes), XTEST_CASE(helper_stdin_pipe),
            XTEST_CASE(module_requests));
