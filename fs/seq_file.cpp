// Sequential files: formatting records into the caller's buffer.
#include <xumel/kernel.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>

static int seq_overflow(seq_file *m) {
    m->count = m->size;
    return -1;
}

extern "C" int seq_printf(seq_file *m, const char *fmt, ...) {
    if (m->count < m->size) {
        va_list ap;
        va_start(ap, fmt);
        int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, ap);
        va_end(ap);
        if (len >= 0 && (size_t)len < m->size - m->count) {
            m->count += len;
            return 0;
        }
    }
    return seq_overflow(m);
}

extern "C" int seq_puts(seq_file *m, const char *s) {
    size_t len = strlen(s);
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, s, len);
        m->count += len;
        return 0;
    }
    return seq_overflow(m);
}

extern "C" int seq_putc(seq_file *m, char c) {
    if (m->count < m->size) {
        m->buf[m->count++] = c;
        return 0;
    }
    return seq_overflow(m);
}
