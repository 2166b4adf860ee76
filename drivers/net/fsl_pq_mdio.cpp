// The MII management controller of the SoC's Ethernet blocks as an MDIO
// bus: clause-22 reads and writes through MIIMADD/MIIMCOM, the bus reset,
// the TBI PHY address, and the direct register access for loadable modules
// with its timeout and timing counters.
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/pgtable.h>
#include <xumel/err.h>
#include <xumel/byteorder.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/of_mdio.h>
#include <xumel/of_platform.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include <xumel/fsl_pq_mdio.h>
#include "fsl_pq_mdio_internal.h"

// Runs MDIO cycles on the SoC's management registers and polls miimind for their end. The bus
// callbacks and the qel_mdio functions both end in fsl_pq_local_mdio_read and
// fsl_pq_local_mdio_write, the latter pair by way of the bus recorded in fsl_pq_last_bus. Probing
// maps the registers, settles the TBI PHY address and registers the bus before recording it;
// removal undoes this. The counters here are shared by all buses.
u32 qel_mii_dbg, qel_mii_rderr, qel_mii_wrerr, qel_mii_rdtime, qel_mii_wrtime;
EXPORT_KSYM(qel_mii_dbg);
EXPORT_KSYM(qel_mii_rderr);
EXPORT_KSYM(qel_mii_wrerr);
EXPORT_KSYM(qel_mii_rdtime);
EXPORT_KSYM(qel_mii_wrtime);

// The target of the direct access: the bus probed last.
static mii_bus *fsl_pq_last_bus;

// Polls until the bits are clear: one check, then at most MII_POLL_LIMIT
// more reads. Returns the further reads needed, or -1 on a timeout.
static int fsl_pq_mdio_wait(fsl_pq_mdio_regs *regs, u32 bits) {
    if (!(in_be32(&regs->miimind) & bits))
        return 0;
    for (int n = 1; n <= (int)MII_POLL_LIMIT; n++)
        if (!(in_be32(&regs->miimind) & bits))
            return n;
    return -1;
}

// Silent unless qel_mii_dbg is set; the callers count the timeout either way.
static void fsl_pq_mdio_lockup(const char *fn, fsl_pq_mdio_regs *regs, int addr, int regnum) {
    if (!qel_mii_dbg)
        return;
    printk("%s lockup(bus %x, phyid %x, regnum %x)\n", fn, (u32)(unsigned long)regs, addr, regnum);
    dump_stack();
}

// The fields of MIIMADD are 5 bits each: a wider register number would
// select another PHY.
static void fsl_pq_mdio_address(fsl_pq_mdio_regs *regs, int addr, int regnum) {
    // PHY 3, register 0x11 gives 0x311. Register 0x21 is cut to 1 instead of spilling towards the
    // PHY field.
    out_be32(&regs->miimadd, ((addr & 0x1f) << 8) | (regnum & 0x1f));
}

extern "C" int fsl_pq_local_mdio_read(fsl_pq_mdio_regs *regs, int addr, int regnum) {
    fsl_pq_mdio_address(regs, addr, regnum);
    // Nothing clears the read bit after a cycle, so it is cleared here to make setting it a change
    // again.
    out_be32(&regs->miimcom, 0);
    out_be32(&regs->miimcom, MIIMCOM_READ_CYCLE);
    // A read also waits for NOTVALID to clear, as miimstat holds no usable data before that; a
    // write has only BUSY to wait for.
    int n = fsl_pq_mdio_wait(regs, MIIMIND_NOTVALID | MIIMIND_BUSY);
    if (n < 0) {
        fsl_pq_mdio_lockup("fsl_pq_local_mdio_read", regs, addr, regnum);
        qel_mii_rderr++;
        return -EAGAIN;
    }
    // This stores the polls left over, not those used: a cycle done at the first check gives
    // MII_POLL_LIMIT, one needing 3 more reads gives MII_POLL_LIMIT - 3. A larger value means a
    // faster cycle.
    qel_mii_rdtime = MII_POLL_LIMIT - n;
    // The mask keeps data within 0 to 0xffff, so a negative result can only be an error.
    return in_be32(&regs->miimstat) & 0xffff;
}
EXPORT_KSYM(fsl_pq_local_mdio_read);

extern "C" int fsl_pq_local_mdio_write(fsl_pq_mdio_regs *regs, int addr, int regnum, u16 value) {
    fsl_pq_mdio_address(regs, addr, regnum);
    // Storing the value starts the write cycle, so the address must already be in place.
    out_be32(&regs->miimcon, value);
    int n = fsl_pq_mdio_wait(regs, MIIMIND_BUSY);
    if (n < 0) {
        fsl_pq_mdio_lockup("fsl_pq_local_mdio_write", regs, addr, regnum);
        qel_mii_wrerr++;
        return -EAGAIN;
    }
    qel_mii_wrtime = MII_POLL_LIMIT - n;
    return 0;
}
EXPORT_KSYM(fsl_pq_local_mdio_write);

static fsl_pq_mdio_regs *fsl_pq_bus_regs(mii_bus *bus) {
    return ((fsl_pq_mdio_priv *)bus->priv)->regs;
}

static int fsl_pq_mdio_read(mii_bus *bus, int addr, int regnum) {
    return fsl_pq_local_mdio_read(fsl_pq_bus_regs(bus), addr, regnum);
}

static int fsl_pq_mdio_write(mii_bus *bus, int addr, int regnum, u16 value) {
    return fsl_pq_local_mdio_write(fsl_pq_bus_regs(bus), addr, regnum, value);
}

extern "C" int pq_mdio_reset(mii_bus *bus) {
    fsl_pq_mdio_regs *regs = fsl_pq_bus_regs(bus);
    int n;
    {
        // Holding the bus lock across both writes and the wait keeps other holders from starting a
        // cycle during the reset.
        mutex_guard g(&bus->mdio_lock);
        out_be32(&regs->miimcfg, MIIMCFG_RESET);
        out_be32(&regs->miimcfg, MIIMCFG_INIT_VALUE);
        n = fsl_pq_mdio_wait(regs, MIIMIND_BUSY);
    }
    if (n < 0) {
        printk(KERN_ERR "%s: The MII Bus is stuck!\n", bus->name);
        return -EBUSY;
    }
    return 0;
}
EXPORT_KSYM(pq_mdio_reset);

// Answers -ENODEV before the first successful probe and after the bus probed last is removed.
extern "C" int qel_mdio_read(int addr, int regnum) {
    if (!fsl_pq_last_bus)
        return -ENODEV;
    return fsl_pq_local_mdio_read(fsl_pq_bus_regs(fsl_pq_last_bus), addr, regnum);
}
EXPORT_KSYM(qel_mdio_read);

extern "C" int qel_mdio_write(int addr, int regnum, u16 value) {
    if (!fsl_pq_last_bus)
        return -ENODEV;
    return fsl_pq_local_mdio_write(fsl_pq_bus_regs(fsl_pq_last_bus), addr, regnum, value);
}
EXPORT_KSYM(qel_mdio_write);

extern "C" fsl_pq_mdio_regs *fsl_pq_mdio_last_regs(void) {
    return fsl_pq_last_bus ? fsl_pq_bus_regs(fsl_pq_last_bus) : nullptr;
}

extern "C" void fsl_pq_mdio_bus_name(char *name, of_node *np) {
    const u32 *addr = of_get_address(np, 0, nullptr, nullptr);
    // A node without a usable address gets all ones, so its name ends in "@ffffffffffffffff";
    // pq_mdio_probe rejects such a node afterwards. A node "mdio" at 0xe0024520 becomes
    // "mdio@e0024520".
    u64 taddr = addr ? of_translate_address(np, addr) : ~0ull;
    snprintf(name, MII_BUS_ID_SIZE, "%s@%llx", np->name, taddr);
}
EXPORT_KSYM(fsl_pq_mdio_bus_name);

// Nodes whose range starts at the management block rather than the
// controller.
static bool fsl_pq_mdio_at_block(of_node *np) {
    return of_device_is_compatible(np, "fsl,gianfar-mdio") || of_device_is_compatible(np, "fsl,gianfar-tbi") ||
           of_device_is_compatible(np, "fsl,ucc-mdio") || of_device_is_compatible(np, "ucc_geth_phy");
}

// The "reg" of the first "tbi-phy" child, or -1.
static int fsl_pq_tbi_child(of_node *np) {
    of_node *child;
    for_each_child_of_node(np, child) {
        if (!child->type || strcmp(child->type, "tbi-phy"))
            continue;
        int len;
        const u32 *reg = (const u32 *)of_get_property(child, "reg", &len);
        of_node_put(child);
        // A missing, short or all-ones "reg" counts as no address, and later children are not
        // tried; the probe then scans for one.
        if (reg && len >= 4 && be32_to_cpu(*reg) != 0xffffffff)
            return be32_to_cpu(*reg);
        return -1;
    }
    return -1;
}

// A free address for the TBI PHY: the first from 31 down that nothing
// answers (the address field holds 0 to 31). -EBUSY when all answer,
// 0xffffffff when a read fails.
extern "C" int fsl_pq_tbi_scan(mii_bus *bus, u32 *tbiaddr) {
    // Address 0 is never offered, because the probe parks the TBI PHY there during the scan. If 31
    // answers and 30 does not, the result is 30.
    for (int i = PHY_MAX_ADDR - 1; i > 0; i--) {
        u32 phy_id;
        if (get_phy_id(bus, i, &phy_id)) {
            *tbiaddr = 0xffffffff;
            return 0;
        }
        // An undriven MDIO line reads as ones, so an all-ones ID means that no PHY is at this
        // address.
        if (phy_id == 0xffffffff) {
            *tbiaddr = i;
            return 0;
        }
    }
    return -EBUSY;
}

static int pq_mdio_probe(of_device *ofdev, const of_match_entry *match) {
    of_node *np = ofdev->dev.of_node;
    fsl_pq_mdio_priv *priv = (fsl_pq_mdio_priv *)kzalloc(sizeof(*priv), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    mii_bus *bus = mdiobus_alloc();
    // Preset for the allocation and mapping failures below; the branches that fail for another
    // reason set their own code first.
    int err = -ENOMEM;
    if (!bus)
        goto err_priv;
    bus->name = "Freescale PowerQUICC MII Bus";
    bus->read = fsl_pq_mdio_read;
    bus->write = fsl_pq_mdio_write;
    bus->reset = pq_mdio_reset;
    bus->priv = priv;
    fsl_pq_mdio_bus_name(bus->id, np);
    {
        const u32 *addr = of_get_address(np, 0, nullptr, nullptr);
        if (!addr || of_translate_address(np, addr) == ~0ull) {
            err = -EINVAL;
            goto err_bus;
        }
    }
    priv->map = (u8 *)of_iomap(np, 0);
    if (!priv->map)
        goto err_bus;
    // All later accesses go through regs, while map keeps the address that iounmap needs.
    priv->regs = (fsl_pq_mdio_regs *)(priv->map + (fsl_pq_mdio_at_block(np) ? 0 : MIIM_BLOCK_OFFSET));
    bus->irq_table = (int *)kzalloc(sizeof(int) * PHY_MAX_ADDR, GFP_KERNEL);
    if (!bus->irq_table)
        goto err_unmap;
    bus->parent = &ofdev->dev;
    dev_set_drvdata(&ofdev->dev, bus);
    volatile u32 *tbipa;
    if (fsl_pq_mdio_at_block(np) || of_device_is_compatible(np, "gianfar")) {
        // GFAR_TBIPA counts from the start of the controller, so the management block's offset is
        // taken off again.
        tbipa = (volatile u32 *)((u8 *)priv->regs - MIIM_BLOCK_OFFSET + GFAR_TBIPA);
    } else if (of_device_is_compatible(np, "fsl,etsec2-mdio") || of_device_is_compatible(np, "fsl,etsec2-tbi")) {
        // These nodes carry the TBI address register in their second range, which needs a mapping
        // of its own to be released.
        priv->tbipa_map = (u8 *)of_iomap(np, 1);
        err = -EINVAL;
        if (!priv->tbipa_map)
            goto err_irqs;
        tbipa = (volatile u32 *)priv->tbipa_map;
    } else {
        err = -ENODEV;
        goto err_irqs;
    }
    {
        int reg = fsl_pq_tbi_child(np);
        u32 tbiaddr = reg;
        if (reg < 0) {
            // Moves the TBI PHY to address 0, so that it does not answer at the addresses being
            // scanned.
            out_be32(tbipa, 0);
            // The bus lock exists once the bus registers; the scan runs alone.
            mutex_init(&bus->mdio_lock);
            err = fsl_pq_tbi_scan(bus, &tbiaddr);
            if (err)
                goto err_tbipa;
        }
        out_be32(tbipa, tbiaddr);
    }
    err = of_mdiobus_register(bus, np);
    if (err) {
        printk(KERN_ERR "%s: Cannot register as MDIO bus\n", bus->name);
        goto err_tbipa;
    }
    // Set only after registration succeeded, so direct access never reaches a half-built bus. A
    // later probe replaces the target.
    fsl_pq_last_bus = bus;
    return 0;

// The labels undo the steps in reverse order, each falling into the next. tbipa_map is null unless
// the second range was mapped, since priv was zeroed on allocation.
err_tbipa:
    if (priv->tbipa_map)
        iounmap(priv->tbipa_map);
err_irqs:
    dev_set_drvdata(&ofdev->dev, nullptr);
    kfree(bus->irq_table);
err_unmap:
    iounmap(priv->map);
err_bus:
    mdiobus_free(bus);
err_priv:
    kfree(priv);
    return err;
}

static int pq_mdio_remove(of_device *ofdev) {
    mii_bus *bus = (mii_bus *)dev_get_drvdata(&ofdev->dev);
    fsl_pq_mdio_priv *priv = (fsl_pq_mdio_priv *)bus->priv;
    // The bus is unregistered first, because its callbacks use the mappings and priv released
    // below.
    mdiobus_unregister(bus);
    dev_set_drvdata(&ofdev->dev, nullptr);
    if (priv->tbipa_map)
        iounmap(priv->tbipa_map);
    iounmap(priv->map);
    bus->priv = nullptr;
    kfree(bus->irq_table);
    // An earlier bus is not put back as the target; direct access then fails until another probe
    // succeeds.
    if (fsl_pq_last_bus == bus)
        fsl_pq_last_bus = nullptr;
    mdiobus_free(bus);
    kfree(priv);
    return 0;
}

// The entries with a type match only nodes of type "mdio" as well as the compatible string; the
// empty entry ends the table.
static const of_match_entry pq_mdio_match[] = {
    { .type = "mdio", .compatible = "ucc_geth_phy" },
    { .type = "mdio", .compatible = "gianfar" },
    { .compatible = "fsl,ucc-mdio" },
    { .compatible = "fsl,gianfar-tbi" },
    { .compatible = "fsl,gianfar-mdio" },
    { .compatible = "fsl,etsec2-tbi" },
    { .compatible = "fsl,etsec2-mdio" },
    {},
};

static of_platform_drv pq_mdio_driver = {
    .probe = pq_mdio_probe,
    .remove = pq_mdio_remove,
    .driver = { .name = "fsl-pq_mdio", .of_match_table = pq_mdio_match },
};

static int fsl_pq_mdio_init(void) { return of_register_platform_driver(&pq_mdio_driver); }
// After the Ethernet driver: its ports probe before their bus exists.
device_initcall_ranked(fsl_pq_mdio_init, 120);
