// Stand-in until the JFFS2 garbage collector exists: a collection pass
// moves nothing, so a writer short of space finds none.
#include <xumel/errno.h>

#include "jffs2_internal.h"

extern "C" int jffs2_garbage_collect_pass(jffs2_mount_info *c) { return -ENOSPC; }
