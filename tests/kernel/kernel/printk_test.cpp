// Tests of the log ring, printk, the syslog actions, the console feed and
// the rate limits. Destructive cases run on a private ring with the real
// consoles switched off; their checks come after the real ring is back, so
// that failure reports reach the console.
#include <asm/uaccess.h>
#include <kernel/panic_internal.h>
#include <kernel/printk_internal.h>
#include <xumel/console.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/kexec.h>
#include <xumel/panic.h>
#include <xumel/printk.h>
#include <xumel/ratelimit.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/xtest.h>

// Checks the kernel log from end to end: what printk stores in the ring, what the syslog actions
// hand out, and what reaches a console. A case that writes to the log calls log_sandbox::begin(),
// which points the global log state at sandbox_ring, then drives the code and keeps results in
// locals or static buffers. finish() copies the private text out and restores the globals, and the
// case compares only after that. Console cases register a console whose cap_write() collects
// output in cap_buf. These buffers are shared, so a case has to copy what it needs before the next
// step overwrites it.
static char sandbox_ring[65536];
static char sandbox_text[4096];

// Saves the global log state on begin() and restores it on finish(). The destructor calls finish()
// too, so a case that leaves early still gives the real ring back. All instances share
// sandbox_ring and sandbox_text, so only one may be active at a time.
struct log_sandbox {
    // The real ring and settings, put back by finish().
    char *buf;
    // Positions are free-running u32 counters, not offsets into the buffer. They are masked with
    // the ring size only when a byte is fetched, so differences such as end - reader stay correct
    // across the wrap at 2^32.
    u32 len, end, reader, cons, logged;
    int line_start, levels[4], ignore, time;
    u64 ticks;
    console *consoles[8];
    u16 flags[8];
    int nconsoles;
    console_cmdline_entry cmdline[MAX_CMDLINECONSOLES];
    int selected_slot, preferred_slot;
    bool active = false;
    // The private ring as finish() found it.
    u32 start, end_, reader_, cons_, logged_;

    // All three positions start at the same index, so the ring counts as empty whatever bytes an
    // earlier case left in it. A nonzero first lets a case begin close to the index wrap.
    void begin(u32 first = 0) {
        {
            // Buffer, length and positions have to change together under logbuf_lock. A printk
            // between two of these assignments would combine the new buffer with old indices.
            irq_spin_guard g(&logbuf_lock);
            buf = log_buf, len = log_buf_len, end = log_end, reader = log_reader_pos;
            cons = log_console_pos, logged = logged_chars, line_start = log_at_line_start;
            log_buf = sandbox_ring, log_buf_len = sizeof(sandbox_ring);
            log_end = log_reader_pos = log_console_pos = start = first;
            logged_chars = 0;
            // Makes the first message of the case begin a new line and so receive its own level
            // prefix, even if the real log stopped in the middle of one.
            log_at_line_start = 1;
        }
        memcpy(levels, console_printk, sizeof(levels));
        ignore = ignore_loglevel, time = printk_time, ticks = jiffies_64;
        // No "console=" slots: a console that registers is enabled.
        memcpy(cmdline, console_cmdline, sizeof(cmdline));
        memset(console_cmdline, 0, sizeof(cmdline));
        selected_slot = console_selected_slot, preferred_slot = console_preferred_slot;
        console_selected_slot = console_preferred_slot = -1;
        nconsoles = 0;
        // At most eight consoles are remembered and switched off. The whole flags word is kept, so
        // finish() brings back consoles that were already disabled as disabled.
        for (console *c = console_drivers; c && nconsoles < 8; c = c->next) {
            consoles[nconsoles] = c;
            flags[nconsoles++] = c->flags;
            c->flags &= ~CONSOLE_ENABLED;
        }
        active = true;
    }

    // Runs twice in the usual case, once by hand before the checks and once from the destructor.
    // The active flag turns the second call into a no-op, which keeps it from restoring old values
    // over later log output.
    void finish() {
        if (!active)
            return;
        active = false;
        // Taken before the closing newline below is printed, so end_ and text() show just what the
        // case itself wrote.
        log_state now = log_state_now();
        end_ = now.end, reader_ = now.reader_pos, cons_ = now.console_pos, logged_ = now.logged;
        // The unsigned difference gives the length even when the index has wrapped. With start
        // 0xffff0000 and 65547 bytes written, end_ is 0xb, the difference is still 65547, and n
        // becomes 4095, so the copy holds the last 4095 bytes.
        u32 n = min<u32>(end_ - start, sizeof(sandbox_text) - 1);
        for (u32 i = 0; i < n; i++)
            sandbox_text[i] = sandbox_ring[(end_ - n + i) & (sizeof(sandbox_ring) - 1)];
        sandbox_text[n] = '\0';
        // End an open line so the console layer holds no level over to the real ring.
        if (!now.at_line_start)
            printk(KERN_CONT "\n");
        {
            irq_spin_guard g(&logbuf_lock);
            log_buf = buf, log_buf_len = len, log_end = end, log_reader_pos = reader;
            log_console_pos = cons, logged_chars = logged, log_at_line_start = line_start;
        }
        memcpy(console_printk, levels, sizeof(levels));
        ignore_loglevel = ignore, printk_time = time;
        jiffies_64 = ticks;
        // Restores only the consoles that begin() found. A console registered by the case is not
        // removed here, so the case must unregister it before calling finish().
        for (int i = 0; i < nconsoles; i++)
            consoles[i]->flags = flags[i];
        memcpy(console_cmdline, cmdline, sizeof(cmdline));
        console_selected_slot = selected_slot, console_preferred_slot = preferred_slot;
    }

    // The newest text of the private ring (at most 4095 bytes).
    const char *text() const { return sandbox_text; }

    ~log_sandbox() { finish(); }
};

static char filler[1500];

// Fills the shared buffer with n copies of c and terminates it. n may be at most 1499 to leave
// room for the terminator, and the next call overwrites the string returned by this one.
static const char *fill(char c, unsigned n) {
    memset(filler, c, n);
    filler[n] = '\0';
    return filler;
}

// Writes 11 bytes more than the ring holds: "<4>a" is 4 bytes, the loop adds 65542 and "z" one,
// 65547 in all. Reader and console positions must be pushed forward to end - 65536, and the count
// of logged characters must stop at 65536.
static void printk_wraps_around_ring(xtest *t) {
    // Near the top of the index range, so that the indices wrap at 2^32 too.
    const u32 first = 0xffff0000u;
    log_sandbox s;
    s.begin(first);
    acquire_console_mutex(); // the consoles lag behind like the reader
    fill('a', 1000);
    printk("a");
    // KERN_CONT keeps extending the open line, so no further prefixes upset the byte count. Pieces
    // of 1000 stay below the length at which printk cuts a message; the 66th and last piece has
    // 542 bytes.
    for (u32 left = 65546 - 4; left; left -= min(left, 1000u))
        printk(KERN_CONT "%.*s", (int)min(left, 1000u), filler);
    printk(KERN_CONT "z");
    log_state now = log_state_now();
    u32 end = now.end, reader = now.reader_pos, cons = now.console_pos, logged = now.logged;
    int unread = syslog_do_action(9, nullptr, 0);
    // Sixteen bytes larger than the ring, so a result of 65536 shows the limit of the ring and not
    // that of the buffer.
    static char all[65536 + 16];
    int n = syslog_do_action(3, all, sizeof(all));
    // Here end is 0xb, so the oldest byte sits in slot 11. It has to be fetched before finish(),
    // whose closing newline would land in that very slot.
    char oldest = sandbox_ring[(end - 65536) & 0xffff];
    // Released while the private ring is still in place, so the pending text is consumed from
    // there. The later check of cons_ against end_ relies on this catch-up.
    release_console_mutex();
    s.finish();

    XT_EXPECT_EQ(t, end, first + 65547);
    XT_EXPECT_EQ(t, end - reader, 65536u);
    XT_EXPECT_EQ(t, end - cons, 65536u);
    XT_EXPECT_EQ(t, logged, 65536u);
    XT_EXPECT_EQ(t, unread, 65536);
    XT_EXPECT_EQ(t, n, 65536);
    XT_EXPECT_EQ(t, all[0], oldest);
    XT_EXPECT_EQ(t, all[65535], 'z');
    XT_EXPECT_EQ(t, s.cons_, s.end_);
}

// One row: what is printed and the exact ring content expected afterwards, prefixes included.
struct prefix_case {
    const char *open; // printed first, or null
    const char *msg;
    const char *ring;
};

// The rows cover three rules. A level applies to the further lines of the same message, even an
// empty one. "<c>" continues an open line but starts a default-level line when none is open, while
// "<d>" closes an open line first. Anything that is not a complete known prefix, such as "<8>" or
// "<3", stays as text behind the default "<4>".
static const prefix_case prefix_cases[] = {
    { nullptr, "<3>one\ntwo\n", "<3>one\n<3>two\n" },
    { nullptr, "plain\n", "<4>plain\n" },
    { nullptr, "<7>a\n\nb", "<7>a\n<7>\n<7>b" },
    { "<6>open", "<c> more\n", "<6>open more\n" },
    { "<6>open", " more\n", "<6>open more\n" },
    { "<6>open", "<5>next\n", "<6>open\n<5>next\n" },
    { "<6>open", "<d>next\n", "<6>open\n<4>next\n" },
    { "<6>done\n", "<c>fresh\n", "<6>done\n<4>fresh\n" },
    { nullptr, "<8>eight\n", "<4><8>eight\n" },
    { nullptr, "<x>ex\n", "<4><x>ex\n" },
    { nullptr, "<3", "<4><3" },
    { nullptr, "<", "<4><" },
    { nullptr, "", "" },
};

static void printk_levels_and_lines(xtest *t) {
    for (const prefix_case &c : prefix_cases) {
        log_sandbox s;
        s.begin();
        if (c.open)
            printk("%s", c.open);
        // Passing the message through "%s" shows that the level is looked for in the formatted
        // text and not in the format string.
        printk("%s", c.msg);
        s.finish();
        if (xtest_strcmp(s.text(), c.ring))
            xtest_fail(t, __FILE__, __LINE__, "\"%s\" then \"%s\": ring \"%s\", want \"%s\"",
                       c.open ? c.open : "", c.msg, s.text(), c.ring);
    }
}

// The return value counts the prefixes put into the ring: "a\nb\n" is 4 characters, plus 3 for
// each of the two lines, which makes 10. An empty message returns 0 and adds no prefix.
static void printk_default_level_and_count(xtest *t) {
    log_sandbox s;
    s.begin();
    message_level_default = 2;
    int two_lines = printk("a\nb\n");
    int none = printk("%s", "");
    s.finish();
    XT_EXPECT_STREQ(t, s.text(), "<2>a\n<2>b\n");
    XT_EXPECT_EQ(t, two_lines, 10);
    XT_EXPECT_EQ(t, none, 0);
}

// Of the 1400 characters 1023 survive, and with the 3-byte prefix that makes 1026. The newline
// finish() adds to close the line is not counted, because end_ is recorded earlier.
static void printk_cuts_long_messages(xtest *t) {
    log_sandbox s;
    s.begin();
    int n = printk("%s", fill('x', 1400));
    s.finish();
    XT_EXPECT_EQ(t, n, 1026);
    XT_EXPECT_EQ(t, s.end_ - s.start, 1026u);
    XT_EXPECT_EQ(t, strlen(s.text()), (size_t)1026);
    XT_EXPECT_EQ(t, strspn(s.text() + 3, "x"), (size_t)1023);
}

// A jiffy is one millisecond here, so 3500 prints as 3.500000. The first result is 3 bytes of
// level, 15 of stamp with its space, and "t\n", 20 in all. The continued "b" gets no second stamp,
// while "c" starts a new line in a message without a level of its own and so takes the default 4,
// not the 6 of the line before.
static void printk_time_stamps(xtest *t) {
    log_sandbox s;
    s.begin();
    printk_time = 1;
    jiffies_64 = 3500;
    int n = printk("t\n");
    printk("<6>a");
    printk(KERN_CONT "b\nc\n");
    jiffies_64 = 123456789;
    printk("late\n");
    s.finish();
    XT_EXPECT_EQ(t, n, 20);
    XT_EXPECT_STREQ(t, s.text(),
                    "<4>[    3.500000] t\n"
                    "<6>[    3.500000] ab\n"
                    "<4>[    3.500000] c\n"
                    "<4>[123456.789000] late\n");
}

// The nested call stores nothing and returns 0. The notice appears only with the next printk that
// gets through, placed ahead of its text, and that text then takes over the notice's level 2.
static void printk_recursion_notice(xtest *t) {
    log_sandbox s;
    s.begin();
    printk_owner_cpu = 0; // as if called from inside vprintk
    int dropped = printk("dropped\n");
    printk_owner_cpu = -1;
    printk("after\n");
    s.finish();
    XT_EXPECT_EQ(t, dropped, 0);
    XT_EXPECT_STREQ(t, s.text(), "<2>BUG: recent printk recursion!\n<2>after\n");
}

// During an oops a nested printk may break the locks and carry on, but not again within 30000
// jiffies. The first call must therefore succeed, reset the owner, free the console mutex and feed
// the consoles. The second, exactly 30000 jiffies later, still counts as too soon and is dropped,
// so the third carries the notice.
static void printk_recursion_during_oops(xtest *t) {
    log_sandbox s;
    s.begin();
    oops_in_progress = 1;
    jiffies_64 = 1000000;
    acquire_console_mutex(); // as if the interrupted call held it
    printk_owner_cpu = 0;
    int first = printk("first\n"); // frees the locks and goes on
    int owner = printk_owner_cpu;
    log_state now = log_state_now();
    bool written = now.console_pos == now.end;
    bool mutex_free = !mutex_is_locked(&console_mutex);
    jiffies_64 = 1000000 + 30000;
    printk_owner_cpu = 0;
    int second = printk("second\n"); // the locks were freed too recently
    printk_owner_cpu = -1;
    oops_in_progress = 0;
    printk("third\n");
    s.finish();
    XT_EXPECT_EQ(t, first, 9);
    XT_EXPECT_EQ(t, owner, -1);
    XT_EXPECT(t, written);
    XT_EXPECT(t, mutex_free);
    XT_EXPECT_EQ(t, second, 0);
    XT_EXPECT_STREQ(t, s.text(), "<4>first\n<2>BUG: recent printk recursion!\n<2>third\n");
}

static void syslog_argument_errors(xtest *t) {
    static char kbuf[16];
    // The expected results also fix the order of the checks. A null buffer or negative length
    // gives -EINVAL, and a zero length returns 0 even for an address that would otherwise fail
    // with -EFAULT. Action 8 accepts no length outside 1 to 8. The straddling row starts 7 bytes
    // below the limit and asks for 16.
    struct {
        int type;
        char *buf;
        int len;
        int want;
    } cases[] = {
        { 2, nullptr, 4, -EINVAL }, { 3, nullptr, 4, -EINVAL }, { 4, nullptr, 4, -EINVAL },
        { 2, kbuf, -1, -EINVAL },   { 3, kbuf, -1, -EINVAL },   { 4, kbuf, -1, -EINVAL },
        { 2, kbuf, 0, 0 },          { 3, kbuf, 0, 0 },          { 4, kbuf, 0, 0 },
        // Above the user limit, and straddling it.
        { 2, kbuf, 4, -EFAULT },    { 3, kbuf, 4, -EFAULT },    { 4, kbuf, 4, -EFAULT },
        { 3, (char *)(USER_ADDR_LIMIT - 7), 16, -EFAULT },
        { 8, nullptr, 0, -EINVAL }, { 8, nullptr, 9, -EINVAL }, { 8, nullptr, -1, -EINVAL },
        { 11, nullptr, 0, -EINVAL }, { -1, nullptr, 0, -EINVAL },
        { 0, nullptr, 0, 0 },       { 1, nullptr, 0, 0 },
    };
    log_sandbox s;
    s.begin();
    printk("some text\n");
    int got[ARRAY_SIZE(cases)];
    unsigned long limit = current->thread.addr_limit;
    // With the limit lowered, the kernel address of kbuf is out of range for user copies, which
    // produces the -EFAULT rows. It is put back straight after the loop, as later calls use kernel
    // buffers.
    current->thread.addr_limit = USER_ADDR_LIMIT;
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++)
        got[i] = syslog_do_action(cases[i].type, cases[i].buf, cases[i].len);
    current->thread.addr_limit = limit;
    log_state now = log_state_now();
    u32 unread = now.end - now.reader_pos;
    s.finish();
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++)
        if (got[i] != cases[i].want)
            xtest_fail(t, __FILE__, __LINE__, "action %d len %d: %d, want %d", cases[i].type,
                       cases[i].len, got[i], cases[i].want);
    // "<4>some text\n" is 13 bytes, so none of the calls above may have consumed any of it.
    XT_EXPECT_EQ(t, unread, 13u);
}

// The ring holds "<4>hello\n", 9 bytes. Action 2 takes 5 and leaves 4 for the next read, which
// returns a short count rather than filling its 16 bytes.
static void syslog_read_consumes(xtest *t) {
    static char a[8], b[16];
    log_sandbox s;
    s.begin();
    printk("hello\n");
    int n1 = syslog_do_action(2, a, 5);
    int left1 = syslog_do_action(9, nullptr, 0);
    int n2 = syslog_do_action(2, b, sizeof(b));
    int left2 = syslog_do_action(9, nullptr, 0);
    // Uses the second half of b, since the first 4 bytes are still needed for the comparison
    // below.
    int logged = syslog_do_action(3, b + 8, 8);
    s.finish();
    XT_EXPECT_EQ(t, n1, 5);
    XT_EXPECT(t, !memcmp(a, "<4>he", 5));
    XT_EXPECT_EQ(t, left1, 4);
    XT_EXPECT_EQ(t, n2, 4);
    XT_EXPECT(t, !memcmp(b, "llo\n", 4));
    XT_EXPECT_EQ(t, left2, 0);
    XT_EXPECT_EQ(t, logged, 8); // reading does not shrink what read-all returns
}

// Action 3 returns the newest bytes that fit, so 8 of 18 begin inside a prefix: "4>world\n". It
// leaves the unread count alone. Action 4 returns the text and then hides it from later read-all
// calls; action 5 hides it without returning anything.
static void syslog_read_all_and_clear(xtest *t) {
    static char part[8], whole[64], again[64];
    log_sandbox s;
    s.begin();
    printk("hello\nworld\n");
    int n_part = syslog_do_action(3, part, sizeof(part));
    int n_whole = syslog_do_action(3, whole, sizeof(whole));
    int unread = syslog_do_action(9, nullptr, 0);
    int n_clear = syslog_do_action(4, again, sizeof(again));
    int n_after_clear = syslog_do_action(3, again, sizeof(again));
    printk("more\n");
    int n_new = syslog_do_action(3, again, sizeof(again));
    int cleared = syslog_do_action(5, nullptr, 0);
    int n_after_5 = syslog_do_action(3, whole + 32, 32);
    int size = syslog_do_action(10, nullptr, 0);
    s.finish();
    XT_EXPECT_EQ(t, n_part, 8);
    XT_EXPECT(t, !memcmp(part, "4>world\n", 8));
    XT_EXPECT_EQ(t, n_whole, 18);
    XT_EXPECT(t, !memcmp(whole, "<4>hello\n<4>world\n", 18));
    XT_EXPECT_EQ(t, unread, 18);
    XT_EXPECT_EQ(t, n_clear, 18);
    XT_EXPECT_EQ(t, n_after_clear, 0);
    XT_EXPECT_EQ(t, n_new, 8);
    XT_EXPECT(t, !memcmp(again, "<4>more\n", 8));
    XT_EXPECT_EQ(t, cleared, 0);
    XT_EXPECT_EQ(t, n_after_5, 0);
    XT_EXPECT_EQ(t, size, 65536);
}

// Action 6 saves the level and drops to the minimum, action 7 restores the save, and action 8 sets
// a level no lower than the minimum and discards the save. So after 8 is saved and 5 is set, the
// following action 7 leaves 5 in place.
static void syslog_console_levels(xtest *t) {
    log_sandbox s;
    s.begin();
    console_level_current = 6;
    console_level_minimum = 2;
    int r[12], lv[12], k = 0;
    // The comma operator finishes the call before the level is read, and k moves on only after
    // both arrays have used it.
    r[k] = syslog_do_action(6, nullptr, 0), lv[k++] = console_level_current; // off: minimum
    r[k] = syslog_do_action(6, nullptr, 0), lv[k++] = console_level_current; // keeps the first save
    r[k] = syslog_do_action(7, nullptr, 0), lv[k++] = console_level_current; // back to 6
    r[k] = syslog_do_action(7, nullptr, 0), lv[k++] = console_level_current; // nothing saved
    r[k] = syslog_do_action(8, nullptr, 1), lv[k++] = console_level_current; // raised to minimum
    r[k] = syslog_do_action(8, nullptr, 8), lv[k++] = console_level_current;
    r[k] = syslog_do_action(6, nullptr, 0), lv[k++] = console_level_current;
    r[k] = syslog_do_action(8, nullptr, 5), lv[k++] = console_level_current; // drops the save
    r[k] = syslog_do_action(7, nullptr, 0), lv[k++] = console_level_current;
    console_level_minimum = 1;
    r[k] = syslog_do_action(8, nullptr, 1), lv[k++] = console_level_current;
    s.finish();
    static const int want[] = { 2, 2, 6, 6, 2, 8, 2, 5, 5, 1 };
    for (int i = 0; i < k; i++) {
        XT_EXPECT_EQ(t, r[i], 0);
        if (lv[i] != want[i])
            xtest_fail(t, __FILE__, __LINE__, "step %d: level %d, want %d", i, lv[i], want[i]);
    }
}

static char cap_buf[512];
static u32 cap_len;

// Appends, because a line may arrive in several calls. Text beyond 511 bytes is dropped, and the
// buffer stays terminated after each call.
static void cap_write(console *con, const char *text, unsigned int len) {
    for (unsigned i = 0; i < len && cap_len < sizeof(cap_buf) - 1; i++)
        cap_buf[cap_len++] = text[i];
    cap_buf[cap_len] = '\0';
}

static void cap_reset() {
    cap_len = 0;
    cap_buf[0] = '\0';
}

static int fail_setup(console *con, char *options) { return -ENODEV; }

// A line is shown when its level is below console_level_current. At 5, levels 3 and 4 pass and 6
// does not; at 7, level 7 is still hidden until ignore_loglevel is set. A continuation follows the
// level of the line it extends, so " still quiet" stays hidden with its beginning.
static void console_feed_filters_levels(xtest *t) {
    static console cap = { .name = "xtcap", .write = cap_write, .index = -1 };
    static char got[4][128];
    log_sandbox s;
    s.begin();
    register_console(&cap);
    memcpy(got[0], cap_buf, sizeof(got[0]));
    cap_reset();
    console_level_current = 5;
    printk("<3>err\n");
    printk("<6>info\n");
    printk("<4>a\nb\n");
    printk("<3>part");
    printk(KERN_CONT " rest\n");
    printk("<6>quiet");
    printk(KERN_CONT " still quiet\n");
    memcpy(got[1], cap_buf, sizeof(got[1]));
    cap_reset();
    console_level_current = 7;
    printk("<7>debug\n");
    ignore_loglevel = 1;
    printk("<7>debug shown\n");
    memcpy(got[2], cap_buf, sizeof(got[2]));
    cap_reset();
    ignore_loglevel = 0;
    // Held by somebody else: the text waits for the release.
    acquire_console_mutex();
    int busy = try_acquire_console_mutex();
    printk("<1>waiting\n");
    u32 before_release = cap_len;
    release_console_mutex();
    memcpy(got[3], cap_buf, sizeof(got[3]));
    // The first call removes the console and returns 0, the second finds it no longer listed and
    // returns 1.
    int first = unregister_console(&cap);
    int second = unregister_console(&cap);
    s.finish();
    XT_EXPECT_STREQ(t, got[0], "console [xtcap0] enabled\n");
    XT_EXPECT_EQ(t, cap.index, 0);
    XT_EXPECT(t, cap.flags & CONSOLE_ENABLED);
    XT_EXPECT_STREQ(t, got[1], "err\na\nb\npart rest\n");
    XT_EXPECT_STREQ(t, got[2], "debug shown\n");
    XT_EXPECT_EQ(t, busy, -1);
    XT_EXPECT_EQ(t, before_release, 0u);
    XT_EXPECT_STREQ(t, got[3], "waiting\n");
    XT_EXPECT_EQ(t, first, 0);
    XT_EXPECT_EQ(t, second, 1);
}

// A console with CONSOLE_REPLAY first receives what no reader has consumed, then its own
// registration message. One without the flag gets only the message. A console whose setup fails is
// neither enabled, announced nor listed.
static void console_register_replay(xtest *t) {
    static console plain = { .name = "xtplain", .write = cap_write, .index = 3 };
    static console replay = { .name = "xtreplay", .write = cap_write, .flags = CONSOLE_REPLAY };
    static console broken = { .name = "xtbroken", .write = cap_write, .setup = fail_setup };
    static char got[3][128];
    log_sandbox s;
    s.begin();
    static char skip[16];
    printk("<6>read\n");
    int n = syslog_do_action(2, skip, sizeof(skip)); // consumed by a reader: not replayed
    printk("<6>old\n");
    cap_reset();
    register_console(&replay);
    memcpy(got[1], cap_buf, sizeof(got[1]));
    unregister_console(&replay);
    cap_reset();
    register_console(&plain);
    memcpy(got[0], cap_buf, sizeof(got[0]));
    unregister_console(&plain);
    cap_reset();
    register_console(&broken);
    memcpy(got[2], cap_buf, sizeof(got[2]));
    int broken_listed = unregister_console(&broken) == 0;
    s.finish();
    XT_EXPECT_EQ(t, n, 8);
    XT_EXPECT_STREQ(t, got[0], "console [xtplain3] enabled\n");
    XT_EXPECT_STREQ(t, got[1], "old\nconsole [xtreplay0] enabled\n");
    XT_EXPECT_STREQ(t, got[2], "");
    XT_EXPECT(t, !(broken.flags & CONSOLE_ENABLED));
    XT_EXPECT(t, !broken_listed);
}

static int unblanked;
static void count_unblank(void) { unblanked++; }

// The counter keeps running, so each step is judged by its increase. Outside an oops and during
// one with a free mutex the callback runs once; with the mutex held, or with the console disabled,
// it does not run. The mutex must be free again at the end.
static void console_unblank_calls(xtest *t) {
    static console blank = { .name = "xtblank", .write = cap_write, .unblank = count_unblank };
    log_sandbox s;
    s.begin();
    register_console(&blank);
    unblanked = 0;
    console_unblank();
    int plain = unblanked;
    // During an oops a held mutex is not waited for.
    oops_in_progress = 1;
    acquire_console_mutex();
    console_unblank();
    int while_held = unblanked - plain;
    release_console_mutex();
    console_unblank();
    int oops_free = unblanked - plain;
    oops_in_progress = 0;
    blank.flags &= ~CONSOLE_ENABLED;
    console_unblank();
    int disabled = unblanked - plain - oops_free;
    bool mutex_free = !mutex_is_locked(&console_mutex);
    unregister_console(&blank);
    s.finish();
    XT_EXPECT_EQ(t, plain, 1);
    XT_EXPECT_EQ(t, while_held, 0);
    XT_EXPECT_EQ(t, oops_free, 1);
    XT_EXPECT_EQ(t, disabled, 0);
    XT_EXPECT(t, mutex_free);
}

// The window opens at 200000: ten of eleven calls pass and one is missed. The call at 205000 is
// still inside and makes it two missed. At 205001 a new window opens, reports the 2 and clears the
// count. A burst of 0 refuses both calls, and an interval of 0 allows both.
static void ratelimit_burst_and_interval(xtest *t) {
    static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
    static DEFINE_RATELIMIT_STATE(none, 5000, 0);
    static DEFINE_RATELIMIT_STATE(unlimited, 0, 0);
    log_sandbox s;
    s.begin();
    jiffies_64 = 200000;
    int allowed = 0;
    for (int i = 0; i < 11; i++)
        allowed += __ratelimit(&rs);
    jiffies_64 = 205000; // still inside the interval
    int at_edge = __ratelimit(&rs);
    // Read before the window ends, to show that refusals by themselves write nothing to the log.
    u32 quiet_end = log_end_unlocked();
    jiffies_64 = 205001;
    int after = __ratelimit(&rs);
    int missed_after = rs.missed;
    int none_allowed = __ratelimit(&none) + __ratelimit(&none);
    int unlimited_allowed = __ratelimit(&unlimited) + __ratelimit(&unlimited);
    // A contended lock refuses without counting. On one processor the
    // failed try is also reported as lock misuse: keep it out of the ring.
    int debugging = lock_debug_enabled, silent = lock_debug_silent;
    lock_debug_silent = 1;
    spin_lock(&rs.lock);
    int contended = __ratelimit(&rs);
    int missed_contended = rs.missed;
    spin_unlock(&rs.lock);
    lock_debug_enabled = debugging, lock_debug_silent = silent;
    s.finish();
    XT_EXPECT_EQ(t, allowed, 10);
    XT_EXPECT_EQ(t, at_edge, 0);
    XT_EXPECT_EQ(t, quiet_end, s.start);
    XT_EXPECT_EQ(t, after, 1);
    XT_EXPECT_EQ(t, missed_after, 0);
    XT_EXPECT_STREQ(t, s.text(), "<7>__ratelimit: 2 callbacks suppressed\n");
    XT_EXPECT_EQ(t, none_allowed, 0);
    XT_EXPECT_EQ(t, unlimited_allowed, 2);
    XT_EXPECT_EQ(t, contended, 0);
    XT_EXPECT_EQ(t, missed_contended, 0);
}

// A call is refused while now lies between stored and stored + msecs, both ends included. In the
// last row the window runs from 0xfffffff0 to 0x30 across the 32-bit wrap, so 0x10 falls inside
// it. An allowed call stores the current time; a refused one leaves the stored value unchanged.
static void timed_ratelimit_windows(xtest *t) {
    struct {
        unsigned long stored, now;
        unsigned int msecs;
        bool want;
    } cases[] = {
        { 0, 5000, 100, true },      // never printed
        { 5000, 5000, 100, false },  // window start
        { 5000, 5100, 100, false },  // window end
        { 5000, 5101, 100, true },   // past it
        { 5000, 4999, 100, true },   // before it
        { 0xfffffff0ul, 0x10ul, 0x40, false }, // across the jiffies wrap
    };
    u64 saved = jiffies_64;
    bool got[ARRAY_SIZE(cases)];
    unsigned long after[ARRAY_SIZE(cases)];
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        jiffies_64 = cases[i].now;
        unsigned long stored = cases[i].stored;
        got[i] = printk_timed_ratelimit(&stored, cases[i].msecs);
        after[i] = stored;
    }
    jiffies_64 = saved;
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        unsigned long want_stored = cases[i].want ? cases[i].now : cases[i].stored;
        if (got[i] != cases[i].want || after[i] != want_stored)
            xtest_fail(t, __FILE__, __LINE__, "case %u: %d stored %lx, want %d stored %lx", i,
                       got[i], after[i], cases[i].want, want_stored);
    }
}

// Only the beginning of the report is compared, because the trace that follows depends on the call
// path.
static void warn_on_report(xtest *t) {
    log_sandbox s;
    s.begin();
    __WARN_ON("some_function", "kernel/some_file.cpp", 42);
    s.finish();
    char want[128];
    snprintf(want, sizeof(want),
             "<4>%s/%d[CPU#0]: BUG in some_function at kernel/some_file.cpp:42\n<4>Call Trace:\n",
             current->cmd_name, current->pid);
    XT_EXPECT(t, !strncmp(s.text(), want, strlen(want)));
}

// The lines are appended behind whatever is already recorded, so only the part from the saved size
// on is compared. Putting the size back drops them again, and the next append starts at the same
// place.
static void vmcoreinfo_lines(xtest *t) {
    size_t saved = vmcoreinfo_size;
    log_vmcoreinfo_append();
    static char want[160];
    scnprintf(want, sizeof(want), "SYMBOL(log_buf)=%lx\nSYMBOL(log_end)=%lx\n"
              "SYMBOL(log_buf_len)=%lx\nSYMBOL(logged_chars)=%lx\n",
              (unsigned long)&log_buf, (unsigned long)&log_end, (unsigned long)&log_buf_len,
              (unsigned long)&logged_chars);
    size_t n = vmcoreinfo_size - saved;
    XT_EXPECT_EQ(t, n, strlen(want));
    XT_EXPECT(t, !memcmp(vmcoreinfo_data + saved, want, min(n, strlen(want))));
    vmcoreinfo_size = saved;
}

// Runs on the real ring, which must still have its 65536 bytes. Requests that are smaller, equal
// ("64K"), zero or null must leave both length and buffer as they are.
static void log_buf_len_small_values(xtest *t) {
    char *buf = log_buf;
    static char four_k[] = "4096", same[] = "64K", zero[] = "0";
    log_buf_len_setup(four_k);
    log_buf_len_setup(same);
    log_buf_len_setup(zero);
    log_buf_len_setup(nullptr);
    XT_EXPECT_EQ(t, log_buf_len, 65536u);
    XT_EXPECT(t, log_buf == buf);
}

XTEST_SUITE_BOOT(printk,
            XTEST_CASE(printk_wraps_around_ring),
            XTEST_CASE(printk_levels_and_lines),
            XTEST_CASE(printk_default_level_and_count),
            XTEST_CASE(printk_cuts_long_messages),
            XTEST_CASE(printk_time_stamps),
            XTEST_CASE(printk_recursion_notice),
            XTEST_CASE(printk_recursion_during_oops),
            XTEST_CASE(syslog_argument_errors),
            XTEST_CASE(syslog_read_consumes),
            XTEST_CASE(syslog_read_all_and_clear),
            XTEST_CASE(syslog_console_levels),
            XTEST_CASE(console_feed_filters_levels),
            XTEST_CASE(console_register_replay),
            XTEST_CASE(console_unblank_calls),
            XTEST_CASE(ratelimit_burst_and_interval),
            XTEST_CASE(timed_ratelimit_windows),
            XTEST_CASE(warn_on_report),
            XTEST_CASE(vmcoreinfo_lines),
            XTEST_CASE(log_buf_len_small_values));
