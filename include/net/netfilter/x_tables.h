// The rule-table registry: matches and targets per family looked up by
// name and revision, the checks every use of them passes, the rule sets
// of tables swapped in and out, the tables of each namespace and their
// /proc/net listings (net/netfilter/x_tables.cpp).
#pragma once

#include <net/netfilter.h>
#include <xumel/iptables-abi.h>
#include <xumel/list.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct net_namespace;
struct net_device;
struct skbuff;
struct module;

#define XT_FUNCTION_MAXNAMELEN IPT_FUNCTION_MAXNAMELEN
#define XT_TABLE_MAXNAMELEN IPT_TABLE_MAXNAMELEN
#define NF_INET_NUMHOOKS 5
// A target's answer that lets the walk go on with the next rule.
#define XT_CONTINUE 0xFFFFFFFFu

struct xt_match_def;
struct xt_target_def;

struct xt_match_args {
    const net_device *in, *out;
    const xt_match_def *match;
    const void *matchinfo;
    int fragoff;
    unsigned thoff;
    unsigned hooknum;
    u8 family;
    bool *hotdrop; // set: drop the packet at once
};

struct xt_target_args {
    const net_device *in, *out;
    unsigned hooknum;
    const xt_target_def *target;
    const void *targinfo;
    u8 family;
};

struct xt_match_check_args {
    net_namespace *net;
    const char *table;
    const void *entryinfo;
    const xt_match_def *match;
    void *matchinfo;
    unsigned hook_mask;
    u8 family;
};

struct xt_target_check_args {
    const char *table;
    const void *entryinfo;
    const xt_target_def *target;
    void *targinfo;
    unsigned hook_mask;
    u8 family;
};

struct xt_destroy_args {
    net_namespace *net;
    const xt_match_def *match;
    const xt_target_def *target;
    void *data;
    u8 family;
};

struct xt_match_def {
    list_head list;
    char name[XT_FUNCTION_MAXNAMELEN];
    u8 revision;
    bool (*match)(const skbuff *skb, const xt_match_args *par);
    bool (*checkentry)(const xt_match_check_args *par);
    void (*destroy)(const xt_destroy_args *par);
    module *me;
    const char *table;
    int matchsize; // -1: not checked
    unsigned hooks; // 0: every hook
    u16 proto;      // 0: any
    u16 family;
};

struct xt_target_def {
    list_head list;
    char name[XT_FUNCTION_MAXNAMELEN];
    u8 revision;
    // Absent for the standard target.
    unsigned (*target)(skbuff *skb, const xt_target_args *par);
    bool (*checkentry)(const xt_target_check_args *par);
    void (*destroy)(const xt_destroy_args *par);
    module *me;
    const char *table;
    int targetsize;
    unsigned hooks;
    u16 proto;
    u16 family;
};

// A table's rules: the blob and where each hook's chain starts and ends.
struct xt_rule_set {
    unsigned size;
    unsigned number;
    unsigned initial_entries;
    unsigned hook_entry[NF_INET_NUMHOOKS];
    unsigned underflow[NF_INET_NUMHOOKS];
    void *entries;
};

struct xt_table_def {
    list_head list;
    unsigned valid_hooks;
    xt_rule_set *rules;
    module *me;
    u8 af;
    char name[XT_TABLE_MAXNAMELEN];
};

// Walkers take it as readers, nested ones on the same processor without
// taking the spin lock again; counter changes from user space take it
// exclusively.
struct xt_walk_lock_t {
    spinlock_t lock;
    u8 readers;
};

extern "C" {
extern xt_walk_lock_t xt_walk_lock;

[[nodiscard]] int xt_register_match(xt_match_def *match);
void xt_unregister_match(xt_match_def *match);
[[nodiscard]] int xt_register_matches(xt_match_def *match, unsigned n);
void xt_unregister_matches(xt_match_def *match, unsigned n);
[[nodiscard]] int xt_register_target(xt_target_def *target);
void xt_unregister_target(xt_target_def *target);
[[nodiscard]] int xt_register_targets(xt_target_def *target, unsigned n);
void xt_unregister_targets(xt_target_def *target, unsigned n);

// A definition with a module reference, an error pointer, or null.
xt_match_def *xt_find_match(u8 af, const char *name, u8 revision);
xt_target_def *xt_find_target(u8 af, const char *name, u8 revision);
xt_target_def *xt_request_find_target(u8 af, const char *name, u8 revision);
// 1 with *err the best revision or an error; 0 with -ENOENT when the name
// is unknown.
int xt_find_revision(u8 af, const char *name, u8 revision, int target, int *err);

int xt_check_match(xt_match_check_args *par, unsigned size, u16 proto, bool inv_proto);
int xt_check_target(xt_target_check_args *par, unsigned size, u16 proto, bool inv_proto);
// "PREROUTING/OUTPUT" for the mask's hooks; at most size - 1 characters.
char *xt_hooks_text(char *buf, unsigned size, unsigned mask);

xt_rule_set *xt_alloc_table_info(unsigned size);
void xt_free_table_info(xt_rule_set *info);
xt_table_def *xt_register_table(net_namespace *net, const xt_table_def *table,
                                xt_rule_set *bootstrap, xt_rule_set *newinfo);
xt_rule_set *xt_unregister_table(xt_table_def *table);
// The table with its family's lock held, null, or an error pointer.
xt_table_def *xt_find_table_lock(net_namespace *net, u8 af, const char *name);
void xt_table_unlock(xt_table_def *table);
xt_rule_set *xt_replace_table(xt_table_def *table, unsigned num_counters, xt_rule_set *newinfo,
                              int *error);
int xt_proto_init(net_namespace *net, u8 af);
void xt_proto_fini(net_namespace *net, u8 af);

void xt_walk_lock_bh(void);
void xt_walk_unlock_bh(void);
}
