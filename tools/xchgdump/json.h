// A small JSON writer: objects, arrays, strings, integers, booleans and
// null, written into a string with the commas and escapes JSON needs.
// Strings are taken as UTF-8; bytes that are not valid UTF-8 are written
// as U+FFFD, so the output is always valid JSON and valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xchgdump {

// The JSON string literal for text, quotes included.
std::string json_quote(std::string_view text);

class JsonWriter {
public:
    JsonWriter &begin_object();
    JsonWriter &end_object();
    JsonWriter &begin_array();
    JsonWriter &end_array();
    // The name of the next member of the current object.
    JsonWriter &key(std::string_view name);
    JsonWriter &value(std::string_view text);
    JsonWriter &value(const char *text) { return value(std::string_view(text)); }
    JsonWriter &value(int64_t number);
    JsonWriter &value(int number) { return value(static_cast<int64_t>(number)); }
    JsonWriter &value(bool truth);
    JsonWriter &null();
    // A number already written as JSON text (a real, or an integer past int64).
    JsonWriter &number(std::string_view text);

    // The text written so far; complete once every object and array is closed.
    const std::string &text() const { return out_; }
    bool complete() const { return open_.empty() && !out_.empty(); }

private:
    void before_value();
    std::string out_;
    std::vector<bool> open_;  // per open container: true once it holds an element
    bool after_key_ = false;
};

}  // namespace xchgdump
