// The system page: one kernel page that every process sees read-only at
// SYSPAGE_UADDR. Its layout is shared with user space; multi-byte values
// are big-endian (mm/syspage.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

#define SYSPAGE_UADDR 0xbfffe000UL
#define SYSPAGE_MAGIC 0x20080214u
#define SYSPAGE_SLOTS 127 // task time slots 1 to 127
#define SYSPAGE_TZ_LEN 200
// jiffies_64 starts 300,000 ticks before its low word wraps; the page
// counts from 0 at boot.
#define SYSPAGE_JIFFIES_BASE 0xfffb6c20ULL
// The mapping's flags (xumel/mm.h), read-only and kept in a core dump.
#define SYSPAGE_MAP_FLAGS (MAPF_READ | MAPF_MAYREAD | MAPF_ALWAYSDUMP)

struct syspage_task_times {
    s32 pid; // 0: free
    u32 user_ms;
    u32 system_ms;
};

struct syspage {
    u32 magic;
    u8 reserved0;
    u8 log_level;
    u8 chassis_type;
    u8 exiting_bays; // bits 0 and 1
    u32 uptime_ticks[2]; // high word, low word: written high first
    u32 timebase_hz;
    u8 reserved1[4];
    // Slot i at byte 12 * i + 24: slot 0 would lie in bytes 24-35 and is
    // never used.
    u8 reserved_slot0[12];
    syspage_task_times task_times[SYSPAGE_SLOTS];
    char tz_string[SYSPAGE_TZ_LEN];
    u8 reserved2[2336];
};
static_assert(sizeof(syspage) == 4096);
static_assert(offsetof(syspage, uptime_ticks) == 8);
static_assert(offsetof(syspage, timebase_hz) == 16);
static_assert(offsetof(syspage, task_times) == 36);
static_assert(offsetof(syspage, tz_string) == 1560);

struct mm_struct;
struct task_struct;
struct page;
struct sysctl_table;

extern "C" {
// The page, or none when it could not be had at start-up.
extern syspage *sys_page;
// The null-terminated page list of the special mapping, which exec makes
// at SYSPAGE_UADDR with SYSPAGE_MAP_FLAGS in every new program image.
extern page *syspage_pages[2];
// The sysctl keys' data (the vm table).
extern u32 syspage_uaddr[2];
extern char syspage_tz_string[SYSPAGE_TZ_LEN];
extern int syspage_log_level;
extern int syspage_chassis_type;

void syspage_init(void);
void set_syspage_exiting_bays(u8 value);
int start_export_task_ustime(void);
void stop_export_task_ustime(task_struct *t);
// The tick's writes: after jiffies_64 advanced, and after the tick was
// charged to the current task.
void syspage_uptime_update(void);
void syspage_task_times_update(task_struct *t);

// The keys' sysctl handlers and binary strategies: -EFAULT without the
// page (except syspage_uaddr); a write also copies the value into it.
int syspage_log_level_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                              loff_t *ppos);
int syspage_chassis_type_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                 loff_t *ppos);
int syspage_tz_string_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                              loff_t *ppos);
int syspage_uaddr_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                          loff_t *ppos);
int syspage_log_level_strategy(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                               size_t newlen);
int syspage_chassis_type_strategy(sysctl_table *table, void *oldval, size_t *oldlenp,
                                  void *newval, size_t newlen);
int syspage_tz_string_strategy(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                               size_t newlen);
int syspage_uaddr_strategy(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                           size_t newlen);
}
