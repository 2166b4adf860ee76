// Capabilities: the privilege test, and capget and capset with the three
// header versions.
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/err.h>
#include <xumel/string.h>

#include "task_fixture.h"

// Exercises capability checks on the running thread and the two calls that read and replace its
// sets. The cases run their bodies through run_in_thread and first use become to install known
// effective and permitted sets, so the expected results follow from those masks and not from
// whatever the test runner holds. Masks are built as two 32-bit words, low word first, with the
// high word zero when left out. Reads are checked through the bytes and triples sys_capget fills
// in; writes are checked through the credentials current after sys_capset.
static constexpr kernel_cap_t caps(u32 lo, u32 hi = 0) { return { { lo, hi } }; }

static void capable_marks_use(xtest *t) {
    run_in_thread([&]() {
        // Cleared before the checks so that a set flag afterwards can only come from capable
        // succeeding; the same reset below shows that a refused check leaves it clear.
        current->task_flags &= ~PF_SUPERPRIV;
        XT_EXPECT(t, capable(PRIV_ADMIN));
        XT_EXPECT(t, current->task_flags & PF_SUPERPRIV);
        XT_EXPECT(t, !capable(PRIV_SET_PRIVS)); // never in the initial sets
        // Permitted stays full while effective shrinks to one bit, so the refusal of PRIV_ADMIN
        // below shows that the effective set decides.
        XT_ASSERT(t, become({ 0, 0, 0, 0, caps(1u << PRIV_SIGNAL_ANY), caps_all }) == 0);
        current->task_flags &= ~PF_SUPERPRIV;
        XT_EXPECT(t, !capable(PRIV_ADMIN));
        XT_EXPECT(t, !(current->task_flags & PF_SUPERPRIV));
        XT_EXPECT(t, capable(PRIV_SIGNAL_ANY));
        // The task is the same in both calls and only the credentials differ, so the answer must
        // come from the cred argument.
        XT_EXPECT_EQ(t, cap_check_effective(current, current_cred(), PRIV_ADMIN, 0), -EPERM);
        XT_EXPECT_EQ(t, cap_check_effective(current, &init_cred, PRIV_ADMIN, 0), 0);
    });
}

// Each version copies its own number of triples; an unknown one is
// answered with the current version.
static void capget_versions(xtest *t) {
    static const struct {
        u32 version;
        int ret;
        unsigned bytes;
    } cases[] = {
        { 0, -EINVAL, 0 },
        { 0x12345678, -EINVAL, 0 },
        { _XUMEL_CAPABILITY_VERSION_1, 0, 12 },
        { _XUMEL_CAPABILITY_VERSION_2, 0, 24 },
        { _XUMEL_CAPABILITY_VERSION_3, 0, 24 },
    };
    run_in_thread([&]() {
        XT_ASSERT(t, become({ 0, 0, 0, 0, caps(0x11, 0x1), caps(0x33, 0x3) }) == 0);
        for (const auto &c : cases) {
            cap_user_header h = { c.version, 0 };
            u8 buf[40];
            // The fill pattern makes the copied length measurable: the scan below walks back over
            // untouched 0xa5 bytes. It needs the last copied byte to differ from 0xa5, which holds
            // because a triple ends with the inheritable word, zero here. For version 1, bytes 39
            // down to 12 are skipped and byte 11 stops the scan, giving 12.
            memset(buf, 0xa5, sizeof(buf));
            XT_EXPECT_EQ(t, sys_capget(&h, (cap_user_data *)buf), c.ret);
            unsigned written = sizeof(buf);
            while (written && buf[written - 1] == 0xa5)
                written--;
            XT_EXPECT_EQ(t, written, c.bytes);
            if (c.ret)
                XT_EXPECT_EQ(t, h.version, (u32)_XUMEL_CAPABILITY_VERSION_3);
            if (c.bytes) {
                cap_user_data *d = (cap_user_data *)buf;
                XT_EXPECT(t, d[0].effective == 0x11 && d[0].permitted == 0x33 &&
                                 d[0].inheritable == 0);
                if (c.bytes == 24)
                    XT_EXPECT(t, d[1].effective == 0x1 && d[1].permitted == 0x3);
            }
        }
        // Another task by pid; bad pids.
        cap_user_header h = { _XUMEL_CAPABILITY_VERSION_3, 0 };
        cap_user_data d[2];
        rcu_read_lock();
        task_struct *other = find_task_by_vpid(1);
        rcu_read_unlock();
        XT_ASSERT(t, other);
        h.pid = 1;
        XT_EXPECT_EQ(t, sys_capget(&h, d), 0);
        XT_EXPECT_EQ(t, d[0].effective, __task_cred(other)->cap_effective.cap[0]);
        h.pid = -1;
        XT_EXPECT_EQ(t, sys_capget(&h, d), -EINVAL);
        // The case relies on no task having this pid.
        h.pid = 32000;
        XT_EXPECT_EQ(t, sys_capget(&h, d), -ESRCH);
        XT_EXPECT_EQ(t, sys_capget((cap_user_header *)0x00003000, d), -EFAULT);
        // Back to the caller itself, so that the bad data pointer is the only reason left for the
        // next call to fail.
        h.pid = 0;
        XT_EXPECT_EQ(t, sys_capget(&h, (cap_user_data *)0x00003000), -EFAULT);
    });
}

static void capset_rules(xtest *t) {
    static const struct {
        const char *name;
        u32 version;
        kernel_cap_t eff, perm, inh;
        int ret;
    } cases[] = {
        { "drop to a subset", _XUMEL_CAPABILITY_VERSION_3, caps(0x1), caps(0x3), caps(0x2), 0 },
        { "raise permitted", _XUMEL_CAPABILITY_VERSION_3, caps(0), caps(0x100), caps(0), -EPERM },
        { "effective beyond permitted", _XUMEL_CAPABILITY_VERSION_3, caps(0x5), caps(0x1),
          caps(0), -EPERM },
        { "inheritable beyond permitted", _XUMEL_CAPABILITY_VERSION_3, caps(0), caps(0x1),
          caps(0x4), -EPERM },
        { "version 1 clears word 1", _XUMEL_CAPABILITY_VERSION_1, caps(0x1, 0x7), caps(0x3, 0x7),
          caps(0), 0 },
    };
    for (const auto &c : cases) {
        run_in_thread([&]() {
            // The expected results are relative to these sets: 0x100 lies outside the low word 0x3
            // and is refused, while 0x1 and 0x3 lie within it. They are installed anew for each
            // case because a successful capset changes them.
            XT_ASSERT(t, become({ 0, 0, 0, 0, caps(0x3, 0x7), caps(0x3, 0x7) }) == 0);
            cap_user_header h = { c.version, 0 };
            // The sets are stored by word: d[0] takes word 0 of all three sets and d[1] takes word
            // 1.
            cap_user_data d[2] = { { c.eff.cap[0], c.perm.cap[0], c.inh.cap[0] },
                                   { c.eff.cap[1], c.perm.cap[1], c.inh.cap[1] } };
            const cred *before = current_cred();
            int ret = (int)sys_capset(&h, d);
            if (ret != c.ret)
                xtest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", c.name, ret, c.ret);
            const cred *now = current_cred();
            if (ret) {
                // Comparing pointers is stricter than comparing sets: a refused call must not even
                // install an equal copy.
                XT_EXPECT(t, now == before);
            } else {
                // Version 1 carries only the first triple, so the 0x7 placed in d[1] must not
                // arrive and the high word ends as 0.
                u32 hi = c.version == _XUMEL_CAPABILITY_VERSION_1 ? 0 : c.eff.cap[1];
                XT_EXPECT(t, cap_equal(now->cap_effective, caps(c.eff.cap[0], hi)));
                XT_EXPECT(t, cap_equal(now->cap_inheritable, c.inh));
            }
        });
    }
    // Another process's sets are out of reach, even for root.
    run_in_thread([&]() {
        cap_user_header h = { _XUMEL_CAPABILITY_VERSION_3, 1 };
        cap_user_data d[2] = {};
        XT_EXPECT_EQ(t, sys_capset(&h, d), -EPERM);
        // The same zeroed data now succeeds with the caller's own pid, so the refusal above was
        // due to the target and not to the sets. Giving up everything is a valid request and
        // leaves permitted empty.
        h.pid = current->task_id;
        XT_EXPECT_EQ(t, sys_capset(&h, d), 0);
        XT_EXPECT(t, cap_isclear(current_cred()->cap_permitted));
    });
}

XTEST_SUITE(capability, XTEST_CASE(capable_marks_use), XTEST_CASE(capget_versions),
            XTEST_CASE(capset_rules));
