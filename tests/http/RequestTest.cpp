#include "httpdown/http/CHTTPRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "httpdown/http/CHTTPResponseHeader.h"
#include "tests/http/HttpTestUtil.h"
#include "tests/support/TestHttpServer.h"

namespace {

const uint64_t kFileSize = 4 << 20;
const uint32_t kSeed = 7;
const DWORD kSection = 524288;

ServerReply Serve(ServerReply::Range mode = ServerReply::Range::Exact206, uint64_t delta = 1) {
  ServerReply r;
  r.size = kFileSize;
  r.seed = kSeed;
  r.range = mode;
  r.delta = delta;
  return r;
}

// A GET answer coded as the label says (the body a real deflate of the range), or only
// labelled so, the bytes plain.
ServerReply Coded(const char* coding, bool codedBody,
                  ServerReply::Range mode = ServerReply::Range::Exact206) {
  ServerReply r = Serve(mode);
  r.contentEncoding = coding;
  r.codedBody = codedBody;
  return r;
}

ServerReply RangeTotal(const char* total) {
  ServerReply r = Serve();
  r.rangeTotal = total;
  return r;
}

// The whole file in a 200, the server's file being size bytes.
ServerReply Whole200Of(uint64_t size) {
  ServerReply r = Serve(ServerReply::Range::Whole200);
  r.size = size;
  return r;
}

ServerReply Status(int status) {
  ServerReply r = Serve();
  r.status = status;
  return r;
}

ServerReply Fault(ServerReply::Fault fault, uint64_t after = 0) {
  ServerReply r = Serve();
  r.fault = fault;
  r.faultAfter = after;
  return r;
}

ServerReply HeadLength(const char* text) {
  ServerReply r = Serve();
  r.length = text != NULL ? ServerReply::Length::Text : ServerReply::Length::Missing;
  if (text != NULL) r.lengthText = text;
  return r;
}

class RequestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyEnvironment();
    m_tester.ComputeSpeed();  // started, no limit
    ASSERT_TRUE(m_request.Init(&TestRequestHook, &m_tester, &m_hook));
    ASSERT_EQ(m_request.Connect(L"127.0.0.1", m_server.Port()), 0);
  }

  int Get(ULONGLONG start, DWORD length, DWORD* more = NULL, ULONGLONG fileSize = 0) {
    m_buffer.assign(length, 0xCC);
    DWORD moreLocal = 0;
    ULONGLONG got = 0;
    return m_request.Get(L"/file.bin", start, length, more != NULL ? more : &moreLocal,
                         m_buffer.data(), &got, fileSize);
  }

  LogCapture m_log;
  TestHttpServer m_server;
  HookConfig m_hook;
  CSpeedTester m_tester;
  RecordingWinHttp m_api;
  CHTTPRequest m_request{&m_api};
  std::vector<BYTE> m_buffer;
};

// --- Options and headers ------------------------------------------------------------------

TEST_F(RequestFixture, OptionsGoToTheHandlesOfTheirKind) {
  m_api.ClearOptions();
  DWORD ms = 2500;
  // No request open yet: time-outs reach the session only, request-only options nothing.
  EXPECT_TRUE(m_request.SetOption(WINHTTP_OPTION_CONNECT_TIMEOUT, &ms, sizeof(ms)));
  wchar_t user[] = L"user";
  EXPECT_TRUE(m_request.SetOption(WINHTTP_OPTION_USERNAME, user, sizeof(user)));
  EXPECT_FALSE(m_request.SetOption(4, &ms, sizeof(ms)));  // not an option of the table
  std::vector<RecordingWinHttp::OptionCall> calls = m_api.Options();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].onSession);
  EXPECT_EQ(calls[0].option, static_cast<DWORD>(WINHTTP_OPTION_CONNECT_TIMEOUT));
  EXPECT_EQ(calls[0].number, 2500u);

  // A GET whose send fails leaves its request open; the hook ran on it after it was opened.
  m_api.failSend = true;
  m_api.ClearOptions();
  EXPECT_EQ(Get(0, 100), -1);
  m_api.failSend = false;
  calls = m_api.Options();
  auto count = [&](DWORD option, bool onRequest) {
    int n = 0;
    for (const auto& c : calls) {
      if (c.option == option && (onRequest ? c.onRequest : c.onSession)) ++n;
    }
    return n;
  };
  // One GET attempt plus its retry after 12029 (a reconnect runs the hook on the session).
  EXPECT_EQ(count(WINHTTP_OPTION_CONNECT_TIMEOUT, true), 2);
  EXPECT_EQ(count(WINHTTP_OPTION_RECEIVE_TIMEOUT, true), 2);
  // The receive time-out also bounds the wait for the response headers.
  EXPECT_EQ(count(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, true), 2);
  EXPECT_EQ(count(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, false), 3);

  m_api.ClearOptions();
  wchar_t secret[] = L"secret";
  EXPECT_TRUE(m_request.SetOption(WINHTTP_OPTION_PASSWORD, secret, sizeof(secret)));
  m_request.SetOption(WINHTTP_OPTION_USER_AGENT, user, sizeof(user));  // Wine refuses it
  calls = m_api.Options();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].onRequest);
  EXPECT_FALSE(calls[0].onSession);
  EXPECT_EQ(calls[0].length, 6u);  // characters, as WinHTTP wants, not bytes
  EXPECT_EQ(calls[0].text, L"secret");
  EXPECT_TRUE(calls[1].onSession);  // the agent never goes to the request
  EXPECT_EQ(calls[1].length, 4u);
  // Refused credentials are logged by option and length, never by value.
  for (DWORD option : {WINHTTP_OPTION_PASSWORD, WINHTTP_OPTION_PROXY_PASSWORD}) {
    m_api.failOption = option;
    EXPECT_FALSE(m_request.SetOption(option, secret, sizeof(secret)));
  }
  m_api.failOption = 0;
  EXPECT_EQ(m_log.Count("failed, errnum=87"), 2);
  for (const std::string& line : m_log.Lines()) EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST_F(RequestFixture, StringOptionIsNotReadPastItsStoredSize) {
  m_api.failSend = true;
  Get(0, 100);  // leaves a request open
  m_api.ClearOptions();
  wchar_t name[] = {L'a', L'b', L'c', L'd', L'e', L'f'};  // no terminator
  EXPECT_TRUE(m_request.SetOption(WINHTTP_OPTION_USERNAME, name, 3 * sizeof(wchar_t)));
  std::vector<RecordingWinHttp::OptionCall> calls = m_api.Options();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].length, 3u);
  EXPECT_EQ(calls[0].text, L"abc");
}

TEST_F(RequestFixture, HeaderValuesWithControlCharactersAreRefusedNotCut) {
  m_api.ClearOptions();
  wchar_t agent[] = L"Agent\r\nX-Evil: 1";
  EXPECT_FALSE(m_request.SetOption(WINHTTP_OPTION_USER_AGENT, agent, sizeof(agent)));
  wchar_t nel[] = L"Agent\x0085X-Evil: 1";
  EXPECT_FALSE(m_request.SetOption(WINHTTP_OPTION_USER_AGENT, nel, sizeof(nel)));
  EXPECT_TRUE(m_api.Options().empty());

  m_server.SetReply(Serve());
  struct Case {
    const wchar_t* value;
    BOOL accepted;
    std::string onWire;  // the Content-Encoding the server sees
  } cases[] = {
      {L"gzip", TRUE, "gzip"},
      {L"abcdefghijklmn", TRUE, "abcdefghijklmn"},  // 14: the longest that fits
      {L"abcdefghijklmno", FALSE, ""},              // 15: refused, not cut to 14
      {L"gz\r\nX-Evil: 1", FALSE, ""},
      {L"gz\tip", FALSE, ""},
      {L"gz\x0085ip", FALSE, ""},  // NEL, a control of its own
      {L"gz\x007Fip", FALSE, ""},
      {NULL, TRUE, ""},
  };
  for (const Case& c : cases) {
    m_request.SetContentEncoding(L"deflate");
    EXPECT_EQ(m_request.SetContentEncoding(c.value), c.accepted);
    m_server.ClearLog();
    EXPECT_EQ(Get(0, 1000), 0);
    std::vector<RequestRecord> seen = m_server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Content-Encoding"), c.onWire);
    EXPECT_EQ(seen[0].Header("X-Evil"), "");
  }
  // Never on a HEAD.
  m_request.SetContentEncoding(L"gzip");
  m_server.ClearLog();
  ULONGLONG size = 0;
  SYSTEMTIME lm;
  EXPECT_EQ(m_request.GetDownloadFileInfo(L"/file.bin", &size, &lm), 1);
  EXPECT_EQ(m_server.Requests()[0].Header("Content-Encoding"), "");
}

TEST_F(RequestFixture, GetSendsTheFixedHeadersAndAgentAndRunsTheHookHeadDoesNot) {
  m_server.SetReply(Serve());
  LONG afterConnect = m_hook.calls;
  EXPECT_EQ(afterConnect, 1);
  EXPECT_EQ(Get(0, kSection), 0);
  EXPECT_EQ(m_hook.calls, afterConnect + 1);
  ULONGLONG size = 0;
  SYSTEMTIME lm;
  EXPECT_EQ(m_request.GetDownloadFileInfo(L"/file.bin", &size, &lm), 1);
  EXPECT_EQ(m_hook.calls, afterConnect + 1);
  std::vector<RequestRecord> seen = m_server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].Header("User-Agent"), "CHTTPREQUEST");
  EXPECT_EQ(seen[0].Header("Pragma"), "no-cache");
  EXPECT_EQ(seen[0].Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(seen[0].range, "bytes=0-524287");
  // Both ask for the bytes as they are, so a server that follows the protocol never codes them.
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), "identity");
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[1].range, "");
  EXPECT_EQ(seen[1].Header("Accept-Encoding"), "identity");
  EXPECT_EQ(m_request.GetServerIp(), L"127.0.0.1");
}

TEST_F(RequestFixture, LifecycleRefusesWhatItCannotDo) {
  CHTTPRequest bare(&m_api);
  EXPECT_FALSE(bare.Init(NULL, NULL, NULL));
  EXPECT_EQ(m_log.Count("[CHTTPRequest] [Init] Invalid param"), 1);
  EXPECT_EQ(bare.Connect(L"127.0.0.1", m_server.Port()), -1);
  EXPECT_EQ(bare.Connect(), -1);
  EXPECT_EQ(m_log.Count("[CHTTPRequest] [Connect] pls provide the connect param"), 1);
  EXPECT_EQ(bare.Connect(NULL), -1);
  EXPECT_EQ(m_log.Count("[CHTTPRequest] [Connect] invalid param"), 1);

  // The port given is the one connected to.
  EXPECT_EQ(m_request.GetPort(), m_server.Port());
  EXPECT_EQ(m_api.m_connectPorts.back(), m_server.Port());

  m_request.Uninit();
  EXPECT_EQ(m_request.Connect(), -1);
  EXPECT_EQ(m_log.Count("[CHTTPRequest] [Connect] has not init"), 1);
  EXPECT_EQ(Get(0, 10), -1);
  // Init makes it usable again, with the new hook only.
  HookConfig other;
  ASSERT_TRUE(m_request.Init(&TestRequestHook, &m_tester, &other));
  m_server.SetReply(Serve());
  ASSERT_EQ(m_request.Connect(L"127.0.0.1", m_server.Port()), 0);
  EXPECT_EQ(Get(0, 10), 0);
  LONG before = m_hook.calls;
  EXPECT_EQ(other.calls, 2);
  EXPECT_EQ(m_hook.calls, before);
}

// The refusal of coded answers rests on this: WinHTTP hands a coded body over as it was sent
// unless decompression is asked for, and the Content-Encoding header stays readable. The
// transport's option table refuses the decompression option; this Wine refuses it as well
// (12009). Where the platform takes it, the body must decode to the range: the test server's
// coded body is a real deflate.
TEST_F(RequestFixture, PlatformHandsOverACodedBodyAsSentUnlessAskedToDecode) {
  m_server.SetReply(Coded("deflate", true));
  const size_t length = 100000;
  const std::string coded = TestHttpServer::CodedBody(kSeed, 4096, length);
  CWinHttp& api = CWinHttp::Instance();
  for (bool decode : {false, true}) {
    SCOPED_TRACE(decode ? "decompression asked for" : "decompression not asked for");
    HINTERNET session = api.Open(L"t", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
    ASSERT_NE(session, nullptr);
    DWORD ms = Scaled(30000);  // catches a hang only: the server answers at once
    api.SetOption(session, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof(ms));
    api.SetOption(session, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof(ms));
    HINTERNET connect = api.Connect(session, L"127.0.0.1", m_server.Port());
    HINTERNET request = api.OpenRequest(connect, L"GET", L"/file.bin", 0);
    ASSERT_NE(request, nullptr);
    bool decoding = false;
    if (decode) {
      DWORD flags = WINHTTP_DECOMPRESSION_FLAG_ALL;
      decoding = api.SetOption(request, WINHTTP_OPTION_DECOMPRESSION, &flags, sizeof(flags));
      if (!decoding) EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INVALID_OPTION));
    }
    ASSERT_TRUE(api.SendRequest(request, L"Range: bytes=4096-104095\r\n", static_cast<DWORD>(-1)));
    ASSERT_TRUE(api.ReceiveResponse(request));
    wchar_t coding[64] = {0};
    DWORD len = sizeof(coding) - sizeof(wchar_t);
    EXPECT_TRUE(api.QueryHeaders(request, WINHTTP_QUERY_CONTENT_ENCODING, coding, &len));
    EXPECT_STREQ(coding, L"deflate");
    std::string body;
    for (;;) {
      char buf[8192];
      DWORD n = 0;
      ASSERT_TRUE(api.ReadData(request, buf, sizeof(buf), &n)) << GetLastError();
      if (n == 0) break;
      body.append(buf, n);
    }
    if (decoding) {
      ASSERT_EQ(body.size(), length);
      EXPECT_EQ(TestHttpServer::FirstMismatch(kSeed, 4096, body.data(), length), -1);
    } else {
      EXPECT_EQ(body, coded);
    }
    api.CloseHandle(request);
    api.CloseHandle(connect);
    api.CloseHandle(session);
  }
  DWORD flags = WINHTTP_DECOMPRESSION_FLAG_ALL;
  EXPECT_FALSE(m_request.SetOption(WINHTTP_OPTION_DECOMPRESSION, &flags, sizeof(flags)));
}

TEST(ContentCoding, OnlyIdentityLeavesTheBytesAsTheyAre) {
  struct Case {
    const wchar_t* value;
    BOOL identity;
  } cases[] = {
      {L"identity", TRUE},
      {L"IDENTITY", TRUE},
      {L" identity ", TRUE},
      {L"identity, identity", TRUE},
      {L"", TRUE},
      {L" , ", TRUE},
      {L"gzip", FALSE},
      {L"deflate", FALSE},
      {L"x-gzip", FALSE},
      {L"identityx", FALSE},
      {L"identit", FALSE},
      {L"identity, gzip", FALSE},
      {L"gzip, identity", FALSE},
      {L"identity;q=1", FALSE},
      {L"br", FALSE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CHTTPResponseHeader::IsIdentityCoding(c.value), c.identity) << c.value;
}

// --- The ranged GET, one table of server answers ----------------------------------------

struct GetCase {
  const char* name;
  ServerReply reply;
  ULONGLONG start;
  DWORD length;
  int want;
  DWORD wantMore;
  DWORD wantStatus;
  int wantGets;
  const char* wantLogOnce;         // a log line expected exactly once (NULL: none checked)
  ULONGLONG fileSize = kFileSize;  // the size the answer must name for the whole file; 0: any
};

TEST_F(RequestFixture, RangedGetTakesOnlyTheBytesAskedFor) {
  using R = ServerReply::Range;
  using F = ServerReply::Fault;
  const GetCase cases[] = {
      {"exact 206 at 0", Serve(), 0, kSection, 0, 0, 206, 1, NULL},
      {"exact 206 inside", Serve(), 1048579, kSection, 0, 0, 206, 1, NULL},
      {"the file's last bytes", Serve(), kFileSize - 1000, 1000, 0, 0, 206, 1, NULL},
      {"surplus bytes", Serve(R::Surplus, 100), 1048576, kSection, 0, 1, 206, 1,
       "WinHttpQueryDataAvailable too long"},
      {"short body then close", Serve(R::ShortThenClose, 100), 1048576, kSection, -1, 0, 206, 1,
       NULL},
      {"short body, connection kept", Serve(R::ShortClean, 100), 1048576, kSection, -1, 0, 206, 1,
       NULL},
      {"200 to a range at 0", Serve(R::Whole200), 0, kSection, 0, 1, 200, 1, NULL},
      {"200 to a range above 0", Serve(R::Whole200), 1048576, kSection, -1, 0, 200, 1,
       "check content range failed"},
      {"Content-Range starts later", Serve(R::ShiftedRange, 1), 1048576, kSection, -1, 0, 206, 1,
       "check content range failed"},
      {"206 without Content-Range", Serve(R::NoContentRange), 1048576, kSection, -1, 0, 206, 1,
       NULL},
      {"Content-Range ends later", Serve(R::LongerRange, 4096), 1048576, kSection, -1, 0, 206, 1,
       NULL},
      {"chunked 206", Serve(R::Chunked206), 1048576, kSection, 0, 0, 206, 1, NULL},
      {"416", Status(416), 1048576, kSection, -1, 0, 416, 1, NULL},
      {"404 is not retried", Status(404), 0, kSection, -1, 0, 404, 1,
       "check response code failed, response code=404"},
      {"500", Status(500), 0, kSection, -1, 0, 500, 1, NULL},
      {"reset mid-body", Fault(F::ResetInBody, 100000), 1048576, kSection, -1, 0, 206, 1, NULL},
      {"closed without an answer", Fault(F::CloseWithoutAnswer), 0, kSection, -1, 0, 0, 1, NULL},
      // The bytes and Content-Length of a coded body are not the range's, however right its
      // Content-Range.
      {"deflate-coded body, right Content-Range", Coded("deflate", true), 1048576, kSection, -1, 0,
       206, 1, "check content encoding failed, Content-Encoding=deflate"},
      {"plain bytes labelled deflate", Coded("deflate", false), 1048576, kSection, -1, 0, 206, 1,
       "check content encoding failed"},
      {"gzip label on a 200 at 0", Coded("gzip", false, R::Whole200), 0, kSection, -1, 0, 200, 1,
       "check content encoding failed, Content-Encoding=gzip"},
      {"identity label", Coded("identity", false), 1048576, kSection, 0, 0, 206, 1, NULL},
      {"identity label in capitals", Coded("IDENTITY", false), 1048576, kSection, 0, 0, 206, 1,
       NULL},
      {"identity then gzip", Coded("identity, gzip", false), 1048576, kSection, -1, 0, 206, 1,
       "check content encoding failed"},
      {"a second Content-Encoding line", Coded("identity\r\nContent-Encoding: gzip", false),
       1048576, kSection, -1, 0, 206, 1, "check content encoding failed, Content-Encoding=gzip"},
      // An answer that names another size for the whole file belongs to another file.
      {"206 naming another total", RangeTotal("4194305"), 1048576, kSection, -1, 0, 206, 1,
       "check file size failed, answer's size=4194305, file size=4194304"},
      {"206 naming a smaller total", RangeTotal("2097152"), 1048576, kSection, -1, 0, 206, 1,
       "check file size failed"},
      {"206 with an unknown total", RangeTotal("*"), 1048576, kSection, 0, 0, 206, 1, NULL},
      {"206 naming another total, size not checked", RangeTotal("4194305"), 1048576, kSection, 0, 0,
       206, 1, NULL, 0},
      {"200 at 0 of another length", Whole200Of(kFileSize + 1000), 0, kSection, -1, 0, 200, 1,
       "check file size failed, answer's size=4195304"},
      {"200 at 0 of another length, size not checked", Whole200Of(kFileSize + 1000), 0, kSection, 0,
       1, 200, 1, NULL, 0},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_server.SetReply(c.reply);
    ASSERT_EQ(m_request.Connect(L"127.0.0.1", m_server.Port()), 0);
    m_server.ClearLog();
    int logBefore = c.wantLogOnce != NULL ? m_log.Count(c.wantLogOnce) : 0;
    DWORD more = 9;
    EXPECT_EQ(Get(c.start, c.length, &more, c.fileSize), c.want);
    EXPECT_EQ(more, c.wantMore);
    EXPECT_EQ(m_request.m_dwStatusCode, c.wantStatus);
    EXPECT_EQ(m_server.RequestCount("GET"), c.wantGets);
    if (c.wantLogOnce != NULL) {
      EXPECT_EQ(m_log.Count(c.wantLogOnce) - logBefore, 1);
    }
    if (c.want == 0) {
      EXPECT_EQ(TestHttpServer::FirstMismatch(kSeed, c.start, m_buffer.data(), c.length), -1);
    } else if (c.wantStatus / 100 != 2 || c.reply.range == R::Whole200 ||
               c.reply.range == R::ShiftedRange || !c.reply.contentEncoding.empty() ||
               !c.reply.rangeTotal.empty()) {
      // Refused before the body: not one byte of it lands in the buffer.
      EXPECT_EQ(std::count(m_buffer.begin(), m_buffer.end(), 0xCC), c.length);
    }
  }
}

TEST_F(RequestFixture, ShortBodyFailsUnderASpeedLimitToo) {
  m_tester.m_limitKB = 1024;
  m_server.SetReply(Serve(ServerReply::Range::ShortThenClose, 1000));
  EXPECT_EQ(Get(0, 65536), -1);
  m_server.SetReply(Serve(ServerReply::Range::ShortClean, 1000));
  ASSERT_EQ(m_request.Connect(), 0);
  EXPECT_EQ(Get(0, 65536), -1);
  m_server.SetReply(Serve());
  EXPECT_EQ(Get(65536, 65536), 0);
  EXPECT_EQ(TestHttpServer::FirstMismatch(kSeed, 65536, m_buffer.data(), 65536), -1);
}

TEST_F(RequestFixture, RedirectIsFollowedWithTheSameRange) {
  ServerReply moved = Status(302);
  moved.redirectTo = "/moved.bin";
  m_server.SetReplyFunction(
      [moved](const RequestRecord& r) { return r.path == "/file.bin" ? moved : Serve(); });
  EXPECT_EQ(Get(1048576, kSection), 0);
  EXPECT_EQ(TestHttpServer::FirstMismatch(kSeed, 1048576, m_buffer.data(), kSection), -1);
  std::vector<RequestRecord> seen = m_server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/moved.bin");
  EXPECT_EQ(seen[1].range, "bytes=1048576-1572863");
}

TEST_F(RequestFixture, RefusedConnectionGetsOneReconnectAndSecondAttempt) {
  ASSERT_EQ(m_request.Connect(L"127.0.0.1", m_server.RefusingPort()), 0);
  int sendsBefore = m_api.Sends();
  EXPECT_EQ(Get(0, kSection), -1);
  EXPECT_EQ(m_api.Sends() - sendsBefore, 2);
  EXPECT_EQ(m_request.m_dwLastError, static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
  EXPECT_EQ(m_log.Count("WinHttpSendRequest failed, errno=12029"), 2);
}

// A server that never answers, or stops in the body, ends the GET by the receive time-out.
// The stalls last until the client goes, so nothing but the client's own time-out can end
// the call; the bound tells the hook's time-out from WinHTTP's own (30 s in the body, 90 s
// for headers) and is many times the hook's, so only a wait for the wrong one trips it.
TEST_F(RequestFixture, SilentServerEndsTheGetWithinTheReceiveTimeout) {
  using F = ServerReply::Fault;
  const DWORD bound = Scaled(20000);
  for (F fault : {F::StallBeforeHeaders, F::StallInBody}) {
    ServerReply r = Fault(fault, 100000);
    m_server.SetReply(r);
    ASSERT_EQ(m_request.Connect(), 0);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(Get(0, kSection), -1);
    EXPECT_LT(GetTickCount() - t0, bound);
    DWORD err = m_request.m_dwLastError;
    EXPECT_TRUE(err == ERROR_WINHTTP_TIMEOUT || err == WSAETIMEDOUT) << err;
  }
  // The HEAD has no hook of its own: the bound it gets from the session must hold as well,
  // over both of its attempts.
  ServerReply silent = Fault(F::StallBeforeHeaders);
  m_server.SetReply(silent);
  m_server.ClearLog();
  ASSERT_EQ(m_request.Connect(), 0);
  ULONGLONG size = 0;
  SYSTEMTIME lm;
  DWORD t0 = GetTickCount();
  EXPECT_EQ(m_request.GetDownloadFileInfo(L"/file.bin", &size, &lm), 0);
  EXPECT_LT(GetTickCount() - t0, bound);
  EXPECT_EQ(m_server.RequestCount("HEAD"), 2);
}

// Nothing ticks the slot, so only the cancel can end the GET: its 1 KiB budget is spent at
// once and the rest of the range waits for ever.
TEST_F(RequestFixture, UninitFromAnotherThreadEndsAThrottledGet) {
  m_tester.m_limitKB = 1;
  m_server.SetReply(Serve());
  std::atomic<bool> cancelled{false};
  std::thread canceller([this, &cancelled] {
    // The GET is inside its body, waiting for budget.
    EXPECT_TRUE(WaitUntil([&] { return m_tester.GetAllowedBytes() == 0; }, 30000));
    cancelled = true;
    m_request.Uninit();
  });
  DWORD t0 = GetTickCount();
  EXPECT_EQ(Get(0, 65536), -1);
  EXPECT_TRUE(cancelled) << "the GET ended before the cancel";
  canceller.join();
  EXPECT_LT(GetTickCount() - t0, Scaled(30000));
  EXPECT_EQ(m_request.Connect(), -1);
}

// WinHTTP hands a closed handle's value to the next handle opened anywhere in the process,
// and under Wine a close does not cut a running call. So a cancel must not close a handle
// while the owner is inside a call on it, and the owner must make no call on it afterwards.
TEST_F(RequestFixture, CancelDuringACallNeverLeavesTheOwnerWithAStaleHandle) {
  m_server.SetReply(Serve());
  m_api.m_blockRead = CreateEventW(NULL, TRUE, FALSE, NULL);
  m_api.m_inRead = CreateEventW(NULL, TRUE, FALSE, NULL);
  // A read in the middle of the range, and one that completes it: both GETs fail.
  for (DWORD length : {kSection, static_cast<DWORD>(1000)}) {
    SCOPED_TRACE(length);
    ResetEvent(m_api.m_blockRead);
    ResetEvent(m_api.m_inRead);
    ASSERT_TRUE(m_request.Init(&TestRequestHook, &m_tester, &m_hook));
    ASSERT_EQ(m_request.Connect(L"127.0.0.1", m_server.Port()), 0);
    m_api.m_blockOnce = 1;
    int result = 0;
    std::thread owner([&] { result = Get(0, length); });
    ASSERT_EQ(WaitObject(m_api.m_inRead, 30000), WAIT_OBJECT_0);
    size_t atCancel = m_api.Events().size();
    m_request.Uninit();  // returns at once, although the owner is inside ReadData
    std::vector<std::pair<std::string, HINTERNET>> events = m_api.Events();
    HINTERNET busy = events[atCancel - 1].second;  // the blocked ReadData's handle
    for (size_t i = atCancel; i < events.size(); ++i) EXPECT_NE(events[i].first, "CloseHandle");
    SetEvent(m_api.m_blockRead);
    owner.join();
    EXPECT_EQ(result, -1);

    // Opened by someone else now, a handle may well get the old value again; the owner
    // touched its handles only to close them.
    events = m_api.Events();
    int closes = 0;
    for (size_t i = atCancel; i < events.size(); ++i) {
      if (events[i].first == "CloseHandle") {
        ++closes;
      } else {
        ADD_FAILURE() << events[i].first << " after the cancel";
      }
    }
    EXPECT_EQ(closes, 3);  // request, connection, session
    bool busyClosed = false;
    for (size_t i = atCancel; i < events.size(); ++i)
      busyClosed = busyClosed || (events[i].first == "CloseHandle" && events[i].second == busy);
    EXPECT_TRUE(busyClosed);
  }
  CloseHandle(m_api.m_blockRead);
  CloseHandle(m_api.m_inRead);
  m_api.m_blockRead = m_api.m_inRead = NULL;
}

// --- HEAD, counted at the server ----------------------------------------------------------

struct HeadCase {
  const char* name;
  ServerReply reply;
  bool firstCloses;  // the first HEAD is closed without an answer
  int want;
  int wantHeads;
  ULONGLONG wantSize;
  WORD wantYear;                   // 0: an all-zero time
  const char* firstCoding = NULL;  // the first HEAD's answer carries this Content-Encoding
};

TEST_F(RequestFixture, HeadReportsSizeTimeOrWhyNot) {
  ServerReply noTime = Serve();
  noTime.lastModified = "";
  const HeadCase cases[] = {
      {"good", Serve(), false, 1, 1, kFileSize, 2015},
      {"no Last-Modified", noTime, false, 1, 1, kFileSize, 0},
      {"no Content-Length", HeadLength(NULL), false, -1, 1, 0, 2015},
      {"Content-Length 0", HeadLength("0"), false, 1, 1, 0, 2015},
      {"Content-Length -5", HeadLength("-5"), false, -1, 1, 0, 2015},
      {"Content-Length abc", HeadLength("abc"), false, -1, 1, 0, 2015},
      {"Content-Length 12abc", HeadLength("12abc"), false, -1, 1, 0, 2015},
      {"Content-Length of 64 digits", HeadLength(std::string(64, '1').c_str()), false, -1, 1, 0,
       2015},
      {"Content-Length 2^64-1", HeadLength("18446744073709551615"), false, -1, 1, 0, 2015},
      {"Content-Length 2^64", HeadLength("18446744073709551616"), false, -1, 1, 0, 2015},
      {"Content-Length 2^64-2", HeadLength("18446744073709551614"), false, 1, 1,
       18446744073709551614ULL, 2015},
      {"404 twice", Status(404), false, 404, 2, 0, 0},
      {"403 twice", Status(403), false, 403, 2, 0, 0},
      {"401 twice", Status(401), false, 401, 2, 0, 0},
      {"416 twice", Status(416), false, 416, 2, 0, 0},
      {"500 twice", Status(500), false, 0, 2, 0, 0},
      {"first closed, second good", Serve(), true, 1, 2, kFileSize, 2015},
      // A coded answer's Content-Length is the coded body's: a failed attempt.
      {"gzip twice", Coded("gzip", false), false, 0, 2, 0, 0},
      {"first gzip, second plain", Serve(), false, 1, 2, kFileSize, 2015, "gzip"},
      {"identity", Coded("identity", false), false, 1, 1, kFileSize, 2015},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    m_server.SetReply(c.reply);
    m_server.ClearLog();
    ASSERT_EQ(m_request.Connect(L"127.0.0.1", m_server.Port()), 0);
    if (c.firstCloses) {
      ServerReply closes = c.reply;
      closes.fault = ServerReply::Fault::CloseWithoutAnswer;
      m_server.SetReplyForRequest(1, closes);
    }
    if (c.firstCoding != NULL) {
      ServerReply coded = c.reply;
      coded.contentEncoding = c.firstCoding;
      m_server.SetReplyForRequest(1, coded);
    }
    int exceededBefore = m_log.Count("[CHTTPRequest] [GetDownloadFileInfo] retry time exceed ");
    ULONGLONG size = 12345;
    SYSTEMTIME lm;
    memset(&lm, 0x55, sizeof(lm));
    int r = m_request.GetDownloadFileInfo(L"/file.bin", &size, &lm);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(m_server.RequestCount("HEAD"), c.wantHeads);
    EXPECT_EQ(
        m_log.Count("[CHTTPRequest] [GetDownloadFileInfo] retry time exceed ") - exceededBefore,
        c.wantHeads == 2 && c.want != 1 ? 1 : 0);
    if (c.want == 1) {
      EXPECT_EQ(size, c.wantSize);
      EXPECT_EQ(lm.wYear, c.wantYear);
      if (c.wantYear == 0) {
        SYSTEMTIME zero = {};
        EXPECT_EQ(memcmp(&lm, &zero, sizeof(zero)), 0);
      }
    }
  }
}

}  // namespace
