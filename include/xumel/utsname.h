// The name record of a host-name namespace (system, node, release, version,
// machine and domain names) and the semaphore that guards every record's
// names (kernel/utsname.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/nsproxy.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>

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

// The caller's record, through its namespace set (new host-name namespaces
// are refused: in practice the initial one).
static inline uts_namespace *current_uts_ns() {
    nsproxy *ns = current->ns_set;
    return ns && ns->uts_ns ? ns->uts_ns : &init_uts_ns;
}
static inline new_utsname *utsname() { return &current_uts_ns()->name; }
