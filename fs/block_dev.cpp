// Block-device files.
//
// Least form until block-device files exist: no device carries a mounted
// instance, so freezing one finds nothing to freeze and thawing one finds
// it not frozen.
#include <xumel/fs.h>

extern "C" super_block *freeze_bdev(block_device *bdev) { return nullptr; }
extern "C" int thaw_bdev(block_device *bdev, super_block *sb) { return 0; }
