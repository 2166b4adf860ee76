// JFFS2's start-up: the per-inode cache, the compressors and the node caches.
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/slab.h>

#include "jffs2_internal.h"

static kmem_cache *jffs2_i_cache;

static void jffs2_i_ctor(void *obj) {
    jffs2_i *f = (jffs2_i *)obj;
    __mutex_init(&f->sem, "&f->sem", nullptr);
    inode_init_once(&f->vfs_inode);
}

static int __init jffs2_fs_init(void) {
    printk("<6>JFFS2 version 2.2, flash file system\n");
    jffs2_i_cache = kmem_cache_create("jffs2_i", sizeof(jffs2_i), 0,
                                      CACHE_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD, jffs2_i_ctor);
    if (!jffs2_i_cache) {
        printk("<3>JFFS2 error: Failed to initialise inode cache\n");
        return -ENOMEM;
    }
    int ret = jffs2_compressors_register();
    if (ret) {
        printk("<3>JFFS2 error: Failed to initialise compressors\n");
        kmem_cache_destroy(jffs2_i_cache);
        return ret;
    }
    ret = jffs2_node_caches_create();
    if (ret) {
        printk("<3>JFFS2 error: Failed to initialise slab caches\n");
        jffs2_compressors_unregister();
        kmem_cache_destroy(jffs2_i_cache);
        return ret;
    }
    return 0;
}
device_initcall_ranked(jffs2_fs_init, 162);
