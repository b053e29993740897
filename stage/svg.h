// An SVG timeline of recorded scenarios: time along the horizontal axis, one
// lane per entry of a record's lanes, one mark with its text for each event,
// and a traced run's waits and releases under and between the lanes. It
// knows only the records, nothing of how they were made.
#pragma once

#include "events.h"

#include <string>
#include <string_view>
#include <vector>

namespace tour {

// The scale of the type for a picture projected in a room (tour --large):
// about 18 pixels of type once the picture is shown 1,024 pixels wide.
inline constexpr double large = 2;

// A picture of one run, its type at scale times the screen's size.
std::string svg(const Record& record, double scale = 1);

// Several runs one above the other on one time scale, under one title: the
// right program's run and the one with a mistake. Each run is headed by its
// own title.
struct Sheet {
    std::string title;
    std::vector<std::string> notes;  // sentences under the title
    std::vector<const Record*> runs;
    // Lines drawn under the notes as they are, their spaces kept: a diff.
    std::vector<std::string> code = {};
};
std::string svg(const Sheet& sheet, double scale = 1);

// How wide the picture takes a text of this type size to be: every
// character 0.61 of the size, as the common monospace types draw them with
// a little to spare. Bytes that continue a UTF-8 sequence take no room.
double text_width(std::string_view text, double size);

// Text made fit for XML: markup escaped, control bytes dropped, and bytes
// that are not UTF-8 replaced, each by U+FFFD, so that any line a program
// prints yields a document that parsers accept.
std::string escape(std::string_view text);

}  // namespace tour
