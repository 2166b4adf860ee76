// The namespace set a task sees (kernel/nsproxy.cpp): only mount and
// network namespaces can be new ones; the host-name, IPC and pid
// namespaces are always the initial ones and are not counted here.
#pragma once

#include <xumel/atomic.h>
#include <xumel/types.h>

struct uts_namespace;
struct ipc_space;
struct mnt_ns;
struct pid_namespace;
struct net_namespace;
struct task_struct;
struct fs_struct;

struct nsproxy {
    atomic_t count;
    uts_namespace *uts_ns;
    ipc_space *ipc_ns;
    mnt_ns *mnt_ns;
    pid_namespace *pid_ns;
    net_namespace *net_ns;
};

#define SPAWN_NAMESPACE_FLAGS 0x6C020000UL

extern "C" {
extern nsproxy init_nsproxy;

nsproxy *namespaces_create(unsigned long flags, task_struct *tsk, fs_struct *fs);
void task_switch_namespaces(task_struct *p, nsproxy *n);
int namespaces_unshare_new(unsigned long flags, nsproxy **out, fs_struct *fs);
long sys_ns_switch(int type, int fd);

// The network namespaces' side (net/core/net_namespace.cpp); the mount
// namespaces' is in xumel/mnt_namespace.h.
net_namespace *net_ns_create_for_clone(unsigned long flags, net_namespace *ns);
void netns_put(net_namespace *ns);
extern net_namespace init_net;
}
