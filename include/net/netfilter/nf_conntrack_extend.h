// Optional records added to a connection after it exists: the helper's,
// NAT's and the accounting counters, in one area the connection points to
// (net/netfilter/nf_conntrack_extend.cpp).
#pragma once

#include <net/netfilter/nf_conntrack.h>
#include <xumel/rcupdate.h>
#include <xumel/types.h>

enum nf_ct_ext_id : u8 {
    NF_CT_EXT_HELPER = 0,
    NF_CT_EXT_NAT = 1,
    NF_CT_EXT_ACCT = 2,
    NF_CT_EXT_RESERVED = 3, // no type registers it
    NF_CT_EXT_NUM = 4,
};

// The area's header; the extensions follow at their offsets from its
// start (0: absent). An area holds at most 255 bytes.
struct alignas(8) nf_ct_ext {
    rcu_head rcu;
    u8 offset[NF_CT_EXT_NUM];
    u8 len;
};

// Room for every new area for this type.
#define NF_CT_EXT_F_PREALLOC 1

struct nf_ct_extension_type {
    void (*destroy)(nf_conn *ct);
    // After the area moved: the extension's new and old places.
    void (*move)(void *newp, void *oldp);
    u8 id;
    u8 flags;
    u8 len;
    u8 align;
    u8 alloc_size; // of an area this type starts; set at registration
};

static inline bool nf_ct_ext_exist(const nf_conn *ct, u8 id) {
    return ct->ext && ct->ext->offset[id];
}

static inline void *__nf_ct_ext_find(const nf_conn *ct, u8 id) {
    if (!nf_ct_ext_exist(ct, id))
        return nullptr;
    return (u8 *)ct->ext + ct->ext->offset[id];
}

extern "C" {
// The zeroed extension, or null when present already or memory is short.
void *__nf_ct_ext_add(nf_conn *ct, u8 id, gfp_t gfp);
void __nf_ct_ext_destroy(nf_conn *ct);
int nf_ct_extend_register(nf_ct_extension_type *type);
void nf_ct_extend_unregister(nf_ct_extension_type *type);
}

static inline void nf_ct_ext_destroy(nf_conn *ct) {
    if (ct->ext)
        __nf_ct_ext_destroy(ct);
}
