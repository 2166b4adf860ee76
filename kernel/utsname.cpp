// The initial host-name namespace and the semaphore over all names.
#include <xumel/export.h>
#include <xumel/utsname.h>

extern "C" {
uts_namespace init_uts_ns = {
    .ref_count = ATOMIC_INIT(2),
    .name = {
        .sysname = "Xumel",
        .nodename = "(none)",
        .release = "0.1",
        .version = "#1 e500",
        .machine = "ppc",
        .domainname = "(none)",
    },
};
DECLARE_ANON_RWSEM(uts_sem);
}
EXPORT_KSYM_GPL(init_uts_ns);
EXPORT_KSYM(uts_sem);
