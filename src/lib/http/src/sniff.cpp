#include "http/sniff.hpp"
