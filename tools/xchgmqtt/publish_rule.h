// When the bridge publishes an out point again: a change at least as big
// as the point's deadband (absolute, or a percentage of the value last
// published), any change of a value that is no number, and the points
// file's "deadband=N%" form, which the bridge reads beside the parser.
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

// The deadband of a point: its deadband= key, as a percentage when its
// line is in percent_lines.
std::optional<Deadband> deadband_of(const points::Point &p, const std::set<int> &percent_lines);

// Whether now differs enough from last (the value last published) to be
// published.  Without a deadband any change counts; NaN equals NaN.
bool changed_enough(const std::optional<Deadband> &band, const points::Value &last, const points::Value &now);

// The text of a points file with the '%' of every "deadband=N%" word
// removed, so the parser reads it; the numbers of those lines go into
// percent_lines.  Everything else, line numbers included, stays as it was.
std::string take_percent_deadbands(std::string_view text, std::set<int> &percent_lines);

}  // namespace xchgmqtt
