// Moving data between files and pipes.
//
// Least form until pipes and splice exist: a file-to-file copy through one
// kernel page, read and written with the address limit raised.
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/fs.h>
#include <xumel/gfp.h>
#include <xumel/mm.h>
#include <xumel/splice.h>

#include "internal.h"

extern "C" ssize_t splice_file_to_file(file *in, loff_t *ppos, file *out, size_t len,
                                       unsigned flags) {
    char *buf = (char *)__get_free_page(GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    unsigned long limit = current->thread.addr_limit;
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    ssize_t total = 0, ret = 0;
    while (len) {
        size_t chunk = min<size_t>(len, PAGE_SIZE);
        loff_t pos = *ppos;
        ret = vfs_read(in, buf, chunk, &pos);
        if (ret <= 0)
            break;
        loff_t opos = out->f_pos;
        ssize_t w = vfs_write(out, buf, (size_t)ret, &opos);
        if (w > 0) {
            out->f_pos = opos;
            *ppos += w;
            total += w;
            len -= (size_t)w;
        }
        if (w != ret) {
            ret = w < 0 ? w : 0;
            break;
        }
        if ((size_t)ret < chunk)
            break;
    }
    current->thread.addr_limit = limit;
    free_page((unsigned long)buf);
    return total ? total : ret;
}
