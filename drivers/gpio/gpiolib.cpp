// The GPIO library: a table of the 256 global line numbers, chips that own
// ranges of it (fixed or placed from the top), requests with labels,
// directions and values routed to the owning chip, interrupts of lines, and
// the listing of chips and requested lines.
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/debugfs.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/of_gpio.h>
#include <xumel/spinlock.h>

#include "gpiolib_internal.h"

// Maps global line numbers to the chips that drive them and records which lines are in use.
// gpiochip_add writes the chip into each line of its range, and later calls find it there and pass
// it the number minus chip->base. gpio_table_lock guards chip ownership and the taking and giving
// back of lines. It is released around a chip's request and free functions, and FLAG_REQUESTED
// holds the line meanwhile. The direction calls check a line and request it if nobody has, while
// the value and interrupt calls go straight to the chip without the lock.
enum {
    FLAG_REQUESTED = 0,
    FLAG_IS_OUT = 1,
    FLAG_RESERVED = 2, // kept free from chips
};

// The state of one line number, with chip null while no chip owns it. The label is kept as a
// pointer, not a copy, so the string must live as long as the request.
struct gpio_desc {
    gpio_chip *chip;
    unsigned long flags;
    const char *label;
};

static gpio_desc gpio_line_table[ARCH_NR_GPIOS];
static DEFINE_SPINLOCK(gpio_table_lock);

// From the top: the first run of ngpio lines with neither chip nor
// reservation.
static int gpiochip_find_base(int ngpio) {
    int spare = 0, base = -ENOSPC;
    for (int i = ARCH_NR_GPIOS - 1; i >= 0; i--) {
        gpio_desc *desc = &gpio_line_table[i];
        gpio_chip *chip = desc->chip;
        if (!chip && !test_bit(FLAG_RESERVED, &desc->flags)) {
            if (++spare == ngpio) {
                base = i;
                break;
            }
        } else {
            spare = 0;
            if (chip)
                i -= chip->ngpio - 1;
        }
    }
    return base;
}

extern "C" int gpiochip_reserve_range(int start, int ngpio) {
    if (!gpio_is_valid(start) || !gpio_is_valid(start + ngpio - 1))
        return -EINVAL;
    irq_spin_guard g(&gpio_table_lock);
    for (int i = start; i < start + ngpio; i++) {
        gpio_desc *desc = &gpio_line_table[i];
        if (desc->chip || test_bit(FLAG_RESERVED, &desc->flags))
            return -EBUSY;
        set_bit(FLAG_RESERVED, &desc->flags);
    }
    return 0;
}
EXPORT_KSYM(gpiochip_reserve_range);

// A negative base asks for a free range, and the base found is written back to chip->base. The
// whole range is checked before a line is written, so a refused chip leaves the table as it was.
extern "C" int gpiochip_add(gpio_chip *chip) {
    int status = 0, base = chip->base;
    if (base >= 0 && (!gpio_is_valid(base) || !gpio_is_valid(base + chip->ngpio - 1))) {
        status = -EINVAL;
    } else {
        irq_spin_guard g(&gpio_table_lock);
        if (base < 0) {
            base = gpiochip_find_base(chip->ngpio);
            if (base < 0)
                status = base;
            else
                chip->base = base;
        }
        for (int id = base; status == 0 && id < base + chip->ngpio; id++)
            if (gpio_line_table[id].chip)
                status = -EBUSY;
        if (status == 0) {
            for (int id = base; id < base + chip->ngpio; id++) {
                gpio_line_table[id].chip = chip;
                // Without direction_input the lines cannot be turned to input, so they are
                // recorded as outputs. Otherwise they count as inputs until gpio_direction_output
                // succeeds. This is only the record: the hardware is not touched here.
                gpio_line_table[id].flags = chip->direction_input ? 0 : 1ul << FLAG_IS_OUT;
            }
            of_gpio_chip_attach(chip);
        }
    }
    if (status)
        printk(KERN_ERR "gpiochip_add: gpios %d..%d (%s) not registered\n", chip->base,
               chip->base + chip->ngpio - 1, chip->label ? chip->label : "generic");
    return status;
}
EXPORT_KSYM_GPL(gpiochip_add);

// The first pass looks at the whole range before the second clears anything, so a single line in
// use gives -EBUSY and leaves the chip fully registered.
extern "C" int gpiochip_remove(gpio_chip *chip) {
    irq_spin_guard g(&gpio_table_lock);
    for (int id = chip->base; id < chip->base + chip->ngpio; id++)
        if (test_bit(FLAG_REQUESTED, &gpio_line_table[id].flags))
            return -EBUSY;
    of_gpio_chip_detach(chip);
    for (int id = chip->base; id < chip->base + chip->ngpio; id++)
        gpio_line_table[id].chip = nullptr;
    return 0;
}
EXPORT_KSYM_GPL(gpiochip_remove);

// Offers each chip to match once, lowest numbers first, and returns the first one for which it
// gives non-zero. match runs with the spinlock held and interrupts off, so it must not sleep or
// call back into functions here that take the lock.
extern "C" gpio_chip *gpiochip_find_match(void *data, int (*match)(gpio_chip *chip, void *data)) {
    irq_spin_guard g(&gpio_table_lock);
    for (int i = 0; i < ARCH_NR_GPIOS; i++) {
        gpio_chip *chip = gpio_line_table[i].chip;
        if (!chip)
            continue;
        if (match(chip, data))
            return chip;
        // Lands on the chip's last line, and the loop's own step then leaves the chip: base 208
        // with 16 lines moves i to 223, and the next look is at 224.
        i += chip->ngpio - 1;
    }
    return nullptr;
}
EXPORT_KSYM_GPL(gpiochip_find_match);

// Null means that the line is free, out of range or owned by another chip. No lock is taken, so
// the caller must see to it that the line is not freed while the label is in use.
extern "C" const char *gpiochip_is_requested(gpio_chip *chip, unsigned int offset) {
    unsigned int gpio = chip->base + offset;
    if (!gpio_is_valid(gpio) || gpio_line_table[gpio].chip != chip)
        return nullptr;
    if (test_bit(FLAG_REQUESTED, &gpio_line_table[gpio].flags))
        return gpio_line_table[gpio].label;
    return nullptr;
}
EXPORT_KSYM_GPL(gpiochip_is_requested);

extern "C" int gpio_request(unsigned int gpio, const char *label) {
    unsigned long flags;
    spin_lock_irqsave(&gpio_table_lock, flags);
    int status = -EINVAL;
    gpio_desc *desc = &gpio_line_table[gpio];
    gpio_chip *chip = gpio_is_valid(gpio) ? desc->chip : nullptr;
    // The reference on the owning module keeps the chip's code loaded for as long as the line is
    // held. gpio_free gives it back, as do the failure paths below.
    if (!chip || !try_module_get(chip->owner))
        goto done;
    // Setting the flag and testing its old value in one step decides who gets the line. The loser
    // returns the module reference it has just taken.
    if (test_and_set_bit(FLAG_REQUESTED, &desc->flags)) {
        module_put(chip->owner);
        status = -EBUSY;
        goto done;
    }
    desc->label = label ? label : "?";
    status = 0;
    // The flag is already set when the lock is dropped, so meanwhile a second request gets -EBUSY
    // and gpiochip_remove refuses to take the chip away. If the chip declines, label, module
    // reference and flag are all undone under the lock.
    if (chip->request) {
        // The chip's request may sleep.
        spin_unlock_irqrestore(&gpio_table_lock, flags);
        status = chip->request(chip, gpio - chip->base);
        spin_lock_irqsave(&gpio_table_lock, flags);
        if (status < 0) {
            desc->label = nullptr;
            module_put(chip->owner);
            clear_bit(FLAG_REQUESTED, &desc->flags);
        }
    }
done:
    spin_unlock_irqrestore(&gpio_table_lock, flags);
    return status;
}
EXPORT_KSYM_GPL(gpio_request);

extern "C" void gpio_free(unsigned int gpio) {
    if (!gpio_is_valid(gpio))
        return;
    unsigned long flags;
    spin_lock_irqsave(&gpio_table_lock, flags);
    gpio_desc *desc = &gpio_line_table[gpio];
    gpio_chip *chip = desc->chip;
    if (chip && test_bit(FLAG_REQUESTED, &desc->flags)) {
        // The chip's free function runs unlocked with FLAG_REQUESTED still set, so nobody can
        // request the line until the chip has finished with it.
        if (chip->free) {
            spin_unlock_irqrestore(&gpio_table_lock, flags);
            chip->free(chip, gpio - chip->base);
            spin_lock_irqsave(&gpio_table_lock, flags);
        }
        desc->label = nullptr;
        module_put(chip->owner);
        clear_bit(FLAG_REQUESTED, &desc->flags);
    }
    spin_unlock_irqrestore(&gpio_table_lock, flags);
}
EXPORT_KSYM_GPL(gpio_free);

// A line used without a request is requested on the spot: 1 when the
// chip's request is still due, 0 when not, or -EIO.
static int gpio_ensure_requested(gpio_desc *desc, unsigned int offset) {
    gpio_chip *chip = desc->chip;
    int gpio = chip->base + offset;
    if (test_and_set_bit(FLAG_REQUESTED, &desc->flags))
        return 0;
    printk("autorequest GPIO-%d\n", gpio);
    // The warning comes with a stack trace, which shows the caller that skipped gpio_request.
    WARN_ON(1);
    if (!try_module_get(chip->owner)) {
        printk(KERN_ERR "GPIO-%d: module can't be gotten \n", gpio);
        clear_bit(FLAG_REQUESTED, &desc->flags);
        return -EIO;
    }
    desc->label = "[auto]";
    return chip->request ? 1 : 0;
}

// Checks the line and requests it when needed, under the lock; the chip and
// the line's offset, or null.
static gpio_chip *gpio_direction_check(unsigned int gpio, bool out, unsigned int *offset,
                                       int *status) {
    *status = -EINVAL;
    irq_spin_guard g(&gpio_table_lock);
    if (!gpio_is_valid(gpio))
        return nullptr;
    gpio_chip *chip = gpio_line_table[gpio].chip;
    if (!chip)
        return nullptr;
    // A direction is usable only with both of its functions: set and direction_output for output,
    // get and direction_input for input. If one is missing, the -EINVAL stored at the top is the
    // result.
    if (out ? (!chip->set || !chip->direction_output) : (!chip->get || !chip->direction_input))
        return nullptr;
    *offset = gpio - chip->base;
    if (*offset >= chip->ngpio)
        return nullptr;
    *status = gpio_ensure_requested(&gpio_line_table[gpio], *offset);
    return *status < 0 ? nullptr : chip;
}

// As gpio_direction_check, then the chip's own request of a line newly
// requested, outside the lock.
static gpio_chip *gpio_direction_start(unsigned int gpio, bool out, unsigned int *offset,
                                       int *status) {
    gpio_chip *chip = gpio_direction_check(gpio, out, offset, status);
    // A status of 1 means that the line was claimed just now and the chip has not been asked yet.
    // A line requested earlier gives 0 and skips this.
    if (chip && *status) {
        *status = chip->request(chip, *offset);
        if (*status < 0)
            return nullptr;
    }
    return chip;
}

extern "C" int gpio_direction_input(unsigned int gpio) {
    unsigned int offset;
    int status;
    gpio_chip *chip = gpio_direction_start(gpio, false, &offset, &status);
    if (!chip)
        return status;
    // The chip is called without the lock, and the recorded direction changes only when it reports
    // success, so a refusal leaves the old record standing.
    status = chip->direction_input(chip, offset);
    if (status == 0)
        clear_bit(FLAG_IS_OUT, &gpio_line_table[gpio].flags);
    return status;
}
EXPORT_KSYM_GPL(gpio_direction_input);

extern "C" int gpio_direction_output(unsigned int gpio, int value) {
    unsigned int offset;
    int status;
    gpio_chip *chip = gpio_direction_start(gpio, true, &offset, &status);
    if (!chip)
        return status;
    // The level goes along with the direction change, so the chip can have it in place when the
    // line starts to drive.
    status = chip->direction_output(chip, offset, value);
    if (status == 0)
        set_bit(FLAG_IS_OUT, &gpio_line_table[gpio].flags);
    return status;
}
EXPORT_KSYM_GPL(gpio_direction_output);

// The value and interrupt calls take a number of a registered chip.
extern "C" int __gpio_get_value(unsigned int gpio) {
    gpio_chip *chip = gpio_line_table[gpio].chip;
    return chip->get ? chip->get(chip, gpio - chip->base) : 0;
}
EXPORT_KSYM_GPL(__gpio_get_value);

// The chip's set function is called without a test, so the line must belong to a chip that has
// one.
extern "C" void __gpio_set_value(unsigned int gpio, int value) {
    gpio_chip *chip = gpio_line_table[gpio].chip;
    chip->set(chip, gpio - chip->base, value);
}
EXPORT_KSYM_GPL(__gpio_set_value);

extern "C" int gpio_get_value_cansleep(unsigned int gpio) { return __gpio_get_value(gpio); }
EXPORT_KSYM_GPL(gpio_get_value_cansleep);

extern "C" void gpio_set_value_cansleep(unsigned int gpio, int value) {
    __gpio_set_value(gpio, value);
}
EXPORT_KSYM_GPL(gpio_set_value_cansleep);

extern "C" int __gpio_cansleep(unsigned int gpio) { return gpio_line_table[gpio].chip->can_sleep; }
EXPORT_KSYM_GPL(__gpio_cansleep);

// A chip that cannot turn its lines into interrupts gives -ENXIO, which callers must tell apart
// from an interrupt number.
extern "C" int __gpio_to_irq(unsigned int gpio) {
    gpio_chip *chip = gpio_line_table[gpio].chip;
    return chip->to_irq ? chip->to_irq(chip, gpio - chip->base) : -ENXIO;
}
EXPORT_KSYM_GPL(__gpio_to_irq);

// The default listing for chips without a dbg_show of their own. It prints requested lines only
// and cuts each label to 20 characters to keep the columns aligned.
static void gpiolib_dbg_show(seq_file *s, gpio_chip *chip) {
    unsigned int gpio = chip->base;
    for (unsigned int i = 0; i < chip->ngpio; i++, gpio++) {
        gpio_desc *desc = &gpio_line_table[gpio];
        if (!test_bit(FLAG_REQUESTED, &desc->flags))
            continue;
        bool is_out = test_bit(FLAG_IS_OUT, &desc->flags);
        seq_printf(s, " gpio-%-3d (%-20.20s) %s %s", gpio, desc->label, is_out ? "out" : "in ",
                   chip->get ? (chip->get(chip, i) ? "hi" : "lo") : "?  ");
        seq_printf(s, "\n");
    }
}

// The listing takes no lock: chips must not go while it runs.
extern "C" int gpiolib_show(seq_file *s, void *unused) {
    gpio_chip *chip = nullptr;
    bool started = false;
    for (int gpio = 0; gpio < ARCH_NR_GPIOS; gpio++) {
        // The lines of one chip follow each other, so a chip is printed where the pointer changes
        // and its other lines are skipped. Runs of unowned lines are skipped the same way, as both
        // sides are then null.
        if (chip == gpio_line_table[gpio].chip)
            continue;
        chip = gpio_line_table[gpio].chip;
        if (!chip)
            continue;
        seq_printf(s, "%sGPIOs %d-%d", started ? "\n" : "", chip->base,
                   chip->base + chip->ngpio - 1);
        if (chip->dev)
            seq_printf(s, ", %s/%s", chip->dev->bus ? chip->dev->bus->name : "no-bus",
                       dev_name(chip->dev));
        if (chip->label)
            seq_printf(s, ", %s", chip->label);
        if (chip->can_sleep)
            seq_printf(s, ", can sleep");
        seq_printf(s, ":\n");
        started = true;
        if (chip->dbg_show)
            chip->dbg_show(s, chip);
        else
            gpiolib_dbg_show(s, chip);
    }
    return 0;
}

static int gpiolib_open(inode *ino, file *f) { return single_open(f, gpiolib_show, nullptr); }

static const file_operations gpiolib_operations = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = gpiolib_open,
    .release = single_release,
};

static int __init gpio_debugfs_init(void) {
    // The result is not checked: without the debugfs file the library works the same, only the
    // listing is absent.
    debugfs_create_file("gpio", S_IFREG | 0444, nullptr, nullptr, &gpiolib_operations);
    return 0;
}
subsys_initcall(gpio_debugfs_init);
