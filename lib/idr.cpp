// ID allocators: the layered idr tree with its reserve of free layers, and
// ida, which keeps 992 ids per leaf in a bitmap chunk.
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/idr.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/export.h>

// Internal results of the slot search.
enum : int {
    IDR_NO_LAYER = -1,     // the reserve ran dry
    IDR_NEED_TO_GROW = -2, // the wanted id lies beyond the tree
    IDR_NOMORE_SPACE = -3,
};

// One past the largest id, kept as long long so that ida_get_new_above can compare 64-bit products
// with it before narrowing an id to int.
static constexpr long long MAX_ID_BIT = 1LL << MAX_ID_SHIFT;

// Shared by all trees, idr and ida alike. idr_init_cache has to fill it before the first
// idr_pre_get.
static kmem_cache *idr_layer_cache;

// -EAGAIN tells the caller to refill with idr_pre_get or ida_pre_get and try again. The other
// internal results become -ENOSPC, where a retry does not help.
static inline int idr_rc_to_errno(int rc) { return rc == IDR_NO_LAYER ? -EAGAIN : -ENOSPC; }

// Free layers are chained through ary[0], so that slot is cleared on the way out: sub_alloc takes
// a non-null slot for an existing child. Null when the reserve is empty.
static idr_layer *get_from_free_list(idr *idp) {
    irq_spin_guard g(&idp->lock);
    idr_layer *p = idp->id_free;
    if (p) {
        idp->id_free = p->ary[0];
        idp->id_free_cnt--;
        p->ary[0] = nullptr;
    }
    return p;
}

// The caller holds idp->lock. Apart from ary[0] the layer must already be blank, because
// get_from_free_list clears nothing else.
static void __move_to_free_list(idr *idp, idr_layer *p) {
    p->ary[0] = idp->id_free;
    idp->id_free = p;
    idp->id_free_cnt++;
}

static void move_to_free_list(idr *idp, idr_layer *p) {
    irq_spin_guard g(&idp->lock);
    __move_to_free_list(idp, p);
}

static void idr_layer_rcu_free(rcu_head *head) {
    kmem_cache_free(idr_layer_cache, container_of(head, idr_layer, rcu_head));
}

// Lookups walk the tree without the lock and may still stand in p, so its memory goes back only
// after a grace period.
static inline void free_layer(idr_layer *p) { call_rcu(&p->rcu_head, idr_layer_rcu_free); }

// Marks id used in its leaf and every layer above that became full.
static void idr_mark_full(idr_layer **pa, int id) {
    idr_layer *p = pa[0];
    int l = 0;

    __set_bit(id & IDR_MASK, &p->bitmap);
    // A set bit in an upper layer means that the whole subtree below is full, so the walk goes up
    // only while the layer just marked has no clear bit left.
    while (p->bitmap == IDR_FULL) {
        // The null that sub_alloc put at pa[layers] ends the walk above the top.
        if (!(p = pa[++l]))
            break;
        id >>= IDR_BITS;
        __set_bit(id & IDR_MASK, &p->bitmap);
    }
}

// Allocation from the tree never calls the allocator itself; it lives on the layers stocked here.
// Returns 1 with a full reserve, 0 without memory, in which case the layers already added stay for
// the next try.
extern "C" int idr_pre_get(idr *idp, gfp_t gfp_mask) {
    while (idp->id_free_cnt < IDR_FREE_MAX) {
        idr_layer *n = (idr_layer *)kmem_cache_alloc(idr_layer_cache, gfp_mask | __GFP_ZERO);
        if (!n)
            return 0;
        move_to_free_list(idp, n);
    }
    return 1;
}

// Descends from the top to a leaf with a free slot at or above *starting_id,
// creating missing layers on the way; the path lands in pa[0..layers-1],
// pa[layers] is null. The id, or an internal error.
static int sub_alloc(idr *idp, int *starting_id, idr_layer **pa) {
    int id = *starting_id;

restart:
    idr_layer *p = idp->top;
    int l = idp->layers;
    // Ends the path for idr_mark_full and leaves l at the index of the top layer.
    pa[l--] = nullptr;
    for (;;) {
        int n = (id >> (IDR_BITS * l)) & IDR_MASK;
        // A set bit in the bitmap means full, so the complement is searched for the first slot at
        // or after n with room. IDR_SIZE means there is none.
        unsigned long bm = ~p->bitmap;
        int m = (int)find_next_bit(&bm, IDR_SIZE, n);
        if (m == IDR_SIZE) {
            // Nothing free here: the next subtree of the layer above.
            l++;
            int oid = id;
            // Rounds id up to the start of the next subtree. With IDR_BITS of 5, id 37 in a leaf
            // full from slot 5 onwards gives (37 | 31) + 1 = 64.
            id = (id | ((1 << (IDR_BITS * l)) - 1)) + 1;
            if (id >= 1 << (idp->layers * IDR_BITS)) {
                if (idp->layers >= IDR_MAX_LAYERS)
                    return IDR_NOMORE_SPACE;
                *starting_id = id;
                // The caller grows the tree and goes on from this carried id, not from the one
                // first asked for.
                return IDR_NEED_TO_GROW;
            }
            p = pa[l];
            BUG_ON(!p);
            int sh = IDR_BITS * (l + 1);
            // When both ids agree above this layer, p covers the new id too and the search goes on
            // in it. With 5 bits and l = 1, 37 to 64 stays in the same layer, but 1000 to 1024
            // carries into the digit above, so the path in pa no longer fits and the descent
            // starts over.
            if (oid >> sh == id >> sh)
                continue;
            goto restart;
        }
        if (m != n) {
            int sh = IDR_BITS * l;
            // Puts m in place of digit n and zeroes the digits below, so that the lower layers are
            // searched from slot 0. With 5 bits at l = 1, id 70 has n = 2; if m is 4, id becomes 4
            // << 5 = 128.
            id = ((id >> sh) ^ n ^ m) << sh;
        }
        if (id < 0)
            return IDR_NOMORE_SPACE;
        if (l == 0)
            break;
        if (!p->ary[m]) {
            idr_layer *n2 = get_from_free_list(idp);
            // Layers linked earlier in this descent stay in the tree, empty, and the retry after a
            // refill walks through them.
            if (!n2)
                return IDR_NO_LAYER;
            n2->layer = l - 1;
            rcu_assign_pointer(p->ary[m], n2);
            p->count++;
        }
        pa[l--] = p;
        p = p->ary[m];
    }
    pa[l] = p;
    return id;
}

// Makes the tree tall enough for starting_id, then lets sub_alloc search it. The search may carry
// id past the tree's range, and then the tree grows again with the id that sub_alloc wrote back.
static int idr_get_empty_slot(idr *idp, int starting_id, idr_layer **pa) {
    int id = starting_id;

    if (id < 0 || id >= 1 << IDR_MAX_ID_BITS)
        return IDR_NOMORE_SPACE;
build_up:
    idr_layer *p = idp->top;
    int layers = idp->layers;
    if (unlikely(!p)) {
        if (!(p = get_from_free_list(idp)))
            return IDR_NO_LAYER;
        p->layer = 0;
        layers = 1;
    }
    while (layers < IDR_MAX_LAYERS && id >= 1 << (layers * IDR_BITS)) {
        layers++;
        if (!p->count) {
            // An empty tree only gets taller.
            p->layer++;
            continue;
        }
        idr_layer *n = get_from_free_list(idp);
        if (!n) {
            // Give back the layers put on top in this call.
            irq_spin_guard g(&idp->lock);
            // The new layers hang on each other through ary[0] down to the old top, which is still
            // the published one. They are wiped because the free list expects blank layers.
            for (n = p; p && p != idp->top; n = p) {
                p = p->ary[0];
                n->ary[0] = nullptr;
                n->bitmap = 0;
                n->count = 0;
                __move_to_free_list(idp, n);
            }
            return IDR_NO_LAYER;
        }
        // Ids of the old tree have a zero digit at the new height, so the old top belongs in slot
        // 0.
        n->ary[0] = p;
        n->count = 1;
        n->layer = layers - 1;
        // Without this bit sub_alloc would descend into a subtree that has no room.
        if (p->bitmap == IDR_FULL)
            __set_bit(0, &n->bitmap);
        p = n;
    }
    // All new layers become visible to lookups with this one store.
    rcu_assign_pointer(idp->top, p);
    idp->layers = layers;
    int v = sub_alloc(idp, &id, pa);
    if (v == IDR_NEED_TO_GROW)
        goto build_up;
    return v;
}

// Stores ptr under the lowest free id at or above starting_id. The tree is changed without a lock
// held throughout, so callers must serialise changes to one idr. *id is written only on success.
extern "C" int idr_get_new_above(idr *idp, void *ptr, int starting_id, int *id) {
    idr_layer *pa[IDR_MAX_LAYERS + 1];
    int rv = idr_get_empty_slot(idp, starting_id, pa);
    if (rv < 0)
        return idr_rc_to_errno(rv);
    // Leaf slots have the layer pointer type but hold the caller's pointers; the layer number
    // alone tells the two uses apart.
    rcu_assign_pointer(pa[0]->ary[rv & IDR_MASK], (idr_layer *)ptr);
    pa[0]->count++;
    idr_mark_full(pa, rv);
    *id = rv;
    return 0;
}

extern "C" int idr_get_new(idr *idp, void *ptr, int *id) {
    return idr_get_new_above(idp, ptr, 0, id);
}

static void idr_remove_warning(int id) {
    printk(KERN_WARNING "idr_remove called for id=%d which is not allocated.\n", id);
    dump_stack();
}

// Keeps a stack of the addresses of the slots that lead to the leaf: pa[0] is a null sentinel,
// pa[1] is &idp->top, and each further entry is a slot in the layer above.
static void sub_remove(idr *idp, int shift, int id) {
    idr_layer *p = idp->top;
    idr_layer **pa[IDR_MAX_LAYERS + 2];
    idr_layer ***paa = &pa[0];
    int n;

    *paa = nullptr;
    *++paa = &idp->top;
    while (shift > 0 && p) {
        n = (id >> shift) & IDR_MASK;
        // The subtree is about to have room. If id turns out to be free, nothing is lost, since a
        // path to a free slot has no full marks.
        __clear_bit(n, &p->bitmap);
        *++paa = &p->ary[n];
        p = p->ary[n];
        shift -= IDR_BITS;
    }
    n = id & IDR_MASK;
    if (likely(p && test_bit(n, &p->bitmap))) {
        __clear_bit(n, &p->bitmap);
        rcu_assign_pointer(p->ary[n], nullptr);
        idr_layer *to_free = nullptr;
        // A layer whose count reaches zero is unlinked from its parent, which then loses one child
        // and may follow. With a single id in two layers, both counts go from 1 to 0 and the tree
        // ends up empty.
        while (*paa && !--((**paa)->count)) {
            if (to_free)
                free_layer(to_free);
            to_free = **paa;
            **paa-- = nullptr;
        }
        // Reaching the sentinel means that the top itself went.
        if (!*paa)
            idp->layers = 0;
        if (to_free)
            free_layer(to_free);
    } else {
        idr_remove_warning(id);
    }
}

extern "C" void idr_remove(idr *idp, int id) {
    id &= MAX_ID_MASK;
    // An id beyond the tree's range would alias a slot of a lower id.
    if (!idp->top || id >= 1 << (idp->layers * IDR_BITS)) {
        idr_remove_warning(id);
        return;
    }
    sub_remove(idp, (idp->layers - 1) * IDR_BITS, id);
    // A top whose only child sits in slot 0 adds no range in use, so the child takes its place.
    // The test for more than one layer matters: in a leaf, ary[0] is a caller's pointer, not a
    // layer.
    while (idp->top && idp->top->count == 1 && idp->layers > 1 && idp->top->ary[0]) {
        idr_layer *to_free = idp->top;
        rcu_assign_pointer(idp->top, to_free->ary[0]);
        --idp->layers;
        to_free->ary[0] = nullptr;
        to_free->bitmap = 0;
        to_free->count = 0;
        free_layer(to_free);
    }
    // Layers in the reserve were never visible to lookups, so they are freed without a grace
    // period.
    while (idp->id_free_cnt >= IDR_FREE_MAX)
        kmem_cache_free(idr_layer_cache, get_from_free_list(idp));
}

// Frees a detached subtree, each layer after its children.
static void idr_free_subtree(idr_layer *p, int level) {
    // Slots at level 0 hold callers' pointers and are left alone.
    if (level > 0)
        for (int i = 0; i < IDR_SIZE; i++)
            if (p->ary[i])
                idr_free_subtree(p->ary[i], level - 1);
    free_layer(p);
}

// Drops the tree but neither the stored pointers nor the reserve, which idr_destroy frees.
extern "C" void idr_remove_all(idr *idp) {
    idr_layer *p = idp->top;
    int layers = idp->layers;
    rcu_assign_pointer(idp->top, nullptr);
    idp->layers = 0;
    if (p)
        idr_free_subtree(p, layers - 1);
}

// Frees the reserve only. A tree that still has layers needs idr_remove_all first.
extern "C" void idr_destroy(idr *idp) {
    while (idp->id_free_cnt)
        kmem_cache_free(idr_layer_cache, get_from_free_list(idp));
}

// The leaf slot of id, or null when a layer on the way is missing.
static idr_layer *idr_leaf(idr_layer *p, int id) {
    // The height comes from the layer itself and not from idp->layers, so a lookup without the
    // lock uses a height that belongs to the top it read. With 5 bits, a top at layer 1 and id 70,
    // the range is 1024, slot 70 >> 5 = 2 leads to the leaf, and the caller takes slot 70 & 31 =
    // 6.
    int n = (p->layer + 1) * IDR_BITS;
    if (id >= 1 << n)
        return nullptr;
    n -= IDR_BITS;
    while (n > 0 && p) {
        p = rcu_dereference(p->ary[(id >> n) & IDR_MASK]);
        n -= IDR_BITS;
    }
    return p;
}

// Null means a free id or a stored null pointer; the two look the same here. The caller has to
// keep the found object alive.
extern "C" void *idr_find(idr *idp, int id) {
    idr_layer *p = rcu_dereference(idp->top);
    if (!p)
        return nullptr;
    id &= MAX_ID_MASK;
    p = idr_leaf(p, id);
    return p ? rcu_dereference(p->ary[id & IDR_MASK]) : nullptr;
}

extern "C" void *idr_replace(idr *idp, void *ptr, int id) {
    idr_layer *p = idp->top;
    if (!p)
        return ERR_PTR(-EINVAL);
    id &= MAX_ID_MASK;
    if (id >= 1 << ((p->layer + 1) * IDR_BITS))
        return ERR_PTR(-EINVAL);
    p = idr_leaf(p, id);
    int n = id & IDR_MASK;
    // The bitmap, not the pointer, decides whether id is in use, so an id that holds null can be
    // replaced too.
    if (unlikely(!p || !test_bit(n, &p->bitmap)))
        return ERR_PTR(-ENOENT);
    void *old = p->ary[n];
    rcu_assign_pointer(p->ary[n], (idr_layer *)ptr);
    return old;
}
EXPORT_KSYM(idr_replace);

// Finds the first non-null entry at or above *nextid and writes its id back. On a null return
// *nextid is unchanged.
extern "C" void *idr_get_next(idr *idp, int *nextid) {
    idr_layer *top = rcu_dereference(idp->top);
    if (!top || *nextid < 0)
        return nullptr;
    int levels = top->layer + 1;
    int max = 1 << (levels * IDR_BITS);
    int id = *nextid;

    while (id < max) {
        idr_layer *p = top;
        for (int l = levels - 1;; l--) {
            int sh = l * IDR_BITS;
            idr_layer *child = rcu_dereference(p->ary[(id >> sh) & IDR_MASK]);
            if (!child) {
                // Skip the empty subtree.
                id = ((id >> sh) + 1) << sh;
                break;
            }
            if (l == 0) {
                *nextid = id;
                return child;
            }
            p = child;
        }
    }
    return nullptr;
}
EXPORT_KSYM(idr_get_next);

// Each round starts from the current top with nothing but the id carried over. A nonzero result of
// fn ends the walk and is returned.
extern "C" int idr_for_each(idr *idp, int (*fn)(int id, void *p, void *data), void *data) {
    int id = 0;
    void *p;
    while ((p = idr_get_next(idp, &id))) {
        int error = fn(id, p, data);
        if (error)
            return error;
        id++;
    }
    return 0;
}

extern "C" void idr_init_cache(void) {
    idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(idr_layer), 0, 0, nullptr);
    if (!idr_layer_cache)
        panic("idr_init_cache: cannot create idr_layer_cache");
}

extern "C" void idr_init(idr *idp) {
    // Has to come before the lock is set up, since it wipes the whole structure.
    memset(idp, 0, sizeof(*idp));
    __raw_spin_lock_init(&idp->lock, "&(&idp->lock)->rlock", nullptr);
}

// Keeps the chunk as the reserve when none is reserved, else frees it.
static void free_bitmap(ida *ida, ida_chunk *bitmap) {
    {
        irq_spin_guard g(&ida->idr.lock);
        if (!ida->free_bitmap) {
            ida->free_bitmap = bitmap;
            bitmap = nullptr;
        }
    }
    // Null if the chunk became the reserve, which kfree ignores.
    kfree(bitmap);
}

// An allocation may need new layers and a new chunk, so both are stocked. The chunk is allocated
// outside the lock; if another caller filled the reserve meanwhile, free_bitmap frees this one.
extern "C" int ida_pre_get(ida *ida, gfp_t gfp_mask) {
    if (!idr_pre_get(&ida->idr, gfp_mask))
        return 0;
    if (!ida->free_bitmap) {
        ida_chunk *bitmap = (ida_chunk *)kmalloc(sizeof(ida_chunk), gfp_mask);
        if (!bitmap)
            return 0;
        free_bitmap(ida, bitmap);
    }
    return 1;
}

extern "C" int ida_get_new_above(ida *ida, int starting_id, int *p_id) {
    idr_layer *pa[IDR_MAX_LAYERS + 1];
    if (starting_id < 0)
        return -ENOSPC;
    // The tree indexes chunks, not ids: starting_id 2000 is chunk 2, bit 16, as 2 * 992 + 16 =
    // 2000.
    int idr_id = starting_id / (int)IDA_BITMAP_BITS;
    int offset = starting_id % (int)IDA_BITMAP_BITS;

restart:
    int t = idr_get_empty_slot(&ida->idr, idr_id, pa);
    if (t < 0)
        return idr_rc_to_errno(t);
    if ((long long)t * IDA_BITMAP_BITS >= MAX_ID_BIT)
        return -ENOSPC;
    // The search moved on to a later chunk, where every bit lies above starting_id.
    if (t != idr_id)
        offset = 0;
    idr_id = t;

    ida_chunk *bitmap = (ida_chunk *)pa[0]->ary[idr_id & IDR_MASK];
    if (!bitmap) {
        {
            irq_spin_guard g(&ida->idr.lock);
            bitmap = ida->free_bitmap;
            ida->free_bitmap = nullptr;
        }
        if (!bitmap)
            return -EAGAIN;
        // The reserve may be fresh from kmalloc or a chunk used before, so it is cleared at the
        // point of use.
        memset(bitmap, 0, sizeof(*bitmap));
        rcu_assign_pointer(pa[0]->ary[idr_id & IDR_MASK], (idr_layer *)bitmap);
        pa[0]->count++;
    }

    t = (int)find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, offset);
    // The chunk has room, but only below offset, so the next one is tried from its start.
    if (t == (int)IDA_BITMAP_BITS) {
        idr_id++;
        offset = 0;
        goto restart;
    }
    long long id = (long long)idr_id * IDA_BITMAP_BITS + t;
    if (id >= MAX_ID_BIT)
        return -ENOSPC;

    __set_bit(t, bitmap->bitmap);
    // Only a chunk with no id left marks its slot, unlike idr_get_new_above, which marks a slot at
    // once.
    if (++bitmap->nr_busy == (long)IDA_BITMAP_BITS)
        idr_mark_full(pa, idr_id);
    *p_id = (int)id;

    // Small footprint: give back one reserved layer per allocation.
    if (ida->idr.id_free_cnt || ida->free_bitmap) {
        idr_layer *p = get_from_free_list(&ida->idr);
        if (p)
            kmem_cache_free(idr_layer_cache, p);
    }
    return 0;
}

extern "C" int ida_get_new(ida *ida, int *p_id) { return ida_get_new_above(ida, 0, p_id); }

extern "C" void ida_remove(ida *ida, int id) {
    idr_layer *p = ida->idr.top;
    int shift = (ida->idr.layers - 1) * IDR_BITS;
    int idr_id = id / (int)IDA_BITMAP_BITS;
    int offset = id % (int)IDA_BITMAP_BITS;
    ida_chunk *bitmap;
    int n;

    if (id < 0 || !p || idr_id >= 1 << (ida->idr.layers * IDR_BITS))
        goto err;
    while (shift > 0 && p) {
        n = (idr_id >> shift) & IDR_MASK;
        // A chunk that gets an id back is no longer full, so neither are the layers above it.
        __clear_bit(n, &p->bitmap);
        p = p->ary[n];
        shift -= IDR_BITS;
    }
    if (!p)
        goto err;

    n = idr_id & IDR_MASK;
    __clear_bit(n, &p->bitmap);
    bitmap = (ida_chunk *)p->ary[n];
    if (!bitmap || !test_bit(offset, bitmap->bitmap))
        goto err;

    __clear_bit(offset, bitmap->bitmap);
    if (--bitmap->nr_busy == 0) {
        // idr_remove wants the slot marked used.
        __set_bit(n, &p->bitmap);
        idr_remove(&ida->idr, idr_id);
        // Comes after idr_remove has unlinked the chunk, which can then serve as the reserve.
        free_bitmap(ida, bitmap);
    }
    return;
err:
    printk(KERN_WARNING "ida_remove called for id=%d which is not allocated.\n", id);
}

// Frees the two reserves only; chunks still in the tree are not touched.
extern "C" void ida_destroy(ida *ida) {
    idr_destroy(&ida->idr);
    kfree(ida->free_bitmap);
}

extern "C" void ida_init(ida *ida) {
    memset(ida, 0, sizeof(*ida));
    idr_init(&ida->idr);
}
