// Sequential files: a record-at-a-time text producer over a caller's buffer
// (fs/seq_file.cpp). The buffer and its fill level are all that exists yet;
// opening, reading and seeking arrive with the file layer.
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

struct seq_file {
    char *buf;
    size_t size;  // bytes of buf
    size_t count; // bytes filled; equals size once an output did not fit
    void *private_data; // the iterator's own state
};

// The iterator a /proc file walks: start at a position, step, stop, and show
// one item. start and next return null when no item is left.
struct seq_operations {
    void *(*start)(seq_file *m, loff_t *pos);
    void (*stop)(seq_file *m, void *v);
    void *(*next)(seq_file *m, void *v, loff_t *pos);
    int (*show)(seq_file *m, void *v);
};

extern "C" {
// Each returns 0, or -1 when the text did not fit: the buffer is then marked
// full so the caller retries the record with a larger one.
__printf(2, 3) int seq_printf(seq_file *m, const char *fmt, ...);
int seq_puts(seq_file *m, const char *s);
int seq_putc(seq_file *m, char c);
}
