// Disks and partitions.
//
// Stand-in until the block layer exists: the class of disks and the type of
// partitions, which the device core compares devices with; nothing
// registers either yet.
#include <xumel/export.h>
#include <xumel/genhd.h>

device_class disk_class = {
    .name = "block",
};
EXPORT_KSYM(disk_class);

const device_type disk_partition_type = {
    .name = "partition",
};
