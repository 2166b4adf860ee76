// Test helpers over the log ring: a mark of where the text ends, the text
// written since a mark, a search of the ring, and a count of a substring.
#pragma once

#include <kernel/printk_internal.h>
#include <xumel/printk.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

// Where the text ends now, read without the ring's lock: a test reads the
// text its own calls logged.
static inline u32 log_end_unlocked(void) NO_THREAD_SAFETY_ANALYSIS { return READ_ONCE(log_end); }

static inline u32 log_mark(void) { return log_end_unlocked(); }

// The ring's positions at one moment, read under its lock.
struct log_state {
    u32 end, reader_pos, console_pos, logged;
    int at_line_start;
};
static inline log_state log_state_now(void) {
    irq_spin_guard g(&logbuf_lock);
    return { log_end, log_reader_pos, log_console_pos, logged_chars, log_at_line_start };
}

// The mark of the oldest text the ring still holds.
static inline u32 log_oldest(void) {
    u32 end = log_end_unlocked();
    return end > log_buf_len ? end - log_buf_len : 0;
}

// Copies the text logged since mark into buf (the newest bytes when it is
// longer) and returns buf.
static inline const char *log_since(u32 mark, char *buf, size_t size) {
    u32 end = log_end_unlocked();
    u32 n = end - mark;
    if (n > log_buf_len)
        n = log_buf_len;
    if (n > size - 1)
        n = size - 1;
    for (u32 i = 0; i < n; i++)
        buf[i] = log_buf[(end - n + i) & (log_buf_len - 1)];
    buf[n] = '\0';
    return buf;
}

// Whether text was logged since mark, as far back as the ring still holds.
static inline bool log_contains(u32 mark, const char *text) {
    u32 end = log_end_unlocked(), len = strlen(text);
    u32 n = end - mark;
    if (n > log_buf_len)
        n = log_buf_len;
    for (u32 i = end - n; end - i >= len; i++) {
        u32 j = 0;
        while (j < len && log_buf[(i + j) & (log_buf_len - 1)] == text[j])
            j++;
        if (j == len)
            return true;
    }
    return false;
}

// Whether the ring still holds text, however old.
static inline bool log_contains(const char *text) { return log_contains(log_oldest(), text); }

static inline int count_substr(const char *s, const char *needle) {
    int n = 0;
    size_t len = strlen(needle);
    for (const char *p = s; (p = strstr(p, needle)); p += len)
        n++;
    return n;
}
