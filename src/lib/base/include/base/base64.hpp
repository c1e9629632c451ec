#pragma once
// Base64 with "=" fill, standard or URL-safe alphabet, decoded strictly (line
// breaks aside, as the reference platform's decoder skips them).

#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class Base64Alphabet { standard, urlSafe };

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard);
std::optional<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace base
