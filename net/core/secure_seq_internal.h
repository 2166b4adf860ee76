// The key of the tuple hashes, for its tests.
#pragma once

#include <xumel/types.h>

extern u32 seq_hash_key[16];
