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

// A fixed character array set by copying ("string" parameters).
struct kparam_string {
    unsigned int maxlen; // including the terminator
    char *string;
};

// Comma-separated values into an array of elements.
struct kparam_array {
    unsigned int max;
    unsigned int *num; // element count set, or null
    param_set_fn set;
    param_get_fn get;
    unsigned int elemsize;
    void *elem;
};

// The kernel's table: entries in the "__param" section, named "module.name"
// for built-in code of a module (prefix "module.") or plainly (prefix "").
#define __module_param_call(prefix, name, setfn, getfn, argp, isbool, perm)               \
    static const char __param_str_##name[] = prefix #name;                              \
    __attribute__((section("__param"), used, aligned(4))) static kernel_param           \
        __param_##name = { __param_str_##name, perm, (u16)((isbool) ? KPARAM_ISBOOL : 0), \
                           setfn, getfn, (void *)(argp) }

// A kernel parameter of a given kind over a variable.
#define core_param(name, var, type, perm) \
    __module_param_call("", name, param_set_##type, param_get_##type, &var, 0, perm)
#define core_param_bool(name, var, perm) \
    __module_param_call("", name, param_set_bool, param_get_bool, &var, sizeof(var) == 1, perm)
#define module_param_prefixed(prefix, name, var, type, perm) \
    __module_param_call(prefix, name, param_set_##type, param_get_##type, &var, 0, perm)
#define module_param_prefixed_bool(prefix, name, var, perm) \
    __module_param_call(prefix, name, param_set_bool, param_get_bool, &var, sizeof(var) == 1, perm)

extern "C" {
extern kernel_param __start___param[], __stop___param[];

int parse_args(const char *name, char *args, kernel_param *params, unsigned num,
               int (*unknown)(char *param, char *val));

int param_set_byte(const char *val, kernel_param *kp);
int param_get_byte(char *buffer, kernel_param *kp);
int param_set_short(const char *val, kernel_param *kp);
int param_get_short(char *buffer, kernel_param *kp);
int param_set_ushort(const char *val, kernel_param *kp);
int param_get_ushort(char *buffer, kernel_param *kp);
int param_set_int(const char *val, kernel_param *kp);
int param_get_int(char *buffer, kernel_param *kp);
int param_set_uint(const char *val, kernel_param *kp);
int param_get_uint(char *buffer, kernel_param *kp);
int param_set_long(const char *val, kernel_param *kp);
int param_get_long(char *buffer, kernel_param *kp);
int param_set_ulong(const char *val, kernel_param *kp);
int param_get_ulong(char *buffer, kernel_param *kp);
int param_set_charp(const char *val, kernel_param *kp);
int param_get_charp(char *buffer, kernel_param *kp);
int param_set_bool(const char *val, kernel_param *kp);
int param_get_bool(char *buffer, kernel_param *kp);
int param_set_invbool(const char *val, kernel_param *kp);
int param_get_invbool(char *buffer, kernel_param *kp);
int param_set_copystring(const char *val, kernel_param *kp);
int param_get_string(char *buffer, kernel_param *kp);
int param_array_set(const char *val, kernel_param *kp);
int param_array_get(char *buffer, kernel_param *kp);
}
