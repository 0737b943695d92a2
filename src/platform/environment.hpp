#pragma once
// The process environment as a map from name to text. Values are used as they
// are: nothing is trimmed.
#include <map>
#include <optional>
#include <string>

namespace velmorant {

class Environment {
public:
    Environment() = default;
    explicit Environment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    static Environment fromProcess();

    std::optional<std::string> get(const std::string& name) const;
    bool has(const std::string& name) const { return values_.count(name) != 0; }

private:
    std::map<std::string, std::string> values_;
};

}  // namespace velmorant
