// What the module-request code keeps (kernel/kmod.cpp).
#pragma once

#include <xumel/atomic.h>

extern "C" {
// Module requests in progress, and the runaway reports printed so far.
extern atomic_t kmod_concurrent;
extern int kmod_loop_msg;
}
