#include "http/file_server.hpp"
