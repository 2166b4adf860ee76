// Per-user records: one record per uid whoever asks first, references
// counted, the root record never freed, the last put unhashing.
#include <xumel/user.h>

#include "task_fixture.h"
#include <kernel/kernel_internal.h>

// Checks how per-uid records are shared and counted, first by direct calls, then through task
// credentials. The first case pairs each successful lookup with a put, so the counts it expects
// are exact. The second gives two simulated tasks the same uid and compares the record their
// credentials point to.
static void one_record_per_uid(xtest *t) {
    uid_account *a = uid_account_get_or_create(&init_user_ns, 1000);
    uid_account *b = uid_account_get_or_create(&init_user_ns, 1000);
    uid_account *other = uid_account_get_or_create(&init_user_ns, 1000 + 256); // same bucket
    XT_ASSERT(t, a && b && other);
    XT_EXPECT(t, a == b && other != a);
    XT_EXPECT_EQ(t, atomic_read(&a->ref_count), 2);
    XT_EXPECT(t, a->uid == 1000 && a->user_ns == &init_user_ns);
    uid_account *found = uid_account_find(1000);
    XT_EXPECT(t, found == a);
    uid_account_put(found);
    uid_account_put(a);
    uid_account_put(b);
    // The find raised the count from 2 to 3; three puts bring it to 0, so the uid is no longer
    // found.
    XT_EXPECT(t, uid_account_find(1000) == nullptr);
    // 1256 is 1000 + 256: unhashing its neighbour must leave this record in the bucket.
    found = uid_account_find(1256);
    XT_EXPECT(t, found == other);
    uid_account_put(found);
    uid_account_put(other);
    uid_account_put(nullptr);

    uid_account *root = uid_account_find(0);
    XT_EXPECT(t, root == &root_user);
    uid_account_put(root);
    // This lookup takes a reference too, which the next put returns.
    XT_EXPECT(t, uid_account_find(0) == &root_user);
    uid_account_put(&root_user);
}

// Two processes becoming uid 1000 at once share one record.
static void concurrent_setuid(xtest *t) {
    static sim_task a, b;
    XT_ASSERT(t, sim_create(&a, "uid-a") == 0 && sim_create(&b, "uid-b") == 0);
    XT_ASSERT(t, task_set_ident(a.task, ident_user(1000)) == 0);
    XT_ASSERT(t, task_set_ident(b.task, ident_user(1000)) == 0);
    uid_account *u = a.task->own_cred->user;
    XT_EXPECT(t, b.task->own_cred->user == u);
    XT_EXPECT_EQ(t, atomic_read(&u->processes), 2);
    // One reference per task's credentials.
    XT_EXPECT_EQ(t, atomic_read(&u->ref_count), 2);
    sim_stop(&a);
    sim_stop(&b);
    XT_EXPECT_EQ(t, atomic_read(&u->processes), 0);
}

XTEST_SUITE(user, XTEST_CASE(one_record_per_uid), XTEST_CASE(concurrent_setuid));
