// The name record of a host-name namespace (system, node, release, version,
// machine and domain names) and the semaphore that guards every record's
// names (kernel/utsname.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/rwsem.h>

#define UTS_FIELD_LEN 65

// The user-visible layout (uname): six NUL-terminated fields.
struct new_utsname {
    char sysname[UTS_FIELD_LEN];
    char nodename[UTS_FIELD_LEN];
    char release[UTS_FIELD_LEN];
    char version[UTS_FIELD_LEN];
    char machine[UTS_FIELD_LEN];
    char domainname[UTS_FIELD_LEN];
};
static_assert(sizeof(new_utsname) == 390);

struct uts_namespace {
    atomic_t ref_count;
    new_utsname name;
};

extern "C" {
extern uts_namespace init_uts_ns;
extern anon_rwsem uts_sem;
}

// The caller's record: the initial one is the only one, new host-name
// namespaces being refused.
static inline uts_namespace *current_uts_ns() { return &init_uts_ns; }
static inline new_utsname *utsname() { return &current_uts_ns()->name; }
