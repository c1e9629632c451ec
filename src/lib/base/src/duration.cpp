#include "base/duration.hpp"
