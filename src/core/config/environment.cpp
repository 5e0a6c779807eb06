#include "core/config/environment.hpp"

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace korvanta {

namespace {

class ProcessEnvironment final : public Environment {
  public:
    std::optional<std::string> get(std::string_view name) const override {
        const std::string key(name);
        if (const char* value = std::getenv(key.c_str())) {
            return std::string(value);
        }
        return std::nullopt;
    }

    std::vector<std::pair<std::string, std::string>> variables() const override {
        std::vector<std::pair<std::string, std::string>> all;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view item(*entry);
            const auto eq = item.find('=');
            if (eq != std::string_view::npos) {
                all.emplace_back(item.substr(0, eq), item.substr(eq + 1));
            }
        }
        return all;
    }
};

}  // namespace

const Environment& process_environment() {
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

std::vector<std::pair<std::string, std::string>> MapEnvironment::variables() const {
    return {variables_.begin(), variables_.end()};
}

std::optional<std::string> get_ignoring_case(const Environment& environment,
                                             std::string_view name) {
    return get_ignoring_case(environment, environment.variables(), name);
}

std::optional<std::string> get_ignoring_case(
    const Environment& environment, const std::vector<std::pair<std::string, std::string>>& listed,
    std::string_view name) {
    if (auto exact = environment.get(name)) {
        return exact;
    }
    // Compared in place: every setting looks through every variable of the environment.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (const auto& [variable, value] : listed) {
        if (variable.size() == name.size() &&
            std::equal(variable.begin(), variable.end(), name.begin(),
                       [&](char a, char b) { return lower(a) == lower(b); })) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace korvanta
