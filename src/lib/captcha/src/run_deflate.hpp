#pragma once
// A zlib stream for pictures of few colours and long runs: every byte is a literal or part of a
// run of the byte before it, in one block of the fixed Huffman codes. Far cheaper than a general
// compressor (no hash tables, no code building), at some cost in size.

#include <cstddef>
#include <span>

namespace captcha {

// Writes the zlib stream of data to out; its size, or 0 when it does not fit in capacity bytes.
std::size_t runDeflate(std::span<const unsigned char> data, unsigned char* out, std::size_t capacity);

}  // namespace captcha
