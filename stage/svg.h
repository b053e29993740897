// An SVG timeline of a recorded scenario: time along the horizontal axis, one
// lane per entry of record.lanes, one mark with its text for each event. It
// knows only the record, nothing of how it was made.
#pragma once

#include "events.h"

#include <string>
#include <string_view>

namespace tour {

std::string svg(const Record& record);

// Text made fit for XML: markup escaped, control bytes dropped, and bytes
// that are not UTF-8 replaced, each by U+FFFD, so that any line a program
// prints yields a document that parsers accept.
std::string escape(std::string_view text);

}  // namespace tour
