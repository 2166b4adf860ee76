// The controllers the MPIC driver made: the primary one and the list.
#pragma once

#include <asm/mpic.h>

extern "C" {
extern mpic_controller *mpic_primary;
extern mpic_controller *mpics;
}
