// The loop devices' interface with user programs: the ioctl numbers, the
// device flags and the two status records. Plain C with no other header,
// so that the kernel and user programs share it; every word is in the
// processor's order.
#pragma once

// Plain numbers, the argument in the ioctl's integer argument.
#define LOOP_ATTACH_FILE 0x4C00       // a file descriptor
#define LOOP_DETACH 0x4C01
#define LOOP_PUT_STATUS 0x4C02        // struct loop_status_legacy *
#define LOOP_FETCH_STATUS 0x4C03      // struct loop_status_legacy *
#define LOOP_PUT_STATUS_WIDE 0x4C04   // struct loop_status_wide *
#define LOOP_FETCH_STATUS_WIDE 0x4C05 // struct loop_status_wide *
#define LOOP_SWAP_FILE 0x4C06         // a file descriptor
#define LOOP_RESIZE 0x4C07

// Device flags; a status record sets only LOOP_FLAG_AUTODETACH.
#define LOOP_FLAG_READ_ONLY 1
#define LOOP_FLAG_PAGECACHE 2  // writes go through the backing file's page cache
#define LOOP_FLAG_AUTODETACH 4 // detached on the last close

// Transfer numbers: slots 0 and 1 are built in; with 18 the legacy
// record's name is the cipher name.
#define LOOP_XFER_COPY 0
#define LOOP_XFER_XOR 1
#define LOOP_XFER_CIPHER_NAMED 18
#define LOOP_XFER_SLOTS 20

#define LOOP_NAME_SIZE 64
#define LOOP_KEY_SIZE 32

// Device numbers in both records: the low 8 bits of the minor in bits
// 0-7, the major in bits 8-19, the other minor bits in 20-31.

// 232 bytes.
struct loop_status_wide {
    unsigned long long backing_dev;   // of the backing file's file system
    unsigned long long backing_inode;
    unsigned long long backing_rdev;  // the device the backing file stands for
    unsigned long long offset;        // bytes
    unsigned long long size_limit;    // bytes, 0: to the end of the file
    unsigned int number;              // the loop index
    unsigned int transfer;
    unsigned int key_size;
    unsigned int flags;
    unsigned char file_name[LOOP_NAME_SIZE];
    unsigned char cipher_name[LOOP_NAME_SIZE];
    unsigned char key[LOOP_KEY_SIZE];
    unsigned long long init[2]; // the device keeps the low 32 bits
};

// 140 bytes.
struct loop_status_legacy {
    int number;
    unsigned int backing_dev;
    unsigned int backing_inode;
    unsigned int backing_rdev;
    int offset;
    int transfer;
    int key_size;
    int flags;
    char name[LOOP_NAME_SIZE]; // the cipher name with transfer 18, else the file name
    unsigned char key[LOOP_KEY_SIZE];
    unsigned int init[2];
    char reserved[4];
};
