// What the generic socket's files share: the start-up steps that the
// socket subsystem's initcall runs.
#pragma once

extern "C" {
// The net.core buffer limits as the memory size allows them.
void sk_limits_init(unsigned long pages);
// The per-namespace in-use counters and /proc/net/protocols.
int proto_registry_init(void);
}
