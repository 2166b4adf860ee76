// The default capability rules of the security hooks.
#include <xumel/capability.h>
#include <xumel/errno.h>

// Reading everything and asking for the size are open to all; the other
// log actions need system administration.
extern "C" int cap_syslog_check(int type) {
    if (type == 3 || type == 10)
        return 0;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return 0;
}
