// State of the module loader that the symbol lookup shares (kernel/module.cpp).
#pragma once

#include <xumel/list.h>

// Loaded modules in load order. Changed only with interrupts disabled, so
// the symbol lookup walks it without a lock, from any context.
extern "C" list_head loaded_modules;
