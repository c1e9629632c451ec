#include "tmpl/template.hpp"
