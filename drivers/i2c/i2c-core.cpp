// The I2C core: adapters and their bus numbers, clients made from board
// records, the device tree, the "new_device" file or detection, chip
// drivers, and the binding of clients to drivers on the bus "i2c".
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/i2c.h>
#include <xumel/kernel.h>
#include <xumel/idr.h>
#include <xumel/init.h>
#include <xumel/module.h>
#include <xumel/mutex.h>
#include <xumel/of.h>
#include <xumel/of_platform.h>
#include <xumel/rwsem.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/timer.h>

#include <xumel/of_i2c.h>

#include "i2c_internal.h"

extern "C" {
// Turns board records, device-tree nodes, user requests and detection results into registered
// clients and binds them to chip drivers. An adapter first gets a bus number, then its device is
// registered, then clients are made on it, and last the loaded drivers look for chips. All the
// ways of making a client meet in i2c_new_device, which refuses an address already taken on that
// adapter. Removal runs the other way and waits until nothing refers to the adapter's device. This
// number is the boundary between the two sorts of bus: those below it may have board records, and
// dynamic numbering starts at it.
int __i2c_first_dynamic_bus_num;
// Board records wait here until an adapter with their bus number is registered. The semaphore
// below guards the list, and writers also raise the first dynamic number under it.
LIST_HEAD(__i2c_board_list);
DECLARE_ANON_RWSEM(__i2c_board_lock);
}

// Guards the number table, the user client list and the drivers' lists of detected clients. It is
// also held while drivers and adapters are introduced to each other, so detect, attach_adapter and
// detach_adapter callbacks must not call functions that take it, such as i2c_get_adapter.
static DEFINE_MUTEX(i2c_core_lock);
// Maps a bus number to its adapter pointer. An entry is made before the adapter's device is
// registered and goes after that device is released.
static idr i2c_adapter_ids;
// Clients made through "new_device", under i2c_core_lock.
static LIST_HEAD(i2c_user_clients);
static class_compat *i2c_adapter_compat;

extern "C" int i2c_adapter_setup(i2c_bus_adapter *adap) {
    __mutex_init(&adap->bus_lock, "&adap->bus_lock", nullptr);
    int ret = i2c_adapter_queue_init(adap);
    if (ret)
        return ret;
    // A zero timeout means the bus driver chose none; any other value is kept.
    if (adap->timeout == 0)
        adap->timeout = 1000;
    return 0;
}

// The bus.

static const i2c_chip_id *i2c_match_id(const i2c_chip_id *id, const i2c_bus_client *client) {
    // The table ends at an entry with an empty name, so an id table without that last entry would
    // be read past its end.
    for (; id->name[0]; id++)
        if (!strcmp(client->name, id->name))
            return id;
    return nullptr;
}

// Adapters and clients sit on the same bus, and the device type tells them apart. The callbacks
// below call this first, because converting an adapter's device to a client would give a pointer
// to the wrong structure.
extern "C" i2c_bus_client *i2c_verify_client(device *dev) {
    return dev->type == &i2c_client_devtype ? to_i2c_client(dev) : nullptr;
}
EXPORT_KSYM(i2c_verify_client);

static int i2c_bus_match(device *dev, device_driver *drv) {
    i2c_bus_client *client = i2c_verify_client(dev);
    if (!client)
        return 0;
    // A device-tree match is enough by itself; the name is compared only when that fails.
    if (drv->of_match_table && of_match_device(drv->of_match_table, dev))
        return 1;
    i2c_chip_driver *driver = to_i2c_driver(drv);
    return driver->id_table && i2c_match_id(driver->id_table, client) != nullptr;
}

static int i2c_bus_probe(device *dev) {
    i2c_bus_client *client = i2c_verify_client(dev);
    if (!client)
        return 0;
    i2c_chip_driver *driver = to_i2c_driver(dev->driver);
    // An id table is required even when the match came from the device tree.
    if (!driver->probe || !driver->id_table)
        return -ENODEV;
    // Set before the probe call so that the client already leads to its driver while probe runs.
    // It is cleared again if probe fails, which keeps i2c_cmd from calling a driver that is not
    // bound.
    client->driver = driver;
    if (!dev->power.can_wakeup)
        dev->power.can_wakeup = (client->flags & I2C_CLIENT_WAKE) != 0;
    // The id passed is null when the device tree made the match and the client's name is not in
    // the id table, so a probe that can be matched that way must allow for it.
    int status = driver->probe(client, i2c_match_id(driver->id_table, client));
    if (status)
        client->driver = nullptr;
    return status;
}

static int i2c_bus_remove(device *dev) {
    i2c_bus_client *client = i2c_verify_client(dev);
    if (!client)
        return 0;
    i2c_chip_driver *driver = to_i2c_driver(dev->driver);
    if (driver->remove) {
        // If the driver refuses, the error is returned with client->driver still set, so the
        // client goes on pointing to its driver.
        int status = driver->remove(client);
        if (status)
            return status;
    } else {
        dev->driver = nullptr;
    }
    client->driver = nullptr;
    return 0;
}

static void i2c_bus_shutdown(device *dev) {
    i2c_bus_client *client = i2c_verify_client(dev);
    if (client && dev->driver && to_i2c_driver(dev->driver)->shutdown)
        to_i2c_driver(dev->driver)->shutdown(client);
}

static int i2c_bus_suspend(device *dev, pm_message_t mesg) {
    i2c_bus_client *client = i2c_verify_client(dev);
    if (!client || !dev->driver || !to_i2c_driver(dev->driver)->suspend)
        return 0;
    return to_i2c_driver(dev->driver)->suspend(client, mesg);
}

static int i2c_bus_resume(device *dev) {
    i2c_bus_client *client = i2c_verify_client(dev);
    if (!client || !dev->driver || !to_i2c_driver(dev->driver)->resume)
        return 0;
    return to_i2c_driver(dev->driver)->resume(client);
}

// Both adapters and clients are registered on this bus. The callbacks answer 0 for an adapter, so
// no chip driver is matched to one and power events pass it by.
extern "C" bus_type i2c_bus_type = {
    .name = "i2c",
    .match = i2c_bus_match,
    .probe = i2c_bus_probe,
    .remove = i2c_bus_remove,
    .shutdown = i2c_bus_shutdown,
    .suspend = i2c_bus_suspend,
    .resume = i2c_bus_resume,
};
EXPORT_KSYM_GPL(i2c_bus_type);

// The private pointer is filled in by bus_register, so it shows whether i2c_core_init has got that
// far. Adapters and drivers that register earlier are turned away with -EAGAIN.
static bool i2c_bus_registered(void) { return i2c_bus_type.p != nullptr; }

// Client files and events.

static ssize_t client_name_show(device *dev, device_attribute *attr, char *buf) {
    return snprintf(buf, 4096, "%s\n", to_i2c_client(dev)->name);
}

// Gives the same text as the MODALIAS event variable, for example "i2c:lm75" for a client named
// "lm75". User space loads modules by that string, so the two must stay alike.
static ssize_t client_modalias_show(device *dev, device_attribute *attr, char *buf) {
    return snprintf(buf, 4096, "i2c:%s\n", to_i2c_client(dev)->name);
}

static device_attribute client_attr_name = { { "name", nullptr, 0444 }, client_name_show, nullptr };
static device_attribute client_attr_modalias = { { "modalias", nullptr, 0444 },
                                                 client_modalias_show, nullptr };
static sysfs_attribute *i2c_client_attrs[] = { &client_attr_name.attr, &client_attr_modalias.attr,
                                               nullptr };
static const sysfs_attribute_group i2c_client_attr_group = { nullptr, nullptr, i2c_client_attrs };
// The driver core creates these files when a device of the client type is registered. Both this
// array and the attribute list end with a null pointer.
static const sysfs_attribute_group *i2c_client_attr_groups[] = { &i2c_client_attr_group, nullptr };

static int i2c_client_uevent(device *dev, uevent_env *env) {
    if (add_uevent_var(env, "MODALIAS=%s%s", "i2c:", to_i2c_client(dev)->name))
        return -ENOMEM;
    return 0;
}

// Runs when the last reference to the device is dropped. A client that has been registered must
// therefore be given up through its device and not freed directly.
static void i2c_client_release(device *dev) { kfree(to_i2c_client(dev)); }

extern "C" const device_type i2c_client_devtype = {
    .groups = i2c_client_attr_groups,
    .uevent = i2c_client_uevent,
    .release = i2c_client_release,
};
EXPORT_KSYM_GPL(i2c_client_devtype);

// Clients.

static int i2c_addr_busy_one(device *dev, void *addrp) {
    i2c_bus_client *client = i2c_verify_client(dev);
    return client && client->addr == *(u16 *)addrp ? -EBUSY : 0;
}

static int i2c_addr_busy_check(i2c_bus_adapter *adap, u16 addr) {
    return device_for_each_child(&adap->dev, &addr, i2c_addr_busy_one);
}

// Returns the registered client, or null on any failure. The info record is copied field by field,
// so it may live on the caller's stack, but platform_data is kept as a pointer and must stay valid
// as long as the client uses it.
extern "C" i2c_bus_client *i2c_new_device(i2c_bus_adapter *adap, const i2c_client_info *info) {
    i2c_bus_client *client = (i2c_bus_client *)kzalloc(sizeof(*client), GFP_KERNEL);
    if (!client)
        return nullptr;
    client->adapter = adap;
    client->dev.platform_data = info->platform_data;
    if (info->archdata)
        client->dev.archdata = *info->archdata;
    client->flags = info->flags;
    client->addr = info->addr;
    client->irq = info->irq;
    strlcpy(client->name, info->type, sizeof(client->name));
    // This one link serves either the user client list or a driver's list of detected clients, so
    // a client can be in one of them at most. Unregistering does not unlink it; whoever put it on
    // a list must take it off first.
    INIT_LIST_HEAD(&client->detected);

    int status = i2c_addr_busy_check(adap, client->addr);
    if (!status) {
        client->dev.parent = &adap->dev;
        client->dev.bus = &i2c_bus_type;
        client->dev.type = &i2c_client_devtype;
        client->dev.of_node = info->of_node;
        // Bus 1 and address 0x48 give "1-0048".
        dev_set_name(&client->dev, "%d-%04x", adap->nr, client->addr);
        status = device_register(&client->dev);
        if (!status)
            return client;
        // The device holds the client now: its release frees it.
        dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name,
                client->addr, status);
        put_device(&client->dev);
        return nullptr;
    }
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name,
            client->addr, status);
    // The device was not yet initialised here, so there is no reference to drop and the memory is
    // freed directly.
    kfree(client);
    return nullptr;
}
EXPORT_KSYM_GPL(i2c_new_device);

extern "C" void i2c_unregister_device(i2c_bus_client *client) { device_unregister(&client->dev); }
EXPORT_KSYM_GPL(i2c_unregister_device);

static int dummy_probe(i2c_bus_client *client, const i2c_chip_id *id) { return 0; }
static int dummy_remove(i2c_bus_client *client) { return 0; }
static const i2c_chip_id dummy_id[] = { { "dummy", 0 }, {} };

// Binds to clients named "dummy" and does nothing with them. It lets an address be held as taken
// without a real chip driver.
static i2c_chip_driver i2c_dummy_driver = {
    .probe = dummy_probe,
    .remove = dummy_remove,
    .driver = { .name = "dummy" },
    .id_table = dummy_id,
};

// For a chip that answers at more than one address: its driver claims the extra ones this way, and
// later attempts to create a client there find them busy.
extern "C" i2c_bus_client *i2c_new_dummy(i2c_bus_adapter *adap, u16 address) {
    i2c_client_info info = {};
    strcpy(info.type, "dummy");
    info.addr = address;
    return i2c_new_device(adap, &info);
}
EXPORT_KSYM_GPL(i2c_new_dummy);

// Takes a reference that must be paired with i2c_release_client. A null client is passed through
// as null.
extern "C" i2c_bus_client *i2c_use_client(i2c_bus_client *client) {
    if (client && get_device(&client->dev))
        return client;
    return nullptr;
}
EXPORT_KSYM(i2c_use_client);

extern "C" void i2c_release_client(i2c_bus_client *client) {
    if (client)
        put_device(&client->dev);
}
EXPORT_KSYM(i2c_release_client);

// Carries two arguments through the single data pointer of device_for_each_child.
struct i2c_cmd_arg {
    unsigned int cmd;
    void *arg;
};

static int i2c_cmd(device *dev, void *data) {
    i2c_bus_client *client = i2c_verify_client(dev);
    if (!client || !client->driver)
        return 0;
    i2c_cmd_arg *a = (i2c_cmd_arg *)data;
    if (client->driver->command)
        client->driver->command(client, a->cmd, a->arg);
    // The driver's own result is dropped and 0 returned, so that one client cannot stop the
    // command from reaching the rest.
    return 0;
}

extern "C" void i2c_clients_command(i2c_bus_adapter *adap, unsigned int cmd, void *arg) {
    i2c_cmd_arg a = { cmd, arg };
    device_for_each_child(&adap->dev, &a, i2c_cmd);
}
EXPORT_KSYM(i2c_clients_command);

// Adapter files: "name", and the clients made and removed through
// "new_device" and "delete_device".

static ssize_t adap_name_show(device *dev, device_attribute *attr, char *buf) {
    return snprintf(buf, 4096, "%s\n", to_i2c_adapter(dev)->name);
}

// An address after "%hi%c": a newline alone may follow it.
static int i2c_parse_addr(device *dev, const char *what, const char *text, unsigned short *addr) {
    char end;
    // The "i" conversion takes decimal, hex and octal, so "80", "0x50" and "0120" are the same
    // address. With "0x50\n" the result is 2 and end is the newline, which is accepted; with "0x50
    // 1" end is a blank, which is refused.
    int res = sscanf(text, "%hi%c", addr, &end);
    if (res < 1) {
        dev_err(dev, "%s: Can't parse I2C address\n", what);
        return -EINVAL;
    }
    if (res > 1 && end != '\n') {
        dev_err(dev, "%s: Extra parameters\n", what);
        return -EINVAL;
    }
    return 0;
}

// Expects a name, one blank and an address. For "lm75 0x48" the blank is at offset 4, so four
// bytes are copied as the type and parsing goes on at offset 5.
static ssize_t new_device_store(device *dev, device_attribute *attr, const char *buf,
                                size_t count) {
    i2c_bus_adapter *adap = to_i2c_adapter(dev);
    i2c_client_info info = {};
    const char *blank = strchr(buf, ' ');
    if (!blank) {
        dev_err(dev, "%s: Missing parameters\n", "new_device");
        return -EINVAL;
    }
    // Leaves one byte for the terminator. The copy below adds none and relies on info having been
    // zeroed.
    if (blank - buf > I2C_NAME_SIZE - 1) {
        dev_err(dev, "%s: Invalid device name\n", "new_device");
        return -EINVAL;
    }
    memcpy(info.type, buf, blank - buf);
    int res = i2c_parse_addr(dev, "new_device", blank + 1, &info.addr);
    if (res)
        return res;
    // Keeps to 7-bit addresses outside the lowest ones and the range from 0x78 up, which the I2C
    // standard reserves.
    if (info.addr < 0x03 || info.addr > 0x77) {
        dev_err(dev, "%s: Invalid I2C address 0x%hx\n", "new_device", info.addr);
        return -EINVAL;
    }
    i2c_bus_client *client = i2c_new_device(adap, &info);
    // i2c_new_device gives no reason for a failure, so running out of memory is also reported as
    // -EEXIST.
    if (!client)
        return -EEXIST;
    {
        mutex_guard g(&i2c_core_lock);
        list_add_tail(&client->detected, &i2c_user_clients);
    }
    dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
    return (ssize_t)count;
}

// Looks only through clients made by "new_device", so one that came from a board record, the
// device tree or detection gives -ENOENT even if its address matches.
static ssize_t delete_device_store(device *dev, device_attribute *attr, const char *buf,
                                   size_t count) {
    i2c_bus_adapter *adap = to_i2c_adapter(dev);
    unsigned short addr;
    int res = i2c_parse_addr(dev, "delete_device", buf, &addr);
    if (res)
        return res;
    mutex_guard g(&i2c_core_lock);
    i2c_bus_client *client, *next;
    list_for_each_entry_safe(client, next, &i2c_user_clients, detected) {
        if (client->addr != addr || client->adapter != adap)
            continue;
        dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name,
                 client->addr);
        // Unlink first: unregistering may drop the last reference and free the client together
        // with its list link.
        list_del(&client->detected);
        i2c_unregister_device(client);
        return (ssize_t)count;
    }
    dev_err(dev, "%s: Can't find device in list\n", "delete_device");
    return -ENOENT;
}

static device_attribute adap_attr_name = { { "name", nullptr, 0444 }, adap_name_show, nullptr };
static device_attribute adap_attr_new_device = { { "new_device", nullptr, 0200 }, nullptr,
                                                 new_device_store };
static device_attribute adap_attr_delete_device = { { "delete_device", nullptr, 0200 }, nullptr,
                                                    delete_device_store };
static sysfs_attribute *i2c_adapter_attrs[] = { &adap_attr_name.attr, &adap_attr_new_device.attr,
                                                &adap_attr_delete_device.attr, nullptr };
static const sysfs_attribute_group i2c_adapter_attr_group = { nullptr, nullptr,
                                                              i2c_adapter_attrs };
static const sysfs_attribute_group *i2c_adapter_attr_groups[] = { &i2c_adapter_attr_group,
                                                                  nullptr };

// The adapter's memory belongs to its bus driver, so nothing is freed here. The completion tells
// i2c_del_adapter that the last reference is gone.
static void i2c_adapter_release(device *dev) { complete(&to_i2c_adapter(dev)->dev_released); }

extern "C" const device_type i2c_adapter_type = {
    .groups = i2c_adapter_attr_groups,
    .release = i2c_adapter_release,
};
EXPORT_KSYM_GPL(i2c_adapter_type);

// Detection.

static bool i2c_probe_pair_matches(const unsigned short *pairs, int nr, u16 addr) {
    for (int i = 0; pairs && pairs[i] != I2C_CLIENT_END; i += 2)
        if ((pairs[i] == nr || pairs[i] == I2C_ANY_BUS) && pairs[i + 1] == addr)
            return true;
    return false;
}

// Tries one address for the driver in temp, which is a scratch client that is never registered. A
// return of 0 lets the scan go on, whether a client was made, the address was busy or no chip
// answered; a negative value ends the scan for this driver.
static int i2c_detect_one_address(i2c_bus_client *temp, int kind) {
    i2c_bus_adapter *adap = temp->adapter;
    u16 addr = temp->addr;
    if (addr < 0x03 || addr > 0x77) {
        dev_warn(&adap->dev, "Invalid probe address 0x%02x\n", addr);
        return -EINVAL;
    }
    if (i2c_addr_busy_check(adap, addr))
        return 0;
    // A negative kind means an ordinary probe, so something must first acknowledge on the bus.
    // Forced addresses come with a kind of 0 or more and go straight to the driver's detect.
    if (kind < 0) {
        i2c_smbus_payload d;
        if (addr == 0x73 && (adap->class_ & I2C_CLASS_HWMON)) {
            if (i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &d) < 0)
                return 0;
        } else {
            if (i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr) < 0)
                return 0;
            // Some memory-module chips latch on a single quick write.
            if ((addr & ~0x0f) == 0x50)
                i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
        }
    }
    i2c_chip_driver *driver = temp->driver;
    i2c_client_info info = {};
    info.addr = addr;
    int err = driver->detect(temp, kind, &info);
    // -ENODEV is the driver's way of saying that the chip is not one of its own, so the scan
    // continues.
    if (err)
        return err == -ENODEV ? 0 : err;
    if (!info.type[0]) {
        dev_err(&adap->dev, "%s detection function provided no name for 0x%x\n",
                driver->driver.name, addr);
        return 0;
    }
    i2c_bus_client *client = i2c_new_device(adap, &info);
    // Callers hold i2c_core_lock, which protects this list. i2c_do_del_adapter and
    // __detach_adapter use it later to remove what detection created.
    if (client)
        list_add_tail(&client->detected, &driver->clients);
    else
        dev_err(&adap->dev, "Failed creating %s at 0x%02x\n", info.type, addr);
    return 0;
}

// Scans in order of insistence: forced addresses, then the probe pairs, then the normal addresses
// less the ignored ones. Drivers without a detect function or address lists are passed over with
// 0.
static int i2c_driver_detect(i2c_bus_adapter *adap, i2c_chip_driver *driver) {
    const i2c_probe_lists *lists = driver->address_data;
    if (!driver->detect || !lists)
        return 0;
    i2c_bus_client *temp = (i2c_bus_client *)kzalloc(sizeof(*temp), GFP_KERNEL);
    if (!temp)
        return -ENOMEM;
    temp->adapter = adap;
    temp->driver = driver;
    int nr = adap->nr, err = 0;

    // The outer array ends with null and its index becomes the kind given to detect. Each inner
    // list holds pairs of bus and address, hence the step of 2.
    for (int kind = 0; lists->forces && lists->forces[kind]; kind++) {
        const unsigned short *f = lists->forces[kind];
        for (int i = 0; f[i] != I2C_CLIENT_END; i += 2) {
            if (f[i] != nr && f[i] != I2C_ANY_BUS)
                continue;
            temp->addr = f[i + 1];
            if ((err = i2c_detect_one_address(temp, kind)))
                goto out;
        }
    }
    // Comes after the forced addresses, so those are tried even on an adapter whose class does not
    // suit the driver.
    if (!(adap->class_ & driver->class_))
        goto out;
    // Probing depends on the quick command. Without it the result is an error only if there was
    // something to probe; a driver with just forced addresses still ends with 0.
    if (!i2c_check_functionality(adap, I2C_FUNC_SMBUS_QUICK)) {
        bool empty = (!lists->probe || lists->probe[0] == I2C_CLIENT_END) &&
                     (!lists->normal_i2c || lists->normal_i2c[0] == I2C_CLIENT_END);
        if (!empty) {
            dev_warn(&adap->dev, "SMBus Quick command not supported, can't probe for chips\n");
            err = -EOPNOTSUPP;
        }
        goto out;
    }
    for (int i = 0; lists->probe && lists->probe[i] != I2C_CLIENT_END; i += 2) {
        if (lists->probe[i] != nr && lists->probe[i] != I2C_ANY_BUS)
            continue;
        temp->addr = lists->probe[i + 1];
        if ((err = i2c_detect_one_address(temp, -1)))
            goto out;
    }
    for (int i = 0; lists->normal_i2c && lists->normal_i2c[i] != I2C_CLIENT_END; i++) {
        u16 addr = lists->normal_i2c[i];
        if (i2c_probe_pair_matches(lists->ignore, nr, addr))
            continue;
        temp->addr = addr;
        if ((err = i2c_detect_one_address(temp, -1)))
            goto out;
    }
out:
    kfree(temp);
    return err;
}

// Creates a client at the first address in the list that answers and writes that address into the
// caller's info. Addresses out of range or already taken are skipped, and null means that none
// answered or the client could not be made.
extern "C" i2c_bus_client *i2c_new_probed_device(i2c_bus_adapter *adap, i2c_client_info *info,
                                                 const unsigned short *addr_list) {
    if (!i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_BYTE)) {
        dev_err(&adap->dev, "Probing not supported\n");
        return nullptr;
    }
    for (int i = 0; addr_list[i] != I2C_CLIENT_END; i++) {
        u16 addr = addr_list[i];
        if (addr < 0x03 || addr > 0x77) {
            dev_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", addr);
            continue;
        }
        if (i2c_addr_busy_check(adap, addr))
            continue;
        int r;
        i2c_smbus_payload d;
        // The masks pick out 0x30 to 0x37 and 0x50 to 0x5f; for example 0x52 & ~0x0f is 0x50.
        // There, and on adapters without the quick command, a byte is read instead of sending a
        // quick write. That is why byte reads are the ability demanded at the top.
        if ((addr & ~0x07) == 0x30 || (addr & ~0x0f) == 0x50 ||
            !i2c_check_functionality(adap, I2C_FUNC_SMBUS_QUICK))
            r = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &d);
        else
            r = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
        if (r >= 0) {
            info->addr = addr;
            return i2c_new_device(adap, info);
        }
    }
    return nullptr;
}
EXPORT_KSYM_GPL(i2c_new_probed_device);

// Adapters.

static int i2c_do_add_adapter(device_driver *d, void *data) {
    i2c_chip_driver *driver = to_i2c_driver(d);
    i2c_bus_adapter *adap = (i2c_bus_adapter *)data;
    // The result is ignored, so a failed detection neither stops the walk over the other drivers
    // nor makes the adapter's registration fail.
    i2c_driver_detect(adap, driver);
    if (driver->attach_adapter)
        driver->attach_adapter(adap);
    return 0;
}

static void i2c_scan_static_board_info(i2c_bus_adapter *adap) {
    rwsem_read_guard g(&__i2c_board_lock);
    i2c_board_entry *e;
    list_for_each_entry(e, &__i2c_board_list, list) {
        // A record that cannot become a client is reported and the scan moves on to the next one.
        if (e->busnum == adap->nr && !i2c_new_device(adap, &e->board_info))
            dev_err(&adap->dev, "Can't create device at 0x%02x\n", e->board_info.addr);
    }
}

static void i2c_id_give_back(int nr) {
    mutex_guard g(&i2c_core_lock);
    idr_remove(&i2c_adapter_ids, nr);
}

// Expects adap->nr to be reserved already and takes charge of it: each failure path here gives the
// number back, so callers must not do so again.
static int i2c_register_adapter(i2c_bus_adapter *adap) {
    if (!i2c_bus_registered()) {
        WARN_ON(1);
        i2c_id_give_back(adap->nr);
        return -EAGAIN;
    }
    int res = i2c_adapter_setup(adap);
    if (res) {
        i2c_id_give_back(adap->nr);
        return res;
    }
    dev_set_name(&adap->dev, "i2c-%d", adap->nr);
    adap->dev.bus = &i2c_bus_type;
    adap->dev.type = &i2c_adapter_type;
    res = device_register(&adap->dev);
    if (res) {
        // The queue was set up by i2c_adapter_setup and has to be stopped before the error is
        // returned.
        i2c_adapter_queue_stop(adap);
        i2c_id_give_back(adap->nr);
        return res;
    }
    if (class_compat_create_link(i2c_adapter_compat, &adap->dev, adap->dev.parent))
        dev_warn(&adap->dev, "Failed to create compatibility class link\n");
    // i2c_board_info_register keeps the boundary above each bus it is told of, so a number at or
    // beyond it has no board records to look up.
    if (adap->nr < __i2c_first_dynamic_bus_num)
        i2c_scan_static_board_info(adap);
    // Declared clients are made before the drivers run detection. Their addresses are then busy,
    // and detection leaves them alone instead of probing them.
    of_i2c_register_devices(adap);
    mutex_guard g(&i2c_core_lock);
    bus_for_each_drv(&i2c_bus_type, nullptr, adap, i2c_do_add_adapter);
    return 0;
}

// The lowest free number at or above start; -EAGAIN asks for another try.
static int i2c_id_get(i2c_bus_adapter *adap, int start, int *id) {
    for (;;) {
        // Memory is set aside before the lock is taken. Another caller may use it up in between,
        // in which case the allocation below returns -EAGAIN and the loop starts again.
        if (!idr_pre_get(&i2c_adapter_ids, GFP_KERNEL))
            return -ENOMEM;
        int res;
        {
            mutex_guard g(&i2c_core_lock);
            res = idr_get_new_above(&i2c_adapter_ids, adap, start, id);
        }
        if (res != -EAGAIN)
            return res;
    }
}

extern "C" int i2c_add_adapter(i2c_bus_adapter *adap) {
    int id;
    int res = i2c_id_get(adap, __i2c_first_dynamic_bus_num, &id);
    if (res < 0)
        return res;
    adap->nr = id;
    return i2c_register_adapter(adap);
}
EXPORT_KSYM(i2c_add_adapter);

// The caller picks the number in adap->nr, and a negative one is refused.
extern "C" int i2c_add_numbered_adapter(i2c_bus_adapter *adap) {
    if (adap->nr < 0)
        return -EINVAL;
    int id;
    int res = i2c_id_get(adap, adap->nr, &id);
    if (res < 0)
        return res;
    // The search returns the lowest free number from nr upwards. If 2 is wanted but taken, it may
    // reserve 3, which must be given back before reporting -EBUSY.
    if (id != adap->nr) {
        i2c_id_give_back(id);
        return -EBUSY;
    }
    return i2c_register_adapter(adap);
}
EXPORT_KSYM_GPL(i2c_add_numbered_adapter);

// Removes the clients this driver detected on the adapter, then tells the driver. A non-zero
// result stops the walk over the drivers and makes i2c_del_adapter give up; the clients already
// removed are not restored.
static int i2c_do_del_adapter(device_driver *d, void *data) {
    i2c_chip_driver *driver = to_i2c_driver(d);
    i2c_bus_adapter *adapter = (i2c_bus_adapter *)data;
    i2c_bus_client *client, *next;
    list_for_each_entry_safe(client, next, &driver->clients, detected) {
        if (client->adapter == adapter) {
            list_del(&client->detected);
            i2c_unregister_device(client);
        }
    }
    if (!driver->detach_adapter)
        return 0;
    int res = driver->detach_adapter(adapter);
    if (res)
        dev_err(&adapter->dev, "detach_adapter failed (%d) for driver [%s]\n", res,
                driver->driver.name);
    return res;
}

// The data pointer selects the pass: null removes the ordinary clients, anything else removes the
// dummies. Returning 0 keeps the walk going.
static int i2c_unregister_client_if(device *dev, void *dummy) {
    i2c_bus_client *client = i2c_verify_client(dev);
    bool is_dummy = client && !strcmp(client->name, "dummy");
    if (client && (dummy ? is_dummy : !is_dummy))
        i2c_unregister_device(client);
    return 0;
}

// Takes down an adapter in stages and may sleep until all users of its device have let go. After a
// return of 0 the core no longer refers to the adapter, and its owner may free it.
extern "C" int i2c_del_adapter(i2c_bus_adapter *adap) {
    {
        mutex_guard g(&i2c_core_lock);
        // Comparing the pointer as well as the number catches an adapter that was never added or
        // whose number now belongs to another.
        if (idr_find(&i2c_adapter_ids, adap->nr) != adap)
            return -EINVAL;
    }
    {
        mutex_guard g(&i2c_core_lock);
        int res = bus_for_each_drv(&i2c_bus_type, nullptr, adap, i2c_do_del_adapter);
        if (res)
            return res;
    }
    {
        // These clients must leave the list here, because the passes over the children below
        // unregister clients without unlinking them.
        mutex_guard g(&i2c_core_lock);
        i2c_bus_client *client, *next;
        list_for_each_entry_safe(client, next, &i2c_user_clients, detected) {
            if (client->adapter == adap) {
                list_del(&client->detected);
                i2c_unregister_device(client);
            }
        }
    }
    // Ordinary clients first; dummies may belong to them.
    device_for_each_child(&adap->dev, nullptr, i2c_unregister_client_if);
    device_for_each_child(&adap->dev, (void *)1, i2c_unregister_client_if);
    class_compat_remove_link(i2c_adapter_compat, &adap->dev, adap->dev.parent);
    // Entries still queued are the adapter driver's to drain.
    i2c_adapter_queue_stop(adap);
    // Must be ready before the unregister call, which may run the release function at once.
    init_completion(&adap->dev_released);
    device_unregister(&adap->dev);
    wait_for_completion(&adap->dev_released);
    // Given back only after the old device is gone, so a new adapter cannot be given the same
    // "i2c-N" name while it still exists.
    i2c_id_give_back(adap->nr);
    // Lets the same structure be registered again later. It also clears dev.parent, which the bus
    // driver must then set anew.
    memset(&adap->dev, 0, sizeof(adap->dev));
    return 0;
}
EXPORT_KSYM(i2c_del_adapter);

// Takes a reference on the owning module, so that the bus driver stays loaded while the adapter is
// in use. Pair it with i2c_put_adapter. Null means an unknown number or a module that is being
// unloaded.
extern "C" i2c_bus_adapter *i2c_get_adapter(int nr) {
    mutex_guard g(&i2c_core_lock);
    i2c_bus_adapter *adap = (i2c_bus_adapter *)idr_find(&i2c_adapter_ids, nr);
    if (adap && !try_module_get(adap->owner))
        adap = nullptr;
    return adap;
}
EXPORT_KSYM(i2c_get_adapter);

extern "C" void i2c_put_adapter(i2c_bus_adapter *adap) { module_put(adap->owner); }
EXPORT_KSYM(i2c_put_adapter);

// Drivers.

static int __attach_adapter(device *dev, void *data) {
    // The bus walk also visits clients, which have a different device type and must be skipped.
    if (dev->type != &i2c_adapter_type)
        return 0;
    i2c_bus_adapter *adapter = to_i2c_adapter(dev);
    i2c_chip_driver *driver = (i2c_chip_driver *)data;
    i2c_driver_detect(adapter, driver);
    if (driver->attach_adapter)
        driver->attach_adapter(adapter);
    return 0;
}

// driver_register first binds the driver to clients that already exist; the walk afterwards lets
// it detect chips on the adapters present. Adapters that come later reach it through
// i2c_do_add_adapter.
extern "C" int i2c_register_driver(module *owner, i2c_chip_driver *driver) {
    if (!i2c_bus_registered()) {
        WARN_ON(1);
        return -EAGAIN;
    }
    driver->driver.owner = owner;
    driver->driver.bus = &i2c_bus_type;
    int res = driver_register(&driver->driver);
    if (res)
        return res;
    INIT_LIST_HEAD(&driver->clients);
    mutex_guard g(&i2c_core_lock);
    bus_for_each_dev(&i2c_bus_type, nullptr, driver, __attach_adapter);
    return 0;
}
EXPORT_KSYM(i2c_register_driver);

static int __detach_adapter(device *dev, void *data) {
    if (dev->type != &i2c_adapter_type)
        return 0;
    i2c_bus_adapter *adapter = to_i2c_adapter(dev);
    i2c_chip_driver *driver = (i2c_chip_driver *)data;
    i2c_bus_client *client, *next;
    // The list is not filtered by adapter, so the first adapter visited empties it for all of
    // them; later visits only make the detach_adapter call.
    list_for_each_entry_safe(client, next, &driver->clients, detected) {
        list_del(&client->detected);
        i2c_unregister_device(client);
    }
    // A failure is only logged, because the driver is leaving in any case.
    if (driver->detach_adapter && driver->detach_adapter(adapter))
        dev_err(&adapter->dev, "detach_adapter failed for driver [%s]\n", driver->driver.name);
    return 0;
}

// Detected clients are removed while the driver is still registered, so its remove function runs
// for them. Clients from other sources stay on the bus and are merely unbound by
// driver_unregister.
extern "C" void i2c_del_driver(i2c_chip_driver *driver) {
    {
        mutex_guard g(&i2c_core_lock);
        bus_for_each_dev(&i2c_bus_type, nullptr, driver, __detach_adapter);
    }
    driver_unregister(&driver->driver);
}
EXPORT_KSYM(i2c_del_driver);

// Board records.

extern "C" int i2c_board_info_register(int busnum, const i2c_client_info *info, unsigned int n) {
    rwsem_write_guard g(&__i2c_board_lock);
    // With the boundary at 0, a record for bus 2 raises it to 3, so dynamic adapters start at 3
    // and leave 0 to 2 free for numbered ones. This happens even when n is 0.
    if (busnum >= __i2c_first_dynamic_bus_num)
        __i2c_first_dynamic_bus_num = busnum + 1;
    for (unsigned int i = 0; i < n; i++) {
        i2c_board_entry *e = (i2c_board_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
        // Records added before the failure stay on the list.
        if (!e)
            return -ENOMEM;
        e->busnum = busnum;
        e->board_info = info[i];
        list_add_tail(&e->list, &__i2c_board_list);
    }
    return 0;
}
EXPORT_KSYM(i2c_board_info_register);

// Start-up.

static int i2c_core_init(void) {
    idr_init(&i2c_adapter_ids);
    int ret = bus_register(&i2c_bus_type);
    if (ret)
        return ret;
    i2c_adapter_compat = class_compat_register("i2c-adapter");
    if (!i2c_adapter_compat) {
        bus_unregister(&i2c_bus_type);
        return -ENOMEM;
    }
    // Has to follow bus_register, since i2c_register_driver refuses to work without the bus. A
    // failure undoes the earlier steps in reverse order.
    ret = i2c_register_driver(nullptr, &i2c_dummy_driver);
    if (ret) {
        class_compat_unregister(i2c_adapter_compat);
        bus_unregister(&i2c_bus_type);
    }
    return ret;
}
// Runs ahead of the subsystem and device initcalls, so that the bus exists when adapter and chip
// drivers register at those levels.
postcore_initcall(i2c_core_init);

extern "C" void i2c_core_exit(void) {
    // The driver goes first because unregistering it needs the bus, which is taken away last.
    i2c_del_driver(&i2c_dummy_driver);
    class_compat_unregister(i2c_adapter_compat);
    bus_unregister(&i2c_bus_type);
}
