// Sysfs through its mounted file system: the tree's rules (duplicates,
// removal of an object's directory, listings that resume by inode
// number), attribute files with show and store (refills, the page limits,
// polling, removal with open files and running callbacks), binary files,
// links and their bodies, modes and renames, namespace tags.
#include <fs/sysfs/sysfs_internal.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kobject.h>
#include <xumel/kthread.h>
#include <xumel/mm.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// An attribute with its value, its show count and what show answers.
struct xt_attr {
    sysfs_attribute attr;
    char value[64];
    int shows, stores;
    size_t last_store;
    ssize_t show_len; // 0: the value's text
    completion *entered, *go;
};

static ssize_t xt_show(kobject *kobj, sysfs_attribute *a, char *page) {
    xt_attr *x = container_of(a, xt_attr, attr);
    x->shows++;
    if (x->entered) {
        complete(x->entered);
        wait_for_completion(x->go);
    }
    if (x->show_len) {
        memset(page, 'x', (size_t)x->show_len);
        return x->show_len;
    }
    return snprintf(page, PAGE_SIZE, "%s\n", x->value);
}

static ssize_t xt_store(kobject *kobj, sysfs_attribute *a, const char *buf, size_t count) {
    xt_attr *x = container_of(a, xt_attr, attr);
    x->stores++;
    x->last_store = count;
    size_t n = min(count, sizeof(x->value) - 1);
    memcpy(x->value, buf, n);
    x->value[n] = 0;
    return (ssize_t)count;
}

static const sysfs_attr_ops xt_ops = { xt_show, xt_store };
static void xt_release(kobject *kobj) { kfree(kobj); }
static kobj_type xt_ktype = { .release = xt_release, .sysfs_ops = &xt_ops };
static void xt_static_release(kobject *kobj) {}
static kobj_type xt_static_ktype = { .release = xt_static_release, .sysfs_ops = &xt_ops };

static kobject *xt_kobj(const char *name, kobject *parent) {
    kobject *k = (kobject *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return nullptr;
    if (kobject_init_and_add(k, &xt_ktype, parent, "%s", name)) {
        kobject_put(k);
        return nullptr;
    }
    return k;
}

static void xt_kobj_drop(kobject *k) {
    kobject_del(k);
    kobject_put(k);
}

// The dentry at path below the sysfs root (a reference), or null.
static dentry *sysfs_at(const char *path, bool follow = true, int *err = nullptr) {
    lookup_state ls;
    memset(&ls, 0, sizeof(ls));
    int e = vfs_path_lookup(sysfs_mount->mnt_root, sysfs_mount, path, follow ? WALK_FOLLOW : 0,
                            &ls);
    if (err)
        *err = e;
    if (e)
        return nullptr;
    dentry *d = dentry_get(ls.path.dentry);
    path_put(&ls.path);
    return d;
}

static file *sysfs_open_at(const char *path, u32 mode, int *err = nullptr) {
    dentry *d = sysfs_at(path, true, err);
    if (!d)
        return nullptr;
    file *f = test_dentry_open(sysfs_mount, d, mode, err);
    dput(d);
    return f;
}

static void sysfs_mount_and_root(xtest *t) {
    super_block *sb = sysfs_mount->mnt_sb;
    XT_EXPECT(t, sb->s_magic == 0x62656572 && sb->s_blocksize == 4096 && sb->s_time_gran == 1);
    XT_EXPECT(t, sb->s_root->d_inode->i_ino == 1 &&
                     sb->s_root->d_inode->i_mode == (S_IFDIR | 0755));
    // The boot mount came before the network namespace kind; later ones
    // carry the caller's namespace: the same tags, the same super block.
    vfsmount *m = do_kern_mount("sysfs", 0, "sysfs", nullptr);
    vfsmount *m2 = do_kern_mount("sysfs", 0, "sysfs", nullptr);
    XT_ASSERT(t, !IS_ERR(m) && !IS_ERR(m2));
    XT_EXPECT(t, m->mnt_sb == m2->mnt_sb);
    mntput(m2);
    mntput(m);
    // The device model's directories are there by name.
    dentry *d = sysfs_at("kernel/debug");
    XT_EXPECT(t, d && S_ISDIR(d->d_inode->i_mode));
    if (d)
        dput(d);
}

struct list_ctx {
    char names[256];
    int accept;
};

static int take_names(void *c, const char *name, int len, loff_t off, u64 ino, unsigned type) {
    list_ctx *ctx = (list_ctx *)c;
    if (!ctx->accept)
        return 1;
    ctx->accept--;
    size_t used = strlen(ctx->names);
    snprintf(ctx->names + used, sizeof(ctx->names) - used, "%.*s ", len, name);
    return 0;
}

// Duplicates, removal of an object's directory, and listings that resume
// at the entry that did not fit.
static void sysfs_tree_rules(xtest *t) {
    kobject *a = xt_kobj("xt-a", nullptr);
    kobject *b = xt_kobj("b", a);
    XT_ASSERT(t, a && b);
    u32 mark = log_mark();
    kobject *dup = (kobject *)kzalloc(sizeof(*dup), GFP_KERNEL);
    XT_EXPECT_EQ(t, kobject_init_and_add(dup, &xt_ktype, a, "b"), -EEXIST);
    kobject_put(dup);
    static char log[2048];
    XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)),
                        "sysfs: cannot create duplicate filename '/xt-a/b'\n"));

    // Files f0..f4, listed three entries a call; f0 goes and g comes
    // between the calls: g takes f0's lower number and is not shown.
    static xt_attr files[5], g;
    static const char *const names[] = { "f0", "f1", "f2", "f3", "f4" };
    for (int i = 0; i < 5; i++) {
        files[i] = {};
        files[i].attr = { names[i], nullptr, 0644 };
        XT_ASSERT(t, sysfs_create_file(b, &files[i].attr) == 0);
    }
    file *f = sysfs_open_at("xt-a/b", file_can_read);
    XT_ASSERT(t, f);
    list_ctx ctx = { "", 4 };
    XT_EXPECT_EQ(t, f->f_op->list_dir(f, &ctx, take_names), 0);
    XT_EXPECT_STREQ(t, ctx.names, ". .. f0 f1 ");
    sysfs_remove_file(b, &files[1].attr);
    g = {};
    g.attr = { "g", nullptr, 0644 };
    XT_ASSERT(t, sysfs_create_file(b, &g.attr) == 0);
    sysfs_dir_node *gsd = sysfs_get_dirent(b->sd, nullptr, "g");
    XT_ASSERT(t, gsd);
    if (gsd->ino >= f->f_pos)
        xtest_fail(t, __FILE__, __LINE__, "g %u, position %lld", gsd->ino, (long long)f->f_pos);
    sysfs_put(gsd);
    ctx = { "", 10 };
    XT_EXPECT_EQ(t, f->f_op->list_dir(f, &ctx, take_names), 0);
    XT_EXPECT_STREQ(t, ctx.names, "f2 f3 f4 ");
    XT_EXPECT_EQ(t, f->f_pos, 0x7fffffff);
    fput(f);

    // The object's directory goes with its files and links; the child
    // directory stays linked to it until its own object goes.
    XT_ASSERT(t, sysfs_create_link(a, b, "lnk") == 0);
    sysfs_dir_node *asd = sysfs_get(a->sd), *bsd = sysfs_get(b->sd);
    kobject_del(a);
    XT_EXPECT(t, asd->flags & SYSFS_FLAG_REMOVED);
    XT_EXPECT(t, !(bsd->flags & SYSFS_FLAG_REMOVED) && bsd->parent == asd);
    XT_EXPECT(t, asd->children == bsd && !bsd->sibling);
    int err = 0;
    XT_EXPECT(t, !sysfs_at("xt-a", true, &err));
    XT_EXPECT_EQ(t, err, -ENOENT);
    sysfs_put(asd);
    sysfs_put(bsd);
    xt_kobj_drop(b);
    kobject_put(a);
}

// Show and store through open files: refills, the page limits, and polls.
static void sysfs_attribute_files(xtest *t) {
    kobject *k = xt_kobj("xt-attrs", nullptr);
    XT_ASSERT(t, k);
    static xt_attr rw, ro, big;
    rw = {};
    rw.attr = { "rw", nullptr, 0644 };
    strcpy(rw.value, "one");
    ro = {};
    ro.attr = { "ro", nullptr, 0444 };
    big = {};
    big.attr = { "big", nullptr, 0444 };
    big.show_len = 4096;
    XT_ASSERT(t, sysfs_create_file(k, &rw.attr) == 0 && sysfs_create_file(k, &ro.attr) == 0 &&
                     sysfs_create_file(k, &big.attr) == 0);
    XT_EXPECT_EQ(t, sysfs_create_file(k, &rw.attr), -EEXIST);

    file *f = sysfs_open_at("xt-attrs/rw", file_can_read | file_can_write);
    XT_ASSERT(t, f);
    XT_EXPECT_EQ(t, f->f_path.dentry->d_inode->i_size, 4096);
    // A fresh open has not read the text: its poll reports a change.
    XT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x14fu);
    char buf[64];
    XT_EXPECT_EQ(t, test_file_read(f, buf, 3, 0), 2);
    XT_EXPECT_STREQ(t, buf, "on");
    XT_EXPECT_EQ(t, test_file_read(f, buf, sizeof(buf), 2), 2);
    XT_EXPECT_STREQ(t, buf, "e\n");
    XT_EXPECT_EQ(t, rw.shows, 1); // the rest came from the same text
    XT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);
    sysfs_notify(k, nullptr, "rw");
    XT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x14fu);
    XT_EXPECT_EQ(t, test_file_read(f, buf, sizeof(buf), 0), 4);
    XT_EXPECT_EQ(t, rw.shows, 2);
    XT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);

    // A write stores the page from its start and makes the next read refill.
    XT_EXPECT_EQ(t, test_file_write(f, "two", 0), 3);
    XT_EXPECT_STREQ(t, rw.value, "two");
    XT_EXPECT_EQ(t, test_file_read(f, buf, sizeof(buf), 2), 2);
    XT_EXPECT_STREQ(t, buf, "o\n");
    XT_EXPECT_EQ(t, rw.shows, 3);
    static char huge[5001];
    memset(huge, 'z', 5000);
    loff_t pos = 0;
    XT_EXPECT_EQ(t, f->f_op->write(f, huge, 5000, &pos), 4095);
    XT_EXPECT_EQ(t, rw.last_store, 4095u);
    XT_EXPECT_EQ(t, pos, 4095);
    pos = 0;
    XT_EXPECT_EQ(t, f->f_op->write(f, huge, 0, &pos), 0);
    XT_EXPECT_EQ(t, rw.stores, 2); // an empty write stores nothing
    fput(f);

    int err = 0;
    XT_EXPECT(t, !sysfs_open_at("xt-attrs/ro", file_can_write, &err));
    XT_EXPECT_EQ(t, err, -EACCES);
    u32 mark = log_mark();
    static char text[8192];
    f = sysfs_open_at("xt-attrs/big", file_can_read);
    XT_ASSERT(t, f);
    XT_EXPECT_EQ(t, test_file_read(f, text, sizeof(text), 0), 4095);
    fput(f);
    static char log[1024];
    XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)), "fill_read_buffer: xt_show"));
    XT_EXPECT(t, strstr(log, " returned bad count\n"));

    // A mode change shows on the inode.
    XT_EXPECT_EQ(t, sysfs_chmod_file(k, &ro.attr, 0400), 0);
    dentry *d = sysfs_at("xt-attrs/ro");
    XT_ASSERT(t, d);
    stat_record st;
    XT_EXPECT_EQ(t, d->d_inode->i_op->attr_get(sysfs_mount, d, &st), 0);
    XT_EXPECT_EQ(t, st.mode, (umode_t)(S_IFREG | 0400));
    dput(d);
    xt_kobj_drop(k);
}

static volatile int remover_done;

struct removal_job {
    kobject *kobj;
    sysfs_attribute *attr;
};
static int remove_job(void *data) {
    removal_job *j = (removal_job *)data;
    sysfs_remove_file(j->kobj, j->attr);
    remover_done = 1;
    return 0;
}
static int read_job(void *data) {
    char buf[16];
    test_file_read((file *)data, buf, sizeof(buf), 0);
    return 0;
}

// Removal waits for a show in progress; open files then get -ENODEV and
// the name is gone from lookups.
static void sysfs_removal_with_users(xtest *t) {
    run_in_thread([&]() {
        kobject *k = xt_kobj("xt-rm", nullptr);
        XT_ASSERT(t, k);
        static xt_attr slow;
        static completion entered, go;
        init_completion(&entered);
        init_completion(&go);
        slow = {};
        slow.attr = { "slow", nullptr, 0644 };
        XT_ASSERT(t, sysfs_create_file(k, &slow.attr) == 0);
        file *held = sysfs_open_at("xt-rm/slow", file_can_read | file_can_write);
        file *busy = sysfs_open_at("xt-rm/slow", file_can_read);
        XT_ASSERT(t, held && busy);
        slow.entered = &entered;
        slow.go = &go;
        remover_done = 0;
        task_struct *rd = kthread_create(read_job, busy, "xt-reader");
        wake_up_process(rd);
        wait_for_completion(&entered);
        removal_job job = { k, &slow.attr };
        task_struct *rm = kthread_create(remove_job, &job, "xt-remover");
        wake_up_process(rm);
        for (int i = 0; i < 20; i++)
            yield();
        XT_EXPECT_EQ(t, remover_done, 0); // waits for the show
        slow.entered = nullptr;
        complete(&go);
        while (!remover_done)
            yield();
        char buf[16];
        XT_EXPECT_EQ(t, test_file_read(held, buf, sizeof(buf), 0), -ENODEV);
        XT_EXPECT_EQ(t, test_file_write(held, "x", 0), -ENODEV);
        XT_EXPECT_EQ(t, held->f_op->poll(held, nullptr), 0x14fu);
        fput(held);
        fput(busy);
        int err = 0;
        XT_EXPECT(t, !sysfs_at("xt-rm/slow", true, &err));
        XT_EXPECT_EQ(t, err, -ENOENT);
        xt_kobj_drop(k);
    });
}

static size_t bin_last_count;
static loff_t bin_last_off;
static int bin_calls;
static ssize_t bin_cb(kobject *k, sysfs_bin_attribute *a, char *buf, loff_t off, size_t count) {
    bin_calls++;
    bin_last_off = off;
    bin_last_count = count;
    memset(buf, 'b', count);
    return (ssize_t)count;
}

// Binary files: ranges cut to the size, the callbacks a mode needs.
static void sysfs_binary_files(xtest *t) {
    kobject *k = xt_kobj("xt-bin", nullptr);
    XT_ASSERT(t, k);
    static sysfs_bin_attribute sized, noread;
    sized = {};
    sized.attr = { "sized", nullptr, 0644 };
    sized.size = 10;
    sized.read = bin_cb;
    sized.write = bin_cb;
    noread = {};
    noread.attr = { "noread", nullptr, 0644 };
    noread.write = bin_cb;
    XT_ASSERT(t, sysfs_create_bin_file(k, &sized) == 0 && sysfs_create_bin_file(k, &noread) == 0);

    file *f = sysfs_open_at("xt-bin/sized", file_can_read | file_can_write);
    XT_ASSERT(t, f);
    XT_EXPECT_EQ(t, f->f_path.dentry->d_inode->i_size, 10);
    static const struct {
        bool write;
        loff_t off;
        size_t count;
        ssize_t rc;
        int calls;
        size_t seen;
    } cases[] = {
        { false, 0, 100, 10, 1, 10 },
        { false, 8, 100, 2, 1, 2 },
        { false, 11, 5, 0, 0, 0 },
        { false, 3, 0, 0, 0, 0 },
        { true, 4, 3, 3, 1, 3 },
        { true, 10, 4, 0, 1, 0 }, // at the end: the callback sees 0 bytes
        { true, 12, 4, 0, 0, 0 },
    };
    static char data[128];
    for (auto &c : cases) {
        bin_calls = 0;
        bin_last_count = 999;
        loff_t pos = c.off;
        ssize_t rc = c.write ? f->f_op->write(f, data, c.count, &pos)
                             : f->f_op->read(f, data, c.count, &pos);
        if (rc != c.rc || bin_calls != c.calls || (c.calls && bin_last_count != c.seen) ||
            pos != c.off + (rc > 0 ? rc : 0))
            xtest_fail(t, __FILE__, __LINE__, "%s at %d of %u: %d, %d calls of %u", c.write ? "write" : "read",
                       (int)c.off, (unsigned)c.count, (int)rc, bin_calls, (unsigned)bin_last_count);
    }
    fput(f);
    int err = 0;
    XT_EXPECT(t, !sysfs_open_at("xt-bin/noread", file_can_read, &err));
    XT_EXPECT_EQ(t, err, -EACCES);
    xt_kobj_drop(k);
}

// A mapped binary file: the attribute's mapping operations run through
// the wrappers, a second mmap with other operations is refused, and once
// the file is removed faults answer SIGBUS and accesses -EINVAL.
static int fake_faults;
static int fake_fault(vm_area_struct *vma, fault_request *req) {
    fake_faults++;
    return fault_nopage;
}
static int fake_access(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write) {
    return len;
}
static const vm_area_ops fake_vm_ops = { .fault = fake_fault, .access = fake_access };
static const vm_area_ops other_vm_ops = { .fault = fake_fault };
static const vm_area_ops *next_ops;
static int bin_mmap_cb(kobject *k, sysfs_bin_attribute *a, vm_area_struct *vma) {
    vma->ops = next_ops;
    return 0;
}

static void sysfs_binary_mappings(xtest *t) {
    kobject *k = xt_kobj("xt-map", nullptr);
    XT_ASSERT(t, k);
    static sysfs_bin_attribute mapped;
    mapped = {};
    mapped.attr = { "mapped", nullptr, 0600 };
    mapped.mmap = bin_mmap_cb;
    XT_ASSERT(t, sysfs_create_bin_file(k, &mapped) == 0);
    file *f = sysfs_open_at("xt-map/mapped", file_can_read | file_can_write);
    XT_ASSERT(t, f);
    // Without a read callback, a read is an I/O error.
    char c;
    loff_t pos = 0;
    XT_EXPECT_EQ(t, f->f_op->read(f, &c, 1, &pos), -EIO);
    vm_area_struct vma = {}, again = {};
    vma.file = again.file = f;
    next_ops = &fake_vm_ops;
    XT_ASSERT(t, f->f_op->mmap(f, &vma) == 0);
    XT_EXPECT(t, vma.ops && vma.ops != &fake_vm_ops);
    fault_request req = {};
    fake_faults = 0;
    XT_EXPECT_EQ(t, vma.ops->fault(&vma, &req), fault_nopage);
    XT_EXPECT_EQ(t, fake_faults, 1);
    char buf[4];
    XT_EXPECT_EQ(t, vma.ops->access(&vma, 0, buf, 4, 0), 4);
    // Only page_mkwrite is missing: it succeeds.
    XT_EXPECT_EQ(t, vma.ops->page_mkwrite(&vma, &req), 0);
    next_ops = &other_vm_ops;
    XT_EXPECT_EQ(t, f->f_op->mmap(f, &again), -EINVAL);
    sysfs_remove_bin_file(k, &mapped);
    XT_EXPECT_EQ(t, vma.ops->fault(&vma, &req), fault_sigbus);
    XT_EXPECT_EQ(t, fake_faults, 1);
    XT_EXPECT_EQ(t, vma.ops->access(&vma, 0, buf, 4, 0), -EINVAL);
    XT_EXPECT_EQ(t, vma.ops->page_mkwrite(&vma, &req), fault_sigbus);
    next_ops = &fake_vm_ops;
    XT_EXPECT_EQ(t, f->f_op->mmap(f, &again), -ENODEV);
    fput(f);
    xt_kobj_drop(k);
}

// Links: their bodies, walks through them, the errors, renames and moves.
static void sysfs_links_and_renames(xtest *t) {
    kobject *a = xt_kobj("xt-la", nullptr);
    kobject *b = xt_kobj("b", a), *c = xt_kobj("c", a);
    kobject *d = xt_kobj("d", c), *x = xt_kobj("xt-lx", nullptr);
    XT_ASSERT(t, a && b && c && d && x);
    static xt_attr attr;
    attr = {};
    attr.attr = { "val", nullptr, 0644 };
    strcpy(attr.value, "deep");
    XT_ASSERT(t, sysfs_create_file(d, &attr.attr) == 0);
    XT_ASSERT(t, sysfs_create_link(b, d, "l") == 0);
    XT_ASSERT(t, sysfs_create_link(nullptr, x, "xt-lroot") == 0);
    static const struct {
        const char *path, *body;
    } links[] = { { "xt-la/b/l", "../c/d" }, { "xt-lroot", "xt-lx" } };
    for (auto &l : links) {
        dentry *ld = sysfs_at(l.path, false);
        char body[64] = {};
        int n = ld ? ld->d_inode->i_op->readlink(ld, body, sizeof(body)) : -1;
        if (n != (int)strlen(l.body) || strcmp(body, l.body) ||
            ld->d_inode->i_mode != (S_IFLNK | 0777))
            xtest_fail(t, __FILE__, __LINE__, "%s: %d \"%s\"", l.path, n, body);
        if (ld)
            dput(ld);
    }
    file *f = sysfs_open_at("xt-la/b/l/val", file_can_read);
    XT_ASSERT(t, f);
    char buf[16];
    XT_EXPECT_EQ(t, test_file_read(f, buf, sizeof(buf), 0), 5);
    XT_EXPECT_STREQ(t, buf, "deep\n");
    fput(f);

    kobject lone = {};
    kobject_init(&lone, &xt_static_ktype);
    XT_EXPECT_EQ(t, sysfs_create_link(a, &lone, "none"), -ENOENT);
    XT_EXPECT_EQ(t, sysfs_create_link(&lone, a, "none"), -EFAULT);
    XT_EXPECT_EQ(t, sysfs_create_link(b, c, "l"), -EEXIST);

    // A rename: the old name's dentry fails revalidation, the new one walks.
    dentry *old = sysfs_at("xt-la/c");
    XT_ASSERT(t, old);
    XT_EXPECT_EQ(t, kobject_rename(c, "c"), 0); // no change
    XT_EXPECT_EQ(t, kobject_rename(c, "b"), -EEXIST);
    XT_EXPECT_EQ(t, kobject_rename(c, "c2"), 0);
    XT_EXPECT_EQ(t, old->d_op->revalidate(old, nullptr), 0);
    dput(old);
    int err = 0;
    XT_EXPECT(t, !sysfs_at("xt-la/c", true, &err));
    XT_EXPECT_EQ(t, err, -ENOENT);
    dentry *moved = sysfs_at("xt-la/c2/d/val");
    XT_EXPECT(t, moved != nullptr);
    if (moved)
        dput(moved);
    // The link follows its target's new place.
    dentry *ld = sysfs_at("xt-la/b/l", false);
    char body[64] = {};
    XT_ASSERT(t, ld);
    ld->d_inode->i_op->readlink(ld, body, sizeof(body));
    XT_EXPECT_STREQ(t, body, "../c2/d");
    dput(ld);

    // Moves keep the name; the link body follows each new place.
    kobject *clash = xt_kobj("d", a);
    XT_ASSERT(t, clash);
    static const struct {
        kobject *to;
        int rc;
        const char *body;
    } moves[] = {
        { b, 0, "d" },
        { nullptr, 0, "../../d" },
        { a, -EEXIST, "../../d" },
        { c, 0, "../c2/d" },
    };
    for (auto &m : moves) {
        int rc = sysfs_dir_move(d, m.to);
        dentry *l = sysfs_at("xt-la/b/l", false);
        memset(body, 0, sizeof(body));
        if (l) {
            l->d_inode->i_op->readlink(l, body, sizeof(body));
            dput(l);
        }
        if (rc != m.rc || strcmp(body, m.body))
            xtest_fail(t, __FILE__, __LINE__, "move to %s: %d, \"%s\"",
                       m.to ? kobject_name(m.to) : "the root", rc, body);
    }
    xt_kobj_drop(clash);

    sysfs_remove_link(nullptr, "xt-lroot");
    sysfs_remove_link(b, "l");
    xt_kobj_drop(d);
    xt_kobj_drop(b);
    xt_kobj_drop(c);
    xt_kobj_drop(a);
    xt_kobj_drop(x);
    kobject_put(&lone);
}

// Namespace tags: a directory whose children are tagged shows, through a
// super block, its untagged entries and those of the super block's tag;
// a lookup by name with no tag finds any; forgetting a tag clears it in
// the super blocks that hold it.
static int xt_tag_a, xt_tag_b;
static const void *xt_current_tag;
static const void *xt_current_ns() { return xt_current_tag; }
static const kobject_namespace_type_ops xt_ns_ops = { KOBJ_NS_TYPE_NET, xt_current_ns, nullptr,
                                                      nullptr };
static const kobject_namespace_type_ops *xt_child_ns(kobject *kobj) { return &xt_ns_ops; }
static kobj_type xt_parent_ktype = { .release = xt_release, .sysfs_ops = &xt_ops,
                                     .child_ns_type = xt_child_ns };
// The tagged children name their tag in their own name's first letter.
static const void *xt_tag_of(kobject *kobj) {
    const char *n = kobject_name(kobj);
    return n[0] == 'a' ? (const void *)&xt_tag_a : n[0] == 'b' ? (const void *)&xt_tag_b : nullptr;
}
static kobj_type xt_tagged_ktype = { .release = xt_release, .sysfs_ops = &xt_ops,
                                     .namespace_ = xt_tag_of };

static kobject *xt_kobj_typed(const char *name, kobject *parent, kobj_type *type) {
    kobject *k = (kobject *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return nullptr;
    if (kobject_init_and_add(k, type, parent, "%s", name)) {
        kobject_put(k);
        return nullptr;
    }
    return k;
}

static void sysfs_namespace_tags(xtest *t) {
    int err = kobject_namespace_type_register(&xt_ns_ops);
    XT_ASSERT(t, err == 0 || err == -EBUSY);
    if (err == -EBUSY)
        return; // another user owns the kind in this image
    kobject *dir = xt_kobj_typed("xt-ns", nullptr, &xt_parent_ktype);
    XT_ASSERT(t, dir);
    kobject *a = xt_kobj_typed("a-one", dir, &xt_tagged_ktype);
    kobject *b = xt_kobj_typed("b-one", dir, &xt_tagged_ktype);
    kobject *plain = xt_kobj_typed("plain", dir, &xt_tagged_ktype);
    XT_ASSERT(t, a && b && plain);
    XT_EXPECT(t, a->sd->tag == &xt_tag_a && !plain->sd->tag);
    // A link into a directory of another kind is refused.
    kobject *other = xt_kobj("xt-ns-other", nullptr);
    XT_ASSERT(t, other);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, sysfs_create_link(dir, other, "l"), -EINVAL);
    static char log[1024];
    XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)),
                        "sysfs: symlink across ns_types xt-ns/l -> /xt-ns-other\n"));

    static const struct {
        const void *tag;
        const char *listing;
        bool finds_b;
    } mounts[] = {
        { nullptr, ". .. plain ", true }, // the boot mount's null tag hides tagged ones
        { &xt_tag_a, ". .. a-one plain ", false },
    };
    for (auto &m : mounts) {
        xt_current_tag = m.tag;
        vfsmount *mnt = do_kern_mount("sysfs", 0, "sysfs", nullptr);
        XT_ASSERT(t, !IS_ERR(mnt));
        XT_EXPECT(t, (mnt->mnt_sb == sysfs_mount->mnt_sb) == !m.tag);
        lookup_state ls;
        memset(&ls, 0, sizeof(ls));
        XT_ASSERT(t, vfs_path_lookup(mnt->mnt_root, mnt, "xt-ns", WALK_FOLLOW, &ls) == 0);
        file *f = test_dentry_open(mnt, ls.path.dentry, file_can_read);
        XT_ASSERT(t, f);
        list_ctx ctx = { "", 100 };
        XT_EXPECT_EQ(t, f->f_op->list_dir(f, &ctx, take_names), 0);
        if (strcmp(ctx.names, m.listing))
            xtest_fail(t, __FILE__, __LINE__, "tag %p: \"%s\"", m.tag, ctx.names);
        fput(f);
        path_put(&ls.path);
        memset(&ls, 0, sizeof(ls));
        int e = vfs_path_lookup(mnt->mnt_root, mnt, "xt-ns/b-one", 0, &ls);
        XT_EXPECT_EQ(t, e == 0, m.finds_b);
        if (!e)
            path_put(&ls.path);
        if (m.tag) {
            sysfs_ns_tag_forget(KOBJ_NS_TYPE_NET, m.tag);
            XT_EXPECT(t, !sysfs_super_tag(mnt->mnt_sb, KOBJ_NS_TYPE_NET));
        }
        mntput(mnt);
    }
    xt_current_tag = nullptr;
    xt_kobj_drop(a);
    xt_kobj_drop(b);
    xt_kobj_drop(plain);
    xt_kobj_drop(dir);
    xt_kobj_drop(other);
}

XTEST_SUITE(fs_sysfs, XTEST_CASE(sysfs_mount_and_root), XTEST_CASE(sysfs_tree_rules),
            XTEST_CASE(sysfs_attribute_files), XTEST_CASE(sysfs_removal_with_users),
            XTEST_CASE(sysfs_binary_files), XTEST_CASE(sysfs_binary_mappings),
            XTEST_CASE(sysfs_links_and_renames),
            XTEST_CASE(sysfs_namespace_tags));
