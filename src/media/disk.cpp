#include "media/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/platform_error.h"

namespace quillo {

namespace {

// fsync applies to the file, whichever descriptor asks: one opened for reading will do.
void sync(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) throw PlatformError(std::strerror(errno));
    int error = 0;
    while (::fsync(fd) < 0) {
        if (errno == EINTR) continue;
        // A file system that keeps nothing to sync (a pipe, some virtual ones) is no failure.
        if (errno != EINVAL && errno != EROFS) error = errno;
        break;
    }
    ::close(fd);
    if (error) throw PlatformError(std::strerror(error));
}

}  // namespace

void syncFileToDisk(const std::filesystem::path& file) { sync(file, 0); }

void syncDirectoryToDisk(const std::filesystem::path& directory) { sync(directory, O_DIRECTORY); }

}  // namespace quillo
