// A failure of the operating system or a library, carrying its own text (strerror,
// pa_strerror, av_err2str). Every layer may throw it; the engine reports its text.
#pragma once

#include <stdexcept>
#include <string>

namespace quillo {

class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(const std::string& description) : std::runtime_error(description) {}
    // "<what failed>: strerror(errnum)" is left to callers; this one is the bare text.
    static PlatformError fromErrno(int errnum);
};

}  // namespace quillo
