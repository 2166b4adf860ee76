// Cache geometry of the e500 core as the flush and block routines use it.
#pragma once

#define L1_CACHE_SHIFT 5
#define L1_CACHE_BYTES (1 << L1_CACHE_SHIFT)
