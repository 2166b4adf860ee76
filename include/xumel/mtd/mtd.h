// Memory-technology devices (drivers/mtd/mtdcore.cpp): the record a flash
// driver or the partition layer fills, the erase request, the table of 32
// registered devices, their uses, and the users told of every device that
// comes and goes.
#pragma once

#include <xumel/device.h>
#include <xumel/list.h>
#include <xumel/mtd/mtd-abi.h>
#include <xumel/mutex.h>
#include <xumel/notifier.h>
#include <xumel/types.h>
#include <xumel/uio.h>

struct backing_dev_info;
struct module;
struct mtd_device;

#define MTD_MAX_DEVICES 32

// One erase region, in address order: block_count blocks of block_size
// from region_start.
struct mtd_region_desc {
    u64 region_start;
    u32 block_size;
    u32 block_count;
    unsigned long *lock_bits; // a block's lock state kept across suspend, or null
};

enum : u8 {
    MTD_ERASE_DONE = 0x08,
    MTD_ERASE_FAULT = 0x10,
};
#define MTD_FAIL_ADDR_NONE (~0ull)

// An erase request, owned by its requester.
struct erase_info {
    mtd_device *target;
    u64 erase_start;
    u64 erase_len;
    u64 failed_at; // or MTD_FAIL_ADDR_NONE
    void (*done_hook)(erase_info *req);
    unsigned long requester_data;
    u8 erase_state;
};

enum : u32 {
    MTD_OOB_MODE_PLACE = 0, // out-of-band bytes at oob_offset
    MTD_OOB_MODE_AUTO = 1,  // into the layout's free areas
    MTD_OOB_MODE_RAW = 2,   // as stored, no error correction
};

struct mtd_oob_request {
    u32 oob_mode;
    u32 data_len;
    u32 data_done;
    u32 oob_len;
    u32 oob_done;
    u32 oob_offset;
    u8 *data_buf;
    u8 *oob_buf;
};

static_assert(sizeof(mtd_oob_layout) == 328);
static_assert(sizeof(mtd_ecc_counters) == 16);

// A flash device or partition. Every operation slot may be empty: callers
// test it first. Offsets and lengths are bytes from the device's start.
struct mtd_device {
    u8 type;
    u32 flags;
    u64 size;
    u32 erasesize; // the largest of its regions
    u32 writesize; // never 0
    u32 oobsize;
    u32 oob_usable;
    // Set at registration; 0 for sizes that are no power of two.
    u32 erasesize_log2;
    u32 writesize_log2;
    u32 erasesize_lowmask;
    u32 writesize_lowmask;
    const char *name; // not copied
    int slot_no;
    mtd_oob_layout *oob_layout;
    int numeraseregions;
    mtd_region_desc *region_table;

    // 0 when accepted; the driver then ends the request through
    // mtd_erase_callback.
    int (*erase_blocks)(mtd_device *mtd, erase_info *req);
    int (*point)(mtd_device *mtd, u64 from, size_t len, size_t *retlen, void **virt,
                 phys_addr_t *phys);
    void (*unpoint)(mtd_device *mtd, u64 from, size_t len);
    unsigned long (*map_area)(mtd_device *mtd, unsigned long len, unsigned long offset,
                              unsigned long flags);
    backing_dev_info *backing;
    int (*read)(mtd_device *mtd, u64 from, size_t len, size_t *retlen, u8 *buf);
    int (*write_bytes)(mtd_device *mtd, u64 to, size_t len, size_t *retlen, const u8 *buf);
    int (*write_in_panic)(mtd_device *mtd, u64 to, size_t len, size_t *retlen, const u8 *buf);
    int (*read_with_oob)(mtd_device *mtd, u64 from, mtd_oob_request *req);
    int (*write_with_oob)(mtd_device *mtd, u64 to, mtd_oob_request *req);
    int (*otp_factory_info)(mtd_device *mtd, void *buf, size_t len);
    int (*otp_factory_read)(mtd_device *mtd, u64 from, size_t len, size_t *retlen, u8 *buf);
    int (*otp_user_info)(mtd_device *mtd, void *buf, size_t len);
    int (*otp_user_read)(mtd_device *mtd, u64 from, size_t len, size_t *retlen, u8 *buf);
    int (*otp_user_write)(mtd_device *mtd, u64 to, size_t len, size_t *retlen, const u8 *buf);
    int (*otp_user_lock)(mtd_device *mtd, u64 from, size_t len);
    int (*write_vector)(mtd_device *mtd, const kvec *vecs, unsigned long count, u64 to,
                        size_t *retlen);
    void (*sync_all)(mtd_device *mtd);
    int (*lock_range)(mtd_device *mtd, u64 ofs, u64 len);
    int (*unlock_range)(mtd_device *mtd, u64 ofs, u64 len);
    int (*power_suspend)(mtd_device *mtd);
    void (*power_resume)(mtd_device *mtd);
    int (*is_bad_block)(mtd_device *mtd, u64 ofs);
    int (*mark_bad_block)(mtd_device *mtd, u64 ofs);
    notifier_entry reboot_hook;
    mtd_ecc_counters ecc_counts;
    int subpage_log2;
    void *driver_priv; // the flash_map of a map-based device
    module *owner_module;
    device devobj; // "mtd%d"; the registrant sets its parent
    int use_count;
    int (*on_get)(mtd_device *mtd);
    void (*on_put)(mtd_device *mtd);
};

static inline mtd_device *dev_to_mtd(device *dev) { return container_of(dev, mtd_device, devobj); }

// A client told of every device.
struct mtd_user {
    void (*on_add)(mtd_device *mtd);
    void (*on_remove)(mtd_device *mtd);
    list_head list;
};

extern "C" {
extern mtd_device *mtd_table[MTD_MAX_DEVICES];
// Guards the table, every use count and the user list.
extern struct mutex mtd_table_mutex;

// 0, or 1 when the table is full or the device model refused the device.
int add_mtd_device(mtd_device *mtd);
// 0, -ENODEV when the device is not the one in its slot, -EBUSY while used.
int del_mtd_device(mtd_device *mtd);
// A device with one more use, or an error value. Slot -1: this very device.
mtd_device *get_mtd_device(mtd_device *mtd, int slot);
mtd_device *get_mtd_device_nm(const char *name);
void put_mtd_device(mtd_device *mtd);
int register_mtd_user(mtd_user *user);
int unregister_mtd_user(mtd_user *user);
// A write_vector built on write_bytes.
int default_mtd_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, u64 to,
                       size_t *retlen);

// Ends an erase request: addresses back relative to the device asked, then
// its done hook (drivers/mtd/mtdpart.cpp).
void mtd_erase_callback(erase_info *req);

// The class "mtd" and the backing devices of MTD files.
extern device_class mtd_class;
extern backing_dev_info mtd_bdi_unmappable;
extern backing_dev_info mtd_bdi_ro_mappable;
extern backing_dev_info mtd_bdi_rw_mappable;
}
