// Character devices (fs/char_dev.cpp): the registry of device-number
// regions, the cdev records drivers attach to them, and the open of a
// character-device inode that finds its driver.
#pragma once

#include <xumel/fs.h>
#include <xumel/kobject.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct module;
struct seq_file;

// One character device: a range of numbers served by one table.
struct cdev {
    kobject kobj; // the record's lifetime
    module *owner;
    const file_operations *ops;
    list_head list; // inodes bound to it, through their i_devices
    dev_t dev;
    unsigned int count;
};

#define CHRDEV_MAJOR_HASH_SIZE 255

extern "C" {
extern const file_operations chrdev_default_fops;
extern backing_dev_info chrdev_mappable_bdi;

int register_chrdev_region(dev_t from, unsigned count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
int __register_chrdev(unsigned major, unsigned baseminor, unsigned count, const char *name,
                      const file_operations *fops);
void __unregister_chrdev(unsigned major, unsigned baseminor, unsigned count, const char *name);

void cdev_init(cdev *p, const file_operations *fops);
cdev *cdev_alloc(void);
int cdev_add(cdev *p, dev_t dev, unsigned count);
void cdev_del(cdev *p);
int cdev_index(inode *ino);

// The regions of hash chain offset as /proc/devices lists them.
void chrdev_list_major(seq_file *f, int offset);
}
