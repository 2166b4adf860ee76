// The in-kernel test runner: walks the suites of the ".xtest.suites"
// section and reports each case on the console.
#include <xumel/kernel.h>
#include <xumel/stdarg.h>
#include <xumel/string.h>
#include <xumel/xtest.h>

extern "C" const xtest_suite __xtest_suites_start[], __xtest_suites_end[];

extern "C" int xtest_strcmp(const char *a, const char *b) {
    while (*a && *a == *b)
        a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}

extern "C" void xtest_fail(xtest *t, const char *file, int line, const char *fmt, ...) {
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // Only the first failure of a case names the case; later ones add detail.
    if (!t->failures)
        printk(KERN_ERR "xtest: FAIL %s.%s: %s:%d: %s\n", t->suite, t->name, file, line, msg);
    else
        printk(KERN_ERR "xtest:   also %s:%d: %s\n", file, line, msg);
    t->failures++;
}

extern "C" unsigned long xtest_bench(const char *path, u64 ticks, unsigned long ops,
                                    unsigned long floor) {
    unsigned long n = ops ? (unsigned long)(ticks * 5 / 2 / ops) : 0;
    printk(KERN_INFO "bench: %s: %lu instructions, floor %lu\n", path, n, floor);
    return n;
}

// The value of "xtest=" is a comma-separated list of suite names, or "all".
extern "C" bool xtest_selected(const char *cmdline, const char *suite) {
    const char *p = cmdline;
    while ((p = strstr(p, "xtest="))) {
        if (p != cmdline && p[-1] != ' ') {
            p += 6;
            continue;
        }
        p += 6;
        size_t len = strlen(suite);
        for (;;) {
            const char *end = p;
            while (*end && *end != ',' && *end != ' ')
                end++;
            size_t n = end - p;
            if ((n == 3 && !strncmp(p, "all", 3)) || (n == len && !strncmp(p, suite, n)))
                return true;
            if (*end != ',')
                break;
            p = end + 1;
        }
    }
    return false;
}

extern "C" int xtest_run_counted(const char *cmdline, int *passed_out, int *failed_out) {
    int passed = 0, failed = 0;
    for (const xtest_suite *s = __xtest_suites_start; s < __xtest_suites_end; s++) {
        if (!xtest_selected(cmdline, s->name))
            continue;
        printk(KERN_INFO "xtest: suite %s (%u cases)\n", s->name, s->count);
        for (u32 i = 0; i < s->count; i++) {
            xtest t = { s->name, s->cases[i].name, 0 };
            s->cases[i].run(&t);
            if (t.failures) {
                failed++;
            } else {
                passed++;
                printk(KERN_INFO "xtest: ok %s.%s\n", s->name, t.name);
            }
        }
    }
    printk(KERN_INFO "xtest: %d passed, %d failed\n", passed, failed);
    *passed_out = passed;
    *failed_out = failed;
    return failed;
}

extern "C" int xtest_run_selected(const char *cmdline) {
    int passed, failed;
    return xtest_run_counted(cmdline, &passed, &failed);
}
