// Device ioctls: the interface commands a socket passes down. Listing the
// interfaces, reading and changing a device's settings, multicast
// membership, renaming, the driver's own commands, ethtool, and the
// product's commands for the opaque index, the tag words, the divert flag,
// the VRF id and the statistics block.
#include <asm/uaccess.h>
#include <net/ethtool.h>
#include <net/if.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <net/wext.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/string.h>

#define NPROTO_GIFCONF 37

static gifconf_func_t *gifconf_list[NPROTO_GIFCONF];

extern "C" int register_gifconf(unsigned family, gifconf_func_t *gifconf) {
    if (family >= NPROTO_GIFCONF)
        return -EINVAL;
    gifconf_list[family] = gifconf;
    return 0;
}
EXPORT_KSYM(register_gifconf);

// The group every device of the VRF-2 namespace joins through 0x8939.
static const u8 netdev_fixed_group[6] = { 0x03, 0x00, 0x00, 0x00, 0x89, 0x39 };

// Every family's listing of every device, at buf + total (sizes only when
// buf is null).
static int dev_ifconf(net_namespace *net, void *arg) {
    ifconf ifc;
    if (copy_from_user(&ifc, arg, sizeof(ifc)))
        return -EFAULT;
    char *pos = (char *)ifc.ifc_buf;
    int len = ifc.ifc_len;
    int total = 0;
    net_device *dev;
    for_each_netdev(net, dev) {
        for (int i = 0; i < NPROTO_GIFCONF; i++) {
            if (!gifconf_list[i])
                continue;
            int done = pos ? gifconf_list[i](dev, pos + total, len - total)
                           : gifconf_list[i](dev, nullptr, 0);
            if (done < 0)
                return -EFAULT;
            total += done;
        }
    }
    ifc.ifc_len = total;
    return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

static int dev_ifname(net_namespace *net, void *arg) {
    ifreq ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    {
        read_guard g(&dev_base_lock);
        net_device *dev = __dev_get_by_index(net, ifr.ifr_ivalue);
        if (!dev)
            return -ENODEV;
        memcpy(ifr.ifr_name, dev->name, IFNAMSIZ);
    }
    return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}

static int netdev_ifreq_get(net_namespace *net, ifreq *ifr, unsigned cmd) {
    read_guard g(&dev_base_lock);
    net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    switch (cmd) {
    case 0x8913:
        ifr->ifr_flags = (short)dev_get_flags(dev);
        return 0;
    case 0x891D:
        ifr->ifr_ivalue = 0;
        return 0;
    case 0x8921:
        ifr->ifr_ivalue = (int)dev->mtu;
        return 0;
    case 0x8927: {
        unsigned n = min<unsigned>(dev->addr_len, sizeof(ifr->ifr_addr.sa_data));
        memset(ifr->ifr_addr.sa_data, 0, sizeof(ifr->ifr_addr.sa_data));
        if (n)
            memcpy(ifr->ifr_addr.sa_data, dev->hw_addr, n);
        ifr->ifr_addr.sa_family = dev->type;
        return 0;
    }
    case 0x8929:
        return -EINVAL;
    case 0x8933:
        ifr->ifr_ivalue = dev->ifindex;
        return 0;
    case 0x8942:
        ifr->ifr_ivalue = (int)dev->tx_queue_len;
        return 0;
    case 0x8970:
        ifr->ifr_map = {
            .mem_start = (u32)dev->shared_mem_start,
            .mem_end = (u32)dev->shared_mem_end,
            .base_addr = (u16)dev->io_base,
            .irq = (u8)dev->irq_line,
            .dma = dev->dma_channel,
            .port = dev->port_type,
        };
        return 0;
    default:
        WARN_ON(1);
        return -EINVAL;
    }
}

static int dev_stats_block(net_device *dev, void *to) {
    u8 block[NETDEV_STATS_BLOCK_LEN] = {};
    memcpy(block, dev_get_stats(dev), 100);
    u32 flags = dev_get_flags(dev);
    memcpy(block + 100, &flags, sizeof(flags));
    if (netif_device_present(dev) && dev->tool_ops && dev->tool_ops->get_err_snapshot)
        dev->tool_ops->get_err_snapshot(dev, block + 104);
    return copy_to_user(to, block, sizeof(block)) ? -EFAULT : 0;
}

// The driver's own slot for MII, bonding, time-stamp and private commands.
static int dev_driver_ioctl(net_device *dev, ifreq *ifr, unsigned cmd) {
    const netdev_operations *ops = dev->dev_ops;
    if (!ops || !ops->do_ioctl)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return ops->do_ioctl(dev, ifr, (int)cmd);
}

static int netdev_ifreq_set(net_namespace *net, ifreq *ifr, unsigned cmd) {
    net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    const netdev_operations *ops = dev->dev_ops;
    switch (cmd) {
    case 0x8914:
        return dev_change_flags(dev, (u16)ifr->ifr_flags);
    case 0x891E:
        return -EOPNOTSUPP;
    case 0x8922:
        return dev_set_mtu(dev, ifr->ifr_ivalue);
    case 0x8923:
        ifr->ifr_newname[IFNAMSIZ - 1] = 0;
        return netdev_rename(dev, ifr->ifr_newname);
    case 0x8924:
        return dev_set_mac_address(dev, &ifr->ifr_addr);
    case 0x8931:
    case 0x8932:
        if (!ops || (!ops->set_rx_mode && !ops->set_multicast_list))
            return -EINVAL;
        if (ifr->ifr_addr.sa_family != 0)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        return cmd == 0x8931 ? dev_mc_add(dev, (u8 *)ifr->ifr_addr.sa_data, dev->addr_len, 1)
                             : dev_mc_delete(dev, (u8 *)ifr->ifr_addr.sa_data, dev->addr_len, 1);
    case 0x8937:
        if (ifr->ifr_addr.sa_family != dev->type)
            return -EINVAL;
        memcpy(dev->broadcast, ifr->ifr_addr.sa_data,
               min<unsigned>(dev->addr_len, sizeof(ifr->ifr_addr.sa_data)));
        netdev_notify(NETDEV_CHANGEADDR, dev);
        return 0;
    case 0x8939:
        dev->opaque_index = (u32)ifr->ifr_ivalue;
        if (dev_net(dev)->vrfid != 2)
            return 0;
        if (!netif_device_present(dev))
            return -ENODEV;
        return dev_mc_add(dev, netdev_fixed_group, sizeof(netdev_fixed_group), 1);
    case 0x893A:
        dev->user_tag_a = (u32)ifr->ifr_ivalue;
        return 0;
    case 0x893B:
        dev->user_tag_b = (u32)ifr->ifr_ivalue;
        return 0;
    case 0x893C:
        ifr->ifr_ivalue = (int)dev_net(dev)->vrfid;
        return 0;
    case 0x893D:
        ifr->ifr_ivalue = (int)dev->opaque_index;
        return 0;
    case 0x893E:
        return dev_stats_block(dev, ifr->ifr_data);
    case 0x893F:
        dev->divert_unroutable = (u32)ifr->ifr_ivalue;
        return 0;
    case 0x8943:
        if (ifr->ifr_ivalue < 0)
            return -EINVAL;
        dev->tx_queue_len = (u32)ifr->ifr_ivalue;
        return 0;
    case 0x8971:
        if (!ops || !ops->set_config)
            return -EOPNOTSUPP;
        if (!netif_device_present(dev))
            return -ENODEV;
        return ops->set_config(dev, &ifr->ifr_map);
    case 0x8947:
    case 0x8948:
    case 0x8949:
    case 0x894A:
    case 0x8990 ... 0x8995:
    case 0x89A2:
    case 0x89A3:
    case 0x89B0:
    case 0x89F0 ... 0x89FF:
        return dev_driver_ioctl(dev, ifr, cmd);
    default:
        return -EINVAL;
    }
}

// How a command is served: its right, its path and whether the request
// goes back to the caller.
enum ioctl_path { IOC_READ, IOC_SET, IOC_ETHTOOL, IOC_WIRELESS, IOC_REFUSE };
struct ioctl_kind {
    ioctl_path path;
    bool admin;
    bool copy_back;
};

static ioctl_kind ioctl_kind_of(unsigned cmd) {
    switch (cmd) {
    case 0x8913:
    case 0x891D:
    case 0x8921:
    case 0x8927:
    case 0x8929:
    case 0x8933:
    case 0x8942:
    case 0x8970:
        return { IOC_READ, false, true };
    case 0x8914:
    case 0x891E:
    case 0x8922:
    case 0x8924:
    case 0x8930 ... 0x8932:
    case 0x8937:
    case 0x8943:
    case 0x8949:
    case 0x8971:
    case 0x8990 ... 0x8992:
    case 0x8995:
    case 0x89A2:
    case 0x89A3:
    case 0x89B0:
        return { IOC_SET, true, false };
    case 0x8923:
    case 0x8939 ... 0x893F:
    case 0x8947:
    case 0x8948:
        return { IOC_SET, true, true };
    case 0x8993:
    case 0x8994:
        return { IOC_SET, false, false };
    case 0x8946:
        return { IOC_ETHTOOL, false, true };
    case 0x894A:
    case 0x89F0 ... 0x89FF:
        return { IOC_SET, false, true };
    case 0x8B00 ... 0x8BFF:
        return { IOC_WIRELESS, false, false };
    default:
        return { IOC_REFUSE, false, false };
    }
}

extern "C" int netdev_ioctl(net_namespace *net, unsigned cmd, void *arg) {
    if (cmd == 0x8912) {
        rtnl_lock();
        int ret = dev_ifconf(net, arg);
        rtnl_unlock();
        return ret;
    }
    if (cmd == 0x8910)
        return dev_ifname(net, arg);

    ifreq ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    char *colon = strchr(ifr.ifr_name, ':');
    if (colon)
        *colon = 0;

    ioctl_kind kind = ioctl_kind_of(cmd);
    if (kind.path == IOC_REFUSE)
        return -EINVAL;
    if (kind.path == IOC_WIRELESS)
        return wext_ioctl(net, &ifr, cmd, arg);
    if (kind.admin && !capable(CAP_NET_ADMIN))
        return -EPERM;
    dev_load(net, ifr.ifr_name);
    int ret;
    if (kind.path == IOC_READ) {
        ret = netdev_ifreq_get(net, &ifr, cmd);
    } else {
        rtnl_lock();
        ret = kind.path == IOC_ETHTOOL ? netdev_ethtool_dispatch(net, &ifr)
                                       : netdev_ifreq_set(net, &ifr, cmd);
        rtnl_unlock();
    }
    if (ret || !kind.copy_back)
        return ret;
    if (colon)
        *colon = ':';
    return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}
EXPORT_KSYM(netdev_ioctl);
