// Event polling: an instance is an anonymous file holding a tree of items,
// one per watched (file, descriptor). Each item hooks itself on the
// watched file's wait queues through its poll operation; a wake-up moves
// the item onto the ready list, and epoll_wait copies out the ready items
// after asking their files for the current mask. Epoll files can watch
// each other up to a depth limit, without cycles.
#include <asm/uaccess.h>
#include <xumel/anon_inodes.h>
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/eventpoll.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/init.h>
#include <xumel/mm.h>
#include <xumel/mutex.h>
#include <xumel/poll.h>
#include <xumel/rbtree.h>
#include <xumel/rcupdate.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/uaccess.h>
#include <xumel/user.h>

#include "fs_internal.h"

// The overflow chain's value while no transfer runs, and an item's link
// while it is not on the chain.
#define EP_UNACTIVE ((eventpoll_epi *)-1L)
// Calls of one context allowed on a nesting guard at once, past the first.
#define EP_MAX_NESTS 4
#define EP_PRIVATE_BITS (EPOLLONESHOT | EPOLLET)
// epoll_wait time-outs from here on wait without limit.
#define EP_MAX_MSTIMEO 2147482L

struct eventpoll_epi;

struct eventpoll {
    spinlock_t lock; // the ready list, the overflow chain and wq
    mutex mtx;
    wait_queue_head_t wq;        // epoll_wait sleepers, under lock
    wait_queue_head_t poll_wait; // pollers of the epoll file
    list_head rdllist;
    rb_tree_root rbr;
    eventpoll_epi *ovflist;
    uid_account *user;
};

struct eventpoll_epi {
    rb_tree_node rbn;
    list_head rdllink;
    eventpoll_epi *next; // on the overflow chain
    file *ffd_file;
    int ffd_fd;
    int nwait; // hooks; -1 when one could not be allocated
    list_head pwqlist;
    eventpoll *ep;
    list_head fllink; // on the watched file's f_ep_links
    epoll_event event;
};

struct eventpoll_pwq {
    list_head llink;
    eventpoll_epi *base;
    wait_queue_t wait;
    wait_queue_head_t *whead;
};

// The poll table handed to watched files: the common head, then the item.
struct epoll_pqueue {
    poll_table_head pt;
    eventpoll_epi *epi;
};

struct epoll_nest_call {
    list_head llink;
    void *cookie;
    void *ctx;
};

struct epoll_nest_guard {
    list_head calls;
    spinlock_t lock;
};

int max_user_watches;
EXPORT_KSYM(max_user_watches);

static DEFINE_MUTEX(epoll_global_mutex);
static epoll_nest_guard loop_guard, wake_guard, ready_guard;
static kmem_cache *epi_cache, *pwq_cache;

static unsigned epoll_file_poll(file *f, poll_wait_table *wait);
static int epoll_file_release(inode *ino, file *f);

static const file_operations epoll_fops = {
    .poll = epoll_file_poll,
    .release = epoll_file_release,
};

static inline bool is_file_epoll(const file *f) { return f->f_op == &epoll_fops; }

static inline bool epi_on_ready(const eventpoll_epi *epi) { return !list_empty(&epi->rdllink); }

static inline int epi_cmp(const file *f1, int fd1, const file *f2, int fd2) {
    if (f1 != f2)
        return (unsigned long)f1 > (unsigned long)f2 ? 1 : -1;
    return fd1 - fd2;
}

// Runs fn unless a call of the same context with the same cookie is
// active, or EP_MAX_NESTS calls of the context are; -1 when refused.
static int epoll_nested_call(epoll_nest_guard *g, int (*fn)(void *, void *, int), void *arg,
                             void *cookie, void *ctx) {
    int nests = 0;
    epoll_nest_call me = { {}, cookie, ctx };
    {
        irq_spin_guard lk(&g->lock);
        epoll_nest_call *c;
        list_for_each_entry(c, &g->calls, llink)
            if (c->ctx == ctx && (c->cookie == cookie || ++nests > EP_MAX_NESTS))
                return -1;
        list_add(&me.llink, &g->calls);
    }

    int error = fn(arg, cookie, nests);

    irq_spin_guard lk(&g->lock);
    list_del(&me.llink);
    return error;
}

static int epoll_wake_proc(void *arg, void *cookie, int nests) {
    __wake_up((wait_queue_head_t *)cookie, TASK_NORMAL, 1, poll_key(POLLIN));
    return 0;
}

// Wakes the pollers of an epoll file, at most EP_MAX_NESTS levels up a
// chain and never twice the same queue in one chain.
static void epoll_safe_wake(wait_queue_head_t *wq) {
    epoll_nested_call(&wake_guard, epoll_wake_proc, nullptr, wq, (void *)0);
}

// A hook whose queue went away (POLLFREE) has no queue left to leave.
// Such a queue is freed after a grace period at the earliest, so one read
// here is still there to be locked.
static void epoll_unhook_all(eventpoll_epi *epi) {
    while (!list_empty(&epi->pwqlist)) {
        eventpoll_pwq *pwq = list_first_entry(&epi->pwqlist, eventpoll_pwq, llink);
        list_del(&pwq->llink);
        rcu_read_lock();
        wait_queue_head_t *whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
        if (whead)
            remove_wait_queue(whead, &pwq->wait);
        rcu_read_unlock();
        kmem_cache_free(pwq_cache, pwq);
    }
    epi->nwait = 0;
}

// Takes the item off everything and frees it; the instance's mutex held.
static void epoll_item_remove(eventpoll *ep, eventpoll_epi *epi) {
    epoll_unhook_all(epi);
    file *f = epi->ffd_file;
    spin_lock(&f->f_lock);
    if (!list_empty(&epi->fllink))
        list_del_init(&epi->fllink);
    spin_unlock(&f->f_lock);
    rb_erase(&epi->rbn, &ep->rbr);
    {
        irq_spin_guard g(&ep->lock);
        if (epi_on_ready(epi))
            list_del_init(&epi->rdllink);
    }
    kmem_cache_free(epi_cache, epi);
    atomic_dec(&ep->user->epoll_watches);
}

static int epoll_item_wakeup(wait_queue_t *wait, unsigned mode, int sync, void *key) {
    eventpoll_pwq *pwq = container_of(wait, eventpoll_pwq, wait);
    eventpoll_epi *epi = pwq->base;
    eventpoll *ep = epi->ep;
    bool wake_pollers = false;
    unsigned long flags;
    if ((unsigned long)key & POLLFREE) {
        // The queue is freed after this wake-up (a signal descriptor's
        // handlers at their release): off it now, under its lock, and the
        // item's removal later leaves it alone.
        list_del_init(&wait->wq_link);
        __atomic_store_n(&pwq->whead, nullptr, __ATOMIC_RELEASE);
    }
    spin_lock_irqsave(&ep->lock, flags);
    if (!(epi->event.events & ~EP_PRIVATE_BITS))
        goto out; // a fired one-shot item
    if (key && !((unsigned long)key & epi->event.events))
        goto out;
    if (ep->ovflist != EP_UNACTIVE) {
        // A transfer runs: the item joins the chain and the ready list
        // gets it back when the transfer ends.
        if (epi->next == EP_UNACTIVE) {
            epi->next = ep->ovflist;
            ep->ovflist = epi;
        }
        goto out;
    }
    if (!epi_on_ready(epi))
        list_add_tail(&epi->rdllink, &ep->rdllist);
    if (waitqueue_active(&ep->wq))
        wait_queue_wake_locked(&ep->wq, TASK_NORMAL);
    wake_pollers = waitqueue_active(&ep->poll_wait);
out:
    spin_unlock_irqrestore(&ep->lock, flags);
    if (wake_pollers)
        epoll_safe_wake(&ep->poll_wait);
    return 1;
}

static void epoll_hook_queue(file *f, wait_queue_head_t *whead, poll_wait_table *pt) {
    eventpoll_epi *epi = ((epoll_pqueue *)pt)->epi;
    if (epi->nwait < 0)
        return;
    eventpoll_pwq *pwq = (eventpoll_pwq *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
    if (!pwq) {
        epi->nwait = -1;
        return;
    }
    init_waitqueue_func_entry(&pwq->wait, epoll_item_wakeup);
    pwq->whead = whead;
    pwq->base = epi;
    add_wait_queue(whead, &pwq->wait);
    list_add_tail(&pwq->llink, &epi->pwqlist);
    epi->nwait++;
}

static unsigned epoll_file_mask(file *f, poll_wait_table *pt) {
    return f->f_op->poll(f, pt);
}

static eventpoll_epi *epoll_find(eventpoll *ep, file *f, int fd) {
    rb_tree_node *n = ep->rbr.rb_node;
    while (n) {
        eventpoll_epi *epi = rb_entry(n, eventpoll_epi, rbn);
        int c = epi_cmp(f, fd, epi->ffd_file, epi->ffd_fd);
        if (c > 0)
            n = n->rb_right;
        else if (c < 0)
            n = n->rb_left;
        else
            return epi;
    }
    return nullptr;
}

static void epoll_tree_insert(eventpoll *ep, eventpoll_epi *epi) {
    rb_tree_node **p = &ep->rbr.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        eventpoll_epi *cur = rb_entry(parent, eventpoll_epi, rbn);
        if (epi_cmp(epi->ffd_file, epi->ffd_fd, cur->ffd_file, cur->ffd_fd) > 0)
            p = &parent->rb_right;
        else
            p = &parent->rb_left;
    }
    rb_link_node(&epi->rbn, parent, p);
    rb_insert_color(&epi->rbn, &ep->rbr);
}

// Queues a ready item and wakes a waiter; true when the epoll file's
// pollers are to be woken after the lock.
static bool epoll_queue_ready(eventpoll *ep, eventpoll_epi *epi) {
    if (!epi_on_ready(epi))
        list_add_tail(&epi->rdllink, &ep->rdllist);
    if (waitqueue_active(&ep->wq))
        wait_queue_wake_locked(&ep->wq, TASK_NORMAL);
    return waitqueue_active(&ep->poll_wait);
}

static int epoll_insert(eventpoll *ep, const epoll_event *event, file *tfile, int fd) {
    if (atomic_read(&ep->user->epoll_watches) >= max_user_watches)
        return -ENOSPC;
    eventpoll_epi *epi = (eventpoll_epi *)kmem_cache_alloc(epi_cache, GFP_KERNEL);
    if (!epi)
        return -ENOMEM;
    INIT_LIST_HEAD(&epi->rdllink);
    INIT_LIST_HEAD(&epi->fllink);
    INIT_LIST_HEAD(&epi->pwqlist);
    RB_CLEAR_NODE(&epi->rbn);
    epi->ep = ep;
    epi->ffd_file = tfile;
    epi->ffd_fd = fd;
    epi->event = *event;
    epi->nwait = 0;
    epi->next = EP_UNACTIVE;

    epoll_pqueue epq;
    epq.pt.qproc = epoll_hook_queue;
    epq.pt.key = ~0UL;
    epq.epi = epi;
    unsigned revents = epoll_file_mask(tfile, (poll_wait_table *)&epq);
    if (epi->nwait < 0) {
        epoll_unhook_all(epi);
        {
            irq_spin_guard g(&ep->lock);
            if (epi_on_ready(epi))
                list_del_init(&epi->rdllink);
        }
        kmem_cache_free(epi_cache, epi);
        return -ENOMEM;
    }
    spin_lock(&tfile->f_lock);
    list_add_tail(&epi->fllink, &tfile->f_ep_links);
    spin_unlock(&tfile->f_lock);
    epoll_tree_insert(ep, epi);

    bool wake_pollers = false;
    {
        irq_spin_guard g(&ep->lock);
        if ((revents & event->events) && !epi_on_ready(epi))
            wake_pollers = epoll_queue_ready(ep, epi);
    }
    atomic_inc(&ep->user->epoll_watches);
    if (wake_pollers)
        epoll_safe_wake(&ep->poll_wait);
    return 0;
}

static int epoll_modify(eventpoll *ep, eventpoll_epi *epi, const epoll_event *event) {
    epi->event.events = event->events;
    epi->event.data = event->data;
    unsigned revents = epoll_file_mask(epi->ffd_file, nullptr);
    bool wake_pollers = false;
    {
        irq_spin_guard g(&ep->lock);
        if ((revents & event->events) && !epi_on_ready(epi))
            wake_pollers = epoll_queue_ready(ep, epi);
    }
    if (wake_pollers)
        epoll_safe_wake(&ep->poll_wait);
    return 0;
}

// Hands the ready list to fn without the lock; wake-ups meanwhile go to
// the overflow chain and join the ready list afterwards.
static int epoll_scan_ready(eventpoll *ep, int (*fn)(eventpoll *, list_head *, void *),
                            void *arg) {
    LIST_HEAD(txlist);
    mutex_lock(&ep->mtx);
    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    list_splice_init(&ep->rdllist, &txlist);
    ep->ovflist = nullptr;
    spin_unlock_irqrestore(&ep->lock, flags);

    int error = fn(ep, &txlist, arg);

    spin_lock_irqsave(&ep->lock, flags);
    for (eventpoll_epi *epi = ep->ovflist, *next; epi; epi = next) {
        next = epi->next;
        epi->next = EP_UNACTIVE;
        if (!epi_on_ready(epi))
            list_add_tail(&epi->rdllink, &ep->rdllist);
    }
    ep->ovflist = EP_UNACTIVE;
    list_splice_init(&txlist, &ep->rdllist);
    bool wake_pollers = false;
    if (!list_empty(&ep->rdllist)) {
        if (waitqueue_active(&ep->wq))
            wait_queue_wake_locked(&ep->wq, TASK_NORMAL);
        wake_pollers = waitqueue_active(&ep->poll_wait);
    }
    spin_unlock_irqrestore(&ep->lock, flags);
    mutex_unlock(&ep->mtx);
    if (wake_pollers)
        epoll_safe_wake(&ep->poll_wait);
    return error;
}

struct epoll_copy_args {
    epoll_event *events;
    int maxevents;
};

static int epoll_copy_events(eventpoll *ep, list_head *head, void *priv) {
    epoll_copy_args *a = (epoll_copy_args *)priv;
    int done = 0;
    while (!list_empty(head) && done < a->maxevents) {
        eventpoll_epi *epi = list_first_entry(head, eventpoll_epi, rdllink);
        list_del_init(&epi->rdllink);
        unsigned revents = epoll_file_mask(epi->ffd_file, nullptr) & epi->event.events;
        if (!revents)
            continue; // back on the ready list only through a new wake-up
        epoll_event *u = a->events + done;
        if (__put_user((u32)revents, &u->events) || __put_user(epi->event.data, &u->data)) {
            list_add(&epi->rdllink, head);
            return done ? done : -EFAULT;
        }
        done++;
        if (epi->event.events & EPOLLONESHOT) {
            epi->event.events &= EP_PRIVATE_BITS;
        } else if (!(epi->event.events & EPOLLET)) {
            // Level-triggered: checked again on the next wait. The ready
            // list is the transfer's until it ends (wake-ups go to the
            // overflow chain, the mutex keeps control calls out): no lock.
            list_add_tail(&epi->rdllink, &ep->rdllist);
        }
    }
    return done;
}

static int epoll_ready_check(eventpoll *ep, list_head *head, void *priv) {
    eventpoll_epi *epi, *tmp;
    list_for_each_entry_safe(epi, tmp, head, rdllink) {
        if (epoll_file_mask(epi->ffd_file, nullptr) & epi->event.events)
            return POLLIN | POLLRDNORM;
        list_del_init(&epi->rdllink);
    }
    return 0;
}

static int epoll_ready_proc(void *arg, void *cookie, int nests) {
    return epoll_scan_ready((eventpoll *)arg, epoll_ready_check, nullptr);
}

static unsigned epoll_file_poll(file *f, poll_wait_table *wait) {
    eventpoll *ep = (eventpoll *)f->private_data;
    poll_wait(f, &ep->poll_wait, wait);
    int mask = epoll_nested_call(&ready_guard, epoll_ready_proc, ep, ep, current);
    return mask < 0 ? 0 : (unsigned)mask;
}

static void epoll_instance_free(eventpoll *ep) {
    if (waitqueue_active(&ep->poll_wait))
        epoll_safe_wake(&ep->poll_wait);
    mutex_lock(&epoll_global_mutex);
    // No wake function may run once the items go.
    for (rb_tree_node *n = rb_first(&ep->rbr); n; n = rb_next(n))
        epoll_unhook_all(rb_entry(n, eventpoll_epi, rbn));
    while (rb_tree_node *n = rb_first(&ep->rbr))
        epoll_item_remove(ep, rb_entry(n, eventpoll_epi, rbn));
    mutex_unlock(&epoll_global_mutex);
    mutex_destroy(&ep->mtx);
    uid_account_put(ep->user);
    kfree(ep);
}

static int epoll_file_release(inode *ino, file *f) {
    if (f->private_data)
        epoll_instance_free((eventpoll *)f->private_data);
    return 0;
}

extern "C" void epoll_file_closing(file *f) {
    mutex_lock(&epoll_global_mutex);
    for (;;) {
        spin_guard g(&f->f_lock);
        if (list_empty(&f->f_ep_links)) {
            g.unlock();
            break;
        }
        eventpoll_epi *epi = list_first_entry(&f->f_ep_links, eventpoll_epi, fllink);
        list_del_init(&epi->fllink);
        g.unlock();
        eventpoll *ep = epi->ep;
        mutex_lock(&ep->mtx);
        epoll_item_remove(ep, epi);
        mutex_unlock(&ep->mtx);
    }
    mutex_unlock(&epoll_global_mutex);
}
EXPORT_KSYM(epoll_file_closing);

extern "C" long sys_epoll_create1(int flags) {
    if (flags & ~EPOLL_CLOEXEC)
        return -EINVAL;
    uid_account *user = uid_account_get(current_user());
    eventpoll *ep = (eventpoll *)kzalloc(sizeof(*ep), GFP_KERNEL);
    if (!ep) {
        uid_account_put(user);
        return -ENOMEM;
    }
    __raw_spin_lock_init(&ep->lock, "&(&ep->lock)->rlock", nullptr);
    __mutex_init(&ep->mtx, "&ep->mtx", nullptr);
    init_waitqueue_head(&ep->wq);
    init_waitqueue_head(&ep->poll_wait);
    INIT_LIST_HEAD(&ep->rdllist);
    ep->rbr.rb_node = nullptr;
    ep->ovflist = EP_UNACTIVE;
    ep->user = user;
    int fd = anon_inode_getfd("[eventpoll]", &epoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) {
        uid_account_put(user);
        kfree(ep);
    }
    return fd;
}
EXPORT_KSYM(sys_epoll_create1);

extern "C" long sys_epoll_create(int size) {
    if (size <= 0)
        return -EINVAL;
    return sys_epoll_create1(0);
}
EXPORT_KSYM(sys_epoll_create);

static int epoll_loop_check_proc(void *arg, void *cookie, int nests) {
    file *f = (file *)arg;
    eventpoll *ep = (eventpoll *)f->private_data;
    int error = 0;
    mutex_lock(&ep->mtx);
    for (rb_tree_node *n = rb_first(&ep->rbr); n && !error; n = rb_next(n)) {
        eventpoll_epi *epi = rb_entry(n, eventpoll_epi, rbn);
        if (is_file_epoll(epi->ffd_file))
            error = epoll_nested_call(&loop_guard, epoll_loop_check_proc, epi->ffd_file,
                                      epi->ffd_file->private_data, current);
    }
    mutex_unlock(&ep->mtx);
    return error;
}

static int epoll_ctl_locked(eventpoll *ep, int op, file *tfile, int fd, epoll_event *epds) {
    mutex_guard g(&ep->mtx);
    eventpoll_epi *epi = epoll_find(ep, tfile, fd);
    switch (op) {
    case EPOLL_CTL_ADD:
        if (epi)
            return -EEXIST;
        epds->events |= EPOLLERR | EPOLLHUP;
        return epoll_insert(ep, epds, tfile, fd);
    case EPOLL_CTL_DEL:
        if (!epi)
            return -ENOENT;
        epoll_item_remove(ep, epi);
        return 0;
    case EPOLL_CTL_MOD:
        if (!epi)
            return -ENOENT;
        epds->events |= EPOLLERR | EPOLLHUP;
        return epoll_modify(ep, epi, epds);
    default:
        return -EINVAL;
    }
}

static int epoll_ctl_files(file *f, int op, file *tfile, int fd, epoll_event *epds) {
    if (!tfile->f_op || !tfile->f_op->poll)
        return -EPERM;
    if (f == tfile || !is_file_epoll(f))
        return -EINVAL;
    eventpoll *ep = (eventpoll *)f->private_data;
    if (op != EPOLL_CTL_ADD || !is_file_epoll(tfile))
        return epoll_ctl_locked(ep, op, tfile, fd, epds);
    mutex_guard g(&epoll_global_mutex);
    if (epoll_nested_call(&loop_guard, epoll_loop_check_proc, tfile, ep, current))
        return -ELOOP;
    return epoll_ctl_locked(ep, op, tfile, fd, epds);
}

extern "C" long sys_epoll_ctl(int epfd, int op, int fd, epoll_event *event) {
    epoll_event epds = {};
    if (op != EPOLL_CTL_DEL && copy_from_user(&epds, event, sizeof(epds)))
        return -EFAULT;
    file *f = fget((unsigned)epfd);
    if (!f)
        return -EBADF;
    int error = -EBADF;
    file *tfile = fget((unsigned)fd);
    if (tfile) {
        error = epoll_ctl_files(f, op, tfile, fd, &epds);
        fput(tfile);
    }
    fput(f);
    return error;
}
EXPORT_KSYM(sys_epoll_ctl);

static int epoll_poll_wait(eventpoll *ep, epoll_event *events, int maxevents, long timeout) {
    long jtimeout = timeout < 0 || timeout >= EP_MAX_MSTIMEO
                        ? MAX_SCHEDULE_TIMEOUT
                        : (timeout * HZ + 999) / 1000;
    for (;;) {
        int res = 0;
        unsigned long flags;
        spin_lock_irqsave(&ep->lock, flags);
        if (list_empty(&ep->rdllist)) {
            // Exclusive and at the front: a wake-up wakes the latest sleeper.
            wait_queue_t wait;
            init_waitqueue_entry(&wait, current);
            wait.wq_flags |= WAIT_EXCLUSIVE;
            list_add(&wait.wq_link, &ep->wq.waiters);
            for (;;) {
                set_current_state(TASK_INTERRUPTIBLE);
                if (!list_empty(&ep->rdllist) || !jtimeout)
                    break;
                if (signal_pending(current)) {
                    res = -EINTR;
                    break;
                }
                spin_unlock_irqrestore(&ep->lock, flags);
                jtimeout = schedule_timeout(jtimeout);
                spin_lock_irqsave(&ep->lock, flags);
            }
            list_del_init(&wait.wq_link);
            __set_current_state(TASK_RUNNING);
        }
        bool avail = !list_empty(&ep->rdllist) || ep->ovflist != EP_UNACTIVE;
        spin_unlock_irqrestore(&ep->lock, flags);
        if (!res && avail) {
            epoll_copy_args a = { events, maxevents };
            res = epoll_scan_ready(ep, epoll_copy_events, &a);
            if (!res && jtimeout)
                continue;
        }
        return res;
    }
}

extern "C" long sys_epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout) {
    if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
        return -EINVAL;
    if (!access_ok(events, (unsigned long)maxevents * sizeof(epoll_event)))
        return -EFAULT;
    file *f = fget((unsigned)epfd);
    if (!f)
        return -EBADF;
    long error = -EINVAL;
    if (is_file_epoll(f))
        error = epoll_poll_wait((eventpoll *)f->private_data, events, maxevents, timeout);
    fput(f);
    return error;
}
EXPORT_KSYM(sys_epoll_wait);

extern "C" long sys_epoll_pwait(int epfd, epoll_event *events, int maxevents, int timeout,
                                const sigset_t *sigmask, size_t sigsetsize) {
    if (!sigmask)
        return sys_epoll_wait(epfd, events, maxevents, timeout);
    sigset_t saved;
    int error = poll_sigmask_install(sigmask, sigsetsize, &saved);
    if (error)
        return error;
    long ret = sys_epoll_wait(epfd, events, maxevents, timeout);
    poll_sigmask_restore(&saved, ret == -EINTR);
    return ret;
}
EXPORT_KSYM(sys_epoll_pwait);

static void epoll_guard_init(epoll_nest_guard *g) {
    INIT_LIST_HEAD(&g->calls);
    __raw_spin_lock_init(&g->lock, "&(&ncalls->lock)->rlock", nullptr);
}

static int __init eventpoll_init(void) {
    // A twenty-fifth of low memory, at 108 bytes a watch.
    max_user_watches = (int)((u32)((totalram_pages - totalhigh_pages) / 25) * (u32)PAGE_SIZE / 108);
    epoll_guard_init(&loop_guard);
    epoll_guard_init(&wake_guard);
    epoll_guard_init(&ready_guard);
    epi_cache = kmem_cache_create("eventpoll_epi", sizeof(eventpoll_epi), 0, CACHE_PANIC, nullptr);
    pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eventpoll_pwq), 0, CACHE_PANIC, nullptr);
    return 0;
}
fs_initcall(eventpoll_init);
