// What the GPIO library shares with its tests: the listing of every chip.
#pragma once

#include <xumel/gpio.h>
#include <xumel/seq_file.h>

extern "C" {
// The text of the debugfs file "gpio".
int gpiolib_show(seq_file *s, void *unused);
}
