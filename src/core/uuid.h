// Random identifiers in the usual text form (version 4, upper-case 8-4-4-4-12 hex).
#pragma once

#include <string>

namespace quillo {

// A fresh random identifier from the kernel's generator. Throws PlatformError when the
// generator cannot be read.
std::string randomUUID();

}  // namespace quillo
