#pragma once
// The rotating URL key: the first path segment of the form's target.

#include <stop_token>
#include <string>

namespace app {

// n characters drawn from the weighted 70-entry key alphabet.
std::string generateURLKey(std::size_t n);

// Makes a new key and installs it as tarvo.URLKey (with the debug lines).
void rotateURLKey();

// Replaces the key every tarvoRefresh until stopped; the first key is made by the caller.
void runKeyRotation(std::stop_token stop);

}  // namespace app
