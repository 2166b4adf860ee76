// Secure computing (kernel/seccomp.cpp).
#pragma once

extern "C" {
// From the system-call entry of flagged threads: returns when the call
// is allowed, else ends the task.
void seccomp_strict_filter(int nr);
}
