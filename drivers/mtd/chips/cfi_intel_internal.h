// What the files of the Intel/Sharp command set share: the extended query
// table, the chip state machine (cfi_intel_chip.cpp) and the operations that
// change the flash (cfi_intel_write.cpp), which the set-up
// (cfi_cmdset_0001.cpp) puts into the device.
#pragma once

#include <xumel/mtd/cfi.h>
#include <xumel/mtd/mtd.h>

// The Intel/Sharp extended query table, fixed part; multi-byte fields are
// converted after reading.
struct cfi_pri_intelext {
    u8 pri_sig[3];
    u8 major;
    u8 minor;
    u32 feature;
    u8 suspend_cmd; // bit 0: programming while an erase is suspended
    u16 blk_status_mask;
    u8 vcc_opt;
    u8 vpp_opt;
    u8 num_prot_fields;
    u16 prot_reg_addr;
    u8 fact_prot_log2;
    u8 user_prot_log2;
    u8 extra[];
} __attribute__((packed));
static_assert(sizeof(cfi_pri_intelext) == 19);

enum : u32 {
    INTELEXT_ERASE_SUSPEND = 1u << 1,
    INTELEXT_PROGRAM_SUSPEND = 1u << 2,
    INTELEXT_INSTANT_LOCK = 1u << 5, // blocks power up locked
    INTELEXT_SIMULTANEOUS = 1u << 9, // hardware partitions
};

// Where the variable records of a table lie.
struct intelext_layout {
    u32 need;       // extra bytes the table holds
    u32 parts;      // hardware partitions of a chip (0: none listed)
    int prog_ofs;   // the programming-region record in extra, or -1
};

// Walks the extra bytes of a table read with avail of them; false when it
// holds more (layout.need then says how many are known to be needed so far).
bool intelext_walk(cfi_pri_intelext *ext, u32 avail, intelext_layout *l, bool convert);

// The slot with its lock held.
int grab_chip(flash_map *map, flash_chip *chip, unsigned long adr, int mode)
    REQUIRES(chip->lock_ptr);
int wait_chip_ready(flash_map *map, flash_chip *chip, unsigned long adr, int mode)
    REQUIRES(chip->lock_ptr);
void put_chip(flash_map *map, flash_chip *chip, unsigned long adr) REQUIRES(chip->lock_ptr);
int intel_wait_op_poll(flash_map *map, flash_chip *chip, unsigned long cmd_adr,
                       unsigned long inval_adr, unsigned long inval_len, u32 typ_us, u32 max_us)
    REQUIRES(chip->lock_ptr);
// Sleeps on the slot's waiters with its lock released.
void chip_sleep(flash_chip *chip) REQUIRES(chip->lock_ptr);

// What grab_chip_look found, besides an error: the slot idle in status mode
// and ready, or in read-array mode, so that its caller tests no state
// again; or taken some other way, its state to be tested.
enum : int {
    GRAB_TAKEN = 0,
    GRAB_STATUS_READY = 1,
    GRAB_ARRAY = 2,
};

// grab_chip's common cases in line: an unshared slot idle in status mode
// and done takes one status look (ready: the ready bits in every chip's
// lanes), and one in read-array mode, as a read leaves it, none. Anything
// else goes on as grab_chip would from that look. A look that found the
// slot ready in status mode gives its status in *status when asked.
template <bool with_status = false>
__attribute__((always_inline)) static inline int grab_chip_look(const map_io &io, flash_chip *chip,
                                                               unsigned long adr, int mode,
                                                               map_word ready, map_word *status)
    REQUIRES(chip->lock_ptr) {
    if (likely(!chip->shared && mode != CHIP_SYNCING)) {
        if (likely(chip->cur_state == CHIP_STATUS)) {
            map_word s = map_io_read(io, adr);
            if (likely((s & ready) == ready)) {
                if (with_status)
                    *status = s;
                return GRAB_STATUS_READY;
            }
            int ret = wait_chip_ready(io.map, chip, adr, mode);
            if (ret != -EAGAIN)
                return ret;
        } else if (chip->cur_state == CHIP_READY) {
            return GRAB_ARRAY;
        }
    }
    return grab_chip(io.map, chip, adr, mode);
}

__attribute__((always_inline)) static inline int grab_chip_in_line(const map_io &io,
                                                                  flash_chip *chip,
                                                                  unsigned long adr, int mode,
                                                                  map_word ready)
    REQUIRES(chip->lock_ptr) {
    return grab_chip_look(io, chip, adr, mode, ready, nullptr);
}

// grab_chip_in_line for a write-buffer cycle: a look that found the slot
// idle in status mode and ready gives that status in *status, so that the
// cycle's look for stale error bits needs no second read.
__attribute__((always_inline)) static inline int grab_chip_for_buffer(const map_io &io,
                                                                     flash_chip *chip,
                                                                     unsigned long adr,
                                                                     map_word ready,
                                                                     map_word *status)
    REQUIRES(chip->lock_ptr) {
    return grab_chip_look<true>(io, chip, adr, CHIP_WRITING, ready, status);
}

// put_chip's common case in line: an unshared slot with nothing suspended
// turns programming off and wakes its sleepers.
__attribute__((always_inline)) static inline void put_chip_in_line(flash_map *map,
                                                                  flash_chip *chip,
                                                                  unsigned long adr)
    REQUIRES(chip->lock_ptr) {
    if (likely(!chip->shared && chip->saved_state == CHIP_READY)) {
        if (map->vpp_switch)
            map->vpp_switch(map, 0);
        if (waitqueue_active(&chip->waiters))
            wake_up(&chip->waiters);
        return;
    }
    put_chip(map, chip, adr);
}

static inline void chip_cmd(flash_map *map, u32 cmd, unsigned long adr) {
    map_write(map, cfi_cmd_word(cmd, map, map->chip_info), adr);
}
static inline bool chip_ready(flash_map *map, map_word status) {
    return cfi_lanes_all(status, 0x80, map, map->chip_info);
}

// Waits until the chip is ready after an operation (the slot is then in
// CHIP_STATUS), or -ETIME. Most operations have ended by the first look.
// In line: the first look costs less than a frame.
// The form for a run of accesses through io, with the ready bits in every
// chip's lanes (ready) worked out beforehand.
__attribute__((always_inline)) static inline int
intel_wait_ready(const map_io &io, flash_chip *chip, unsigned long cmd_adr, map_word ready,
                 unsigned long inval_adr, unsigned long inval_len, u32 typ_us, u32 max_us)
    REQUIRES(chip->lock_ptr) {
    if ((!inval_len || !io.map->inval_cache_hook) && (map_io_read(io, cmd_adr) & ready) == ready) {
        chip->cur_state = CHIP_STATUS;
        return 0;
    }
    return intel_wait_op_poll(io.map, chip, cmd_adr, inval_adr, inval_len, typ_us, max_us);
}
__attribute__((always_inline)) static inline int
intel_wait_op_done(flash_map *map, flash_chip *chip, unsigned long cmd_adr, unsigned long inval_adr,
                   unsigned long inval_len, u32 typ_us, u32 max_us) REQUIRES(chip->lock_ptr) {
    return intel_wait_ready(map_io_of(map), chip, cmd_adr, cfi_cmd_word(0x80, map, map->chip_info),
                            inval_adr, inval_len, typ_us, max_us);
}

extern "C" {
// Device operations (cfi_intel_chip.cpp).
int intel_read(mtd_device *mtd, u64 from, size_t len, size_t *retlen, u8 *buf);
int intel_point(mtd_device *mtd, u64 from, size_t len, size_t *retlen, void **virt,
                phys_addr_t *phys);
void intel_unpoint(mtd_device *mtd, u64 from, size_t len);
void intel_sync(mtd_device *mtd);
int intel_suspend(mtd_device *mtd);
void intel_resume(mtd_device *mtd);

// Device and per-block operations (cfi_intel_write.cpp).
int intel_write_words(mtd_device *mtd, u64 to, size_t len, size_t *retlen, const u8 *buf);
int intel_write_via_buffer(mtd_device *mtd, u64 to, size_t len, size_t *retlen, const u8 *buf);
int intel_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, u64 to, size_t *retlen);
// Works out the command words of the map's reads and buffer writes
// (chip_info's buffer_cmds).
void intel_buffer_cmds_init(flash_map *map);
int intel_erase(mtd_device *mtd, erase_info *req);
int intel_lock_range(mtd_device *mtd, u64 ofs, u64 len);
int intel_unlock_range(mtd_device *mtd, u64 ofs, u64 len);
int fwh_lock_range(mtd_device *mtd, u64 ofs, u64 len);
int fwh_unlock_range(mtd_device *mtd, u64 ofs, u64 len);
int intel_erase_block(flash_map *map, flash_chip *chip, unsigned long ofs, unsigned long len,
                      void *arg);
int intel_lock_block(flash_map *map, flash_chip *chip, unsigned long ofs, unsigned long len,
                     void *arg);
int fwh_lock_block(flash_map *map, flash_chip *chip, unsigned long ofs, unsigned long len,
                   void *arg);
int intel_block_lock_status(flash_map *map, flash_chip *chip, unsigned long ofs,
                            unsigned long len, void *arg);

// Set-up and tear-down (cfi_cmdset_0001.cpp).
void intel_reset_to_array(mtd_device *mtd);
void intel_destroy(mtd_device *mtd);
}
