#pragma once
// The rotating URL key: the first path segment of the form's target.

#include <stop_token>
#include <string>

namespace app {

struct Context;
class Random;

// n characters drawn from the weighted 70-entry key alphabet.
std::string generateURLKey(Random& random, std::size_t n);

// Makes a new key and installs it as context.tarvo.URLKey (with the debug lines).
void rotateURLKey(Context& context);

// Replaces the key every tarvoRefresh until stopped; the first key is made by the caller.
void runKeyRotation(Context& context, std::stop_token stop);

}  // namespace app
