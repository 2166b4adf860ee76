// A deliberate panic: the suite's only case panics, so the board must show
// the panic line, run the panic notifiers and restart after the timeout.
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/notifier.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static int panic_seen(notifier_entry *nb, unsigned long event, void *data) {
    printk(KERN_EMERG "xtest: panic notifier event %lu: %s\n", event, (const char *)data);
    return NOTIFY_DONE;
}

static notifier_entry panic_probe = { .notifier_call = panic_seen };

static void deliberate_panic(xtest *t) {
    // Only when named: a run of every suite ("xtest=all") goes on.
    if (!strstr(boot_command_line, "xtest=panic_now"))
        return;
    atomic_notifier_chain_register(&panic_notifier_list, &panic_probe);
    panic("xtest deliberate %s", "panic");
}

XTEST_SUITE(panic_now, XTEST_CASE(deliberate_panic));
