// The VM counters' readers (mm/vmstat.cpp): the event snapshot and the
// iterators of the vmstat, zoneinfo, buddyinfo and pagetypeinfo files; and
// the system figures and memory report of mm/mem_report.cpp.
#pragma once

#include <xumel/mmzone.h>
#include <xumel/seq_file.h>
#include <xumel/types.h>

#define NR_VMSTAT_ITEMS (NR_VM_ZONE_STAT_ITEMS + NR_VM_EVENT_ITEMS)

// The system-information record; si_meminfo fills its memory figures, in
// units of mem_unit bytes.
struct sysinfo {
    long uptime;
    unsigned long loads[3];
    unsigned long totalram;
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalswap;
    unsigned long freeswap;
    unsigned short procs;
    unsigned short pad;
    unsigned long totalhigh;
    unsigned long freehigh;
    unsigned int mem_unit;
    char _f[20 - 2 * sizeof(long) - sizeof(int)];
};
static_assert(sizeof(sysinfo) == 64);

extern "C" {

// The files' iterators, for the seq-file opens of the /proc layer.
extern const seq_iter_ops vmstat_seq_ops;
extern const seq_iter_ops zoneinfo_seq_ops;
extern const seq_iter_ops buddyinfo_seq_ops;
extern const seq_iter_ops pagetypeinfo_seq_ops;

void si_meminfo(sysinfo *val);
}
