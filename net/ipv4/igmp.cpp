// IPv4 multicast group membership.
//
// Stand-in until multicast exists: no device or socket joins a group, so
// every membership test fails and no source filter refuses.
#include <net/inetdevice.h>
#include <net/sock.h>
#include <xumel/export.h>

extern "C" int in_dev_mc_check(in_device *in_dev, __be32 group, __be32 src, u16 proto) { return 0; }
EXPORT_KSYM(in_dev_mc_check);

extern "C" void ip_mc_socket_leave_all(sock *sk) {}
EXPORT_KSYM(ip_mc_socket_leave_all);

extern "C" int ip_mc_sf_allow(sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif) { return 1; }
EXPORT_KSYM(ip_mc_sf_allow);
