// The user's words for what the system reports: errno values and the exceptions of the
// standard library. Every reader and writer of files, the history database and the command
// line take their texts from here, so no English system text reaches the user.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <exception>
#include <string>

namespace korvanta {

// A short Russian text for an errno value, in lower case, fit to follow "…: ".
// Values without a text of their own give "системная ошибка N".
std::string system_error_text(int error);

// The text for any exception that ends a command: ours carry the user's text already;
// std::bad_alloc and system errors get the texts above; anything else its own message.
std::string error_text(const std::exception& error);

}  // namespace korvanta
