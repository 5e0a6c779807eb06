/*
 * Gives lookup and listing of variables over two sources, the process's own block and a map. Each
 * source supplies get and visit; variables and the case-insensitive lookup are built on visit
 * alone, so they work the same for both. The order in which visit lists names decides which of
 * several spellings is found when none matches exactly.
 */
#include "core/config/environment.hpp"

#include <algorithm>
#include <cstdlib>

// POSIX has the program declare this variable itself.
extern char** environ;

namespace korvanta {

namespace {

class ProcessEnvironment final : public Environment {
  public:
    std::optional<std::string> get(std::string_view name) const override {
        // getenv needs a null-terminated name, which a string_view doesn't promise.
        const std::string key(name);
        if (const char* value = std::getenv(key.c_str())) {
            // Copied at once, since a later change to the environment may overwrite or free what
            // getenv points to.
            return std::string(value);
        }
        return std::nullopt;
    }

    void visit(const std::function<void(std::string_view name, std::string_view value)>& each)
        const override {
        // The array ends with a null pointer, and environ itself can be null once the environment
        // is cleared.
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view item(*entry);
            // Only the first '=' divides, so "A=b=c" is A with the value "b=c". An entry without
            // '=' is passed over.
            const auto eq = item.find('=');
            if (eq != std::string_view::npos) {
                each(item.substr(0, eq), item.substr(eq + 1));
            }
        }
    }
};

}  // namespace

std::vector<std::pair<std::string, std::string>> Environment::variables() const {
    std::vector<std::pair<std::string, std::string>> all;
    visit([&](std::string_view name, std::string_view value) { all.emplace_back(name, value); });
    return all;
}

const Environment& process_environment() {
    // Built on the first call and shared by later ones; it stores no variables, so sharing it
    // can't make values stale.
    static const ProcessEnvironment environment;
    return environment;
}

MapEnvironment::MapEnvironment(
    std::initializer_list<std::pair<const std::string, std::string>> variables)
    : variables_(variables) {}

void MapEnvironment::set(const std::string& name, const std::string& value) {
    variables_.insert_or_assign(name, value);
}

void MapEnvironment::unset(std::string_view name) {
    // std::less<> lets find take a string_view without building a string; erasing goes through the
    // iterator found.
    if (const auto it = variables_.find(name); it != variables_.end()) {
        variables_.erase(it);
    }
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    if (const auto it = variables_.find(name); it != variables_.end()) {
        return it->second;
    }
    return std::nullopt;
}

void MapEnvironment::visit(
    const std::function<void(std::string_view name, std::string_view value)>& each) const {
    // Goes in the map's byte order of names, so "PATH" comes before "Path".
    for (const auto& [name, value] : variables_) {
        each(name, value);
    }
}

std::optional<std::string> get_ignoring_case(const Environment& environment,
                                             std::string_view name) {
    return get_ignoring_case(environment.variables(), name);
}

std::optional<std::string> get_ignoring_case(
    const std::vector<std::pair<std::string, std::string>>& listed, std::string_view name) {
    // The first under exactly this name, as getenv finds it.
    for (const auto& [variable, value] : listed) {
        if (variable == name) {
            return value;
        }
    }
    // A second pass, so that an exact match late in the list beats a looser one early on. With
    // Path=1 and PATH=2, "PATH" gives 2 and "path" gives 1. An empty value counts as found.
    for (const auto& [variable, value] : listed) {
        if (same_name_ignoring_case(variable, name)) {
            return value;
        }
    }
    return std::nullopt;
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
    // Compared in place: every setting looks through the variables of the environment.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // Sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace korvanta
