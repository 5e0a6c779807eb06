// The variables a process is started with, behind one interface: the program reads its own
// environment, tests and fuzz targets hand in a map and leave the process's alone.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta {

class Environment {
  public:
    Environment() = default;
    Environment(const Environment&) = default;
    Environment& operator=(const Environment&) = default;
    Environment(Environment&&) = default;
    Environment& operator=(Environment&&) = default;
    virtual ~Environment() = default;

    // The variable under exactly this name; present even when its value is empty.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
    // Every variable as NAME and value, in the environment's own order, without copying them:
    // a desktop's environment holds long values (LS_COLORS) that most readers skip.
    virtual void visit(
        const std::function<void(std::string_view name, std::string_view value)>& each) const = 0;
    // The same as copies.
    std::vector<std::pair<std::string, std::string>> variables() const;
};

// The process environment, read anew on every call.
const Environment& process_environment();

// Variables held in a map: what a test sets is seen by nothing else.
class MapEnvironment final : public Environment {
  public:
    MapEnvironment() = default;
    MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> variables);

    void set(const std::string& name, const std::string& value);
    void unset(std::string_view name);

    std::optional<std::string> get(std::string_view name) const override;
    void visit(const std::function<void(std::string_view name, std::string_view value)>& each)
        const override;

  private:
    std::map<std::string, std::string, std::less<>> variables_;
};

// Whether two variables' names are the same without regard to ASCII case.
bool same_name_ignoring_case(std::string_view a, std::string_view b);

// A variable whose name matches without regard to ASCII case; the exact spelling wins over
// another one, otherwise the first the environment lists.
std::optional<std::string> get_ignoring_case(const Environment& environment, std::string_view name);
// The same with the environment's variables listed once by the caller, for many names: each
// listing copies the whole environment. `listed` may leave out variables whose names match
// none of the names looked up.
std::optional<std::string> get_ignoring_case(
    const std::vector<std::pair<std::string, std::string>>& listed, std::string_view name);

}  // namespace korvanta
