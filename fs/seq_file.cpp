// Sequential files: a record iterator turned into a readable, seekable
// file, its output primitives, the one-record form and the list walkers.
#include <xumel/bitmap.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include "fs_internal.h"

// Turns a start/next/show/stop iterator into a file that can be read in pieces of arbitrary size.
// Opening hangs a zeroed state on f->private_data, and each show call appends text to that state's
// buffer through the output primitives. seq_read hands the text to the user and keeps the unread
// tail of a record for the next call, while a seek or a read at an unexpected offset walks again
// from the first record. A count equal to the buffer size stands for overflow: the text is dropped
// and the record is shown again later or in a bigger buffer.
extern "C" int seq_open(file *f, const seq_iter_ops *op) {
    seq_file *p = (seq_file *)f->private_data;
    if (!p) {
        p = (seq_file *)kmalloc(sizeof(*p), GFP_KERNEL);
        if (!p)
            return -ENOMEM;
        f->private_data = p;
    }
    memset(p, 0, sizeof(*p));
    __mutex_init(&p->lock, "&p->lock", nullptr);
    p->op = op;
    // No positional writes; seeks rebuild the state instead.
    f->f_version = 0;
    f->f_mode &= ~file_can_pwrite;
    return 0;
}
EXPORT_KSYM(seq_open);

// Doubles the buffer and returns -EAGAIN on success, because the old text is freed rather than
// copied and the iterator has to run again.
static int seq_buffer_grow(seq_file *m) {
    kfree(m->buf);
    m->size <<= 1;
    m->buf = (char *)kmalloc(m->size, GFP_KERNEL);
    return m->buf ? -EAGAIN : -ENOMEM;
}

// Rebuilds the state for a byte offset by re-running the iterator from the
// first record.
static int seq_seek_records(seq_file *m, loff_t offset) {
    loff_t pos = 0, index = 0;
    int error = 0;
    m->version = 0;
    m->count = m->from = 0;
    m->index = 0;
    if (!offset)
        return 0;
    if (!m->buf) {
        m->size = PAGE_SIZE;
        m->buf = (char *)kmalloc(m->size, GFP_KERNEL);
        if (!m->buf)
            return -ENOMEM;
    }
    if (!m->op)
        return -EFAULT;
    void *p = m->op->start(m, &index);
    while (p) {
        error = (int)PTR_ERR(p);
        if (IS_ERR(p))
            break;
        error = m->op->show(m, p);
        if (error < 0)
            break;
        // A positive result from show skips the record: what it wrote is discarded and pos does
        // not advance.
        if (unlikely(error)) {
            error = 0;
            m->count = 0;
        }
        // The record was cut off. The walk is closed, and -EAGAIN makes the callers' loops start
        // over with one page, then two, then four, until it fits.
        if (m->count == m->size) {
            m->op->stop(m, p);
            return seq_buffer_grow(m);
        }
        // The offset falls inside this record, so its tail becomes pending output. With 10-byte
        // records and offset 25, pos is 20 here, from and count become 5 and index stays 2.
        if (pos + (loff_t)m->count > offset) {
            m->from = (size_t)(offset - pos);
            m->count -= m->from;
            break;
        }
        pos += m->count;
        m->count = 0;
        // A record boundary leaves nothing pending. With 10-byte records and offset 20 this is
        // reached at index 1, and 2 is stored.
        if (pos == offset) {
            index++;
            break;
        }
        p = m->op->next(m, p, &index);
    }
    m->op->stop(m, p);
    m->index = index;
    return error;
}

extern "C" ssize_t seq_read(file *f, char *buf, size_t size, loff_t *ppos) {
    seq_file *m = (seq_file *)f->private_data;
    ssize_t copied = 0;
    loff_t pos;
    size_t n;
    void *p;
    int err = 0;

    mutex_lock(&m->lock);
    // The file's version first: a rebuild for another position replaces
    // it, and the iterator must not resume from where the old one was.
    m->version = f->f_version;
    // read_pos is the byte offset the buffered state stands for. If *ppos differs, that state is
    // of no use and has to be rebuilt.
    if (unlikely(*ppos != m->read_pos)) {
        m->read_pos = *ppos;
        while ((err = seq_seek_records(m, *ppos)) == -EAGAIN)
            ;
        if (err) {
            m->read_pos = 0;
            m->version = 0;
            m->index = 0;
            m->count = 0;
            goto done;
        }
    }
    if (!m->buf) {
        m->size = PAGE_SIZE;
        m->buf = (char *)kmalloc(m->size, GFP_KERNEL);
        if (!m->buf)
            goto enomem;
    }
    // Text left from an earlier call goes out first. index still names the record it belongs to,
    // so it moves on only with the last byte.
    if (m->count) {
        n = min(m->count, size);
        if (copy_to_user(buf, m->buf + m->from, n))
            goto efault;
        m->count -= n;
        m->from += n;
        size -= n;
        buf += n;
        copied += n;
        if (!m->count)
            m->index++;
        if (!size)
            goto done;
    }
    if (!m->op) {
        err = -EFAULT;
        goto done;
    }
    // Produce at least one record, growing the buffer until it fits.
    m->from = 0;
    pos = m->index;
    p = m->op->start(m, &pos);
    for (;;) {
        err = (int)PTR_ERR(p);
        if (!p || IS_ERR(p))
            break;
        err = m->op->show(m, p);
        if (err < 0)
            break;
        if (unlikely(err))
            m->count = 0;
        // An empty or skipped record gives no output. Storing its successor in m->index keeps a
        // restart with a bigger buffer from visiting it again.
        if (unlikely(!m->count)) {
            p = m->op->next(m, p, &pos);
            m->index = pos;
            continue;
        }
        if (m->count < m->size)
            goto fill;
        // The record overflowed. stop closes this walk before the buffer is replaced, and start
        // resumes at m->index, so the same record is shown again from its first byte.
        m->op->stop(m, p);
        if (seq_buffer_grow(m) == -ENOMEM)
            goto enomem;
        m->count = 0;
        m->version = 0;
        pos = m->index;
        p = m->op->start(m, &pos);
    }
    m->op->stop(m, p);
    m->count = 0;
    goto done;
fill:
    // Add whole records while the reader wants more.
    while (m->count < size) {
        size_t offs = m->count;
        loff_t next = pos;
        p = m->op->next(m, p, &next);
        if (!p || IS_ERR(p)) {
            err = (int)PTR_ERR(p);
            break;
        }
        err = m->op->show(m, p);
        // A record that overflowed or failed is cut off and pos stays on the one before it. The
        // next read meets it as its first record, where the buffer can grow or the error be
        // returned. A positive err only skips it.
        if (m->count == m->size || err) {
            m->count = offs;
            if (likely(err <= 0))
                break;
        }
        pos = next;
    }
    m->op->stop(m, p);
    // With 10-byte records and size 25 the loop gathers 30 bytes: 25 are copied, from becomes 25,
    // count 5, and index stays on record 2, whose tail the next read delivers.
    n = min(m->count, size);
    if (copy_to_user(buf, m->buf, n))
        goto efault;
    copied += n;
    m->count -= n;
    if (m->count)
        m->from = n;
    else
        pos++;
    m->index = pos;
done:
    // An error is returned only if no byte was delivered. *ppos and read_pos advance together, so
    // the next sequential read needs no rebuild.
    if (!copied) {
        copied = err;
    } else {
        *ppos += copied;
        m->read_pos += copied;
    }
    f->f_version = m->version;
    mutex_unlock(&m->lock);
    return copied;
enomem:
    err = -ENOMEM;
    goto done;
efault:
    err = -EFAULT;
    goto done;
}
EXPORT_KSYM(seq_read);

extern "C" loff_t seq_lseek(file *f, loff_t offset, int origin) {
    seq_file *m = (seq_file *)f->private_data;
    loff_t retval = -EINVAL;
    mutex_lock(&m->lock);
    m->version = f->f_version;
    if (origin == SEEK_CUR)
        offset += f->f_pos;
    if ((origin == SEEK_CUR || origin == SEEK_SET) && offset >= 0) {
        retval = offset;
        if (offset != m->read_pos) {
            while ((retval = seq_seek_records(m, offset)) == -EAGAIN)
                ;
            if (retval) {
                f->f_pos = 0;
                m->read_pos = 0;
                m->version = 0;
                m->index = 0;
                m->count = 0;
            } else {
                m->read_pos = offset;
                retval = f->f_pos = offset;
            }
        }
    }
    f->f_version = m->version;
    mutex_unlock(&m->lock);
    return retval;
}
EXPORT_KSYM(seq_lseek);

extern "C" int seq_release(inode *ino, file *f) {
    seq_file *m = (seq_file *)f->private_data;
    kfree(m->buf);
    kfree(m);
    return 0;
}
EXPORT_KSYM(seq_release);

extern "C" int seq_release_private(inode *ino, file *f) {
    seq_file *m = (seq_file *)f->private_data;
    // This goes first, since seq_release frees the seq_file that holds the pointer.
    kfree(m->private_data);
    m->private_data = nullptr;
    return seq_release(ino, f);
}
EXPORT_KSYM(seq_release_private);

// Returns the zeroed block of psize bytes now attached to the file, or null. It has to be freed
// through seq_release_private, as seq_release leaves it alone.
extern "C" void *__seq_open_private(file *f, const seq_iter_ops *op, int psize) {
    void *priv = kzalloc(psize, GFP_KERNEL);
    if (!priv)
        return nullptr;
    if (seq_open(f, op)) {
        kfree(priv);
        return nullptr;
    }
    ((seq_file *)f->private_data)->private_data = priv;
    return priv;
}
EXPORT_KSYM(__seq_open_private);

extern "C" int seq_open_private(file *f, const seq_iter_ops *op, int psize) {
    return __seq_open_private(f, op, psize) ? 0 : -ENOMEM;
}
EXPORT_KSYM(seq_open_private);

// The one record exists at position 0 only. The 1 is a non-null token that reaches show as its
// second argument and must not be dereferenced.
static void *single_iter_start(seq_file *p, loff_t *pos) { return *pos ? nullptr : (void *)1; }
static void *single_iter_next(seq_file *p, void *v, loff_t *pos) {
    ++*pos;
    return nullptr;
}
static void single_iter_stop(seq_file *p, void *v) {}

// The operations table is built on the heap for each open, because show differs per caller. Such a
// file needs single_release, since seq_release does not free the table.
extern "C" int single_open(file *f, int (*show)(seq_file *, void *), void *data) {
    seq_iter_ops *op = (seq_iter_ops *)kmalloc(sizeof(*op), GFP_KERNEL);
    if (!op)
        return -ENOMEM;
    op->start = single_iter_start;
    op->next = single_iter_next;
    op->stop = single_iter_stop;
    op->show = show;
    int res = seq_open(f, op);
    if (res) {
        kfree(op);
        return res;
    }
    ((seq_file *)f->private_data)->private_data = data;
    return 0;
}
EXPORT_KSYM(single_open);

extern "C" int single_release(inode *ino, file *f) {
    const seq_iter_ops *op = ((seq_file *)f->private_data)->op;
    int res = seq_release(ino, f);
    kfree(op);
    return res;
}
EXPORT_KSYM(single_release);

// Output primitives: the text goes in only with a byte to spare.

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
        // vsnprintf returns the length the full text needs, so a cut is noticed here. With size
        // 4096 and count 4090, 5 characters pass and 6 overflow.
        if (len >= 0 && m->count + (size_t)len < m->size) {
            m->count += len;
            return 0;
        }
    }
    return seq_overflow(m);
}
EXPORT_KSYM(seq_printf);

extern "C" int seq_puts(seq_file *m, const char *s) {
    return seq_write(m, s, strlen(s));
}
EXPORT_KSYM(seq_puts);

// May use the last byte too. count then equals size, and the readers treat the record as
// overflowed even though 0 was returned.
extern "C" int seq_putc(seq_file *m, char c) {
    if (m->count < m->size) {
        m->buf[m->count++] = c;
        return 0;
    }
    return -1;
}
EXPORT_KSYM(seq_putc);

extern "C" int seq_write(seq_file *m, const void *data, size_t len) {
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, data, len);
        m->count += len;
        return 0;
    }
    return seq_overflow(m);
}
EXPORT_KSYM(seq_write);

// Writes a backslash and three octal digits, so a space (32) becomes 040 after the backslash.
// Callers check for the four bytes.
static char *escape_char(char *p, char c) {
    *p++ = '\\';
    *p++ = (char)('0' + ((c & 0300) >> 6));
    *p++ = (char)('0' + ((c & 070) >> 3));
    *p++ = (char)('0' + (c & 07));
    return p;
}

extern "C" int seq_escape(seq_file *m, const char *s, const char *esc) {
    char *end = m->buf + m->size;
    char *p;
    char c;
    // If the room runs out, p stops at end and count becomes size, so the readers see an overflow
    // although 0 is returned.
    for (p = m->buf + m->count; (c = *s) != '\0' && p < end; s++) {
        if (!strchr(esc, c)) {
            *p++ = c;
            continue;
        }
        if (p + 3 < end) {
            p = escape_char(p, c);
            continue;
        }
        return seq_overflow(m);
    }
    m->count = (size_t)(p - m->buf);
    return 0;
}
EXPORT_KSYM(seq_escape);

// Moves the string at p down to s within one buffer, escaping the characters of esc. Escapes make
// the output grow faster than the input, so it works only while the gap between s and p lasts.
// Returns the end of the output, without a terminating zero, or null once the gap is used up.
extern "C" char *mangle_path(char *s, char *p, const char *esc) {
    while (s <= p) {
        char c = *p++;
        if (!c)
            return s;
        // p is already past c, so an escape may cover c itself: with p at 10, s at 6 fills bytes 6
        // to 9, while s at 7 would run into unread input.
        if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            break;
        } else {
            s = escape_char(s, c);
        }
    }
    return nullptr;
}
EXPORT_KSYM(mangle_path);

static size_t seq_free_room(seq_file *m, char **bufp) {
    *bufp = m->buf + m->count;
    return m->count < m->size ? m->size - m->count : 0;
}

static void seq_commit(seq_file *m, int num) {
    if (num < 0)
        m->count = m->size;
    else
        m->count += num;
}

// The length of the path built at the end of buf once moved to its start
// with esc's characters escaped, or -1 where it was not built or did not fit.
static int mangled_length(char *buf, char *t, const char *esc) {
    if (IS_ERR(t))
        return -1;
    char *end = mangle_path(buf, t, esc);
    return end ? (int)(end - buf) : -1;
}

extern "C" int seq_path(seq_file *m, const path *p, const char *esc) {
    char *buf;
    size_t size = seq_free_room(m, &buf);
    int res = -1;
    if (size) {
        res = mangled_length(buf, d_path(p, buf, (int)size), esc);
    }
    seq_commit(m, res);
    return res;
}
EXPORT_KSYM(seq_path);

// Unlike seq_path it returns 0 on success and a specific error otherwise. The lock covers only the
// building of the path, as escaping works on the buffer alone.
extern "C" int seq_path_under_root(seq_file *m, const path *p, path *root, const char *esc) {
    char *buf;
    size_t size = seq_free_room(m, &buf);
    int res = -ENAMETOOLONG;
    if (size) {
        spin_lock(&dentry_tree_lock);
        char *t = path_build_in_buffer(p, root, buf, (int)size);
        spin_unlock(&dentry_tree_lock);
        res = (int)PTR_ERR(t);
        if (!IS_ERR(t)) {
            char *end = mangle_path(buf, t, esc);
            res = end ? (int)(end - buf) : -ENAMETOOLONG;
        }
    }
    seq_commit(m, res);
    return res < 0 ? res : 0;
}

extern "C" int seq_fs_path(seq_file *m, dentry *d, const char *esc) {
    char *buf;
    size_t size = seq_free_room(m, &buf);
    int res = -1;
    if (size) {
        res = mangled_length(buf, dentry_path_from_root(d, buf, (int)size), esc);
    }
    seq_commit(m, res);
    return res;
}

extern "C" int seq_bitmap(seq_file *m, const unsigned long *bits, unsigned int nr_bits) {
    if (m->count < m->size) {
        int len = bitmap_scnprintf(m->buf + m->count, (unsigned)(m->size - m->count), bits,
                                   (int)nr_bits);
        if (m->count + len < m->size) {
            m->count += len;
            return 0;
        }
    }
    return seq_overflow(m);
}
EXPORT_KSYM(seq_bitmap);

extern "C" int seq_bitmap_list(seq_file *m, const unsigned long *bits, unsigned int nr_bits) {
    if (m->count < m->size) {
        int len = bitmap_scnlistprintf(m->buf + m->count, (unsigned)(m->size - m->count), bits,
                                       (int)nr_bits);
        if (m->count + len < m->size) {
            m->count += len;
            return 0;
        }
    }
    return seq_overflow(m);
}
EXPORT_KSYM(seq_bitmap_list);

// Walkers over a list with a head.

extern "C" list_head *seq_list_start(list_head *head, loff_t pos) {
    // The position counts from the first element, so each start walks the list again: 2 gives the
    // third element, and a position past the end gives null.
    list_head *lh;
    for (lh = head->next; lh != head; lh = lh->next)
        if (pos-- == 0)
            return lh;
    return nullptr;
}
EXPORT_KSYM(seq_list_start);

extern "C" list_head *seq_list_start_head(list_head *head, loff_t pos) {
    if (!pos)
        return head;
    return seq_list_start(head, pos - 1);
}
EXPORT_KSYM(seq_list_start_head);

// v may be the head that seq_list_start_head returned; next is then the first element, or null on
// an empty list.
extern "C" list_head *seq_list_next(void *v, list_head *head, loff_t *ppos) {
    list_head *lh = ((list_head *)v)->next;
    ++*ppos;
    return lh == head ? nullptr : lh;
}
EXPORT_KSYM(seq_list_next);

// Walkers over a list kept in ascending address order: the position is the
// address of the element to produce next.

static list_head *sorted_first_from(list_head *head, loff_t pos) {
    list_head *lh;
    for (lh = head->next; lh != head; lh = lh->next) {
        // Compares in 32-bit halves: a position beyond 32 bits matches nothing, a negative one
        // matches the first element. seq_read adds one to the last record's position, and address
        // + 1 leads to the element after it.
        u32 hi = (u32)((u64)pos >> 32);
        if ((s32)hi > 0 || (hi == 0 && (unsigned long)lh < (u32)pos))
            continue;
        return lh;
    }
    return nullptr;
}

extern "C" list_head *seq_sorted_list_start(list_head *head, loff_t *ppos) {
    list_head *lh = sorted_first_from(head, *ppos);
    if (lh)
        *ppos = (loff_t)(unsigned long)lh;
    return lh;
}
EXPORT_KSYM(seq_sorted_list_start);

extern "C" list_head *seq_sorted_list_next(void *p, list_head *head, loff_t *ppos) {
    list_head *lh = ((list_head *)p)->next;
    // The end is stored as the largest 32-bit value, so a later start passes over the elements
    // with lower addresses.
    if (!lh || lh == head) {
        *ppos = 0xffffffffLL;
        return nullptr;
    }
    *ppos = (loff_t)(unsigned long)lh;
    return lh;
}
EXPORT_KSYM(seq_sorted_list_next);

extern "C" list_head *seq_sorted_list_start_head(list_head *head, loff_t *ppos) {
    if (!*ppos) {
        *ppos = (loff_t)(unsigned long)head;
        return head;
    }
    list_head *lh = sorted_first_from(head, *ppos);
    if (!lh)
        return nullptr;
    lh = lh->prev;
    *ppos = (loff_t)(long)lh;
    return lh;
}
EXPORT_KSYM(seq_sorted_list_start_head);
