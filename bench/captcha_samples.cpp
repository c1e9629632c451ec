// Writes a few CAPTCHA pictures and sounds into a directory, so that a person can look at and
// listen to what a change of the renderer does: three pictures each of three and of four
// digits, and one sound per language.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "captcha/media.hpp"

namespace {

bool write(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), std::streamsize(data.size()));
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "%s: %s\n", dir.c_str(), error.message().c_str());
    return 1;
  }
  const captcha::Digits samples[] = {{3, 8, 0}, {7, 1, 4}, {2, 5, 9}, {3, 8, 0, 6}, {7, 1, 4, 2}, {9, 5, 6, 0}};
  bool ok = true;
  for (const captcha::Digits& digits : samples) {
    std::string name = "picture-";
    for (unsigned char d : digits) name += char('0' + d);
    ok &= write(dir / (name + ".png"), captcha::renderPng(digits, 240, 90));
  }
  for (const char* language : {"en", "ru", "zh"})
    ok &= write(dir / (std::string("sound-3806-") + language + ".wav"), captcha::renderWav({3, 8, 0, 6}, language));
  if (!ok) {
    std::fprintf(stderr, "%s: cannot write the samples\n", dir.c_str());
    return 1;
  }
  std::printf("%s\n", dir.c_str());
  return 0;
}
