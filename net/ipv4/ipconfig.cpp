// Boot-time IP configuration: before the first process runs, one device is
// given an address, netmask, broadcast address, MTU and default route,
// from "ip=" or from a DHCP, BOOTP or RARP answer. /proc/net/pnp shows the
// outcome.

#include <net/arp.h>
#include <net/checksum.h>
#include <net/etherdevice.h>
#include <net/if.h>
#include <net/in.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <net/skbuff.h>
#include <net/socket.h>
#include <net/udp.h>
#include <net/utils.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/random.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <xumel/utsname.h>

#include "ipconfig_internal.h"

namespace {

constexpr u16 PROTO_BOOTP = 0x1;
constexpr u16 PROTO_RARP = 0x2;
constexpr u16 PROTO_DHCP = 0x100;
constexpr u16 PROTO_DYNAMIC = PROTO_BOOTP | PROTO_RARP | PROTO_DHCP;
constexpr __be32 ADDR_NONE = 0xffffffffu;

constexpr unsigned OPEN_SETTLE_MS = 500;
constexpr unsigned POST_OPEN_MS = 1000;
constexpr int OPEN_ROUNDS = 2;
constexpr int SEND_ROUNDS = 6;
constexpr unsigned FIRST_TIMEOUT_MS = 2000;
constexpr unsigned NEXT_DEVICE_MS = 500;
constexpr unsigned MAX_TIMEOUT_MS = 30000;
constexpr unsigned BOOTP_MIN_MTU = 364;

constexpr __be16 ETH_P_RARP = 0x8035;
constexpr int ARPOP_RREQUEST = 3;
constexpr int ARPOP_RREPLY = 4;
constexpr u8 DHCP_DISCOVER = 1, DHCP_OFFER = 2, DHCP_REQUEST = 3, DHCP_ACK = 5;
constexpr u8 bootp_cookie[4] = {99, 130, 83, 99};

struct ipcfg_device {
    ipcfg_device *next;
    net_device *dev;
    u16 flags; // before opening
    u16 able;
    __be32 xid;
};

// A BOOTP packet as sent: IPv4 and UDP headers, the fixed fields, the
// vendor area.
struct bootp_pkt {
    iphdr iph;
    udphdr udph;
    u8 op;
    u8 htype;
    u8 hlen;
    u8 hops;
    __be32 xid;
    __be16 secs;
    __be16 flags;
    __be32 client_ip;
    __be32 your_ip;
    __be32 server_ip;
    __be32 relay_ip;
    u8 hw_addr[16];
    u8 serv_name[64];
    u8 boot_file[128];
    u8 exten[312];
};
static_assert(sizeof(bootp_pkt) == 576);
constexpr unsigned BOOTP_FIXED = sizeof(bootp_pkt) - sizeof(iphdr) - sizeof(bootp_pkt::exten);

} // namespace

// The configuration, kept after start-up for /proc/net/pnp.
extern "C" {
int ipcfg_enabled;
int ipcfg_set_manually;
u16 ipcfg_protos = PROTO_DYNAMIC;
u16 ipcfg_protos_used;
__be32 ipcfg_myaddr = ADDR_NONE;
__be32 ipcfg_netmask = ADDR_NONE;
__be32 ipcfg_gateway = ADDR_NONE;
__be32 ipcfg_servaddr = ADDR_NONE;
__be32 ipcfg_root_server = ADDR_NONE;
__be32 ipcfg_nameservers[IPCFG_NAMESERVERS];
char ipcfg_domain[64];
char ipcfg_root_path[256];
char ipcfg_user_dev_name[IFNAMSIZ];
char ipcfg_vendor_class[253];
int ipcfg_host_set;
int ipcfg_mtu;
u8 ipcfg_dhcp_msgtype;
int ipcfg_reply_state;
}

static ipcfg_device *ipcfg_first_dev;
static net_device *ipcfg_chosen;
static __be32 ipcfg_cur_xid;
static DEFINE_SPINLOCK(ipcfg_recv_lock);

// Option words.

extern "C" bool ipcfg_parse_proto(const char *s) {
    if (!strcmp(s, "on") || !strcmp(s, "any"))
        return true;
    if (!strcmp(s, "dhcp")) {
        ipcfg_protos &= (u16)~PROTO_RARP;
        return true;
    }
    if (!strcmp(s, "bootp")) {
        ipcfg_protos &= (u16)~(PROTO_RARP | PROTO_DHCP);
        return true;
    }
    if (!strcmp(s, "rarp")) {
        ipcfg_protos &= (u16)~(PROTO_BOOTP | PROTO_DHCP);
        return true;
    }
    if (!strcmp(s, "both")) {
        ipcfg_protos &= (u16)~PROTO_DHCP;
        return true;
    }
    return false;
}

static void ipcfg_copy_cut(char *dst, const char *src, size_t max) {
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = 0;
}

extern "C" int ipcfg_ip_option(char *value) {
    ipcfg_enabled = 1;
    ipcfg_set_manually = 1;
    if (ipcfg_parse_proto(value))
        return 1;
    if (!*value || !strcmp(value, "off") || !strcmp(value, "none")) {
        ipcfg_enabled = 0;
        return 1;
    }
    char *cp = value;
    for (int num = 0; cp; num++) {
        char *next = strchr(cp, ':');
        if (next)
            *next++ = 0;
        if (*cp) {
            __be32 *addr = nullptr;
            switch (num) {
            case 0:
                addr = &ipcfg_myaddr;
                break;
            case 1:
                addr = &ipcfg_servaddr;
                break;
            case 2:
                addr = &ipcfg_gateway;
                break;
            case 3:
                addr = &ipcfg_netmask;
                break;
            case 4: {
                char *dot = strchr(cp, '.');
                if (dot) {
                    *dot = 0;
                    ipcfg_copy_cut(init_uts_ns.name.domainname, dot + 1, 64);
                }
                ipcfg_copy_cut(init_uts_ns.name.nodename, cp, 64);
                ipcfg_host_set = 1;
                break;
            }
            case 5:
                ipcfg_copy_cut(ipcfg_user_dev_name, cp, IFNAMSIZ - 1);
                break;
            case 6:
                if (!ipcfg_parse_proto(cp) && ipcfg_myaddr == ADDR_NONE)
                    ipcfg_enabled = 0;
                break;
            }
            if (addr) {
                *addr = in_aton(cp);
                if (*addr == 0)
                    *addr = ADDR_NONE;
            }
        }
        cp = next;
    }
    return 1;
}

extern "C" int ipcfg_nfsaddrs_option(char *value) { return ipcfg_ip_option(value); }

extern "C" int ipcfg_dhcpclass_option(char *value) {
    ipcfg_copy_cut(ipcfg_vendor_class, value, sizeof(ipcfg_vendor_class) - 1);
    if (strlen(value) > sizeof(ipcfg_vendor_class) - 1)
        printk(KERN_WARNING "DHCP: vendorclass too long, truncated to \"%s\"\n", ipcfg_vendor_class);
    return 1;
}

__setup("ip=", ipcfg_ip_option);
__setup("nfsaddrs=", ipcfg_nfsaddrs_option);
__setup("dhcpclass=", ipcfg_dhcpclass_option);

// /proc/net/pnp.

static int ipcfg_pnp_show(seq_file *seq, void *) {
    if (ipcfg_protos_used & 0xff)
        seq_printf(seq, "#PROTO: %s\n",
                   (ipcfg_protos_used & PROTO_RARP)   ? "RARP"
                   : (ipcfg_protos_used & PROTO_DHCP) ? "DHCP"
                                                      : "BOOTP");
    else
        seq_puts(seq, "#MANUAL\n");
    if (ipcfg_domain[0])
        seq_printf(seq, "domain %s\n", ipcfg_domain);
    for (__be32 ns : ipcfg_nameservers)
        if (ns != ADDR_NONE)
            seq_printf(seq, "nameserver %pI4\n", &ns);
    if (ipcfg_servaddr != ADDR_NONE)
        seq_printf(seq, "bootserver %pI4\n", &ipcfg_servaddr);
    return 0;
}

static int ipcfg_pnp_open(inode *, file *f) { return single_open(f, ipcfg_pnp_show, nullptr); }

static const file_operations ipcfg_pnp_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = ipcfg_pnp_open,
    .release = single_release,
};

// Devices.

static int ipcfg_open_devices(void) {
    ipcfg_device **last = &ipcfg_first_dev;
    u16 have = 0;
    rtnl_lock();
    net_device *dev;
    for_each_netdev(&init_net, dev) {
        if (dev->flags & IFF_LOOPBACK) {
            if (dev_change_flags(dev, dev->flags | IFF_UP) < 0)
                printk(KERN_ERR "IP-Config: Failed to open %s\n", dev->name);
            continue;
        }
        bool match = ipcfg_user_dev_name[0]
                         ? !strcmp(dev->name, ipcfg_user_dev_name)
                         : (dev->flags & (IFF_BROADCAST | IFF_POINTOPOINT)) && strncmp(dev->name, "dummy", 5);
        if (!match)
            continue;
        u16 able = 0;
        if (dev->mtu >= BOOTP_MIN_MTU)
            able |= PROTO_BOOTP | PROTO_DHCP;
        else
            printk(KERN_WARNING "DHCP/BOOTP: Ignoring device %s, MTU %d too small\n", dev->name, (int)dev->mtu);
        if (!(dev->flags & IFF_NOARP))
            able |= PROTO_RARP;
        able &= ipcfg_protos;
        if (ipcfg_protos && !able)
            continue;
        u16 oflags = (u16)dev->flags;
        if (dev_change_flags(dev, oflags | IFF_UP) < 0) {
            printk(KERN_ERR "IP-Config: Failed to open %s\n", dev->name);
            continue;
        }
        ipcfg_device *d = (ipcfg_device *)kmalloc(sizeof(*d), GFP_KERNEL);
        if (!d) {
            rtnl_unlock();
            return -ENOMEM;
        }
        d->next = nullptr;
        d->dev = dev;
        d->flags = oflags;
        d->able = able;
        d->xid = (able & PROTO_BOOTP) ? random32() : 0;
        *last = d;
        last = &d->next;
        have |= able;
    }
    rtnl_unlock();
    if (!ipcfg_first_dev) {
        if (ipcfg_user_dev_name[0])
            printk(KERN_ERR "IP-Config: Device `%s' not found.\n", ipcfg_user_dev_name);
        else
            printk(KERN_ERR "IP-Config: No network devices available.\n");
        return -ENODEV;
    }
    return have;
}

extern "C" void ipcfg_close_devices(void) {
    rtnl_lock();
    ipcfg_device *next;
    for (ipcfg_device *d = ipcfg_first_dev; d; d = next) {
        next = d->next;
        if (d->dev != ipcfg_chosen)
            dev_change_flags(d->dev, d->flags);
        kfree(d);
    }
    ipcfg_first_dev = nullptr;
    rtnl_unlock();
}

static ipcfg_device *ipcfg_find_device(const net_device *dev) {
    for (ipcfg_device *d = ipcfg_first_dev; d; d = d->next)
        if (d->dev == dev)
            return d;
    return nullptr;
}

// Requests.

static u8 *ipcfg_put_option(u8 *e, u8 code, u8 len, const void *data) {
    *e++ = code;
    *e++ = len;
    if (data)
        memcpy(e, data, len);
    return e + len;
}

static void ipcfg_dhcp_options(u8 *e) {
    u8 type = ipcfg_servaddr == ADDR_NONE ? DHCP_DISCOVER : DHCP_REQUEST;
    e = ipcfg_put_option(e, 53, 1, &type);
    if (type == DHCP_REQUEST) {
        e = ipcfg_put_option(e, 54, 4, &ipcfg_servaddr);
        e = ipcfg_put_option(e, 50, 4, &ipcfg_myaddr);
    }
    static const u8 wanted[8] = {1, 3, 6, 12, 15, 17, 26, 40};
    e = ipcfg_put_option(e, 55, sizeof(wanted), wanted);
    if (ipcfg_vendor_class[0]) {
        printk(KERN_INFO "DHCP: sending class identifier \"%s\"\n", ipcfg_vendor_class);
        e = ipcfg_put_option(e, 60, (u8)strlen(ipcfg_vendor_class), ipcfg_vendor_class);
    }
    *e = 255;
}

static void ipcfg_bootp_options(u8 *e) {
    // Zero-valued placeholders the server may fill.
    e = ipcfg_put_option(e, 1, 4, nullptr);
    e = ipcfg_put_option(e, 3, 4, nullptr);
    e = ipcfg_put_option(e, 5, 8, nullptr);
    e = ipcfg_put_option(e, 12, 32, nullptr);
    e = ipcfg_put_option(e, 40, 32, nullptr);
    e = ipcfg_put_option(e, 17, 40, nullptr);
    static const u8 max_size[2] = {1, 150};
    e = ipcfg_put_option(e, 57, 2, max_size);
    *e = 255;
}

static void ipcfg_bootp_send(ipcfg_device *d, unsigned long elapsed) {
    net_device *dev = d->dev;
    unsigned hh = ip_link_reserve(dev);
    skbuff *skb = alloc_skb(sizeof(bootp_pkt) + hh + 15, GFP_KERNEL);
    if (!skb)
        return;
    skb_reserve(skb, (int)hh);
    bootp_pkt *b = (bootp_pkt *)skb_put(skb, sizeof(bootp_pkt));
    memset(b, 0, sizeof(*b));
    skb_reset_network_header(skb);

    iphdr *h = &b->iph;
    h->version_ihl = 0x45;
    h->tot_len = htons(sizeof(bootp_pkt));
    h->frag_off = htons(0x4000);
    h->ttl = 64;
    h->protocol = IPPROTO_UDP;
    h->daddr = ADDR_NONE;
    h->check = ip_fast_csum(h, 5);

    b->udph.source = htons(68);
    b->udph.dest = htons(67);
    b->udph.len = htons(sizeof(bootp_pkt) - sizeof(iphdr));

    b->op = 1;
    if (dev->type < 256)
        b->htype = (u8)dev->type;
    else if (dev->type == 800)
        b->htype = 6;
    else if (dev->type == 774)
        b->htype = 1;
    else {
        printk("Unknown ARP type 0x%04x for device %s\n", dev->type, dev->name);
        b->htype = (u8)dev->type;
    }
    b->hlen = dev->addr_len;
    memcpy(b->hw_addr, dev->hw_addr, dev->addr_len < 16 ? dev->addr_len : 16);
    b->secs = htons((u16)(elapsed / HZ));
    b->xid = d->xid;
    memcpy(b->exten, bootp_cookie, 4);
    if (ipcfg_protos & PROTO_DHCP)
        ipcfg_dhcp_options(b->exten + 4);
    else
        ipcfg_bootp_options(b->exten + 4);

    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    if (dev_hard_header(skb, dev, ETH_P_IP, dev->broadcast, dev->hw_addr, skb->len) < 0) {
        kfree_skb(skb);
        printk("E");
        return;
    }
    if (dev_queue_xmit(skb) < 0)
        printk("E");
}

static void ipcfg_rarp_send(ipcfg_device *d) {
    net_device *dev = d->dev;
    arp_send(ARPOP_RREQUEST, ETH_P_RARP, 0, dev, 0, nullptr, dev->hw_addr, dev->hw_addr);
}

// Replies.

extern "C" void ipcfg_copy_string(char *dst, const u8 *src, int len, int size) {
    if (len <= 0)
        return;
    if (len > size - 1)
        len = size - 1;
    memcpy(dst, src, (size_t)len);
    dst[len] = 0;
}

static void ipcfg_bootp_option(const u8 *opt) {
    const u8 *v = opt + 2;
    int len = opt[1];
    switch (opt[0]) {
    case 1:
        if (len >= 4 && ipcfg_netmask == ADDR_NONE)
            memcpy(&ipcfg_netmask, v, 4);
        break;
    case 3:
        if (len >= 4 && ipcfg_gateway == ADDR_NONE)
            memcpy(&ipcfg_gateway, v, 4);
        break;
    case 6:
        for (int i = 0; i < len / 4 && i < IPCFG_NAMESERVERS; i++)
            if (ipcfg_nameservers[i] == ADDR_NONE)
                memcpy(&ipcfg_nameservers[i], v + 4 * i, 4);
        break;
    case 12:
        ipcfg_copy_string(init_uts_ns.name.nodename, v, len, 64);
        ipcfg_host_set = 1;
        break;
    case 15:
        ipcfg_copy_string(ipcfg_domain, v, len, sizeof(ipcfg_domain));
        break;
    case 17:
        if (!ipcfg_root_path[0])
            ipcfg_copy_string(ipcfg_root_path, v, len, sizeof(ipcfg_root_path));
        break;
    case 26:
        if (len >= 2)
            ipcfg_mtu = v[0] << 8 | v[1];
        break;
    case 40:
        ipcfg_copy_string(init_uts_ns.name.domainname, v, len, 64);
        break;
    }
}

// Calls fn on every whole option from ext to end; a cut one ends the walk.
template <typename F> static void ipcfg_walk_options(const u8 *ext, const u8 *end, F fn) {
    while (ext < end && *ext != 255) {
        if (*ext == 0) {
            ext++;
            continue;
        }
        if (ext + 2 > end || ext + 2 + ext[1] > end)
            break;
        fn(ext);
        ext += 2 + ext[1];
    }
}

// A frame of its own to change: a shared one copied, or none.
static skbuff *ipcfg_unshared(skbuff *skb) {
    if (!skb_shared(skb))
        return skb;
    skbuff *copy = skb_copy(skb, GFP_ATOMIC);
    kfree_skb(skb);
    return copy;
}

static int ipcfg_bootp_receive(skbuff *skb, net_device *dev, packet_handler *, net_device *) {
    if (!net_eq(dev_net(dev), &init_net) || skb->rx_class == PACKET_OTHERHOST)
        goto drop;
    if (!(skb = ipcfg_unshared(skb)))
        return 0;
    {
        if (!pskb_may_pull(skb, sizeof(iphdr) + sizeof(udphdr)))
            goto drop;
        bootp_pkt *b = (bootp_pkt *)skb_network_header(skb);
        iphdr *h = &b->iph;
        if (h->version_ihl != 0x45 || h->protocol != IPPROTO_UDP)
            goto drop;
        if (h->frag_off & htons(IP_OFFSET | IP_MF)) {
            if (net_ratelimit())
                printk(KERN_ERR "DHCP/BOOTP: Ignoring fragmented reply.\n");
            goto drop;
        }
        unsigned tot = ntohs(h->tot_len);
        if (skb->len < tot || ip_fast_csum(h, 5))
            goto drop;
        if (b->udph.source != htons(67) || b->udph.dest != htons(68))
            goto drop;
        unsigned ulen = ntohs(b->udph.len);
        if (tot < ulen + sizeof(iphdr) || ulen < BOOTP_FIXED)
            goto drop;
        if (!pskb_may_pull(skb, tot))
            goto drop;
        b = (bootp_pkt *)skb_network_header(skb);

        spin_lock(&ipcfg_recv_lock);
        ipcfg_device *d;
        if (ipcfg_reply_state || !(d = ipcfg_find_device(dev)))
            goto drop_unlock;
        if (b->op != 2 || b->xid != d->xid) {
            if (net_ratelimit())
                printk(KERN_ERR "DHCP/BOOTP: Reply not for us, op[%x] xid[%x]\n", b->op, b->xid);
            goto drop_unlock;
        }
        if (b->xid != ipcfg_cur_xid) {
            if (net_ratelimit())
                printk(KERN_ERR "DHCP/BOOTP: Ignoring delayed packet \n");
            goto drop_unlock;
        }
        if (ulen >= BOOTP_FIXED + 4 && !memcmp(b->exten, bootp_cookie, 4)) {
            const u8 *end = (const u8 *)b + tot;
            const u8 *ext = b->exten + 4;
            if (ipcfg_protos & PROTO_DHCP) {
                u8 mt = 0;
                __be32 server_id = ADDR_NONE;
                ipcfg_walk_options(ext, end, [&](const u8 *o) {
                    if (o[0] == 53 && o[1] >= 1)
                        mt = o[2];
                    else if (o[0] == 54 && o[1] >= 4)
                        memcpy(&server_id, o + 2, 4);
                });
                switch (mt) {
                case DHCP_OFFER:
                    if (ipcfg_myaddr != ADDR_NONE)
                        goto drop_unlock;
                    ipcfg_myaddr = b->your_ip;
                    ipcfg_servaddr = server_id;
                    if (server_id != ADDR_NONE)
                        b->server_ip = server_id;
                    break;
                case DHCP_ACK:
                    if (memcmp(dev->hw_addr, b->hw_addr, dev->addr_len))
                        goto drop_unlock;
                    break;
                default:
                    ipcfg_myaddr = ADDR_NONE;
                    ipcfg_servaddr = ADDR_NONE;
                    goto drop_unlock;
                }
                ipcfg_dhcp_msgtype = mt;
            }
            ipcfg_walk_options(ext, end, ipcfg_bootp_option);
        }
        ipcfg_chosen = dev;
        ipcfg_myaddr = b->your_ip;
        ipcfg_servaddr = b->server_ip;
        if (ipcfg_gateway == ADDR_NONE && b->relay_ip)
            ipcfg_gateway = b->relay_ip;
        if (ipcfg_nameservers[0] == ADDR_NONE)
            ipcfg_nameservers[0] = ipcfg_servaddr;
        ipcfg_reply_state = PROTO_BOOTP;
    drop_unlock:
        spin_unlock(&ipcfg_recv_lock);
    }
drop:
    kfree_skb(skb);
    return 0;
}

static int ipcfg_rarp_receive(skbuff *skb, net_device *dev, packet_handler *, net_device *) {
    if (!net_eq(dev_net(dev), &init_net))
        goto drop;
    if (!(skb = ipcfg_unshared(skb)))
        return 0;
    {
        if (!pskb_may_pull(skb, sizeof(arp_header)))
            goto drop;
        const arp_header *r = (const arp_header *)skb->data;
        if (r->hw_len != dev->addr_len || ntohs(r->hw_type) != dev->type || r->op != htons(ARPOP_RREPLY) ||
            r->proto_type != htons(ETH_P_IP))
            goto drop;
        if (!pskb_may_pull(skb, arp_hdr_len(dev)))
            goto drop;
        r = (const arp_header *)skb->data;
        const u8 *p = (const u8 *)(r + 1);
        const u8 *tha = p + dev->addr_len + 4;
        __be32 sip, tip;
        memcpy(&sip, p + dev->addr_len, 4);
        memcpy(&tip, tha + dev->addr_len, 4);

        spin_lock(&ipcfg_recv_lock);
        if (!ipcfg_reply_state && ipcfg_find_device(dev) && !memcmp(tha, dev->hw_addr, dev->addr_len) &&
            (ipcfg_servaddr == ADDR_NONE || ipcfg_servaddr == sip)) {
            ipcfg_chosen = dev;
            if (ipcfg_myaddr == ADDR_NONE)
                ipcfg_myaddr = tip;
            ipcfg_servaddr = sip;
            ipcfg_reply_state = PROTO_RARP;
        }
        spin_unlock(&ipcfg_recv_lock);
    }
drop:
    kfree_skb(skb);
    return 0;
}

static packet_handler ipcfg_bootp_handler = {.type = ETH_P_IP, .rx_fn = ipcfg_bootp_receive};
static packet_handler ipcfg_rarp_handler = {.type = ETH_P_RARP, .rx_fn = ipcfg_rarp_receive};

// Asks every listed device until one answer is taken: 0, or -ETIMEDOUT.
static int ipcfg_dynamic(u16 have) {
    if (!(ipcfg_protos & PROTO_DYNAMIC)) {
        printk(KERN_ERR "IP-Config: Incomplete network configuration information.\n");
        return -EINVAL;
    }
    bool do_bootp = have & PROTO_BOOTP;
    bool do_rarp = have & PROTO_RARP;
    if ((ipcfg_protos & PROTO_BOOTP) && !do_bootp)
        printk(KERN_ERR "DHCP/BOOTP: No suitable device found.\n");
    if ((ipcfg_protos & PROTO_RARP) && !do_rarp)
        printk(KERN_ERR "RARP: No suitable device found.\n");
    if (!do_bootp && !do_rarp)
        return -ENODEV;

    if (do_bootp) {
        for (__be32 &ns : ipcfg_nameservers)
            ns = ADDR_NONE;
        dev_add_pack(&ipcfg_bootp_handler);
    }
    if (do_rarp)
        dev_add_pack(&ipcfg_rarp_handler);

    bool dhcp = ipcfg_protos & PROTO_DHCP;
    printk(KERN_NOTICE "Sending %s%s%s requests .", do_bootp ? (dhcp ? "DHCP" : "BOOTP") : "",
           do_bootp && do_rarp ? " and " : "", do_rarp ? "RARP" : "");

    unsigned long start = jiffies;
    ipcfg_device *d = ipcfg_first_dev;
    int rounds = SEND_ROUNDS;
    unsigned timeout_ms = FIRST_TIMEOUT_MS + random32() % 1000;
    for (;;) {
        ipcfg_cur_xid = d->xid;
        if (do_bootp && (d->able & PROTO_BOOTP))
            ipcfg_bootp_send(d, jiffies - start);
        if (do_rarp && (d->able & PROTO_RARP))
            ipcfg_rarp_send(d);
        unsigned long until = jiffies + msecs_to_jiffies(d->next ? NEXT_DEVICE_MS : timeout_ms);
        while (time_before(jiffies, until) && !READ_ONCE(ipcfg_reply_state))
            schedule_timeout_uninterruptible(1);
        int state;
        bool offer_only;
        {
            bh_spin_guard g(&ipcfg_recv_lock);
            state = ipcfg_reply_state;
            offer_only = state == PROTO_BOOTP && dhcp && ipcfg_dhcp_msgtype != DHCP_ACK;
            if (offer_only)
                ipcfg_reply_state = 0;
        }
        if (offer_only) {
            printk(",");
            continue;
        }
        if (state) {
            printk(" OK\n");
            break;
        }
        if ((d = d->next))
            continue;
        if (!--rounds) {
            printk(" timed out!\n");
            break;
        }
        d = ipcfg_first_dev;
        timeout_ms = timeout_ms * 7 / 4;
        if (timeout_ms > MAX_TIMEOUT_MS)
            timeout_ms = MAX_TIMEOUT_MS;
        printk(".");
    }

    if (do_bootp)
        dev_remove_pack(&ipcfg_bootp_handler);
    if (do_rarp)
        dev_remove_pack(&ipcfg_rarp_handler);
    if (!ipcfg_reply_state) {
        ipcfg_myaddr = ADDR_NONE;
        return -ETIMEDOUT;
    }
    printk("IP-Config: Got %s answer from %pI4, ",
           ipcfg_reply_state & PROTO_BOOTP ? (dhcp ? "DHCP" : "BOOTP") : "RARP", &ipcfg_servaddr);
    printk("my address is %pI4\n", &ipcfg_myaddr);
    return 0;
}

// A dotted address of four 1-3 digit numbers at the front of path,
// followed by ':' or the end, taken off it; else none.
extern "C" __be32 ipcfg_root_path_address(char *path) {
    u32 addr = 0;
    const char *cp = path;
    for (int octet = 0; octet < 4; octet++) {
        int digits = 0;
        u32 v = 0;
        while (isdigit(*cp) && digits < 4) {
            v = v * 10 + (u32)(*cp++ - '0');
            digits++;
        }
        if (digits < 1 || digits > 3 || v > 255)
            return ADDR_NONE;
        addr = addr << 8 | v;
        if (octet < 3 && *cp++ != '.')
            return ADDR_NONE;
    }
    if (*cp == ':')
        cp++;
    else if (*cp)
        return ADDR_NONE;
    memmove(path, cp, strlen(cp) + 1);
    return htonl(addr);
}

// An interface request on the chosen device through the family's ioctl.
static int ipcfg_dev_ioctl(socket *sock, unsigned cmd, __be32 addr) {
    ifreq ir = {};
    strlcpy(ir.ifr_name, ipcfg_chosen->name, IFNAMSIZ);
    sockaddr_in *sin = (sockaddr_in *)&ir.ifr_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr = addr;
    return kernel_sock_ioctl(sock, cmd, (unsigned long)&ir);
}

static int ipcfg_setup_device(void) {
    socket *sock;
    int err = sock_create_kern(AF_INET, SOCK_DGRAM, 0, &sock);
    if (err < 0)
        return err;
    int ret = -1;
    if ((err = ipcfg_dev_ioctl(sock, SIOCSIFADDR, ipcfg_myaddr)) < 0) {
        printk(KERN_ERR "IP-Config: Unable to set interface address (%d).\n", err);
        goto out;
    }
    if ((err = ipcfg_dev_ioctl(sock, SIOCSIFNETMASK, ipcfg_netmask)) < 0) {
        printk(KERN_ERR "IP-Config: Unable to set interface netmask (%d).\n", err);
        goto out;
    }
    if ((err = ipcfg_dev_ioctl(sock, SIOCSIFBRDADDR, ipcfg_myaddr | ~ipcfg_netmask)) < 0) {
        printk(KERN_ERR "IP-Config: Unable to set interface broadcast address (%d).\n", err);
        goto out;
    }
    if (ipcfg_mtu) {
        rtnl_lock();
        err = dev_set_mtu(ipcfg_chosen, ipcfg_mtu);
        rtnl_unlock();
        if (err < 0)
            printk(KERN_ERR "IP-Config: Unable to set interface mtu to %d (%d).\n", ipcfg_mtu, err);
    }
    if (ipcfg_gateway != ADDR_NONE) {
        if ((ipcfg_gateway ^ ipcfg_myaddr) & ipcfg_netmask) {
            printk(KERN_ERR "IP-Config: Gateway not on directly connected network.\n");
            goto out;
        }
        rtentry_abi rt = {};
        rt.dst.sin_family = AF_INET;
        rt.gateway.sin_family = AF_INET;
        rt.gateway.sin_addr = ipcfg_gateway;
        rt.genmask.sin_family = AF_INET;
        rt.flags = RTF_UP | RTF_GATEWAY;
        if ((err = kernel_sock_ioctl(sock, SIOCADDRT, (unsigned long)&rt)) < 0) {
            printk(KERN_ERR "IP-Config: Cannot add default route (%d).\n", err);
            goto out;
        }
    }
    ret = 0;
out:
    sock_release(sock);
    return ret;
}

extern "C" int ipcfg_run(void) {
    proc_net_fops_create(&init_net, "pnp", 0444, &ipcfg_pnp_fops);
    if (!ipcfg_enabled)
        return 0;

    for (int round = 1;; round++) {
        msleep(OPEN_SETTLE_MS);
        int have = ipcfg_open_devices();
        if (have < 0)
            return -1;
        msleep(POST_OPEN_MS);
        if (ipcfg_myaddr != ADDR_NONE && ipcfg_first_dev && !ipcfg_first_dev->next) {
            ipcfg_chosen = ipcfg_first_dev->dev;
            break;
        }
        if (!ipcfg_dynamic((u16)have))
            break;
        ipcfg_close_devices();
        if (round < OPEN_ROUNDS) {
            printk(KERN_ERR "IP-Config: Reopening network devices...\n");
            continue;
        }
        printk(KERN_ERR "IP-Config: Auto-configuration of network failed.\n");
        return -1;
    }

    if (ipcfg_root_server == ADDR_NONE)
        ipcfg_root_server = ipcfg_root_path_address(ipcfg_root_path);
    if (!ipcfg_host_set)
        snprintf(init_uts_ns.name.nodename, 64, "%pI4", &ipcfg_myaddr);
    if (ipcfg_root_server == ADDR_NONE)
        ipcfg_root_server = ipcfg_servaddr;

    if (ipcfg_netmask == ADDR_NONE) {
        u32 a = ntohl(ipcfg_myaddr);
        if (!(a & 0x80000000u))
            ipcfg_netmask = htonl(0xff000000u);
        else if ((a & 0xc0000000u) == 0x80000000u)
            ipcfg_netmask = htonl(0xffff0000u);
        else if ((a & 0xe0000000u) == 0xc0000000u)
            ipcfg_netmask = htonl(0xffffff00u);
        else {
            printk(KERN_ERR "IP-Config: Unable to guess netmask for address %pI4\n", &ipcfg_myaddr);
            ipcfg_close_devices();
            return -1;
        }
        printk("IP-Config: Guessing netmask %pI4\n", &ipcfg_netmask);
    }

    ipcfg_close_devices();
    if (ipcfg_setup_device() < 0)
        return -1;

    ipcfg_protos_used = (u16)(ipcfg_reply_state | (ipcfg_protos & PROTO_DHCP));

    printk("IP-Config: Complete:");
    printk("\n     device=%s", ipcfg_chosen->name);
    printk(", addr=%pI4", &ipcfg_myaddr);
    printk(", mask=%pI4", &ipcfg_netmask);
    printk(", gw=%pI4", &ipcfg_gateway);
    printk(",\n     host=%s, domain=%s, nis-domain=%s", init_uts_ns.name.nodename, ipcfg_domain,
           init_uts_ns.name.domainname);
    printk(",\n     bootserver=%pI4", &ipcfg_servaddr);
    printk(", rootserver=%pI4", &ipcfg_root_server);
    printk(", rootpath=%s", ipcfg_root_path);
    if (ipcfg_mtu)
        printk(", mtu=%d", ipcfg_mtu);
    printk("\n");
    return 0;
}
late_initcall(ipcfg_run);
