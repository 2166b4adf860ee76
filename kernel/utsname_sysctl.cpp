// The host-name keys under /proc/sys/kernel: ostype, osrelease, version,
// hostname and domainname, each the field of the caller's host-name
// namespace, under the names' semaphore.
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/sysctl.h>
#include <xumel/utsname.h>

// The entry with its data moved to the same field of the caller's record.
static sysctl_table uts_entry_of_caller(sysctl_table *table) {
    // The work is done on a copy on the stack: the registered entry is shared by callers from
    // different namespaces and must keep pointing into init_uts_ns.
    sysctl_table t = *table;
    // The distance of the field from the start of init_uts_ns is the same in every uts_namespace,
    // so adding it to the caller's record gives the matching field.
    size_t offset = (size_t)((char *)table->data - (char *)&init_uts_ns);
    t.data = (char *)current_uts_ns() + offset;
    return t;
}

extern "C" int uts_string_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                  loff_t *ppos) {
    sysctl_table t = uts_entry_of_caller(table);
    if (write) {
        // The guard is held until proc_dostring has returned, so readers see a name either before
        // or after the change, never half written.
        rwsem_write_guard g(&uts_sem);
        return proc_dostring(&t, 1, buffer, lenp, ppos);
    }
    rwsem_read_guard g(&uts_sem);
    return proc_dostring(&t, 0, buffer, lenp, ppos);
}

extern "C" int uts_string_strategy(sysctl_table *table, void *oldval, size_t *oldlenp,
                                   void *newval, size_t newlen) {
    sysctl_table t = uts_entry_of_caller(table);
    // A null newval or a zero length makes this a plain read, for which the shared side of the
    // semaphore is enough.
    if (newval && newlen) {
        rwsem_write_guard g(&uts_sem);
        return sysctl_string(&t, oldval, oldlenp, newval, newlen);
    }
    rwsem_read_guard g(&uts_sem);
    return sysctl_string(&t, oldval, oldlenp, newval, newlen);
}

// data must point into init_uts_ns, since uts_entry_of_caller derives the offset from it; an entry
// with data elsewhere would yield a stray address.
#define UTS_KEY(id, nm, field, md)                                                              \
    { .binary_id = (id), .name = (nm), .data = init_uts_ns.name.field,                         \
      .max_length = UTS_FIELD_LEN, .mode = (md), .text_handler = uts_string_handler,           \
      .binary_strategy = uts_string_strategy }

// Mode 0644 lets the owner write just the host and domain names; the others are read-only. The
// empty entry ends the table.
static sysctl_table uts_kern_table[] = {
    UTS_KEY(1, "ostype", sysname, 0444),
    UTS_KEY(2, "osrelease", release, 0444),
    UTS_KEY(4, "version", version, 0444),
    UTS_KEY(7, "hostname", nodename, 0644),
    UTS_KEY(8, "domainname", domainname, 0644),
    {},
};

// The directory entry has no data or handler of its own; child leads to the keys.
static sysctl_table uts_root_table[] = {
    { .binary_id = 1, .name = "kernel", .mode = 0555, .child = uts_kern_table },
    {},
};

static int __init utsname_sysctl_init(void) {
    register_sysctl_table(uts_root_table);
    return 0;
}
device_initcall(utsname_sysctl_init);
