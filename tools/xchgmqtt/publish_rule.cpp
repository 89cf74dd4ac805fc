/*
 * Decides whether a point's new value is far enough from the last published one, using the band
 * that deadband_of takes from the point.
 */
#include "publish_rule.h"

#include <cmath>

namespace xchgmqtt {

std::optional<Deadband> deadband_of(const points::Point &p) {
    if (!p.deadband) return std::nullopt;
    return Deadband{*p.deadband, p.deadband_percent};
}

bool changed_enough(const std::optional<Deadband> &band, const points::Value &last, const points::Value &now) {
    double a = points::as_double(last), b = points::as_double(now);
    bool numbers = !std::holds_alternative<points::Bytes>(now) && !std::holds_alternative<std::string>(now) &&
                   !std::holds_alternative<bool>(now);
    if (!numbers) return last != now;
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) != std::isnan(b);
    if (!std::isfinite(a) || !std::isfinite(b)) return a != b;
    if (!band || band->amount == 0) return last != now;
    // At 5 percent and a last value of 200 the limit is 10, so 210 passes and 209 does not.
    double limit = band->percent ? std::fabs(a) * band->amount / 100.0 : band->amount;
    // A last value of 0 makes a percentage limit 0, which an unchanged value would meet without
    // the second test.
    return std::fabs(b - a) >= limit && a != b;
}

}  // namespace xchgmqtt
