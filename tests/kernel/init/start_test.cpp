// The start of the system: unclaimed boot words, the boot options of this
// layer and the initcall runner.
#include <tests/kernel/framework/log_text.h>

#include <init/init_internal.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/irqflags.h>
#include <xumel/preempt.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static int word(const char *text) {
    // Kept: the argument and environment slots point into it.
    static char bufs[40][48];
    static int next;
    char *buf = bufs[next++ % 40];
    strlcpy(buf, text, sizeof(bufs[0]));
    char *eq = strchr(buf, '=');
    char *val = nullptr;
    if (eq) {
        *eq = '\0';
        val = eq + 1;
    }
    return boot_word_unclaimed(buf, val);
}

// The command line of this boot holds "xtword xtvar=1 init=/bin/xt xtafter".
static void start_boot_words(xtest *t) {
    XT_EXPECT_STREQ(t, init_command, "/bin/xt");
    // init= drops the words gathered before it; the first word is the
    // program that ran, the initramfs's /init.
    XT_EXPECT_STREQ(t, init_argv[0], "/init");
    XT_EXPECT_STREQ(t, init_argv[1], "xtafter");
    XT_EXPECT(t, init_argv[2] == nullptr);
    bool var = false;
    for (int i = 0; init_envp[i]; i++)
        var |= !strcmp(init_envp[i], "xtvar=1");
    XT_EXPECT(t, var);
    XT_EXPECT_STREQ(t, init_envp[0], "HOME=/");
    XT_EXPECT(t, boot_deferred_panic == nullptr);
}

static void start_words_to_program(xtest *t) {
    // A second value for a name replaces the first; a dotted name is left.
    word("xtvar=2");
    word("mod.opt=3");
    int vars = 0;
    for (int i = 0; init_envp[i]; i++) {
        vars += !strncmp(init_envp[i], "xtvar=", 6);
        XT_EXPECT(t, strncmp(init_envp[i], "mod.", 4) != 0);
    }
    XT_EXPECT_EQ(t, vars, 1);
    bool two = false;
    for (int i = 0; init_envp[i]; i++)
        two |= !strcmp(init_envp[i], "xtvar=2");
    XT_EXPECT(t, two);

    // Filling the argument slots: slot 32 holds a word and sets the panic,
    // the last word lands in slot 33.
    int used = 0;
    while (init_argv[used])
        used++;
    static char names[40][8];
    for (int i = used; i < 34; i++) {
        snprintf(names[i], sizeof(names[i]), "w%d", i);
        word(names[i]);
    }
    XT_EXPECT_STREQ(t, init_argv[33], "w33");
    XT_EXPECT_STREQ(t, boot_deferred_panic, "Too many boot init vars at `%s'");
    XT_EXPECT_STREQ(t, boot_deferred_panic_arg, "w33");
    // Once a panic is due, further words are ignored.
    word("ignored");
    for (int i = 0; i < 34; i++)
        XT_EXPECT(t, !init_argv[i] || strcmp(init_argv[i], "ignored"));
    boot_deferred_panic = nullptr;
}

static void start_boot_options(xtest *t) {
    // A non-early option is called with the rest of the word; an early
    // one matching the word counts as done.
    int old_level = console_loglevel;
    XT_EXPECT_EQ(t, word("reset_devices"), 0);
    XT_EXPECT_EQ(t, reset_devices, 1);
    XT_EXPECT_EQ(t, word("loglevel=3"), 0);
    XT_EXPECT_EQ(t, console_loglevel, old_level); // early: not run again
    for (int i = 0; init_argv[i]; i++)
        XT_EXPECT(t, strcmp(init_argv[i], "loglevel=3"));
    early_options_parse((char[]){ "loglevel=3" });
    XT_EXPECT_EQ(t, console_loglevel, 3);
    console_loglevel = old_level;
}

static int call_ok(void) { return 0; }
static int call_error(void) { return -5; }
static int call_nodev(void) { return -19; }
static int call_irq_off(void) {
    local_irq_disable();
    return 0;
}
static int call_preempt(void) {
    current_thread_info()->preempt_count++;
    return 0;
}


static void start_initcall_reports(xtest *t) {
    bool was_on = irqs_disabled();
    local_irq_enable();
    struct {
        initcall_t fn;
        const char *text; // null: no report
    } cases[] = {
        { call_ok, nullptr },
        { call_error, nullptr }, // errors are reported with initcall_debug only
        { call_irq_off, "returned with disabled interrupts" },
        { call_preempt, "returned with preemption imbalance" },
    };
    for (auto &c : cases) {
        u32 mark = log_mark();
        int count = preempt_count();
        initcall_run_one(c.fn);
        XT_EXPECT(t, !irqs_disabled());
        XT_EXPECT_EQ(t, preempt_count(), count);
        if (c.text)
            XT_EXPECT(t, log_contains(mark, c.text));
        else
            XT_EXPECT(t, !log_contains(mark, "initcall"));
    }
    if (was_on)
        local_irq_disable();
}

// With "initcall_debug" on the command line: timing lines, and errors
// other than -ENODEV reported.
static void start_initcall_debug(xtest *t) {
    bool was_on = irqs_disabled();
    local_irq_enable();
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, initcall_run_one(call_error), -5);
    XT_EXPECT(t, log_contains(mark, "calling  call_error+0x0/0x"));
    XT_EXPECT(t, log_contains(mark, " returned -5 after "));
    XT_EXPECT(t, log_contains(mark, "returned with error code -5 "));
    mark = log_mark();
    initcall_run_one(call_nodev);
    XT_EXPECT(t, !log_contains(mark, "returned with"));
    if (was_on)
        local_irq_disable();
}

XTEST_SUITE(start, XTEST_CASE(start_boot_words), XTEST_CASE(start_words_to_program),
            XTEST_CASE(start_boot_options), XTEST_CASE(start_initcall_reports));
XTEST_SUITE(start_initcall_debug, XTEST_CASE(start_initcall_debug));
