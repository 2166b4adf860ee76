// The namespace set: shared by reference, replaced as a whole by fork,
// unshare, the socket option and the namespace-switch call, and freed
// after an RCU-sched grace period.
#include <xumel/capability.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/ipc.h>
#include <xumel/mnt_namespace.h>
#include <xumel/nsproxy.h>
#include <xumel/pid.h>
#include <xumel/proc_ns.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/utsname.h>
#include "kernel_internal.h"

extern "C" {
nsproxy init_nsproxy = {
    .count = ATOMIC_INIT(1),
    .uts_ns = &init_uts_ns,
    .ipc_ns = &init_ipc_space,
    .pid_ns = &init_pid_ns,
    .net_ns = &init_net,
};
}

static kmem_cache *nsproxy_cachep;

extern "C" nsproxy *namespaces_create(unsigned long flags, task_struct *tsk, fs_struct *fs) {
    nsproxy *n = (nsproxy *)kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL);
    if (!n)
        return (nsproxy *)ERR_PTR(-ENOMEM);
    atomic_set(&n->count, 1);
    nsproxy *old = tsk->ns_set;
    int err;

    n->mnt_ns = mnt_ns_copy(flags, old->mnt_ns, fs);
    if (IS_ERR(n->mnt_ns)) {
        err = (int)PTR_ERR(n->mnt_ns);
        kmem_cache_free(nsproxy_cachep, n);
        return (nsproxy *)ERR_PTR(err);
    }
    // Only mount and network namespaces can be new ones.
    if (flags & (SPAWN_NEW_UTSNS | SPAWN_NEW_IPCNS | SPAWN_NEW_PIDNS)) {
        err = -EINVAL;
        goto fail;
    }
    n->uts_ns = old->uts_ns;
    n->ipc_ns = old->ipc_ns;
    n->pid_ns = task_active_pid_ns(tsk);
    n->net_ns = net_ns_create_for_clone(flags, old->net_ns);
    if (IS_ERR(n->net_ns)) {
        err = (int)PTR_ERR(n->net_ns);
        goto fail;
    }
    return n;

fail:
    if (n->mnt_ns)
        put_mnt_ns(n->mnt_ns);
    kmem_cache_free(nsproxy_cachep, n);
    return (nsproxy *)ERR_PTR(err);
}

extern "C" void nsproxy_free(nsproxy *ns) {
    if (ns->mnt_ns)
        put_mnt_ns(ns->mnt_ns);
    if (ns->net_ns)
        netns_put(ns->net_ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

extern "C" void task_switch_namespaces(task_struct *p, nsproxy *n) {
    nsproxy *ns = p->ns_set;
    rcu_assign_pointer(p->ns_set, n);
    if (ns && atomic_dec_and_test(&ns->count)) {
        synchronize_sched(); // readers of the sched flavour are done with it
        nsproxy_free(ns);
    }
}

extern "C" void nsproxy_release_last(nsproxy *ns) {
    synchronize_sched(); // as in task_switch_namespaces
    nsproxy_free(ns);
}

// task_switch_namespaces(p, nullptr): most exits drop a shared set's count
// and no more.
extern "C" void nsproxy_release_at_exit(task_struct *p) { nsproxy_release_at_exit_inline(p); }

// A child given new namespaces: tsk holds a reference to its creator's set.
extern "C" int nsproxy_copy_new(unsigned long flags, task_struct *tsk, nsproxy *old) {
    int err = 0;
    if (!capable(PRIV_ADMIN)) {
        err = -EPERM;
    } else if ((flags & SPAWN_NEW_IPCNS) && (flags & SPAWN_SYSVSEM)) {
        err = -EINVAL;
    } else {
        nsproxy *n = namespaces_create(flags, tsk, tsk->fs);
        if (IS_ERR(n))
            err = (int)PTR_ERR(n);
        else
            tsk->ns_set = n;
    }
    put_nsproxy(old);
    return err;
}

extern "C" int nsproxy_copy_for_fork(unsigned long flags, task_struct *tsk) {
    return nsproxy_copy_for_fork_inline(flags, tsk);
}

extern "C" int unshare_nsproxy_namespaces(unsigned long flags, nsproxy **out, fs_struct *fs) {
    if (!(flags & SPAWN_NAMESPACE_FLAGS))
        return 0;
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    *out = namespaces_create(flags, current, fs ? fs : current->fs);
    return IS_ERR(*out) ? (int)PTR_ERR(*out) : 0;
}

// The socket layer checks its own permission.
extern "C" int namespaces_unshare_new(unsigned long flags, nsproxy **out, fs_struct *fs) {
    *out = namespaces_create(flags, current, fs ? fs : current->fs);
    return IS_ERR(*out) ? (int)PTR_ERR(*out) : 0;
}
EXPORT_KSYM(namespaces_unshare_new);

// The privilege is checked before the descriptor is looked at.
extern "C" long sys_ns_switch(int type, int fd) {
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    file *f = proc_ns_file_get(fd);
    if (IS_ERR(f))
        return PTR_ERR(f);

    void *ns;
    const proc_ns_operations *ops = proc_ns_file_ops(f, &ns);
    long err = -EINVAL;
    if (type) {
        // The short name, most significant byte first; the fourth is not
        // compared.
        const char want[3] = { (char)((u32)type >> 24), (char)((u32)type >> 16),
                               (char)((u32)type >> 8) };
        if (ops->name_len > 3 || memcmp(ops->name, want, ops->name_len))
            goto out;
    }
    {
        nsproxy *n = namespaces_create(0, current, current->fs);
        if (IS_ERR(n)) {
            err = PTR_ERR(n);
            goto out;
        }
        err = ops->install(n, ns);
        if (err) {
            nsproxy_free(n);
            goto out;
        }
        task_switch_namespaces(current, n);
    }
out:
    fput(f);
    return err;
}

extern "C" __init void nsproxy_cache_init(void) {
    nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 4, CACHE_PANIC, nullptr);
}

static int __init nsproxy_cache_initcall(void) {
    nsproxy_cache_init();
    return 0;
}
core_initcall(nsproxy_cache_initcall);
