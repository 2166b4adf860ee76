// JFFS2 mount records for the suites: erase blocks of a given size over a
// device that is never read, with helpers that link nodes at a block's write
// position; and a read-only mount of a RAM flash device, with writers of
// the nodes a medium holds.
#pragma once

#include <fs/jffs2/jffs2_internal.h>
#include <tests/kernel/drivers/mtd/mtd_ram.h>
#include <xumel/err.h>
#include <xumel/fs.h>
#include <xumel/mount.h>
#include <xumel/slab.h>
#include <xumel/string.h>

struct jffs2_fixture {
    jffs2_mount_info c;
    super_block sb;
    mtd_device mtd;
};

static inline jffs2_mount_info *jffs2_fixture_init(jffs2_fixture *fx, u32 eblock_size,
                                                   u32 nr_blocks) {
    memset(fx, 0, sizeof(*fx));
    jffs2_mount_info *c = &fx->c;
    fx->sb.s_flags = MS_RDONLY;
    fx->mtd.type = MTD_TYPE_NOR;
    fx->mtd.flags = MTD_FLAG_BIT_WRITABLE;
    jffs2_set_device(c, &fx->mtd);
    c->vfs_sb = &fx->sb;
    c->eblock_size = eblock_size;
    c->nr_blocks = nr_blocks;
    c->fs_size = c->free_size = eblock_size * nr_blocks;
    spin_lock_init(&c->erase_completion_lock);
    spin_lock_init(&c->inocache_lock);
    mutex_init(&c->erase_free_sem);
    init_waitqueue_head(&c->icache_wq);
    jffs2_block_lists_init(c);
    c->eblocks = (jffs2_eblock *)kzalloc(nr_blocks * sizeof(jffs2_eblock), GFP_KERNEL);
    c->icache_table = jffs2_icache_table_alloc();
    for (u32 i = 0; i < nr_blocks; i++) {
        c->eblocks[i].base = i * eblock_size;
        c->eblocks[i].free_size = eblock_size;
        list_add_tail(&c->eblocks[i].link, &c->free_list);
    }
    // Nodes go into block 0, which stays put as the block being written.
    list_del(&c->eblocks[0].link);
    INIT_LIST_HEAD(&c->eblocks[0].link);
    c->nextblock = &c->eblocks[0];
    return c;
}

static inline void jffs2_fixture_free(jffs2_fixture *fx) {
    jffs2_release_all_node_refs(&fx->c);
    jffs2_release_all_icaches(&fx->c);
    kfree(fx->c.eblocks);
    kfree(fx->c.icache_table);
}

// Links a node of len bytes in state st at the write position of block b.
static inline jffs2_node_ref *jffs2_fixture_node(jffs2_mount_info *c, u32 b, u32 len, u32 st,
                                                 jffs2_inode_cache *ic = nullptr) {
    jffs2_eblock *jeb = &c->eblocks[b];
    if (jffs2_reserve_node_refs(c, jeb, 1))
        return nullptr;
    return jffs2_link_node_ref(c, jeb, eb_write_pos(c, jeb) | st, len, ic);
}

// A data node of the range [start, start + len) with a reference of 100 bytes.
static inline jffs2_full_dnode *jffs2_fixture_dnode(jffs2_mount_info *c, u32 start, u32 len) {
    jffs2_full_dnode *fn = jffs2_full_dnode_alloc();
    fn->ref = jffs2_fixture_node(c, 0, 100, REF_PRISTINE);
    fn->start = start;
    fn->length = len;
    fn->frag_count = 0;
    return fn;
}

// A RAM flash device (ram, made by the user) mounted as JFFS2 through the
// VFS: mount() registers the device the first time and mounts it with
// flags; the end unmounts, unregisters and frees it.
struct jffs2_ram_mount {
    mtd_ram *ram = nullptr;
    vfsmount *mnt = nullptr;
    jffs2_mount_info *c = nullptr;
    bool added = false;

    bool mount(int flags = 0) {
        if (!added) {
            if (add_mtd_device(&ram->mtd))
                return false;
            added = true;
        }
        char name[16];
        snprintf(name, sizeof(name), "mtd%d", ram->mtd.slot_no);
        vfsmount *m = do_kern_mount("jffs2", flags, name, nullptr);
        if (IS_ERR(m))
            return false;
        mnt = m;
        c = JFFS2_SB_INFO(m->mnt_sb);
        return true;
    }
    void unmount() {
        if (mnt)
            mntput(mnt);
        mnt = nullptr;
        c = nullptr;
    }
    ~jffs2_ram_mount() {
        unmount();
        if (added)
            del_mtd_device(&ram->mtd);
        mtd_ram_free(ram);
    }
};

struct jffs2_ram_rig {
    mtd_ram *ram;
    jffs2_mount_info c;
    super_block sb;
};

static inline void put_header(u8 *p, u16 type, u32 totlen) {
    jffs2_node_header *h = (jffs2_node_header *)p;
    h->magic = cpu_to_be16(JFFS2_NODE_MAGIC);
    h->nodetype = cpu_to_be16(type);
    h->totlen = cpu_to_be32(totlen);
    h->header_crc = cpu_to_be32(jffs2_header_crc(h));
}

// A directory entry at p; its padded length.
static inline u32 put_dirent(u8 *p, u32 pino, u32 ver, u32 ino, const char *name, u8 dtype) {
    u32 len = (u32)strlen(name);
    jffs2_raw_dirent *rd = (jffs2_raw_dirent *)p;
    put_header(p, JFFS2_NODETYPE_DIRENTRY, sizeof(*rd) + len);
    rd->parent_ino = cpu_to_be32(pino);
    rd->node_version = cpu_to_be32(ver);
    rd->ino = cpu_to_be32(ino);
    rd->dir_mtime = 0;
    rd->nsize = (u8)len;
    rd->dtype = dtype;
    rd->reserved[0] = rd->reserved[1] = 0;
    rd->body_crc = cpu_to_be32(jffs2_dirent_crc(rd));
    memcpy(rd->name, name, len);
    rd->name_crc = cpu_to_be32(jffs2_crc(name, len));
    return jffs2_pad(sizeof(*rd) + len);
}

// An inode node of plain data for [ofs, ofs + len) of a file of size bytes
// at p; its padded length.
static inline u32 put_inode_at(u8 *p, u32 ino, u32 ver, u32 mode, u32 ofs, u32 size,
                               const u8 *data, u32 len) {
    jffs2_raw_inode *ri = (jffs2_raw_inode *)p;
    memset(ri, 0, sizeof(*ri));
    put_header(p, JFFS2_NODETYPE_INODE, sizeof(*ri) + len);
    ri->ino = cpu_to_be32(ino);
    ri->node_version = cpu_to_be32(ver);
    ri->imode = cpu_to_be32(mode);
    ri->file_size = cpu_to_be32(size);
    ri->data_offset = cpu_to_be32(ofs);
    ri->packed_len = ri->plain_len = cpu_to_be32(len);
    memcpy(ri->data, data, len);
    ri->payload_crc = cpu_to_be32(jffs2_crc(data, len));
    ri->body_crc = cpu_to_be32(jffs2_inode_crc(ri));
    return jffs2_pad(sizeof(*ri) + len);
}

// A whole file of the text's bytes.
static inline u32 put_inode(u8 *p, u32 ino, u32 ver, u32 mode, const char *data) {
    u32 len = (u32)strlen(data);
    return put_inode_at(p, ino, ver, mode, 0, len, (const u8 *)data, len);
}

static inline u32 put_marker(u8 *p) {
    put_header(p, JFFS2_NODETYPE_CLEAN, 12);
    return 12;
}

static inline bool rig_init(jffs2_ram_rig *r, u32 blocks, u32 eb = 0x10000) {
    memset(r, 0, sizeof(*r));
    r->ram = mtd_ram_new("jffs2-ram", blocks * eb, eb);
    if (!r->ram)
        return false;
    jffs2_mount_info *c = &r->c;
    r->sb.s_flags = MS_RDONLY;
    jffs2_set_device(c, &r->ram->mtd);
    c->vfs_sb = &r->sb;
    c->fs_size = blocks * eb;
    c->eblock_size = eb;
    c->marker_size = 12;
    spin_lock_init(&c->erase_completion_lock);
    spin_lock_init(&c->inocache_lock);
    mutex_init(&c->erase_free_sem);
    init_waitqueue_head(&c->icache_wq);
    c->icache_table = jffs2_icache_table_alloc();
    return c->icache_table != nullptr;
}

static inline void rig_free(jffs2_ram_rig *r) {
    if (r->c.eblocks) {
        jffs2_release_all_icaches(&r->c);
        jffs2_release_all_node_refs(&r->c);
        jffs2_free_block_table(&r->c);
    }
    kfree(r->c.icache_table);
    mtd_ram_free(r->ram);
}
