/*
 * Gives Unicode text one comparable form and answers prefix, suffix and containment questions on
 * whole characters, using utf8proc. Pure ASCII takes a short path, since it is already its own NFC
 * form. Other text is walked one code point at a time through decodeAt, both to change case or
 * trim and to mark character boundaries. CharacterText does that walk once, in its constructor,
 * and its tests then combine a plain byte search with a lookup in the stored boundaries.
 */
#include "core/canonical_text.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include <utf8proc.h>

namespace quillo::canonical {
namespace {

constexpr utf8proc_int32_t kReplacementCharacter = 0xFFFD;

bool isAscii(std::string_view text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as less than 0x80.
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
    // Length 1 sets a bad byte apart from a real U+FFFD, which takes three bytes; lowercased
    // relies on that.
    if (length <= 0 || codePoint < 0) return {kReplacementCharacter, 1};
    return {codePoint, static_cast<size_t>(length)};
}

void appendUtf8(std::string& out, utf8proc_int32_t codePoint) {
    utf8proc_uint8_t bytes[4];
    const auto length = utf8proc_encode_char(codePoint, bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

bool isWhiteSpaceOrLineBreak(utf8proc_int32_t c) {
    // Tab to carriage return and U+0085 are control characters by category, so the separator
    // categories below would miss them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto category = utf8proc_category(c);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string nfc(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    utf8proc_uint8_t* composed = nullptr;
    const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                     static_cast<utf8proc_ssize_t>(text.size()), &composed,
                                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // utf8proc_map allocates the result with malloc, so it is released with free, on the failure
    // return as well.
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
    // Mapping code points singly can leave a letter and its accent uncomposed, so the result is
    // normalized last. If invalid bytes were kept, nfc returns the text as built.
    return nfc(lower);
}

// The result is a view into the caller's bytes and lives no longer than they do. White space
// between content stays: " a b " gives begin 1 and end 4, so "a b". An invalid byte counts as
// content.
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

// The boundaries are sized from text_, which is declared first and so already holds the moved
// string. "e" with a combining acute is three bytes: offsets 0 and 3 are boundaries, 1 and 2 are
// not.
CharacterText::CharacterText(std::string text) : text_(std::move(text)), boundaries_(text_.size() + 1, false) {
    boundaries_.front() = true;
    boundaries_.back() = true;
    if (text_.empty()) return;
    // The grapheme rules depend on what came before, so the boundaries are found in one walk
    // from the start, never per question.
    utf8proc_int32_t state = 0;
    Decoded previous = decodeAt(text_, 0);
    size_t position = previous.length;
    while (position < text_.size()) {
        const Decoded current = decodeAt(text_, position);
        boundaries_[position] = utf8proc_grapheme_break_stateful(previous.codePoint, current.codePoint, &state);
        previous = current;
        position += current.length;
    }
}

bool CharacterText::startsWith(std::string_view prefix) const {
    return std::string_view(text_).starts_with(prefix) && isBoundary(prefix.size());
}

bool CharacterText::endsWith(std::string_view suffix) const {
    // The subtraction can't wrap, because it is reached only once the suffix is known to fit.
    return std::string_view(text_).ends_with(suffix) && isBoundary(text_.size() - suffix.size());
}

bool CharacterText::contains(std::string_view part) const {
    const std::string_view text(text_);
    // A hit that cuts a character is passed over, and the search resumes one byte later. Looking
    // for "e" in "e", combining acute, "e" rejects offset 0, as 1 is no boundary, and accepts
    // offset 3. An empty part matches at 0.
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        if (isBoundary(at) && isBoundary(at + part.size())) return true;
    }
    return false;
}

std::string_view CharacterText::characterAt(size_t offset) const {
    if (offset >= text_.size() || !isBoundary(offset)) return {};
    // The scan needs no bounds check, since the last entry of boundaries_ is set in the
    // constructor.
    size_t end = offset + 1;
    while (!isBoundary(end)) ++end;
    return std::string_view(text_).substr(offset, end - offset);
}

int compare(std::string_view a, std::string_view b) {
    // UTF-8 byte order is code point order (char_traits<char> compares as unsigned char).
    if (isAscii(a) && isAscii(b)) return a.compare(b);
    // Both normalized strings are temporaries that last until the whole expression is done, so the
    // view stays valid during the comparison.
    return std::string_view(nfc(a)).compare(nfc(b));
}

}  // namespace quillo::canonical
