// Sequential files (fs/seq_file.cpp): a record iterator of four operations
// turned into a readable, seekable file. Whole records are formatted into a
// buffer that grows until one fits, and handed to read in pieces.
#pragma once

#include <xumel/compiler.h>
#include <xumel/mutex.h>
#include <xumel/types.h>

struct file;
struct inode;
struct path;
struct dentry;
struct seq_file;

// The iterator: start at a position, stop, step, and show one record.
// start and next return null at the end (or an error value); show returns
// 0, a negative error, or a positive value that drops the record.
struct seq_iter_ops {
    void *(*start)(seq_file *m, loff_t *pos);
    void (*stop)(seq_file *m, void *v);
    void *(*next)(seq_file *m, void *v, loff_t *pos);
    int (*show)(seq_file *m, void *v);
};

struct seq_file {
    char *buf;
    size_t size;  // 4096 at first, doubled on every overflow
    size_t from;  // first unread byte
    size_t count; // unread bytes; equal to size after an overflow
    loff_t index; // iterator position of the next record
    loff_t read_pos;
    u64 version;
    mutex lock;
    const seq_iter_ops *op;
    void *private_data;
};

extern "C" {
int seq_open(file *f, const seq_iter_ops *op);
ssize_t seq_read(file *f, char *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(file *f, loff_t offset, int origin);
int seq_release(inode *ino, file *f);
int seq_release_private(inode *ino, file *f);
void *__seq_open_private(file *f, const seq_iter_ops *op, int psize);
int seq_open_private(file *f, const seq_iter_ops *op, int psize);
int single_open(file *f, int (*show)(seq_file *, void *), void *data);
int single_release(inode *ino, file *f);

// Each returns 0, or -1 when the text did not fit: the buffer is then
// marked full so that the record is retried with a larger one.
__printf(2, 3) int seq_printf(seq_file *m, const char *fmt, ...);
int seq_puts(seq_file *m, const char *s);
int seq_putc(seq_file *m, char c);
int seq_write(seq_file *m, const void *data, size_t len);
int seq_escape(seq_file *m, const char *s, const char *esc);
int seq_bitmap(seq_file *m, const unsigned long *bits, unsigned int nr_bits);
int seq_bitmap_list(seq_file *m, const unsigned long *bits, unsigned int nr_bits);
char *mangle_path(char *s, char *p, const char *esc);
int seq_path(seq_file *m, const path *p, const char *esc);

list_head *seq_list_start(list_head *head, loff_t pos);
list_head *seq_list_start_head(list_head *head, loff_t pos);
list_head *seq_list_next(void *v, list_head *head, loff_t *ppos);
list_head *seq_sorted_list_start(list_head *head, loff_t *ppos);
list_head *seq_sorted_list_start_head(list_head *head, loff_t *ppos);
list_head *seq_sorted_list_next(void *p, list_head *head, loff_t *ppos);
}

// A seq_file over a caller's buffer, for code that formats records
// without a file (reports, tests).
static inline void seq_buffer_init(seq_file *m, char *buf, size_t size) {
    __builtin_memset(m, 0, sizeof(*m));
    m->buf = buf;
    m->size = size;
}
