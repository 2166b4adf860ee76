// The extension area of a connection: one block grown in place when it
// has room (preallocating types reserve theirs in every new block), else
// moved, the old block freed after a grace period for lockless readers.
#include <net/netfilter/nf_conntrack_extend.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/mutex.h>
#include <xumel/slab.h>
#include <xumel/string.h>

static nf_ct_extension_type *nf_ct_ext_type_table[NF_CT_EXT_NUM];
static DEFINE_MUTEX(nf_ct_ext_registry_mutex);

static inline unsigned ext_align(unsigned v, unsigned a) { return (v + a - 1) & ~(a - 1); }

extern "C" void __nf_ct_ext_destroy(nf_conn *ct) {
    nf_ct_ext *ext = ct->ext;
    for (unsigned i = 0; i < NF_CT_EXT_NUM; i++) {
        if (!ext->offset[i])
            continue;
        rcu_read_lock();
        nf_ct_extension_type *t = READ_ONCE(nf_ct_ext_type_table[i]);
        if (t && t->destroy)
            t->destroy(ct);
        rcu_read_unlock();
    }
}
EXPORT_KSYM(__nf_ct_ext_destroy);

static void *nf_ct_ext_create(nf_ct_ext **ext, u8 id, gfp_t gfp) {
    rcu_read_lock();
    nf_ct_extension_type *t = READ_ONCE(nf_ct_ext_type_table[id]);
    BUG_ON(!t);
    unsigned off = ext_align(sizeof(nf_ct_ext), t->align);
    unsigned len = off + t->len;
    unsigned alloc = t->alloc_size;
    rcu_read_unlock();
    *ext = (nf_ct_ext *)kzalloc(alloc, gfp);
    if (!*ext)
        return nullptr;
    (*ext)->offset[id] = (u8)off;
    (*ext)->len = (u8)len;
    return (u8 *)*ext + off;
}

static void nf_ct_ext_free_rcu(rcu_head *head) { kfree(container_of(head, nf_ct_ext, rcu)); }

extern "C" void *__nf_ct_ext_add(nf_conn *ct, u8 id, gfp_t gfp) {
    BUG_ON(id >= NF_CT_EXT_NUM);
    if (!ct->ext)
        return nf_ct_ext_create(&ct->ext, id, gfp);
    if (nf_ct_ext_exist(ct, id))
        return nullptr;
    rcu_read_lock();
    nf_ct_extension_type *t = READ_ONCE(nf_ct_ext_type_table[id]);
    BUG_ON(!t);
    unsigned off = ext_align(ct->ext->len, t->align);
    unsigned len = off + t->len;
    rcu_read_unlock();
    if (len > 255)
        return nullptr;
    nf_ct_ext *old = ct->ext;
    auto *ext = (nf_ct_ext *)__krealloc(old, len, gfp);
    if (!ext)
        return nullptr;
    if (ext != old) {
        for (unsigned i = 0; i < NF_CT_EXT_NUM; i++) {
            if (!old->offset[i])
                continue;
            rcu_read_lock();
            nf_ct_extension_type *o = READ_ONCE(nf_ct_ext_type_table[i]);
            if (o && o->move)
                o->move((u8 *)ext + old->offset[i], (u8 *)old + old->offset[i]);
            rcu_read_unlock();
        }
        call_rcu(&old->rcu, nf_ct_ext_free_rcu);
        ct->ext = ext;
    }
    ext->offset[id] = (u8)off;
    ext->len = (u8)len;
    memset((u8 *)ext + off, 0, t->len);
    return (u8 *)ext + off;
}
EXPORT_KSYM(__nf_ct_ext_add);

// Each type's new area: its own extension, then room for every other type
// that preallocates.
static void nf_ct_ext_update_alloc_sizes(unsigned id) {
    for (unsigned i = 0; i < NF_CT_EXT_NUM; i++) {
        nf_ct_extension_type *t1 = nf_ct_ext_type_table[i];
        if (!t1 || (i != id && !(nf_ct_ext_type_table[id] &&
                                 nf_ct_ext_type_table[id]->flags & NF_CT_EXT_F_PREALLOC)))
            continue;
        unsigned size = sizeof(nf_ct_ext) + ext_align(sizeof(nf_ct_ext), t1->align) + t1->len;
        for (unsigned j = 0; j < NF_CT_EXT_NUM; j++) {
            nf_ct_extension_type *t2 = nf_ct_ext_type_table[j];
            if (!t2 || t2 == t1 || !(t2->flags & NF_CT_EXT_F_PREALLOC))
                continue;
            size = ext_align(size, t2->align) + t2->len;
        }
        t1->alloc_size = (u8)size;
    }
}

extern "C" int nf_ct_extend_register(nf_ct_extension_type *type) {
    mutex_guard g(&nf_ct_ext_registry_mutex);
    if (nf_ct_ext_type_table[type->id])
        return -EBUSY;
    type->alloc_size = (u8)(ext_align(sizeof(nf_ct_ext), type->align) + type->len);
    rcu_assign_pointer(nf_ct_ext_type_table[type->id], type);
    nf_ct_ext_update_alloc_sizes(type->id);
    return 0;

}
EXPORT_KSYM(nf_ct_extend_register);

extern "C" void nf_ct_extend_unregister(nf_ct_extension_type *type) {
    mutex_lock(&nf_ct_ext_registry_mutex);
    rcu_assign_pointer(nf_ct_ext_type_table[type->id], (nf_ct_extension_type *)nullptr);
    // The others' areas no longer hold room for this type.
    if (type->flags & NF_CT_EXT_F_PREALLOC)
        for (unsigned i = 0; i < NF_CT_EXT_NUM; i++)
            nf_ct_ext_update_alloc_sizes(i);
    mutex_unlock(&nf_ct_ext_registry_mutex);
    rcu_barrier();
}
EXPORT_KSYM(nf_ct_extend_unregister);
