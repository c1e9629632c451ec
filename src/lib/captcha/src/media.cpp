#include "captcha/media.hpp"
