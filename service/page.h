#pragma once
// The page served on GET /: service/page.html, compiled into the program so that it is served
// wherever the program is installed.
#include <string_view>

std::string_view page();
