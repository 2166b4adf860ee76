// Erase failures under a writable JFFS2 mount on the CFI chip register
// model: block 0 holds a file, the other fifteen blocks are erased without
// clean markers, so the mount queues them. A locked block, an erase that
// fails on every try and one that fails once: the failing block is retired
// or retried, the others get their markers, and the file reads back, again
// after a remount.
#include <tests/kernel/drivers/mtd/chips/cfi_model.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/fs/jffs2/jffs2_fixture.h>
#include <xumel/delay.h>
#include <xumel/err.h>
#include <xumel/fs.h>
#include <xumel/mount.h>

#define EB 0x10000u
#define BLOCKS 16u

static cfi_model model;
static const char note[] = "written before the erase\n";

// The file "note" (inode 2) in block 0 after its clean marker.
static void put_file(u8 *mem) {
    u32 at = put_marker(mem);
    at += put_dirent(mem + at, 1, 1, 2, "note", DT_REG);
    put_inode_at(mem + at, 2, 1, S_IFREG | 0644, 0, sizeof(note) - 1, (const u8 *)note,
                 sizeof(note) - 1);
}

static bool has_marker(u32 b) {
    const jffs2_node_header *h = (const jffs2_node_header *)(model.mem + b * EB);
    return be16_to_cpu(h->magic) == JFFS2_NODE_MAGIC &&
           be16_to_cpu(h->nodetype) == JFFS2_NODETYPE_CLEAN && be32_to_cpu(h->totlen) == 12;
}

static vfsmount *mount_model(mtd_device *mtd) {
    char name[16];
    snprintf(name, sizeof(name), "mtd%d", mtd->slot_no);
    return do_kern_mount("jffs2", 0, name, nullptr);
}

// Runs the erase queue and waits (bounded) until nothing is left erasing.
static void drain(jffs2_mount_info *c) {
    jffs2_erase_queue_run(c, 0);
    for (int i = 0; i < 500 && c->nr_erasing_blocks; i++) {
        msleep(10);
        jffs2_erase_queue_run(c, 0);
    }
}

static bool note_reads_back(vfsmount *mnt) {
    inode *i = jffs2_read_inode(mnt->mnt_sb, 2);
    if (IS_ERR(i))
        return false;
    jffs2_i *f = JFFS2_INODE_INFO(i);
    char back[sizeof(note)] = {};
    int ret;
    {
        mutex_guard g(&f->sem);
        ret = jffs2_read_file_range(JFFS2_SB_INFO(mnt->mnt_sb), f, (u8 *)back, 0,
                                    sizeof(note) - 1);
    }
    iput(i);
    return !ret && !memcmp(back, note, sizeof(note) - 1);
}

static u32 list_len(list_head *h) {
    u32 n = 0;
    for (list_head *p = h->next; p != h; p = p->next)
        n++;
    return n;
}

static void jffs2_erase_failures(xtest *t) {
    static const struct {
        const char *row;
        bool locked;      // block 3 locked
        int error_times;  // erases that fail by status, from the first
        const char *message;
        int erases;       // erase commands the mount's queue costs
        u32 retired;
        int erases_again; // after the remount
    } rows[] = {
        // The chip refuses a locked block at once: no retry.
        {"locked block", true, 0,
         "Erase at 0x00030000 failed immediately: -EROFS. Is the sector locked?\n", 15, 1, 1},
        // The chip driver tries four times, then gives up.
        {"error on every try", false, 4, "failed immediately: errno -5\n", 18, 1, 1},
        {"error once", false, 1, nullptr, 16, 0, 0},
    };
    for (const auto &row : rows) {
        printk("<6>jffs2_erase row: %s\n", row.row);
        mtd_device *mtd = cfi_model_probe(&model, {});
        XT_ASSERT(t, mtd);
        put_file(model.mem);
        if (row.locked)
            cfi_model_set_locked(&model, 3 * EB, true);
        model.erase_error = 0x20;
        model.erase_error_times = row.error_times;
        XT_ASSERT(t, add_mtd_device(mtd) == 0);
        u32 mark = log_mark();
        int before = model.erases;
        vfsmount *mnt = mount_model(mtd);
        XT_ASSERT(t, !IS_ERR(mnt));
        jffs2_mount_info *c = JFFS2_SB_INFO(mnt->mnt_sb);
        drain(c);
        XT_EXPECT_EQ(t, c->nr_erasing_blocks, 0u);
        XT_EXPECT_EQ(t, model.erases - before, row.erases);
        XT_EXPECT_EQ(t, list_len(&c->bad_list), row.retired);
        if (row.message)
            XT_EXPECT(t, log_contains(mark, row.message));
        u32 marked = 0;
        for (u32 b = 1; b < BLOCKS; b++)
            marked += has_marker(b);
        XT_EXPECT_EQ(t, marked, BLOCKS - 1 - row.retired);
        if (row.locked)
            XT_EXPECT(t, !has_marker(3));
        XT_EXPECT(t, note_reads_back(mnt));
        mntput(mnt);

        // Remounted: the retired block is queued again; a locked block
        // fails again, one that failed by status erases now.
        before = model.erases;
        mnt = mount_model(mtd);
        XT_ASSERT(t, !IS_ERR(mnt));
        c = JFFS2_SB_INFO(mnt->mnt_sb);
        drain(c);
        XT_EXPECT_EQ(t, model.erases - before, row.erases_again);
        XT_EXPECT_EQ(t, list_len(&c->bad_list), row.locked ? 1u : 0u);
        marked = 0;
        for (u32 b = 1; b < BLOCKS; b++)
            marked += has_marker(b);
        XT_EXPECT_EQ(t, marked, BLOCKS - 1 - (row.locked ? 1 : 0));
        XT_EXPECT(t, note_reads_back(mnt));
        mntput(mnt);
        del_mtd_device(mtd);
        cfi_model_done(&model, mtd);
    }
}

// The erase check finds the first word that is not all ones, wherever it
// lies in or out of the check's steps, and a clean run whole.
static void jffs2_erase_check_words(xtest *t) {
    static u32 w[72];
    static const struct {
        u32 n, bad, want;
    } rows[] = {
        {40, 40, 40}, {40, 0, 0},   {40, 7, 7},   {40, 8, 8},   {40, 21, 21},
        {40, 39, 39}, {37, 36, 36}, {37, 37, 37}, {5, 3, 3},    {0, 0, 0},
        {72, 72, 72}, {72, 31, 31}, {72, 32, 32}, {72, 63, 63}, {72, 64, 64},
        {72, 71, 71}, {70, 69, 69}, {64, 64, 64}, {32, 31, 31}, {31, 30, 30},
    };
    for (const auto &row : rows) {
        for (u32 i = 0; i < 72; i++)
            w[i] = 0xffffffff;
        if (row.bad < 72)
            w[row.bad] = 0xfffffeff;
        if (row.bad + 1 < 72)
            w[row.bad + 1] = 0; // a later bad word is not the first
        XT_EXPECT_EQ(t, jffs2_first_unerased(w, row.n), row.want);
    }
}

XTEST_SUITE(jffs2_erase, XTEST_CASE(jffs2_erase_failures), XTEST_CASE(jffs2_erase_check_words));
