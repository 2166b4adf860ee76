// Uevents: the messages that tell user space about kernel objects that were
// added, removed, changed, moved or went on- or offline. The kset an object
// belongs to decides whether an event goes out, names its subsystem and adds
// variables; the event is broadcast on netlink protocol 15 in every
// namespace and goes to the helper program named by uevent_helper.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/kobject.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include "lib_internal.h"

char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/true";
u64 uevent_seqnum;
static DEFINE_SPINLOCK(sequence_lock);

// One protocol-15 kernel socket per namespace.
struct uevent_sock {
    list_head list;
    sock *sk;
};
static DEFINE_MUTEX(uevent_sock_mutex);
static LIST_HEAD(uevent_sock_list); // under uevent_sock_mutex

static const char *const kobject_actions[] = {
    [KOBJ_ADD] = "add",       [KOBJ_REMOVE] = "remove", [KOBJ_CHANGE] = "change",
    [KOBJ_MOVE] = "move",     [KOBJ_ONLINE] = "online", [KOBJ_OFFLINE] = "offline",
};

extern "C" int kobject_action_from_string(const char *buf, size_t count, kobject_action *type) {
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    if (!count)
        return -EINVAL;
    for (unsigned int action = 0; action < ARRAY_SIZE(kobject_actions); action++) {
        if (strncmp(kobject_actions[action], buf, count) != 0)
            continue;
        if (kobject_actions[action][count] != '\0')
            continue;
        *type = (kobject_action)action;
        return 0;
    }
    return -EINVAL;
}

extern "C" int add_uevent_var(uevent_env *env, const char *format, ...) {
    if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
        printk(KERN_ERR "add_uevent_var: too many keys\n");
        WARN_ON(1);
        return -ENOMEM;
    }
    va_list args;
    va_start(args, format);
    int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
    va_end(args);
    if (len >= (int)(sizeof(env->buf) - env->buflen)) {
        printk(KERN_ERR "add_uevent_var: buffer size too small\n");
        WARN_ON(1);
        return -ENOMEM;
    }
    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    env->buflen += len + 1;
    return 0;
}
EXPORT_KSYM_GPL(add_uevent_var);

// Runs the helper with (path, subsystem) and the event's variables.
static int uevent_helper_run(uevent_env *env, const char *subsystem) {
    int retval = add_uevent_var(env, "HOME=/");
    if (retval)
        return retval;
    retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    if (retval)
        return retval;
    char *argv[3] = {uevent_helper, (char *)subsystem, nullptr};
    subprocess_info *info = call_usermodehelper_setup(argv[0], argv, env->envp, GFP_KERNEL);
    if (!info)
        return -ENOMEM;
    // Waiting until the program started keeps argv and envp alive for it.
    call_usermodehelper_exec(info, UMH_WAIT_EXEC);
    return 0;
}

// Skips a socket of another namespace than the object's when the object
// lives in a namespace without a VRF id.
static int uevent_ns_filter(sock *dsk, skbuff *skb, void *data) {
    kobject *kobj = (kobject *)data;
    const kobject_namespace_type_ops *ops = kobject_namespace_ops(kobj);
    if (!ops || !kobj->ktype || !kobj->ktype->namespace_)
        return 0;
    const void *obj_ns = kobj->ktype->namespace_(kobj);
    const void *sock_ns = kobject_namespace_of_socket(ops->type, dsk);
    if (!obj_ns || obj_ns == sock_ns)
        return 0;
    return ops->type == KOBJ_NS_TYPE_NET &&
           ((const net_namespace *)obj_ns)->vrfid == NETNS_VRFID_NONE;
}

// Sends "ACTION@DEVPATH" and the variables to group 1 of every namespace;
// nobody listening or a full receiver is no failure.
static int uevent_broadcast(kobject *kobj, uevent_env *env, const char *action_string,
                            const char *devpath) {
    int retval = 0;
    size_t len = strlen(action_string) + strlen(devpath) + 2;
    mutex_guard g(&uevent_sock_mutex);
    uevent_sock *ue_sk;
    list_for_each_entry(ue_sk, &uevent_sock_list, list) {
        skbuff *skb = nlmsg_new(len + (size_t)env->buflen, GFP_KERNEL);
        if (!skb) {
            retval = -ENOMEM;
            continue;
        }
        char *scratch = (char *)skb_put(skb, (unsigned)len);
        sprintf(scratch, "%s@%s", action_string, devpath);
        for (int i = 0; i < env->envp_idx; i++) {
            size_t n = strlen(env->envp[i]) + 1;
            memcpy(skb_put(skb, (unsigned)n), env->envp[i], n);
        }
        NETLINK_CB(skb)->dst_group = 1;
        int err = netlink_broadcast_filtered(ue_sk->sk, skb, 0, 1, GFP_KERNEL, uevent_ns_filter,
                                             kobj);
        if (err && err != -ENOBUFS && err != -ESRCH)
            retval = err;
    }
    return retval;
}

extern "C" int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp_ext[]) {
    const char *action_string = kobject_actions[action];

    kobject *top_kobj = kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return -EINVAL;
    kset *kset = top_kobj->kset;
    const kset_uevent_ops *uevent_ops = kset->uevent_ops;

    if (kobj->uevent_suppress)
        return 0;
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj))
        return 0;

    const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kset, kobj)
                                                           : kobject_name(&kset->kobj);
    if (!subsystem)
        return 0;

    uevent_env *env = (uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
    if (!env)
        return -ENOMEM;
    char *devpath = kobject_get_path(kobj, GFP_KERNEL);
    int retval;
    if (!devpath) {
        retval = -ENOENT;
        goto exit;
    }

    retval = add_uevent_var(env, "ACTION=%s", action_string);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    if (retval)
        goto exit;
    for (int i = 0; envp_ext && envp_ext[i]; i++) {
        retval = add_uevent_var(env, "%s", envp_ext[i]);
        if (retval)
            goto exit;
    }
    if (uevent_ops && uevent_ops->uevent) {
        retval = uevent_ops->uevent(kset, kobj, env);
        if (retval)
            goto exit;
    }

    if (action == KOBJ_ADD)
        kobj->state_add_uevent_sent = 1;
    else if (action == KOBJ_REMOVE)
        kobj->state_remove_uevent_sent = 1;

    u64 seq;
    {
        spin_guard g(&sequence_lock);
        seq = ++uevent_seqnum;
    }
    retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)seq);
    if (retval)
        goto exit;

    retval = uevent_broadcast(kobj, env, action_string, devpath);

    if (uevent_helper[0])
        retval = uevent_helper_run(env, subsystem);

exit:
    kfree(devpath);
    kfree(env);
    return retval;
}
EXPORT_KSYM_GPL(kobject_uevent_env);

extern "C" int kobject_uevent(kobject *kobj, kobject_action action) {
    return kobject_uevent_env(kobj, action, nullptr);
}
EXPORT_KSYM_GPL(kobject_uevent);

static int uevent_net_init(net_namespace *net) {
    uevent_sock *ue_sk = (uevent_sock *)kzalloc(sizeof(*ue_sk), GFP_KERNEL);
    if (!ue_sk)
        return -ENOMEM;
    ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, 1, nullptr, nullptr, nullptr);
    if (!ue_sk->sk) {
        printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
        kfree(ue_sk);
        return -ENODEV;
    }
    mutex_guard g(&uevent_sock_mutex);
    list_add_tail(&ue_sk->list, &uevent_sock_list);
    return 0;
}

static void uevent_net_exit(net_namespace *net) {
    uevent_sock *ue_sk;
    {
        mutex_guard g(&uevent_sock_mutex);
        list_for_each_entry(ue_sk, &uevent_sock_list, list)
            if (sock_net(ue_sk->sk) == net)
                goto found;
        return;
    found:
        list_del(&ue_sk->list);
    }
    netlink_kernel_release(ue_sk->sk);
    kfree(ue_sk);
}

static pernet_ops uevent_net_ops = {
    .init = uevent_net_init,
    .exit = uevent_net_exit,
};

static int __init uevent_netlink_init(void) {
    netlink_set_nonroot(NETLINK_KOBJECT_UEVENT, NL_NONROOT_RECV);
    return register_pernet_subsys(&uevent_net_ops);
}
postcore_initcall(uevent_netlink_init);
