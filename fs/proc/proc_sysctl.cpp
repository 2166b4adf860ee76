// /proc/sys: the registered sysctl tables as directories and files. Every
// inode holds its table header and entry; every operation takes a use of
// the header first, so that a table being unregistered answers -ENOENT.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/namei.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>

#include "proc_internal.h"

// Turns sysctl tables into dentries and inodes on demand, either by name in proc_sys_dir_lookup or
// while listing in proc_sys_dir_list. Both search the directory's own table first and then the
// tables attached to it, and both create inodes through proc_sys_inode_new. The inode's header and
// entry then lead reads, writes and permission checks back to the table. Uses of a header are
// short and end with sysctl_head_done, while the inode keeps a longer-lived reference. The dentry
// operations stop cached names from outliving their table or showing in namespaces that cannot see
// it.
extern const inode_operations proc_sys_dir_inode_ops, proc_sys_file_inode_ops;
extern const file_operations proc_sys_dir_file_ops, proc_sys_file_ops;
extern const dentry_ops proc_sys_dentry_ops;

// A use of the inode's header; /proc/sys itself stands for the root's.
static sysctl_table_header *proc_sys_header_of(inode *ino) {
    sysctl_table_header *head = PROC_I(ino)->sysctl;
    if (!head)
        return sysctl_next_head(nullptr);
    // This may return an error pointer, which callers test before anything else; a header that is
    // returned must be matched by one sysctl_head_done.
    return sysctl_head_grab(head);
}

static inode *proc_sys_inode_new(super_block *sb, sysctl_table_header *head,
                                 sysctl_table *table) {
    inode *ino = new_inode(sb);
    if (!ino)
        return nullptr;
    // The inode outlives the caller's use of the header, so it takes a reference of its own.
    // Taking it after the allocation leaves nothing to undo when new_inode fails.
    sysctl_head_get(head);
    proc_inode_info *ei = PROC_I(ino);
    ei->sysctl = head;
    ei->sysctl_entry = table;
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
    ino->i_flags |= S_PRIVATE;
    ino->i_mode = (umode_t)table->mode;
    // An entry with a child table is a directory, and one without is a file. The table's mode
    // gives the permission bits, and the type bit is added here.
    if (!table->child) {
        ino->i_mode |= S_IFREG;
        ino->i_op = &proc_sys_file_inode_ops;
        ino->i_fop = &proc_sys_file_ops;
    } else {
        ino->i_mode |= S_IFDIR;
        // Tables can be attached and removed at run time and no count of subdirectories is kept,
        // so directories carry a link count of zero.
        ino->i_nlink = 0;
        ino->i_op = &proc_sys_dir_inode_ops;
        ino->i_fop = &proc_sys_dir_file_ops;
    }
    return ino;
}

static sysctl_table *proc_sys_table_find(sysctl_table *p, const hashed_name *name) {
    // A table ends at the entry with neither name nor binary_id. An entry with only a binary_id
    // does not end it, but has no name to match and is skipped.
    for (; p->name || p->binary_id; p++) {
        if (!p->name)
            continue;
        size_t len = strlen(p->name);
        // The length is compared first, so "foo" does not match "foobar" and memcmp stays within
        // both names.
        if (len == name->len && !memcmp(p->name, name->name, len))
            return p;
    }
    return nullptr;
}

// The table a directory inode lists: its entry's child, or the root's.
static sysctl_table *proc_sys_dir_table(inode *dir, sysctl_table_header *head) {
    sysctl_table *table = PROC_I(dir)->sysctl_entry;
    return table ? table->child : head->table;
}

static dentry *proc_sys_dir_lookup(inode *dir, dentry *d, lookup_state *ls) {
    sysctl_table_header *head = proc_sys_header_of(dir);
    if (IS_ERR(head))
        return (dentry *)head;
    dentry *err = (dentry *)ERR_PTR(-ENOENT);
    sysctl_table_header *h = nullptr;
    sysctl_table *p = nullptr, *table = PROC_I(dir)->sysctl_entry;
    if (table && !table->child) {
        WARN_ON(1);
        goto out;
    }
    table = proc_sys_dir_table(dir, head);
    p = proc_sys_table_find(table, &d->d_name);
    if (!p) {
        // The walk holds a use of the header it stands on and passes it along with each step.
        // After a match h is still held; after a full walk it is null.
        for (h = sysctl_next_head(nullptr); h; h = sysctl_next_head(h)) {
            if (h->attached_to != table)
                continue;
            p = proc_sys_table_find(h->attached_by, &d->d_name);
            if (p)
                break;
        }
    }
    if (!p)
        goto out;
    {
        // A match in an attached table ties the inode to that table's header h and not to the
        // directory's, so unregistering the attached table is what invalidates the entry.
        inode *ino = proc_sys_inode_new(dir->i_sb, h ? h : head, p);
        // The new inode has its own reference by now, so the walk's use can go, whether or not the
        // inode was made.
        if (h)
            sysctl_head_done(h);
        err = (dentry *)ERR_PTR(-ENOMEM);
        if (!ino)
            goto out;
        err = nullptr;
        // The operations are set before d_add makes the dentry findable, so that a cached lookup
        // already goes through proc_sys_name_compare.
        d->d_op = &proc_sys_dentry_ops;
        d_add(d, ino);
    }
out:
    sysctl_head_done(head);
    return err;
}

// 1 when the caller refused the entry, 0 when taken, or -ENOMEM.
static int proc_sys_fill_entry(file *f, void *ctx, proc_filldir_t fill,
                               sysctl_table_header *head, sysctl_table *table) {
    dentry *dir = f->f_path.dentry;
    u32 len = (u32)strlen(table->name);
    hashed_name qname = { full_name_hash((const unsigned char *)table->name, len), len,
                          (const unsigned char *)table->name };
    // Listing goes through the dentry cache, so the inode number reported is that of the inode a
    // later lookup finds while the dentry stays cached.
    dentry *child = d_lookup(dir, &qname);
    if (!child) {
        child = d_alloc(dir, &qname);
        if (!child)
            return -ENOMEM;
        inode *ino = proc_sys_inode_new(dir->d_sb, head, table);
        if (!ino) {
            dput(child);
            return -ENOMEM;
        }
        child->d_op = &proc_sys_dentry_ops;
        d_add(child, ino);
    }
    inode *ino = child->d_inode;
    // Number and type are copied out before dput, after which the child may be gone.
    u64 nr = ino->i_ino;
    // The file type bits shifted down give the directory entry type: 0100000 becomes 8, a regular
    // file, and 0040000 becomes 4, a directory.
    unsigned type = ino->i_mode >> 12;
    dput(child);
    return fill(ctx, table->name, (int)len, f->f_pos, nr, type) ? 1 : 0;
}

// Entries are numbered from 2 across the directory's own table and the
// tables attached to it; those without a name are numbered, not shown.
static int proc_sys_list_table(file *f, void *ctx, proc_filldir_t fill,
                               sysctl_table_header *head, sysctl_table *table, loff_t *pos) {
    // The counter pos is shared by successive calls. If the directory's own table has three
    // entries they take 2, 3 and 4, and the first attached table starts at 5.
    for (; table->name || table->binary_id; table++, (*pos)++) {
        if (!table->name || *pos < f->f_pos)
            continue;
        int res = proc_sys_fill_entry(f, ctx, fill, head, table);
        if (res)
            return res;
        // The position moves only after the caller took the entry, so a refused one is offered
        // again on the next call.
        f->f_pos = *pos + 1;
    }
    return 0;
}

static int proc_sys_dir_list(file *f, void *ctx, proc_filldir_t fill) {
    inode *ino = file_inode(f);
    sysctl_table_header *head = proc_sys_header_of(ino);
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    int ret = -EINVAL;
    sysctl_table *table = PROC_I(ino)->sysctl_entry;
    // Only an entry with a child table can be listed; a file's inode here means the operations
    // were mixed up, hence the warning.
    if (table && !table->child) {
        WARN_ON(1);
        goto out;
    }
    table = proc_sys_dir_table(ino, head);
    ret = 0;
    if (f->f_pos == 0) {
        if (fill(ctx, ".", 1, f->f_pos, ino->i_ino, DT_DIR))
            goto out;
        f->f_pos++;
    }
    if (f->f_pos == 1) {
        if (fill(ctx, "..", 2, f->f_pos, f->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR))
            goto out;
        f->f_pos++;
    }
    {
        loff_t pos = 2;
        int res = proc_sys_list_table(f, ctx, fill, head, table, &pos);
        if (!res) {
            for (sysctl_table_header *h = sysctl_next_head(nullptr); h;
                 h = sysctl_next_head(h)) {
                if (h->attached_to != table)
                    continue;
                res = proc_sys_list_table(f, ctx, fill, h, h->attached_by, &pos);
                if (res) {
                    // Leaving the walk early skips the step that would have passed on the use of
                    // h, so it is dropped by hand.
                    sysctl_head_done(h);
                    break;
                }
            }
        }
        // An error passes through, a refused entry gives 0, and a complete listing gives 1. A
        // refused "." or ".." above also leaves ret at 0.
        ret = res < 0 ? res : res ? 0 : 1;
    }
out:
    sysctl_head_done(head);
    return ret;
}

static ssize_t proc_sys_rw(file *f, char *buf, size_t count, loff_t *ppos, int write) {
    inode *ino = file_inode(f);
    sysctl_table_header *head = proc_sys_header_of(ino);
    if (IS_ERR(head))
        return PTR_ERR(head);
    sysctl_table *table = PROC_I(ino)->sysctl_entry;
    ssize_t error = -EPERM;
    // A nonzero answer of any kind is reported as -EPERM, unlike proc_sys_inode_permission, which
    // passes the answer on.
    if (sysctl_check_access(head->root, table, write ? SYSCTL_MAY_WRITE : SYSCTL_MAY_READ))
        goto out;
    error = -EINVAL;
    if (!table->text_handler)
        goto out;
    {
        // The handler gets the requested size in res and leaves there the number of bytes it
        // handled. Zero from the handler therefore turns into that count, and other values are
        // returned as they are.
        size_t res = count;
        error = table->text_handler(table, write, buf, &res, ppos);
        if (!error)
            error = (ssize_t)res;
    }
out:
    sysctl_head_done(head);
    return error;
}

static ssize_t proc_sys_file_read(file *f, char *buf, size_t count, loff_t *ppos) {
    return proc_sys_rw(f, buf, count, ppos, 0);
}

static ssize_t proc_sys_file_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    return proc_sys_rw(f, (char *)buf, count, ppos, 1);
}

static int proc_sys_inode_permission(inode *ino, int mask) {
    // Nobody executes a setting, the privileged included.
    if ((mask & PERM_EXEC) && S_ISREG(ino->i_mode))
        return -EACCES;
    sysctl_table_header *head = proc_sys_header_of(ino);
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    // No entry means /proc/sys itself, which has no table mode to check: writing is refused and
    // reading or searching is allowed.
    sysctl_table *table = PROC_I(ino)->sysctl_entry;
    int error;
    if (!table)
        error = (mask & PERM_WRITE) ? -EACCES : 0;
    else
        error = sysctl_check_access(head->root, table, mask & (PERM_READ | PERM_WRITE | PERM_EXEC));
    sysctl_head_done(head);
    return error;
}

static int proc_sys_inode_setattr(dentry *d, attr_change *attr) {
    // Mode and ownership belong to the table, so they cannot be changed through the file. Other
    // changes go on to the usual checks, such as the size change of an open that truncates.
    if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
        return -EPERM;
    inode *ino = d->d_inode;
    int error = inode_change_ok(ino, attr);
    if (error)
        return error;
    return inode_setattr(ino, attr);
}

static int proc_sys_inode_getattr(vfsmount *mnt, dentry *d, stat_record *stat) {
    inode *ino = d->d_inode;
    sysctl_table_header *head = proc_sys_header_of(ino);
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    generic_fillattr(ino, stat);
    sysctl_table *table = PROC_I(ino)->sysctl_entry;
    // The permission bits are taken from the table at each call and only the type from the inode.
    // A regular file whose table mode is now 0444 shows 0100444, even if its inode was made with
    // 0644.
    if (table)
        stat->mode = (umode_t)((stat->mode & S_IFMT) | table->mode);
    sysctl_head_done(head);
    return 0;
}

static int proc_sys_dentry_valid(dentry *d, lookup_state *ls) {
    // Zero makes the cached entry invalid, so the name is looked up again. The header can be read
    // without a use because the inode holds a reference to it.
    return !PROC_I(d->d_inode)->sysctl->unregistering;
}

static int proc_sys_dentry_delete(dentry *d) {
    // A nonzero answer keeps an unused dentry out of the cache once its table is going away.
    return d->d_inode && PROC_I(d->d_inode)->sysctl->unregistering;
}

// A cached entry matches only while the caller's namespaces see its table.
static int proc_sys_name_compare(dentry *dir, hashed_name *qstr, hashed_name *name) {
    // Zero means a match here, as with memcmp, so each refusal below returns 1.
    if (qstr->len != name->len || memcmp(qstr->name, name->name, name->len))
        return 1;
    dentry *cached = container_of(qstr, dentry, d_name);
    // A dentry without an inode has no header to ask about, so it must be ruled out before the
    // last test.
    if (!cached->d_inode)
        return 1;
    return !sysctl_head_visible(PROC_I(cached->d_inode)->sysctl);
}

const inode_operations proc_sys_dir_inode_ops = {
    .lookup = proc_sys_dir_lookup,
    .permission = proc_sys_inode_permission,
    .attr_set = proc_sys_inode_setattr,
    .attr_get = proc_sys_inode_getattr,
};

const file_operations proc_sys_dir_file_ops = {
    .seek = generic_file_llseek,
    .list_dir = proc_sys_dir_list,
};

const inode_operations proc_sys_file_inode_ops = {
    .permission = proc_sys_inode_permission,
    .attr_set = proc_sys_inode_setattr,
    .attr_get = proc_sys_inode_getattr,
};

const file_operations proc_sys_file_ops = {
    .read = proc_sys_file_read,
    .write = proc_sys_file_write,
};

const dentry_ops proc_sys_dentry_ops = {
    .revalidate = proc_sys_dentry_valid,
    .compare = proc_sys_name_compare,
    .delete_op = proc_sys_dentry_delete,
};

extern "C" void proc_sys_setup(void) {
    proc_dir_entry *p = proc_mkdir("sys", nullptr);
    if (!p)
        return;
    // The generic entry gets this file's operations, so everything below /proc/sys is resolved
    // from the tables and not from proc entries.
    p->proc_iops = &proc_sys_dir_inode_ops;
    p->proc_fops = &proc_sys_dir_file_ops;
    p->nlink = 0;
}
