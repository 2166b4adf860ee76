// The capability policy: the set-uid fix-up, exec's new sets, and the
// fixed rules (attributes, low mappings, the log, keep-capabilities).
#include <xumel/binfmts.h>
#include <xumel/capability.h>
#include <xumel/errno.h>

#include <tests/kernel/kernel/task_fixture.h>

// Builds a set from its two 32-bit words, low word first: caps(0x3, 0x1) holds capabilities 0, 1
// and 32.
static constexpr kernel_cap_t caps(u32 lo, u32 hi = 0) { return { { lo, hi } }; }

// The set-uid fix-up, by kind, old ids and keep-capabilities.
static void setuid_fixup(xtest *t) {
    // eff and perm are the sets expected after the call. In the row where the fs uid leaves root,
    // only the effective set shrinks: the mask 0x0800021F takes out bits 0 to 4, 9 and 27 of the
    // low word, and the high word lacks its bit 0. Permitted stays full, which is what allows the
    // bits to return later.
    static const struct {
        const char *name;
        int kind;
        uid_t old_uid, old_euid, new_uid, new_euid, old_fsuid, new_fsuid;
        unsigned securebits;
        kernel_cap_t eff, perm; // after
        int ret;
    } cases[] = {
        { "root to user", LSM_SETID_ID, 0, 0, 10, 10, 0, 0, 0, caps_none, caps_none, 0 },
        { "root to user, keep", LSM_SETID_RES, 0, 0, 10, 10, 0, 0, SECURE_KEEP_CAPS, caps_none,
          caps_all, 0 },
        { "root to user, no fix-up", LSM_SETID_RE, 0, 0, 10, 10, 0, 0, SECURE_NO_SETUID_FIXUP,
          caps_all, caps_all, 0 },
        { "real root stays", LSM_SETID_RE, 0, 0, 0, 10, 0, 0, 0, caps_none, caps_all, 0 },
        { "effective back to root", LSM_SETID_RE, 0, 10, 0, 0, 0, 0, 0, caps_all, caps_all, 0 },
        { "fs uid leaves root", LSM_SETID_FS, 0, 0, 0, 0, 0, 10, 0,
          { { 0xFFFFFEFFu & ~0x0800021Fu, 0xFFFFFFFEu } }, caps_all, 0 },
        { "bad kind", 3, 0, 0, 10, 10, 0, 0, 0, caps_all, caps_all, -EINVAL },
    };
    for (const auto &c : cases) {
        cred old = init_cred, n = init_cred;
        // The saved id follows the real one in both records, so a row with real uid 0 still has a
        // root id left even when its effective uid goes to 10.
        old.uid = old.suid = c.old_uid;
        old.euid = c.old_euid;
        old.fsuid = c.old_fsuid;
        old.securebits = c.securebits;
        n.uid = n.suid = c.new_uid;
        n.euid = c.new_euid;
        n.fsuid = c.new_fsuid;
        n.cap_permitted = caps_all;
        // The new record starts with the effective set that fits the old effective uid. For
        // "effective back to root" that is the empty set, so the full set expected afterwards must
        // have been raised from permitted.
        n.cap_effective = c.old_euid ? caps_none : caps_all;
        int ret = cap_task_fix_setuid(&n, &old, c.kind);
        // The sets are compared for refused calls too: a bad kind must return -EINVAL and leave
        // both as they were.
        if (ret != c.ret || !cap_equal(n.cap_effective, c.eff) || !cap_equal(n.cap_permitted, c.perm))
            xtest_fail(t, __FILE__, __LINE__, "%s: %d, effective %08x:%08x permitted %08x:%08x",
                       c.name, ret, n.cap_effective.cap[1], n.cap_effective.cap[0],
                       n.cap_permitted.cap[1], n.cap_permitted.cap[0]);
    }
    // Back to fs uid 0 the file-system capabilities return from permitted.
    cred old = init_cred, n = init_cred;
    // The opposite move, from fs uid 10 to init_cred's own. Permitted holds just capabilities 0, 1
    // and 32, so the effective set must end up equal to it, with nothing beyond permitted added.
    old.fsuid = 10;
    n.cap_effective = caps_none;
    n.cap_permitted = caps(0x3, 0x1);
    XT_EXPECT_EQ(t, cap_task_fix_setuid(&n, &old, LSM_SETID_FS), 0);
    XT_EXPECT(t, cap_equal(n.cap_effective, caps(0x3, 0x1)));
}

static void exec_sets(xtest *t) {
    // perm and eff are the sets expected after exec. The two traced rows differ only in the kind
    // of tracer: an ordinary one costs the program both its capabilities and the new effective id,
    // a capable one costs it neither.
    static const struct {
        const char *name;
        test_ident who;
        uid_t new_euid;
        u32 unsafe;
        kernel_cap_t perm, eff;
        bool persona_clear; // privileges were to be gained
        bool secure;
        uid_t euid; // after: a traced set-uid falls back to the real id
    } cases[] = {
        { "root", ident_root, 0, 0, caps_all, caps_all, false, false, 0 },
        { "user", ident_user(5), 5, 0, caps_none, caps_none, false, false, 5 },
        { "set-uid root by a user", ident_user(5), 0, 0, caps_all, caps_all, true, true, 0 },
        // Still secure: the effective flag was asked for.
        { "set-uid root, traced", ident_user(5), 0, LSM_UNSAFE_PTRACE, caps_none, caps_none,
          true, true, 5 },
        { "set-uid root, capable tracer", ident_user(5), 0, LSM_UNSAFE_PTRACE_CAP, caps_all,
          caps_all, true, true, 0 },
    };
    for (const auto &c : cases) {
        // Each row changes the credentials of the task it runs in, so it gets a thread of its own
        // and leaves nothing behind for the next row.
        run_in_thread([&]() {
            XT_ASSERT(t, become(c.who) == 0);
            cred *n = prepare_creds();
            XT_ASSERT(t, n);
            // The plain user's row still expects empty sets, so an inheritable capability alone
            // must grant nothing across exec.
            n->cap_inheritable = caps(0x100); // outside the bounding set's reach here
            n->cap_bset = caps_all;
            n->euid = c.new_euid;
            // Set beforehand so that the check below proves exec clears it; with the flag unset
            // from the start that check would pass without testing anything.
            n->securebits = SECURE_KEEP_CAPS;
            binprm b = {};
            b.new_cred = n;
            b.unsafe_bits = c.unsafe;
            // The computation reads the old record: give it the same
            // bounding and inheritable sets.
            cred *o = prepare_creds();
            o->cap_bset = caps_all;
            commit_creds(o);
            XT_EXPECT_EQ(t, cap_bprm_set_creds(&b), 0);
            if (!cap_equal(n->cap_permitted, c.perm) || !cap_equal(n->cap_effective, c.eff))
                xtest_fail(t, __FILE__, __LINE__, "%s: permitted %08x:%08x effective %08x:%08x",
                           c.name, n->cap_permitted.cap[1], n->cap_permitted.cap[0],
                           n->cap_effective.cap[1], n->cap_effective.cap[0]);
            // In the traced row euid was 0 when the call was made and must be back at 5 here. The
            // saved and file-system ids have to follow this final value, not the one first asked
            // for.
            XT_EXPECT_EQ(t, n->euid, c.euid);
            XT_EXPECT_EQ(t, n->suid, n->euid);
            XT_EXPECT_EQ(t, n->fsuid, n->euid);
            XT_EXPECT_EQ(t, n->sgid, n->egid);
            XT_EXPECT_EQ(t, n->fsgid, n->egid);
            XT_EXPECT(t, !(n->securebits & SECURE_KEEP_CAPS));
            XT_EXPECT_EQ(t, (b.persona_clear & PER_CLEAR_ON_SETID) != 0, c.persona_clear);
            // Committing hands n over to the task, so the checks on its fields come first. The
            // secure-exec question is asked afterwards, when the new credentials are in force.
            commit_creds(n);
            if (cap_bprm_secureexec(&b) != c.secure)
                xtest_fail(t, __FILE__, __LINE__, "%s: secure exec %d", c.name, !c.secure);
        });
    }
}

static void policy_rules(xtest *t) {
    // Setting and removing an attribute must give the same answer. "security.capability" has a
    // rule of its own, which PRIV_ADMIN does not satisfy; other names under "security." need
    // PRIV_ADMIN. "securityx" shows that the dot is part of the prefix.
    static const struct {
        const char *name;
        int eff_cap; // -1: none
        int ret;
    } xattrs[] = {
        { "user.x", -1, 0 },
        { "security.capability", -1, -EPERM },
        { "security.capability", PRIV_ADMIN, -EPERM },
        { "security.capability", PRIV_SET_FILE_PRIVS, 0 },
        { "security.label", -1, -EPERM },
        { "security.label", PRIV_ADMIN, 0 },
        { "securityx", -1, 0 },
    };
    for (const auto &c : xattrs) {
        run_in_thread([&]() {
            kernel_cap_t e = caps_none;
            if (c.eff_cap >= 0)
                cap_raise(e, c.eff_cap);
            // Between rows only the effective set differs, while permitted stays full, so the
            // answers show that a capability must be effective to count.
            XT_ASSERT(t, become({ 0, 0, 0, 0, e, caps_all }) == 0);
            int a = cap_setxattr_check(nullptr, c.name, nullptr, 0, 0);
            int b = cap_removexattr_check(nullptr, c.name);
            if (a != c.ret || b != c.ret)
                xtest_fail(t, __FILE__, __LINE__, "%s with %d: %d %d, want %d", c.name, c.eff_cap,
                           a, b, c.ret);
        });
    }

    run_in_thread([&]() {
        XT_ASSERT(t, become(ident_user(9)) == 0);
        // The fifth argument is the address: without privilege 0 is refused and 4096 is allowed.
        XT_EXPECT_EQ(t, cap_mmap_low_address_check(nullptr, 0, 0, 0, 0, 0), -EPERM);
        XT_EXPECT_EQ(t, cap_mmap_low_address_check(nullptr, 0, 0, 0, 4096, 0), 0);
        // Types 3 and 10 are open to an ordinary user here while type 2 needs privilege.
        XT_EXPECT_EQ(t, cap_syslog_check(3), 0);
        XT_EXPECT_EQ(t, cap_syslog_check(10), 0);
        XT_EXPECT_EQ(t, cap_syslog_check(2), -EPERM);
        XT_EXPECT_EQ(t, cap_settime_check(nullptr, nullptr), -EPERM);
        XT_ASSERT(t, become({ 0, 0, 0, 0, caps(0, 0), caps_all }) == 0);
        kernel_cap_t raw = caps_none;
        cap_raise(raw, PRIV_RAW_IO);
        XT_ASSERT(t, become({ 0, 0, 0, 0, raw, caps_all }) == 0);
        // Cleared first, so that finding the flag set afterwards proves that the allowed mapping
        // at address 0 used the capability and recorded its use.
        current->task_flags &= ~PF_SUPERPRIV;
        XT_EXPECT_EQ(t, cap_mmap_low_address_check(nullptr, 0, 0, 0, 0, 0), 0);
        XT_EXPECT(t, current->task_flags & PF_SUPERPRIV);
    });

    // Keep-capabilities through the process-control options.
    run_in_thread([&]() {
        // Option 7 reads the keep-capabilities flag and option 8 sets it. Only 0 and 1 are valid
        // values, so 2 is refused, and the flag reads 1 only after the valid call.
        XT_EXPECT_EQ(t, cap_task_prctl(7, 0, 0, 0, 0), 0);
        XT_EXPECT_EQ(t, cap_task_prctl(8, 2, 0, 0, 0), -EINVAL);
        XT_EXPECT_EQ(t, cap_task_prctl(8, 1, 0, 0, 0), 0);
        XT_EXPECT_EQ(t, cap_task_prctl(7, 0, 0, 0, 0), 1);
        XT_EXPECT_EQ(t, cap_task_prctl(23, PRIV_ADMIN, 0, 0, 0), 1);
        XT_EXPECT_EQ(t, cap_task_prctl(23, PRIV_SET_PRIVS, 0, 0, 0), 0);
        // 34 lies past the last valid capability number, which is an error and not the plain 0
        // given for a capability that is absent.
        XT_EXPECT_EQ(t, cap_task_prctl(23, 34, 0, 0, 0), -EINVAL);
        // An option this policy does not handle is told apart from a refused one by -ENOSYS.
        XT_EXPECT_EQ(t, cap_task_prctl(99, 0, 0, 0, 0), -ENOSYS);
        // Credentials are changed by copy and commit, never in place. Once the lock bit is in,
        // even clearing the flag is refused, and the last read shows that it kept its value of 1.
        cred *n = prepare_creds();
        n->securebits |= SECURE_KEEP_CAPS_LOCKED;
        commit_creds(n);
        XT_EXPECT_EQ(t, cap_task_prctl(8, 0, 0, 0, 0), -EPERM);
        XT_EXPECT_EQ(t, cap_task_prctl(7, 0, 0, 0, 0), 1);
    });
}

XTEST_SUITE(commoncap, XTEST_CASE(setuid_fixup), XTEST_CASE(exec_sets), XTEST_CASE(policy_rules));
