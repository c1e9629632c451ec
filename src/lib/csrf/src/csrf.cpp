#include "csrf/csrf.hpp"
