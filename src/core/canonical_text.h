// Text tests that treat canonically equivalent Unicode texts as the same text. The texts come
// from other programs (window titles, client properties), so bytes that are not valid UTF-8
// are never rejected: they are compared as they are.
#pragma once

#include <string>
#include <string_view>

namespace quillo::canonical {

// The NFC form; the bytes unchanged when they are not valid UTF-8.
std::string nfc(std::string_view text);

// Unicode default lower-casing, in NFC form.
std::string lowercased(std::string_view text);

// Without Unicode white space and line breaks at either end.
std::string_view trimmed(std::string_view text);

// Prefix, suffix and containment of whole user-perceived characters: "meet" is not a prefix
// of "meét" written with a combining accent. Both texts are expected in NFC form.
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view part);

// The first user-perceived character (one extended grapheme cluster); empty for an empty text.
std::string_view firstCharacter(std::string_view text);

// Ordering by code points of the NFC forms: negative, zero or positive.
int compare(std::string_view a, std::string_view b);

}  // namespace quillo::canonical
