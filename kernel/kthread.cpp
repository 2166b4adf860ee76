// Kernel threads: every one is created by "kthreadd", the child of the
// boot task that starts them with kernel_thread on request, so that each
// inherits its clean context (every signal ignored, file-system context
// and file table shared with it) instead of its requester's. A new thread
// sleeps until woken; kthread_stop asks it to end and collects its result.
#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/list.h>
#include <xumel/sched_signal.h>
#include <xumel/spinlock.h>
#include <xumel/stdarg.h>
#include <xumel/string.h>
#include "signal_internal.h"
#include "sched/sched_internal.h"

// A request, on the creator's stack.
struct kthread_request {
    int (*fn)(void *data);
    void *data;
    task_struct *result; // or an error value
    completion done;
    list_head link;
};

static DEFINE_SPINLOCK(kthread_request_lock);
static LIST_HEAD(kthread_requests);

extern "C" {
task_struct *kthreadd_task;
}

static kthread_stop_record *stop_record_of(task_struct *p) {
    completion *c = p->vfork_wait;
    return c ? container_of(c, kthread_stop_record, exited) : nullptr;
}

// The idle task never sleeps: it runs the others until the event comes.
static void kthread_wait(completion *c) {
    if (!sched_cpu_is_idle(0)) {
        wait_for_completion(c);
        return;
    }
    while (!try_wait_for_completion(c))
        schedule();
}

static int kthread_start(void *arg) {
    kthread_request *req = (kthread_request *)arg;
    int (*fn)(void *data) = req->fn;
    void *data = req->data;
    kthread_stop_record self;
    self.should_stop = 0;
    init_completion(&self.exited);
    current->vfork_wait = &self.exited;
    current->task_flags |= PF_KTHREAD;

    __set_current_state(TASK_UNINTERRUPTIBLE);
    req->result = current;
    complete(&req->done); // req is gone from here on
    schedule();

    int ret = -EINTR;
    if (!self.should_stop)
        ret = fn(data);
    do_exit(ret);
}

static void kthread_serve(kthread_request *req) {
    int pid = kernel_thread(kthread_start, req, SPAWN_SHARE_FS | SPAWN_SHARE_FILES | SIGCHLD);
    if (pid < 0) {
        req->result = (task_struct *)ERR_PTR(pid);
        complete(&req->done);
    }
}

extern "C" int kthreadd(void *unused) {
    task_struct *tsk = current;
    strlcpy(tsk->cmd_name, "kthreadd", sizeof(tsk->cmd_name));
    task_ignore_all_signals(tsk);
    tsk->task_flags |= PF_KTHREAD | PF_NOFREEZE | PF_FREEZER_NOSIG;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_requests))
            schedule();
        __set_current_state(TASK_RUNNING);
        spin_lock(&kthread_request_lock);
        while (!list_empty(&kthread_requests)) {
            kthread_request *req = list_first_entry(&kthread_requests, kthread_request, link);
            list_del_init(&req->link);
            spin_unlock(&kthread_request_lock);
            kthread_serve(req);
            spin_lock(&kthread_request_lock);
        }
        spin_unlock(&kthread_request_lock);
    }
}

extern "C" task_struct *kthread_create(int (*fn)(void *data), void *data, const char *namefmt,
                                       ...) {
    kthread_request req;
    req.fn = fn;
    req.data = data;
    init_completion(&req.done);
    spin_lock(&kthread_request_lock);
    list_add_tail(&req.link, &kthread_requests);
    spin_unlock(&kthread_request_lock);
    wake_up_process(kthreadd_task);
    kthread_wait(&req.done);

    task_struct *p = req.result;
    if (!IS_ERR(p)) {
        va_list args;
        va_start(args, namefmt);
        vsnprintf(p->cmd_name, sizeof(p->cmd_name), namefmt, args);
        va_end(args);
        sched_setscheduler_kernel(p, SCHED_NORMAL, 0);
    }
    return p;
}
EXPORT_KSYM(kthread_create);

extern "C" void kthread_bind(task_struct *p, unsigned int cpu) {
    p->cpu_mask = 1UL << cpu;
    p->rt_ent.allowed_cpu_count = 1;
    p->task_flags |= PF_THREAD_BOUND;
}
EXPORT_KSYM(kthread_bind);

extern "C" int kthread_should_stop(void) { return kthread_should_stop_inline(); }
EXPORT_KSYM(kthread_should_stop);

// The reference keeps the record, and the stop record on its stack, until
// the result is read.
extern "C" int kthread_stop(task_struct *p) {
    get_task_struct(p);
    kthread_stop_record *rec = stop_record_of(p);
    if (rec) {
        rec->should_stop = 1;
        wake_up_process(p);
        kthread_wait(&rec->exited);
    }
    int ret = p->exit_status;
    put_task_struct(p);
    return ret;
}
EXPORT_KSYM(kthread_stop);
