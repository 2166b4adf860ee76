// JFFS2's in-memory records: the node caches, node references on erase
// blocks, the inode cache, the fragment tree of a file and the sorted list
// of a directory's entries.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "jffs2_internal.h"

// Slab caches back the small records here, and the rest of the code keeps three structures built
// from them consistent. Each erase block owns a chain of reference blocks: slots are reserved
// first, then filled in flash order, so a node's length can be worked out from its neighbour.
// Inode caches sit in hash buckets that end in a shared sentinel. A file's fragment tree maps byte
// ranges to data nodes and covers the file from 0 without gaps, with explicit holes. When a node
// loses its last fragment it is marked obsolete on flash, which ties the tree back to the
// references.
static kmem_cache *tmp_dnode_slab, *refblock_slab, *node_frag_slab;
kmem_cache *jffs2_inode_cache_slab, *jffs2_full_dnode_slab, *jffs2_raw_dirent_slab,
    *jffs2_raw_inode_slab;

// Also serves as the failure path of jffs2_node_caches_create, so it copes with caches that were
// not created. Clearing each pointer lets a second call skip them.
extern "C" void jffs2_node_caches_destroy(void) {
    kmem_cache **all[] = {&jffs2_full_dnode_slab, &jffs2_raw_dirent_slab, &jffs2_raw_inode_slab,
                          &tmp_dnode_slab,        &refblock_slab,         &node_frag_slab,
                          &jffs2_inode_cache_slab};
    for (kmem_cache **s : all) {
        if (*s)
            kmem_cache_destroy(*s);
        *s = nullptr;
    }
}

extern "C" int jffs2_node_caches_create(void) {
    jffs2_full_dnode_slab =
        kmem_cache_create("jffs2_full_dnode", sizeof(jffs2_full_dnode), 0, 0, nullptr);
    jffs2_raw_dirent_slab = kmem_cache_create("jffs2_raw_dirent", sizeof(jffs2_raw_dirent), 0,
                                              CACHE_HWCACHE_ALIGN, nullptr);
    jffs2_raw_inode_slab = kmem_cache_create("jffs2_raw_inode", sizeof(jffs2_raw_inode), 0,
                                             CACHE_HWCACHE_ALIGN, nullptr);
    tmp_dnode_slab = kmem_cache_create("jffs2_tmp_dnode", sizeof(jffs2_tmp_dnode), 0, 0, nullptr);
    refblock_slab = kmem_cache_create("jffs2_refblock", sizeof(jffs2_refblock), 0, 0, nullptr);
    node_frag_slab = kmem_cache_create("jffs2_node_frag", sizeof(jffs2_node_frag), 0, 0, nullptr);
    jffs2_inode_cache_slab = kmem_cache_create("jffs2_inode_cache", sizeof(jffs2_inode_cache),
                                               0, 0, nullptr);
    // Results are checked together once all creations were tried, since the destroy routine skips
    // the null ones.
    if (jffs2_full_dnode_slab && jffs2_raw_dirent_slab && jffs2_raw_inode_slab && tmp_dnode_slab &&
        refblock_slab && node_frag_slab && jffs2_inode_cache_slab)
        return 0;
    jffs2_node_caches_destroy();
    return -ENOMEM;
}

// Allocation returns null on failure and does not fill in the fields, so callers set every field
// they later read.
#define SLAB_PAIR(type, slab, alloc, release)                                                  \
    extern "C" type *alloc(void) { return (type *)kmem_cache_alloc(slab, GFP_KERNEL); }        \
    extern "C" void release(type *x) { kmem_cache_free(slab, x); }
SLAB_PAIR(jffs2_node_frag, node_frag_slab, jffs2_frag_alloc, jffs2_frag_release)
SLAB_PAIR(jffs2_tmp_dnode, tmp_dnode_slab, jffs2_tmp_dnode_alloc, jffs2_tmp_dnode_release)
#undef SLAB_PAIR

extern "C" void jffs2_refblock_release(jffs2_refblock *x) { kmem_cache_free(refblock_slab, x); }
extern "C" void jffs2_icache_release(jffs2_inode_cache *x) {
    kmem_cache_free(jffs2_inode_cache_slab, x);
}


// Node references.

extern "C" u32 jffs2_ref_length(jffs2_mount_info *c, jffs2_eblock *jeb, jffs2_node_ref *ref) {
    jffs2_node_ref *next = ref_next(ref);
    if (next)
        return ref_offset(next) - ref_offset(ref);
    if (!jeb)
        jeb = jffs2_block_of(c, ref_offset(ref));
    // Without a successor the ref must be the block's last node, otherwise the write position
    // would give a wrong length.
    if (unlikely(ref != jeb->last_node)) {
        printk("<2>ref %p @0x%08x is not jeb->last_node (%p @0x%08x)\n", ref, ref_offset(ref),
               jeb->last_node, jeb->last_node ? ref_offset(jeb->last_node) : 0);
        BUG();
    }
    return eb_write_pos(c, jeb) - ref_offset(ref);
}

static jffs2_refblock *refblock_new(void) {
    jffs2_refblock *rb = (jffs2_refblock *)kmem_cache_alloc(refblock_slab, GFP_KERNEL);
    if (!rb)
        return nullptr;
    // A slot's link is set as it is taken; only its mark tells it unused.
    for (int i = 0; i < JFFS2_REFS_PER_BLOCK; i++)
        rb->slot[i].flash_pos = REF_END_MARK;
    // The extra slot past the usable ones is never handed out. Its mark tells walkers to follow
    // ino_next to the next block, and null there means the chain ends.
    rb->slot[JFFS2_REFS_PER_BLOCK].ino_next = nullptr;
    rb->slot[JFFS2_REFS_PER_BLOCK].flash_pos = REF_CHAIN_MARK;
    return rb;
}

// Makes sure count free slots follow the last used one, so that the linking calls afterwards need
// no allocation. With one free slot left and a count of 3, the walk counts that slot, meets the
// chain slot, hangs a new block there and takes the other slots from it.
extern "C" int jffs2_reserve_node_refs(jffs2_mount_info *c, jffs2_eblock *jeb, int count) {
    jffs2_node_ref **where = &jeb->last_node;
    jffs2_node_ref *r = jeb->last_node;
    // last_node is either a used slot, which must be stepped over, or the first slot of a block
    // that was reserved but not yet used.
    if (r && r->flash_pos != REF_END_MARK)
        r++;
    int left = count;
    while (left) {
        if (!r) {
            jffs2_refblock *rb = refblock_new();
            *where = rb ? rb->slot : nullptr;
            // Blocks chained earlier in this call stay attached to the erase block, and ref_count
            // keeps its old value.
            if (!rb)
                return -ENOMEM;
            r = rb->slot;
        }
        // A chain slot does not use up any of the count. If its link is null, where now points at
        // that link, and the next pass stores the new block there.
        if (r->flash_pos == REF_CHAIN_MARK) {
            where = &r->ino_next;
            r = r->ino_next;
            continue;
        }
        left--;
        r++;
    }
    // The count is set, not added, because the walk began at the last used slot and so counted
    // slots left over from earlier reservations.
    jeb->ref_count = count;
    return 0;
}

// Takes one reserved slot, so jffs2_reserve_node_refs must have succeeded beforehand. The low two
// bits of pos carry the node's state. Nodes must arrive in flash order with no gap, since lengths
// are derived from neighbouring offsets.
extern "C" jffs2_node_ref *jffs2_link_node_ref(jffs2_mount_info *c, jffs2_eblock *jeb, u32 pos,
                                               u32 len, jffs2_inode_cache *ic) {
    BUG_ON(!jeb->ref_count);
    jeb->ref_count--;
    jffs2_node_ref *r = jeb->last_node;
    // Finds the first unused slot, crossing into the next block at a chain slot. The reservation
    // guarantees that such a slot exists.
    while (r->flash_pos != REF_END_MARK) {
        r++;
        if (r->flash_pos == REF_CHAIN_MARK)
            r = r->ino_next;
    }
    // Strips the state bits before comparing positions: a pos of 0x1001 refers to offset 0x1000.
    u32 ofs = pos & ~3u;
    if (!jeb->first_ref) {
        BUG_ON(ofs != jeb->base);
        jeb->first_ref = r;
    } else if (ofs != eb_write_pos(c, jeb)) {
        jffs2_node_ref *prev = jeb->last_node;
        u32 plen = jffs2_ref_length(c, jeb, prev);
        JFFS2_ERROR("Adding new ref %p at (0x%08x-0x%08x) not immediately after previous "
                    "(0x%08x-0x%08x)\n",
                    r, ofs, ofs + len, ref_offset(prev), ref_offset(prev) + plen);
        BUG();
    }
    return jffs2_place_node_ref(c, jeb, r, pos, len, ic);
}

extern "C" void jffs2_link_wasted(jffs2_mount_info *c, jffs2_eblock *jeb, u32 pos, u32 len) {
    jffs2_link_node_ref(c, jeb, pos | REF_STALE, len, nullptr);
    // A stale ref is counted as dirty when linked, so len is moved from dirty to wasted, in the
    // block and in the filesystem totals alike.
    jeb->dirty_size -= len;
    c->dirty_size -= len;
    jeb->waste_size += len;
    c->waste_size += len;
}

extern "C" void jffs2_ref_unchain_from(jffs2_inode_cache *ic, jffs2_node_ref *ref) {
    jffs2_ref_unchain_from_in_line(ic, ref);
}

// Finds the owner by following the inode chain, which ends in the inode cache itself, then unlinks
// ref. Returns null for a ref that is on no chain.
extern "C" jffs2_inode_cache *jffs2_ref_unchain(jffs2_node_ref *ref) {
    if (!ref->ino_next)
        return nullptr;
    jffs2_node_ref *r = ref;
    while (!chain_is_cache(r))
        r = r->ino_next;
    jffs2_inode_cache *ic = (jffs2_inode_cache *)r;
    jffs2_ref_unchain_from(ic, ref);
    return ic;
}

// Accounts for size bytes at the write position that hold nothing useful. A non-zero gap may
// consume a reserved slot, so one must be available.
extern "C" int jffs2_account_dirty_gap(jffs2_mount_info *c, jffs2_eblock *jeb, u32 size) {
    if (!size)
        return 0;
    if (unlikely(size > jeb->free_size)) {
        printk("<2>Dirty space 0x%x larger then free_size 0x%x (wasted 0x%x)\n", size,
               jeb->free_size, jeb->waste_size);
        BUG();
    }
    // A stale last node simply grows: its length is derived from the write position, so charging
    // the space is enough and no slot is used. The end-mark test rules out a reserved slot that
    // holds no node yet.
    if (jeb->last_node && jeb->last_node->flash_pos != REF_END_MARK && jeb->first_ref &&
        ref_stale(jeb->last_node)) {
        jffs2_charge(c, jeb, REF_STALE, size);
        return 0;
    }
    jffs2_link_node_ref(c, jeb, eb_write_pos(c, jeb) | REF_STALE, size, nullptr);
    return 0;
}

// r must be the first slot of its block for the cast to hold. That is true of a block's first ref
// and of every chain link, both of which are set to the start of a new block. The link is read
// before the block is freed.
static void refchain_free(jffs2_node_ref *r) {
    while (r) {
        jffs2_refblock *rb = (jffs2_refblock *)r;
        jffs2_node_ref *next = rb->slot[JFFS2_REFS_PER_BLOCK].ino_next;
        jffs2_refblock_release(rb);
        r = next;
    }
}

extern "C" void jffs2_release_all_node_refs(jffs2_mount_info *c) {
    for (u32 i = 0; i < c->nr_blocks; i++) {
        jffs2_eblock *jeb = &c->eblocks[i];
        // Reserved slots may hang off last_node before any node is linked.
        refchain_free(jeb->first_ref ? jeb->first_ref : jeb->last_node);
        jeb->first_ref = jeb->last_node = nullptr;
    }
}

// The inode cache.

jffs2_inode_cache jffs2_icache_end = { .inum = 0xffffffff };

jffs2_inode_cache **jffs2_icache_table_alloc(void) {
    jffs2_inode_cache **t =
        (jffs2_inode_cache **)kmalloc(JFFS2_ICACHE_BUCKETS * sizeof(*t), GFP_KERNEL);
    if (t)
        for (int i = 0; i < JFFS2_ICACHE_BUCKETS; i++)
            t[i] = &jffs2_icache_end;
    return t;
}

extern "C" jffs2_inode_cache *jffs2_icache_find(jffs2_mount_info *c, u32 ino) {
    jffs2_inode_cache **link;
    jffs2_inode_cache *ic = jffs2_icache_seek(c, ino, &link);
    // The seek can stop at an entry with another number, hence the comparison. The sentinel test
    // keeps a lookup of 0xffffffff from returning the sentinel.
    return ic != &jffs2_icache_end && ic->inum == ino ? ic : nullptr;
}

extern "C" void jffs2_icache_insert(jffs2_mount_info *c, jffs2_inode_cache *ic) {
    jffs2_icache_insert_in_line(c, ic);
}

extern "C" void jffs2_icache_remove(jffs2_mount_info *c, jffs2_inode_cache *old) {
    jffs2_icache_remove_in_line(c, old);
}

extern "C" void jffs2_icache_set_state(jffs2_mount_info *c, jffs2_inode_cache *ic, u16 state) {
    jffs2_icache_set_state_in_line(c, ic, state);
}

extern "C" void jffs2_release_all_icaches(jffs2_mount_info *c) {
    for (int i = 0; i < JFFS2_ICACHE_BUCKETS; i++) {
        jffs2_inode_cache *ic = c->icache_table[i];
        while (ic != &jffs2_icache_end) {
            jffs2_inode_cache *next = ic->hash_next;
            jffs2_icache_release(ic);
            ic = next;
        }
        c->icache_table[i] = &jffs2_icache_end;
    }
}

// The fragment tree.

extern "C" jffs2_node_frag *jffs2_frag_find(rb_tree_root *root, u32 offset) {
    rb_tree_node *n = root->rb_node;
    jffs2_node_frag *prev = nullptr;
    while (n) {
        jffs2_node_frag *f = frag_of(n);
        if (offset < f->start) {
            n = n->rb_left;
        } else if (offset >= frag_end(f)) {
            prev = f; // every later right turn is at a higher start
            n = n->rb_right;
        } else {
            return f;
        }
    }
    return prev;
}

// A null fn makes a hole. The node's frag_count is left to the caller.
extern "C" jffs2_node_frag *new_fragment(jffs2_full_dnode *fn, u32 start, u32 length) {
    jffs2_node_frag *f = jffs2_frag_alloc();
    if (unlikely(!f)) {
        JFFS2_ERROR("cannot allocate a jffs2_node_frag object\n");
        return nullptr;
    }
    f->dnode = fn;
    f->start = start;
    f->length = length;
    RB_CLEAR_NODE(&f->tree_link);
    f->tree_link.rb_left = f->tree_link.rb_right = nullptr;
    return f;
}

// Links newfrag below base without rebalancing, so the caller must follow with rb_insert_color.
// The position is right only if newfrag belongs in base's subtree, as it does when it directly
// follows base in file order.
extern "C" void jffs2_fragtree_insert(jffs2_node_frag *newfrag, jffs2_node_frag *base) {
    rb_tree_node *parent = &base->tree_link;
    // Starting at the local pointer makes the first pass look at base itself. base is not null, so
    // link has moved on to a real child pointer by the time the loop ends.
    rb_tree_node **link = &parent;
    while (*link) {
        parent = *link;
        jffs2_node_frag *f = frag_of(parent);
        if (newfrag->start > f->start) {
            link = &parent->rb_right;
        } else if (newfrag->start < f->start) {
            link = &parent->rb_left;
        } else {
            JFFS2_ERROR("duplicate frag at %08x (%p,%p)\n", newfrag->start, newfrag, f);
            BUG();
        }
    }
    rb_link_node(&newfrag->tree_link, parent, link);
}

// Holes have no node, so null is accepted and ignored.
static void settle(jffs2_full_dnode *fn) {
    if (fn)
        ref_set_state(fn->ref, REF_SETTLED);
}

// The fragment must already be out of the tree, because it is freed here. A node that still has
// other fragments is now only partly in use and is marked settled.
extern "C" void jffs2_frag_drop(jffs2_mount_info *c, jffs2_node_frag *frag) {
    jffs2_full_dnode *fn = frag->dnode;
    if (fn) {
        if (!--fn->frag_count) {
            jffs2_mark_node_obsolete(c, fn->ref);
            jffs2_full_dnode_release(fn);
        } else {
            settle(fn);
        }
    }
    jffs2_frag_release(frag);
}

// Links n as the right child of t (or as the root) and rebalances.
static void link_right_of(rb_tree_root *root, jffs2_node_frag *t, jffs2_node_frag *n) {
    if (t)
        rb_link_node(&n->tree_link, &t->tree_link, &t->tree_link.rb_right);
    else
        rb_link_node(&n->tree_link, nullptr, &root->rb_node);
    rb_insert_color(&n->tree_link, root);
}

// Maps fn's range into the tree, overriding whatever was there. Allocations come before any change
// to links or lengths, so -ENOMEM leaves the mapping as it was. A zero-length node is not added.
extern "C" int jffs2_fragtree_add_dnode(jffs2_mount_info *c, jffs2_i *f, jffs2_full_dnode *fn) {
    if (!fn->length)
        return 0;
    rb_tree_root *root = &f->frag_root;
    jffs2_node_frag *n = new_fragment(fn, fn->start, fn->length);
    if (!n)
        return -ENOMEM;
    fn->frag_count = 1;
    jffs2_node_frag *t = jffs2_frag_find(root, n->start);
    u32 e = t ? frag_end(t) : 0;
    bool sweep = false;

    // The tree has no gaps, so a fragment ending at or before the new start is the last one, and
    // its right child is free. No fragment at all means an empty tree.
    if (e <= n->start) {
        // Checked before a hole is added, since the hole would then be the neighbour. With e =
        // 4100 and a start of 5000, both 4099 / 4096 and 5000 / 4096 give 1, so both nodes are
        // settled.
        if (e && (e - 1) / 4096 == n->start / 4096) {
            settle(t->dnode);
            settle(fn);
        }
        // Fills the gap to keep coverage continuous: an end of 4096 and a new start of 8192
        // produce a hole of 4096 bytes.
        if (e < fn->start) {
            jffs2_node_frag *hole = new_fragment(nullptr, e, fn->start - e);
            if (!hole) {
                jffs2_frag_release(n);
                return -ENOMEM;
            }
            link_right_of(root, t, hole);
            t = hole;
        }
        link_right_of(root, t, n);
    } else if (n->start > t->start) {
        settle(fn);
        settle(t->dnode);
        // The new data lies inside t, which splits in three. Writing 1000-1500 into 0-4096 leaves
        // t with length 1000 and adds a tail at 1500 of length 2596. The old node then has one
        // more fragment, hence the extra count.
        if (e > frag_end(n)) {
            jffs2_node_frag *tail = new_fragment(t->dnode, frag_end(n), e - frag_end(n));
            if (!tail) {
                jffs2_frag_release(n);
                return -ENOMEM;
            }
            if (t->dnode)
                t->dnode->frag_count++;
            t->length = n->start - t->start;
            jffs2_fragtree_insert(n, t);
            rb_insert_color(&n->tree_link, root);
            jffs2_fragtree_insert(tail, n);
            rb_insert_color(&tail->tree_link, root);
        } else {
            t->length = n->start - t->start;
            jffs2_fragtree_insert(n, t);
            rb_insert_color(&n->tree_link, root);
            sweep = true;
        }
    } else {
        // Both start at the same offset, so n takes over t's place in the tree and no rebalancing
        // is needed.
        rb_replace_node(&t->tree_link, &n->tree_link, root);
        // Only the front of t is replaced: 0-512 written over 0-4096 leaves t at 512 with length
        // 3584, put back after n. Otherwise t is wholly covered and dropped.
        if (frag_end(n) < e) {
            t->start += n->length;
            t->length -= n->length;
            jffs2_fragtree_insert(t, n);
            rb_insert_color(&t->tree_link, root);
        } else {
            jffs2_frag_drop(c, t);
            sweep = true;
        }
    }

    if (sweep) {
        jffs2_node_frag *next;
        // Removes later fragments that the new one covers completely; at most one partly covered
        // fragment can remain after them.
        while ((next = frag_next(n)) && frag_end(next) <= frag_end(n)) {
            rb_erase(&next->tree_link, root);
            jffs2_frag_drop(c, next);
        }
        if (next && next->start < frag_end(n)) {
            // The length must change first, as it uses the old start. For n ending at 6144 and
            // next covering 4096-8192, the length becomes 2048 and the start 6144. Order in the
            // tree is unaffected.
            next->length -= frag_end(n) - next->start;
            next->start = frag_end(n);
            settle(next->dnode);
            settle(fn);
        }
    }

    // Nodes that share a page with a neighbour are rewritten, not copied.
    if (n->start & 4095) {
        settle(fn);
        jffs2_node_frag *prev = frag_prev(n);
        if (prev)
            settle(prev->dnode);
    }
    if (frag_end(n) & 4095) {
        jffs2_node_frag *next = frag_next(n);
        if (next) {
            settle(fn);
            settle(next->dnode);
        }
    }
    return 0;
}

// Cuts the tree to size bytes and returns the length it then covers, which is less than size if
// the file was already shorter.
extern "C" u32 jffs2_fragtree_shrink(jffs2_mount_info *c, rb_tree_root *root, u32 size) {
    jffs2_node_frag *frag = jffs2_frag_find(root, size);
    // Only a fragment that starts below size can be kept. Shrinking to 5000 cuts a fragment at
    // 4096-8192 to 904 bytes, whereas one that starts exactly at size is removed by the loop
    // below.
    if (frag && frag->start < size) {
        if (frag_end(frag) > size)
            frag->length = size - frag->start;
        frag = frag_next(frag);
    }
    while (frag && frag->start >= size) {
        jffs2_node_frag *next = frag_next(frag);
        rb_erase(&frag->tree_link, root);
        jffs2_frag_drop(c, frag);
        frag = next;
    }
    if (!size)
        return 0;
    frag = frag_last(root);
    if (!frag)
        return 0;
    if (frag_end(frag) < size)
        return frag_end(frag);
    // A last fragment that starts on a page boundary shares its page with no other, whatever its
    // length.
    if (frag->dnode && !(frag->start & 4095))
        ref_set_state(frag->dnode->ref, REF_PRISTINE);
    return size;
}

// Frees the tree bottom up without recursion or rebalancing. With a null c the nodes are released
// but not marked obsolete, so flash accounting stays untouched.
extern "C" void jffs2_fragtree_free(rb_tree_root *root, jffs2_mount_info *c) {
    rb_tree_node *n = root->rb_node;
    while (n) {
        if (n->rb_left) {
            n = n->rb_left;
            continue;
        }
        if (n->rb_right) {
            n = n->rb_right;
            continue;
        }
        jffs2_node_frag *frag = frag_of(n);
        jffs2_full_dnode *fn = frag->dnode;
        if (fn && !--fn->frag_count) {
            if (c)
                jffs2_mark_node_obsolete(c, fn->ref);
            jffs2_full_dnode_release(fn);
        }
        rb_tree_node *parent = rb_parent(n);
        // Clearing the parent's link turns it into a leaf in its turn and stops the walk from
        // descending into the freed fragment.
        if (parent) {
            if (parent->rb_left == n)
                parent->rb_left = nullptr;
            else
                parent->rb_right = nullptr;
        }
        jffs2_frag_release(frag);
        cond_resched();
        n = parent;
    }
    root->rb_node = nullptr;
}

extern "C" void jffs2_dirent_list_add(jffs2_mount_info *c, jffs2_dirent_rec *n,
                                      jffs2_dirent_rec **list) {
    jffs2_dirent_list_add_in_line(c, n, list);
}

void jffs2_dirent_add(jffs2_mount_info *c, jffs2_i *f, jffs2_dirent_rec *n) {
    jffs2_dirent_add_in_line(c, f, n);
}
