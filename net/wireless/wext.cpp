// Wireless extensions: the wireless commands of the device ioctls.
//
// Stand-in until the wireless extensions exist: no device has wireless
// handlers, so every command finds none.
#include <net/wext.h>
#include <xumel/errno.h>

extern "C" int wext_handle_ioctl(net_namespace *net, ifreq *ifr, unsigned cmd, void *arg) {
    return -EOPNOTSUPP;
}
