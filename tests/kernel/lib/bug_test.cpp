// The BUG table: the trap macros list their instructions, and
// bug_trap_report classifies planted traps of the kernel's and of module
// tables. No trap here is executed: the program-check path is not needed.
#include <asm/ptrace.h>
#include <kernel/panic_internal.h>
#include <kernel/printk_internal.h>
#include <xumel/bug.h>
#include <xumel/elf.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/panic.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/log_text.h>
#include <lib/lib_internal.h>

// Three trap sites that never run: one listed as a warning, one as a bug,
// one not listed at all.
extern "C" const u32 xtest_warn_site[], xtest_bug_site[], xtest_unlisted_site[];
asm(".pushsection .text.xtest_bug_sites,\"ax\"\n"
    "\t.globl xtest_warn_site\nxtest_warn_site:\n\ttwi 31,0,0\n"
    "\t.globl xtest_bug_site\nxtest_bug_site:\n\ttwi 31,0,0\n"
    "\t.globl xtest_unlisted_site\nxtest_unlisted_site:\n\ttwi 31,0,0\n"
    ".popsection\n"
    ".pushsection __bug_table,\"a\"\n"
    "\t.balign 4\n"
    "\t.long xtest_warn_site\n\t.short 1\n\t.short 0\n"
    "\t.long xtest_bug_site\n\t.short 0\n\t.short 0\n"
    ".popsection\n");

static bool is_trap(u32 insn) {
    u32 op = insn >> 26;
    return op == 3 || (op == 31 && ((insn >> 1) & 0x3ff) == 4); // twi, tw
}

__noinline static int warn_if(int x) { return WARN_ON(x); }
__noinline static void bug_if(int x) { BUG_ON(x); }

static const bug_table_entry *entry_within(unsigned long start, unsigned long len) {
    for (const bug_table_entry *b = __start___bug_table; b < __stop___bug_table; b++)
        if (b->bug_addr >= start && b->bug_addr < start + len)
            return b;
    return nullptr;
}

// Every entry names a trap instruction in kernel text and carries no flag
// but the warning bit; WARN_ON and BUG_ON add traps of their kind, reached
// by a branch when the condition holds.
static void table_entries(xtest *t) {
    XT_ASSERT(t, +__stop___bug_table > +__start___bug_table);
    for (const bug_table_entry *b = __start___bug_table; b < __stop___bug_table; b++) {
        XT_EXPECT(t, b->bug_addr >= 0xc0000000ul && (b->bug_addr & 3) == 0);
        if (b->bug_addr >= 0xc0000000ul)
            XT_EXPECT(t, is_trap(*(const u32 *)b->bug_addr));
        XT_EXPECT_EQ(t, b->flags & ~BUGFLAG_WARNING, 0);
    }
    const bug_table_entry *w = entry_within((unsigned long)warn_if, 64);
    XT_ASSERT(t, w);
    XT_EXPECT_EQ(t, w->flags, BUGFLAG_WARNING);
    XT_EXPECT_EQ(t, *(const u32 *)w->bug_addr >> 21, (3u << 5) | 31); // twi 31
    const bug_table_entry *b = entry_within((unsigned long)bug_if, 64);
    XT_ASSERT(t, b);
    XT_EXPECT_EQ(t, b->flags, 0);
    // Not firing: the condition is false.
    XT_EXPECT_EQ(t, warn_if(0), 0);
    bug_if(0);
}

static void kernel_table_reports(xtest *t) {
    unsigned long saved_taint = taint_flags;
    exception_frame frame = {};
    static char log[4096];
    static const struct {
        const u32 *site;
        int result;
        const char *text;
    } cases[] = {
        { xtest_warn_site, BUG_TRAP_TYPE_WARN, "Badness at %p [verbose debug info unavailable]\n" },
        { xtest_bug_site, BUG_TRAP_TYPE_BUG, "Kernel BUG at %p [verbose debug info unavailable]\n" },
        { xtest_unlisted_site, BUG_TRAP_TYPE_BUG, "Kernel BUG at %p [verbose debug info unavailable]\n" },
    };
    for (const auto &c : cases) {
        unsigned long addr = (unsigned long)c.site;
        char want[96];
        snprintf(want, sizeof(want), c.text, (void *)addr);
        taint_flags = 0;
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, bug_trap_report(addr, &frame), c.result);
        log_since(mark, log, sizeof(log));
        const char *cut = strstr(log, "------------[ cut here ]------------\n");
        const char *line = strstr(log, want);
        XT_EXPECT(t, cut && line && cut < line);
        XT_EXPECT_EQ(t, test_taint(TAINT_WARN), c.result == BUG_TRAP_TYPE_WARN);
    }
    XT_EXPECT(t, bug_table_find((unsigned long)xtest_warn_site) != nullptr);
    XT_EXPECT(t, bug_table_find((unsigned long)xtest_unlisted_site) == nullptr);

    // A user-space address is not a kernel trap: nothing is printed.
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, bug_trap_report(0x10000000, &frame), BUG_TRAP_TYPE_NONE);
    XT_EXPECT_EQ(t, log_end_unlocked() - mark, 0u);
    taint_flags = saved_taint;
}

// A module image with the given section names; section i of the table
// gets address addrs[i] and size sizes[i].
struct fake_image {
    Elf32_Ehdr hdr;
    Elf32_Shdr sec[4];
    char strings[48];
};

static void fake_image_init(fake_image *img, const char *const names[4], unsigned long addr,
                            unsigned long size) {
    memset(img, 0, sizeof(*img));
    img->hdr.e_shnum = 4;
    img->hdr.e_shstrndx = 3;
    unsigned off = 1;
    for (int i = 1; i < 4; i++) {
        img->sec[i].sh_name = off;
        strcpy(img->strings + off, names[i]);
        off += strlen(names[i]) + 1;
        if (!strcmp(names[i], "__bug_table")) {
            img->sec[i].sh_addr = addr;
            img->sec[i].sh_size = size;
        }
    }
    img->sec[3].sh_offset = offsetof(fake_image, strings);
}

static u32 module_site_a, module_site_b; // stand for trap addresses in module text

static void module_tables(xtest *t) {
    static const char *const with_table[4] = { "", ".text", "__bug_table", ".shstrtab" };
    static const char *const without[4] = { "", ".text", ".data", ".shstrtab" };
    unsigned long a = (unsigned long)&module_site_a, b = (unsigned long)&module_site_b;
    bug_table_entry first_table[2] = { { a, BUGFLAG_WARNING, 0 }, { b, 0, 0 } };
    bug_table_entry second_table[1] = { { a, 0, 0 } };
    fake_image img;
    module m1 = {}, m2 = {}, m3 = {};

    fake_image_init(&img, with_table, (unsigned long)first_table, sizeof(first_table));
    m1.num_bugs = 99;
    XT_EXPECT_EQ(t, module_bug_table_setup(&img.hdr, img.sec, &m1), 0);
    XT_EXPECT(t, m1.bug_table == first_table);
    XT_EXPECT_EQ(t, m1.num_bugs, 2u);
    XT_EXPECT(t, bug_table_find(a) == &first_table[0]);
    XT_EXPECT(t, bug_table_find(b) == &first_table[1]);

    unsigned long saved_taint = taint_flags;
    exception_frame frame = {};
    XT_EXPECT_EQ(t, bug_trap_report(a, &frame), BUG_TRAP_TYPE_WARN);
    XT_EXPECT_EQ(t, bug_trap_report(b, &frame), BUG_TRAP_TYPE_BUG);
    taint_flags = saved_taint;

    // A module without a table is listed with none.
    fake_image_init(&img, without, 0, 0);
    m2.bug_table = first_table;
    m2.num_bugs = 5;
    XT_EXPECT_EQ(t, module_bug_table_setup(&img.hdr, img.sec, &m2), 0);
    XT_EXPECT(t, m2.bug_table == nullptr);
    XT_EXPECT_EQ(t, m2.num_bugs, 0u);

    // The newest module is searched first.
    fake_image_init(&img, with_table, (unsigned long)second_table, sizeof(second_table));
    module_bug_table_setup(&img.hdr, img.sec, &m3);
    XT_EXPECT(t, bug_table_find(a) == &second_table[0]);
    module_bug_list_remove(&m3);
    XT_EXPECT(t, bug_table_find(a) == &first_table[0]);

    module_bug_list_remove(&m2);
    module_bug_list_remove(&m1);
    XT_EXPECT(t, bug_table_find(a) == nullptr);
    XT_EXPECT(t, bug_table_find(b) == nullptr);
}

XTEST_SUITE(bug,
    XTEST_CASE(table_entries),
    XTEST_CASE(kernel_table_reports),
    XTEST_CASE(module_tables));
