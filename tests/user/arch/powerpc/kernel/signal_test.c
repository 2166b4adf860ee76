// Signal handlers of programs: the return from a handler goes through the
// vDSO's trampoline, as a program's stack is not executable.
#include <xtest.h>

#include <signal.h>
#include <string.h>
#include <sys/auxv.h>

static volatile int handled;
static void *volatile handler_return;

static void on_signal(int sig) {
    handled = sig;
    handler_return = __builtin_return_address(0);
}

static void on_signal_info(int sig, siginfo_t *info, void *context) {
    handled = info->si_signo;
    handler_return = __builtin_return_address(0);
}

// Both frame layouts: the classic one, and the real-time one with the
// signal information. The handler returns into the vDSO's two pages and
// the program carries on after raise().
static void signal_return_through_vdso(struct xtest *t) {
    static const struct { const char *name; int flags; } rows[] = {
        { "classic", 0 },
        { "rt", SA_SIGINFO },
    };
    unsigned long vdso = getauxval(AT_SYSINFO_EHDR);
    XT_ASSERT(t, vdso != 0);
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_flags = rows[i].flags;
        if (rows[i].flags & SA_SIGINFO)
            sa.sa_sigaction = on_signal_info;
        else
            sa.sa_handler = on_signal;
        XT_ASSERT(t, sigaction(SIGUSR1, &sa, NULL) == 0);
        handled = 0;
        handler_return = NULL;
        XT_ASSERT(t, raise(SIGUSR1) == 0);
        XT_EXPECT_EQ(t, handled, SIGUSR1);
        unsigned long ret = (unsigned long)handler_return;
        if (ret < vdso || ret >= vdso + 2 * 4096)
            XT_FAIL(t, "%s frame: handler returns to %#lx, vDSO at %#lx", rows[i].name, ret,
                    vdso);
    }
}

XTEST_SUITE(arch_signal,
    XTEST_CASE(signal_return_through_vdso));
