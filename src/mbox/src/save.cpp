#include "mbox/save.hpp"
