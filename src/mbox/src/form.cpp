#include "mbox/form.hpp"
