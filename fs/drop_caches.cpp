// The "drop_caches" control: writing 1 drops the clean page cache, 2 the
// slab caches' free objects, 3 both.
#include <xumel/fs.h>
#include <xumel/gfp.h>
#include <xumel/pagemap.h>
#include <xumel/shrinker.h>
#include <xumel/spinlock.h>
#include <xumel/sysctl.h>
#include <xumel/writeback.h>

#include "fs_internal.h"

int sysctl_drop_caches;

// One inode reference held at a time: the previous one is dropped only
// after the table lock is let go.
static void drop_pagecache_sb(super_block *sb) {
    anon_down_read(&sb->s_umount);
    if (sb->s_root) {
        inode *toput = nullptr;
        spin_lock(&inode_table_lock);
        inode *ino;
        list_for_each_entry(ino, &sb->s_inodes, i_sb_list) {
            if (ino->i_state & (I_FREEING | I_CLEAR | I_NEW))
                continue;
            if (!ino->i_mapping->nrpages)
                continue;
            __iget(ino);
            spin_unlock(&inode_table_lock);
            invalidate_mapping_pages(ino->i_mapping, 0, ~0UL);
            if (toput)
                iput(toput);
            toput = ino;
            spin_lock(&inode_table_lock);
        }
        spin_unlock(&inode_table_lock);
        if (toput)
            iput(toput);
    }
    anon_up_read(&sb->s_umount);
}

static void drop_slab(void) {
    unsigned long nr_objects;
    do {
        nr_objects = shrink_slab(1000, GFP_KERNEL, 1000);
    } while (nr_objects > 10);
}

extern "C" int drop_caches_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                   loff_t *ppos) {
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    if (sysctl_drop_caches & 1)
        sb_for_each(drop_pagecache_sb);
    if (sysctl_drop_caches & 2)
        drop_slab();
    return 0;
}
