// Secure computing in strict mode: set once, then only read, write, exit
// and rt_sigreturn; anything else ends the task at once with SIGKILL.
#include <asm/thread_info.h>
#include <xumel/errno.h>
#include <xumel/seccomp.h>

#include "task_fixture.h"
#include <kernel/kernel_internal.h>

static void strict_mode(xtest *t) {
    static const struct {
        int nr;
        bool allowed;
    } calls[] = { { 3, true }, { 4, true }, { 1, true }, { 172, true },
                  { 20, false }, { 0, false }, { 119, false } };
    for (const auto &c : calls) {
        int ret = task_fixture_run(
            [](void *arg) -> int {
                int nr = *(const int *)arg;
                if (seccomp_mode_get() != 0 || seccomp_mode_set(2) != -EINVAL)
                    return -1;
                if (seccomp_mode_set(1) != 0 || seccomp_mode_set(1) != -EPERM)
                    return -2;
                if (seccomp_mode_get() != 1 ||
                    !ti_flags_test(current_thread_info(), _TIF_SECCOMP))
                    return -3;
                seccomp_strict_filter(nr);
                return 0;
            },
            (void *)&c.nr);
        // Ending with SIGKILL as its exit code, and no signal queued.
        if (ret != (c.allowed ? 0 : SIGKILL))
            xtest_fail(t, __FILE__, __LINE__, "call %d: %d", c.nr, ret);
    }
}

XTEST_SUITE(seccomp, XTEST_CASE(strict_mode));
