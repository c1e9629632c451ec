#include "directories.hpp"
