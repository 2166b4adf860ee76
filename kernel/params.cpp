// Boot and module parameters: splitting a command line into words and
// applying them to a parameter table.
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/moduleparam.h>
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
