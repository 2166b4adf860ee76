// What the board's files share: the board-logic registers and their
// accessors, the model that stands in for the board logic where a board
// lacks it, and the steps of the identification.
#pragma once

#include <asm/io.h>
#include <asm/qel_board.h>
#include <asm/reg.h>
#include <xumel/types.h>

// Board-logic (CPLD) registers, 32-bit big-endian at brov_cpldp + offset.
#define BOARD_CPLD_PHYS 0x80000000ull
#define BOARD_CPLD_SIZE 0x638
enum : u32 {
    CPLD_BOARD_CTRL = 0x18,        // 0x2 flash protected; 0x8, 0x10 PHY resets
    CPLD_FP_RST_CNTRL = 0x100,     // FpRstCntrl
    CPLD_CC_RST_CNTRL = 0x200,     // CcRstCntrl
    CPLD_RP_DEV_RST_CNTRL = 0x310, // RpDevRstCntrl
};
enum : u32 {
    CPLD_CTRL_FLASH_PROTECT = 0x2,
    CPLD_CTRL_PHY_RESETS = 0x18,
    RP_SWITCH_IN_RESET = 0x1000,
    RP_SWITCH_PHY_RESETS = 0x1c00,
    FP_PKT_RDY = 0x1,
};

// The power-on configuration word the SoC latches from the board's pins:
// board type in bits 4-7, subtype in bits 0-3.
#define GUTS_PORPLLSR 0x20
#define GUTS_SIZE 0x1000

// A model of the board logic: a register file answering the board code's
// reads, the configuration pins, and the board code's writes in order with
// the time base at each, so that a run can be checked step by step; the
// flash's programming switch, turned at every chip cycle, changes its
// register and keeps no record. A
// device-tree node compatible "xumel,board-logic-model" selects it, with
// "xumel,por-config" (the pins) and "xumel,registers" (offset, value pairs:
// the registers at power-on).
#define BOARD_MODEL_WRITES 32
struct board_logic_write {
    u32 offset;
    u32 value;
    u64 tb;
};
struct board_logic_model {
    u32 por;
    u32 regs[BOARD_CPLD_SIZE / 4];
    u32 nwrites; // may exceed BOARD_MODEL_WRITES; the rest are not kept
    board_logic_write writes[BOARD_MODEL_WRITES];
};

extern "C" {
// The model in use, or null on a board with its own board logic.
extern board_logic_model *board_model;

u32 board_cpld_read(u32 offset);
void board_cpld_write(u32 offset, u32 value);
// A read-modify-write of a register: the clear bits cleared, the set bits set.
void board_cpld_update(u32 offset, u32 clear, u32 set);
// Fills the model from its device-tree node; false when the tree has none.
bool board_logic_model_probe(board_logic_model *m);
// Puts the model in place of the board logic (brov_cpldp points at its
// registers); null leaves the mapping as it is and stops the model.
void board_logic_model_use(board_logic_model *m);
// The configuration pins: the model's, or the SoC's latched word.
u32 board_por_config(void);

// Identification steps: the type words from the configuration pins, then
// the reset sequence of that type for the identified SoC revision.
void board_type_latch(u32 por);
void board_reset_run(void);
// The record in the board's format, and the punt-region records.
extern u8 board_info[BOARD_INFO_SIZE];
u16 board_info_version(void);
extern tovra_params tovra_param_recs[2];
// brovPHY=: the PHY reset lines brov_ccfp_reset pulses.
extern u32 brov_phy_mask;
// The physical address of the board's register block: the tree's base when
// it names the same block as the record (whose word holds only 32 bits).
u64 board_ccsr_phys(void);
// The reservation table for the current board.
const board_rsv_range *board_rsv_choose(void);
}

extern "C" {
int board_rtc_init(void);

void qel_open_rtc(void);

void qel_get_rtc_time(rtc_calendar_time *tm);

int board_set_rtc_time(rtc_calendar_time *tm);

void board_rtc_sync_work(work_item *work);
}

// Each write to the model is kept in order with its time.
static inline void board_logic_record(u32 offset, u32 value) {
    board_logic_model *m = board_model;
    if (!m)
        return;
    u32 n = m->nwrites;
    if (n < BOARD_MODEL_WRITES)
        m->writes[n] = { offset, value, get_tb() };
    m->nwrites = n + 1;
}

// A register's read-modify-write with no record: the value written.
static inline u32 board_cpld_modify(u32 offset, u32 clear, u32 set) {
    volatile u32 *r = (volatile u32 *)((volatile u8 *)brov_cpldp + offset);
    u32 value = (in_be32(r) & ~clear) | set;
    out_be32(r, value);
    return value;
}

// board_cpld_update's body.
static inline void board_cpld_update_in_line(u32 offset, u32 clear, u32 set) {
    board_logic_record(offset, board_cpld_modify(offset, clear, set));
}
