/*
 * Builds JSON text by appending to one string, with the writer placing the commas itself. Elements
 * and keys go through before_value, which reads two pieces of state: a stack with one flag per
 * open container, and a mark that a key has just been written. Strings and keys pass through
 * json_quote, which escapes them and checks their UTF-8. Callers must close what they open and
 * give each key one value, since nothing here checks the nesting.
 */
#include "json.h"

#include <cstdio>

namespace xchgdump {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    size_t n;
    uint32_t cp;
    if (b < 0x80) return 1;
    // 0xc0 and 0xc1 could only begin overlong forms of ASCII, so two-byte leads start at 0xc2.
    if (b >= 0xc2 && b <= 0xdf) {
        n = 2;
        cp = b & 0x1fu;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 3;
        cp = b & 0x0fu;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 4;
        cp = b & 0x07u;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char c = byte(i + k);
        if ((c & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
        cp = (cp << 6) | (c & 0x3fu);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

}  // namespace

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
            continue;
        }
        size_t n = utf8_length(text, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";  // U+FFFD for a byte that is not UTF-8
            // Only one byte is skipped, so a valid character right after a broken sequence is
            // still kept.
            ++i;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    out += '"';
    return out;
}

// Writes the comma due before an element. A value after a key gets none, because key() already
// came through here. For [1,2] the array's flag is false at 1 and true at 2, so only 2 gets a
// comma.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!open_.empty()) {
        if (open_.back()) out_ += ',';
        open_.back() = true;
    }
}

JsonWriter &JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    open_.push_back(false);
    return *this;
}

JsonWriter &JsonWriter::end_object() {
    out_ += '}';
    if (!open_.empty()) open_.pop_back();
    return *this;
}

JsonWriter &JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    open_.push_back(false);
    return *this;
}

JsonWriter &JsonWriter::end_array() {
    out_ += ']';
    if (!open_.empty()) open_.pop_back();
    return *this;
}

JsonWriter &JsonWriter::key(std::string_view name) {
    before_value();
    out_ += json_quote(name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter &JsonWriter::value(std::string_view text) {
    before_value();
    out_ += json_quote(text);
    return *this;
}

JsonWriter &JsonWriter::value(int64_t number) {
    before_value();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter &JsonWriter::number(std::string_view text) {
    before_value();
    out_ += text;
    return *this;
}

JsonWriter &JsonWriter::value(bool truth) {
    before_value();
    out_ += truth ? "true" : "false";
    return *this;
}

JsonWriter &JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

}  // namespace xchgdump
