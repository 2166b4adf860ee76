// Read-copy update: grace periods after which no reader still sees an
// unlinked object (kernel/rcupdate.cpp).
#pragma once

extern "C" {
void synchronize_sched(void);
}
