// Text tests that treat canonically equivalent Unicode texts as the same text. The texts come
// from other programs (window titles, client properties), so bytes that are not valid UTF-8
// are never rejected: they are compared as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillo::canonical {

// The NFC form; the bytes unchanged when they are not valid UTF-8.
std::string nfc(std::string_view text);

// Unicode default lower-casing, in NFC form.
std::string lowercased(std::string_view text);

// Without Unicode white space and line breaks at either end.
std::string_view trimmed(std::string_view text);

// A text with the boundaries of its user-perceived characters (extended grapheme clusters)
// found in one walk, so that prefix, suffix and containment tests cost no more than a search
// of the bytes, however long the text: window titles are whatever a client sets. The tests
// match whole characters only: "meet" is not a prefix of "meét" written with a combining
// accent. Both texts are expected in NFC form.
class CharacterText {
public:
    explicit CharacterText(std::string text);

    const std::string& bytes() const { return text_; }
    bool startsWith(std::string_view prefix) const;
    bool endsWith(std::string_view suffix) const;
    bool contains(std::string_view part) const;
    // The character that starts at byte `offset`; empty at the end of the text or when no
    // character starts there.
    std::string_view characterAt(size_t offset) const;

private:
    bool isBoundary(size_t offset) const { return offset < boundaries_.size() && boundaries_[offset]; }

    std::string text_;
    std::vector<bool> boundaries_;  // one per byte offset, the end included
};

// Ordering by code points of the NFC forms: negative, zero or positive.
int compare(std::string_view a, std::string_view b);

}  // namespace quillo::canonical
