// The physmap-flash driver's probe and remove, which only its platform
// driver record (physmap.cpp) names.
#pragma once

#include <xumel/mtd/physmap.h>

extern "C" {
int physmap_probe(platform_device *pdev);
int physmap_remove(platform_device *pdev);
}
