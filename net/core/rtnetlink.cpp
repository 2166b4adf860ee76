// Routing netlink: the configuration mutex, whose release finishes the
// device unregistrations started while it was held, and the link
// announcements.
//
// Stand-in until netlink sockets exist: announcements reach nobody.
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <xumel/export.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/string.h>

static DEFINE_MUTEX(rtnl_mutex);

extern "C" void rtnl_lock(void) NO_THREAD_SAFETY_ANALYSIS { mutex_lock(&rtnl_mutex); }
EXPORT_KSYM(rtnl_lock);

extern "C" void rtnl_mutex_release(void) NO_THREAD_SAFETY_ANALYSIS { mutex_unlock(&rtnl_mutex); }
EXPORT_KSYM(rtnl_mutex_release);

extern "C" void rtnl_unlock(void) { netdev_finish_unregistrations(); }
EXPORT_KSYM(rtnl_unlock);

extern "C" int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }
EXPORT_KSYM(rtnl_trylock);

extern "C" int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }
EXPORT_KSYM(rtnl_is_locked);

// The source named from the tree's top, without its suffix.
extern "C" void rtnl_assert_failed(const char *file, int line) {
    const char *name = file;
    for (const char *p = file; (p = strstr(p, "/net/")); p++)
        name = p + 1;
    int len = (int)strlen(name);
    const char *dot = strrchr(name, '.');
    if (dot)
        len = (int)(dot - name);
    printk(KERN_ERR "RTNL: assertion failed at %.*s (%d)\n", len, name, line);
    dump_stack();
}
EXPORT_KSYM(rtnl_assert_failed);

extern "C" void rtnl_announce_link(int type, net_device *dev, unsigned change) {}
