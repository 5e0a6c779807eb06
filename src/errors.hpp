// Error kinds shared by every layer. Messages are the user's texts.
#pragma once

#include <stdexcept>
#include <string>

namespace korvanta {

// A stopped task unwinds with this. It deliberately does not derive from
// std::exception, so `catch (const std::exception&)` never swallows a cancellation.
struct Cancelled {};

// A record built with a value outside its bound; the message names the record,
// the field and the bound.
class ValidationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A document (JSON, TOML, a stored text) that cannot be read at all.
class ParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A single value that cannot be read (a decimal text, a timestamp text).
class InvalidValue : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace korvanta
