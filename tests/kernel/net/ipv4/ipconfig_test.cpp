// Boot-time IP configuration: the "ip=" and "dhcpclass=" words as tables
// (kept state saved around each), the root path's address, and what a boot
// left behind: /proc/net/pnp and the chosen device's address and route,
// for a DHCP answer and for a manual configuration.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <xumel/string.h>
#include <xumel/utsname.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/framework/xtest.h>
#include <net/ipv4/ipconfig_internal.h>

static constexpr __be32 NONE = 0xffffffffu;

static __be32 ip4(u8 a, u8 b, u8 c, u8 d) { return (u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d; }

namespace {
// The option words' state, restored when the case ends.
struct saved_config {
    int enabled = ipcfg_enabled;
    u16 protos = ipcfg_protos;
    __be32 my = ipcfg_myaddr, mask = ipcfg_netmask, gw = ipcfg_gateway, serv = ipcfg_servaddr;
    int host_set = ipcfg_host_set;
    char dev[16], vendor[253];
    new_utsname uts = init_uts_ns.name;
    saved_config() {
        memcpy(dev, ipcfg_user_dev_name, sizeof(dev));
        memcpy(vendor, ipcfg_vendor_class, sizeof(vendor));
    }
    ~saved_config() { restore(); }
    void restore() {
        ipcfg_enabled = enabled;
        ipcfg_protos = protos;
        ipcfg_myaddr = my;
        ipcfg_netmask = mask;
        ipcfg_gateway = gw;
        ipcfg_servaddr = serv;
        ipcfg_host_set = host_set;
        memcpy(ipcfg_user_dev_name, dev, sizeof(dev));
        memcpy(ipcfg_vendor_class, vendor, sizeof(vendor));
        init_uts_ns.name = uts;
    }
    // The state before any option.
    void fresh() {
        ipcfg_enabled = 0;
        ipcfg_protos = 0x103;
        ipcfg_myaddr = ipcfg_netmask = ipcfg_gateway = ipcfg_servaddr = NONE;
        ipcfg_host_set = 0;
        ipcfg_user_dev_name[0] = 0;
        strcpy(init_uts_ns.name.nodename, "(none)");
        strcpy(init_uts_ns.name.domainname, "(none)");
    }
};
} // namespace

static void ipconfig_ip_option(xtest *t) {
    saved_config saved;
    static const struct {
        const char *value;
        int enabled;
        u16 protos;
        __be32 my, serv, gw, mask;
        const char *host, *nis, *dev;
    } cases[] = {
        {"dhcp", 1, 0x101, NONE, NONE, NONE, NONE, "(none)", "(none)", ""},
        {"bootp", 1, 0x001, NONE, NONE, NONE, NONE, "(none)", "(none)", ""},
        {"rarp", 1, 0x002, NONE, NONE, NONE, NONE, "(none)", "(none)", ""},
        {"both", 1, 0x003, NONE, NONE, NONE, NONE, "(none)", "(none)", ""},
        {"on", 1, 0x103, NONE, NONE, NONE, NONE, "(none)", "(none)", ""},
        {"any", 1, 0x103, NONE, NONE, NONE, NONE, "(none)", "(none)", ""},
        {"off", 0, 0x103, NONE, NONE, NONE, NONE, "(none)", "(none)", ""},
        {"none", 0, 0x103, NONE, NONE, NONE, NONE, "(none)", "(none)", ""},
        {"", 0, 0x103, NONE, NONE, NONE, NONE, "(none)", "(none)", ""},
        // Every field, the host name split at its first dot.
        {"10.0.2.15:10.0.2.4:10.0.2.2:255.255.255.0:board.lab.net:eth0:off", 1, 0x103, ip4(10, 0, 2, 15),
         ip4(10, 0, 2, 4), ip4(10, 0, 2, 2), ip4(255, 255, 255, 0), "board", "lab.net", "eth0"},
        // Empty fields keep their numbers; 0.0.0.0 is none.
        {"0.0.0.0::10.0.2.2:::eth1:dhcp", 1, 0x101, NONE, NONE, ip4(10, 0, 2, 2), NONE, "(none)", "(none)",
         "eth1"},
        // No address and a last field that is no protocol word: off.
        {":::::eth1:off", 0, 0x103, NONE, NONE, NONE, NONE, "(none)", "(none)", "eth1"},
        {"::::::bogus", 0, 0x103, NONE, NONE, NONE, NONE, "(none)", "(none)", ""},
        // A device name cut at 15 characters; fields past the seventh ignored.
        {"10.1.1.1:::::abcdefghijklmnopq:none:x:y", 1, 0x103, ip4(10, 1, 1, 1), NONE, NONE, NONE, "(none)",
         "(none)", "abcdefghijklmno"},
    };
    for (const auto &c : cases) {
        saved.fresh();
        char buf[96];
        strlcpy(buf, c.value, sizeof(buf));
        XT_EXPECT_EQ(t, ipcfg_ip_option(buf), 1);
        XT_EXPECT_EQ(t, ipcfg_enabled, c.enabled);
        XT_EXPECT_EQ(t, ipcfg_protos, c.protos);
        XT_EXPECT_EQ(t, ipcfg_myaddr, c.my);
        XT_EXPECT_EQ(t, ipcfg_servaddr, c.serv);
        XT_EXPECT_EQ(t, ipcfg_gateway, c.gw);
        XT_EXPECT_EQ(t, ipcfg_netmask, c.mask);
        XT_EXPECT_STREQ(t, init_uts_ns.name.nodename, c.host);
        XT_EXPECT_STREQ(t, init_uts_ns.name.domainname, c.nis);
        XT_EXPECT_STREQ(t, ipcfg_user_dev_name, c.dev);
        if (t->failures) {
            xtest_fail(t, __FILE__, __LINE__, "case \"%s\"", c.value);
            return;
        }
    }
    // "nfsaddrs=" is the same word.
    saved.fresh();
    char buf[] = "10.9.9.9:::::eth0:rarp";
    XT_EXPECT_EQ(t, ipcfg_nfsaddrs_option(buf), 1);
    XT_EXPECT(t, ipcfg_enabled == 1 && ipcfg_protos == 0x002 && ipcfg_myaddr == ip4(10, 9, 9, 9));
}

static void ipconfig_dhcpclass(xtest *t) {
    saved_config saved;
    char buf[300];
    strcpy(buf, "router-rp");
    XT_EXPECT_EQ(t, ipcfg_dhcpclass_option(buf), 1);
    XT_EXPECT_STREQ(t, ipcfg_vendor_class, "router-rp");
    // A longer class is cut at 252 characters.
    memset(buf, 'c', 299);
    buf[299] = 0;
    XT_EXPECT_EQ(t, ipcfg_dhcpclass_option(buf), 1);
    XT_EXPECT_EQ(t, strlen(ipcfg_vendor_class), 252u);
}

static void ipconfig_root_path(xtest *t) {
    static const struct {
        const char *path;
        __be32 addr;
        const char *rest;
    } cases[] = {
        {"10.0.2.2:/srv/root", ip4(10, 0, 2, 2), "/srv/root"},
        {"192.168.100.254", ip4(192, 168, 100, 254), ""},
        {"1.2.3.4:", ip4(1, 2, 3, 4), ""},
        {"/srv/root", NONE, "/srv/root"},
        {"1.2.3:/x", NONE, "1.2.3:/x"},
        {"1.2.3.4/x", NONE, "1.2.3.4/x"},
        {"1.2.3.4.5:/x", NONE, "1.2.3.4.5:/x"},
        {"1234.1.1.1:/x", NONE, "1234.1.1.1:/x"},
        {"1..3.4:/x", NONE, "1..3.4:/x"},
        {"", NONE, ""},
    };
    for (const auto &c : cases) {
        char path[64];
        strcpy(path, c.path);
        XT_EXPECT_EQ(t, ipcfg_root_path_address(path), c.addr);
        XT_EXPECT_STREQ(t, path, c.rest);
        if (t->failures) {
            xtest_fail(t, __FILE__, __LINE__, "path \"%s\"", c.path);
            return;
        }
    }
}

static void ipconfig_copy_string(xtest *t) {
    char dst[8] = "keep";
    ipcfg_copy_string(dst, (const u8 *)"", 0, sizeof(dst));
    XT_EXPECT_STREQ(t, dst, "keep");
    ipcfg_copy_string(dst, (const u8 *)"abcdefghij", 10, sizeof(dst));
    XT_EXPECT_STREQ(t, dst, "abcdefg");
    ipcfg_copy_string(dst, (const u8 *)"xyz!", 3, sizeof(dst));
    XT_EXPECT_STREQ(t, dst, "xyz");
}

// The default route through 10.0.2.2 in /proc/net/route.
static bool has_default_route(void) {
    static char text[2048];
    return proc_read_text("net/route", text, sizeof(text)) > 0 && strstr(text, "\t00000000\t0A000202\t0003\t");
}

// What a boot left: /proc/net/pnp, 10.0.2.15/24 on the device, the
// default route when a gateway was given, the host name.
static void expect_configured(xtest *t, const char *pnp, bool route, const char *host) {
    char text[512];
    XT_ASSERT(t, proc_read_text("net/pnp", text, sizeof(text)) > 0);
    XT_EXPECT_STREQ(t, text, pnp);
    XT_EXPECT_EQ(t, inet_addr_type(&init_net, ip4(10, 0, 2, 15)), (unsigned)RTN_LOCAL);
    XT_EXPECT_EQ(t, inet_addr_type(&init_net, ip4(10, 0, 2, 255)), (unsigned)RTN_BROADCAST);
    XT_EXPECT_EQ(t, has_default_route(), route);
    XT_EXPECT_STREQ(t, init_uts_ns.name.nodename, host);
}

// "ip=dhcp" on the restricted user network: no gateway or name server in
// its answer, so the server stands as the first name server.
static void ipconfig_after_user_dhcp(xtest *t) {
    expect_configured(t, "#PROTO: DHCP\nnameserver 10.0.2.2\nbootserver 10.0.2.2\n", false, "10.0.2.15");
}

static void ipconfig_after_user_bootp(xtest *t) {
    expect_configured(t, "#PROTO: BOOTP\nnameserver 10.0.2.2\nbootserver 10.0.2.2\n", false, "10.0.2.15");
}

// "ip=dhcp" against the test server: its acknowledgement's values, none of
// the short options of its offer; the first name server is the server a
// discarded reply without the magic cookie left.
static void ipconfig_after_dhcp_server(xtest *t) {
    expect_configured(t, "#PROTO: DHCP\ndomain lab\nnameserver 10.0.2.2\nnameserver 10.0.2.4\nbootserver 10.0.2.2\n", true,
                      "10.0.2.15");
    XT_EXPECT_EQ(t, ipcfg_netmask, ip4(255, 255, 255, 0));
    XT_EXPECT_EQ(t, ipcfg_gateway, ip4(10, 0, 2, 2));
    XT_EXPECT_EQ(t, ipcfg_mtu, 0);
}

// "ip=rarp" against the test server: class A's netmask guessed.
static void ipconfig_after_rarp(xtest *t) {
    char text[512];
    XT_ASSERT(t, proc_read_text("net/pnp", text, sizeof(text)) > 0);
    XT_EXPECT_STREQ(t, text, "#PROTO: RARP\nnameserver 0.0.0.0\nnameserver 0.0.0.0\nnameserver 0.0.0.0\nbootserver 10.0.2.2\n");
    XT_EXPECT_EQ(t, inet_addr_type(&init_net, ip4(10, 0, 2, 15)), (unsigned)RTN_LOCAL);
    XT_EXPECT_EQ(t, ipcfg_netmask, ip4(255, 0, 0, 0));
}

// "ip=10.0.2.15::10.0.2.2:255.255.255.0:board:eth0:off".
static void ipconfig_after_manual(xtest *t) {
    expect_configured(t, "#MANUAL\nnameserver 0.0.0.0\nnameserver 0.0.0.0\nnameserver 0.0.0.0\n", true, "board");
}

XTEST_SUITE(net_ipv4_ipconfig, XTEST_CASE(ipconfig_ip_option), XTEST_CASE(ipconfig_dhcpclass),
            XTEST_CASE(ipconfig_root_path), XTEST_CASE(ipconfig_copy_string));
XTEST_SUITE(net_ipv4_ipconfig_user_dhcp, XTEST_CASE(ipconfig_after_user_dhcp));
XTEST_SUITE(net_ipv4_ipconfig_user_bootp, XTEST_CASE(ipconfig_after_user_bootp));
XTEST_SUITE(net_ipv4_ipconfig_dhcp_server, XTEST_CASE(ipconfig_after_dhcp_server));
XTEST_SUITE(net_ipv4_ipconfig_rarp, XTEST_CASE(ipconfig_after_rarp));
XTEST_SUITE(net_ipv4_ipconfig_manual, XTEST_CASE(ipconfig_after_manual));
