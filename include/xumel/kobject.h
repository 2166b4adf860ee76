// Kernel objects (lib/kobject.cpp): the named, reference-counted base of
// everything shown as a sysfs directory, sets of them, their types, and the
// registry of namespace kinds.
#pragma once

#include <xumel/compiler.h>
#include <xumel/gfp.h>
#include <xumel/kref.h>
#include <xumel/list.h>
#include <xumel/spinlock.h>
#include <xumel/stdarg.h>
#include <xumel/sysfs.h>
#include <xumel/types.h>

struct kset;
struct kobj_type;
struct sock;
struct sk_buff;

struct kobject {
    const char *name;
    list_head entry; // in its kset's member list
    kobject *parent;
    kset *kset;
    kobj_type *ktype;
    sysfs_dir_node *sd;
    kref kref;
    // The top bits of one word, bit 31 first.
    unsigned int state_initialized : 1;
    unsigned int state_in_sysfs : 1;
    unsigned int state_add_uevent_sent : 1;
    unsigned int state_remove_uevent_sent : 1;
    unsigned int uevent_suppress : 1;
};

struct kobject_namespace_type_ops;

struct kobj_type {
    void (*release)(kobject *kobj);
    const sysfs_attr_ops *sysfs_ops;
    sysfs_attribute **default_attrs;
    const kobject_namespace_type_ops *(*child_ns_type)(kobject *kobj);
    const void *(*namespace_)(kobject *kobj);
};

// A uevent under construction: at most 32 variables in a 2048-byte buffer.
#define UEVENT_NUM_ENVP 32
#define UEVENT_BUFFER_SIZE 2048

struct uevent_env {
    char *envp[UEVENT_NUM_ENVP];
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};

// What a kset decides about its members' uevents. The fourth slot is the
// device model's and the sender does not call it.
struct kset_uevent_ops {
    int (*filter)(kset *kset, kobject *kobj);
    const char *(*name)(kset *kset, kobject *kobj);
    int (*uevent)(kset *kset, kobject *kobj, uevent_env *env);
    int (*broadcast_filter)(sock *sk, sk_buff *skb, void *data);
};

struct kset {
    list_head list;
    spinlock_t list_lock;
    kobject kobj;
    const kset_uevent_ops *uevent_ops;
};

// An attribute whose show and store take the object.
struct kobj_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(kobject *kobj, kobj_attribute *attr, char *buf);
    ssize_t (*store)(kobject *kobj, kobj_attribute *attr, const char *buf, size_t count);
};

// Namespace kinds.
enum kobj_ns_type : int {
    KOBJ_NS_TYPE_NONE = 0,
    KOBJ_NS_TYPE_NET = 1,
    KOBJ_NS_TYPES = 2,
};

struct kobject_namespace_type_ops {
    kobj_ns_type type;
    const void *(*current_ns)(void);
    const void *(*netlink_ns)(sock *sk);
    const void *(*initial_ns)(void);
};

// Uevent actions.
enum kobject_action : int {
    KOBJ_ADD = 0,
    KOBJ_REMOVE = 1,
    KOBJ_CHANGE = 2,
    KOBJ_MOVE = 3,
    KOBJ_ONLINE = 4,
    KOBJ_OFFLINE = 5,
};

static inline const char *kobject_name(const kobject *kobj) { return kobj->name; }
static inline kset *to_kset(kobject *kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }

extern "C" {
extern const sysfs_attr_ops kobj_sysfs_ops;

void kobject_init(kobject *kobj, kobj_type *ktype);
__printf(2, 3) int kobject_set_name(kobject *kobj, const char *fmt, ...);
int kobject_set_name_va(kobject *kobj, const char *fmt, va_list vargs);
[[nodiscard]] __printf(3, 4) int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...);
[[nodiscard]] __printf(4, 5) int kobject_init_and_add(kobject *kobj, kobj_type *ktype,
                                                     kobject *parent, const char *fmt, ...);
kobject *kobject_create_and_add(const char *name, kobject *parent);
kobject *kobject_get(kobject *kobj);
void kobject_put(kobject *kobj);
void kobject_del(kobject *kobj);
[[nodiscard]] int kobject_rename(kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_change_parent(kobject *kobj, kobject *new_parent);
char *kobject_get_path(kobject *kobj, gfp_t gfp_mask);

[[nodiscard]] int kset_register(kset *k);
void kset_unregister(kset *k);
kset *kset_create_and_add(const char *name, const kset_uevent_ops *u, kobject *parent_kobj);
kobject *kset_lookup_by_name(kset *k, const char *name);

int kobject_namespace_type_register(const kobject_namespace_type_ops *ops);
int kobject_namespace_type_is_registered(int type);
const void *kobject_namespace_current(int type);
const kobject_namespace_type_ops *kobject_child_namespace_ops(kobject *parent);
void kobject_namespace_exit(int type, const void *ns);

// The /sys/kernel directory (kernel/ksysfs.cpp).
extern kobject *kernel_kobj;

// Events to user space (lib/kobject_uevent.cpp).
extern char uevent_helper[];
extern u64 uevent_seqnum;
int kobject_uevent(kobject *kobj, kobject_action action);
int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp[]);
__printf(2, 3) int add_uevent_var(uevent_env *env, const char *format, ...);
int kobject_action_from_string(const char *buf, size_t count, kobject_action *type);
}

#define UEVENT_HELPER_PATH_LEN 256

static inline kset *kset_get(kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
static inline void kset_put(kset *k) { kobject_put(&k->kobj); }
