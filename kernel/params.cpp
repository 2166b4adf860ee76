// Boot and module parameters: splitting a command line into words and
// applying them to a parameter table.
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/moduleparam.h>
#include <xumel/cmdline.h>
#include <xumel/slab.h>
#include <xumel/string.h>

static bool param_name_equal(const char *a, const char *b) {
    for (;; a++, b++) {
        char ca = *a == '-' ? '_' : *a;
        char cb = *b == '-' ? '_' : *b;
        if (ca != cb)
            return false;
        if (!ca)
            return true;
    }
}

// Cuts the next word out of args: terminates it, sets *param and *val (null
// without '=') and returns the text after it.
static char *next_arg(char *args, char **param, char **val) {
    bool in_quote = false, quoted = false;
    if (*args == '"') {
        args++;
        in_quote = quoted = true;
    }
    unsigned i, equals = 0;
    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        if (!equals && args[i] == '=' && i > 0)
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }
    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
        if (quoted && args[i - 1] == '"')
            args[i - 1] = '\0';
    }
    if (quoted && !equals && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';
    char *next = args[i] ? args + i + 1 : args + i;
    if (args[i])
        args[i] = '\0';
    return skip_spaces(next);
}

static int parse_one(char *param, char *val, kernel_param *params, unsigned num,
                     int (*unknown)(char *, char *)) {
    for (unsigned i = 0; i < num; i++)
        if (param_name_equal(param, params[i].name))
            return params[i].set(val, &params[i]);
    if (unknown)
        return unknown(param, val);
    return -ENOENT;
}

extern "C" int parse_args(const char *name, char *args, kernel_param *params, unsigned num,
                          int (*unknown)(char *param, char *val)) {
    args = skip_spaces(args);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        bool irq_was_off = irqs_disabled();
        int ret = parse_one(param, val, params, num, unknown);
        if (irq_was_off && !irqs_disabled())
            printk(KERN_WARNING "parse_args(): option '%s' enabled irq's!\n", param);
        switch (ret) {
        case 0:
            break;
        case -ENOENT:
            printk(KERN_ERR "%s: Unknown parameter `%s'\n", name, param);
            return ret;
        case -ENOSPC:
            printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", name, val ? val : "", param);
            return ret;
        default:
            printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", name, val ? val : "", param);
            return ret;
        }
    }
    return 0;
}

// Parameter kinds: parse into and format from the entry's variable.
#define PARAM_NUMBER(name, type, fmt, strtolfn, tmptype, check)                 \
    extern "C" int param_set_##name(const char *val, kernel_param *kp) {         \
        tmptype l;                                                             \
        if (!val || strtolfn(val, 0, &l) != 0)                                 \
            return -EINVAL;                                                    \
        if (!(check))                                                          \
            return -EINVAL;                                                    \
        *(type *)kp->arg = (type)l;                                            \
        return 0;                                                              \
    }                                                                          \
    extern "C" int param_get_##name(char *buffer, kernel_param *kp) {           \
        return sprintf(buffer, fmt, *(type *)kp->arg);                         \
    }                                                                          \
    EXPORT_KSYM(param_set_##name);                                             \
    EXPORT_KSYM(param_get_##name);

PARAM_NUMBER(byte, unsigned char, "%c", strict_strtoul, unsigned long, l <= 0xff)
PARAM_NUMBER(short, short, "%hi", strict_strtol, long, l >= -32768 && l <= 32767)
PARAM_NUMBER(ushort, unsigned short, "%hu", strict_strtoul, unsigned long, l <= 0xffff)
PARAM_NUMBER(int, int, "%i", strict_strtol, long, true)
PARAM_NUMBER(uint, unsigned int, "%u", strict_strtoul, unsigned long, true)
PARAM_NUMBER(long, long, "%li", strict_strtol, long, true)
PARAM_NUMBER(ulong, unsigned long, "%lu", strict_strtoul, unsigned long, true)

extern "C" int param_set_charp(const char *val, kernel_param *kp) {
    if (!val) {
        printk(KERN_ERR "%s: string parameter expected\n", kp->name);
        return -EINVAL;
    }
    if (strlen(val) > 1024) {
        printk(KERN_ERR "%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    // Before the general allocator works the value stays in the command line.
    if (slab_allocator_ready()) {
        char *copy = kstrdup(val, GFP_KERNEL);
        if (!copy)
            return -ENOMEM;
        *(char **)kp->arg = copy;
    } else {
        *(const char **)kp->arg = val;
    }
    return 0;
}
EXPORT_KSYM(param_set_charp);

extern "C" int param_get_charp(char *buffer, kernel_param *kp) {
    return sprintf(buffer, "%s", *(char **)kp->arg);
}
EXPORT_KSYM(param_get_charp);

static int bool_parse(const char *val, bool *out) {
    if (!val) {
        *out = true;
        return 0;
    }
    switch (val[0]) {
    case 'y': case 'Y': case '1':
        *out = true;
        return 0;
    case 'n': case 'N': case '0':
        *out = false;
        return 0;
    }
    return -EINVAL;
}

extern "C" int param_set_bool(const char *val, kernel_param *kp) {
    bool v;
    if (bool_parse(val, &v))
        return -EINVAL;
    if (kp->flags & KPARAM_ISBOOL)
        *(bool *)kp->arg = v;
    else
        *(int *)kp->arg = v;
    return 0;
}
EXPORT_KSYM(param_set_bool);

extern "C" int param_get_bool(char *buffer, kernel_param *kp) {
    bool v = (kp->flags & KPARAM_ISBOOL) ? *(bool *)kp->arg : *(int *)kp->arg != 0;
    return sprintf(buffer, "%c", v ? 'Y' : 'N');
}
EXPORT_KSYM(param_get_bool);

extern "C" int param_set_invbool(const char *val, kernel_param *kp) {
    bool v;
    if (bool_parse(val, &v))
        return -EINVAL;
    *(bool *)kp->arg = !v;
    return 0;
}
EXPORT_KSYM(param_set_invbool);

extern "C" int param_get_invbool(char *buffer, kernel_param *kp) {
    return sprintf(buffer, "%c", *(bool *)kp->arg ? 'N' : 'Y');
}
EXPORT_KSYM(param_get_invbool);

extern "C" int param_set_copystring(const char *val, kernel_param *kp) {
    const kparam_string *kps = (const kparam_string *)kp->arg;
    if (!val) {
        printk(KERN_ERR "%s: missing param set value\n", kp->name);
        return -EINVAL;
    }
    if (strlen(val) + 1 > kps->maxlen) {
        printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    strcpy(kps->string, val);
    return 0;
}
EXPORT_KSYM(param_set_copystring);

extern "C" int param_get_string(char *buffer, kernel_param *kp) {
    const kparam_string *kps = (const kparam_string *)kp->arg;
    return (int)strlcpy(buffer, kps->string, kps->maxlen);
}
EXPORT_KSYM(param_get_string);

extern "C" int param_array_set(const char *val, kernel_param *kp) {
    const kparam_array *arr = (const kparam_array *)kp->arg;
    unsigned int local_count;
    unsigned int *num = arr->num ? arr->num : &local_count;
    if (!val) {
        printk(KERN_ERR "%s: expects arguments\n", kp->name);
        return -EINVAL;
    }
    // Each piece is cut into a scratch copy: the value may be read-only.
    char piece[1025];
    kernel_param elem = *kp;
    *num = 0;
    for (;;) {
        if (*num == arr->max) {
            printk(KERN_ERR "%s: can only take %i arguments\n", kp->name, (int)arr->max);
            return -EINVAL;
        }
        size_t len = strcspn(val, ",");
        if (len >= sizeof(piece))
            return -ENOSPC;
        memcpy(piece, val, len);
        piece[len] = '\0';
        elem.arg = (char *)arr->elem + arr->elemsize * *num;
        int ret = arr->set(piece, &elem);
        if (ret)
            return ret;
        (*num)++;
        if (!val[len])
            return 0;
        val += len + 1;
    }
}
EXPORT_KSYM(param_array_set);

extern "C" int param_array_get(char *buffer, kernel_param *kp) {
    const kparam_array *arr = (const kparam_array *)kp->arg;
    unsigned int count = arr->num ? *arr->num : arr->max;
    kernel_param elem = *kp;
    int off = 0;
    for (unsigned int i = 0; i < count; i++) {
        if (i)
            buffer[off++] = ',';
        elem.arg = (char *)arr->elem + arr->elemsize * i;
        int ret = arr->get(buffer + off, &elem);
        if (ret < 0)
            return ret;
        off += ret;
    }
    buffer[off] = '\0';
    return off;
}
EXPORT_KSYM(param_array_get);

// Stand-in until the parameters' sysfs files exist: there is no /sys/module
// and no module directory yet.
kset *module_kset;
