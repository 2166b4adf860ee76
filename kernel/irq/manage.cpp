// Installing and removing the actions of an IRQ line, the "irq/%d-%s"
// threads that run thread handlers, disabling, enabling and synchronising
// lines, wake-up sources, and the device-managed requests.
#include <xumel/bitops.h>
#include <xumel/device.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/wait.h>
#include <xumel/export.h>

#include "irq_internal.h"
#include "../sched/sched_internal.h"

// Manages the life of an action on an IRQ line, from installation to removal, with its optional
// handler thread and the line's disable and wake counts. A request builds an irq_action and links
// it into the descriptor's list under desc->lock, then wakes its thread once the lock is released.
// Removal runs in the opposite direction: unlink under the lock, wait for running handlers, stop
// the thread, and only then let the record be freed. Handler threads and synchronize_irq meet
// through active_threads and thread_waiters in the descriptor. Disable and wake requests nest, so
// the controller is touched only at the outermost transitions.
#define IRQ_THREAD_PRIO 50

// The callback is optional. It is called before desc->lock is taken, and slow_bus_commit is called
// after that lock is released, so the pair brackets the spinlocked section and must not be moved
// inside it.
static void slow_bus_lock(irq_descriptor *d, unsigned int irq) {
    if (d->controller->slow_bus_lock)
        d->controller->slow_bus_lock(irq);
}

static void slow_bus_commit(irq_descriptor *d, unsigned int irq) {
    if (d->controller->slow_bus_commit)
        d->controller->slow_bus_commit(irq);
}

// The primary handler of an action given only a thread handler.
static irqreturn_t irq_thread_wake_primary(int, void *) { return IRQ_WAKE_THREAD; }

// Stands in for the primary handler on a line marked IRQ_NESTED, where only the thread handler is
// meant to run. Reaching it means the line was driven through an ordinary flow handler, hence the
// warning.
static irqreturn_t irq_nested_primary(int irq, void *) {
    irq_warn("Primary handler called for nested irq %d\n", irq);
    return IRQ_UNCLAIMED;
}

// Forced-thread mode: the flow handler left the line masked for us.
static void irq_thread_unmask(irq_descriptor *d, unsigned int irq) {
    slow_bus_lock(d, irq);
    spin_lock_irq(&d->lock);
    // Unmasks only when the line is masked and not disabled. If a disable arrived while the thread
    // handler ran, both bits are set, the comparison fails and the line stays quiet until it is
    // enabled again.
    if ((d->status & (IRQ_MASKED | IRQ_DISABLED)) == IRQ_MASKED) {
        d->status &= ~IRQ_MASKED;
        if (d->controller->unmask_line)
            d->controller->unmask_line(irq);
    }
    spin_unlock_irq(&d->lock);
    slow_bus_commit(d, irq);
}

// The thread is ending: its bit leaves the one-shot mask, and the line is
// unmasked when no other thread holds it masked.
static void irq_thread_finish_oneshot(irq_descriptor *d, irq_action *action) {
    spin_irq_guard g(&d->lock);
    // The lock is dropped on each turn so that whoever is handling the line can take it and clear
    // IRQ_INPROGRESS; spinning with it held would never end.
    while (d->status & IRQ_INPROGRESS) {
        g.unlock();
        cpu_relax();
        g.relock();
    }
    u32 was = d->oneshot_active_mask;
    d->oneshot_active_mask &= ~action->thread_bit;
    if (was && !d->oneshot_active_mask && !(d->status & IRQ_DISABLED) &&
        d->controller->unmask_line)
        d->controller->unmask_line(action->irq);
}

// Body of an action's thread. It sleeps until IRQ_THREAD_RUN_BIT is set, runs the thread handler
// once per bit seen, and leaves the loop only when kthread_stop asks it to.
static int irq_thread_main(void *data) {
    irq_action *action = (irq_action *)data;
    irq_descriptor *d = irq_to_desc(action->irq);
    task_struct *self = current;

    sched_setscheduler_kernel(self, SCHED_FIFO, IRQ_THREAD_PRIO);
    // Lets irq_thread_exit_notice tell an interrupt thread from other exiting tasks. The orderly
    // way out clears it again at the end, so only a thread that dies inside its handler or loop is
    // reported.
    self->irq_thread_action = action;
    self->aux_flags |= AUX_IRQ_THREAD;

    for (;;) {
        // Asleep before the test: a wake-up in between is not lost.
        self->run_state = RS_INTERRUPTIBLE;
        if (kthread_should_stop())
            break;
        // The bit is cleared before the handler runs, so an interrupt arriving during the handler
        // sets it again and causes another pass. Several interrupts before one pass collapse into
        // a single run.
        if (!test_and_clear_bit(IRQ_THREAD_RUN_BIT, &action->thread_flags)) {
            schedule();
            continue;
        }
        self->run_state = RS_RUNNING;
        // Counted for the whole handler run, including the unmasking, because synchronize_irq
        // sleeps until this reaches zero.
        atomic_inc(&d->active_threads);
        action->thread_handler((int)action->irq, action->cookie);
        if (d->status & IRQ_FORCED_THREAD)
            irq_thread_unmask(d, action->irq);
        // The counter belongs to the line, not the action: with two threads of a shared line
        // active it goes 2, 1, 0, and only the thread that brings it to 0 wakes the waiters.
        if (atomic_dec_and_test(&d->active_threads) &&
            waitqueue_active(&d->thread_waiters))
            wake_up(&d->thread_waiters);
    }

    self->run_state = RS_RUNNING;
    clear_bit(IRQ_THREAD_RUN_BIT, &action->thread_flags);
    if (d->status & IRQ_FORCED_THREAD)
        irq_thread_finish_oneshot(d, action);
    self->irq_thread_action = nullptr;
    return 0;
}

extern "C" void irq_thread_exit_notice(void) {
    task_struct *self = current;
    irq_action *action = self->irq_thread_action;
    if (!action)
        return;
    printk(KERN_ERR "exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n",
           self->cmd_name, self->pid, action->irq);
    // Tells irq_thread_stop not to call kthread_stop on a task that has already ended by itself.
    set_bit(IRQ_THREAD_GONE_BIT, &action->thread_flags);
}

// Stops an action's thread unless it ended on its own; the record goes
// with the thread's release, so the action's pointer goes with it.
static void irq_thread_stop(irq_action *action) {
    task_struct *t = action->thread;
    if (!t)
        return;
    action->thread = nullptr;
    if (!test_bit(IRQ_THREAD_GONE_BIT, &action->thread_flags))
        kthread_stop(t);
}

// Undoes one irq_disable_locked. After two disables the depth is 2: the first enable only lowers
// it to 1, and the second takes the case for 1 and turns the line on. At depth 0 it warns and
// changes nothing.
extern "C" void irq_enable_locked(irq_descriptor *desc, unsigned int irq) {
    switch (desc->disable_nesting) {
    case 0:
        irq_warn(KERN_WARNING "Unbalanced enable for IRQ %d\n", irq);
        break;
    case 1:
        desc->status &= ~IRQ_DISABLED;
        desc->status |= IRQ_NOPROBE;
        // irq_resend_check is what switches the controller back on, besides resending a pending
        // edge, so IRQ_DISABLED has to be cleared before it runs.
        if (!desc->oneshot_active_mask)
            irq_resend_check(desc, irq);
        desc->disable_nesting = 0;
        break;
    default:
        desc->disable_nesting--;
    }
}

extern "C" void irq_disable_locked(irq_descriptor *desc, unsigned int irq) {
    // Only the step from 0 to 1 reaches the controller; deeper calls just add to the depth that
    // irq_enable_locked must count back down.
    if (desc->disable_nesting++ == 0) {
        desc->status |= IRQ_DISABLED;
        desc->controller->line_off(irq);
    }
}

// Adds an action to a line, either as the first one, which configures and starts the line, or at
// the tail of a shared list, which must agree with the existing settings. On failure the thread is
// stopped again, but the action record stays with the caller.
extern "C" int irq_action_install(unsigned int irq, irq_descriptor *desc, irq_action *action) {
    if (!desc)
        return -EINVAL;
    if (desc->controller == &irq_chip_none)
        return -ENOSYS;

    // This and the thread creation come before the spinlock, since kthread_create can sleep.
    if (action->flags & IRQF_ENTROPY)
        irq_random_state_init(irq);
    if (desc->status & IRQ_NESTED) {
        if (!action->thread_handler)
            return -EINVAL;
        // Replaces whatever primary handler the caller gave. No thread is created for a nested
        // action either.
        action->primary_handler = irq_nested_primary;
    } else if (action->thread_handler) {
        task_struct *t = kthread_create(irq_thread_main, action, "irq/%d-%s", irq, action->name);
        if (IS_ERR(t))
            return (int)PTR_ERR(t);
        action->thread = t;
    }

    int ret = 0;
    irq_spin_guard g(&desc->lock);
    irq_action *old = desc->action;
    if (old) {
        const u32 must_match = IRQF_TRIGGER_MASK | IRQF_CPU_LOCAL;
        // Sharing needs IRQF_SHARABLE on both sides, and the XOR exposes differences in trigger or
        // per-CPU flags. Checking the first action is enough because every later one had to match
        // it when it was added.
        if (!(old->flags & action->flags & IRQF_SHARABLE) ||
            ((old->flags ^ action->flags) & must_match)) {
            ret = -EBUSY;
            goto undo;
        }
        u32 taken = 0;
        irq_action **p = &desc->action;
        for (; *p; p = &(*p)->next)
            taken |= (*p)->thread_bit;
        // With bits 0, 1 and 3 taken, taken is 1011 in binary: adding 1 gives 1100, the complement
        // has 0100 set, and the AND leaves 0100, the free bit 2. Bits of removed actions are
        // reused this way.
        action->thread_bit = ~taken & (taken + 1); // lowest clear bit, 0 when all are set
        u32 mode = action->flags & IRQF_TRIGGER_MASK;
        u32 line_mode = desc->status & IRQ_TYPE_SENSE_MASK;
        if (mode && mode != line_mode)
            printk(KERN_WARNING "IRQ %d uses trigger mode %d; requested %d\n", irq, line_mode,
                   mode);
        action->irq = irq;
        *p = action;
        // A new handler may claim what nobody claimed so far, so the stuck-line accounting starts
        // afresh.
        desc->unhandled_count = 0;
        desc->event_count = 0;
        // The line had been switched off as stuck. That raised disable_nesting by one, and this
        // enable takes that one level back; a disable by a driver on top of it keeps the line off.
        if (desc->status & IRQ_SPURIOUS_OFF) {
            desc->status &= ~IRQ_SPURIOUS_OFF;
            irq_enable_locked(desc, irq);
        }
    } else {
        action->thread_bit = 1;
        irq_chip_fill_defaults(desc->controller);
        // thread_waiters is set up once with the descriptor: a free_irq of
        // the previous action may still be waiting on it.
        if (action->flags & IRQF_TRIGGER_MASK) {
            // Runs before the line is powered up, and a failure leaves the descriptor without an
            // action.
            ret = irq_trigger_set_locked(desc, irq, action->flags & IRQF_TRIGGER_MASK);
            if (ret)
                goto undo;
        } else {
            irq_unexpected_flow_drop(desc);
        }
        if (action->flags & IRQF_CPU_LOCAL)
            desc->status |= IRQ_PER_CPU;
        desc->status &= ~(IRQ_FORCED_THREAD | IRQ_SPURIOUS_OFF | IRQ_WAITING | IRQ_AUTODETECT |
                          IRQ_INPROGRESS);
        if (action->flags & IRQF_FORCE_THREAD)
            desc->status |= IRQ_FORCED_THREAD;
        // Message-signalled lines run their handlers with interrupts off, because
        // irq_actions_run_plain skips enabling them when the first action has IRQF_DISABLED.
        if (desc->msi_desc)
            action->flags |= IRQF_DISABLED;
        // With IRQ_NOAUTOEN the line starts at depth 1 and is not powered up, so the first
        // enable_irq turns it on. Otherwise the depth is forced to 0, whatever it was before.
        if (desc->status & IRQ_NOAUTOEN) {
            desc->disable_nesting = 1;
        } else {
            desc->disable_nesting = 0;
            desc->status &= ~IRQ_DISABLED;
            desc->controller->power_up(irq);
        }
        if (action->flags & IRQF_NO_REBALANCE)
            desc->status |= IRQ_NO_REBALANCE;
        action->irq = irq;
        desc->action = action;
        desc->unhandled_count = 0;
        desc->event_count = 0;
    }
    // The lock must go before the steps below: irq_action_proc_create takes it itself, and
    // creating proc entries can sleep.
    g.unlock();
    // The thread reads action->irq as soon as it runs, so it is woken only after that field is set
    // and the action is linked.
    if (action->thread)
        wake_up_process(action->thread);
    // The order matters: this makes the line's directory, in which the next call places the
    // action's own.
    irq_proc_entry_create(irq, desc);
    irq_action_proc_create(irq, action);
    return 0;

// The lock is released first because kthread_stop sleeps until the thread has ended.
undo:
    g.unlock();
    irq_thread_stop(action);
    return ret;
}

// Installs a record that the caller owns and keeps; remove_irq is its counterpart and does not
// free it.
extern "C" int setup_irq(unsigned int irq, irq_action *action) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d)
        return -EINVAL;
    return irq_action_install(irq, d, action);
}

// Allocates the action and installs it. The name pointer is stored as given and read again later
// for the proc directory, so the string must outlive the action.
extern "C" int request_threaded_irq(unsigned int irq, irq_handler_t primary,
                                    irq_handler_t thread_handler, unsigned long flags,
                                    const char *name, void *cookie) {
    if ((flags & (IRQF_SHARABLE | IRQF_DISABLED)) == (IRQF_SHARABLE | IRQF_DISABLED))
        printk(KERN_WARNING "IRQ %d/%s: IRQF_DISABLED is not guaranteed on shared IRQs\n", irq,
               name);
    // Removal finds an action by its cookie, so each user of a shared line needs one to be told
    // apart by.
    if ((flags & IRQF_SHARABLE) && !cookie)
        return -EINVAL;
    irq_descriptor *d = irq_to_desc(irq);
    if (!d || (d->status & IRQ_NOREQUEST))
        return -EINVAL;
    if (!primary) {
        if (!thread_handler)
            return -EINVAL;
        primary = irq_thread_wake_primary;
    }
    irq_action *a = (irq_action *)kzalloc(sizeof(*a), GFP_KERNEL);
    if (!a)
        return -ENOMEM;
    a->primary_handler = primary;
    a->thread_handler = thread_handler;
    a->flags = (u32)flags;
    a->name = name;
    a->cookie = cookie;

    slow_bus_lock(d, irq);
    int ret = irq_action_install(irq, d, a);
    slow_bus_commit(d, irq);
    if (ret)
        kfree(a);
    return ret;
}
EXPORT_KSYM(request_threaded_irq);

// Unlinks the first action whose cookie matches and returns it once no handler is using it; the
// caller then decides whether to free it. Returns null when the line or the cookie is unknown.
extern "C" irq_action *irq_action_remove(unsigned int irq, void *cookie) {
    if (in_interrupt())
        irq_warn("Trying to free IRQ %d from IRQ context!\n", irq);
    irq_descriptor *d = irq_to_desc(irq);
    if (!d)
        return nullptr;
    irq_action *a;
    {
        irq_spin_guard g(&d->lock);
        irq_action **p = &d->action;
        while (*p && (*p)->cookie != cookie)
            p = &(*p)->next;
        a = *p;
        if (!a) {
            g.unlock();
            irq_warn("Trying to free already-free IRQ %d\n", irq);
            return nullptr;
        }
        *p = a->next;
        // The last action is gone, so the line is switched off while the lock is still held,
        // through line_off if the controller has no power_down.
        if (!d->action) {
            d->status |= IRQ_DISABLED;
            if (d->controller->power_down)
                d->controller->power_down(irq);
            else
                d->controller->line_off(irq);
        }
    }
    irq_action_proc_remove(irq, a);
    // The action is already off the list, so new runs cannot pick it up; this waits for runs that
    // still hold a pointer to it. The thread is stopped afterwards, when the primary handler can
    // no longer wake it.
    synchronize_irq(irq);
    irq_thread_stop(a);
    return a;
}

extern "C" void free_irq(unsigned int irq, void *cookie) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d)
        return;
    slow_bus_lock(d, irq);
    irq_action *a = irq_action_remove(irq, cookie);
    slow_bus_commit(d, irq);
    kfree(a);
}
EXPORT_KSYM(free_irq);

extern "C" void remove_irq(unsigned int irq, irq_action *action) {
    irq_action_remove(irq, action->cookie);
}

// Tells whether a request with these flags could share or take the line. The lock is released on
// return, so the answer is a hint and the request itself must still be checked.
extern "C" int irq_can_request(unsigned int irq, unsigned long flags) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d || (d->status & IRQ_NOREQUEST))
        return 0;
    irq_spin_guard g(&d->lock);
    if (!d->action)
        return 1;
    return (d->action->flags & flags & IRQF_SHARABLE) ? 1 : 0;
}

// Returns without waiting, so a handler may still be running on another CPU afterwards.
// disable_irq adds that wait.
extern "C" void disable_irq_nosync(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d)
        return;
    irq_spin_guard g(&d->lock);
    irq_disable_locked(d, irq);
}
EXPORT_KSYM(disable_irq_nosync);

extern "C" void disable_irq(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d)
        return;
    disable_irq_nosync(irq);
    if (d->action)
        synchronize_irq(irq);
}
EXPORT_KSYM(disable_irq);

extern "C" void enable_irq(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d)
        return;
    irq_spin_guard g(&d->lock);
    irq_enable_locked(d, irq);
}
EXPORT_KSYM(enable_irq);

// Waits in two stages: first for the primary handlers by spinning on IRQ_INPROGRESS, then for the
// handler threads by sleeping. The second stage covers the threads of all actions on the line.
extern "C" void synchronize_irq(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d)
        return;
    // From a handler of this very CPU nothing can finish while we wait.
    if (in_irq())
        return;
    for (;;) {
        while (d->status & IRQ_INPROGRESS)
            cpu_relax();
        bool busy;
        {
            // The loop above reads the status without the lock. Reading it again under the lock
            // confirms that the flow handler has really finished its update, and if the bit is
            // back the wait starts over.
            irq_spin_guard g(&d->lock);
            busy = d->status & IRQ_INPROGRESS;
        }
        if (!busy)
            break;
    }
    if (__atomic_load_n(&d->active_threads.counter, __ATOMIC_SEQ_CST))
        wait_event(d->thread_waiters,
                   __atomic_load_n(&d->active_threads.counter, __ATOMIC_SEQ_CST) == 0);
}
EXPORT_KSYM(synchronize_irq);

static int irq_wake_set_hw(irq_descriptor *d, unsigned int irq, unsigned int on) {
    if (!d->controller->set_wake_source)
        return -ENXIO;
    return d->controller->set_wake_source(irq, on);
}

// Counts wake requests like the disable depth: two calls with on set arm the hardware once, and
// only the second call with on clear disarms it.
extern "C" int set_irq_wake(unsigned int irq, unsigned int on) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d)
        return -EINVAL;
    irq_spin_guard g(&d->lock);
    if (on) {
        if (d->wake_nesting++ == 0) {
            int ret = irq_wake_set_hw(d, irq, 1);
            if (ret) {
                // The controller refused, so the count returns to its value before the call and a
                // later attempt reaches the hardware again. The disarm path restores 1 for the
                // same reason.
                d->wake_nesting = 0;
                return ret;
            }
            d->status |= IRQ_WAKE_ARMED;
        }
        return 0;
    }
    if (d->wake_nesting == 0) {
        irq_warn("Unbalanced IRQ %d wake disable\n", irq);
        return 0;
    }
    if (--d->wake_nesting == 0) {
        int ret = irq_wake_set_hw(d, irq, 0);
        if (ret) {
            d->wake_nesting = 1;
            return ret;
        }
        d->status &= ~IRQ_WAKE_ARMED;
    }
    return 0;
}
EXPORT_KSYM(set_irq_wake);

// One CPU: a mask must include CPU 0; the controller routes the line.
extern "C" int irq_set_affinity(unsigned int irq, const unsigned long *cpumask) {
    irq_descriptor *d = irq_to_desc(irq);
    // A mask of 2 names only CPU 1 and is refused; a mask of 3 includes CPU 0 and is passed on.
    if (!d || !cpumask || !(cpumask[0] & 1))
        return -EINVAL;
    irq_spin_guard g(&d->lock);
    if (!d->controller->route_cpus)
        return -EINVAL;
    return d->controller->route_cpus(irq, cpumask);
}

// Device-managed requests: a two-word resource, IRQ number and cookie.
struct irq_devres {
    unsigned int irq;
    void *cookie;
};

// Run by the device core when the device's managed resources are released, so a driver need not
// free the line itself.
static void devm_irq_release(device *, void *res) {
    irq_devres *r = (irq_devres *)res;
    free_irq(r->irq, r->cookie);
}

static int devm_irq_match(device *, void *res, void *data) {
    irq_devres *r = (irq_devres *)res, *m = (irq_devres *)data;
    return r->irq == m->irq && r->cookie == m->cookie;
}

extern "C" int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t primary,
                                         irq_handler_t thread_handler, unsigned long flags,
                                         const char *name, void *cookie) {
    // Allocated before the request, so that once the line is live no step remains that can fail
    // and need undoing.
    irq_devres *r = (irq_devres *)devres_alloc(devm_irq_release, sizeof(*r), GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    int ret = request_threaded_irq(irq, primary, thread_handler, flags, name, cookie);
    if (ret) {
        devres_free(r);
        return ret;
    }
    // Filled in before devres_add, because from then on the release function may use the record.
    r->irq = irq;
    r->cookie = cookie;
    devres_add(dev, r);
    return 0;
}
EXPORT_KSYM(devm_request_threaded_irq);

extern "C" void devm_free_irq(device *dev, unsigned int irq, void *cookie) {
    irq_devres match = { irq, cookie };
    free_irq(irq, cookie);
    // devres_destroy drops the record without calling its release function, so the action is not
    // freed twice. The warning fires when no managed request matches this number and cookie.
    WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match));
}
EXPORT_KSYM(devm_free_irq);
