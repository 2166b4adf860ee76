// The early debug console: character hooks filled by the UART code, the
// text routines over them and the boot console record "udbg".
#include <asm/udbg.h>
#include <xumel/console.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/stdarg.h>
#include <xumel/string.h>

#include "udbg_internal.h"

extern "C" {
void (*udbg_putc)(char c);
void (*udbg_flush)(void);
int (*udbg_getc)(void);
int (*udbg_getc_poll)(void);
}

extern "C" void udbg_puts(const char *s) {
    if (!udbg_putc)
        return;
    while (*s)
        udbg_putc(*s++);
    if (udbg_flush)
        udbg_flush();
}

extern "C" int udbg_write(const char *s, int n) {
    if (!udbg_putc)
        return 0;
    int written = 0;
    while (written < n && s[written])
        udbg_putc(s[written++]);
    if (udbg_flush)
        udbg_flush();
    return written;
}

extern "C" int udbg_read(char *buf, int buflen) {
    if (!udbg_getc || buflen < 1)
        return 0;
    int i = 0;
    while (i < buflen) {
        int c = udbg_getc();
        if (c == -1)
            return i ? i : -1;
        if (c == 0x11 || c == 0x13) // flow control
            continue;
        if (c == 0)
            break;
        buf[i++] = (char)c;
    }
    return i;
}

extern "C" void udbg_printf(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    udbg_puts(buf);
}

extern "C" void udbg_progress(const char *s, unsigned short code) {
    udbg_puts(s);
    udbg_puts("\n");
}

static void udbg_console_write(console *con, const char *s, unsigned int n) {
    udbg_write(s, n);
}

// It replays the log: the banner and everything else printed before the
// UART was found appear once at the start of the serial line. The real
// console that retires it then does not replay.
console udbg_console = {
    .name = "udbg",
    .write = udbg_console_write,
    .flags = CONSOLE_BOOT | CONSOLE_REPLAY,
    .index = 0,
};

extern "C" void udbg_console_register_early(void) {
    static bool registered;
    if (registered || !udbg_putc)
        return;
    registered = true;
    if (strstr(boot_command_line, "udbg-immortal")) {
        printk(KERN_INFO "early console immortal !\n");
        udbg_console.flags &= ~CONSOLE_BOOT;
    }
    register_console(&udbg_console);
}
