// Module requests to the user-space loader, and helper programs started
// from the "khelper" queue.
//
// Stand-in until programs can be executed: a request to run one is refused
// with -EBUSY, and a module request is logged and fails.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/slab.h>
#include <xumel/workqueue.h>

static workqueue *khelper_wq;

extern "C" void usermode_helper_init(void) {
    khelper_wq = create_singlethread_workqueue("khelper");
    BUG_ON(!khelper_wq);
}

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

extern "C" subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp,
                                                      gfp_t gfp) {
    subprocess_info *info = (subprocess_info *)kzalloc(sizeof(*info), gfp);
    if (!info)
        return nullptr;
    info->path = path;
    info->argv = argv;
    info->envp = envp;
    return info;
}
EXPORT_KSYM(call_usermodehelper_setup);

extern "C" void call_usermodehelper_setcleanup(subprocess_info *info,
                                               void (*cleanup)(char **argv, char **envp)) {
    info->cleanup = cleanup;
}
EXPORT_KSYM(call_usermodehelper_setcleanup);

extern "C" void call_usermodehelper_freeinfo(subprocess_info *info) {
    if (info->cleanup)
        info->cleanup(info->argv, info->envp);
    kfree(info);
}
EXPORT_KSYM(call_usermodehelper_freeinfo);

extern "C" int call_usermodehelper_exec(subprocess_info *info, int wait) {
    int retval = 0;
    // An empty path runs nothing; no program can be executed yet.
    if (info->path[0] != '\0')
        retval = -EBUSY;
    call_usermodehelper_freeinfo(info);
    return retval;
}
EXPORT_KSYM(call_usermodehelper_exec);
