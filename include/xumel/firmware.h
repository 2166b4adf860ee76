// Firmware images for drivers (drivers/base/firmware_class.cpp): built into
// the kernel, or written by user space through a request device.
#pragma once

#include <xumel/types.h>

struct device;
struct module;
struct page;

struct firmware {
    size_t size;
    const u8 *data;
    page **pages; // behind data; null for a built-in image
};

extern "C" {
// Seconds a request waits for user space; 0 waits without limit.
extern int fw_loading_timeout;

int request_firmware(const firmware **fw, const char *name, device *dev);
int request_firmware_nowait(module *owner, int uevent, const char *name, device *dev,
                            void *context, void (*cont)(const firmware *fw, void *context));
void release_firmware(const firmware *fw);
}
