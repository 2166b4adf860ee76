// The trees of I/O-port and memory ranges: insertion, allocation of free
// space, adjustment and release of windows; busy regions that drivers claim
// (and their device-managed form); the sanity checks for mappings; the
// "iomem=" and "reserve=" options and the text of /proc/ioports and
// /proc/iomem.
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/ioport.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include "kernel_internal.h"

// Keeps two trees of address ranges, in which siblings are sorted by start without overlap and
// children lie inside their parent, under one reader-writer lock. Insertion and busy claims share
// one link step that either places a node or returns the one in the way; the callers differ in
// what they do with that conflict: fail, descend, adopt, widen or split. Readers walk a tree in
// pre-order under the read lock, for the mapping checks and the two proc files. Managed claims tie
// a busy region to a device record that releases it.
resource ioport_resource = {
    .start = 0,
    .end = 0xffffffffull,
    .name = "PCI IO",
    .flags = RESOURCE_IO,
};
EXPORT_KSYM(ioport_resource);

// Spans every address, so the root itself is returned as the conflict only for a range whose end
// lies below its start.
resource iomem_resource = {
    .start = 0,
    .end = ~0ull,
    .name = "PCI mem",
    .flags = RESOURCE_MEM,
};
EXPORT_KSYM(iomem_resource);

// Both trees.
static DEFINE_RWLOCK(resource_lock);

// Starts at 0, so iomem_range_is_exclusive reports nothing until the option asks for strict
// checks.
static int strict_iomem_checks;

// Inserts res as a direct child of root. Returns null, or the node in the
// way: root itself when res does not fit inside it.
static resource *resource_link_child(resource *root, resource *res) {
    resource_size_t start = res->start, end = res->end;
    // An empty range, such as start 0x100 with end 0xff, is refused here too.
    if (end < start || start < root->start || end > root->end)
        return root;
    resource **p = &root->child;
    // Example: between children 0x100-0x1ff and 0x300-0x3ff, a new 0x200-0x2ff passes the first,
    // which ends below 0x200, and is linked before the second, which starts above 0x2ff.
    for (;;) {
        resource *tmp = *p;
        if (!tmp || tmp->start > end) {
            res->sibling = tmp;
            *p = res;
            res->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        // tmp starts at or before end here, so it overlaps unless it ends before start.
        if (tmp->end < start)
            continue;
        return tmp;
    }
}

// The caller holds the write lock and passes a linked node, as its parent is followed at once.
// Children stay attached to old and leave the tree with it, unlike in resource_remove.
static int resource_unlink_child(resource *old) {
    resource **p = &old->parent->child;
    for (resource *tmp; (tmp = *p); p = &tmp->sibling) {
        if (tmp == old) {
            *p = tmp->sibling;
            old->parent = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

// Links res itself, not a copy, so it must stay valid while it is in the tree. Only a place
// directly under root will do: a range already covered by a child gives -EBUSY, even if that child
// is not busy.
extern "C" int request_resource(resource *root, resource *res) {
    write_guard g(&resource_lock);
    return resource_link_child(root, res) ? -EBUSY : 0;
}
EXPORT_KSYM(request_resource);

extern "C" int release_resource(resource *old) {
    write_guard g(&resource_lock);
    return resource_unlink_child(old);
}
EXPORT_KSYM(release_resource);

// Takes old out but lifts its children into its place. Removing 0x10-0x3f with children 0x10-0x1f
// and 0x30-0x3f leaves these two as siblings under the former parent.
extern "C" int resource_remove(resource *old) {
    write_guard g(&resource_lock);
    if (!old->parent)
        return -EINVAL;
    resource **p = &old->parent->child;
    // Ends with p at the link that points to old, so the splice below works alike for a first
    // child and a later one.
    while (*p && *p != old)
        p = &(*p)->sibling;
    if (!*p)
        return -EINVAL;
    // The children lie within old, so they fit between its neighbours.
    resource *next = old->sibling;
    if (old->child) {
        *p = old->child;
        resource *last = old->child;
        // Besides setting the new parent, the loop leaves last at the final child, where old's
        // following siblings are hung.
        for (;; last = last->sibling) {
            last->parent = old->parent;
            if (!last->sibling)
                break;
        }
        last->sibling = next;
    } else {
        *p = next;
    }
    // With parent cleared, a second removal gives -EINVAL and the node can be inserted again.
    old->parent = old->child = old->sibling = nullptr;
    return 0;
}

// Inserts res under parent, adopting the nodes it covers wholly. Returns
// null, or the node in the way.
static resource *resource_insert_locked(resource *parent, resource *res) {
    resource *first, *next;
    // Goes down while the conflict contains res and is larger: 0x120-0x12f under a root that holds
    // 0x100-0x1ff ends up as a child of that node.
    for (;; parent = first) {
        first = resource_link_child(parent, res);
        if (!first)
            return nullptr;
        // Comes up only in the first round, as later parents were found to contain res.
        if (first == parent)
            return first;
        if (first->start > res->start || first->end < res->end)
            break;
        // With equal ranges res becomes the parent of the node already there, not its child.
        if (first->start == res->start && first->end == res->end)
            break;
    }
    // All the covered nodes are tested before any link changes, so a failure leaves the tree as it
    // was. Example: res 0x100-0x4ff may adopt 0x100-0x1ff and 0x300-0x3ff, but a further sibling
    // 0x400-0x5ff sticks out and is returned as the conflict.
    for (next = first;; next = next->sibling) {
        // The nodes from first on must lie wholly inside res.
        if (next->start < res->start || next->end > res->end)
            return next;
        if (!next->sibling)
            break;
        if (next->sibling->start > res->end)
            break;
    }
    res->parent = parent;
    res->sibling = next->sibling;
    res->child = first;
    // Cuts the adopted run off from the rest; res must have taken over the old sibling link before
    // this.
    next->sibling = nullptr;
    for (next = first; next; next = next->sibling)
        next->parent = res;
    // Whatever pointed at first must now point at res: the parent's child link or the sibling
    // before it.
    if (parent->child == first) {
        parent->child = res;
    } else {
        next = parent->child;
        while (next->sibling != first)
            next = next->sibling;
        next->sibling = res;
    }
    return nullptr;
}

extern "C" int resource_insert(resource *parent, resource *res) {
    write_guard g(&resource_lock);
    return resource_insert_locked(parent, res) ? -EBUSY : 0;
}
EXPORT_KSYM(resource_insert);

// Widens res until it can be inserted. For example, 0x120-0x2ff meets 0x100-0x1ff, grows to
// 0x100-0x2ff and adopts that node in the next round. If root itself is the conflict, res stays
// out of the tree with its parent still null, which is the only sign of failure.
extern "C" void insert_resource_expand_to_fit(resource *root, resource *res) {
    if (res->parent)
        return;
    write_guard g(&resource_lock);
    for (;;) {
        resource *conflict = resource_insert_locked(root, res);
        if (!conflict || conflict == root)
            break;
        if (conflict->start < res->start)
            res->start = conflict->start;
        if (conflict->end > res->end)
            res->end = conflict->end;
        printk("Expanded resource %s due to conflict with %s\n", res->name, conflict->name);
    }
}
EXPORT_KSYM(insert_resource_expand_to_fit);

// First fit: the gaps before each child in turn, then the one after the last.
static int resource_find_gap(resource *root, resource *res, resource_size_t size,
                             resource_size_t min, resource_size_t max, resource_size_t align,
                             resource_align_fn alignf, void *alignf_data) {
    resource *this_ = root->child;
    // The search works on a copy, so res keeps its old range when no gap fits.
    resource tmp = *res;
    tmp.start = root->start;
    // A first child at 0 would leave a gap that ends at -1.
    if (this_ && this_->start == 0) {
        tmp.start = this_->end + 1;
        this_ = this_->sibling;
    }
    // Example: children 0-0xff and 0x200-0x2ff, size 0x80, align 0x100. The first child starts at
    // 0, so the search begins at 0x100; the gap 0x100-0x1ff is large enough and res becomes
    // 0x100-0x17f.
    for (;;) {
        tmp.end = this_ ? this_->start - 1 : root->end;
        if (tmp.start < min)
            tmp.start = min;
        if (tmp.end > max)
            tmp.end = max;
        // Rounds up, 0x1234 to 0x2000 for align 0x1000; the mask works only for powers of two. An
        // align of 0 means no rounding.
        if (align)
            tmp.start = (tmp.start + align - 1) & ~(align - 1);
        // Runs last, so the start it leaves is the one used. It is called with resource_lock held
        // for writing and must not call anything that takes that lock.
        if (alignf)
            alignf(alignf_data, &tmp, size, align);
        if (tmp.start < tmp.end && tmp.end - tmp.start >= size - 1) {
            res->start = tmp.start;
            res->end = tmp.start + size - 1;
            return 0;
        }
        if (!this_)
            break;
        tmp.start = this_->end + 1;
        this_ = this_->sibling;
    }
    return -EBUSY;
}

// Search and linking share one hold of the lock, so nobody can take the gap in between.
extern "C" int allocate_resource(resource *root, resource *res, resource_size_t size,
                                 resource_size_t min, resource_size_t max, resource_size_t align,
                                 resource_align_fn alignf, void *alignf_data) {
    write_guard g(&resource_lock);
    int err = resource_find_gap(root, res, size, min, max, align, alignf, alignf_data);
    // Linking tests the range again, which catches a start that alignf moved onto a neighbour.
    if (err == 0 && resource_link_child(root, res))
        err = -EBUSY;
    return err;
}
EXPORT_KSYM(allocate_resource);

// Moves or resizes a linked node in place. The new range must stay inside the parent, still
// contain all children and touch neither neighbour; res is written only after all tests pass, so a
// refusal changes nothing.
extern "C" int adjust_resource(resource *res, resource_size_t start, resource_size_t size) {
    resource_size_t end = start + size - 1;
    write_guard g(&resource_lock);
    resource *parent = res->parent;
    if (start < parent->start || end > parent->end)
        return -EBUSY;
    for (resource *tmp = res->child; tmp; tmp = tmp->sibling)
        if (tmp->start < start || tmp->end > end)
            return -EBUSY;
    if (res->sibling && res->sibling->start <= end)
        return -EBUSY;
    resource *prev = parent->child;
    // A first child has no neighbour below it, and the parent's start was tested above.
    if (prev != res) {
        while (prev->sibling != res)
            prev = prev->sibling;
        if (start <= prev->end)
            return -EBUSY;
    }
    res->start = start;
    res->end = end;
    return 0;
}
EXPORT_KSYM(adjust_resource);

// Depending on the flags the alignment is the window's own size, or the value held in its start
// field. The size flag wins if both are set, and 0 means that neither is.
extern "C" resource_size_t resource_required_alignment(const resource *res) {
    if (res->flags & RESOURCE_SIZE_ALIGN)
        return resource_size(res);
    if (res->flags & RESOURCE_START_ALIGN)
        return res->start;
    return 0;
}

// Reserves whatever is still free in the range. With 0x40-0x4f taken, a request for 0-0xff links
// 0-0x3f first and then goes on with 0x50-0xff as a node of its own.
extern "C" void reserve_region_with_split(resource *root, resource_size_t start,
                                          resource_size_t end, const char *name) {
    write_guard g(&resource_lock);
    // Atomic, because the write lock is held and the allocation must not sleep.
    resource *res = (resource *)kzalloc(sizeof(*res), GFP_ATOMIC);
    if (!res)
        return;
    res->name = name;
    res->start = start;
    res->end = end;
    res->flags = RESOURCE_BUSY;
    resource *next_res = nullptr;
    for (;;) {
        resource *conflict = resource_link_child(root, res);
        if (!conflict) {
            if (!next_res)
                return;
            res = next_res;
            next_res = nullptr;
            continue;
        }
        // Nothing of this piece is left to reserve.
        if (conflict->start <= res->start && conflict->end >= res->end) {
            kfree(res);
            WARN_ON(next_res);
            return;
        }
        // The link step returns the lowest sibling in the way, so the part before it is free and
        // goes in on the next round. next_res is thus used up before another split can need it.
        if (conflict->start > res->start) {
            end = res->end;
            res->end = conflict->start - 1;
            if (conflict->end < end) {
                next_res = (resource *)kzalloc(sizeof(*next_res), GFP_ATOMIC);
                if (!next_res) {
                    kfree(res);
                    return;
                }
                next_res->name = name;
                next_res->start = conflict->end + 1;
                next_res->end = end;
                next_res->flags = RESOURCE_BUSY;
            }
        } else {
            // The conflict covers the front of the piece: go on just behind it.
            res->start = conflict->end + 1;
        }
    }
}
EXPORT_KSYM(reserve_region_with_split);

// Claims a range as a new busy node, going down through nodes that are not busy. A claim inside a
// plain window lands under that window; a second claim of the same range then meets the busy node
// and gets null. The name is stored as a pointer, so the string must outlive the claim.
extern "C" resource *__request_region(resource *parent, resource_size_t start,
                                      resource_size_t n, const char *name, int flags) {
    // Allocated before the lock is taken, since GFP_KERNEL may sleep.
    resource *res = (resource *)kzalloc(sizeof(*res), GFP_KERNEL);
    if (!res)
        return nullptr;
    res->name = name;
    res->start = start;
    // The end is inclusive: start 0x3f8 with n 8 gives 0x3ff.
    res->end = start + n - 1;
    res->flags = RESOURCE_BUSY | (unsigned long)flags;
    {
        write_guard g(&resource_lock);
        for (;;) {
            resource *conflict = resource_link_child(parent, res);
            if (!conflict)
                return res;
            // When parent itself comes back, the range does not fit inside it, for instance
            // because it straddles the edge of a window.
            if (conflict != parent) {
                parent = conflict;
                if (!(conflict->flags & RESOURCE_BUSY))
                    continue;
            }
            break;
        }
    }
    kfree(res);
    return nullptr;
}
EXPORT_KSYM(__request_region);

// Tests by claiming and letting go again, so the answer may be out of date on return: another
// caller can claim the range before a later request.
extern "C" int __check_region(resource *parent, resource_size_t start, resource_size_t n) {
    resource *res = __request_region(parent, start, n, "check-region", 0);
    if (!res)
        return -EBUSY;
    release_resource(res);
    kfree(res);
    return 0;
}
EXPORT_KSYM(__check_region);

// Undoes __request_region with the same start and n. The node found is passed to kfree, so only
// claims allocated there may be released this way.
extern "C" void __release_region(resource *parent, resource_size_t start, resource_size_t n) {
    resource_size_t end = start + n - 1;
    resource *found = nullptr;
    {
        write_guard g(&resource_lock);
        resource **p = &parent->child;
        for (resource *res; (res = *p);) {
            if (res->start <= start && res->end >= end) {
                // Goes down through windows as the claim did.
                if (!(res->flags & RESOURCE_BUSY)) {
                    p = &res->child;
                    continue;
                }
                // A busy region is released whole or not at all; asking for part of it ends in the
                // warning below.
                if (res->start != start || res->end != end)
                    break;
                *p = res->sibling;
                found = res;
                break;
            }
            p = &res->sibling;
        }
    }
    if (found) {
        kfree(found);
        return;
    }
    printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
           (unsigned long long)start, (unsigned long long)end);
}
EXPORT_KSYM(__release_region);

// A managed claim: released when its device goes away.
struct region_devres {
    resource *parent;
    resource_size_t start;
    resource_size_t n;
};

static void devm_region_release(device *, void *res) {
    region_devres *this_ = (region_devres *)res;
    __release_region(this_->parent, this_->start, this_->n);
}

// All three values must agree, so that dropping one claim leaves the device's other records alone.
static int devm_region_match(device *, void *res, void *match_data) {
    region_devres *this_ = (region_devres *)res, *match = (region_devres *)match_data;
    return this_->parent == match->parent && this_->start == match->start &&
           this_->n == match->n;
}

extern "C" resource *__devm_request_region(device *dev, resource *parent, resource_size_t start,
                                           resource_size_t n, const char *name) {
    // The record comes first: once the region is claimed, nothing can fail that would leave it
    // without a record.
    region_devres *dr = (region_devres *)devres_alloc(devm_region_release, sizeof(*dr),
                                                      GFP_KERNEL);
    if (!dr)
        return nullptr;
    dr->parent = parent;
    dr->start = start;
    dr->n = n;
    resource *res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}
EXPORT_KSYM(__devm_request_region);

extern "C" void __devm_release_region(device *dev, resource *parent, resource_size_t start,
                                      resource_size_t n) {
    region_devres match = {parent, start, n};
    __release_region(parent, start, n);
    // The record has to go as well, or the device's removal would release the region a second
    // time. The warning fires if no record matches.
    WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match));
}
EXPORT_KSYM(__devm_release_region);

// The next node in pre-order: children before the following siblings.
static resource *resource_next(resource *p) {
    if (p->child)
        return p->child;
    // Climbs until some ancestor has a following sibling. At the root, which has neither parent
    // nor sibling, the result is null and the walk ends.
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

// Returns 0, or -1 if the mapping runs past the edge of a node that is not busy.
extern "C" int iomem_map_sanity_check(resource_size_t addr, unsigned long size) {
    int err = 0;
    read_guard g(&resource_lock);
    for (resource *p = iomem_resource.child; p; p = resource_next(p)) {
        // Only the nodes that overlap the range can conflict.
        if (p->start > addr + size - 1)
            continue;
        if (p->end < addr)
            continue;
        // Compared by page number, as mappings consist of whole pages. With 4 KiB pages, a mapping
        // of 0x1000-0x1fff passes against a node 0x1000-0x17ff, while a mapping of 0x1000-0x2fff
        // runs beyond it.
        if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) &&
            (p->end >> PAGE_SHIFT) >= ((addr + size - 1) >> PAGE_SHIFT))
            continue;
        // A busy region may share a page with its neighbours.
        if (p->flags & RESOURCE_BUSY)
            continue;
        printk(KERN_WARNING "resource map sanity check conflict: 0x%llx 0x%llx 0x%llx 0x%llx %s\n",
               (unsigned long long)addr, (unsigned long long)(addr + size - 1),
               (unsigned long long)p->start, (unsigned long long)p->end, p->name);
        err = -1;
        break;
    }
    return err;
}
EXPORT_KSYM(iomem_map_sanity_check);

extern "C" int iomem_range_is_exclusive(u64 addr) {
    if (!strict_iomem_checks)
        return 0;
    // The whole page around addr is tested, so an exclusive region anywhere in it counts.
    addr &= PAGE_MASK;
    resource_size_t size = PAGE_SIZE;
    int err = 0;
    read_guard g(&resource_lock);
    for (resource *p = iomem_resource.child; p; p = resource_next(p)) {
        // In pre-order the starts never decrease, so no later node can reach back into the page.
        if (p->start > addr + size - 1)
            break;
        if (p->end < addr)
            continue;
        if ((p->flags & RESOURCE_BUSY) && (p->flags & RESOURCE_EXCLUSIVE)) {
            err = 1;
            break;
        }
    }
    return err;
}
EXPORT_KSYM(iomem_range_is_exclusive);

static int __init strict_iomem(char *str) {
    if (strstr(str, "relaxed"))
        strict_iomem_checks = 0;
    // Tested last, so "strict" wins if both words are present.
    if (strstr(str, "strict"))
        strict_iomem_checks = 1;
    return 1;
}
__setup("iomem=", strict_iomem);

#define RESERVE_MAX 4

static int __init reserve_setup(char *str) {
    static int reserved;
    // Static, because the tree goes on pointing at these nodes after the function returns.
    static resource reserve[RESERVE_MAX];
    for (;;) {
        int io_start, io_num;
        // A result of 2 means a number followed by a comma, so a start without a length ends the
        // parsing.
        if (get_option(&str, &io_start) != 2)
            break;
        if (get_option(&str, &io_num) == 0)
            break;
        // Pairs beyond the fourth reservation are still parsed but have no effect.
        if (reserved < RESERVE_MAX) {
            resource *res = &reserve[reserved];
            res->name = "reserved";
            res->start = (unsigned int)io_start;
            res->end = res->start + (unsigned int)io_num - 1;
            res->flags = RESOURCE_BUSY;
            res->child = nullptr;
            // Starts below 0x10000 are taken as ports: the pair 0x3f0,16 reserves 0x3f0-0x3ff in
            // the port tree. A slot is used up only if the request succeeds; otherwise the next
            // pair overwrites it.
            if (request_resource(res->start >= 0x10000 ? &iomem_resource : &ioport_resource,
                                 res) == 0)
                reserved++;
        }
    }
    return 1;
}
__setup("reserve=", reserve_setup);

// /proc/ioports and /proc/iomem: the whole walk holds the read lock.
static void *resource_seq_next(seq_file *m, void *v, loff_t *pos) {
    (*pos)++;
    return resource_next((resource *)v);
}

// Taken here, let go in stop.
static void *resource_seq_start(seq_file *m, loff_t *pos) ACQUIRE_SHARED(resource_lock) {
    read_lock(&resource_lock);
    resource *p = ((resource *)m->private_data)->child;
    // Only the position survives between reads, so each start counts forward from the first node
    // again.
    for (loff_t l = 0; p && l < *pos;)
        p = (resource *)resource_seq_next(m, p, &l);
    return p;
}

static void resource_seq_stop(seq_file *m, void *v) RELEASE_SHARED(resource_lock) {
    // Runs after a start that returned null too, since the lock was taken there in any case.
    read_unlock(&resource_lock);
}

static int resource_seq_show(seq_file *m, void *v) {
    resource *root = (resource *)m->private_data, *r = (resource *)v;
    int width = root->end < 0x10000 ? 4 : 8;
    int depth = 0;
    // Counts the ancestors below root, at most five, for two spaces of indent each; a direct child
    // of root gets none.
    for (resource *p = r; depth < 5 && p->parent && p->parent != root; p = p->parent)
        depth++;
    seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, (unsigned long long)r->start,
               width, (unsigned long long)r->end, r->name ? r->name : "<BAD>");
    return 0;
}

const seq_iter_ops resource_seq_ops = {
    .start = resource_seq_start,
    .stop = resource_seq_stop,
    .next = resource_seq_next,
    .show = resource_seq_show,
};

// The files read the tree of their entry's data.
static int resource_proc_open(file *f, resource *root) {
    int res = seq_open(f, &resource_seq_ops);
    // seq_open puts the seq_file in f->private_data, so the root can be stored only after it
    // succeeds.
    if (!res)
        ((seq_file *)f->private_data)->private_data = root;
    return res;
}

static int ioports_open(inode *ino, file *f) { return resource_proc_open(f, &ioport_resource); }
static int iomem_open(inode *ino, file *f) { return resource_proc_open(f, &iomem_resource); }

static const file_operations proc_ioports_operations = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = ioports_open,
    .release = seq_release,
};

static const file_operations proc_iomem_operations = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = iomem_open,
    .release = seq_release,
};

static int ioresources_init(void) {
    proc_create_data("ioports", 0, nullptr, &proc_ioports_operations, &ioport_resource);
    proc_create_data("iomem", 0, nullptr, &proc_iomem_operations, &iomem_resource);
    return 0;
}
device_initcall(ioresources_init);
