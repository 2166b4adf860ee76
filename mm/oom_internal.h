// The records of the out-of-memory statistics (mm/oom_kill.cpp): the
// kills recorded and the snapshot of the tasks at the first one, with the
// routines that fill and show a record.
#pragma once

#include <xumel/oom.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>

#define OOM_EVENTS_MAX 15
#define OOM_SNAPSHOT_MAX 255
#define OOM_TOP_MAX 16

struct oom_event_entry {
    pid_t pid;
    char comm[TASK_COMM_LEN];
    unsigned long rss_kb;
};
static_assert(sizeof(oom_event_entry) == 24);

struct oom_task_snapshot {
    pid_t pid;
    uid_t uid;
    pid_t tgid;
    unsigned long total_vm; // pages
    unsigned long rss;      // pages
    unsigned long cpu;      // always 0
    int oom_adj;
    char comm[TASK_COMM_LEN];
    int rank; // -1: not ranked, else 1 to 16
};
static_assert(sizeof(oom_task_snapshot) == 48);

struct oom_stats {
    int event_count; // at most 15; -1 when the statistics are off
    unsigned int snapshot_count;
    oom_event_entry events[OOM_EVENTS_MAX];
    int top[OOM_TOP_MAX]; // snapshot indexes, largest first
    oom_task_snapshot snapshot[OOM_SNAPSHOT_MAX];
};

extern "C" {
// The system's record, written under oom_stats_lock.
extern oom_stats oom_statistics;
extern spinlock_t oom_stats_lock;
// Records the kill of victim in st: the snapshot at the first one, the
// victim while fewer than 15 are recorded. Takes the task locks.
void oom_stats_record_kill(oom_stats *st, task_struct *victim);
// The whole text of a record; its length.
int oom_stats_text(oom_stats *st, char *buf, size_t size);
}

extern "C" {
// A page fault that could not get memory.
void oom_from_page_fault(void);

// 1 when every zone of the list the request may use was free of a kill
// and is now marked, else 0.
int zonelist_oom_trylock(zonelist *zl, gfp_t gfp_mask);

void zonelist_oom_unlock(zonelist *zl, gfp_t gfp_mask);

// The text of /proc/oom_stats (a read_proc routine).
int oom_stats_read(char *page, char **start, loff_t off, int count, int *eof, void *data);
}
