// Building a JFFS2 mount's picture: the block table, the scan, link counts
// and parents from the directory entries found, dropping inodes no entry
// names, turning the block lists, and the reserve thresholds.
#include <xumel/errno.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>

#include "jffs2_internal.h"

// Larger block tables are allocated page by page.
#define JFFS2_TABLE_KMALLOC_MAX (128 * 1024)

extern "C" void jffs2_block_lists_init(jffs2_mount_info *c) {
    list_head *lists[] = {&c->clean_blocks, &c->very_dirty_blocks, &c->dirty_blocks,
                          &c->erasable_blocks, &c->erasable_after_flush, &c->erasing_blocks,
                          &c->checking_blocks, &c->erase_queue, &c->erased_blocks,
                          &c->free_list, &c->bad_list, &c->bad_holding_blocks};
    for (list_head *l : lists)
        INIT_LIST_HEAD(l);
}

extern "C" void jffs2_free_block_table(jffs2_mount_info *c) {
    if (c->nr_blocks * sizeof(jffs2_eblock) > JFFS2_TABLE_KMALLOC_MAX)
        vfree(c->eblocks);
    else
        kfree(c->eblocks);
    c->eblocks = nullptr;
}

template <typename F> static void for_each_icache(jffs2_mount_info *c, F fn) {
    for (int i = 0; i < JFFS2_ICACHE_BUCKETS; i++) {
        jffs2_inode_cache *ic = c->icache_table[i];
        while (ic != &jffs2_icache_end) {
            jffs2_inode_cache *next = ic->hash_next;
            fn(ic);
            ic = next;
        }
    }
}

// Calls fn for every cache the scan filed entries under, from the scan's
// table of them, or, when it could not keep one, for every cache with
// entries.
template <typename F> static void for_each_dir(jffs2_mount_info *c, F fn) {
    if (!c->scan_dirs_lost) {
        for (u32 i = 0; i < c->scan_ndirs; i++)
            fn(c->scan_dirs[i]);
        return;
    }
    for_each_icache(c, [&fn](jffs2_inode_cache *ic) {
        if (ic->scan_dirents)
            fn(ic);
    });
}

static void scan_dirs_free(jffs2_mount_info *c) {
    kfree(c->scan_dirs);
    c->scan_dirs = nullptr;
    c->scan_ndirs = c->scan_dirs_size = 0;
    c->scan_dirs_lost = false;
}

static void dirent_list_free(jffs2_dirent_rec *fd) {
    while (fd) {
        jffs2_dirent_rec *next = fd->next_entry;
        jffs2_dirent_rec_release(fd);
        fd = next;
    }
}

// A table of every inode cache by number, for the link pass: made when the
// numbers are dense enough that it costs no more than a few pointers a
// cache, else null and the chains are walked.
struct icache_index {
    jffs2_inode_cache **at;
    u32 size;
};

static icache_index icache_index_make(jffs2_mount_info *c) {
    u32 n = c->scan_icaches;
    icache_index x = {nullptr, c->max_ino + 1};
    if (!n || c->max_ino > 4 * n + 64)
        return x;
    size_t bytes = x.size * sizeof(*x.at);
    x.at = (jffs2_inode_cache **)(bytes > JFFS2_TABLE_KMALLOC_MAX ? vmalloc(bytes)
                                                                 : kmalloc(bytes, GFP_KERNEL));
    if (!x.at)
        return x;
    memset(x.at, 0, bytes);
    for_each_icache(c, [&x](jffs2_inode_cache *ic) {
        if (ic->inum < x.size)
            x.at[ic->inum] = ic;
    });
    return x;
}

static void icache_index_free(icache_index *x) {
    if (x->size * sizeof(*x->at) > JFFS2_TABLE_KMALLOC_MAX)
        vfree(x->at);
    else
        kfree(x->at);
}

static inline jffs2_inode_cache *icache_index_find(jffs2_mount_info *c, const icache_index *x,
                                                   u32 ino) {
    if (x->at)
        return ino < x->size ? x->at[ino] : nullptr;
    return jffs2_icache_find(c, ino);
}

// Counts the children it links that had no link before.
static u32 jffs2_build_inode_pass1(jffs2_mount_info *c, const icache_index *x,
                                   jffs2_inode_cache *ic) {
    u32 linked = 0;
    for (jffs2_dirent_rec *fd = ic->scan_dirents; fd; fd = fd->next_entry) {
        if (!fd->target_ino)
            continue;
        jffs2_inode_cache *child = icache_index_find(c, x, fd->target_ino);
        if (!child) {
            jffs2_mark_node_obsolete(c, fd->ref);
            continue;
        }
        if (fd->dtype == DT_DIR) {
            if (child->links_or_parent) {
                JFFS2_ERROR("child dir \"%s\" (ino #%u) of dir ino #%u appears to be a hard link\n",
                            fd->entry_name, fd->target_ino, ic->inum);
                continue;
            }
            child->links_or_parent = ic->inum;
            linked += ic->inum != 0; // an entry of a directory numbered 0 links nothing
        } else {
            linked += !child->links_or_parent++;
        }
    }
    return linked;
}

// Obsoletes an inode's nodes and lowers its children's links; children left
// unlinked go on the dead list with their entry.
static void jffs2_build_drop_orphan(jffs2_mount_info *c, jffs2_inode_cache *ic,
                              jffs2_dirent_rec **dead) {
    for (jffs2_node_ref *r = ic->node_chain; r != cache_as_ref(ic); r = r->ino_next)
        jffs2_mark_node_obsolete(c, r);
    while (ic->scan_dirents) {
        jffs2_dirent_rec *fd = ic->scan_dirents;
        ic->scan_dirents = fd->next_entry;
        jffs2_inode_cache *child = fd->target_ino ? jffs2_icache_find(c, fd->target_ino) : nullptr;
        if (!child) {
            jffs2_dirent_rec_release(fd);
            continue;
        }
        if (fd->dtype == DT_DIR)
            child->links_or_parent = 0;
        else if (child->links_or_parent)
            child->links_or_parent--;
        if (!child->links_or_parent) {
            fd->next_entry = *dead;
            *dead = fd;
        } else {
            jffs2_dirent_rec_release(fd);
        }
    }
}

// Turns the list so that the element at position r + 1 (wrapping) comes
// first, keeping the cyclic order.
static void jffs2_shuffle_list(list_head *head, u32 n) {
    if (!n)
        return;
    for (u32 r = jffs2_scan_random % n + 1; r && r < n; r--)
        list_move_tail(head->next, head);
}

static u32 list_count(const list_head *head) {
    u32 n = 0;
    for (const list_head *p = head->next; p != head; p = p->next)
        n++;
    return n;
}

extern "C" void jffs2_compute_thresholds(jffs2_mount_info *c) {
    // 8-bit fields: exact on the board's partitions, truncated on large media.
    c->reserve_delete = 2;
    u32 w = 2 + (c->fs_size / 50 + c->nr_blocks * 100 + c->eblock_size - 1) / c->eblock_size;
    c->reserve_write = (u8)w;
    c->reserve_gc_wake = (u8)(c->reserve_write + 1);
    c->reserve_gc_merge = 3;
    c->reserve_gc_bad = 0;
    u32 v = (u32)c->reserve_write + 1;
    if (jffs2_bit_writable(c))
        v *= 10;
    c->very_dirty_wake = (u8)v;
    c->min_useful_dirty = c->eblock_size + c->fs_size / 100;
}

extern "C" int jffs2_mount_build(jffs2_mount_info *c) {
    c->free_size = c->fs_size;
    c->nr_blocks = c->fs_size / c->eblock_size;
    size_t table = c->nr_blocks * sizeof(jffs2_eblock);
    c->eblocks = (jffs2_eblock *)(table > JFFS2_TABLE_KMALLOC_MAX ? vmalloc(table)
                                                                   : kmalloc(table, GFP_KERNEL));
    if (!c->eblocks)
        return -ENOMEM;
    memset(c->eblocks, 0, table);
    for (u32 i = 0; i < c->nr_blocks; i++) {
        INIT_LIST_HEAD(&c->eblocks[i].link);
        c->eblocks[i].base = i * c->eblock_size;
        c->eblocks[i].free_size = c->eblock_size;
    }
    jffs2_block_lists_init(c);
    c->max_ino = 1;
    c->scan_icaches = 0;
    c->scan_dirs = nullptr;
    c->scan_ndirs = c->scan_dirs_size = 0;
    c->scan_dirs_lost = false;

    c->mount_flags = (c->mount_flags | JFFS2_MF_SCANNING) & ~JFFS2_MF_CLEARS;
    int ret = jffs2_scan_medium(c);
    c->mount_flags &= ~JFFS2_MF_SCANNING;
    if (ret) {
        for_each_icache(c, [](jffs2_inode_cache *ic) {
            dirent_list_free(ic->scan_dirents);
            ic->scan_dirents = nullptr;
        });
        scan_dirs_free(c);
        jffs2_release_all_icaches(c);
        jffs2_release_all_node_refs(c);
        jffs2_free_block_table(c);
        // An incompatible medium, or a read-only one mounted writable, says so.
        return ret == -EINVAL || ret == -EROFS || ret == -ENOMEM ? ret : -EIO;
    }

    c->mount_flags |= JFFS2_MF_BUILDING;
    icache_index x = icache_index_make(c);
    // Every cache linked, the root from the start, leaves no orphan for
    // the orphan pass to find.
    jffs2_inode_cache *root = icache_index_find(c, &x, 1);
    u32 linked = root && root->links_or_parent ? 1 : 0;
    for_each_dir(c, [c, &x, &linked](jffs2_inode_cache *ic) {
        linked += jffs2_build_inode_pass1(c, &x, ic);
        cond_resched();
    });
    icache_index_free(&x);
    jffs2_dirent_rec *dead = nullptr;
    if (linked != c->scan_icaches)
        for_each_icache(c, [c, &dead](jffs2_inode_cache *ic) {
            if (!ic->links_or_parent)
                jffs2_build_drop_orphan(c, ic, &dead);
            cond_resched();
        });
    while (dead) {
        jffs2_dirent_rec *fd = dead;
        dead = fd->next_entry;
        jffs2_inode_cache *ic = jffs2_icache_find(c, fd->target_ino);
        if (ic)
            jffs2_build_drop_orphan(c, ic, &dead);
        jffs2_dirent_rec_release(fd);
    }
    // What the orphans' passes left of the entries.
    for_each_dir(c, [](jffs2_inode_cache *ic) {
        dirent_list_free(ic->scan_dirents);
        ic->scan_dirents = nullptr;
        cond_resched();
    });
    scan_dirs_free(c);
    c->mount_flags &= ~JFFS2_MF_BUILDING;
    jffs2_clears_update(c, c->vfs_sb->s_flags & MS_RDONLY);

    jffs2_shuffle_list(&c->clean_blocks, list_count(&c->clean_blocks));
    jffs2_shuffle_list(&c->very_dirty_blocks, list_count(&c->very_dirty_blocks));
    jffs2_shuffle_list(&c->dirty_blocks, list_count(&c->dirty_blocks));
    jffs2_shuffle_list(&c->erasable_blocks, list_count(&c->erasable_blocks));
    jffs2_shuffle_list(&c->erase_queue, c->nr_erasing_blocks);
    jffs2_shuffle_list(&c->free_list, c->nr_free_blocks);
    jffs2_compute_thresholds(c);
    return 0;
}
