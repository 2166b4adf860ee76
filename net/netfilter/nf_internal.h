// What the packet-filter core's files share.
#pragma once

#include <xumel/mutex.h>

// Serialises changes of nf_hooks (net/netfilter/core.cpp).
extern mutex nf_hook_registry_mutex;
