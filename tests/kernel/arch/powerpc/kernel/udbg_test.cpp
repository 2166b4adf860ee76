// The early debug console: the text routines over fake character hooks, and
// the 16550 it runs on after the board's start-up.
#include <tests/kernel/framework/log_text.h>

#include <arch/powerpc/kernel/udbg_internal.h>
#include <asm/fsl_soc.h>
#include <asm/pgtable.h>
#include <asm/udbg.h>
#include <xumel/console.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// Characters the fake get hook hands out; -2 ends the script (then -1).
static const int *udbg_script;
static int udbg_fake_getc(void) {
    int c = *udbg_script;
    if (c == -2)
        return -1;
    udbg_script++;
    return c;
}

static void udbg_read_cases(xtest *t) {
    static const struct {
        const char *name;
        int script[8];
        int buflen;
        int result;
        const char *text;
    } cases[] = {
        { "first character -1", { -1 }, 8, -1, "" },
        { "ends at a 0 character", { 'a', 'b', 0, 'c', -2 }, 8, 2, "ab" },
        { "-1 after some", { 'a', -1, 'b', -2 }, 8, 1, "a" },
        { "flow control dropped", { 0x11, 'a', 0x13, 'b', 0, -2 }, 8, 2, "ab" },
        { "stops when full", { 'a', 'b', 'c', 'd', -2 }, 3, 3, "abc" },
        { "no room", { 'a', -2 }, 0, 0, "" },
    };
    int (*saved)(void) = udbg_getc;
    for (auto &c : cases) {
        char buf[9] = {};
        udbg_script = c.script;
        udbg_getc = udbg_fake_getc;
        int n = udbg_read(buf, c.buflen);
        udbg_getc = saved;
        if (n != c.result || strcmp(buf, c.text))
            xtest_fail(t, __FILE__, __LINE__, "%s: %d \"%s\", want %d \"%s\"", c.name, n, buf,
                       c.result, c.text);
    }
    udbg_getc = nullptr;
    char buf[4];
    XT_EXPECT_EQ(t, udbg_read(buf, sizeof(buf)), 0);
    udbg_getc = saved;
}

static char udbg_out[64];
static int udbg_out_len, udbg_flushes;
static void udbg_fake_putc(char c) {
    if (udbg_out_len < (int)sizeof(udbg_out) - 1)
        udbg_out[udbg_out_len++] = c;
}
static void udbg_fake_flush(void) { udbg_flushes++; }

// Swaps the console's hooks for the fakes; nothing may be printed meanwhile.
struct udbg_fake_output {
    void (*putc)(char);
    void (*flush)(void);
    udbg_fake_output() : putc(udbg_putc), flush(udbg_flush) {
        udbg_putc = udbg_fake_putc;
        udbg_flush = udbg_fake_flush;
        memset(udbg_out, 0, sizeof(udbg_out));
        udbg_out_len = udbg_flushes = 0;
    }
    ~udbg_fake_output() {
        udbg_putc = putc;
        udbg_flush = flush;
    }
};

static void udbg_write_cases(xtest *t) {
    static const struct {
        const char *text;
        int n;
        int written;
        const char *out;
    } cases[] = {
        { "hello", 3, 3, "hel" },
        { "hi\0xyz", 6, 2, "hi" },
        { "abc", 0, 0, "" },
    };
    for (auto &c : cases) {
        int written, flushes;
        {
            udbg_fake_output fake;
            written = udbg_write(c.text, c.n);
            flushes = udbg_flushes;
        }
        XT_EXPECT_EQ(t, written, c.written);
        XT_EXPECT_STREQ(t, udbg_out, c.out);
        XT_EXPECT_EQ(t, flushes, 1);
    }
    {
        udbg_fake_output fake;
        udbg_puts("ab");
        udbg_progress("id mach(): done", 0x200);
        udbg_printf("%d-%s", 5, "x");
    }
    XT_EXPECT_STREQ(t, udbg_out, "abid mach(): done\n5-x");
    XT_EXPECT_EQ(t, udbg_flushes, 4);

    void (*saved)(char) = udbg_putc;
    udbg_putc = nullptr;
    int written = udbg_write("abc", 3);
    udbg_putc = saved;
    XT_EXPECT_EQ(t, written, 0);
}

// The start-up found the standard-output UART and ran the console on it
// through the SoC window, then moved it to an I/O mapping of the block
// before the first program (the window lies in user space).
static void udbg_board_uart(xtest *t) {
    unsigned long at = (unsigned long)udbg_comport;
    XT_EXPECT(t, at >= VMALLOC_START && at < IOREMAP_TOP);
    XT_EXPECT_EQ(t, at & 0xfff, 0x500ul);
    XT_EXPECT(t, udbg_putc && udbg_flush && udbg_getc && udbg_getc_poll);
    // A boot console that replays the log, unless "udbg-immortal" keeps it
    // for good.
    bool immortal = strstr(boot_command_line, "udbg-immortal");
    XT_EXPECT_EQ(t, udbg_console.flags & (CONSOLE_BOOT | CONSOLE_REPLAY),
                 immortal ? CONSOLE_REPLAY : CONSOLE_BOOT | CONSOLE_REPLAY);
    XT_EXPECT_EQ(t, log_contains("early console immortal !\n"), immortal);
    // Nothing was typed: the poll finds no character.
    XT_EXPECT_EQ(t, udbg_getc_poll(), -1);
}

// The speed read back from the divisor the set-up wrote; the default clock
// divides evenly for these speeds.
static void udbg_uart_speed(xtest *t) {
    static const unsigned speeds[] = { 9600, 38400, 115200 };
    const unsigned clock = 1843200;
    volatile u8 *regs = udbg_comport;
    XT_ASSERT(t, regs != nullptr);
    for (unsigned s : speeds) {
        udbg_init_uart(regs, s, clock);
        unsigned got = udbg_probe_uart_speed(regs, clock);
        udbg_init_uart(regs, 115200, clock);
        XT_EXPECT_EQ(t, got, s);
    }
    // Speed 0 means 9600; a speed above the clock's reach gets the fastest.
    udbg_init_uart(regs, 0, clock);
    unsigned got0 = udbg_probe_uart_speed(regs, clock);
    udbg_init_uart(regs, 1000000, clock);
    unsigned got_fast = udbg_probe_uart_speed(regs, clock);
    udbg_init_uart(regs, 115200, clock);
    XT_EXPECT_EQ(t, got0, 9600u);
    XT_EXPECT_EQ(t, got_fast, 115200u);
}

XTEST_SUITE(udbg,
    XTEST_CASE(udbg_read_cases),
    XTEST_CASE(udbg_write_cases),
    XTEST_CASE(udbg_board_uart),
    XTEST_CASE(udbg_uart_speed));
