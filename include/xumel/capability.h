// Capabilities: the numbered privileges held in credentials, the test every
// privileged operation makes (kernel/capability.cpp) and the capability
// policy the kernel consults at its decision points (security/commoncap.cpp).
#pragma once

#include <xumel/types.h>

// Capability numbers 0 to 33; the ones the policy names carry PRIV_ names.
enum : int {
    CAP_CHOWN = 0,
    CAP_DAC_OVERRIDE = 1,
    CAP_DAC_READ_SEARCH = 2,
    CAP_FOWNER = 3,
    CAP_FSETID = 4,
    PRIV_SIGNAL_ANY = 5,
    PRIV_SET_GID = 6,
    PRIV_SET_UID = 7,
    PRIV_SET_PRIVS = 8,
    CAP_IMMUTABLE_FILE = 9,
    CAP_NET_BIND_SERVICE = 10,
    CAP_NET_BROADCAST = 11,
    CAP_NET_ADMIN = 12,
    CAP_NET_RAW = 13,
    PRIV_LOCK_MEMORY = 14,
    PRIV_IPC_OWNER = 15,
    CAP_SYS_MODULE = 16,
    PRIV_RAW_IO = 17,
    CAP_SYS_CHROOT = 18,
    PRIV_TRACE_ANY = 19,
    CAP_SYS_PACCT = 20,
    PRIV_ADMIN = 21,
    PRIV_REBOOT = 22,
    PRIV_PRIORITY = 23,
    PRIV_RESOURCES = 24,
    PRIV_SET_TIME = 25,
    CAP_SYS_TTY_CONFIG = 26,
    CAP_MKNOD = 27,
    CAP_LEASE = 28,
    CAP_AUDIT_WRITE = 29,
    CAP_AUDIT_CONTROL = 30,
    PRIV_SET_FILE_PRIVS = 31,
    CAP_MAC_OVERRIDE = 32,
    CAP_MAC_ADMIN = 33,
    CAP_LAST_CAP = 33,
};

#define cap_valid(x) ((x) >= 0 && (x) <= CAP_LAST_CAP)

// A set: word 0 holds capabilities 0 to 31.
struct kernel_cap_t {
    u32 cap[2];
};

#define CAP_TO_INDEX(x) ((x) >> 5)
#define CAP_TO_MASK(x) (1u << ((x) & 31))

// capget and capset: the header and one triple per 32-bit word of the sets.
#define _XUMEL_CAPABILITY_VERSION_1 0x19980330
#define _XUMEL_CAPABILITY_U32S_1 1
#define _XUMEL_CAPABILITY_VERSION_2 0x20071026
#define _XUMEL_CAPABILITY_U32S_2 2
#define _XUMEL_CAPABILITY_VERSION_3 0x20080522
#define _XUMEL_CAPABILITY_U32S_3 2

struct cap_user_header {
    u32 version;
    int pid;
};
struct cap_user_data {
    u32 effective, permitted, inheritable;
};
static_assert(sizeof(cap_user_header) == 8 && sizeof(cap_user_data) == 12);

// Secure bits.
enum : unsigned {
    SECURE_NOROOT = 0x1,
    SECURE_NOROOT_LOCKED = 0x2,
    SECURE_NO_SETUID_FIXUP = 0x4,
    SECURE_NO_SETUID_FIXUP_LOCKED = 0x8,
    SECURE_KEEP_CAPS = 0x10,
    SECURE_KEEP_CAPS_LOCKED = 0x20,
};

// The kinds of cap_task_fix_setuid.
enum : int {
    LSM_SETID_ID = 1,
    LSM_SETID_RE = 2,
    LSM_SETID_RES = 4,
    LSM_SETID_FS = 8,
};

extern "C" {
extern const kernel_cap_t __cap_empty_set;
extern const kernel_cap_t __cap_init_eff_set;
}

static constexpr kernel_cap_t cap_full_set() { return { { ~0u, ~0u } }; }
// Capabilities 0 to 4, 9, 27 and 32: what the file-system uid fix-up moves.
static constexpr kernel_cap_t cap_fs_set() { return { { 0x0800021Fu, 0x00000001u } }; }

static inline bool cap_raised(kernel_cap_t c, int cap) {
    return c.cap[CAP_TO_INDEX(cap)] & CAP_TO_MASK(cap);
}
static inline void cap_raise(kernel_cap_t &c, int cap) { c.cap[CAP_TO_INDEX(cap)] |= CAP_TO_MASK(cap); }
static inline void cap_lower(kernel_cap_t &c, int cap) { c.cap[CAP_TO_INDEX(cap)] &= ~CAP_TO_MASK(cap); }
static inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b) {
    return { { a.cap[0] | b.cap[0], a.cap[1] | b.cap[1] } };
}
static inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b) {
    return { { a.cap[0] & b.cap[0], a.cap[1] & b.cap[1] } };
}
static inline kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t drop) {
    return { { a.cap[0] & ~drop.cap[0], a.cap[1] & ~drop.cap[1] } };
}
static inline bool cap_isclear(kernel_cap_t c) { return !(c.cap[0] | c.cap[1]); }
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set) {
    return cap_isclear(cap_drop(a, set));
}
static inline bool cap_equal(kernel_cap_t a, kernel_cap_t b) {
    return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1];
}

struct task_struct;
struct cred;
struct dentry;
struct file;
struct mm_struct;
struct binprm;
struct timespec;
struct timezone;

extern "C" {
// True when the caller's subjective effective set holds cap; a true result
// marks the caller as having used a privilege.
bool capable(int cap);

// The capability policy.
int cap_check_effective(task_struct *t, const cred *c, int cap, int audit);
int cap_ptrace_access_check(task_struct *child, unsigned int mode);
int cap_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted);
int cap_capset(cred *n, const cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_bprm_set_creds(binprm *bprm);
bool cap_bprm_secureexec(binprm *bprm);
int cap_task_fix_setuid(cred *n, const cred *old, int kind);
int cap_setxattr_check(dentry *d, const char *name, const void *value, size_t size, int flags);
int cap_removexattr_check(dentry *d, const char *name);
int cap_mmap_low_address_check(file *f, unsigned long reqprot, unsigned long prot,
                               unsigned long flags, unsigned long addr, unsigned long addr_only);
int cap_vm_enough_memory_check(mm_struct *mm, long pages);
int cap_syslog_check(int type);
int cap_settime_check(timespec *ts, timezone *tz);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5);
int cap_task_setscheduler(task_struct *p, int policy, void *param);
int cap_task_setnice(task_struct *p, int nice);
// The lowest address a mapping may start at without PRIV_RAW_IO, and the
// "mmap_min_addr" setting it is copied from.
extern unsigned long mmap_min_addr;
extern unsigned long mmap_min_addr_setting;
struct sysctl_table;
int mmap_min_addr_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                          loff_t *ppos);

long sys_capget(cap_user_header *header, cap_user_data *dataptr);
long sys_capset(cap_user_header *header, const cap_user_data *data);
}
