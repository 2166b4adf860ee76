// The /sys/kernel directory and its attributes: the uevent sequence number
// and helper, the profiling switch, the loaded kexec images, the crash
// information note and the build note.
#include <asm/page.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kexec.h>
#include <xumel/kobject.h>
#include <xumel/kernel.h>
#include <xumel/profile.h>
#include <xumel/sections.h>
#include <xumel/string.h>
#include <xumel/sysfs.h>
#include <xumel/user.h>
#include "kernel_internal.h"

extern "C" {
// Null before kernel_attributes_init has run and again if it fails.
kobject *kernel_kobj;
}
EXPORT_KSYM_GPL(kernel_kobj);

// The name supplies the file name, the variable and the handler: KERNEL_ATTR_RO(vmcoreinfo)
// defines vmcoreinfo_attr for the file "vmcoreinfo" and needs vmcoreinfo_show declared above it.
#define KERNEL_ATTR_RO(_name) \
    static kobj_attribute _name##_attr = { { #_name, nullptr, 0444 }, _name##_show, nullptr }
#define KERNEL_ATTR_RW(_name) \
    static kobj_attribute _name##_attr = { { #_name, nullptr, 0644 }, _name##_show, _name##_store }

static ssize_t uevent_seqnum_show(kobject *kobj, kobj_attribute *attr, char *buf) {
    return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}
KERNEL_ATTR_RO(uevent_seqnum);

static ssize_t uevent_helper_show(kobject *kobj, kobj_attribute *attr, char *buf) {
    return sprintf(buf, "%s\n", uevent_helper);
}

// The path and its terminator must fit; a final newline is dropped.
static ssize_t uevent_helper_store(kobject *kobj, kobj_attribute *attr, const char *buf,
                                   size_t count) {
    if (count + 1 > UEVENT_HELPER_PATH_LEN)
        return -ENOENT;
    memcpy(uevent_helper, buf, count);
    uevent_helper[count] = '\0';
    // For the 8 bytes "/sbin/x\n" the terminator goes to index 8 and the newline at index 7
    // becomes a second one. Testing count first keeps an empty write from indexing before the
    // array. The full count is still returned, or the writer would send the rest again.
    if (count && uevent_helper[count - 1] == '\n')
        uevent_helper[count - 1] = '\0';
    return (ssize_t)count;
}
KERNEL_ATTR_RW(uevent_helper);

static ssize_t profiling_show(kobject *kobj, kobj_attribute *attr, char *buf) {
    return sprintf(buf, "%d\n", prof_on__imv);
}

static ssize_t profiling_store(kobject *kobj, kobj_attribute *attr, const char *buf,
                               size_t count) {
    // Once profiling is on, this file can neither change it nor switch it off.
    if (prof_on__imv)
        return -EEXIST;
    // The option parser takes a text of its own: the buffer need not end.
    char text[32];
    // At most 31 characters reach the parser; of a 40-byte write the last 9 are ignored, though
    // the whole count is reported as written.
    size_t n = min(count, sizeof(text) - 1);
    memcpy(text, buf, n);
    text[n] = '\0';
    profile_option_setup(text);
    int ret = profile_buffer_init();
    if (ret)
        return ret;
    ret = profile_proc_entry_create();
    if (ret)
        return ret;
    return (ssize_t)count;
}
KERNEL_ATTR_RW(profiling);

static ssize_t kexec_loaded_show(kobject *kobj, kobj_attribute *attr, char *buf) {
    return sprintf(buf, "%d\n", !!kexec_image);
}
KERNEL_ATTR_RO(kexec_loaded);

static ssize_t kexec_crash_loaded_show(kobject *kobj, kobj_attribute *attr, char *buf) {
    return sprintf(buf, "%d\n", !!kexec_crash_image);
}
KERNEL_ATTR_RO(kexec_crash_loaded);

static ssize_t vmcoreinfo_show(kobject *kobj, kobj_attribute *attr, char *buf) {
    // Both numbers are hexadecimal without a prefix: the note's physical address, then its size in
    // bytes.
    return sprintf(buf, "%lx %x\n", vmcoreinfo_note_phys_addr(), (unsigned)VMCOREINFO_BYTES);
}
KERNEL_ATTR_RO(vmcoreinfo);

// The null entry ends the list, so new attributes go before it.
static sysfs_attribute *kernel_attrs[] = {
    &uevent_seqnum_attr.attr, &uevent_helper_attr.attr, &profiling_attr.attr,
    &kexec_loaded_attr.attr,  &kexec_crash_loaded_attr.attr, &vmcoreinfo_attr.attr,
    nullptr,
};

// Without a group name the files appear directly in the kernel directory, not in a subdirectory.
static sysfs_attribute_group kernel_attr_group = { nullptr, nullptr, kernel_attrs };

// Copies without a range check of its own: off + count must stay within the notes section, whose
// length kernel_attributes_init stores as the file's size.
static ssize_t notes_read(kobject *kobj, sysfs_bin_attribute *attr, char *buf, loff_t off,
                          size_t count) {
    memcpy(buf, __start_notes + off, count);
    return (ssize_t)count;
}

static sysfs_bin_attribute notes_attr = {
    .attr = { "notes", nullptr, 0444 },
    .size = 0,
    .private_ = nullptr,
    .read = notes_read,
    .write = nullptr,
    .mmap = nullptr,
};

// Whatever fails takes back what came before it.
extern "C" int kernel_attributes_init(void) {
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj)
        return -ENOMEM;
    int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
    if (error)
        goto kset_exit;
    // The length comes from linker symbols and must be set before the file is created, as the
    // static initializer leaves it 0.
    notes_attr.size = (size_t)(__stop_notes - __start_notes);
    error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
    if (error)
        goto group_exit;
    error = uid_accounts_sysfs_init();
    if (error)
        goto notes_exit;
    return 0;

// The labels run in reverse order of creation and fall through. If the notes file can't be
// created, control enters at group_exit, removing the group and dropping the directory but not
// touching the notes file.
notes_exit:
    sysfs_remove_bin_file(kernel_kobj, &notes_attr);
group_exit:
    sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
    kobject_put(kernel_kobj);
    // Leaves no pointer to the released object for other users of this exported variable.
    kernel_kobj = nullptr;
    return error;
}
core_initcall(kernel_attributes_init);
