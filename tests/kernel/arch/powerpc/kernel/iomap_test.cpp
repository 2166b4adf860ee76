// The iomap accessors on a memory cookie: byte order of each width and the
// repeated forms at one address.
#include <asm/io.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// The plain forms take the lowest address as the least significant byte, so 12 34 reads as 0x3412;
// the be forms read it as 0x1234.
static void iomap_reads(xtest *t) {
    alignas(4) u8 reg[4] = { 0x12, 0x34, 0x56, 0x78 };
    static const struct {
        unsigned int (*read)(void *);
        unsigned int want;
    } cases[] = {
        { ioread8, 0x12 },         { ioread16, 0x3412 },         { ioread16be, 0x1234 },
        { ioread32, 0x78563412u }, { ioread32be, 0x12345678u },
    };
    for (const auto &c : cases)
        XT_EXPECT_EQ(t, c.read(reg), c.want);
}

static void iomap_writes(xtest *t) {
    static const struct {
        // Each row sets exactly one of the three pointers. The loop calls the first that is not
        // null and falls through to w32, so a row without a writer would call a null pointer.
        void (*w8)(u8, void *);
        void (*w16)(u16, void *);
        void (*w32)(u32, void *);
        u8 want[4];
    } cases[] = {
        { iowrite8, nullptr, nullptr, { 0x12, 0xee, 0xee, 0xee } },
        { nullptr, iowrite16, nullptr, { 0x34, 0x12, 0xee, 0xee } },
        { nullptr, iowrite16be, nullptr, { 0x12, 0x34, 0xee, 0xee } },
        { nullptr, nullptr, iowrite32, { 0x78, 0x56, 0x34, 0x12 } },
        { nullptr, nullptr, iowrite32be, { 0x12, 0x34, 0x56, 0x78 } },
    };
    for (const auto &c : cases) {
        alignas(4) u8 reg[4];
        // Bytes still 0xee afterwards show that the access was no wider than its name says.
        memset(reg, 0xee, sizeof(reg));
        if (c.w8)
            c.w8(0x12, reg);
        else if (c.w16)
            c.w16(0x1234, reg);
        else
            c.w32(0x12345678, reg);
        XT_EXPECT(t, memcmp(reg, c.want, 4) == 0);
    }
}

static void iomap_repeated(xtest *t) {
    alignas(4) u8 reg[4] = { 0x12, 0x34, 0x56, 0x78 };
    u32 l[3] = { 0, 0, 0 };
    // The repeated forms do not swap: the word arrives as 0x12345678, where ioread32 gives
    // 0x78563412 for the same bytes.
    ioread32_rep(reg, l, 2);
    XT_EXPECT(t, l[0] == 0x12345678u && l[1] == 0x12345678u && l[2] == 0);
    u16 w[2] = { 0, 0 };
    ioread16_rep(reg + 2, w, 2);
    XT_EXPECT(t, w[0] == 0x5678 && w[1] == 0x5678);
    u8 b[3] = { 9, 9, 9 };
    ioread8_rep(reg, b, 0);
    XT_EXPECT(t, b[0] == 9);

    const u8 src[3] = { 1, 2, 3 };
    // All three bytes go to reg[0], so the last one remains and reg[1] keeps its old value.
    iowrite8_rep(reg, src, 3);
    XT_EXPECT(t, reg[0] == 3 && reg[1] == 0x34);
    const u16 ws[2] = { 0xaabb, 0xccdd };
    // The second element overwrites the first, and reg[2] still holds 0x56 from the start.
    iowrite16_rep(reg, ws, 2);
    XT_EXPECT(t, reg[0] == 0xcc && reg[1] == 0xdd && reg[2] == 0x56);
    const u32 ls[2] = { 0x01020304, 0x05060708 };
    iowrite32_rep(reg, ls, 2);
    XT_EXPECT_EQ(t, *(u32 *)reg, 0x05060708u);
}

static void iomap_ports(xtest *t) {
    // Mapping a port only adds it to the base; the test compares addresses and accesses no port.
    XT_EXPECT(t, ioport_map(0x3f8, 8) == (void *)(isa_io_base + 0x3f8));
    XT_EXPECT(t, ioport_map(0, 1) == (void *)isa_io_base);
    ioport_unmap(ioport_map(0x60, 1));
}

XTEST_SUITE(iomap, XTEST_CASE(iomap_reads), XTEST_CASE(iomap_writes), XTEST_CASE(iomap_repeated),
            XTEST_CASE(iomap_ports));
