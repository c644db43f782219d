#include "core/manifest.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace quillo {

std::string iso8601(double secondsSinceEpoch) {
    const time_t seconds = static_cast<time_t>(std::floor(secondsSinceEpoch));
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string encodeManifest(const Manifest& manifest) {
    nlohmann::ordered_json object;
    object["id"] = manifest.id;
    object["state"] = manifest.state;
    object["startedAt"] = iso8601(manifest.startedAt);
    if (manifest.m4aPath) object["m4aPath"] = *manifest.m4aPath;
    if (manifest.durationMs) object["durationMs"] = *manifest.durationMs;
    // Invalid UTF-8 in an identifier is replaced rather than failing the whole manifest.
    const std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Outside strings JSON has no "/", so every one of them is inside a string.
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    escaped += '\n';
    return escaped;
}

void writeManifestFile(const std::filesystem::path& file, const Manifest& manifest) {
    const std::string text = encodeManifest(manifest);
    std::string temporary = (file.parent_path() / ".engine.json.XXXXXX").string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return;
    bool written = true;
    for (size_t offset = 0; offset < text.size();) {
        const ssize_t n = ::write(fd, text.data() + offset, text.size() - offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        offset += size_t(n);
    }
    // mkstemp makes the file 0600; a manifest is as readable as the tracks beside it.
    fchmod(fd, 0644);
    written = written && fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace quillo
