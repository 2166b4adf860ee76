// The sysctl tree (kernel/sysctl.cpp): tables of named run-time settings,
// registered into sets and roots, reached by name through /proc/sys and by
// binary ids through sys_sysctl; the generic text handlers and binary
// strategies, and the kernel's own tables (kernel/sysctl_kernel.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

struct sysctl_table;
struct sysctl_table_header;
struct sysctl_set;
struct sysctl_root;
struct nsproxy;
struct completion;

// The /proc/sys handler: the buffer is a user buffer, the length is in and
// out, the position advances by what was handled. 0 or an error.
typedef int proc_handler_t(sysctl_table *table, int write, void *buffer, size_t *lenp,
                           loff_t *ppos);
// The binary strategy: a negative error, 0 to go on with the default copy,
// positive when done. The three pointers are user memory.
typedef int sysctl_strategy_t(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                              size_t newlen);

// One entry; a table ends with an entry whose binary id is 0 and whose name
// is null. The layout is a fixed interface of loadable modules.
struct sysctl_table {
    int binary_id; // 0: reachable by name only
    const char *name;
    void *data;
    int max_length; // bytes of data; integer vectors hold max_length / 4
    u32 mode;
    sysctl_table *child;
    sysctl_table *parent; // filled in at registration
    proc_handler_t *text_handler;
    sysctl_strategy_t *binary_strategy;
    void *extra_a; // the bounded handlers' minimum
    void *extra_b; // and maximum
};
static_assert(sizeof(sysctl_table) == 44);

// One registration; its path entries follow it in the same allocation.
struct sysctl_table_header {
    sysctl_table *table; // first entry of its own tree
    list_head link;      // in its set's header list
    int use_count;       // callers inside a handler or walk
    int ref_count;       // holders of the memory
    completion *unregistering;
    sysctl_table *caller_table;
    sysctl_root *root;
    sysctl_set *set;
    sysctl_table *attached_by; // the level of its tree that hangs below its parent
    sysctl_table *attached_to; // the table of the parent it hangs in
    sysctl_table_header *parent_header;
};
static_assert(sizeof(sysctl_table_header) == 48);

struct sysctl_set {
    list_head headers;
    sysctl_set *parent;
    int (*is_seen)(sysctl_set *set); // null: always visible
};

struct sysctl_root {
    list_head root_list;
    sysctl_set default_set;
    sysctl_set *(*lookup)(sysctl_root *root, nsproxy *namespaces);
    u32 (*permissions)(sysctl_root *root, nsproxy *namespaces, sysctl_table *table);
};

// One directory of a registration path; a path ends with {null, 0}.
struct sysctl_path {
    const char *name;
    int binary_id;
};

// Access bits of the permission test.
enum : int {
    SYSCTL_MAY_EXEC = 1,
    SYSCTL_MAY_WRITE = 2,
    SYSCTL_MAY_READ = 4,
};

// The ten words of sys_sysctl's argument.
struct sysctl_args {
    int *name;
    int nlen;
    void *oldval;
    size_t *oldlenp;
    void *newval;
    size_t newlen;
    unsigned long unused[4];
};
static_assert(sizeof(sysctl_args) == 40);

extern "C" {
extern sysctl_root sysctl_table_root;

sysctl_table_header *register_sysctl_paths(const sysctl_path *path, sysctl_table *table);
sysctl_table_header *register_sysctl_table(sysctl_table *table);
sysctl_table_header *sysctl_register_paths_root(sysctl_root *root, nsproxy *namespaces,
                                                const sysctl_path *path, sysctl_table *table);
void unregister_sysctl_table(sysctl_table_header *header);
void sysctl_add_root(sysctl_root *root);
void sysctl_set_setup(sysctl_set *set, sysctl_set *parent, int (*is_seen)(sysctl_set *));
void sysctl_table_set_parents(sysctl_table *parent, sysctl_table *table);
// Links the kernel's root table (kernel/sysctl_kernel.cpp).
void sysctl_tree_init(void);

// The /proc/sys side: walks over the visible headers with a use taken.
sysctl_table_header *sysctl_next_head(sysctl_table_header *prev);
void sysctl_head_done(sysctl_table_header *head);
sysctl_table_header *sysctl_head_grab(sysctl_table_header *head);
void sysctl_head_get(sysctl_table_header *head);
void sysctl_head_put(sysctl_table_header *head);
int sysctl_head_visible(sysctl_table_header *head);
int sysctl_check_access(sysctl_root *root, sysctl_table *table, int op);

// Text handlers.
proc_handler_t proc_dointvec;
proc_handler_t proc_dointvec_minmax;
proc_handler_t proc_dointvec_jiffies;
proc_handler_t proc_dointvec_userhz_jiffies;
proc_handler_t proc_dointvec_ms_jiffies;
proc_handler_t proc_doulongvec_minmax;
proc_handler_t proc_doulongvec_ms_jiffies_minmax;
proc_handler_t proc_dostring;

// Binary strategies.
sysctl_strategy_t sysctl_data;
sysctl_strategy_t sysctl_intvec;
sysctl_strategy_t sysctl_jiffies;
sysctl_strategy_t sysctl_ms_jiffies;
sysctl_strategy_t sysctl_string;

long sys_sysctl(sysctl_args *args);
}
