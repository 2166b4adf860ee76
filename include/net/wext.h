// Wireless extensions: the 0x8B00-0x8BFF commands of the device ioctls
// (net/wireless/wext.cpp).
#pragma once

struct net_namespace;
struct ifreq;

extern "C" {
int wext_handle_ioctl(net_namespace *net, ifreq *ifr, unsigned cmd, void *arg);
}
