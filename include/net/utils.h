// Small services of the network core (net/core/utils.cpp).
#pragma once

extern "C" {
// Nonzero when a network message may be printed: 10 in 5 seconds across
// every caller.
int net_ratelimit(void);
}
