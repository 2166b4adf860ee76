// GPIO chips and their device-tree nodes: the node a chip takes on
// registration, the two-cell specifier translator, memory-mapped chips made
// from a node, and the numbers of a device's "gpios" entries.
#include <asm/pgtable.h>
#include <xumel/bug.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/of.h>
#include <xumel/of_gpio.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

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

extern "C" int of_mm_gpiochip_add(of_node *np, of_mm_gpio_chip *mm_gc) {
    gpio_chip *gc = &mm_gc->gc;
    size_t len = strlen(np->full_name) + 1;
    char *label = (char *)kmalloc(len, GFP_KERNEL);
    int ret = -ENOMEM;
    if (!label)
        goto err0;
    memcpy(label, np->full_name, len);
    gc->label = label;
    mm_gc->regs = of_iomap(np, 0);
    if (!mm_gc->regs)
        goto err1;
    gc->base = -1;
    if (mm_gc->save_regs)
        mm_gc->save_regs(mm_gc);
    gc->of_node = np;
    ret = gpiochip_add(gc);
    if (ret)
        goto err2;
    return 0;
err2:
    iounmap(mm_gc->regs);
err1:
    kfree(label);
    gc->label = nullptr;
err0:
    printk(KERN_ERR "%s: GPIO chip registration failed with status %d\n", np->full_name, ret);
    return ret;
}
EXPORT_KSYM(of_mm_gpiochip_add);

extern "C" int of_gpio_count(of_node *np) {
    int n = 0;
    for (;; n++) {
        int ret = of_parse_phandles_with_args(np, "gpios", "#gpio-cells", n, nullptr, nullptr);
        if (ret != 0 && ret != -EEXIST)
            return n;
    }
}
EXPORT_KSYM(of_gpio_count);

static int of_gpiochip_is_match(gpio_chip *chip, void *data) {
    return chip->of_node == (of_node *)data;
}

extern "C" int of_get_gpio_flags(of_node *np, int index, u32 *flags) {
    of_node *gc_node;
    const void *spec;
    int ret = of_parse_phandles_with_args(np, "gpios", "#gpio-cells", index, &gc_node, &spec);
    if (ret)
        return ret;
    gpio_chip *gc = gpiochip_find_match(gc_node, of_gpiochip_is_match);
    if (!gc) {
        ret = -ENODEV;
    } else {
        int size;
        const u32 *cells = (const u32 *)of_get_property(gc_node, "#gpio-cells", &size);
        if (!cells || size != 4 || (int)of_read_cell(cells) != gc->of_gpio_n_cells) {
            ret = -EINVAL;
        } else {
            if (flags)
                *flags = 0;
            ret = gc->of_xlate(gc, np, spec, flags);
            if (ret >= 0)
                ret += gc->base;
        }
    }
    of_node_put(gc_node);
    return ret;
}
EXPORT_KSYM(of_get_gpio_flags);
