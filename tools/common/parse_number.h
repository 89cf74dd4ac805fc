// Numbers on the command lines of the tools.
#pragma once

namespace tools {

// A whole decimal or 0x-hexadecimal number, optionally negative, from lo to
// hi; false (value unchanged) for anything else, also for trailing text or
// a magnitude above 2^40.
bool parse_number(const char *text, long long lo, long long hi, long long &value);

}  // namespace tools
