// Tests of the console layer: the "console=" option and its slots, the
// order rules of registration, the boot-console hand-over and retirement,
// level filtering, the try-lock rule, suspend and resume, the emergency
// console and the small operations. Each case runs on an empty console
// list and table of its own; the real consoles come back afterwards and
// are shown everything the case printed.
#include <kernel/printk_internal.h>
#include <xumel/console.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/log_text.h>

struct console_sandbox {
    console *drivers = console_drivers;
    console_cmdline_entry table[MAX_CMDLINECONSOLES];
    int selected = console_selected_slot, preferred = console_preferred_slot;
    int on_cmdline = console_set_on_cmdline, suspend = console_suspend_enabled;
    console *emergency = emergency_console;
    int levels[4], ignore = ignore_loglevel, oops = oops_in_progress;
    int dumping = dump_stack_in_progress;
    u32 shown, reader; // the real consoles have had everything before shown

    console_sandbox() {
        memcpy(table, console_cmdline, sizeof(table));
        memcpy(levels, console_printk, sizeof(levels));
        acquire_console_mutex();
        console_drivers = nullptr;
        memset(console_cmdline, 0, sizeof(console_cmdline));
        console_selected_slot = console_preferred_slot = -1;
        console_set_on_cmdline = 0;
        emergency_console = nullptr;
        {
            // A console with replay gets only what the case printed.
            irq_spin_guard g(&logbuf_lock);
            shown = log_end;
            reader = log_reader_pos;
            log_reader_pos = log_end;
        }
        release_console_mutex();
    }

    ~console_sandbox() {
        if (!log_at_line_start)
            printk(KERN_CONT "\n");
        acquire_console_mutex();
        console_drivers = drivers;
        memcpy(console_cmdline, table, sizeof(table));
        console_selected_slot = selected, console_preferred_slot = preferred;
        console_set_on_cmdline = on_cmdline, console_suspend_enabled = suspend;
        emergency_console = emergency;
        memcpy(console_printk, levels, sizeof(levels));
        ignore_loglevel = ignore, oops_in_progress = oops, dump_stack_in_progress = dumping;
        {
            irq_spin_guard g(&logbuf_lock);
            if (log_end - shown <= log_buf_len)
                log_console_pos = shown;
            if (log_end - reader <= log_buf_len)
                log_reader_pos = reader;
        }
        release_console_mutex();
    }
};

// A console that keeps what it is given; its set-up can be made to fail.
struct capture {
    console con;
    char text[2048];
    u32 len;
    int setup_result;
    bool setup_called;
    char options[16];
    int unblanks;

    void init(const char *name, int index, u16 flags, tty_driver *(*device)(console *, int *));
    // Forgets what was written so far.
    void clear() {
        len = 0;
        text[0] = '\0';
    }
};

static void capture_write(console *con, const char *s, unsigned int n) {
    capture *c = container_of(con, capture, con);
    for (unsigned i = 0; i < n && c->len < sizeof(c->text) - 1; i++)
        c->text[c->len++] = s[i];
    c->text[c->len] = '\0';
}

static int capture_setup(console *con, char *options) {
    capture *c = container_of(con, capture, con);
    c->setup_called = true;
    strlcpy(c->options, options ? options : "(null)", sizeof(c->options));
    return c->setup_result;
}

static int fake_tty_drivers[2];

void capture::init(const char *name, int index, u16 flags,
                   tty_driver *(*device)(console *, int *)) {
    con = { .write = capture_write, .device = device, .setup = capture_setup,
            .flags = flags, .index = (s16)index };
    strlcpy(con.name, name, sizeof(con.name));
    clear();
    setup_result = 0;
    setup_called = false;
    options[0] = '\0';
    unblanks = 0;
}

static tty_driver *capture_device(console *con, int *index) {
    *index = con->index;
    return (tty_driver *)&fake_tty_drivers[0];
}

static tty_driver *no_device(console *con, int *index) { return nullptr; }

static capture *unblanked; // unblank takes no argument: one console counts
static void capture_unblank(void) { unblanked->unblanks++; }

#define CAPTURE(var, cname, cindex, cflags, dev) \
    static capture var;                           \
    var.init(cname, cindex, cflags, dev)

// n when the list holds exactly these consoles in this order; else the
// position of the first difference (-1: more consoles follow).
static int list_order(const char *const *names, int n) {
    console *c = console_drivers;
    for (int i = 0; i < n; i++, c = c->next)
        if (!c || strcmp(c->name, names[i]))
            return i;
    return c ? -1 : n;
}

static void console_option_parsing(xtest *t) {
    static const struct {
        const char *value;
        const char *name;
        int index;
        const char *options;
    } cases[] = {
        { "ttyS1,115200n8", "ttyS", 1, "115200n8" },
        { "3", "ttyS", 3, nullptr },
        { "2,9600", "ttyS", 2, "9600" },
        { "tty", "tty", 0, nullptr },
        { "ttyUSB10", "ttyUSB", 10, nullptr },
        { "lp0,a,b", "lp", 0, "a,b" },
        { "serial,38400", "serial", 0, "38400" },
        // The work buffer holds 11 characters; a slot name 7.
        { "netconsole", "netcons", 0, nullptr },
        { "verylongname7", "verylon", 0, nullptr },
        { "12345678901", "ttyS", 1234567, nullptr },
    };
    for (const auto &c : cases) {
        console_sandbox s;
        static char value[32];
        strlcpy(value, c.value, sizeof(value));
        int handled = console_setup(value);
        const console_cmdline_entry *e = &console_cmdline[0];
        XT_EXPECT_EQ(t, handled, 1);
        XT_EXPECT_EQ(t, console_set_on_cmdline, 1);
        XT_EXPECT_EQ(t, console_selected_slot, 0);
        XT_EXPECT_STREQ(t, e->name, c.name);
        XT_EXPECT_EQ(t, e->index, c.index);
        XT_EXPECT_STREQ(t, e->options ? e->options : "(null)", c.options ? c.options : "(null)");
        XT_EXPECT(t, !console_cmdline[1].name[0]);
        if (t->failures) {
            printk(KERN_ERR "xtest: ... for console=%s\n", c.value);
            return;
        }
    }
}

// Bad values are refused with a message and leave the table as it was.
static void console_option_refusals(xtest *t) {
    console_sandbox s;
    static char values[12][16];
    static const char *const bad[] = { "", ",9600" };
    for (const char *b : bad) {
        strlcpy(values[0], b, sizeof(values[0]));
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, console_setup(values[0]), 1);
        XT_EXPECT_EQ(t, log_end_unlocked() - mark, (u32)strlen("<4>console=: no console name given, option ignored\n"));
        XT_EXPECT(t, !console_cmdline[0].name[0]);
        XT_EXPECT_EQ(t, console_selected_slot, -1);
        XT_EXPECT_EQ(t, console_set_on_cmdline, 0);
    }
    for (int i = 0; i < 8; i++) {
        snprintf(values[i], sizeof(values[i]), "xt%c%d,%d", 'a' + i, i, i);
        console_setup(values[i]);
    }
    // The same console again only selects its slot.
    strlcpy(values[8], "xtc2", sizeof(values[8]));
    console_setup(values[8]);
    XT_EXPECT_EQ(t, console_selected_slot, 2);
    XT_EXPECT_STREQ(t, console_cmdline[2].options, "2");

    strlcpy(values[9], "xtz9,1", sizeof(values[9]));
    static char ring_text[256];
    u32 mark = log_mark();
    console_setup(values[9]);
    XT_EXPECT_STREQ(t, log_since(mark, ring_text, sizeof(ring_text)),
                    "<4>console=xtz9: more than 8 consoles asked for, option ignored\n");
    XT_EXPECT_EQ(t, console_selected_slot, 2);
    XT_EXPECT_STREQ(t, console_cmdline[7].name, "xth");
}

// No "console=": the first console with a terminal becomes the system
// console; consoles before it are enabled when their set-up takes null
// options; once it is chosen, others need a slot.
static void console_order_without_option(xtest *t) {
    console_sandbox s;
    CAPTURE(plain, "xtplain", -1, 0, nullptr);
    CAPTURE(broken, "xtbroken", -1, 0, nullptr);
    CAPTURE(tty, "xttty", -1, 0, capture_device);
    CAPTURE(late, "xtlate", -1, 0, capture_device);
    broken.setup_result = -EIO;
    register_console(&plain.con);
    register_console(&broken.con);
    register_console(&tty.con);
    register_console(&late.con);
    static const char *const order[] = { "xttty", "xtplain" };
    XT_EXPECT_EQ(t, list_order(order, 2), 2);
    XT_EXPECT_EQ(t, plain.con.index, 0);
    XT_EXPECT_STREQ(t, plain.options, "(null)");
    XT_EXPECT_EQ(t, plain.con.flags, CONSOLE_ENABLED);
    XT_EXPECT(t, broken.setup_called);
    XT_EXPECT(t, !(broken.con.flags & CONSOLE_ENABLED));
    XT_EXPECT_EQ(t, tty.con.flags, CONSOLE_ENABLED | CONSOLE_PREFERRED);
    XT_EXPECT_EQ(t, console_preferred_slot, 0);
    XT_EXPECT(t, !(late.con.flags & CONSOLE_ENABLED));
    XT_EXPECT(t, !late.setup_called);
    // Both listed consoles see what comes after.
    printk(KERN_INFO "xt: to all\n");
    XT_EXPECT(t, strstr(plain.text, "console [xttty0] enabled\nxt: to all\n") != nullptr);
    XT_EXPECT(t, strstr(tty.text, "xt: to all\n") != nullptr);
}

static void console_order_with_option(xtest *t) {
    {
        // A line asked for and a console of any line: it takes the line.
        console_sandbox s;
        static char opt[] = "xtser1,9600";
        console_setup(opt);
        CAPTURE(ser, "xtser", -1, 0, capture_device);
        CAPTURE(other, "xtother", -1, 0, capture_device);
        register_console(&ser.con);
        register_console(&other.con);
        XT_EXPECT_EQ(t, ser.con.index, 1);
        XT_EXPECT_STREQ(t, ser.options, "9600");
        XT_EXPECT_EQ(t, ser.con.flags, CONSOLE_ENABLED | CONSOLE_PREFERRED);
        XT_EXPECT_EQ(t, console_preferred_slot, 0);
        XT_EXPECT(t, !(other.con.flags & CONSOLE_ENABLED));
        XT_EXPECT(t, console_drivers == &ser.con && !ser.con.next);
    }
    // Two options: the last given is preferred whatever the order of
    // registration; both are enabled.
    for (int first_last = 0; first_last < 2; first_last++) {
        console_sandbox s;
        static char o1[] = "xta0", o2[] = "xtb0";
        console_setup(o1);
        console_setup(o2);
        CAPTURE(a, "xta", -1, 0, capture_device);
        CAPTURE(b, "xtb", -1, 0, capture_device);
        register_console(first_last ? &b.con : &a.con);
        register_console(first_last ? &a.con : &b.con);
        static const char *const order[] = { "xtb", "xta" };
        XT_EXPECT_EQ(t, list_order(order, 2), 2);
        XT_EXPECT_EQ(t, b.con.flags, CONSOLE_ENABLED | CONSOLE_PREFERRED);
        XT_EXPECT_EQ(t, a.con.flags, CONSOLE_ENABLED);
        XT_EXPECT_EQ(t, console_preferred_slot, 1);
    }
    {
        // A line other than the one asked for, and a set-up that refuses
        // the slot's options, stay off.
        console_sandbox s;
        static char opt[] = "xtser2,bad";
        console_setup(opt);
        CAPTURE(wrong_line, "xtser", 3, 0, capture_device);
        CAPTURE(refusing, "xtser", -1, 0, capture_device);
        refusing.setup_result = -EINVAL;
        register_console(&wrong_line.con);
        register_console(&refusing.con);
        XT_EXPECT(t, !wrong_line.setup_called);
        XT_EXPECT_STREQ(t, refusing.options, "bad");
        XT_EXPECT(t, !(wrong_line.con.flags & CONSOLE_ENABLED));
        XT_EXPECT(t, !(refusing.con.flags & CONSOLE_ENABLED));
        XT_EXPECT(t, console_drivers == nullptr);
    }
}

// Boot consoles: the first real preferred console takes over without the
// old text and the boot consoles leave; a boot console after a real one
// is refused; the late initcall retires what is left and names the slots
// nobody took.
static void console_boot_hand_over(xtest *t) {
    {
        console_sandbox s;
        CAPTURE(boot, "xtboot", 0, CONSOLE_BOOT, nullptr);
        CAPTURE(aux, "xtaux", -1, CONSOLE_REPLAY, nullptr);
        CAPTURE(real, "xtreal", -1, CONSOLE_REPLAY, capture_device);
        register_console(&boot.con);
        printk(KERN_INFO "xt: before the real one\n");
        register_console(&aux.con);
        register_console(&real.con);
        static const char *const order[] = { "xtreal", "xtaux" };
        XT_EXPECT_EQ(t, list_order(order, 2), 2);
        XT_EXPECT(t, strstr(boot.text, "bootconsole [xtboot0] enabled\n") != nullptr);
        XT_EXPECT(t, strstr(boot.text, "console [xtaux0] enabled\n") != nullptr);
        // The console with replay had the old text written again to every
        // listed console; the real one, replacing a boot console, did not.
        XT_EXPECT(t, strstr(aux.text, "xt: before the real one\n") != nullptr);
        XT_EXPECT_EQ(t, count_substr(boot.text, "xt: before the real one\n"), 2);
        XT_EXPECT_EQ(t, real.con.flags, CONSOLE_ENABLED | CONSOLE_PREFERRED);
        XT_EXPECT_STREQ(t, real.text, "console [xtreal0] enabled, bootconsole disabled\n");

        CAPTURE(too_late, "xtlate", 0, CONSOLE_BOOT, nullptr);
        register_console(&too_late.con);
        XT_EXPECT_EQ(t, list_order(order, 2), 2);
        XT_EXPECT(t, strstr(real.text, "Too late to register bootconsole xtlate0\n") != nullptr);
    }
    {
        console_sandbox s;
        CAPTURE(b1, "xtb", 0, CONSOLE_BOOT, nullptr);
        CAPTURE(b2, "xtc", 0, CONSOLE_BOOT, nullptr);
        register_console(&b1.con);
        register_console(&b2.con);
        static char opt[] = "xtnone3";
        console_setup(opt);
        b1.clear(), b2.clear();
        XT_EXPECT_EQ(t, console_boot_retire(), 0);
        XT_EXPECT(t, console_drivers == nullptr);
        XT_EXPECT_STREQ(t, b1.text,
                        "console [xtnone3] not found: no such console registered\n"
                        "turn off boot console xtb0\n");
        XT_EXPECT(t, strstr(b2.text, "turn off boot console xtb0\nturn off boot console xtc0\n"));
    }
    {
        // Retirement names no slot that a console took, and leaves real consoles.
        console_sandbox s;
        static char opt[] = "xtreal0";
        console_setup(opt);
        CAPTURE(real, "xtreal", -1, 0, capture_device);
        register_console(&real.con);
        real.clear();
        console_boot_retire();
        XT_EXPECT(t, console_drivers == &real.con);
        XT_EXPECT_STREQ(t, real.text, "");
    }
}

// Lines reach every enabled console whose level allows them; the level
// prefix is not written and a line split over two messages keeps its level.
static void console_level_filter(xtest *t) {
    console_sandbox s;
    CAPTURE(a, "xta", -1, 0, capture_device);
    CAPTURE(b, "xtb", -1, 0, nullptr);
    register_console(&b.con); // enabled: no system console yet
    register_console(&a.con);
    a.clear(), b.clear();
    for (int level = 0; level <= 7; level++)
        printk("<%d>l%d\n", level, level);
    printk(KERN_DEBUG "split ");
    printk(KERN_CONT "debug\n");
    printk(KERN_INFO "split ");
    printk(KERN_CONT "info\n");
    printk("default\n");
    const char *want = "l0\nl1\nl2\nl3\nl4\nl5\nl6\nsplit info\ndefault\n";
    XT_EXPECT_STREQ(t, a.text, want);
    XT_EXPECT_STREQ(t, b.text, want);

    a.clear();
    console_level_current = 4;
    printk(KERN_WARNING "warn\n");
    printk(KERN_ERR "err\n");
    console_level_current = 7;
    ignore_loglevel = 1;
    printk(KERN_DEBUG "debug shown\n");
    XT_EXPECT_STREQ(t, a.text, "err\ndebug shown\n");

    // A stopped console gets nothing until it is started again.
    a.clear(), b.clear();
    console_stop(&b.con);
    printk(KERN_INFO "one\n");
    console_start(&b.con);
    printk(KERN_INFO "two\n");
    XT_EXPECT_STREQ(t, a.text, "one\ntwo\n");
    XT_EXPECT_STREQ(t, b.text, "two\n");
}

// printk never waits for the console mutex: the holder writes the text
// when releasing it. Suspended consoles get nothing until resumed.
static void console_trylock_and_suspend(xtest *t) {
    console_sandbox s;
    CAPTURE(a, "xta", -1, 0, capture_device);
    register_console(&a.con);
    a.clear();

    acquire_console_mutex();
    XT_EXPECT_EQ(t, console_mutex_is_held(), 1);
    XT_EXPECT_EQ(t, try_acquire_console_mutex(), -1);
    printk(KERN_INFO "while held\n");
    XT_EXPECT_STREQ(t, a.text, "");
    release_console_mutex();
    XT_EXPECT_STREQ(t, a.text, "while held\n");
    XT_EXPECT_EQ(t, console_mutex_is_held(), 0);
    XT_EXPECT(t, !mutex_is_locked(&console_mutex));

    a.clear();
    suspend_console();
    printk(KERN_INFO "asleep\n");
    XT_EXPECT_EQ(t, try_acquire_console_mutex(), -1);
    XT_EXPECT(t, !mutex_is_locked(&console_mutex));
    XT_EXPECT_STREQ(t, a.text, "Suspending console(s) (use no_console_suspend to debug)\n");
    resume_console();
    XT_EXPECT_STREQ(t, a.text,
                    "Suspending console(s) (use no_console_suspend to debug)\nasleep\n");
    XT_EXPECT_EQ(t, consoles_suspended, 0);

    // "no_console_suspend": suspend does nothing.
    a.clear();
    static char empty[] = "";
    XT_EXPECT_EQ(t, console_suspend_disable(empty), 1);
    XT_EXPECT_EQ(t, console_suspend_enabled, 0);
    suspend_console();
    printk(KERN_INFO "awake\n");
    resume_console();
    XT_EXPECT_STREQ(t, a.text, "awake\n");
}

// During an oops or a stack dump every line also goes to the emergency
// console, whatever its level, even with no console listed.
static void console_emergency(xtest *t) {
    console_sandbox s;
    CAPTURE(em, "xtem", 0, 0, nullptr);
    emergency_console = &em.con;
    printk(KERN_INFO "calm\n");
    oops_in_progress = 1;
    printk(KERN_DEBUG "oops line\n");
    oops_in_progress = 0;
    dump_stack_in_progress = 1;
    printk(KERN_DEBUG "dump line\n");
    dump_stack_in_progress = 0;
    printk(KERN_INFO "calm again\n");
    XT_EXPECT_STREQ(t, em.text, "oops line\ndump line\n");
}

static void console_cmdline_replacing(xtest *t) {
    console_sandbox s;
    static char o0[] = "ttyS0", o1[] = "ttyS1,9600", newopt[] = "115200";
    console_setup(o0);
    console_setup(o1);
    XT_EXPECT_EQ(t, console_cmdline_replace("ttyS", 1, "ttyCPM", 5, newopt), 1);
    XT_EXPECT_STREQ(t, console_cmdline[1].name, "ttyCPM");
    XT_EXPECT_EQ(t, console_cmdline[1].index, 5);
    XT_EXPECT(t, console_cmdline[1].options == newopt);
    XT_EXPECT_EQ(t, console_cmdline_replace("ttyS", 1, "x", 0, nullptr), -1);
    XT_EXPECT_EQ(t, console_cmdline_replace("ttyS", 0, "abcdefghij", 2, nullptr), 0);
    XT_EXPECT_STREQ(t, console_cmdline[0].name, "abcdefg");
    XT_EXPECT_EQ(t, console_selected_slot, 1);

    // The renamed console finds its slot.
    CAPTURE(cpm, "ttyCPM", -1, 0, capture_device);
    register_console(&cpm.con);
    XT_EXPECT_EQ(t, cpm.con.index, 5);
    XT_EXPECT_STREQ(t, cpm.options, "115200");
    XT_EXPECT(t, cpm.con.flags & CONSOLE_PREFERRED);
}

static void console_unregister_and_find(xtest *t) {
    console_sandbox s;
    CAPTURE(a, "xta", 0, 0, capture_device);
    CAPTURE(b, "xtb", 0, 0, no_device);
    CAPTURE(c, "xtc", 4, 0, capture_device);
    CAPTURE(d, "xtd", 0, 0, nullptr);
    int index = -1;
    XT_EXPECT(t, console_find_tty_driver(&index) == nullptr);
    // b heads the list; a and c are behind it and only c has a terminal.
    a.con.flags = c.con.flags = d.con.flags = CONSOLE_ENABLED;
    b.con.flags = CONSOLE_ENABLED | CONSOLE_PREFERRED;
    console_drivers = &b.con;
    b.con.next = &c.con;
    c.con.next = &d.con;
    XT_EXPECT(t, console_find_tty_driver(&index) == (tty_driver *)&fake_tty_drivers[0]);
    XT_EXPECT_EQ(t, index, 4);

    // The system console leaves: the next in line takes its place.
    XT_EXPECT_EQ(t, unregister_console(&b.con), 0);
    XT_EXPECT(t, console_drivers == &c.con);
    XT_EXPECT(t, c.con.flags & CONSOLE_PREFERRED);
    XT_EXPECT_EQ(t, unregister_console(&d.con), 0);
    XT_EXPECT(t, !c.con.next);
    XT_EXPECT_EQ(t, unregister_console(&a.con), 1);
    XT_EXPECT_EQ(t, unregister_console(&c.con), 0);
    XT_EXPECT(t, console_drivers == nullptr);

    // Unblank: every enabled console that has the operation.
    unblanked = &a;
    a.con.unblank = capture_unblank;
    a.con.flags = CONSOLE_ENABLED;
    a.con.next = nullptr;
    console_drivers = &a.con;
    console_unblank();
    a.con.flags = 0;
    console_unblank();
    XT_EXPECT_EQ(t, a.unblanks, 1);
    XT_EXPECT_EQ(t, console_mutex_is_held(), 0);
    a.con.unblank = nullptr;
}

XTEST_SUITE(console_full,
            XTEST_CASE(console_option_parsing),
            XTEST_CASE(console_option_refusals),
            XTEST_CASE(console_order_without_option),
            XTEST_CASE(console_order_with_option),
            XTEST_CASE(console_boot_hand_over),
            XTEST_CASE(console_level_filter),
            XTEST_CASE(console_trylock_and_suspend),
            XTEST_CASE(console_emergency),
            XTEST_CASE(console_cmdline_replacing),
            XTEST_CASE(console_unregister_and_find));
