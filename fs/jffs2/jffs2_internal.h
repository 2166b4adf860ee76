// What the JFFS2 files share: the per-mount record, erase blocks and node
// references, the inode cache, the per-inode record, the fragment tree,
// directory-entry records, and the operations between the files.
#pragma once

#include <asm/keeping_call.h>
#include <xumel/completion.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/jffs2.h>
#include <xumel/list.h>
#include <xumel/mtd/mtd.h>
#include <xumel/mtd/partitions.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/rbtree.h>
#include <xumel/rwsem.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/wait.h>

struct jffs2_inode_cache;
struct jffs2_mount_info;

// Messages of the "JFFS2 error/warning/notice" kind carry the process id and
// the reporting step.
#define JFFS2_ERROR(fmt, ...) printk("<3>JFFS2 error: (%d) %s: " fmt, current->pid, __func__, ##__VA_ARGS__)
#define JFFS2_WARNING(fmt, ...) printk("<4>JFFS2 warning: (%d) %s: " fmt, current->pid, __func__, ##__VA_ARGS__)
#define JFFS2_NOTICE(fmt, ...) printk("<5>JFFS2 notice: (%d) %s: " fmt, current->pid, __func__, ##__VA_ARGS__)

// Node references: the flash offset with the state in the two low bits.
enum : u32 {
    REF_UNCHECKED = 0,
    REF_STALE = 1,
    REF_PRISTINE = 2,
    REF_SETTLED = 3,
};
#define REF_END_MARK 0xfffffffeu
#define REF_CHAIN_MARK 0xffffffffu
#define JFFS2_REFS_PER_BLOCK 30

struct jffs2_node_ref {
    // Next reference of the same inode; the last points at the inode cache,
    // whose first field (scan_dirents) is null once the mount is built.
    jffs2_node_ref *ino_next;
    u32 flash_pos;
};

struct jffs2_refblock {
    jffs2_node_ref slot[JFFS2_REFS_PER_BLOCK + 1]; // the last is the chain entry
};

static inline u32 ref_state(const jffs2_node_ref *r) { return r->flash_pos & 3; }
static inline u32 ref_offset(const jffs2_node_ref *r) { return r->flash_pos & ~3u; }
static inline bool ref_stale(const jffs2_node_ref *r) { return ref_state(r) == REF_STALE; }
static inline void ref_set_state(jffs2_node_ref *r, u32 s) { r->flash_pos = ref_offset(r) | s; }

// The reference after r in its block's chain, or null.
static inline jffs2_node_ref *ref_next(jffs2_node_ref *r) {
    r++;
    if (r->flash_pos == REF_CHAIN_MARK) {
        r = r->ino_next;
        if (!r)
            return nullptr;
    }
    return r->flash_pos == REF_END_MARK ? nullptr : r;
}

struct jffs2_eblock {
    list_head link;
    int erase_failures;
    u32 base;
    u32 pending_check_size;
    u32 used_size;
    u32 dirty_size;
    u32 waste_size;
    u32 free_size;
    int ref_count;
    jffs2_node_ref *first_ref;
    jffs2_node_ref *last_node;
    jffs2_node_ref *gc_node;
};

enum : u32 {
    JFFS2_MF_READONLY = 1,
    JFFS2_MF_SCANNING = 2,
    JFFS2_MF_BUILDING = 4,
    // Obsoleted nodes are cleared on flash: the device clears single bits
    // and has its read and byte write, the super block is writable and the
    // medium is neither being scanned nor built. Kept by
    // jffs2_clears_update.
    JFFS2_MF_CLEARS = 8,
};

// A pristine copy declines: the node is rewritten instead.
#define EBADFD 77

// A dirty-worthy count of bytes: more than an inode node's fixed part plus 128.
#define JFFS2_DIRTY_THRESHOLD 196
#define JFFS2_ICACHE_BUCKETS 128

struct jffs2_wbuf_ino {
    jffs2_wbuf_ino *next;
    u32 ino;
};

struct jffs2_mount_info {
    mtd_device *mtd;
    // Where the unbuffered reads and writes go: mtd, or the bit-writable
    // device under it when mtd is a plain window on it, at flash_base.
    mtd_device *flash;
    u32 flash_base;
    u32 max_ino;
    // The inode caches the mount scan made, for the build's table of them.
    u32 scan_icaches;
    // The caches the scan filed entries under, for the build's passes over
    // the entries; when the table could not grow (scan_dirs_lost) the passes
    // visit every cache.
    jffs2_inode_cache **scan_dirs;
    u32 scan_ndirs, scan_dirs_size;
    bool scan_dirs_lost;
    u32 check_cursor_ino;
    u32 mount_flags;
    task_struct *gc_thread;
    completion gc_started, gc_exited;
    mutex alloc_sem;
    u32 marker_size;
    u32 fs_size;
    u32 used_size, dirty_size, waste_size, free_size;
    u32 in_erase_size;
    u32 bad_block_size;
    u32 eblock_size;
    u32 pending_check_size;
    u32 nr_free_blocks;
    u32 nr_erasing_blocks;
    // Thresholds in blocks: 8 bits, as the format's tools expect.
    u8 reserve_write, reserve_delete, reserve_gc_wake, reserve_gc_bad, reserve_gc_merge,
        very_dirty_wake;
    u32 min_useful_dirty;
    u32 nr_blocks;
    jffs2_eblock *eblocks;
    jffs2_eblock *nextblock;
    jffs2_eblock *gc_eblock;
    list_head clean_blocks, very_dirty_blocks, dirty_blocks, erasable_blocks,
        erasable_after_flush, erasing_blocks, checking_blocks, erase_queue, erased_blocks,
        free_list, bad_list, bad_holding_blocks;
    spinlock_t erase_completion_lock;
    wait_queue_head_t erase_done_wq;
    wait_queue_head_t icache_wq;
    jffs2_inode_cache **icache_table;
    spinlock_t inocache_lock;
    mutex erase_free_sem;
    u32 wbuf_unit;
    u8 *wbuf;
    u32 wbuf_start;
    u32 wbuf_fill;
    jffs2_wbuf_ino *wbuf_dirty_inos;
    anon_rwsem wbuf_sem;
    // The task recovering a failed page write, which holds wbuf_sem for
    // writing: its reservation must not flush the page it moves, nor its
    // reads take wbuf_sem again.
    task_struct *wbuf_recoverer;
    u8 *oob_scratch;
    u32 oob_free_bytes;
    super_block *vfs_sb;
};

static inline jffs2_mount_info *JFFS2_SB_INFO(super_block *sb) {
    return (jffs2_mount_info *)sb->s_fs_info;
}
static inline bool jffs2_bit_writable(const jffs2_mount_info *c) {
    return c->mtd->flags & MTD_FLAG_BIT_WRITABLE;
}
// Sets JFFS2_MF_CLEARS for a super block that is, or is about to be, read
// only (ro) or writable: at the build's end and at a remount.
static inline void jffs2_clears_update(jffs2_mount_info *c, bool ro) {
    if (jffs2_bit_writable(c) && c->flash->read && c->flash->write_bytes && !ro &&
        !(c->mount_flags & (JFFS2_MF_SCANNING | JFFS2_MF_BUILDING)))
        c->mount_flags |= JFFS2_MF_CLEARS;
    else
        c->mount_flags &= ~JFFS2_MF_CLEARS;
}
static inline bool jffs2_is_nand(const jffs2_mount_info *c) { return c->mtd->type == MTD_TYPE_NAND; }
static inline jffs2_eblock *jffs2_block_of(jffs2_mount_info *c, u32 ofs) {
    return &c->eblocks[ofs / c->eblock_size];
}
// The first free byte of a block.
static inline u32 eb_write_pos(const jffs2_mount_info *c, const jffs2_eblock *jeb) {
    return jeb->base + c->eblock_size - jeb->free_size;
}
static inline bool jffs2_buffered(const jffs2_mount_info *c) { return c->wbuf != nullptr; }
// Whether the buffer may be flushed now: it holds data and is not the page
// the calling task is recovering.
static inline bool jffs2_wbuf_flushable(const jffs2_mount_info *c) {
    return c->wbuf && c->wbuf_fill && c->wbuf_recoverer != current;
}
// The erase trigger: the next periodic super-block write runs the erase queue.
static inline void jffs2_erase_trigger(jffs2_mount_info *c) { c->vfs_sb->s_dirt = 1; }

// The inode cache: one entry per inode number of the medium.
enum : u16 {
    ICACHE_UNVERIFIED = 0,
    ICACHE_VERIFYING = 1,
    ICACHE_INCORE = 2,
    ICACHE_VERIFIED = 3,
    ICACHE_GC_COPYING = 4,
    ICACHE_LOADING = 5,
    ICACHE_RELEASING = 6,
};

struct jffs2_dirent_rec;

struct jffs2_inode_cache {
    jffs2_dirent_rec *scan_dirents; // first: null marks the end of a node chain
    jffs2_node_ref *node_chain;
    u16 cache_state;
    u32 inum;
    jffs2_inode_cache *hash_next;
    u32 links_or_parent;
};

// Whether a link of a node chain is the inode cache itself.
static inline bool chain_is_cache(const jffs2_node_ref *r) { return r->ino_next == nullptr; }
static inline jffs2_node_ref *cache_as_ref(jffs2_inode_cache *ic) { return (jffs2_node_ref *)ic; }

struct jffs2_full_dnode {
    jffs2_node_ref *ref;
    u32 start;
    u32 length;
    u32 frag_count;
};

struct jffs2_node_frag {
    rb_tree_node tree_link;
    jffs2_full_dnode *dnode; // null: a hole
    u32 length;
    u32 start;
};

static inline u32 frag_end(const jffs2_node_frag *f) { return f->start + f->length; }
static inline jffs2_node_frag *frag_of(rb_tree_node *n) {
    return n ? container_of(n, jffs2_node_frag, tree_link) : nullptr;
}
static inline jffs2_node_frag *frag_next(jffs2_node_frag *f) { return frag_of(rb_next(&f->tree_link)); }
static inline jffs2_node_frag *frag_prev(jffs2_node_frag *f) { return frag_of(rb_prev(&f->tree_link)); }
static inline jffs2_node_frag *frag_first(rb_tree_root *root) { return frag_of(rb_first(root)); }
static inline jffs2_node_frag *frag_last(rb_tree_root *root) { return frag_of(rb_last(root)); }

struct jffs2_dirent_rec {
    jffs2_node_ref *ref;
    jffs2_dirent_rec *next_entry;
    u32 entry_version;
    u32 target_ino;
    u32 name_hash;
    u8 dtype;
    alignas(u32) char entry_name[]; // word-aligned: the writer copies it by words
};

// The first record of a list in ascending hash order whose hash is not
// below hash, or null.
static inline jffs2_dirent_rec *jffs2_dirent_seek(jffs2_dirent_rec *fd, u32 hash) {
    while (fd && fd->name_hash < hash)
        fd = fd->next_entry;
    return fd;
}

// The in-memory record of an inode, with the VFS inode embedded.

// The VFS inode first, so that a record and its inode share an address.
struct jffs2_i {
    inode vfs_inode;
    mutex sem;
    u32 top_version;
    rb_tree_root frag_root;
    jffs2_full_dnode *meta_node;
    jffs2_dirent_rec *dirents;
    // A record of dirents whose hash is below the last one sought there,
    // where the next search may start; null when none is known. Records
    // leave the list only with it cleared or moved off them.
    jffs2_dirent_rec *dirent_hint;
    char *link_target;
    jffs2_inode_cache *inocache;
};
static_assert(offsetof(jffs2_i, vfs_inode) == 0);

static inline jffs2_i *JFFS2_INODE_INFO(inode *ino) { return container_of(ino, jffs2_i, vfs_inode); }

// The last of f's entries whose hash is below hash, or null when none is,
// sought from the hint when it lies below hash; the hint is left on it.
// Called with f's sem held.
static inline jffs2_dirent_rec *jffs2_dirent_before(jffs2_i *f, u32 hash) {
    jffs2_dirent_rec *prev = f->dirent_hint, *fd;
    if (prev && prev->name_hash < hash) {
        fd = prev->next_entry;
    } else {
        prev = nullptr;
        fd = f->dirents;
    }
    while (fd && fd->name_hash < hash) {
        prev = fd;
        fd = fd->next_entry;
    }
    f->dirent_hint = prev;
    return prev;
}

// The first of f's entries whose hash is not below hash, or null.
static inline jffs2_dirent_rec *jffs2_dirent_seek_in(jffs2_i *f, u32 hash) {
    jffs2_dirent_rec *prev = jffs2_dirent_before(f, hash);
    return prev ? prev->next_entry : f->dirents;
}

// Files n in f's entries (jffs2_dirent_list_add) from the hint: the list
// after the last record of lower hash is the rest of the list in the same
// order, and the walk starts there.
void jffs2_dirent_add(jffs2_mount_info *c, jffs2_i *f, jffs2_dirent_rec *n);

// A candidate data node while an inode is built.
struct jffs2_tmp_dnode {
    rb_tree_node tree_link;
    jffs2_full_dnode *fn;
    u32 node_version;
    u32 expected_crc;
    u32 head_crc;
    u16 stored_len;
    u16 overlap_flag;
};

struct jffs2_read_state {
    rb_tree_root data_tree;
    jffs2_tmp_dnode *meta_candidate;
    u32 max_version;
    u32 newest_mctime;
    u32 mctime_version;
    jffs2_dirent_rec *entries;
    jffs2_node_ref *newest_ref;
};

// Spreads the block lists after the build: the sum of every good node's
// version (fs/jffs2/scan.cpp).
extern u32 jffs2_scan_random;

// The inode caches' slab (fs/jffs2/nodelist.cpp). Its entries and the
// directory-entry records are taken and given back in line: the mount scan
// makes one of each for every file. So are the raw node buffers and the
// data node records, which every node written takes, from their slots.
extern kmem_cache *jffs2_inode_cache_slab, *jffs2_full_dnode_slab, *jffs2_raw_dirent_slab,
    *jffs2_raw_inode_slab;

static inline jffs2_raw_inode *jffs2_raw_inode_alloc(void) {
    return (jffs2_raw_inode *)kmem_cache_alloc_fast(jffs2_raw_inode_slab, GFP_KERNEL);
}
static inline void jffs2_raw_inode_release(jffs2_raw_inode *x) {
    kmem_cache_free_fast(jffs2_raw_inode_slab, x);
}
static inline jffs2_raw_dirent *jffs2_raw_dirent_alloc(void) {
    return (jffs2_raw_dirent *)kmem_cache_alloc_fast(jffs2_raw_dirent_slab, GFP_KERNEL);
}
static inline void jffs2_raw_dirent_release(jffs2_raw_dirent *x) {
    kmem_cache_free_fast(jffs2_raw_dirent_slab, x);
}
static inline jffs2_full_dnode *jffs2_full_dnode_alloc(void) {
    return (jffs2_full_dnode *)kmem_cache_alloc_fast(jffs2_full_dnode_slab, GFP_KERNEL);
}
static inline void jffs2_full_dnode_release(jffs2_full_dnode *x) {
    kmem_cache_free_fast(jffs2_full_dnode_slab, x);
}

static inline jffs2_inode_cache *jffs2_icache_alloc(void) {
    return (jffs2_inode_cache *)kmem_cache_alloc_fast(jffs2_inode_cache_slab, GFP_KERNEL);
}

// A short name's record from its size class's slot in line.
static inline jffs2_dirent_rec *jffs2_dirent_rec_alloc(u32 namelen) {
    return (jffs2_dirent_rec *)kmalloc_small_fast(sizeof(jffs2_dirent_rec) + namelen + 1, GFP_KERNEL);
}

static inline void jffs2_dirent_rec_release(jffs2_dirent_rec *x) { kfree(x); }

extern "C" {
// Node records (fs/jffs2/nodelist.cpp).
int jffs2_node_caches_create(void);
void jffs2_node_caches_destroy(void);
void jffs2_icache_release(jffs2_inode_cache *x);
jffs2_node_frag *jffs2_frag_alloc(void);
void jffs2_frag_release(jffs2_node_frag *x);
void jffs2_refblock_release(jffs2_refblock *x);
jffs2_tmp_dnode *jffs2_tmp_dnode_alloc(void);
void jffs2_tmp_dnode_release(jffs2_tmp_dnode *x);

// Node references on erase blocks (fs/jffs2/nodelist.cpp).
u32 jffs2_ref_length(jffs2_mount_info *c, jffs2_eblock *jeb, jffs2_node_ref *ref);
// jffs2_ref_length in line when the next slot of the reference's block of
// references holds the next node or ends the block's nodes.
static inline u32 jffs2_ref_length_in_line(jffs2_mount_info *c, jffs2_eblock *jeb,
                                           jffs2_node_ref *ref) {
    u32 next = ref[1].flash_pos;
    if (likely(next != REF_END_MARK && next != REF_CHAIN_MARK))
        return (next & ~3u) - ref_offset(ref);
    if (next == REF_END_MARK && ref == jeb->last_node)
        return eb_write_pos(c, jeb) - ref_offset(ref);
    return jffs2_ref_length(c, jeb, ref);
}
int jffs2_reserve_node_refs(jffs2_mount_info *c, jffs2_eblock *jeb, int count);
jffs2_node_ref *jffs2_link_node_ref(jffs2_mount_info *c, jffs2_eblock *jeb, u32 pos, u32 len,
                                    jffs2_inode_cache *ic);
int jffs2_account_dirty_gap(jffs2_mount_info *c, jffs2_eblock *jeb, u32 size);
// A stale node of len bytes at pos, counted as wasted rather than dirty
// (a slot reserved).
void jffs2_link_wasted(jffs2_mount_info *c, jffs2_eblock *jeb, u32 pos, u32 len);
// A node's length charged to its state's counter and taken from the free
// space, of the block and of the mount.
static inline void jffs2_charge(jffs2_mount_info *c, jffs2_eblock *jeb, u32 state, u32 len) {
    switch (state) {
    case REF_UNCHECKED:
        jeb->pending_check_size += len;
        c->pending_check_size += len;
        break;
    case REF_STALE:
        jeb->dirty_size += len;
        c->dirty_size += len;
        break;
    default:
        jeb->used_size += len;
        c->used_size += len;
        break;
    }
    jeb->free_size -= len;
    c->free_size -= len;
}
// A link's last steps: r, the block's slot for the node at pos, becomes
// its last reference, goes on ic's node chain (none for a node of no
// inode) and the node's length is charged to its state.
static inline jffs2_node_ref *jffs2_place_node_ref(jffs2_mount_info *c, jffs2_eblock *jeb,
                                                   jffs2_node_ref *r, u32 pos, u32 len,
                                                   jffs2_inode_cache *ic) {
    r->flash_pos = pos;
    jeb->last_node = r;
    if (ic) {
        r->ino_next = ic->node_chain;
        ic->node_chain = r;
    } else {
        r->ino_next = nullptr;
    }
    jffs2_charge(c, jeb, pos & 3, len);
    return r;
}
// jffs2_link_node_ref in line for its usual case: the block has a
// reference, the slot after it is free (the one the reservation counted)
// and the node lies at the block's writing position; else the general link.
static inline jffs2_node_ref *jffs2_link_node_ref_in_line(jffs2_mount_info *c,
                                                          jffs2_eblock *jeb, u32 pos, u32 len,
                                                          jffs2_inode_cache *ic) {
    jffs2_node_ref *r = jeb->last_node + 1;
    if (unlikely(!jeb->first_ref || r->flash_pos != REF_END_MARK ||
                 (pos & ~3u) != eb_write_pos(c, jeb) || !jeb->ref_count))
        return jffs2_link_node_ref(c, jeb, pos, len, ic);
    jeb->ref_count--;
    return jffs2_place_node_ref(c, jeb, r, pos, len, ic);
}
// Takes ref off its inode's node chain: the inode's cache, or null for a
// node of no inode.
jffs2_inode_cache *jffs2_ref_unchain(jffs2_node_ref *ref);
// The same for a node known to be on ic's chain, found from the chain's
// head.
void jffs2_ref_unchain_from(jffs2_inode_cache *ic, jffs2_node_ref *ref);
// jffs2_ref_unchain_from in line: the reference taken off ic's chain.
static inline void jffs2_ref_unchain_from_in_line(jffs2_inode_cache *ic, jffs2_node_ref *ref) {
    jffs2_node_ref **p = &ic->node_chain;
    while (*p != ref)
        p = &(*p)->ino_next;
    *p = ref->ino_next;
    ref->ino_next = nullptr;
}
void jffs2_release_all_node_refs(jffs2_mount_info *c);

// The inode cache (fs/jffs2/nodelist.cpp).
// The end of every inode cache chain: numbered above any inode, so that a
// walk in ascending order stops on it without a null test.
extern jffs2_inode_cache jffs2_icache_end;
// A table of empty chains, each bucket at the end record; kfree frees it.
jffs2_inode_cache **jffs2_icache_table_alloc(void);
// The first entry of ino's chain whose number is not below ino (the end
// record at worst), and in *link the link that points to it. The walk
// takes two entries a turn with the one before in hand, so that a step
// is the link and the number loaded, compared and branched on.
__attribute__((always_inline)) static inline jffs2_inode_cache *
jffs2_icache_seek(jffs2_mount_info *c, u32 ino, jffs2_inode_cache ***link) {
    jffs2_inode_cache **l = &c->icache_table[ino % JFFS2_ICACHE_BUCKETS];
    jffs2_inode_cache *b = *l;
    if (b->inum < ino) {
        jffs2_inode_cache *a = b;
        for (;;) {
            b = a->hash_next;
            if (b->inum >= ino)
                break;
            a = b->hash_next;
            if (a->inum >= ino) {
                jffs2_inode_cache *t = a;
                a = b;
                b = t;
                break;
            }
        }
        l = &a->hash_next;
    }
    *link = l;
    return b;
}
jffs2_inode_cache *jffs2_icache_find(jffs2_mount_info *c, u32 ino);
void jffs2_icache_insert(jffs2_mount_info *c, jffs2_inode_cache *ic);
// jffs2_icache_insert in line: an entry with no number, and a fresh one
// whose number is not tested, takes the next; the entry's number.
extern "C++" template <bool fresh>
static inline u32 jffs2_icache_insert_as(jffs2_mount_info *c, jffs2_inode_cache *ic) {
    spin_lock(&c->inocache_lock);
    u32 inum = fresh ? 0 : ic->inum;
    if (!inum)
        ic->inum = inum = ++c->max_ino;
    jffs2_inode_cache **link;
    ic->hash_next = jffs2_icache_seek(c, inum, &link);
    *link = ic;
    spin_unlock(&c->inocache_lock);
    return inum;
}
static inline void jffs2_icache_insert_in_line(jffs2_mount_info *c, jffs2_inode_cache *ic) {
    jffs2_icache_insert_as<false>(c, ic);
}
// For a new entry, which takes the next number: that number.
static inline u32 jffs2_icache_insert_new_in_line(jffs2_mount_info *c, jffs2_inode_cache *ic) {
    return jffs2_icache_insert_as<true>(c, ic);
}
void jffs2_icache_remove(jffs2_mount_info *c, jffs2_inode_cache *ic);
// jffs2_icache_remove's work, inocache_lock held. Whoever loads or releases
// the inode still holds the entry.
__attribute__((always_inline)) static inline void
jffs2_icache_remove_locked(jffs2_mount_info *c, jffs2_inode_cache *old)
    REQUIRES(c->inocache_lock) {
    jffs2_inode_cache **link;
    if (jffs2_icache_seek(c, old->inum, &link) == old)
        *link = old->hash_next;
    if (old->cache_state != ICACHE_LOADING && old->cache_state != ICACHE_RELEASING)
        kmem_cache_free_fast(jffs2_inode_cache_slab, old); // jffs2_icache_release's, in line
}
// jffs2_icache_remove in line.
__attribute__((always_inline)) static inline void
jffs2_icache_remove_in_line(jffs2_mount_info *c, jffs2_inode_cache *old) {
    spin_lock(&c->inocache_lock);
    jffs2_icache_remove_locked(c, old);
    spin_unlock(&c->inocache_lock);
}
void jffs2_icache_set_state(jffs2_mount_info *c, jffs2_inode_cache *ic, u16 state);
// jffs2_icache_set_state in line. Sleepers queue themselves under
// inocache_lock, held here.
static inline void jffs2_icache_set_state_in_line(jffs2_mount_info *c, jffs2_inode_cache *ic,
                                                  u16 state) {
    spin_lock(&c->inocache_lock);
    ic->cache_state = state;
    if (waitqueue_active(&c->icache_wq))
        wake_up_all(&c->icache_wq);
    spin_unlock(&c->inocache_lock);
}
void jffs2_release_all_icaches(jffs2_mount_info *c);

// The fragment tree and directory-entry lists (fs/jffs2/nodelist.cpp).
jffs2_node_frag *jffs2_frag_find(rb_tree_root *root, u32 offset);
jffs2_node_frag *new_fragment(jffs2_full_dnode *fn, u32 start, u32 length);
void jffs2_fragtree_insert(jffs2_node_frag *newfrag, jffs2_node_frag *base);
int jffs2_fragtree_add_dnode(jffs2_mount_info *c, jffs2_i *f, jffs2_full_dnode *fn);
u32 jffs2_fragtree_shrink(jffs2_mount_info *c, rb_tree_root *root, u32 size);
void jffs2_frag_drop(jffs2_mount_info *c, jffs2_node_frag *frag);
void jffs2_fragtree_free(rb_tree_root *root, jffs2_mount_info *c);
void jffs2_dirent_list_add(jffs2_mount_info *c, jffs2_dirent_rec *n, jffs2_dirent_rec **list);

// Space reservation, accounting and obsoleting (fs/jffs2/space.cpp).
enum : int {
    RESV_NORMAL = 0,
    RESV_DELETION = 1,
    RESV_GC = 2,
    RESV_NORETRY = 3,
};
// 0 with alloc_sem held and *len usable bytes, or an error without it.
int jffs2_reserve_write_space(jffs2_mount_info *c, u32 minsize, u32 *len, int mode,
                              u32 summary_size) TRY_ACQUIRE(0, c->alloc_sem);
// The reservation past its usual case, alloc_sem and erase_completion_lock
// held and minsize padded: both let go of on an error, alloc_sem kept when
// it succeeds.
int jffs2_reserve_write_space_locked(jffs2_mount_info *c, u32 minsize, u32 *len, int mode)
    NO_THREAD_SAFETY_ANALYSIS;
// The reservation's reference slot. Most often the slot after the last
// reference lies in its block of references and is taken as
// jffs2_reserve_node_refs would take it, without its walk; else it walks.
static __always_inline int jffs2_reserve_one_ref_in_line(jffs2_mount_info *c, jffs2_eblock *jeb) {
    jffs2_node_ref *r = jeb->last_node;
    if (likely(r)) {
        if (r->flash_pos != REF_END_MARK)
            r++;
        if (likely(r->flash_pos != REF_CHAIN_MARK)) {
            jeb->ref_count = 1;
            return 0;
        }
    }
    return jffs2_reserve_node_refs(c, jeb, 1);
}
// jffs2_reserve_write_space in line: its usual case, the free blocks above
// the write reserve and nextblock with the room and more than its clean
// marker in use, takes the room and the reference slot with no call.
static __always_inline int jffs2_reserve_write_space_in_line(jffs2_mount_info *c, u32 minsize,
                                                              u32 *len, int mode)
    TRY_ACQUIRE(0, c->alloc_sem) NO_THREAD_SAFETY_ANALYSIS {
    minsize = jffs2_pad(minsize);
    mutex_lock(&c->alloc_sem);
    spin_lock(&c->erase_completion_lock);
    jffs2_eblock *jeb = c->nextblock;
    if (unlikely(c->nr_free_blocks + c->nr_erasing_blocks < c->reserve_write || !jeb ||
                 jeb->free_size < minsize ||
                 (c->marker_size && jeb->used_size == c->marker_size)))
        return jffs2_reserve_write_space_locked(c, minsize, len, mode);
    *len = jeb->free_size;
    spin_unlock(&c->erase_completion_lock);
    int ret = jffs2_reserve_one_ref_in_line(c, c->nextblock);
    if (unlikely(ret))
        mutex_unlock(&c->alloc_sem);
    return ret;
}
int jffs2_reserve_space_gc(jffs2_mount_info *c, u32 minsize, u32 *len, u32 summary_size);
void jffs2_gcd_poke(jffs2_mount_info *c);
bool jffs2_gc_very_dirty(jffs2_mount_info *c);
void jffs2_gcd_wake(jffs2_mount_info *c);
// Whether very_dirty_blocks holds very_dirty_wake blocks; a threshold of 0
// never fires.
static inline bool jffs2_gc_very_dirty_in_line(jffs2_mount_info *c) {
    u32 n = 0;
    for (list_head *p = c->very_dirty_blocks.next; p != &c->very_dirty_blocks; p = p->next)
        if (++n >= c->very_dirty_wake)
            return c->very_dirty_wake != 0;
    return false;
}
// jffs2_gc_wanted with the very-dirty count made only for a list that
// holds blocks, called or (count_in_line) in line; erase_completion_lock
// held.
static __always_inline bool jffs2_gc_wanted_in_line(jffs2_mount_info *c,
                                                    bool count_in_line = false) {
    if (c->pending_check_size)
        return true;
    if (c->nr_free_blocks + c->nr_erasing_blocks < c->reserve_gc_wake &&
        c->dirty_size + c->in_erase_size - c->nr_erasing_blocks * c->eblock_size >
            c->min_useful_dirty)
        return true;
    if (list_empty(&c->very_dirty_blocks))
        return false;
    return count_in_line ? jffs2_gc_very_dirty_in_line(c) : jffs2_gc_very_dirty(c);
}
// jffs2_reserve_done with the poke in line, for a caller with a frame to
// spare.
static inline void jffs2_reserve_done_in_line(jffs2_mount_info *c) RELEASE(c->alloc_sem) {
    spin_lock(&c->erase_completion_lock);
    if (c->gc_thread && jffs2_gc_wanted_in_line(c))
        jffs2_gcd_wake(c);
    spin_unlock(&c->erase_completion_lock);
    mutex_unlock(&c->alloc_sem);
}
// Ends a reservation: the collector poked, alloc_sem released.
static inline void jffs2_reserve_done(jffs2_mount_info *c) RELEASE(c->alloc_sem) {
    jffs2_gcd_poke(c);
    mutex_unlock(&c->alloc_sem);
}
// Holds a granted reservation, adopted after its taking succeeded:
// jffs2_reserve_guard r(&c->alloc_sem, guard_adopt, c). Its release is
// jffs2_reserve_done(c).
struct jffs2_reserve_ops {
    using lock_type = mutex;
    using state_type = jffs2_mount_info *;
    static constexpr bool lockless = false;
    static constexpr bool shared = false;
    static constexpr bool saves_state = true;
    static void release(mutex *, jffs2_mount_info *c) NO_THREAD_SAFETY_ANALYSIS {
        jffs2_reserve_done(c);
    }
};
using jffs2_reserve_guard = lock_guard<jffs2_reserve_ops>;
jffs2_node_ref *jffs2_record_written_node(jffs2_mount_info *c, u32 pos, u32 len,
                                          jffs2_inode_cache *ic);
void jffs2_mark_node_obsolete(jffs2_mount_info *c, jffs2_node_ref *ref);
// The same for a node of the inode whose cache the caller knows (owner):
// the node leaves that chain from its head, without the walk along it to
// the cache.
void jffs2_mark_node_obsolete_of(jffs2_mount_info *c, jffs2_node_ref *ref,
                                 jffs2_inode_cache *owner);

// Files n at *list, past every record of lower hash: it replaces a record
// of the same name (or gives way to it when that one is newer) among those
// of equal hash, else goes before the first of higher hash.
__attribute__((always_inline)) static inline void
jffs2_dirent_file_at(jffs2_mount_info *c, jffs2_dirent_rec *n, jffs2_dirent_rec **list) {
    const u32 hash = n->name_hash; // held apart: the name compare could alias it
    while (*list && (*list)->name_hash == hash) {
        jffs2_dirent_rec *old = *list;
        if (!strcmp(old->entry_name, n->entry_name)) {
            if (n->entry_version < old->entry_version) {
                jffs2_mark_node_obsolete(c, n->ref);
                jffs2_dirent_rec_release(n);
            } else {
                n->next_entry = old->next_entry;
                *list = n;
                if (old->ref)
                    jffs2_mark_node_obsolete(c, old->ref);
                jffs2_dirent_rec_release(old);
            }
            return;
        }
        list = &old->next_entry;
    }
    n->next_entry = *list;
    *list = n;
}

// Directory entries: one record per name, the newest by version, in
// ascending hash order.
__attribute__((always_inline)) static inline void
jffs2_dirent_list_add_in_line(jffs2_mount_info *c, jffs2_dirent_rec *n, jffs2_dirent_rec **list) {
    const u32 hash = n->name_hash;
    // The records of lower hash are passed with the one before them in hand.
    jffs2_dirent_rec *prev = nullptr;
    for (jffs2_dirent_rec *fd = *list; fd && fd->name_hash < hash; fd = fd->next_entry)
        prev = fd;
    jffs2_dirent_file_at(c, n, prev ? &prev->next_entry : list);
}

// The search from the hint has passed the records of lower hash already.
__attribute__((always_inline)) static inline void jffs2_dirent_add_in_line(jffs2_mount_info *c,
                                                                         jffs2_i *f,
                                                                         jffs2_dirent_rec *n) {
    jffs2_dirent_rec *prev = jffs2_dirent_before(f, n->name_hash);
    jffs2_dirent_file_at(c, n, prev ? &prev->next_entry : &f->dirents);
}

// Reports counters that do not add up and stops (space.cpp).
[[noreturn]] void jffs2_acct_screwed(jffs2_mount_info *c, jffs2_eblock *jeb);
void jffs2_acct_check(jffs2_mount_info *c, jffs2_eblock *jeb);

// Flash access (fs/jffs2/wbuf.cpp).
int jffs2_flash_setup(jffs2_mount_info *c);
void jffs2_flash_teardown(jffs2_mount_info *c);
// A buffered mount's fetch, store and vector write go through the write
// buffer, out of line; an unbuffered one's are the device's own calls, in
// line below.
int jffs2_flash_fetch_buffered(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen, u8 *buf);
int jffs2_flash_store_buffered(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen,
                               const u8 *buf);
int jffs2_flash_writev_buffered(jffs2_mount_info *c, const kvec *vecs, unsigned long count,
                                u32 ofs, size_t *retlen, u32 ino);
// A vector write on a device without one, or for a caller that wants no
// length.
int jffs2_flash_raw_writev_slow(jffs2_mount_info *c, const kvec *vecs, unsigned long count,
                                u32 ofs, size_t *retlen);
int jffs2_wbuf_pad_flush(jffs2_mount_info *c);
int jffs2_wbuf_gc_flush(jffs2_mount_info *c, u32 ino);

// Sets the mount's device and the one its reads and writes reach.
static inline void jffs2_set_device(jffs2_mount_info *c, mtd_device *mtd) {
    u64 start;
    mtd_device *dev = mtd_part_window(mtd, &start);
    if (start + mtd->size > 0xffffffffull) {
        dev = mtd;
        start = 0;
    }
    c->mtd = mtd;
    c->flash = dev;
    c->flash_base = (u32)start;
}

// has_ops: the device is known to read and write bytes (JFFS2_MF_CLEARS).
static inline int jffs2_flash_fetch_as(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen,
                                       u8 *buf, bool has_ops) {
    if (unlikely(jffs2_buffered(c)))
        return jffs2_flash_fetch_buffered(c, ofs, len, retlen, buf);
    *retlen = 0;
    mtd_device *dev = c->flash;
    if (!has_ops && !dev->read)
        return -EIO;
    return dev->read(dev, ofs + c->flash_base, len, retlen, buf);
}

static inline int jffs2_flash_fetch(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen,
                                    u8 *buf) {
    return jffs2_flash_fetch_as(c, ofs, len, retlen, buf, false);
}

static inline int jffs2_flash_raw_write_as(jffs2_mount_info *c, u32 ofs, size_t len,
                                           size_t *retlen, const u8 *buf, bool has_ops) {
    *retlen = 0;
    mtd_device *dev = c->flash;
    if (!has_ops && !dev->write_bytes)
        return -EROFS;
    return dev->write_bytes(dev, ofs + c->flash_base, len, retlen, buf);
}

static inline int jffs2_flash_raw_write(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen,
                                        const u8 *buf) {
    return jffs2_flash_raw_write_as(c, ofs, len, retlen, buf, false);
}

static inline int jffs2_flash_raw_writev(jffs2_mount_info *c, const kvec *vecs,
                                         unsigned long count, u32 ofs, size_t *retlen) {
    mtd_device *dev = c->flash;
    if (likely(retlen && dev->write_vector))
        return dev->write_vector(dev, vecs, count, ofs + c->flash_base, retlen);
    return jffs2_flash_raw_writev_slow(c, vecs, count, ofs, retlen);
}

static inline int jffs2_flash_store_as(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen,
                                       const u8 *buf, bool has_ops) {
    if (unlikely(jffs2_buffered(c)))
        return jffs2_flash_store_buffered(c, ofs, len, retlen, buf);
    return jffs2_flash_raw_write_as(c, ofs, len, retlen, buf, has_ops);
}

static inline int jffs2_flash_store(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen,
                                    const u8 *buf) {
    return jffs2_flash_store_as(c, ofs, len, retlen, buf, false);
}

static inline int jffs2_flash_writev(jffs2_mount_info *c, const kvec *vecs, unsigned long count,
                                     u32 ofs, size_t *retlen, u32 ino) {
    if (unlikely(jffs2_buffered(c)))
        return jffs2_flash_writev_buffered(c, vecs, count, ofs, retlen, ino);
    return jffs2_flash_raw_writev(c, vecs, count, ofs, retlen);
}
// Takes a block whose write failed out of use; any: it may hold no node.
void jffs2_eblock_retire(jffs2_mount_info *c, jffs2_eblock *jeb, int any)
    REQUIRES(c->erase_completion_lock);

// Compressors (fs/jffs2/compr.cpp).
struct jffs2_compr_ops {
    list_head list;
    int rank;
    const char *name;
    u8 ctype;
    int (*compress)(const u8 *in, u8 *out, u32 *srclen, u32 *dstlen);
    int (*decompress)(const u8 *in, u8 *out, u32 srclen, u32 dstlen);
    int users;
};
int jffs2_compr_add(jffs2_compr_ops *comp);
int jffs2_compr_remove(jffs2_compr_ops *comp);
u16 jffs2_compress_block(jffs2_mount_info *c, jffs2_i *f, const u8 *data, u8 **out, u32 *datalen,
                         u32 *cdatalen);
void jffs2_compr_buf_release(u8 *out, const u8 *data);
int jffs2_decompress(jffs2_mount_info *c, jffs2_i *f, u16 type, const u8 *in, u8 *out, u32 inlen,
                     u32 outlen);
int jffs2_compressors_register(void);
int jffs2_compressors_unregister(void);
int jffs2_rtime_pack(const u8 *in, u8 *out, u32 *srclen, u32 *dstlen);
int jffs2_rtime_unpack(const u8 *in, u8 *out, u32 srclen, u32 dstlen);
int jffs2_zlib_pack(const u8 *in, u8 *out, u32 *srclen, u32 *dstlen);
int jffs2_zlib_unpack(const u8 *in, u8 *out, u32 srclen, u32 dstlen);

// Reading data (fs/jffs2/read.cpp).
int jffs2_read_node_data(jffs2_mount_info *c, jffs2_i *f, jffs2_full_dnode *fd, u8 *buf, u32 ofs,
                         u32 len);
int jffs2_read_file_range(jffs2_mount_info *c, jffs2_i *f, u8 *buf, u32 offset, u32 len);
int jffs2_page_fill(inode *ino, page *pg);
int jffs2_page_fill_unlock(inode *ino, page *pg);
int jffs2_page_read(file *filp, page *pg);

// Collecting and building inodes (fs/jffs2/readinode.cpp).
int check_tn_node(jffs2_mount_info *c, jffs2_tmp_dnode *tn);
void jffs2_tmp_dnode_discard(jffs2_mount_info *c, jffs2_tmp_dnode *tn);
void jffs2_tmp_tree_free(rb_tree_root *tree);
int jffs2_do_read_inode(jffs2_mount_info *c, jffs2_i *f, u32 ino, jffs2_raw_inode *latest);
int jffs2_verify_inode_crcs(jffs2_mount_info *c, jffs2_inode_cache *ic);
void jffs2_release_inode_info(jffs2_mount_info *c, jffs2_i *f);

// Erasing (fs/jffs2/erase.cpp).
void jffs2_erase_queue_run(jffs2_mount_info *c, int count);
// The index of the first of the n words at w that is not all ones, or n.
u32 jffs2_first_unerased(const u32 *w, u32 n);
void jffs2_eblock_drop_refs(jffs2_mount_info *c, jffs2_eblock *jeb);

// Writing nodes (fs/jffs2/write.cpp). The least a data node carries.
#define JFFS2_MIN_DATA_LEN 128
void jffs2_fill_dnode_head(jffs2_raw_inode *ri, u32 ino, u32 stored);
// jffs2_fill_dnode_head in line.
static inline void jffs2_fill_dnode_head_in_line(jffs2_raw_inode *ri, u32 ino, u32 stored) {
    constexpr u32 half = jffs2_header_crc_of(JFFS2_NODETYPE_INODE, 0);
    ri->magic = cpu_to_be16(JFFS2_NODE_MAGIC);
    ri->nodetype = cpu_to_be16(JFFS2_NODETYPE_INODE);
    ri->totlen = cpu_to_be32(sizeof(*ri) + stored);
    ri->header_crc = cpu_to_be32(jffs2_header_crc_typed(half, (jffs2_node_header *)ri));
    ri->ino = cpu_to_be32(ino);
}
// jffs2_fill_dnode_head_in_line for a node with no data: its header, and so
// its header CRC, is fixed.
static inline void jffs2_fill_meta_head_in_line(jffs2_raw_inode *ri, u32 ino) {
    constexpr u32 crc = jffs2_header_crc_of(JFFS2_NODETYPE_INODE, sizeof(jffs2_raw_inode));
    ri->magic = cpu_to_be16(JFFS2_NODE_MAGIC);
    ri->nodetype = cpu_to_be16(JFFS2_NODETYPE_INODE);
    ri->totlen = cpu_to_be32(sizeof(*ri));
    ri->header_crc = cpu_to_be32(crc);
    ri->ino = cpu_to_be32(ino);
}
void jffs2_seal_dnode(jffs2_raw_inode *ri, const u8 *data, u32 stored);
void jffs2_seal_dirent(jffs2_raw_dirent *rd, const u8 *name, u32 namelen);
jffs2_full_dnode *jffs2_write_dnode(jffs2_mount_info *c, jffs2_i *f, jffs2_raw_inode *ri,
                                    const u8 *data, u32 datalen, int mode);
jffs2_dirent_rec *jffs2_write_dirent(jffs2_mount_info *c, jffs2_i *f, jffs2_raw_dirent *rd,
                                     const u8 *name, u32 namelen, int mode);
void jffs2_drop_meta_node(jffs2_mount_info *c, jffs2_i *f);
int jffs2_write_inode_range(jffs2_mount_info *c, jffs2_i *f, jffs2_raw_inode *ri, const u8 *data,
                            u32 offset, u32 writelen, u32 *retlen);
int jffs2_write_name(jffs2_mount_info *c, jffs2_i *dir_f, u32 ino, u8 type, const u8 *name,
                     u32 namelen, u32 time);
int jffs2_node_create(jffs2_mount_info *c, jffs2_i *dir_f, jffs2_i *f, jffs2_raw_inode *ri,
                      const u8 *name, u32 namelen);
int jffs2_node_link(jffs2_mount_info *c, jffs2_i *dir_f, u32 ino, u8 type, const u8 *name,
                    u32 namelen, u32 time);
int jffs2_node_unlink(jffs2_mount_info *c, jffs2_i *dir_f, const u8 *name, u32 namelen,
                      jffs2_i *dead_f, u32 time);
int jffs2_node_new_inode(jffs2_mount_info *c, jffs2_i *f, u32 mode, jffs2_raw_inode *ri);
// The directory operations' unlink (fs/jffs2/write.cpp), beside the node
// level's, which it takes in line.
int jffs2_dir_unlink(inode *dir, dentry *d);
// And the create, beside the new file's node writes, which it takes in line.
int jffs2_dir_create(inode *dir, dentry *d, int mode, lookup_state *ls);
// The writes of a name given its hash (full_name_hash), as a dentry or a
// directory's record carries it: the exported forms hash the name first.
jffs2_dirent_rec *jffs2_write_dirent_hashed(jffs2_mount_info *c, jffs2_i *f, jffs2_raw_dirent *rd,
                                            const u8 *name, u32 namelen, u32 hash, int mode);
int jffs2_write_name_hashed(jffs2_mount_info *c, jffs2_i *dir_f, u32 ino, u8 type, const u8 *name,
                            u32 namelen, u32 hash, u32 time);
int jffs2_node_unlink_hashed(jffs2_mount_info *c, jffs2_i *dir_f, const u8 *name, u32 namelen,
                             u32 hash, jffs2_i *dead_f, u32 time);
// jffs2_node_new_inode in line.
static inline int jffs2_node_new_inode_in_line(jffs2_mount_info *c, jffs2_i *f, u32 mode,
                                               jffs2_raw_inode *ri) {
    jffs2_inode_cache *ic = jffs2_icache_alloc();
    if (!ic)
        return -ENOMEM;
    __builtin_memset(ic, 0, sizeof(*ic)); // stores in line
    f->inocache = ic;
    ic->links_or_parent = 1;
    ic->node_chain = cache_as_ref(ic);
    ic->cache_state = ICACHE_INCORE;
    jffs2_fill_meta_head_in_line(ri, jffs2_icache_insert_new_in_line(c, ic));
    ri->imode = cpu_to_be32(mode);
    ri->node_version = cpu_to_be32(1);
    f->top_version = 1;
    return 0;
}

// Garbage collection (fs/jffs2/gc.cpp, fs/jffs2/background.cpp).
int jffs2_garbage_collect_pass(jffs2_mount_info *c);
int jffs2_gc_copy_pristine(jffs2_mount_info *c, jffs2_inode_cache *ic, jffs2_node_ref *raw);
int jffs2_gc_live_node(jffs2_mount_info *c, jffs2_eblock *jeb, jffs2_node_ref *raw, jffs2_i *f);
int garbage_collect_dirent(jffs2_mount_info *c, jffs2_eblock *jeb, jffs2_i *f,
                           jffs2_dirent_rec *fd);
int jffs2_gcd_start(jffs2_mount_info *c);
void jffs2_gcd_stop(jffs2_mount_info *c);
bool jffs2_gc_wanted(jffs2_mount_info *c);

// Mount scan and build (fs/jffs2/scan.cpp, fs/jffs2/build.cpp).
enum : int {
    EBSTATE_ERASED = 0,
    EBSTATE_FULL = 1,
    EBSTATE_PARTIAL = 2,
    EBSTATE_MARKER_ONLY = 3,
    EBSTATE_GARBAGE = 4,
    EBSTATE_BAD = 5,
};
int jffs2_scan_medium(jffs2_mount_info *c);
jffs2_inode_cache *jffs2_scan_make_inode_cache(jffs2_mount_info *c, u32 ino);
int jffs2_scan_read(jffs2_mount_info *c, u8 *buf, u32 ofs, u32 len);
int jffs2_mount_build(jffs2_mount_info *c);
void jffs2_compute_thresholds(jffs2_mount_info *c);
void jffs2_free_block_table(jffs2_mount_info *c);
void jffs2_block_lists_init(jffs2_mount_info *c);

// Inodes in the VFS (fs/jffs2/fs.cpp) and the directory and file tables
// (fs/jffs2/dir.cpp, fs/jffs2/file.cpp).
inode *jffs2_read_inode(super_block *sb, unsigned long ino);
inode *jffs2_inode_create(inode *dir, u32 mode, jffs2_raw_inode *ri);
int jffs2_setattr_op(dentry *d, attr_change *attr);
int jffs2_setattr_write(inode *ino, attr_change *attr);
void jffs2_inode_evict(inode *ino);
void jffs2_inode_dirtied(inode *ino);
jffs2_i *jffs2_gc_get_inode(jffs2_mount_info *c, u32 ino, bool unlinked);
void jffs2_gc_put_inode(jffs2_mount_info *c, jffs2_i *f);
u8 *jffs2_gc_get_page(jffs2_mount_info *c, jffs2_i *f, u32 offset, page **cookie);
void jffs2_gc_put_page(jffs2_mount_info *c, u8 *data, page **cookie);
u8 jffs2_dtype_of(u32 mode);
// The time stamps nodes carry: seconds.
// get_seconds in line: the coarse wall time's seconds word, read as it
// reads it.
static inline u32 jffs2_now(void) { return (u32)READ_ONCE(tk_wall_coarse.tv_sec); }
long jffs2_file_ioctl(file *filp, unsigned cmd, unsigned long arg);
int jffs2_file_sync(file *filp, dentry *d, int datasync);
extern const inode_operations jffs2_dir_iops;
extern const file_operations jffs2_dir_fops;
extern const inode_operations jffs2_file_iops;
extern const file_operations jffs2_file_fops;
extern const address_space_ops jffs2_file_aops;
extern const inode_operations jffs2_symlink_iops;
}

// The space invariants, checked in line after each change of the counters:
// a block's five classes add up to its size, the mount's seven to the
// medium's.
static inline bool jffs2_block_acct_wrong(const jffs2_mount_info *c, const jffs2_eblock *jeb) {
    return jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->waste_size +
               jeb->pending_check_size !=
           c->eblock_size;
}

static inline void jffs2_mount_acct_check_nolock(jffs2_mount_info *c) {
    if (unlikely(c->used_size + c->dirty_size + c->free_size + c->in_erase_size +
                     c->bad_block_size + c->waste_size + c->pending_check_size !=
                 c->fs_size))
        jffs2_acct_screwed(c, nullptr);
}

static inline void __jffs2_dbg_acct_sanity_check_nolock(jffs2_mount_info *c, jffs2_eblock *jeb) {
    if (unlikely(jeb && jffs2_block_acct_wrong(c, jeb)))
        jffs2_acct_screwed(c, jeb);
    jffs2_mount_acct_check_nolock(c);
}

// The same for a block that is known to be there: no test of it kept
// across the caller's calls.
static inline void jffs2_acct_check_block_nolock(jffs2_mount_info *c, jffs2_eblock *jeb) {
    if (unlikely(jffs2_block_acct_wrong(c, jeb)))
        jffs2_acct_screwed(c, jeb);
    jffs2_mount_acct_check_nolock(c);
}

// jffs2_record_written_node in line; its misplaced-node report and its
// filled nextblock's refiling out of line (fs/jffs2/space.cpp).
jffs2_node_ref *jffs2_record_misplaced(jffs2_mount_info *c, u32 pos);
void jffs2_record_filled(jffs2_mount_info *c, jffs2_eblock *jeb)
    REQUIRES(c->erase_completion_lock);
// The node's place is checked under the lock, once: a node at nextblock's
// writing position takes the slot after its last reference with no test of
// the position again. That position with room after it lies in nextblock,
// so that the usual node's block is nextblock with no look-up.
__attribute__((always_inline)) static inline jffs2_node_ref *
jffs2_record_written_node_in_line(jffs2_mount_info *c, u32 pos, u32 len, jffs2_inode_cache *ic) {
    u32 ofs = pos & ~3u;
    spin_guard g(&c->erase_completion_lock);
    jffs2_eblock *next = c->nextblock;
    jffs2_eblock *jeb = next;
    if (unlikely(!next || ofs != eb_write_pos(c, next) || !next->free_size)) {
        jeb = jffs2_block_of(c, ofs);
        if (next || (pos & 3) != REF_STALE) {
            g.unlock();
            return jffs2_record_misplaced(c, pos);
        }
    }
    jffs2_node_ref *ref;
    jffs2_node_ref *r = jeb->last_node + 1;
    if (likely(next && jeb->first_ref && r->flash_pos == REF_END_MARK && jeb->ref_count)) {
        jeb->ref_count--;
        ref = jffs2_place_node_ref(c, jeb, r, pos, len, ic);
    } else {
        ref = jffs2_link_node_ref(c, jeb, pos, len, ic);
    }
    if (!jeb->free_size && !jeb->dirty_size && jeb->waste_size <= JFFS2_DIRTY_THRESHOLD &&
        jeb == next)
        jffs2_record_filled(c, jeb);
    jffs2_acct_check_block_nolock(c, jeb);
    return ref;
}
