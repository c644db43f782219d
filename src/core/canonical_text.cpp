#include "core/canonical_text.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace quillo::canonical {
namespace {

constexpr utf8proc_int32_t kReplacementCharacter = 0xFFFD;

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One code point at `offset` and its length in bytes. An invalid byte reads as one
// replacement character, so a walk always moves on.
struct Decoded {
    utf8proc_int32_t codePoint;
    size_t length;
};

Decoded decodeAt(std::string_view text, size_t offset) {
    utf8proc_int32_t codePoint = -1;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                                         static_cast<utf8proc_ssize_t>(text.size() - offset), &codePoint);
    if (length <= 0 || codePoint < 0) return {kReplacementCharacter, 1};
    return {codePoint, static_cast<size_t>(length)};
}

void appendUtf8(std::string& out, utf8proc_int32_t codePoint) {
    utf8proc_uint8_t bytes[4];
    const auto length = utf8proc_encode_char(codePoint, bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

bool isWhiteSpaceOrLineBreak(utf8proc_int32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto category = utf8proc_category(c);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

// Whether a user-perceived character starts (or the text ends) at byte `offset`. The grapheme
// rules depend on what came before, so the walk starts at the beginning.
bool isCharacterBoundary(std::string_view text, size_t offset) {
    if (offset == 0 || offset == text.size()) return true;
    if (offset > text.size()) return false;
    utf8proc_int32_t state = 0;
    Decoded previous = decodeAt(text, 0);
    size_t position = previous.length;
    while (position < text.size()) {
        const Decoded current = decodeAt(text, position);
        const bool breaks = utf8proc_grapheme_break_stateful(previous.codePoint, current.codePoint, &state);
        if (position == offset) return breaks;
        if (position > offset) return false;
        previous = current;
        position += current.length;
    }
    return false;
}

}  // namespace

std::string nfc(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    utf8proc_uint8_t* composed = nullptr;
    const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                     static_cast<utf8proc_ssize_t>(text.size()), &composed,
                                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(composed, &std::free);
    if (length < 0 || composed == nullptr) return std::string(text);
    return std::string(reinterpret_cast<const char*>(composed), static_cast<size_t>(length));
}

std::string lowercased(std::string_view text) {
    std::string lower;
    lower.reserve(text.size());
    if (isAscii(text)) {
        for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return lower;
    }
    size_t position = 0;
    while (position < text.size()) {
        const Decoded decoded = decodeAt(text, position);
        const bool invalid = decoded.codePoint == kReplacementCharacter && decoded.length == 1;
        if (invalid) {
            lower.push_back(text[position]);  // keep bytes that are not UTF-8 as they are
        } else if (decoded.codePoint == 0x0130) {
            // The one letter whose default lower case is two code points: "i" and a combining dot.
            lower.append("i\xCC\x87");
        } else {
            appendUtf8(lower, utf8proc_tolower(decoded.codePoint));
        }
        position += decoded.length;
    }
    return nfc(lower);
}

std::string_view trimmed(std::string_view text) {
    size_t begin = 0;
    size_t end = 0;
    bool seenContent = false;
    size_t position = 0;
    while (position < text.size()) {
        const Decoded decoded = decodeAt(text, position);
        if (!isWhiteSpaceOrLineBreak(decoded.codePoint)) {
            if (!seenContent) begin = position;
            seenContent = true;
            end = position + decoded.length;
        }
        position += decoded.length;
    }
    return seenContent ? text.substr(begin, end - begin) : std::string_view();
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) && isCharacterBoundary(text, prefix.size());
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.ends_with(suffix) && isCharacterBoundary(text, text.size() - suffix.size());
}

bool contains(std::string_view text, std::string_view part) {
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        if (isCharacterBoundary(text, at) && isCharacterBoundary(text, at + part.size())) return true;
    }
    return false;
}

std::string_view firstCharacter(std::string_view text) {
    if (text.empty()) return text;
    utf8proc_int32_t state = 0;
    Decoded previous = decodeAt(text, 0);
    size_t position = previous.length;
    while (position < text.size()) {
        const Decoded current = decodeAt(text, position);
        if (utf8proc_grapheme_break_stateful(previous.codePoint, current.codePoint, &state)) break;
        previous = current;
        position += current.length;
    }
    return text.substr(0, position);
}

int compare(std::string_view a, std::string_view b) {
    // UTF-8 byte order is code point order (char_traits<char> compares as unsigned char).
    if (isAscii(a) && isAscii(b)) return a.compare(b);
    return std::string_view(nfc(a)).compare(nfc(b));
}

}  // namespace quillo::canonical
