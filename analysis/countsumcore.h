// Pieces of countsum kept apart so they can be checked directly.
#pragma once

#include <cstdint>
#include <string_view>

namespace cs {

// Largest title countsum writes.
inline constexpr int titlecap = 253;

// The last component of a name: the characters after the last "/" among all
// but the last of its significant characters, else the whole significant
// name. out is blank-filled over its capacity; the component is cut to it.
void lastof(char* out, int outcap, const char* name, int namelen);

// Appends one operand's piece, factor text, "*" and name component, to the
// title (title[0..length-1], capacity titlecap). A "+" goes before it unless
// the title is empty or the factor text begins with "-". A piece that would
// make the title longer than titlecap is left out, "+" included: false.
bool addpiece(char* title, int& length, std::string_view factor, std::string_view component);

// A channel sum as whole counts: truncated toward zero, held at the signed
// 32-bit limits when beyond them; a sum that is not a number gives 0.
std::int32_t tocount(float sum);

}  // namespace cs
