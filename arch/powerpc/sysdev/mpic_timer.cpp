// The MPIC's global timer 0 as a one-shot "timeout": writing a number of
// seconds starts the count-down, reading gives what is left, and the
// timer's interrupt stops it.
#include <asm/fsl_soc.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/mpic.h>
#include <asm/pgtable.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/interrupt.h>
#include <xumel/kernel.h>
#include <xumel/of_platform.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include "mpic_internal.h"

// Drives one hardware down-counter through a sysfs file named timeout. Probe maps the registers,
// works out how many ticks make a second and creates the file last. A write then turns seconds
// into ticks and loads the counter, a read turns the remaining ticks back into seconds, and the
// interrupt handler sets the inhibit bit. After probe, the registers are touched only under the
// lock in mpic_tm_priv.
#define MPIC_TM_CURRENT 0x00 // current count; bit 31 toggles at each expiry
#define MPIC_TM_BASE 0x10    // base count
#define MPIC_TM_INHIBIT 0x80000000u
#define MPIC_TM_COUNT_MASK 0x7fffffffu
#define MPIC_TM_GROUP_CONTROL 0x200

struct mpic_tm_priv {
    u8 *regs; // timer 0's registers; the group control register follows
    unsigned int irq;
    // Set once in probe before the sysfs file exists and constant afterwards, so the store method
    // may read it without the lock.
    u32 ticks_per_sec;
    // Keeps the read-modify-write of the base register whole between sysfs and the interrupt
    // handler. Process context must take it with interrupts off, or the handler could spin on the
    // same CPU for a lock that CPU already holds.
    spinlock_t lock;
};

static u32 mpic_tm_read(mpic_tm_priv *p, unsigned int reg) { return in_be32((u32 *)(p->regs + reg)); }
static void mpic_tm_write(mpic_tm_priv *p, unsigned int reg, u32 v) {
    out_be32((u32 *)(p->regs + reg), v);
}

static ssize_t mpic_tm_timeout_show(device *dev, device_attribute *attr, char *buf) {
    mpic_tm_priv *p = (mpic_tm_priv *)dev_get_drvdata(dev);
    u32 left = 0;
    {
        irq_spin_guard g(&p->lock);
        if (!(mpic_tm_read(p, MPIC_TM_BASE) & MPIC_TM_INHIBIT)) {
            u32 count = mpic_tm_read(p, MPIC_TM_CURRENT) & MPIC_TM_COUNT_MASK;
            // Rounds up, so a running timer does not read as 0 before its count is used up: at
            // 1000 ticks a second, 1500 ticks left gives 2 and 1 tick gives 1.
            left = (u32)(((u64)count + p->ticks_per_sec - 1) / p->ticks_per_sec);
        }
    }
    return sprintf(buf, "%u\n", left);
}

static ssize_t mpic_tm_timeout_store(device *dev, device_attribute *attr, const char *buf,
                                     size_t count) {
    mpic_tm_priv *p = (mpic_tm_priv *)dev_get_drvdata(dev);
    if (*skip_spaces(buf) == '-')
        return -EINVAL;
    // Base 0 lets the prefix choose the radix: "0x10" is 16 seconds and "010" is 8.
    unsigned long secs = simple_strtoul(buf, nullptr, 0);
    // At 6,250,000 ticks a second the largest accepted value is 343 seconds; 344 would need
    // 2,150,000,000 ticks, more than the mask allows.
    u64 ticks = (u64)secs * p->ticks_per_sec;
    // The count has 31 bits.
    if (ticks > MPIC_TM_COUNT_MASK)
        return -EINVAL;
    irq_spin_guard g(&p->lock);
    // Stops any running count first. For 0 seconds this is the whole job, and the show method then
    // reports 0 because the inhibit bit is set.
    mpic_tm_write(p, MPIC_TM_BASE, mpic_tm_read(p, MPIC_TM_BASE) | MPIC_TM_INHIBIT);
    if (ticks) {
        // Loading with the inhibit bit, then clearing it, starts the count.
        mpic_tm_write(p, MPIC_TM_BASE, (u32)ticks | MPIC_TM_INHIBIT);
        mpic_tm_write(p, MPIC_TM_BASE, (u32)ticks);
    }
    return count;
}

static DEVICE_ATTR(timeout, 0660, mpic_tm_timeout_show, mpic_tm_timeout_store);

static sysfs_attribute *mpic_tm_attributes[] = {&dev_attr_timeout.attr, nullptr};
static const sysfs_attribute_group mpic_tm_attr_group = {.attrs = mpic_tm_attributes};

// The timer fires once.
static irqreturn_t mpic_tm_irq(int irq, void *data) {
    mpic_tm_priv *p = (mpic_tm_priv *)data;
    irq_spin_guard g(&p->lock);
    mpic_tm_write(p, MPIC_TM_BASE, mpic_tm_read(p, MPIC_TM_BASE) | MPIC_TM_INHIBIT);
    return IRQ_CLAIMED;
}

static int mpic_tm_probe(of_device *ofdev, const of_match_entry *match) {
    device *dev = &ofdev->dev;
    u32 freq = fsl_get_sys_freq();
    if (freq == 0 || freq == ~0u) {
        dev_err(dev, "mpic_tm: No bus frequency in device tree.\n");
        return -ENODEV;
    }
    mpic_tm_priv *p = (mpic_tm_priv *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    spin_lock_init(&p->lock);
    dev_set_drvdata(dev, p);

    resource res;
    int ret = of_address_to_resource(dev->of_node, 0, &res);
    if (ret)
        goto err_free;
    p->irq = irq_of_parse_and_map(dev->of_node, 0);
    if (p->irq == NO_IRQ) {
        dev_err(dev, "MPIC global timer0 exists in device tree without an IRQ.\n");
        ret = -ENODEV;
        goto err_free;
    }
    ret = request_irq(p->irq, mpic_tm_irq, 0, "mpic timer 0", p);
    if (ret)
        goto err_free;
    // The resource's end address is inclusive, hence the + 1: 0x1000 to 0x12ff is 0x300 bytes.
    p->regs = (u8 *)ioremap(res.start, res.end - res.start + 1);
    if (!p->regs) {
        ret = -ENOMEM;
        goto err_irq;
    }
    if (match->data == (const void *)1) {
        // Clock ratio 64.
        mpic_tm_write(p, MPIC_TM_GROUP_CONTROL, mpic_tm_read(p, MPIC_TM_GROUP_CONTROL) | 0x300);
        p->ticks_per_sec = freq / 64;
    } else {
        p->ticks_per_sec = freq / 8;
    }
    // Created last, since a read or write may arrive at once and needs both the mapping and
    // ticks_per_sec.
    ret = sysfs_create_group(&dev->kobj, &mpic_tm_attr_group);
    if (ret)
        goto err_map;
    printk("MPIC global timer init done.\n");
    return 0;

// The labels undo the set-up in reverse order, each falling through to the ones below it.
err_map:
    iounmap(p->regs);
err_irq:
    free_irq(p->irq, p);
err_free:
    dev_set_drvdata(dev, nullptr);
    kfree(p);
    return ret;
}

static int mpic_tm_remove(of_device *ofdev) {
    mpic_tm_priv *p = (mpic_tm_priv *)dev_get_drvdata(&ofdev->dev);
    // The file goes first so that no reader or writer can still reach p. The interrupt is freed
    // before the unmapping because the handler touches the registers, and free_irq waits for a
    // running handler.
    sysfs_remove_group(&ofdev->dev.kobj, &mpic_tm_attr_group);
    free_irq(p->irq, p);
    iounmap(p->regs);
    dev_set_drvdata(&ofdev->dev, nullptr);
    kfree(p);
    return 0;
}

static const of_match_entry mpic_tm_match[] = {
    {.compatible = "fsl,mpic-global-timer", .data = (const void *)1},
    {},
};

static of_platform_drv mpic_tm_driver = {
    .probe = mpic_tm_probe,
    .remove = mpic_tm_remove,
    .driver = {.name = "mpic-global-timer", .of_match_table = mpic_tm_match},
};

extern "C" int mpic_tm_init(void) { return of_register_platform_driver(&mpic_tm_driver); }
device_initcall(mpic_tm_init);

extern "C" void mpic_tm_exit(void) { of_unregister_platform_driver(&mpic_tm_driver); }
