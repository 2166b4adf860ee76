// Flash chips that answer the Common Flash Interface query: the query
// table, the chips behind a map with their slots and states, the command
// words and addresses of a bus with one or two chips side by side, the
// probe method and the services the command-set drivers share
// (drivers/mtd/chips/gen_probe.cpp, cfi_probe.cpp, cfi_util.cpp).
#pragma once

#include <xumel/mtd/map.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>
#include <xumel/wait.h>

struct mtd_device;

// The CFI query structure from CFI address 0x10 on; multi-byte fields are
// converted to the processor's order after reading.
struct cfi_query_table {
    u8 qry_sig[3]; // 'Q', 'R', 'Y'
    u16 primary_id;
    u16 primary_ext_addr;
    u16 alt_id;
    u16 alt_ext_addr;
    u8 vcc_min;
    u8 vcc_max;
    u8 vpp_min;
    u8 vpp_max;
    u8 word_write_typ;  // 2^n µs, 0: not given
    u8 buf_write_typ;   // 2^n µs, 0: no buffer programming
    u8 block_erase_typ; // 2^n ms
    u8 chip_erase_typ;  // 2^n ms
    u8 word_write_max;  // 2^n times typical
    u8 buf_write_max;
    u8 block_erase_max;
    u8 chip_erase_max;
    u8 dev_size_log2;
    u16 interface_desc;
    u16 max_buf_log2;
    u8 num_regions;
    // Per region: blocks - 1 in bits 0-15, block size / 256 in bits 16-31.
    u32 region_info[];
} __attribute__((packed));
static_assert(sizeof(cfi_query_table) == 29);

#define CFI_QUERY_FIXED 29

// Chip states; the numbers appear in messages.
enum : int {
    CHIP_READY = 0,
    CHIP_STATUS = 1,
    CHIP_CFI_QUERY = 2,
    CHIP_ID_QUERY = 3,
    CHIP_ERASING = 4,
    CHIP_ERASE_SUSPENDING = 5,
    CHIP_WRITING = 7,
    CHIP_BUFFER_LOADING = 8,
    CHIP_OTP_WRITING = 9,
    CHIP_POWER_SUSPENDED = 12,
    CHIP_SYNCING = 13,
    CHIP_LOCKING = 15,
    CHIP_UNLOCKING = 16,
    CHIP_POINTED = 17,
    CHIP_XIP_ERASING = 18,
    CHIP_SHUTDOWN = 20,
};

struct flash_chip;

// A physical chip split into hardware partitions: which slot owns its
// program and its erase engine.
struct flash_chip_shared {
    spinlock_t lock;
    flash_chip *writer;
    flash_chip *eraser;
};

// One chip set, or one hardware partition of it.
struct flash_chip {
    u32 base_offset; // in the map
    int point_refs;
    int cur_state;
    int saved_state; // to return to when a suspended operation resumes
    unsigned write_was_suspended : 1;
    unsigned erase_was_suspended : 1;
    u32 block_addr; // unused here
    spinlock_t *lock_ptr; // guards the slot: its own _spinlock
    spinlock_t _spinlock;
    wait_queue_head_t waiters;
    u32 word_write_us, buffer_write_us, erase_us;
    u32 word_write_max_us, buffer_write_max_us, erase_max_us;
    flash_chip_shared *shared;
};

// A write-buffer cycle's commands and status bits in every chip's lanes,
// the buffer's size and the bus width's log, and the read-array command,
// worked out once by the command set at set-up for every read and write.
struct cfi_buffer_cmds {
    u32 bsize;
    int width_log2;
    map_word c_status, c_load, c_confirm, c_read, s_ready, s_stale, s_failed;
    // The first slot's bytes when it lies below 4 GiB behind the window's
    // 16-bit bus, no smaller than a buffer: the one-slot read and write
    // then need only the offset's and length's tests. 0 otherwise.
    u32 window16_span;
    // Half of window16_span when one chip drives the bus and the map has no
    // cache to invalidate, else 0.
    u32 one16_half;
};

// The chips behind one map.
struct cfi_bank_info {
    void *ext_query; // the command set's extended query table
    int interleave_count; // chips side by side: 1 or 2
    int chip_width;       // bytes each chip drives
    int probe_mode;       // 1: a real CFI table
    cfi_query_table *query;
    int maker_id;
    int device_id;
    int chip_count;
    u32 chip_span_log2; // bytes of the map one slot covers
    cfi_buffer_cmds buffer_cmds; // the Intel command set's
    flash_chip chip_slots[];
};

// The bytes of one chip set per CFI address.
static inline u32 cfi_factor(const cfi_bank_info *cfi) {
    return cfi->interleave_count * cfi->chip_width;
}

// A command (a byte, or a word count as wide as a chip's lanes) in every
// chip's lanes of a bus word.
static inline map_word cfi_cmd_word(u32 cmd, const flash_map *map, const cfi_bank_info *cfi) {
    // One chip across the bus, the common case.
    if (likely(cfi->interleave_count == 1))
        return map->bank_width == 4 ? cmd : cmd & ((1u << (8 * map->bank_width)) - 1);
    int lane = map->bank_width / cfi->interleave_count;
    BUG_ON(lane != 1 && lane != 2 && lane != 4);
    map_word w = lane == 4 ? cmd : cmd & ((1u << (8 * lane)) - 1);
    switch (cfi->interleave_count) {
    case 1:
        break;
    case 2:
        w |= w << (8 * lane);
        break;
    case 4:
        w |= w << 8;
        w |= w << 16;
        break;
    default:
        BUG();
    }
    return w;
}

// The bus offset of CFI address a.
static inline u32 cfi_cmd_addr(u32 a, const flash_map *map, const cfi_bank_info *cfi) {
    u32 addr = a * cfi_factor(cfi);
    // x16 chips run in x8 mode take the unlock cycle's A-1 as well.
    if ((int)cfi_factor(cfi) > map->bank_width && (a & 0xff) == 0xaa)
        addr |= (cfi->chip_width >> 1) * cfi->interleave_count;
    return addr;
}

static inline void cfi_send_cmd(u32 cmd, u32 a, u32 base, flash_map *map, const cfi_bank_info *cfi) {
    map_write(map, cfi_cmd_word(cmd, map, cfi), base + cfi_cmd_addr(a, map, cfi));
}

// The byte at CFI address a of the chip set at base.
static inline u8 cfi_read_query(flash_map *map, u32 base, u32 a, const cfi_bank_info *cfi) {
    return (u8)map_read(map, base + a * cfi_factor(cfi));
}

// A 16-bit identification value at CFI address a (the byte on a 1-byte bus).
static inline u16 cfi_read_query16(flash_map *map, u32 base, u32 a, const cfi_bank_info *cfi) {
    map_word v = map_read(map, base + a * cfi_factor(cfi));
    return map->bank_width == 1 ? (u8)v : (u16)v;
}

// Whether every chip's lane of w has all the bits of mask set.
static inline bool cfi_lanes_all(map_word w, u8 mask, const flash_map *map,
                                 const cfi_bank_info *cfi) {
    map_word m = cfi_cmd_word(mask, map, cfi);
    return (w & m) == m;
}

// Whether any chip's lane of w has a bit of mask set.
static inline bool cfi_lanes_any(map_word w, u8 mask, const flash_map *map,
                                 const cfi_bank_info *cfi) {
    return w & cfi_cmd_word(mask, map, cfi);
}

// The chips' status bytes of a bus word ORed into its low byte.
static inline u32 cfi_merge_status(map_word w, const flash_map *map, const cfi_bank_info *cfi) {
    u32 s = w;
    if (cfi->interleave_count == 2)
        s |= s >> (8 * (map->bank_width / 2));
    return s & 0xff;
}

// A fixup applied to the chips of a maker and device (CFI_ANY_ID: any).
#define CFI_ANY_ID 0xffff
struct cfi_fixup_entry {
    u16 maker;
    u16 device;
    void (*apply)(mtd_device *mtd, void *arg);
    void *arg;
};

// A way of recognising chips at an offset of a map.
struct chip_probe_method {
    const char *method_name;
    // 1 when a new chip set was found at base.
    int (*probe_at)(flash_map *map, u32 base, unsigned long *chip_map, cfi_bank_info *cfi);
};

// A per-block operation of cfi_varsize_frob: (map, slot, offset in the
// slot, block length, argument) → 0 or an error.
typedef int (*cfi_block_op)(flash_map *map, flash_chip *chip, unsigned long ofs, unsigned long len,
                            void *arg);

extern "C" {
// The generic probe (gen_probe.cpp): the chips of a map by the method.
mtd_device *mtd_do_chip_probe(flash_map *map, const chip_probe_method *method);
mtd_device *cfi_probe_map(flash_map *map);
extern const chip_probe_method cfi_chip_probe;

// The CFI method (cfi_probe.cpp).
int cfi_probe_at(flash_map *map, u32 base, unsigned long *chip_map, cfi_bank_info *cfi);
int cfi_qry_present(flash_map *map, u32 base, cfi_bank_info *cfi);
int cfi_qry_mode_on(u32 base, flash_map *map, cfi_bank_info *cfi);
void cfi_qry_mode_off(u32 base, flash_map *map, cfi_bank_info *cfi);

// Command-set services (cfi_util.cpp).
void *cfi_read_pri(flash_map *map, u16 addr, u16 size, const char *name);
void cfi_fixup(mtd_device *mtd, const cfi_fixup_entry *table);
int cfi_varsize_frob(mtd_device *mtd, cfi_block_op op, u64 ofs, u64 len, void *arg);

// The Intel/Sharp command set (cfi_cmdset_0001.cpp), under its three ids.
mtd_device *cfi_cmdset_0001(flash_map *map, int primary);
mtd_device *cfi_cmdset_0003(flash_map *map, int primary);
mtd_device *cfi_cmdset_0200(flash_map *map, int primary);
}
