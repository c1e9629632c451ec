#include "rfc5322/address.hpp"
