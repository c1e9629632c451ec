#include "captcha/store.hpp"
