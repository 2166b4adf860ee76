// The net/ipv4 tunables the IPv4 paths read.
//
// Stand-in until the IPv4 sysctl table exists: "ip_no_pmtu_disc" alone.
#include <net/route.h>
#include <xumel/export.h>
#include <xumel/sysctl.h>

int sysctl_ip_no_pmtu_disc;
EXPORT_KSYM(sysctl_ip_no_pmtu_disc);

static sysctl_table ipv4_tunables[] = {
    { .binary_id = 39,
      .name = "ip_no_pmtu_disc",
      .data = &sysctl_ip_no_pmtu_disc,
      .max_length = sizeof(int),
      .mode = 0644,
      .text_handler = proc_dointvec },
    {},
};
static const sysctl_path net_ipv4_path[] = { { "net", 3 }, { "ipv4", 5 }, {} };

extern "C" void ipv4_sysctl_start(void) { register_sysctl_paths(net_ipv4_path, ipv4_tunables); }
EXPORT_KSYM(ipv4_sysctl_start);
