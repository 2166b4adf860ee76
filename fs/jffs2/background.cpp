// Stand-in until the JFFS2 collector thread exists: there is no thread to
// wake.
#include "jffs2_internal.h"

extern "C" void jffs2_gcd_poke(jffs2_mount_info *c) {}
