// GPIO chips and their device-tree nodes: the node a chip takes on
// registration and the two-cell specifier translator.
#include <xumel/bug.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/of.h>
#include <xumel/of_gpio.h>

extern "C" int of_gpio_xlate_two_cell(gpio_chip *gc, of_node *np, const void *gpio_spec,
                                      u32 *flags) {
    const u32 *gpio = (const u32 *)gpio_spec;
    if (WARN_ON(gc->of_gpio_n_cells < 2))
        return -EINVAL;
    if (of_read_cell(&gpio[0]) >= gc->ngpio)
        return -EINVAL;
    if (flags)
        *flags = of_read_cell(&gpio[1]);
    return of_read_cell(&gpio[0]);
}
EXPORT_KSYM(of_gpio_xlate_two_cell);

extern "C" void of_gpio_chip_attach(gpio_chip *chip) {
    if (!chip->of_node && chip->dev)
        chip->of_node = chip->dev->of_node;
    if (!chip->of_node)
        return;
    if (!chip->of_xlate) {
        chip->of_gpio_n_cells = 2;
        chip->of_xlate = of_gpio_xlate_two_cell;
    }
    of_node_get(chip->of_node);
}

extern "C" void of_gpio_chip_detach(gpio_chip *chip) {
    if (chip->of_node)
        of_node_put(chip->of_node);
}
