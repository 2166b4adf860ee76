// Disks and their partitions (block/genhd.cpp).
#pragma once

#include <xumel/device.h>

struct event_timing_state;

// A disk: what the entropy pool takes of it so far.
struct gendisk {
    dev_t devt;
    event_timing_state *random; // timing of its completions
};

#define BDEVNAME_SIZE 32

extern "C" {
extern device_class disk_class;
extern const device_type disk_partition_type;
// "unknown-block(%u,%u)" for a device no disk serves.
char *__bdevname(dev_t dev, char *buffer);
// The device number of a disk or one of its partitions, 0 when unknown.
dev_t blk_lookup_devt(const char *name, int partno);
void disk_print_all_partitions(void);
}
