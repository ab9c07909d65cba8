/*
 * Product name and version as compile-time constants, defined once for every includer.
 */
#pragma once

#include <string_view>

namespace product {

inline constexpr std::string_view NAME = "Tessarine";
inline constexpr std::string_view VERSION = "1.0.5";

}  // namespace product
