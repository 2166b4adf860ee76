// Credentials: the immutable, reference-counted identity of a task (ids,
// secure bits, capability sets, per-user record, supplementary groups), its
// prepare-and-commit life cycle (kernel/cred.cpp) and the group sets
// (kernel/groups.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/capability.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/types.h>

struct uid_account;
struct inode;

#define NGROUPS_SMALL 32
#define NGROUPS_PER_BLOCK 1024 // one page of ids
#define NGROUPS_MAX 65536

// Ids sorted ascending (unsigned) once installed. Up to 32 use the inline
// block as block 0; larger sets have page blocks.
struct group_info {
    atomic_t usage;
    int ngroups;
    int nblocks;
    gid_t small_block[NGROUPS_SMALL];
    gid_t *blocks[];
};

#define GROUP_AT(gi, i) ((gi)->blocks[(i) / NGROUPS_PER_BLOCK][(i) % NGROUPS_PER_BLOCK])

struct cred {
    atomic_t usage;
    uid_t uid, gid;     // real
    uid_t suid, sgid;   // saved
    uid_t euid, egid;   // effective
    uid_t fsuid, fsgid; // file system
    unsigned securebits;
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset; // bounding set
    uid_account *user;
    group_info *group_info;
    rcu_head rcu;
};

extern "C" {
extern cred init_cred;
extern group_info init_groups;

cred *prepare_creds(void);
cred *cred_prepare_for_exec(void);
cred *prepare_kernel_cred(task_struct *daemon);
int commit_creds(cred *n);
void abort_creds(cred *n);
const cred *override_creds(const cred *n);
void revert_creds(const cred *old);
void __put_cred(cred *c);
const cred *task_cred_get_ref(task_struct *t);
int set_security_override(cred *n, u32 secid);
int set_security_override_from_ctx(cred *n, const char *secctx);
int set_create_files_as(cred *n, inode *inode);
void cred_cache_init(void);

group_info *groups_alloc(int gidsetsize);
void groups_free(group_info *gi);
int set_groups(cred *n, group_info *gi);
int set_current_groups(group_info *gi);
bool in_group_p(gid_t grp);
bool in_egroup_p(gid_t grp);
long sys_getgroups(int gidsetsize, gid_t *grouplist);
long sys_setgroups(int gidsetsize, gid_t *grouplist);
}

static inline const cred *get_cred(const cred *c) {
    atomic_inc(&const_cast<cred *>(c)->usage);
    return c;
}
static inline void put_cred(const cred *c) {
    cred *cr = const_cast<cred *>(c);
    if (atomic_dec_and_test(&cr->usage))
        __put_cred(cr);
}

static inline group_info *get_group_info(group_info *gi) {
    atomic_inc(&gi->usage);
    return gi;
}
static inline void put_group_info(group_info *gi) {
    if (atomic_dec_and_test(&gi->usage))
        groups_free(gi);
}

// The caller's subjective credentials: only the caller changes them, so no
// lock or reference is needed to read them.
static inline const cred *current_cred() { return current->act_cred; }
static inline uid_t current_uid() { return current_cred()->uid; }
static inline gid_t current_gid() { return current_cred()->gid; }
static inline uid_t current_euid() { return current_cred()->euid; }
static inline gid_t current_egid() { return current_cred()->egid; }
static inline uid_t current_fsuid() { return current_cred()->fsuid; }
static inline gid_t current_fsgid() { return current_cred()->fsgid; }
static inline uid_account *current_user() { return current_cred()->user; }

// Another task's objective credentials: read under RCU (or hold a
// reference from task_cred_get_ref).
static inline const cred *__task_cred(const task_struct *t) { return rcu_dereference(t->own_cred); }
static inline uid_t task_uid(const task_struct *t) {
    rcu_read_lock();
    uid_t uid = __task_cred(t)->uid;
    rcu_read_unlock();
    return uid;
}
static inline uid_t task_euid(const task_struct *t) {
    rcu_read_lock();
    uid_t uid = __task_cred(t)->euid;
    rcu_read_unlock();
    return uid;
}
