// Random numbers from the entropy pool (drivers/char/random.cpp).
#pragma once

#include <xumel/types.h>

extern "C" {
void get_random_bytes(void *buf, int nbytes);
}
