// Binary attribute files: byte ranges passed to the attribute's callbacks
// through a bounce buffer of one page, and mappings whose operations are
// wrapped so that a removed file's pages fault with SIGBUS.
#include <asm/uaccess.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kobject.h>
#include <xumel/mm.h>
#include <xumel/mutex.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "sysfs_internal.h"

// One open file of a binary attribute.
struct sysfs_bin_buffer {
    // Serializes use of buffer by reads and writes, and the setting of mmapped and vm_ops by
    // bin_mmap.
    mutex mutex;
    char *buffer; // one page
    int mmapped;
    // The attribute's own operations, saved by bin_mmap before it puts bin_vm_ops in the mapping.
    // May be null when the attribute set none, so each wrapper checks it.
    const vm_area_ops *vm_ops;
    file *file;
    // Link in the node's bin_buffers list, guarded by sysfs_bin_mutex rather than by the mutex
    // above.
    hlist_node list;
};

// Guards the bin_buffers lists, so that sysfs_bin_unmap can walk a node's open files while others
// are opened or released.
static DEFINE_MUTEX(sysfs_bin_mutex);

static sysfs_dir_node *file_node(file *f) { return sysfs_dentry_node(f->f_path.dentry); }
static kobject *node_kobject(sysfs_dir_node *sd) { return sd->parent->object.kobj; }

// The count cut to a page and to the file's size (when it has one).
static size_t bin_clamp(file *f, loff_t offs, size_t count, bool *past_end) {
    if (count > PAGE_SIZE)
        count = PAGE_SIZE;
    loff_t size = i_size_read(f->f_path.dentry->d_inode);
    *past_end = false;
    // A size of zero means no known end, so only the page limit applies. With size 100, a count of
    // 50 at 90 becomes 10; at 100 it becomes 0 without past_end, so the callback still runs with a
    // zero count; at 101 past_end is set.
    if (size) {
        if (offs > size) {
            *past_end = true;
            return 0;
        }
        if (offs + (loff_t)count > size)
            count = (size_t)(size - offs);
    }
    return count;
}

// The bounce buffer of a transfer at offs, with its count cut by bin_clamp:
// nullptr when there is nothing to transfer, or an error.
static char *bin_bounce(file *f, loff_t offs, size_t bytes, size_t *count) {
    if (!bytes)
        return nullptr;
    bool past_end;
    *count = bin_clamp(f, offs, bytes, &past_end);
    if (past_end)
        return nullptr;
    // A zero count still gets one byte, because callers take a null result to mean that there is
    // nothing to transfer.
    char *temp = (char *)kmalloc(*count ? *count : 1, GFP_KERNEL);
    return temp ? temp : (char *)ERR_PTR(-ENOMEM);
}

static ssize_t bin_read(file *f, char *userbuf, size_t bytes, loff_t *off) {
    sysfs_bin_buffer *bb = (sysfs_bin_buffer *)f->private_data;
    sysfs_dir_node *sd = file_node(f);
    loff_t offs = *off;
    size_t count;
    char *temp = bin_bounce(f, offs, bytes, &count);
    // PTR_ERR of a null pointer is 0, so a read past the end or of no bytes reports end of file.
    if (IS_ERR_OR_NULL(temp))
        return PTR_ERR(temp);
    ssize_t n;
    {
        mutex_guard g(&bb->mutex);
        if (!sysfs_active_get_pair(sd)) {
            n = -ENODEV;
        } else {
            sysfs_bin_attribute *attr = sd->object.bin;
            // The file may have been opened for reading on the strength of mmap alone, so read can
            // be missing here.
            n = attr->read ? attr->read(node_kobject(sd), attr, bb->buffer, offs, count) : -EIO;
            sysfs_active_put_pair(sd);
            // The data moves to temp while the mutex is held, since the next transfer on this file
            // reuses bb->buffer.
            if (n > 0)
                memcpy(temp, bb->buffer, (size_t)n);
        }
    }
    if (n > 0) {
        // Copying to the user may fault and sleep, so it runs after the release of bb->mutex,
        // which bin_mmap also takes. If it fails, the offset stays where it was.
        if (copy_to_user(userbuf, temp, (size_t)n))
            n = -EFAULT;
        else
            *off = offs + n;
    }
    kfree(temp);
    return n;
}

static ssize_t bin_write(file *f, const char *userbuf, size_t bytes, loff_t *off) {
    sysfs_bin_buffer *bb = (sysfs_bin_buffer *)f->private_data;
    sysfs_dir_node *sd = file_node(f);
    loff_t offs = *off;
    size_t count;
    char *temp = bin_bounce(f, offs, bytes, &count);
    if (IS_ERR_OR_NULL(temp))
        return PTR_ERR(temp);
    // The user's data is fetched before the mutex is taken, so no fault on the user's page happens
    // under it.
    if (copy_from_user(temp, userbuf, count)) {
        kfree(temp);
        return -EFAULT;
    }
    ssize_t n;
    {
        mutex_guard g(&bb->mutex);
        memcpy(bb->buffer, temp, count);
        if (!sysfs_active_get_pair(sd)) {
            n = -ENODEV;
        } else {
            sysfs_bin_attribute *attr = sd->object.bin;
            n = attr->write ? attr->write(node_kobject(sd), attr, bb->buffer, offs, count)
                            : -EIO;
            sysfs_active_put_pair(sd);
        }
    }
    // The offset moves by what the callback accepted, which may be less than count. An error or
    // zero leaves it alone.
    if (n > 0)
        *off = offs + n;
    kfree(temp);
    return n;
}

// The mapping operations of a mapped binary file: the attribute's own,
// each inside an active pair.

static sysfs_bin_buffer *vma_buffer(vm_area_struct *vma) {
    return (sysfs_bin_buffer *)vma->file->private_data;
}

static void bin_vma_open(vm_area_struct *vma) {
    sysfs_bin_buffer *bb = vma_buffer(vma);
    sysfs_dir_node *sd = file_node(vma->file);
    // An open cannot report failure, so for a removed node the attribute's operation is just
    // skipped.
    if (!bb->vm_ops || !bb->vm_ops->open || !sysfs_active_get_pair(sd))
        return;
    bb->vm_ops->open(vma);
    sysfs_active_put_pair(sd);
}

static void bin_vma_close(vm_area_struct *vma) {
    sysfs_bin_buffer *bb = vma_buffer(vma);
    sysfs_dir_node *sd = file_node(vma->file);
    if (!bb->vm_ops || !bb->vm_ops->close || !sysfs_active_get_pair(sd))
        return;
    bb->vm_ops->close(vma);
    sysfs_active_put_pair(sd);
}

static int bin_vma_fault(vm_area_struct *vma, fault_request *req) {
    sysfs_bin_buffer *bb = vma_buffer(vma);
    sysfs_dir_node *sd = file_node(vma->file);
    // This is where a removed file turns into SIGBUS: once the node is deactivated no active pair
    // can be had, and the attribute's fault is no longer called.
    if (!bb->vm_ops || !bb->vm_ops->fault || !sysfs_active_get_pair(sd))
        return fault_sigbus;
    int ret = bb->vm_ops->fault(vma, req);
    sysfs_active_put_pair(sd);
    return ret;
}

static int bin_vma_page_mkwrite(vm_area_struct *vma, fault_request *req) {
    sysfs_bin_buffer *bb = vma_buffer(vma);
    sysfs_dir_node *sd = file_node(vma->file);
    if (!bb->vm_ops || !sysfs_active_get_pair(sd))
        return fault_sigbus;
    // Unlike a missing fault operation, a missing page_mkwrite is no error: 0 lets the write go
    // ahead.
    int ret = bb->vm_ops->page_mkwrite ? bb->vm_ops->page_mkwrite(vma, req) : 0;
    sysfs_active_put_pair(sd);
    return ret;
}

static int bin_vma_access(vm_area_struct *vma, unsigned long addr, void *buf, int len,
                          int write) {
    sysfs_bin_buffer *bb = vma_buffer(vma);
    sysfs_dir_node *sd = file_node(vma->file);
    if (!bb->vm_ops || !bb->vm_ops->access || !sysfs_active_get_pair(sd))
        return -EINVAL;
    int ret = bb->vm_ops->access(vma, addr, buf, len, write);
    sysfs_active_put_pair(sd);
    return ret;
}

static const vm_area_ops bin_vm_ops = {
    .open = bin_vma_open,
    .close = bin_vma_close,
    .fault = bin_vma_fault,
    .page_mkwrite = bin_vma_page_mkwrite,
    .access = bin_vma_access,
};

static int bin_mmap(file *f, vm_area_struct *vma) {
    sysfs_bin_buffer *bb = (sysfs_bin_buffer *)f->private_data;
    sysfs_dir_node *sd = file_node(f);
    mutex_guard g(&bb->mutex);
    if (!sysfs_active_get_pair(sd))
        return -ENODEV;
    sysfs_bin_attribute *attr = sd->object.bin;
    int err = -EINVAL;
    if (attr->mmap)
        err = attr->mmap(node_kobject(sd), attr, vma);
    // A callback may have put another file in the mapping. The wrappers find their buffer through
    // vma->file, so such a mapping must keep its own operations.
    if (!err && vma->file == f) {
        // There is one vm_ops slot per open file, so a later mapping through it must bring the
        // same operations as the first.
        if (bb->mmapped && bb->vm_ops != vma->ops) {
            err = -EINVAL;
        } else {
            bb->mmapped = 1;
            // Save first, then replace: the wrappers reach the attribute's operations only through
            // bb->vm_ops.
            bb->vm_ops = vma->ops;
            vma->ops = &bin_vm_ops;
        }
    }
    sysfs_active_put_pair(sd);
    return err;
}

static int bin_open(inode *ino, file *f) {
    sysfs_dir_node *sd = file_node(f);
    if (!sysfs_active_get_pair(sd))
        return -ENODEV;
    sysfs_bin_attribute *attr = sd->object.bin;
    int err = -EACCES;
    sysfs_bin_buffer *bb = nullptr;
    // Either the matching callback or mmap is enough to open. A transfer without its callback then
    // fails with -EIO.
    if ((f->f_mode & file_can_write) && !(attr->write || attr->mmap))
        goto out;
    if ((f->f_mode & file_can_read) && !(attr->read || attr->mmap))
        goto out;
    err = -ENOMEM;
    bb = (sysfs_bin_buffer *)kzalloc(sizeof(*bb), GFP_KERNEL);
    if (!bb)
        goto out;
    bb->buffer = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!bb->buffer) {
        kfree(bb);
        goto out;
    }
    __mutex_init(&bb->mutex, "&bb->mutex", nullptr);
    bb->file = f;
    f->private_data = bb;
    {
        mutex_guard g(&sysfs_bin_mutex);
        // Once on the list the buffer can be seen by sysfs_bin_unmap, which follows bb->file, so
        // the file is set before this.
        hlist_add_head(&bb->list, &sd->bin_buffers);
    }
    err = 0;
out:
    sysfs_active_put_pair(sd);
    return err;
}

static int bin_release(inode *ino, file *f) {
    sysfs_bin_buffer *bb = (sysfs_bin_buffer *)f->private_data;
    if (!bb)
        return 0;
    {
        mutex_guard g(&sysfs_bin_mutex);
        // Off the list before the memory is freed, or sysfs_bin_unmap could walk into it.
        hlist_del_init(&bb->list);
    }
    kfree(bb->buffer);
    kfree(bb);
    return 0;
}

extern "C" const file_operations sysfs_bin_operations = {
    .seek = generic_file_llseek,
    .read = bin_read,
    .write = bin_write,
    .mmap = bin_mmap,
    .open = bin_open,
    .release = bin_release,
};

extern "C" void sysfs_bin_unmap(sysfs_dir_node *sd) {
    mutex_guard g(&sysfs_bin_mutex);
    hlist_node *n;
    hlist_for_each(n, &sd->bin_buffers) {
        sysfs_bin_buffer *bb = hlist_entry(n, sysfs_bin_buffer, list);
        inode *ino = bb->file->f_path.dentry->d_inode;
        // A start and length of 0 cover the whole mapping, and the last 1 includes private copies.
        // The node must already be deactivated, as sysfs_change_end sees to; otherwise a new fault
        // could bring the pages straight back.
        unmap_mapping_range(ino->i_mapping, 0, 0, 1);
    }
}
