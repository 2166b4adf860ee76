// Test helpers for the sleeping primitives: a guard that puts the
// lock-debugging and oops state back after a case provoked a report, and
// a guard that raises the signal-pending flag of the running task.
#pragma once

#include <asm/thread_info.h>
#include <kernel/panic_internal.h>
#include <xumel/list.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/panic.h>
#include <xumel/printk.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/log_text.h>

struct lock_debug_guard {
    unsigned long taint = taint_flags;
    int lock_debug = lock_debug_enabled;
    int silent = lock_debug_silent;
    int oops = oops_in_progress;
    int level = console_loglevel;
    lock_debug_guard() {
        lock_debug_enabled = 1;
        lock_debug_silent = 0;
        oops_in_progress = 0;
    }
    ~lock_debug_guard() {
        taint_flags = taint;
        lock_debug_enabled = lock_debug;
        lock_debug_silent = silent;
        oops_in_progress = oops;
        console_loglevel = level;
    }
};

// A lock-debugging report since mark: debugging switched off and the
// warning trap's report in the log.
static inline bool lock_report_since(u32 mark) {
    static char log[2048];
    log_since(mark, log, sizeof(log));
    return !lock_debug_enabled && strstr(log, "Badness at") != nullptr;
}

struct sigpending_guard {
    sigpending_guard() { ti_flags_set(current_thread_info(), _TIF_SIGPENDING); }
    ~sigpending_guard() { ti_flags_clear(current_thread_info(), _TIF_SIGPENDING); }
};
