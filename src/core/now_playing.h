// Which application plays media right now: one query with a short time limit.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace quillo::NowPlaying {

std::optional<std::string> bundleId(const Platform& platform);

}  // namespace quillo::NowPlaying
