// Parameter kinds, the kernel's parameter table and the parameters' files
// under /sys/module.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/sysfs_tree.h>

#include <kernel/printk_internal.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/moduleparam.h>
#include <xumel/panic.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <kernel/kernel_internal.h>


// Checks kernel parameters from text to variable and back. The first tests feed words to
// parse_args over a local table whose entries point at the variables here, then call the get
// operations on them directly. The later ones look at the parameters built into the kernel and at
// the files that sysfs shows for them and for a made-up module. The variables keep their values
// between tests, so each test sets what it reads, and the panic timeout is put back after being
// changed.
static int v_int;
static unsigned short v_ushort;
static short v_short;
static unsigned char v_byte;
static bool v_bool;
static int v_ibool;
static char *v_charp;
static char v_str[6];
// The size includes the terminator: "abcde" fits the six bytes, "abcdef" gives -ENOSPC.
static kparam_string v_str_desc = { sizeof(v_str), v_str };
static int v_elems[2];
static unsigned int v_count;
// Takes at most two elements; v_count receives how many were given and tells the get operation how
// many to print.
static kparam_array v_arr = { 2, &v_count, param_set_int, param_get_int, sizeof(int), v_elems };

// params_get picks entries by position (0, 4, 6 and 9), so new ones belong at the end. "flag" and
// "inv" share v_bool with opposite meanings, while "iflag" lacks KPARAM_ISBOOL and stores into an
// int.
static kernel_param table[] = {
    { "foo_bar", 0644, 0, param_set_int, param_get_int, &v_int },
    { "us", 0644, 0, param_set_ushort, param_get_ushort, &v_ushort },
    { "sh", 0644, 0, param_set_short, param_get_short, &v_short },
    { "by", 0644, 0, param_set_byte, param_get_byte, &v_byte },
    { "flag", 0644, KPARAM_ISBOOL, param_set_bool, param_get_bool, &v_bool },
    { "iflag", 0644, 0, param_set_bool, param_get_bool, &v_ibool },
    { "inv", 0644, KPARAM_ISBOOL, param_set_invbool, param_get_invbool, &v_bool },
    { "opt", 0644, 0, param_set_charp, param_get_charp, &v_charp },
    { "str", 0644, 0, param_set_copystring, param_get_string, &v_str_desc },
    { "arr", 0644, 0, param_array_set, param_array_get, &v_arr },
};

static int unknown_calls;
static char unknown_name[32];
// Gets the words that match no entry. It copies the name, because param points into the buffer
// that the next parse overwrites, and returns 0 so that parsing goes on.
static int unknown_word(char *param, char *val) {
    unknown_calls++;
    strlcpy(unknown_name, param, sizeof(unknown_name));
    return 0;
}

// parse_args cuts the text up in place, so it works on a copy and the callers can pass literals.
static int parse(const char *text) {
    static char buf[256];
    strlcpy(buf, text, sizeof(buf));
    return parse_args("xt", buf, table, ARRAY_SIZE(table), unknown_word);
}

// Words applied through a table: dashes, quotes and every kind's checks.
static void params_kinds(xtest *t) {
    // Limits come in pairs, the last value accepted and the first refused, such as 255 and 256 for
    // a byte. A dash in a name matches an underscore, and a word without a value is accepted for a
    // bool but not for an int or an array.
    struct {
        const char *line;
        int ret;
    } cases[] = {
        { "foo-bar=7", 0 },  { "foo_bar=-3", 0 }, { "us=0x10", 0 },   { "us=65536", -EINVAL },
        { "sh=-32768", 0 },  { "sh=32768", -EINVAL }, { "by=255", 0 }, { "by=256", -EINVAL },
        { "flag", 0 },       { "flag=x", -EINVAL }, { "iflag=yes", 0 }, { "foo_bar", -EINVAL },
        { "str=abcde", 0 },  { "str=abcdef", -ENOSPC }, { "arr=1,2,3", -EINVAL }, { "arr", -EINVAL },
    };
    for (auto &c : cases)
        XT_EXPECT_EQ(t, parse(c.line), c.ret);
    // Each variable holds the last accepted value: the refused "us=65536" leaves the 16 from
    // "us=0x10".
    XT_EXPECT_EQ(t, v_int, -3);
    XT_EXPECT_EQ(t, (int)v_ushort, 16);
    XT_EXPECT_EQ(t, (int)v_short, -32768);
    XT_EXPECT_EQ(t, (int)v_byte, 255);
    XT_EXPECT(t, v_bool);
    XT_EXPECT_EQ(t, v_ibool, 1);
    XT_EXPECT_STREQ(t, v_str, "abcde");

    // Later searches look only at messages logged after this point.
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, parse("arr=4,5"), 0);
    XT_EXPECT_EQ(t, v_count, 2u);
    XT_EXPECT_EQ(t, v_elems[1], 5);
    XT_EXPECT_EQ(t, parse("flag=maybe"), -EINVAL);
    XT_EXPECT(t, log_contains(mark, "xt: `maybe' invalid for parameter `flag'"));
    XT_EXPECT_EQ(t, parse("str=toolong"), -ENOSPC);
    XT_EXPECT(t, log_contains(mark, "str: string doesn't fit in 5 chars."));
    XT_EXPECT(t, log_contains(mark, "xt: `toolong' too large for parameter `str'"));
    parse("arr=1,2,3");
    XT_EXPECT(t, log_contains(mark, "arr: can only take 2 arguments"));

    // Quotes: a quoted value keeps its blank; a word quoted whole has no value.
    XT_EXPECT_EQ(t, parse("opt=\"a b\""), 0);
    XT_EXPECT_STREQ(t, v_charp, "a b");
    // Counts from zero, so the check below sees only the quoted word; "inv=n" on the same line is
    // in the table and must not be counted.
    unknown_calls = 0;
    XT_EXPECT_EQ(t, parse("\"x y\" inv=n"), 0);
    XT_EXPECT_EQ(t, unknown_calls, 1);
    XT_EXPECT_STREQ(t, unknown_name, "x y");
    XT_EXPECT(t, v_bool); // the inverse of n
}

static void params_get(xtest *t) {
    char buf[64];
    v_int = 5;
    // The get operations return the length without the terminator: 1 for "5", and 5 for "10,-1"
    // further down.
    XT_EXPECT_EQ(t, param_get_int(buf, &table[0]), 1);
    XT_EXPECT_STREQ(t, buf, "5");
    v_bool = false;
    XT_EXPECT_EQ(t, param_get_bool(buf, &table[4]), 1);
    XT_EXPECT_STREQ(t, buf, "N");
    // Reads the same false v_bool as the entry before, but prints the opposite.
    XT_EXPECT_EQ(t, param_get_invbool(buf, &table[6]), 1);
    XT_EXPECT_STREQ(t, buf, "Y");
    v_count = 2, v_elems[0] = 10, v_elems[1] = -1;
    XT_EXPECT_EQ(t, param_array_get(buf, &table[9]), 5);
    XT_EXPECT_STREQ(t, buf, "10,-1");
}

// The boot command line of this test sets two built-in parameters.
static void params_kernel_table(xtest *t) {
    bool found_time = false, found_panic = false;
    // The linker supplies these two symbols as the bounds of the section that holds the built-in
    // parameters. Names from a module carry its name and a dot, the kernel's own have no prefix.
    for (kernel_param *p = __start___param; p < __stop___param; p++) {
        found_time |= !strcmp(p->name, "printk.time");
        found_panic |= !strcmp(p->name, "panic");
    }
    XT_EXPECT(t, found_time && found_panic);
    XT_EXPECT_EQ(t, printk_time, 1);
    XT_EXPECT_EQ(t, panic_timeout, 7);
}

// Built-in parameters with permissions are files of /sys/module/<module>/
// parameters (the kernel's own under "kernel"), read with a newline and
// written through their set operation; those without are not shown.
static void params_sysfs_builtin(xtest *t) {
    // A null text means that only the mode is checked.
    static const struct {
        const char *path;
        umode_t mode;
        const char *text;
    } files[] = {
        { "/module/kernel/parameters/panic", 0644, "7\n" },
        { "/module/printk/parameters/time", 0644, "Y\n" },
        { "/module/8250/parameters/share_irqs", 0644, nullptr },
    };
    char buf[64];
    for (auto &f : files) {
        sysfs_dir_node *sd = sysfs_node_at(f.path);
        XT_ASSERT(t, sd != nullptr);
        XT_EXPECT_EQ(t, sd->mode & 07777, f.mode);
        if (f.text) {
            XT_EXPECT_EQ(t, sysfs_read(f.path, buf, sizeof(buf)), (long)strlen(f.text));
            XT_EXPECT_STREQ(t, buf, f.text);
        }
    }
    // The result is the number of bytes taken, newline included.
    XT_EXPECT_EQ(t, sysfs_write("/module/kernel/parameters/panic", "9\n"), 2);
    XT_EXPECT_EQ(t, panic_timeout, 9);
    XT_EXPECT_EQ(t, sysfs_write("/module/kernel/parameters/panic", "nine"), -EINVAL);
    XT_EXPECT_EQ(t, panic_timeout, 9);
    // params_kernel_table and the table above expect the value from the command line, so it is
    // restored.
    panic_timeout = 7;
    // rcutree and pty have parameters, none of them shown.
    XT_EXPECT(t, !sysfs_exists("/module/rcutree") && !sysfs_exists("/module/pty"));
}

// A loaded module's table: a file for each entry with permissions, a
// missing get or set refused, and the group gone again on removal.
static void params_sysfs_module(xtest *t) {
    // Static because sysfs and the kobject keep pointers to it while it is registered.
    static module mod;
    static kernel_param mtable[] = {
        { "count", 0644, 0, param_set_int, param_get_int, &v_int },
        { "hidden", 0, 0, param_set_int, param_get_int, &v_int },
        { "wo", 0200, 0, param_set_int, nullptr, &v_int },
    };
    mod.mkobj.mod = &mod;
    // Must be set before the add: with no parent given, the kset places the object under
    // /sys/module.
    mod.mkobj.kobj.kset = module_kset;
    XT_ASSERT(t, kobject_init_and_add(&mod.mkobj.kobj, &module_ktype, nullptr, "xtmod") == 0);
    XT_ASSERT(t, module_param_attrs_create(&mod, mtable, 3) == 0);
    char buf[32];
    v_int = 12;
    XT_EXPECT_EQ(t, sysfs_read("/module/xtmod/parameters/count", buf, sizeof(buf)), 3);
    XT_EXPECT_STREQ(t, buf, "12\n");
    XT_EXPECT(t, !sysfs_exists("/module/xtmod/parameters/hidden"));
    // Without a get operation a read is refused, while the write below still reaches v_int.
    XT_EXPECT_EQ(t, sysfs_read("/module/xtmod/parameters/wo", buf, sizeof(buf)), -EPERM);
    XT_EXPECT_EQ(t, sysfs_write("/module/xtmod/parameters/wo", "3"), 1);
    XT_EXPECT_EQ(t, v_int, 3);
    module_param_attrs_remove(&mod);
    XT_EXPECT(t, !mod.mkobj.mp && !sysfs_exists("/module/xtmod/parameters"));
    // Nothing to show: no group.
    XT_EXPECT_EQ(t, module_param_attrs_create(&mod, &mtable[1], 1), 0);
    XT_EXPECT(t, !sysfs_exists("/module/xtmod/parameters"));
    kobject_del(&mod.mkobj.kobj);
}

XTEST_SUITE(params, XTEST_CASE(params_kinds), XTEST_CASE(params_get),
            XTEST_CASE(params_kernel_table), XTEST_CASE(params_sysfs_builtin),
            XTEST_CASE(params_sysfs_module));
