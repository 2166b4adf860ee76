// The eTSEC port's tuning files on its network device: buffer-descriptor
// and receive stashing, the transmit FIFO thresholds, and "phyreg", a raw
// window on the attached PHY's registers.
#include <xumel/cmdline.h>
#include <xumel/ctype.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "gianfar_internal.h"

// Publishes the port's tuning values as device attribute files. Apart from phyreg, which goes
// straight to the PHY and returns errors, a show prints the value kept in the port, and a store
// parses the text and then, with interrupts off and the ring locks held, changes the port's field
// and its registers together. Those stores ignore an unsupported feature or an out-of-range value
// yet report the whole count as consumed. gfar_init_sysfs sets the FIFO defaults and creates the
// files once the probe has registered the device.
static gfar_port *port_of(device *d) { return gfar_priv(parent_to_netdev(d)); }

static ssize_t bd_stash_show(device *d, device_attribute *, char *buf) {
    return sprintf(buf, "%s\n", (port_of(d)->state_bits & GFAR_BD_STASH) ? "on" : "off");
}

// The text, less one trailing newline, is "on", "1", "off" or "0"; any
// other is ignored.
static ssize_t bd_stash_store(device *d, device_attribute *, const char *buf, size_t count) {
    gfar_port *p = port_of(d);
    // A zero count must stop here, as the next line reads buf[count - 1].
    if (!(p->caps & FSL_GIANFAR_DEV_HAS_BD_STASHING) || !count)
        return (ssize_t)count;
    // The word "on" followed by a newline has count 3, so n is 2 and the first test matches.
    size_t n = buf[count - 1] == '\n' ? count - 1 : count;
    bool on;
    if ((n == 2 && !strncmp(buf, "on", 2)) || (n == 1 && buf[0] == '1'))
        on = true;
    else if ((n == 3 && !strncmp(buf, "off", 3)) || (n == 1 && buf[0] == '0'))
        on = false;
    else
        return (ssize_t)count;
    // Declared before the locks are taken, so it ends after they are released and interrupts stay
    // off for the whole locked stretch.
    irq_off_guard g;
    gfar_lock_rx_queues(p);
    if (on) {
        p->state_bits |= GFAR_BD_STASH;
        gfar_bits(p, GFAR_ATTR, 0, 0x800);
    } else {
        p->state_bits &= ~GFAR_BD_STASH;
        gfar_bits(p, GFAR_ATTR, 0x800, 0);
    }
    gfar_unlock_rx_queues(p);
    return (ssize_t)count;
}

static ssize_t rx_stash_size_show(device *d, device_attribute *, char *buf) {
    return sprintf(buf, "%d\n", (int)port_of(d)->rx_stash_size);
}

static ssize_t rx_stash_size_store(device *d, device_attribute *, const char *buf, size_t count) {
    gfar_port *p = port_of(d);
    if (!(p->caps & FSL_GIANFAR_DEV_HAS_BUF_STASHING))
        return (ssize_t)count;
    u32 len = (u32)simple_strtoul(buf, nullptr, 0);
    irq_off_guard g;
    gfar_lock_rx_queues(p);
    // A size above one receive buffer is ignored, and an unchanged one needs no register write.
    // Size 96 goes in as 0x00600000; size 0 also clears ATTR bit 0x4000.
    if (len <= p->rx_buf_len && len != p->rx_stash_size) {
        p->rx_stash_size = len;
        gfar_bits(p, GFAR_ATTRELI, 0x3fff0000, (len << 16) & 0x3fff0000);
        gfar_bits(p, GFAR_ATTR, 0x4000, len ? 0x4000 : 0);
    }
    gfar_unlock_rx_queues(p);
    return (ssize_t)count;
}

static ssize_t rx_stash_index_show(device *d, device_attribute *, char *buf) {
    return sprintf(buf, "%d\n", (int)port_of(d)->rx_stash_index);
}

static ssize_t rx_stash_index_store(device *d, device_attribute *, const char *buf, size_t count) {
    gfar_port *p = port_of(d);
    if (!(p->caps & FSL_GIANFAR_DEV_HAS_BUF_STASHING))
        return (ssize_t)count;
    u32 index = (u32)simple_strtoul(buf, nullptr, 0) & 0xffff;
    irq_off_guard g;
    gfar_lock_rx_queues(p);
    // The index may not exceed the stash size, so a size of 0 admits just index 0. It goes into
    // the low half of ATTRELI and leaves the size in the upper half untouched.
    if (index <= p->rx_stash_size && index != p->rx_stash_index) {
        p->rx_stash_index = index;
        gfar_bits(p, GFAR_ATTRELI, 0x3fff, index & 0x3fff);
    }
    gfar_unlock_rx_queues(p);
    return (ssize_t)count;
}

// The three transmit FIFO values: a field of the port, the low 9 bits of
// a register.
static ssize_t fifo_store(device *d, const char *buf, size_t count, u32 gfar_port::*field, u32 reg) {
    gfar_port *p = port_of(d);
    u32 v = (u32)simple_strtoul(buf, nullptr, 0);
    // 511 is 0x1ff, the largest value the 9-bit field holds; 512 would set bit 9, outside the bits
    // cleared below.
    if (v > 511)
        return (ssize_t)count;
    irq_off_guard g;
    gfar_lock_tx_queues(p);
    p->*field = v;
    gfar_bits(p, reg, 0x1ff, v);
    gfar_unlock_tx_queues(p);
    return (ssize_t)count;
}

// The name is both the port field and the stem of the two functions, so fifo_starve yields
// fifo_starve_show and fifo_starve_store over gfar_port::fifo_starve.
#define GFAR_FIFO_ATTR(name, reg)                                                                  \
    static ssize_t name##_show(device *d, device_attribute *, char *buf) {                         \
        return sprintf(buf, "%d\n", (int)port_of(d)->name);                                        \
    }                                                                                              \
    static ssize_t name##_store(device *d, device_attribute *, const char *buf, size_t count) {    \
        return fifo_store(d, buf, count, &gfar_port::name, reg);                                   \
    }

GFAR_FIFO_ATTR(fifo_threshold, GFAR_FIFO_TX_THR)
GFAR_FIFO_ATTR(fifo_starve, GFAR_FIFO_TX_STARVE)
GFAR_FIFO_ATTR(fifo_starve_off, GFAR_FIFO_TX_STARVE_OFF)

static ssize_t phyreg_show(device *d, device_attribute *, char *buf) {
    phy_device *phy = port_of(d)->phydev;
    if (!phy)
        return -ENXIO;
    // All 32 registers are read before anything is printed, so a failed read returns -EIO and no
    // partial dump.
    int v[32];
    for (int i = 0; i < 32; i++) {
        v[i] = mdiobus_read(phy->bus, phy->addr, (u32)i);
        if (v[i] < 0)
            return -EIO;
    }
    int n = sprintf(buf, "PHY Address %02x\n", phy->addr);
    for (int i = 0; i < 32; i += 8)
        n += sprintf(buf + n, "%04x %04x %04x %04x  %04x %04x %04x %04x\n", v[i], v[i + 1], v[i + 2],
                     v[i + 3], v[i + 4], v[i + 5], v[i + 6], v[i + 7]);
    return n;
}

// "REG VALUE": two hexadecimal numbers and one character between them. A
// text without both numbers writes nothing.
static ssize_t phyreg_store(device *d, device_attribute *, const char *buf, size_t count) {
    phy_device *phy = port_of(d)->phydev;
    if (!phy)
        return -ENXIO;
    char *end;
    unsigned long reg = simple_strtoul(buf, &end, 16);
    // These tests guard the step to end + 1: no digits, text that stops after the register, or a
    // separator at or beyond count. For "4 1e1" end is at the space, second at "1e1", and 0x1e1
    // goes to register 4.
    if (end == buf || !*end || (size_t)(end - buf) >= count)
        return -EINVAL;
    const char *second = end + 1;
    unsigned long value = simple_strtoul(second, &end, 16);
    if (end == second)
        return -EINVAL;
    if (mdiobus_write(phy->bus, phy->addr, (u32)(reg & 0xffff), (u16)(value & 0xffff)) < 0)
        return -EIO;
    return (ssize_t)count;
}

static device_attribute gfar_attrs[] = {
    __ATTR(bd_stash, 0644, bd_stash_show, bd_stash_store),
    __ATTR(rx_stash_size, 0644, rx_stash_size_show, rx_stash_size_store),
    __ATTR(rx_stash_index, 0644, rx_stash_index_show, rx_stash_index_store),
    __ATTR(fifo_threshold, 0644, fifo_threshold_show, fifo_threshold_store),
    __ATTR(fifo_starve, 0644, fifo_starve_show, fifo_starve_store),
    __ATTR(fifo_starve_off, 0644, fifo_starve_off_show, fifo_starve_off_store),
    __ATTR(phyreg, 0644, phyreg_show, phyreg_store),
};

// The three defaults go into the port's fields; no register is written here. Creation stops at the
// first failure, which is logged and not returned, so the probe carries on without the remaining
// files.
extern "C" void gfar_init_sysfs(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    p->fifo_threshold = 256;
    p->fifo_starve = 64;
    p->fifo_starve_off = 128;
    int err = 0;
    for (size_t i = 0; i < ARRAY_SIZE(gfar_attrs) && !err; i++)
        err = device_create_file(&dev->parent_dev, &gfar_attrs[i]);
    if (err)
        printk(KERN_ERR "%s %s: Error creating gianfar sysfs files.\n", gfar_driver_name,
               p->ofdev ? dev_name(p->ofdev) : dev->name);
}
