// Credentials: commit replaces both pointers as a whole and moves the
// per-user process count, override and revert, the copies new tasks get,
// the deferred free, and the supplementary groups with their calls.
#include <xumel/binfmts.h>
#include <xumel/cred.h>
#include <xumel/mm_types.h>
#include <xumel/errno.h>
#include <xumel/string.h>
#include <xumel/user.h>

#include "task_fixture.h"
#include <kernel/kernel_internal.h>

static void cred_commit_replaces(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        // A kernel thread has its own copy of kthreadd's record: root's.
        const cred *old = current->own_cred;
        XT_EXPECT(t, old != &init_cred && current->act_cred == old);
        XT_EXPECT(t, old->user == &root_user && old->uid == 0 && old->euid == 0);
        uid_account *u = uid_account_get_or_create(&init_user_ns, 4242);
        XT_ASSERT(t, u);
        int root_before = atomic_read(&root_user.processes);
        get_cred(old);
        int old_before = atomic_read(&old->usage);
        current->parent_death_signal = SIGHUP;

        cred *n = prepare_creds();
        XT_ASSERT(t, n);
        XT_EXPECT_EQ(t, atomic_read(&n->usage), 1);
        XT_EXPECT(t, n->group_info == init_cred.group_info && n->user == &root_user);
        uid_account_put(n->user);
        n->user = u; // the record's reference moves to the credentials
        n->uid = n->euid = n->suid = n->fsuid = 4242;
        XT_EXPECT_EQ(t, commit_creds(n), 0);

        XT_EXPECT(t, current->own_cred == n && current->act_cred == n);
        XT_EXPECT_EQ(t, atomic_read(&n->usage), 2);
        XT_EXPECT_EQ(t, atomic_read(&old->usage), old_before - 2);
        put_cred(old);
        XT_EXPECT_EQ(t, atomic_read(&u->processes), 1);
        XT_EXPECT_EQ(t, atomic_read(&root_user.processes), root_before - 1);
        XT_EXPECT_EQ(t, current->parent_death_signal, 0);
        XT_EXPECT_EQ(t, current_uid(), 4242u);

        // Back to root's record: the uid's count goes back to 0.
        cred *back = prepare_creds();
        XT_ASSERT(t, back);
        uid_account_put(back->user);
        back->user = uid_account_get(&root_user);
        current->parent_death_signal = SIGHUP;
        back->uid = back->euid = back->suid = back->fsuid = 0;
        back->fsgid = 5; // an fs gid change alone also counts
        XT_EXPECT_EQ(t, commit_creds(back), 0);
        XT_EXPECT_EQ(t, atomic_read(&u->processes), 0);
        XT_EXPECT_EQ(t, current->parent_death_signal, 0);
    }), 0);
    // The thread's last record went with it, and with the record, after a
    // grace period, the uid's.
    run_in_thread([] { rcu_barrier(); });
    uid_account *gone = uid_account_find(4242);
    XT_EXPECT(t, gone == nullptr);
    uid_account_put(gone);
}

// A copy takes every field of the acting record, whatever its values,
// and leaves the source as it was.
static void cred_copy_every_field(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        cred *src = prepare_creds();
        XT_ASSERT(t, src);
        const size_t from = offsetof(cred, uid), to = offsetof(cred, user);
        u32 *w = (u32 *)((char *)src + from);
        for (size_t i = 0; i < (to - from) / 4; i++)
            w[i] = 0x01010101u * (u32)(i + 1) + 0x10000u;
        cred want = *src;
        const cred *old = override_creds(src);
        cred *n = prepare_creds();
        revert_creds(old);
        XT_ASSERT(t, n);
        XT_EXPECT_EQ(t, atomic_read(&n->usage), 1);
        XT_EXPECT_EQ(t, memcmp((char *)n + from, (char *)&want + from,
                               offsetof(cred, rcu) - from), 0);
        XT_EXPECT_EQ(t, memcmp((char *)src + from, (char *)&want + from,
                               offsetof(cred, rcu) - from), 0);
        XT_EXPECT_EQ(t, atomic_read(&src->usage), 1);
        abort_creds(n);
        abort_creds(src);
    }), 0);
}

static void cred_override_revert(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        cred *n = prepare_creds();
        XT_ASSERT(t, n);
        n->fsuid = 77;
        const cred *old = override_creds(n);
        XT_EXPECT(t, old == current->own_cred);
        XT_EXPECT(t, current->act_cred == n && current->own_cred != n);
        XT_EXPECT_EQ(t, current_fsuid(), 77u);
        XT_EXPECT_EQ(t, task_uid(current), 0u);
        XT_EXPECT_EQ(t, atomic_read(&n->usage), 2);
        revert_creds(old);
        XT_EXPECT(t, current->act_cred == old);
        XT_EXPECT_EQ(t, atomic_read(&n->usage), 1);
        abort_creds(n);
    }), 0);
}

// A thread shares the record; a process gets an equal private copy; a new
// user namespace is refused.
static void cred_fork_copies(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        XT_ASSERT(t, become(ident_user(500)) == 0);
        const cred *mine = current->own_cred;
        uid_account *u = mine->user;
        static task_struct child;
        int usage = atomic_read(&mine->usage), procs = atomic_read(&u->processes);

        child = {};
        child.own_cred = child.act_cred = mine;
        XT_EXPECT_EQ(t, cred_copy_for_fork(&child, SPAWN_THREAD), 0);
        XT_EXPECT(t, child.own_cred == mine && child.act_cred == mine);
        XT_EXPECT_EQ(t, atomic_read(&mine->usage), usage + 2);
        XT_EXPECT_EQ(t, atomic_read(&u->processes), procs + 1);
        atomic_dec(&u->processes);
        cred_release_on_exit(&child);
        XT_EXPECT_EQ(t, atomic_read(&mine->usage), usage);

        child.own_cred = child.act_cred = mine;
        XT_EXPECT_EQ(t, cred_copy_for_fork(&child, 17), 0);
        const cred *c = child.own_cred;
        XT_EXPECT(t, c != mine && child.act_cred == c);
        XT_EXPECT_EQ(t, atomic_read(&c->usage), 2);
        XT_EXPECT(t, c->uid == 500 && c->euid == 500 && c->user == u &&
                     cap_equal(c->cap_effective, mine->cap_effective));
        atomic_dec(&u->processes);
        cred_release_on_exit(&child);

        // Two records at the exit (an override in place): each loses one.
        cred *own = prepare_creds();
        XT_ASSERT(t, own);
        get_cred(own);
        child.own_cred = own;
        child.act_cred = get_cred(mine);
        cred_release_on_exit(&child);
        XT_EXPECT(t, !child.own_cred && !child.act_cred);
        XT_EXPECT_EQ(t, atomic_read(&own->usage), 1);
        XT_EXPECT_EQ(t, atomic_read(&mine->usage), usage);
        put_cred(own);

        // One record for both and a keyring's swap: all three references go.
        get_cred(get_cred(mine));
        child.own_cred = child.act_cred = mine;
        child.keyring_swap = get_cred(mine);
        cred_release_on_exit(&child);
        XT_EXPECT(t, !child.own_cred && !child.act_cred && !child.keyring_swap);
        XT_EXPECT_EQ(t, atomic_read(&mine->usage), usage);

        child.own_cred = child.act_cred = mine;
        XT_EXPECT_EQ(t, cred_copy_for_fork(&child, SPAWN_NEW_USERNS), -EINVAL);
        XT_EXPECT_EQ(t, atomic_read(&mine->usage), usage);
        XT_EXPECT_EQ(t, atomic_read(&u->processes), procs);
    }), 0);
}

// A kernel copy comes from the daemon's objective record or from the
// initial one.
static void cred_kernel_copies(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        XT_ASSERT(t, become(ident_user(600)) == 0);
        cred *a = prepare_kernel_cred(current);
        cred *b = prepare_kernel_cred(nullptr);
        cred *h = usermode_helper_cred();
        XT_ASSERT(t, a && b && h);
        XT_EXPECT_EQ(t, a->uid, 600u);
        XT_EXPECT(t, b->uid == 0 && cap_equal(b->cap_effective, __cap_init_eff_set));
        XT_EXPECT(t, h->uid == 0 && h->user == &root_user);
        XT_EXPECT_EQ(t, atomic_read(&current->own_cred->usage), 2);
        abort_creds(a);
        abort_creds(b);
        abort_creds(h);
    }), 0);
}

static void groups_calls(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        static gid_t in[1100], out[1100];
        static const struct {
            int n;
            int nblocks; // 0: the inline block
        } sizes[] = { { 0, 0 }, { 5, 0 }, { 32, 0 }, { 33, 1 }, { 1024, 1 }, { 1025, 2 } };
        for (const auto &c : sizes) {
            // Descending, with the top bit used, so the sort is unsigned.
            for (int i = 0; i < c.n; i++)
                in[i] = (gid_t)(c.n - i) * 7 + (i & 1 ? 0x80000000u : 0);
            XT_EXPECT_EQ(t, sys_setgroups(c.n, in), 0);
            const group_info *gi = current_cred()->group_info;
            XT_EXPECT_EQ(t, gi->ngroups, c.n);
            XT_EXPECT_EQ(t, gi->nblocks, c.nblocks ? c.nblocks : 1);
            XT_EXPECT_EQ(t, gi->blocks[0] == gi->small_block, c.nblocks == 0);
            XT_EXPECT_EQ(t, sys_getgroups(0, out), c.n);
            if (c.n) {
                XT_EXPECT_EQ(t, sys_getgroups(c.n - 1, out), -EINVAL);
                memset(out, 0, sizeof(out));
                XT_EXPECT_EQ(t, sys_getgroups(c.n + 1, out), c.n);
                bool sorted = true;
                for (int i = 1; i < c.n; i++)
                    sorted &= out[i - 1] < out[i];
                XT_EXPECT(t, sorted);
                XT_EXPECT(t, in_group_p(in[c.n / 2]) && in_egroup_p(in[0]));
                XT_EXPECT(t, !in_group_p(3));
            }
        }
        XT_EXPECT_EQ(t, sys_getgroups(-1, out), -EINVAL);
        XT_EXPECT_EQ(t, sys_setgroups(65537, in), -EINVAL);
        XT_EXPECT_EQ(t, sys_setgroups(-1, in), -EINVAL);
        XT_EXPECT_EQ(t, sys_setgroups(2, (gid_t *)0x00003000), -EFAULT);
        XT_EXPECT_EQ(t, sys_getgroups(1100, (gid_t *)0x00003000), -EFAULT);
        // Own fs and effective gids count without being listed.
        XT_EXPECT(t, in_group_p(current_fsgid()) && in_egroup_p(current_egid()));

        XT_ASSERT(t, become(ident_user(700)) == 0);
        XT_EXPECT_EQ(t, sys_setgroups(1, in), -EPERM);
        XT_EXPECT_EQ(t, sys_getgroups(0, out), 1025); // unchanged
    }), 0);
}

// An identity change makes the address space dumpable only as the
// suid_dumpable setting says; other commits leave it alone.
static void commit_dumpable_mode(xtest *t) {
    static const struct {
        const char *name;
        uid_t euid;
        gid_t fsgid;
        bool drop_perm;
        int setting, mode;
    } cases[] = {
        { "same identity", 0, 0, false, 0, 1 },
        { "effective uid", 5, 0, false, 0, 0 },
        { "fs gid, setting 2", 0, 9, false, 2, 2 },
        { "permitted grows", 0, 0, true, 0, 0 },
    };
    for (const auto &c : cases) {
        run_in_thread([&] {
            static mm_struct mm;
            mm.dump_flags = 0;
            mm_set_dumpable(&mm, 1);
            if (c.drop_perm) { // from a smaller set back to the full one
                cred *n = prepare_creds();
                n->cap_permitted = caps_none;
                n->cap_effective = caps_none;
                commit_creds(n);
                mm_set_dumpable(&mm, 1);
            }
            cred *n = prepare_creds();
            n->euid = c.euid;
            n->fsgid = c.fsgid;
            if (c.drop_perm)
                n->cap_permitted = caps_all;
            int saved = suid_dumpable;
            suid_dumpable = c.setting;
            // Only for the commit, which does not sleep: the record is no
            // space to switch to.
            current->addr_space = &mm;
            commit_creds(n);
            current->addr_space = nullptr;
            suid_dumpable = saved;
            if (mm_dumpable_mode(&mm) != c.mode)
                xtest_fail(t, __FILE__, __LINE__, "%s: mode %d", c.name, mm_dumpable_mode(&mm));
        });
    }
    // Mode 3 reads as 2.
    static mm_struct mm;
    mm.dump_flags = 3;
    XT_EXPECT_EQ(t, mm_dumpable_mode(&mm), 2);
}

// Each mode set from each other, with the flag bits above the mode set:
// the mode changes, the other bits stay, and a mode out of range changes
// nothing.
static void dumpable_mode_set(xtest *t) {
    const unsigned long other = ~3UL;
    for (int from = 0; from <= 2; from++)
        for (int to = -1; to <= 3; to++) {
            mm_struct mm = {};
            mm.dump_flags = other;
            mm_set_dumpable(&mm, from);
            mm_set_dumpable(&mm, to);
            int want = to >= 0 && to <= 2 ? to : from;
            if (mm_dumpable_mode(&mm) != want || (mm.dump_flags & other) != other)
                xtest_fail(t, __FILE__, __LINE__, "%d to %d: flags %lx", from, to, mm.dump_flags);
        }
}

XTEST_SUITE(cred, XTEST_CASE(dumpable_mode_set), XTEST_CASE(commit_dumpable_mode), XTEST_CASE(cred_commit_replaces), XTEST_CASE(cred_override_revert),
            XTEST_CASE(cred_copy_every_field),
            XTEST_CASE(cred_fork_copies), XTEST_CASE(cred_kernel_copies), XTEST_CASE(groups_calls));
