// The MDIO controller over a register block in memory: a controller ready
// at once, a stuck one, the 5-bit address fields, and the free-address scan
// for the TBI PHY.
#include <tests/kernel/framework/log_text.h>
#include <xumel/fsl_pq_mdio.h>
#include <tests/kernel/framework/xtest.h>

#include "phy/fake_mdio.h"
#include <drivers/net/fsl_pq_mdio_internal.h>

static void mdio_read_ready_at_once(xtest *t) {
    fsl_pq_mdio_regs regs = {};
    regs.miimstat = 0xabcd1234;
    u32 err = qel_mii_rderr;
    XT_EXPECT_EQ(t, fsl_pq_local_mdio_read(&regs, 3, 2), 0x1234);
    XT_EXPECT_EQ(t, qel_mii_rdtime, 100000u);
    XT_EXPECT_EQ(t, qel_mii_rderr, err);
    XT_EXPECT_EQ(t, regs.miimadd, 0x0302u);
    XT_EXPECT_EQ(t, regs.miimcom, 1u);
    XT_EXPECT_EQ(t, fsl_pq_local_mdio_write(&regs, 3, 4, 0x1e0), 0);
    XT_EXPECT_EQ(t, regs.miimcon, 0x1e0u);
    XT_EXPECT_EQ(t, qel_mii_wrtime, 100000u);
}

// A register or address above 31 stays in its own field.
static void mdio_address_fields(xtest *t) {
    fsl_pq_mdio_regs regs = {};
    struct {
        int addr, reg;
        u32 miimadd;
    } cases[] = { { 3, 0x25, 0x0305 }, { 0x23, 1, 0x0301 }, { 31, 31, 0x1f1f }, { 0, 0xffff, 0x001f } };
    for (auto &c : cases) {
        fsl_pq_local_mdio_read(&regs, c.addr, c.reg);
        XT_EXPECT_EQ(t, regs.miimadd, c.miimadd);
        fsl_pq_local_mdio_write(&regs, c.addr, c.reg, 0);
        XT_EXPECT_EQ(t, regs.miimadd, c.miimadd);
    }
}

static void mdio_timeouts_counted(xtest *t) {
    fsl_pq_mdio_regs regs = {};
    regs.miimind = MIIMIND_BUSY;
    u32 rd = qel_mii_rderr, wr = qel_mii_wrerr, mark = log_mark();
    XT_EXPECT_EQ(t, fsl_pq_local_mdio_read(&regs, 1, 1), -EAGAIN);
    XT_EXPECT_EQ(t, fsl_pq_local_mdio_write(&regs, 1, 1, 5), -EAGAIN);
    XT_EXPECT_EQ(t, qel_mii_rderr, rd + 1);
    XT_EXPECT_EQ(t, qel_mii_wrerr, wr + 1);
    XT_EXPECT(t, !log_contains(mark, "lockup"));
    qel_mii_dbg = 1;
    XT_EXPECT_EQ(t, fsl_pq_local_mdio_read(&regs, 1, 2), -EAGAIN);
    qel_mii_dbg = 0;
    XT_EXPECT(t, log_contains(mark, "fsl_pq_local_mdio_read lockup(bus "));
    // Not valid (0x4) also keeps a read waiting.
    regs.miimind = MIIMIND_NOTVALID;
    XT_EXPECT_EQ(t, fsl_pq_local_mdio_read(&regs, 1, 1), -EAGAIN);
    XT_EXPECT_EQ(t, fsl_pq_local_mdio_write(&regs, 1, 1, 5), 0);
}

// The scan starts at 31, the highest address the field holds.
static void mdio_tbi_scan(xtest *t) {
    struct {
        int empty; // the one address nothing answers, or -1
        int fail;  // an address whose read fails, or -1
        int result;
        u32 tbiaddr;
    } cases[] = {
        { 31, -1, 0, 31 }, { 7, -1, 0, 7 }, { 0, -1, -EBUSY, 0 }, { -1, -1, -EBUSY, 0 }, { 3, 20, 0, 0xffffffff },
    };
    for (auto &c : cases) {
        fake_mdio *f = fake_mdio_new("xt tbi bus", "xttbi");
        XT_ASSERT(t, f);
        mutex_init(&f->bus->mdio_lock);
        for (int a = 0; a < PHY_MAX_ADDR; a++)
            if (a != c.empty)
                fake_phy_at(f, a, 0x01410cc0);
        f->fail_addr = c.fail;
        u32 tbiaddr = 0;
        XT_EXPECT_EQ(t, fsl_pq_tbi_scan(f->bus, &tbiaddr), c.result);
        XT_EXPECT_EQ(t, tbiaddr, c.tbiaddr);
        for (int i = 0; i < f->log_len; i++)
            XT_EXPECT(t, f->log[i].addr < 32);
        if (c.empty == 31)
            XT_EXPECT_EQ(t, (int)f->log[0].addr, 31);
        fake_mdio_free(f);
    }
}

XTEST_SUITE(drivers_net_fsl_pq_mdio, XTEST_CASE(mdio_read_ready_at_once), XTEST_CASE(mdio_address_fields),
            XTEST_CASE(mdio_timeouts_counted), XTEST_CASE(mdio_tbi_scan));
