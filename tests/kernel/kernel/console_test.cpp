// Tests of the "console=" slots and the hand-over from the boot console.
// The suite runs alone in its boot: it leaves its console as the system
// console, which passes everything on to the early debug port.
#include <arch/powerpc/kernel/udbg_internal.h>
#include <asm/udbg.h>
#include <kernel/printk_internal.h>
#include <xumel/console.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static char seen[1024];
static u32 seen_len;
static char seen_options[16];

static void serial_write(console *con, const char *text, unsigned int len) {
    for (unsigned i = 0; i < len && seen_len < sizeof(seen) - 1; i++)
        seen[seen_len++] = text[i];
    seen[seen_len] = '\0';
    udbg_write(text, len);
}

static int serial_setup(console *con, char *options) {
    strlcpy(seen_options, options ? options : "(none)", sizeof(seen_options));
    return 0;
}

static bool listed(const char *name) {
    for (console *c = console_drivers; c; c = c->next)
        if (!strcmp(c->name, name))
            return true;
    return false;
}

static void console_cmdline_slots(xtest *t) {
    static char speed[] = "9600";
    static char names[8][8];
    // The slots start empty ("console=" of the boot options is dropped).
    memset(console_cmdline, 0, sizeof(console_cmdline));
    console_selected_slot = console_preferred_slot = -1;
    XT_EXPECT_EQ(t, console_cmdline_add("xtser", 1, speed), 0);
    for (int i = 0; i < 7; i++) {
        snprintf(names[i], sizeof(names[i]), "xtf%d", i);
        XT_EXPECT_EQ(t, console_cmdline_add(names[i], 0, nullptr), 0);
    }
    XT_EXPECT_EQ(t, console_cmdline_add("xtmore", 0, nullptr), -E2BIG);
    // Asking again for a listed one selects its slot.
    XT_EXPECT_EQ(t, console_cmdline_add("xtser", 1, nullptr), 0);
}

// Runs after the slots are set: line 1 of "xtser" is the selected one.
static void console_real_replaces_boot(xtest *t) {
    static console serial = { .name = "xtser", .write = serial_write, .setup = serial_setup,
                              .flags = CONSOLE_REPLAY, .index = -1 };
    static console other = { .name = "xtother", .write = serial_write };
    static console late_boot = { .name = "xtboot", .write = serial_write, .flags = CONSOLE_BOOT };
    // The serial console retired the early console at boot; for the
    // hand-over the early console stands alone at the head again, as the
    // boot console it was.
    acquire_console_mutex();
    udbg_console.flags = CONSOLE_BOOT | CONSOLE_ENABLED;
    udbg_console.next = nullptr;
    console_drivers = &udbg_console;
    release_console_mutex();
    printk(KERN_INFO "console test: old text\n");
    register_console(&serial);
    XT_EXPECT_EQ(t, serial.index, 1);
    XT_EXPECT(t, serial.flags & CONSOLE_ENABLED);
    XT_EXPECT(t, serial.flags & CONSOLE_PREFERRED);
    XT_EXPECT(t, !(serial.flags & CONSOLE_REPLAY));
    XT_EXPECT_STREQ(t, seen_options, "9600");
    XT_EXPECT(t, console_drivers == &serial);
    XT_EXPECT(t, !listed("udbg"));
    XT_EXPECT(t, strstr(seen, "old text") == nullptr);
    XT_EXPECT(t, strstr(seen, "console [xtser1] enabled, bootconsole disabled\n") != nullptr);

    // Without a slot of its own a console stays off once slots exist.
    register_console(&other);
    XT_EXPECT(t, !(other.flags & CONSOLE_ENABLED));
    XT_EXPECT(t, !listed("xtother"));

    seen_len = 0;
    register_console(&late_boot);
    XT_EXPECT(t, !listed("xtboot"));
    XT_EXPECT_STREQ(t, seen, "Too late to register bootconsole xtboot0\n");
}

XTEST_SUITE(console_cmdline,
            XTEST_CASE(console_cmdline_slots),
            XTEST_CASE(console_real_replaces_boot));
