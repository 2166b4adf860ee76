// The JFFS2 records: the format's CRC, node references in reference blocks,
// the fragment tree and the directory-entry list.
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/fs/jffs2/jffs2_fixture.h>
#include <xumel/dcache.h>

static void jffs2_crc_rule(xtest *t) {
    XT_EXPECT_EQ(t, jffs2_crc("abc", 3), 0xca6598d0u);
    // The header CRC is taken with the valid bit set, so clearing it in place
    // keeps the header good; a CRC over the cleared type does not.
    jffs2_node_header h = {cpu_to_be16(JFFS2_NODE_MAGIC), cpu_to_be16(JFFS2_NODETYPE_INODE),
                           cpu_to_be32(68), 0};
    u32 crc = jffs2_header_crc(&h);
    XT_EXPECT_EQ(t, crc, jffs2_crc(&h, 8));
    h.nodetype = cpu_to_be16(JFFS2_NODETYPE_INODE & ~JFFS2_NODE_VALID);
    XT_EXPECT_EQ(t, jffs2_header_crc(&h), crc);
    XT_EXPECT(t, jffs2_crc(&h, 8) != crc);
}

// The fixed headers' CRCs, taken from tables or at compile time, are the
// CRCs of the headers as filled: an entry's for each kind of name length,
// past the table's too, and a node with no data; the body CRCs taken on
// from them are the CRCs of the whole fixed parts.
static void jffs2_fixed_header_crcs(xtest *t) {
    // The names from an odd address, their bytes all different.
    static u8 names[302];
    for (u32 i = 0; i < sizeof(names); i++)
        names[i] = (u8)(i * 7 + 1);
    const u8 *name = names + 1;
    static const u32 lens[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 254, 255, 256, 300};
    for (u32 n : lens) {
        jffs2_raw_dirent rd = {};
        rd.ino = cpu_to_be32(0x01020304 + n);
        rd.dir_mtime = cpu_to_be32(0xfedcba98);
        jffs2_seal_dirent(&rd, name, n);
        if (be32_to_cpu(rd.header_crc) != jffs2_header_crc((jffs2_node_header *)&rd) ||
            be32_to_cpu(rd.totlen) != sizeof(rd) + n ||
            be32_to_cpu(rd.body_crc) != jffs2_crc(&rd, JFFS2_DIRENT_CRC_LEN) ||
            be32_to_cpu(rd.name_crc) != jffs2_crc(name, n))
            xtest_fail(t, __FILE__, __LINE__, "entry header of a %u-byte name", n);
    }
    // A known type's header CRC from its half with no length and the length's.
    static const u32 totlens[] = {0, 40, 68, 295, 4164, 0x12345678};
    static const u16 types[] = {JFFS2_NODETYPE_INODE, JFFS2_NODETYPE_DIRENTRY};
    for (u16 type : types)
        for (u32 len : totlens) {
            jffs2_node_header h = {cpu_to_be16(JFFS2_NODE_MAGIC), cpu_to_be16(type),
                                   cpu_to_be32(len), 0};
            if (jffs2_header_crc_typed(jffs2_header_crc_of(type, 0), &h) != jffs2_header_crc(&h))
                xtest_fail(t, __FILE__, __LINE__, "type %04x, length %u", type, len);
        }
    jffs2_raw_inode ri = {};
    jffs2_fill_meta_head_in_line(&ri, 77);
    XT_EXPECT_EQ(t, be32_to_cpu(ri.header_crc), jffs2_header_crc((jffs2_node_header *)&ri));
    XT_EXPECT_EQ(t, be32_to_cpu(ri.totlen), (u32)sizeof(ri));
    XT_EXPECT_EQ(t, be32_to_cpu(ri.ino), 77u);
    jffs2_raw_inode rv = {};
    jffs2_fill_dnode_head(&rv, 77, 0);
    XT_EXPECT_EQ(t, memcmp(&rv, &ri, sizeof(ri)), 0);
    // A data node's header and body CRCs as sealed, for a few stored lengths.
    static const u32 stored[] = {0, 1, 4096};
    static u8 data[4096];
    memset(data, 0x5a, sizeof(data));
    for (u32 n : stored) {
        jffs2_raw_inode d = {};
        jffs2_fill_dnode_head(&d, 78, n);
        d.data_offset = cpu_to_be32(0x1000);
        d.plain_len = d.packed_len = cpu_to_be32(n);
        jffs2_seal_dnode(&d, data, n);
        if (be32_to_cpu(d.header_crc) != jffs2_crc(&d, JFFS2_HEADER_CRC_LEN) ||
            be32_to_cpu(d.body_crc) != jffs2_crc(&d, JFFS2_INODE_CRC_LEN))
            xtest_fail(t, __FILE__, __LINE__, "data node of %u bytes", n);
    }
}

static void jffs2_device_numbers(xtest *t) {
    struct {
        u32 major, minor;
        int len;
    } cases[] = {{8, 1, 2}, {255, 255, 2}, {256, 0, 4}, {0, 256, 4}, {300, 1, 4}, {4095, 0xfffff, 4}};
    for (auto &k : cases) {
        u8 b[4];
        XT_EXPECT_EQ(t, jffs2_encode_dev(b, k.major, k.minor), k.len);
        u32 ma, mi;
        XT_EXPECT(t, jffs2_decode_dev(b, k.len, &ma, &mi));
        XT_EXPECT_EQ(t, ma, k.major);
        XT_EXPECT_EQ(t, mi, k.minor);
    }
    u8 b[3] = {};
    u32 ma, mi;
    XT_EXPECT(t, !jffs2_decode_dev(b, 3, &ma, &mi));
}

static void jffs2_refs_chain(xtest *t) {
    jffs2_fixture fx;
    jffs2_mount_info *c = jffs2_fixture_init(&fx, 0x10000, 4);
    jffs2_eblock *jeb = &c->eblocks[1];
    list_del(&jeb->link);
    INIT_LIST_HEAD(&jeb->link);
    XT_EXPECT_EQ(t, jffs2_reserve_node_refs(c, jeb, 0), 0);
    XT_EXPECT(t, jeb->last_node == nullptr); // nothing allocated for 0 slots
    jffs2_node_ref *r[32];
    for (int i = 0; i < 32; i++)
        r[i] = jffs2_fixture_node(c, 1, 16, REF_PRISTINE);
    // The 31st reference is the first slot of a second reference block.
    jffs2_refblock *first = (jffs2_refblock *)r[0];
    XT_EXPECT(t, r[29] == &first->slot[29]);
    XT_EXPECT(t, r[30] == first->slot[JFFS2_REFS_PER_BLOCK].ino_next);
    XT_EXPECT(t, ref_next(r[29]) == r[30]);
    XT_EXPECT(t, ref_next(r[31]) == nullptr);
    XT_EXPECT_EQ(t, jffs2_ref_length(c, jeb, r[29]), 16u);
    // The last node measures to the write position; a gap behind a stale
    // last node lengthens it instead of adding a reference.
    XT_EXPECT_EQ(t, jffs2_ref_length(c, jeb, r[31]), 16u);
    jffs2_node_ref *stale = jffs2_fixture_node(c, 1, 8, REF_STALE);
    XT_EXPECT_EQ(t, jffs2_account_dirty_gap(c, jeb, 24), 0);
    XT_EXPECT(t, jeb->last_node == stale);
    XT_EXPECT_EQ(t, jffs2_ref_length(c, jeb, stale), 32u);
    XT_EXPECT_EQ(t, jeb->dirty_size, 32u);
    XT_EXPECT_EQ(t, jeb->used_size, 32u * 16);
    XT_EXPECT_EQ(t, jeb->free_size + jeb->used_size + jeb->dirty_size, 0x10000u);
    // A gap behind a valid node is a stale reference of its own.
    jffs2_fixture_node(c, 1, 4, REF_SETTLED);
    XT_EXPECT_EQ(t, jffs2_reserve_node_refs(c, jeb, 1), 0);
    XT_EXPECT_EQ(t, jffs2_account_dirty_gap(c, jeb, 12), 0);
    XT_EXPECT(t, ref_stale(jeb->last_node));
    XT_EXPECT_EQ(t, jffs2_ref_length(c, jeb, jeb->last_node), 12u);
    __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
    jffs2_fixture_free(&fx);
}

// The fragments of a tree as (start, length, node start) triples.
static int frag_list(rb_tree_root *root, u32 *out, int max) {
    int n = 0;
    for (jffs2_node_frag *f = frag_first(root); f && n < max; f = frag_next(f), n++) {
        out[3 * n] = f->start;
        out[3 * n + 1] = f->length;
        out[3 * n + 2] = f->dnode ? f->dnode->start : 0xffffffff;
    }
    return n;
}

static void jffs2_fragtree_cases(xtest *t) {
    jffs2_fixture fx;
    jffs2_mount_info *c = jffs2_fixture_init(&fx, 0x10000, 4);
    jffs2_i f = {};
    u32 got[30];

    // A node at 8192 of an empty file: a hole before it.
    jffs2_full_dnode *a = jffs2_fixture_dnode(c, 8192, 4096);
    XT_EXPECT_EQ(t, jffs2_fragtree_add_dnode(c, &f, a), 0);
    XT_ASSERT(t, frag_list(&f.frag_root, got, 10) == 2);
    XT_EXPECT(t, got[0] == 0 && got[1] == 8192 && got[2] == 0xffffffff);
    XT_EXPECT(t, got[3] == 8192 && got[4] == 4096 && got[5] == 8192);
    XT_EXPECT(t, jffs2_frag_find(&f.frag_root, 9000)->dnode == a);
    XT_EXPECT(t, jffs2_frag_find(&f.frag_root, 20000)->dnode == a); // last one ending before

    // A zero-length node changes nothing.
    jffs2_full_dnode *z = jffs2_fixture_dnode(c, 100, 0);
    XT_EXPECT_EQ(t, jffs2_fragtree_add_dnode(c, &f, z), 0);
    XT_EXPECT_EQ(t, frag_list(&f.frag_root, got, 10), 2);
    jffs2_full_dnode_release(z);

    // A node inside an older one splits it in three.
    jffs2_full_dnode *b = jffs2_fixture_dnode(c, 9000, 100);
    XT_EXPECT_EQ(t, jffs2_fragtree_add_dnode(c, &f, b), 0);
    XT_ASSERT(t, frag_list(&f.frag_root, got, 10) == 4);
    XT_EXPECT(t, got[3] == 8192 && got[4] == 808 && got[5] == 8192);
    XT_EXPECT(t, got[6] == 9000 && got[7] == 100 && got[8] == 9000);
    XT_EXPECT(t, got[9] == 9100 && got[10] == 3188 && got[11] == 8192);
    XT_EXPECT_EQ(t, a->frag_count, 2u);
    XT_EXPECT_EQ(t, ref_state(a->ref), REF_SETTLED);
    XT_EXPECT_EQ(t, ref_state(b->ref), REF_SETTLED);

    // A node covering both drops them: the older nodes become obsolete.
    jffs2_node_ref *aref = a->ref, *bref = b->ref;
    jffs2_full_dnode *d = jffs2_fixture_dnode(c, 8192, 4096);
    XT_EXPECT_EQ(t, jffs2_fragtree_add_dnode(c, &f, d), 0);
    XT_ASSERT(t, frag_list(&f.frag_root, got, 10) == 2);
    XT_EXPECT(t, got[3] == 8192 && got[4] == 4096 && got[5] == 8192);
    XT_EXPECT(t, jffs2_frag_find(&f.frag_root, 9050)->dnode == d);
    XT_EXPECT(t, ref_stale(aref) && ref_stale(bref));

    // Growing then truncating: 10000 bytes cut to 4096, and a truncation
    // past the end reports the bytes there are.
    jffs2_full_dnode *e = jffs2_fixture_dnode(c, 0, 10000);
    XT_EXPECT_EQ(t, jffs2_fragtree_add_dnode(c, &f, e), 0);
    XT_EXPECT_EQ(t, frag_list(&f.frag_root, got, 10), 2); // [0,10000) and the tail of d
    jffs2_node_ref *dref = d->ref;
    XT_EXPECT_EQ(t, jffs2_fragtree_shrink(c, &f.frag_root, 10000), 10000u);
    XT_EXPECT(t, ref_stale(dref)); // its last fragment went
    XT_EXPECT_EQ(t, jffs2_fragtree_shrink(c, &f.frag_root, 20000), 10000u);
    XT_EXPECT_EQ(t, jffs2_fragtree_shrink(c, &f.frag_root, 4096), 4096u);
    XT_ASSERT(t, frag_list(&f.frag_root, got, 10) == 1);
    XT_EXPECT(t, got[0] == 0 && got[1] == 4096);
    XT_EXPECT_EQ(t, ref_state(e->ref), REF_PRISTINE); // starts a page and ends the file

    jffs2_fragtree_free(&f.frag_root, nullptr);
    XT_EXPECT(t, f.frag_root.rb_node == nullptr);
    __jffs2_dbg_acct_sanity_check_nolock(c, &c->eblocks[0]);
    jffs2_fixture_free(&fx);
}

static jffs2_dirent_rec *dirent(jffs2_mount_info *c, const char *name, u32 version, u32 ino) {
    u32 len = (u32)strlen(name);
    jffs2_dirent_rec *fd = jffs2_dirent_rec_alloc(len);
    fd->ref = jffs2_fixture_node(c, 0, 44, REF_PRISTINE);
    fd->entry_version = version;
    fd->target_ino = ino;
    fd->name_hash = full_name_hash((const unsigned char *)name, len);
    fd->dtype = DT_REG;
    memcpy(fd->entry_name, name, len + 1);
    return fd;
}

static void jffs2_dirent_newest_wins(xtest *t) {
    jffs2_fixture fx;
    jffs2_mount_info *c = jffs2_fixture_init(&fx, 0x10000, 4);
    jffs2_dirent_rec *list = nullptr;
    jffs2_dirent_rec *a1 = dirent(c, "a", 1, 10);
    jffs2_dirent_list_add(c, a1, &list);
    jffs2_dirent_list_add(c, dirent(c, "b", 2, 11), &list);
    jffs2_node_ref *r1 = a1->ref;
    jffs2_dirent_rec *a3 = dirent(c, "a", 3, 0);
    jffs2_dirent_list_add(c, a3, &list); // newer: replaces, the old node is obsolete
    XT_EXPECT(t, ref_stale(r1));
    jffs2_dirent_rec *a2 = dirent(c, "a", 2, 12);
    jffs2_node_ref *r2 = a2->ref;
    jffs2_dirent_list_add(c, a2, &list); // older: loses
    XT_EXPECT(t, ref_stale(r2));
    int n = 0;
    u32 prev = 0;
    for (jffs2_dirent_rec *fd = list; fd; fd = fd->next_entry, n++) {
        XT_EXPECT(t, fd->name_hash >= prev);
        prev = fd->name_hash;
        if (!strcmp(fd->entry_name, "a"))
            XT_EXPECT(t, fd == a3 && fd->target_ino == 0);
    }
    XT_EXPECT_EQ(t, n, 2);
    while (list) {
        jffs2_dirent_rec *next = list->next_entry;
        jffs2_dirent_rec_release(list);
        list = next;
    }
    jffs2_fixture_free(&fx);
}

// The list stays in hash order and its hint on one of its records of lower
// hash than the last name sought, through adds in any order, searches up
// and down the list and a newer entry replacing the record the hint is on.
static bool hint_ok(jffs2_i *f, u32 hash) {
    if (!f->dirent_hint)
        return true;
    for (jffs2_dirent_rec *fd = f->dirents; fd; fd = fd->next_entry)
        if (fd == f->dirent_hint)
            return fd->name_hash < hash;
    return false;
}

static bool sorted(jffs2_dirent_rec *fd) {
    for (; fd && fd->next_entry; fd = fd->next_entry)
        if (fd->name_hash > fd->next_entry->name_hash)
            return false;
    return true;
}

static void jffs2_dirent_hint(xtest *t) {
    jffs2_fixture fx;
    jffs2_mount_info *c = jffs2_fixture_init(&fx, 0x10000, 4);
    jffs2_i *f = (jffs2_i *)kzalloc(sizeof(*f), GFP_KERNEL);
    XT_ASSERT(t, f);
    static const char *const names[] = {"m", "c", "x", "a", "q", "f", "zz", "b0"};
    u32 ver = 1;
    for (const char *name : names) {
        jffs2_dirent_rec *fd = dirent(c, name, ver++, 20);
        jffs2_dirent_add(c, f, fd);
        XT_EXPECT(t, sorted(f->dirents) && hint_ok(f, fd->name_hash));
    }
    // Every name is found from wherever the last search left the hint.
    static const int order[] = {7, 0, 3, 6, 1, 1, 5, 2, 4, 0};
    for (int i : order) {
        u32 hash = full_name_hash((const unsigned char *)names[i], (u32)strlen(names[i]));
        jffs2_dirent_rec *fd = jffs2_dirent_seek_in(f, hash);
        while (fd && fd->name_hash == hash && strcmp(fd->entry_name, names[i]))
            fd = fd->next_entry;
        XT_EXPECT(t, fd && !strcmp(fd->entry_name, names[i]));
        XT_EXPECT(t, hint_ok(f, hash));
    }
    // The hint on the highest record of lower hash than the top one; a
    // newer entry of that name replaces the record under the hint.
    jffs2_dirent_rec *last = f->dirents;
    while (last->next_entry)
        last = last->next_entry;
    jffs2_dirent_seek_in(f, last->name_hash);
    jffs2_dirent_rec *under = f->dirent_hint;
    XT_ASSERT(t, under);
    jffs2_dirent_rec *newer = dirent(c, under->entry_name, ver++, 21);
    jffs2_dirent_add(c, f, newer);
    XT_EXPECT(t, sorted(f->dirents) && hint_ok(f, newer->name_hash));
    XT_EXPECT(t, jffs2_dirent_seek_in(f, newer->name_hash) == newer);
    int n = 0;
    while (f->dirents) {
        jffs2_dirent_rec *next = f->dirents->next_entry;
        jffs2_dirent_rec_release(f->dirents);
        f->dirents = next;
        n++;
    }
    XT_EXPECT_EQ(t, n, 8);
    kfree(f);
    jffs2_fixture_free(&fx);
}

static void jffs2_icache_order(xtest *t) {
    jffs2_fixture fx;
    jffs2_mount_info *c = jffs2_fixture_init(&fx, 0x10000, 4);
    u32 nums[] = {300, 44, 172, 1};
    for (u32 n : nums) {
        jffs2_inode_cache *ic = jffs2_icache_alloc();
        memset(ic, 0, sizeof(*ic));
        ic->inum = n;
        ic->node_chain = cache_as_ref(ic);
        jffs2_icache_insert(c, ic);
    }
    // 44, 172 and 300 share bucket 44, sorted.
    jffs2_inode_cache *b = c->icache_table[44];
    XT_ASSERT(t, b && b->hash_next && b->hash_next->hash_next);
    XT_EXPECT(t, b->inum == 44 && b->hash_next->inum == 172 && b->hash_next->hash_next->inum == 300);
    XT_EXPECT(t, jffs2_icache_find(c, 172) == b->hash_next);
    XT_EXPECT(t, jffs2_icache_find(c, 45) == nullptr);
    jffs2_icache_remove(c, b->hash_next);
    XT_EXPECT(t, jffs2_icache_find(c, 172) == nullptr);
    // A new entry without a number takes the next one.
    c->max_ino = 300;
    jffs2_inode_cache *ic = jffs2_icache_alloc();
    memset(ic, 0, sizeof(*ic));
    jffs2_icache_insert(c, ic);
    XT_EXPECT_EQ(t, ic->inum, 301u);
    // The highest number a node can carry is found, and only once it is in
    // the table; the scan finds or makes it like any other.
    XT_EXPECT(t, jffs2_icache_find(c, 0xffffffff) == nullptr);
    jffs2_inode_cache *top = jffs2_scan_make_inode_cache(c, 0xffffffff);
    XT_ASSERT(t, top && top->inum == 0xffffffff);
    XT_EXPECT(t, jffs2_icache_find(c, 0xffffffff) == top);
    XT_EXPECT(t, jffs2_scan_make_inode_cache(c, 0xffffffff) == top);
    XT_EXPECT(t, jffs2_scan_make_inode_cache(c, 0xffffff7f) != top);
    jffs2_icache_remove(c, top);
    XT_EXPECT(t, jffs2_icache_find(c, 0xffffffff) == nullptr);
    XT_EXPECT(t, jffs2_icache_find(c, 0xffffff7f) != nullptr);
    jffs2_fixture_free(&fx);
}

// An inode's release leaves its cache entry verified, and takes it out of
// the cache when it has no nodes left; an entry under a CRC check is left as
// it is.
static void jffs2_release_entry(xtest *t) {
    static const struct {
        u16 state;
        bool node; // a node on the entry's chain
        bool kept;
        u16 after;
    } cases[] = {
        {ICACHE_INCORE, false, false, 0},
        {ICACHE_INCORE, true, true, ICACHE_VERIFIED},
        {ICACHE_VERIFYING, false, true, ICACHE_VERIFYING},
    };
    for (const auto &k : cases) {
        jffs2_fixture fx;
        jffs2_mount_info *c = jffs2_fixture_init(&fx, 0x10000, 4);
        jffs2_inode_cache *ic = jffs2_icache_alloc();
        XT_ASSERT(t, ic);
        memset(ic, 0, sizeof(*ic));
        ic->inum = 9;
        ic->node_chain = cache_as_ref(ic);
        ic->cache_state = k.state;
        jffs2_icache_insert(c, ic);
        if (k.node)
            XT_ASSERT(t, jffs2_fixture_node(c, 0, 100, REF_PRISTINE, ic));
        jffs2_i *f = (jffs2_i *)kzalloc(sizeof(*f), GFP_KERNEL);
        XT_ASSERT(t, f);
        mutex_init(&f->sem);
        f->inocache = ic;
        jffs2_release_inode_info(c, f);
        kfree(f);
        jffs2_inode_cache *found = jffs2_icache_find(c, 9);
        if ((found != nullptr) != k.kept || (found && found->cache_state != k.after))
            xtest_fail(t, __FILE__, __LINE__, "state %u, node %d: entry %s", k.state, k.node,
                       found ? "kept" : "gone");
        jffs2_fixture_free(&fx);
    }
}

// The chain walk takes two entries a turn: an entry inserted, found and
// removed at each place of a chain of six, the head, either entry of a
// turn and the end.
static void jffs2_icache_chain_places(xtest *t) {
    jffs2_fixture fx;
    jffs2_mount_info *c = jffs2_fixture_init(&fx, 0x10000, 4);
    const u32 n = 6;
    jffs2_inode_cache *e[n];
    for (u32 k = 0; k < n; k++) {
        e[k] = jffs2_icache_alloc();
        XT_ASSERT(t, e[k]);
        memset(e[k], 0, sizeof(*e[k]));
        e[k]->inum = 5 + 128 * k; // bucket 5
        e[k]->node_chain = cache_as_ref(e[k]);
    }
    for (u32 k = 0; k < n; k++) {
        jffs2_icache_insert(c, e[k]);
        for (u32 j = 0; j < n; j++)
            if (j != k)
                jffs2_icache_insert(c, e[j]);
        u32 at = 0;
        for (jffs2_inode_cache *ic = c->icache_table[5]; ic != &jffs2_icache_end;
             ic = ic->hash_next, at++)
            XT_EXPECT(t, at < n && ic == e[at]);
        XT_EXPECT_EQ(t, at, n);
        for (u32 j = 0; j < n; j++) {
            XT_EXPECT(t, jffs2_icache_find(c, e[j]->inum) == e[j]);
            XT_EXPECT(t, jffs2_icache_find(c, e[j]->inum + 1) == nullptr);
            XT_EXPECT(t, jffs2_scan_make_inode_cache(c, e[j]->inum) == e[j]);
        }
        // Removing keeps the entry: its state says it is being released.
        e[k]->cache_state = ICACHE_RELEASING;
        jffs2_icache_remove(c, e[k]);
        e[k]->cache_state = 0;
        XT_EXPECT(t, jffs2_icache_find(c, e[k]->inum) == nullptr);
        for (u32 j = 0; j < n; j++)
            if (j != k)
                XT_EXPECT(t, jffs2_icache_find(c, e[j]->inum) == e[j]);
        c->icache_table[5] = &jffs2_icache_end;
    }
    for (u32 k = 0; k < n; k++)
        jffs2_icache_release(e[k]);
    jffs2_fixture_free(&fx);
}

XTEST_SUITE(jffs2_nodelist, XTEST_CASE(jffs2_crc_rule), XTEST_CASE(jffs2_fixed_header_crcs),
            XTEST_CASE(jffs2_device_numbers),
            XTEST_CASE(jffs2_refs_chain), XTEST_CASE(jffs2_fragtree_cases),
            XTEST_CASE(jffs2_dirent_newest_wins), XTEST_CASE(jffs2_icache_order),
            XTEST_CASE(jffs2_icache_chain_places), XTEST_CASE(jffs2_release_entry),
            XTEST_CASE(jffs2_dirent_hint));
