// Whole-experiment operations for the store tool; the nine programs do not
// use these.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zelk.h"

// The experiment file that sexpt opens (or would open).
std::string sexptpath();
// Calls `each` for every spectrum, in name order (byte order).
void slist(const std::function<void(sid id, std::string_view name, const sshape& shape)>& each,
           int& status);
// The database's integrity check: `result` gets its text ("ok" when sound).
void scheck(std::string& result, int& status);
