// The sysctl tree: registration of tables into sets and roots, the walk over
// the registered headers with use references, the permission test, the
// binary call sys_sysctl, and the generic text handlers and binary
// strategies that the tables name.
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/completion.h>
#include <xumel/cred.h>
#include <xumel/ctype.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>

#include "sysctl_internal.h"

// Keeps registered tables on per-set header lists, with the sets reached through a ring of roots,
// and serves them to walkers, to the binary call and to text handlers. sysctl_tree_lock guards the
// lists and both counts of a header: use_count holds off the end of an unregistration, while
// ref_count holds off the freeing of the memory. A walk takes a use on one header, drops the lock
// while the caller works on the table, and gives the use back when it steps on. A binary request
// walks the headers until one resolves the name, then runs the entry's strategy and possibly the
// generic copy. Text handlers share a cursor over the user buffer and differ mainly in the
// conversion they pass to the vector transfer.
DEFINE_SPINLOCK(sysctl_tree_lock);

// The default root: its set holds the root table's header, which is never
// freed.
sysctl_table_header sysctl_root_header = {
    .table = sysctl_root_table,
    .link = LIST_HEAD_INIT(sysctl_table_root.default_set.headers),
    .ref_count = 1,
    .root = &sysctl_table_root,
    .set = &sysctl_table_root.default_set,
};

// The two static initialisers point the set's list head and the root header's link at each other,
// so the list already holds one entry before any code runs. With lookup and permissions left null,
// this root uses its default set and each table's own mode.
sysctl_root sysctl_table_root = {
    .root_list = LIST_HEAD_INIT(sysctl_table_root.root_list),
    .default_set = { .headers = LIST_HEAD_INIT(sysctl_root_header.link) },
};
EXPORT_KSYM(sysctl_table_root);

// The marker of an unregistration that found no user.
#define SYSCTL_UNREG_MARKER ((completion *)ERR_PTR(-EINVAL))

// Under sysctl_tree_lock.
static bool use_table(sysctl_table_header *p) {
    // Both the marker and a real completion are non-null, so either one stops new uses.
    if (unlikely(p->unregistering))
        return false;
    p->use_count++;
    return true;
}

static void unuse_table(sysctl_table_header *p) {
    // The marker is set only while use_count is zero, and use_table refuses from then on, so with
    // balanced calls the pointer completed here is a real completion on the waiter's stack.
    if (!--p->use_count && unlikely(p->unregistering))
        complete(p->unregistering);
}

static void sysctl_header_free(sysctl_table_header *p) {
    // The root header is a static object and must not reach kfree.
    if (p != &sysctl_root_header)
        kfree(p);
}

// Under sysctl_tree_lock: a use count that reached zero while someone waits
// to unregister completes the wait.
static void start_unregistering(sysctl_table_header *p) NO_THREAD_SAFETY_ANALYSIS {
    // Setting unregistering before the lock is dropped stops new uses, so use_count can only fall
    // while this waits. The last unuse_table then completes the wait.
    if (unlikely(p->use_count)) {
        completion wait;
        init_completion(&wait);
        p->unregistering = &wait;
        // Waiting can sleep, which is not allowed under a spinlock, and the users need this lock
        // to give their uses back.
        spin_unlock(&sysctl_tree_lock);
        wait_for_completion(&wait);
        spin_lock(&sysctl_tree_lock);
    } else {
        p->unregistering = SYSCTL_UNREG_MARKER;
    }
    // The header leaves the list only after its last use is gone. A walker that stands on it can
    // therefore still follow its link to the next header.
    list_del_init(&p->link);
}

// Pins the memory only: a header held this way can still be unregistered, so its table needs
// sysctl_head_grab before use.
extern "C" void sysctl_head_get(sysctl_table_header *head) {
    spin_guard g(&sysctl_tree_lock);
    head->ref_count++;
}
EXPORT_KSYM(sysctl_head_get);

// The count is judged under the lock, so exactly one caller sees it reach zero, and that caller
// frees the header after the lock is dropped.
extern "C" void sysctl_head_put(sysctl_table_header *head) {
    bool last;
    {
        spin_guard g(&sysctl_tree_lock);
        last = !--head->ref_count;
    }
    if (last)
        sysctl_header_free(head);
}
EXPORT_KSYM(sysctl_head_put);

// Takes a use on a known header. A header being unregistered gives an error pointer, not null, so
// callers must test with IS_ERR. Each success needs one sysctl_head_done.
extern "C" sysctl_table_header *sysctl_head_grab(sysctl_table_header *head) {
    BUG_ON(!head);
    spin_guard g(&sysctl_tree_lock);
    if (!use_table(head))
        return (sysctl_table_header *)ERR_PTR(-ENOENT);
    return head;
}
EXPORT_KSYM(sysctl_head_grab);

extern "C" void sysctl_head_done(sysctl_table_header *head) {
    if (!head)
        return;
    spin_guard g(&sysctl_tree_lock);
    unuse_table(head);
}
EXPORT_KSYM(sysctl_head_done);

// A root without a lookup hook has one set for all namespaces; otherwise the hook picks the set
// that belongs to the given ones.
static sysctl_set *lookup_set(sysctl_root *root, nsproxy *namespaces) {
    sysctl_set *set = &root->default_set;
    if (root->lookup)
        set = root->lookup(root, namespaces);
    return set;
}

static list_head *lookup_header_list(sysctl_root *root, nsproxy *namespaces) {
    return &lookup_set(root, namespaces)->headers;
}

// The next header after prev (the root table's first) that a use can be
// taken on, in the caller's namespaces.
static sysctl_table_header *sysctl_head_next_ns(nsproxy *namespaces, sysctl_table_header *prev) {
    spin_guard g(&sysctl_tree_lock);
    sysctl_table_header *head;
    list_head *tmp;
    if (prev) {
        head = prev;
        tmp = &prev->link;
        // The use on prev is dropped first, but the lock stays held, so a waiting unregistration
        // cannot unlink prev before its next pointer is read below.
        unuse_table(prev);
        // Jumps past use_table into the middle of the loop, so that the walk goes on with the
        // successor of prev and does not return prev again.
        goto next;
    }
    tmp = &sysctl_root_header.link;
    for (;;) {
        head = list_entry(tmp, sysctl_table_header, link);
        // A header that is being unregistered is passed over, and the walk continues from its
        // link.
        if (use_table(head))
            return head;
    next: {
        sysctl_root *root = head->root;
        tmp = tmp->next;
        list_head *header_list = lookup_header_list(root, namespaces);
        // Reaching the list head instead of an entry means this root's set is used up, and the
        // next root has to be found.
        if (tmp != header_list)
            continue;
        do {
            root = list_entry(root->root_list.next, sysctl_root, root_list);
            // The default root's root_list is both the ring's head and its own place in it, so
            // coming back to it means that all roots were visited.
            if (root == &sysctl_table_root)
                return nullptr;
            header_list = lookup_header_list(root, namespaces);
        } while (list_empty(header_list));
        // Roots whose set is empty for these namespaces were skipped by the loop above, so this is
        // a real header and not the list head.
        tmp = header_list->next;
    }
    }
}

// Each header returned carries a use, which the next call releases when it is given that header as
// prev. A caller that stops before null comes back must call sysctl_head_done itself.
extern "C" sysctl_table_header *sysctl_next_head(sysctl_table_header *prev) {
    return sysctl_head_next_ns(current->ns_set, prev);
}
EXPORT_KSYM(sysctl_next_head);

extern "C" int sysctl_head_visible(sysctl_table_header *head) {
    if (head->unregistering)
        return 0;
    // A set without an is_seen hook is visible to everyone.
    if (head->set->is_seen)
        return head->set->is_seen(head->set);
    return 1;
}
EXPORT_KSYM(sysctl_head_visible);

extern "C" void sysctl_add_root(sysctl_root *root) {
    spin_guard g(&sysctl_tree_lock);
    // Adding at the tail places the new root after the default root and those added earlier, which
    // is also the order of the walk.
    list_add_tail(&root->root_list, &sysctl_table_root.root_list);
}
EXPORT_KSYM(sysctl_add_root);

extern "C" void sysctl_set_setup(sysctl_set *set, sysctl_set *parent, int (*is_seen)(sysctl_set *)) {
    INIT_LIST_HEAD(&set->headers);
    // Without a parent the set hangs below the default set, so the chain that registration follows
    // ends there, at the default set's null parent.
    set->parent = parent ? parent : &sysctl_table_root.default_set;
    set->is_seen = is_seen;
}
EXPORT_KSYM(sysctl_set_setup);

extern "C" int sysctl_check_access(sysctl_root *root, sysctl_table *table, int op) {
    // The root's permissions hook, where there is one, replaces the table's own mode entirely.
    u32 mode = root && root->permissions ? root->permissions(root, current->ns_set, table)
                                         : table->mode;
    // Moves the owner's or group's bits to the lowest three. With mode 0644, euid 0 gets 06, while
    // a caller outside group 0 keeps the last digit, 4.
    if (current_euid() == 0)
        mode >>= 6;
    else if (in_egroup_p(0))
        mode >>= 3;
    // Access fails if any requested bit is absent from mode. The mask drops the higher mode bits
    // that remain after the shift, as well as other bits in op.
    if ((op & ~mode & (SYSCTL_MAY_READ | SYSCTL_MAY_WRITE | SYSCTL_MAY_EXEC)) == 0)
        return 0;
    return -EACCES;
}
EXPORT_KSYM(sysctl_check_access);

extern "C" void sysctl_table_set_parents(sysctl_table *parent, sysctl_table *table) {
    // Stops at the entry with neither a binary id nor a name, so every table and child table must
    // end with one. The parent pointers are written into the caller's own tables.
    for (; table->binary_id || table->name; table++) {
        table->parent = parent;
        if (table->child)
            sysctl_table_set_parents(table, table->child);
    }
}
EXPORT_KSYM(sysctl_table_set_parents);

static bool table_end(const sysctl_table *t) { return !t->binary_id && !t->name; }

// The entry of table that branch, a lone named directory, extends; null
// when branch is no such directory or table has none of its name.
static sysctl_table *branch_within(sysctl_table *branch, sysctl_table *table) {
    const char *s = branch->name;
    // Only a directory that is alone in its table counts, which is the shape registration builds
    // for each path component.
    if (!s || !branch->child || !table_end(&branch[1]))
        return nullptr;
    for (sysctl_table *p = table; !table_end(p); p++)
        if (p->child && p->name && !strcmp(p->name, s))
            return p;
    return nullptr;
}

// Hangs q below p when p's tree holds a deeper part of q's path than q's
// current parent does.
static void try_attach(sysctl_table_header *p, sysctl_table_header *q) {
    // The two trees are walked down in step: by follows the path of q, and to follows the
    // directories of the same name in p.
    sysctl_table *to = p->table, *by = q->table, *next;
    bool is_better = false;
    bool not_in_parent = !p->attached_by;
    while ((next = branch_within(by, to))) {
        // Passing q's present attachment point means this match goes at least one level deeper
        // than the best one so far.
        if (by == q->attached_by)
            is_better = true;
        // Passing p's own attachment point shows that the match lies in what p itself adds, and
        // not just in the leading directories it shares with its parent. A p without an attachment
        // point, such as the root header, needs no such proof.
        if (to == p->attached_by)
            not_in_parent = true;
        by = by->child;
        to = next->child;
    }
    if (is_better && not_in_parent) {
        // Here by is the first part of q that p does not have, and to is the table in p that it
        // extends.
        q->attached_by = by;
        q->attached_to = to;
        q->parent_header = p;
    }
}

// Wraps table in directories for path, finds the deepest registered header it can hang from and
// links it in. Returns null if the allocation fails. The header keeps pointers into the caller's
// table, so that table must stay valid until unregistration.
extern "C" sysctl_table_header *sysctl_register_paths_root(sysctl_root *root,
                                                           nsproxy *namespaces,
                                                           const sysctl_path *path,
                                                           sysctl_table *table) {
    int npath = 0;
    while (path[npath].name || path[npath].binary_id)
        npath++;
    // The header, then two entries per path component: the directory and
    // its terminator.
    sysctl_table_header *header = (sysctl_table_header *)kzalloc(
        sizeof(*header) + 2 * npath * sizeof(sysctl_table), GFP_KERNEL);
    if (!header)
        return nullptr;
    // The directory entries lie directly behind the header in the same allocation, so freeing the
    // header frees them too.
    sysctl_table *new_ = (sysctl_table *)(header + 1);
    for (int n = 0; n < npath; n++, new_ += 2) {
        new_->name = path[n].name;
        new_->binary_id = path[n].binary_id;
        new_->mode = 0555;
        // Steps over the terminator, which kzalloc left zeroed. For two components the entries
        // are: 0 the first directory with child 2, 1 a terminator, 2 the second directory, 3 a
        // terminator.
        new_->child = new_ + 2;
    }
    if (npath) {
        // The loop left the last component pointing past the allocation; this sends it to the
        // caller's table instead. With two components new_ is now at entry 4, so new_[-2] is entry
        // 2.
        new_[-2].child = table;
        table = (sysctl_table *)(header + 1);
    }
    header->table = table;
    // The caller's own table in both cases: below the last directory when there is a path, or the
    // top table itself when there is none.
    header->caller_table = npath ? (new_ - 2)->child : table;
    header->root = root;
    header->use_count = 0;
    header->unregistering = nullptr;
    INIT_LIST_HEAD(&header->link);
    // Needs no lock, as the header is not on any list yet and nothing else can find it.
    sysctl_table_set_parents(nullptr, header->table);
    // This reference stands for the registration itself and is dropped by unregister_sysctl_table.
    header->ref_count = 1;

    spin_guard g(&sysctl_tree_lock);
    header->set = lookup_set(root, namespaces);
    // The starting point, attached at the top of the root table, which try_attach replaces
    // whenever it finds a deeper match.
    header->attached_by = header->table;
    header->attached_to = sysctl_root_table;
    header->parent_header = &sysctl_root_header;
    // Searches the header's own set first and then its ancestors, since a table may extend
    // directories registered in a parent set.
    for (sysctl_set *set = header->set; set; set = set->parent) {
        sysctl_table_header *p;
        list_for_each_entry(p, &set->headers, link) {
            // A header on its way out must not gain a child.
            if (p->unregistering)
                continue;
            try_attach(p, header);
        }
    }
    // attached_to may point into directories allocated with the parent's header, so the parent's
    // memory has to last as long as this header is registered.
    header->parent_header->ref_count++;
    // Linking comes last, so a walker can only meet a header whose fields are all set.
    list_add_tail(&header->link, &header->set->headers);
    return header;
}
EXPORT_KSYM(sysctl_register_paths_root);

extern "C" sysctl_table_header *register_sysctl_paths(const sysctl_path *path, sysctl_table *table) {
    return sysctl_register_paths_root(&sysctl_table_root, current->ns_set, path, table);
}
EXPORT_KSYM(register_sysctl_paths);

extern "C" sysctl_table_header *register_sysctl_table(sysctl_table *table) {
    // One zeroed entry is an empty path: npath becomes 0, no directories are built and the
    // caller's table is used as the top one.
    static const sysctl_path null_path[] = { {} };
    return register_sysctl_paths(null_path, table);
}
EXPORT_KSYM(register_sysctl_table);

// Returns only after the last use of the header has ended, so it may sleep and must not be called
// by someone who holds a use on the same header. Null is accepted.
extern "C" void unregister_sysctl_table(sysctl_table_header *header) {
    if (!header)
        return;
    sysctl_table_header *free_parent = nullptr, *free_self = nullptr;
    {
        spin_guard g(&sysctl_tree_lock);
        // May drop the lock and take it again; on return the header is off its list and has no
        // users.
        start_unregistering(header);
        // The parent's own registration normally still holds a reference. Zero means it has gone
        // already: parent at 1, child attached makes 2, parent unregistered first leaves 1, and
        // the child's exit brings 0 and the warning.
        if (!--header->parent_header->ref_count) {
            WARN_ON(1);
            free_parent = header->parent_header;
        }
        // References taken with sysctl_head_get can keep the header alive beyond this point; the
        // last sysctl_head_put then frees it.
        if (!--header->ref_count)
            free_self = header;
    }
    if (free_parent)
        sysctl_header_free(free_parent);
    if (free_self)
        sysctl_header_free(free_self);
}
EXPORT_KSYM(unregister_sysctl_table);

// The binary call.

static int sysctl_strategy_run(sysctl_root *root, sysctl_table *table, void *oldval,
                               size_t *oldlenp, void *newval, size_t newlen) {
    // The rights asked for follow from which buffers were passed. With neither, op is 0 and the
    // access test passes.
    int op = 0;
    if (oldval)
        op |= SYSCTL_MAY_READ;
    if (newval)
        op |= SYSCTL_MAY_WRITE;
    if (sysctl_check_access(root, table, op))
        return -EPERM;
    if (table->binary_strategy) {
        // A negative result is an error, a positive one means the strategy did the whole transfer,
        // and 0 asks for the generic copy below. sysctl_intvec relies on the 0 case: it only
        // checks the values.
        int rc = table->binary_strategy(table, oldval, oldlenp, newval, newlen);
        if (rc < 0)
            return rc;
        if (rc > 0)
            return 0;
    }
    if (table->data && table->max_length) {
        int rc = sysctl_data(table, oldval, oldlenp, newval, newlen);
        if (rc < 0)
            return rc;
    }
    // An entry with no data to copy also ends here, as a success that transferred nothing.
    return 0;
}

static int sysctl_parse_table(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval,
                              size_t newlen, sysctl_root *root, sysctl_table *table) {
    // Each round resolves one element of the name among the entries of one table. -ENOTDIR means
    // the name is not found in this header, which lets do_sysctl try the next one.
    for (;;) {
        if (!nlen)
            return -ENOTDIR;
        int n;
        if (get_user(n, name))
            return -EFAULT;
        sysctl_table *t = table;
        for (; !table_end(t); t++) {
            // Entries without a binary id are reachable by name only, so an element of 0 must not
            // match them.
            if (t->binary_id && t->binary_id == n)
                break;
        }
        if (table_end(t))
            return -ENOTDIR;
        if (!t->child)
            return sysctl_strategy_run(root, t, oldval, oldlenp, newval, newlen);
        // Descending into a directory needs execute permission on it, as in a file system.
        if (sysctl_check_access(root, t, SYSCTL_MAY_EXEC))
            return -EPERM;
        name++;
        nlen--;
        table = t->child;
    }
}

#define SYSCTL_MAXNAME 10

static int do_sysctl(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval,
                     size_t newlen) {
    // The limit itself is excluded, so names of 1 to 9 elements are accepted.
    if (nlen <= 0 || nlen >= SYSCTL_MAXNAME)
        return -ENOTDIR;
    if (oldval) {
        size_t old_len;
        // Only probes that the length can be read, so a bad pointer fails before any table is
        // searched; the handlers read the length again themselves.
        if (!oldlenp || get_user(old_len, oldlenp))
            return -EFAULT;
    }
    int error = -ENOTDIR;
    for (sysctl_table_header *head = sysctl_next_head(nullptr); head;
         head = sysctl_next_head(head)) {
        error = sysctl_parse_table(name, nlen, oldval, oldlenp, newval, newlen, head->root,
                                   head->table);
        // Any result but -ENOTDIR, success included, settles the call. Leaving the loop early
        // skips the sysctl_next_head that would have released this header, so its use is given
        // back here.
        if (error != -ENOTDIR) {
            sysctl_head_done(head);
            break;
        }
    }
    return error;
}

extern "C" long sys_sysctl(sysctl_args *args) {
    sysctl_args tmp;
    // Works on one kernel copy of the argument block, though the pointers inside it still refer to
    // user memory.
    if (copy_from_user(&tmp, args, sizeof(tmp)))
        return -EFAULT;
    return do_sysctl(tmp.name, tmp.nlen, tmp.oldval, tmp.oldlenp, tmp.newval, tmp.newlen);
}

// Binary strategies.

extern "C" int sysctl_data(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                           size_t newlen) {
    if (!table->data || !table->max_length)
        return -ENOTDIR;
    // The old value goes out before the new one comes in, so a call that does both receives the
    // value from before its own write.
    if (oldval && oldlenp) {
        size_t len;
        if (get_user(len, oldlenp))
            return -EFAULT;
        if (len) {
            // Cuts the request to the size of the data and reports that size: a length of 16 for a
            // 4-byte entry copies 4 bytes and writes back 4.
            if (len > (size_t)table->max_length)
                len = (size_t)table->max_length;
            if (copy_to_user(oldval, table->data, len))
                return -EFAULT;
            if (put_user(len, oldlenp))
                return -EFAULT;
        }
    }
    if (newval && newlen) {
        // A longer new value is cut without an error; a shorter one replaces only the leading
        // bytes.
        if (newlen > (size_t)table->max_length)
            newlen = (size_t)table->max_length;
        if (copy_from_user(table->data, newval, newlen))
            return -EFAULT;
    }
    // A positive result tells sysctl_strategy_run that the transfer is done, so it does not copy a
    // second time.
    return 1;
}
EXPORT_KSYM(sysctl_data);

extern "C" int sysctl_intvec(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                             size_t newlen) {
    // Nothing is stored here: 0 means no objection, and the caller goes on to the generic copy. A
    // pure read takes this exit.
    if (!newval || !newlen)
        return 0;
    if (newlen % sizeof(int))
        return -EINVAL;
    if (!table->extra_a && !table->extra_b)
        return 0;
    unsigned length = newlen / sizeof(int);
    // Elements beyond the table's size are not checked, as sysctl_data cuts the copy at the same
    // size.
    if (length > (unsigned)table->max_length / sizeof(int))
        length = (unsigned)table->max_length / sizeof(int);
    const int *vec = (const int *)newval;
    const int *min = (const int *)table->extra_a, *max = (const int *)table->extra_b;
    for (unsigned i = 0; i < length; i++) {
        int value;
        if (get_user(value, vec + i))
            return -EFAULT;
        // The bounds are arrays parallel to the data, one pair per element, and either array may
        // be absent.
        if (min && value < min[i])
            return -EINVAL;
        if (max && value > max[i])
            return -EINVAL;
    }
    return 0;
}
EXPORT_KSYM(sysctl_intvec);

// Values held in jiffies, exchanged through convert and its inverse.
static int sysctl_jiffies_common(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                                 size_t newlen, int (*to_user)(int), int (*from_user)(int)) {
    // table->data is taken as a single int without a test, so entries using these strategies must
    // supply one.
    if (oldval && oldlenp) {
        size_t olen;
        if (get_user(olen, oldlenp))
            return -EFAULT;
        if (olen) {
            if (olen < sizeof(int))
                return -EINVAL;
            int val = to_user(*(int *)table->data);
            if (put_user(val, (int *)oldval))
                return -EFAULT;
            if (put_user(sizeof(int), oldlenp))
                return -EFAULT;
        }
    }
    if (newval && newlen) {
        // Unlike the generic copy, a new value of any other size is refused and not cut.
        if (newlen != sizeof(int))
            return -EINVAL;
        int new_;
        if (get_user(new_, (int *)newval))
            return -EFAULT;
        *(int *)table->data = from_user(new_);
    }
    // Returning 1 matters here: after a 0 the generic copy would overwrite the converted number
    // with the raw user value.
    return 1;
}

// Division drops the part of a second: with HZ at 100, 150 jiffies read as 1.
static int jiffies_to_secs(int j) { return j / HZ; }
static int secs_to_jiffies(int s) { return s * HZ; }
static int jiffies_to_ms(int j) { return (int)jiffies_to_msecs((unsigned long)j); }
static int ms_to_jiffies(int ms) { return (int)msecs_to_jiffies((unsigned)ms); }

extern "C" int sysctl_jiffies(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                              size_t newlen) {
    return sysctl_jiffies_common(table, oldval, oldlenp, newval, newlen, jiffies_to_secs,
                                 secs_to_jiffies);
}
EXPORT_KSYM(sysctl_jiffies);

extern "C" int sysctl_ms_jiffies(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                                 size_t newlen) {
    return sysctl_jiffies_common(table, oldval, oldlenp, newval, newlen, jiffies_to_ms,
                                 ms_to_jiffies);
}
EXPORT_KSYM(sysctl_ms_jiffies);

extern "C" int sysctl_string(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                             size_t newlen) {
    if (!table->data || !table->max_length)
        return -ENOTDIR;
    if (oldval && oldlenp) {
        size_t bufsize;
        if (get_user(bufsize, oldlenp))
            return -EFAULT;
        if (bufsize) {
            // Expects the stored text to end with a null character.
            size_t len = strlen((char *)table->data), copied = len;
            if (copied > (size_t)table->max_length)
                copied = (size_t)table->max_length;
            // Keeps one byte for the terminator. With "hello" and a buffer of 4, the user gets
            // "hel" and a null.
            if (copied >= bufsize)
                copied = bufsize - 1;
            if (copy_to_user(oldval, table->data, copied) ||
                put_user((char)0, (char *)oldval + copied))
                return -EFAULT;
            // Reports the full length of the text without its terminator, even when the copy was
            // cut, so the caller can see that more room was needed.
            if (put_user(len, oldlenp))
                return -EFAULT;
        }
    }
    if (newval && newlen) {
        size_t len = newlen;
        if (len > (size_t)table->max_length)
            len = (size_t)table->max_length;
        if (copy_from_user(table->data, newval, len))
            return -EFAULT;
        // When the copy fills the whole area, the last byte gives way to the terminator: with room
        // for 8, 7 characters survive.
        if (len == (size_t)table->max_length)
            len--;
        ((char *)table->data)[len] = 0;
    }
    return 1;
}
EXPORT_KSYM(sysctl_string);

// Text handlers.

extern "C" int proc_dostring(sysctl_table *table, int write, void *buffer, size_t *lenp,
                             loff_t *ppos) {
    // A length of zero tells the caller that nothing was moved; on a read this is the end of the
    // file.
    if (!table->data || !table->max_length || !*lenp) {
        *lenp = 0;
        return 0;
    }
    if (write) {
        size_t len = 0;
        const char *p = (const char *)buffer;
        while (len < *lenp) {
            char c;
            if (get_user(c, p++))
                return -EFAULT;
            // Only the first line of the written text is taken, without its newline.
            if (c == 0 || c == '\n')
                break;
            len++;
        }
        // Leaves room for the terminator: with max_length 8, a line of 10 characters is stored as
        // its first 7.
        if (len >= (size_t)table->max_length)
            len = (size_t)table->max_length - 1;
        if (copy_from_user(table->data, buffer, len))
            return -EFAULT;
        ((char *)table->data)[len] = 0;
        *ppos += *lenp;
        // *lenp is unchanged, so the whole buffer counts as taken, including text after the
        // newline or beyond the limit, and the writer has no reason to send the rest again.
        return 0;
    }
    size_t len = strlen((char *)table->data);
    if (len > (size_t)table->max_length)
        len = (size_t)table->max_length;
    // A position at or past the end of the text ends the read, including the call that follows one
    // which delivered the newline.
    if (*ppos >= (loff_t)len) {
        *lenp = 0;
        return 0;
    }
    const char *data = (const char *)table->data + *ppos;
    len -= (size_t)*ppos;
    if (len > *lenp)
        len = *lenp;
    if (len && copy_to_user(buffer, data, len))
        return -EFAULT;
    // The newline is added only if there is room after the text. "abc" read with room for 10 gives
    // 4 bytes and position 4; with room for exactly 3 no newline is sent, as the next read already
    // finds the end.
    if (len < *lenp) {
        if (put_user('\n', (char *)buffer + len))
            return -EFAULT;
        len++;
    }
    *lenp = len;
    *ppos += len;
    return 0;
}
EXPORT_KSYM(proc_dostring);

// Room for 20 characters and a terminator; the largest 64-bit unsigned value has 20 digits.
#define TMPBUFLEN 21

static bool sysctl_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The user text being parsed: the characters left and where they are.
struct text_cursor {
    // Points into user memory, so it is only accessed through the user copy functions. The emit
    // functions write through it as well and cast the const away; for them left is the room that
    // remains.
    const char *s;
    size_t left;
};

// Skips white space; -EFAULT on a fault.
static int skip_space(text_cursor *c) {
    while (c->left) {
        char ch;
        if (get_user(ch, c->s))
            return -EFAULT;
        if (!sysctl_space(ch))
            break;
        c->left--;
        c->s++;
    }
    return 0;
}

// Parses one number at the cursor: 1 with neg and val, 0 when the text
// there is not a number that ends at white space, or -EFAULT.
static int parse_number(text_cursor *c, bool *neg, unsigned long *val) {
    char buf[TMPBUFLEN];
    size_t len = c->left;
    if (len > TMPBUFLEN - 1)
        len = TMPBUFLEN - 1;
    if (copy_from_user(buf, c->s, len))
        return -EFAULT;
    buf[len] = 0;
    char *p = buf;
    *neg = false;
    // A minus sign that is the last character of the text is not taken as a sign, and the digit
    // test then rejects it.
    if (*p == '-' && c->left > 1) {
        *neg = true;
        p++;
    }
    // Demands a digit, so a plus sign or a word is not a number. The base of 0 in the conversion
    // accepts prefixes: "0x10" is 16 and "010" is 8.
    if (*p < '0' || *p > '9')
        return 0;
    *val = simple_strtoul(p, &p, 0);
    len = (size_t)(p - buf);
    // "12 34" stops at the space with len 2 and is accepted, while "12ab" is rejected. The cursor
    // has not moved by then, so a rejected text counts as not consumed.
    if (len < c->left && *p && !sysctl_space(*p))
        return 0;
    c->s += len;
    c->left -= len;
    return 1;
}

// Prints one number, after a TAB unless it is the first, cut to the room.
static int emit_number(text_cursor *c, bool first, bool neg, unsigned long val) {
    // One byte more than TMPBUFLEN, for the TAB in front.
    char buf[TMPBUFLEN + 1];
    char *p = buf;
    if (!first)
        *p++ = '\t';
    snprintf(p, TMPBUFLEN, "%s%lu", neg ? "-" : "", val);
    size_t len = strlen(buf);
    // When the room runs out in the middle of a number, the part that fits is still sent; left
    // becomes 0 and ends the caller's loop.
    if (len > c->left)
        len = c->left;
    if (copy_to_user((char *)c->s, buf, len))
        return -EFAULT;
    c->left -= len;
    c->s += len;
    return 0;
}

static int emit_newline(text_cursor *c) {
    // Writes one byte without looking at left, so the caller must have made sure that there is
    // room.
    if (put_user('\n', (char *)c->s))
        return -EFAULT;
    c->left--;
    c->s++;
    return 0;
}

// Skips white space and parses the number after it: 1 with it, 0 at the
// end of the text or where no number stands, or -EFAULT.
static int next_number(text_cursor *c, bool *neg, unsigned long *val) {
    if (skip_space(c))
        return -EFAULT;
    if (!c->left)
        return 0;
    return parse_number(c, neg, val);
}

// Ends a vector transfer: a read ends its line, a write must have held a
// number; then the length taken and the new position.
static int vec_finish(text_cursor *c, int write, bool first, size_t *lenp, loff_t *ppos) {
    // A read that printed nothing gets no newline either.
    if (!write && !first && c->left) {
        if (emit_newline(c))
            return -EFAULT;
    }
    if (write) {
        // Takes trailing white space, usually the newline, as consumed, so that a complete write
        // is not reported as a short one.
        if (skip_space(c))
            return -EFAULT;
        // first is still true only if no element was completed, so an empty, malformed or at once
        // refused text fails as a whole.
        if (first)
            return -EINVAL;
    }
    *lenp -= c->left;
    *ppos += *lenp;
    // The length now holds what was really used: 10 given with 3 left makes 7, and the position
    // moves on by 7.
    return 0;
}

extern "C" int intvec_transfer(void *data, sysctl_table *table, int write, void *buffer,
                               size_t *lenp, loff_t *ppos, intvec_conv_t *conv, void *conv_data) {
    // A read delivers the whole vector in one call, so any later position is the end. A write is
    // accepted at any position and starts again from the first element.
    if (!data || !table->max_length || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    if (!conv)
        conv = intvec_conv_plain;
    int *i = (int *)data;
    // max_length is in bytes: 12 bytes are 3 ints.
    unsigned vleft = (unsigned)table->max_length / sizeof(int);
    text_cursor c = { (const char *)buffer, *lenp };
    bool first = true;
    // first is cleared only in the step expression, so a break in the first round leaves it true
    // for vec_finish.
    for (; c.left && vleft--; i++, first = false) {
        bool neg;
        unsigned long lval;
        if (write) {
            int r = next_number(&c, &neg, &lval);
            if (r < 0)
                return r;
            if (!r)
                break;
            // A refusal stops the write but keeps the elements already stored. With bounds 0 to
            // 10, "5 20 7" stores 5, stops at 20 and still succeeds with a short length; a refused
            // first number gives -EINVAL.
            if (conv(&neg, &lval, i, 1, conv_data))
                break;
        } else {
            if (conv(&neg, &lval, i, 0, conv_data))
                break;
            if (emit_number(&c, first, neg, lval))
                return -EFAULT;
        }
    }
    return vec_finish(&c, write, first, lenp, ppos);
}

// The contract for conversions: on a write, turn sign and magnitude into *valp; on a read, do the
// reverse; 0 means success and anything else stops the transfer.
extern "C" int intvec_conv_plain(bool *negp, unsigned long *lvalp, int *valp, int write,
                                 void *data) {
    if (write) {
        *valp = *negp ? -(int)*lvalp : (int)*lvalp;
    } else {
        // Widening to long before the negation lets the smallest int be negated without overflow
        // where long is wider than int.
        int val = *valp;
        *negp = val < 0;
        *lvalp = val < 0 ? (unsigned long)-(long)val : (unsigned long)val;
    }
    return 0;
}

// The two bound words the bounded handlers compare with.
struct intvec_bounds {
    // A null pointer means no bound on that side. One pair serves all elements, unlike the
    // per-element arrays of sysctl_intvec and ulongvec_transfer.
    const int *min, *max;
};

static int intvec_conv_bounded(bool *negp, unsigned long *lvalp, int *valp, int write,
                               void *data) {
    const intvec_bounds *b = (const intvec_bounds *)data;
    if (write) {
        int val = *negp ? -(int)*lvalp : (int)*lvalp;
        // Tested before storing, so a refused number leaves the element as it was. Reads are not
        // checked against the bounds.
        if ((b->min && val < *b->min) || (b->max && val > *b->max))
            return -EINVAL;
        *valp = val;
        return 0;
    }
    return intvec_conv_plain(negp, lvalp, valp, 0, nullptr);
}

static int intvec_conv_seconds(bool *negp, unsigned long *lvalp, int *valp, int write,
                               void *data) {
    if (write) {
        // Refuses seconds whose jiffies would not fit an int: with HZ at 100 the largest accepted
        // number is 21474836.
        if (*lvalp > (unsigned long)INT_MAX / HZ)
            return -EINVAL;
        *valp = *negp ? -(int)(*lvalp * HZ) : (int)(*lvalp * HZ);
        return 0;
    }
    int val = *valp;
    // The magnitude is divided separately from the sign, so with HZ at 100 a stored -150 reads as
    // -1.
    unsigned long lval = val < 0 ? (unsigned long)-(long)val : (unsigned long)val;
    *negp = val < 0;
    *lvalp = lval / HZ;
    return 0;
}

static int intvec_conv_user_ticks(bool *negp, unsigned long *lvalp, int *valp, int write,
                                  void *data) {
    if (write) {
        // Only a USER_HZ below HZ makes the value grow in conversion. Dividing first keeps the
        // limit itself from overflowing: HZ 1000 and USER_HZ 100 give 214748300.
        if (USER_HZ < HZ && *lvalp > (unsigned long)INT_MAX / HZ * USER_HZ)
            return -EINVAL;
        *valp = (int)clock_t_to_jiffies(*lvalp);
        // The sign is applied afterwards, because the conversion works on the magnitude alone.
        if (*negp)
            *valp = -*valp;
        return 0;
    }
    int val = *valp;
    unsigned long lval = val < 0 ? (unsigned long)-(long)val : (unsigned long)val;
    *negp = val < 0;
    *lvalp = (unsigned long)jiffies_to_clock_t(lval);
    return 0;
}

static int intvec_conv_millis(bool *negp, unsigned long *lvalp, int *valp, int write,
                              void *data) {
    if (write) {
        long ms = *negp ? -(long)*lvalp : (long)*lvalp;
        *valp = (int)msecs_to_jiffies((unsigned)ms);
        return 0;
    }
    int val = *valp;
    unsigned long lval = val < 0 ? (unsigned long)-(long)val : (unsigned long)val;
    *negp = val < 0;
    *lvalp = jiffies_to_msecs(lval);
    return 0;
}

extern "C" int proc_dointvec(sysctl_table *table, int write, void *buffer, size_t *lenp,
                             loff_t *ppos) {
    return intvec_transfer(table->data, table, write, buffer, lenp, ppos, nullptr, nullptr);
}
EXPORT_KSYM(proc_dointvec);

extern "C" int proc_dointvec_minmax(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                    loff_t *ppos) {
    // The bounds can live on the stack, as the transfer uses them only until it returns.
    intvec_bounds b = { (const int *)table->extra_a, (const int *)table->extra_b };
    return intvec_transfer(table->data, table, write, buffer, lenp, ppos, intvec_conv_bounded,
                           &b);
}
EXPORT_KSYM(proc_dointvec_minmax);

// The text is in whole seconds while the int is stored in jiffies, so a fraction of a second is
// lost on reading.
extern "C" int proc_dointvec_jiffies(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                     loff_t *ppos) {
    return intvec_transfer(table->data, table, write, buffer, lenp, ppos, intvec_conv_seconds,
                           nullptr);
}
EXPORT_KSYM(proc_dointvec_jiffies);

extern "C" int proc_dointvec_userhz_jiffies(sysctl_table *table, int write, void *buffer,
                                            size_t *lenp, loff_t *ppos) {
    return intvec_transfer(table->data, table, write, buffer, lenp, ppos, intvec_conv_user_ticks,
                           nullptr);
}
EXPORT_KSYM(proc_dointvec_userhz_jiffies);

extern "C" int proc_dointvec_ms_jiffies(sysctl_table *table, int write, void *buffer,
                                        size_t *lenp, loff_t *ppos) {
    return intvec_transfer(table->data, table, write, buffer, lenp, ppos, intvec_conv_millis,
                           nullptr);
}
EXPORT_KSYM(proc_dointvec_ms_jiffies);

// Text is multiplied by convmul/convdiv on a write and by the inverse on a read. It parallels
// intvec_transfer, but an out-of-bounds element is skipped instead of ending the write.
extern "C" int ulongvec_transfer(void *data, sysctl_table *table, int write, void *buffer,
                                 size_t *lenp, loff_t *ppos, unsigned long convmul,
                                 unsigned long convdiv) {
    if (!data || !table->max_length || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    unsigned long *i = (unsigned long *)data;
    const unsigned long *min = (const unsigned long *)table->extra_a;
    const unsigned long *max = (const unsigned long *)table->extra_b;
    unsigned vleft = (unsigned)table->max_length / sizeof(unsigned long);
    text_cursor c = { (const char *)buffer, *lenp };
    bool first = true;
    for (; c.left && vleft--; i++, first = false) {
        bool neg;
        unsigned long val;
        if (write) {
            int r = next_number(&c, &neg, &val);
            if (r < 0)
                return r;
            if (!r)
                break;
            // Multiplying first keeps precision: with HZ at 250, 10 ms become 250 * 10 / 1000 = 2
            // jiffies, which read back as 8 ms. The bounds are then compared in stored units, not
            // in those of the text.
            val = convmul * val / convdiv;
            // Out of bounds: this element keeps its value.
            bool skip = neg || (min && val < *min) || (max && val > *max);
            // The bounds step on before a skip is acted on, so they stay level with the element
            // pointer.
            if (min)
                min++;
            if (max)
                max++;
            // The loop step still runs and clears first, so a write counts as holding a number
            // even if each of its numbers was skipped.
            if (skip)
                continue;
            *i = val;
        } else {
            if (emit_number(&c, first, false, convdiv * *i / convmul))
                return -EFAULT;
        }
    }
    return vec_finish(&c, write, first, lenp, ppos);
}

extern "C" int proc_doulongvec_minmax(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                      loff_t *ppos) {
    // Factors of 1 and 1 leave the numbers unchanged.
    return ulongvec_transfer(table->data, table, write, buffer, lenp, ppos, 1, 1);
}
EXPORT_KSYM(proc_doulongvec_minmax);

extern "C" int proc_doulongvec_ms_jiffies_minmax(sysctl_table *table, int write, void *buffer,
                                                 size_t *lenp, loff_t *ppos) {
    // HZ / 1000 turns milliseconds into jiffies, so extra_a and extra_b of such an entry must be
    // given in jiffies.
    return ulongvec_transfer(table->data, table, write, buffer, lenp, ppos, HZ, 1000);
}
EXPORT_KSYM(proc_doulongvec_ms_jiffies_minmax);
