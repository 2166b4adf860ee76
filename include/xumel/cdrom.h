// The uniform CD-ROM layer (drivers/cdrom/): the record a CD-ROM driver
// fills for each drive with its operation table, the packet command it is
// sent, and the entries its block device calls.
#pragma once

#include <xumel/cdio.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct block_device;
struct gendisk;
struct cdrom_drive;

// Packet data directions.
enum : u8 {
    CGC_DATA_UNKNOWN = 0,
    CGC_DATA_WRITE = 1,
    CGC_DATA_READ = 2,
    CGC_DATA_NONE = 3,
};

// An MMC command for the driver's packet hook; the sense record has the
// request-sense layout (key in the low nibble of byte 2, code in 12,
// qualifier in 13).
struct cdrom_packet {
    u8 cmd[12];
    u8 *buffer;
    u32 buflen;
    int stat;
    u8 *sense;
    u8 data_direction;
    int quiet;   // no error report from the driver
    int timeout; // jiffies
    void *reserved[1];
};
static_assert(sizeof(cdrom_packet) == 44);

#define CDROM_SENSE_SIZE 18

struct cdrom_drive_ops {
    int (*open)(cdrom_drive *cdi, int purpose); // 1: the device only
    void (*release)(cdrom_drive *cdi);
    int (*drive_status)(cdrom_drive *cdi, int slot);
    int (*media_changed)(cdrom_drive *cdi, int slot);
    int (*tray_move)(cdrom_drive *cdi, int open);
    int (*lock_door)(cdrom_drive *cdi, int lock);
    int (*select_speed)(cdrom_drive *cdi, int speed);
    int (*select_disc)(cdrom_drive *cdi, int slot);
    int (*last_session)(cdrom_drive *cdi, cdrom_session_info *ms);
    int (*catalog_number)(cdrom_drive *cdi, cdrom_catalog *mcn);
    int (*reset)(cdrom_drive *cdi);
    int (*audio_ioctl)(cdrom_drive *cdi, unsigned cmd, void *arg);
    int capability;
    int minor_count;
    int (*packet_command)(cdrom_drive *cdi, cdrom_packet *cgc);
};

struct cdrom_drive {
    cdrom_drive_ops *ops;
    list_head list;
    gendisk *disk;
    void *handle;
    int mask;     // capability bits switched off for this drive
    int speed;
    int capacity; // changer slots
    u32 options : 30;
    u32 mc_flags : 2; // bit 0: the block-device path's, bit 1: the ioctls'
    int use_count;
    char name[20];
    u8 changer_slot : 2; // 0 off, else the loaded slot (3 for slot 0)
    u8 reserved : 6;
    int cdda_method; // 0 buffered, 1 block-PC single frame, 2 block-PC full
    u8 last_sense;
    u8 media_written;
    u16 mmc_profile; // 0xFFFF unknown
    int data_open;
    int (*exit)(cdrom_drive *cdi);
    int mrw_mode_page;
};

extern "C" {
int register_cdrom(cdrom_drive *cdi);
void unregister_cdrom(cdrom_drive *cdi);
int cdrom_open(cdrom_drive *cdi, block_device *bdev, unsigned mode);
void cdrom_release(cdrom_drive *cdi, unsigned mode);
int cdrom_ioctl(cdrom_drive *cdi, block_device *bdev, unsigned mode, unsigned cmd,
                unsigned long arg);
int cdrom_media_changed(cdrom_drive *cdi);
int cdrom_number_of_slots(cdrom_drive *cdi);
int cdrom_get_media_event(cdrom_drive *cdi, u8 *desc);
int cdrom_get_last_written(cdrom_drive *cdi, long *last);
void init_cdrom_command(cdrom_packet *cgc, void *buf, int len, int dir);
int cdrom_mode_sense(cdrom_drive *cdi, cdrom_packet *cgc, int page, int control);
int cdrom_mode_select(cdrom_drive *cdi, cdrom_packet *cgc);
}
