// Parameter kinds and the kernel's parameter table.
#include <tests/kernel/framework/log_text.h>

#include <kernel/printk_internal.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/moduleparam.h>
#include <xumel/panic.h>
#include <xumel/string.h>
#include <xumel/xtest.h>


static int v_int;
static unsigned short v_ushort;
static short v_short;
static unsigned char v_byte;
static bool v_bool;
static int v_ibool;
static char *v_charp;
static char v_str[6];
static kparam_string v_str_desc = { sizeof(v_str), v_str };
static int v_elems[2];
static unsigned int v_count;
static kparam_array v_arr = { 2, &v_count, param_set_int, param_get_int, sizeof(int), v_elems };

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
static int unknown_word(char *param, char *val) {
    unknown_calls++;
    strlcpy(unknown_name, param, sizeof(unknown_name));
    return 0;
}

static int parse(const char *text) {
    static char buf[256];
    strlcpy(buf, text, sizeof(buf));
    return parse_args("xt", buf, table, ARRAY_SIZE(table), unknown_word);
}

// Words applied through a table: dashes, quotes and every kind's checks.
static void params_kinds(xtest *t) {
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
    XT_EXPECT_EQ(t, v_int, -3);
    XT_EXPECT_EQ(t, (int)v_ushort, 16);
    XT_EXPECT_EQ(t, (int)v_short, -32768);
    XT_EXPECT_EQ(t, (int)v_byte, 255);
    XT_EXPECT(t, v_bool);
    XT_EXPECT_EQ(t, v_ibool, 1);
    XT_EXPECT_STREQ(t, v_str, "abcde");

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
    unknown_calls = 0;
    XT_EXPECT_EQ(t, parse("\"x y\" inv=n"), 0);
    XT_EXPECT_EQ(t, unknown_calls, 1);
    XT_EXPECT_STREQ(t, unknown_name, "x y");
    XT_EXPECT(t, v_bool); // the inverse of n
}

static void params_get(xtest *t) {
    char buf[64];
    v_int = 5;
    XT_EXPECT_EQ(t, param_get_int(buf, &table[0]), 1);
    XT_EXPECT_STREQ(t, buf, "5");
    v_bool = false;
    XT_EXPECT_EQ(t, param_get_bool(buf, &table[4]), 1);
    XT_EXPECT_STREQ(t, buf, "N");
    XT_EXPECT_EQ(t, param_get_invbool(buf, &table[6]), 1);
    XT_EXPECT_STREQ(t, buf, "Y");
    v_count = 2, v_elems[0] = 10, v_elems[1] = -1;
    XT_EXPECT_EQ(t, param_array_get(buf, &table[9]), 5);
    XT_EXPECT_STREQ(t, buf, "10,-1");
}

// The boot command line of this test sets two built-in parameters.
static void params_kernel_table(xtest *t) {
    bool found_time = false, found_panic = false;
    for (kernel_param *p = __start___param; p < __stop___param; p++) {
        found_time |= !strcmp(p->name, "printk.time");
        found_panic |= !strcmp(p->name, "panic");
    }
    XT_EXPECT(t, found_time && found_panic);
    XT_EXPECT_EQ(t, printk_time, 1);
    XT_EXPECT_EQ(t, panic_timeout, 7);
}

XTEST_SUITE(params, XTEST_CASE(params_kinds), XTEST_CASE(params_get),
            XTEST_CASE(params_kernel_table));
