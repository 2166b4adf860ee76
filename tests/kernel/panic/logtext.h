// Test helper: the log text written since a mark, to check what a report
// printed.
#pragma once

#include <xumel/printk.h>
#include <xumel/string.h>

static inline u32 log_mark(void) { return log_end; }

// Copies the text logged since mark into buf (the newest bytes when it is
// longer) and returns buf.
static inline const char *log_since(u32 mark, char *buf, size_t size) {
    u32 end = log_end;
    u32 n = end - mark;
    if (n > size - 1)
        n = size - 1;
    for (u32 i = 0; i < n; i++)
        buf[i] = log_buf[(end - n + i) & (log_buf_len - 1)];
    buf[n] = '\0';
    return buf;
}

static inline int count_substr(const char *s, const char *needle) {
    int n = 0;
    size_t len = strlen(needle);
    for (const char *p = s; (p = strstr(p, needle)); p += len)
        n++;
    return n;
}
