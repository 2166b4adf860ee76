// What the files of debugfs share.
#pragma once

#include <xumel/fs.h>

extern "C" {
// A file made without operations: reads end at once, writes are taken.
extern const file_operations debugfs_file_operations;
}
