#pragma once
// Base64 with "=" fill, standard or URL-safe alphabet, decoded strictly (line
// breaks aside, as the reference platform's decoder skips them).

#include <optional>
#include <string>
#include <string_view>

namespace csrf {

enum class Alphabet { standard, urlSafe };

std::string base64Encode(std::string_view bytes, Alphabet alphabet);
std::optional<std::string> base64Decode(std::string_view text, Alphabet alphabet);

}  // namespace csrf
