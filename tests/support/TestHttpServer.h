#pragma once
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the server answers one request with. The defaults serve the resource as it is:
// HEAD 200 with Content-Length and Last-Modified, GET with Range an exact 206, GET without
// Range a 200 with the whole body.
struct ServerReply {
  // The resource: its bytes are TestHttpServer::ContentByte(seed, offset).
  uint64_t size = 1 << 20;
  uint32_t seed = 1;
  std::string lastModified = "Wed, 21 Oct 2015 07:28:00 GMT";  // empty: no header

  // Content-Length of a HEAD answer.
  enum class Length { Good, Missing, Text } length = Length::Good;
  std::string lengthText;  // sent as is with Length::Text ("-5", "abc", ...)

  // How a GET with a Range header is answered; delta is the bytes of the fault.
  enum class Range {
    Exact206,        // 206, exact Content-Range and body
    Whole200,        // ignores Range: 200 and the whole body
    ShiftedRange,    // 206 whose Content-Range and body start delta bytes later
    NoContentRange,  // 206 without Content-Range
    LongerRange,     // 206 whose Content-Range and body end delta bytes later
    Surplus,         // exact Content-Range, but delta more body bytes than the range
    ShortThenClose,  // exact headers, delta bytes short, then the connection closes
    ShortClean,      // Content-Length and body delta bytes short, connection kept
    Chunked206,      // exact 206, body sent chunked
  } range = Range::Exact206;
  uint64_t delta = 1;

  // A status instead of the resource (404, 403, 401 and 407 with their challenges, 416 with
  // "bytes */size", 500, 301/302/307 to redirectTo). 0: serve the resource.
  int status = 0;
  std::string redirectTo;  // a path on this server

  enum class Fault {
    None,
    CloseWithoutAnswer,  // read the request, close
    StallBeforeHeaders,  // wait stallMs (or until the server stops), then close
    StallInBody,         // after faultAfter body bytes wait stallMs, then go on
    ResetInBody,         // after faultAfter body bytes reset the connection
  } fault = Fault::None;
  uint64_t faultAfter = 0;
  uint32_t stallMs = 0xFFFFFFFF;

  // The resource's bytes as given instead of the seeded content (size follows them).
  std::shared_ptr<const std::string> body;
  uint64_t flipAt = UINT64_MAX;  // the body byte at this resource offset is sent inverted

  // Content coding of a GET or HEAD answer: the Content-Encoding header (empty: none), and
  // whether a GET's body is its bytes coded (a zlib stream, see CodedBody) with the coded
  // length as Content-Length, or the plain bytes under the label.
  std::string contentEncoding;
  bool codedBody = false;
  std::string rangeTotal;  // the total a 206's Content-Range names; empty: the resource's size

  uint32_t bytesPerSecond = 0;  // pace of the body on this connection; 0 = unpaced
  bool closeAfter = false;      // answer with "Connection: close"
};

struct RequestRecord {
  int index = 0;       // 1-based, in arrival order
  int connection = 0;  // 1-based id of the connection it came on
  std::string method;
  std::string path;
  std::string range;                                  // value of the Range header; empty when none
  std::string headers;                                // every header line as received, CR LF ended
  std::string Header(const std::string& name) const;  // value of one header; "" when none
};

// An HTTP/1.1 server for the tests, inside the test process: 127.0.0.1 only, on a port the
// system picks, one thread per connection, keep-alive. Every request is recorded. What it
// answers is set per test and may change between requests. Thread-safe; the destructor
// stops every thread (stalls end with it).
class TestHttpServer {
 public:
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t Port() const { return m_port; }
  std::wstring Url(const std::string& path = "/file.bin") const;

  void SetReply(const ServerReply& reply);
  // Answer the k-th request (1-based, counted from the start or the last ClearLog) with this
  // reply instead; the others get the usual one.
  void SetReplyForRequest(int k, const ServerReply& reply);
  // Decide per request (overrides both of the above while set).
  void SetReplyFunction(std::function<ServerReply(const RequestRecord&)> chooser);

  std::vector<RequestRecord> Requests() const;
  int RequestCount(const std::string& method = std::string()) const;
  int ConnectionCount() const { return m_connections.load(); }
  // Connections whose handler has not ended yet: once 0, every byte sent on them is counted.
  int OpenConnectionCount() const { return m_openConnections.load(); }
  uint64_t BodyBytesSent() const { return m_bodyBytes.load(); }
  // Forgets the requests seen and the per-request replies; numbering starts again at 1.
  void ClearLog();

  void Stop();

  static uint8_t ContentByte(uint32_t seed, uint64_t offset);
  static void FillContent(uint32_t seed, uint64_t offset, void* out, size_t length);
  // The content at [offset, offset + length) as a zlib stream of stored deflate blocks: what
  // "Content-Encoding: deflate" means, decoding to the content, never equal to it.
  static std::string CodedBody(uint32_t seed, uint64_t offset, size_t length);
  // Offset of the first byte that differs from the content, or -1 when all match.
  static int64_t FirstMismatch(uint32_t seed, uint64_t offset, const void* data, size_t length);
  // A port of 127.0.0.1 that refuses connections while this server lives: it stays bound,
  // never listening, so no other test can take it meanwhile.
  uint16_t RefusingPort();

 private:
  void AcceptLoop();
  void Serve(uintptr_t sock, int connection);
  ServerReply ReplyFor(const RequestRecord& rec);

  uintptr_t m_listen;
  uint16_t m_port;
  uintptr_t m_refusing;  // guarded by m_mutex
  uint16_t m_refusingPort;
  std::atomic<bool> m_stop;
  std::atomic<int> m_connections;
  std::atomic<int> m_openConnections;
  std::atomic<uint64_t> m_bodyBytes;
  mutable std::mutex m_mutex;  // guards everything below
  ServerReply m_reply;
  std::map<int, ServerReply> m_perRequest;
  std::function<ServerReply(const RequestRecord&)> m_chooser;
  std::vector<RequestRecord> m_log;
  int m_nextIndex;
  std::thread m_acceptThread;
  std::vector<std::thread> m_connThreads;
};
