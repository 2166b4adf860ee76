// What the CD-ROM layer's files share: the settings, the capability test,
// debug messages and the MMC helpers the ioctls build on.
#pragma once

#include <xumel/cdrom.h>
#include <xumel/printk.h>

extern "C" {
extern int cdrom_debug;
extern bool cdrom_door_held;
}

// The drive has every bit of what: the driver claims it and the drive's
// mask leaves it on.
static inline bool cdrom_can(const cdrom_drive *cdi, int what) {
    return (cdi->ops->capability & ~cdi->mask & what) != 0;
}

#define cd_dbg(fmt, ...)                                           \
    do {                                                           \
        if (cdrom_debug == 1)                                      \
            printk(KERN_INFO "cdrom: " fmt "\n", ##__VA_ARGS__);   \
    } while (0)

// Open-mode bits the layer reads.
#define CDROM_MODE_WRITE 0x2
#define CDROM_MODE_NDELAY 0x40

// A track census: the tracks of each kind, and 1 when there is no disc.
struct cdrom_tracks {
    int data, audio, cdi, xa;
    int error;
};

extern "C" {
void cdrom_track_census(cdrom_drive *cdi, cdrom_tracks *t);
void cdrom_addr_convert(cdrom_addr_value *addr, u8 *form, u8 wanted);
int cdrom_disc_info(cdrom_drive *cdi, u8 *di);
int cdrom_track_info(cdrom_drive *cdi, u16 track, u8 *ti);
int cdrom_queue_media_changed(cdrom_drive *cdi, int queue);
int cdrom_mechanism_status(cdrom_drive *cdi, u8 *buf);
int cdrom_changer_load(cdrom_drive *cdi, int slot);
int cdrom_settings_register(void);
}

// The packet through the driver's hook.
static inline int cdrom_send(cdrom_drive *cdi, cdrom_packet *cgc) {
    return cdi->ops->packet_command(cdi, cgc);
}

// Buffer sizes: disc and track information, and the mechanism status
// of a changer (header and slots).
#define CDROM_DISC_INFO_MAX 36
#define CDROM_TRACK_INFO_MAX 32
#define CDROM_MECH_SIZE(slots) (8 + 4 * (slots))
