#include "http/form_values.hpp"
