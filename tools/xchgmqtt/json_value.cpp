/*
 * Turns a payload into one scalar, and turns text into a JSON string. parse_payload drives a
 * Reader, a cursor that moves forward over the payload: it skips blanks, takes a bare scalar or
 * walks the members of one object, and then insists that nothing is left. Numbers stay text, so
 * the caller chooses how to convert them. utf8_length serves both directions: the reader refuses a
 * bad sequence, while json_string escapes its bytes.
 */
#include "json_value.h"

#include <cstdint>
#include <cstdio>

namespace xchgmqtt {
namespace {

// Holds a view, so the payload's bytes must outlive it. i_ stays at most s_.size(), and take_word
// and hex4 rely on that: past the end substr would throw and the subtraction would wrap. A refused
// number or string leaves the cursor midway, so the caller has to give up rather than try another
// form.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    void skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool at_end() const { return i_ >= s_.size(); }
    // The '\0' at the end matches no character the callers ask for, so take and digits need no end
    // test of their own.
    char peek() const { return at_end() ? '\0' : s_[i_]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    bool take_word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    size_t pos() const { return i_; }

    // A scalar at the reader's place; objects and arrays are refused.
    bool scalar(JsonScalar &v, std::string &why) {
        char c = peek();
        if (c == '"') {
            v.kind = JsonScalar::Kind::string;
            return string(v.text, why);
        }
        if (c == 't' || c == 'f') {
            v.kind = JsonScalar::Kind::boolean;
            v.flag = c == 't';
            // Only a prefix is matched: "truex" passes here, and parse_payload refuses the x as
            // text after the value.
            if (take_word(v.flag ? "true" : "false")) return true;
            return why = "not JSON", false;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = JsonScalar::Kind::number;
            return number(v.text, why);
        }
        if (c == '{' || c == '[') return why = "a value must be a number, a boolean or a string", false;
        if (take_word("null")) return why = "null is no value", false;
        return why = "not JSON", false;
    }

    // Checks the JSON grammar and copies the characters unconverted. A leading zero ends the
    // integer part, so "012" yields "0" and the "12" is left for parse_payload to refuse.
    bool number(std::string &out, std::string &why) {
        size_t start = i_;
        take('-');
        if (take('0')) {
        } else if (digits() == 0) {
            return why = "not a JSON number", false;
        }
        if (take('.') && digits() == 0) return why = "not a JSON number", false;
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (digits() == 0) return why = "not a JSON number", false;
        }
        out.assign(s_.substr(start, i_ - start));
        return true;
    }

    bool string(std::string &out, std::string &why) {
        out.clear();
        if (!take('"')) return why = "not a JSON string", false;
        for (;;) {
            if (at_end()) return why = "a string is not closed", false;
            unsigned char c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return why = "a control character in a string", false;
            if (c == '\\') {
                if (!escape(out, why)) return false;
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                continue;
            }
            // The lead byte is already taken, hence i_ - 1 here and n - 1 below.
            size_t n = utf8_length(s_.substr(i_ - 1));
            if (n == 0) return why = "a string is not UTF-8", false;
            out.append(s_.substr(i_ - 1, n));
            i_ += n - 1;
        }
    }

private:
    size_t digits() {
        size_t n = 0;
        while (peek() >= '0' && peek() <= '9') ++i_, ++n;
        return n;
    }

    bool hex4(uint32_t &u) {
        if (s_.size() - i_ < 4) return false;
        u = 0;
        for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            u <<= 4;
            if (h >= '0' && h <= '9') u |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') u |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') u |= static_cast<uint32_t>(h - 'A' + 10);
            else return false;
        }
        return true;
    }

    bool escape(std::string &out, std::string &why) {
        if (at_end()) return why = "a string is not closed", false;
        char e = s_[i_++];
        switch (e) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return why = "a bad escape in a string", false;
        }
        uint32_t u = 0;
        if (!hex4(u)) return why = "a bad \\u escape in a string", false;
        // A low half is valid only after a high one, so meeting it first is an error.
        if (u >= 0xdc00 && u <= 0xdfff) return why = "a lone surrogate in a string", false;
        if (u >= 0xd800 && u <= 0xdbff) {
            uint32_t low = 0;
            if (!take_word("\\u") || !hex4(low) || low < 0xdc00 || low > 0xdfff)
                return why = "a lone surrogate in a string", false;
            // For the escapes d83d and de00: 0x3d << 10 is 0xf400, the low half adds 0x200, and
            // 0x10000 brings the sum to 0x1f600.
            u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
        }
        // Without this an escape could bring in the NUL that string refuses as a raw control
        // character.
        if (u == 0) return why = "a NUL character in a string", false;
        append_utf8(out, u);
        return true;
    }

    // Needs a code point up to 0x10ffff that is no surrogate, which escape has ensured. 0x20ac
    // takes the third branch and gives e2 82 ac.
    static void append_utf8(std::string &out, uint32_t u) {
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xc0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3f));
        } else if (u < 0x10000) {
            out += static_cast<char>(0xe0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (u & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (u & 0x3f));
        }
    }

public:
    // The length of the UTF-8 sequence at the start of s, 0 when it is not
    // one (overlong forms, surrogates and values past U+10FFFF included).
    static size_t utf8_length(std::string_view s) {
        auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
        if (s.empty()) return 0;
        unsigned char c = b(0);
        // A lone continuation byte gives 0, and so does ASCII, which both callers handle before
        // they get here.
        size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        if (n == 0 || c > 0xf4 || s.size() < n) return 0;
        // The mask keeps the value bits of the lead byte: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes.
        uint32_t u = c & (0x7f >> n);
        for (size_t k = 1; k < n; ++k) {
            if ((b(k) & 0xc0) != 0x80) return 0;
            u = (u << 6) | (b(k) & 0x3f);
        }
        // Indexed by n, the smallest code point that needs n bytes. An overlong form falls below
        // it: c0 af gives 0x2f, under 0x80.
        static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (u < least[n] || u > 0x10ffff || (u >= 0xd800 && u <= 0xdfff)) return 0;
        return n;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

bool parse_payload(std::string_view payload, JsonScalar &value, std::string &why) {
    if (payload.size() > kMaxPayload)
        return why = "the payload is longer than " + std::to_string(kMaxPayload) + " bytes", false;
    Reader r(payload);
    r.skip_space();
    if (r.at_end()) return why = "the payload is empty", false;
    if (r.take('{')) {
        bool found = false;
        r.skip_space();
        if (!r.take('}')) {
            for (;;) {
                r.skip_space();
                std::string key;
                // The reason set by string gives way to a general one. A comma before the closing
                // brace fails here too, since a key must follow it. Escapes in the key are decoded
                // before it is compared with "value".
                if (!r.string(key, why)) return why = "not a JSON object", false;
                r.skip_space();
                if (!r.take(':')) return why = "not a JSON object", false;
                r.skip_space();
                // Members other than "value" are ignored; null is fine for them.
                if (key == "value" || !r.take_word("null")) {
                    // Ignored members are read as well, so a malformed or nested one refuses the
                    // whole payload. A null under "value" also gets here, because that key skips
                    // the null test, and scalar refuses it.
                    JsonScalar member;
                    if (!r.scalar(member, why)) return false;
                    if (key == "value") {
                        if (found) return why = "\"value\" is given twice", false;
                        found = true;
                        value = member;
                    }
                }
                r.skip_space();
                if (r.take('}')) break;
                if (!r.take(',')) return why = "not a JSON object", false;
            }
        }
        if (!found) return why = "the object has no \"value\"", false;
    } else if (!r.scalar(value, why)) {
        return false;
    }
    r.skip_space();
    if (!r.at_end()) return why = "text after the value", false;
    return true;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Six characters and the closing NUL take 7 of the 8 bytes.
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (size_t n = Reader::utf8_length(text.substr(i)); n != 0) {
            out.append(text.substr(i, n));
            // Leaves i on the last byte of the sequence; the loop's ++i steps past it.
            i += n - 1;
        } else {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        }
    }
    out += '"';
    return out;
}

}  // namespace xchgmqtt
