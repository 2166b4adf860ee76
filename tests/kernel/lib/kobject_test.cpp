// Kernel objects: reference counts and the single release at the last put,
// names and paths, kset membership and lookup, the attribute dispatch, and
// the namespace registry.
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/kobject.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <tests/kernel/framework/xtest.h>
#include <lib/lib_internal.h>

// Exercises reference counting from the bare kref up to objects in a hierarchy, with releases that
// count their calls instead of freeing memory. The test objects can therefore live on the stack
// and be inspected after their last put. Later cases build small trees to check names, paths and
// kset membership, then call the sysfs operations directly and query the namespace registry. Each
// get, create or lookup has to be matched by a put, or the release counts no longer fit.
struct counted {
    kref ref;
    int released;
};

static void counted_release(kref *k) { container_of(k, counted, ref)->released++; }

static void kref_release_once(xtest *t) {
    counted c = {};
    kref_init(&c.ref);
    kref_get(&c.ref);
    kref_get(&c.ref);
    // kref_init starts the count at 1 and the two gets raise it to 3. The first two puts return 0;
    // the third runs the release and returns 1.
    XT_EXPECT_EQ(t, kref_put(&c.ref, counted_release), 0);
    XT_EXPECT_EQ(t, kref_put(&c.ref, counted_release), 0);
    XT_EXPECT_EQ(t, c.released, 0);
    XT_EXPECT_EQ(t, kref_put(&c.ref, counted_release), 1);
    XT_EXPECT_EQ(t, c.released, 1);
}

// An object whose release records itself.
struct probe_obj {
    kobject kobj;
    int released;
};
static int releases;
static void probe_release(kobject *kobj) {
    container_of(kobj, probe_obj, kobj)->released++;
    releases++;
}
// The release just counts, because every probe_obj here is a local variable that must not be
// freed.
static kobj_type probe_ktype = {.release = probe_release, .sysfs_ops = &kobj_sysfs_ops};

static void kobject_last_put_releases(xtest *t) {
    probe_obj parent = {}, child = {};
    kobject_init(&parent.kobj, &probe_ktype);
    XT_ASSERT(t, kobject_add(&parent.kobj, nullptr, "parent") == 0);
    XT_ASSERT(t, kobject_init_and_add(&child.kobj, &probe_ktype, &parent.kobj, "child") == 0);
    XT_EXPECT(t, child.kobj.state_in_sysfs);
    XT_EXPECT(t, child.kobj.parent == &parent.kobj);

    // kobject_get returns its argument, and the put that follows balances it, leaving the child
    // with its initial reference.
    XT_EXPECT(t, kobject_get(&child.kobj) == &child.kobj);
    kobject_put(&child.kobj);
    XT_EXPECT_EQ(t, child.released, 0);

    // The child holds its parent until it goes.
    kobject_put(&parent.kobj);
    // This put gave up the test's own reference to the parent; the one taken when the child was
    // added keeps it alive.
    XT_EXPECT_EQ(t, parent.released, 0);
    kobject_put(&child.kobj);
    XT_EXPECT_EQ(t, child.released, 1);
    XT_EXPECT(t, !child.kobj.state_in_sysfs);
    // One put on the child released both objects: the child's end dropped the last reference to
    // the parent.
    XT_EXPECT_EQ(t, parent.released, 1);

    // All three calls accept null, so callers need no check of their own.
    XT_EXPECT(t, kobject_get(nullptr) == nullptr);
    kobject_put(nullptr);
    kobject_del(nullptr);
}

static void kobject_names_and_paths(xtest *t) {
    kobject *a = kobject_create_and_add("a", nullptr);
    XT_ASSERT(t, a);
    kobject *b = kobject_create_and_add("b", a);
    XT_ASSERT(t, b);
    kobject *c = kobject_create_and_add("c", b);
    XT_ASSERT(t, c);

    char *path = kobject_get_path(c, GFP_KERNEL);
    XT_EXPECT_STREQ(t, path, "/a/b/c");
    // The path is a fresh allocation that belongs to the caller, so each one is freed before the
    // pointer is used again.
    kfree(path);
    path = kobject_get_path(a, GFP_KERNEL);
    XT_EXPECT_STREQ(t, path, "/a");
    kfree(path);

    kobject *slash = kobject_create_and_add("x/y", nullptr);
    XT_ASSERT(t, slash);
    // A slash separates the components of a path, so within a name it is stored as an exclamation
    // mark.
    XT_EXPECT_STREQ(t, kobject_name(slash), "x!y");

    probe_obj noname = {};
    kobject_init(&noname.kobj, &probe_ktype);
    // A path needs a name for each component, so an unnamed object gives null.
    XT_EXPECT(t, kobject_get_path(&noname.kobj, GFP_KERNEL) == nullptr);
    // Keeping a name when no format is given; no name and no format fails.
    XT_EXPECT_EQ(t, kobject_set_name(&noname.kobj, nullptr), -EINVAL);
    XT_EXPECT_EQ(t, kobject_set_name(&noname.kobj, "n%d", 7), 0);
    XT_EXPECT_STREQ(t, kobject_name(&noname.kobj), "n7");
    XT_EXPECT_EQ(t, kobject_set_name(&noname.kobj, nullptr), 0);
    XT_EXPECT_STREQ(t, kobject_name(&noname.kobj), "n7");

    XT_EXPECT_EQ(t, kobject_rename(c, "d"), 0);
    path = kobject_get_path(c, GFP_KERNEL);
    XT_EXPECT_STREQ(t, path, "/a/b/d");
    kfree(path);
    // a was added without a parent, and such an object cannot be renamed; c above has one and can.
    XT_EXPECT_EQ(t, kobject_rename(a, "top"), -EINVAL);

    // c moves from b up to a, so the b component disappears from its path while the new name d
    // stays.
    XT_EXPECT_EQ(t, kobject_change_parent(c, a), 0);
    XT_EXPECT(t, c->parent == a);
    path = kobject_get_path(c, GFP_KERNEL);
    XT_EXPECT_STREQ(t, path, "/a/d");
    kfree(path);

    kobject_put(c);
    kobject_put(b);
    kobject_put(slash);
    kobject_put(a);
}

static void kobject_bad_adds(xtest *t) {
    probe_obj p = {};
    XT_EXPECT_EQ(t, kobject_add(nullptr, nullptr, "x"), -EINVAL);
    // Not initialised.
    XT_EXPECT_EQ(t, kobject_add(&p.kobj, nullptr, "x"), -EINVAL);
    kobject_init(&p.kobj, &probe_ktype);
    // An empty name is refused.
    XT_EXPECT_EQ(t, kobject_add(&p.kobj, nullptr, "%s", ""), -EINVAL);
    // A refused add must leave the object marked as not in sysfs.
    XT_EXPECT(t, !p.kobj.state_in_sysfs);
    // A null type leaves the object alone.
    probe_obj q = {};
    kobject_init(&q.kobj, nullptr);
    // q starts zeroed, so a clear bit shows that kobject_init returned without setting it up.
    XT_EXPECT(t, !q.kobj.state_initialized);
}

static void kset_members(xtest *t) {
    kset *set = kset_create_and_add("members", nullptr, nullptr);
    XT_ASSERT(t, set);
    XT_EXPECT_STREQ(t, kobject_name(&set->kobj), "members");

    probe_obj m1 = {}, m2 = {};
    // The kset has to be set before the add, since the add links the object into its set and picks
    // the default parent from it.
    m1.kobj.kset = set;
    m2.kobj.kset = set;
    XT_ASSERT(t, kobject_init_and_add(&m1.kobj, &probe_ktype, nullptr, "m1") == 0);
    XT_ASSERT(t, kobject_init_and_add(&m2.kobj, &probe_ktype, nullptr, "m2") == 0);
    // Without a parent a member sits under its kset.
    XT_EXPECT(t, m1.kobj.parent == &set->kobj);
    char *path = kobject_get_path(&m2.kobj, GFP_KERNEL);
    XT_EXPECT_STREQ(t, path, "/members/m2");
    kfree(path);

    kobject *found = kset_lookup_by_name(set, "m2");
    XT_EXPECT(t, found == &m2.kobj);
    // The lookup returned a counted reference. Without this put m2 would not be released by the
    // put further down.
    kobject_put(found);
    XT_EXPECT(t, kset_lookup_by_name(set, "m3") == nullptr);

    kobject_put(&m1.kobj);
    XT_EXPECT_EQ(t, m1.released, 1);
    // The last put also unlinked m1 from the set, so a lookup cannot find an object already
    // released.
    XT_EXPECT(t, kset_lookup_by_name(set, "m1") == nullptr);
    kobject_put(&m2.kobj);
    XT_EXPECT_EQ(t, m2.released, 1);
    XT_EXPECT(t, list_empty(&set->list));
    kset_unregister(set);
    kset_unregister(nullptr);
    XT_EXPECT_EQ(t, kset_register(nullptr), -EINVAL);
}

// The value sits beside the embedded attribute, so value_show can get from the attribute pointer
// back to it with container_of.
struct value_attr {
    kobj_attribute attr;
    int value;
};

static ssize_t value_show(kobject *kobj, kobj_attribute *attr, char *buf) {
    return sprintf(buf, "%d\n", container_of(attr, value_attr, attr)->value);
}

static void kobj_attribute_dispatch(xtest *t) {
    value_attr with = {{{"v", nullptr, 0444}, value_show, nullptr}, 42};
    char buf[16];
    // The dispatcher receives the plain inner attribute and finds the show function around it. The
    // result is the length of "42\n", 3 bytes. value_show ignores the object, so null will do.
    XT_EXPECT_EQ(t, kobj_sysfs_ops.show(nullptr, &with.attr.attr, buf), 3);
    XT_EXPECT_STREQ(t, buf, "42\n");
    // An attribute without a store function gives -EIO, whatever its mode bits say; none below
    // does the same for show.
    XT_EXPECT_EQ(t, kobj_sysfs_ops.store(nullptr, &with.attr.attr, "1", 1), -EIO);
    kobj_attribute none = {{"n", nullptr, 0644}, nullptr, nullptr};
    XT_EXPECT_EQ(t, kobj_sysfs_ops.show(nullptr, &none.attr, buf), -EIO);
}

// Its address serves as a namespace token different from init_net, so answers from these callbacks
// could be told from those of the registered ones.
static int ns_token;
static const void *ns_current(void) { return &ns_token; }
static const void *ns_of_sock(sock *sk) { return sk; }
static const void *ns_initial(void) { return &ns_token + 1; }

// The network core registers the network kind at start-up, with the
// initial namespace as the test thread's and as the initial one.
static void kobject_namespaces(xtest *t) {
    static const kobject_namespace_type_ops net = {KOBJ_NS_TYPE_NET, ns_current, ns_of_sock,
                                                   ns_initial};
    static const kobject_namespace_type_ops other = {(kobj_ns_type)2, ns_current, ns_of_sock,
                                                     ns_initial};
    XT_EXPECT_EQ(t, kobject_namespace_type_register(&other), -EINVAL);
    // The kind is already taken, so the second registration is refused and the first callbacks
    // stay in force. The queries below confirm this by returning init_net and not ns_token.
    XT_EXPECT_EQ(t, kobject_namespace_type_register(&net), -EBUSY);
    XT_EXPECT_EQ(t, kobject_namespace_type_is_registered(KOBJ_NS_TYPE_NET), 1);
    XT_EXPECT_EQ(t, kobject_namespace_type_is_registered(2), 0);
    XT_EXPECT(t, kobject_namespace_current(KOBJ_NS_TYPE_NET) == &init_net);
    XT_EXPECT(t, kobject_namespace_initial(KOBJ_NS_TYPE_NET) == &init_net);
    // A socket's namespace is its own.
    static sock sk;
    sk.netns = &init_net;
    XT_EXPECT(t, kobject_namespace_of_socket(KOBJ_NS_TYPE_NET, &sk) == &init_net);
    // Kind 0 has no operations registered, and the query answers null instead of calling through
    // them.
    XT_EXPECT(t, kobject_namespace_current(0) == nullptr);
    XT_EXPECT(t, kobject_child_namespace_ops(nullptr) == nullptr);
}

XTEST_SUITE(kobject, XTEST_CASE(kref_release_once), XTEST_CASE(kobject_last_put_releases),
            XTEST_CASE(kobject_names_and_paths), XTEST_CASE(kobject_bad_adds),
            XTEST_CASE(kset_members), XTEST_CASE(kobj_attribute_dispatch),
            XTEST_CASE(kobject_namespaces));
