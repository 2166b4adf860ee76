// devinet.cpp's functions that only the rest of net/ipv4 calls.
#pragma once

#include <net/inetdevice.h>

extern "C" {
void devinet_start(void);
}
