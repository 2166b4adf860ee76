// Supplementary group sets: inline or page blocks of ids kept sorted for
// binary search, and the getgroups and setgroups calls.
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include "kernel_internal.h"

// Builds, sorts, searches and copies sets of supplementary group ids, each held in a
// reference-counted structure. A new set from user space is allocated, filled in the caller's
// order, and sorted only when it is put into a credential copy, which is then committed. The
// membership tests depend on that sort because they use binary search. Small sets live inside the
// structure itself, larger ones in separate pages, and freeing tells the two apart by the first
// block pointer.
extern "C" group_info *groups_alloc(int gidsetsize) {
    int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
    if (!nblocks)
        nblocks = 1; // at least one block is always recorded
    group_info *gi =
        (group_info *)kmalloc(sizeof(*gi) + nblocks * sizeof(gid_t *), GFP_KERNEL | __GFP_HARDWALL);
    if (!gi)
        return nullptr;
    gi->ngroups = gidsetsize;
    gi->nblocks = nblocks;
    // This first reference belongs to the caller, who gives it up with put_group_info.
    atomic_set(&gi->usage, 1);
    if (gidsetsize <= NGROUPS_SMALL) {
        gi->blocks[0] = gi->small_block;
        return gi;
    }
    for (int i = 0; i < nblocks; i++) {
        gid_t *b = (gid_t *)__get_free_page(GFP_KERNEL | __GFP_HARDWALL);
        if (!b) {
            // Block i was not obtained, so freeing starts one below it: a failure at i = 2
            // releases blocks 1 and 0.
            while (--i >= 0)
                free_page((unsigned long)gi->blocks[i]);
            kfree(gi);
            return nullptr;
        }
        gi->blocks[i] = b;
    }
    return gi;
}
EXPORT_KSYM(groups_alloc);

extern "C" void groups_free(group_info *gi) {
    // A small set's blocks[0] points into the structure, so it must not go to free_page; the kfree
    // below releases it.
    if (gi->blocks[0] != gi->small_block)
        for (int i = 0; i < gi->nblocks; i++)
            free_page((unsigned long)gi->blocks[i]);
    kfree(gi);
}
EXPORT_KSYM(groups_free);

static int groups_to_user(gid_t *grouplist, const group_info *gi) {
    unsigned int count = gi->ngroups;
    for (int i = 0; i < gi->nblocks && count; i++) {
        unsigned int n = min(count, (unsigned)NGROUPS_PER_BLOCK);
        if (copy_to_user(grouplist, gi->blocks[i], n * sizeof(gid_t)))
            return -EFAULT;
        // Stepping a whole block is right even after a partial one, since count is then 0 and the
        // loop ends.
        grouplist += NGROUPS_PER_BLOCK;
        count -= n;
    }
    return 0;
}

static int groups_from_user(group_info *gi, const gid_t *grouplist) {
    unsigned int count = gi->ngroups;
    for (int i = 0; i < gi->nblocks && count; i++) {
        unsigned int n = min(count, (unsigned)NGROUPS_PER_BLOCK);
        if (copy_from_user(gi->blocks[i], grouplist, n * sizeof(gid_t)))
            return -EFAULT;
        grouplist += NGROUPS_PER_BLOCK;
        count -= n;
    }
    return 0;
}

// Shell sort with the gaps 1, 4, 13, 40, ...
static void groups_sort(group_info *gi) {
    int n = gi->ngroups, stride = 1;
    // For n = 10 the stride grows 1, 4, 13 and the division brings it back to 4, so the passes use
    // 4 and then 1. With n of 0 or 1 it becomes 0 and no pass runs.
    while (stride < n)
        stride = 3 * stride + 1;
    stride /= 3;
    for (; stride; stride /= 3) {
        for (int base = 0; base < n - stride; base++) {
            int left = base, right = base + stride;
            gid_t tmp = GROUP_AT(gi, right);
            // Larger ids move up by one stride until tmp fits. Duplicates are kept.
            while (left >= 0 && GROUP_AT(gi, left) > tmp) {
                GROUP_AT(gi, right) = GROUP_AT(gi, left);
                right = left;
                left -= stride;
            }
            GROUP_AT(gi, right) = tmp;
        }
    }
}

extern "C" bool groups_search(const group_info *gi, gid_t grp) {
    if (!gi)
        return false;
    // The candidates are always in [left, right), so an empty set returns false without reading an
    // id.
    unsigned int left = 0, right = gi->ngroups;
    while (left < right) {
        unsigned int mid = left + (right - left) / 2;
        gid_t g = GROUP_AT(gi, mid);
        if (grp > g)
            left = mid + 1;
        else if (grp < g)
            right = mid;
        else
            return true;
    }
    return false;
}

extern "C" int set_groups(cred *n, group_info *gi) {
    put_group_info(n->group_info);
    groups_sort(gi);
    // The credentials take their own reference; the caller still holds and must drop its own.
    n->group_info = get_group_info(gi);
    return 0;
}
EXPORT_KSYM(set_groups);

extern "C" int set_current_groups(group_info *gi) {
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    int ret = set_groups(n, gi);
    if (ret < 0) {
        abort_creds(n);
        return ret;
    }
    return commit_creds(n);
}
EXPORT_KSYM(set_current_groups);

extern "C" long sys_getgroups(int gidsetsize, gid_t *grouplist) {
    const cred *c = current_cred();
    if (gidsetsize < 0)
        return -EINVAL;
    int n = c->group_info->ngroups;
    // A size of 0 only asks for the count and leaves grouplist untouched. With 5 groups, a size of
    // 3 gives -EINVAL and a size of 8 copies 5.
    if (gidsetsize) {
        if (n > gidsetsize)
            return -EINVAL;
        if (groups_to_user(grouplist, c->group_info))
            return -EFAULT;
    }
    return n;
}

extern "C" long sys_setgroups(int gidsetsize, gid_t *grouplist) {
    if (!capable(PRIV_SET_GID))
        return -EPERM;
    // As unsigned, a negative size such as -1 becomes 4294967295 and fails this same test.
    if ((unsigned)gidsetsize > NGROUPS_MAX)
        return -EINVAL;
    group_info *gi = groups_alloc(gidsetsize);
    if (!gi)
        return -ENOMEM;
    int ret = groups_from_user(gi, grouplist);
    if (!ret)
        ret = set_current_groups(gi);
    // Drops the allocation's reference on success and failure alike; after success the set lives
    // on through the credentials' reference.
    put_group_info(gi);
    return ret;
}

extern "C" bool in_group_p(gid_t grp) {
    const cred *c = current_cred();
    // The fsgid is compared separately because the supplementary set need not contain it.
    return grp == c->fsgid || groups_search(c->group_info, grp);
}
EXPORT_KSYM(in_group_p);

extern "C" bool in_egroup_p(gid_t grp) {
    const cred *c = current_cred();
    return grp == c->egid || groups_search(c->group_info, grp);
}
EXPORT_KSYM(in_egroup_p);
