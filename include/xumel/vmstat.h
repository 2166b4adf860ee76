// The VM counters' readers (mm/vmstat.cpp): the counter names, the event
// snapshot, and the iterators and printers of the vmstat, zoneinfo,
// buddyinfo and pagetypeinfo files; and the zone figures and memory report
// of mm/mem_report.cpp.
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
// Zone counters first, then the event counters.
extern const char *const vmstat_names[NR_VMSTAT_ITEMS];

void all_vm_events(unsigned long *events);

// The files' iterators, for the seq-file opens of the /proc layer.
extern const seq_operations vmstat_seq_ops;
extern const seq_operations zoneinfo_seq_ops;
extern const seq_operations buddyinfo_seq_ops;
extern const seq_operations pagetypeinfo_seq_ops;

void *node_seq_start(seq_file *m, loff_t *pos);
void *node_seq_next(seq_file *m, void *v, loff_t *pos);
void *vmstat_file_start(seq_file *m, loff_t *pos);
void *vmstat_file_next(seq_file *m, void *v, loff_t *pos);
void vmstat_file_stop(seq_file *m, void *v);
int vmstat_file_show(seq_file *m, void *v);
int zoneinfo_file_show(seq_file *m, void *v);
int buddyinfo_file_show(seq_file *m, void *v);
int pagetypeinfo_file_show(seq_file *m, void *v);

// Calls print for each zone of the node with present pages, under the
// zone's lock with interrupts saved.
void zone_walk_locked(seq_file *m, pglist_data *pgdat,
                      void (*print)(seq_file *m, pglist_data *pgdat, zone *z));

void si_meminfo(sysinfo *val);
// The free-area report of the general memory report.
void mem_report_free_areas(void);
// The general memory report: the free areas and a count of every frame.
void show_memory_summary(void);
}
