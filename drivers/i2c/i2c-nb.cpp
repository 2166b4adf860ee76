// The non-blocking operation queue of an adapter: entries wait in order,
// only the first is started, the adapter driver reports its end (from its
// interrupt handler or a poll) and the next one starts. Nothing here sleeps
// or allocates except the blocking submission, so chip drivers can submit
// from atomic context.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>

#include "i2c_internal.h"

// Poll periods are whole milliseconds, at least one.
static u32 poll_interval_ms(const i2c_queue_entry *e) {
    u32 ms = (e->poll_interval_us + 999) / 1000;
    return ms ? ms : 1;
}

static void i2c_queue_timer_fn(unsigned long data);

// With q_lock held. A pending timer keeps its expiry and interval.
static void i2c_queue_arm_timer(i2c_bus_adapter *adap, i2c_queue_entry *e) {
    i2c_queue_timer *t = adap->timer;
    if (!t)
        return;
    u32 ms = poll_interval_ms(e);
    irq_spin_guard g(&t->lock);
    if (t->stopped || t->pending)
        return;
    t->timer.function = i2c_queue_timer_fn;
    t->timer.data = (unsigned long)t;
    t->interval_us = ms * 1000;
    t->timer.expires = jiffies + msecs_to_jiffies(ms);
    t->pending = 1;
    add_timer(&t->timer);
}

// With q_lock held: the entry becomes the started one.
static int i2c_queue_start_entry(i2c_bus_adapter *adap, i2c_queue_entry *e) {
    e->state = I2C_ENTRY_STARTED;
    int ret;
    if (e->kind == I2C_ENTRY_MSG)
        ret = adap->algo->nb_i2c_start(adap, e);
    else if (e->kind == I2C_ENTRY_SMBUS)
        ret = adap->algo->nb_smbus_start(adap, e);
    else
        ret = -EINVAL;
    if (ret == 0 && e->use_timer)
        i2c_queue_arm_timer(adap, e);
    return ret;
}

static i2c_queue_entry *first_entry(i2c_bus_adapter *adap) {
    return list_empty(&adap->queue) ? nullptr
                                    : list_entry(adap->queue.next, i2c_queue_entry, link);
}

// Drops one reference with q_lock held and returns with it released. The
// last one finishes the entry (hook, then callback, outside the lock) and
// starts the next; an entry whose start fails is finished with that error
// and the one after it is tried.
static void i2c_queue_release_and_advance(i2c_bus_adapter *adap, i2c_queue_entry *e,
                                          unsigned long flags) RELEASE(adap->q_lock) {
    irq_spin_guard g(&adap->q_lock, guard_adopt, flags);
    for (;;) {
        if (--e->refs)
            return;
        list_del_init(&e->link);
        g.unlock();
        if (e->finish)
            e->finish(adap, e);
        e->complete(e);

        g.relock();
        i2c_queue_entry *n = first_entry(adap);
        // None, or started meanwhile by a submission into the empty queue.
        if (!n || n->state != I2C_ENTRY_QUEUED)
            return;
        int ret = i2c_queue_start_entry(adap, n);
        n->result = ret;
        if (n->start_waiter)
            complete(n->start_waiter);
        if (ret == 0)
            return;
        e = n;
    }

}

extern "C" void i2c_entry_put(i2c_bus_adapter *adap, i2c_queue_entry *e) {
    unsigned long flags;
    spin_lock_irqsave(&adap->q_lock, flags);
    i2c_queue_release_and_advance(adap, e, flags);
}
EXPORT_KSYM(i2c_entry_put);

extern "C" void i2c_op_done(i2c_bus_adapter *adap, i2c_queue_entry *e) {
    irq_spin_guard g(&adap->q_lock);
    if (e->state == I2C_ENTRY_DONE)
        return;
    e->state = I2C_ENTRY_DONE;
    g.hand_over();
    i2c_queue_release_and_advance(adap, e, g.state);
}
EXPORT_KSYM(i2c_op_done);

// The started first entry with a reference for a poll, or none.
static i2c_queue_entry *i2c_queue_head_get(i2c_bus_adapter *adap) {
    irq_spin_guard g(&adap->q_lock);
    i2c_queue_entry *e = first_entry(adap);
    if (!e || e->state != I2C_ENTRY_STARTED)
        return nullptr;
    e->refs++;
    return e;
}

static void i2c_queue_timer_fn(unsigned long data) {
    i2c_queue_timer *t = (i2c_queue_timer *)data;
    i2c_bus_adapter *adap = t->adap;
    u32 interval;
    {
        irq_spin_guard g(&t->lock);
        t->pending = 0;
        interval = t->interval_us;
    }
    i2c_queue_entry *e = i2c_queue_head_get(adap);
    if (!e)
        return; // the timer stays idle until the next start
    adap->algo->poll(adap, e, interval);
    {
        irq_spin_guard g(&adap->q_lock);
        if (e->use_timer)
            i2c_queue_arm_timer(adap, e);
    }
    i2c_entry_put(adap, e);
}

extern "C" void i2c_poll(i2c_bus_client *client, u32 elapsed_us) {
    i2c_bus_adapter *adap = client->adapter;
    i2c_queue_entry *e = i2c_queue_head_get(adap);
    if (!e)
        return;
    adap->algo->poll(adap, e, elapsed_us);
    i2c_entry_put(adap, e);
}
EXPORT_KSYM(i2c_poll);

extern "C" int i2c_non_blocking_op(i2c_bus_client *client, i2c_queue_entry *e) {
    i2c_bus_adapter *adap = client->adapter;
    if (!adap->algo->poll)
        return -ENOSYS;
    e->addr = client->addr;
    e->flags = client->flags;
    if (e->kind == I2C_ENTRY_SMBUS && !adap->algo->nb_smbus_start &&
        i2c_smbus_emulate_build(adap, e))
        return -EINVAL;
    e->adap_data[1] = 0;
    e->start_waiter = nullptr;
    e->state = I2C_ENTRY_QUEUED;
    e->result = 0;
    e->refs = 1;
    e->use_timer = 1;
    irq_spin_guard g(&adap->q_lock);
    list_add_tail(&e->link, &adap->queue);
    if (first_entry(adap) == e) {
        int ret = i2c_queue_start_entry(adap, e);
        if (ret) {
            list_del_init(&e->link);
            return ret;
        }
    }
    return 0;
}
EXPORT_KSYM(i2c_non_blocking_op);

static void i2c_entry_wake_waiter(i2c_queue_entry *e) { complete((completion *)e->context); }

extern "C" void i2c_queue_submit_wait(i2c_bus_adapter *adap, i2c_queue_entry *e) {
    e->start_waiter = nullptr;
    e->state = I2C_ENTRY_QUEUED;
    e->result = 0;
    e->adap_data[1] = 0;
    e->refs = 1;
    e->use_timer = 0; // this thread polls it
    completion done;
    init_completion(&done);
    e->context = &done;
    e->complete = i2c_entry_wake_waiter;

    {
        irq_spin_guard g(&adap->q_lock);
        list_add_tail(&e->link, &adap->queue);
        if (first_entry(adap) == e) {
            int ret = i2c_queue_start_entry(adap, e);
            if (ret) {
                e->result = ret;
                list_del_init(&e->link);
                return;
            }
        } else {
            completion started;
            init_completion(&started);
            e->start_waiter = &started;
            g.unlock();
            (void)wait_for_completion_interruptible(&started);
            g.relock();
            e->start_waiter = nullptr;
            if (e->state == I2C_ENTRY_QUEUED) {
                // Interrupted before the entry was started.
                e->result = -ERESTARTSYS;
                list_del_init(&e->link);
                return;
            }
        }
    }

    u32 ms = poll_interval_ms(e);
    for (;;) {
        if (wait_for_completion_timeout(&done, (long)msecs_to_jiffies(ms)))
            break;
        if (adap->algo->poll)
            adap->algo->poll(adap, e, ms * 1000);
    }
}

extern "C" int i2c_adapter_queue_init(i2c_bus_adapter *adap) {
    INIT_LIST_HEAD(&adap->queue);
    __raw_spin_lock_init(&adap->q_lock, "&(&adap->q_lock)->rlock", nullptr);
    i2c_queue_timer *t = (i2c_queue_timer *)kzalloc(sizeof(*t), GFP_KERNEL);
    if (!t)
        return -ENOMEM;
    init_timer(&t->timer);
    __raw_spin_lock_init(&t->lock, "&(&adap->timer->lock)->rlock", nullptr);
    t->stopped = t->pending = 0;
    t->interval_us = 0;
    t->adap = adap;
    adap->timer = t;
    return 0;
}

extern "C" void i2c_adapter_queue_stop(i2c_bus_adapter *adap) {
    i2c_queue_timer *t = adap->timer;
    if (!t)
        return;
    {
        irq_spin_guard g(&t->lock);
        t->stopped = 1;
    }
    del_timer_sync(&t->timer);
    kfree(t);
    adap->timer = nullptr;
}
