#include "app/StampedConfig.h"

#include <string.h>

#include <algorithm>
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

size_t CountTagOpeners(const char* text, size_t length) {
  return static_cast<size_t>(std::count(text, text + length, '<'));
}

BOOL ReadStampedConfigFrom(const wchar_t* programPath, std::wstring& url, std::wstring* args) {
  std::vector<char> text;
  if (!ReadBlock(programPath, &text)) return FALSE;

  // The parser recurses once per level, also when freeing: a deep block would end the
  // program on a stack overflow. Counted over the whole buffer: the parser may step over a
  // zero inside it.
  size_t openers = CountTagOpeners(text.data(), text.size());
  if (openers > kStampMaxTagOpeners) {
    LogW(LOG_ERROR, L"[ReadStampedConfig] block holds %lu '<' bytes, more than %lu",
         static_cast<unsigned long>(openers), static_cast<unsigned long>(kStampMaxTagOpeners));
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
