// Exported and assembly-called functions keep plain C names.
#pragma once

#define asmlinkage extern "C"
