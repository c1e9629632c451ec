#include "http/response.hpp"
