// The input-module scheme printed by --scheme.
#pragma once

namespace ferrowind::capture {

extern const char* const MODULAR_INPUT_SCHEME;

}  // namespace ferrowind::capture
