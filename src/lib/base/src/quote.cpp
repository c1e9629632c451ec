#include "base/quote.hpp"
