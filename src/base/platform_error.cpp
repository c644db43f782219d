#include "base/platform_error.h"

#include <cstring>

namespace quillo {

PlatformError PlatformError::fromErrno(int errnum) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return PlatformError(text);
}

}  // namespace quillo
