// The software devices: every namespace's loopback (drivers/net/loopback.cpp),
// the dummy devices (drivers/net/dummy.cpp) and the internal device "vemi"
// (drivers/net/vemi.cpp).
#pragma once

struct net_device;
struct net_namespace;
struct nlattr;

extern "C" {
// The namespace's loopback, made and registered: 0, -EEXIST or -ENOMEM.
int loopback_net_init(net_namespace *net);

void dummy_dev_setup(net_device *dev);
int dummy_check_attrs(nlattr *tb[], nlattr *data[]);

// The registered internal device, or none.
extern net_device *vemi_dev;
void vemi_setup(net_device *dev);
}
