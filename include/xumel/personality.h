// Execution-domain flags: the upper bits of a task's personality word.
#pragma once

enum : unsigned {
    STICKY_TIMEOUTS = 0x4000000, // select and poll leave the time left unwritten
};
