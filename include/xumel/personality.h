// Execution domains and personalities (kernel/exec_domain.cpp): the
// personality word's low byte picks a domain from a registry that modules
// may extend; its upper bits are behaviour flags.
#pragma once

#include <xumel/types.h>

struct exception_frame;
struct module;

// Behaviour flags.
enum : unsigned int {
    ADDR_NO_RANDOMIZE = 0x0040000,
    MMAP_PAGE_ZERO = 0x0100000,
    ADDR_COMPAT_LAYOUT = 0x0200000,
    STICKY_TIMEOUTS = 0x4000000, // select and poll leave the time left unwritten
    PER_MASK = 0xff,
};

#define PERSONALITY_QUERY 0xffffffffu

struct exec_domain {
    const char *name;
    void (*handler)(int segment, exception_frame *regs);
    unsigned char pers_low, pers_high;
    unsigned long *signal_map, *signal_invmap;
    void *err_map, *socktype_map, *sockopt_map, *af_map;
    module *owner;
    exec_domain *next;
};

extern "C" {
extern exec_domain default_exec_domain;
int register_exec_domain(exec_domain *ed);
int unregister_exec_domain(exec_domain *ed);
int __set_personality(unsigned int personality);
long sys_personality(unsigned int personality);
}
