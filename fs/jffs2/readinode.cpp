// Building a JFFS2 inode from its nodes: collecting and checking every node
// of its chain into a temporary tree and a directory-entry list, building
// the fragment tree in version order, and releasing the in-memory state.
#include <xumel/bug.h>
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "jffs2_internal.h"

// Builds an inode's in-memory state from the nodes on its flash chain and tears it down again. A
// first pass checks each valid node's header, files data nodes by file offset in a temporary tree
// and collects directory entries in a list. A second pass adds the data nodes to the fragment
// tree, oldest version first within a group, so newer data lands on top. Payload CRCs are put off
// until a node has to win over another or enter the fragment tree. jffs2_read_state carries the
// results between the passes, and cache_state in the inode cache shows who is working on the
// inode.
static inline jffs2_tmp_dnode *tn_of(rb_tree_node *n) {
    return n ? container_of(n, jffs2_tmp_dnode, tree_link) : nullptr;
}
// One past the node's last byte in the file, so ranges are half open: start 4096 and length 4096
// give 8192.
static inline u32 tn_end(const jffs2_tmp_dnode *tn) { return tn->fn->start + tn->fn->length; }

// Settles a node that has passed its checks: its length moves from pending_check_size to
// used_size, in the block and in the filesystem totals alike, and the ref changes state under the
// same lock. A second call for one ref would subtract its length twice, so callers test for
// REF_UNCHECKED first.
static void move_pending_to_used(jffs2_mount_info *c, jffs2_node_ref *ref, u32 state) {
    spin_guard g(&c->erase_completion_lock);
    jffs2_eblock *jeb = jffs2_block_of(c, ref_offset(ref));
    u32 len = jffs2_ref_length(c, jeb, ref);
    jeb->pending_check_size -= len;
    jeb->used_size += len;
    c->pending_check_size -= len;
    c->used_size += len;
    ref_set_state(ref, state);
}

// Drops a node for good. The ref is marked obsolete first because it is reached through tn->fn,
// which is freed next. A tn that sits in a tree must be unlinked before this call.
extern "C" void jffs2_tmp_dnode_discard(jffs2_mount_info *c, jffs2_tmp_dnode *tn) {
    jffs2_mark_node_obsolete(c, tn->fn->ref);
    jffs2_full_dnode_release(tn->fn);
    jffs2_tmp_dnode_release(tn);
}

// Frees the tree without recursion or rebalancing: it descends to a leaf, cuts it from its parent,
// frees it and climbs back, so a parent goes once both children are gone. Refs are not marked
// obsolete, since only the load is given up and not the data on flash.
extern "C" void jffs2_tmp_tree_free(rb_tree_root *tree) {
    rb_tree_node *n = tree->rb_node;
    while (n) {
        if (n->rb_left) {
            n = n->rb_left;
        } else if (n->rb_right) {
            n = n->rb_right;
        } else {
            rb_tree_node *parent = rb_parent(n);
            if (parent)
                (parent->rb_left == n ? parent->rb_left : parent->rb_right) = nullptr;
            jffs2_tmp_dnode *tn = tn_of(n);
            jffs2_full_dnode_release(tn->fn);
            jffs2_tmp_dnode_release(tn);
            n = parent;
        }
    }
    tree->rb_node = nullptr;
}

// Checks a node's payload CRC once and remembers the result in the ref's state. Returns 0 for a
// good node, 1 for a stale or damaged one, and a negative code when the buffer or the flash read
// failed. A node that passes becomes REF_PRISTINE, so later calls return at once without reading
// flash.
extern "C" int check_tn_node(jffs2_mount_info *c, jffs2_tmp_dnode *tn) {
    jffs2_node_ref *ref = tn->fn->ref;
    if (ref_stale(ref))
        return 1;
    if (ref_state(ref) != REF_UNCHECKED)
        return 0;
    // read_dnode takes nodes without stored bytes out of REF_UNCHECKED, so a zero length here
    // means that rule was broken.
    BUG_ON(!tn->stored_len);
    u32 ofs = ref_offset(ref) + sizeof(jffs2_raw_inode);
    u32 len = tn->stored_len;
    u32 crc = tn->head_crc;
    mtd_device *mtd = c->mtd;
    bool done = false;
    // A device that can map its flash lets the CRC run in place and saves the buffer. A failed or
    // short mapping falls back to the ordinary read below; crc still holds the seed then, because
    // it is updated only after a full mapping.
    if (mtd->point) {
        size_t got = 0;
        void *virt = nullptr;
        int ret = mtd->point(mtd, ofs, len, &got, &virt, nullptr);
        if (ret) {
            JFFS2_WARNING("MTD point failed: error code %d.\n", ret);
        } else if (got < len) {
            JFFS2_WARNING("MTD point returned len too short: %zu instead of %u.\n", got, len);
            mtd->unpoint(mtd, ofs, got);
        } else {
            crc = crc32_le(crc, (const u8 *)virt, len);
            mtd->unpoint(mtd, ofs, got);
            done = true;
        }
    }
    if (!done) {
        u8 *buf = (u8 *)kmalloc(len, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        size_t got = 0;
        int ret = jffs2_flash_fetch(c, ofs, len, &got, buf);
        if (!ret && got != len) {
            JFFS2_ERROR("short read at %#08x: %zd instead of %d.\n", ofs, got, len);
            ret = -EIO;
        } else if (ret) {
            JFFS2_ERROR("can not read %d bytes from 0x%08x, error code: %d.\n", len, ofs, ret);
        }
        if (ret) {
            kfree(buf);
            printk("<3>JFFS2 error: (%d) %s: check_node_data() returned error: %d.\n",
                   current->pid, "check_tn_node", ret);
            return ret;
        }
        crc = crc32_le(crc, buf, len);
        kfree(buf);
    }
    if (crc != tn->expected_crc) {
        JFFS2_NOTICE("wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n",
                     ref_offset(ref), tn->expected_crc, crc);
        jffs2_mark_node_obsolete(c, ref);
        return 1;
    }
    move_pending_to_used(c, ref, REF_PRISTINE);
    return 0;
}

// Files a candidate data node into the temporary tree, discarding what a
// newer node hides.
static int file_tn(jffs2_mount_info *c, jffs2_read_state *rii, jffs2_tmp_dnode *tn) {
    u32 end = tn_end(tn);
    // A node without file data can matter only for the inode attributes in its header, so just the
    // one with the highest version is kept, outside the tree. If version 4 is held and 7 arrives,
    // 4 is discarded; an equal or lower version loses to the one held.
    if (!tn->fn->length) {
        if (rii->meta_candidate) {
            if (rii->meta_candidate->node_version < tn->node_version) {
                jffs2_tmp_dnode_discard(c, rii->meta_candidate);
                rii->meta_candidate = tn;
            } else {
                jffs2_tmp_dnode_discard(c, tn);
            }
        } else {
            rii->meta_candidate = tn;
        }
        return 0;
    }
    // The descent ends on the last node visited, which is next to tn's start but may lie on either
    // side of it. Equal starts go left, towards the first of several nodes sharing an offset.
    rb_tree_node *n = rii->data_tree.rb_node;
    jffs2_tmp_dnode *this_tn = nullptr;
    while (n) {
        this_tn = tn_of(n);
        n = this_tn->fn->start < tn->fn->start ? n->rb_right : n->rb_left;
    }
    // A set flag says the node runs into one that sorts earlier, so the scan backs up to where the
    // group begins. A flagged node with nothing before it has lost the node that caused the flag,
    // so the flag is cleared.
    while (this_tn && this_tn->overlap_flag) {
        jffs2_tmp_dnode *prev = tn_of(rb_prev(&this_tn->tree_link));
        if (!prev) {
            this_tn->overlap_flag = 0;
            break;
        }
        this_tn = prev;
    }
    while (this_tn && this_tn->fn->start <= end) {
        // Equal versions are two copies of one node, as garbage collection can leave behind, so
        // one good copy is enough. If the copy in the tree fails its check, tn takes over its
        // position and flag unchecked; the fragment tree pass checks it later.
        if (this_tn->node_version == tn->node_version) {
            int r = check_tn_node(c, this_tn);
            if (!r) {
                jffs2_tmp_dnode_discard(c, tn);
                return 0;
            }
            rb_replace_node(&this_tn->tree_link, &tn->tree_link, &rii->data_tree);
            tn->overlap_flag = this_tn->overlap_flag;
            jffs2_tmp_dnode_discard(c, this_tn);
            return 0;
        }
        // tn is newer and covers this_tn completely. It is checked before anything is removed,
        // because dropping good old data for a damaged new node would lose both. For example,
        // version 9 over 0 to 8192 replaces version 3 over 4096 to 8192.
        if (this_tn->node_version < tn->node_version && this_tn->fn->start >= tn->fn->start &&
            tn_end(this_tn) <= end) {
            if (check_tn_node(c, tn)) {
                jffs2_tmp_dnode_discard(c, tn);
                return 0;
            }
            // Removes the older nodes in the run that ends inside tn; newer ones are stepped over
            // and stay. The successor is fetched before the erase, while this_tn is still linked.
            while (this_tn && tn_end(this_tn) <= end) {
                jffs2_tmp_dnode *next = tn_of(rb_next(&this_tn->tree_link));
                if (this_tn->node_version < tn->node_version) {
                    rb_erase(&this_tn->tree_link, &rii->data_tree);
                    jffs2_tmp_dnode_discard(c, this_tn);
                }
                this_tn = next;
            }
            continue;
        }
        // The mirror case: a newer node already covers all of tn. If that node is good, tn is of
        // no use; if not, it is removed and tn is inserted below.
        if (this_tn->node_version > tn->node_version && this_tn->fn->start <= tn->fn->start &&
            tn_end(this_tn) >= end) {
            if (!check_tn_node(c, this_tn)) {
                jffs2_tmp_dnode_discard(c, tn);
                return 0;
            }
            rb_erase(&this_tn->tree_link, &rii->data_tree);
            jffs2_tmp_dnode_discard(c, this_tn);
            break;
        }
        this_tn = tn_of(rb_next(&this_tn->tree_link));
    }
    // Sorts by start, then by length, so 0 to 4096 comes before 0 to 8192. A full tie goes right,
    // behind the nodes already there.
    rb_tree_node **link = &rii->data_tree.rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        jffs2_tmp_dnode *insert = tn_of(parent);
        if (tn->fn->start > insert->fn->start ||
            (tn->fn->start == insert->fn->start && tn->fn->length >= insert->fn->length))
            link = &parent->rb_right;
        else
            link = &parent->rb_left;
    }
    rb_link_node(&tn->tree_link, parent, link);
    rb_insert_color(&tn->tree_link, &rii->data_tree);

    jffs2_tmp_dnode *prev = tn_of(rb_prev(&tn->tree_link));
    if (prev) {
        if (tn_end(prev) > tn->fn->start) {
            tn->overlap_flag = 1;
        } else {
            while (prev && prev->overlap_flag)
                prev = tn_of(rb_prev(&prev->tree_link));
            (void)prev;
        }
    }
    // Later nodes that start before tn ends overlap it. Start order lets the loop stop at the
    // first one that does not: with end at 8192, a node starting at 4096 is flagged and one
    // starting at 8192 is not.
    for (jffs2_tmp_dnode *next = tn_of(rb_next(&tn->tree_link)); next && next->fn->start < end;
         next = tn_of(rb_next(&next->tree_link)))
        next->overlap_flag = 1;
    return 0;
}

// Turns an inode node's header into a temporary data node and files it. A bad header CRC or
// lengths that do not fit make the node obsolete and return 0, so the load goes on with the other
// nodes; a failed allocation ends it. file_tn takes over tn and may free it, so tn must not be
// used after that call.
static int read_dnode(jffs2_mount_info *c, jffs2_i *f, jffs2_node_ref *ref,
                      const jffs2_raw_inode *ri, jffs2_read_state *rii) {
    u32 crc = jffs2_inode_crc(ri);
    if (crc != be32_to_cpu(ri->body_crc)) {
        JFFS2_NOTICE("node CRC failed on dnode at %#08x: read %#08x, calculated %#08x\n",
                     ref_offset(ref), be32_to_cpu(ri->body_crc), crc);
        jffs2_mark_node_obsolete(c, ref);
        return 0;
    }
    jffs2_tmp_dnode *tn = jffs2_tmp_dnode_alloc();
    if (!tn) {
        JFFS2_ERROR("failed to allocate tn (%zu bytes).\n", sizeof(*tn));
        return -ENOMEM;
    }
    u32 csize = be32_to_cpu(ri->packed_len);
    u32 dsize = be32_to_cpu(ri->plain_len);
    u32 totlen = jffs2_ref_length(c, nullptr, ref);
    // Seed for the payload CRC: check_tn_node starts from this value and runs over the stored_len
    // bytes right behind the header.
    tn->head_crc = 0;
    // The stored length must fit the node on flash, whatever its state.
    if (csize > totlen || jffs2_pad(csize + sizeof(*ri)) != jffs2_pad(be32_to_cpu(ri->totlen)) ||
        (ref_state(ref) == REF_UNCHECKED && be32_to_cpu(ri->data_offset) > be32_to_cpu(ri->file_size))) {
        JFFS2_WARNING("inode node header CRC is corrupted at %#08x\n", ref_offset(ref));
        jffs2_tmp_dnode_release(tn);
        jffs2_mark_node_obsolete(c, ref);
        return 0;
    }
    // The cast may cut the value, which the test below notices: a csize of 65540 is stored as 4
    // and no longer matches.
    tn->stored_len = (u16)csize;
    if (csize != tn->stored_len) { // more than a 16-bit length: no node of this format
        jffs2_tmp_dnode_release(tn);
        jffs2_mark_node_obsolete(c, ref);
        return 0;
    }
    // With nothing stored there is no payload to check, so the node is settled now and its length
    // leaves the pending count.
    if (ref_state(ref) == REF_UNCHECKED && !csize)
        move_pending_to_used(c, ref, REF_SETTLED);
    tn->fn = jffs2_full_dnode_alloc();
    if (!tn->fn) {
        JFFS2_ERROR("alloc fn failed\n");
        jffs2_tmp_dnode_release(tn);
        return -ENOMEM;
    }
    tn->node_version = be32_to_cpu(ri->node_version);
    tn->fn->start = be32_to_cpu(ri->data_offset);
    tn->expected_crc = be32_to_cpu(ri->payload_crc);
    tn->fn->ref = ref;
    tn->fn->frag_count = 0;
    tn->overlap_flag = 0;
    RB_CLEAR_NODE(&tn->tree_link);
    tn->tree_link.rb_left = tn->tree_link.rb_right = nullptr;
    // Counts data nodes and directory entries alike once their headers pass, even those file_tn
    // discards afterwards. The result becomes f->top_version.
    if (tn->node_version > rii->max_version)
        rii->max_version = tn->node_version;
    tn->fn->length = dsize;
    // Some zeros nodes carry the hole's size in packed_len and leave plain_len at 0. Taken
    // literally, such a node would have length 0 and file_tn would keep it for its attributes
    // only; with packed_len 4096 it gets length 4096 and the hole is kept.
    if (ri->ctype == JFFS2_CTYPE_ZEROS && !dsize && csize)
        tn->fn->length = csize;
    return file_tn(c, rii, tn);
}

// Checks a directory entry's header, builds a record with its full name and hands that to the list
// in rii. A CRC or length mismatch costs only this node and returns 0, while a failed allocation
// or name read returns an error that ends the whole load.
static int read_direntry(jffs2_mount_info *c, jffs2_node_ref *ref, const jffs2_raw_dirent *rd,
                         u32 read, jffs2_read_state *rii) {
    u32 crc = jffs2_dirent_crc(rd);
    if (crc != be32_to_cpu(rd->body_crc)) {
        JFFS2_NOTICE("header CRC failed on dirent node at %#08x: read %#08x, calculated %#08x\n",
                     ref_offset(ref), be32_to_cpu(rd->body_crc), crc);
        jffs2_mark_node_obsolete(c, ref);
        return 0;
    }
    u32 nsize = rd->nsize;
    u32 totlen = be32_to_cpu(rd->totlen);
    // Header and name must fill the node's own length after padding and fit the space its ref has
    // on flash; otherwise the name read below could run into the next node.
    if (jffs2_pad(sizeof(*rd) + nsize) != jffs2_pad(totlen) ||
        jffs2_pad(sizeof(*rd) + nsize) > jffs2_ref_length(c, nullptr, ref)) {
        JFFS2_ERROR("illegal nsize in node at %#08x: nsize %#02x, totlen %#04x\n", ref_offset(ref),
                    nsize, totlen);
        jffs2_mark_node_obsolete(c, ref);
        return 0;
    }
    u32 ino = be32_to_cpu(rd->ino);
    // Inode number 0 marks a removed name. Such an entry becomes REF_SETTLED, a live one
    // REF_PRISTINE.
    if (ref_state(ref) == REF_UNCHECKED)
        move_pending_to_used(c, ref, ino ? REF_PRISTINE : REF_SETTLED);
    jffs2_dirent_rec *fd = jffs2_dirent_rec_alloc(nsize);
    if (!fd)
        return -ENOMEM;
    fd->ref = ref;
    fd->entry_version = be32_to_cpu(rd->node_version);
    fd->target_ino = ino;
    fd->dtype = rd->dtype;
    fd->next_entry = nullptr;
    if (fd->entry_version > rii->max_version)
        rii->max_version = fd->entry_version;
    // Keeps the time of the newest entry that has one, for jffs2_do_read_inode_internal to weigh
    // against the newest inode node. A zero time is passed over, so an older entry's time can
    // stand.
    if (fd->entry_version > rii->mctime_version && rd->dir_mtime) {
        rii->mctime_version = fd->entry_version;
        rii->newest_mctime = be32_to_cpu(rd->dir_mtime);
    }
    // Number of name bytes that came along with the header, capped at nsize. When the read covered
    // just the header, have is 0 and the whole name is fetched below.
    u32 have = read > sizeof(*rd) ? read - sizeof(*rd) : 0;
    if (have > nsize)
        have = nsize;
    memcpy(fd->entry_name, rd->name, have);
    if (have < nsize) {
        size_t got = 0;
        int ret = jffs2_flash_fetch(c, ref_offset(ref) + sizeof(*rd) + have, nsize - have, &got,
                                    (u8 *)fd->entry_name + have);
        if (ret)
            JFFS2_ERROR("read remainder of name: error %d\n", ret);
        if (ret || got != nsize - have) {
            jffs2_dirent_rec_release(fd);
            return -EIO;
        }
    }
    // The name has no terminator on flash, so the record needs room for nsize + 1 bytes. The hash
    // covers the name up to its first zero byte.
    fd->entry_name[nsize] = 0;
    u32 len = (u32)strlen(fd->entry_name);
    fd->name_hash = full_name_hash((const unsigned char *)fd->entry_name, len);
    jffs2_dirent_list_add(c, fd, &rii->entries);
    return 0;
}

// Handles a node type this code does not know by the compatibility bits within the type: halt,
// insist on a read-only mount, keep the node, or make it obsolete. An unchecked ref of unknown
// type is made obsolete before those bits are looked at.
static void read_unknown(jffs2_mount_info *c, jffs2_node_ref *ref, const jffs2_node_header *h) {
    if (ref_state(ref) == REF_UNCHECKED) {
        JFFS2_ERROR("REF_UNCHECKED but unknown node at %#08x\n", ref_offset(ref));
        JFFS2_ERROR("Node is {%04x,%04x,%08x,%08x}. Please report this error.\n",
                    be16_to_cpu(h->magic), be16_to_cpu(h->nodetype), be32_to_cpu(h->totlen),
                    be32_to_cpu(h->header_crc));
        jffs2_mark_node_obsolete(c, ref);
        return;
    }
    u16 type = be16_to_cpu(h->nodetype) | JFFS2_NODE_VALID;
    switch (type & JFFS2_COMPAT_BITS) {
    case JFFS2_FEATURE_INCOMPAT:
        JFFS2_ERROR("unknown INCOMPAT nodetype %#04X at %#08x\n", type, ref_offset(ref));
        BUG();
    case JFFS2_FEATURE_ROCOMPAT:
        JFFS2_ERROR("unknown ROCOMPAT nodetype %#04X at %#08x\n", type, ref_offset(ref));
        BUG_ON(!(c->mount_flags & JFFS2_MF_READONLY));
        break;
    case JFFS2_FEATURE_RWCOMPAT_COPY:
        JFFS2_NOTICE("unknown RWCOMPAT_COPY nodetype %#04X at %#08x\n", type, ref_offset(ref));
        break;
    default:
        JFFS2_NOTICE("unknown RWCOMPAT_DELETE nodetype %#04X at %#08x\n", type, ref_offset(ref));
        jffs2_mark_node_obsolete(c, ref);
        break;
    }
}

static void dirents_free(jffs2_dirent_rec *fd) {
    while (fd) {
        jffs2_dirent_rec *next = fd->next_entry;
        jffs2_dirent_rec_release(fd);
        fd = next;
    }
}

// Skips stale refs from r onwards. The chain ends at the inode cache itself and not at null, and
// that end is turned into null here. Calls are made under erase_completion_lock, which keeps the
// chain steady during the walk.
static jffs2_node_ref *next_valid(jffs2_node_ref *r) {
    while (!chain_is_cache(r) && ref_stale(r))
        r = r->ino_next;
    return chain_is_cache(r) ? nullptr : r;
}

// First pass of the load: reads every valid node on the chain and passes it on by type. The
// spinlock covers only the steps along the chain and is dropped for the flash reads, which may
// sleep. On failure all that was collected in rii is freed here, so the caller has nothing to
// clean up.
static int jffs2_get_inode_nodes(jffs2_mount_info *c, jffs2_i *f, jffs2_read_state *rii) {
    union {
        jffs2_node_header h;
        jffs2_raw_inode ri;
        jffs2_raw_dirent rd;
    } node;
    spin_lock(&c->erase_completion_lock);
    jffs2_node_ref *ref = next_valid(f->inocache->node_chain);
    if (!ref && f->inocache->inum != 1)
        JFFS2_WARNING("Eep. No valid nodes for ino #%u.\n", f->inocache->inum);
    int ret = 0;
    while (ref) {
        // The successor is found before ref is processed, because ref may be marked obsolete below
        // and, without the lock, can then no longer be relied on to lead further.
        jffs2_node_ref *next = next_valid(ref->ino_next);
        spin_unlock(&c->erase_completion_lock);
        cond_resched();
        u32 ofs = ref_offset(ref);
        // A directory entry's fixed part is read first for every type: it holds the common header,
        // and an inode node gets its remaining bytes in its own case below.
        u32 len = sizeof(jffs2_raw_dirent);
        size_t got = 0;
        ret = jffs2_flash_fetch(c, ofs, len, &got, (u8 *)&node);
        if (ret) {
            JFFS2_ERROR("can not read %d bytes from 0x%08x, error code: %d.\n", len, ofs, ret);
            goto fail;
        }
        if (got < len) {
            JFFS2_ERROR("short read at %#08x: %zu instead of %d.\n", ofs, got, len);
            ret = -EIO;
            goto fail;
        }
        // The header CRC comes first, since magic and type mean nothing until it passes. A failure
        // in either test costs this node only, and the walk goes on.
        if (jffs2_crc(&node.h, JFFS2_HEADER_CRC_LEN) != be32_to_cpu(node.h.header_crc)) {
            JFFS2_NOTICE("Node header CRC failed at %#08x. {%04x,%04x,%08x,%08x}\n", ofs,
                         be16_to_cpu(node.h.magic), be16_to_cpu(node.h.nodetype),
                         be32_to_cpu(node.h.totlen), be32_to_cpu(node.h.header_crc));
            jffs2_mark_node_obsolete(c, ref);
        } else if (be16_to_cpu(node.h.magic) != JFFS2_NODE_MAGIC) {
            JFFS2_NOTICE("Wrong magic bitmask 0x%04x in node header at %#08x.\n",
                         be16_to_cpu(node.h.magic), ofs);
            jffs2_mark_node_obsolete(c, ref);
        } else {
            switch (be16_to_cpu(node.h.nodetype)) {
            case JFFS2_NODETYPE_DIRENTRY:
                ret = read_direntry(c, ref, &node.rd, (u32)got, rii);
                break;
            case JFFS2_NODETYPE_INODE: {
                // Only the bytes still missing are read, right behind those already in the union,
                // so that node.ri is whole when read_dnode checks its CRC.
                u32 more = sizeof(jffs2_raw_inode) - (u32)got;
                size_t got2 = 0;
                ret = jffs2_flash_fetch(c, ofs + (u32)got, more, &got2, (u8 *)&node + got);
                if (ret) {
                    JFFS2_ERROR("can not read %d bytes from 0x%08x, error code: %d.\n", more,
                                ofs + (u32)got, ret);
                } else if (got2 < more) {
                    JFFS2_ERROR("short read at %#08x: %zu instead of %d.\n", ofs + (u32)got, got2,
                                more);
                    ret = -EIO;
                } else {
                    ret = read_dnode(c, f, ref, &node.ri, rii);
                }
                break;
            }
            default:
                read_unknown(c, ref, &node.h);
                break;
            }
            // The lock is not held at this point, nor at the earlier jumps to fail, so the cleanup
            // there has nothing to unlock.
            if (ret < 0)
                goto fail;
        }
        spin_lock(&c->erase_completion_lock);
        ref = next;
    }
    spin_unlock(&c->erase_completion_lock);
    f->top_version = rii->max_version;
    return 0;
fail:
    jffs2_tmp_tree_free(&rii->data_tree);
    if (rii->meta_candidate) {
        jffs2_full_dnode_release(rii->meta_candidate->fn);
        jffs2_tmp_dnode_release(rii->meta_candidate);
        rii->meta_candidate = nullptr;
    }
    dirents_free(rii->entries);
    rii->entries = nullptr;
    return ret;
}

static inline jffs2_tmp_dnode *ver_of(rb_tree_node *n) { return tn_of(n); }

// Moves a group of overlapping nodes into a version tree and adds them to
// the fragment tree from the oldest up.
static int jffs2_build_inode_fragtree(jffs2_mount_info *c, jffs2_i *f, jffs2_read_state *rii) {
    // Unlike max_version, high_ver rises only for data nodes that pass their payload check, so
    // newest_ref ends at a node fit to supply the attributes. A candidate of version 5 with data
    // nodes 3 and 7 gives way to 7; with 3 and 4 it stays the newest.
    u32 high_ver = 0;
    if (rii->meta_candidate) {
        high_ver = rii->meta_candidate->node_version;
        rii->newest_ref = rii->meta_candidate->fn->ref;
    }
    rb_tree_root ver_root = RB_ROOT;
    // Nodes are taken from the highest start downwards, so a group is complete when a node without
    // the overlap flag turns up.
    jffs2_tmp_dnode *pen = tn_of(rb_last(&rii->data_tree));
    while (pen) {
        jffs2_tmp_dnode *last = pen;
        pen = tn_of(rb_prev(&last->tree_link));
        rb_erase(&last->tree_link, &rii->data_tree);
        // Into the version tree, higher versions to the left.
        rb_tree_node **link = &ver_root.rb_node, *parent = nullptr;
        while (*link) {
            parent = *link;
            link = last->node_version > ver_of(parent)->node_version ? &parent->rb_left
                                                                     : &parent->rb_right;
        }
        rb_link_node(&last->tree_link, parent, link);
        rb_insert_color(&last->tree_link, &ver_root);
        // Take version 1 over 0 to 4096, version 2 over 2048 to 6144 with its flag set, and
        // version 3 from 8192. Version 3 forms a group alone; version 2 waits here until version 1
        // joins it, and then 1 is added before 2. The first node in the tree closes its group even
        // if flagged, as nothing can follow.
        if (last->overlap_flag && pen)
            continue;
        last->overlap_flag = 0;
        // Higher versions sit to the left, so the last node is the oldest, and rb_prev moves on to
        // newer ones.
        jffs2_tmp_dnode *this_tn = ver_of(rb_last(&ver_root));
        while (this_tn) {
            jffs2_tmp_dnode *vers_next = ver_of(rb_prev(&this_tn->tree_link));
            rb_erase(&this_tn->tree_link, &ver_root);
            // A damaged node is left out, and older data already added for the same range stays
            // visible.
            if (check_tn_node(c, this_tn)) {
                jffs2_tmp_dnode_discard(c, this_tn);
            } else {
                if (this_tn->node_version > high_ver) {
                    high_ver = this_tn->node_version;
                    rii->newest_ref = this_tn->fn->ref;
                }
                int ret = jffs2_fragtree_add_dnode(c, f, this_tn->fn);
                if (ret) {
                    JFFS2_ERROR("Add node to tree failed %d\n", ret);
                    // Frees the failing node and the newer ones still waiting in the version tree.
                    // Nodes not yet taken from data_tree are left for the caller to free.
                    for (jffs2_tmp_dnode *t = this_tn; t;) {
                        jffs2_tmp_dnode *n = ver_of(rb_prev(&t->tree_link));
                        if (t != this_tn)
                            rb_erase(&t->tree_link, &ver_root);
                        if (check_tn_node(c, t) > 0)
                            jffs2_mark_node_obsolete(c, t->fn->ref);
                        jffs2_full_dnode_release(t->fn);
                        jffs2_tmp_dnode_release(t);
                        t = n;
                    }
                    return ret;
                }
                // The fragment tree uses fn from here on, so only the temporary wrapper is freed.
                jffs2_tmp_dnode_release(this_tn);
            }
            this_tn = vers_next;
        }
    }
    return 0;
}

// Runs both passes, then reads the newest inode node into latest and adjusts it by file type.
// f->inocache must be set beforehand. cache_state is changed only when it is ICACHE_LOADING, so a
// checking run in ICACHE_VERIFYING keeps its state. An error may leave f partly filled;
// release_inode_info frees what it holds.
static int jffs2_do_read_inode_internal(jffs2_mount_info *c, jffs2_i *f, jffs2_raw_inode *latest) {
    jffs2_read_state rii = {};
    int ret = jffs2_get_inode_nodes(c, f, &rii);
    if (ret) {
        printk("<3>JFFS2 error: (%d) %s: cannot read nodes for ino %u, returned error is %d\n",
               current->pid, "jffs2_do_read_inode_internal", f->inocache->inum, ret);
        if (f->inocache->cache_state == ICACHE_LOADING)
            jffs2_icache_set_state(c, f->inocache, ICACHE_VERIFIED);
        return ret;
    }
    ret = jffs2_build_inode_fragtree(c, f, &rii);
    if (ret) {
        JFFS2_ERROR("Failed to build final fragtree for inode #%u: error %d\n", f->inocache->inum,
                    ret);
        if (f->inocache->cache_state == ICACHE_LOADING)
            jffs2_icache_set_state(c, f->inocache, ICACHE_VERIFIED);
        jffs2_tmp_tree_free(&rii.data_tree);
        if (rii.meta_candidate) {
            jffs2_full_dnode_release(rii.meta_candidate->fn);
            jffs2_tmp_dnode_release(rii.meta_candidate);
        }
        // The entries go to f even on failure, so that they have an owner and release_inode_info
        // can free them.
        f->dirents = rii.entries;
        f->dirent_hint = nullptr;
        return ret;
    }
    if (rii.meta_candidate) {
        // The candidate is worth keeping only if no good data node is newer; otherwise its
        // attributes are out of date and its ref becomes obsolete.
        if (rii.meta_candidate->fn->ref == rii.newest_ref) {
            f->meta_node = rii.meta_candidate->fn;
            jffs2_tmp_dnode_release(rii.meta_candidate);
        } else {
            jffs2_tmp_dnode_discard(c, rii.meta_candidate);
        }
    }
    f->dirents = rii.entries;
    f->dirent_hint = nullptr;
    u32 ino = f->inocache->inum;
    // No usable inode node was found. The root, or an inode that still has directory entries, is
    // presented as a directory with mode 0755 so that its contents stay reachable; anything else
    // fails with -EIO.
    if (!rii.newest_ref) {
        if (ino != 1)
            JFFS2_WARNING("no data nodes found for ino #%u\n", ino);
        if (!rii.entries && ino != 1) {
            if (f->inocache->cache_state == ICACHE_LOADING)
                jffs2_icache_set_state(c, f->inocache, ICACHE_VERIFIED);
            return -EIO;
        }
        if (ino != 1)
            JFFS2_NOTICE("but it has children so we fake some modes for it\n");
        memset(latest, 0, sizeof(*latest));
        latest->imode = cpu_to_be32(S_IFDIR | 0755);
        if (f->inocache->cache_state == ICACHE_LOADING)
            jffs2_icache_set_state(c, f->inocache, ICACHE_INCORE);
        return 0;
    }
    size_t got = 0;
    // The first pass kept only a few fields of each node, so the full header is read again and its
    // CRC checked again.
    ret = jffs2_flash_fetch(c, ref_offset(rii.newest_ref), sizeof(*latest), &got, (u8 *)latest);
    if (ret || got != sizeof(*latest)) {
        JFFS2_ERROR("failed to read from flash: error %d, %zd of %zd bytes read\n", ret, got,
                    sizeof(*latest));
        return ret ? ret : -EIO;
    }
    if (jffs2_inode_crc(latest) != be32_to_cpu(latest->body_crc)) {
        JFFS2_ERROR("CRC failed for read_inode of inode %u at physical location 0x%x\n", ino,
                    ref_offset(rii.newest_ref));
        return -EIO;
    }
    u32 mode = be32_to_cpu(latest->imode);
    switch (mode & S_IFMT) {
    case S_IFDIR:
        // A directory can gain or lose a name without a new inode node, so a newer entry has the
        // better time: with the inode node at version 5 and an entry at version 8, the entry's
        // time is used.
        if (rii.mctime_version > be32_to_cpu(latest->node_version)) {
            latest->time_modify = cpu_to_be32(rii.newest_mctime);
            latest->time_change = cpu_to_be32(rii.newest_mctime);
        }
        break;
    case S_IFREG: {
        u32 size = be32_to_cpu(latest->file_size);
        // Cuts the tree to the size in the newest node, since data beyond it was truncated away.
        // If the tree reaches less far, the size is lowered to match: file_size 10000 with 8192
        // bytes present becomes 8192.
        u32 have = jffs2_fragtree_shrink(c, &f->frag_root, size);
        if (have < size) {
            JFFS2_WARNING("Truncating ino #%u to %d bytes failed because it only had %d bytes to "
                          "start with!\n",
                          ino, size, have);
            latest->file_size = cpu_to_be32(have);
        }
        break;
    }
    case S_IFLNK:
    case S_IFBLK:
    case S_IFCHR: {
        if ((mode & S_IFMT) == S_IFLNK) {
            // A link node may carry a zero file_size; the target's length then stands in. Both
            // fields are big-endian, so the value is copied without conversion.
            if (!latest->file_size)
                latest->file_size = latest->plain_len;
            // The target is cached for a real load only, as a checking run throws its inode state
            // away.
            if (f->inocache->cache_state != ICACHE_VERIFYING) {
                u32 csize = be32_to_cpu(latest->packed_len);
                if (csize + sizeof(*latest) > jffs2_ref_length(c, nullptr, rii.newest_ref)) {
                    JFFS2_ERROR("symlink target of ino #%u runs past its node\n", ino);
                    return -EIO;
                }
                // One extra byte holds the terminator set after the read, as the stored target has
                // none. The payload is taken as it lies on flash, with no decompression.
                f->link_target = (char *)kmalloc(csize + 1, GFP_KERNEL);
                if (!f->link_target) {
                    JFFS2_ERROR("can't allocate %d bytes of memory for the symlink target path "
                                "cache\n",
                                csize);
                    return -ENOMEM;
                }
                got = 0;
                ret = jffs2_flash_fetch(c, ref_offset(rii.newest_ref) + sizeof(*latest), csize,
                                        &got, (u8 *)f->link_target);
                if (ret || got != csize) {
                    kfree(f->link_target);
                    f->link_target = nullptr;
                    return ret ? ret : -EIO;
                }
                f->link_target[csize] = 0;
            }
        }
        // Links and device nodes must consist of exactly one data node. It is moved from the
        // fragment tree to f->meta_node, so a node already there, an empty tree or a second
        // fragment is refused.
        if (f->meta_node) {
            JFFS2_ERROR("Argh. Special inode #%u with mode 0%o had metadata node\n", ino, mode);
            return -EIO;
        }
        jffs2_node_frag *frag = frag_first(&f->frag_root);
        if (!frag) {
            JFFS2_ERROR("Argh. Special inode #%u with mode 0%o has no fragments\n", ino, mode);
            return -EIO;
        }
        if (frag_next(frag)) {
            JFFS2_ERROR("Argh. Special inode #%u with mode 0x%x had more than one node\n", ino,
                        mode);
            return -EIO;
        }
        f->meta_node = frag->dnode;
        // No fragment refers to the node any more. Freeing the fragment and clearing the root
        // leaves f->meta_node as the one holder, so a release does not reach the node twice.
        frag->dnode->frag_count = 0;
        jffs2_frag_release(frag);
        f->frag_root.rb_node = nullptr;
        break;
    }
    }
    if (f->inocache->cache_state == ICACHE_LOADING)
        jffs2_icache_set_state(c, f->inocache, ICACHE_INCORE);
    return 0;
}

// Claims the inode cache for ino and loads the inode. The state is tested and set to
// ICACHE_LOADING under inocache_lock, so two callers cannot both claim it. An unknown number gives
// -ENOENT, apart from the root, which gets a cache made on the spot.
extern "C" int jffs2_do_read_inode(jffs2_mount_info *c, jffs2_i *f, u32 ino,
                                   jffs2_raw_inode *latest) {
retry:
    {
        spin_guard g(&c->inocache_lock);
        f->inocache = jffs2_icache_find(c, ino);
        if (f->inocache) {
            switch (f->inocache->cache_state) {
            case ICACHE_UNVERIFIED:
            case ICACHE_VERIFIED:
                f->inocache->cache_state = ICACHE_LOADING;
                break;
            case ICACHE_VERIFYING:
            case ICACHE_GC_COPYING: {
                DEFINE_WAIT(wait);
                // The task joins the wait queue before the lock is dropped, so a wake-up between
                // unlock and schedule is not lost. The lookup then starts afresh, because the
                // cache may have changed or gone during the sleep.
                prepare_to_wait(&c->icache_wq, &wait, TASK_UNINTERRUPTIBLE);
                g.unlock();
                schedule();
                finish_wait(&c->icache_wq, &wait);
                goto retry;
            }
            case ICACHE_INCORE:
            case ICACHE_LOADING:
                JFFS2_ERROR("Eep. Trying to read_inode #%u when it's already in state %d!\n", ino,
                            f->inocache->cache_state);
                // The inode is already loaded or being loaded. With the pointer cleared, a number
                // other than the root's ends in -ENOENT below.
                f->inocache = nullptr;
                break;
            default:
                BUG();
            }
        }
    }
    if (!f->inocache && ino == 1) {
        jffs2_inode_cache *ic = jffs2_icache_alloc();
        if (!ic) {
            JFFS2_ERROR("cannot allocate inocache for root inode\n");
            return -ENOMEM;
        }
        memset(ic, 0, sizeof(*ic));
        // A root without any nodes still has to load. The link count of 1 keeps a release from
        // treating it as deleted, and a chain pointing back at the cache is the empty chain
        // next_valid expects.
        ic->inum = ic->links_or_parent = 1;
        ic->node_chain = cache_as_ref(ic);
        ic->cache_state = ICACHE_LOADING;
        jffs2_icache_insert(c, ic);
        f->inocache = ic;
    }
    if (!f->inocache) {
        JFFS2_ERROR("requestied to read an nonexistent ino %u\n", ino);
        return -ENOENT;
    }
    return jffs2_do_read_inode_internal(c, f, latest);
}

// Checks an inode's nodes by loading it into a throwaway jffs2_i and releasing that again. The
// work is done as a side effect: building the fragment tree runs the payload CRC on nodes still
// unchecked. If ic is in ICACHE_VERIFYING, neither the load nor the release sets another state, so
// that stays with the caller.
extern "C" int jffs2_verify_inode_crcs(jffs2_mount_info *c, jffs2_inode_cache *ic) {
    jffs2_i *f = (jffs2_i *)kzalloc(sizeof(*f), GFP_KERNEL);
    if (!f)
        return -ENOMEM;
    __mutex_init(&f->sem, "&f->sem", nullptr);
    jffs2_raw_inode n;
    mutex_lock(&f->sem);
    f->inocache = ic;
    int ret = jffs2_do_read_inode_internal(c, f, &n);
    // The mutex must be free before the release, which takes it itself.
    mutex_unlock(&f->sem);
    jffs2_release_inode_info(c, f);
    kfree(f);
    return ret;
}

// Frees all that a load hung on f and gives the inode cache back. For a deleted inode, one with a
// zero link count, the nodes are also marked obsolete. Each pointer is cleared once freed, and
// missing parts are skipped, so a partly loaded f can be released too.
__attribute__((always_inline)) static inline void release_inode_info(jffs2_mount_info *c,
                                                                     jffs2_i *f) {
    mutex_guard g(&f->sem);
    // Whether the inode is deleted, asked where it is needed: nothing here
    // changes the link count, and no test is kept across the calls.
    auto deleted = [f] { return f->inocache && !f->inocache->links_or_parent; };
    if (f->inocache && f->inocache->cache_state != ICACHE_VERIFYING)
        jffs2_icache_set_state_in_line(c, f->inocache, ICACHE_RELEASING);
    if (f->meta_node) {
        if (deleted())
            jffs2_mark_node_obsolete_of(c, f->meta_node->ref, f->inocache);
        jffs2_full_dnode_release(f->meta_node);
        f->meta_node = nullptr;
    }
    // Passing c asks for the nodes to be made obsolete along with the tree; null frees the memory
    // only.
    if (f->frag_root.rb_node)
        jffs2_fragtree_free(&f->frag_root, deleted() ? c : nullptr);
    if (f->link_target) {
        kfree(f->link_target);
        f->link_target = nullptr;
    }
    dirents_free(f->dirents);
    f->dirents = nullptr;
    f->dirent_hint = nullptr;
    // Verified, and removed under the same hold when no nodes are left.
    jffs2_inode_cache *ic = f->inocache;
    if (ic && ic->cache_state != ICACHE_VERIFYING) {
        spin_lock(&c->inocache_lock);
        ic->cache_state = ICACHE_VERIFIED;
        // Tasks sleeping in jffs2_do_read_inode look up the cache again once woken. As
        // inocache_lock is held until the end, they see it either verified or already removed.
        if (waitqueue_active(&c->icache_wq))
            wake_up_all(&c->icache_wq);
        // A chain pointing back at its own cache has no nodes left. ic must not be used after the
        // removal.
        if (ic->node_chain == cache_as_ref(ic))
            jffs2_icache_remove_locked(c, ic);
        spin_unlock(&c->inocache_lock);
    }
}

extern "C" void jffs2_release_inode_info(jffs2_mount_info *c, jffs2_i *f) {
    release_inode_info(c, f);
}

// An inode leaving the cache: its in-memory record released in line.
extern "C" void jffs2_inode_evict(inode *ino) {
    release_inode_info(JFFS2_SB_INFO(ino->i_sb), JFFS2_INODE_INFO(ino));
}
