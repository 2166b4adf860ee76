// What the namespace core keeps for its own tests: the queue destruction
// runs on.
#pragma once

struct workqueue;

extern "C" {
extern workqueue *netns_wq;
}
