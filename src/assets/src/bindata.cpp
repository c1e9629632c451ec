#include "assets/bindata.hpp"
