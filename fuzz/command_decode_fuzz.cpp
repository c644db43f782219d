// Arbitrary bytes as command input: decoding never crashes, the line reader splits any
// stream into lines it can hand out, and any text the engine puts into an event comes out
// as JSON that reads back to that text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include "core/line_io.h"
#include "core/messages.h"

namespace {

using namespace quillo;

void check(bool condition) {
    if (!condition) std::abort();
}

bool isValidUtf8(std::string_view text) {
    try {
        nlohmann::json(std::string(text)).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

void decodeAsCommand(std::string_view text) {
    const auto command = decodeCommand(text);
    if (!command) return;
    // What decodes must survive the trip back out as event text.
    check(encodeEvent(OutgoingEvent::error(command->op)).has_value());
    decodeMicOwner(text);
}

void encodeAsText(std::string_view text) {
    const auto wire = encodeEvent(OutgoingEvent::stopped(std::string(text), std::string(text), -1));
    check(wire.has_value());
    check(wire->find('\n') == std::string::npos);
    const auto json = nlohmann::json::parse(*wire, nullptr, false);
    check(!json.is_discarded() && json.is_object());
    if (isValidUtf8(text)) check(json["sessionId"].get<std::string>() == text);
}

void readAsLines(const uint8_t* data, size_t size) {
    const int fd = memfd_create("command-input", MFD_CLOEXEC);
    if (fd < 0) return;
    if (::write(fd, data, size) == static_cast<ssize_t>(size) && lseek(fd, 0, SEEK_SET) == 0) {
        LineReader reader(fd);
        size_t linesRead = 0;
        while (const auto line = reader.readLine()) {
            check(line->find('\n') == std::string::npos);
            check(line->size() <= size);
            check(++linesRead <= size);
            decodeCommand(*line);
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    decodeAsCommand(text);
    encodeAsText(text);
    readAsLines(data, size);
    return 0;
}
