#pragma once

namespace ferrowind {

inline constexpr const char* MARROWFIN_VERSION = "8.1.1";
inline constexpr const char* MARROWFIN_BUILD = "afdcef4b";

}  // namespace ferrowind
