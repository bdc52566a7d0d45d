// A spectrum's measurement facts as the commands show and export them
// (facts.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelk.h"
#include "zelkfacts.h"

namespace tool {

// Measurement facts: read before the closing call, then shown.
std::vector<sfact> read_facts(sid id);
void put_facts(const std::vector<sfact>& facts);
void put_show_json(std::string_view name, const sshape& s, const std::string& title, const std::string& cal,
                   const std::vector<sfact>& facts);
// export --format n42|spe of a one-dimensional spectrum; ends with the closing call.
void export_detector(sid id, std::string_view name, const sshape& s, std::string_view format);

}  // namespace tool
