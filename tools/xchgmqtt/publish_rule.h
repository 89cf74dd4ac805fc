// When the bridge publishes an out point again: a change at least as big
// as the point's deadband (absolute, or a percentage of the value last
// published), and any change of a value that is no number.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "points.h"

namespace xchgmqtt {

struct Deadband {
    double amount = 0;
    bool percent = false;  // amount % of the last published value
};

// The deadband of a point: its deadband= key, absolute or "N%".
std::optional<Deadband> deadband_of(const points::Point &p);

// Whether now differs enough from last (the value last published) to be
// published.  Without a deadband any change counts; NaN equals NaN.
bool changed_enough(const std::optional<Deadband> &band, const points::Value &last, const points::Value &now);

}  // namespace xchgmqtt
