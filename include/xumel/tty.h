// Terminals (drivers/char/tty_io.cpp): what the rest of the kernel asks of
// a task's controlling terminal.
#pragma once

extern "C" {
// Hangs up the current task's controlling terminal (vhangup).
void tty_hangup_current(void);
}
