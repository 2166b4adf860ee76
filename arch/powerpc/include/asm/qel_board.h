// The product board (arch/powerpc/platforms/85xx/): its identity words, the
// boot monitor's board-information record and environment, the punt-region
// parameters, and the board hooks the rest of the architecture calls.
// Loadable modules read most of these words; they are written once during
// start-up.
#pragma once

#include <xumel/spinlock.h>
#include <xumel/types.h>

struct of_node;
struct pcibios_controller;
struct seq_file;
struct flash_map;
struct kimage;

// Board types (brov_bdtype); the sibling family reports its role as subtype.
enum : u32 {
    BOARD_TYPE_RP = 16,
    BOARD_TYPE_FP = 32,
    BOARD_TYPE_CC = 48,
    BOARD_TYPE_SIBLING = 64,
};
enum : u32 { BOARD_SUBTYPE_RP = 1, BOARD_SUBTYPE_FP = 2, BOARD_SUBTYPE_CC = 3, BOARD_SUBTYPE_CC4 = 4 };

// The board-information record as the boot monitor hands it over.
#define BOARD_INFO_SIZE 1592
enum : u32 {
    BI_MEMSIZE = 0x04,
    BI_CCSRBAR = 0x1c,
    BI_BOOT_FLAGS = 0x20,
    BI_VERSION = 0x4e, // 16 bits
    BI_ISORD_START = 0x54,
    BI_ISORD_END = 0x58,
    BI_MONITOR_VERSION = 0x8c, // version 3 on
    BI_ENV = 0x98,             // version 4 on
    BI_ENV_LEN = 0x9c,
    BI_BLOCK_A = 0xa0,         // version 5 on
    BI_BLOCK_B = 0xa4,
};
// Boot flag: the FP keeps its packet-ready line off.
#define BI_FLAG_NO_PKT_RDY 0x10000000u

// The boot monitor's environment and version blocks, copied from the record.
#define KELDA_ENV_SIZE 1024
#define KELDA_ENV_MAX 1020
#define KELDA_BVER_TEXT 512
#define KELDA_BVER_A 81920
#define KELDA_BVER_B 1024

// The punt region's layout parameters: record 0 is the region in use,
// record 1 what the boot options gave.
struct tovra_params {
    u32 flags; // bit 0: bt_RXTX= or bt_BHOR= was given
    u32 phys;
    u32 virt;
    u32 size;
    u16 rxtx_hi, rxtx_lo, bsize, hdrp, ohdrp, redzp, rxring, rxdone, txring, txdone;
};
static_assert(sizeof(tovra_params) == 36);

// A physical range the board keeps from memory: pages [start, end), the end
// taken modulo 2^32 so that end page 0 stands for the 4 GB boundary.
struct board_rsv_range {
    u32 start_page;
    u32 end_page;
    u32 unused[2];
};
static_assert(sizeof(board_rsv_range) == 16);
#define BOARD_RSV_ENTRIES 10

extern "C" {
extern u32 brov_bdtype, brov_subtype, brov_gbdtype;
extern u32 brov_pvr, brov_svr;
extern volatile u32 *brov_cpldp; // board-logic registers
extern spinlock_t cpld_lock;      // their read-modify-write cycles
extern volatile u32 *brov_guts;  // SoC global utilities
extern u32 qel_ccsrbar;
extern void *OpenPIC_Addr;
extern pcibios_controller *brov_hose_ht;
extern u32 brov_btp_setup;
extern u32 brov_htp, tovra_region_start_app;
extern unsigned long tovra_region_start, tovra_region_start_stby;
extern tovra_params *brov_tovra, *brov_tovra_base;
extern char kelda_env[KELDA_ENV_SIZE];
extern u8 kelda_bver[KELDA_BVER_TEXT + KELDA_BVER_A + KELDA_BVER_B];
extern u8 *__res;
extern const board_rsv_range board_rsv_table[BOARD_RSV_ENTRIES];
extern const board_rsv_range qel_memrsv_fp[BOARD_RSV_ENTRIES];
extern const board_rsv_range board_rsv_table_cc4[BOARD_RSV_ENTRIES];

int qel_fp_fixup_pci0_ranges(void);
int qel_dt_find_memory_size(u64 *size);

// The RP's persistent clock over "rtc0" (board_rtc.cpp).
struct rtc_calendar_time;
struct work_item;
extern work_item board_rtc_work;
}
