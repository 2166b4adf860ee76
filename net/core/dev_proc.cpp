// The device layer's /proc/net files of every namespace: "dev" (traffic
// counters with the product columns), "softnet_stat", "ptype" and
// "dev_mcast".
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/wext.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file_net.h>

#include "dev_internal.h"

#define SEQ_START_TOKEN ((void *)1)

// "dev" and "dev_mcast": position 0 is the header, n the n-th device.
static void *dev_seq_start(seq_file *seq, loff_t *pos) {
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    net_namespace *net = seq_file_net(seq);
    loff_t off = 1;
    net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_list, dev_list_link)
        if (off++ == *pos)
            return dev;
    return nullptr;
}

static void *dev_seq_next(seq_file *seq, void *v, loff_t *pos) {
    net_namespace *net = seq_file_net(seq);
    ++*pos;
    list_head *next = v == SEQ_START_TOKEN ? READ_ONCE(net->dev_list.next)
                                            : READ_ONCE(((net_device *)v)->dev_list_link.next);
    return next == &net->dev_list ? nullptr : list_entry(next, net_device, dev_list_link);
}

static void dev_seq_stop(seq_file *seq, void *v) { rcu_read_unlock(); }

static int dev_seq_show(seq_file *seq, void *v) {
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
                      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
                      "packets errs drop fifo colls carrier compressed\n");
        return 0;
    }
    net_device *dev = (net_device *)v;
    const net_device_stats *s = dev_get_stats(dev);
    seq_printf(seq,
               "%6s:%8llu %7llu %4lu %4lu %4lu %5lu %10lu %9lu %8llu %7llu %4lu %4lu %4lu %5lu "
               "%7lu %10lu %3u %8u %8u %8u\n",
               dev->name, (unsigned long long)s->rx_bytes, (unsigned long long)s->rx_packets,
               (unsigned long)s->rx_errors, (unsigned long)(s->rx_dropped + s->rx_missed_errors),
               (unsigned long)s->rx_fifo_errors,
               (unsigned long)(s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors +
                               s->rx_frame_errors),
               (unsigned long)s->rx_compressed, (unsigned long)s->multicast,
               (unsigned long long)s->tx_bytes, (unsigned long long)s->tx_packets,
               (unsigned long)s->tx_errors, (unsigned long)s->tx_dropped,
               (unsigned long)s->tx_fifo_errors, (unsigned long)s->collisions,
               (unsigned long)(s->tx_aborted_errors + s->tx_carrier_errors +
                               s->tx_window_errors + s->tx_heartbeat_errors),
               (unsigned long)s->tx_compressed, dev_net(dev)->vrfid, dev->user_tag_a,
               dev->user_tag_b, (unsigned)dev->extra_headroom);
    return 0;
}

static const seq_iter_ops dev_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_seq_show,
};

static int dev_seq_open(inode *ino, file *f) {
    return seq_open_net(ino, f, &dev_seq_ops, sizeof(net_seq_private));
}

static const file_operations dev_seq_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = dev_seq_open,
    .release = seq_release_net,
};

// "softnet_stat": one line for the processor.

static void *softnet_seq_start(seq_file *seq, loff_t *pos) { return *pos ? nullptr : &cpu_net; }
static void *softnet_seq_next(seq_file *seq, void *v, loff_t *pos) {
    ++*pos;
    return nullptr;
}
static void softnet_seq_stop(seq_file *seq, void *v) {}

static int softnet_seq_show(seq_file *seq, void *v) {
    const cpu_net_state *s = (const cpu_net_state *)v;
    seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x\n", s->rx_total,
               s->rx_dropped_backlog, s->rx_squeezed, 0, 0, 0, 0, 0, s->tx_collisions);
    return 0;
}

static const seq_iter_ops softnet_seq_ops = {
    .start = softnet_seq_start,
    .stop = softnet_seq_stop,
    .next = softnet_seq_next,
    .show = softnet_seq_show,
};

static int softnet_seq_open(inode *ino, file *f) { return seq_open(f, &softnet_seq_ops); }

static const file_operations softnet_seq_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = softnet_seq_open,
    .release = seq_release,
};

// "ptype": the taps first, then the buckets in order; handlers bound to a
// device of another namespace are not shown.

static bool ptype_visible(const packet_handler *pt, const net_namespace *net) {
    return !pt->bound_dev || dev_net(pt->bound_dev) == net;
}

static packet_handler *ptype_get_idx(net_namespace *net, loff_t pos) {
    loff_t i = 0;
    packet_handler *pt;
    list_for_each_entry_rcu(pt, &ptype_all, handler_link) {
        if (!ptype_visible(pt, net))
            continue;
        if (i++ == pos)
            return pt;
    }
    for (list_head &bucket : ptype_base) {
        list_for_each_entry_rcu(pt, &bucket, handler_link) {
            if (!ptype_visible(pt, net))
                continue;
            if (i++ == pos)
                return pt;
        }
    }
    return nullptr;
}

static void *ptype_seq_start(seq_file *seq, loff_t *pos) {
    rcu_read_lock();
    return *pos ? ptype_get_idx(seq_file_net(seq), *pos - 1) : SEQ_START_TOKEN;
}

static void *ptype_seq_next(seq_file *seq, void *v, loff_t *pos) {
    ++*pos;
    return ptype_get_idx(seq_file_net(seq), *pos - 1);
}

static void ptype_seq_stop(seq_file *seq, void *v) { rcu_read_unlock(); }

static int ptype_seq_show(seq_file *seq, void *v) {
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Type Device      Function\n");
        return 0;
    }
    packet_handler *pt = (packet_handler *)v;
    if (pt->type == htons(ETH_P_ALL))
        seq_puts(seq, "ALL ");
    else
        seq_printf(seq, "%04x", ntohs(pt->type));
    seq_printf(seq, " %-8s %pF\n", pt->bound_dev ? pt->bound_dev->name : "", (void *)pt->rx_fn);
    return 0;
}

static const seq_iter_ops ptype_seq_ops = {
    .start = ptype_seq_start,
    .stop = ptype_seq_stop,
    .next = ptype_seq_next,
    .show = ptype_seq_show,
};

static int ptype_seq_open(inode *ino, file *f) {
    return seq_open_net(ino, f, &ptype_seq_ops, sizeof(net_seq_private));
}

static const file_operations ptype_seq_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = ptype_seq_open,
    .release = seq_release_net,
};

// "dev_mcast": a line per multicast address of each device.

static int dev_mc_seq_show(seq_file *seq, void *v) {
    if (v == SEQ_START_TOKEN)
        return 0;
    net_device *dev = (net_device *)v;
    spin_lock_bh(&dev->addr_list_lock);
    for (dev_addr_list *m = dev->multicast_list; m; m = m->next) {
        seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, m->da_users,
                   m->da_gusers);
        for (int i = 0; i < m->da_addrlen; i++)
            seq_printf(seq, "%02x", m->da_addr[i]);
        seq_putc(seq, '\n');
    }
    spin_unlock_bh(&dev->addr_list_lock);
    return 0;
}

static const seq_iter_ops dev_mc_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_mc_seq_show,
};

static int dev_mc_seq_open(inode *ino, file *f) {
    return seq_open_net(ino, f, &dev_mc_seq_ops, sizeof(net_seq_private));
}

static const file_operations dev_mc_seq_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = dev_mc_seq_open,
    .release = seq_release_net,
};

// Per-namespace entries.

static int dev_proc_net_init(net_namespace *net) {
    if (!proc_net_fops_create(net, "dev", 0444, &dev_seq_fops))
        return -ENOMEM;
    if (!proc_net_fops_create(net, "softnet_stat", 0444, &softnet_seq_fops))
        goto out_dev;
    if (!proc_net_fops_create(net, "ptype", 0444, &ptype_seq_fops))
        goto out_softnet;
    if (wext_proc_add(net))
        goto out_ptype;
    return 0;
out_ptype:
    proc_net_remove(net, "ptype");
out_softnet:
    proc_net_remove(net, "softnet_stat");
out_dev:
    proc_net_remove(net, "dev");
    return -ENOMEM;
}

static void dev_proc_net_exit(net_namespace *net) {
    wext_proc_remove(net);
    proc_net_remove(net, "ptype");
    proc_net_remove(net, "softnet_stat");
    proc_net_remove(net, "dev");
}

static pernet_ops dev_proc_ops = { .init = dev_proc_net_init, .exit = dev_proc_net_exit };

static int dev_mcast_net_init(net_namespace *net) {
    return proc_net_fops_create(net, "dev_mcast", 0, &dev_mc_seq_fops) ? 0 : -ENOMEM;
}

static void dev_mcast_net_exit(net_namespace *net) { proc_net_remove(net, "dev_mcast"); }

static pernet_ops dev_mcast_net_ops = { .init = dev_mcast_net_init, .exit = dev_mcast_net_exit };

int dev_proc_init(void) { return register_pernet_subsys(&dev_proc_ops); }

int dev_mcast_init(void) { return register_pernet_subsys(&dev_mcast_net_ops); }
