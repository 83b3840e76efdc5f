#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/StampedConfig.h"
#include "tests/support/TempDir.h"
#include "tinyxml.h"

using namespace std::string_literals;

namespace {

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A program file: kStampOffset bytes of "image", then what follows the offset.
std::string Program(const std::string& afterOffset) {
  return std::string(kStampOffset, 'M') + afterOffset;
}
std::string Stamp(const std::string& xml) {
  return Program(Le32(xml.size()) + xml);
}

std::string Fields(const std::string& transId, const std::string& gameAbbr = "zyn") {
  return "<registered_from><trans_id>" + transId +
         "</trans_id><offer_id>78</offer_id><vendor_id>1056</vendor_id><game_abbr>" + gameAbbr +
         "</game_abbr><region>en</region></registered_from>";
}
std::string Full(const std::string& fields) {
  return "<data><link>http://dl.example/clients/Setup.exe</link>" + fields + "</data>";
}

const char* const kKeepUrl = "(kept)";
const char* const kKeepArgs = "(kept args)";
const char* const kUrl = "http://dl.example/clients/Setup.exe";
const std::string kHex30 = "0123456789abcdef0123456789abcd";

struct ReadCase {
  const char* name;
  std::string file;
  BOOL want;
  std::string url;   // kKeepUrl: untouched
  std::string args;  // kKeepArgs: untouched
};

// head, then elements nested to depth levels in all, data counted; text is the innermost's.
std::string Nested(const std::string& head, int depth, const std::string& text = "") {
  std::string xml = head;
  for (int level = 1; level < depth; ++level) xml += "<a>";
  xml += text;
  for (int level = 1; level < depth; ++level) xml += "</a>";
  return xml + "</data>";
}

size_t Openers(const std::string& xml) {
  return static_cast<size_t>(std::count(xml.begin(), xml.end(), '<'));
}

// head, then count start tags, none closed.
std::string Opened(const std::string& head, size_t count) {
  std::string xml = head;
  for (size_t i = 0; i < count; ++i) xml += "<a>";
  return xml;
}

// A whole block of start tags: each level is three bytes, some 21,800 of them.
std::string NestedTo64KiB(const std::string& head) {
  return Opened(head, (kStampMaxLength - head.size()) / 3);
}

std::vector<ReadCase> Cases() {
  std::string big(kStampMaxLength, ' ');
  std::string doc = Full(Fields("t1"));
  big.replace(0, doc.size(), doc);
  // Length bytes 1A 0D 00 00: read as stored, no text-mode translation.
  std::string exact = doc + "<!--";
  exact.append(0x0D1A - exact.size() - 3, 'x');
  exact += "-->";
  const std::string head = "<data><link>http://h/a.exe</link>";
  const std::string dressed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- stamped -->\r\n" +
                              Full("<!-- fields -->" + Fields(kHex30)) + "\r\n<!-- end -->";
  return {
      {"file ends before the offset", std::string(1000, 'M'), FALSE, kKeepUrl, kKeepArgs},
      {"file ends inside the length", Program("\x10\x00"), FALSE, kKeepUrl, kKeepArgs},
      {"four zero bytes", Program(Le32(0) + doc), FALSE, kKeepUrl, kKeepArgs},
      {"negative length", Program(Le32(0x80000000u) + doc), FALSE, kKeepUrl, kKeepArgs},
      {"length -1", Program(Le32(0xFFFFFFFFu) + doc), FALSE, kKeepUrl, kKeepArgs},
      {"length one past the file", Program(Le32(doc.size() + 1) + doc), FALSE, kKeepUrl, kKeepArgs},
      {"length 64 KiB + 1 with the bytes there", Program(Le32(big.size() + 1) + big + " "), FALSE,
       kKeepUrl, kKeepArgs},
      {"length exactly 64 KiB", Program(Le32(big.size()) + big), TRUE, kUrl, "t1 78 1056 en zyn"},
      {"CR LF and 0x1A inside the XML",
       Stamp("<data>\r\n<link>" + std::string(kUrl) + "</link>\r\n\x1a" + Fields("t1") +
             "\r\n</data>"),
       TRUE, kUrl, "t1 78 1056 en zyn"},
      {"length bytes 1A 0D", Stamp(exact), TRUE, kUrl, "t1 78 1056 en zyn"},
      {"root element not data", Stamp("<conf><link>http://h/a.exe</link></conf>"), FALSE, kKeepUrl,
       kKeepArgs},
      {"data without link", Stamp("<data>" + Fields("t1") + "</data>"), FALSE, kKeepUrl, kKeepArgs},
      {"link nested one level too deep", Stamp("<data><x><link>http://h/a.exe</link></x></data>"),
       FALSE, kKeepUrl, kKeepArgs},
      {"no XML at all", Stamp("MZ\x90\x00 garbage"), FALSE, kKeepUrl, kKeepArgs},
      {"empty link", Stamp("<data><link></link></data>"), TRUE, "", kKeepArgs},
      {"self-closed link", Stamp("<data><link/></data>"), TRUE, "", kKeepArgs},
      {"released layout: the stamping tool's block", Stamp(Full(Fields(kHex30))), TRUE, kUrl,
       kHex30 + " 78 1056 en zyn"},
      {"the stamping tool's block with a declaration and comments", Stamp(dressed), TRUE, kUrl,
       kHex30 + " 78 1056 en zyn"},
      {"declaration, comment, attributes, other elements",
       Stamp("<?xml version=\"1.0\"?><!-- c --><data v=\"1\"><x/><link a=\"b\">" +
             std::string(kUrl) + "</link><link>http://other/b.exe</link>" + Fields("t1") +
             "</data>"),
       TRUE, kUrl, "t1 78 1056 en zyn"},
      {"no registered_from", Stamp("<data><link>http://h/a.exe</link></data>"), TRUE,
       "http://h/a.exe", kKeepArgs},
      {"no region",
       Stamp("<data><link>http://h/a.exe</link><registered_from><trans_id>t</trans_id>"
             "<offer_id>o</offer_id><vendor_id>v</vendor_id></registered_from></data>"),
       TRUE, "http://h/a.exe", kKeepArgs},
      {"empty trans_id", Stamp(Full(Fields(""))), TRUE, kUrl, kKeepArgs},
      {"no game_abbr",
       Stamp("<data><link>http://h/a.exe</link><registered_from><region>en</region>"
             "<vendor_id>v</vendor_id><offer_id>o</offer_id><trans_id>t</trans_id>"
             "</registered_from></data>"),
       TRUE, "http://h/a.exe", "t o v en "},
      {"game_abbr only a space", Stamp(Full(Fields("t1", " "))), TRUE, kUrl, "t1 78 1056 en "},
      {"document cut after link", Stamp("<data><link>http://h/a.exe</link>"), TRUE,
       "http://h/a.exe", kKeepArgs},
      {"bytes after the length are not read",
       Program(Le32(head.size()) + head + Fields("t1") + "</data>"), TRUE, "http://h/a.exe",
       kKeepArgs},
      {"entity in the link", Stamp("<data><link>http://h/a.exe?x=1&amp;y=2</link></data>"), TRUE,
       "http://h/a.exe?x=1&y=2", kKeepArgs},
      {"spaces around the link", Stamp("<data><link>  http://h/a.exe \t </link></data>"), TRUE,
       "http://h/a.exe", kKeepArgs},
      {"fields with white space around them",
       Stamp(Full("<registered_from> <trans_id> t1 </trans_id><offer_id>78</offer_id>"
                  "<vendor_id>1056</vendor_id><region>\ten\t</region></registered_from>")),
       TRUE, kUrl, "t1 78 1056 en "},
      // A field that could add or change an argument drops the whole set.
      {"trans_id with a space", Stamp(Full(Fields("a b"))), TRUE, kUrl, kKeepArgs},
      {"trans_id with a tab", Stamp(Full(Fields("a\tb"))), TRUE, kUrl, kKeepArgs},
      {"trans_id with a quote", Stamp(Full(Fields("a\"b"))), TRUE, kUrl, kKeepArgs},
      {"trans_id with &quot;", Stamp(Full(Fields("a&quot;b"))), TRUE, kUrl, kKeepArgs},
      {"trans_id with a control character", Stamp(Full(Fields("a&#x01;b"))), TRUE, kUrl, kKeepArgs},
      {"trans_id with DEL",
       Stamp(Full(Fields("a\x7f"
                         "b"))),
       TRUE, kUrl, kKeepArgs},
      {"trans_id starting with /", Stamp(Full(Fields("/S"))), TRUE, kUrl, kKeepArgs},
      {"trans_id starting with -", Stamp(Full(Fields("-S"))), TRUE, kUrl, kKeepArgs},
      {"trans_id non-ASCII", Stamp(Full(Fields("caf\xe9"))), TRUE, kUrl, kKeepArgs},
      {"trans_id of 65 characters", Stamp(Full(Fields(std::string(65, 'a')))), TRUE, kUrl,
       kKeepArgs},
      {"trans_id of 64 characters", Stamp(Full(Fields(std::string(64, 'a')))), TRUE, kUrl,
       std::string(64, 'a') + " 78 1056 en zyn"},
      {"region with a quote",
       Stamp(Full("<registered_from><trans_id>t</trans_id><offer_id>o</offer_id><vendor_id>v"
                  "</vendor_id><region>en\" /S</region></registered_from>")),
       TRUE, kUrl, kKeepArgs},
      {"refused game_abbr counts as empty", Stamp(Full(Fields("t1", "/S"))), TRUE, kUrl,
       "t1 78 1056 en "},
      {"game_abbr with a space counts as empty", Stamp(Full(Fields("t1", "z y"))), TRUE, kUrl,
       "t1 78 1056 en "},
      // The parser recurses per level: a block with more '<' than the limit is refused
      // before it is parsed, whatever the parser would make of it.
      {"64 KiB of nested elements", Stamp(NestedTo64KiB(head)), FALSE, kKeepUrl, kKeepArgs},
      {"64 KiB of nested elements after the fields",
       Stamp(NestedTo64KiB("<data><link>http://h/a.exe</link>" + Fields("t1"))), FALSE, kKeepUrl,
       kKeepArgs},
      {"64 KiB of nested elements after a reference that runs past a comment opener",
       Stamp(NestedTo64KiB(head + "&#x<!--x;")), FALSE, kKeepUrl, kKeepArgs},
      {"64 KiB of nested elements after a lead byte and a zero, in UTF-8",
       Stamp(NestedTo64KiB("\xEF\xBB\xBF" + head + "\xC3\0"s)), FALSE, kKeepUrl, kKeepArgs},
      {"nested and closed, '<' up to the limit",
       Stamp(Nested(head, static_cast<int>(kStampMaxTagOpeners - 2) / 2, "x")), TRUE,
       "http://h/a.exe", kKeepArgs},
      {"start tags up to the limit, none closed",
       Stamp(Opened(head, kStampMaxTagOpeners - Openers(head))), TRUE, "http://h/a.exe", kKeepArgs},
      {"one '<' past the limit", Stamp(Opened(head, kStampMaxTagOpeners - Openers(head) + 1)),
       FALSE, kKeepUrl, kKeepArgs},
      {"'<' in comments, CDATA and values, within the limit",
       Stamp("<data><!--" + std::string(60, '<') + "--><![CDATA[" + Opened("", 60) + "]]><x v='" +
             Opened("", 60) + "'/><link>http://h/a.exe</link></data>"),
       TRUE, "http://h/a.exe", kKeepArgs},
      {"'<' bytes in a comment count too",
       Stamp("<data><!--" + std::string(kStampMaxTagOpeners, '<') +
             "--><link>http://h/a.exe</link></data>"),
       FALSE, kKeepUrl, kKeepArgs},
      {"percent signs are plain text", Stamp(Full(Fields("%s%n%d"))), TRUE, kUrl,
       "%s%n%d 78 1056 en zyn"},
  };
}

std::wstring Wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

TEST(StampedConfig, ReadsBlockFromTable) {
  TempDir dir;
  for (const ReadCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::wstring path = dir.File(L"program.exe");
    WriteFileBytes(path, c.file);
    std::wstring url = Wide(kKeepUrl), args = Wide(kKeepArgs);
    EXPECT_EQ(ReadStampedConfigFrom(path.c_str(), url, &args), c.want);
    EXPECT_EQ(url, Wide(c.url));
    EXPECT_EQ(args, Wide(c.args));
  }
}

TEST(StampedConfig, MissingFileIsFalse) {
  TempDir dir;
  std::wstring url = L"u", args = L"a";
  EXPECT_FALSE(ReadStampedConfigFrom(dir.File(L"absent.exe").c_str(), url, &args));
  EXPECT_FALSE(ReadStampedConfigFrom(dir.Path().c_str(), url, &args));
  EXPECT_EQ(url, L"u");
  EXPECT_EQ(args, L"a");
}

TEST(StampedConfig, NullArgsTakesOnlyTheLink) {
  TempDir dir;
  std::wstring path = dir.File(L"program.exe");
  WriteFileBytes(path, Stamp(Full(Fields("t1"))));
  std::wstring url;
  EXPECT_TRUE(ReadStampedConfigFrom(path.c_str(), url, NULL));
  EXPECT_EQ(url, Wide(kUrl));
}

TEST(StampedConfig, LinkTextIsConvertedWithTheThreadCodePage) {
  TempDir dir;
  std::wstring path = dir.File(L"program.exe");
  const std::string link = "http://h/\xe9\xfc.exe";
  WriteFileBytes(path, Stamp("<data><link>" + link + "</link></data>"));
  wchar_t want[64] = {0};
  MultiByteToWideChar(CP_THREAD_ACP, 0, link.c_str(), -1, want, 64);
  std::wstring url;
  EXPECT_TRUE(ReadStampedConfigFrom(path.c_str(), url, NULL));
  EXPECT_EQ(url, want);
}

// The program's own file is open for reading by the loader: reading it must not need more.
TEST(StampedConfig, OwnUnstampedProgramHasNoBlock) {
  std::wstring url = L"u", args = L"a";
  EXPECT_FALSE(ReadStampedConfig(url, &args));
  EXPECT_EQ(url, L"u");
}

TEST(StampedConfig, TrackingFieldRule) {
  struct FieldCase {
    const char* text;
    bool ok;
  };
  const FieldCase kCases[] = {
      {"0123456789abcdef", true},
      {"a!#$%&'()*+,.:;<=>?@[\\]^_`{|}~", true},
      {"x/y-z", true},
      {"", false},
      {" a", false},
      {"a\x0d", false},
      {"\"", false},
      {"/", false},
      {"-", false},
      {"\x80", false},
  };
  for (const FieldCase& c : kCases) EXPECT_EQ(IsAcceptableTrackingField(c.text), c.ok) << c.text;
}

}  // namespace

namespace {

// Elements the parser built below node, and how deep the deepest of them nests.
void CountBuilt(const TiXmlNode* node, int level, int* elements, int* deepest) {
  for (const TiXmlNode* child = node->FirstChild(); child != NULL; child = child->NextSibling()) {
    if (child->ToElement() == NULL) continue;
    ++*elements;
    *deepest = std::max(*deepest, level + 1);
    CountBuilt(child, level + 1, elements, deepest);
  }
}

// Pieces that the parser reads differently depending on where they fall: inside a tag, a
// quoted value, a comment, CDATA or other markup, a character reference (which runs to the
// next ';' wherever it is), after a declaration or a byte order mark (UTF-8: a lead byte
// takes the bytes after it, zeros too).
const std::string kPieces[] = {
    "<a>",
    "</a>",
    "<b>",
    "</b>",
    "<a/>",
    "<_c>",
    "</_c>",
    "<a ",
    "x='",
    "x=\"",
    "'",
    "\"",
    ">",
    "/>",
    " ",
    "=",
    "y=z",
    "<!--",
    "-->",
    "<![CDATA[",
    "]]>",
    "<!DOCTYPE x ",
    "<?pi ",
    "?>",
    "<?xml version='1.0'?>",
    "<?xml version='1.0' encoding='UTF-8'?>",
    "<?XML ",
    "text",
    "&amp;",
    "&#x3c;",
    "&#60",
    "&#",
    "&#x",
    "&#x<!--x;",
    "&#<!--;",
    "x;",
    "1;",
    ";",
    "\0"s,
    "\xC3\0"s,
    "\xF0\0\0"s,
    "\xC3",
    "\xE2",
    "\xE9",
    "\xEF",
    "\xF0",
    "\xEF\xBF\xBE",
    "<\xE9>",
    "</\xE9>",
    "< a>",
    "<1>",
    "\xEF\xBB\xBF",
    "</a ",
    "/",
};

// The text as the reader hands it to the parser, padding included, placed so that the
// padding ends where a guard page begins. A read past the padding is seen and then let
// through (the page holds zeros), where on the heap it would pass unseen. One at a time.
class GuardedText {
 public:
  GuardedText() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    m_page = info.dwPageSize;
    m_room = (kStampMaxLength + kStampTextPadding + m_page - 1) / m_page * m_page;
    m_base = static_cast<char*>(
        VirtualAlloc(NULL, m_room + m_page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    s_live = this;
    m_handler = AddVectoredExceptionHandler(1, &GuardedText::OnFault);
  }
  ~GuardedText() {
    if (m_handler != NULL) RemoveVectoredExceptionHandler(m_handler);
    s_live = NULL;
    if (m_base != NULL) VirtualFree(m_base, 0, MEM_RELEASE);
  }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  bool IsReady() const { return m_base != NULL && m_handler != NULL; }

  // xml (at most kStampMaxLength bytes) and its zeros, the last one just before the guard.
  const char* Place(const std::string& xml) {
    char* text = m_base + m_room - kStampTextPadding - xml.size();
    memcpy(text, xml.data(), xml.size());
    memset(text + xml.size(), 0, kStampTextPadding);
    DWORD old = 0;
    m_readPast = false;
    if (!VirtualProtect(m_base + m_room, m_page, PAGE_READWRITE | PAGE_GUARD, &old)) return NULL;
    return text;
  }
  // Whether anything read past the padding since Place.
  bool ReadPast() const { return m_readPast; }

 private:
  static LONG CALLBACK OnFault(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    GuardedText* live = s_live;
    if (live == NULL || record->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION ||
        record->NumberParameters < 2)
      return EXCEPTION_CONTINUE_SEARCH;
    const char* at = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    const char* guard = live->m_base + live->m_room;
    if (at < guard || at >= guard + live->m_page) return EXCEPTION_CONTINUE_SEARCH;
    live->m_readPast = true;  // the guard is gone now: the read goes on
    return EXCEPTION_CONTINUE_EXECUTION;
  }

  static GuardedText* s_live;
  size_t m_page = 0;
  size_t m_room = 0;  // bytes before the guard page
  char* m_base = NULL;
  PVOID m_handler = NULL;
  bool m_readPast = false;
};

GuardedText* GuardedText::s_live = NULL;

// A document for a failure message: bytes outside printable ASCII as \xNN.
std::string Shown(const std::string& xml) {
  std::string shown;
  for (char c : xml) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && u != '\\') {
      shown += c;
    } else {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02X", u);
      shown += hex;
    }
  }
  return shown;
}

}  // namespace

// Reading UTF-8 (after a byte order mark or a declaration), the parser takes a character's
// bytes from its lead byte on, zeros and all, in element text and quoted values: a lead byte
// last in the block must leave it within the padding.
TEST(StampedConfig, ParserStaysWithinThePaddedText) {
  GuardedText guarded;
  ASSERT_TRUE(guarded.IsReady());
  const char* const kUtf8Starts[] = {"\xEF\xBB\xBF", "<?xml version='1.0'?>"};
  const char* const kOpenings[] = {"<a>", "<a>x", "<a v='", "<a v=\"x"};
  const char* const kLeadBytes[] = {"\xC3", "\xE2", "\xEF", "\xF0"};
  for (const char* start : kUtf8Starts) {
    for (const char* opening : kOpenings) {
      for (const char* lead : kLeadBytes) {
        std::string xml = std::string(start) + opening + lead;
        const char* text = guarded.Place(xml);
        ASSERT_NE(text, nullptr);
        TiXmlDocument document;
        document.Parse(text, NULL, TIXML_DEFAULT_ENCODING);
        EXPECT_FALSE(guarded.ReadPast()) << Shown(xml);
      }
    }
  }
}

// The bound holds only if the parser builds no element without a '<' of its own: on
// documents made of pieces that trip parsers, handed over as the reader hands them (same
// padding, nothing readable after it), it never builds more elements than the count.
TEST(StampedConfig, TagOpenersBoundWhatTheParserBuilds) {
  GuardedText guarded;
  ASSERT_TRUE(guarded.IsReady());
  const size_t kPieceCount = sizeof(kPieces) / sizeof(kPieces[0]);
  const char* const kStarts[] = {"", "\xEF\xBB\xBF", "<?xml version='1.0'?>"};
  const char* const kLeadBytes[] = {"\xC3", "\xE2", "\xEF", "\xF0"};
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % range;
  };
  int nestedDeeperThanTwo = 0, builtPastAZero = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string xml = kStarts[next(3)];
    int pieces = 1 + static_cast<int>(next(60));
    for (int i = 0; i < pieces; ++i) {
      // Openings more often than anything else, so that the parser nests.
      xml += next(3) == 0 ? std::string("<a>") : kPieces[next(kPieceCount)];
    }
    if (next(3) == 0) xml += kLeadBytes[next(4)];  // the last byte of the block

    const char* text = guarded.Place(xml);
    ASSERT_NE(text, nullptr);
    TiXmlDocument document;
    document.Parse(text, NULL, TIXML_DEFAULT_ENCODING);
    int elements = 0, deepest = 0;
    CountBuilt(&document, 0, &elements, &deepest);
    ASSERT_FALSE(guarded.ReadPast()) << Shown(xml);
    ASSERT_LE(static_cast<size_t>(elements), CountTagOpeners(text, xml.size() + kStampTextPadding))
        << Shown(xml);
    if (deepest > 2) ++nestedDeeperThanTwo;
    if (static_cast<size_t>(elements) > CountTagOpeners(text, strlen(text))) ++builtPastAZero;
  }
  // The documents do nest, and do lead the parser past a zero.
  EXPECT_GT(nestedDeeperThanTwo, 1000);
  EXPECT_GT(builtPastAZero, 50);
}

// The count takes the whole buffer: the parser may step over a zero inside it.
TEST(StampedConfig, TagOpenersOfKnownShapes) {
  struct OpenersCase {
    const char* name;
    std::string xml;
    size_t openers;
  };
  const OpenersCase cases[] = {
      {"the stamping tool's block", Full(Fields(kHex30)), 16},
      {"past a zero", "\xEF\xBB\xBF<a>\xC3\0<b><c>\0<d>"s, 4},
  };
  for (const OpenersCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountTagOpeners(c.xml.data(), c.xml.size()), c.openers);
  }
}
