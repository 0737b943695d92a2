/*
 * Copies the process environment once into a name-to-value map, splitting each entry at its first
 * '='; later lookups read only that copy.
 */
#include "platform/environment.hpp"

#include <cstring>

extern char** environ;

namespace velmorant {

Environment Environment::fromProcess() {
    std::map<std::string, std::string> values;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* text = *entry;
        const char* equals = std::strchr(text, '=');
        if (!equals) continue;
        // Entries without '=' were skipped above; a repeated name keeps its first value, because
        // emplace never overwrites an existing key.
        values.emplace(std::string(text, equals), std::string(equals + 1));
    }
    return Environment(std::move(values));
}

std::optional<std::string> Environment::get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

}  // namespace velmorant
