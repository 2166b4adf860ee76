// GPIO chips and their device-tree nodes (drivers/of/gpio.cpp).
#pragma once

#include <xumel/gpio.h>

extern "C" {
// A chip takes its node (or its device's) and a translator of specifiers.
void of_gpio_chip_attach(gpio_chip *chip);
void of_gpio_chip_detach(gpio_chip *chip);
int of_gpio_xlate_two_cell(gpio_chip *gc, of_node *np, const void *gpio_spec, u32 *flags);
}
