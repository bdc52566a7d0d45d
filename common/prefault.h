// Memory a run is about to fill, mapped in one call rather than a page fault
// at a time (where a fault is dear, as on a virtual machine, that halves the
// cost of each page).
#pragma once

#include <cstddef>

// Maps writable now every page that [p, p + bytes) touches, where the system
// can (Linux 5.14 and later); elsewhere, or on any failure, does nothing: the
// pages then come one fault at a time as before. Only for memory the caller
// is about to write whole: a page mapped and not used is paid for in vain.
void prefault(void* p, std::size_t bytes);
