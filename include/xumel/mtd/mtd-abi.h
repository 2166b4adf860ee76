// The MTD character devices' interface with user programs: device types and
// flags, file modes, the ioctl records and their request codes. Plain C with
// no other header, so that the kernel and user programs share it; every word
// is big-endian, in the processor's order.
#pragma once

#define MTD_TYPE_ABSENT 0
#define MTD_TYPE_RAM 1
#define MTD_TYPE_ROM 2
#define MTD_TYPE_NOR 3
#define MTD_TYPE_NAND 4
#define MTD_TYPE_DATAFLASH 6
#define MTD_TYPE_UBI 7

#define MTD_FLAG_WRITABLE 0x400          // writes and erases allowed
#define MTD_FLAG_BIT_WRITABLE 0x800      // single bits program from 1 to 0
#define MTD_FLAG_NO_ERASE 0x1000         // written without erasing first
#define MTD_FLAG_LOCKED_AT_POWERUP 0x2000 // every block locked at power-up

#define MTD_FILE_NORMAL 0
#define MTD_FILE_OTP_FACTORY 1
#define MTD_FILE_OTP_USER 2
#define MTD_FILE_RAW 3

// MTDIOC_INFO
struct mtd_info_rec {
    unsigned char type;
    unsigned char reserved[3];
    unsigned int flags;
    unsigned int size; // low 32 bits
    unsigned int erasesize;
    unsigned int writesize;
    unsigned int oobsize;
    unsigned int ecc_type; // always 0xffffffff
    unsigned int ecc_size; // always 0
};

// MTDIOC_ERASE, MTDIOC_LOCK, MTDIOC_UNLOCK
struct mtd_range_rec {
    unsigned int start;
    unsigned int length;
};

// MTDIOC_ERASE64
struct mtd_range64_rec {
    unsigned long long start;
    unsigned long long length;
};

// MTDIOC_READ_OOB, MTDIOC_WRITE_OOB
struct mtd_oob_rec {
    unsigned int start;
    unsigned int length;
    unsigned int data; // user address
};

// MTDIOC_READ_OOB64, MTDIOC_WRITE_OOB64
struct mtd_oob64_rec {
    unsigned long long start;
    unsigned int reserved;
    unsigned int length;
    unsigned long long data; // user address
};

// MTDIOC_REGION_INFO: the index goes in, the rest comes out.
struct mtd_region_rec {
    unsigned int region_start; // low 32 bits
    unsigned int block_size;
    unsigned int block_count;
    unsigned int index;
};

// MTDIOC_OOB_SELECT
struct mtd_oob_select_rec {
    unsigned int use_ecc; // always 2
    unsigned int ecc_count;
    unsigned int oob_free[8][2];
    unsigned int ecc_pos[32];
};

// The out-of-band layout of a device (MTDIOC_ECC_LAYOUT), as the kernel keeps it.
struct mtd_oob_layout {
    unsigned int ecc_count;
    unsigned int ecc_pos[64];
    unsigned int oob_avail;
    struct {
        unsigned int offset;
        unsigned int length;
    } oob_free[8];
};

// The error counters of a device (MTDIOC_ECC_STATS), as the kernel keeps them.
struct mtd_ecc_counters {
    unsigned int fixed_count;       // reads whose bit flips were repaired
    unsigned int failed_count;      // reads with uncorrectable errors
    unsigned int bad_block_count;   // erase blocks known to be bad
    unsigned int table_block_count; // erase blocks of a bad-block table
};

// Request codes: direction << 29 | record size << 16 | 'M' << 8 | number,
// the direction 1 no data, 2 the kernel writes the record, 4 it reads it.
#define MTDIOC_INFO 0x40204D01u
#define MTDIOC_ERASE 0x80084D02u
#define MTDIOC_WRITE_OOB 0xC00C4D03u
#define MTDIOC_READ_OOB 0xC00C4D04u
#define MTDIOC_LOCK 0x80084D05u
#define MTDIOC_UNLOCK 0x80084D06u
#define MTDIOC_REGION_COUNT 0x40044D07u
#define MTDIOC_REGION_INFO 0xC0104D08u
#define MTDIOC_OOB_SELECT 0x40C84D0Au
#define MTDIOC_BLOCK_ISBAD 0x80084D0Bu
#define MTDIOC_BLOCK_MARKBAD 0x80084D0Cu
#define MTDIOC_ECC_LAYOUT 0x41484D11u
#define MTDIOC_ECC_STATS 0x40104D12u
#define MTDIOC_FILE_MODE 0x20004D13u
#define MTDIOC_ERASE64 0x80104D14u
#define MTDIOC_WRITE_OOB64 0xC0184D15u
#define MTDIOC_READ_OOB64 0xC0184D16u

// The character and block majors of the MTD devices.
#define MTD_CHAR_MAJOR 90
#define MTD_BLOCK_MAJOR 31
