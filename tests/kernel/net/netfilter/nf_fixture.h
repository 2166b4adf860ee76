// What the packet-filter suites share.
#pragma once

#include <tests/kernel/framework/xtest.h>

// A table case's check, named.
#ifndef XT_CASE_EQ
#define XT_CASE_EQ(t, name, a, b)                                                             \
    do {                                                                                      \
        long _a = (long)(a), _b = (long)(b);                                                  \
        if (_a != _b)                                                                         \
            xtest_fail(t, __FILE__, __LINE__, "%s: %s is %ld, not %ld", name, #a, _a, _b);   \
    } while (0)
#endif
