// Physical memory mapped through "/dev/mem"; mappings of one page range are
// shared and counted. Safe to call from any thread.
#pragma once

#include <cstdint>

// Pointer to the physical address (size bytes mapped), or null with a message.
void* memmap(uint32_t address, uint32_t size);
// Drops one use of the mapping that holds the pointer and unmaps it at the last;
// 0, or -1 when the pointer lies in no mapping.
int memunmap(void* pointer);
