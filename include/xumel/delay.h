// Busy waits on the time base (arch/powerpc/kernel/time.cpp).
#pragma once

extern "C" {
void udelay(unsigned long usecs);
void __delay(unsigned long ticks);
}
