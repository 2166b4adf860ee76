// What the files of kernel/ share among themselves and no other subsystem
// calls: task creation and exit, pids, credentials, namespaces, profiling,
// resources, parameters and the like.
#pragma once

#include <xumel/cred.h>
#include <xumel/dma.h>
#include <xumel/extable.h>
#include <xumel/fdtable.h>
#include <xumel/ioport.h>
#include <xumel/kexec.h>
#include <xumel/livedump.h>
#include <xumel/module.h>
#include <xumel/nsproxy.h>
#include <xumel/perf_event.h>
#include <xumel/personality.h>
#include <xumel/pid.h>
#include <xumel/profile.h>
#include <xumel/rcupdate.h>
#include <xumel/reboot.h>
#include <xumel/resource.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/seccomp.h>
#include <xumel/syscalls.h>
#include <xumel/user.h>
#include <xumel/wait.h>
#include <xumel/workqueue.h>

extern "C" {
cred *usermode_helper_cred(void);

int cred_copy_for_fork(task_struct *p, unsigned long clone_flags);

void cred_release_on_exit(task_struct *t);

bool groups_search(const group_info *gi, gid_t grp);
}

extern "C" {
// The /proc/dma text: the channels in use.
int proc_dma_show(seq_file *m);
}

extern "C" {
// 1 for kernel text (kernel/extable.cpp): the core form counts the start-up
// text only while the system starts, the check form always, and modules'.
int kernel_text_core_contains(unsigned long addr);
}

extern "C" {
void files_release_at_exit(task_struct *task);

// The exit's last switch (kernel/sched/core.cpp): the task is dead and
// never runs again.
__noreturn void schedule_dead(void);
}

extern "C" {
resource_size_t resource_required_alignment(const resource *res);
}

extern "C" {
unsigned long vmcoreinfo_note_phys_addr(void);

// Appends at most 80 bytes of formatted text to the note.
__printf(1, 2) void vmcoreinfo_append(const char *fmt, ...);

// Starts the loaded replacement kernel; returns an error when none is
// loaded or it is busy.
int kexec_start_loaded_kernel(void);
}

extern "C" {
// Signal-delivery hooks for a task about to act on the dump's SIGKILL.
void livedump_leader_enter(livedump_request *req);

void livedump_thread_report(livedump_request *req);

__noreturn void livedump_snapshot_dump(livedump_request *req);
}

extern "C" {
// A loaded module's "parameters" files, one per entry with permissions.
int module_param_attrs_create(module *mod, kernel_param *kparam, unsigned int num);

void module_param_attrs_remove(module *mod);

void module_params_release(module *mod);
}

extern "C" {
void nsproxy_release_at_exit(task_struct *p);
void nsproxy_release_last(nsproxy *ns);

int nsproxy_copy_for_fork(unsigned long flags, task_struct *tsk);
int nsproxy_copy_new(unsigned long flags, task_struct *tsk, nsproxy *old);

int unshare_nsproxy_namespaces(unsigned long flags, nsproxy **out, fs_struct *fs);

void nsproxy_cache_init(void);

void nsproxy_free(nsproxy *ns);
}

static inline void get_nsproxy(nsproxy *ns) { atomic_inc(&ns->count); }
static inline void put_nsproxy(nsproxy *ns) {
    if (atomic_dec_and_test(&ns->count))
        nsproxy_free(ns);
}

// In line in the fork and the exit, whose calls cost more than these
// steps: a child that shares its creator's set takes a reference, one
// given new namespaces goes on to nsproxy_copy_new.
static __always_inline int nsproxy_copy_for_fork_inline(unsigned long flags, task_struct *tsk) {
    nsproxy *old = tsk->ns_set;
    if (!old)
        return 0;
    get_nsproxy(old);
    if (likely(!(flags & SPAWN_NAMESPACE_FLAGS)))
        return 0;
    return nsproxy_copy_new(flags, tsk, old);
}

static __always_inline void nsproxy_release_at_exit_inline(task_struct *p) {
    nsproxy *ns = p->ns_set;
    rcu_assign_pointer(p->ns_set, nullptr);
    if (ns && atomic_dec_and_test(&ns->count))
        nsproxy_release_last(ns);
}

extern "C" {
// Disable or enable every event the caller owns (prctl): 0.
int perf_task_events_disable_all(void);

int perf_task_events_enable_all(void);
}

// A new task inherits its creator's events (0 or a negative error); a
// failed creation frees what it inherited; an exiting task gives its
// events up; a created task is reported. Least forms in line, until
// performance events exist: no task has a context, nothing listens.
static inline int perf_task_context_inherit(task_struct *child) { return 0; }
static inline void perf_task_context_free(task_struct *child) {}
static inline void perf_task_context_detach(task_struct *task) {}
static inline void perf_report_fork(task_struct *task) {}

extern "C" {
void exec_domain_default_handler(int segment, exception_frame *regs);
}

extern "C" {
pid *pid_allocate(pid_namespace *ns);

void pid_release(pid *pid);

// Link changes; the callers hold the task-list lock for writing.
void pid_attach_task(task_struct *task, int kind, pid *pid);

void pid_detach_task(task_struct *task, int kind);
}

extern "C" {
// The "profile=" text; the hit buffer and /proc/profile once a mode is
// set: 0 or an error.
int profile_option_setup(char *str);

int profile_buffer_init(void);

int profile_proc_entry_create(void);

// The profiling buffer's timer hit, of the given kind.
void profile_timer_tick(int type);

// Tells them that a task exits, and offers them a dead task's record:
// true when a watcher took it over.
void profile_notify_task_exit(task_struct *task);

bool profile_notify_task_free(task_struct *task);
}

extern "C" {
// Hooks: every context switch, the end of softirq processing, every tick.
void rcu_sched_quiescent_note(int cpu);

void rcu_bh_quiescent_note(int cpu);

void rcu_tick_check(int cpu, int user);

int rcu_cpu_notify(notifier_entry *self, unsigned long action, void *hcpu);
}

extern "C" {
void ctrl_alt_del_request(void);

void restart_prepare(char *cmd);

void shutdown_prepare(int state);
}

extern "C" {
void times_fill(tms *t);
}

extern "C" {
void avenrun_update(void);

__noreturn void exit_thread_group(int code);

void mm_release_at_exit(task_struct *tsk);

task_struct *task_duplicate(unsigned long clone_flags, unsigned long stack_start,
                            exception_frame *regs, unsigned long stack_size, int *child_tidptr,
                            pid *id);

task_struct *idle_task_fork(int cpu);

mm_struct *mm_duplicate(task_struct *tsk);

void mm_drop_deferred(mm_struct *mm);
}

extern "C" {
thread_group_signal *group_signal_alloc(task_struct *leader);

void group_signal_free(thread_group_signal *sig);
}

extern "C" {
long seccomp_mode_get(void);

long seccomp_mode_set(unsigned long mode);
}

extern "C" {
// The new credentials' per-user record for their real uid: 0 or -EAGAIN.
int cred_user_switch(cred *n);

// Sets p's nice value for setpriority: the error so far, cleared by a
// success, or the refusal.
int set_one_priority(task_struct *p, int nice, int error);
}

extern "C" {
uid_account *uid_account_get_or_create(user_namespace *ns, uid_t uid);

uid_account *uid_account_find(uid_t uid);

int uid_accounts_sysfs_init(void);

int uid_account_switch_allowed(uid_account *up, task_struct *t);

void uid_cache_init(void);
}

extern "C" {
void wait_queue_wake_locked_key(wait_queue_head_t *q, unsigned mode, void *key);
}

extern "C" {
int events_queue_ready(void);
}
