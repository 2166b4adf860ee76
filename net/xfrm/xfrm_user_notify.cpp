// The messages the IPsec configuration protocol sends on its own.
//
// Stand-in until they are built: an acquire reaches no listener.
#include "xfrm_user_internal.h"
#include <xumel/errno.h>

extern "C" int xfrm_user_send_acquire(xfrm_state *, xfrm_policy_template *, xfrm_policy *, int) {
    return -ESRCH;
}
