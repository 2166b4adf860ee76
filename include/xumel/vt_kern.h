// Virtual terminals: what the rest of the kernel calls (drivers/char/vt.cpp).
#pragma once

extern "C" {
void vt_unblank_screen(void);
}
