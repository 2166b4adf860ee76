// PM QoS: targets folded by each class's comparator, the notifiers told
// each change once, update and removal by name, the default marker.
#include <kernel/pm_qos_internal.h>

#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/notifier.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include "task_fixture.h"

static int seen_calls;
static long seen_target;

static int qos_seen(notifier_entry *nb, unsigned long target, void *data) {
    seen_calls++;
    seen_target = (long)target;
    return NOTIFY_OK;
}

static notifier_entry qos_nb = { .notifier_call = qos_seen };

enum qos_op { ADD, UPDATE, REMOVE };

static void pm_qos_latency_targets(xtest *t) {
    XT_ASSERT(t, pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &qos_nb) == 0);
    seen_calls = 0;
    const struct {
        qos_op op;
        const char *name;
        s32 value;
        int target, calls;
    } steps[] = {
        { ADD, "a", 100, 100, 1 },
        { ADD, "b", 50, 50, 2 },
        { ADD, "c", 70, 50, 2 },              // not the smallest: no call
        { UPDATE, "b", 200, 70, 3 },
        { UPDATE, "zz", 1, 70, 3 },           // no such name: nothing
        { UPDATE, "c", PM_QOS_DEFAULT_VALUE, 100, 4 },
        { REMOVE, "a", 0, 200, 5 },
        { REMOVE, "b", 0, 2000000000, 6 },
        { REMOVE, "c", 0, 2000000000, 6 },    // held the default
        { REMOVE, "c", 0, 2000000000, 6 },    // gone already
    };
    for (const auto &s : steps) {
        if (s.op == ADD)
            XT_EXPECT_EQ(t, pm_qos_add_requirement(PM_QOS_CPU_DMA_LATENCY, s.name, s.value), 0);
        else if (s.op == UPDATE)
            XT_EXPECT_EQ(t, pm_qos_update_requirement(PM_QOS_CPU_DMA_LATENCY, s.name, s.value), 0);
        else
            pm_qos_remove_requirement(PM_QOS_CPU_DMA_LATENCY, s.name);
        XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), s.target);
        XT_EXPECT_EQ(t, seen_calls, s.calls);
    }
    XT_EXPECT_EQ(t, seen_target, 2000000000L);
    XT_EXPECT(t, list_empty(&pm_qos_array[PM_QOS_CPU_DMA_LATENCY].requirements));
    XT_EXPECT_EQ(t, pm_qos_remove_notifier(PM_QOS_CPU_DMA_LATENCY, &qos_nb), 0);
}

// Throughput takes the largest; two requirements of one name are found
// newest first.
static void pm_qos_throughput_and_names(xtest *t) {
    XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 0);
    XT_EXPECT_EQ(t, pm_qos_add_requirement(PM_QOS_NETWORK_THROUGHPUT, "x", 10), 0);
    XT_EXPECT_EQ(t, pm_qos_add_requirement(PM_QOS_NETWORK_THROUGHPUT, "y", 20), 0);
    XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 20);
    XT_EXPECT_EQ(t, pm_qos_add_requirement(PM_QOS_NETWORK_THROUGHPUT, "y", 5), 0);
    XT_EXPECT_EQ(t, pm_qos_update_requirement(PM_QOS_NETWORK_THROUGHPUT, "y", 30), 0);
    XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 30);
    pm_qos_remove_requirement(PM_QOS_NETWORK_THROUGHPUT, "y"); // the 30
    XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 20);
    pm_qos_remove_requirement(PM_QOS_NETWORK_THROUGHPUT, "y");
    pm_qos_remove_requirement(PM_QOS_NETWORK_THROUGHPUT, "x");
    XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 0);
    // The network latency class is separate and keeps its default.
    XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_LATENCY), 2000000000);
}

// The device file: each open holds a requirement of the process, a write of
// 4 bytes sets the first one found, a close drops the first one found.
static void pm_qos_device_file(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        static inode ino;
        static file a, b, other;
        const file_operations *fops = &pm_qos_power_fops;
        int minor = pm_qos_array[PM_QOS_CPU_DMA_LATENCY].minor;
        XT_ASSERT(t, minor != 255); // registered at start-up
        ino.i_rdev = MKDEV(10, minor);
        XT_EXPECT_EQ(t, fops->open(&ino, &a), 0);
        XT_EXPECT_EQ(t, fops->open(&ino, &b), 0); // the same name twice
        XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 2000000000);
        s32 v = 100;
        loff_t pos = 0;
        XT_EXPECT_EQ(t, fops->write(&a, (const char *)&v, 3, &pos), -EINVAL);
        XT_EXPECT_EQ(t, fops->write(&a, (const char *)&v, 5, &pos), -EINVAL);
        XT_EXPECT_EQ(t, fops->write(&a, (const char *)0x00003000, 4, &pos), -EFAULT);
        XT_EXPECT_EQ(t, fops->write(&a, (const char *)&v, 4, &pos), 4);
        XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 100);
        char name[32];
        snprintf(name, sizeof(name), "process_%d", current->pid);
        int held = 0;
        pm_qos_request *r;
        list_for_each_entry(r, &pm_qos_array[PM_QOS_CPU_DMA_LATENCY].requirements, list)
            held += !strcmp(r->name, name);
        XT_EXPECT_EQ(t, held, 2);
        XT_EXPECT_EQ(t, fops->release(&ino, &a), 0); // the 100, newest
        XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 2000000000);
        XT_EXPECT_EQ(t, fops->release(&ino, &b), 0);
        XT_EXPECT(t, list_empty(&pm_qos_array[PM_QOS_CPU_DMA_LATENCY].requirements));
        // Neither another minor nor the placeholder class's opens.
        int free_minor = 0;
        for (bool taken = true; taken;) {
            taken = false;
            for (int c = 1; c < PM_QOS_NUM_CLASSES; c++)
                if (pm_qos_array[c].minor == free_minor)
                    free_minor++, taken = true;
        }
        ino.i_rdev = MKDEV(10, free_minor);
        XT_EXPECT_EQ(t, fops->open(&ino, &other), -EPERM);
        ino.i_rdev = MKDEV(10, 255);
        XT_EXPECT_EQ(t, fops->open(&ino, &other), -EPERM);
    }), 0);
}

XTEST_SUITE(pm_qos, XTEST_CASE(pm_qos_latency_targets), XTEST_CASE(pm_qos_throughput_and_names),
            XTEST_CASE(pm_qos_device_file));

// Checked by a user program through /proc/xtest while it holds the three
// devices open (latency 75, throughput 1000, network latency at the
// default), and again after it closed them.
static void pm_qos_user_held(xtest *t) {
    XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 75);
    XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 1000);
    XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_LATENCY), 2000000000);
    int held = 0;
    pm_qos_request *r;
    for (int c = PM_QOS_CPU_DMA_LATENCY; c < PM_QOS_NUM_CLASSES; c++)
        list_for_each_entry(r, &pm_qos_array[c].requirements, list)
            held += !strncmp(r->name, "process_", 8);
    XT_EXPECT_EQ(t, held, 3);
}

static void pm_qos_user_released(xtest *t) {
    XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 2000000000);
    XT_EXPECT_EQ(t, pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 0);
    for (int c = PM_QOS_CPU_DMA_LATENCY; c < PM_QOS_NUM_CLASSES; c++)
        XT_EXPECT(t, list_empty(&pm_qos_array[c].requirements));
}

XTEST_SUITE(pm_qos_held, XTEST_CASE(pm_qos_user_held));
XTEST_SUITE(pm_qos_released, XTEST_CASE(pm_qos_user_released));
