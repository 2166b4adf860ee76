// Accounting: the counters extension, the "nf_conntrack.acct" start value
// and each namespace's "nf_conntrack_acct" switch.
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/netfilter/nf_conntrack_acct.h>
#include <xumel/export.h>
#include <xumel/moduleparam.h>
#include <xumel/printk.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>

extern "C" {
// Sets up packet and byte accounting for tracked connections, switched per namespace. Starting a
// namespace copies the global start value into it and registers a sysctl entry that points at the
// copy; the initial namespace also registers the counters extension. Stop relies on the header
// that a successful start stored.
bool nf_ct_acct;
EXPORT_KSYM(nf_ct_acct);
}
module_param_prefixed_bool("nf_conntrack.", acct, nf_ct_acct, 0644);

// The length covers one counter pair per direction, which is why the printing code indexes by dir.
static nf_ct_extension_type acct_extend = {
    .id = NF_CT_EXT_ACCT,
    .len = sizeof(nf_ct_counters[IP_CT_DIR_MAX]),
    .align = 8,
};

static const sysctl_path nf_ct_acct_path[] = { { "net", 3 }, { "netfilter", 0 }, {} };

static const sysctl_table acct_sysctl_table[] = {
    { .binary_id = 0,
      .name = "nf_conntrack_acct",
      .max_length = sizeof(int),
      .mode = 0644,
      .text_handler = proc_dointvec },
    {},
};

extern "C" int seq_print_acct(seq_file *s, const nf_conn *ct, int dir) {
    // A connection without the extension prints nothing and returns 0, which is not an error.
    const nf_ct_counters *acct = nf_conn_acct_find(ct);
    if (!acct)
        return 0;
    return seq_printf(s, "packets=%llu bytes=%llu ", (unsigned long long)acct[dir].packets,
                      (unsigned long long)acct[dir].bytes);
}
EXPORT_KSYM(seq_print_acct);

extern "C" int nf_ct_acct_start(net_namespace *net) {
    // The value is copied, so a later change of the module parameter affects just the namespaces
    // started afterwards.
    net->ct.sysctl_acct = nf_ct_acct;
    if (net == &init_net) {
        int ret = nf_ct_extend_register(&acct_extend);
        if (ret < 0) {
            printk(KERN_ERR "nf_conntrack_acct: Unable to register extension\n");
            return ret;
        }
    }
    // Each namespace needs its own table, because the data pointer set below leads to that
    // namespace's switch.
    auto *table = (sysctl_table *)kmemdup(acct_sysctl_table, sizeof(acct_sysctl_table), GFP_KERNEL);
    if (table) {
        table[0].data = &net->ct.sysctl_acct;
        net->ct.acct_sysctl_header = register_net_sysctl_table(net, nf_ct_acct_path, table);
        if (net->ct.acct_sysctl_header)
            return 0;
        printk(KERN_ERR "nf_conntrack_acct: can't register to sysctl.\n");
        kfree(table);
    }
    // Both a failed copy and a failed registration arrive here; the extension is taken back so
    // that a failed start leaves nothing registered.
    if (net == &init_net)
        nf_ct_extend_unregister(&acct_extend);
    return -ENOMEM;
}
EXPORT_KSYM(nf_ct_acct_start);

extern "C" void nf_ct_acct_stop(net_namespace *net) {
    // The table pointer is fetched while the header is still valid, and the table is freed after
    // unregistering, when sysctl no longer uses it.
    sysctl_table *table = net->ct.acct_sysctl_header->caller_table;
    unregister_net_sysctl_table(net->ct.acct_sysctl_header);
    net->ct.acct_sysctl_header = nullptr;
    kfree(table);
    if (net == &init_net)
        nf_ct_extend_unregister(&acct_extend);
}
EXPORT_KSYM(nf_ct_acct_stop);
