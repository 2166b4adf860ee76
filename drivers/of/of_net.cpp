// A network device's station address from its device-tree node.
#include <xumel/export.h>
#include <xumel/of.h>
#include <xumel/of_net.h>

// Neither multicast (bit 0 of the first byte) nor all zeros.
static bool valid_ether_addr(const unsigned char *a) {
    return !(a[0] & 1) && (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]);
}

extern "C" const void *of_get_mac_address(of_node *np) {
    static const char *const names[] = { "mac-address", "local-mac-address", "address" };
    for (const char *name : names) {
        int len;
        const unsigned char *addr = (const unsigned char *)of_get_property(np, name, &len);
        if (addr && len == 6 && valid_ether_addr(addr))
            return addr;
    }
    return nullptr;
}
EXPORT_KSYM(of_get_mac_address);
