// The generated table of malformed netlink requests at its full length.
#define NL_FUZZ_COUNT 4000
#include "netlink_fuzz_test.c"
