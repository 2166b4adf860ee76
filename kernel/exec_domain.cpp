// Execution domains: the registry that the personality's low byte picks
// from, the personality call and /proc/execdomains.
#include <asm/thread_info.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/personality.h>
#include <xumel/proc_fs.h>
#include <xumel/sched.h>
#include <xumel/seq_file.h>
#include <xumel/signal.h>
#include <xumel/spinlock.h>
#include "kernel_internal.h"

// Ties the current thread to one domain from a linked list, chosen by the range its low byte falls
// in. exec_domain_find returns a domain with its module held; __set_personality either stores it
// in the thread info, where the reference stays until the next change, or drops the surplus one.
// The list is walked and changed under exec_domains_lock, and a thread info with no domain counts
// as the default one.
static unsigned long ident_map[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
};

extern "C" {
exec_domain default_exec_domain = {
    .name = "Xumel",
    .handler = exec_domain_default_handler,
    .pers_low = 0,
    .pers_high = 0,
    .signal_map = ident_map,
    .signal_invmap = ident_map,
    .err_map = nullptr,
    .socktype_map = nullptr,
    .sockopt_map = nullptr,
    .af_map = nullptr,
    .owner = nullptr,
    .next = nullptr,
};
}

// Newest first; the default domain ends the list.
static exec_domain *exec_domains = &default_exec_domain;
static DEFINE_RWLOCK(exec_domains_lock);

static exec_domain *task_domain(void) {
    exec_domain *ed = current_thread_info()->exec_domain;
    return ed ? ed : &default_exec_domain;
}

// Falls back to personality 0 and looks at the domain that results, since a newer one may serve 0
// ahead of the default. Calling itself through the domain would recurse without end, so a domain
// with this handler leads to SIGSEGV instead.
extern "C" void exec_domain_default_handler(int segment, exception_frame *regs) {
    if (current->personality != 0)
        __set_personality(0);
    exec_domain *ed = task_domain();
    if (ed->handler != exec_domain_default_handler)
        ed->handler(segment, regs);
    else
        send_sig(SIGSEGV, current, 1);
}

// The first domain serving the low byte whose module can be held.
static exec_domain *exec_domain_find(unsigned int personality) {
    unsigned int low = personality & PER_MASK;
    for (int round = 0; round < 2; round++) {
        read_guard g(&exec_domains_lock);
        for (exec_domain *ed = exec_domains; ed; ed = ed->next) {
            // The module is taken while the lock still keeps the entry on the list; if that fails,
            // the search moves on to the next match.
            if (low >= ed->pers_low && low <= ed->pers_high && try_module_get(ed->owner))
                return ed;
        }
        // request_module can sleep, and a module registering its domain needs the write lock, so
        // the read lock goes first. Personality 8 with only the default listed (0 to 0) asks for
        // personality-8, then searches once more.
        g.unlock();
        if (round == 0)
            request_module("personality-%u", low);
    }
    try_module_get(default_exec_domain.owner);
    return &default_exec_domain;
}

extern "C" int register_exec_domain(exec_domain *ed) {
    if (!ed)
        return -EINVAL;
    if (ed->next)
        return -EBUSY;
    write_guard g(&exec_domains_lock);
    for (exec_domain *tmp = exec_domains; tmp; tmp = tmp->next) {
        // The entry at the tail has a null next and passes the test above; this walk is what finds
        // it.
        if (tmp == ed)
            return -EBUSY;
    }
    ed->next = exec_domains;
    exec_domains = ed;
    return 0;
}
EXPORT_KSYM(register_exec_domain);

extern "C" int unregister_exec_domain(exec_domain *ed) {
    write_guard g(&exec_domains_lock);
    for (exec_domain **pp = &exec_domains; *pp; pp = &(*pp)->next) {
        if (*pp == ed) {
            *pp = ed->next;
            // register_exec_domain refuses a domain whose next is set, so clearing it allows a
            // later return.
            ed->next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}
EXPORT_KSYM(unregister_exec_domain);

extern "C" int __set_personality(unsigned int personality) {
    exec_domain *ed = exec_domain_find(personality);
    exec_domain *old = task_domain();
    current->personality = personality;
    if (ed != old) {
        current_thread_info()->exec_domain = ed;
        module_put(old->owner);
    } else {
        // The thread keeps the reference it had; the one the lookup just took goes back.
        module_put(ed->owner);
    }
    return 0;
}
EXPORT_KSYM(__set_personality);

extern "C" long sys_personality(unsigned int personality) {
    unsigned int old = current->personality;
    if (personality != PERSONALITY_QUERY) {
        __set_personality(personality);
        if (current->personality != personality)
            return -EINVAL;
    }
    return (long)old;
}

static int execdomains_show(seq_file *m, void *v) {
    read_lock(&exec_domains_lock);
    for (exec_domain *ed = exec_domains; ed; ed = ed->next)
        seq_printf(m, "%d-%d\t%-16s\t[%s]\n", ed->pers_low, ed->pers_high, ed->name,
                   ed->owner ? ed->owner->name : "kernel");
    read_unlock(&exec_domains_lock);
    return 0;
}

static int execdomains_open(inode *ino, file *f) { return single_open(f, execdomains_show, nullptr); }

static const file_operations execdomains_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = execdomains_open,
    .release = single_release,
};

static int __init execdomains_proc_init(void) {
    return proc_create("execdomains", 0444, nullptr, &execdomains_fops) ? 0 : -ENOMEM;
}
device_initcall(execdomains_proc_init);
