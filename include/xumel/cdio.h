// The CD-ROM drives' ioctl interface with user programs: the commands, the
// drive's capability and option bits, the status values and the records
// the commands exchange. Plain C with no other header, so that the kernel
// and user programs share it; every word is in the processor's order.
#pragma once

// Tray, door, changer, options and status.
#define CDROMEJECT 0x5309
#define CDROMCLOSETRAY 0x5319
#define CDROMEJECT_SW 0x530F
#define CDROMMULTISESSION 0x5310
#define CDROM_MEDIA_CHANGED 0x5325
#define CDROM_SET_OPTIONS 0x5320
#define CDROM_CLEAR_OPTIONS 0x5321
#define CDROM_SELECT_SPEED 0x5322
#define CDROM_SELECT_DISC 0x5323
#define CDROM_RESET 0x5312
#define CDROM_DOOR_LOCK 0x5329
#define CDROM_DEBUG_SWITCH 0x5330
#define CDROM_GET_CAPABILITY 0x5331
#define CDROM_GET_MCN 0x5311
#define CDROM_DRIVE_STATUS 0x5326
#define CDROM_DISC_STATUS 0x5327
#define CDROM_CHANGER_NSLOTS 0x5328

// Sectors, audio, the table of contents and DVD structures.
#define CDROM_SECTOR_2336 0x530C
#define CDROM_SECTOR_2048 0x530D
#define CDROM_SECTOR_2352 0x5314
#define CDROM_AUDIO_FRAMES 0x530E
#define CDROM_POSITION 0x530B
#define CDROM_TOC_SUMMARY 0x5305
#define CDROM_TOC_TRACK 0x5306
#define CDROMPLAYMSF 0x5303
#define CDROMPLAYTRKIND 0x5304
#define CDROMPLAYBLK 0x5317
#define CDROMVOLCTRL 0x530A
#define CDROMVOLREAD 0x5313
#define CDROMSTART 0x5308
#define CDROMSTOP 0x5307
#define CDROMPAUSE 0x5301
#define CDROMRESUME 0x5302
#define DVD_READ_STRUCT 0x5390
#define CDROM_NEXT_WRITABLE 0x5394
#define CDROM_LAST_WRITTEN 0x5395

// Capability bits.
#define CAN_CLOSE_TRAY 0x1
#define CAN_OPEN_TRAY 0x2
#define CAN_LOCK 0x4
#define CAN_SELECT_SPEED 0x8
#define CAN_SELECT_DISC 0x10
#define CAN_MULTI_SESSION 0x20
#define CAN_MCN 0x40
#define CAN_MEDIA_CHANGED 0x80
#define CAN_PLAY_AUDIO 0x100
#define CAN_RESET 0x200
#define CAN_DRIVE_STATUS 0x800
#define CAN_GENERIC_PACKET 0x1000
#define CAN_CD_R 0x2000
#define CAN_CD_RW 0x4000
#define CAN_DVD 0x8000
#define CAN_DVD_R 0x10000
#define CAN_DVD_RAM 0x20000
#define CAN_MO_DRIVE 0x40000
#define CAN_MRW 0x80000
#define CAN_MRW_W 0x100000
#define CAN_RAM 0x200000

// Options.
#define CDO_CLOSE_ON_OPEN 0x1
#define CDO_EJECT_ON_RELEASE 0x2
#define CDO_HONOUR_NONBLOCK 0x4
#define CDO_KEEP_LOCKED 0x8
#define CDO_CHECK_TYPE 0x10

// Drive status and disc status.
#define CDS_NO_INFO 0
#define CDS_NO_DISC 1
#define CDS_TRAY_OPEN 2
#define CDS_DRIVE_NOT_READY 3
#define CDS_DISC_OK 4
#define CDS_AUDIO 100
#define CDS_DATA_1 101
#define CDS_XA_2_1 103
#define CDS_XA_2_2 104
#define CDS_MIXED 105

// Slot arguments.
#define CDSL_CURRENT 0x7FFFFFFF
#define CDSL_NONE 0x7FFFFFFE

// Address formats.
#define CDROM_LBA 1
#define CDROM_MSF 2

// The control nibble's data bit, and the lead-out's track number.
#define CDROM_DATA_TRACK 0x4
#define CDROM_LEADOUT 0xAA

union cdrom_addr_value {
    struct {
        unsigned char minute;
        unsigned char second;
        unsigned char frame;
    } msf;
    int lba;
};

struct cdrom_session_info {
    union cdrom_addr_value addr;
    unsigned char xa_flag;
    unsigned char addr_format;
};

struct cdrom_catalog {
    unsigned char mcn[14];
};

struct cdrom_toc_header {
    unsigned char first_track;
    unsigned char last_track;
};

struct cdrom_toc_track {
    unsigned char track;
    unsigned char kind_ctrl; // address kind << 4 | control
    unsigned char format;
    union cdrom_addr_value addr;
    unsigned char data_mode;
};

struct cdrom_play_position {
    unsigned char format;
    unsigned char audio_status;
    unsigned char kind_ctrl; // address kind << 4 | control
    unsigned char track;
    unsigned char index;
    union cdrom_addr_value abs_addr;
    union cdrom_addr_value rel_addr;
};

struct cdrom_msf_range {
    unsigned char start_minute, start_second, start_frame;
    unsigned char end_minute, end_second, end_frame;
};

struct cdrom_track_index {
    unsigned char start_track, start_index;
    unsigned char end_track, end_index;
};

struct cdrom_volumes {
    unsigned char channel[4];
};

struct cdrom_block_range {
    unsigned int first;
    unsigned short count;
};

struct cdrom_audio_frames_request {
    union cdrom_addr_value addr;
    unsigned char addr_format;
    int frames;
    unsigned char *buf;
};

// DVD_READ_STRUCT types.
#define DVD_STRUCT_PHYSICAL 0
#define DVD_STRUCT_COPYRIGHT 1
#define DVD_STRUCT_BCA 3
#define DVD_STRUCT_MANUFACT 4

struct dvd_layer_entry {
    unsigned char book;    // version << 4 | type
    unsigned char size;    // minimum rate << 4 | disc size
    unsigned char layers;  // layer type << 4 | track path << 3 | layers << 1
    unsigned char density; // track density << 4 | linear density
    unsigned char bca;     // bit 7: a burst cutting area
    unsigned int start_sector;
    unsigned int end_sector;
    unsigned int end_sector_l0;
};

struct dvd_info_request {
    unsigned char type;
    unsigned char layer_num;
    unsigned char info[2]; // type 1
    union {
        struct dvd_layer_entry layer[4];
        struct {
            int len;
            unsigned char value[2048]; // 188 for the burst cutting area
        } data;
    } u;
};
