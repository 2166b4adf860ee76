// A software MDIO bus for the PHY suites: 32 register files, a log of every
// access, and failures injected per address and register.
#pragma once

#include <xumel/phy.h>
#include <xumel/slab.h>
#include <xumel/string.h>

struct fake_mdio_access {
    bool write;
    u8 addr;
    u8 reg;
    u16 val;
};

struct fake_mdio {
    mii_bus *bus;
    u16 regs[PHY_MAX_ADDR][32];
    int fail_addr; // -1: none
    int fail_reg;  // -1: every register of fail_addr
    int reads, writes;
    int log_len;
    fake_mdio_access log[256];
};

static inline fake_mdio *fake_of(mii_bus *bus) { return (fake_mdio *)bus->priv; }

static inline bool fake_fails(fake_mdio *f, int addr, int reg) {
    return f->fail_addr == addr && (f->fail_reg < 0 || f->fail_reg == reg);
}

static inline void fake_log(fake_mdio *f, bool write, int addr, int reg, u16 val) {
    if (f->log_len < (int)ARRAY_SIZE(f->log))
        f->log[f->log_len++] = { write, (u8)addr, (u8)reg, val };
}

static inline int fake_mdio_read(mii_bus *bus, int addr, int reg) {
    fake_mdio *f = fake_of(bus);
    f->reads++;
    fake_log(f, false, addr, reg, 0);
    if (fake_fails(f, addr, reg))
        return -EIO;
    return f->regs[addr & 31][reg & 31];
}

static inline int fake_mdio_write(mii_bus *bus, int addr, int reg, u16 val) {
    fake_mdio *f = fake_of(bus);
    f->writes++;
    fake_log(f, true, addr, reg, val);
    if (fake_fails(f, addr, reg))
        return -EIO;
    f->regs[addr & 31][reg & 31] = val;
    return 0;
}

// Every address empty (identifier all ones) until the case fills some.
static inline fake_mdio *fake_mdio_new(const char *name, const char *id) {
    fake_mdio *f = (fake_mdio *)kzalloc(sizeof(*f), GFP_KERNEL);
    if (!f)
        return nullptr;
    f->bus = mdiobus_alloc();
    if (!f->bus) {
        kfree(f);
        return nullptr;
    }
    f->fail_addr = f->fail_reg = -1;
    for (int a = 0; a < PHY_MAX_ADDR; a++)
        f->regs[a][MII_PHYSID1] = f->regs[a][MII_PHYSID2] = 0xffff;
    f->bus->name = name;
    strlcpy(f->bus->id, id, sizeof(f->bus->id));
    f->bus->read = fake_mdio_read;
    f->bus->write = fake_mdio_write;
    f->bus->priv = f;
    return f;
}

static inline void fake_phy_at(fake_mdio *f, int addr, u32 id) {
    f->regs[addr][MII_PHYSID1] = id >> 16;
    f->regs[addr][MII_PHYSID2] = id & 0xffff;
}

static inline void fake_mdio_free(fake_mdio *f) {
    if (f->bus->state == MDIOBUS_REGISTERED)
        mdiobus_unregister(f->bus);
    mdiobus_free(f->bus);
    kfree(f);
}

// The value last written to a register, or -1.
static inline int fake_last_write(fake_mdio *f, int addr, int reg) {
    for (int i = f->log_len - 1; i >= 0; i--)
        if (f->log[i].write && f->log[i].addr == addr && f->log[i].reg == reg)
            return f->log[i].val;
    return -1;
}

static inline int fake_write_count(fake_mdio *f, int addr, int reg) {
    int n = 0;
    for (int i = 0; i < f->log_len; i++)
        n += f->log[i].write && f->log[i].addr == addr && f->log[i].reg == reg;
    return n;
}

// A registered bus with one PHY of identifier id at addr, and that PHY;
// null when either fails.
static inline phy_device *fake_bus_with_phy(fake_mdio **out, const char *name, const char *bus_id, int addr,
                                            u32 id) {
    fake_mdio *f = *out = fake_mdio_new(name, bus_id);
    if (!f)
        return nullptr;
    fake_phy_at(f, addr, id);
    if (mdiobus_register(f->bus))
        return nullptr;
    return f->bus->phy_table[addr];
}
