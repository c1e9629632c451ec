#include "sanitize/sanitize.hpp"
