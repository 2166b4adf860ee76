// The fair class's operations on the switch and wake-up paths, inline:
// the class table (kernel/sched/fair.cpp) points at them and the scheduler
// core (kernel/sched/core.cpp) calls them directly when the task is fair.
#pragma once

#include "sched_internal.h"

#include <asm/keeping_call.h>
#include <xumel/posix-timers.h>
#include <xumel/rbtree.h>
#include <xumel/sched_signal.h>

// The slice timer's arming, out of line (HRTICK only).
void arm_slice_timer(rq *rq, task_struct *p) REQUIRES(rq->lock);
// A charge added to the group's running totals while its CPU timers run.
void charge_group_time(task_struct *p, u32 delta);

// The inverse of a load weight, 2^32 / weight rounded.
static inline u32 weight_inverse_of(u32 weight) { return 1 + (0xffffffffu - weight / 2) / (weight + 1); }

// delta x weight x inv / 2^32: delta x weight over the weight whose inverse is inv.
static inline u32 weighted_delta_by_inverse(u32 delta, u32 weight, u32 inv) {
    u64 t = (u64)delta * weight;
    if (t >= (1ULL << 32)) {
        // A branch of its own: the two roads' steps merged by selects
        // would take a variable 64-bit shift.
        t = ((t + (1ULL << 15)) >> 16) * inv;
        t = (t + (1ULL << 15)) >> 16;
        asm volatile("" : "+r"(t));
    } else {
        t = ((u64)(u32)t * inv + (1ULL << 31)) >> 32;
    }
    // Held at 2^31 - 1 past it, on a branch of its own: a select would
    // take the bound's constant and a 64-bit compare on the common road.
    if (unlikely((u32)(t >> 32) | ((u32)t >> 31)))
        return 0x7fffffffu;
    return (u32)t;
}

// weighted_delta inline: delta x weight / lw->weight through the inverse.
static inline u32 weighted_delta_inline(u32 delta, u32 weight, load_weight *lw) {
    if (unlikely(!lw->weight_inverse))
        lw->weight_inverse = weight_inverse_of(lw->weight);
    return weighted_delta_by_inverse(delta, weight, lw->weight_inverse);
}

// delta x 1024 / weight as a keeping call whose common case saves two
// registers (weight_scale_keeping, arch/powerpc/kernel/switch_32.S); the
// others are weighted_delta's.
extern "C" u32 weight_scale_keeping(u32 delta, u32 nice0, load_weight *lw);
static inline u32 weight_scale(u32 delta, load_weight *lw) {
    register u32 r3 asm("r3") = delta, r4 asm("r4") = 1024;
    register load_weight *r5 asm("r5") = lw;
    register u32 (*r12)(u32, u32, load_weight *) asm("r12") = weighted_delta;
    asm volatile(KEEPING_BL("weight_scale_keeping")
                 : "+r"(r3), "+r"(r4)
                 : "r"(r5), "r"(r12)
                 : "r0", "memory");
    return r3;
}

// The scaling of a weight other than nice 0's is a keeping call: its
// arithmetic inline would cost the common case saved registers.
static inline u64 virtual_delta(u64 delta, fair_entity *se) {
    if (se->load.weight != 1024)
        return weight_scale((u32)delta, &se->load);
    return delta;
}

// queued: se's queued mark, as the caller read it. An entity not queued
// yet counts in the period and the weight as it will once queued; that
// weight's inverse is made at once, in a register.
static inline u64 slice_of(cfs_rq *q, fair_entity *se, bool queued) {
    unsigned long n = q->nr_running + !queued;
    u64 period = n <= fair_latency_nr ? sysctl_sched_latency
                                      : (u64)sysctl_sched_min_granularity * n;
    if (queued)
        return weighted_delta((u32)period, se->load.weight, &q->load);
    u32 inv = weight_inverse_of(q->load.weight + se->load.weight);
    return weighted_delta_by_inverse((u32)period, se->load.weight, inv);
}

static inline cfs_rq *fair_q() { return &runqueue.fair_q; }
static inline fair_entity *entity_of(rb_tree_node *n) { return rb_entry(n, fair_entity, tree_node); }

// |d| > t on the words of d: t fits in 32 bits (the latency is at most
// 1 s), so only a d of high word 0 or -1 can be within it.
// t: the limit, fair_spread_limit (the switch and the wake-up read it as
// the runqueue's word).
// d: the entity's virtual time less the queue's floor.
static inline void spread_check_diff(cfs_rq *q, u64 d, u32 t) {
    u32 hi = (u32)(d >> 32), lo = (u32)d, sum;
    bool over;
    // A high word of 0 first, branched on alone: a task is placed at the
    // queue's floor or above it (the compiler tests -1 first).
    asm goto("cmpwi %0, 0\n\t"
             "bne- %l[high]"
             :
             : "r"(hi)
             : "cr0"
             : high);
    over = lo > t;
    goto done;
high:
    if (hi == ~0u)
        over = !__builtin_add_overflow(lo, t, &sum); // 2^32 - lo > t
    else
        over = true;
done:
    if (over)
        q->nr_spread_over++;
}

// spread_check_diff of v - x, the difference made with its high word's
// test (the compiler tests it apart).
static inline void spread_check_sub(cfs_rq *q, u64 v, u64 x, u32 t) {
    u32 lo, hi;
    asm goto("subfc %0, %3, %5\n\t"
             "subfe. %1, %2, %4\n\t"
             "bne- %l[high]"
             : "=&r"(lo), "=&r"(hi)
             : "r"((u32)(x >> 32)), "r"((u32)x), "r"((u32)(v >> 32)), "r"((u32)v)
             : "cr0", "xer"
             : high);
    // Rare: its count laid apart, the road past it straight.
    if (unlikely(lo > t))
        q->nr_spread_over++;
    return;
high:
    spread_check_diff(q, v - x, t);
}

static inline void spread_check(cfs_rq *q, fair_entity *se, u32 t = fair_spread_limit) {
    spread_check_diff(q, se->vruntime - q->min_vruntime, t);
}

// spread_check for a new task, placed at its creator's virtual time when it
// runs first, which the floor has passed since: a high word of -1 first.
static inline void spread_check_fresh(cfs_rq *q, fair_entity *se, u32 t) {
    u64 d = se->vruntime - q->min_vruntime;
    u32 hi = (u32)(d >> 32), sum;
    asm goto("cmpwi %0, -1\n\t"
             "bne- %l[other]"
             :
             : "r"(hi)
             : "cr0"
             : other);
    if (unlikely(!__builtin_add_overflow((u32)d, t, &sum))) // 2^32 - lo > t
        q->nr_spread_over++;
    return;
other:
    spread_check_diff(q, d, t);
}

// update_min_vruntime with the running entity's virtual time v known.
static inline void update_min_vruntime_running(cfs_rq *q, u64 v) {
    if (q->leftmost) {
        u64 lv = entity_of(q->leftmost)->vruntime;
        if (time_diff(lv, v) < 0)
            v = lv;
    }
    time_raise(&q->min_vruntime, v);
}

// The same for an entity leaving the queue as it runs, with its spread
// check, on the values in hand: a floor raised to v leaves v at the floor,
// within any limit (t: the limit, as spread_check's). A leftmost entity
// behind v, rare, makes the floor by the steps in order.
__attribute__((always_inline)) static inline void update_min_vruntime_running_spread(cfs_rq *q,
                                                                                    u64 v, u32 t) {
    u64 m = q->min_vruntime;
    if (rb_tree_node *ln = q->leftmost) {
        u64 lv = entity_of(ln)->vruntime;
        if (time_diff(lv, v) < 0) {
            // Each road its own difference: no copy joins them.
            if (time_diff(lv, m) >= 0) {
                q->min_vruntime = lv;
                spread_check_sub(q, v, lv, t);
            } else {
                spread_check_sub(q, v, m, t);
            }
            return;
        }
    }
    if ((s32)((v - m) >> 32) >= 0) {
        q->min_vruntime = v;
        return;
    }
    spread_check_sub(q, v, m, t);
}

static inline void update_min_vruntime(cfs_rq *q) {
    u64 v = q->min_vruntime;
    if (q->cur_entity)
        v = q->cur_entity->vruntime;
    if (q->leftmost) {
        u64 lv = entity_of(q->leftmost)->vruntime;
        if (!q->cur_entity || time_diff(lv, v) < 0)
            v = lv;
    }
    time_raise(&q->min_vruntime, v);
}

// The class's own paths have it inline: most calls find no time to charge.
// The time charged, not 0 when it charged: min_vruntime is then up to date
// for the running entity and the tree as they are (the delta itself, so
// that both roads leave the answer in one register).
// now: the runqueue clock, as the caller read it; curr: the running
// entity, as the caller read it. spread: curr is leaving the queue, and its
// floor and spread check are made here, charged or not (t: its limit).
__attribute__((always_inline)) static inline u32 update_current(cfs_rq *q, fair_entity *curr,
                                                                u64 now, bool spread = false,
                                                                u32 t = 0) {
    if (!curr)
        return 0;
    u32 delta = (u32)now - (u32)curr->exec_start;
    if (!delta) {
        if (spread)
            update_min_vruntime_running_spread(q, curr->vruntime, t);
        return 0;
    }
    // Longer than the longest: the low word's test first, the high word
    // only past it.
    if (unlikely(delta > (u32)curr->exec_max) && !(curr->exec_max >> 32))
        curr->exec_max = delta;
    curr->sum_exec_runtime += delta;
    q->exec_clock += delta;
    // The scaled delta fits in 32 bits, as delta does. The sum is made on
    // each road: one joined after the call would cost the common road a
    // move and a zero.
    u64 v;
    if (likely(curr->load.weight == 1024))
        v = curr->vruntime + delta;
    else
        v = curr->vruntime + weight_scale(delta, &curr->load);
    curr->vruntime = v;
    if (spread)
        update_min_vruntime_running_spread(q, v, t);
    else
        update_min_vruntime_running(q, v);
    curr->exec_start = now;
    if (unlikely(q->group_timers_running)) {
        task_struct *p = task_of_entity(curr);
        if (p->group_sig && p->group_sig->cputimer.running)
            keeping_call(charge_group_time, p, delta);
    }
    return delta;
}

__attribute__((always_inline)) static inline u32 update_current(cfs_rq *q, u64 now) {
    return update_current(q, q->cur_entity, now);
}

__attribute__((always_inline)) static inline u32 update_current(rq *rq) REQUIRES(rq->lock) {
    return update_current(&rq->fair_q, rq->clock);
}

// The balancing, out of line, takes the queue: the tree's address made
// only there, not kept beside the queue's by the insert.
static void fair_tree_insert_color(rb_tree_node *n, cfs_rq *q) { rb_insert_color(n, &q->timeline); }

static inline void fair_tree_insert(cfs_rq *q, fair_entity *se) {
    rb_tree_node *n = &se->tree_node, *parent = q->timeline.rb_node;
    // A lone root is black and the leftmost; the key is made only for a
    // tree with nodes to compare it with, and the walk starts at the root
    // it has loaded.
    if (!parent) {
        q->leftmost = n;
        rb_link_node(n, nullptr, &q->timeline.rb_node);
        n->rb_parent_color = RB_BLACK;
        return;
    }
    s64 key = time_diff(se->vruntime, q->min_vruntime);
    bool leftmost = true;
    rb_tree_node **link;
    for (;;) {
        if (key < time_diff(entity_of(parent)->vruntime, q->min_vruntime)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
        if (!*link)
            break;
        parent = *link;
    }
    if (leftmost)
        q->leftmost = n;
    rb_link_node(n, parent, link);
    // A red leaf under a black parent needs no balancing.
    if (rb_is_red(parent))
        keeping_call(fair_tree_insert_color, n, q);
}

// rb_erase_simple on the links in hand, each test spent where it is made:
// the switch, which has this inline, then keeps no saved condition field.
static inline bool fair_erase_simple(rb_tree_node *n, rb_tree_node *left, rb_tree_node *right,
                                     rb_tree_node *parent, rb_tree_root *root) {
    if (left && right)
        return false;
    rb_tree_node *child = left ? left : right;
    if (child)
        child->rb_parent_color = (child->rb_parent_color & 2) | (unsigned long)parent | RB_BLACK;
    else if (parent && rb_is_black(n))
        return false;
    rb_change_child(n, child, parent, root);
    return true;
}

// n: the entity's node, where the caller holds it (the pick's leftmost).
static inline void fair_tree_remove(cfs_rq *q, fair_entity *se, rb_tree_node *n) {
    // Read once: the leftmost cache's store may alias them.
    rb_tree_node *left = n->rb_left, *right = n->rb_right, *parent = rb_parent(n);
    // The only node is the leftmost one: the tree and the cache emptied,
    // tested first with one branch.
    if (!((u32)left | (u32)right | (u32)parent)) {
        q->timeline.rb_node = nullptr;
        q->leftmost = nullptr;
        return;
    }
    // The leftmost node has no left child, so at most a red leaf on its
    // right: that leaf, or else its parent, comes next.
    if (q->leftmost == n)
        q->leftmost = right ? right : parent;
    if (!fair_erase_simple(n, left, right, parent, &q->timeline))
        keeping_call(rb_erase, n, &q->timeline);
}

static inline void fair_tree_remove(cfs_rq *q, fair_entity *se) {
    fair_tree_remove(q, se, &se->tree_node);
}

static inline void end_wait(u64 now, fair_entity *se) {
    u64 waited = now - se->wait_start;
    stat_max64(&se->wait_max, waited);
    stat_inc64(&se->wait_count);
    se->wait_sum += waited;
    se->wait_start = 0;
}

// Buddies are rare: both are tested with one branch first.
static inline void clear_buddies(cfs_rq *q, fair_entity *se) {
    fair_entity *last = q->last_buddy, *next = q->next_buddy;
    if (likely(!((u32)last | (u32)next)))
        return;
    if (last == se)
        q->last_buddy = nullptr;
    if (next == se)
        q->next_buddy = nullptr;
}

// The feature tests inline: the timer is off by default. feat: the
// feature word as the caller read it (once for a whole switch or wake-up:
// nothing changes it while the runqueue lock is held with interrupts off).
static inline void fair_arm_slice_timer(rq *rq, task_struct *p,
                                        u32 feat = sysctl_sched_features) REQUIRES(rq->lock) {
    if (feat & SF_HRTICK)
        keeping_call(arm_slice_timer, rq, p);
}

static inline void fair_after_change(rq *rq, u32 feat = sysctl_sched_features) REQUIRES(rq->lock) {
    task_struct *curr = rq->curr;
    if ((feat & SF_HRTICK) && curr->sched_ops == &fair_policy_class &&
        rq->fair_q.nr_running < rq->latency_nr)
        keeping_call(arm_slice_timer, rq, curr);
}

static inline void place_entity(cfs_rq *q, fair_entity *se, int initial,
                                u32 feat = sysctl_sched_features) {
    u64 v = q->min_vruntime;
    if (initial && (feat & SF_START_DEBIT))
        v += virtual_delta(fair_slice(q, se), se);
    if (!initial && (feat & SF_FAIR_SLEEPERS)) {
        u64 thresh = sysctl_sched_latency;
        if ((feat & SF_NORMALIZED_SLEEPER) && task_of_entity(se)->policy != SCHED_IDLE)
            thresh = virtual_delta(thresh, se);
        if (feat & SF_GENTLE_FAIR_SLEEPERS)
            thresh /= 2;
        v -= thresh;
    }
    time_raise(&se->vruntime, v);
}

// place_entity of a woken entity with the sleeper features off, at the
// floor at least, and its spread check (against the limit, as spread_check's):
// an entity raised to the floor is within it, and one ahead of it is
// checked on the times in hand.
// tp: the limit's word, read only where the check needs it.
// Gives back the virtual time placed, for the wake-up's preemption check.
static inline u64 place_woken_spread(cfs_rq *q, fair_entity *se, const u32 *tp) {
    u64 m = q->min_vruntime, sv = se->vruntime;
    // time_raise's test, branched on the record bit of the difference:
    // the raise, most often taken, is the road straight on.
    asm goto("subfc 0, %1, %3\n\t"
             "subfe. 0, %0, %2\n\t"
             "blt %l[ahead]"
             :
             : "r"((u32)(sv >> 32)), "r"((u32)sv), "r"((u32)(m >> 32)), "r"((u32)m)
             : "r0", "cr0", "xer"
             : ahead);
    se->vruntime = m;
    return m;
ahead:
    spread_check_sub(q, sv, m, *(const volatile u32 *)tp);
    // Read again on this rare road: the raise's value then needs no copy.
    asm("" : "+r"(se));
    return se->vruntime;
}

// A woken entity's placement with the sleeper features on, and its spread
// check (t: the limit): out of line, through a keeping call, as they are
// off by default.
static void place_sleeper_spread(cfs_rq *q, fair_entity *se, u32 feat, u32 t) {
    place_entity(q, se, 0, feat);
    spread_check(q, se, t);
}

static inline u64 elapsed_since(u64 now, u64 start) {
    s64 d = time_diff(now, start);
    return d < 0 ? 0 : (u64)d;
}

// now: the runqueue clock as the caller read it (once: the stores of the
// steps may alias it); queued: the entity's queued mark, as the caller
// read it under the lock.
// fresh: a new task's first enqueue, the fork's placement behind the floor.
__attribute__((always_inline)) static inline void fair_enqueue(rq *rq, task_struct *p, int wakeup,
                                                                int head, u32 feat, u64 now,
                                                                bool queued, u64 *placed = nullptr,
                                                                bool fresh = false)
    REQUIRES(rq->lock) {
    cfs_rq *q = &rq->fair_q;
    fair_entity *se = &p->se;
    if (!queued) {
        // Read once: the charge's stores may alias it.
        fair_entity *curr = q->cur_entity;
        update_current(q, curr, now);
        unsigned long w = se->load.weight;
        q->load.weight += w;
        q->load.weight_inverse = 0;
        rq->load.weight += w;
        rq->load.weight_inverse = 0;
        list_add_tail(&se->queue_link, &q->entity_list);
        q->nr_running++;
        se->queued = 1;
        if (wakeup) {
            // The spread check at the placement, with its values in hand.
            u64 v;
            if (likely(!(feat & SF_FAIR_SLEEPERS))) {
                v = place_woken_spread(q, se, &rq->spread_limit);
            } else {
                keeping_call(place_sleeper_spread, q, se, feat, rq->spread_limit);
                v = se->vruntime;
            }
            if (placed)
                *placed = v;
            if (se->sleep_start) {
                u64 d = elapsed_since(now, se->sleep_start);
                stat_max64(&se->sleep_max, d);
                se->sleep_start = 0;
                se->sleep_sum += d;
            }
            if (se->block_start) {
                u64 d = elapsed_since(now, se->block_start);
                stat_max64(&se->block_max, d);
                se->block_start = 0;
                se->sleep_sum += d;
                if (p->exec_bits & EXEC_IN_IOWAIT) {
                    se->iowait_sum += d;
                    se->iowait_count++;
                }
                // The sleep profiler comes with the profiling buffer.
            }
        }
        bool running = se == curr;
        if (!running)
            se->wait_start = now;
        if (fresh)
            spread_check_fresh(q, se, rq->spread_limit);
        else if (!wakeup)
            spread_check(q, se, rq->spread_limit);
        if (!running)
            fair_tree_insert(q, se);
    }
    fair_after_change(rq, feat);
}

// state: the task's run state, as the caller read it under the lock.
// spread: the entity's spread check is made here, where the floor is made,
// for the caller's put-back (fair_put_previous's dequeued).
__attribute__((always_inline)) static inline void fair_dequeue(rq *rq, task_struct *p, int sleep,
                                                                u32 feat, u64 now, long state,
                                                                bool spread = false) REQUIRES(rq->lock) {
    cfs_rq *q = &rq->fair_q;
    fair_entity *se = &p->se;
    fair_entity *curr = q->cur_entity; // the steps below leave it as it is
    // running: se is the running entity, whose leaving changes neither the
    // running entity nor the tree.
    auto steps = [&](bool running) __attribute__((always_inline)) NO_THREAD_SAFETY_ANALYSIS {
        u32 t = spread ? rq->spread_limit : 0;
        u32 charged = update_current(q, curr, now, spread && running, t);
        if (sleep) {
            if (state & RS_INTERRUPTIBLE)
                se->sleep_start = now;
            if (state & RS_UNINTERRUPTIBLE)
                se->block_start = now;
        }
        if (!running)
            end_wait(now, se);
        clear_buddies(q, se);
        if (!running)
            fair_tree_remove(q, se);
        unsigned long w = se->load.weight;
        q->load.weight -= w;
        q->load.weight_inverse = 0;
        rq->load.weight -= w;
        rq->load.weight_inverse = 0;
        // Nothing reads the link of an entity off the queue: it is not cleared.
        __list_del(se->queue_link.prev, se->queue_link.next);
        q->nr_running--;
        se->queued = 0;
        // The running entity leaving after its charge changed neither the
        // running entity nor the tree since; before it, the running entity
        // is se.
        if (!running) {
            update_min_vruntime(q);
            if (spread)
                spread_check(q, se, t);
        } else if (!spread && !charged) {
            update_min_vruntime_running(q, se->vruntime);
        }
        fair_after_change(rq, feat);
    };
    // The switch's sleep, whose task is most often the running one, has a
    // copy of the steps for each case: no flag carries the test through.
    if (!spread)
        steps(se == curr);
    else if (likely(se == curr))
        steps(true);
    else
        steps(false);
}

// -1: se is not behind curr; 1: far enough behind to preempt; 0: not far enough.
// feat: the feature word as the caller read it; q: the fair queue, as the
// caller holds its address. The lag is taken once and tested on its words:
// the granularity, scaled or not, is below 2^32, so a lag of a high word
// other than 0 is past it, and the rest is kept in words.
// granp: the granularity's word, read only past the lag's sign.
__attribute__((always_inline)) static inline int
fair_wakeup_preempts(fair_entity *curr, fair_entity *se, u32 feat, cfs_rq *q = fair_q(),
                     const u32 *granp = &sysctl_sched_wakeup_granularity,
                     const u64 *svp = nullptr, bool ahead = false) {
    // svp: se's virtual time where the caller holds it.
    u64 cv = curr->vruntime, sv = svp ? *svp : se->vruntime;
    u32 dh, dl;
    if (ahead) {
        // A caller that tests for 1 alone, whose se is most often behind
        // curr (a new task run first): the lag made once, and a lag of 0
        // answers 0, which the caller takes as -1.
        asm goto("subfc %1, %5, %3\n\t"
                 "subfe. %0, %4, %2\n\t"
                 "blt %l[behind]"
                 : "=&r"(dh), "=&r"(dl)
                 : "r"((u32)(cv >> 32)), "r"((u32)cv), "r"((u32)(sv >> 32)), "r"((u32)sv)
                 : "cr0", "xer"
                 : behind);
    } else {
        // vdiff <= 0 most often: se - curr not negative says so by the sign of
        // its high word alone, one branch (the difference's one value that
        // says otherwise, -2^63, goes on to the exact tests).
        asm goto("subfc 0, %1, %3\n\t"
                 "subfe. 0, %0, %2\n\t"
                 "bge %l[behind]"
                 :
                 : "r"((u32)(cv >> 32)), "r"((u32)cv), "r"((u32)(sv >> 32)), "r"((u32)sv)
                 : "r0", "cr0", "xer"
                 : behind);
        u64 vdiff = cv - sv;
        dh = (u32)(vdiff >> 32);
        dl = (u32)vdiff;
        if ((s32)dh < 0)
            return -1;
    }
    {
        if (dh)
            return 1;
        u32 gran = *granp;
        fair_entity *scale = (feat & SF_ASYM_GRAN) ? se : curr;
        bool unscaled = scale->load.weight == 1024;
        // The adaptive bound only lowers the granularity: a lag past it
        // unscaled preempts whatever the bound.
        if (unscaled && dl > gran)
            return 1;
        if (q->cur_entity && (feat & SF_ADAPTIVE_GRAN)) {
            u64 run = curr->sum_exec_runtime - curr->sum_at_pick;
            // The count doubled in its word: it is far below 2^31.
            u64 expected = se->avg_wakeup * (2 * (u32)q->nr_running);
            if (!u64_greater(expected, run)) {
                gran = 0;
            } else {
                u64 left = expected - run;
                u32 lh = (u32)(left >> 32);
                asm("" : "+r"(lh)); // tested as a word, not as a 64-bit compare
                if (!lh) {
                    if ((u32)left < gran)
                        gran = (u32)left;
                } else if ((s32)lh < 0) {
                    // A bound past 2^63 is a negative granularity: any lag is
                    // past it unscaled, and its low word is what a weight scales.
                    if (unscaled)
                        return 1;
                    gran = (u32)left;
                }
            }
        }
        if (!unscaled)
            gran = weight_scale(gran, &scale->load);
        return dl > gran ? 1 : 0;
    }
behind:
    return -1;
}

// A queued entity that is not running, so in the tree, taken out of it
// to run; now: the runqueue clock, as the caller read it.
__attribute__((always_inline)) static inline void fair_take_from_tree(cfs_rq *q, fair_entity *se,
                                                                      u64 now) {
    end_wait(now, se);
    fair_tree_remove(q, se);
}

// The same for the leftmost entity, whose node n the caller holds.
__attribute__((always_inline)) static inline void fair_take_leftmost(cfs_rq *q, fair_entity *se,
                                                                     rb_tree_node *n, u64 now) {
    end_wait(now, se);
    fair_tree_remove(q, se, n);
}

// fair_set_next past its queued step.
__attribute__((always_inline)) static inline void fair_set_next_started(rq *rq, fair_entity *se,
                                                                        u64 now)
    REQUIRES(rq->lock) {
    cfs_rq *q = &rq->fair_q;
    se->exec_start = now;
    q->cur_entity = se;
    if (rq->load.weight >= 2 * se->load.weight) {
        u64 ran = se->sum_exec_runtime - se->sum_at_pick;
        stat_max64(&se->slice_max, ran);
    }
    se->sum_at_pick = se->sum_exec_runtime;
}

// now: the runqueue clock, as the caller read it.
__attribute__((always_inline)) static inline void fair_set_next(rq *rq, fair_entity *se, u64 now)
    REQUIRES(rq->lock) {
    if (se->queued)
        fair_take_from_tree(&rq->fair_q, se, now);
    fair_set_next_started(rq, se, now);
}

// A buddy over the leftmost entity left when it is not too far ahead of
// it, the last buddy over the next; the choice's buddies cleared, and the
// choice taken out of the tree if it is queued.
// cur_stale: as fair_pick_next's.
static fair_entity *fair_pick_buddy(rq *rq, fair_entity *left, u32 feat, bool cur_stale)
    REQUIRES(rq->lock) {
    cfs_rq *q = &rq->fair_q;
    fair_entity *se = left, *next = q->next_buddy, *last = q->last_buddy;
    if (cur_stale)
        q->cur_entity = nullptr;
    if (next && fair_wakeup_preempts(next, left, feat, q) < 1)
        se = next;
    if (last && fair_wakeup_preempts(last, left, feat, q) < 1)
        se = last;
    clear_buddies(q, se);
    if (se->queued)
        fair_take_from_tree(q, se, rq->clock);
    return se;
}

// cur_stale: the running entity was put back without its pointer cleared
// (the switch's put-back): the buddies' test reads it cleared, and the
// caller clears it when nothing is picked here.
// now: the runqueue clock (rq->clock), as the caller read it.
__attribute__((always_inline)) static inline task_struct *fair_pick_next(rq *rq, u32 feat, u64 now,
                                                                          bool cur_stale = false)
    REQUIRES(rq->lock) {
    cfs_rq *q = &rq->fair_q;
    // A buddy is picked only over a leftmost entity: with none there is
    // nothing to pick (the caller clears a stale running entity). An empty
    // queue has an empty tree, so its count is not tested apart.
    rb_tree_node *ln = q->leftmost;
    if (!ln)
        return nullptr;
    fair_entity *se = entity_of(ln);
    // With no buddy there is nothing to choose nor to clear; the choice is
    // out of line (fair_pick_buddy) and costs the pick no registers. The
    // leftmost entity is in the tree, so queued.
    if (unlikely((u32)q->next_buddy | (u32)q->last_buddy))
        se = keeping_call(fair_pick_buddy, rq, se, feat, cur_stale);
    else
        fair_take_leftmost(q, se, ln, now);
    fair_set_next_started(rq, se, now);
    task_struct *p = task_of_entity(se);
    fair_arm_slice_timer(rq, p, feat);
    return p;
}

// keep_cur: the running entity's pointer is left for the caller, whose
// pick stores it again (fair_pick_next's cur_stale); dequeued: the caller
// has just taken p off the runqueue, so it is not queued, and the dequeue
// made its spread check (fair_dequeue's spread).
__attribute__((always_inline)) static inline void fair_put_previous(rq *rq, task_struct *p, u64 now,
                                                                     bool keep_cur = false,
                                                                     bool dequeued = false)
    REQUIRES(rq->lock) {
    cfs_rq *q = &rq->fair_q;
    fair_entity *se = &p->se;
    // Read once: the spread count's store may alias it.
    bool queued = !dequeued && se->queued;
    if (queued)
        update_current(q, now);
    if (!dequeued)
        spread_check(q, se, rq->spread_limit);
    if (queued) {
        se->wait_start = now;
        fair_tree_insert(q, se);
    }
    if (!keep_cur)
        q->cur_entity = nullptr;
}

// The class table's forms, which read the feature word themselves.
static inline void fair_enqueue(rq *rq, task_struct *p, int wakeup, int head) REQUIRES(rq->lock) {
    fair_enqueue(rq, p, wakeup, head, sysctl_sched_features, rq->clock, p->se.queued);
}
static inline void fair_dequeue(rq *rq, task_struct *p, int sleep) REQUIRES(rq->lock) {
    fair_dequeue(rq, p, sleep, sysctl_sched_features, rq->clock, p->run_state);
}
static inline task_struct *fair_pick_next(rq *rq) REQUIRES(rq->lock) {
    return fair_pick_next(rq, sysctl_sched_features, rq->clock);
}
static inline void fair_put_previous(rq *rq, task_struct *p) REQUIRES(rq->lock) {
    fair_put_previous(rq, p, rq->clock);
}

static inline void fair_set_current(rq *rq) REQUIRES(rq->lock) {
    fair_set_next(rq, &rq->curr->se, rq->clock);
}

// Step 11 of the check: the lag of p behind the running task curr.
__attribute__((always_inline)) static inline void fair_preempt_by_lag(rq *rq, task_struct *curr,
                                                                      task_struct *p, u32 feat,
                                                                      cfs_rq *q,
                                                                      const u64 *pv = nullptr,
                                                                      bool ahead = false)
    REQUIRES(rq->lock) {
    if (fair_wakeup_preempts(&curr->se, &p->se, feat, q, &rq->wakeup_granularity, pv, ahead) == 1) {
        mark_resched_inline(curr, rq);
        // The queue's size first: with few tasks it answers at once.
        if ((feat & SF_LAST_BUDDY) && q->nr_running >= rq->latency_nr && curr->se.queued &&
            curr != rq->idle_thread && curr->policy != SCHED_IDLE)
            q->last_buddy = &curr->se;
    }
}

// The check's steps past the features that decide by themselves: a
// reschedule already due, a woken task that is not a normal one (batch
// and idle tasks do not preempt at wake-up), a running idle-policy task,
// marked to reschedule.
static __attribute__((always_inline)) inline bool
fair_preempt_decided(rq *rq, task_struct *curr, const task_struct *p) REQUIRES(rq->lock) {
    if (test_tsk_need_resched(curr))
        return true;
    if (p->policy != SCHED_NORMAL)
        return true;
    if (curr->policy == SCHED_IDLE) {
        mark_resched_inline(curr, rq);
        return true;
    }
    return false;
}

// The check's steps from the next buddy on, in order, for a feature word
// with a buddy or an immediate-preemption feature on, or preemption off
// (out of line: the default has none of them).
static void fair_check_preempt_features(rq *rq, task_struct *p, int wake_flags, u32 feat)
    REQUIRES(rq->lock) {
    cfs_rq *q = &rq->fair_q;
    task_struct *curr = current;
    // Read where a buddy feature asks for it: nothing here changes the count.
    auto scale = [q] { return q->nr_running >= fair_latency_nr; };
    if ((feat & SF_NEXT_BUDDY) && scale() && !(wake_flags & WAKE_FORK) &&
        p->policy != SCHED_IDLE)
        q->next_buddy = &p->se;
    if (fair_preempt_decided(rq, curr, p))
        return;
    if (((feat & SF_WAKEUP_SYNC) && (wake_flags & WAKE_SYNC)) ||
        ((feat & SF_WAKEUP_OVERLAP) && curr->se.avg_overlap < sched_migration_cost &&
         p->se.avg_overlap < sched_migration_cost)) {
        mark_resched_inline(curr, rq);
        return;
    }
    if ((feat & SF_WAKEUP_RUNNING) && p->se.avg_running < curr->se.avg_running) {
        if (p->policy != SCHED_IDLE)
            q->next_buddy = &p->se;
        mark_resched_inline(curr, rq);
        return;
    }
    if (!(feat & SF_WAKEUP_PREEMPT))
        return;
    fair_preempt_by_lag(rq, curr, p, feat, q);
}

// charged: the running entity's time was just charged at this clock by the
// fair enqueue of p, so the charge here would find nothing; and p, just
// enqueued, is not the running task, which stays queued while it runs (only
// the idle task runs unqueued, and it is never enqueued).
// The running task is the current one: the runqueue's curr changes only
// inside the switch, under the lock. fresh: p is a new task at its first
// enqueue (fair_wakeup_preempts's ahead).
__attribute__((always_inline)) static inline void
fair_check_preempt_core(rq *rq, task_struct *p, int wake_flags, bool charged,
                        u32 feat = sysctl_sched_features, const u64 *pv = nullptr,
                        bool fresh = false)
    REQUIRES(rq->lock) {
    cfs_rq *q = &rq->fair_q;
    task_struct *curr = current;
    if (!charged)
        update_current(rq);
    if (rt_prio(p->prio)) {
        mark_resched_inline(curr, rq);
        return;
    }
    // A charge at the enqueue was a fair task's: its class is not read
    // again, nor is it tested against the running one.
    if (!charged && (p->sched_ops != &fair_policy_class || p == curr))
        return;
    // The features of the steps below by one mask: preemption alone on,
    // as by default, leaves the buddy and immediate-preemption steps out.
    const u32 mask = SF_NEXT_BUDDY | SF_WAKEUP_SYNC | SF_WAKEUP_OVERLAP | SF_WAKEUP_RUNNING |
                     SF_WAKEUP_PREEMPT;
    if (unlikely((feat & mask) != SF_WAKEUP_PREEMPT)) {
        keeping_call(fair_check_preempt_features, rq, p, wake_flags, feat);
        return;
    }
    if (fair_preempt_decided(rq, curr, p))
        return;
    fair_preempt_by_lag(rq, curr, p, feat, q, pv, fresh);
}

static inline void fair_check_preempt(rq *rq, task_struct *p, int wake_flags) REQUIRES(rq->lock) {
    fair_check_preempt_core(rq, p, wake_flags, false);
}

// The fair class's fork placement, in line in the fork (the class table's
// fork_placement calls the same body).
__attribute__((always_inline)) static inline void fair_fork_placement_inline(task_struct *p) {
    rq *rq = &runqueue;
    asm("" : "+r"(rq)); // kept in a register, not rebuilt at each use
    cfs_rq *q = &rq->fair_q;
    // The runqueue's own lock steps, from rq's register.
    unsigned long flags = rq_spin_lock_irqsave(rq);
    u64 now = update_rq_clock(rq);
    // Read once: the charge's stores may alias it.
    fair_entity *curr = q->cur_entity, *se = &p->se;
    update_current(q, curr, now);
    if (curr)
        se->vruntime = curr->vruntime;
    // fair_place_entity's initial placement, for a task not queued yet.
    u64 v = q->min_vruntime;
    if (sched_feat(SF_START_DEBIT))
        v += virtual_delta(slice_of(q, se, false), se);
    time_raise(&se->vruntime, v);
    if (sysctl_sched_child_runs_first && curr && time_diff(curr->vruntime, se->vruntime) < 0) {
        u64 v = curr->vruntime;
        curr->vruntime = se->vruntime;
        se->vruntime = v;
        mark_resched_inline(rq->curr, rq);
    }
    rq_spin_unlock_irqrestore(rq, flags);
}

// In line in fork_task; the exported name calls the same body.
static __always_inline void sched_fork_setup_inline(task_struct *p, unsigned long clone_flags) {
    sched_entity_reset_inline(p);
    p->run_state = RS_WAKING; // no wake-up touches it until its first enqueue
    p->locks_held = 1; // the runqueue lock its first switch hands it
    if (p->exec_bits & EXEC_RESET_ON_FORK) {
        if (p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
            p->policy = SCHED_NORMAL;
            p->prio_normal = p->prio_static;
        }
        if (p->prio_static < NICE_TO_PRIO(0)) {
            p->prio_static = p->prio_normal = NICE_TO_PRIO(0);
            task_set_weight(p);
        }
        p->exec_bits &= ~EXEC_RESET_ON_FORK;
    }
    p->prio = current->prio_normal;
    if (!rt_prio(p->prio))
        p->sched_ops = &fair_policy_class;
    // The fair class's placement in line; another class's through its table.
    if (p->sched_ops == &fair_policy_class)
        fair_fork_placement_inline(p);
    else if (p->sched_ops->fork_placement)
        p->sched_ops->fork_placement(p);
    // Field by field: cleared whole, the record took a call of memset.
    sched_delay_info *si = &p->sched_info;
    si->run_count = 0;
    si->delay_total = 0;
    si->arrived_at = 0;
    si->queued_at = 0;
    si->bkl_count = 0;
}
