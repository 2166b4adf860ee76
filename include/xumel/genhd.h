// Disks and their partitions (block/genhd.cpp).
#pragma once

#include <xumel/device.h>

extern "C" {
extern device_class disk_class;
extern const device_type disk_partition_type;
}
