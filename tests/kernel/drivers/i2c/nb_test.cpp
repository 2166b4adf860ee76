// The non-blocking operation queue against a fake adapter whose starts and
// polls the cases script: order of starts and completions, duplicate
// reports, reports from inside a poll, the poll timer's period and idling,
// start failures while the queue advances, blocking submitters (polling
// themselves, interrupted before their start) and SMBus entries converted
// to messages.
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/i2c/i2c_soft.h>
#include <tests/kernel/kernel/sync_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>

// Script of an entry, in adap_data[0]: polls until it ends (0: only when
// the case reports it), and flags.
enum : unsigned long {
    NB_POLLS = 0xff,
    NB_FAIL_START = 0x100,
    NB_DONE_TWICE = 0x200,
};

struct nb_bus {
    i2c_bus_adapter adap;
    i2c_bus_algo algo;
    int starts;
    i2c_queue_entry *started[8];
    int polls;
    u32 last_elapsed;
    bool finished_inside_poll; // the entry was finished before the poll returned
};
static nb_bus nb;

static int callbacks;
static i2c_queue_entry *completed[8];
static void nb_complete(i2c_queue_entry *e) {
    if (callbacks < 8)
        completed[callbacks] = e;
    callbacks++;
}

static int nb_start(i2c_bus_adapter *adap, i2c_queue_entry *e) {
    if (nb.starts < 8)
        nb.started[nb.starts] = e;
    nb.starts++;
    if (e->adap_data[0] & NB_FAIL_START)
        return -EIO;
    for (int i = 0; i < e->num; i++)
        if (e->msgs[i].flags & I2C_M_RD)
            for (int j = 0; j < e->msgs[i].len; j++)
                e->msgs[i].buf[j] = (u8)(0xa0 + j);
    return 0;
}

static void nb_poll(i2c_bus_adapter *adap, i2c_queue_entry *e, u32 elapsed_us) {
    nb.polls++;
    nb.last_elapsed = elapsed_us;
    unsigned long &script = e->adap_data[0];
    if (!(script & NB_POLLS) || --script & NB_POLLS)
        return;
    e->result = e->kind == I2C_ENTRY_MSG ? e->num : 0;
    int before = callbacks;
    i2c_op_done(adap, e);
    if (script & NB_DONE_TWICE)
        i2c_op_done(adap, e);
    nb.finished_inside_poll = callbacks != before;
}

static u32 nb_func(i2c_bus_adapter *adap) { return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL; }

static i2c_bus_client nb_client;

static void nb_setup(void) {
    i2c_adapter_queue_stop(&nb.adap);
    memset(&nb, 0, sizeof(nb));
    nb.algo.nb_i2c_start = nb_start;
    nb.algo.poll = nb_poll;
    nb.algo.functionality = nb_func;
    nb.adap.algo = &nb.algo;
    nb.adap.dev.bus = &i2c_bus_type;
    dev_set_name(&nb.adap.dev, "i2c-9");
    i2c_adapter_setup(&nb.adap);
    memset(&nb_client, 0, sizeof(nb_client));
    nb_client.adapter = &nb.adap;
    nb_client.addr = 0x42;
    callbacks = 0;
}

static u8 msg_buf[8][4];
static i2c_transfer_msg msgs[8];
static i2c_queue_entry entries[8];

static i2c_queue_entry *entry(int i, unsigned long script, u32 interval_us = 1000) {
    i2c_queue_entry *e = &entries[i];
    memset(e, 0, sizeof(*e));
    msgs[i] = { 0x42, I2C_M_RD, 2, msg_buf[i] };
    e->kind = I2C_ENTRY_MSG;
    e->msgs = &msgs[i];
    e->num = 1;
    e->complete = nb_complete;
    e->poll_interval_us = interval_us;
    e->adap_data[0] = script;
    return e;
}

static void nb_order_and_reports(xtest *t) {
    nb_setup();
    nb.algo.poll = nullptr;
    XT_EXPECT_EQ(t, i2c_non_blocking_op(&nb_client, entry(0, 0)), -ENOSYS);
    XT_EXPECT(t, list_empty(&nb.adap.queue));
    nb.algo.poll = nb_poll;

    i2c_queue_entry *a = entry(0, 0), *b = entry(1, 0);
    XT_EXPECT_EQ(t, i2c_non_blocking_op(&nb_client, a), 0);
    XT_EXPECT_EQ(t, i2c_non_blocking_op(&nb_client, b), 0);
    XT_EXPECT(t, a->state == I2C_ENTRY_STARTED && b->state == I2C_ENTRY_QUEUED);
    XT_EXPECT_EQ(t, nb.starts, 1);
    a->result = 1;
    i2c_op_done(&nb.adap, a);
    i2c_op_done(&nb.adap, a); // a second report does nothing
    XT_EXPECT_EQ(t, callbacks, 1);
    XT_EXPECT(t, b->state == I2C_ENTRY_STARTED && nb.starts == 2 && nb.started[1] == b);
    b->result = 1;
    i2c_op_done(&nb.adap, b);
    XT_EXPECT(t, callbacks == 2 && completed[0] == a && completed[1] == b);
    XT_EXPECT(t, list_empty(&nb.adap.queue));

    // The second's start fails while the first finishes: it is finished
    // with the error, and the third starts.
    a = entry(0, 0);
    b = entry(1, NB_FAIL_START);
    i2c_queue_entry *c = entry(2, 0);
    callbacks = 0;
    i2c_non_blocking_op(&nb_client, a);
    i2c_non_blocking_op(&nb_client, b);
    i2c_non_blocking_op(&nb_client, c);
    i2c_op_done(&nb.adap, a);
    XT_EXPECT(t, callbacks == 2 && completed[1] == b && b->result == -EIO);
    XT_EXPECT_EQ(t, c->state, I2C_ENTRY_STARTED);
    i2c_op_done(&nb.adap, c);
    XT_EXPECT_EQ(t, callbacks, 3);

    // A failing first start is returned and leaves nothing queued.
    XT_EXPECT_EQ(t, i2c_non_blocking_op(&nb_client, entry(3, NB_FAIL_START)), -EIO);
    XT_EXPECT(t, list_empty(&nb.adap.queue));
    XT_EXPECT_EQ(t, callbacks, 3);
    i2c_queue_entry *odd = entry(4, 0);
    odd->kind = 7;
    XT_EXPECT_EQ(t, i2c_non_blocking_op(&nb_client, odd), -EINVAL);
}

// The poll timer: its period from the interval, the report from inside a
// poll, and an idle timer once the queue is empty.
static void nb_poll_timer(xtest *t) {
    nb_setup();
    static const struct {
        u32 us, period_ms;
    } periods[] = { { 0, 1 }, { 1, 1 }, { 1000, 1 }, { 1001, 2 }, { 2500, 3 } };
    for (const auto &p : periods) {
        i2c_queue_entry *e = entry(0, 0, p.us);
        unsigned long now = jiffies;
        i2c_non_blocking_op(&nb_client, e);
        i2c_queue_timer *qt = nb.adap.timer;
        XT_EXPECT_EQ(t, qt->interval_us, p.period_ms * 1000);
        unsigned long ahead = qt->timer.expires - now;
        XT_EXPECT(t, ahead >= p.period_ms && ahead <= p.period_ms + 1);
        XT_EXPECT(t, qt->pending && timer_pending(&qt->timer));
        i2c_op_done(&nb.adap, e);
        del_timer_sync(&qt->timer);
        qt->pending = 0;
    }

    // Ends on its third poll from the timer, reported inside the poll: the
    // callback runs when the timer drops its reference.
    callbacks = 0;
    i2c_queue_entry *e = entry(0, 3, 1000);
    i2c_non_blocking_op(&nb_client, e);
    unsigned long start = jiffies;
    while (!callbacks && time_before(jiffies, start + 100))
        msleep(1);
    XT_EXPECT_EQ(t, callbacks, 1);
    XT_EXPECT_EQ(t, nb.polls, 3);
    XT_EXPECT_EQ(t, nb.last_elapsed, 1000u);
    XT_EXPECT(t, !nb.finished_inside_poll);
    // The timer fires once more on the empty queue and stays idle.
    msleep(5);
    XT_EXPECT_EQ(t, nb.polls, 3);
    XT_EXPECT(t, !nb.adap.timer->pending && !timer_pending(&nb.adap.timer->timer));
    // The next start arms it again; a report twice from one poll counts once.
    e = entry(1, 1 | NB_DONE_TWICE, 1000);
    i2c_non_blocking_op(&nb_client, e);
    XT_EXPECT(t, nb.adap.timer->pending);
    start = jiffies;
    while (callbacks < 2 && time_before(jiffies, start + 100))
        msleep(1);
    XT_EXPECT_EQ(t, callbacks, 2);
    msleep(3);
    XT_EXPECT_EQ(t, callbacks, 2);
    // i2c_poll polls the started entry at once.
    e = entry(2, 1, 1000000);
    i2c_non_blocking_op(&nb_client, e);
    i2c_poll(&nb_client, 77);
    XT_EXPECT(t, callbacks == 3 && nb.last_elapsed == 77);
    i2c_poll(&nb_client, 77); // nothing started: nothing polled
    XT_EXPECT_EQ(t, nb.polls, 5);
    i2c_adapter_queue_stop(&nb.adap);
}

// Blocking transfers through the queue: the submitter polls its entry
// itself, and one interrupted while waiting for its start gives up.
static void nb_blocking(xtest *t) {
    nb_setup();
    u8 buf[2];
    i2c_transfer_msg m = { 0x42, I2C_M_RD, 2, buf };
    // The fake ends an entry whose script is 0 only when told; blocking
    // entries carry no script, so end them on their second poll.
    nb.algo.poll = [](i2c_bus_adapter *adap, i2c_queue_entry *e, u32 us) {
        nb.polls++;
        nb.last_elapsed = us;
        if (nb.polls % 2 == 0) {
            e->result = e->kind == I2C_ENTRY_MSG ? e->num : 0;
            i2c_op_done(adap, e);
        }
    };
    XT_EXPECT_EQ(t, i2c_transfer(&nb.adap, &m, 1), 1);
    XT_EXPECT(t, buf[0] == 0xa0 && buf[1] == 0xa1);
    XT_EXPECT_EQ(t, nb.polls, 2);
    XT_EXPECT_EQ(t, nb.last_elapsed, 1000u);
    XT_EXPECT(t, list_empty(&nb.adap.queue));

    // An SMBus read on an adapter without the SMBus start goes as messages
    // and its payload is filled by the emulation.
    i2c_bus_client c = nb_client;
    XT_EXPECT_EQ(t, i2c_smbus_read_word_data(&c, 0x10), 0xa1a0);

    // Second in line with a signal pending: -ERESTARTSYS, and gone.
    nb.algo.poll = nb_poll;
    callbacks = 0;
    i2c_queue_entry *first = entry(0, 0);
    i2c_non_blocking_op(&nb_client, first);
    {
        sigpending_guard sig;
        XT_EXPECT_EQ(t, i2c_transfer(&nb.adap, &m, 1), -ERESTARTSYS);
    }
    XT_EXPECT(t, nb.adap.queue.next == &first->link && first->link.next == &nb.adap.queue);
    first->result = 1;
    i2c_op_done(&nb.adap, first);
    XT_EXPECT_EQ(t, callbacks, 1);
    XT_EXPECT_EQ(t, nb.starts, 3);
    i2c_adapter_queue_stop(&nb.adap);
}

XTEST_IN_THREAD(nb_order_and_reports)
XTEST_IN_THREAD(nb_poll_timer)
XTEST_IN_THREAD(nb_blocking)

XTEST_SUITE(i2c_nb, XTEST_CASE(nb_order_and_reports_thread), XTEST_CASE(nb_poll_timer_thread),
            XTEST_CASE(nb_blocking_thread));
