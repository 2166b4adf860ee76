// Memory management's own directory in sysfs: /sys/kernel/mm.
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/kobject.h>

extern "C" {
kobject *mm_kobj;
}

extern "C" int mm_kobj_init(void) {
    mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_kobj_init);
