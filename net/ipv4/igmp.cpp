// IPv4 multicast group membership.
//
// Stand-in until multicast exists: no device joins a group, so every
// membership test fails.
#include <net/inetdevice.h>
#include <xumel/export.h>

extern "C" int in_dev_mc_check(in_device *in_dev, __be32 group, __be32 src, u16 proto) { return 0; }
EXPORT_KSYM(in_dev_mc_check);
