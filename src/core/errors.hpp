// Error kinds shared by every layer. Messages are the user's texts.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvanta {

// A stopped task unwinds with this. It deliberately does not derive from
// std::exception, so `catch (const std::exception&)` never swallows a cancellation.
struct Cancelled {};

// The whole text of an error. The standard exceptions keep theirs as a C string, so a NUL
// byte inside it (a server's error body may hold one) would end it there: errors whose text
// can come from elsewhere keep it here too, with its length, and message_of() finds it.
class WholeText {
  public:
    const std::string& message() const noexcept { return *text_; }

  protected:
    explicit WholeText(std::string text)
        : text_(std::make_shared<const std::string>(std::move(text))) {}
    WholeText(const WholeText&) noexcept = default;
    WholeText& operator=(const WholeText&) noexcept = default;
    // Polymorphic, so that a `const std::exception&` can be asked for it.
    virtual ~WholeText() = default;

  private:
    // Shared: copying an exception must not throw.
    std::shared_ptr<const std::string> text_;
};

// An exception of kind `Base` that keeps its whole text.
template <typename Base>
class TextError : public Base, public WholeText {
  public:
    explicit TextError(const std::string& text) : Base(text), WholeText(text) {}
    explicit TextError(const char* text) : TextError(std::string(text)) {}
};

// The whole text of any exception: what an error of ours carries, else what() says.
inline std::string message_of(const std::exception& error) {
    if (const auto* whole = dynamic_cast<const WholeText*>(&error)) {
        return whole->message();
    }
    return error.what();
}

// A record built with a value outside its bound; the message names the record,
// the field and the bound.
class ValidationError : public TextError<std::runtime_error> {
  public:
    using TextError::TextError;
};

// A document (JSON, TOML, a stored text) that cannot be read at all.
class ParseError : public TextError<std::runtime_error> {
  public:
    using TextError::TextError;
};

// A single value that cannot be read (a decimal text, a timestamp text).
class InvalidValue : public TextError<std::invalid_argument> {
  public:
    using TextError::TextError;
};

}  // namespace korvanta
