#include "http/handler.hpp"
