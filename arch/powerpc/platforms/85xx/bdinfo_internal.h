// bdinfo.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/qel_board.h>

extern "C" {
// From the early scan of the chosen node, after the scan's own properties.
void board_bdinfo_scan(unsigned long node);

// A 32-bit word of the copied record.
u32 board_info_word(u32 offset);
}
