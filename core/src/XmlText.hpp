// XML helpers shared by the configuration classes: text escaping and
// crash-safe document writing.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>

namespace ferrowind::detail {

// Escapes the five XML special characters; bytes that are not well-formed
// UTF-8 and control characters other than tab, line feed and carriage return
// become U+FFFD, so the result is always a valid XML text or attribute value.
std::string xmlEncode(std::string_view text);

// Writes the document with libxml2's formatted output (indentation on) to a
// new file beside `file` and renames it over `file`, so a reader never sees a
// half-written document and a failed write leaves the old file in place.
// An existing file keeps its permission bits. Returns false on any failure.
bool saveXmlDocument(const std::string& file, xmlDoc* doc, const char* encoding);

}  // namespace ferrowind::detail
