// Least common multiple.
#include <xumel/gcd.h>
#include <xumel/lcm.h>

// Divides before multiplying, so the result is right whenever it fits in a word.
extern "C" unsigned long lcm(unsigned long a, unsigned long b) {
    if (a && b)
        return a / gcd(a, b) * b;
    return b ? b : a;
}
