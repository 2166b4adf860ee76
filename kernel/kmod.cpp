// Module requests to the user-space loader.
//
// Stand-in until helper programs can run: there is no loader to ask, so a
// request is logged and fails.
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/module.h>

extern "C" int __request_module(bool, const char *fmt, ...) {
    char module_name[MODULE_NAME_LEN];
    va_list args;
    va_start(args, fmt);
    int ret = vsnprintf(module_name, sizeof(module_name), fmt, args);
    va_end(args);
    if (ret >= (int)sizeof(module_name))
        return -ENAMETOOLONG;

    printk(KERN_DEBUG "request_module: no loader for %s\n", module_name);
    return -ENOSYS;
}
