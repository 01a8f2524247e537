// Readable names for table-driven tests: the case's text with every character that GoogleTest
// does not allow in a name replaced, and the row number to keep names unique.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace qel::test {

inline std::string param_name(std::string_view text, std::size_t index) {
  std::string name;
  for (const char c : text) {
    name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  }
  return name + "_" + std::to_string(index);
}

}  // namespace qel::test
