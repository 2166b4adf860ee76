// Backing devices: the per-device write-back and read-ahead state of the
// mappings they back.
#pragma once

// Capability bits.
enum : unsigned long {
    BDI_CAP_NO_ACCT_DIRTY = 0x1, // dirty pages are not counted
};

struct backing_dev_info {
    unsigned long capabilities;
};
