// Managed I/O mappings: ioremap and ioport_map variants whose mappings are
// undone when the driver detaches or its probe fails.
#include <asm/io.h>
#include <asm/pgtable.h>
#include <xumel/bug.h>
#include <xumel/device.h>
#include <xumel/export.h>

static void devm_ioremap_release(device *, void *res) { iounmap(*(void **)res); }

static int devm_ioremap_match(device *, void *res, void *match_data) {
    return *(void **)res == match_data;
}

extern "C" void *devm_ioremap(device *dev, resource_size_t offset, unsigned long size) {
    void **ptr = (void **)devres_alloc(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return nullptr;
    void *addr = ioremap(offset, size);
    if (!addr) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}
EXPORT_KSYM(devm_ioremap);

// Every mapping here is uncached.
extern "C" void *devm_ioremap_nocache(device *dev, resource_size_t offset, unsigned long size) {
    return devm_ioremap(dev, offset, size);
}
EXPORT_KSYM(devm_ioremap_nocache);

extern "C" void devm_iounmap(device *dev, void *addr) {
    iounmap(addr);
    WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
}
EXPORT_KSYM(devm_iounmap);

static void devm_ioport_map_release(device *, void *res) { ioport_unmap(*(void **)res); }

extern "C" void *devm_ioport_map(device *dev, unsigned long port, unsigned int nr) {
    void **ptr = (void **)devres_alloc(devm_ioport_map_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return nullptr;
    void *addr = ioport_map(port, nr);
    if (!addr) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}
EXPORT_KSYM(devm_ioport_map);

extern "C" void devm_ioport_unmap(device *dev, void *addr) {
    ioport_unmap(addr);
    WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioremap_match, addr));
}
EXPORT_KSYM(devm_ioport_unmap);
