// Asking user space to load a module (kernel/kmod.cpp).
#pragma once

#include <xumel/compiler.h>

extern "C" {
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
}

#define request_module(mod...) __request_module(true, mod)
