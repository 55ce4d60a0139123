// The DOS date and time stamp of a message, as seconds.
#pragma once

#include <cstdint>

namespace velmora {

// Seconds from 1970-01-01 00:00:00 to the calendar date and time of a joined
// DOS stamp (date word high, time word low), with no zone applied. Dates
// from March 2079 on are clamped into the March-based year 2078.
uint32_t dos_stamp_to_seconds(uint32_t stamp);

}  // namespace velmora
