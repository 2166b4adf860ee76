// What the packet-filter suites share.
#pragma once

#include <tests/kernel/framework/xtest.h>
