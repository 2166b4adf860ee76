// Routing netlink: the mutex every network configuration change runs
// under, and the link announcements of devices (net/core/rtnetlink.cpp).
#pragma once

#include <xumel/types.h>

struct net_device;

extern "C" {
void rtnl_lock(void);
// Releases the mutex after finishing the unregistrations started under
// it, waiting while their devices drain: may sleep for long.
void rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
// The plain release, for code that drops the mutex for a while.
void rtnl_mutex_release(void);
// The report of a caller that should hold the mutex and does not.
void rtnl_assert_failed(const char *file, int line);
// A new-link message (type 16) or deletion (17) about a device, with the
// flag bits that changed.
void rtnl_announce_link(int type, net_device *dev, unsigned change);
}

#define ASSERT_RTNL()                                  \
    do {                                               \
        if (unlikely(!rtnl_is_locked()))               \
            rtnl_assert_failed(__FILE__, __LINE__);    \
    } while (0)

enum : int {
    RTM_NEWLINK = 16,
    RTM_DELLINK = 17,
};
