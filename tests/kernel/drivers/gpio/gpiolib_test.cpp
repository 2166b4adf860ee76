// The GPIO library on software chips: placement of chips in the number
// space and its failures, requests and frees, directions and values with
// the automatic request, interrupts of lines, removal while a line is
// requested, the device-tree node a chip takes, and the listing.
#include <drivers/gpio/gpiolib_internal.h>
#include <tests/kernel/drivers/base/dm_fixture.h>
#include <xumel/gpio.h>
#include <xumel/of.h>
#include <xumel/of_gpio.h>

// A chip whose lines are bits of a word; request and free are noted.
struct soft_chip {
    // Held by value, not by pointer: container_of in to_soft steps from the address of this member
    // back to the whole soft_chip, so a callback given just the gpio_chip can reach levels and
    // refuse.
    gpio_chip chip;
    // Bit n is the level of offset n, not of a global number. On a chip with base 16, GPIO 17 is
    // bit 1, which a test reads as levels & 2.
    unsigned long levels;
    int refuse; // offset whose request fails, or -1
};

static soft_chip *to_soft(gpio_chip *c) { return container_of(c, soft_chip, chip); }
static int soft_get(gpio_chip *c, unsigned int off) { return (to_soft(c)->levels >> off) & 1; }
// The offset must stay below the width of unsigned long for the shift to be defined; the largest
// chip here has 16 lines.
static void soft_set(gpio_chip *c, unsigned int off, int v) {
    if (v)
        to_soft(c)->levels |= 1ul << off;
    else
        to_soft(c)->levels &= ~(1ul << off);
}
// Leaves levels alone, so an input reads whatever bit was stored last, or low on a fresh chip.
static int soft_input(gpio_chip *c, unsigned int off) { return 0; }
// Stores the value in the same call, so a read straight after gpio_direction_output(17, 1) gives
// 1.
static int soft_output(gpio_chip *c, unsigned int off, int v) {
    soft_set(c, off, v);
    return 0;
}
// The event is noted before the refusal is decided, so a failing request also shows up in the log,
// as "req:5 " does below.
static int soft_request(gpio_chip *c, unsigned int off) {
    dm_event("req:%u ", off);
    return (int)off == to_soft(c)->refuse ? -EIO : 0;
}
static void soft_free(gpio_chip *c, unsigned int off) { dm_event("free:%u ", off); }
// Returns an int built from the offset: GPIO 17 on a chip with base 16 has offset 1 and gives 101.
// A global number passed by mistake would give 117.
static int soft_to_irq(gpio_chip *c, unsigned int off) { return 100 + off; }

// With full false, the get, direction_input, request, free and to_irq pointers stay null from the
// zeroed struct. The chip is returned by value, so the caller's variable is what gets registered
// and must be removed before it goes out of scope.
static soft_chip soft_make(const char *label, int base, u16 ngpio, bool full = true) {
    soft_chip s = {};
    s.chip.label = label;
    s.chip.base = base;
    s.chip.ngpio = ngpio;
    s.chip.set = soft_set;
    s.chip.direction_output = soft_output;
    if (full) {
        s.chip.get = soft_get;
        s.chip.direction_input = soft_input;
        s.chip.request = soft_request;
        s.chip.free = soft_free;
        s.chip.to_irq = soft_to_irq;
    }
    // Zero would mean that offset 0 is refused; -1 equals no offset used here.
    s.refuse = -1;
    return s;
}

static void gpio_chip_placement(xtest *t) {
    soft_chip a = soft_make("a", -1, 16), b = soft_make("b", -1, 8);
    XT_ASSERT(t, gpiochip_add(&a.chip) == 0 && gpiochip_add(&b.chip) == 0);
    // A base of -1 asks for a dynamic place, filled from the top of the 256 numbers downwards: 256
    // - 16 = 240, then 240 - 8 = 232.
    XT_EXPECT(t, a.chip.base == 240 && b.chip.base == 232);

    u32 mark = log_mark();
    // The last number is 255, so a chip of 8 lines at 250 would run two numbers past the end.
    soft_chip over = soft_make("soft", 250, 8);
    XT_EXPECT_EQ(t, gpiochip_add(&over.chip), -EINVAL);
    XT_EXPECT(t, log_contains(mark, "<3>gpiochip_add: gpios 250..257 (soft) not registered\n"));
    // 236..239 lies inside b's 232..239. The null label also checks the text printed in place of a
    // name.
    soft_chip clash = soft_make(nullptr, 236, 4);
    XT_EXPECT_EQ(t, gpiochip_add(&clash.chip), -EBUSY);
    XT_EXPECT(t, log_contains(mark, "gpios 236..239 (generic) not registered\n"));
    XT_EXPECT(t, !gpiochip_is_requested(&a.chip, 0) && a.chip.base == 240);

    XT_EXPECT_EQ(t, gpiochip_remove(&b.chip), 0);
    XT_EXPECT_EQ(t, gpiochip_remove(&a.chip), 0);

    // Reservations: beyond the space, over a chip, then a dynamic chip below
    // them. They stay for the rest of the boot, so this case comes last in
    // its use of the top lines.
    soft_chip fixed = soft_make("fixed", 248, 2);
    XT_ASSERT(t, gpiochip_add(&fixed.chip) == 0);
    XT_EXPECT_EQ(t, gpiochip_reserve_range(250, 7), -EINVAL);
    // The failure does not undo the part already done: 247 stays reserved although the call
    // returns an error, which decides the base expected further down.
    XT_EXPECT_EQ(t, gpiochip_reserve_range(247, 3), -EBUSY); // 247 reserved, 248 has a chip
    XT_EXPECT_EQ(t, gpiochip_remove(&fixed.chip), 0);
    XT_EXPECT_EQ(t, gpiochip_reserve_range(250, 6), 0);
    // Now 250..255 and 247 are reserved, leaving just 248 and 249 free above 247. Four lines do
    // not fit there, so the search goes on below 247 and ends at 243..246.
    soft_chip below = soft_make("below", -1, 4);
    XT_ASSERT(t, gpiochip_add(&below.chip) == 0);
    XT_EXPECT_EQ(t, below.chip.base, 243); // 247 is reserved too
    XT_EXPECT_EQ(t, gpiochip_remove(&below.chip), 0);
}

static void gpio_requests_and_values(xtest *t) {
    soft_chip c = soft_make("c", 16, 8);
    // Offset 5 is GPIO 21 with this base of 16.
    c.refuse = 5;
    XT_ASSERT(t, gpiochip_add(&c.chip) == 0);
    dm_events_reset();
    XT_EXPECT_EQ(t, gpio_request(17, "led"), 0);
    XT_EXPECT_EQ(t, gpio_request(17, "again"), -EBUSY);
    XT_EXPECT_STREQ(t, gpiochip_is_requested(&c.chip, 1), "led");
    XT_EXPECT_EQ(t, gpio_request(21, "bad"), -EIO); // the chip refuses offset 5
    // A refusal by the chip must release the library's own claim on the line again.
    XT_EXPECT(t, !gpiochip_is_requested(&c.chip, 5));
    XT_EXPECT_EQ(t, gpio_request(300, "x"), -EINVAL);
    XT_EXPECT_EQ(t, gpio_request(100, "x"), -EINVAL); // no chip there
    XT_EXPECT_EQ(t, gpio_request(18, nullptr), 0);
    XT_EXPECT_STREQ(t, gpiochip_is_requested(&c.chip, 2), "?");
    gpio_free(18);
    gpio_free(18); // not requested: left alone
    gpio_free(999);
    // The second request of 17 and the surplus frees left no event, so the library stopped them
    // before the chip's callbacks. The refused offset 5 has a request but no free.
    XT_EXPECT_STREQ(t, dm_events, "req:1 req:5 req:2 free:2 ");

    XT_EXPECT_EQ(t, gpio_direction_output(17, 1), 0);
    XT_EXPECT_EQ(t, gpio_get_value(17), 1);
    gpio_set_value(17, 0);
    XT_EXPECT(t, !(c.levels & 2) && gpio_get_value_cansleep(17) == 0);
    XT_EXPECT_EQ(t, gpio_to_irq(17), 101);
    XT_EXPECT_EQ(t, __gpio_cansleep(17), 0);

    // A line used without a request is requested on the spot.
    u32 mark = log_mark();
    dm_events_reset();
    // GPIO 20 is offset 4 and nobody has requested it. The direction call claims it through the
    // chip's request callback, and the claim lasts until it is freed like an ordinary one.
    XT_EXPECT_EQ(t, gpio_direction_input(20), 0);
    XT_EXPECT(t, log_contains(mark, "autorequest GPIO-20\n") && log_contains(mark, "Badness at"));
    XT_EXPECT_STREQ(t, gpiochip_is_requested(&c.chip, 4), "[auto]");
    XT_EXPECT_STREQ(t, dm_events, "req:4 ");
    XT_EXPECT_EQ(t, gpio_direction_input(24), -EINVAL); // beyond the chip

    // A chip without get or an interrupt mapping.
    soft_chip bare = soft_make("bare", 40, 4, false);
    XT_ASSERT(t, gpiochip_add(&bare.chip) == 0);
    XT_EXPECT_EQ(t, gpio_request(40, nullptr), 0);
    // Each missing callback has its own fallback: -EINVAL for the direction, a low level for the
    // value and -ENXIO for the interrupt. The request above succeeds without a callback.
    XT_EXPECT_EQ(t, gpio_direction_input(40), -EINVAL);
    XT_EXPECT_EQ(t, gpio_get_value(40), 0);
    XT_EXPECT_EQ(t, gpio_to_irq(40), -ENXIO);

    // Removal waits for every line to be free.
    XT_EXPECT_EQ(t, gpiochip_remove(&c.chip), -EBUSY);
    // The refused removal must leave the chip working, with its labels in place.
    XT_EXPECT_STREQ(t, gpiochip_is_requested(&c.chip, 1), "led");
    gpio_free(17);
    // The automatic request of GPIO 20 counts as well; without this free the next removal would
    // fail too.
    gpio_free(20);
    XT_EXPECT_EQ(t, gpiochip_remove(&c.chip), 0);
    XT_EXPECT_EQ(t, gpio_request(17, "gone"), -EINVAL);
    gpio_free(40);
    XT_EXPECT_EQ(t, gpiochip_remove(&bare.chip), 0);
}

// Nonzero means a match. The null test comes first because a chip may have no label and strcmp
// needs a real string.
static int match_label(gpio_chip *chip, void *data) {
    return chip->label && !strcmp(chip->label, (const char *)data);
}

static void gpio_chip_nodes(xtest *t) {
    of_node *np = of_find_node_by_path("/soc@fe0000000/gpio@ff000");
    XT_ASSERT(t, np);
    // Taken after the lookup, so this baseline already includes the test's own reference, which
    // of_node_put gives back at the end.
    int refs = np->refcount.counter;
    xt_device d;
    xt_device_init(&d, "xtgpio", nullptr);
    d.dev.of_node = np;
    soft_chip c = soft_make("nodes", 64, 8);
    c.chip.dev = &d.dev;
    XT_ASSERT(t, gpiochip_add(&c.chip) == 0);
    XT_EXPECT(t, c.chip.of_node == np && np->refcount.counter == refs + 1);
    // The test set neither field: adding a chip that has a node filled in the two-cell translator,
    // with the offset in the first cell and flags in the second.
    XT_EXPECT(t, c.chip.of_xlate == of_gpio_xlate_two_cell && c.chip.of_gpio_n_cells == 2);
    XT_EXPECT(t, gpiochip_find_match((void *)"nodes", match_label) == &c.chip);
    XT_EXPECT(t, !gpiochip_find_match((void *)"none", match_label));
    u32 spec[2], flags = 0;
    spec[0] = 3;
    spec[1] = 1;
    XT_EXPECT_EQ(t, of_gpio_xlate_two_cell(&c.chip, np, spec, &flags), 3);
    XT_EXPECT_EQ(t, flags, 1u);
    spec[0] = 8;
    XT_EXPECT_EQ(t, of_gpio_xlate_two_cell(&c.chip, np, spec, &flags), -EINVAL);
    XT_EXPECT_EQ(t, gpio_request(64, "held"), 0);
    XT_EXPECT_EQ(t, gpiochip_remove(&c.chip), -EBUSY);
    XT_EXPECT_EQ(t, np->refcount.counter, refs + 1); // the chip keeps its node
    gpio_free(64);
    XT_EXPECT_EQ(t, gpiochip_remove(&c.chip), 0);
    XT_EXPECT_EQ(t, np->refcount.counter, refs);
    of_node_put(np);
}

// Replaces the library's own lines for the chip; the heading "GPIOs 12-13:" is still printed
// before it.
static void label_dbg(seq_file *s, gpio_chip *chip) { seq_printf(s, "  own lines\n"); }

static void gpio_listing(xtest *t) {
    static bus_type xbus = {.name = "xtb"};
    XT_ASSERT(t, bus_register(&xbus) == 0);
    xt_device d;
    xt_device_init(&d, "xtgpio0", &xbus);
    XT_ASSERT(t, device_add(&d.dev) == 0);
    soft_chip a = soft_make("first", 0, 8), b = soft_make("second", 8, 4, false);
    soft_chip c = soft_make(nullptr, 12, 2);
    a.chip.dev = &d.dev;
    a.chip.can_sleep = 1;
    c.chip.dbg_show = label_dbg;
    XT_ASSERT(t, gpiochip_add(&a.chip) == 0 && gpiochip_add(&b.chip) == 0);
    XT_ASSERT(t, gpiochip_add(&c.chip) == 0);
    XT_ASSERT(t, gpio_request(1, "power") == 0 && gpio_direction_output(1, 1) == 0);
    // The listing cuts labels to 20 characters, so this one appears as "reset-line-with-a-lo".
    XT_ASSERT(t, gpio_request(3, "reset-line-with-a-long-name") == 0);
    XT_ASSERT(t, gpio_direction_input(3) == 0);
    // No direction is set for this line, and its chip has no get callback, hence "out ?" in the
    // listing.
    XT_ASSERT(t, gpio_request(11, "button") == 0);
    char buf[512];
    seq_file m = {};
    m.buf = buf;
    // One byte is held back so that the terminator written at m.count stays inside buf even when
    // the listing fills it.
    m.size = sizeof(buf) - 1;
    XT_EXPECT_EQ(t, gpiolib_show(&m, nullptr), 0);
    buf[m.count] = '\0';
    // A chip without direction_input starts its lines as outputs.
    XT_EXPECT_STREQ(t, buf,
                    "GPIOs 0-7, xtb/xtgpio0, first, can sleep:\n"
                    " gpio-1   (power               ) out hi\n"
                    " gpio-3   (reset-line-with-a-lo) in  lo\n"
                    "\nGPIOs 8-11, second:\n"
                    " gpio-11  (button              ) out ?  \n"
                    "\nGPIOs 12-13:\n"
                    "  own lines\n");
    // The lines must be freed first, or the removals would return -EBUSY and leave the library
    // pointing at chips on this stack.
    gpio_free(1);
    gpio_free(3);
    gpio_free(11);
    XT_EXPECT(t, gpiochip_remove(&a.chip) == 0 && gpiochip_remove(&b.chip) == 0);
    XT_EXPECT_EQ(t, gpiochip_remove(&c.chip), 0);
    // The device goes after the chip that points to it and before the bus it sits on.
    device_unregister(&d.dev);
    bus_unregister(&xbus);
}

XTEST_SUITE(gpiolib, XTEST_CASE(gpio_chip_placement), XTEST_CASE(gpio_requests_and_values),
            XTEST_CASE(gpio_chip_nodes), XTEST_CASE(gpio_listing));
