// The firmware loader: images looked up in the kernel's own table, or asked
// of user space through a request device in the class "firmware" with the
// files "loading" and "data", announced by a uevent and waited for until
// the load ends, is given up or times out; and the asynchronous form that
// runs a request in its own thread.
#include <asm/pgtable.h>
#include <xumel/bitops.h>
#include <xumel/capability.h>
#include <xumel/cmdline.h>
#include <xumel/completion.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/firmware.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/mm.h>
#include <xumel/module.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <xumel/vmalloc.h>

#include "base_internal.h"

// Finds a firmware image by name and hands it to the caller as a firmware object.
// _request_firmware searches the built-in table, then registers a request device, starts the timer
// and sends the uevent if asked to, and sleeps on the completion. User space writes 1 to
// "loading", the bytes to "data" and 0 to "loading", which maps the pages and wakes the requester.
// An error, a -1 or the timer wakes it through fw_load_abort instead. fw_load_mutex keeps the file
// handlers and the end of the request apart.
enum {
    // These are bit numbers for set_bit and test_bit, not masks.
    FW_STATUS_LOADING,
    FW_STATUS_DONE, // the requester stopped waiting
    FW_STATUS_ABORT,
};

// In seconds; 0 means no limit. It is read when a request starts, so a change does not touch a
// timer already running.
int fw_loading_timeout = 60;
EXPORT_KSYM(fw_loading_timeout);

// "loading", "data" and the end of a request.
static DEFINE_MUTEX(fw_load_mutex);

struct builtin_fw {
    // Null in the last entry, where the search stops.
    const char *name;
    const void *data;
    u32 size;
};

// No image is built into this kernel.
static const builtin_fw builtin_firmware[] = {{nullptr, nullptr, 0}};

// The request behind one request device, its driver data.
struct fw_request_state {
    char *fw_id;
    completion completion;
    sysfs_bin_attribute attr_data;
    // Null once the requester has taken the image or given up; the handlers check it under
    // fw_load_mutex.
    firmware *fw;
    // Starts at zero. ABORT is never cleared, so one abort ends the request for good, even if 1 is
    // written to "loading" afterwards.
    unsigned long status;
    // Owned by this state while the data comes in, and by the image once 0 has been written to
    // "loading".
    page **pages;
    // Slots of the array that hold a page; page_array_size counts all slots and is never smaller.
    int nr_pages;
    int page_array_size;
    timer_list timeout;
};

// The bit is set before the completion, so the woken requester finds it. The timer calls this
// without fw_load_mutex, hence the atomic bit operation.
static void fw_load_abort(fw_request_state *fw_priv) {
    set_bit(FW_STATUS_ABORT, &fw_priv->status);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    complete(&fw_priv->completion);
}

static ssize_t firmware_timeout_show(device_class *, char *buf) {
    return sprintf(buf, "%d\n", fw_loading_timeout);
}

static ssize_t firmware_timeout_store(device_class *, const char *buf, size_t count) {
    // Text without a number gives 0, and negative values become 0 below; both turn the limit off.
    fw_loading_timeout = (int)simple_strtol(buf, nullptr, 10);
    if (fw_loading_timeout < 0)
        fw_loading_timeout = 0;
    return count;
}

static CLASS_ATTR(timeout, 0644, firmware_timeout_show, firmware_timeout_store);

// After a finished load pages is null and nr_pages is 0, so the pages handed to the image are not
// freed a second time.
static void fw_request_state_free(fw_request_state *fw_priv) {
    for (int i = 0; i < fw_priv->nr_pages; i++)
        __free_page(fw_priv->pages[i]);
    kfree(fw_priv->pages);
    kfree(fw_priv->fw_id);
    kfree(fw_priv);
}

// A device that never made it into sysfs has lost its driver data with its
// private part; its registration frees the request state then.
static void fw_dev_release(device *dev) {
    fw_request_state *fw_priv = (fw_request_state *)dev_get_drvdata(dev);
    if (fw_priv)
        fw_request_state_free(fw_priv);
    kfree(dev);
}

// Reads the driver data, which is why fw_register_device sets it before device_register.
static int firmware_uevent(device *dev, uevent_env *env) {
    fw_request_state *fw_priv = (fw_request_state *)dev_get_drvdata(dev);
    if (add_uevent_var(env, "FIRMWARE=%s", fw_priv->fw_id))
        return -ENOMEM;
    if (add_uevent_var(env, "TIMEOUT=%i", fw_loading_timeout))
        return -ENOMEM;
    return 0;
}

static device_class fw_request_class = {
    .name = "firmware",
    .dev_uevent = firmware_uevent,
    .dev_release = fw_dev_release,
};

static ssize_t firmware_loading_show(device *dev, device_attribute *attr, char *buf) {
    fw_request_state *fw_priv = (fw_request_state *)dev_get_drvdata(dev);
    return sprintf(buf, "%d\n", test_bit(FW_STATUS_LOADING, &fw_priv->status));
}

// The image's own pages and mapping.
static void firmware_free_data(const firmware *fw) {
    // No pages of its own: a built-in image, or a load that never finished.
    if (!fw->pages)
        return;
    vunmap(fw->data);
    // Rounded up: 5000 bytes in 4096-byte pages make 2 pages.
    for (size_t i = 0; i < (fw->size + PAGE_SIZE - 1) >> PAGE_SHIFT; i++)
        __free_page(fw->pages[i]);
    kfree(fw->pages);
}

// 1 starts a load afresh, 0 ends it, -1 gives it up; anything else is
// reported and gives it up too.
static ssize_t firmware_loading_store(device *dev, device_attribute *attr, const char *buf,
                                      size_t count) {
    fw_request_state *fw_priv = (fw_request_state *)dev_get_drvdata(dev);
    int loading = (int)simple_strtol(buf, nullptr, 10);
    mutex_guard g(&fw_load_mutex);
    // The request is already over; the write is accepted and ignored.
    if (!fw_priv->fw)
        return count;
    switch (loading) {
    case 1:
        // A restart drops both an image already mapped and pages still being collected, so nothing
        // of an earlier try is left.
        firmware_free_data(fw_priv->fw);
        memset(fw_priv->fw, 0, sizeof(*fw_priv->fw));
        for (int i = 0; i < fw_priv->nr_pages; i++)
            __free_page(fw_priv->pages[i]);
        kfree(fw_priv->pages);
        fw_priv->pages = nullptr;
        fw_priv->page_array_size = 0;
        fw_priv->nr_pages = 0;
        set_bit(FW_STATUS_LOADING, &fw_priv->status);
        break;
    case 0:
        // A 0 only counts while a load is running; otherwise it falls through to the error and
        // aborts the request.
        if (test_bit(FW_STATUS_LOADING, &fw_priv->status)) {
            vunmap(fw_priv->fw->data);
            // One read-only mapping makes the scattered pages look like a single flat array to the
            // driver.
            fw_priv->fw->data =
                (const u8 *)vmap(fw_priv->pages, fw_priv->nr_pages, 0, PAGE_KERNEL_RO);
            if (!fw_priv->fw->data) {
                dev_err(dev, "%s: vmap() failed\n", "firmware_loading_store");
                fw_load_abort(fw_priv);
                break;
            }
            // The pages now belong to the image.
            fw_priv->fw->pages = fw_priv->pages;
            fw_priv->pages = nullptr;
            fw_priv->page_array_size = 0;
            fw_priv->nr_pages = 0;
            // Only now are data and pages in place. The woken requester still has to wait for
            // fw_load_mutex, which is held until return.
            complete(&fw_priv->completion);
            clear_bit(FW_STATUS_LOADING, &fw_priv->status);
            break;
        }
        [[fallthrough]];
    default:
        dev_err(dev, "%s: unexpected value (%d)\n", "firmware_loading_store", loading);
        [[fallthrough]];
    case -1:
        fw_load_abort(fw_priv);
        break;
    }
    return count;
}

static DEVICE_ATTR(loading, 0644, firmware_loading_show, firmware_loading_store);

static fw_request_state *to_fw_priv(kobject *kobj) {
    return (fw_request_state *)dev_get_drvdata(kobj_to_dev(kobj));
}

static ssize_t firmware_data_read(kobject *kobj, sysfs_bin_attribute *attr, char *buffer,
                                  loff_t offset, size_t count) {
    fw_request_state *fw_priv = to_fw_priv(kobj);
    mutex_guard g(&fw_load_mutex);
    firmware *fw = fw_priv->fw;
    if (!fw || test_bit(FW_STATUS_DONE, &fw_priv->status))
        return -ENODEV;
    // Reads past the end give 0, and reads across it are cut: at offset 900 of 1000 bytes, a count
    // of 300 becomes 100.
    if (offset > (loff_t)fw->size)
        return 0;
    if (count > fw->size - offset)
        count = fw->size - offset;
    // Once the load ended the pages are the image's, and the requester has
    // not yet taken them.
    if (count && !fw_priv->pages)
        return -ENODEV;
    ssize_t ret_count = count;
    // One page per round. With 4096-byte pages, 4000 bytes from offset 5000 are 3192 from page 1
    // at 904, then 808 from the start of page 2.
    while (count) {
        int page_nr = offset >> PAGE_SHIFT, page_ofs = offset & (PAGE_SIZE - 1);
        size_t page_cnt = min(PAGE_SIZE - page_ofs, count);
        // The pages may lie in high memory without a lasting mapping, so each is mapped just for
        // its copy.
        char *page_data = (char *)kmap(fw_priv->pages[page_nr]);
        memcpy(buffer, page_data + page_ofs, page_cnt);
        kunmap(fw_priv->pages[page_nr]);
        buffer += page_cnt;
        offset += page_cnt;
        count -= page_cnt;
    }
    return ret_count;
}

// Room for min_size bytes: the page array grows to at least twice its size.
static int fw_realloc_buffer(fw_request_state *fw_priv, size_t min_size) {
    int pages_needed = (min_size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (fw_priv->page_array_size < pages_needed) {
        // Doubling keeps a long run of small writes from copying the array each time: with 4
        // slots, a need of 5 gives 8 and a need of 20 gives 20.
        int new_array_size = max(pages_needed, fw_priv->page_array_size * 2);
        page **new_pages = (page **)kmalloc(new_array_size * sizeof(void *), GFP_KERNEL);
        if (!new_pages) {
            // Running out of memory ends the whole request, not just this write.
            fw_load_abort(fw_priv);
            return -ENOMEM;
        }
        if (fw_priv->page_array_size)
            memcpy(new_pages, fw_priv->pages, fw_priv->page_array_size * sizeof(void *));
        memset(&new_pages[fw_priv->page_array_size], 0,
               sizeof(void *) * (new_array_size - fw_priv->page_array_size));
        kfree(fw_priv->pages);
        fw_priv->pages = new_pages;
        fw_priv->page_array_size = new_array_size;
    }
    // Pages are allocated up to the need, not to the array's size. Each is counted at once, so
    // after a failure midway nr_pages still tells the cleanup what to free.
    while (fw_priv->nr_pages < pages_needed) {
        page *p = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
        if (!p) {
            fw_load_abort(fw_priv);
            return -ENOMEM;
        }
        fw_priv->pages[fw_priv->nr_pages++] = p;
    }
    return 0;
}

static ssize_t firmware_data_write(kobject *kobj, sysfs_bin_attribute *attr, char *buffer,
                                   loff_t offset, size_t count) {
    // The file mode alone is not enough: the writer also needs this privilege.
    if (!capable(PRIV_RAW_IO))
        return -EPERM;
    fw_request_state *fw_priv = to_fw_priv(kobj);
    mutex_guard g(&fw_load_mutex);
    firmware *fw = fw_priv->fw;
    if (!fw || test_bit(FW_STATUS_DONE, &fw_priv->status))
        return -ENODEV;
    // All pages are there before the copy begins, so the loop below has no failure to handle.
    int retval = fw_realloc_buffer(fw_priv, offset + count);
    if (retval)
        return retval;
    ssize_t written = count;
    while (count) {
        int page_nr = offset >> PAGE_SHIFT, page_ofs = offset & (PAGE_SIZE - 1);
        size_t page_cnt = min(PAGE_SIZE - page_ofs, count);
        char *page_data = (char *)kmap(fw_priv->pages[page_nr]);
        memcpy(page_data + page_ofs, buffer, page_cnt);
        kunmap(fw_priv->pages[page_nr]);
        buffer += page_cnt;
        offset += page_cnt;
        count -= page_cnt;
    }
    // offset is now one past the last byte written. Taking the larger value keeps the size when an
    // early part is rewritten: 100 bytes at offset 0 leave a size of 8000 as it is.
    fw->size = max((size_t)offset, fw->size);
    return written;
}

// Copied into the attr_data of each request, so every request device has an attribute of its own.
static const sysfs_bin_attribute firmware_attr_data_tmpl = {
    .attr = {.name = "data", .mode = 0644},
    .size = 0,
    .read = firmware_data_read,
    .write = firmware_data_write,
};

// Timer handlers must not sleep, so this cannot take fw_load_mutex; fw_load_abort does not need
// it.
static void firmware_class_timeout(unsigned long data) {
    fw_load_abort((fw_request_state *)data);
}

static int fw_register_device(device **dev_p, const char *fw_name, device *device_) {
    *dev_p = nullptr;
    fw_request_state *fw_priv = (fw_request_state *)kzalloc(sizeof(*fw_priv), GFP_KERNEL);
    device *f_dev = (device *)kzalloc(sizeof(*f_dev), GFP_KERNEL);
    if (!fw_priv || !f_dev) {
        dev_err(device_, "%s: kmalloc failed\n", "fw_register_device");
        kfree(fw_priv);
        kfree(f_dev);
        return -ENOMEM;
    }
    init_completion(&fw_priv->completion);
    fw_priv->attr_data = firmware_attr_data_tmpl;
    fw_priv->fw_id = kstrdup(fw_name, GFP_KERNEL);
    if (!fw_priv->fw_id) {
        dev_err(device_, "%s: Firmware name allocation failed\n", "fw_register_device");
        kfree(fw_priv);
        kfree(f_dev);
        return -ENOMEM;
    }
    init_timer(&fw_priv->timeout);
    fw_priv->timeout.function = firmware_class_timeout;
    fw_priv->timeout.data = (unsigned long)fw_priv;

    dev_set_name(f_dev, "%s", dev_name(device_));
    f_dev->parent = device_;
    f_dev->class_ = &fw_request_class;
    // Once registration succeeds, the state lives as long as the device, and fw_dev_release frees
    // both.
    dev_set_drvdata(f_dev, fw_priv);
    // Holds back the event from device_register; user space would otherwise hear of the device
    // before its files exist.
    f_dev->kobj.uevent_suppress = 1;
    int retval = device_register(f_dev);
    if (retval) {
        dev_err(device_, "%s: device_register failed\n", "fw_register_device");
        put_device(f_dev);
        fw_request_state_free(fw_priv);
        return retval;
    }
    *dev_p = f_dev;
    return 0;
}

static int fw_setup_device(firmware *fw, device **dev_p, const char *fw_name, device *device_,
                           int uevent) {
    *dev_p = nullptr;
    device *f_dev;
    int retval = fw_register_device(&f_dev, fw_name, device_);
    if (retval)
        return retval;
    fw_request_state *fw_priv = (fw_request_state *)dev_get_drvdata(f_dev);
    // Set before the files appear, because the handlers turn a request without an image away.
    fw_priv->fw = fw;
    retval = sysfs_create_bin_file(&f_dev->kobj, &fw_priv->attr_data);
    if (retval) {
        dev_err(device_, "%s: sysfs_create_bin_file failed\n", "fw_setup_device");
        // The device's release function frees fw_priv, so it is not freed here; fw is left to the
        // caller.
        device_unregister(f_dev);
        return retval;
    }
    retval = device_create_file(f_dev, &dev_attr_loading);
    if (retval) {
        dev_err(device_, "%s: device_create_file failed\n", "fw_setup_device");
        device_unregister(f_dev);
        return retval;
    }
    // The files are ready, so the event that _request_firmware sends may go out. Without uevent it
    // stays suppressed.
    if (uevent)
        f_dev->kobj.uevent_suppress = 0;
    *dev_p = f_dev;
    return 0;
}

static int _request_firmware(const firmware **firmware_p, const char *name, device *device_,
                             int uevent) {
    if (!firmware_p)
        return -EINVAL;
    // Zeroed, so that a size still 0 at the end shows that nothing was loaded.
    firmware *fw = (firmware *)kzalloc(sizeof(*fw), GFP_KERNEL);
    *firmware_p = fw;
    if (!fw) {
        dev_err(device_, "%s: kmalloc(struct firmware) failed\n", "_request_firmware");
        return -ENOMEM;
    }
    for (const builtin_fw *b = builtin_firmware; b->name; b++) {
        if (!strcmp(name, b->name)) {
            dev_info(device_, "firmware: using built-in firmware %s\n", name);
            fw->size = b->size;
            fw->data = (const u8 *)b->data;
            // fw->pages stays null, so release_firmware frees the firmware object but not the
            // table's data.
            return 0;
        }
    }
    if (uevent)
        dev_info(device_, "firmware: requesting %s\n", name);

    device *f_dev;
    int retval = fw_setup_device(fw, &f_dev, name, device_, uevent);
    if (retval) {
        release_firmware(fw);
        *firmware_p = nullptr;
        return retval;
    }
    fw_request_state *fw_priv = (fw_request_state *)dev_get_drvdata(f_dev);
    if (uevent) {
        // Seconds become ticks: 60 gives jiffies + 60 * HZ. The timer is set before the event goes
        // out, and with 0 it is not started at all.
        if (fw_loading_timeout > 0)
            mod_timer(&fw_priv->timeout, jiffies + fw_loading_timeout * HZ);
        kobject_uevent(&f_dev->kobj, KOBJ_ADD);
        wait_for_completion(&fw_priv->completion);
        set_bit(FW_STATUS_DONE, &fw_priv->status);
        // Also waits for a handler that is just running, since fw_priv goes away with the device
        // below.
        del_timer_sync(&fw_priv->timeout);
    } else {
        // Neither event nor timer here: the wait lasts until someone ends the load through the
        // files.
        wait_for_completion(&fw_priv->completion);
    }
    {
        mutex_guard g(&fw_load_mutex);
        // A load without a byte counts as failed, just like an aborted one. Pages not yet handed
        // to the image are freed with fw_priv.
        if (!fw_priv->fw->size || test_bit(FW_STATUS_ABORT, &fw_priv->status)) {
            retval = -ENOENT;
            release_firmware(fw_priv->fw);
            *firmware_p = nullptr;
        }
        // A handler that gets the mutex after this finds null and leaves the image alone; it is
        // now the caller's or already freed.
        fw_priv->fw = nullptr;
    }
    device_unregister(f_dev);
    return retval;
}

extern "C" int request_firmware(const firmware **firmware_p, const char *name, device *dev) {
    return _request_firmware(firmware_p, name, dev, 1);
}
EXPORT_KSYM(request_firmware);

extern "C" void release_firmware(const firmware *fw) {
    if (!fw)
        return;
    // A built-in image is only referred to.
    firmware_free_data(fw);
    kfree(fw);
}
EXPORT_KSYM(release_firmware);

// name, device and context are kept as plain pointers, so the caller must keep what they point to
// valid until the request has ended.
struct fw_async_request {
    // Referenced until cont has returned, so that its code cannot be unloaded under the thread.
    module *module;
    const char *name;
    device *device;
    void *context;
    void (*cont)(const firmware *fw, void *context);
    int uevent;
};

static int request_firmware_work_func(void *arg) {
    fw_async_request *fw_work = (fw_async_request *)arg;
    const firmware *fw;
    int ret = _request_firmware(&fw, fw_work->name, fw_work->device, fw_work->uevent);
    // cont gets null on failure. The image is released as soon as cont returns, so it must copy
    // whatever it wants to keep.
    fw_work->cont(ret ? nullptr : fw, fw_work->context);
    if (!ret)
        release_firmware(fw);
    module_put(fw_work->module);
    kfree(fw_work);
    return ret;
}

extern "C" int request_firmware_nowait(module *owner, int uevent, const char *name, device *dev,
                                       void *context,
                                       void (*cont)(const firmware *fw, void *context)) {
    fw_async_request *fw_work = (fw_async_request *)kzalloc(sizeof(*fw_work), GFP_ATOMIC);
    if (!fw_work)
        return -ENOMEM;
    if (!try_module_get(owner)) {
        kfree(fw_work);
        return -EFAULT;
    }
    *fw_work = {owner, name, dev, context, cont, uevent};
    task_struct *task = kthread_create(request_firmware_work_func, fw_work, "firmware/%s", name);
    if (IS_ERR(task)) {
        // Here the caller gets both a call of cont with null and the error code; after the two
        // earlier failures cont is not called.
        fw_work->cont(nullptr, fw_work->context);
        module_put(fw_work->module);
        kfree(fw_work);
        return PTR_ERR(task);
    }
    // A thread from kthread_create does not run until it is woken.
    wake_up_process(task);
    return 0;
}
EXPORT_KSYM(request_firmware_nowait);

static int firmware_class_init(void) {
    int error = class_register(&fw_request_class);
    if (error) {
        printk(KERN_ERR "%s: class_register failed\n", "firmware_class_init");
        return error;
    }
    error = class_create_file(&fw_request_class, &class_attr_timeout);
    if (error) {
        printk(KERN_ERR "%s: class_create_file failed\n", "firmware_class_init");
        // Without its timeout file the class is withdrawn, so a failed start leaves nothing
        // registered.
        class_unregister(&fw_request_class);
    }
    return error;
}
// This level runs before the device initcalls, so the class is there when built-in drivers ask for
// firmware.
fs_initcall(firmware_class_init);
