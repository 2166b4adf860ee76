// sch_generic.cpp's functions that only the rest of net/sched calls.
#pragma once

#include <net/sch_generic.h>

extern "C" {
qdisc *qdisc_alloc(dev_queue *q, const qdisc_kind_ops *ops);
int qdisc_xmit_one(skbuff *skb, qdisc *q, net_device *dev, dev_queue *txq, spinlock_t *root_lock);
}
