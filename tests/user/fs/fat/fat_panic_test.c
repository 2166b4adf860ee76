// errors=panic: the first error a FAT volume reports stops the system.
#include "fat_util.h"

static void fat_errors_panic(struct xtest *t) {
    XT_ASSERT(t, fat_mount_image("free-chain.img", "vfat", MS_RDONLY, "errors=panic") == 0);
    long len;
    free(file_slurp(MNT "/big.bin", &len));
    XT_FAIL(t, "the damaged chain did not stop the system");
}

XTEST_SUITE(fat_panic, XTEST_CASE(fat_errors_panic));
