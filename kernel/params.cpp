// Boot and module parameters: splitting a command line into words,
// applying them to a parameter table, and the parameters' files under
// /sys/module.
#include <xumel/bug.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/moduleparam.h>
#include <xumel/cmdline.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/sysfs.h>
#include "kernel_internal.h"

// Two paths end in the same set functions of a kernel_param entry. parse_args cuts a command line
// into words in place and hands each value to the entry whose name matches, while a write to a
// parameter's file comes through module_attr_store and param_attr_store. Reads go the same way
// through the show functions to the entry's get. The files of one module hang off mk->mp, a block
// that grows by one entry at a time and must be out of sysfs while it does. module_kset has to
// exist before param_sysfs_init adds the built-in entries.
static bool param_name_equal(const char *a, const char *b) {
    for (;; a++, b++) {
        // Dash and underscore count as the same character, so log-level on the command line finds
        // an entry named log_level.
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
    // Quotes hide spaces from the word search. With foo="a b" c=1 the scan stops at index 9, the
    // first space outside quotes, with equals at 3. That gives param foo, val a b without its
    // quotes, and c=1 as the rest. A quote may also open the whole word, as in "foo=a b", and
    // quoted remembers that so the closing one is cut too.
    bool in_quote = false, quoted = false;
    if (*args == '"') {
        args++;
        in_quote = quoted = true;
    }
    unsigned i, equals = 0;
    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        // Only the first '=' splits, so a=b=c gives the value b=c. A word that starts with '='
        // keeps it as part of the name, which also leaves 0 free to mean that none was found.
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
    // With i at 0 there is no character before the end to look at, as when a lone opening quote
    // ends the line.
    if (quoted && !equals && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';
    // Worked out before the terminator is written below, because afterwards args[i] would be zero
    // in both cases. At the end of the line next stays on the final zero, which ends the loop in
    // parse_args.
    char *next = args[i] ? args + i + 1 : args + i;
    if (args[i])
        args[i] = '\0';
    return skip_spaces(next);
}

// The first matching entry wins, and its setter's result is returned as it is. The unknown hook
// sees just the names that no entry has; without a hook such a name gives -ENOENT.
static int parse_one(char *param, char *val, kernel_param *params, unsigned num,
                     int (*unknown)(char *, char *)) {
    for (unsigned i = 0; i < num; i++)
        if (param_name_equal(param, params[i].name))
            return params[i].set(val, &params[i]);
    if (unknown)
        return unknown(param, val);
    return -ENOENT;
}

// Stops at the first failure and returns its code; parameters set before it keep their new values.
// The text is modified as it is read, so args must be writable, and a setter may keep a pointer
// into it, as param_set_charp does early in boot.
extern "C" int parse_args(const char *name, char *args, kernel_param *params, unsigned num,
                          int (*unknown)(char *param, char *val)) {
    args = skip_spaces(args);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        // A caller may parse with interrupts off, and a setter must not turn them on behind its
        // back. The state is compared around each call so that the warning can name the option
        // responsible.
        bool irq_was_off = irqs_disabled();
        int ret = parse_one(param, val, params, num, unknown);
        if (irq_was_off && !irqs_disabled())
            printk(KERN_WARNING "parse_args(): option '%s' enabled irq's!\n", param);
        switch (ret) {
        case 0:
            break;
        // A setter or the unknown hook that returns -ENOENT itself is reported as an unknown
        // parameter as well.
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

// The check looks at the wide value before the cast: 300 for a byte fails l <= 0xff and gives
// -EINVAL, where a bare cast would store 44. Base 0 lets a value be written as 0x10 too. A name
// without '=' is refused, and after a failure the variable is unchanged.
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
    // 1024 characters still pass. -ENOSPC rather than -EINVAL makes parse_args print "too large".
    if (strlen(val) > 1024) {
        printk(KERN_ERR "%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    // Before the general allocator works the value stays in the command line.
    if (slab_allocator_ready()) {
        // The caller's buffer may not outlive the call, as with a write through sysfs, so the
        // variable gets a copy of its own.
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

// A bare name without '=' means true. Just the first character is looked at, so "yes" and "1" are
// true and "no" is false; an empty value matches no case and gives -EINVAL.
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
    // The flag tells how wide the variable is. Storing an int into a bool would overwrite the
    // bytes next to it, so an entry's flag must agree with its variable's type; param_get_bool
    // relies on the same flag.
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

// The variable holds the opposite of what was written, so a bare name stores false.
// param_get_invbool turns it round again, and the reader sees the value as it was given.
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
    // The terminator counts: a maxlen of 16 takes 15 characters. A longer string is refused whole,
    // and the old one stays.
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
    // strlcpy returns the length of the source, which is the byte count wanted here as long as the
    // string fits in maxlen.
    return (int)strlcpy(buffer, kps->string, kps->maxlen);
}
EXPORT_KSYM(param_get_string);

extern "C" int param_array_set(const char *val, kernel_param *kp) {
    const kparam_array *arr = (const kparam_array *)kp->arg;
    unsigned int local_count;
    // The setter counts through num either way; without a counter in the array's description the
    // count is lost on return.
    unsigned int *num = arr->num ? arr->num : &local_count;
    if (!val) {
        printk(KERN_ERR "%s: expects arguments\n", kp->name);
        return -EINVAL;
    }
    // Each piece is cut into a scratch copy: the value may be read-only.
    char piece[1025];
    // A copy of the entry keeps its name and flags for the element setter, while arg is aimed at
    // one element after another.
    kernel_param elem = *kp;
    *num = 0;
    for (;;) {
        // Tested before a piece is stored, so nothing lands past the end. With max 2, "1,2,3"
        // stores 1 and 2, then fails on the third; the stored elements and the count of 2 remain.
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
        // The separator at val[len] decides: zero ends the list, a comma goes on after it. An
        // empty piece, as in "1,,2" or after a trailing comma, is still handed to the element
        // setter, which decides whether to take it.
        if (!val[len])
            return 0;
        val += len + 1;
    }
}
EXPORT_KSYM(param_array_set);

extern "C" int param_array_get(char *buffer, kernel_param *kp) {
    const kparam_array *arr = (const kparam_array *)kp->arg;
    // Without a counter there is no record of how many elements were set, so the full max are
    // shown.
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
    // Needed for a count of 0, where no element getter has run to terminate the buffer.
    buffer[off] = '\0';
    return off;
}
EXPORT_KSYM(param_array_get);

// /sys/module: a directory per module, built-in code included, with a file
// per parameter that has permissions under "parameters".

kset *module_kset;
// Set once module_kset exists, before the built-in parameters are added.
int module_sysfs_initialized;

// One file: the module attribute and its parameter.
struct param_attribute {
    // Embedded rather than pointed to: container_of gets from the attribute sysfs hands back to
    // the parameter beside it.
    module_attribute mattr;
    kernel_param *param;
};
static_assert(sizeof(param_attribute) == 36);

// One allocation, moved as it grows; the group's pointer array is a second
// one, rebuilt after each growth.
struct module_param_attrs {
    unsigned int num;
    sysfs_attribute_group grp;
    param_attribute attrs[];
};

static ssize_t param_attr_show(module_attribute *mattr, module *mod, char *buf) {
    kernel_param *kp = container_of(mattr, param_attribute, mattr)->param;
    if (!kp->get)
        return -EPERM;
    int count = kp->get(buf, kp);
    // The newline is counted but the terminator is not: a value of 5 returns 2. An empty value
    // stays empty, and a negative error passes through unchanged.
    if (count > 0) {
        buf[count++] = '\n';
        buf[count] = '\0';
    }
    return count;
}

static ssize_t param_attr_store(module_attribute *mattr, module *mod, const char *buf,
                                size_t len) {
    kernel_param *kp = container_of(mattr, param_attribute, mattr)->param;
    if (!kp->set)
        return -EPERM;
    // The setter gets buf as written, with any trailing newline. On success the full length is
    // returned, so the writer sees everything consumed.
    int err = kp->set(buf, kp);
    return err ? err : (ssize_t)len;
}

static void param_attrs_free(module_kobject *mk) {
    if (!mk->mp)
        return;
    kfree(mk->mp->grp.attrs);
    kfree(mk->mp);
    // Null marks that there are no files, so a later free or module_param_attrs_remove does
    // nothing.
    mk->mp = nullptr;
}

// Adds the file name for kp to the module's block; the group is not in
// sysfs while the block moves.
static int param_attr_add(module_kobject *mk, kernel_param *kp, const char *name) {
    // Mode 0 means that a parameter has no file; callers skip such entries beforehand.
    BUG_ON(!kp->perm);
    module_param_attrs *old = mk->mp;
    unsigned int n = old ? old->num : 0;
    module_param_attrs *mp = (module_param_attrs *)krealloc(
        old, sizeof(*mp) + (n + 1) * sizeof(param_attribute), GFP_KERNEL);
    // A failed krealloc leaves the old block in place and mk->mp still points to it, so the free
    // below releases it with its pointer array.
    if (!mp) {
        param_attrs_free(mk);
        return -ENOMEM;
    }
    mk->mp = mp;
    // In a new block grp is not filled in yet, so its attrs must not be read. The size is the n
    // old entries, the new one and a closing null.
    sysfs_attribute **attrs = (sysfs_attribute **)krealloc(old ? mp->grp.attrs : nullptr,
                                                           (n + 2) * sizeof(*attrs), GFP_KERNEL);
    // This has to come before the test of attrs, because param_attrs_free reads grp.attrs from the
    // block, and in a new one that would be garbage.
    if (!old) {
        mp->num = 0;
        mp->grp = {};
        mp->grp.name = "parameters";
    }
    if (!attrs) {
        param_attrs_free(mk);
        return -ENOMEM;
    }
    mp->grp.attrs = attrs;
    param_attribute *pa = &mp->attrs[n];
    *pa = {};
    pa->mattr.show = param_attr_show;
    pa->mattr.store = param_attr_store;
    pa->mattr.attr.name = name;
    pa->mattr.attr.mode = kp->perm;
    pa->param = kp;
    mp->num = n + 1;
    // The block may have moved, which leaves the earlier pointers aimed at its old place, so the
    // whole list is written again and not just the last entry.
    for (unsigned int i = 0; i < mp->num; i++)
        attrs[i] = &mp->attrs[i].mattr.attr;
    attrs[mp->num] = nullptr;
    return 0;
}

// Collects the entries first and registers the group once, when the block no longer moves. A
// module whose parameters all have mode 0 gets no directory, and mk->mp stays null. On failure the
// block has been freed by the time this returns.
extern "C" int module_param_attrs_create(module *mod, kernel_param *kparam, unsigned int num) {
    module_kobject *mk = &mod->mkobj;
    bool added = false;
    for (unsigned int i = 0; i < num; i++) {
        if (!kparam[i].perm)
            continue;
        int err = param_attr_add(mk, &kparam[i], kparam[i].name);
        if (err)
            return err;
        added = true;
    }
    if (!added)
        return 0;
    int err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
    if (err)
        param_attrs_free(mk);
    return err;
}

extern "C" void module_param_attrs_remove(module *mod) {
    module_kobject *mk = &mod->mkobj;
    if (!mk->mp)
        return;
    // Out of sysfs first, since the group and its attributes live in the memory freed next.
    sysfs_remove_group(&mk->kobj, &mk->mp->grp);
    param_attrs_free(mk);
}

extern "C" void module_params_release(module *mod) {}

// Serves every attribute of type module_attribute, parameters being one kind. One container_of
// finds the attribute, the other the module that owns the directory; a missing handler gives -EIO.
static ssize_t module_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf) {
    module_attribute *mattr = container_of(attr, module_attribute, attr);
    if (!mattr->show)
        return -EIO;
    return mattr->show(mattr, container_of(kobj, module_kobject, kobj)->mod, buf);
}

static ssize_t module_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf,
                                 size_t len) {
    module_attribute *mattr = container_of(attr, module_attribute, attr);
    if (!mattr->store)
        return -EIO;
    return mattr->store(mattr, container_of(kobj, module_kobject, kobj)->mod, buf, len);
}

static const sysfs_attr_ops module_sysfs_ops = {
    .show = module_attr_show,
    .store = module_attr_store,
};

kobj_type module_ktype = {
    .release = nullptr,
    .sysfs_ops = &module_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

// True just for kobjects of module_ktype, so anything else placed in the set fails the filter.
static int module_uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &module_ktype; }

static const kset_uevent_ops module_uevent_ops = {
    .filter = module_uevent_filter,
    .name = nullptr,
    .uevent = nullptr,
    .broadcast_filter = nullptr,
};

// The directory of built-in code named name, with a reference either way.
static module_kobject *builtin_module_kobject(const char *name) {
    kobject *k = kset_lookup_by_name(module_kset, name);
    if (k)
        return container_of(k, module_kobject, kobj);
    module_kobject *mk = (module_kobject *)kzalloc(sizeof(*mk), GFP_KERNEL);
    BUG_ON(!mk);
    // Set before the add, which is given no parent and so takes the set's directory.
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
    if (err) {
        kobject_put(&mk->kobj);
        printk(KERN_ERR "Module '%s' failed add to sysfs, error number %d\n", name, err);
        printk(KERN_ERR "The system will be unstable now.\n");
        return nullptr;
    }
    // The reference from the init keeps the directory; this second one is the caller's to drop,
    // matching the one a successful lookup returns.
    kobject_get(&mk->kobj);
    return mk;
}

static void builtin_param_add(kernel_param *kp) {
    // "module.name", or a plain name of the kernel itself.
    const char *dot = strchr(kp->name, '.');
    char modname[MODULE_NAME_LEN];
    const char *file = kp->name;
    if (dot) {
        // For "usbcore.delay" the directory is usbcore and the file delay. A module name too long
        // for modname is cut to fit with its terminator. The file name is not copied but points
        // into kp->name, which must therefore last as long as the file.
        size_t len = min((size_t)(dot - kp->name), sizeof(modname) - 1);
        memcpy(modname, kp->name, len);
        modname[len] = '\0';
        file = dot + 1;
    } else {
        strcpy(modname, "kernel");
    }
    module_kobject *mk = builtin_module_kobject(modname);
    if (!mk)
        return;
    // From a module's second parameter on the group is already registered. It is taken out while
    // param_attr_add may move the block, then created again with one file more.
    if (mk->mp)
        sysfs_remove_group(&mk->kobj, &mk->mp->grp);
    // The calls inside BUG_ON do the actual work; a failure of either is fatal.
    BUG_ON(param_attr_add(mk, kp, file));
    BUG_ON(sysfs_create_group(&mk->kobj, &mk->mp->grp));
    kobject_uevent(&mk->kobj, KOBJ_ADD);
    kobject_put(&mk->kobj);
}

static int param_sysfs_init(void) {
    module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
    if (!module_kset) {
        printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE__, __LINE__);
        return -ENOMEM;
    }
    module_sysfs_initialized = 1;
    // The table lies between two linker symbols. Its entries need not be grouped by module, since
    // the directory is looked up by name for each one.
    for (kernel_param *kp = __start___param; kp < __stop___param; kp++)
        if (kp->perm)
            builtin_param_add(kp);
    return 0;
}
subsys_initcall(param_sysfs_init);
