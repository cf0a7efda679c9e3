#pragma once

// Just enough JSON for the test vectors: objects, arrays, strings, numbers (kept as their text),
// true, false and null.

#include <map>
#include <string>
#include <vector>

namespace mini_json {

struct Value {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::string text;                     // number as written, or the string's contents
    std::vector<Value> items;             // array
    std::map<std::string, Value> members; // object

    const Value& operator[](const std::string& key) const;
    bool has(const std::string& key) const { return members.count(key) != 0; }
};

// Parses one JSON text; false (with the offset of the fault in *error_at) when it is malformed.
bool parse(const std::string& text, Value* out, size_t* error_at = nullptr);

}  // namespace mini_json
