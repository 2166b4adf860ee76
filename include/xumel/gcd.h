// Greatest common divisor (lib/gcd.cpp).
#pragma once

extern "C" unsigned long gcd(unsigned long a, unsigned long b);
