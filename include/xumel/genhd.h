// Disks and their partitions (block/genhd.cpp).
#pragma once

#include <xumel/device.h>

struct event_timing_state;

// A disk: what the entropy pool takes of it so far.
struct gendisk {
    dev_t devt;
    event_timing_state *random; // timing of its completions
};

extern "C" {
extern device_class disk_class;
extern const device_type disk_partition_type;
}
