#include "base/logger.hpp"
