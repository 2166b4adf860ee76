// The device model: devices (drivers/base/core.cpp), buses, drivers and
// their binding (bus.cpp, driver.cpp, dd.cpp), classes and class interfaces
// (class.cpp), managed resources (devres.cpp), and the messages that name a
// device.
#pragma once

#include <asm/dma-mapping.h>
#include <xumel/compiler.h>
#include <xumel/err.h>
#include <xumel/ioport.h>
#include <xumel/kdev_t.h>
#include <xumel/klist.h>
#include <xumel/kobject.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/notifier.h>
#include <xumel/printk.h>
#include <xumel/spinlock.h>

// Ties devices to the drivers that run them, and groups them by bus and class. A device embeds the
// kobject that names it and points at its bus, driver, type and class, whose tables supply the
// callbacks for matching, probing, events and release. A bus and its drivers are registered
// separately from devices, and binding pairs them later. Resources recorded on a device hang off
// its own list, so they can be given back with it. The message macros at the end build on the same
// naming calls.
struct device;
struct device_driver;
struct device_private;
struct driver_private;
struct bus_type;
struct bus_type_private;
struct device_class;
struct class_private;
struct of_node;
struct of_match_entry;
struct module;
struct dev_pm_ops;
struct dma_coherent_mem;
struct device_dma_parameters;

// A power-management transition; not acted on in this system.
struct pm_message_t {
    int event;
};

// Both bits share one unsigned int, so writing either rewrites the word that holds the other.
// Concurrent writers need a common lock.
struct dev_pm_info {
    unsigned int can_wakeup : 1;
    unsigned int should_wakeup : 1;
};

struct device_attribute {
    sysfs_attribute attr;
    // The attribute is passed back to the callback, so one function can serve several files by
    // stepping from attr to a larger record around it.
    ssize_t (*show)(device *dev, device_attribute *attr, char *buf);
    ssize_t (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};

// Fits any record whose members are attr, show and store in that order, since C++ designated
// initialisers must follow the order of declaration.
#define __ATTR(_name, _mode, _show, _store) \
    { .attr = {.name = #_name, .mode = _mode}, .show = _show, .store = _store }
// The function name is pasted together: __ATTR_RO(size) makes a file "size" and needs size_show in
// scope. The store slot is left out and so is null.
#define __ATTR_RO(_name) \
    { .attr = {.name = #_name, .mode = 0444}, .show = _name##_show }
// Closes an attribute array. Tables such as dev_attrs are bare pointers without a count, so the
// null name marks their end.
#define __ATTR_NULL \
    { .attr = {.name = nullptr} }

// The variable's name is pasted from the raw token, but the token passed on to __ATTR is
// macro-expanded first. If _name is itself a macro, the file gets the expanded name while the
// variable keeps the original one.
#define DEVICE_ATTR(_name, _mode, _show, _store) \
    device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)

// What many devices share: their DEVTYPE, files and hooks.
struct device_type {
    const char *name;
    const sysfs_attribute_group **groups;
    int (*uevent)(device *dev, uevent_env *env);
    char *(*devnode)(device *dev, umode_t *mode);
    void (*release)(device *dev);
    const dev_pm_ops *pm;
};

struct device {
    device *parent;
    device_private *p;
    kobject kobj;
    const char *init_name;
    const device_type *type;
    // The struct keyword is needed because the member has the same name as its type; a bare "mutex
    // mutex" would change what the name means within the class. The of_node member below is
    // written the same way.
    struct mutex mutex; // probing, binding and unbinding
    bus_type *bus;
    device_driver *driver;
    void *platform_data;
    dev_pm_info power;
    // This is a pointer to a mask stored elsewhere, so it can be null and has to be tested before
    // use; coherent_dma_mask is held by value.
    u64 *dma_mask;
    u64 coherent_dma_mask;
    device_dma_parameters *dma_parms;
    list_head dma_pools;
    dma_coherent_mem *dma_mem;
    device_arch_data archdata;
    struct of_node *of_node;
    dev_t devt;
    spinlock_t devres_lock;
    list_head devres_head; // oldest first
    klist_node knode_class;
    device_class *class_;
    const sysfs_attribute_group **groups;
    void (*release)(device *dev);
};

// Steps back by the member's offset, so the kobject must be one embedded in a device. With 4-byte
// pointers the two before kobj put it at offset 8: a kobject at 0x1008 yields the device at
// 0x1000.
static inline device *kobj_to_dev(kobject *kobj) { return container_of(kobj, device, kobj); }
// The string belongs to the kobject. A caller that needs it past device_rename or past its own
// reference should take a copy.
static inline const char *dev_name(const device *dev) { return kobject_name(&dev->kobj); }

// A top-level device directly under /sys/devices.
struct root_device {
    device dev;
    module *owner;
};

// Bus notifier events.
enum : unsigned long {
    BUS_NOTIFY_ADD_DEVICE = 1,
    BUS_NOTIFY_DEL_DEVICE = 2,
    BUS_NOTIFY_BOUND_DRIVER = 3,
    BUS_NOTIFY_UNBIND_DRIVER = 4,
    BUS_NOTIFY_UNBOUND_DRIVER = 5,
};

// Unlike those of device_attribute, these callbacks are not told which attribute was opened, so
// each file needs functions of its own. Driver and class attributes work the same way.
struct bus_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(bus_type *bus, char *buf);
    ssize_t (*store)(bus_type *bus, const char *buf, size_t count);
};

#define BUS_ATTR(_name, _mode, _show, _store) \
    bus_attribute bus_attr_##_name = __ATTR(_name, _mode, _show, _store)

struct bus_type {
    const char *name;
    bus_attribute *bus_attrs;
    device_attribute *dev_attrs;
    // The struct keyword also declares the type, which is defined only further down and is not
    // among the forward declarations above.
    struct driver_attribute *drv_attrs;
    // Nonzero accepts the pair, the reverse of probe, where 0 means success.
    int (*match)(device *dev, device_driver *drv);
    int (*uevent)(device *dev, uevent_env *env);
    int (*probe)(device *dev);
    int (*remove)(device *dev);
    void (*shutdown)(device *dev);
    int (*suspend)(device *dev, pm_message_t state);
    int (*resume)(device *dev);
    const dev_pm_ops *pm;
    bus_type_private *p;
};

struct device_driver {
    const char *name;
    bus_type *bus;
    module *owner;
    const char *mod_name; // the built-in module, when there is no owner
    bool suppress_bind_attrs;
    const of_match_entry *of_match_table;
    int (*probe)(device *dev);
    int (*remove)(device *dev);
    void (*shutdown)(device *dev);
    int (*suspend)(device *dev, pm_message_t state);
    int (*resume)(device *dev);
    const sysfs_attribute_group **groups;
    const dev_pm_ops *pm;
    driver_private *p;
};

struct driver_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(device_driver *driver, char *buf);
    ssize_t (*store)(device_driver *driver, const char *buf, size_t count);
};

#define DRIVER_ATTR(_name, _mode, _show, _store) \
    driver_attribute driver_attr_##_name = __ATTR(_name, _mode, _show, _store)

struct class_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(device_class *cls, char *buf);
    ssize_t (*store)(device_class *cls, const char *buf, size_t count);
};

// Each of the four macros pastes a different prefix, so one file can define DEVICE_ATTR(state,
// ...) and CLASS_ATTR(state, ...) side by side as dev_attr_state and class_attr_state.
#define CLASS_ATTR(_name, _mode, _show, _store) \
    class_attribute class_attr_##_name = __ATTR(_name, _mode, _show, _store)

// A class of devices (the word itself is taken in C++).
struct device_class {
    const char *name;
    module *owner;
    class_attribute *class_attrs;
    device_attribute *dev_attrs;
    kobject *dev_kobj; // where the "%u:%u" links of its devices go
    int (*dev_uevent)(device *dev, uevent_env *env);
    int (*dev_broadcast_filter)(sock *sk, sk_buff *skb, device *dev);
    char *(*devnode)(device *dev, umode_t *mode);
    // Gives back the class record itself, while dev_release gives back one of its devices.
    void (*class_release)(device_class *cls);
    void (*dev_release)(device *dev);
    int (*suspend)(device *dev, pm_message_t state);
    int (*resume)(device *dev);
    const kobject_namespace_type_ops *ns_type;
    const void *(*namespace_)(device *dev);
    const dev_pm_ops *pm;
    class_private *p;
};

struct class_interface {
    list_head node;
    // Set this before class_interface_register, which takes no class argument and has no other way
    // to learn it.
    device_class *class_;
    int (*add_dev)(device *dev, class_interface *intf);
    void (*remove_dev)(device *dev, class_interface *intf);
};

// State of one walk: class_dev_iter_init, then class_dev_iter_next until it returns null, then
// class_dev_iter_exit. The exit call is also needed when the loop is left early, because the
// iterator still holds its current node.
struct class_dev_iter {
    klist_iter ki;
    const device_type *type;
};

// A directory under /sys/class that holds only links.
struct class_compat {
    kobject *kobj;
};

// Besides freeing a resource, this pointer identifies its kind: devres_find, devres_remove and
// devres_destroy take it as a search key. Resources that share a release function can be told
// apart only by the match function.
typedef void (*dr_release_t)(device *dev, void *res);
typedef int (*dr_match_t)(device *dev, void *res, void *match_data);

extern "C" {
extern kset *device_root_set;
extern kobject *devnum_dir;
extern kobject *devnum_block_dir;
extern kobject *devnum_char_dir;
extern kobject *firmware_kobj;
// A variable rather than a function: platform code installs its hook by assigning to it.
extern int (*platform_add_hook)(device *dev);
extern int (*platform_remove_hook)(device *dev);

// Devices (core.cpp).
void device_initialize(device *dev);
// The second half of device_register, to be called after device_initialize. On failure the initial
// reference is still held, so drop it with put_device instead of freeing the memory directly.
[[nodiscard]] int device_add(device *dev);
[[nodiscard]] int device_register(device *dev);
void device_del(device *dev);
// Does device_del and then put_device. The memory may outlive the call if others still hold
// references.
void device_unregister(device *dev);
device *get_device(device *dev);
void put_device(device *dev);
// The name is a format string, so text from elsewhere belongs behind "%s"; a stray percent sign
// would otherwise be read as a conversion.
__printf(2, 3) int dev_set_name(device *dev, const char *fmt, ...);
const char *dev_driver_string(const device *dev);
int device_create_file(device *dev, device_attribute *attr);
void device_remove_file(device *dev, device_attribute *attr);
int device_create_bin_file(device *dev, sysfs_bin_attribute *attr);
void device_remove_bin_file(device *dev, sysfs_bin_attribute *attr);
// Lets a sysfs store method have its own device removed: func runs later from another context, as
// removing the file from inside its own method would wait for that method to end.
int device_schedule_callback_owner(device *dev, void (*func)(device *dev), module *owner);
// Stops at the first nonzero result from fn and returns it; 0 means that the walk reached the end.
int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
// The device found comes with a reference, which the caller drops with put_device.
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data));
int device_rename(device *dev, const char *new_name);
int device_move(device *dev, device *new_parent);
// The 0 tells the compiler that the arguments arrive as a va_list, so only the format itself can
// be checked; device_create can have its arguments checked too.
__printf(5, 0) device *device_create_vargs(device_class *cls, device *parent, dev_t devt,
                                           void *drvdata, const char *fmt, va_list vargs);
__printf(5, 6) device *device_create(device_class *cls, device *parent, dev_t devt,
                                     void *drvdata, const char *fmt, ...);
// Finds the device by its number alone, so devt must be unique within the class.
void device_destroy(device_class *cls, dev_t devt);
device *__root_device_register(const char *name, module *owner);
void root_device_unregister(device *root);
void devices_shutdown_all(void);
void driver_core_init(void);

// Buses (bus.cpp).
[[nodiscard]] int bus_register(bus_type *bus);
void bus_unregister(bus_type *bus);
int bus_create_file(bus_type *bus, bus_attribute *attr);
void bus_remove_file(bus_type *bus, bus_attribute *attr);
int bus_register_notifier(bus_type *bus, notifier_entry *nb);
int bus_unregister_notifier(bus_type *bus, notifier_entry *nb);
kset *bus_get_kset(bus_type *bus);
klist *bus_get_device_klist(bus_type *bus);
int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *, void *));
device *bus_find_device(bus_type *bus, device *start, void *data,
                        int (*match)(device *dev, void *data));
device *bus_find_device_by_name(bus_type *bus, device *start, const char *name);
int bus_for_each_drv(bus_type *bus, device_driver *start, void *data,
                     int (*fn)(device_driver *, void *));
int bus_rescan_devices(bus_type *bus);
void bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b));
int device_reprobe(device *dev);

// Drivers (driver.cpp) and binding (dd.cpp).
[[nodiscard]] int driver_register(device_driver *drv);
void driver_unregister(device_driver *drv);
device_driver *driver_find(const char *name, bus_type *bus);
device_driver *get_driver(device_driver *drv);
void put_driver(device_driver *drv);
int driver_create_file(device_driver *drv, driver_attribute *attr);
void driver_remove_file(device_driver *drv, driver_attribute *attr);
__printf(3, 4) int driver_add_kobj(device_driver *drv, kobject *kobj, const char *fmt, ...);
int driver_for_each_device(device_driver *drv, device *start, void *data,
                           int (*fn)(device *, void *));
device *driver_find_device(device_driver *drv, device *start, void *data,
                           int (*match)(device *dev, void *data));
int driver_attach(device_driver *drv);
// Tries one device against the drivers of its bus, whereas driver_attach tries one driver against
// the devices. 1 means bound and 0 no driver found, so a plain test for nonzero does not detect
// failure.
int device_attach(device *dev);
int device_bind_driver(device *dev);
void device_release_driver(device *dev);
// The device record has no visible field for this pointer, so drivers go through this accessor
// pair.
void *dev_get_drvdata(const device *dev);
void dev_set_drvdata(device *dev, void *data);
void wait_for_device_probe(void);
int driver_probe_busy_check(void);

// Classes (class.cpp).
int __class_register(device_class *cls, lock_class_key *key);
void class_unregister(device_class *cls);
device_class *__class_create(module *owner, const char *name, lock_class_key *key);
void class_destroy(device_class *cls);
int class_create_file(device_class *cls, const class_attribute *attr);
void class_remove_file(device_class *cls, const class_attribute *attr);
void class_dev_iter_init(class_dev_iter *iter, device_class *cls, device *start,
                         const device_type *type);
device *class_dev_iter_next(class_dev_iter *iter);
void class_dev_iter_exit(class_dev_iter *iter);
int class_for_each_device(device_class *cls, device *start, void *data,
                          int (*fn)(device *dev, void *data));
device *class_find_device(device_class *cls, device *start, void *data,
                          int (*match)(device *dev, void *data));
int class_interface_register(class_interface *intf);
void class_interface_unregister(class_interface *intf);
class_compat *class_compat_register(const char *name);
void class_compat_unregister(class_compat *cls);
int class_compat_create_link(class_compat *cls, device *dev, device *device_link);
void class_compat_remove_link(class_compat *cls, device *dev, device *device_link);

// Managed resources (devres.cpp).
void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp);
void devres_free(void *res);
void devres_add(device *dev, void *res);
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data);
// Detaches the resource and hands it to the caller, who then owns it; devres_destroy frees it as
// well, but without calling its release function.
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_open_group(device *dev, void *id, gfp_t gfp);
void devres_close_group(device *dev, void *id);
void devres_remove_group(device *dev, void *id);
int devres_release_group(device *dev, void *id);
void *devm_kzalloc(device *dev, size_t size, gfp_t gfp);
void devm_kfree(device *dev, void *p);
// Yields two addresses for one buffer: the return value for the CPU and *dma_handle for the
// device. Keep both, and the size, for dmam_free_coherent.
void *dmam_alloc_coherent(device *dev, size_t size, u64 *dma_handle, gfp_t gfp);
void dmam_free_coherent(device *dev, size_t size, void *vaddr, u64 dma_handle);
void *dmam_alloc_noncoherent(device *dev, size_t size, u64 *dma_handle, gfp_t gfp);
void dmam_free_noncoherent(device *dev, size_t size, void *vaddr, u64 dma_handle);

// Managed I/O mappings (lib/devres.cpp).
void *devm_ioremap(device *dev, resource_size_t offset, unsigned long size);
void *devm_ioremap_nocache(device *dev, resource_size_t offset, unsigned long size);
void devm_iounmap(device *dev, void *addr);
void *devm_ioport_map(device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device *dev, void *addr);
}

static inline device *root_device_register(const char *name) {
    return __root_device_register(name, nullptr);
}

// No lock checker keys a class's mutex.
#define class_register(cls) __class_register((cls), nullptr)
#define class_create(owner, name) __class_create((owner), (name), nullptr)

// Device messages: the driver's and the device's name after the level.
#define dev_printk(level, dev, fmt, ...) \
    printk(level "%s %s: " fmt, dev_driver_string(dev), dev_name(dev), ##__VA_ARGS__)
#define dev_emerg(dev, fmt, ...) dev_printk(KERN_EMERG, dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) dev_printk(KERN_CRIT, dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) dev_printk(KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) dev_printk(KERN_WARNING, dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) dev_printk(KERN_NOTICE, dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) dev_printk(KERN_INFO, dev, fmt, ##__VA_ARGS__)
// Calls printk like the other levels, so its arguments are evaluated even when the console does
// not show debug messages.
#define dev_dbg(dev, fmt, ...) dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)
