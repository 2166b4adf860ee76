// Packet logging: the loggers of each family and the one bound to it,
// /proc/net/netfilter/nf_log and the binding sysctls under
// /proc/sys/net/netfilter/nf_log.
#include <net/netfilter.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/mutex.h>
#include <xumel/proc_fs.h>
#include <xumel/rcupdate.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>
#include <xumel/uaccess.h>
#include "nf_internal.h"

#define NF_LOG_PREFIXLEN 128
#define NF_LOG_NAMELEN 64

static list_head nf_log_available[NFPROTO_NUMPROTO];
static const nf_log_backend *nf_log_bound[NFPROTO_NUMPROTO];
static DEFINE_MUTEX(nf_log_registry_mutex);

extern "C" int nf_log_register(u8 pf, nf_log_backend *logger) {
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    for (list_head &l : logger->list)
        INIT_LIST_HEAD(&l);
    mutex_lock(&nf_log_registry_mutex);
    if (pf == 0) {
        for (int i = 0; i < NFPROTO_NUMPROTO; i++)
            list_add_tail(&logger->list[i], &nf_log_available[i]);
    } else {
        list_add_tail(&logger->list[pf], &nf_log_available[pf]);
        if (!nf_log_bound[pf])
            rcu_assign_pointer(nf_log_bound[pf], (const nf_log_backend *)logger);
    }
    mutex_unlock(&nf_log_registry_mutex);
    return 0;
}
EXPORT_KSYM(nf_log_register);

extern "C" void nf_log_unregister(nf_log_backend *logger) {
    mutex_lock(&nf_log_registry_mutex);
    for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
        if (nf_log_bound[i] == logger)
            rcu_assign_pointer(nf_log_bound[i], (const nf_log_backend *)nullptr);
        list_del_init(&logger->list[i]);
    }
    mutex_unlock(&nf_log_registry_mutex);
    synchronize_sched();
}
EXPORT_KSYM(nf_log_unregister);

// The first logger of the family whose name starts the given one, case
// ignored. Under the mutex.
static const nf_log_backend *nf_log_find(u8 pf, const char *name) {
    const nf_log_backend *l;
    list_for_each_entry(l, &nf_log_available[pf], list[pf]) {
        if (!strncasecmp(l->name, name, strlen(l->name)))
            return l;
    }
    return nullptr;
}

extern "C" int nf_log_bind_pf(u8 pf, const nf_log_backend *logger) {
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    mutex_guard g(&nf_log_registry_mutex);
    if (!nf_log_find(pf, logger->name))
        return -ENOENT;
    rcu_assign_pointer(nf_log_bound[pf], logger);
    return 0;
}
EXPORT_KSYM(nf_log_bind_pf);

extern "C" void nf_log_unbind_pf(u8 pf) {
    if (pf >= NFPROTO_NUMPROTO)
        return;
    mutex_lock(&nf_log_registry_mutex);
    rcu_assign_pointer(nf_log_bound[pf], (const nf_log_backend *)nullptr);
    mutex_unlock(&nf_log_registry_mutex);
}
EXPORT_KSYM(nf_log_unbind_pf);

extern "C" void nf_log_packet(u8 pf, unsigned hooknum, const skbuff *skb, const net_device *in,
                              const net_device *out, const nf_loginfo *loginfo,
                              const char *fmt, ...) {
    rcu_read_lock();
    const nf_log_backend *logger = pf < NFPROTO_NUMPROTO ? rcu_dereference(nf_log_bound[pf])
                                                         : nullptr;
    if (logger) {
        char prefix[NF_LOG_PREFIXLEN];
        va_list args;
        va_start(args, fmt);
        vsnprintf(prefix, sizeof(prefix), fmt, args);
        va_end(args);
        logger->logfn(pf, hooknum, skb, in, out, loginfo, prefix);
    }
    rcu_read_unlock();
}
EXPORT_KSYM(nf_log_packet);

static int nf_log_show(seq_file *s, void *v) {
    mutex_lock(&nf_log_registry_mutex);
    for (long long pf = 0; pf < NFPROTO_NUMPROTO; pf++) {
        const nf_log_backend *bound = nf_log_bound[pf];
        seq_printf(s, "%2lld %s (", pf, bound ? bound->name : "NONE");
        const nf_log_backend *l;
        bool first = true;
        list_for_each_entry(l, &nf_log_available[pf], list[pf]) {
            seq_printf(s, first ? "%s" : ",%s", l->name);
            first = false;
        }
        seq_printf(s, ")\n");
    }
    mutex_unlock(&nf_log_registry_mutex);
    return 0;
}

static int nf_log_open(inode *ino, file *f) { return single_open(f, nf_log_show, nullptr); }

static const file_operations nf_log_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = nf_log_open,
    .release = single_release,
};

static sysctl_table nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];
static const char *const nf_log_sysctl_names[NFPROTO_NUMPROTO] = {
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12",
};

// Reading shows the bound logger's name or "NONE"; writing "NONE" unbinds,
// another name binds the first logger that prefixes it. A newline ending
// the write (echo's) is not part of the name.
static int nf_log_sysctl_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                 loff_t *ppos) {
    u8 pf = (u8)(table - nf_log_sysctl_table);
    char buf[NF_LOG_NAMELEN + 1];
    if (write) {
        size_t len = *lenp < NF_LOG_NAMELEN ? *lenp : NF_LOG_NAMELEN;
        if (copy_from_user(buf, buffer, len))
            return -EFAULT;
        buf[len] = '\0';
        len = strlen(buf);
        if (len && buf[len - 1] == '\n')
            buf[len - 1] = '\0';
        if (!strcmp(buf, "NONE")) {
            nf_log_unbind_pf(pf);
            *ppos += *lenp;
            return 0;
        }
        mutex_guard g(&nf_log_registry_mutex);
        const nf_log_backend *logger = nf_log_find(pf, buf);
        if (!logger)
            return -ENOENT;
        rcu_assign_pointer(nf_log_bound[pf], logger);
        g.unlock();
        *ppos += *lenp;
        return 0;

    }
    mutex_lock(&nf_log_registry_mutex);
    const nf_log_backend *bound = nf_log_bound[pf];
    strlcpy(buf, bound ? bound->name : "NONE", sizeof(buf));
    mutex_unlock(&nf_log_registry_mutex);
    sysctl_table shown = *table;
    shown.data = buf;
    shown.max_length = sizeof(buf);
    return proc_dostring(&shown, 0, buffer, lenp, ppos);
}

static const sysctl_path nf_log_sysctl_path[] = {
    { "net", 3 }, { "netfilter", 0 }, { "nf_log", 0 }, {}
};

extern "C" int nf_log_start(void) {
    if (!proc_create("nf_log", 0444, proc_net_netfilter, &nf_log_fops))
        return -1;
    for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
        nf_log_sysctl_table[i] = {
            .name = nf_log_sysctl_names[i],
            .data = nullptr,
            .max_length = NF_LOG_NAMELEN,
            .mode = 0644,
            .text_handler = nf_log_sysctl_handler,
        };
    }
    if (!register_sysctl_paths(nf_log_sysctl_path, nf_log_sysctl_table))
        return -ENOMEM;
    for (list_head &l : nf_log_available)
        INIT_LIST_HEAD(&l);
    return 0;
}
