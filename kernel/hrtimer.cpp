// High-resolution timers: the CPU base with one red-black tree per clock,
// queueing, cancelling and forwarding; the expiry split between the
// interrupt (interrupt-safe timers) and the HRTIMER softirq (the rest, from
// the bases' expired lists); low-resolution mode run from the tick, the
// switch to high-resolution mode, and sleeping on a timer (nanosleep).
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/clockchips.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/hrtimer.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/wait.h>

#include "hrtimer_internal.h"
#include "softirq_internal.h"
#include "time/tick_internal.h"

// The one CPU base is ready before start-up: timers may be queued before
// hrtimers_init installs the softirq handler.
#define HRTIMER_BASE_INIT(i, fn)                                                       \
    { &hrtimer_cpu_base, (i), RB_ROOT,                                                 \
      { &hrtimer_cpu_base.clock_base[i].expired, &hrtimer_cpu_base.clock_base[i].expired }, \
      nullptr, { HRTIMER_LOW_RES_NSEC }, (fn), { 0 }, { 0 } }

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wuninitialized"
extern "C" {
hrtimer_cpu_state hrtimer_cpu_base = {
    __SPIN_LOCK_UNLOCKED("&cpu_base->lock"),
    { HRTIMER_BASE_INIT(CLOCK_REALTIME, ktime_get_real), HRTIMER_BASE_INIT(CLOCK_MONOTONIC, ktime_get) },
    { KTIME_MAX },
    0,
    0,
    0,
    0,
    0,
    { 0 },
    { __SPIN_LOCK_UNLOCKED(&hrtimer_cpu_base.wait.lock),
      { &hrtimer_cpu_base.wait.waiters, &hrtimer_cpu_base.wait.waiters } },
};
int hrtimer_hres_enabled = 1;
}
#pragma clang diagnostic pop

static int setup_hrtimer_hres(char *str) {
    if (!strcmp(str, "off"))
        hrtimer_hres_enabled = 0;
    else if (!strcmp(str, "on"))
        hrtimer_hres_enabled = 1;
    else
        return 0;
    return 1;
}
__setup("highres=", setup_hrtimer_hres);

// Queueing and dequeueing; the CPU base lock is held.

// Equal expiries queue behind the earlier ones. Returns whether the timer
// became the base's earliest.
static bool hrtimer_enqueue(hrtimer *timer, hrtimer_clock_base *base) {
    rb_tree_node **link = &base->active.rb_node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        hrtimer *entry = rb_entry(parent, hrtimer, node);
        if (timer->expires.tv64 < entry->expires.tv64) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    if (leftmost)
        base->first = &timer->node;
    rb_link_node(&timer->node, parent, link);
    rb_insert_color(&timer->node, &base->active);
    timer->state |= HRTIMER_STATE_ENQUEUED;
    return leftmost;
}

// A timer's hard expiry on the monotonic clock the device counts: the
// expiry minus its base's offset. A clock set behind the monotonic one has
// a negative offset, and a far expiry on it (up to the saturated seconds
// maximum) would wrap past the largest time into the past: it stays the
// largest instead.
static ktime hrtimer_expiry_mono(const hrtimer *timer, const hrtimer_clock_base *base) {
    if (base->offset.tv64 < 0 && timer->expires.tv64 > KTIME_MAX + base->offset.tv64)
        return ktime_max();
    return ktime_sub(timer->expires, base->offset);
}

// The time of the base's clock at monotonic time now. A clock beyond the
// largest time (the wall clock run past 2038-01-19 03:14:07) stays there,
// so that every timer of its base is due: wrapped, it would lie before
// them all while their expiries on the monotonic clock lie in the past,
// and the device would be asked for a time before 0.
static ktime hrtimer_base_now(ktime now, const hrtimer_clock_base *base) {
    ktime t = ktime_add(now, base->offset);
    if (base->offset.tv64 >= 0 && t.tv64 < now.tv64)
        return ktime_max();
    return t;
}

static void hrtimer_reprogram_all(hrtimer_cpu_state *cpu_base, bool skip_equal) {
    ktime next = ktime_max();
    for (auto &base : cpu_base->clock_base) {
        if (!base.first)
            continue;
        hrtimer *timer = rb_entry(base.first, hrtimer, node);
        ktime expires = hrtimer_expiry_mono(timer, &base);
        if (expires.tv64 < 0)
            expires.tv64 = 0;
        if (expires.tv64 < next.tv64)
            next = expires;
    }
    if (skip_equal && next.tv64 == cpu_base->expires_next.tv64)
        return;
    cpu_base->expires_next = next;
    if (next.tv64 != KTIME_MAX)
        tick_device_program(next, 1);
}

static void hrtimer_unqueue(hrtimer *timer, hrtimer_clock_base *base, unsigned long newstate,
                            bool reprogram) {
    if (timer->state & HRTIMER_STATE_ENQUEUED) {
        if (list_empty(&timer->cb_entry)) {
            if (base->first == &timer->node) {
                base->first = rb_next(&timer->node);
                hrtimer_cpu_state *cpu_base = base->cpu_base;
                if (reprogram && cpu_base->hres_active &&
                    hrtimer_expiry_mono(timer, base).tv64 == cpu_base->expires_next.tv64)
                    hrtimer_reprogram_all(cpu_base, true);
            }
            rb_erase(&timer->node, &base->active);
        } else {
            list_del_init(&timer->cb_entry);
        }
    }
    timer->state = newstate;
}

// Programs the device for the timer when it is earlier than what is
// programmed: 0, or -ETIME when its expiry has passed.
static int hrtimer_reprogram_one(hrtimer *timer, hrtimer_clock_base *base) {
    hrtimer_cpu_state *cpu_base = base->cpu_base;
    ktime expires = hrtimer_expiry_mono(timer, base);
    WARN_ON_ONCE(timer->expires.tv64 < 0);
    if (hrtimer_callback_running(timer))
        return 0;
    if (expires.tv64 < 0)
        return -ETIME;
    if (expires.tv64 >= cpu_base->expires_next.tv64 || cpu_base->hang_detected)
        return 0;
    int res = tick_device_program(expires, 0);
    if (!res)
        cpu_base->expires_next = expires;
    return res;
}

static void hrtimer_move_to_expired(hrtimer *timer, hrtimer_clock_base *base) {
    hrtimer_unqueue(timer, base, timer->state, false);
    list_add_tail(&timer->cb_entry, &base->expired);
}

// Runs an interrupt-safe timer; lock held, interrupts disabled, and both
// stay so around the function (the lock is dropped).
static void hrtimer_run_one(hrtimer *timer, hrtimer_clock_base *base) NO_THREAD_SAFETY_ANALYSIS {
    hrtimer_cpu_state *cpu_base = base->cpu_base;
    hrtimer_unqueue(timer, base, HRTIMER_STATE_CALLBACK, false);
    hrtimer_restart (*fn)(hrtimer *) = timer->function;
    spin_unlock(&cpu_base->lock);
    hrtimer_restart res = fn(timer);
    spin_lock(&cpu_base->lock);
    if (res != HRTIMER_NORESTART) {
        // A function that restarts its timer must not also have queued it.
        if (!WARN_ON_ONCE(timer->state != HRTIMER_STATE_CALLBACK))
            hrtimer_enqueue(timer, base);
    }
    timer->state &= ~HRTIMER_STATE_CALLBACK;
}

// The interface.

extern "C" void hrtimer_init(hrtimer *timer, int clock, hrtimer_mode mode) {
    memset(timer, 0, sizeof(*timer));
    hrtimer_init_fields(timer, clock, mode);
}

extern "C" void hrtimer_init_zeroed(hrtimer *timer, int clock, hrtimer_mode mode) {
    hrtimer_init_fields(timer, clock, mode);
}

extern "C" int hrtimer_start_range_ns(hrtimer *timer, ktime time, unsigned long delta_ns,
                                      hrtimer_mode mode) {
    hrtimer_clock_base *base = timer->base;
    hrtimer_cpu_state *cpu_base = base->cpu_base;
    irq_off_guard ig;
    spin_guard g(&cpu_base->lock);
    int ret = 0;
    if (hrtimer_is_queued(timer)) {
        hrtimer_unqueue(timer, base, timer->state & HRTIMER_STATE_CALLBACK, true);
        ret = 1;
    }
    if (mode == HRTIMER_MODE_REL)
        time = ktime_add_safe(time, base->get_time());
    hrtimer_set_expires_range_ns(timer, time, delta_ns);
    if (hrtimer_enqueue(timer, base) && cpu_base->hres_active &&
        hrtimer_reprogram_one(timer, base) == -ETIME) {
        // Already due: the device is set to fire at once, so that the
        // timer does not wait for the next event that was programmed. An
        // interrupt-safe timer runs from that interrupt; only the others
        // need the softirq (whose wake-up takes the runqueue lock, which
        // the scheduler's own timers are started under).
        hrtimer_reprogram_all(cpu_base, false);
        g.unlock();
        if (!timer->irqsafe)
            softirq_raise_irqoff(HRTIMER_SOFTIRQ);
    }
    return ret;

}
EXPORT_KSYM(hrtimer_start_range_ns);

extern "C" int hrtimer_start(hrtimer *timer, ktime time, hrtimer_mode mode) {
    return hrtimer_start_range_ns(timer, time, 0, mode);
}

extern "C" int hrtimer_try_to_cancel(hrtimer *timer) {
    hrtimer_clock_base *base = timer->base;
    irq_spin_guard g(&base->cpu_base->lock);
    if (hrtimer_callback_running(timer))
        return -1;
    if (!hrtimer_is_queued(timer))
        return 0;
    hrtimer_unqueue(timer, base, HRTIMER_STATE_INACTIVE, true);
    return 1;
}

extern "C" int hrtimer_cancel(hrtimer *timer) {
    hrtimer_cpu_state *cpu_base = timer->base->cpu_base;
    for (;;) {
        int ret = hrtimer_try_to_cancel(timer);
        if (ret >= 0)
            return ret;
        if (timer->irqsafe)
            continue;
        // Its function runs in the softirq thread: wait for it to end.
        DEFINE_WAIT(wait);
        prepare_to_wait(&cpu_base->wait, &wait, TASK_UNINTERRUPTIBLE);
        if (hrtimer_callback_running(timer))
            schedule();
        finish_wait(&cpu_base->wait, &wait);
    }
}

// delta / interval for a non-negative delta; a divisor of 32 bits or
// more is shifted down together with the dividend.
static u64 hrtimer_divns(u64 delta, u64 interval) {
    while (interval >> 32) {
        interval >>= 1;
        delta >>= 1;
    }
    return div_u64(delta, (u32)interval);
}

extern "C" u64 hrtimer_forward(hrtimer *timer, ktime now, ktime interval) {
    s64 delta = ktime_to_ns(ktime_sub(now, timer->expires));
    if (delta < 0)
        return 0;
    if (interval.tv64 < timer->base->resolution.tv64)
        interval = timer->base->resolution;
    s64 incr = ktime_to_ns(interval);
    u64 orun = 1;
    if (delta >= incr) {
        orun = hrtimer_divns((u64)delta, (u64)incr);
        ktime step = ns_to_ktime((s64)(orun * (u64)incr));
        timer->expires = ktime_add_safe(timer->expires, step);
        timer->soft_expires = ktime_add_safe(timer->soft_expires, step);
        if (timer->expires.tv64 > now.tv64)
            return orun;
        orun++;
    }
    timer->expires = ktime_add_safe(timer->expires, interval);
    timer->soft_expires = ktime_add_safe(timer->soft_expires, interval);
    return orun;
}

extern "C" ktime hrtimer_get_remaining(const hrtimer *timer) {
    irq_spin_guard g(&timer->base->cpu_base->lock);
    return ktime_sub(timer->expires, timer->base->get_time());
}

extern "C" int hrtimer_get_res(int clock, timespec *tp) {
    int index = clock == CLOCK_REALTIME ? 0 : 1;
    *tp = ktime_to_timespec(hrtimer_cpu_base.clock_base[index].resolution);
    return 0;
}

extern "C" int hrtimer_hres_active(void) { return hrtimer_cpu_base.hres_active; }

// Expiry.

// An expired timer: an interrupt-safe one runs at once, the others go to
// the expired list for the softirq (true: the softirq is wanted).
static bool hrtimer_expire(hrtimer *timer, hrtimer_clock_base *base) {
    if (!timer->irqsafe) {
        hrtimer_move_to_expired(timer, base);
        return true;
    }
    hrtimer_run_one(timer, base);
    return false;
}

extern "C" void hrtimer_event_handler(clockevent_device *dev) {
    hrtimer_cpu_state *cpu_base = &hrtimer_cpu_base;
    BUG_ON(!cpu_base->hres_active);
    cpu_base->nr_events++;
    dev->next_event = ktime_max();
    ktime now = ktime_get();
    ktime entry_time = now;
    int retries = 0;
    bool raise = false;
    for (;;) {
        spin_lock(&cpu_base->lock);
        // Functions that re-arm program the device for themselves.
        cpu_base->expires_next = ktime_max();
        ktime next = ktime_max();
        for (auto &base : cpu_base->clock_base) {
            ktime basenow = hrtimer_base_now(now, &base);
            while (base.first) {
                hrtimer *timer = rb_entry(base.first, hrtimer, node);
                if (basenow.tv64 < timer->soft_expires.tv64) {
                    ktime expires = hrtimer_expiry_mono(timer, &base);
                    if (expires.tv64 < next.tv64)
                        next = expires;
                    break;
                }
                raise |= hrtimer_expire(timer, &base);
            }
        }
        cpu_base->expires_next = next;
        spin_unlock(&cpu_base->lock);
        if (next.tv64 == KTIME_MAX || !tick_device_program(next, 0)) {
            cpu_base->hang_detected = 0;
            break;
        }
        // The earliest expiry passed while the timers ran.
        now = ktime_get();
        cpu_base->nr_retries++;
        if (++retries < 3)
            continue;
        // Hung: give the system some time before the next expiry run.
        cpu_base->nr_hangs++;
        cpu_base->hang_detected = 1;
        ktime delta = ktime_sub(now, entry_time);
        if (delta.tv64 > cpu_base->max_hang_time.tv64)
            cpu_base->max_hang_time = delta;
        ktime push = delta.tv64 > ktime_set(0, 100 * NSEC_PER_MSEC).tv64 ? ktime_set(0, 100 * NSEC_PER_MSEC)
                                                                       : delta;
        cpu_base->expires_next = ktime_add(now, push);
        tick_device_program(cpu_base->expires_next, 1);
        static bool reported;
        if (!reported) {
            reported = true;
            printk(KERN_WARNING "hrtimer: interrupt took %llu ns\n",
                   (unsigned long long)ktime_to_ns(delta));
        }
        break;
    }
    if (raise)
        softirq_raise_irqoff(HRTIMER_SOFTIRQ);
}

// The HRTIMER softirq: runs the timers of the expired lists with
// interrupts enabled.
static void hrtimer_run_softirq(softirq_action *h) {
    hrtimer_cpu_state *cpu_base = &hrtimer_cpu_base;
    spin_lock_irq(&cpu_base->lock);
    for (auto &base : cpu_base->clock_base) {
        while (!list_empty(&base.expired)) {
            hrtimer *timer = list_entry(base.expired.next, hrtimer, cb_entry);
            hrtimer_unqueue(timer, &base, HRTIMER_STATE_CALLBACK, false);
            hrtimer_restart (*fn)(hrtimer *) = timer->function;
            spin_unlock_irq(&cpu_base->lock);
            hrtimer_restart res = fn(timer);
            spin_lock_irq(&cpu_base->lock);
            timer->state &= ~HRTIMER_STATE_CALLBACK;
            bool reprogram = false;
            if (res == HRTIMER_RESTART) {
                if (!WARN_ON_ONCE(timer->state != HRTIMER_STATE_INACTIVE))
                    reprogram = hrtimer_enqueue(timer, &base);
            } else if (hrtimer_is_queued(timer) && list_empty(&timer->cb_entry) &&
                       base.first == &timer->node) {
                reprogram = true; // re-armed by its function
            }
            if (reprogram && cpu_base->hres_active && hrtimer_reprogram_one(timer, &base))
                hrtimer_move_to_expired(timer, &base); // due already: runs again here
        }
    }
    spin_unlock_irq(&cpu_base->lock);
    wake_up_all(&cpu_base->wait);
}

extern "C" void hrtimer_tick_run(void) {
    hrtimer_cpu_state *cpu_base = &hrtimer_cpu_base;
    if (cpu_base->hres_active)
        return;
    bool sampled = false, raise = false;
    for (auto &base : cpu_base->clock_base) {
        if (!base.first)
            continue;
        if (!sampled) {
            timespec wall, tom;
            u32 seq;
            do {
                seq = read_seqbegin(&time_seqlock);
                wall = tk_wall;
                tom = tk_mono_offset;
            } while (read_seqretry(&time_seqlock, seq));
            ktime real = timespec_to_ktime(wall);
            cpu_base->clock_base[CLOCK_REALTIME].softirq_time = real;
            cpu_base->clock_base[CLOCK_MONOTONIC].softirq_time =
                ktime_add(real, timespec_to_ktime(tom));
            sampled = true;
        }
        irq_spin_guard g(&cpu_base->lock);
        while (base.first) {
            hrtimer *timer = rb_entry(base.first, hrtimer, node);
            if (timer->expires.tv64 >= base.softirq_time.tv64)
                break;
            raise |= hrtimer_expire(timer, &base);
        }
    }
    if (raise)
        softirq_raise(HRTIMER_SOFTIRQ);
}

// The real-time base's offset follows the wall-to-monotonic offset; a
// change reprograms the device for the new earliest expiry.
static void hrtimer_clock_offset_refresh(void) {
    hrtimer_cpu_state *cpu_base = &hrtimer_cpu_base;
    if (!cpu_base->hres_active)
        return;
    timespec tom;
    u32 seq;
    do {
        seq = read_seqbegin(&time_seqlock);
        tom = tk_mono_offset;
    } while (read_seqretry(&time_seqlock, seq));
    irq_spin_guard g(&cpu_base->lock);
    cpu_base->clock_base[CLOCK_REALTIME].offset = ktime_sub(ktime_set(0, 0), timespec_to_ktime(tom));
    hrtimer_reprogram_all(cpu_base, false);
}

static bool hrtimer_switch_to_hres(void) {
    hrtimer_cpu_state *cpu_base = &hrtimer_cpu_base;
    irq_off_guard g;
    if (cpu_base->hres_active)
        return true;
    if (tick_device_go_oneshot(hrtimer_event_handler)) {
        printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n", 0);
        return false;
    }
    for (auto &base : cpu_base->clock_base)
        base.resolution = ktime_set(0, HRTIMER_HIGH_RES_NSEC);
    cpu_base->hres_active = 1;
    tick_sched_timer_setup();
    hrtimer_clock_offset_refresh();
    return true;
}

extern "C" void hrtimer_tick_pending(void) {
    if (hrtimer_cpu_base.hres_active)
        return;
    if (tick_oneshot_change_due(hrtimer_hres_enabled))
        hrtimer_switch_to_hres();
}

extern "C" void hrtimer_wall_clock_changed(void) {
    irq_off_guard g;
    hrtimer_clock_offset_refresh();
}

extern "C" void hres_timers_resume(void) {
    if (!irqs_disabled()) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_INFO "hres_timers_resume() called with IRQs enabled!\n");
        }
    }
    irq_off_guard g;
    hrtimer_clock_offset_refresh();
}

// Sleeping.

static hrtimer_restart hrtimer_sleeper_wake(hrtimer *timer) {
    hrtimer_sleep_record *t = container_of(timer, hrtimer_sleep_record, timer);
    task_struct *task = t->task;
    t->task = nullptr;
    if (task)
        wake_up_process(task);
    return HRTIMER_NORESTART;
}

extern "C" void hrtimer_init_sleeper(hrtimer_sleep_record *sl, task_struct *task) {
    sl->timer.function = hrtimer_sleeper_wake;
    sl->timer.irqsafe = 1;
    sl->task = task;
}

// Sleeps until the timer fired (1) or a signal is pending (0).
extern "C" long hrtimer_sleep_loop(hrtimer_sleep_record *t, hrtimer_mode mode) {
    hrtimer_init_sleeper(t, current);
    do {
        set_current_state(TASK_INTERRUPTIBLE);
        hrtimer_start_expires(&t->timer, mode);
        if (!hrtimer_active(&t->timer))
            t->task = nullptr;
        if (t->task)
            schedule();
        hrtimer_cancel(&t->timer);
        mode = HRTIMER_MODE_ABS;
    } while (t->task && !task_sigpending_flag(current));
    __set_current_state(TASK_RUNNING);
    return t->task == nullptr;
}


// 1 after the remaining time was stored, 0 when none is left, or -EFAULT.
static int nanosleep_remaining_store(hrtimer *timer, timespec *rmtp) {
    ktime rem = hrtimer_get_remaining(timer);
    if (rem.tv64 <= 0)
        return 0;
    timespec ts = ktime_to_timespec(rem);
    if (copy_to_user(rmtp, &ts, sizeof(ts)))
        return -EFAULT;
    return 1;
}

extern "C" long hrtimer_nanosleep_resume(restart_block *restart) {
    hrtimer_sleep_record t;
    hrtimer_init(&t.timer, (int)restart->arg[0], HRTIMER_MODE_ABS);
    hrtimer_set_expires(&t.timer, ktime_set((s32)restart->arg[2], (s32)restart->arg[3]));
    if (hrtimer_sleep_loop(&t, HRTIMER_MODE_ABS))
        return 0;
    timespec *rmtp = (timespec *)restart->arg[1];
    if (rmtp) {
        int ret = nanosleep_remaining_store(&t.timer, rmtp);
        if (ret <= 0)
            return ret;
    }
    return -ERESTART_RESTARTBLOCK; // the restart block stays as it is
}

extern "C" long hrtimer_nanosleep(timespec *rqtp, timespec *rmtp, hrtimer_mode mode, int clock) {
    hrtimer_sleep_record t;
    unsigned long slack = rt_task(current) ? 0 : current->slack_ns;
    hrtimer_init(&t.timer, clock, mode);
    hrtimer_set_expires_range_ns(&t.timer, timespec_to_ktime(*rqtp), slack);
    if (hrtimer_sleep_loop(&t, mode))
        return 0;
    if (mode == HRTIMER_MODE_ABS)
        return -ERESTARTNOHAND;
    if (rmtp) {
        int ret = nanosleep_remaining_store(&t.timer, rmtp);
        if (ret <= 0)
            return ret;
    }
    restart_block *restart = &current_thread_info()->restart;
    restart->fn = hrtimer_nanosleep_resume;
    restart->arg[0] = (unsigned long)t.timer.base->index;
    restart->arg[1] = (unsigned long)rmtp;
    restart->arg[2] = (unsigned long)t.timer.expires.tv.sec;
    restart->arg[3] = (unsigned long)t.timer.expires.tv.nsec;
    return -ERESTART_RESTARTBLOCK;
}

extern "C" long sys_nanosleep(timespec *rqtp, timespec *rmtp) {
    timespec tu;
    if (copy_from_user(&tu, rqtp, sizeof(tu)))
        return -EFAULT;
    if (tu.tv_sec < 0 || tu.tv_nsec < 0 || tu.tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    return hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

extern "C" int schedule_hrtimeout_range(ktime *expires, unsigned long delta, hrtimer_mode mode) {
    if (!expires) {
        schedule();
        __set_current_state(TASK_RUNNING);
        return -EINTR;
    }
    if (!expires->tv64) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    hrtimer_sleep_record t;
    hrtimer_init(&t.timer, CLOCK_MONOTONIC, mode);
    hrtimer_init_sleeper(&t, current);
    hrtimer_start_range_ns(&t.timer, *expires, delta, mode);
    if (!hrtimer_active(&t.timer))
        t.task = nullptr;
    if (t.task)
        schedule();
    hrtimer_cancel(&t.timer);
    __set_current_state(TASK_RUNNING);
    return t.task ? -EINTR : 0;
}

extern "C" int schedule_hrtimeout(ktime *expires, hrtimer_mode mode) {
    return schedule_hrtimeout_range(expires, 0, mode);
}

extern "C" void hrtimers_init(void) { softirq_set_action(HRTIMER_SOFTIRQ, hrtimer_run_softirq); }
