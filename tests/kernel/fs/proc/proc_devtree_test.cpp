// /proc/device-tree: the board's tree mirrored with raw property values,
// duplicate names renamed, secrets without a size, and properties added,
// removed and replaced at run time; also the entries of /proc/iomem and
// /proc/ioports.
#include <fs/proc/proc_devtree_internal.h>
#include <tests/kernel/framework/fdt_blob.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/proc_tree.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <fs/proc/proc_internal.h>

static proc_dir_entry *devtree(void) { return entry_at(&proc_root_entry, "device-tree"); }

static void devtree_board_mirror(xtest *t) {
    proc_dir_entry *dt = devtree();
    XT_ASSERT(t, dt && S_ISDIR(dt->mode) && (dt->mode & 0777) == 0555);
    proc_dir_entry *uart = entry_at(dt, "soc@fe0000000/serial@4500");
    XT_ASSERT(t, uart && S_ISDIR(uart->mode));
    of_node *np = of_find_node_by_path("/soc@fe0000000/serial@4500");
    XT_EXPECT(t, np->pde == uart);
    int len;
    const void *compat = of_get_property(np, "compatible", &len);
    proc_dir_entry *c = entry_at(uart, "compatible");
    XT_ASSERT(t, c);
    XT_EXPECT(t, c->mode == (S_IFREG | 0444) && c->size == len);
    char buf[64];
    XT_EXPECT_EQ(t, entry_read(c, buf, sizeof(buf)), (ssize_t)len);
    XT_EXPECT(t, !memcmp(buf, compat, len));
    // Cells as they lie: reg is two big-endian words.
    proc_dir_entry *reg = entry_at(uart, "reg");
    XT_EXPECT_EQ(t, entry_read(reg, buf, sizeof(buf)), 8);
    XT_EXPECT(t, !memcmp(buf, "\0\0\x45\0\0\0\x01\0", 8));
    of_node_put(np);
    XT_EXPECT(t, entry_at(dt, "cpus/PowerPC,8548@0/timebase-frequency"));
    XT_EXPECT(t, entry_at(dt, "chosen/bootargs"));

    // Properties come and go with the node.
    np = of_find_node_by_path("/soc@fe0000000");
    static char value[] = "abcdef";
    static of_property added = {(char *)"xt-added", 6, value, nullptr};
    XT_ASSERT(t, of_node_add_property(np, &added) == 0);
    proc_dir_entry *a = entry_at(np->pde, "xt-added");
    XT_ASSERT(t, a && a->size == 6);
    XT_EXPECT_EQ(t, entry_read(a, buf, sizeof(buf)), 6);
    XT_EXPECT(t, !memcmp(buf, "abcdef", 6));
    static char longer[] = "longer value";
    static of_property replacement = {(char *)"xt-added", 12, longer, nullptr};
    proc_devtree_update_prop(np->pde, &replacement, &added);
    XT_EXPECT(t, a->size == 12 && a->data == &replacement);
    u32 mark = log_mark();
    static of_property stranger = {(char *)"xt-none", 1, value, nullptr};
    proc_devtree_update_prop(np->pde, &added, &stranger);
    XT_EXPECT(t, log_contains(mark, "<4>device-tree: property \"xt-none\"  does not exist\n"));
    XT_EXPECT(t, a->data == &replacement);
    XT_ASSERT(t, of_node_remove_property(np, &added) == 0);
    XT_EXPECT(t, !entry_at(np->pde, "xt-added"));
    of_node_put(np);
}

static void devtree_names(xtest *t) {
    static fdt_blob b;
    b.start(17);
    b.begin("");
    for (int i = 0; i < 3; i++) {
        b.begin("serial");
        b.end();
    }
    b.begin("node");
    b.prop("security-key", "\x01\x02\x03\x04", 4);
    b.prop("a/b", "x", 1);
    b.prop("bytes", "\x00\x01\x02\x03\x04\x05", 6);
    b.end();
    b.end();
    live_tree_swap swap(b.finish());
    proc_dir_entry *dir = proc_mkdir("xtdt", nullptr);
    XT_ASSERT(t, dir);
    of_node *root = of_find_node_by_path("/");
    u32 mark = log_mark();
    proc_devtree_add_node(root, dir);
    of_node_put(root);
    XT_EXPECT(t, entry_at(dir, "serial") && entry_at(dir, "serial#1") && entry_at(dir, "serial#2"));
    XT_EXPECT(t, log_contains(mark, "<4>device-tree: Duplicate name in /, renamed to \"serial#1\"\n"));
    XT_EXPECT(t, log_contains(mark, "renamed to \"serial#2\"\n"));
    // Newest first: the listing runs in the reverse of the tree.
    proc_dir_entry *first_dir = dir->subdir;
    while (first_dir && !S_ISDIR(first_dir->mode))
        first_dir = first_dir->next;
    XT_ASSERT(t, first_dir);
    XT_EXPECT_STREQ(t, first_dir->name, "node");

    proc_dir_entry *key = entry_at(dir, "node/security-key");
    XT_ASSERT(t, key);
    XT_EXPECT(t, key->mode == (S_IFREG | 0400) && key->size == 0);
    char buf[16];
    XT_EXPECT_EQ(t, entry_read(key, buf, sizeof(buf)), 4);
    XT_EXPECT(t, !memcmp(buf, "\x01\x02\x03\x04", 4));
    XT_EXPECT(t, !entry_at(dir, "node/a") && !entry_at(dir, "node/a/b"));
    proc_dir_entry *bytes = entry_at(dir, "node/bytes");
    XT_EXPECT_EQ(t, entry_read(bytes, buf, sizeof(buf)), 6);
    XT_EXPECT(t, !memcmp(buf, "\x00\x01\x02\x03\x04\x05", 6));
}

// The resource trees' files are there, read-only.
static void proc_resource_entries(xtest *t) {
    proc_dir_entry *mem = entry_at(&proc_root_entry, "iomem");
    proc_dir_entry *io = entry_at(&proc_root_entry, "ioports");
    XT_ASSERT(t, mem && io);
    XT_EXPECT(t, mem->mode == (S_IFREG | 0444) && io->mode == (S_IFREG | 0444));
    XT_EXPECT(t, mem->data == &iomem_resource && io->data == &ioport_resource);
    static char buf[2048];
    ssize_t n = entry_read(mem, buf, sizeof(buf) - 1);
    XT_ASSERT(t, n > 0);
    buf[n] = '\0';
    XT_EXPECT(t, strstr(buf, "00000000-0fffffff : System RAM\n"));
    XT_EXPECT(t, strstr(buf, "fe0000000-fe00fffff : /soc@fe0000000\n"));
}

XTEST_SUITE(proc_devtree, XTEST_CASE(devtree_board_mirror), XTEST_CASE(devtree_names),
            XTEST_CASE(proc_resource_entries));
