// "msdos": every name is one 8.3 short name, checked by the mount's
// strictness, with the hidden-file convention of "dotsOK".
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/string.h>

#include "../fat/fat_internal.h"

// Refused unless the check is relaxed, refused by the strict check, and
// always refused (with the bytes below 0x20).
static const char bad_chars[] = "*?<>|\"";
// These bytes, capitals included, are refused only when name_check is 's'. In the other modes a
// space is allowed inside a name, but not as the last character of either part.
static const char bad_if_strict[] = "+=,; ";

// Three tiers: the last test applies in every mode, the first is skipped only for 'r', and the
// middle one runs only for 's'. Strict mode refuses capitals outright rather than folding them, so
// README fails there while readme passes.
static bool msdos_bad_char(const fat_volume_opts *opts, u8 c) {
    if (opts->name_check != 'r' && strchr(bad_chars, c))
        return true;
    if (opts->name_check == 's' && (strchr(bad_if_strict, c) || (c >= 'A' && c <= 'Z')))
        return true;
    return c < ' ' || c == ':' || c == '\\';
}

// Folds ASCII lower case only, so 'a' (97) becomes 'A' (65). Bytes outside a to z pass through
// unchanged, as does everything when nocase is set.
static u8 msdos_fold(const fat_volume_opts *opts, u8 c) {
    return (c >= 'a' && c <= 'z' && !opts->nocase) ? (u8)(c - 32) : c;
}

// Fills res with exactly MSDOS_NAME bytes, space padded and without a terminator, or returns
// -EINVAL with res possibly half written. Unless the check is strict, readme.txt gives "README
// TXT", and longfilename.text is cut down to "LONGFILETEX".
extern "C" int msdos_name_to_83(const unsigned char *name, int len, u8 *res,
                                const fat_volume_opts *opts) {
    // The leading dot is dropped here and leaves no trace in res, so callers must look at the
    // original name again to learn whether the file is hidden.
    if (name[0] == '.') {
        if (!opts->dotsOK)
            return -EINVAL;
        name++;
        len--;
    }
    u8 *walk = res;
    // Starting at 1 makes an empty base fail the test after the loop. With dotsOK, ".." loses its
    // first dot, stops at the second with nothing stored, and is refused.
    int space = 1; // last character stored was a space
    u8 c = 0;
    for (; len && walk - res < 8; walk++) {
        c = *name++;
        len--;
        if (msdos_bad_char(opts, c))
            return -EINVAL;
        if (c == '.')
            break;
        // A first byte equal to DELETED_FLAG would mark the directory slot as free, so 0x05 is
        // stored in its place. Later positions need no such swap.
        space = c == ' ';
        *walk = (walk == res && c == DELETED_FLAG) ? 0x05 : msdos_fold(opts, c);
    }
    if (space)
        return -EINVAL;
    // True only when the base filled all eight places and more input remains. Strict mode then
    // insists on a dot next, where the other modes skip the excess below.
    if (opts->name_check == 's' && len && c != '.') {
        c = *name++;
        len--;
        if (c != '.')
            return -EINVAL;
    }
    // Skips the rest of an overlong base up to the dot. Without a dot, len ends at -1 and c is not
    // a dot, so the extension block is passed over and the final padding completes the name.
    while (c != '.' && len--)
        c = *name++;
    if (c == '.') {
        // The extension always starts at byte 8, so a short base is padded first. "foo." ends up
        // the same as "foo".
        while (walk - res < 8)
            *walk++ = ' ';
        while (len > 0 && walk - res < MSDOS_NAME) {
            c = *name++;
            len--;
            if (msdos_bad_char(opts, c))
                return -EINVAL;
            if (c == '.') {
                if (opts->name_check == 's')
                    return -EINVAL;
                break;
            }
            space = c == ' ';
            *walk++ = msdos_fold(opts, c);
        }
        if (space)
            return -EINVAL;
        // Leftover input means an extension longer than three characters, which strict mode
        // refuses and the other modes silently cut.
        if (opts->name_check == 's' && len)
            return -EINVAL;
    }
    while (walk - res < MSDOS_NAME)
        *walk++ = ' ';
    return 0;
}

// Hashes the short form so that spellings msdos_name_cmp treats as equal land in the same hash
// chain. If the name has no short form, q->hash keeps the value it came with, and lookup still
// goes ahead.
static int msdos_name_hash(dentry *dir, hashed_name *q) {
    u8 msdos_name[MSDOS_NAME];
    if (!msdos_name_to_83(q->name, (int)q->len, msdos_name, &MSDOS_SB(dir->d_sb)->options))
        q->hash = full_name_hash(msdos_name, MSDOS_NAME);
    return 0;
}

// Returns 0 for a match. Short forms are compared when both names have one, otherwise the raw
// bytes. It must stay in step with msdos_name_hash: equal names with different hashes would miss
// each other in the cache.
static int msdos_name_cmp(dentry *dir, hashed_name *a, hashed_name *b) {
    const fat_volume_opts *opts = &MSDOS_SB(dir->d_sb)->options;
    u8 a_msdos[MSDOS_NAME], b_msdos[MSDOS_NAME];
    if (!msdos_name_to_83(a->name, (int)a->len, a_msdos, opts) &&
        !msdos_name_to_83(b->name, (int)b->len, b_msdos, opts))
        return memcmp(a_msdos, b_msdos, MSDOS_NAME) != 0;
    // The length test comes first so that memcmp never reads past the shorter name.
    return a->len != b->len || memcmp(a->name, b->name, a->len) != 0;
}

static const dentry_ops msdos_dops = {
    .hash = msdos_name_hash,
    .compare = msdos_name_cmp,
};

// On success the caller owns sinfo->bh and must release it or pass it on. A name with no short
// form cannot be on disk, so it reports -ENOENT rather than -EINVAL.
static int msdos_locate(inode *dir, const unsigned char *name, int len, fat_slot_ref *sinfo) {
    fat_volume *sbi = MSDOS_SB(dir->i_sb);
    u8 msdos_name[MSDOS_NAME];
    if (msdos_name_to_83(name, len, msdos_name, &sbi->options))
        return -ENOENT;
    int err = fat_scan(dir, msdos_name, sinfo);
    // With dotsOK, the dot and the hidden bit must agree: .foo finds FOO only if the entry is
    // hidden, and foo only if it is not. A mismatch drops the buffer, since callers release it
    // only on success.
    if (!err && sbi->options.dotsOK) {
        bool hidden = name[0] == '.';
        if (hidden != !!(sinfo->de->attr & ATTR_HIDDEN)) {
            brelse(sinfo->bh);
            sinfo->bh = nullptr;
            err = -ENOENT;
        }
    }
    return err;
}

// Expects name already in its padded 11-byte form and the superblock lock held by the caller. On
// success sinfo describes the new entry, and its buffer is the caller's to release.
static int msdos_insert_name(inode *dir, const u8 *name, int is_dir, int is_hid, int cluster,
                             const timespec *ts, fat_slot_ref *sinfo) {
    fat_volume *sbi = MSDOS_SB(dir->i_sb);
    msdos_dir_entry de = {};
    memcpy(de.name, name, MSDOS_NAME);
    de.attr = (u8)((is_dir ? ATTR_DIR : ATTR_ARCH) | (is_hid ? ATTR_HIDDEN : 0));
    u16 time, date;
    fat_time_unix2fat(sbi, ts, &time, &date, nullptr);
    de.time = cpu_to_le16(time);
    de.date = cpu_to_le16(date);
    fat_set_start(&de, cluster);
    int err = fat_add_entries(dir, &de, 1, sinfo);
    if (err)
        return err;
    dir->i_ctime = dir->i_mtime = *ts;
    if (fat_dir_sync(dir))
        fat_sync_inode(dir);
    else
        mark_inode_dirty(dir);
    return 0;
}

// The user's name begins with a dot that its short form dropped.
static int msdos_hidden(const hashed_name *q, const u8 *msdos_name) {
    return q->name[0] == '.' && msdos_name[0] != '.';
}

static dentry *msdos_dir_lookup(inode *dir, dentry *d, lookup_state *ls) {
    super_block *sb = dir->i_sb;
    fat_slot_ref sinfo;
    inode *ino = nullptr;
    lock_super(sb);
    int err = msdos_locate(dir, d->d_name.name, (int)d->d_name.len, &sinfo);
    if (!err) {
        // The inode is built before the buffer is released because sinfo.de points into that
        // buffer.
        ino = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
        brelse(sinfo.bh);
        if (IS_ERR(ino)) {
            err = (int)PTR_ERR(ino);
            ino = nullptr;
        }
    } else if (err == -ENOENT) {
        // A missing name is not an error: ino stays null and the dentry is spliced in as a
        // negative one.
        err = 0;
    }
    unlock_super(sb);
    if (err)
        return (dentry *)ERR_PTR(err);
    // Set for negative dentries too, so a cached miss is also matched by short form.
    // d_splice_alias may hand back a different dentry, which then needs the same operations.
    d->d_op = &msdos_dops;
    dentry *res = d_splice_alias(ino, d);
    if (res && !IS_ERR(res))
        res->d_op = &msdos_dops;
    return res;
}

// The flush runs even after a failure, but the earlier error wins over the flush result. b may be
// null, as when creation fails before an inode exists.
static int msdos_flush_result(super_block *sb, int err, inode *a, inode *b) {
    int flushed = fat_flush_inodes(sb, a, b);
    return err ? err : flushed;
}

// The short form of a new name; foo and .foo share one, so a name whose
// form is taken in the other hidden state is refused.
static int msdos_new_name(inode *dir, dentry *d, u8 *msdos_name) {
    int err = msdos_name_to_83(d->d_name.name, (int)d->d_name.len, msdos_name,
                               &MSDOS_SB(dir->i_sb)->options);
    if (err)
        return err;
    fat_slot_ref sinfo;
    // A hit means the short form is taken, whatever its hidden bit, so the buffer from the scan is
    // released and the name refused.
    if (!fat_scan(dir, msdos_name, &sinfo)) {
        brelse(sinfo.bh);
        return -EINVAL;
    }
    return 0;
}

static int msdos_file_make(inode *dir, dentry *d, int mode, lookup_state *ls) {
    super_block *sb = dir->i_sb;
    fat_slot_ref sinfo;
    inode *ino = nullptr;
    u8 msdos_name[MSDOS_NAME];
    lock_super(sb);
    int err = msdos_new_name(dir, d, msdos_name);
    if (err)
        goto out;
    {
        timespec ts = fat_now_sec(sb);
        // Cluster 0 means the new file has no data yet.
        err = msdos_insert_name(dir, msdos_name, 0, msdos_hidden(&d->d_name, msdos_name), 0, &ts,
                                &sinfo);
        if (err)
            goto out;
        ino = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
        brelse(sinfo.bh);
        if (IS_ERR(ino)) {
            err = (int)PTR_ERR(ino);
            ino = nullptr;
            goto out;
        }
        ino->i_mtime = ino->i_atime = ino->i_ctime = ts;
        d_instantiate(d, ino);
    }
out:
    unlock_super(sb);
    return msdos_flush_result(sb, err, dir, ino);
}

static int msdos_dir_make(inode *dir, dentry *d, int mode) {
    super_block *sb = dir->i_sb;
    fat_slot_ref sinfo;
    inode *ino = nullptr;
    u8 msdos_name[MSDOS_NAME];
    int cluster;
    timespec ts;
    lock_super(sb);
    int err = msdos_new_name(dir, d, msdos_name);
    if (err)
        goto out;
    ts = fat_now_sec(sb);
    // The cluster is allocated before the entry is written, so the entry never names a directory
    // that has no storage. If the insert fails, the cluster is freed again, as nothing refers to
    // it.
    cluster = fat_alloc_new_dir(dir, &ts);
    if (cluster < 0) {
        err = cluster;
        goto out;
    }
    err = msdos_insert_name(dir, msdos_name, 1, msdos_hidden(&d->d_name, msdos_name), cluster,
                            &ts, &sinfo);
    if (err) {
        fat_free_clusters(dir, cluster);
        goto out;
    }
    // The new directory's ".." counts as a link to its parent. The count is raised before the
    // inode is built because the entry already exists by then, even if building fails.
    dir->i_nlink++;
    ino = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
    brelse(sinfo.bh);
    if (IS_ERR(ino)) {
        err = (int)PTR_ERR(ino);
        ino = nullptr;
        goto out;
    }
    // One link for its name in the parent and one for its own "." entry.
    ino->i_nlink = 2;
    ino->i_mtime = ino->i_atime = ino->i_ctime = ts;
    d_instantiate(d, ino);
out:
    unlock_super(sb);
    if (!err)
        fat_flush_inodes(sb, dir, ino);
    return err;
}

// Shared by unlink and rmdir. Link counts and the inode change only once the entry is gone, so a
// non-empty directory or a failed removal leaves them as they were.
static int msdos_remove(inode *dir, dentry *d, bool is_dir) {
    super_block *sb = dir->i_sb;
    inode *ino = d->d_inode;
    fat_slot_ref sinfo;
    lock_super(sb);
    int err = is_dir ? fat_dir_empty(ino) : 0;
    if (!err)
        err = msdos_locate(dir, d->d_name.name, (int)d->d_name.len, &sinfo);
    if (!err)
        err = fat_remove_entries(dir, &sinfo);
    if (!err) {
        if (is_dir)
            dir->i_nlink--;
        ino->i_nlink = 0;
        ino->i_ctime = fat_now_sec(sb);
        fat_detach(ino);
    }
    unlock_super(sb);
    return msdos_flush_result(sb, err, dir, ino);
}

static int msdos_file_remove(inode *dir, dentry *d) { return msdos_remove(dir, d, false); }
static int msdos_dir_remove(inode *dir, dentry *d) { return msdos_remove(dir, d, true); }

// Takes both names in 11-byte form, with the superblock lock held by the caller. The request r
// carries pointers to both slot refs, so the cleanup at the end sees whatever the helpers did to
// them.
extern "C" int do_msdos_rename(inode *old_dir, u8 *old_name, dentry *old_dentry, inode *new_dir,
                               u8 *new_name, dentry *new_dentry, int is_hid) {
    super_block *sb = old_dir->i_sb;
    inode *old_inode = old_dentry->d_inode, *new_inode = new_dentry->d_inode;
    msdos_dir_entry *dotdot_de = nullptr;
    loff_t dotdot_i_pos;
    fat_slot_ref old_sinfo = {}, sinfo = {};
    fat_rename_req r = {old_dir, new_dir, old_inode, new_inode, &old_sinfo, &sinfo, nullptr,
                        nullptr, 0, is_hid, MSDOS_I(old_inode)->i_attrs, {}, "do_msdos_rename"};
    bool is_dir = S_ISDIR(old_inode->i_mode);
    int err = fat_scan(old_dir, old_name, &old_sinfo);
    if (err) {
        err = -EIO;
        goto out;
    }
    // Only a directory that changes parent needs its ".." entry rewritten. It is fetched before
    // anything is modified, so a failure here leaves both directories untouched.
    if (is_dir && old_dir != new_dir &&
        fat_get_dotdot_entry(old_inode, &r.dotdot_bh, &dotdot_de, &dotdot_i_pos)) {
        err = -EIO;
        goto out;
    }
    r.dotdot_de = dotdot_de;
    err = fat_scan(new_dir, new_name, &sinfo);
    r.ts = fat_now_sec(sb);
    if (!err && !new_inode) {
        // foo to .foo or back: the same entry, its hidden bit flips.
        if (sinfo.i_pos != old_sinfo.i_pos) {
            // The short form belongs to some other entry, such as a hidden FOO when bar is renamed
            // to foo.
            err = -EINVAL;
            goto out;
        }
        if (is_hid)
            MSDOS_I(old_inode)->i_attrs |= ATTR_HIDDEN;
        else
            MSDOS_I(old_inode)->i_attrs &= ~ATTR_HIDDEN;
        if (fat_dir_sync(old_dir)) {
            err = fat_sync_inode(old_inode);
            if (err) {
                // Puts the old attributes back so that the inode in memory does not claim a change
                // whose write failed.
                MSDOS_I(old_inode)->i_attrs = r.old_attrs;
                goto out;
            }
        } else {
            mark_inode_dirty(old_inode);
        }
        old_dir->i_version++;
        old_dir->i_ctime = old_dir->i_mtime = r.ts;
        if (fat_dir_sync(old_dir))
            fat_sync_inode(old_dir);
        else
            mark_inode_dirty(old_dir);
        goto out;
    }
    if (new_inode) {
        if (err)
            goto out;
        if (is_dir && (err = fat_dir_empty(new_inode)))
            goto out;
        // An existing target gives up its directory slot: its position is noted, the old inode is
        // detached, and the moved file takes over that place.
        r.new_i_pos = MSDOS_I(new_inode)->i_pos;
        fat_detach(new_inode);
    } else {
        // Drops what the failed scan left, because msdos_insert_name fills sinfo afresh.
        brelse(sinfo.bh);
        sinfo.bh = nullptr;
        err = msdos_insert_name(new_dir, new_name, is_dir, is_hid, 0, &r.ts, &sinfo);
        if (err)
            goto out;
        r.new_i_pos = sinfo.i_pos;
    }
    err = fat_rename_move(&r);
out:
    // Every exit comes through here. The buffers start out null, and brelse ignores null, so paths
    // that stopped early are covered.
    brelse(sinfo.bh);
    brelse(r.dotdot_bh);
    brelse(old_sinfo.bh);
    return err;
}

static int msdos_rename_op(inode *old_dir, dentry *old_dentry, inode *new_dir,
                           dentry *new_dentry) {
    super_block *sb = old_dir->i_sb;
    const fat_volume_opts *opts = &MSDOS_SB(sb)->options;
    u8 old_msdos_name[MSDOS_NAME], new_msdos_name[MSDOS_NAME];
    lock_super(sb);
    int err = msdos_name_to_83(old_dentry->d_name.name, (int)old_dentry->d_name.len,
                               old_msdos_name, opts);
    if (!err)
        err = msdos_name_to_83(new_dentry->d_name.name, (int)new_dentry->d_name.len,
                               new_msdos_name, opts);
    if (!err)
        err = do_msdos_rename(old_dir, old_msdos_name, old_dentry, new_dir, new_msdos_name,
                              new_dentry, msdos_hidden(&new_dentry->d_name, new_msdos_name));
    // The lock is released before the flush, as in the create and remove paths.
    unlock_super(sb);
    return msdos_flush_result(sb, err, old_dir, new_dir);
}

static const inode_operations msdos_dir_iops = {
    .create = msdos_file_make,
    .lookup = msdos_dir_lookup,
    .unlink = msdos_file_remove,
    .mkdir = msdos_dir_make,
    .rmdir = msdos_dir_remove,
    .rename = msdos_rename_op,
    .attr_set = fat_setattr,
    .attr_get = fat_getattr,
};

static int msdos_setup_super(super_block *sb, void *data, int silent) {
    int err = fat_fill_super(sb, data, silent, &msdos_dir_iops, 0);
    if (err)
        return err;
    sb->s_flags |= MS_NOATIME;
    // The root dentry never passes through msdos_dir_lookup, so it gets its operations here, once
    // fat_fill_super has succeeded and s_root exists.
    sb->s_root->d_op = &msdos_dops;
    return 0;
}

static int msdos_mount(fs_type *type, int flags, const char *dev_name, void *data,
                       vfsmount *mnt) {
    return get_sb_bdev(type, flags, dev_name, data, msdos_setup_super, mnt);
}

static fs_type fat_msdos_type = {
    .name = "msdos",
    .fs_flags = FS_REQUIRES_DEV,
    .get_sb = msdos_mount,
    .kill_super = kill_block_super,
};

static int __init msdos_register(void) { return register_filesystem(&fat_msdos_type); }
device_initcall_ranked(msdos_register, 157);
