// The network sysctl roots: a per-namespace root whose tables a task sees
// only from their namespace, and a read-only root whose tables belong to
// the initial namespace and are seen without write rights elsewhere.
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/nsproxy.h>
#include <xumel/sched.h>

// Decides, from a task's namespaces, which network sysctl tables it sees and with which rights.
// Registration hands a table to one of two roots: the first finds its set inside the net_namespace
// through a lookup callback, the second has none, and its default set is the parent of each
// namespace's set. set_net turns an nsproxy into a namespace and falls back to init_net when there
// is none.
static net_namespace *set_net(const nsproxy *namespaces) {
    return namespaces && namespaces->net_ns ? namespaces->net_ns : &init_net;
}

static sysctl_set *net_sysctl_set_of(sysctl_root *root, nsproxy *namespaces) {
    return &set_net(namespaces)->sysctls;
}

static int net_sysctl_set_visible(sysctl_set *set) { return set == &set_net(current->ns_set)->sysctls; }

// The network administrator gets the owner's rights for everyone.
static u32 net_sysctl_mode(sysctl_root *root, nsproxy *namespaces, sysctl_table *table) {
    // Copies the owner's three bits to group and others: 0644 gives 6, and 6 * 0111 is 0666.
    if (capable(CAP_NET_ADMIN))
        return ((table->mode >> 6) & 7) * 0111;
    return table->mode;
}

static u32 net_sysctl_ro_mode(sysctl_root *root, nsproxy *namespaces, sysctl_table *table) {
    if (set_net(namespaces) == &init_net)
        return table->mode;
    // Outside init_net the write bits go: 0644 becomes 0444.
    return table->mode & ~0222u;
}

static sysctl_root net_sysctl_root = {
    .lookup = net_sysctl_set_of,
    .permissions = net_sysctl_mode,
};

static sysctl_root net_sysctl_ro_root = {
    .permissions = net_sysctl_ro_mode,
};

static int net_sysctl_ns_init(net_namespace *net) {
    sysctl_set_setup(&net->sysctls, &net_sysctl_ro_root.default_set, net_sysctl_set_visible);
    return 0;
}

// Tables must be unregistered before their namespace goes, since the set lives inside net.
static void net_sysctl_ns_exit(net_namespace *net) { WARN_ON(!list_empty(&net->sysctls.headers)); }

static pernet_ops net_sysctl_ops = {
    .init = net_sysctl_ns_init,
    .exit = net_sysctl_ns_exit,
};

extern "C" sysctl_table_header *register_net_sysctl_table(net_namespace *net, const sysctl_path *path,
                                                          sysctl_table *table) {
    // A copy, so that only net_ns is swapped and the lookup finds net's set instead of the
    // caller's.
    nsproxy namespaces = {};
    if (current->ns_set)
        namespaces = *current->ns_set;
    namespaces.net_ns = net;
    return sysctl_register_paths_root(&net_sysctl_root, &namespaces, path, table);
}
EXPORT_KSYM(register_net_sysctl_table);

extern "C" sysctl_table_header *register_net_sysctl_rotable(const sysctl_path *path, sysctl_table *table) {
    return sysctl_register_paths_root(&net_sysctl_ro_root, &init_nsproxy, path, table);
}
EXPORT_KSYM(register_net_sysctl_rotable);

extern "C" void unregister_net_sysctl_table(sysctl_table_header *header) { unregister_sysctl_table(header); }
EXPORT_KSYM(unregister_net_sysctl_table);

static int __init net_sysctl_init(void) {
    int err = register_pernet_subsys(&net_sysctl_ops);
    if (err)
        return err;
    sysctl_set_setup(&net_sysctl_root.default_set, nullptr, nullptr);
    sysctl_add_root(&net_sysctl_root);
    sysctl_set_setup(&net_sysctl_ro_root.default_set, nullptr, nullptr);
    sysctl_add_root(&net_sysctl_ro_root);
    return 0;
}
subsys_initcall(net_sysctl_init);
