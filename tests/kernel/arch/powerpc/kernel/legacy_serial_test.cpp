// The legacy serial-port table: the board's ports, fixture trees for the
// table's limits and its ISA placement, and the device tree's console choice.
#include <tests/kernel/framework/fdt_blob.h>
#include <tests/kernel/framework/log_text.h>

#include <arch/powerpc/kernel/udbg_internal.h>
#include <asm/prom.h>
#include <asm/udbg.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <arch/powerpc/kernel/legacy_serial_internal.h>

// Checks the legacy port table in three states: as start-up left it, rebuilt by
// find_legacy_serial_ports from trees composed in memory, and filled by direct calls to
// legacy_port_add. Cases that alter the table hold a legacy_table_guard, so the first and last
// cases can count on the start-up contents. Tree cases then swap in their fixture, run the scan
// and compare both the table and the log text written since a mark. The order is fixed: guard,
// swap, mark, scan.
static const u32 soc_port_flags = 0x31000040;

static void legacy_serial_board_ports(xtest *t) {
    XT_ASSERT(t, legacy_serial_count == 2);
    XT_EXPECT_EQ(t, legacy_serial_console, 0);
    static const struct {
        // Needs 64 bits: cut to 32, 0xfe0004500 would read 0xe0004500.
        u64 addr;
        const char *path;
    } ports[] = {
        { 0xfe0004500ull, "/soc@fe0000000/serial@4500" },
        { 0xfe0004600ull, "/soc@fe0000000/serial@4600" },
    };
    for (int i = 0; i < 2; i++) {
        const legacy_serial_port &p = legacy_serial_ports[i];
        const legacy_serial_info &info = legacy_serial_infos[i];
        XT_EXPECT_EQ(t, p.mapbase, ports[i].addr);
        XT_EXPECT_EQ(t, p.taddr, ports[i].addr);
        XT_EXPECT_EQ(t, p.iotype, UPIO_MEM);
        XT_EXPECT_EQ(t, p.flags, soc_port_flags);
        // The tree's clock of 0 gives the default.
        XT_EXPECT_EQ(t, p.uartclk, 1843200u);
        XT_EXPECT_EQ(t, info.speed, 115200u);
        // Asserted, because the next line dereferences np.
        XT_ASSERT(t, info.np != nullptr);
        XT_EXPECT_STREQ(t, info.np->full_name, ports[i].path);
    }
}

// The table as the start-up left it, put back when the guard ends; in
// between it starts empty.
struct legacy_table_guard {
    // Static, so all guards share one set of copies; a second guard alive at the same time would
    // overwrite the saved table with an emptied one.
    static legacy_serial_port ports[MAX_LEGACY_SERIAL_PORTS];
    static legacy_serial_info infos[MAX_LEGACY_SERIAL_PORTS];
    int count, console;
    // The initialisers take count and console before the body resets them. A console of -1 means
    // that none is chosen, as 0 is a valid index.
    legacy_table_guard() : count(legacy_serial_count), console(legacy_serial_console) {
        memcpy(ports, legacy_serial_ports, sizeof(ports));
        memcpy(infos, legacy_serial_infos, sizeof(infos));
        memset(legacy_serial_ports, 0, sizeof(ports));
        memset(legacy_serial_infos, 0, sizeof(infos));
        legacy_serial_count = 0;
        legacy_serial_console = -1;
    }
    // Locals end in reverse order, so a live_tree_swap declared after the guard ends before the
    // table is put back.
    ~legacy_table_guard() {
        memcpy(legacy_serial_ports, ports, sizeof(ports));
        memcpy(legacy_serial_infos, infos, sizeof(infos));
        legacy_serial_count = count;
        legacy_serial_console = console;
    }
};
inline legacy_serial_port legacy_table_guard::ports[MAX_LEGACY_SERIAL_PORTS];
inline legacy_serial_info legacy_table_guard::infos[MAX_LEGACY_SERIAL_PORTS];

// Leaves the node open so that the caller can add properties; each call needs a matching b.end().
// The reg has one address and one size cell, so the parent bus must declare 1/1.
static void serial_node(fdt_blob &b, u32 offset) {
    char name[24];
    snprintf(name, sizeof(name), "serial@%x", offset);
    b.begin(name);
    b.prop_str("device_type", "serial");
    b.prop_str("compatible", "ns16550");
    u32 reg[] = { offset, 0x100 };
    b.prop_cells("reg", reg, 2);
}

// Root cells 1/1; a SoC bus at 0xe0000000 and a bus of another kind.
static void fixture_root(fdt_blob &b) {
    b.start(17);
    b.begin("");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    b.begin("localbus"); // not a bus the table takes ports from
    b.prop_str("device_type", "localbus");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    // A decoy like the SoC ports in all but its bus. If it were taken, the ISA case would count
    // four ports instead of three.
    serial_node(b, 0x100);
    b.end();
    b.end();
    b.begin("soc");
    b.prop_str("compatible", "simple-bus");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    // Maps bus address 0 to 0xe0000000 for 1 MB, so a port at 0x4500 lands at 0xe0004500. The soc
    // node and the root stay open on return, and the caller closes both.
    u32 ranges[] = { 0, 0xe0000000, 0x100000 };
    b.prop_cells("ranges", ranges, 3);
}

// Ten candidates on the SoC bus: one kept by the firmware, nine ports for
// eight slots.
static boot_param_header *nine_ports_tree(fdt_blob &b) {
    fixture_root(b);
    serial_node(b, 0x4000);
    // Added to the register address: 0xe0004000 becomes 0xe0004003 in the table.
    b.prop_u32("reg-offset", 3);
    b.end();
    serial_node(b, 0x4100);
    b.prop_u32("reg-shift", 2);
    b.prop_u32("clock-frequency", 33333333);
    b.prop_u32("current-speed", 9600);
    b.end();
    serial_node(b, 0x4200);
    // Leaves this port out, so the expected addresses step from 0xe0004100 to 0xe0004300.
    b.prop_empty("used-by-rtas");
    b.end();
    // Seven ports, 0x4300 to 0x4900. With 0x4000 and 0x4100 that makes nine, so 0x4900 is the one
    // without a slot.
    for (u32 i = 3; i < 10; i++) {
        serial_node(b, 0x4000 + 0x100 * i);
        b.end();
    }
    b.end();
    b.end();
    return b.finish();
}

static void legacy_serial_nine_ports(xtest *t) {
    static fdt_blob b;
    static char log[2048];
    legacy_table_guard g;
    live_tree_swap swap(nine_ports_tree(b));
    // Taken just before the scan, so that the counts below see no earlier lines.
    u32 mark = log_mark();
    find_legacy_serial_ports();
    log_since(mark, log, sizeof(log));

    XT_EXPECT_EQ(t, legacy_serial_count, MAX_LEGACY_SERIAL_PORTS);
    XT_EXPECT_EQ(t, legacy_serial_console, -1); // the fixture names no standard output
    static const u64 addrs[] = { 0xe0004003, 0xe0004100, 0xe0004300, 0xe0004400,
                                 0xe0004500, 0xe0004600, 0xe0004700, 0xe0004800 };
    // Slots follow tree order, without a gap for the skipped port.
    for (int i = 0; i < MAX_LEGACY_SERIAL_PORTS; i++) {
        XT_EXPECT_EQ(t, legacy_serial_ports[i].mapbase, addrs[i]);
        XT_EXPECT_EQ(t, legacy_serial_ports[i].flags, soc_port_flags);
    }
    XT_EXPECT_EQ(t, legacy_serial_ports[1].regshift, 2);
    XT_EXPECT_EQ(t, legacy_serial_ports[1].uartclk, 33333333u);
    XT_EXPECT_EQ(t, legacy_serial_infos[1].speed, 9600u);
    // Slot 0 has no reg-shift; the 2 of its neighbour must not leak into it.
    XT_EXPECT_EQ(t, legacy_serial_ports[0].regshift, 0);
    XT_EXPECT_EQ(t, count_substr(log, "Found legacy serial port "), 8);
    XT_EXPECT(t, strstr(log, "Found legacy serial port 7 for /soc/serial@4800\n"));
    // Without a clock or speed property the clock falls back to 1843200 and the speed stays 0. The
    // reg-offset shows in both addresses.
    XT_EXPECT(t, strstr(log, "  mem=e0004003, taddr=e0004003, irq=0, clk=1843200, speed=0\n"));
    XT_EXPECT(t, !strstr(log, "serial@4900"));
}

// An ISA port asking for slot 0 moves the SoC port there to the end.
static boot_param_header *isa_tree(fdt_blob &b) {
    fixture_root(b);
    serial_node(b, 0x4500);
    b.end();
    serial_node(b, 0x4600);
    b.end();
    // Closes the soc node, making isa a child of the root.
    b.end();
    b.begin("isa");
    b.prop_str("device_type", "isa");
    b.prop_u32("#address-cells", 2);
    b.prop_u32("#size-cells", 1);
    b.begin("serial@i3f8");
    b.prop_str("device_type", "serial");
    // Two address cells and one size cell: the leading 1 selects I/O space, then port 0x3f8 with 8
    // bytes.
    u32 reg[] = { 1, 0x3f8, 8 };
    b.prop_cells("reg", reg, 3);
    // This label carries the slot request: "S1" is index 0.
    b.prop_str("ibm,aix-loc", "S1");
    b.end();
    b.end();
    b.end();
    return b.finish();
}

static void legacy_serial_isa_placement(xtest *t) {
    static fdt_blob b;
    static char log[2048];
    legacy_table_guard g;
    live_tree_swap swap(isa_tree(b));
    u32 mark = log_mark();
    find_legacy_serial_ports();
    log_since(mark, log, sizeof(log));

    XT_ASSERT(t, legacy_serial_count == 3);
    const legacy_serial_port &isa = legacy_serial_ports[0];
    XT_EXPECT_EQ(t, isa.iotype, UPIO_PORT);
    XT_EXPECT_EQ(t, isa.iobase, 0x3f8ul);
    // Of the four bits in soc_port_flags, an ISA port has just this one.
    XT_EXPECT_EQ(t, isa.flags, 0x10000000u);
    XT_EXPECT_STREQ(t, legacy_serial_infos[0].np->full_name, "/isa/serial@i3f8");
    // The SoC ports first fill slots 0 and 1. The ISA port then claims 0, whose occupant
    // 0xe0004500 goes to the free slot 2, while slot 1 stays put.
    XT_EXPECT_EQ(t, legacy_serial_ports[1].mapbase, 0xe0004600ull);
    XT_EXPECT_EQ(t, legacy_serial_ports[2].mapbase, 0xe0004500ull);
    XT_EXPECT(t, strstr(log, "Moved legacy port 0 -> 2\n"));
    XT_EXPECT(t, strstr(log, "  port=3f8, "));
}

// Direct additions: a full table replaces the slot asked for and refuses
// the rest.
static void legacy_port_add_full_table(xtest *t) {
    static char log[512];
    // Fetched before the guard zeroes the infos; afterwards this pointer would be null.
    of_node *np = legacy_serial_infos[0].np;
    XT_ASSERT(t, np != nullptr);
    legacy_table_guard g;
    // Each slot gets an address that tells its index, such as 0x4000 for slot 4, so a later
    // overwrite shows which slot it hit.
    for (int i = 0; i < MAX_LEGACY_SERIAL_PORTS; i++)
        legacy_port_add(np, -1, UPIO_MEM, 0x1000 * i, 0x1000 * i, 0, 0, 0);
    // A null message means that the step must log nothing at all.
    static const struct {
        int want, index;
        const char *message;
    } steps[] = {
        { 3, 3, "Replacing legacy port 3\n" },
        { -1, -1, nullptr },
        { 9, -1, nullptr }, // beyond the table: the next free one, and none is
    };
    for (auto &s : steps) {
        u32 mark = log_mark();
        int index = legacy_port_add(np, s.want, UPIO_MEM, 0xabc000, 0xabc000, 0, 0, 0);
        log_since(mark, log, sizeof(log));
        XT_EXPECT_EQ(t, index, s.index);
        XT_EXPECT(t, s.message ? strstr(log, s.message) != nullptr : log[0] == '\0');
    }
    // Replacing a slot leaves the count alone, and the neighbouring slot 4 keeps its address.
    XT_EXPECT_EQ(t, legacy_serial_count, MAX_LEGACY_SERIAL_PORTS);
    XT_EXPECT_EQ(t, legacy_serial_ports[3].mapbase, 0xabc000ull);
    XT_EXPECT_EQ(t, legacy_serial_ports[4].mapbase, 0x4000ull);
}

// "console=" on the command line wins over the device tree's choice.
static void legacy_serial_console_choice(xtest *t) {
    // Precondition: the test boot itself must pass "console=", or the -EBUSY below proves nothing.
    XT_ASSERT(t, strstr(boot_command_line, "console="));
    XT_EXPECT_EQ(t, legacy_serial_console_check(), -EBUSY);

    static char saved[COMMAND_LINE_SIZE];
    strlcpy(saved, boot_command_line, sizeof(saved));
    // Any text without "console=" serves here; it lets the check get as far as the table's own
    // choice.
    strlcpy(boot_command_line, "xtest=legacy_serial", COMMAND_LINE_SIZE);
    int chosen = legacy_serial_console_check();
    int saved_console = legacy_serial_console;
    legacy_serial_console = -1;
    int none = legacy_serial_console_check();
    legacy_serial_console = saved_console;
    // Both globals are restored before the results are compared, so a failed check leaves nothing
    // altered.
    strlcpy(boot_command_line, saved, COMMAND_LINE_SIZE);
    XT_EXPECT_EQ(t, chosen, 0);
    XT_EXPECT_EQ(t, none, -ENODEV);
}

XTEST_SUITE(legacy_serial,
    XTEST_CASE(legacy_serial_board_ports),
    XTEST_CASE(legacy_serial_nine_ports),
    XTEST_CASE(legacy_serial_isa_placement),
    XTEST_CASE(legacy_port_add_full_table),
    XTEST_CASE(legacy_serial_console_choice));
