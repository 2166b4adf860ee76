// The block devices' ioctl interface with user programs: the generic block
// commands and their records, and the SCSI commands sent through a block
// device (the generic request header, its segments, the older
// send-command record and the CD-ROM packet). Plain C with no other
// header, so that the kernel and user programs share it; every word is in
// the processor's order.
#pragma once

// Generic block commands (type 0x12).
#define BDIO_SET_RO 0x2000125D
#define BDIO_GET_RO 0x2000125E
#define BDIO_REREAD 0x2000125F
#define BDIO_GET_SECTORS 0x20001260
#define BDIO_FLUSH 0x20001261
#define BDIO_SET_READAHEAD 0x20001262
#define BDIO_GET_READAHEAD 0x20001263
#define BDIO_SET_FS_READAHEAD 0x20001264
#define BDIO_GET_FS_READAHEAD 0x20001265
#define BDIO_GET_MAX_SECTORS 0x20001267
#define BDIO_GET_LOGICAL_BLOCK 0x20001268
#define BDIO_PARTITION 0x20001269
#define BDIO_GET_BLOCK_SIZE 0x40041270
#define BDIO_SET_BLOCK_SIZE 0x80041271
#define BDIO_GET_BYTES 0x40041272
#define BDIO_DISCARD 0x20001277
#define BDIO_GET_IO_MIN 0x20001278
#define BDIO_GET_IO_OPT 0x20001279
#define BDIO_GET_ALIGNMENT 0x2000127A
#define BDIO_GET_PHYS_BLOCK 0x2000127B
#define BDIO_GET_GEOMETRY 0x00000301

// BDIO_PARTITION
#define BDIO_PART_ADD 1
#define BDIO_PART_DELETE 2

struct bdio_partition_op {
    int op;
    int flags;   // not read
    int datalen; // not read
    void *data;  // a struct bdio_partition
};

struct bdio_partition {
    long long start;  // bytes
    long long length; // bytes
    int pno;
    char devname[64];  // not read
    char volname[64];  // not read
    unsigned int pad;
};

// BDIO_GET_GEOMETRY
struct bdio_geometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned int start;
};

// SCSI commands through a block device.
#define SGIO_GET_VERSION 0x2282
#define SGIO_SET_TIMEOUT 0x2201
#define SGIO_GET_TIMEOUT 0x2202
#define SGIO_EMULATED_HOST 0x2203
#define SGIO_GET_RESERVED 0x2272
#define SGIO_SET_RESERVED 0x2275
#define SG_IO 0x2285
#define SCSIIO_SEND_COMMAND 0x0001
#define SCSIIO_GET_IDLUN 0x5382
#define SCSIIO_GET_BUS 0x5386
#define CDIO_EJECT 0x5309
#define CDIO_CLOSE_TRAY 0x5319
#define CDIO_SEND_PACKET 0x5393

#define SG_INTERFACE_TAG 0x53 // 'S'
#define SG_DXFER_NONE (-1)
#define SG_DXFER_TO_DEV (-2)
#define SG_DXFER_FROM_DEV (-3)
#define SG_DXFER_TO_FROM_DEV (-4)
#define SG_INFO_CHECK 0x1

// The generic request header, 64 bytes.
struct sg_io_header {
    int interface_id;
    int dxfer_direction;
    unsigned char cmd_len;
    unsigned char mx_sb_len;
    unsigned short iovec_count; // 0: one buffer, else segments
    unsigned int dxfer_len;
    void *dxferp;
    unsigned char *cmdp;
    unsigned char *sbp;
    unsigned int timeout; // milliseconds
    unsigned int flags;
    int pack_id;
    void *usr_ptr;
    unsigned char status;
    unsigned char masked_status;
    unsigned char msg_status;
    unsigned char sb_len_wr;
    unsigned short host_status;
    unsigned short driver_status;
    int resid;
    unsigned int duration; // milliseconds
    unsigned int info;
};

struct sg_iovec {
    void *iov_base;
    unsigned int iov_len;
};

// CDIO_SEND_PACKET
#define CDIO_DATA_UNKNOWN 0
#define CDIO_DATA_WRITE 1
#define CDIO_DATA_READ 2
#define CDIO_DATA_NONE 3

struct cdio_packet {
    unsigned char cmd[12];
    unsigned char *buffer;
    unsigned int buflen;
    int stat;
    void *sense;
    unsigned char data_direction;
    int quiet;   // not read
    int timeout; // user clock ticks
    void *reserved[1];
};
