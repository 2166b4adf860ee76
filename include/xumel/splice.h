// Moving data between files and pipes (fs/splice.cpp).
#pragma once

#include <xumel/types.h>

struct file;

extern "C" {
// Copies len bytes of in from *ppos to out at out's own position; the
// bytes moved or an error (sendfile).
ssize_t splice_file_to_file(file *in, loff_t *ppos, file *out, size_t len, unsigned flags);
}
