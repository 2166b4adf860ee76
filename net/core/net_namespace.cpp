// Network namespaces: creation with the per-namespace registrations run in
// order, destruction on the "netns" queue in reverse, the generic slots,
// the initial namespace and the five VRF namespaces made at start-up,
// lookups by process and by VRF id, the namespace files' operations and
// /proc/net/vrfid.
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/idr.h>
#include <xumel/init.h>
#include <xumel/mutex.h>
#include <xumel/nsproxy.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/pid.h>
#include <xumel/proc_fs.h>
#include <xumel/proc_ns.h>
#include <xumel/sched.h>
#include <xumel/seq_file_net.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/workqueue.h>

#include "net_namespace_internal.h"

// Each namespace is put through every registration on pernet_list, in list order when it is made
// and in reverse when it goes. netns_create and the register functions do this under
// netns_config_mutex, so a namespace and a registration cannot miss each other. Dropping the last
// reference only queues the namespace; cleanup_net later unlinks it, runs the exits and frees it.
// Data that a registration asks for hangs off net->gen, indexed by an id handed out at
// registration.
#define INITIAL_NET_GEN_PTRS 13

extern "C" {
// Statically allocated, with its count already at 1. gen stays null until netns_boot_init fills it
// in.
net_namespace init_net = {
    .count = ATOMIC_INIT(1),
    .list = LIST_HEAD_INIT(init_net.list),
    .cleanup_list = LIST_HEAD_INIT(init_net.cleanup_list),
    .exit_list = LIST_HEAD_INIT(init_net.exit_list),
    .dev_list = LIST_HEAD_INIT(init_net.dev_list),
};
EXPORT_KSYM(init_net);

LIST_HEAD(net_namespace_list);
EXPORT_KSYM_GPL(net_namespace_list);
}

// Serialises creation, destruction and registration; taken before rtnl_lock.
static DEFINE_MUTEX(netns_config_mutex);
// Subsystems come first, then devices, with first_device as the border. Since exits run in
// reverse, devices are torn down while the subsystems still work.
static LIST_HEAD(pernet_list);
// The first device entry; the list head while there is none.
static list_head *first_device = &pernet_list;

static ida net_generic_ids = {
    { nullptr, nullptr, 0, 0, __SPIN_LOCK_UNLOCKED(net_generic_ids.idr.lock) }, nullptr
};

static kmem_cache *net_cachep;
// Single-threaded, and created before any namespace can be released to it.
workqueue *netns_wq;

// Generic slots.

static net_generic *net_generic_alloc(u32 len) {
    // The slots follow the header in the same allocation and start out null.
    net_generic *ng = (net_generic *)kzalloc(sizeof(net_generic) + len * sizeof(void *),
                                             GFP_KERNEL);
    if (ng)
        ng->len = len;
    return ng;
}

static void net_generic_free_rcu(rcu_head *head) { kfree(container_of(head, net_generic, rcu)); }

// Ids count from 1. With 13 slots, storing id 14 builds an array of 14, copies the 13 pointers and
// fills ptr[13]. Readers may still be in the old array, so it is freed only after a grace period;
// the mutex keeps two growers from losing each other's slots.
extern "C" int net_assign_generic(net_namespace *net, int id, void *data) {
    BUG_ON(!mutex_is_locked(&netns_config_mutex));
    BUG_ON(id == 0);
    net_generic *ng = net->gen;
    if ((u32)id > ng->len) {
        net_generic *bigger = net_generic_alloc((u32)id);
        if (!bigger)
            return -ENOMEM;
        memcpy(bigger->ptr, ng->ptr, ng->len * sizeof(void *));
        rcu_assign_pointer(net->gen, bigger);
        call_rcu(&ng->rcu, net_generic_free_rcu);
        ng = bigger;
    }
    ng->ptr[id - 1] = data;
    return 0;
}
EXPORT_KSYM_GPL(net_assign_generic);

extern "C" void *netns_generic_slot(net_namespace *net, int id) {
    net_generic *ng = rcu_dereference(net->gen);
    // Valid ids run from 1 to len; any other stops the kernel instead of reading outside the
    // array.
    BUG_ON(id == 0 || (u32)id > ng->len);
    return ng->ptr[id - 1];
}
EXPORT_KSYM_GPL(netns_generic_slot);

// Running the registrations.

static int pernet_run_init(const pernet_ops *ops, net_namespace *net) {
    if (ops->id && ops->size) {
        void *data = kzalloc(ops->size, GFP_KERNEL);
        if (!data)
            return -ENOMEM;
        // Stored before init runs, so that init can already find its data through the id.
        int err = net_assign_generic(net, *ops->id, data);
        if (err) {
            kfree(data);
            return err;
        }
    }
    return ops->init ? ops->init(net) : 0;
}

// Each namespace gets its own exit call first; the batch call then sees the whole list once.
static void pernet_run_exit(const pernet_ops *ops, list_head *net_exit_list) {
    if (ops->exit) {
        net_namespace *net;
        list_for_each_entry(net, net_exit_list, exit_list)
            ops->exit(net);
    }
    if (ops->exit_batch)
        ops->exit_batch(net_exit_list);
}

// Kept apart from the exits so that callers can run all exits first: one registration's exit may
// still use another's data.
static void pernet_free_data(const pernet_ops *ops, list_head *net_exit_list) {
    if (!ops->id || !ops->size)
        return;
    net_namespace *net;
    list_for_each_entry(net, net_exit_list, exit_list)
        kfree(netns_generic_slot(net, *ops->id));
}

// Runs every registration on a new namespace; a failure undoes the ones
// done, in reverse.
// The count is the caller's: the initial namespace is held by the initial
// namespace set from the start.
static int netns_setup(net_namespace *net) {
    net->vrfid = NETNS_VRFID_NONE;
    pernet_ops *ops;
    int err = 0;
    list_for_each_entry(ops, &pernet_list, list) {
        err = pernet_run_init(ops, net);
        if (err)
            break;
    }
    if (!err)
        return 0;
    LIST_HEAD(net_exit_list);
    list_add(&net->exit_list, &net_exit_list);
    // The first loop moves ops, so the starting point is kept for the second. If the third of
    // three registrations fails, the second and first are exited, then their data is freed, in
    // that order.
    pernet_ops *failed = ops;
    list_for_each_entry_continue_reverse(ops, &pernet_list, list)
        pernet_run_exit(ops, &net_exit_list);
    ops = failed;
    list_for_each_entry_continue_reverse(ops, &pernet_list, list)
        pernet_free_data(ops, &net_exit_list);
    // Waits for RCU callbacks already queued, which may still refer to the namespace the caller is
    // about to free.
    rcu_barrier();
    return err;
}

// The count of 1 set here is the reference that the creator receives.
static net_namespace *net_alloc(void) {
    net_generic *ng = net_generic_alloc(INITIAL_NET_GEN_PTRS);
    if (!ng)
        return nullptr;
    net_namespace *net = (net_namespace *)kmem_cache_alloc(net_cachep, GFP_KERNEL | __GFP_ZERO);
    if (!net) {
        kfree(ng);
        return nullptr;
    }
    net->gen = ng;
    atomic_set(&net->count, 1);
    INIT_LIST_HEAD(&net->list);
    INIT_LIST_HEAD(&net->cleanup_list);
    INIT_LIST_HEAD(&net->exit_list);
    return net;
}

static void net_free(net_namespace *net) {
    kfree(net->gen);
    kmem_cache_free(net_cachep, net);
}

static net_namespace *netns_create(void) {
    net_namespace *net = net_alloc();
    if (!net)
        return (net_namespace *)ERR_PTR(-ENOMEM);
    int err;
    {
        mutex_guard g(&netns_config_mutex);
        err = netns_setup(net);
        if (!err) {
            // Listed only after setup succeeded, so walkers do not meet a half-built namespace. It
            // happens under the same hold of the mutex; otherwise a registration could slip in
            // between and miss this one.
            rtnl_lock();
            list_add_tail_rcu(&net->list, &net_namespace_list);
            rtnl_unlock();
        }
    }
    if (err) {
        net_free(net);
        return (net_namespace *)ERR_PTR(err);
    }
    return net;
}

// Either way the caller gets a reference of its own: one more on the old namespace, or the first
// on a new one. Failure comes back as an error pointer.
extern "C" net_namespace *net_ns_create_for_clone(unsigned long flags, net_namespace *old) {
    if (!(flags & SPAWN_NEW_NETNS))
        return get_net(old);
    return netns_create();
}

// Destruction.

static DEFINE_SPINLOCK(cleanup_list_lock);
static LIST_HEAD(cleanup_list);

static void cleanup_net(work_item *work) {
    LIST_HEAD(net_kill_list);
    {
        irq_spin_guard g(&cleanup_list_lock);
        // Takes the whole batch at once, so the spinlock is not held during the exits, which may
        // sleep.
        list_replace_init(&cleanup_list, &net_kill_list);
    }
    LIST_HEAD(net_exit_list);
    mutex_lock(&netns_config_mutex);
    rtnl_lock();
    net_namespace *net, *tmp;
    list_for_each_entry(net, &net_kill_list, cleanup_list) {
        list_del_rcu(&net->list);
        list_add_tail(&net->exit_list, &net_exit_list);
    }
    rtnl_unlock();
    // No reader still walks the list to them.
    synchronize_sched();
    pernet_ops *ops;
    // All exits run before any data is freed, as in netns_setup.
    list_for_each_entry_reverse(ops, &pernet_list, list)
        pernet_run_exit(ops, &net_exit_list);
    list_for_each_entry_reverse(ops, &pernet_list, list)
        pernet_free_data(ops, &net_exit_list);
    mutex_unlock(&netns_config_mutex);
    // Callbacks queued by the exits must finish before the namespaces they may touch are freed.
    rcu_barrier();
    list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) {
        list_del_init(&net->exit_list);
        net_free(net);
    }
}

static DECLARE_WORK(net_cleanup_work, cleanup_net);

// Call only once the count has reached zero. The namespace stays on net_namespace_list until the
// worker runs, which is why get_net_ns_by_vrfid uses maybe_get_net. Queueing work that is already
// pending adds nothing, but that one run takes the whole list.
extern "C" void __put_net(net_namespace *net) {
    {
        irq_spin_guard g(&cleanup_list_lock);
        list_add(&net->cleanup_list, &cleanup_list);
    }
    queue_work(netns_wq, &net_cleanup_work);
}
EXPORT_KSYM_GPL(__put_net);

extern "C" void netns_put(net_namespace *net) {
    if (atomic_dec_and_test(&net->count))
        __put_net(net);
}
EXPORT_KSYM_GPL(netns_put);

// Lookups.

extern "C" net_namespace *netns_of_task(task_struct *task) {
    net_namespace *net = nullptr;
    // A replaced set is freed after a sched grace period.
    rcu_read_lock_sched();
    nsproxy *set = rcu_dereference(task->ns_set);
    // The reference is taken inside the read section, while the set still keeps the namespace
    // alive. A task without a set gives null.
    if (set && set->net_ns)
        net = get_net(set->net_ns);
    rcu_read_unlock_sched();
    return net;
}

// A missing process and one that has no namespace set any more both give -ESRCH.
extern "C" net_namespace *get_net_ns_by_pid(int pid) {
    net_namespace *net = nullptr;
    rcu_read_lock();
    task_struct *task = find_task_by_vpid(pid);
    if (task)
        net = netns_of_task(task);
    rcu_read_unlock();
    return net ? net : (net_namespace *)ERR_PTR(-ESRCH);
}
EXPORT_KSYM_GPL(get_net_ns_by_pid);

// The first namespace with the id; a dying one ends the walk with none.
extern "C" net_namespace *get_net_ns_by_vrfid(u32 vrfid) {
    net_namespace *found = nullptr;
    rtnl_lock();
    net_namespace *net;
    for_each_net(net) {
        if (net->vrfid == vrfid) {
            found = maybe_get_net(net);
            break;
        }
    }
    rtnl_unlock();
    return found;
}
EXPORT_KSYM(get_net_ns_by_vrfid);

// Registration.

static int netns_register_ops(list_head *pos, pernet_ops *ops) {
    if (ops->id) {
        int err;
        // ida_pre_get stocks memory that another allocation may use up first; -EAGAIN then means
        // stock up and try again. Ids start at 1 because 0 is not a valid slot.
        do {
            if (!ida_pre_get(&net_generic_ids, GFP_KERNEL))
                return -ENOMEM;
            err = ida_get_new_above(&net_generic_ids, 1, ops->id);
        } while (err == -EAGAIN);
        if (err)
            return err;
    }
    // Inserts just before pos.
    list_add_tail(&ops->list, pos);
    if (!ops->init && !(ops->id && ops->size))
        return 0;
    LIST_HEAD(net_exit_list);
    net_namespace *net;
    int err = 0;
    for_each_net(net) {
        err = pernet_run_init(ops, net);
        if (err)
            break;
        // Only namespaces where init succeeded are collected, so the rollback below exits exactly
        // those.
        list_add_tail(&net->exit_list, &net_exit_list);
    }
    if (err) {
        list_del(&ops->list);
        pernet_run_exit(ops, &net_exit_list);
        pernet_free_data(ops, &net_exit_list);
        rcu_barrier();
        if (ops->id)
            ida_remove(&net_generic_ids, *ops->id);
    }
    // The entries were linked to a list head on this stack frame, so they are reset before it goes
    // away.
    list_for_each_entry(net, &net_namespace_list, list)
        INIT_LIST_HEAD(&net->exit_list);
    return err;
}

static void netns_unregister_ops(pernet_ops *ops) {
    list_del(&ops->list);
    LIST_HEAD(net_exit_list);
    net_namespace *net;
    for_each_net(net)
        list_add_tail(&net->exit_list, &net_exit_list);
    pernet_run_exit(ops, &net_exit_list);
    pernet_free_data(ops, &net_exit_list);
    for_each_net(net)
        INIT_LIST_HEAD(&net->exit_list);
    // Callbacks from the exits finish before the id can be given to another registration.
    rcu_barrier();
    if (ops->id)
        ida_remove(&net_generic_ids, *ops->id);
}

extern "C" int register_pernet_subsys(pernet_ops *ops) {
    mutex_guard g(&netns_config_mutex);
    // Inserted before the first device: a list S1 S2 D1 becomes S1 S2 S3 D1.
    return netns_register_ops(first_device, ops);
}
EXPORT_KSYM_GPL(register_pernet_subsys);

extern "C" void unregister_pernet_subsys(pernet_ops *ops) {
    mutex_guard g(&netns_config_mutex);
    netns_unregister_ops(ops);
}
EXPORT_KSYM_GPL(unregister_pernet_subsys);

extern "C" int register_pernet_device(pernet_ops *ops) {
    mutex_guard g(&netns_config_mutex);
    int err = netns_register_ops(&pernet_list, ops);
    // Only a registration that succeeded may become the border; a failed one is already off the
    // list.
    if (!err && first_device == &pernet_list)
        first_device = &ops->list;
    return err;
}
EXPORT_KSYM_GPL(register_pernet_device);

extern "C" void unregister_pernet_device(pernet_ops *ops) {
    mutex_guard g(&netns_config_mutex);
    // Must come before the unlinking, which invalidates next. When the last device goes, next is
    // the list head, which again means no devices.
    if (first_device == &ops->list)
        first_device = first_device->next;
    netns_unregister_ops(ops);
}
EXPORT_KSYM_GPL(unregister_pernet_device);

// The namespace files of /proc/<pid>/ns.

static void *netns_file_get(task_struct *task) { return netns_of_task(task); }

static void netns_file_put(void *ns) { netns_put((net_namespace *)ns); }

// The set owns one reference: the old one is dropped and a new one taken for ns.
static int netns_file_install(nsproxy *set, void *ns) {
    if (set->net_ns)
        netns_put(set->net_ns);
    set->net_ns = get_net((net_namespace *)ns);
    return 0;
}

extern "C" const proc_ns_operations netns_file_ops = {
    .name_len = 3,
    .name = "net",
    .get = netns_file_get,
    .put = netns_file_put,
    .install = netns_file_install,
};

// /proc/net/vrfid.

static int vrfid_show(seq_file *m, void *v) {
    // Printed in hexadecimal, so VRF id 16 reads 10.
    seq_printf(m, "%x\n", seq_file_single_net(m)->vrfid);
    return 0;
}

static int vrfid_open(inode *ino, file *f) { return single_open_net(ino, f, vrfid_show); }

static const file_operations vrfid_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = vrfid_open,
    .release = single_release_net,
};

static int vrfid_net_init(net_namespace *net) {
    return proc_net_fops_create(net, "vrfid", 0444, &vrfid_fops) ? 0 : -ENOMEM;
}

static void vrfid_net_exit(net_namespace *net) { proc_net_remove(net, "vrfid"); }

static pernet_ops vrfid_pernet_ops = { .init = vrfid_net_init, .exit = vrfid_net_exit };

// Start-up: before every other network initcall. The initial namespace
// carries VRF id 0; five more carry 1, 2, 4, 8 and 16 and live until
// shutdown.
static int __init netns_boot_init(void) {
    net_cachep = kmem_cache_create("net_namespace", sizeof(net_namespace), 0,
                                   CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    netns_wq = create_singlethread_workqueue("netns");
    if (!netns_wq)
        panic("Could not create netns workq");
    // No namespace is listed yet, so this only joins pernet_list; its init runs from netns_setup
    // for each namespace made below.
    if (register_pernet_subsys(&vrfid_pernet_ops))
        panic("Could not register netns subsys");
    // Needed before netns_setup, which may store registration data in it.
    init_net.gen = net_generic_alloc(INITIAL_NET_GEN_PTRS);
    if (!init_net.gen)
        panic("Could not allocate generic netns");
    {
        mutex_guard g(&netns_config_mutex);
        if (netns_setup(&init_net))
            panic("Could not setup the initial network namespace");
        rtnl_lock();
        list_add_tail_rcu(&init_net.list, &net_namespace_list);
        rtnl_unlock();
    }
    for (int n = 0; n < 5; n++) {
        net_namespace *net = netns_create();
        if (IS_ERR(net))
            panic("Could not setup the initial network namespace");
        // Set after creation, because netns_setup gives each namespace NETNS_VRFID_NONE; the same
        // holds for init_net below.
        net->vrfid = 1u << n;
    }
    init_net.vrfid = 0;
    return 0;
}
core_initcall(netns_boot_init);
