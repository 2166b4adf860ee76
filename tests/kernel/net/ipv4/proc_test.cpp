// /proc/net/snmp's IcmpMsg lines: the non-zero message counters of the
// namespace in slot order, received types as "InTypeN" and sent ones as
// "OutTypeN", sixteen to a pair of lines.
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/framework/xtest.h>
#include <xumel/softirq.h>
#include <xumel/string.h>

namespace {

char text[8192];
u32 saved[2][ICMPMSG_MIB_SLOTS];

// The message block of the initial namespace set to the given counters
// (the rest 0) for a scope, its own values put back after.
struct icmpmsg_counters {
    icmpmsg_counters(const int *slot, const u32 *value, int n) {
        // Bottom halves off while the block changes hands; the read itself
        // may sleep.
        local_bh_disable();
        for (int c = 0; c < 2; c++) {
            memcpy(saved[c], init_net.ipv4_icmpmsg_mib[c], sizeof(saved[c]));
            memset(init_net.ipv4_icmpmsg_mib[c], 0, sizeof(saved[c]));
        }
        // Each value split over both copies, as the reader sums them.
        for (int i = 0; i < n; i++) {
            init_net.ipv4_icmpmsg_mib[0][slot[i]] = value[i] / 2;
            init_net.ipv4_icmpmsg_mib[1][slot[i]] = value[i] - value[i] / 2;
        }
        local_bh_enable();
    }
    ~icmpmsg_counters() {
        local_bh_disable();
        for (int c = 0; c < 2; c++)
            memcpy(init_net.ipv4_icmpmsg_mib[c], saved[c], sizeof(saved[c]));
        local_bh_enable();
    }
};

// The IcmpMsg part of the file: from its first "\nIcmpMsg:" to the line
// after the last, or "" when there is none.
const char *icmpmsg_part(char *whole) {
    char *start = strstr(whole, "\nIcmpMsg:");
    if (!start)
        return "";
    char *tcp = strstr(start, "\nTcp:");
    if (tcp)
        *tcp = 0;
    return start;
}

void icmpmsg_groups(xtest *t) {
    static const struct {
        const char *what;
        int n;
        int slot[17];
        u32 value[17];
        const char *lines;
    } cases[] = {
        { "no messages", 0, {}, {}, "" },
        { "one sent echo reply", 1, { 256 }, { 7 },
          "\nIcmpMsg: OutType0\nIcmpMsg: 7" },
        { "received before sent, in slot order", 3, { 264, 3, 8 }, { 1, 2, 4294967295u },
          "\nIcmpMsg: InType3 InType8 OutType8\nIcmpMsg: 2 4294967295 1" },
        { "sixteen make one group", 16,
          { 0, 3, 4, 5, 8, 11, 12, 13, 14, 17, 18, 255, 256, 259, 264, 511 },
          { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 },
          "\nIcmpMsg: InType0 InType3 InType4 InType5 InType8 InType11 InType12 InType13"
          " InType14 InType17 InType18 InType255 OutType0 OutType3 OutType8 OutType255"
          "\nIcmpMsg: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16" },
        { "the seventeenth starts a second group", 17,
          { 0, 3, 4, 5, 8, 11, 12, 13, 14, 17, 18, 255, 256, 259, 264, 267, 511 },
          { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17 },
          "\nIcmpMsg: InType0 InType3 InType4 InType5 InType8 InType11 InType12 InType13"
          " InType14 InType17 InType18 InType255 OutType0 OutType3 OutType8 OutType11"
          "\nIcmpMsg: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"
          "\nIcmpMsg: OutType255\nIcmpMsg: 17" },
    };
    for (const auto &c : cases) {
        ssize_t len;
        {
            icmpmsg_counters set(c.slot, c.value, c.n);
            len = proc_read_text("net/snmp", text, sizeof(text));
        }
        if (len <= 0) {
            xtest_fail(t, __FILE__, __LINE__, "%s: read %d", c.what, (int)len);
            continue;
        }
        // The lines sit between the Icmp totals and the Tcp lines.
        if (!strstr(text, "\nIcmp: ") || !strstr(text, "\nTcp: RtoAlgorithm"))
            xtest_fail(t, __FILE__, __LINE__, "%s: the groups around them", c.what);
        const char *got = icmpmsg_part(text);
        if (strcmp(got, c.lines))
            xtest_fail(t, __FILE__, __LINE__, "%s: got \"%s\", want \"%s\"", c.what, got, c.lines);
    }
}

} // namespace

XTEST_SUITE(net_ipv4_proc, XTEST_CASE(icmpmsg_groups));
