// What the swap files share (mm/swapfile.cpp, mm/swap_state.cpp).
#pragma once

#include <xumel/swapfile.h>

extern "C" {
// Under swap_area_lock: an area joins the priority order and the counters
// as writable, or leaves them (prev: the area before it in the order).
void swap_area_enable(int type) REQUIRES(swap_area_lock);
void swap_area_disable(int type, int prev) REQUIRES(swap_area_lock);
// The slots read with entry: their count (0: none but entry) and the first.
unsigned swap_readahead_window(swp_entry_t entry, u32 *start);
}
