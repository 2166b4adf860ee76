// Disks and partitions.
//
// Stand-in until the block layer exists: the class of disks and the type of
// partitions, which the device core compares devices with, and the name
// services of the root mount; nothing registers a disk yet.
#include <xumel/export.h>
#include <xumel/genhd.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>

device_class disk_class = {
    .name = "block",
};
EXPORT_KSYM(disk_class);

const device_type disk_partition_type = {
    .name = "partition",
};

// Block-device names and lookups: no disk is registered yet, so every
// name resolves to nothing and the listing is empty.
extern "C" char *__bdevname(dev_t dev, char *buffer) {
    snprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
    return buffer;
}
EXPORT_KSYM(__bdevname);

extern "C" dev_t blk_lookup_devt(const char *name, int partno) { return 0; }
EXPORT_KSYM(blk_lookup_devt);

extern "C" void disk_print_all_partitions(void) {}
