// The eTSEC port's ethtool operations, tuning files and console dump, on a
// port whose registers are memory and whose PHY is a record of the case.
#include <xumel/mii.h>
#include <xumel/mutex.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/net/sysfs_files.h>
#include "gianfar_fixture.h"
#include "phy/fake_mdio.h"

// The cases call through the table, so a function wired to the wrong slot fails here as well.
static const ethtool_operations *ops = &gfar_ethtool_ops;

static void ethtool_coalescing(xtest *t) {
    net_device *dev = xt_port(FSL_GIANFAR_DEV_HAS_COALESCE, 8, false);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    phy_device phy = {};
    ethtool_coalesce c = {};
    c.words[1] = 100; // receive microseconds
    c.words[2] = 4;   // receive frames
    // Words 5 and 6 are the transmit side's microseconds and frames.
    c.words[5] = 100;
    c.words[6] = 8;
    // No PHY: the switches are set all the same.
    XT_EXPECT_EQ(t, ops->set_coalesce(dev, &c), -ENODEV);
    XT_EXPECT_EQ(t, p->rx_queue[0]->coalesce_on, 1);
    XT_EXPECT_EQ(t, ops->get_coalesce(dev, &c), -ENODEV);
    p->phydev = &phy;
    // Time is held in ticks whose length depends on the link speed, rounded up when set and down
    // when read back. At 100 Mbit/s a tick is 2.56 us: 100 / 2.56 = 39.06 becomes 40 ticks, which
    // read back as 102 us. At 1000 it is 0.512 us, giving 196 ticks and 100 us, and at 10 it is
    // 25.6 us, giving 4 ticks and 102 us.
    static const struct {
        int speed;
        u32 ticks, usecs;
    } speeds[] = { { 100, 40, 102 }, { 1000, 196, 100 }, { 10, 4, 102 } };
    for (const auto &s : speeds) {
        phy.speed = s.speed;
        XT_EXPECT_EQ(t, ops->set_coalesce(dev, &c), 0);
        // The top bit switches coalescing on, the frame count starts at bit 21 and the ticks fill
        // the low bits: 4 frames and 40 ticks make 0x80800028.
        XT_EXPECT_EQ(t, p->rx_queue[0]->coalesce_word, 0x80000000u | (4u << 21) | s.ticks);
        XT_EXPECT_EQ(t, p->tx_queue[0]->coalesce_word, 0x80000000u | (8u << 21) | s.ticks);
        XT_EXPECT_EQ(t, gfar_read(p, GFAR_RXIC), p->rx_queue[0]->coalesce_word);
        // Starts out as zeros, so the values checked below must come from the call.
        ethtool_coalesce back = {};
        XT_EXPECT_EQ(t, ops->get_coalesce(dev, &back), 0);
        XT_EXPECT_EQ(t, back.words[1], s.usecs);
        XT_EXPECT_EQ(t, back.words[2], 4u);
        XT_EXPECT_EQ(t, back.words[5], s.usecs);
        XT_EXPECT_EQ(t, back.words[6], 8u);
    }
    // Limits; a zero field switches coalescing off.
    ethtool_coalesce bad = c;
    // Each bad request starts as a copy of the good one, so a single field is at fault. 0x10000 is
    // one more than 16 bits hold, and 256 frames one more than 8 bits hold.
    bad.words[1] = 0x10000;
    XT_EXPECT_EQ(t, ops->set_coalesce(dev, &bad), -EINVAL);
    bad = c;
    bad.words[6] = 256;
    XT_EXPECT_EQ(t, ops->set_coalesce(dev, &bad), -EINVAL);
    bad = c;
    // Accepted, unlike the two above: the receive side goes off and its register is cleared.
    bad.words[2] = 0;
    XT_EXPECT_EQ(t, ops->set_coalesce(dev, &bad), 0);
    XT_EXPECT_EQ(t, p->rx_queue[0]->coalesce_on, 0);
    XT_EXPECT_EQ(t, gfar_read(p, GFAR_RXIC), 0u);
    // The PHY is still attached and the request is valid, so the missing capability alone causes
    // the refusal.
    p->caps = 0;
    XT_EXPECT_EQ(t, ops->set_coalesce(dev, &c), -EOPNOTSUPP);
    XT_EXPECT_EQ(t, ops->get_coalesce(dev, &c), -EOPNOTSUPP);
    // The PHY is a record on this function's stack; the port must not hold a pointer to it when it
    // is freed.
    p->phydev = nullptr;
    xt_port_free(dev);
}

// Ring sizes of a port that is down: stored for the next bring-up.
static void ethtool_ring_sizes(xtest *t) {
    net_device *dev = xt_port(0, 8, false);
    XT_ASSERT(t, dev);
    strlcpy(dev->name, "xtring0", IFNAMSIZ);
    gfar_port *p = gfar_priv(dev);
    static const struct {
        u32 rx, tx;
        int ret;
    } cases[] = {
        { 128, 64, 0 }, { 256, 256, 0 }, { 1, 2, 0 }, { 200, 64, -EINVAL },
        { 128, 0, -EINVAL }, { 512, 64, -EINVAL }, { 64, 1024, -EINVAL },
    };
    // The last sizes accepted, starting from the 8 the port was made with. After a refused request
    // the port must still report these.
    u32 rx = 8, tx = 8;
    for (const auto &c : cases) {
        // 200 is refused because it is not a power of two, 512 and 1024 because they exceed 256.
        // In { 128, 0 } the receive size alone would do, but the request is refused as a whole:
        // the sizes read back stay 1 and 2 from the last accepted row.
        ethtool_ringparam r = {};
        r.rx_pending = c.rx;
        r.tx_pending = c.tx;
        XT_EXPECT_EQ(t, ops->set_ringparam(dev, &r), c.ret);
        if (!c.ret) {
            rx = c.rx;
            tx = c.tx;
        }
        ethtool_ringparam back = {};
        ops->get_ringparam(dev, &back);
        if (back.rx_pending != rx || back.rx_jumbo_pending != rx || back.tx_pending != tx ||
            back.rx_max_pending != 256 || back.tx_max_pending != 256)
            xtest_fail(t, __FILE__, __LINE__, "%u/%u: %u/%u", c.rx, c.tx, back.rx_pending, back.tx_pending);
    }
    // Left by { 1, 2 }, the last accepted row. The transmit ring is empty, so all of its 2
    // descriptors count as free.
    XT_EXPECT_EQ(t, p->tx_queue[0]->free_descs, 2u);
    XT_EXPECT_EQ(t, p->total_rx_ring_size, 1u);
    xt_port_free(dev);
}

static void ethtool_statistics(xtest *t) {
    net_device *dev = xt_port(FSL_GIANFAR_DEV_HAS_RMON, 8, false);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    // 14 counters kept by the driver followed by 44 read from the hardware. Name 13 is thus the
    // last of the first group and name 14 the first of the second.
    XT_EXPECT_EQ(t, ops->get_sset_count(dev, ETH_SS_STATS), 58);
    XT_EXPECT_EQ(t, ops->get_sset_count(dev, ETH_SS_TEST), -EOPNOTSUPP);
    // Each name takes a fixed slot of 32 bytes, so name i starts at i * 32.
    static u8 names[58 * 32];
    ops->get_strings(dev, ETH_SS_STATS, names);
    XT_EXPECT_STREQ(t, (char *)names, "rx-dropped-by-kernel");
    XT_EXPECT_STREQ(t, (char *)names + 13 * 32, "tx-timeout-errors");
    XT_EXPECT_STREQ(t, (char *)names + 14 * 32, "tx-rx-64-frames");
    XT_EXPECT_STREQ(t, (char *)names + 50 * 32, "reserved");
    XT_EXPECT_STREQ(t, (char *)names + 57 * 32, "tx-fragmented-frames");
    for (u32 i = 0; i < 44; i++)
        gfar_write(p, GFAR_MIB + 4 * i, 1000 + i);
    // Needs more than 32 bits, so a copy through a u32 would lose the upper part and yield 1.
    p->extra_stats[GFAR_RX_CRCERR] = 0x100000001ull;
    u64 v[58];
    ops->get_ethtool_stats(dev, nullptr, v);
    XT_EXPECT_EQ(t, v[GFAR_RX_CRCERR], 0x100000001ull);
    XT_EXPECT_EQ(t, v[14], 1000ull);
    // Entry 57 is hardware counter 57 - 14 = 43, which was set to 1000 + 43.
    XT_EXPECT_EQ(t, v[57], 1043ull);
    p->caps = 0;
    XT_EXPECT_EQ(t, ops->get_sset_count(dev, ETH_SS_STATS), 14);
    // The register window, word by word from offset 0.
    p->caps = FSL_GIANFAR_DEV_HAS_RMON;
    XT_EXPECT_EQ(t, ops->get_regs_len(dev), 4096);
    static u32 regs[1024];
    ethtool_regs hdr = { .cmd = 4, .version = 0, .len = 4096 };
    gfar_write(p, 0, 0x01240000);
    ops->get_regs(dev, &hdr, regs);
    XT_EXPECT_EQ(t, regs[0], 0x01240000u);
    // GFAR_MIB is a byte offset and regs an array of words, hence the shift by 2. Counter 3 still
    // holds the 1003 written above.
    XT_EXPECT_EQ(t, regs[(GFAR_MIB >> 2) + 3], 1003u);
    ethtool_drvinfo info = {};
    ops->get_drvinfo(dev, &info);
    XT_EXPECT_STREQ(t, info.driver, "gfar-enet");
    XT_EXPECT_STREQ(t, info.version, "1.3");
    XT_EXPECT_STREQ(t, info.fw_version, "N/A");
    XT_EXPECT_STREQ(t, info.bus_info, "N/A");
    xt_port_free(dev);
}

// The snapshot's running totals follow 16-bit counters across a wrap.
static void ethtool_error_snapshot(xtest *t) {
    net_device *dev = xt_port(FSL_GIANFAR_DEV_HAS_RMON, 8, false);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    u32 w[10];
    // A pattern that none of the real results has, so an untouched buffer can be told from one
    // filled with zeros.
    memset(w, 0xee, sizeof(w));
    ops->get_err_snapshot(dev, (u8 *)w);
    XT_EXPECT_EQ(t, w[0], 0xeeeeeeeeu); // no PHY: nothing written
    phy_device phy = {};
    p->phydev = &phy;
    auto mib = [&](u32 i, u32 v) { gfar_write(p, GFAR_MIB + 4 * i, v); };
    mib(19, 0xfff0);
    mib(20, 5);
    mib(22, 2);
    mib(13, 11);
    mib(28, 12);
    mib(33, 13);
    mib(35, 14);
    mib(29, 15);
    p->extra_stats[GFAR_RX_BABR] = 21;
    p->extra_stats[GFAR_EBERR] = 22;
    p->extra_stats[GFAR_TX_BABT] = 23;
    ops->get_err_snapshot(dev, (u8 *)w);
    // The first entry is a sum, counter 20 plus counter 22: 5 + 2 = 7. The inputs behind the
    // others all differ, so two swapped sources would show.
    static const u32 want[10] = { 7, 0xfff0, 21, 22, 11, 12, 23, 13, 14, 15 };
    for (int i = 0; i < 10; i++)
        XT_EXPECT_EQ(t, w[i], want[i]);
    mib(19, 0x0010);
    mib(20, 6);
    ops->get_err_snapshot(dev, (u8 *)w);
    // From 0xfff0 to 0x0010 the counter moved 0x20 steps modulo 0x10000, so the total becomes
    // 0x10010 instead of falling back.
    XT_EXPECT_EQ(t, w[1], 0xfff0u + 0x20);
    // Only the growth since the last snapshot is added: counter 20 went up by 1 and counter 22 not
    // at all, so 7 becomes 8. Adding the raw values again would count the earlier errors twice.
    XT_EXPECT_EQ(t, w[0], 8u);
    p->phydev = nullptr;
    xt_port_free(dev);
}

// The tuning files of a registered port, and "phyreg" over a software bus.
static void ethtool_tuning_files(xtest *t) {
    net_device *dev = xt_port(FSL_GIANFAR_DEV_HAS_BD_STASHING | FSL_GIANFAR_DEV_HAS_BUF_STASHING, 8, true);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    gfar_init_sysfs(dev);
    char buf[256];
    static const struct {
        const char *file, *want;
    } defaults[] = { { "bd_stash", "off\n" }, { "rx_stash_size", "0\n" }, { "rx_stash_index", "0\n" },
                     { "fifo_threshold", "256\n" }, { "fifo_starve", "64\n" }, { "fifo_starve_off", "128\n" } };
    for (const auto &d : defaults) {
        sysfs_text(dev->name, d.file, buf, sizeof(buf));
        XT_EXPECT_STREQ(t, buf, d.want);
    }
    static const struct {
        const char *text;
        bool on;
    } stash[] = { { "on\n", true }, { "onx\n", true }, { "0\n", false }, { "1", true },
                  { "off\n", false }, { "o\n", false }, { "\n", false } };
    // The rows share one port, so each starts from the state the one before left: "onx" comes
    // while stashing is on and must not switch it off. The driver's flag and register bit 0x800
    // are both checked, as they have to change together.
    for (const auto &s : stash) {
        XT_EXPECT_EQ(t, sysfs_write(dev->name, "bd_stash", s.text), (ssize_t)strlen(s.text));
        if (!!(p->state_bits & GFAR_BD_STASH) != s.on || !!(gfar_read(p, GFAR_ATTR) & 0x800) != s.on)
            xtest_fail(t, __FILE__, __LINE__, "bd_stash \"%s\"", s.text);
    }
    // Values above 511 are ignored; the low 9 bits of the register change.
    gfar_write(p, GFAR_FIFO_TX_THR, 0xfffffe00);
    // An ignored value still returns the full length, here 3, so the writer sees no error; only
    // the unchanged 256 tells.
    XT_EXPECT_EQ(t, sysfs_write(dev->name, "fifo_threshold", "600"), 3);
    XT_EXPECT_EQ(t, p->fifo_threshold, 256u);
    // The prefix selects hexadecimal: 0x12c is 300. The upper 23 bits, set beforehand, must
    // survive the update.
    XT_EXPECT_EQ(t, sysfs_write(dev->name, "fifo_threshold", "0x12c"), 5);
    XT_EXPECT_EQ(t, p->fifo_threshold, 300u);
    XT_EXPECT_EQ(t, gfar_read(p, GFAR_FIFO_TX_THR), 0xfffffe00u | 300);
    XT_EXPECT_EQ(t, sysfs_write(dev->name, "fifo_starve_off", "200\n"), 4);
    XT_EXPECT_EQ(t, gfar_read(p, GFAR_FIFO_TX_STARVE_OFF), 200u);
    // Stashing: a size above the buffer length is ignored.
    XT_EXPECT_EQ(t, sysfs_write(dev->name, "rx_stash_size", "4000"), 4);
    XT_EXPECT_EQ(t, p->rx_stash_size, 0u);
    XT_EXPECT_EQ(t, sysfs_write(dev->name, "rx_stash_size", "96"), 2);
    // The size goes into the upper half of the register and the index into the lower half, so
    // setting one must keep the other.
    XT_EXPECT_EQ(t, gfar_read(p, GFAR_ATTRELI), 96u << 16);
    XT_EXPECT(t, gfar_read(p, GFAR_ATTR) & 0x4000);
    // 200 lies beyond the 96 bytes being stashed and is ignored, while 16 lies within them. The
    // size therefore has to be written first.
    XT_EXPECT_EQ(t, sysfs_write(dev->name, "rx_stash_index", "200"), 3);
    XT_EXPECT_EQ(t, p->rx_stash_index, 0u);
    XT_EXPECT_EQ(t, sysfs_write(dev->name, "rx_stash_index", "16"), 2);
    XT_EXPECT_EQ(t, gfar_read(p, GFAR_ATTRELI), (96u << 16) | 16);

    // Without a PHY both directions of the file fail, whatever the text says.
    XT_EXPECT_EQ(t, sysfs_text(dev->name, "phyreg", buf, sizeof(buf)), -ENXIO);
    XT_EXPECT_EQ(t, sysfs_write(dev->name, "phyreg", "4 1140"), -ENXIO);
    fake_mdio *f = fake_mdio_new("xt gfar bus", "xtgfar");
    XT_ASSERT(t, f);
    mutex_init(&f->bus->mdio_lock);
    phy_device phy = {};
    phy.bus = f->bus;
    phy.addr = 3;
    // Each register holds its own number in both bytes, so a value in the wrong place of the dump
    // gives itself away.
    for (int r = 0; r < 32; r++)
        f->regs[3][r] = (u16)(0x100 * r + r);
    p->phydev = &phy;
    XT_EXPECT_EQ(t, sysfs_write(dev->name, "phyreg", "4 1140"), 6);
    XT_EXPECT_EQ(t, f->regs[3][4], 0x1140);
    // Both numbers are hexadecimal and a colon separates them as well as a blank does: 1f is
    // register 31.
    XT_EXPECT_EQ(t, sysfs_write(dev->name, "phyreg", "1f:abcd\n"), 8);
    XT_EXPECT_EQ(t, f->regs[3][31], 0xabcd);
    // No value, a value or register that is not hexadecimal, and an empty line.
    static const char *const bad[] = { "4", "4 ", "x 12", "4 zz", "\n" };
    for (const char *b : bad)
        if (sysfs_write(dev->name, "phyreg", b) != -EINVAL)
            xtest_fail(t, __FILE__, __LINE__, "phyreg \"%s\"", b);
    sysfs_text(dev->name, "phyreg", buf, sizeof(buf));
    // Registers 4 and 31 show the two accepted writes. The rest keep their first values, so the
    // refused lines changed nothing.
    XT_EXPECT_STREQ(t, buf, "PHY Address 03\n"
                            "0000 0101 0202 0303  1140 0505 0606 0707\n"
                            "0808 0909 0a0a 0b0b  0c0c 0d0d 0e0e 0f0f\n"
                            "1010 1111 1212 1313  1414 1515 1616 1717\n"
                            "1818 1919 1a1a 1b1b  1c1c 1d1d 1e1e abcd\n");
    f->fail_addr = 3;
    f->fail_reg = 7;
    // One register that cannot be read fails the whole file; no partial dump is returned.
    XT_EXPECT_EQ(t, sysfs_text(dev->name, "phyreg", buf, sizeof(buf)), -EIO);
    XT_EXPECT_EQ(t, sysfs_write(dev->name, "phyreg", "7 1"), -EIO);
    // The console dump of a port with its PHY.
    gfar_dumpreg(dev);
    // The PHY record points at the fake bus, so the port lets go of it before the bus is freed.
    p->phydev = nullptr;
    fake_mdio_free(f);
    xt_port_free(dev);
}

XTEST_SUITE(ethtool_gianfar, XTEST_CASE(ethtool_coalescing), XTEST_CASE(ethtool_ring_sizes),
            XTEST_CASE(ethtool_statistics), XTEST_CASE(ethtool_error_snapshot),
            XTEST_CASE(ethtool_tuning_files));
