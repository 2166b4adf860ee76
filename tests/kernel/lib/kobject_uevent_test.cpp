// Uevents: the variable limits of an environment, action words, and what
// the sender puts into an event (or why it sends none) as the kset's
// operations see it, with its sequence numbers and the object's state bits.
#include <tests/kernel/framework/log_text.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/kobject.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static void uevent_env_limits(xtest *t) {
    static uevent_env env;
    memset(&env, 0, sizeof(env));
    for (int i = 0; i < UEVENT_NUM_ENVP; i++)
        XT_ASSERT(t, add_uevent_var(&env, "K%d=%d", i, i) == 0);
    XT_EXPECT_STREQ(t, env.envp[31], "K31=31");
    XT_EXPECT_EQ(t, env.buflen, 10 * 5 + 22 * 7);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, add_uevent_var(&env, "K32=32"), -ENOMEM);
    XT_EXPECT(t, log_contains(mark, "<3>add_uevent_var: too many keys\n"));
    XT_EXPECT_EQ(t, env.envp_idx, UEVENT_NUM_ENVP);

    // A text that does not fit with its terminator.
    memset(&env, 0, sizeof(env));
    static char big[UEVENT_BUFFER_SIZE];
    memset(big, 'v', sizeof(big) - 3);
    big[sizeof(big) - 3] = '\0';
    XT_EXPECT_EQ(t, add_uevent_var(&env, "%s", big), 0); // 2046 bytes with the terminator
    mark = log_mark();
    XT_EXPECT_EQ(t, add_uevent_var(&env, "AB"), -ENOMEM);
    XT_EXPECT(t, log_contains(mark, "<3>add_uevent_var: buffer size too small\n"));
    XT_EXPECT_EQ(t, add_uevent_var(&env, "A"), 0);
    XT_EXPECT_EQ(t, env.buflen, UEVENT_BUFFER_SIZE);
}

static void uevent_action_words(xtest *t) {
    static const struct {
        const char *text;
        size_t len;
        int ret, action;
    } cases[] = {
        {"add", 3, 0, KOBJ_ADD},         {"remove", 6, 0, KOBJ_REMOVE},
        {"change\n", 7, 0, KOBJ_CHANGE}, {"move", 4, 0, KOBJ_MOVE},
        {"online", 6, 0, KOBJ_ONLINE},   {"offline", 8, 0, KOBJ_OFFLINE}, // with its NUL
        {"chang", 5, -EINVAL, 0},        {"changes", 7, -EINVAL, 0},
        {"", 0, -EINVAL, 0},             {"\n", 1, -EINVAL, 0},
        {"add\n\n", 5, -EINVAL, 0},
    };
    for (auto &c : cases) {
        kobject_action a = (kobject_action)-1;
        XT_EXPECT_EQ(t, kobject_action_from_string(c.text, c.len, &a), c.ret);
        if (!c.ret)
            XT_EXPECT_EQ(t, (int)a, c.action);
    }
}

// A set whose operations record what they see.
static char seen[512];
static int filter_result = 1, uevent_result;
static const char *subsystem_name = "xtsub";

static int rec_filter(kset *, kobject *) { return filter_result; }
static const char *rec_name(kset *, kobject *) { return subsystem_name; }
static int rec_uevent(kset *, kobject *, uevent_env *env) {
    seen[0] = '\0';
    for (int i = 0; i < env->envp_idx; i++) {
        strlcat(seen, env->envp[i], sizeof(seen));
        strlcat(seen, " ", sizeof(seen));
    }
    return uevent_result;
}
static const kset_uevent_ops rec_ops = {.filter = rec_filter, .name = rec_name,
                                        .uevent = rec_uevent};

static void uevent_sending(xtest *t) {
    kset *set = kset_create_and_add("xtset", &rec_ops, nullptr);
    XT_ASSERT(t, set);
    kobject *obj = kobject_create_and_add("obj", &set->kobj);
    XT_ASSERT(t, obj);
    // No set of its own: the parent's set decides.
    kobject *child = kobject_create_and_add("child", obj);
    obj->kset = set;

    u64 seq = uevent_seqnum;
    char extra[] = "EXTRA=1";
    char *envp[] = {extra, nullptr};
    XT_EXPECT_EQ(t, kobject_uevent_env(child, KOBJ_ADD, envp), 0);
    XT_EXPECT_STREQ(t, seen, "ACTION=add DEVPATH=/xtset/obj/child SUBSYSTEM=xtsub EXTRA=1 ");
    XT_EXPECT_EQ(t, uevent_seqnum, seq + 1);
    XT_EXPECT(t, child->state_add_uevent_sent && !child->state_remove_uevent_sent);
    XT_EXPECT_EQ(t, kobject_uevent(child, KOBJ_REMOVE), 0);
    XT_EXPECT_EQ(t, uevent_seqnum, seq + 2);
    XT_EXPECT(t, child->state_remove_uevent_sent);

    // Events that are not sent: no number is spent.
    struct {
        int filter, suppress, hook;
        const char *name;
        int ret;
    } quiet[] = {
        {0, 0, 0, "xtsub", 0},       // refused by the filter
        {1, 1, 0, "xtsub", 0},       // suppressed
        {1, 0, 0, nullptr, 0},       // no subsystem
        {1, 0, -EIO, "xtsub", -EIO}, // the set's hook fails
    };
    for (auto &q : quiet) {
        filter_result = q.filter;
        obj->uevent_suppress = q.suppress;
        subsystem_name = q.name;
        uevent_result = q.hook;
        obj->state_add_uevent_sent = 0;
        seq = uevent_seqnum;
        XT_EXPECT_EQ(t, kobject_uevent(obj, KOBJ_ADD), q.ret);
        XT_EXPECT_EQ(t, uevent_seqnum, seq);
        XT_EXPECT(t, !obj->state_add_uevent_sent);
    }
    filter_result = 1;
    obj->uevent_suppress = 0;
    subsystem_name = "xtsub";
    uevent_result = 0;

    // Without any set: refused.
    kobject *lone = kobject_create_and_add("xtlone", nullptr);
    XT_EXPECT_EQ(t, kobject_uevent(lone, KOBJ_CHANGE), -EINVAL);
    kobject_put(lone);
    kobject_put(child);
    obj->kset = nullptr;
    kobject_put(obj);
    kset_unregister(set);
}

XTEST_SUITE(uevent, XTEST_CASE(uevent_env_limits), XTEST_CASE(uevent_action_words),
            XTEST_CASE(uevent_sending));
