// The cache directories of a CPU (cacheinfo.cpp), shared with the CPU's
// system-device set-up.
#pragma once

#include <xumel/kobject.h>
#include <xumel/of.h>

extern "C" {
// Builds the caches of cpu from the device tree and their directories
// under the CPU's system device.
void cpu_cache_dirs_create(unsigned int cpu);
// The directories of the cache chain that starts at cpu_node, under
// parent: "cache" with one "index%d" per cache. 0 or an error.
int cache_dirs_build(unsigned int cpu, of_node *cpu_node, kobject *parent);
}
