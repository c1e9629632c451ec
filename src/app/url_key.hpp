#pragma once
// The rotating URL key: the first path segment of the form's target.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace app {

struct Context;
class Random;
struct Tarvo;

// n characters drawn from the weighted 70-entry key alphabet.
std::string generateURLKey(Random& random, std::size_t n);

// Makes key the current URL key; the one before it becomes previous, or by default the key it replaces.
void installURLKey(Tarvo& tarvo, std::string key, std::optional<std::string> previous = std::nullopt);

// Whether key is the current URL key or the one before it.
bool acceptsURLKey(const Tarvo& tarvo, std::string_view key);

// Makes a new key and installs it as context.tarvo.URLKey (with the debug lines).
void rotateURLKey(Context& context);

// Replaces the key every tarvoRefresh until stopped; the first key is made by the caller.
void runKeyRotation(Context& context, std::stop_token stop);

}  // namespace app
