#include "publish_rule.h"

#include <cmath>

namespace xchgmqtt {

std::optional<Deadband> deadband_of(const points::Point &p, const std::set<int> &percent_lines) {
    if (!p.deadband) return std::nullopt;
    return Deadband{*p.deadband, percent_lines.count(p.line) != 0};
}

bool changed_enough(const std::optional<Deadband> &band, const points::Value &last, const points::Value &now) {
    double a = points::as_double(last), b = points::as_double(now);
    bool numbers = !std::holds_alternative<points::Bytes>(now) && !std::holds_alternative<std::string>(now) &&
                   !std::holds_alternative<bool>(now);
    if (!numbers) return last != now;
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) != std::isnan(b);
    if (!std::isfinite(a) || !std::isfinite(b)) return a != b;
    if (!band || band->amount == 0) return last != now;
    double limit = band->percent ? std::fabs(a) * band->amount / 100.0 : band->amount;
    return std::fabs(b - a) >= limit && a != b;
}

std::string take_percent_deadbands(std::string_view text, std::set<int> &percent_lines) {
    std::string out;
    out.reserve(text.size());
    int line = 1;
    size_t i = 0;
    bool comment = false;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\n') {
            out += c;
            ++i;
            ++line;
            comment = false;
            continue;
        }
        if (comment || c == ' ' || c == '\t' || c == '\r') {
            out += c;
            ++i;
            continue;
        }
        if (c == '#') {
            comment = true;
            continue;
        }
        // One word, as the parser splits it: quotes may hold blanks.
        size_t start = i;
        bool quoted = false;
        while (i < text.size() && text[i] != '\n' && (quoted || (text[i] != ' ' && text[i] != '\t' && text[i] != '\r'))) {
            if (text[i] == '\\' && quoted && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                i += 2;
                continue;
            }
            if (text[i] == '"') quoted = !quoted;
            ++i;
        }
        std::string_view word = text.substr(start, i - start);
        constexpr std::string_view key = "deadband=";
        if (word.size() > key.size() + 1 && word.substr(0, key.size()) == key && word.back() == '%' &&
            word.find('"') == std::string_view::npos) {
            out.append(word.substr(0, word.size() - 1));
            percent_lines.insert(line);
        } else {
            out.append(word);
        }
    }
    return out;
}

}  // namespace xchgmqtt
