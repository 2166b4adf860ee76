// Connection tracking per namespace: the table of every namespace, made as
// the namespace starts and torn down as it ends, with its listing in
// /proc/net/nf_conntrack, its statistics in /proc/net/stat/nf_conntrack
// and its settings under /proc/sys/net/netfilter.
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_expect.h>
#include <net/netfilter/nf_conntrack_acct.h>
#include <net/netfilter/nf_conntrack_l3proto.h>
#include <net/netfilter/nf_conntrack_l4proto.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/rcupdate.h>
#include <xumel/seq_file_net.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>

extern "C" int print_tuple(seq_file *s, const nf_ct_tuple *tuple, const nf_ct_l3proto_record *l3proto,
                           const nf_ct_l4proto_record *l4proto) {
    return l3proto->print_tuple(s, tuple) || l4proto->print_tuple(s, tuple);
}
EXPORT_KSYM(print_tuple);

// The listing walks the buckets in order; its state is the bucket.
struct ct_iter_state {
    net_seq_private p;
    unsigned bucket;
};

static hlist_nulls_node *ct_get_first(seq_file *seq) {
    net_namespace *net = seq_file_net(seq);
    ct_iter_state *st = (ct_iter_state *)seq->private_data;
    for (st->bucket = 0; st->bucket < net->ct.htable_size; st->bucket++) {
        hlist_nulls_node *n = rcu_dereference(net->ct.hash[st->bucket].first);
        if (!is_a_nulls(n))
            return n;
    }
    return nullptr;
}

static hlist_nulls_node *ct_get_next(seq_file *seq, hlist_nulls_node *head) {
    net_namespace *net = seq_file_net(seq);
    ct_iter_state *st = (ct_iter_state *)seq->private_data;
    head = rcu_dereference(head->next);
    while (is_a_nulls(head)) {
        // A marker of another bucket: the node moved; this chain again.
        if (get_nulls_value(head) == st->bucket && ++st->bucket >= net->ct.htable_size)
            return nullptr;
        head = rcu_dereference(net->ct.hash[st->bucket].first);
    }
    return head;
}

static void *ct_seq_start(seq_file *seq, loff_t *pos) {
    rcu_read_lock();
    hlist_nulls_node *head = ct_get_first(seq);
    for (loff_t n = *pos; head && n; n--)
        head = ct_get_next(seq, head);
    return head;
}

static void *ct_seq_next(seq_file *seq, void *v, loff_t *pos) {
    ++*pos;
    return ct_get_next(seq, (hlist_nulls_node *)v);
}

static void ct_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

// One line per connection, from its original-direction node.
static int ct_seq_show(seq_file *s, void *v) {
    const nf_ct_tuple_node *hash = hlist_nulls_entry((hlist_nulls_node *)v, nf_ct_tuple_node, hnnode);
    if (NF_CT_DIRECTION(hash) != IP_CT_DIR_ORIGINAL)
        return 0;
    nf_conn *ct = nf_ct_tuplehash_to_ctrack(hash);
    if (!atomic_inc_not_zero(&ct->ct_general.use))
        return 0;
    const nf_ct_tuple *orig = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
    const nf_ct_l3proto_record *l3proto = __nf_ct_l3proto_find(orig->src.l3num);
    const nf_ct_l4proto_record *l4proto = __nf_ct_l4proto_find(orig->src.l3num, orig->dst.protonum);
    long left = timer_pending(&ct->timeout) ? (long)(ct->timeout.expires - jiffies) / HZ : 0;
    // The first piece that does not fit ends the line; the file retries
    // with a larger buffer.
    if (seq_printf(s, "%-8s %u %-8s %u %ld ", l3proto->name, orig->src.l3num, l4proto->name,
                   orig->dst.protonum, left) ||
        (l4proto->print_conntrack && l4proto->print_conntrack(s, ct)) ||
        print_tuple(s, orig, l3proto, l4proto) || seq_print_acct(s, ct, IP_CT_DIR_ORIGINAL) ||
        (!test_bit(IPS_SEEN_REPLY_BIT, &ct->status) && seq_printf(s, "[UNREPLIED] ")) ||
        print_tuple(s, &ct->tuplehash[IP_CT_DIR_REPLY].tuple, l3proto, l4proto) ||
        seq_print_acct(s, ct, IP_CT_DIR_REPLY) ||
        (test_bit(IPS_ASSURED_BIT, &ct->status) && seq_printf(s, "[ASSURED] ")) ||
        seq_printf(s, "mark=%u ", ct->mark))
        goto out;
    seq_printf(s, "use=%u\n", (unsigned)atomic_read(&ct->ct_general.use));
out:
    nf_ct_put(ct);
    return 0;
}

static const seq_iter_ops ct_seq_ops = {
    .start = ct_seq_start,
    .stop = ct_seq_stop,
    .next = ct_seq_next,
    .show = ct_seq_show,
};

static int ct_open(inode *ino, file *f) { return seq_open_net(ino, f, &ct_seq_ops, sizeof(ct_iter_state)); }

static const file_operations ct_file_ops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = ct_open,
    .release = seq_release_net,
};

static int ct_cpu_show(seq_file *s, void *) {
    net_namespace *net = seq_file_single_net(s);
    const nf_ct_stat *st = net->ct.stat;
    seq_printf(s, "entries  searched found new invalid ignore delete delete_list insert "
                  "insert_failed drop early_drop icmp_error  expect_new expect_create "
                  "expect_delete\n");
    seq_printf(s,
               "%08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x \n",
               (unsigned)atomic_read(&net->ct.count), st->searched, st->found, st->new_,
               st->invalid, st->ignore, st->delete_, st->delete_list, st->insert, st->insert_failed,
               st->drop, st->early_drop, st->icmp_error, st->expect_new, st->expect_create,
               st->expect_delete);
    return 0;
}

static int ct_cpu_open(inode *ino, file *f) { return single_open_net(ino, f, ct_cpu_show); }

static const file_operations ct_cpu_file_ops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = ct_cpu_open,
    .release = single_release_net,
};

static int nf_ct_proc_start(net_namespace *net) {
    if (!proc_create_data("nf_conntrack", 0440, net->proc_net, &ct_file_ops, nullptr))
        return -ENOMEM;
    if (!proc_create_data("nf_conntrack", 0444, net->proc_net_stat, &ct_cpu_file_ops, nullptr)) {
        proc_net_remove(net, "nf_conntrack");
        return -ENOMEM;
    }
    return 0;
}

static void nf_ct_proc_stop(net_namespace *net) {
    remove_proc_entry("nf_conntrack", net->proc_net_stat);
    proc_net_remove(net, "nf_conntrack");
}

static int log_invalid_min = 0, log_invalid_max = 255;

// The namespace's copy points its last four at its own fields.
static const sysctl_table nf_ct_sysctl_template[] = {
    { .binary_id = 1,
      .name = "nf_conntrack_max",
      .data = &nf_conntrack_max,
      .max_length = sizeof(int),
      .mode = 0644,
      .text_handler = proc_dointvec },
    { .binary_id = 27,
      .name = "nf_conntrack_count",
      .data = nullptr,
      .max_length = sizeof(int),
      .mode = 0444,
      .text_handler = proc_dointvec },
    { .binary_id = 14,
      .name = "nf_conntrack_buckets",
      .data = nullptr,
      .max_length = sizeof(unsigned),
      .mode = 0444,
      .text_handler = proc_dointvec },
    { .binary_id = 32,
      .name = "nf_conntrack_checksum",
      .data = nullptr,
      .max_length = sizeof(int),
      .mode = 0644,
      .text_handler = proc_dointvec },
    { .binary_id = 15,
      .name = "nf_conntrack_log_invalid",
      .data = nullptr,
      .max_length = sizeof(unsigned),
      .mode = 0644,
      .text_handler = proc_dointvec_minmax,
      .binary_strategy = sysctl_intvec,
      .extra_a = &log_invalid_min,
      .extra_b = &log_invalid_max },
    { .binary_id = 0,
      .name = "nf_conntrack_expect_max",
      .data = &nf_ct_expect_max,
      .max_length = sizeof(unsigned),
      .mode = 0644,
      .text_handler = proc_dointvec },
    {},
};

static sysctl_table nf_ct_netfilter_table[] = {
    { .binary_id = 2089,
      .name = "nf_conntrack_max",
      .data = &nf_conntrack_max,
      .max_length = sizeof(int),
      .mode = 0644,
      .text_handler = proc_dointvec },
    {},
};

static const sysctl_path nf_ct_path[] = { { "net", 3 }, {} };
static const sysctl_path nf_net_netfilter_sysctl_path[] = { { "net", 3 }, { "netfilter", 19 }, {} };
static sysctl_table_header *nf_ct_netfilter_header;

static int nf_ct_sysctl_start(net_namespace *net) {
    if (net == &init_net) {
        nf_ct_netfilter_header = register_sysctl_paths(nf_ct_path, nf_ct_netfilter_table);
        if (!nf_ct_netfilter_header)
            goto out;
    }
    {
        sysctl_table *table =
            (sysctl_table *)kmemdup(nf_ct_sysctl_template, sizeof(nf_ct_sysctl_template), GFP_KERNEL);
        if (!table)
            goto out_unregister;
        table[1].data = &net->ct.count;
        table[2].data = &net->ct.htable_size;
        table[3].data = &net->ct.sysctl_checksum;
        table[4].data = &net->ct.sysctl_log_invalid;
        net->ct.sysctl_header = register_net_sysctl_table(net, nf_net_netfilter_sysctl_path, table);
        if (!net->ct.sysctl_header) {
            kfree(table);
            goto out_unregister;
        }
    }
    return 0;
out_unregister:
    if (net == &init_net)
        unregister_sysctl_table(nf_ct_netfilter_header);
out:
    printk("nf_conntrack: can't register to sysctl.\n");
    return -ENOMEM;
}

static void nf_ct_sysctl_stop(net_namespace *net) {
    if (net == &init_net)
        unregister_sysctl_table(nf_ct_netfilter_header);
    sysctl_table *table = net->ct.sysctl_header->caller_table;
    unregister_net_sysctl_table(net->ct.sysctl_header);
    kfree(table);
}

static int nf_ct_pernet_start(net_namespace *net) {
    int ret = nf_ct_netns_start(net);
    if (ret < 0)
        return ret;
    if (nf_ct_proc_start(net) < 0)
        goto err_proc;
    net->ct.sysctl_checksum = 1;
    net->ct.sysctl_log_invalid = 0;
    if (nf_ct_sysctl_start(net) < 0)
        goto err_sysctl;
    return 0;
err_sysctl:
    nf_ct_proc_stop(net);
err_proc:
    nf_ct_netns_stop(net);
    return -ENOMEM;
}

static void nf_ct_pernet_stop(net_namespace *net) {
    nf_ct_sysctl_stop(net);
    nf_ct_proc_stop(net);
    nf_ct_netns_stop(net);
}

static pernet_ops nf_ct_pernet_ops = {
    .init = nf_ct_pernet_start,
    .exit = nf_ct_pernet_stop,
};

// Keeps connection tracking present with the IPv4 tracker.
extern "C" void need_conntrack(void) {}
EXPORT_KSYM(need_conntrack);

static int __init nf_ct_module_start(void) { return register_pernet_subsys(&nf_ct_pernet_ops); }
device_initcall_ranked(nf_ct_module_start, 223);
