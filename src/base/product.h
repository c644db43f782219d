// Who the engine is to the sound servers and the desktop: one name, identifier and version for
// every connection and stream it makes, and the prefix by which every process of the product is
// known (the monitor leaves them out).
#pragma once

#include <string_view>

#ifndef QUILLO_VERSION
#error "QUILLO_VERSION must name the engine's version"
#endif

namespace quillo::product {

inline constexpr const char* kName = "Quillo";
inline constexpr const char* kApplicationId = "app.quillo.capture";
inline constexpr const char* kVersion = QUILLO_VERSION;
inline constexpr std::string_view kIdentifierPrefix = "app.quillo.";
static_assert(std::string_view(kApplicationId).starts_with(kIdentifierPrefix));

}  // namespace quillo::product
