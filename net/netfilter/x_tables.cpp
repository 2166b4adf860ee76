// The rule-table registry: per family, the match and target definitions
// (family 0's apply to every family) and, per namespace, the tables; the
// checks of a definition's use, rule-set allocation and swapping, and the
// three /proc/net listings of a family.
#include "nf_internal.h"
#include <net/net_namespace.h>
#include <net/netfilter/x_tables.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/kmod.h>
#include <xumel/mm.h>
#include <xumel/module.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file_net.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>

// Keeps the match and target definitions of each family, the rule tables of each namespace, and
// the /proc listings that show them. A single mutex per family, in the xt array, guards its
// definition lists and its table lists in all namespaces. Lookups of definitions take a module
// reference that the caller must give back, and xt_find_table_lock also leaves the mutex held
// until xt_table_unlock. Rule sets change hands by pointer: replacing or unregistering a table
// returns the old set, which the caller then has to free. xt_registry_init must have run before
// anything else here is used.
#define XT_ALIGN(s) (((s) + 7u) & ~7u)

// One element per family, indexed by family number. The mutex also covers that family's table
// lists, which live in xt_netns.
struct xt_af {
    mutex mutex;
    list_head match;
    list_head target;
};
static xt_af *xt;

// The per-namespace part; the namespace code allocates it by the size given in xt_net_ops and
// finds it again through xt_net_id.
struct xt_netns {
    list_head tables[NFPROTO_NUMPROTO];
};
static int xt_net_id;
static xt_netns *xt_net(net_namespace *net) { return (xt_netns *)netns_generic_slot(net, xt_net_id); }

static const char *const xt_prefix[NFPROTO_NUMPROTO] = {
    [0] = "x", [2] = "ip", [3] = "arp", [7] = "eb", [10] = "ip6",
};
// Families without an entry in the array give an empty string, so the format strings that use the
// prefix never receive null.
static const char *prefix_of(u8 af) { return xt_prefix[af] ? xt_prefix[af] : ""; }

extern "C" {
xt_walk_lock_t xt_walk_lock;
EXPORT_KSYM(xt_walk_lock);
}

// The spin lock is taken only by the outermost walker of the processor.
extern "C" void xt_walk_lock_bh(void) NO_THREAD_SAFETY_ANALYSIS {
    local_bh_disable();
    if (xt_walk_lock.readers++ == 0)
        spin_lock(&xt_walk_lock.lock);
}
EXPORT_KSYM(xt_walk_lock_bh);

extern "C" void xt_walk_unlock_bh(void) NO_THREAD_SAFETY_ANALYSIS {
    // The count falls before the lock is let go: with two nested walkers it goes 2, 1, 0, and only
    // the step to 0 unlocks.
    if (--xt_walk_lock.readers == 0)
        spin_unlock(&xt_walk_lock.lock);
    local_bh_enable();
}
EXPORT_KSYM(xt_walk_unlock_bh);

// Shared by matches and targets; head is a pointer to member that selects the list. The definition
// is linked in without a copy and without a check for duplicates, so it must outlive its
// registration. New ones go to the front and are found first.
template <typename T> static int register_def(T *def, list_head xt_af::*head) {
    xt_af *f = &xt[def->family];
    if (mutex_lock_interruptible(&f->mutex))
        return -EINTR;
    list_add(&def->list, &(f->*head));
    mutex_unlock(&f->mutex);
    return 0;
}

template <typename T> static void unregister_def(T *def) {
    xt_af *f = &xt[def->family];
    // Not interruptible, unlike registration, because the callers return void and could not report
    // that the definition is still listed.
    mutex_lock(&f->mutex);
    list_del(&def->list);
    mutex_unlock(&f->mutex);
}

extern "C" int xt_register_match(xt_match_def *match) { return register_def(match, &xt_af::match); }
EXPORT_KSYM(xt_register_match);
extern "C" void xt_unregister_match(xt_match_def *match) { unregister_def(match); }
EXPORT_KSYM(xt_unregister_match);
extern "C" int xt_register_target(xt_target_def *target) {
    return register_def(target, &xt_af::target);
}
EXPORT_KSYM(xt_register_target);
extern "C" void xt_unregister_target(xt_target_def *target) { unregister_def(target); }
EXPORT_KSYM(xt_unregister_target);

// Registers in order; on a failure, those already added go again.
template <typename T>
static int register_all(T *defs, unsigned n, int (*reg)(T *), void (*unreg)(T *)) {
    for (unsigned i = 0; i < n; i++) {
        int err = reg(&defs[i]);
        if (err) {
            // The failed definition itself was never added: if number 2 fails, 1 and then 0 are
            // removed.
            while (i--)
                unreg(&defs[i]);
            return err;
        }
    }
    return 0;
}

extern "C" int xt_register_matches(xt_match_def *match, unsigned n) {
    return register_all(match, n, xt_register_match, xt_unregister_match);
}
EXPORT_KSYM(xt_register_matches);

extern "C" void xt_unregister_matches(xt_match_def *match, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        xt_unregister_match(&match[i]);
}
EXPORT_KSYM(xt_unregister_matches);

extern "C" int xt_register_targets(xt_target_def *target, unsigned n) {
    return register_all(target, n, xt_register_target, xt_unregister_target);
}
EXPORT_KSYM(xt_register_targets);

extern "C" void xt_unregister_targets(xt_target_def *target, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        xt_unregister_target(&target[i]);
}
EXPORT_KSYM(xt_unregister_targets);

// The family's list, then family 0's. A name known only with other
// revisions is -EPROTOTYPE, also when family 0 knows nothing of it.
template <typename T>
static T *find_def(u8 af, const char *name, u8 revision, list_head xt_af::*head) {
    // Remembers that the name was seen with another revision, for the case that no definition
    // fits.
    int err = 0;
    xt_af *f = &xt[af];
    if (mutex_lock_interruptible(&f->mutex))
        return (T *)ERR_PTR(-EINTR);
    {
        // The inner block releases this family's mutex before the search turns to family 0, so two
        // family mutexes are never held together.
        mutex_guard g(&f->mutex, guard_adopt);
        T *d;
        list_for_each_entry(d, &(f->*head), list) {
            if (strcmp(d->name, name))
                continue;
            if (d->revision != revision)
                err = -EPROTOTYPE;
            else if (try_module_get(d->me))
                return d;
        }
    }
    if (af != 0) {
        // A definition or an error from family 0 wins over this family's -EPROTOTYPE. If family 2
        // knows the name only as revision 1, revision 0 is wanted and family 0 has nothing, any is
        // null and -EPROTOTYPE comes back.
        T *any = find_def<T>(0, name, revision, head);
        if (any || !err)
            return any;
    }
    return err ? (T *)ERR_PTR(err) : nullptr;
}

// There are three kinds of result: a definition with a module reference, null for an unknown name,
// or an error pointer, so a test for null alone is not enough.
extern "C" xt_match_def *xt_find_match(u8 af, const char *name, u8 revision) {
    return find_def<xt_match_def>(af, name, revision, &xt_af::match);
}
EXPORT_KSYM(xt_find_match);

extern "C" xt_target_def *xt_find_target(u8 af, const char *name, u8 revision) {
    return find_def<xt_target_def>(af, name, revision, &xt_af::target);
}
EXPORT_KSYM(xt_find_target);

// Looks the target up, and if the name is unknown loads a module and looks again; for family 2 and
// a target named LOG it asks for "ipt_LOG", for family 10 "ip6t_LOG". An error pointer, such as
// one for a wrong revision, does not trigger loading. Errors come out as null, so here callers
// need only that test.
extern "C" xt_target_def *xt_request_find_target(u8 af, const char *name, u8 revision) {
    xt_target_def *t = xt_find_target(af, name, revision);
    if (!t) {
        request_module("%st_%s", prefix_of(af), name);
        t = xt_find_target(af, name, revision);
    }
    return IS_ERR(t) ? nullptr : t;
}
EXPORT_KSYM(xt_request_find_target);

// Scans one family's list: the best revision of the name (-1: none) and
// whether the wanted one is there.
template <typename T>
static int best_revision(list_head *head, const char *name, u8 revision, bool *have) {
    // Starts below every revision, so that revision 0 also counts as found.
    int best = -1;
    T *d;
    list_for_each_entry(d, head, list) {
        if (strcmp(d->name, name))
            continue;
        if (d->revision > best)
            best = d->revision;
        if (d->revision == revision)
            *have = true;
    }
    return best;
}

static int family_best(u8 af, const char *name, u8 revision, int target, bool *have, int *best) {
    xt_af *f = &xt[af];
    if (mutex_lock_interruptible(&f->mutex))
        return -EINTR;
    int b = target ? best_revision<xt_target_def>(&f->target, name, revision, have)
                   : best_revision<xt_match_def>(&f->match, name, revision, have);
    mutex_unlock(&f->mutex);
    // best is only ever raised, so a second call for family 0 adds to what the first family gave.
    if (b > *best)
        *best = b;
    return 0;
}

// A return of 1 means *err holds the answer, and 0 means that the name is unknown. With revisions
// 0 and 2 registered, asking for 0 sets *err to 2, the highest one, while asking for 1 sets it to
// -EPROTONOSUPPORT.
extern "C" int xt_find_revision(u8 af, const char *name, u8 revision, int target, int *err) {
    bool have = false;
    int best = -1;
    if (family_best(af, name, revision, target, &have, &best) ||
        (!have && af != 0 && family_best(0, name, revision, target, &have, &best))) {
        *err = -EINTR;
        return 1;
    }
    if (best == -1) {
        *err = -ENOENT;
        return 0;
    }
    *err = have ? best : -EPROTONOSUPPORT;
    return 1;
}
EXPORT_KSYM(xt_find_revision);

static const char *const xt_hook_names[] = { "PREROUTING", "INPUT",       "FORWARD",
                                             "OUTPUT",     "POSTROUTING", "BROUTING" };

// Writes the names of the hooks in mask, separated by slashes: bits 0 and 2 give
// "PREROUTING/FORWARD". Bits above 5 are ignored, and size must be at least 1 for the terminator.
extern "C" char *xt_hooks_text(char *buf, unsigned size, unsigned mask) {
    unsigned n = 0;
    bool first = true;
    buf[0] = '\0';
    for (unsigned i = 0; i < 6; i++) {
        if (!(mask & (1u << i)))
            continue;
        int w = snprintf(buf + n, size - n, "%s%s", first ? "" : "/", xt_hook_names[i]);
        first = false;
        // snprintf has already cut and terminated the text, so the loop can just stop; going on
        // would make size - n wrap.
        if (w < 0 || (unsigned)w >= size - n)
            break;
        n += (unsigned)w;
    }
    return buf;
}
EXPORT_KSYM(xt_hooks_text);

// The checks a match and a target share; what names the kind in the
// messages ("match" or "target"), valid the hook message's word for it.
template <typename D>
static int check_use(const D *d, int defsize, bool any_size, const char *what, const char *valid,
                     u8 af, const char *table, unsigned hook_mask, unsigned size, u16 proto,
                     bool inv_proto) {
    const char *prefix = prefix_of(af);
    // The size in the rule has to be the declared size rounded up to a multiple of 8: a definition
    // of 5 bytes needs exactly 8.
    if (!any_size && XT_ALIGN((unsigned)defsize) != size) {
        printk(KERN_ERR "%s_tables: %s %s: invalid size %u != %u\n", prefix, d->name, what,
               XT_ALIGN((unsigned)defsize), size);
        return -EINVAL;
    }
    if (d->table && strcmp(d->table, table)) {
        printk(KERN_ERR "%s_tables: %s %s: only valid in %s table, not %s\n", prefix, d->name,
               what, d->table, table);
        return -EINVAL;
    }
    // Any hook left over after masking out the allowed ones is an error: used 0x3 with 0x1 allowed
    // leaves 0x2. A definition with hooks 0 may be used anywhere.
    if (d->hooks && (hook_mask & ~d->hooks)) {
        // All six names with their slashes take 52 characters and the terminator, so 64 bytes hold
        // any mask.
        char used[64], allowed[64];
        printk(KERN_ERR "%s_tables: %s %s: used from hooks %s, but only %s from %s\n", prefix,
               d->name, what, xt_hooks_text(used, sizeof(used), hook_mask), valid,
               xt_hooks_text(allowed, sizeof(allowed), d->hooks));
        return -EINVAL;
    }
    // An inverted protocol is refused even when the number fits, as such a rule covers every
    // protocol but the needed one.
    if (d->proto && (d->proto != proto || inv_proto)) {
        printk(KERN_ERR "%s_tables: %s %s: only valid for protocol %u\n", prefix, d->name, what,
               d->proto);
        return -EINVAL;
    }
    return 0;
}

extern "C" int xt_check_match(xt_match_check_args *par, unsigned size, u16 proto, bool inv_proto) {
    const xt_match_def *m = par->match;
    // A matchsize of -1 turns off the size check, which leaves the size to the match's own
    // checkentry; targets have no such exception.
    int err = check_use(m, m->matchsize, m->matchsize == -1, "match", "valid", par->family,
                        par->table, par->hook_mask, size, proto, inv_proto);
    if (err)
        return err;
    // checkentry runs last, so it can rely on the size, table, hooks and protocol having passed.
    if (m->checkentry && !m->checkentry(par))
        return -EINVAL;
    return 0;
}
EXPORT_KSYM(xt_check_match);

extern "C" int xt_check_target(xt_target_check_args *par, unsigned size, u16 proto,
                               bool inv_proto) {
    const xt_target_def *t = par->target;
    int err = check_use(t, t->targetsize, false, "target", "usable", par->family, par->table,
                        par->hook_mask, size, proto, inv_proto);
    if (err)
        return err;
    if (t->checkentry && !t->checkentry(par))
        return -EINVAL;
    return 0;
}
EXPORT_KSYM(xt_check_target);

extern "C" xt_rule_set *xt_alloc_table_info(unsigned size) {
    // Refuses sizes beyond the machine's physical memory before trying to allocate. The sum is
    // done in 64 bits because a size near 4 GiB would wrap in 32 and pass as small.
    if (((u64)size + 31) / PAGE_SIZE + 2 > num_physpages)
        return nullptr;
    xt_rule_set *info = (xt_rule_set *)kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info)
        return nullptr;
    info->size = size;
    // Up to a page comes from kmalloc, more from vmalloc. Size 0 still allocates one byte, so
    // entries is a real pointer.
    info->entries = size <= PAGE_SIZE ? kmalloc(size ? size : 1, GFP_KERNEL) : vmalloc_node(size, 0);
    if (!info->entries) {
        kfree(info);
        return nullptr;
    }
    return info;
}
EXPORT_KSYM(xt_alloc_table_info);

extern "C" void xt_free_table_info(xt_rule_set *info) {
    // Must choose by the same limit as xt_alloc_table_info, so size must not change during the
    // life of the set.
    if (info->size <= PAGE_SIZE)
        kfree(info->entries);
    else
        vfree(info->entries);
    kfree(info);
}
EXPORT_KSYM(xt_free_table_info);

extern "C" xt_rule_set *xt_replace_table(xt_table_def *table, unsigned num_counters,
                                         xt_rule_set *newinfo, int *error) {
    local_bh_disable();
    xt_rule_set *old = table->rules;
    // num_counters is the number of rules the caller believes the table has. If the table has
    // changed since, nothing is swapped and the caller gets -EAGAIN; *error is written only in
    // this case.
    if (num_counters != old->number) {
        local_bh_enable();
        *error = -EAGAIN;
        return nullptr;
    }
    table->rules = newinfo;
    // initial_entries belongs to the table's history and not to one rule set, so it is carried
    // over on each swap.
    newinfo->initial_entries = old->initial_entries;
    local_bh_enable();
    return old;
}
EXPORT_KSYM(xt_replace_table);

// Puts the table on its namespace's list unless one of its name is there,
// its first rules installed.
static int xt_table_insert(net_namespace *net, xt_af *f, xt_table_def *table,
                           xt_rule_set *bootstrap, xt_rule_set *newinfo) {
    if (mutex_lock_interruptible(&f->mutex))
        return -EINTR;
    mutex_guard g(&f->mutex, guard_adopt);
    list_head *tables = &xt_net(net)->tables[table->af];
    xt_table_def *t;
    list_for_each_entry(t, tables, list) {
        if (!strcmp(t->name, table->name))
            return -EEXIST;
    }
    // The swap below needs an old set to compare with, and bootstrap plays that part. Its number
    // must be 0 to equal the count passed, or the insert fails with -EAGAIN.
    table->rules = bootstrap;
    int err = 0;
    if (!xt_replace_table(table, 0, newinfo, &err))
        return err;
    // Overwrites the value just copied from bootstrap: the first real set defines the initial
    // count.
    newinfo->initial_entries = newinfo->number;
    // Listed only once its rules are in place, so a lookup never finds a table without them.
    list_add(&table->list, tables);
    return 0;
}

extern "C" xt_table_def *xt_register_table(net_namespace *net, const xt_table_def *input,

                                           xt_rule_set *bootstrap, xt_rule_set *newinfo) {
    // The table is a copy, so one constant template can serve several namespaces; callers must go
    // on with the returned pointer. On failure only the copy is freed and newinfo stays with the
    // caller.
    xt_table_def *table = (xt_table_def *)kmemdup(input, sizeof(*input), GFP_KERNEL);
    if (!table)
        return (xt_table_def *)ERR_PTR(-ENOMEM);
    xt_af *f = &xt[table->af];
    int err = xt_table_insert(net, f, table, bootstrap, newinfo);
    if (err) {
        kfree(table);
        return (xt_table_def *)ERR_PTR(err);
    }
    return table;

}
EXPORT_KSYM(xt_register_table);

extern "C" xt_rule_set *xt_unregister_table(xt_table_def *table) {
    xt_af *f = &xt[table->af];
    mutex_lock(&f->mutex);
    // Read before the table is freed, since the caller needs the rules to release them. The table
    // must be one that xt_register_table returned.
    xt_rule_set *rules = table->rules;
    list_del(&table->list);
    mutex_unlock(&f->mutex);
    kfree(table);
    return rules;
}
EXPORT_KSYM(xt_unregister_table);

// Returns with the family's lock held when it finds the table.
extern "C" xt_table_def *xt_find_table_lock(net_namespace *net, u8 af, const char *name)
    NO_THREAD_SAFETY_ANALYSIS {
    xt_af *f = &xt[af];
    if (mutex_lock_interruptible(&f->mutex))
        return (xt_table_def *)ERR_PTR(-EINTR);
    xt_table_def *t;
    list_for_each_entry(t, &xt_net(net)->tables[af], list) {
        // Besides the mutex, a found table carries a module reference, which xt_table_unlock does
        // not drop. A table whose module is going is passed over, which usually ends in null with
        // the mutex released.
        if (!strcmp(t->name, name) && try_module_get(t->me))
            return t;
    }
    mutex_unlock(&f->mutex);
    return nullptr;
}
EXPORT_KSYM(xt_find_table_lock);

extern "C" void xt_table_unlock(xt_table_def *table) NO_THREAD_SAFETY_ANALYSIS {
    mutex_unlock(&xt[table->af].mutex);
}
EXPORT_KSYM(xt_table_unlock);

// The listings: one record printed whole under the locks it needs.
enum { XT_LIST_NAMES, XT_LIST_MATCHES, XT_LIST_TARGETS };

struct xt_list_private {
    // Must stay the first member, because the seq_file network helpers treat the start of the
    // private data as a net_seq_private.
    net_seq_private p;
    u8 af;
    u8 what;
};

// The value 1 is just a non-null token for the single record at position 0; any later position
// ends the listing.
static void *xt_list_start(seq_file *, loff_t *pos) { return *pos ? nullptr : (void *)1; }
static void *xt_list_next(seq_file *, void *, loff_t *pos) {
    ++*pos;
    return nullptr;
}
static void xt_list_stop(seq_file *, void *) {}

template <typename T> static void list_names(seq_file *s, u8 af, list_head xt_af::*head) {
    xt_af *f = &xt[af];
    mutex_lock(&f->mutex);
    T *d;
    list_for_each_entry(d, &(f->*head), list) {
        // Prints one line per definition, so a name registered in several revisions appears
        // several times.
        if (d->name[0])
            seq_printf(s, "%s\n", d->name);
    }
    mutex_unlock(&f->mutex);
}

static int xt_list_show(seq_file *s, void *) {
    const xt_list_private *priv = (const xt_list_private *)s->private_data;
    u8 af = priv->af;
    if (priv->what == XT_LIST_NAMES) {
        xt_af *f = &xt[af];
        mutex_lock(&f->mutex);
        xt_table_def *t;
        list_for_each_entry(t, &xt_net(priv->p.net)->tables[af], list) {
            if (t->name[0])
                seq_printf(s, "%s\n", t->name);
        }
        mutex_unlock(&f->mutex);
    } else if (priv->what == XT_LIST_MATCHES) {
        list_names<xt_match_def>(s, 0, &xt_af::match);
        // For family 0 itself the second pass would print the same list twice.
        if (af)
            list_names<xt_match_def>(s, af, &xt_af::match);
    } else {
        list_names<xt_target_def>(s, 0, &xt_af::target);
        if (af)
            list_names<xt_target_def>(s, af, &xt_af::target);
    }
    return 0;
}

static const seq_iter_ops xt_list_ops = {
    .start = xt_list_start,
    .stop = xt_list_stop,
    .next = xt_list_next,
    .show = xt_list_show,
};

// Each listing gets its own open function, and the template argument tells xt_list_show what to
// print. The family number was stored by xt_proto_init in the proc entry's data pointer.
template <int What> static int xt_list_open(inode *ino, file *f) {
    int err = seq_open_net(ino, f, &xt_list_ops, sizeof(xt_list_private));
    if (err < 0)
        return err;
    xt_list_private *priv = (xt_list_private *)((seq_file *)f->private_data)->private_data;
    priv->af = (u8)(uintptr_t)PDE(ino)->data;
    priv->what = What;
    return 0;
}

#define XT_LIST_FOPS(what)                                                                       \
    { .seek = seq_lseek, .read = seq_read, .open = xt_list_open<what>, .release = seq_release_net }
// Indexed in step with xt_list_suffix; the two arrays must keep the same order.
static const file_operations xt_list_fops[] = {
    XT_LIST_FOPS(XT_LIST_NAMES),
    XT_LIST_FOPS(XT_LIST_MATCHES),
    XT_LIST_FOPS(XT_LIST_TARGETS),
};
static const char *const xt_list_suffix[] = { "_tables_names", "_tables_matches",
                                              "_tables_targets" };

extern "C" int xt_proto_init(net_namespace *net, u8 af) {
    if (af >= NFPROTO_NUMPROTO)
        return -EINVAL;
    // The longest name, such as "arp_tables_matches", takes 18 characters and the terminator.
    char name[30];
    int made;
    for (made = 0; made < 3; made++) {
        snprintf(name, sizeof(name), "%s%s", prefix_of(af), xt_list_suffix[made]);
        if (!proc_create_data(name, 0440, net->proc_net, &xt_list_fops[made],
                              (void *)(uintptr_t)af))
            break;
    }
    if (made == 3)
        return 0;
    // made is the index of the file that failed, so the count down removes just those created: a
    // failure at 2 removes 1 and 0.
    while (made--) {
        snprintf(name, sizeof(name), "%s%s", prefix_of(af), xt_list_suffix[made]);
        proc_net_remove(net, name);
    }
    return -1;
}
EXPORT_KSYM(xt_proto_init);

extern "C" void xt_proto_fini(net_namespace *net, u8 af) {
    char name[30];
    for (int i = 2; i >= 0; i--) {
        snprintf(name, sizeof(name), "%s%s", prefix_of(af), xt_list_suffix[i]);
        proc_net_remove(net, name);
    }
}
EXPORT_KSYM(xt_proto_fini);

// Runs for each namespace, so its table lists are valid and empty before a table can be inserted.
static int xt_namespace_init(net_namespace *net) {
    xt_netns *x = xt_net(net);
    for (unsigned i = 0; i < NFPROTO_NUMPROTO; i++)
        INIT_LIST_HEAD(&x->tables[i]);
    return 0;
}

static pernet_ops xt_net_ops = {
    .init = xt_namespace_init,
    .id = &xt_net_id,
    .size = sizeof(xt_netns),
};

int xt_registry_init(void) {
    spin_lock_init(&xt_walk_lock.lock);
    xt_walk_lock.readers = 0;
    xt = (xt_af *)kmalloc(sizeof(xt_af) * NFPROTO_NUMPROTO, GFP_KERNEL);
    if (!xt)
        return -ENOMEM;
    for (unsigned i = 0; i < NFPROTO_NUMPROTO; i++) {
        // kmalloc leaves the memory unset, so each mutex and list head is set up by hand, before
        // the namespace registration makes the registry complete.
        __mutex_init(&xt[i].mutex, "&xt[i].mutex", nullptr);
        INIT_LIST_HEAD(&xt[i].match);
        INIT_LIST_HEAD(&xt[i].target);
    }
    int err = register_pernet_subsys(&xt_net_ops);
    if (err) {
        kfree(xt);
        xt = nullptr;
    }
    return err;
}
device_initcall_ranked(xt_registry_init, 225);

// Undoes xt_registry_init once every match and target is gone.
void xt_registry_exit(void) {
    // Definitions must be gone first because unregistering one locks a mutex inside the array
    // freed here.
    unregister_pernet_subsys(&xt_net_ops);
    kfree(xt);
    xt = nullptr;
}
