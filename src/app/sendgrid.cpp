#include "sendgrid.hpp"
