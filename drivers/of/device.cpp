// Device-tree devices: matching a device's node against a driver's table,
// references, registration, and the uevent keys and module alias of a
// device that has a node.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/of_platform.h>
#include <xumel/string.h>

#include "of_internal.h"

extern "C" const of_match_entry *of_match_device(const of_match_entry *matches,
                                                 const device *dev) {
    if (!matches || !dev->of_node)
        return nullptr;
    return of_match_node(matches, dev->of_node);
}
EXPORT_KSYM(of_match_device);

extern "C" of_device *of_dev_get(of_device *dev) {
    if (!dev)
        return nullptr;
    return to_platform_device(get_device(&dev->dev));
}
EXPORT_KSYM(of_dev_get);

extern "C" void of_dev_put(of_device *dev) {
    if (dev)
        put_device(&dev->dev);
}
EXPORT_KSYM(of_dev_put);

// A device made from a node is named after itself on the platform bus.
extern "C" int of_device_add(of_device *ofdev) {
    BUG_ON(!ofdev->dev.of_node);
    ofdev->name = dev_name(&ofdev->dev);
    ofdev->id = -1;
    return device_add(&ofdev->dev);
}

extern "C" int of_device_register(of_device *ofdev) {
    device_initialize(&ofdev->dev);
    return of_device_add(ofdev);
}
EXPORT_KSYM(of_device_register);

extern "C" void of_device_unregister(of_device *ofdev) { device_unregister(&ofdev->dev); }
EXPORT_KSYM(of_device_unregister);

extern "C" ssize_t of_device_alias_build(device *dev, char *str, ssize_t len) {
    of_node *np = dev->of_node;
    ssize_t csize = snprintf(str, len, "of:N%sT%s", np->name, np->type);
    int cplen;
    const char *compat = (const char *)of_get_property(np, "compatible", &cplen);
    if (!compat)
        return csize;
    // Trailing NULs do not count.
    while (cplen > 0 && !compat[cplen - 1])
        cplen--;
    if (!cplen)
        return csize;
    cplen++;
    ssize_t tsize = csize + cplen, repend = tsize;
    if (csize >= len)
        return tsize;
    bool cut = tsize >= len;
    if (cut) {
        // As much as fits, still terminated.
        cplen = len - csize - 2;
        repend = len - 1;
    }
    if (cplen > 0)
        memcpy(&str[csize + 1], compat, cplen);
    for (ssize_t i = csize; i < repend; i++) {
        if (str[i] == '\0')
            str[i] = 'C';
        else if (str[i] == ' ')
            str[i] = '_';
    }
    if (cut)
        str[len - 1] = '\0';
    return tsize;
}
EXPORT_KSYM(of_device_alias_build);

extern "C" int of_uevent_keys_add(device *dev, uevent_env *env) {
    if (!dev || !dev->of_node)
        return -ENODEV;
    of_node *np = dev->of_node;
    if (add_uevent_var(env, "OF_NAME=%s", np->name))
        return -ENOMEM;
    if (add_uevent_var(env, "OF_TYPE=%s", np->type))
        return -ENOMEM;
    int cplen, seen = 0;
    const char *compat = (const char *)of_get_property(np, "compatible", &cplen);
    while (compat && *compat && cplen > 0) {
        if (add_uevent_var(env, "OF_COMPATIBLE_%d=%s", seen, compat))
            return -ENOMEM;
        int sl = strlen(compat) + 1;
        compat += sl;
        cplen -= sl;
        seen++;
    }
    if (add_uevent_var(env, "OF_COMPATIBLE_N=%d", seen))
        return -ENOMEM;
    // The alias goes straight into the buffer, over the terminator of
    // "MODALIAS=".
    if (add_uevent_var(env, "MODALIAS="))
        return -ENOMEM;
    ssize_t room = sizeof(env->buf) - env->buflen;
    ssize_t sl = of_device_alias_build(dev, &env->buf[env->buflen - 1], room);
    if (sl >= room)
        return -ENOMEM;
    env->buflen += sl;
    return 0;
}
EXPORT_KSYM(of_uevent_keys_add);
