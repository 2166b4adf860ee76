// A station address from the device tree: the first valid of the three
// properties, skipping all-zero, multicast and wrong-length values.
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/of_net.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/fdt_blob.h>

// Builds a one-node tree for each case, swaps it in as the live tree and compares the address
// found for that node with the expected array. A property whose pointer is null is left out of the
// node, so the table controls which of mac-address, local-mac-address and address exist; they are
// tried in that order.
static void of_mac_address(xtest *t) {
    static const u8 zero[6] = {}, multicast[6] = { 1, 2, 3, 4, 5, 6 },
                    good[6] = { 0, 0x11, 0x22, 0x33, 0x44, 0x55 },
                    other[6] = { 2, 0, 0, 0, 0, 9 }, short5[5] = { 0, 1, 2, 3, 4 };
    static const struct {
        const u8 *mac, *local, *addr;
        // Applies to "mac-address" alone; the other two are written with 6 bytes.
        u32 mac_len;
        const u8 *want;
    } cases[] = {
        { good, other, nullptr, 6, good },
        { zero, good, other, 6, good },         // all zeros falls through
        { multicast, nullptr, other, 6, other },
        { short5, other, nullptr, 5, other },   // wrong length
        { zero, zero, multicast, 6, nullptr },
    };
    for (const auto &c : cases) {
        static fdt_blob b;
        b.start(17);
        b.begin("");
        b.begin("ethernet");
        if (c.mac)
            b.prop("mac-address", c.mac, c.mac_len);
        if (c.local)
            b.prop("local-mac-address", c.local, 6);
        if (c.addr)
            b.prop("address", c.addr, 6);
        b.end();
        b.end();
        live_tree_swap swap(b.finish());
        of_node *np = of_find_node_by_path("/ethernet");
        const u8 *got = (const u8 *)of_get_mac_address(np);
        // A null want asks for a null result. Otherwise the bytes are compared, since the value
        // was read from the built tree.
        bool ok = c.want ? got && !memcmp(got, c.want, 6) : got == nullptr;
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "case %d", (int)(&c - cases));
        of_node_put(np);
    }
}

XTEST_SUITE(of_net, XTEST_CASE(of_mac_address));
