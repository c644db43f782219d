/*
 * Carries the protocol's records to and from JSON text, keeping no state between calls. On the way
 * out, a factory fills the fields its event carries and encodeEvent visits the fields in one fixed
 * sequence, appending to a single string through EventWriter. On the way in, decodeCommand and
 * decodeMicOwner go through parseObject and then check the type of each member they read; other
 * members are ignored. A record that cannot be encoded or decoded gives nullopt, not a partial
 * result.
 */
#include "core/messages.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace quillo {

// Mixes in both fields that operator== compares, so equal owners hash alike. The identifier counts
// byte by byte: two Unicode spellings of one text are different owners here.
size_t MicOwnerHash::operator()(const MicOwner& owner) const noexcept {
    size_t seed = std::hash<int32_t>{}(owner.pid);
    seed ^= std::hash<std::string>{}(owner.bundleId) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

namespace {

// Leaves each optional field empty, so whatever a factory does not set afterwards has no key in
// the JSON.
OutgoingEvent ofType(const char* type) {
    OutgoingEvent event;
    event.type = type;
    return event;
}

}  // namespace

OutgoingEvent OutgoingEvent::started(std::string sessionId) {
    OutgoingEvent event = ofType("started");
    event.sessionId = std::move(sessionId);
    return event;
}

// Takes the peaks unchecked; one that is not finite is refused later, by encodeEvent.
OutgoingEvent OutgoingEvent::tick(int64_t elapsedMs, float micPeak, float systemPeak) {
    OutgoingEvent event = ofType("tick");
    event.elapsedMs = elapsedMs;
    event.micPeak = micPeak;
    event.systemPeak = systemPeak;
    return event;
}

OutgoingEvent OutgoingEvent::stopped(std::string sessionId, std::string m4aPath, int64_t durationMs) {
    OutgoingEvent event = ofType("stopped");
    event.sessionId = std::move(sessionId);
    event.m4aPath = std::move(m4aPath);
    event.durationMs = durationMs;
    return event;
}

OutgoingEvent OutgoingEvent::paused() { return ofType("paused"); }

OutgoingEvent OutgoingEvent::resumed() { return ofType("resumed"); }

OutgoingEvent OutgoingEvent::error(std::string message) {
    OutgoingEvent event = ofType("error");
    event.message = std::move(message);
    return event;
}

OutgoingEvent OutgoingEvent::probe(std::string systemAudio) {
    OutgoingEvent event = ofType("probe");
    event.systemAudio = std::move(systemAudio);
    return event;
}

// The status has no key of its own and travels as "message". With status "x" and peak 0.5 the line
// is {"type":"mic-check","micPeak":0.5,"message":"x"}.
OutgoingEvent OutgoingEvent::micCheck(std::string status, float peak) {
    OutgoingEvent event = ofType("mic-check");
    event.micPeak = peak;
    event.message = std::move(status);
    return event;
}

// With nullopt the key is left out and the line is just {"type":"now-playing"}; an empty string
// would still write "message":"".
OutgoingEvent OutgoingEvent::nowPlaying(std::optional<std::string> bundleId) {
    OutgoingEvent event = ofType("now-playing");
    event.message = std::move(bundleId);
    return event;
}

// An empty list still counts as set, so it is written as "owners":[] rather than left out.
OutgoingEvent OutgoingEvent::micStatus(bool inUse, std::vector<MicOwner> owners) {
    OutgoingEvent event = ofType("mic-status");
    event.micInUse = inUse;
    event.owners = std::move(owners);
    return event;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes there are not
// one (a stray continuation byte, an overlong form, a surrogate, a truncated sequence).
size_t utf8SequenceLength(std::string_view text, size_t i) {
    // The cast matters where char is signed: a byte such as 0xE2 would be negative there and match
    // none of the ranges below. The lead is read unchecked, so i must be less than text.size().
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    // Only the second byte's range depends on the lead. After 0xE0 or 0xF0 a low value would be an
    // overlong form, after 0xED a high one a surrogate, and after 0xF4 a high one lies beyond
    // U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end: E2 82 at the end
    // of the text needs three bytes and has two.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

// The writer of one event line: compact, keys in the order they are added.
class EventWriter {
public:
    // Opens the object at once, so each writer needs exactly one close(). The string is borrowed
    // and must outlive the writer.
    explicit EventWriter(std::string& out) : out_(out) { out_ += '{'; }
    void close() { out_ += '}'; }

    // The name goes out unescaped, so it must need no escaping. Exactly one value has to follow
    // before the next key or close().
    void key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
    }

    void string(std::string_view text) {
        out_ += '"';
        for (size_t i = 0; i < text.size();) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                appendAscii(c);
                ++i;
                continue;
            }
            if (size_t length = utf8SequenceLength(text, i)) {
                out_.append(text.substr(i, length));
                i += length;
            } else {
                // Paths may hold any bytes; the parent must still get valid UTF-8.
                out_ += "\xEF\xBF\xBD";
                // Steps over one byte only, so a good character after a broken lead survives: E2
                // 41 becomes the replacement character and then "A". A truncated E2 82 gives two
                // replacements.
                ++i;
            }
        }
        out_ += '"';
    }

    void integer(int64_t value) { appendChars(value); }

    // Shortest decimal that reads back as the same float; false when not finite.
    bool number(float value) {
        // JSON has no notation for infinity or NaN. The key is already written by now, so on false
        // the caller has to discard the whole text.
        if (!std::isfinite(value)) return false;
        appendChars(value);
        return true;
    }

    void boolean(bool value) { out_ += value ? "true" : "false"; }

    void owners(const std::vector<MicOwner>& owners) {
        out_ += '[';
        for (size_t i = 0; i < owners.size(); ++i) {
            if (i > 0) out_ += ',';
            // A nested writer on the same string with its own first_, so each owner's object
            // starts without a comma and the outer object's comma state is untouched.
            EventWriter object(out_);
            object.key("pid");
            object.integer(owners[i].pid);
            object.key("bundleId");
            object.string(owners[i].bundleId);
            object.close();
        }
        out_ += ']';
    }

private:
    void appendAscii(unsigned char c) {
        switch (c) {
            case '"': out_ += "\\\""; return;
            case '\\': out_ += "\\\\"; return;
            case '/': out_ += "\\/"; return;
            case '\b': out_ += "\\b"; return;
            case '\f': out_ += "\\f"; return;
            case '\n': out_ += "\\n"; return;
            case '\r': out_ += "\\r"; return;
            case '\t': out_ += "\\t"; return;
            default: break;
        }
        if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHexDigits[c >> 4];
            out_ += kHexDigits[c & 0xF];
        } else {
            out_ += static_cast<char>(c);
        }
    }

    template <typename T>
    void appendChars(T value) {
        // Room enough for both types used: the longest int64_t, -9223372036854775808, takes 20
        // characters. to_chars adds no terminator, hence the append up to result.ptr.
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, result.ptr);
    }

    std::string& out_;
    bool first_ = true;
};

// The text of an optional JSON member: nullopt when it is missing or null, an error when it
// holds anything but a string.
struct OptionalText {
    // Tells a member of the wrong type from an absent one, since value is empty in both cases.
    bool valid = true;
    std::optional<std::string> value;
};

OptionalText optionalText(const nlohmann::json& object, const char* name) {
    const auto member = object.find(name);
    if (member == object.end() || member->is_null()) return {};
    if (!member->is_string()) return {false, std::nullopt};
    return {true, member->get<std::string>()};
}

// Parses without exceptions: malformed text, including invalid UTF-8 inside strings, comes
// back as a discarded value.
std::optional<nlohmann::json> parseObject(std::string_view text) {
    // The parser takes a NUL byte for the end of its input and would accept whatever
    // precedes it; in JSON text a raw NUL is never valid.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // Text left over after the object also makes the result a discarded value, so one line cannot
    // hold two commands.
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> encodeEvent(const OutgoingEvent& event) {
    std::string out;
    out.reserve(64);
    EventWriter writer(out);
    writer.key("type");
    writer.string(event.type);
    if (event.sessionId) {
        writer.key("sessionId");
        writer.string(*event.sessionId);
    }
    if (event.elapsedMs) {
        writer.key("elapsedMs");
        writer.integer(*event.elapsedMs);
    }
    if (event.micPeak) {
        writer.key("micPeak");
        // The string already ends in a key without a value; returning nullopt drops it whole, so
        // no half-written line gets out.
        if (!writer.number(*event.micPeak)) return std::nullopt;
    }
    if (event.systemPeak) {
        writer.key("systemPeak");
        if (!writer.number(*event.systemPeak)) return std::nullopt;
    }
    if (event.m4aPath) {
        writer.key("m4aPath");
        writer.string(*event.m4aPath);
    }
    if (event.durationMs) {
        writer.key("durationMs");
        writer.integer(*event.durationMs);
    }
    if (event.message) {
        writer.key("message");
        writer.string(*event.message);
    }
    if (event.systemAudio) {
        writer.key("systemAudio");
        writer.string(*event.systemAudio);
    }
    if (event.micInUse) {
        writer.key("micInUse");
        writer.boolean(*event.micInUse);
    }
    if (event.owners) {
        writer.key("owners");
        writer.owners(*event.owners);
    }
    writer.close();
    return out;
}

std::optional<IncomingCommand> decodeCommand(std::string_view text) {
    const auto object = parseObject(text);
    if (!object) return std::nullopt;

    const auto op = object->find("op");
    // Only the type is checked: an unknown or empty op is decoded like any other and left to the
    // caller.
    if (op == object->end() || !op->is_string()) return std::nullopt;
    auto sessionId = optionalText(*object, "sessionId");
    auto directory = optionalText(*object, "directory");
    // One member of the wrong type refuses the whole command: "sessionId":5 fails, while
    // "sessionId":null passes as absent.
    if (!sessionId.valid || !directory.valid) return std::nullopt;

    return IncomingCommand{
        .op = op->get<std::string>(),
        .sessionId = std::move(sessionId.value),
        .directory = std::move(directory.value),
    };
}

std::optional<MicOwner> decodeMicOwner(std::string_view text) {
    const auto object = parseObject(text);
    if (!object) return std::nullopt;

    const auto pid = object->find("pid");
    const auto bundleId = object->find("bundleId");
    if (pid == object->end() || bundleId == object->end() || !bundleId->is_string()) return std::nullopt;

    constexpr auto kMin = std::numeric_limits<int32_t>::min();
    constexpr auto kMax = std::numeric_limits<int32_t>::max();
    int32_t pidValue;
    // Tested first because is_number_integer() is true for unsigned values too. Read as int64_t,
    // 18446744073709551615 would turn into -1 and pass the range check.
    if (pid->is_number_unsigned()) {
        const auto value = pid->get<uint64_t>();
        if (value > static_cast<uint64_t>(kMax)) return std::nullopt;
        pidValue = static_cast<int32_t>(value);
    } else if (pid->is_number_integer()) {
        const auto value = pid->get<int64_t>();
        if (value < kMin || value > kMax) return std::nullopt;
        pidValue = static_cast<int32_t>(value);
    } else if (pid->is_number_float()) {
        // 42.0 is still the integer 42; 1.5 is not an integer at all.
        const auto value = pid->get<double>();
        // The range is checked before the cast, as converting a double that does not fit an
        // int32_t is undefined behaviour. Both limits are exact as doubles, so 2147483647.0 passes
        // and 2147483648.0 does not.
        if (std::trunc(value) != value || value < kMin || value > kMax) return std::nullopt;
        pidValue = static_cast<int32_t>(value);
    } else {
        return std::nullopt;
    }
    return MicOwner{.pid = pidValue, .bundleId = bundleId->get<std::string>()};
}

}  // namespace quillo
