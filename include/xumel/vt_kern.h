// Virtual terminals: what the rest of the kernel calls (drivers/char/vt.cpp).
#pragma once

struct tty_driver;

extern "C" {
void vt_unblank_screen(void);
// The tty driver of the virtual terminals and the terminal on the display
// (/dev/tty0); none while no virtual terminal exists.
extern tty_driver *vt_console_driver;
extern int fg_console;
}
