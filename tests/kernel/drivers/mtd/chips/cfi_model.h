// A register model of Intel-command-set CFI flash chips behind a flash_map's
// bus, for what QEMU's chip cannot show: query variants, extended tables of
// any version, hardware partitions, erase suspend, lock bits and locked
// power-up, busy times and time-outs, and injected status errors. One chip
// per bus word (chip width = bank width); chips follow each other in the
// window, or the window mirrors one chip. Every bus write is logged.
#pragma once

#include <xumel/mtd/cfi.h>
#include <xumel/mtd/map.h>
#include <xumel/mtd/mtd.h>
#include <xumel/types.h>

#define CFI_MODEL_LOG 1024
// Chips, or partitions of chips that have them: each has its own mode.
#define CFI_MODEL_CHIPS 8

struct cfi_model_region {
    u32 block_size;
    u32 block_count;
};

// What a model's chips say about themselves.
struct cfi_model_config {
    int bank_width = 2;
    u32 chips = 1;          // chip sets in the window
    bool mirror = false;    // a window twice the chip that decodes one
    u16 primary_id = 0x0001;
    u16 alt_id = 0x0000;
    u16 maker = 0x0089, device = 0x0018;
    u8 major = '1', minor = '0';
    u32 feature = 0;        // of the extended table
    u8 suspend_cmd = 1;
    u8 dev_size_log2 = 20;  // 1 MiB chips
    cfi_model_region regions[4] = { { 0x10000, 16 } };
    int num_regions = 1;
    u8 word_typ = 1, word_max = 1;   // 2 µs, 4 µs
    u8 buf_typ = 0, buf_max = 0, buf_log2 = 5;
    u8 erase_typ = 0, erase_max = 1; // 1 ms, 2 ms
    u16 hw_parts = 0;       // partitions listed in the table (minor 3 and up), each
                            // with its own mode and status
    u8 prog_shift = 0;      // the programming-region exponent (minor 4 and up)
    int query_variant = 0;  // 0: 0x98 anywhere; 1: only after 0xff; 2: only at 0x555
    bool locked_at_powerup = false;
};

struct cfi_model_chip {
    int mode;        // MODEL_ARRAY ...
    u8 status;       // without the ready bit
    int busy;        // status reads before ready; -1: never
    int pending;     // what the next write means
    u8 last_cmd;
    u32 op_adr;      // where the pending or running operation is
    bool erasing;    // an erase runs or is suspended
    bool suspended;
    int busy_saved;  // the suspended erase's reads left
    u32 buf_words;   // data words the buffer still takes
    u32 buf_base;
};

enum : int {
    MODEL_ARRAY = 0,
    MODEL_QUERY = 1,
    MODEL_ID = 2,
    MODEL_STATUS = 3,
};

struct cfi_model_write {
    u32 ofs;
    map_word val;
};

struct cfi_model {
    flash_map map;
    cfi_model_config cfg;
    u32 chip_size;
    u8 *mem;
    u8 cfi[0x100];
    cfi_model_chip chip[CFI_MODEL_CHIPS];
    u8 *locks; // one byte per smallest block of all chips
    u32 lock_granule;
    // Behaviour of the next operations.
    int erase_busy, program_busy; // status reads before ready; -1 never
    u8 erase_error;               // status bits of failing erases
    int erase_error_times;
    u8 program_error;
    bool vpp_low;
    // What happened.
    cfi_model_write log[CFI_MODEL_LOG];
    int nlog;
    int erases, programs, buffer_cycles;
    u32 buffer_words[16]; // the count written in each of the first cycles
    int vpp_on_calls, vpp_off_calls;
};

// A model behind a fresh map of window bytes (the chips' total by default);
// false without memory.
bool cfi_model_init(cfi_model *m, const cfi_model_config &cfg, u32 window = 0);
void cfi_model_free(cfi_model *m);
// The device the probe builds on a fresh model, or null.
static inline mtd_device *cfi_model_probe(cfi_model *m, const cfi_model_config &cfg, u32 window = 0) {
    if (!cfi_model_init(m, cfg, window))
        return nullptr;
    return cfi_probe_map(&m->map);
}
// Tears down the probe's device and the model.
static inline void cfi_model_done(cfi_model *m, mtd_device *mtd) {
    // A chip left busy for good would keep the reset at tear-down waiting.
    for (auto &c : m->chip)
        c.busy = 0;
    if (mtd)
        map_destroy(mtd);
    cfi_model_free(m);
}
// The bus writes logged since from whose value is cmd, counted.
int cfi_model_count(const cfi_model *m, map_word cmd, int from = 0);
// The index of the first logged write of val at ofs at or after from, or -1.
int cfi_model_find(const cfi_model *m, u32 ofs, map_word val, int from = 0);
bool cfi_model_locked(const cfi_model *m, u32 ofs);
void cfi_model_set_locked(cfi_model *m, u32 ofs, bool locked);
// Locks every block (a power cycle of locked-at-power-up chips).
void cfi_model_lock_all(cfi_model *m);
