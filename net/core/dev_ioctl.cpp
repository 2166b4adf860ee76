// Device ioctls: the interface commands a socket passes down.
//
// Stand-in until the device ioctls exist: every command is refused as an
// unknown one.
#include <net/netdevice.h>
#include <xumel/errno.h>
#include <xumel/export.h>

extern "C" int netdev_ioctl(net_namespace *net, unsigned cmd, void *arg) { return -EINVAL; }
EXPORT_KSYM(netdev_ioctl);
