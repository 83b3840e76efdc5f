#include "app/StampedConfig.h"

#include <string.h>

#include <vector>

#include "app/ProgramPath.h"
#include "httpdown/log/Log.h"
#include "httpdown/log/ScopedHandle.h"
#include "tinyxml.h"

namespace {

// Reads exactly size bytes; a short read is a failure.
bool ReadExactly(HANDLE file, void* buffer, DWORD size) {
  DWORD done = 0;
  while (done < size) {
    DWORD got = 0;
    if (!ReadFile(file, static_cast<char*>(buffer) + done, size - done, &got, NULL) || got == 0)
      return false;
    done += got;
  }
  return true;
}

// The XML text of the block, or false when there is no readable block.
bool ReadBlock(const wchar_t* programPath, std::vector<char>* text) {
  ScopedHandle file(CreateFileW(programPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL));
  if (!file.IsValid()) {
    LogW(LOG_ERROR, L"[ReadStampedConfig] CreateFileW fail, error %lu", GetLastError());
    return false;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.Get(), &size)) {
    LogW(LOG_ERROR, L"[ReadStampedConfig] GetFileSizeEx fail, error %lu", GetLastError());
    return false;
  }
  const LONGLONG kBlockStart = static_cast<LONGLONG>(kStampOffset) + 4;
  if (size.QuadPart < kBlockStart) {
    LogW(LOG_ERROR, L"[ReadStampedConfig] no block, file size %I64d", size.QuadPart);
    return false;
  }
  LARGE_INTEGER offset;
  offset.QuadPart = kStampOffset;
  INT32 length = 0;
  if (!SetFilePointerEx(file.Get(), offset, NULL, FILE_BEGIN) ||
      !ReadExactly(file.Get(), &length, sizeof(length))) {
    LogW(LOG_ERROR, L"[ReadStampedConfig] reading the length fail, error %lu", GetLastError());
    return false;
  }
  // Bounded before anything is allocated: the length is outside input.
  if (length <= 0 || static_cast<DWORD>(length) > kStampMaxLength ||
      length > size.QuadPart - kBlockStart) {
    LogW(LOG_ERROR, L"[ReadStampedConfig] refused length %d, file size %I64d", length,
         size.QuadPart);
    return false;
  }
  text->assign(static_cast<size_t>(length) + kStampTextPadding, 0);
  if (!ReadExactly(file.Get(), text->data(), static_cast<DWORD>(length))) {
    LogW(LOG_ERROR, L"[ReadStampedConfig] short read of %d bytes, error %lu", length,
         GetLastError());
    return false;
  }
  return true;
}

// Element text as the parser condensed it; empty for a missing element or one without text.
const char* TextOf(const TiXmlElement* parent, const char* name) {
  const TiXmlElement* element = parent->FirstChildElement(name);
  const char* text = element != NULL ? element->GetText() : NULL;
  return text != NULL ? text : "";
}

// The parser's IsAlpha and '_': ASCII letters and every byte from 127 up.
bool IsNameStart(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 127 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_';
}

bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool StartsWith(const char* p, const char* prefix, bool anyCase) {
  for (; *prefix != '\0'; ++p, ++prefix) {
    char c = anyCase && *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p;
    if (c != *prefix) return false;
  }
  return true;
}

// Just past the first end at or after p; NULL when there is none.
const char* After(const char* p, const char* end) {
  const char* found = strstr(p, end);
  return found != NULL ? found + strlen(end) : NULL;
}

enum StartTag { kTagOpens, kTagEmpty, kTagStops };

// A start tag from just after its '<'; p ends just after it. kTagStops where the parser
// would give up on it (nothing after that is parsed).
StartTag ScanStartTag(const char*& p) {
  char last = '\0';  // the last byte that is not white space
  for (; *p != '\0'; ++p) {
    char c = *p;
    if (c == '>') {
      ++p;
      return kTagOpens;
    }
    if (c == '/') {
      if (p[1] != '>') return kTagStops;
      p += 2;
      return kTagEmpty;
    }
    if (c == '"' || c == '\'') {
      // A quote opens a value only right after its "="; anywhere else the parser fails.
      const char* close = last == '=' ? strchr(p + 1, c) : NULL;
      if (close == NULL) return kTagStops;
      p = close;
    }
    if (!IsSpace(c)) last = c;
  }
  return kTagStops;
}

std::wstring FromThreadAnsi(const char* text) {
  int chars = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, NULL, 0);
  if (chars <= 1) return std::wstring();
  std::wstring wide(static_cast<size_t>(chars), L'\0');
  MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, &wide[0], chars);
  wide.resize(static_cast<size_t>(chars) - 1);
  return wide;
}

}  // namespace

bool IsAcceptableTrackingField(const char* text) {
  size_t length = strlen(text);
  if (length == 0 || length > kTrackingFieldMaxChars) return false;
  if (text[0] == '/' || text[0] == '-') return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Printable ASCII without the space; the quote would end or open an argument.
    if (c <= 0x20 || c >= 0x7F || c == '"') return false;
  }
  return true;
}

int XmlNestingDepth(const char* text) {
  const char* p = text;
  int depth = 0, deepest = 0;
  bool everyStartDeeper = StartsWith(p, "\xEF\xBB\xBF", false);
  while (*p != '\0') {
    if (*p != '<') {
      ++p;  // text runs to the next '<'
      continue;
    }
    const char* next = NULL;
    if (everyStartDeeper) {
      if (IsNameStart(p[1]) && ++depth > deepest) deepest = depth;
      next = p + 1;
    } else if (p[1] == '/') {
      // Closes the innermost element, or ends the parse when it does not match it.
      if (depth > 0) --depth;
      next = After(p, ">");
    } else if (StartsWith(p, "<?xml", true)) {
      everyStartDeeper = true;
      next = p + 1;
    } else if (StartsWith(p, "<!--", false)) {
      next = After(p + 4, "-->");
    } else if (StartsWith(p, "<![CDATA[", false)) {
      next = After(p + 9, "]]>");
    } else if (!IsNameStart(p[1])) {
      next = After(p, ">");  // other markup
    } else {
      next = p + 1;
      // Every start tag is an element one level down, also an empty one and one that the
      // parser gives up on; only an opened one holds what follows.
      StartTag tag = ScanStartTag(next);
      if (depth + 1 > deepest) deepest = depth + 1;
      if (tag == kTagStops) break;
      if (tag == kTagOpens) ++depth;
    }
    if (next == NULL) break;  // it runs to the end of the text
    p = next;
  }
  return deepest;
}

BOOL ReadStampedConfigFrom(const wchar_t* programPath, std::wstring& url, std::wstring* args) {
  std::vector<char> text;
  if (!ReadBlock(programPath, &text)) return FALSE;

  // The parser recurses once per level, also when freeing: a deep block would end the
  // program on a stack overflow.
  if (XmlNestingDepth(text.data()) > kStampMaxDepth) {
    LogW(LOG_ERROR, L"[ReadStampedConfig] block nested deeper than %d levels", kStampMaxDepth);
    return FALSE;
  }
  TiXmlDocument document;
  // Whatever the parser built before a syntax error is looked up like the rest.
  document.Parse(text.data(), NULL, TIXML_DEFAULT_ENCODING);
  const TiXmlElement* data = document.FirstChildElement("data");
  const TiXmlElement* link = data != NULL ? data->FirstChildElement("link") : NULL;
  if (link == NULL) {
    LogW(LOG_ERROR, L"[ReadStampedConfig] no data/link element, parse error %d",
         document.ErrorId());
    return FALSE;
  }
  url = FromThreadAnsi(TextOf(data, "link"));

  const TiXmlElement* fields = data->FirstChildElement("registered_from");
  if (fields == NULL || args == NULL) return TRUE;
  const char* transId = TextOf(fields, "trans_id");
  const char* offerId = TextOf(fields, "offer_id");
  const char* vendorId = TextOf(fields, "vendor_id");
  const char* region = TextOf(fields, "region");
  const char* gameAbbr = TextOf(fields, "game_abbr");
  if (!IsAcceptableTrackingField(transId) || !IsAcceptableTrackingField(offerId) ||
      !IsAcceptableTrackingField(vendorId) || !IsAcceptableTrackingField(region)) {
    // Missing and refused alike: the installer then starts without arguments.
    LogW(LOG_WARN, L"[ReadStampedConfig] tracking fields missing or refused");
    return TRUE;
  }
  if (!IsAcceptableTrackingField(gameAbbr)) gameAbbr = "";
  // The fields are only ever arguments of the format; they are plain ASCII by now.
  *args = FromThreadAnsi(transId) + L" " + FromThreadAnsi(offerId) + L" " +
          FromThreadAnsi(vendorId) + L" " + FromThreadAnsi(region) + L" " +
          FromThreadAnsi(gameAbbr);
  return TRUE;
}

BOOL ReadStampedConfig(std::wstring& url, std::wstring* args) {
  std::wstring path;
  if (!GetProgramPath(&path)) return FALSE;
  return ReadStampedConfigFrom(path.c_str(), url, args);
}
