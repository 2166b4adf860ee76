// Named, typed parameters of the kernel and of modules.
#pragma once

#include <xumel/types.h>

struct kernel_param;
typedef int (*param_set_fn)(const char *val, kernel_param *kp);
typedef int (*param_get_fn)(char *buffer, kernel_param *kp);

struct kernel_param {
    const char *name;
    u16 perm;
    u16 flags;
    param_set_fn set;
    param_get_fn get;
    void *arg;
};
static_assert(sizeof(kernel_param) == 20);

#define KPARAM_ISBOOL 2

extern "C" {
int parse_args(const char *name, char *args, kernel_param *params, unsigned num,
               int (*unknown)(char *param, char *val));
}
