// The pseudo-random generator's state.
#pragma once

#include <xumel/random.h>

extern "C" {
extern rnd_state random32_state; // one processor: the one state
}
