// Read-copy update, hierarchical form on a one-node hierarchy: grace
// periods of the sched and bh flavours, detected from the tick, the
// context switch and softirq ends, and the callbacks they release, run
// from the RCU softirq.
#include "rcu_internal.h"

#include <asm/leaf_branch.h>

#include <xumel/notifier.h>
#include <xumel/bug.h>
#include <xumel/completion.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/moduleparam.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>
#include "softirq_internal.h"
#include "kernel_internal.h"
#include "sched/sched_internal.h"

#define RCU_FORCE_QS_DELAY 3000 // ticks: the single processor is forced rarely
#define CPU_ONLINE 0x3
#define CPU_ONLINE_FROZEN 0x13

extern "C" {
int rcu_blimit = 10;
int rcu_qhimark = 10000;
int rcu_qlowmark = 100;
int rcu_sched_started;

rcu_state rcu_sched_state, rcu_bh_state;
// rcu_sched_data is the runqueue's record (kernel/sched/core.cpp).
rcu_data rcu_bh_data;
}
module_param_prefixed("rcutree.", blimit, rcu_blimit, int, 0);
module_param_prefixed("rcutree.", qhimark, rcu_qhimark, int, 0);
module_param_prefixed("rcutree.", qlowmark, rcu_qlowmark, int, 0);

static inline bool time_passed(unsigned long when) { return (long)(when - jiffies) < 0; }

static bool cpu_has_callbacks_ready_to_invoke(const rcu_data *rdp) {
    return &rdp->nxtlist != rdp->nxttail[RCU_DONE_TAIL];
}

// Callbacks wait behind the done segment and no grace period runs.
static bool cpu_needs_another_gp(const rcu_state *rsp, const rcu_data *rdp) {
    return *rdp->nxttail[RCU_DONE_TAIL] && !rcu_gp_in_progress(rsp);
}

// The node's grace period ended: wait joins done, next-ready becomes
// wait, next becomes next-ready.
static void __rcu_process_gp_end(rcu_node *rnp, rcu_data *rdp) {
    if (rdp->completed != rnp->completed) {
        rdp->nxttail[RCU_DONE_TAIL] = rdp->nxttail[RCU_WAIT_TAIL];
        rdp->nxttail[RCU_WAIT_TAIL] = rdp->nxttail[RCU_NEXT_READY_TAIL];
        rdp->nxttail[RCU_NEXT_READY_TAIL] = rdp->nxttail[RCU_NEXT_TAIL];
        rdp->completed = rnp->completed;
    }
}

// Interrupts off. A busy node lock leaves the catch-up to the next pass.
static __always_inline void rcu_process_gp_end(rcu_state *rsp, rcu_data *rdp) {
    rcu_node *rnp = rdp->mynode;
    if (rdp->completed == READ_ONCE(rnp->completed) || !spin_trylock(&rnp->lock))
        return;
    __rcu_process_gp_end(rnp, rdp);
    spin_unlock(&rnp->lock);
}

static void __note_new_gpnum(rcu_node *rnp, rcu_data *rdp) {
    if (rdp->gpnum != rnp->gpnum) {
        rdp->qs_pending = 1;
        rdp->passed_quiesc = 0;
        rdp->gpnum = rnp->gpnum;
    }
}

// Interrupts off; true when a new grace period was noted.
static bool check_for_new_grace_period(rcu_state *rsp, rcu_data *rdp) {
    if (rdp->gpnum == READ_ONCE(rsp->gpnum))
        return false;
    rcu_node *rnp = rdp->mynode;
    if (!spin_trylock(&rnp->lock))
        return false;
    __note_new_gpnum(rnp, rdp);
    spin_unlock(&rnp->lock);
    return true;
}

// The root lock is held on entry (interrupts off) and released here.
static void rcu_start_gp(rcu_state *rsp) RELEASE(rcu_get_root(rsp)->lock) {
    rcu_data *rdp = rsp->rda[0];
    rcu_node *rnp = rcu_get_root(rsp);
    if (!cpu_needs_another_gp(rsp, rdp)) {
        spin_unlock(&rcu_get_root(rsp)->lock);
        return;
    }
    rsp->gpnum++;
    WARN_ON_ONCE(rsp->signaled == RCU_GP_INIT);
    rsp->signaled = RCU_GP_INIT;
    rsp->jiffies_force_qs = jiffies + RCU_JIFFIES_TILL_FORCE_QS;
    rsp->gp_start_completed = rsp->completed - 1;

    WARN_ON_ONCE(rnp->qsmask);
    rnp->qsmask = rnp->qsmaskinit;
    rnp->gpnum = rsp->gpnum;
    rnp->completed = rsp->completed;
    rsp->signaled = RCU_SIGNAL_INIT;

    // This processor: everything not yet done waits for the new one.
    __rcu_process_gp_end(rnp, rdp);
    rdp->nxttail[RCU_NEXT_READY_TAIL] = rdp->nxttail[RCU_NEXT_TAIL];
    rdp->nxttail[RCU_WAIT_TAIL] = rdp->nxttail[RCU_NEXT_TAIL];
    __note_new_gpnum(rnp, rdp);
    spin_unlock(&rcu_get_root(rsp)->lock);
}

// With one processor the only way to a quiescent state is a context
// switch: ask for one at the next rescheduling point.
static void force_quiescent_state(rcu_state *rsp, int relaxed) {
    rcu_node *rnp = rcu_get_root(rsp);
    {
        irq_spin_guard g(&rnp->lock);
        rsp->jiffies_force_qs = jiffies + RCU_FORCE_QS_DELAY;
    }
    set_tsk_need_resched(current);
}

static void __call_rcu(rcu_head *head, void (*func)(rcu_head *), rcu_state *rsp) {
    head->func = func;
    head->next = nullptr;
    irq_off_guard g;
    rcu_data *rdp = rsp->rda[0];
    rcu_process_gp_end(rsp, rdp);
    check_for_new_grace_period(rsp, rdp);

    *rdp->nxttail[RCU_NEXT_TAIL] = head;
    rdp->nxttail[RCU_NEXT_TAIL] = &head->next;

    if (READ_ONCE(rsp->completed) == READ_ONCE(rsp->gpnum)) {
        spin_lock(&rcu_get_root(rsp)->lock);
        rcu_start_gp(rsp);
    }

    // A flood of callbacks: run them in unlimited batches and hurry the
    // grace period along.
    if (unlikely(++rdp->qlen > rdp->qlen_last_fqs_check + rcu_qhimark)) {
        rdp->blimit = 0x7fffffff;
        if (rsp->n_force_qs == rdp->n_force_qs_snap && *rdp->nxttail[RCU_DONE_TAIL] != head)
            force_quiescent_state(rsp, 0);
        rdp->n_force_qs_snap = rsp->n_force_qs;
        rdp->qlen_last_fqs_check = rdp->qlen;
    } else if (time_passed(READ_ONCE(rsp->jiffies_force_qs))) {
        force_quiescent_state(rsp, 1);
    }
}

// The general way of call_rcu and call_rcu_sched: a grace period to catch
// up with or to start, a flood or a forcing time passed.
extern "C" __attribute__((used, noinline)) void call_rcu_sched_slow(rcu_head *head,
                                                                    void (*func)(rcu_head *)) {
    __call_rcu(head, func, &rcu_sched_state);
}

// __call_rcu's common way as a leaf with no frame: a grace period in
// progress that this processor has caught up with, and neither the high
// mark nor the forcing time reached. With interrupts off none of these
// changes, so they are tested before the head is queued; any other case
// goes on to the general way by a branch.
static __always_inline void call_rcu_sched_fast(rcu_head *head,
                                                void (*func)(rcu_head *)) {
    rcu_state *rsp = &rcu_sched_state;
    // The state's address kept in one register, where each test made it again.
    asm("" : "+b"(rsp));
    unsigned long flags = arch_local_irq_save();
    rcu_data *rdp = rsp->rda[0];
    long gpnum = READ_ONCE(rsp->gpnum), qlen = rdp->qlen;
    if (unlikely(rdp->completed != READ_ONCE(rdp->mynode->completed) || rdp->gpnum != gpnum ||
                 READ_ONCE(rsp->completed) == gpnum ||
                 qlen >= rdp->qlen_last_fqs_check + rcu_qhimark ||
                 time_passed(READ_ONCE(rsp->jiffies_force_qs)))) {
        arch_local_irq_restore(flags);
        LEAF_BRANCH2(call_rcu_sched_slow, head, func);
    }
    head->func = func;
    head->next = nullptr;
    *rdp->nxttail[RCU_NEXT_TAIL] = head;
    rdp->nxttail[RCU_NEXT_TAIL] = &head->next;
    rdp->qlen = qlen + 1;
    arch_local_irq_restore(flags);
}

extern "C" __noinline void call_rcu_sched(rcu_head *head, void (*func)(rcu_head *head)) {
    call_rcu_sched_fast(head, func);
}
EXPORT_KSYM_GPL(call_rcu_sched);

extern "C" __noinline void call_rcu(rcu_head *head, void (*func)(rcu_head *head)) {
    call_rcu_sched_fast(head, func);
}
EXPORT_KSYM_GPL(call_rcu);

extern "C" void call_rcu_bh(rcu_head *head, void (*func)(rcu_head *head)) {
    __call_rcu(head, func, &rcu_bh_state);
}
EXPORT_KSYM_GPL(call_rcu_bh);

extern "C" void synchronize_sched(void) {}
EXPORT_KSYM_GPL(synchronize_sched);
extern "C" void synchronize_rcu(void) {}
EXPORT_KSYM_GPL(synchronize_rcu);
extern "C" void synchronize_rcu_bh(void) {}
EXPORT_KSYM_GPL(synchronize_rcu_bh);
extern "C" void synchronize_rcu_expedited(void) { synchronize_sched_expedited(); }
EXPORT_KSYM_GPL(synchronize_rcu_expedited);

extern "C" long rcu_batches_completed_sched(void) { return rcu_sched_state.completed; }
EXPORT_KSYM_GPL(rcu_batches_completed_sched);
extern "C" long rcu_batches_completed(void) { return rcu_batches_completed_sched(); }
EXPORT_KSYM_GPL(rcu_batches_completed);
extern "C" long rcu_batches_completed_bh(void) { return rcu_bh_state.completed; }
EXPORT_KSYM_GPL(rcu_batches_completed_bh);

extern "C" void rcu_sched_quiescent_note(int cpu) { rcu_qs_note(&rcu_sched_data); }
extern "C" void rcu_bh_quiescent_note(int cpu) { rcu_qs_note(&rcu_bh_data); }

static int __rcu_pending(rcu_state *rsp, rcu_data *rdp) {
    rdp->n_rcu_pending++;
    if (rdp->qs_pending) {
        rdp->n_rp_qs_pending++;
        return 1;
    }
    if (cpu_has_callbacks_ready_to_invoke(rdp)) {
        rdp->n_rp_cb_ready++;
        return 1;
    }
    if (cpu_needs_another_gp(rsp, rdp)) {
        rdp->n_rp_cpu_needs_gp++;
        return 1;
    }
    if (READ_ONCE(rsp->completed) != rdp->completed) {
        rdp->n_rp_gp_completed++;
        return 1;
    }
    if (READ_ONCE(rsp->gpnum) != rdp->gpnum) {
        rdp->n_rp_gp_started++;
        return 1;
    }
    if (rcu_gp_in_progress(rsp) && time_passed(READ_ONCE(rsp->jiffies_force_qs))) {
        rdp->n_rp_need_fqs++;
        return 1;
    }
    rdp->n_rp_need_nothing++;
    return 0;
}

// From the timer interrupt.
extern "C" void rcu_tick_check(int cpu, int user) {
    int sched = __rcu_pending(&rcu_sched_state, &rcu_sched_data);
    int bh = __rcu_pending(&rcu_bh_state, &rcu_bh_data);
    if (!sched && !bh)
        return;
    // Inside the idle loop and not nested in another interrupt, the
    // processor holds no reader of either flavour.
    if (user || (sched_cpu_is_idle(cpu) && rcu_sched_started && !in_softirq() &&
                 hardirq_count() <= HARDIRQ_OFFSET)) {
        rcu_sched_quiescent_note(cpu);
        rcu_bh_quiescent_note(cpu);
    } else if (!in_softirq()) {
        rcu_bh_quiescent_note(cpu);
    }
    softirq_raise(RCU_SOFTIRQ);
}

// The last owed bit was cleared: the grace period is over. The root lock
// is held and released here.
// The node's number moves with the flavour's, or the catch-up (which
// compares with the node) would never see this end and the tick's pending
// test (which compares with the flavour) would find work on every tick.
static void rcu_report_qs_rsp(rcu_state *rsp) RELEASE(rcu_get_root(rsp)->lock) {
    WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
    rsp->completed = rsp->gpnum;
    rcu_get_root(rsp)->completed = rsp->completed;
    rsp->signaled = RCU_GP_IDLE;
    rcu_start_gp(rsp);
}

// The processor's node is the root (one processor, one node), which the
// report of the flavour's end lets go of. Unchecked: the node's lock is let
// go here or as the root's there, one lock the analysis sees as two.
static void rcu_report_qs_rdp(rcu_state *rsp, rcu_data *rdp, long lastcomp)
    NO_THREAD_SAFETY_ANALYSIS {
    rcu_node *rnp = rdp->mynode;
    irq_off_guard g;
    spin_lock(&rnp->lock);
    if (lastcomp != rnp->completed) {
        // Noted in a grace period that has ended since: it says nothing
        // about the current one.
        rdp->passed_quiesc = 0;
        spin_unlock(&rnp->lock);
        return;
    }
    unsigned long mask = rdp->grpmask;
    if (!(rnp->qsmask & mask)) {
        // Nothing is owed (no grace period was running when the pending
        // mark was set at start-up): the mark would keep the tick raising
        // the softirq for nothing.
        rdp->qs_pending = 0;
        spin_unlock(&rnp->lock);
        return;
    }
    rdp->qs_pending = 0;
    // Callbacks queued up to now are covered by the next grace period.
    rdp->nxttail[RCU_NEXT_READY_TAIL] = rdp->nxttail[RCU_NEXT_TAIL];
    rnp->qsmask &= ~mask;
    if (rnp->qsmask) {
        spin_unlock(&rnp->lock);
        return;
    }
    rcu_report_qs_rsp(rsp);
}

static void rcu_check_quiescent_state(rcu_state *rsp, rcu_data *rdp) {
    if (check_for_new_grace_period(rsp, rdp))
        return;
    if (!rdp->qs_pending || !rdp->passed_quiesc)
        return;
    rcu_report_qs_rdp(rsp, rdp, rdp->passed_quiesc_completed);
}

static void rcu_do_batch(rcu_state *rsp, rcu_data *rdp) {
    if (!cpu_has_callbacks_ready_to_invoke(rdp))
        return;

    rcu_head *list, **tail;
    {
        irq_off_guard g;
        list = rdp->nxtlist;
        rdp->nxtlist = *rdp->nxttail[RCU_DONE_TAIL];
        *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
        tail = rdp->nxttail[RCU_DONE_TAIL];
        for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
            if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
                rdp->nxttail[i] = &rdp->nxtlist;
    }

    long count = 0;
    while (list) {
        rcu_head *next = list->next;
        list->func(list);
        list = next;
        if (++count >= rdp->blimit)
            break;
    }

    {
        irq_off_guard g;
        rdp->qlen -= count;
        if (list) {
            // The rest of the batch goes back in front.
            *tail = rdp->nxtlist;
            rdp->nxtlist = list;
            for (int i = 0; i < RCU_NEXT_SIZE; i++) {
                if (&rdp->nxtlist != rdp->nxttail[i])
                    break;
                rdp->nxttail[i] = tail;
            }
        }
        if (rdp->blimit == 0x7fffffff && rdp->qlen <= rcu_qlowmark)
            rdp->blimit = rcu_blimit;
        if (rdp->qlen == 0 && rdp->qlen_last_fqs_check != 0) {
            rdp->qlen_last_fqs_check = 0;
            rdp->n_force_qs_snap = rsp->n_force_qs;
        } else if (rdp->qlen < rdp->qlen_last_fqs_check - rcu_qhimark) {
            rdp->qlen_last_fqs_check = rdp->qlen;
        }
        // Raised with the interrupts already off.
        if (cpu_has_callbacks_ready_to_invoke(rdp))
            softirq_raise_irqoff(RCU_SOFTIRQ);
    }
}

static __always_inline void __rcu_process_callbacks(rcu_state *rsp, rcu_data *rdp) {
    WARN_ON_ONCE(!rdp->beenonline);
    if (time_passed(READ_ONCE(rsp->jiffies_force_qs)))
        force_quiescent_state(rsp, 1);
    {
        irq_off_guard g;
        rcu_process_gp_end(rsp, rdp);
    }
    rcu_check_quiescent_state(rsp, rdp);
    if (cpu_needs_another_gp(rsp, rdp)) {
        irq_off_guard g;
        spin_lock(&rcu_get_root(rsp)->lock);
        rcu_start_gp(rsp);
    }
    rcu_do_batch(rsp, rdp);
}

static void rcu_process_callbacks(softirq_action *unused) {
    // Each flavour's records kept in registers for its steps, where each
    // step made their addresses again.
    rcu_state *rsp = &rcu_sched_state;
    rcu_data *rdp = &rcu_sched_data;
    asm("" : "+b"(rsp), "+b"(rdp));
    __rcu_process_callbacks(rsp, rdp);
    rsp = &rcu_bh_state;
    rdp = &rcu_bh_data;
    asm("" : "+b"(rsp), "+b"(rdp));
    __rcu_process_callbacks(rsp, rdp);
}

// Barriers: one callback per processor, queued behind everything already
// there.

static DEFINE_MUTEX(rcu_barrier_mutex);
static completion rcu_barrier_completion;
static atomic_t rcu_barrier_cpu_count;
static rcu_head rcu_barrier_head;

static void rcu_barrier_callback(rcu_head *unused) {
    if (atomic_dec_and_test(&rcu_barrier_cpu_count))
        complete(&rcu_barrier_completion);
}

static void _rcu_barrier(void (*call)(rcu_head *, void (*)(rcu_head *))) {
    BUG_ON(in_interrupt());
    mutex_lock(&rcu_barrier_mutex);
    init_completion(&rcu_barrier_completion);
    atomic_set(&rcu_barrier_cpu_count, 1);
    {
        irq_off_guard g;
        atomic_inc(&rcu_barrier_cpu_count);
        call(&rcu_barrier_head, rcu_barrier_callback);
    }
    if (atomic_dec_and_test(&rcu_barrier_cpu_count))
        complete(&rcu_barrier_completion);
    wait_for_completion(&rcu_barrier_completion);
    mutex_unlock(&rcu_barrier_mutex);
}

extern "C" void rcu_barrier_sched(void) { _rcu_barrier(call_rcu_sched); }
EXPORT_KSYM_GPL(rcu_barrier_sched);
extern "C" void rcu_barrier(void) { _rcu_barrier(call_rcu_sched); }
EXPORT_KSYM_GPL(rcu_barrier);
extern "C" void rcu_barrier_bh(void) { _rcu_barrier(call_rcu_bh); }
EXPORT_KSYM_GPL(rcu_barrier_bh);

// Start-up.

static void rcu_init_one(rcu_state *rsp, rcu_data *rdp) {
    rsp->levelcnt[0] = 1;
    rsp->levelspread[0] = 1;
    rsp->level[0] = &rsp->node[0];
    rcu_node *rnp = rcu_get_root(rsp);
    __spin_lock_init(&rnp->lock, "&rcu_get_root(rsp)->lock");
    rnp->gpnum = rnp->completed = 0;
    rnp->qsmask = rnp->qsmaskinit = 0;
    rnp->grplo = rnp->grphi = 0;
    rnp->grpmask = 0;
    rnp->grpnum = rnp->level = 0;
    rnp->parent = nullptr;
    INIT_LIST_HEAD(&rnp->blocked_tasks[0]);
    INIT_LIST_HEAD(&rnp->blocked_tasks[1]);
    spin_lock_init(&rsp->onofflock);
    rsp->signaled = RCU_GP_IDLE;
    rsp->gpnum = rsp->completed = 0;
    rsp->jiffies_force_qs = jiffies;

    rsp->rda[0] = rdp;
    rdp->nxtlist = nullptr;
    for (int i = 0; i < RCU_NEXT_SIZE; i++)
        rdp->nxttail[i] = &rdp->nxtlist;
    rdp->qlen = 0;
    rdp->cpu = 0;
    rdp->mynode = rnp;
    rdp->grpmask = 1UL << (0 - rnp->grplo);
}

static void rcu_init_percpu_data(rcu_state *rsp, rcu_data *rdp) {
    rcu_node *rnp = rcu_get_root(rsp);
    irq_off_guard g;
    spin_lock(&rsp->onofflock);
    spin_lock(&rnp->lock);
    rdp->passed_quiesc = 0;
    rdp->qs_pending = 1;
    rdp->beenonline = 1;
    rdp->preemptable = 0;
    rdp->qlen_last_fqs_check = 0;
    rdp->n_force_qs_snap = rsp->n_force_qs;
    rdp->blimit = rcu_blimit;
    // The processor's bit goes up the hierarchy (one node here).
    unsigned long mask = rdp->grpmask;
    rcu_node *n = rdp->mynode;
    do {
        n->qsmaskinit |= mask;
        mask = n->grpmask;
        if (n == rdp->mynode) {
            rdp->gpnum = n->completed;
            rdp->completed = n->completed;
            rdp->passed_quiesc_completed = n->completed - 1;
        }
        n = n->parent;
    } while (n && !(n->qsmaskinit & mask));
    spin_unlock(&rnp->lock);
    spin_unlock(&rsp->onofflock);
}

extern "C" int rcu_cpu_notify(notifier_entry *self, unsigned long action, void *hcpu) {
    if (action == CPU_ONLINE || action == CPU_ONLINE_FROZEN) {
        rcu_init_percpu_data(&rcu_sched_state, &rcu_sched_data);
        rcu_init_percpu_data(&rcu_bh_state, &rcu_bh_data);
    }
    return NOTIFY_OK;
}

extern "C" __init void rcu_init_boot(void) {
    printk(KERN_INFO "Hierarchical RCU implementation.\n");
    rcu_init_one(&rcu_sched_state, &rcu_sched_data);
    rcu_init_one(&rcu_bh_state, &rcu_bh_data);
    rcu_cpu_notify(nullptr, CPU_ONLINE, (void *)0);
    softirq_set_action(RCU_SOFTIRQ, rcu_process_callbacks);
}

// The first kernel threads exist and none has run yet.
extern "C" void rcu_mark_scheduler_running(void) {
    WARN_ON(sched_nr_switches_total() > 0);
    rcu_sched_started = 1;
}
