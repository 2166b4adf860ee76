// The processor as a system device: its registration with "physical_id"
// and the cache directories, the routines modules use to give every CPU
// device more files, and the switch that enables the performance counters.
#include <asm/machdep.h>
#include <xumel/bug.h>
#include <xumel/cpu.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mutex.h>

#include "cacheinfo_internal.h"
#include "setup_internal.h"

// Static, because the device stays registered after cpu_topology_init returns.
static cpu cpu_devices[1];

static ssize_t physical_id_show(sysdev_device *dev, sysdev_attribute *, char *buf) {
    return sprintf(buf, "%d\n", (int)boot_cpu_hwid);
}
static SYSDEV_ATTR(physical_id, 0444, physical_id_show, nullptr);

// Held across the lookup of CPU 0's device and the change to its files, so that additions and
// removals by different modules do not interleave.
static DEFINE_MUTEX(cpu_attr_mutex);

// Returns 0 in every case: without a registered device nothing is created, and a failed creation
// is not passed on.
extern "C" int cpu_add_sysdev_attr(sysdev_attribute *attr) {
    mutex_guard g(&cpu_attr_mutex);
    if (sysdev_device *dev = get_cpu_sysdev(0))
        (void)sysdev_create_file(dev, attr);
    return 0;
}
EXPORT_KSYM_GPL(cpu_add_sysdev_attr);

extern "C" void cpu_remove_sysdev_attr(sysdev_attribute *attr) {
    mutex_guard g(&cpu_attr_mutex);
    if (sysdev_device *dev = get_cpu_sysdev(0))
        sysdev_remove_file(dev, attr);
}
EXPORT_KSYM_GPL(cpu_remove_sysdev_attr);

// A group that cannot be created gives a kernel warning, and the caller still gets 0.
extern "C" int cpu_add_sysdev_attr_group(const sysfs_attribute_group *grp) {
    mutex_guard g(&cpu_attr_mutex);
    if (sysdev_device *dev = get_cpu_sysdev(0))
        WARN_ON(sysfs_create_group(&dev->kobj, grp) != 0);
    return 0;
}
EXPORT_KSYM_GPL(cpu_add_sysdev_attr_group);

extern "C" void cpu_remove_sysdev_attr_group(const sysfs_attribute_group *grp) {
    mutex_guard g(&cpu_attr_mutex);
    if (sysdev_device *dev = get_cpu_sysdev(0))
        sysfs_remove_group(&dev->kobj, grp);
}
EXPORT_KSYM_GPL(cpu_remove_sysdev_attr_group);

static u8 pmcs_enabled;

extern "C" void ppc_enable_pmcs(void) {
    if (pmcs_enabled)
        return;
    // Set before the hook runs, so a later or nested call returns at once; a platform without the
    // hook is marked too.
    pmcs_enabled = 1;
    if (ppc_md.enable_pmcs)
        ppc_md.enable_pmcs();
}
EXPORT_KSYM(ppc_enable_pmcs);

extern "C" int cpu_topology_init(void) {
    cpu *c = &cpu_devices[0];
    c->hotpluggable = 0;
    // Registration comes first, since the file and the cache directories hang off the device. Its
    // failure ends the set-up, while a failed physical_id file is ignored.
    int error = cpu_sysdev_register(c, 0);
    if (error)
        return error;
    (void)sysdev_create_file(&c->sysdev, &attr_physical_id);
    cpu_cache_dirs_create(0);
    return 0;
}
device_initcall(cpu_topology_init);
