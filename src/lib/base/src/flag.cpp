#include "base/flag.hpp"
