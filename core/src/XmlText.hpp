// Crash-safe writing of XML documents, shared by the configuration classes.
#pragma once

#include <libxml/tree.h>

#include <string>

namespace ferrowind::detail {

// Writes the document with libxml2's formatted output (indentation on) to a
// new file beside `file` and renames it over `file`, so a reader never sees a
// half-written document and a failed write leaves the old file in place.
// An existing file keeps its permission bits. Returns false on any failure.
bool saveXmlDocument(const std::string& file, xmlDoc* doc, const char* encoding);

}  // namespace ferrowind::detail
