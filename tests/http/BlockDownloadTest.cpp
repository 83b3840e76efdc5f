#include "httpdown/http/CHTTPBlockDownload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/http/HttpTestUtil.h"
#include "tests/support/TestHttpServer.h"

namespace {

const uint32_t kSeed = 11;

TEST(MapWinHttpError, GivesTheResultUsersExpect) {
  struct Case {
    DWORD error;
    BlockDownloadResult want;
  } cases[] = {
      {ERROR_WINHTTP_TIMEOUT, kBlockTimeout},
      {WSAETIMEDOUT, kBlockTimeout},  // Wine's time-out
      {ERROR_WINHTTP_INVALID_URL, kBlockInvalidUrl},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, kBlockNameNotResolved},
      {ERROR_WINHTTP_LOGIN_FAILURE, kBlockLoginFailure},
      {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, kBlockNeedClientCert},
      {ERROR_WINHTTP_CANNOT_CONNECT, kBlockConnectFailed},
      {ERROR_WINHTTP_CONNECTION_ERROR, kBlockConnectFailed},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, kBlockConnectFailed},  // Wine: closed, no answer
      {ERROR_WINHTTP_SECURE_FAILURE, kBlockConnectFailed},           // an untrusted certificate
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, kBlockConnectFailed},
      {ERROR_WINHTTP_SECURE_INVALID_CA, kBlockConnectFailed},
      {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, kBlockConnectFailed},
      {ERROR_WINHTTP_OPERATION_CANCELLED, kBlockOtherFailure},
      {0, kBlockOtherFailure},
      {ERROR_ACCESS_DENIED, kBlockOtherFailure},
  };
  for (const Case& c : cases) {
    SetLastError(c.error);
    EXPECT_EQ(CHTTPBlockDownload::MapWinHttpError(), c.want) << c.error;
    EXPECT_EQ(GetLastError(), c.error);
  }
}

class BlockFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyEnvironment();
    m_tester.ComputeSpeed();
    ServerReply r;
    r.size = 3 * 524288 + 1000;
    r.seed = kSeed;
    m_server.SetReply(r);
    ASSERT_TRUE(m_dl.Init(&m_tester, &TestRequestHook, &m_hook));
  }

  std::wstring Url(const std::string& path = "/file.bin") { return m_server.Url(path); }

  LogCapture m_log;
  TestHttpServer m_server;
  HookConfig m_hook;
  CSpeedTester m_tester;
  RecordingWinHttp m_api;
  CHTTPBlockDownload m_dl{&m_api};
};

TEST_F(BlockFixture, UrlPartsPortAndFragment) {
  struct Case {
    const wchar_t* url;
    BOOL ok;
    const wchar_t* host;
    INTERNET_PORT port;
    BOOL secure;
    const wchar_t* path;
  } cases[] = {
      {L"http://dl.example.invalid/a/b.exe", TRUE, L"dl.example.invalid", 80, FALSE, L"/a/b.exe"},
      {L"http://dl.example.invalid:8081/b.exe", TRUE, L"dl.example.invalid", 8081, FALSE,
       L"/b.exe"},
      {L"http://user@dl.example.invalid/b.exe", TRUE, L"dl.example.invalid", 80, FALSE, L"/b.exe"},
      {L"https://dl.example.invalid/b.exe", TRUE, L"dl.example.invalid", 443, TRUE, L"/b.exe"},
      {L"https://dl.example.invalid:8443/b.exe", TRUE, L"dl.example.invalid", 8443, TRUE,
       L"/b.exe"},
      {L"http://dl.example.invalid/b.exe?v=2#part", TRUE, L"dl.example.invalid", 80, FALSE,
       L"/b.exe?v=2"},
      {L"not a url", FALSE, NULL, 0, FALSE, NULL},
  };
  for (const Case& c : cases) {
    CHTTPBlockDownload d;
    EXPECT_EQ(d.SetUrl(c.url), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_STREQ(d.HostName(), c.host) << c.url;
    EXPECT_EQ(d.Port(), c.port) << c.url;
    EXPECT_EQ(d.IsSecure(), c.secure) << c.url;
    EXPECT_STREQ(d.UrlPath(), c.path) << c.url;
  }
  CHTTPBlockDownload d;
  EXPECT_FALSE(d.SetUrl((L"http://" + std::wstring(256, L'h') + L"/x").c_str()));
  EXPECT_FALSE(d.SetUrl((L"http://h/" + std::wstring(256, L'p')).c_str()));
  EXPECT_FALSE(d.SetUrl(NULL));
}

// An https link must not be answered by whoever sits on the path in the clear: the request
// goes out over TLS (here to a plain server, so it fails) and no plain GET reaches the server.
TEST_F(BlockFixture, HttpsUrlIsNeverFetchedInTheClear) {
  std::wstring url = Url();
  url.replace(0, 4, L"https");
  ASSERT_TRUE(m_dl.SetUrl(url.c_str()));
  std::vector<BYTE> buf(1000);
  DWORD more = 0;
  EXPECT_NE(m_dl.DownloadBlock(0, 1000, buf.data(), &more), kBlockOk);
  ASSERT_FALSE(m_api.m_openFlags.empty());
  for (DWORD flags : m_api.m_openFlags) EXPECT_TRUE(flags & WINHTTP_FLAG_SECURE);
  EXPECT_EQ(m_api.m_connectPorts.at(0), m_server.Port());
  EXPECT_EQ(m_server.RequestCount("GET"), 0);

  ASSERT_TRUE(m_dl.SetUrl(Url().c_str()));
  EXPECT_TRUE(m_dl.NeedsConnect()) << "a change of scheme is a new connection";
  EXPECT_EQ(m_dl.DownloadBlock(0, 1000, buf.data(), &more), kBlockOk);
  EXPECT_FALSE(m_api.m_openFlags.back() & WINHTTP_FLAG_SECURE);
}

TEST_F(BlockFixture, ConnectsToTheUrlsPortAndSendsNoFragment) {
  ASSERT_TRUE(m_dl.SetUrl(Url("/file.bin?x=1#frag").c_str()));
  std::vector<BYTE> buf(1000);
  DWORD more = 0;
  EXPECT_EQ(m_dl.DownloadBlock(0, 1000, buf.data(), &more), kBlockOk);
  ASSERT_EQ(m_api.m_connectPorts.size(), 1u);
  EXPECT_EQ(m_api.m_connectPorts[0], m_server.Port());
  EXPECT_EQ(m_server.Requests().at(0).path, "/file.bin?x=1");
}

TEST_F(BlockFixture, KeepsTheConnectionForTheSameServerAndFollowsItsNewPath) {
  std::vector<BYTE> buf(1000);
  DWORD more = 0;
  ASSERT_TRUE(m_dl.SetUrl(Url().c_str()));
  EXPECT_EQ(m_dl.DownloadBlock(0, 1000, buf.data(), &more), kBlockOk);
  ASSERT_TRUE(m_dl.SetUrl(Url().c_str()));
  EXPECT_FALSE(m_dl.NeedsConnect());
  ASSERT_TRUE(m_dl.SetUrl(Url("/file.bin.md5").c_str()));
  EXPECT_EQ(m_dl.DownloadBlock(0, 1000, buf.data(), &more), kBlockOk);
  EXPECT_EQ(m_api.m_connectServers.size(), 1u);  // no reconnect
  EXPECT_EQ(m_server.Requests().at(1).path, "/file.bin.md5");

  // Another server (here: the same host on another port) means a new connection.
  TestHttpServer other;
  other.SetReply(ServerReply());
  ASSERT_TRUE(m_dl.SetUrl(other.Url().c_str()));
  EXPECT_TRUE(m_dl.NeedsConnect());
  EXPECT_EQ(m_dl.DownloadBlock(0, 1000, buf.data(), &more), kBlockOk);
  EXPECT_EQ(m_api.m_connectPorts.back(), other.Port());
  EXPECT_EQ(other.RequestCount("GET"), 1);
}

TEST_F(BlockFixture, FailedBlockReconnectsBeforeTheNextOne) {
  ASSERT_TRUE(m_dl.SetUrl(Url().c_str()));
  std::vector<BYTE> buf(524288);
  DWORD more = 0;
  ServerReply good = ServerReply();
  good.size = 3 * 524288;
  good.seed = kSeed;
  ServerReply bad = good;
  bad.range = ServerReply::Range::ShortThenClose;
  bad.delta = 10;
  m_server.SetReply(bad);
  EXPECT_NE(m_dl.DownloadBlock(524288, 524288, buf.data(), &more), kBlockOk);
  EXPECT_EQ(m_log.Count("[CHTTPBlockDownload] [DownloadBlock] download file result = -1 "), 1);
  EXPECT_TRUE(m_dl.NeedsConnect());
  m_server.SetReply(good);
  size_t connects = m_api.m_connectServers.size();
  EXPECT_EQ(m_dl.DownloadBlock(524288, 524288, buf.data(), &more), kBlockOk);
  EXPECT_EQ(m_api.m_connectServers.size(), connects + 1);
  EXPECT_EQ(TestHttpServer::FirstMismatch(kSeed, 524288, buf.data(), buf.size()), -1);
}

// The file's size given to the downloader is what every range's answer must name; 0 leaves
// the answers unchecked, as for a downloader that was never told.
TEST_F(BlockFixture, ABlockOfAFileOfAnotherSizeIsAFailedBlock) {
  const uint64_t size = 3 * 524288 + 1000;
  ASSERT_TRUE(m_dl.SetUrl(Url().c_str()));
  std::vector<BYTE> buf(524288);
  DWORD more = 0;
  struct Case {
    const char* name;
    ULONGLONG fileSize;
    const char* total;  // the Content-Range total the server names; "" the file's own
    bool want;
  } cases[] = {
      {"not told", 0, "1573865", true},          {"the file's own total", size, "", true},
      {"another total", size, "1573865", false}, {"an unknown total", size, "*", true},
      {"told again, 0", 0, "1573865", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerReply r;
    r.size = size;
    r.seed = kSeed;
    r.rangeTotal = c.total;
    m_server.SetReply(r);
    m_dl.SetFileSize(c.fileSize);
    buf.assign(buf.size(), 0xCC);
    EXPECT_EQ(m_dl.DownloadBlock(524288, 524288, buf.data(), &more) == kBlockOk, c.want);
    if (c.want) {
      EXPECT_EQ(TestHttpServer::FirstMismatch(kSeed, 524288, buf.data(), buf.size()), -1);
    } else {
      EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xCC), 524288);
      EXPECT_TRUE(m_dl.NeedsConnect());
    }
  }
}

// The ".md5" file is fetched after its own HEAD; a range of it that names another total
// means it changed between the HEAD and the GET: nothing of it is kept.
TEST_F(BlockFixture, DownloadFileRefusesRangesOfAnotherSizeThanItsHead) {
  TempDir dir;
  ServerReply r;
  r.size = 524288 + 777;
  r.seed = kSeed;
  ServerReply changed = r;
  changed.rangeTotal = "525066";
  m_server.SetReplyFunction(
      [&](const RequestRecord& rec) { return rec.range.find("bytes=524288-") == 0 ? changed : r; });
  m_dl.SetFileSize(12345);  // the target file's size does not apply to DownloadFile
  ASSERT_TRUE(m_dl.SetUrl(Url("/file.bin.md5").c_str()));
  std::wstring addr;
  DWORD status, err;
  const std::wstring target = dir.File(L"file.md5");
  EXPECT_NE(m_dl.DownloadFile(target.c_str(), &addr, &status, &err), kBlockOk);
  EXPECT_FALSE(FileExists(target));
  EXPECT_EQ(m_server.RequestCount("GET"), 2);
  EXPECT_EQ(m_log.Count("check file size failed, answer's size=525066, file size=525065"), 1);

  m_server.SetReplyFunction(nullptr);
  m_server.SetReply(r);
  EXPECT_EQ(m_dl.DownloadFile(target.c_str(), &addr, &status, &err), kBlockOk);
  std::string bytes = ReadFileBytes(target);
  ASSERT_EQ(bytes.size(), r.size);
  EXPECT_EQ(TestHttpServer::FirstMismatch(kSeed, 0, bytes.data(), bytes.size()), -1);
}

TEST_F(BlockFixture, RefusedPortIsAFailedConnect) {
  CHTTPBlockDownload d(&m_api);
  ASSERT_TRUE(d.Init(&m_tester, &TestRequestHook, &m_hook));
  wchar_t url[64];
  _snwprintf(url, 63, L"http://127.0.0.1:%u/file.bin", m_server.RefusingPort());
  url[63] = 0;
  ASSERT_TRUE(d.SetUrl(url));
  std::vector<BYTE> buf(1000);
  DWORD more = 0;
  EXPECT_EQ(d.DownloadBlock(0, 1000, buf.data(), &more), kBlockConnectFailed);
  HttpFileInfo info = {};
  std::wstring addr;
  DWORD status = 1, err = 1;
  EXPECT_EQ(d.GetFileInfo(&info, &addr, &status, &err), kBlockConnectFailed);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
}

TEST_F(BlockFixture, NotInitialisedDownloaderSendsNothing) {
  CHTTPBlockDownload d(&m_api);
  ASSERT_TRUE(d.SetUrl(Url().c_str()));
  std::vector<BYTE> buf(100);
  DWORD more = 0;
  EXPECT_EQ(d.DownloadBlock(0, 100, buf.data(), &more), kBlockNotInitialised);
  HttpFileInfo info = {};
  std::wstring addr;
  DWORD status, err;
  EXPECT_EQ(d.GetFileInfo(&info, &addr, &status, &err), kBlockNotInitialised);
  EXPECT_EQ(m_server.RequestCount(), 0);
}

TEST_F(BlockFixture, FileInfoResultsAndOutParameters) {
  struct Case {
    const char* name;
    int status;
    ServerReply::Length length;
    BlockDownloadResult want;
    DWORD wantStatus;
  } cases[] = {
      {"200", 0, ServerReply::Length::Good, kBlockOk, 200},
      {"no Content-Length", 0, ServerReply::Length::Missing, kBlockNoFileLength, 200},
      {"404", 404, ServerReply::Length::Good, kBlockFileNotFound, 404},
      {"403", 403, ServerReply::Length::Good, kBlockForbidden, 403},
      {"401", 401, ServerReply::Length::Good, kBlockLoginFailure, 401},
      {"407", 407, ServerReply::Length::Good, kBlockOtherFailure, 407},
      {"416", 416, ServerReply::Length::Good, kBlockOtherFailure, 416},
      {"500", 500, ServerReply::Length::Good, kBlockOtherFailure, 500},
  };
  ASSERT_TRUE(m_dl.SetUrl(Url().c_str()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerReply r;
    r.size = 1234567;
    r.status = c.status;
    r.length = c.length;
    m_server.SetReply(r);
    HttpFileInfo info = {};
    std::wstring addr = L"old";
    DWORD status = 1, err = 1;
    EXPECT_EQ(m_dl.GetFileInfo(&info, &addr, &status, &err), c.want);
    EXPECT_EQ(status, c.wantStatus);
    EXPECT_EQ(addr, L"127.0.0.1");
    if (c.want == kBlockOk) {
      EXPECT_EQ(info.size, 1234567u);
      EXPECT_EQ(err, 0u);
    }
  }
  std::wstring addr = L"old";
  DWORD status = 1, err = 1;
  EXPECT_EQ(m_dl.GetFileInfo(NULL, &addr, &status, &err), kBlockBadParam);
  EXPECT_EQ(addr, L"");
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(err, 0u);
}

TEST_F(BlockFixture, DownloadFileWritesTheWholeFileOrLeavesNone) {
  TempDir dir;
  ServerReply r;
  r.size = 2 * 524288 + 777;
  r.seed = kSeed;
  m_server.SetReply(r);
  ASSERT_TRUE(m_dl.SetUrl(Url().c_str()));
  std::wstring addr;
  DWORD status, err;
  std::wstring target = dir.File(L"sub\\deeper\\file.md5");
  EXPECT_EQ(m_dl.DownloadFile(target.c_str(), &addr, &status, &err), kBlockOk);
  std::string bytes = ReadFileBytes(target);
  ASSERT_EQ(bytes.size(), r.size);
  EXPECT_EQ(TestHttpServer::FirstMismatch(kSeed, 0, bytes.data(), bytes.size()), -1);
  EXPECT_EQ(m_server.RequestCount("GET"), 3);

  r.size = 0;
  m_server.SetReply(r);
  std::wstring empty = dir.File(L"empty.md5");
  EXPECT_EQ(m_dl.DownloadFile(empty.c_str(), &addr, &status, &err), kBlockOk);
  EXPECT_TRUE(FileExists(empty));
  EXPECT_EQ(ReadFileBytes(empty).size(), 0u);

  // The second range fails: the half-written file is removed.
  r.size = 2 * 524288;
  m_server.SetReply(r);
  ServerReply broken = r;
  broken.fault = ServerReply::Fault::ResetInBody;
  broken.faultAfter = 1000;
  m_server.SetReplyFunction(
      [&](const RequestRecord& rec) { return rec.range.find("bytes=524288-") == 0 ? broken : r; });
  std::wstring partial = dir.File(L"partial.md5");
  EXPECT_NE(m_dl.DownloadFile(partial.c_str(), &addr, &status, &err), kBlockOk);
  EXPECT_FALSE(FileExists(partial));
  m_server.SetReplyFunction(nullptr);

  EXPECT_EQ(m_dl.DownloadFile(L"nofolder.md5", &addr, &status, &err), kBlockOtherFailure);
  WriteFileBytes(dir.File(L"afile"), "x");
  EXPECT_EQ(m_dl.DownloadFile(dir.File(L"afile\\sub\\x.md5").c_str(), &addr, &status, &err),
            kBlockCreateFolderFailed);
  EXPECT_EQ(m_log.Count("CreateDirectory("), 1);
}

TEST(CreateDirectoryTree, CreatesEveryMissingLevel) {
  TempDir dir;
  std::wstring deep = dir.File(L"a\\b\\c");
  EXPECT_TRUE(CHTTPBlockDownload::CreateDirectoryTree(deep.c_str()));
  EXPECT_TRUE(FileExists(deep));
  EXPECT_TRUE(CHTTPBlockDownload::CreateDirectoryTree((deep + L"\\").c_str()));
  EXPECT_TRUE(CHTTPBlockDownload::CreateDirectoryTree(dir.Path().c_str()));
}

}  // namespace
