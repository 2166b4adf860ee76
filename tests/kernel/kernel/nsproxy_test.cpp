// The namespace set: which new namespaces can be asked for, who may ask,
// sharing at fork, and the namespace-switch call checking its privilege
// before it looks at the descriptor.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/nsproxy.h>

#include "task_fixture.h"
#include <kernel/kernel_internal.h>

static void new_namespace_kinds(xtest *t) {
    static const struct {
        const char *name;
        unsigned long flags;
        int ret;
    } cases[] = {
        { "host name", SPAWN_NEW_UTSNS, -EINVAL },
        { "IPC", SPAWN_NEW_IPCNS, -EINVAL },
        { "pid", SPAWN_NEW_PIDNS, -EINVAL },
        { "mount and pid", SPAWN_NEW_MNTNS | SPAWN_NEW_PIDNS, -EINVAL },
        { "mount", SPAWN_NEW_MNTNS, 0 },
        { "network", SPAWN_NEW_NETNS, 0 },
        { "IPC with System V undo", SPAWN_NEW_IPCNS | SPAWN_SYSVSEM, -EINVAL },
        { "none", 0, 0 },
    };
    run_in_thread([&] {
        task_struct *me = current;
        nsproxy *mine = me->ns_set;
        for (const auto &c : cases) {
            int before = atomic_read(&mine->count);
            int ret = nsproxy_copy_for_fork(c.flags, me);
            bool shared = me->ns_set == mine;
            if (ret != c.ret || shared != (ret != 0 || !(c.flags & SPAWN_NAMESPACE_FLAGS)))
                xtest_fail(t, __FILE__, __LINE__, "%s: %d, shared %d", c.name, ret, shared);
            if (!shared) {
                XT_EXPECT(t, me->ns_set->pid_ns == mine->pid_ns);
                XT_EXPECT_EQ(t, atomic_read(&mine->count), before);
                task_switch_namespaces(me, mine); // drops the new set
            } else {
                XT_EXPECT_EQ(t, atomic_read(&mine->count), before + (ret ? 0 : 1));
                if (!ret)
                    atomic_dec(&mine->count); // the child's reference
            }
        }
        // Unshare asks for the same.
        nsproxy *out = nullptr;
        XT_EXPECT_EQ(t, unshare_nsproxy_namespaces(0, &out, nullptr), 0);
        XT_EXPECT(t, out == nullptr);
        XT_EXPECT_EQ(t, unshare_nsproxy_namespaces(SPAWN_NEW_UTSNS, &out, nullptr), -EINVAL);
        XT_EXPECT_EQ(t, unshare_nsproxy_namespaces(SPAWN_NEW_MNTNS, &out, nullptr), 0);
        XT_ASSERT(t, out && !IS_ERR(out));
        nsproxy_free(out);
    });
}

static void namespaces_need_admin(xtest *t) {
    run_in_thread([&] {
        task_struct *me = current;
        nsproxy *mine = me->ns_set;
        XT_ASSERT(t, become(ident_user(50)) == 0);
        int before = atomic_read(&mine->count);
        XT_EXPECT_EQ(t, nsproxy_copy_for_fork(SPAWN_NEW_MNTNS, me), -EPERM);
        XT_EXPECT(t, me->ns_set == mine && atomic_read(&mine->count) == before);
        nsproxy *out = nullptr;
        XT_EXPECT_EQ(t, unshare_nsproxy_namespaces(SPAWN_NEW_NETNS, &out, nullptr), -EPERM);
        // Sharing needs nothing.
        XT_EXPECT_EQ(t, nsproxy_copy_for_fork(17, me), 0);
        atomic_dec(&mine->count);
        // The switch call refuses before it looks at the descriptor.
        XT_EXPECT_EQ(t, sys_ns_switch(0, -1), -EPERM);
        XT_EXPECT_EQ(t, sys_ns_switch(0x6e657400, 3), -EPERM);
        XT_ASSERT(t, become(ident_root) == 0);
        XT_EXPECT_EQ(t, sys_ns_switch(0, -1), -EBADF);
        XT_EXPECT_EQ(t, sys_ns_switch(0x6d6e7400, 3), -EBADF);
    });
}

XTEST_SUITE(nsproxy, XTEST_CASE(new_namespace_kinds), XTEST_CASE(namespaces_need_admin));
