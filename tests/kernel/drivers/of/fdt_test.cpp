// The flattened device tree: the early scan against the board's own tree and
// against small built trees of both formats, malformed blobs refused with a
// message, and unflattening into the live tree.
#include <asm/thread_info.h>
#include <drivers/of/of_internal.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/of.h>
#include <xumel/of_fdt.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/fdt_blob.h>

// Checks the flat-tree reader in two stages: the early scan, which hands nodes to callbacks, and
// the unflattener, which links nodes into a live tree. Apart from the two cases on the board's own
// tree, a test builds a blob in a static builder, swaps it in as the boot blob or passes it
// directly, and compares results and log text. The guards are needed because the scan callbacks
// write to real globals. log is the scratch buffer that log_since fills from a mark, so the mark
// has to be taken before the call under test.
static char log[2048];

// The memory-block state, put back when the guard ends (the memory scan
// reports into it).
struct lmb_guard {
    // One slot shared by every guard, so guards must not nest: an inner one would overwrite the
    // outer's copy, and the outer would then put back the wrong state. The same holds for
    // cmdline_guard.
    static lmb_state saved;
    lmb_guard() { saved = lmb; }
    ~lmb_guard() { lmb = saved; }
};
lmb_state lmb_guard::saved;

// The boot command line, put back when the guard ends.
struct cmdline_guard {
    static char saved[COMMAND_LINE_SIZE];
    cmdline_guard() { memcpy(saved, boot_command_line, COMMAND_LINE_SIZE); }
    ~cmdline_guard() { memcpy(boot_command_line, saved, COMMAND_LINE_SIZE); }
};
char cmdline_guard::saved[COMMAND_LINE_SIZE];

static void fdt_board_tree(xtest *t) {
    XT_ASSERT(t, fdt_boot_blob && fdt_check_header(fdt_boot_blob) == 0);
    unsigned long root = fdt_get_root_node();
    XT_ASSERT(t, root != 0);
    // The result is a match score, with 0 for no match. Case is ignored but the whole entry has to
    // match, so the prefix "MPC85xx" scores 0.
    XT_EXPECT_EQ(t, fdt_node_is_compatible(root, "MPC85xxADS"), 1);
    XT_EXPECT_EQ(t, fdt_node_is_compatible(root, "mpc85xxads"), 1);
    XT_EXPECT_EQ(t, fdt_node_is_compatible(root, "MPC85xx"), 0);

    // Runs before the memory scan because it sets the cell counts that say how a root-level "reg"
    // is cut up: here two address cells and one size cell per range.
    fdt_scan_nodes(fdt_scan_root_node, nullptr);
    XT_EXPECT_EQ(t, fdt_root_addr_cells, 2);
    XT_EXPECT_EQ(t, fdt_root_size_cells, 1);

    {
        lmb_guard g;
        lmb_setup();
        XT_EXPECT_EQ(t, fdt_scan_nodes(fdt_scan_memory_node, nullptr), 0);
        XT_EXPECT_EQ(t, lmb.memory.cnt, 1u);
        XT_EXPECT_EQ(t, lmb.memory.region[0].base, 0ull);
        XT_EXPECT_EQ(t, lmb.memory.region[0].size, 256ull << 20);
    }
    {
        cmdline_guard g;
        boot_command_line[0] = 0;
        XT_EXPECT_EQ(t, fdt_scan_nodes(fdt_scan_chosen_node, nullptr), 1);
        XT_EXPECT(t, strstr(boot_command_line, "xtest=fdt"));
        XT_EXPECT(t, strstr(boot_command_line, "console=ttyS0,115200"));
    }
}

// The nodes a scan visits, as "depth:name" words.
struct scan_log {
    char text[512];
    unsigned long len;
};

// Appends one word per node and returns 0 so that the walk goes on. The caller resets len before a
// scan. The root's empty name gives "0: ", and the text expected from the small trees is 58
// characters, well inside the 512 bytes.
static int scan_record(unsigned long node, const char *uname, int depth, void *data) {
    scan_log *s = (scan_log *)data;
    s->len += snprintf(s->text + s->len, sizeof(s->text) - s->len, "%d:%s ", depth, uname);
    return 0;
}

static u8 bootargs_long[601];

// A tree covering the scan callbacks; names and layout follow the format of
// the version given.
static boot_param_header *scan_tree(fdt_blob &b, u32 version) {
    b.start(version);
    b.begin("");
    b.prop_u32("#address-cells", 2);
    b.prop_u32("#size-cells", 1);
    // sizeof counts the literal's own NUL as well, so one is taken off: 6 + 7 + 4 = 17 bytes,
    // three entries with one terminator apiece.
    static const char compat[] = "first\0second\0MPC\0";
    b.prop("compatible", compat, sizeof(compat) - 1);
    b.begin("chosen");
    memset(bootargs_long, 'a', 600);
    bootargs_long[600] = 0;
    b.prop("bootargs", bootargs_long, 601);
    b.end();
    // reg: two ranges, one of size 0, and two cells that make no whole range.
    b.begin("memory@0");
    // Read as two address cells and one size cell: 0x1000 for 0x1000 bytes, 0x100000 for none,
    // 0x100200000 for 0x3000, then 7 and 8 left over. The first and third should reach the memory
    // blocks.
    static const u32 reg[] = { 0, 0x1000, 0x1000, 0, 0x100000, 0, 1, 0x200000, 0x3000, 7, 8 };
    b.prop_cells("reg", reg, ARRAY_SIZE(reg));
    b.begin("memory@0"); // not a child of the root: does not count
    b.prop_cells("reg", reg, 3);
    b.end();
    b.end();
    b.begin("memory@1"); // no device type and not memory@0
    b.prop_cells("reg", reg, 3);
    b.end();
    b.begin("ram");
    b.prop_str("device_type", "memory");
    static const u32 usable[] = { 0, 0x40000000, 0x2000 };
    b.prop_cells("xumel,usable-memory", usable, 3);
    b.prop_cells("reg", reg, 3); // ignored: the usable ranges win
    b.end();
    b.begin("pair");
    static const u32 two[] = { 0x11223344, 0x55667788 };
    b.prop_cells("two", two, 2); // 8-byte aligned in the old format
    b.prop_u32("one", 0x99aabbcc);
    b.end();
    b.end();
    return b.finish();
}

static void fdt_scan_small_trees(xtest *t) {
    static fdt_blob b;
    // 16 and 17 use the newer layout, 2 and 3 the older one. Within each pair the header differs:
    // 17 adds the size of the structure block and 3 that of the strings block, so the reader has
    // to manage without them for 16 and 2.
    static const u32 versions[] = { 17, 16, 3, 2 };
    for (u32 version : versions) {
        boot_blob_swap swap(scan_tree(b, version));
        XT_ASSERT(t, fdt_check_header(fdt_boot_blob) == 0);
        static scan_log s;
        s.len = 0;
        s.text[0] = 0;
        XT_EXPECT_EQ(t, fdt_scan_nodes(scan_record, &s), 0);
        XT_EXPECT_STREQ(t, s.text, "0: 1:chosen 1:memory@0 2:memory@0 1:memory@1 1:ram 1:pair ");

        unsigned long root = fdt_get_root_node();
        // A match scores by its position in the list, counted from 1: "MPC" is third. "sec" is a
        // mere prefix of an entry and scores 0.
        XT_EXPECT_EQ(t, fdt_node_is_compatible(root, "mpc"), 3);
        XT_EXPECT_EQ(t, fdt_node_is_compatible(root, "second"), 2);
        XT_EXPECT_EQ(t, fdt_node_is_compatible(root, "sec"), 0);
        unsigned long len = 0;
        XT_EXPECT(t, fdt_get_node_property(root, "model", &len) == nullptr);

        // No guard puts these globals back; the built tree declares the same 2 and 1 as the
        // board's tree, so later tests see no change.
        fdt_scan_nodes(fdt_scan_root_node, nullptr);
        XT_EXPECT_EQ(t, fdt_root_addr_cells, 2);
        XT_EXPECT_EQ(t, fdt_root_size_cells, 1);

        {
            lmb_guard g;
            lmb_setup();
            fdt_scan_nodes(fdt_scan_memory_node, nullptr);
            // Regions are sorted by base, not in tree order: "ram" adds 0x40000000 last, yet it
            // lands between the two ranges of memory@0.
            XT_EXPECT_EQ(t, lmb.memory.cnt, 3u);
            XT_EXPECT_EQ(t, lmb.memory.region[0].base, 0x1000ull);
            XT_EXPECT_EQ(t, lmb.memory.region[0].size, 0x1000ull);
            XT_EXPECT_EQ(t, lmb.memory.region[1].base, 0x40000000ull);
            XT_EXPECT_EQ(t, lmb.memory.region[1].size, 0x2000ull);
            XT_EXPECT_EQ(t, lmb.memory.region[2].base, 0x100200000ull);
            XT_EXPECT_EQ(t, lmb.memory.region[2].size, 0x3000ull);
        }
        {
            cmdline_guard g;
            fdt_scan_nodes(fdt_scan_chosen_node, nullptr);
            XT_EXPECT_EQ(t, strlen(boot_command_line), (size_t)COMMAND_LINE_SIZE - 1);
        }

        // The last node's values, with the old format's 8-byte alignment.
        struct find_pair {
            unsigned long node;
        } fp{};
        // A lambda without captures converts to the plain function pointer the scan takes, so the
        // node goes out through data. fp starts at zero, which makes a node that was not found
        // fail the assertion below.
        fdt_scan_nodes(
            [](unsigned long node, const char *uname, int depth, void *data) {
                if (!strcmp(uname, "pair"))
                    ((find_pair *)data)->node = node;
                return 0;
            },
            &fp);
        XT_ASSERT(t, fp.node);
        const u8 *two = (const u8 *)fdt_get_node_property(fp.node, "two", &len);
        XT_ASSERT(t, two);
        XT_EXPECT_EQ(t, len, 8ul);
        XT_EXPECT_EQ(t, fdt_blob::get32(two), 0x11223344u);
        XT_EXPECT_EQ(t, fdt_blob::get32(two + 4), 0x55667788u);
        // The alignment counts from the start of the blob, so the offset is tested and not the
        // address.
        if (version < 16)
            XT_EXPECT_EQ(t, ((unsigned long)two - (unsigned long)b.blob) & 7, 0ul);
        const u8 *one = (const u8 *)fdt_get_node_property(fp.node, "one", &len);
        XT_ASSERT(t, one);
        XT_EXPECT_EQ(t, fdt_blob::get32(one), 0x99aabbccu);
    }
}

// A node name with no terminator before the structure block ends.
static void cut_node_name(fdt_blob &b) {
    b.start(17);
    b.begin("");
    b.prop_u32("x", 1);
    // at is the offset of the node's token within the structure block. Four bytes of token and
    // four of name leave "abcd" inside the block, with "efg" and the NUL beyond it.
    u32 at = b.begin("abcdefg");
    b.end();
    b.end();
    b.finish();
    b.set_header(36, at + 4 + 4); // struct size ends inside the name
}

// A tree that scans cleanly; the damage is done to it afterwards.
static u32 good_tree(fdt_blob &b, u32 *prop_at) {
    b.start(17);
    b.begin("");
    // This name with its NUL fills strings offsets 0 to 14, so "a-last-name" starts at 15, the 0xf
    // that the unterminated-string message quotes.
    b.prop_u32("#address-cells", 1);
    b.begin("node@1");
    *prop_at = b.prop_u32("a-last-name", 5);
    b.end();
    b.end();
    b.finish();
    // The length of the structure block, which the caller shortens to truncate the tree. prop_at
    // is the offset of the last property's token, with the value length 4 bytes and the name
    // offset 8 bytes after it.
    return b.st_len;
}

// Builds a fresh tree for each case, damages it, then feeds it to the scan and the unflattener.
// Both must refuse it, apart from BAD_TOKEN, where the unflattener keeps a partial tree. A new
// kind of damage needs an enumerator, a row in cases and an arm in the switch.
static void fdt_malformed_blobs(xtest *t) {
    static fdt_blob b;
    enum damage {
        BAD_MAGIC,
        TRUNCATED,
        TOTAL_TOO_SMALL,
        TOTAL_BEYOND_MEMORY,
        STRUCT_OUTSIDE,
        STRINGS_OUTSIDE,
        BAD_VERSION,
        NAME_UNTERMINATED,
        STRING_UNTERMINATED,
        STRING_OFFSET,
        VALUE_PAST_END,
        BAD_TOKEN,
    };
    static const struct {
        damage what;
        const char *message;
        bool builds; // unflattening still builds a (partial) tree, as the rules for weird tags say
    } cases[] = {
        { BAD_MAGIC, "Invalid device tree blob header\n", false },
        { TRUNCATED, "structure block truncated", false },
        { TOTAL_TOO_SMALL, "total size below the header", false },
        { TOTAL_BEYOND_MEMORY, "total size beyond the memory that holds the blob", false },
        { STRUCT_OUTSIDE, "structure block outside the blob", false },
        { STRINGS_OUTSIDE, "strings block outside the blob", false },
        { BAD_VERSION, "unsupported version", false },
        { NAME_UNTERMINATED, "node name unterminated", false },
        { STRING_UNTERMINATED, "name at strings offset 0xf unterminated", false },
        { STRING_OFFSET, "name offset 0x1000 outside the strings block", false },
        { VALUE_PAST_END, "runs past the structure block", false },
        { BAD_TOKEN, "Invalid tag 7 in flat device tree!", true },
    };
    for (auto &c : cases) {
        u32 prop_at = 0;
        u32 st_len = good_tree(b, &prop_at);
        switch (c.what) {
        case BAD_MAGIC:
            b.set_header(0, 0xd00dfeee);
            break;
        case TRUNCATED:
            b.set_header(36, st_len - 12); // cuts off the last end tokens
            break;
        case TOTAL_TOO_SMALL:
            b.set_header(4, 20);
            break;
        case TOTAL_BEYOND_MEMORY: // the blocks would lie far past the blob
            b.set_header(4, 0xffffffff);
            // With the total at 0xffffffff this offset still lies inside the claimed size, so the
            // refusal has to come from the limit of real memory.
            b.set_header(8, 0x80000048);
            break;
        case STRUCT_OUTSIDE:
            b.set_header(36, 0x10000);
            break;
        case STRINGS_OUTSIDE:
            // Tests the sum of offset and size for overflow: the strings are 0x1b bytes, and
            // 0xfffffff0 + 0x1b wraps to 0xb in 32 bits, which would look like a place inside the
            // blob.
            b.set_header(12, 0xfffffff0);
            break;
        case BAD_VERSION:
            // Offset 24 holds the oldest version the blob is compatible with, so 18 shuts out a
            // reader that knows versions up to 17.
            b.set_header(24, 18);
            break;
        case NAME_UNTERMINATED:
            cut_node_name(b);
            break;
        case STRING_UNTERMINATED:
            // The strings take 15 + 12 = 27 bytes. At 26 the block ends right after the last
            // letter of "a-last-name", so a search for its NUL runs off the end.
            b.set_header(32, b.strings_len - 1); // the last name loses its NUL
            break;
        case STRING_OFFSET:
            b.set_struct_word(prop_at + 8, 0x1000);
            break;
        case VALUE_PAST_END:
            b.set_struct_word(prop_at + 4, 0x10000);
            break;
        case BAD_TOKEN:
            b.set_struct_word(prop_at, 7);
            break;
        }
        u32 mark = log_mark();
        {
            boot_blob_swap swap(b.header());
            static scan_log s;
            s.len = 0;
            XT_EXPECT_EQ(t, fdt_scan_nodes(scan_record, &s), -EINVAL);
            // The early helpers stay safe on the same blob.
            unsigned long root = fdt_get_root_node();
            fdt_get_node_property(root, "#address-cells", nullptr);
            fdt_node_is_compatible(root, "x");
        }
        of_node *head = nullptr;
        of_fdt_unflatten_tree(b.header(), &head);
        const char *text = log_since(mark, log, sizeof(log));
        if (!strstr(text, c.message))
            xtest_fail(t, __FILE__, __LINE__, "case %d: no \"%s\" in: %s", c.what, c.message, text);
        XT_EXPECT_EQ(t, head != nullptr, c.builds);
        // A refusal has to be announced as well; for the bad magic, the word "header" in its
        // message is accepted instead.
        if (!c.builds)
            XT_EXPECT(t, strstr(text, "no live tree built") || strstr(text, "header"));
    }
}

// Nodes nested too deep for the unflattening recursion are refused.
static void fdt_deep_nesting(xtest *t) {
    static fdt_blob b;
    b.start(17);
    // Seventy levels, more than twice the limit of 32 in the expected message. The matching ends
    // below keep the blob well formed, so depth is the one reason to refuse it.
    for (int i = 0; i < 70; i++)
        b.begin("n");
    for (int i = 0; i < 70; i++)
        b.end();
    b.finish();
    u32 mark = log_mark();
    // The refusal comes before the recursion outgrows the stack: the word
    // past the thread record keeps its end-of-stack mark.
    const u32 *stack_end = (const u32 *)(current_thread_info() + 1);
    u32 stack_mark = *stack_end;
    of_node *head = nullptr;
    of_fdt_unflatten_tree(b.header(), &head);
    XT_EXPECT(t, head == nullptr);
    XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)), "nested deeper than 32"));
    XT_EXPECT_EQ(t, *stack_end, stack_mark);
}

static boot_param_header *unflatten_tree(fdt_blob &b, u32 version) {
    b.start(version);
    b.begin("");
    b.prop_str("model", "test board");
    b.begin("cpus");
    b.begin("cpu@0");
    b.prop_str("device_type", "cpu");
    b.end();
    b.begin("cpu@1");
    b.prop_u32("phandle", 5);
    b.prop_u32("xumel,phandle", 7); // the first handle stays
    b.end();
    b.end();
    b.begin("soc@e0000000");
    b.begin("serial@4500");
    b.prop_u32("xumel,phandle", 8);
    b.prop_u32("ibm,phandle", 9); // overrides
    b.end();
    b.begin("plain");
    // An explicit "name" property takes the place of the one derived from the node name, so name
    // is "explicit" while full_name still ends in "plain".
    b.prop_str("name", "explicit");
    b.end();
    b.end();
    b.end();
    return b.finish();
}

static void fdt_unflatten_nodes(xtest *t) {
    static fdt_blob b;
    static const u32 versions[] = { 17, 3 };
    static const struct {
        // type is the text "<NULL>" for a node without "device_type", not a null pointer. The rows
        // follow allnext, which visits a node before its children.
        const char *full_name, *name, *type;
        u32 phandle;
    } want[] = {
        { "/", "", "<NULL>", 0 },
        { "/cpus", "cpus", "<NULL>", 0 },
        { "/cpus/cpu@0", "cpu", "cpu", 0 },
        { "/cpus/cpu@1", "cpu", "<NULL>", 5 },
        { "/soc@e0000000", "soc", "<NULL>", 0 },
        { "/soc@e0000000/serial@4500", "serial", "<NULL>", 9 },
        { "/soc@e0000000/plain", "explicit", "<NULL>", 0 },
    };
    for (u32 version : versions) {
        u32 mark = log_mark();
        of_node *head = nullptr;
        of_fdt_unflatten_tree(unflatten_tree(b, version), &head);
        const char *text = log_since(mark, log, sizeof(log));
        XT_EXPECT(t, !strstr(text, "Weird") && !strstr(text, "marker"));

        of_node *np = head;
        for (auto &w : want) {
            XT_ASSERT(t, np);
            XT_EXPECT_STREQ(t, np->full_name, w.full_name);
            XT_EXPECT_STREQ(t, np->name, w.name);
            XT_EXPECT_STREQ(t, np->type, w.type);
            XT_EXPECT_EQ(t, np->phandle, w.phandle);
            XT_EXPECT_EQ(t, np->refcount.counter, 1);
            np = np->allnext;
        }
        XT_EXPECT(t, np == nullptr);

        // Links: root -> cpus, soc; cpus -> cpu@0, cpu@1.
        of_node *root = head, *cpus = root->allnext, *cpu0 = cpus->allnext,
                *cpu1 = cpu0->allnext, *soc = cpu1->allnext;
        // The pointers were taken by position in the allnext list, so the parent, child and
        // sibling links are checked against an independent order.
        XT_EXPECT(t, root->parent == nullptr && root->child == cpus && root->sibling == nullptr);
        XT_EXPECT(t, cpus->parent == root && cpus->child == cpu0 && cpus->sibling == soc);
        XT_EXPECT(t, cpu0->parent == cpus && cpu0->sibling == cpu1 && cpu0->child == nullptr);
        XT_EXPECT(t, cpu1->sibling == nullptr && soc->sibling == nullptr);
        XT_EXPECT(t, soc->child == soc->allnext && soc->child->sibling == soc->allnext->allnext);

        // Values point into the blob; the derived name is a copy of its own.
        of_property *model = root->properties;
        XT_ASSERT(t, model && !strcmp(model->name, "model"));
        // The tree borrows the blob's memory, so b has to stay unchanged while the tree is in use.
        // The next round rebuilds b and starts with a new head.
        XT_EXPECT(t, (u8 *)model->value > b.blob && (u8 *)model->value < b.blob + sizeof(b.blob));
        XT_EXPECT_EQ(t, model->length, 11);
        of_property *name = cpu0->properties->next;
        XT_ASSERT(t, name && !strcmp(name->name, "name"));
        // "cpu" and its NUL, as the unit address "@0" is cut off. The derived property goes after
        // those read from the blob.
        XT_EXPECT_EQ(t, name->length, 4);
        XT_EXPECT(t, name->next == nullptr);
    }
}

// A node named in the old full-path form inside a version-17 tree: its
// children's full names start with that path and fit the space measured
// for them.
static void fdt_full_path_node_children(xtest *t) {
    static fdt_blob b;
    static char path[160], want[180];
    path[0] = '/';
    // The path is 151 characters: the slash and 150 letters. The longest full name adds 19 for
    // "/child@1/grandchild", 170 in all plus the NUL, which fits want.
    memset(path + 1, 'p', 150);
    path[151] = 0;
    b.start(17);
    b.begin("");
    b.begin(path);
    b.begin("child@1");
    b.begin("grandchild");
    b.end();
    b.end();
    b.end();
    b.begin("after");
    b.end();
    b.end();
    b.finish();
    u32 mark = log_mark();
    of_node *head = nullptr;
    of_fdt_unflatten_tree(b.header(), &head);
    const char *text = log_since(mark, log, sizeof(log));
    XT_EXPECT(t, !strstr(text, "Weird") && !strstr(text, "marker"));
    static const char *const tails[] = { "", "/child@1", "/child@1/grandchild" };
    XT_ASSERT(t, head);
    of_node *np = head->allnext;
    for (const char *tail : tails) {
        XT_ASSERT(t, np);
        snprintf(want, sizeof(want), "%s%s", path, tail);
        XT_EXPECT_STREQ(t, np->full_name, want);
        np = np->allnext;
    }
    XT_ASSERT(t, np);
    XT_EXPECT_STREQ(t, np->full_name, "/after");
    XT_EXPECT_STREQ(t, np->name, "after");
    XT_EXPECT(t, np->parent == head && np->allnext == nullptr);
}

static void fdt_unflatten_tree_end(xtest *t) {
    static fdt_blob b;
    // A second top-level node after the root.
    b.start(17);
    b.begin("");
    b.end();
    b.begin("stray");
    b.end();
    b.finish();
    u32 mark = log_mark();
    of_node *head = nullptr;
    of_fdt_unflatten_tree(b.header(), &head);
    const char *text = log_since(mark, log, sizeof(log));
    // Tag 1 is the start of "stray", found where the end token was due. The tree built so far is
    // kept, without the stray node.
    XT_EXPECT(t, strstr(text, "Weird tag at end of tree: 00000001"));
    XT_EXPECT(t, !strstr(text, "End of tree marker overwritten"));
    XT_ASSERT(t, head);
    XT_EXPECT(t, head->allnext == nullptr);

    // A structure block that does not open with a node builds nothing.
    b.start(17);
    b.token(OF_DT_END_NODE);
    b.finish();
    // A new mark and a null head, so that nothing from the first tree can satisfy the checks
    // below.
    mark = log_mark();
    head = nullptr;
    of_fdt_unflatten_tree(b.header(), &head);
    XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)), "Weird tag at start of node: 2"));
    XT_EXPECT(t, head == nullptr);

    of_fdt_unflatten_tree(nullptr, &head);
    XT_EXPECT(t, head == nullptr);
}

// The boot tree was unflattened at start-up.
static void fdt_boot_live_tree(xtest *t) {
    XT_ASSERT(t, of_all_nodes);
    XT_EXPECT_STREQ(t, of_all_nodes->full_name, "/");
    XT_ASSERT(t, of_chosen_node);
    XT_EXPECT_STREQ(t, of_chosen_node->full_name, "/chosen");
    // fdt_board_tree finds the same word through the early scan; here it comes from the live
    // tree's property.
    const char *args = (const char *)of_get_property(of_chosen_node, "bootargs", nullptr);
    XT_EXPECT(t, args && strstr(args, "xtest=fdt"));
}

XTEST_SUITE(fdt,
    XTEST_CASE(fdt_board_tree),
    XTEST_CASE(fdt_scan_small_trees),
    XTEST_CASE(fdt_malformed_blobs),
    XTEST_CASE(fdt_deep_nesting),
    XTEST_CASE(fdt_unflatten_nodes),
    XTEST_CASE(fdt_full_path_node_children),
    XTEST_CASE(fdt_unflatten_tree_end),
    XTEST_CASE(fdt_boot_live_tree));
