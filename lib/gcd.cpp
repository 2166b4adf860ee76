// Greatest common divisor.
#include <xumel/gcd.h>
#include <xumel/export.h>

// Euclid's algorithm by remainders, larger value first. A zero argument
// gives the other one rather than a division by zero.
extern "C" unsigned long gcd(unsigned long a, unsigned long b) {
    if (a < b) {
        unsigned long t = a;
        a = b;
        b = t;
    }
    if (!b)
        return a;
    unsigned long r;
    while ((r = a % b) != 0) {
        a = b;
        b = r;
    }
    return b;
}
EXPORT_KSYM(gcd);
