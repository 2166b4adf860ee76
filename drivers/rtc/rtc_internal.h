// What the clock class's files share: the character-device region and
// files, the sysfs files and the /proc text of each clock device.
#pragma once

#include <xumel/rtc.h>

struct file;
struct seq_file;

extern "C" {
// The character devices (rtc-dev.cpp): the region at class set-up, each
// device's number before registration, its record after, and its removal.
void rtc_dev_init(void);
void rtc_dev_exit(void);
void rtc_dev_prepare(rtc_device *rtc);
void rtc_dev_add_device(rtc_device *rtc);
void rtc_dev_del_device(rtc_device *rtc);
extern const struct file_operations rtc_dev_fops;
// Open on a known device (the node's open finds it by its number).
int rtc_dev_open_device(rtc_device *rtc, file *f);

// The class's files (rtc-sysfs.cpp).
void rtc_sysfs_init(device_class *cls);
void rtc_sysfs_add_device(rtc_device *rtc);
void rtc_sysfs_del_device(rtc_device *rtc);

// /proc/driver/rtc for the device with id 0 (rtc-proc.cpp).
void rtc_proc_add_device(rtc_device *rtc);
void rtc_proc_del_device(rtc_device *rtc);
int rtc_proc_show(seq_file *m, void *v);
}
