#include "mbox/pgp.hpp"
