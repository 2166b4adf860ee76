// The grace-period records of the two RCU flavours (kernel/rcupdate.cpp):
// a one-node hierarchy for the one processor, and its per-processor data
// with the four-segment callback list.
#pragma once

#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/rcupdate.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

#define RCU_NUM_LVLS 1
#define NUM_RCU_NODES 1

// Signalled states.
enum : u8 {
    RCU_GP_IDLE = 0,
    RCU_GP_INIT = 1,
    RCU_SIGNAL_INIT = 3, // forcing allowed
};

// Callback segments: each tail points at the next pointer of the
// segment's last callback.
enum : int {
    RCU_DONE_TAIL = 0,       // grace period over: may run now
    RCU_WAIT_TAIL = 1,       // waiting for the current grace period
    RCU_NEXT_READY_TAIL = 2, // will wait for the next one
    RCU_NEXT_TAIL = 3,       // newly queued
    RCU_NEXT_SIZE = 4,
};

#define RCU_JIFFIES_TILL_FORCE_QS 3

struct rcu_node {
    spinlock_t lock;
    long gpnum;
    long completed;
    unsigned long qsmask;     // CPUs still owing a quiescent state
    unsigned long qsmaskinit; // CPUs online
    unsigned long grpmask;    // this node's bit in its parent
    int grplo, grphi;
    u8 grpnum, level;
    rcu_node *parent;
    list_head blocked_tasks[2]; // kept empty: no preemptible readers
};

struct rcu_data {
    long completed;
    long gpnum;
    long passed_quiesc_completed; // completed number at the last quiescent state
    u8 passed_quiesc, qs_pending, beenonline, preemptable;
    rcu_node *mynode;
    unsigned long grpmask;
    rcu_head *nxtlist;
    rcu_head **nxttail[RCU_NEXT_SIZE];
    long qlen;
    long qlen_last_fqs_check;
    unsigned long n_force_qs_snap;
    long blimit; // callbacks run per softirq pass
    unsigned long n_rcu_pending, n_rp_qs_pending, n_rp_cb_ready, n_rp_cpu_needs_gp,
        n_rp_gp_completed, n_rp_gp_started, n_rp_need_fqs, n_rp_need_nothing;
    int cpu;
};

struct rcu_state {
    rcu_node node[NUM_RCU_NODES];
    rcu_node *level[RCU_NUM_LVLS];
    int levelcnt[RCU_NUM_LVLS];
    u8 levelspread[RCU_NUM_LVLS];
    rcu_data *rda[1];
    u8 signaled;
    long gpnum;     // last started
    long completed; // last finished
    spinlock_t onofflock;
    unsigned long jiffies_force_qs;
    unsigned long n_force_qs;
    long gp_start_completed; // completed - 1 when the grace period started
};

extern "C" {
extern rcu_state rcu_sched_state, rcu_bh_state;
extern rcu_data rcu_sched_data, rcu_bh_data;
extern int rcu_blimit, rcu_qhimark, rcu_qlowmark;
}

static inline rcu_node *rcu_get_root(rcu_state *rsp) { return &rsp->node[0]; }
static inline bool rcu_gp_in_progress(const rcu_state *rsp) {
    return READ_ONCE(rsp->completed) != READ_ONCE(rsp->gpnum);
}

// A quiescent state of the flavour: the scheduler's switch has it inline,
// with a set flag it has in a register (any value but 0).
static inline void rcu_qs_note(rcu_data *rdp, u8 passed = 1) {
    rdp->passed_quiesc_completed = rdp->completed;
    barrier();
    rdp->passed_quiesc = passed;
}
