// General-purpose I/O lines (drivers/gpio/gpiolib.cpp): one global number
// per line, routed to the chip that owns it.
#pragma once

#include <xumel/types.h>

struct device;
struct module;
struct of_node;
struct seq_file;

#define ARCH_NR_GPIOS 256

struct gpio_chip {
    const char *label;
    device *dev;
    module *owner;
    int (*request)(gpio_chip *chip, unsigned int offset);
    void (*free)(gpio_chip *chip, unsigned int offset);
    int (*direction_input)(gpio_chip *chip, unsigned int offset);
    int (*get)(gpio_chip *chip, unsigned int offset);
    int (*direction_output)(gpio_chip *chip, unsigned int offset, int value);
    void (*set)(gpio_chip *chip, unsigned int offset, int value);
    int (*to_irq)(gpio_chip *chip, unsigned int offset);
    void (*dbg_show)(seq_file *s, gpio_chip *chip);
    int base; // negative: placed from the top of the number space
    u16 ngpio;
    const char *const *names;
    // Set when get and set may sleep, as for a chip behind a slow bus; such lines need the
    // cansleep accessors.
    unsigned int can_sleep : 1;
    unsigned int exported : 1;
    struct of_node *of_node;
    int of_gpio_n_cells;
    int (*of_xlate)(gpio_chip *gc, struct of_node *np, const void *gpio_spec, u32 *flags);
};

// The parameter is signed so that a negative number fails: 0 and 255 pass, -1 and 256 do not.
// Passing says nothing about whether a chip owns the number.
static inline bool gpio_is_valid(int number) { return number >= 0 && number < ARCH_NR_GPIOS; }

extern "C" {
int gpiochip_add(gpio_chip *chip);
[[nodiscard]] int gpiochip_remove(gpio_chip *chip);
const char *gpiochip_is_requested(gpio_chip *chip, unsigned int offset);
gpio_chip *gpiochip_find_match(void *data, int (*match)(gpio_chip *chip, void *data));
int gpiochip_reserve_range(int start, int ngpio);

// From here on numbers are unsigned, so a negative int turns into a huge one (-1 becomes
// 4294967295); test it with gpio_is_valid first.
int gpio_request(unsigned int gpio, const char *label);
void gpio_free(unsigned int gpio);
int gpio_direction_input(unsigned int gpio);
// The level comes with the direction, so the line need not first drive a stale value.
int gpio_direction_output(unsigned int gpio, int value);
int __gpio_get_value(unsigned int gpio);
void __gpio_set_value(unsigned int gpio, int value);
int gpio_get_value_cansleep(unsigned int gpio);
void gpio_set_value_cansleep(unsigned int gpio, int value);
int __gpio_cansleep(unsigned int gpio);
int __gpio_to_irq(unsigned int gpio);
}

// These wrappers forward the number unchanged and add no range check.
static inline int gpio_get_value(unsigned int gpio) { return __gpio_get_value(gpio); }
static inline void gpio_set_value(unsigned int gpio, int value) { __gpio_set_value(gpio, value); }
static inline int gpio_to_irq(unsigned int gpio) { return __gpio_to_irq(gpio); }
