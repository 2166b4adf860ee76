// Mount namespaces.
//
// Stand-in until mounts exist: there is no mount tree, so every task's
// mount namespace is none and a copy of it is none as well.
#include <xumel/nsproxy.h>

extern "C" mnt_namespace *mnt_ns_copy(unsigned long flags, mnt_namespace *ns, fs_struct *fs) {
    return ns;
}

extern "C" void put_mnt_ns(mnt_namespace *ns) {}
