// IPv6 address classification: the type bits and scope of an address.
#include <net/ipv6.h>
#include <xumel/byteorder.h>
#include <xumel/export.h>

// Sorts an IPv6 address into type bits, with its scope packed into the same word, by testing
// prefixes. The first match returns, so order matters: the broad unicast test takes most of the
// space, and the ranges whose top three bits are 000 or 111 are told apart after it. An address
// that matches nothing comes back as reserved with global scope.
static constexpr u32 type_scope(u32 type, u32 scope) { return type | IPV6_ADDR_SCOPE_TYPE(scope); }

extern "C" int __ipv6_addr_type(const in6_addr *addr) {
    // Host order lets the masks below read like the written prefix: fe80::1 gives 0xFE800000.
    u32 st = be32_to_cpu(addr->s6_addr32[0]);
    // 001 to 110 in the top bits: global unicast.
    if ((st & 0xE0000000) != 0 && (st & 0xE0000000) != 0xE0000000)
        return (int)type_scope(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
    if ((st & 0xFF000000) == 0xFF000000) {
        // The scope is the low four bits of the second byte: ff02::1 has scope 2 and also gets the
        // link-local bit. Scopes other than the three tested add no type bit.
        u32 scope = addr->s6_addr[1] & 0x0f;
        u32 type = IPV6_ADDR_MULTICAST;
        if (scope == IPV6_ADDR_SCOPE_NODELOCAL)
            type |= IPV6_ADDR_LOOPBACK;
        else if (scope == IPV6_ADDR_SCOPE_LINKLOCAL)
            type |= IPV6_ADDR_LINKLOCAL;
        else if (scope == IPV6_ADDR_SCOPE_SITELOCAL)
            type |= IPV6_ADDR_SITELOCAL;
        return (int)type_scope(type, scope);
    }
    // The mask covers ten bits, so fe80 through febf match.
    if ((st & 0xFFC00000) == 0xFE800000)
        return (int)type_scope(IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_LINKLOCAL);
    if ((st & 0xFFC00000) == 0xFEC00000)
        return (int)type_scope(IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_SITELOCAL);
    if ((st & 0xFE000000) == 0xFC000000)
        return (int)type_scope(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
    if (addr->s6_addr32[0] == 0 && addr->s6_addr32[1] == 0) {
        u32 w2 = be32_to_cpu(addr->s6_addr32[2]), w3 = be32_to_cpu(addr->s6_addr32[3]);
        if (w2 == 0) {
            if (w3 == 0)
                return IPV6_ADDR_ANY;
            if (w3 == 1)
                return (int)type_scope(IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST,
                                       IPV6_ADDR_SCOPE_LINKLOCAL);
            return (int)type_scope(IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
        }
        if (w2 == 0x0000ffff)
            return (int)type_scope(IPV6_ADDR_MAPPED, IPV6_ADDR_SCOPE_GLOBAL);
    }
    return (int)type_scope(IPV6_ADDR_RESERVED, IPV6_ADDR_SCOPE_GLOBAL);
}
EXPORT_KSYM(__ipv6_addr_type);
