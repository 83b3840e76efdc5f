#pragma once
#include <windows.h>

#include <string>

// The configuration block stamped into the program's own file: at kStampOffset a signed
// 32-bit little-endian length N, then N bytes of XML
//   <data><link>URL</link><registered_from><trans_id/><offer_id/><vendor_id/><game_abbr/>
//   <region/></registered_from></data>
// The block is outside input: a bad length or a short read is refused before anything is
// allocated, a block holding more than kStampMaxTagOpeners '<' bytes before it is parsed
// (the parser recurses once per level of elements, and each element starts at a '<'), and
// a tracking field that could add or change an argument drops the whole set.
// Stateless; any thread.

const DWORD kStampOffset = 0xF8000;
const DWORD kStampMaxLength = 64 * 1024;  // longer blocks are refused unread
const size_t kTrackingFieldMaxChars = 64;
// Even all nested, a small part of the program's stack; the block's own shape needs 16.
const size_t kStampMaxTagOpeners = 256;
// Zeros after the text as it is handed to the parser: reading UTF-8, it steps up to 3 bytes
// past a final lead byte before it looks for the end.
const size_t kStampTextPadding = 4;

// TRUE when the block was read and holds data/link: url gets the link's text (possibly
// empty) and, when the four required tracking fields are present and acceptable, *args gets
// "trans_id offer_id vendor_id region game_abbr" (a refused or missing game_abbr is empty).
// Otherwise *args is left as it was. FALSE leaves url and *args as they were. args may be NULL.
BOOL ReadStampedConfigFrom(const wchar_t* programPath, std::wstring& url, std::wstring* args);

// The same for the running program's own file.
BOOL ReadStampedConfig(std::wstring& url, std::wstring* args);

// A tracking field is taken only as one plain command-line word: 1 to 64 printable ASCII
// characters, no white space, no quote, not starting with "/" or "-".
bool IsAcceptableTrackingField(const char* text);

// How many '<' bytes text[0, length) holds. Every element the parser builds begins at one,
// so this bounds how many it builds, and how deep they nest, whatever it makes of the rest.
size_t CountTagOpeners(const char* text, size_t length);
