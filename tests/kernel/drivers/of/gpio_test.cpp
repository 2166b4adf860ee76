// GPIO numbers from the device tree: a memory-mapped chip made from its
// node, the entries of a "gpios" list with a hole, their translation with
// the chip's base, and the errors of a bad list, a line past the chip and
// a controller without a chip.
#include <asm/pgtable.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/of_gpio.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/fdt_blob.h>

static int saves;
static void count_save(of_mm_gpio_chip *mm) { saves++; }
static int stub_get(gpio_chip *chip, unsigned int offset) { return 0; }

static void of_gpio_lists(xtest *t) {
    static fdt_blob b;
    b.start(17);
    b.begin("");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    b.begin("gpio@80001000");
    b.prop_u32("phandle", 1);
    b.prop_u32("#gpio-cells", 2);
    u32 reg[] = { 0x80001000, 0x100 };
    b.prop_cells("reg", reg, 2);
    b.end();
    b.begin("nochip");
    b.prop_u32("phandle", 2);
    b.prop_u32("#gpio-cells", 2);
    b.end();
    b.begin("dev");
    // Line 3, a hole, line 5 with flags 1, line 8 (past the chip), then a
    // controller without a chip.
    u32 gpios[] = { 1, 3, 0, 0, 1, 5, 1, 1, 8, 0, 2, 1, 0 };
    b.prop_cells("gpios", gpios, ARRAY_SIZE(gpios));
    b.end();
    b.end();
    live_tree_swap swap(b.finish());

    of_node *ctrl = of_find_node_by_path("/gpio@80001000");
    of_node *dev = of_find_node_by_path("/dev");
    XT_ASSERT(t, ctrl && dev);
    static of_mm_gpio_chip mm;
    memset(&mm, 0, sizeof(mm));
    mm.gc.ngpio = 8;
    mm.gc.get = stub_get;
    mm.save_regs = count_save;
    saves = 0;
    XT_ASSERT(t, of_mm_gpiochip_add(ctrl, &mm) == 0);
    XT_EXPECT_STREQ(t, mm.gc.label, "/gpio@80001000");
    XT_EXPECT(t, mm.regs != nullptr && saves == 1 && mm.gc.base >= 0);
    XT_EXPECT_EQ(t, mm.gc.of_gpio_n_cells, 2);

    XT_EXPECT_EQ(t, of_gpio_count(dev), 5);
    static const struct {
        int index, result;
        u32 flags;
    } cases[] = { { 0, 3, 0 }, { 1, -EEXIST, 0 }, { 2, 5, 1 }, { 3, -EINVAL, 0 },
                  { 4, -ENODEV, 0 }, { 5, -ENOENT, 0 } };
    for (const auto &c : cases) {
        u32 flags = 0x77;
        int got = of_get_gpio_flags(dev, c.index, &flags);
        int want = c.result >= 0 ? mm.gc.base + c.result : c.result;
        if (got != want || (c.result >= 0 && flags != c.flags))
            xtest_fail(t, __FILE__, __LINE__, "entry %d: %d flags %u, want %d flags %u", c.index,
                       got, flags, want, c.flags);
    }
    XT_EXPECT_EQ(t, of_gpio_count(ctrl), 0);
    XT_EXPECT_EQ(t, gpiochip_remove(&mm.gc), 0);
    iounmap(mm.regs);
    of_node_put(ctrl);
    of_node_put(dev);
}

XTEST_SUITE(of_gpio, XTEST_CASE(of_gpio_lists));
