// Integer square root.
#include <xumel/int_sqrt.h>

// Bit-pair method: one walks down the even powers of two from 2^30.
extern "C" unsigned long int_sqrt(unsigned long x) {
    unsigned long op = x, res = 0, one = 1UL << 30;
    while (one > op)
        one >>= 2;
    while (one) {
        if (op >= res + one) {
            op -= res + one;
            res += 2 * one;
        }
        res >>= 1;
        one >>= 2;
    }
    return res;
}
