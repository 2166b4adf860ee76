// GPIO chips and their device-tree nodes (drivers/of/gpio.cpp): the node a
// chip takes, memory-mapped chips made from a node, and the global numbers
// of a device's "gpios" entries.
#pragma once

#include <xumel/gpio.h>

// A chip whose registers are mapped from its node's first window.
struct of_mm_gpio_chip {
    gpio_chip gc;
    void (*save_regs)(of_mm_gpio_chip *mm_gc); // once, before registration
    void *regs;
};

extern "C" {
// A chip takes its node (or its device's) and a translator of specifiers.
void of_gpio_chip_attach(gpio_chip *chip);
void of_gpio_chip_detach(gpio_chip *chip);
int of_gpio_xlate_two_cell(gpio_chip *gc, of_node *np, const void *gpio_spec, u32 *flags);
int of_mm_gpiochip_add(of_node *np, of_mm_gpio_chip *mm_gc);
// Entries of the node's "gpios" list, holes included.
int of_gpio_count(of_node *np);
// The global number of entry index, and its flags; a negative error.
int of_get_gpio_flags(of_node *np, int index, u32 *flags);
}
