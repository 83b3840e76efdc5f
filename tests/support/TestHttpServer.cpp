#include "tests/support/TestHttpServer.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>

namespace {

// Upper limit for one send call, one generated piece of a body and one HTTP chunk.
const size_t kSendChunk = 16 * 1024;
// Longest wait in select before the stop flag is looked at again.
const int kPollMs = 20;

struct WinsockInit {
  WinsockInit() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockInit() { WSACleanup(); }
};

// Scrambles a word number and a seed into the four content bytes of that word. The high half is
// mixed in so that content past 16 GiB, where the word number exceeds 32 bits, does not repeat the
// beginning.
uint32_t Mix(uint64_t word, uint32_t seed) {
  uint32_t x = static_cast<uint32_t>(word) ^ (static_cast<uint32_t>(word >> 32) * 0x9E3779B1u) ^
               (seed * 0x85EBCA6Bu);
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string U64(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(v));
  return buf;
}

// Parses "bytes=A-B" or "bytes=A-"; FALSE for anything else.
bool ParseRange(const std::string& value, uint64_t* first, uint64_t* last, bool* open) {
  unsigned long long a = 0, b = 0;
  char dash = 0;
  std::string v = Lower(value);
  size_t eq = v.find('=');
  if (v.compare(0, 5, "bytes") != 0 || eq == std::string::npos) return false;
  const char* p = v.c_str() + eq + 1;
  while (*p == ' ') ++p;
  // n counts the fields read: "0-99" gives 3, "100-" gives 2 and means an open end, and the suffix
  // form "-500" gives 1 and is refused. Serve treats a refused range as if none had been asked
  // for.
  int n = sscanf(p, "%llu%c%llu", &a, &dash, &b);
  if (n < 2 || dash != '-') return false;
  *first = a;
  *open = n == 2;
  *last = n == 3 ? b : 0;
  return true;
}

// One connection's socket and its pacing.
class Conn {
 public:
  // Borrows the socket and the server's stop flag and byte counter; Serve closes the socket.
  Conn(SOCKET s, std::atomic<bool>& stop, std::atomic<uint64_t>& bodyBytes)
      : m_s(s), m_stop(stop), m_bodyBytes(bodyBytes) {}

  // False covers both a timeout and an error, so callers loop and check the stop flag between
  // waits. The set is rebuilt on each call because select overwrites it.
  bool Wait(bool forWrite, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(m_s, &set);
    timeval tv = {0, ms * 1000};
    int r = select(0, forWrite ? NULL : &set, forWrite ? &set : NULL, NULL, &tv);
    return r > 0;
  }

  // Appends what arrives to m_in; false when the peer closed or the server stops.
  bool Receive() {
    while (!m_stop.load()) {
      if (!Wait(false, kPollMs)) continue;
      char buf[4096];
      int n = recv(m_s, buf, sizeof(buf), 0);
      // Readiness reported by select is only a hint on this non-blocking socket, so an empty read
      // goes back to waiting.
      if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
      if (n <= 0) return false;
      m_in.append(buf, n);
      return true;
    }
    return false;
  }

  // Loops because send may accept fewer bytes than offered. False means the connection is of no
  // more use: the peer failed or the server is stopping.
  bool SendRaw(const char* p, size_t n) {
    while (n > 0) {
      if (m_stop.load()) return false;
      if (!Wait(true, kPollMs)) continue;
      int chunk = static_cast<int>(std::min(n, kSendChunk));
      int sent = send(m_s, p, chunk, 0);
      if (sent < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
      if (sent <= 0) return false;
      p += sent;
      n -= sent;
    }
    return true;
  }

  bool SendText(const std::string& s) { return SendRaw(s.data(), s.size()); }

  // Body bytes, paced when a rate is set; counted once they are handed to the socket.
  bool SendBody(const char* p, size_t n, uint32_t rate) {
    while (n > 0) {
      size_t chunk = std::min(n, kSendChunk);
      if (rate > 0) {
        // A paced piece is a fiftieth of a second's worth, and at least 1 byte so that rates below
        // 50 still advance.
        chunk = std::min<size_t>(chunk, std::max<uint32_t>(rate / 50, 1));
        for (;;) {
          if (m_stop.load()) return false;
          double elapsed =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - m_paceStart).count();
          // Waits until the total including this piece fits the time elapsed: at 100000 bytes per
          // second the pieces are 2000 bytes and the first leaves after 20 ms.
          if (static_cast<double>(m_paced + chunk) <= elapsed * rate) break;
          ::Sleep(5);
        }
      }
      if (!SendRaw(p, chunk)) return false;
      m_bodyBytes += chunk;
      m_paced += chunk;
      p += chunk;
      n -= chunk;
    }
    return true;
  }

  // Clock and byte count must restart together. If a stall were left on the clock, the elapsed
  // time would count as credit and the rest of the body would go out in a burst.
  void StartPacing() {
    m_paceStart = std::chrono::steady_clock::now();
    m_paced = 0;
  }

  // Sleeps in 10 ms steps so that a long stall cannot hold up Stop; false when the server is
  // stopping.
  bool Pause(uint32_t ms) {
    for (uint32_t waited = 0; waited < ms && !m_stop.load(); waited += 10) ::Sleep(10);
    return !m_stop.load();
  }

  // Lingering with a zero timeout makes the later closesocket abort the connection with a reset
  // instead of closing it in order.
  void Reset() {
    linger l = {1, 0};
    setsockopt(m_s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof(l));
  }

  // Received bytes not yet consumed; a request sent early stays here for the next round of Serve.
  std::string m_in;

 private:
  SOCKET m_s;
  std::atomic<bool>& m_stop;
  std::atomic<uint64_t>& m_bodyBytes;
  std::chrono::steady_clock::time_point m_paceStart;
  uint64_t m_paced = 0;
};

}  // namespace

// Searches the stored header lines without regard to case and returns the first match, less its
// leading spaces. The colon is part of the search text, so "Range" does not match "Range-Unit:". A
// missing header and an empty one both give an empty string.
std::string RequestRecord::Header(const std::string& name) const {
  std::string want = Lower(name) + ":";
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find("\r\n", pos);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(pos, end - pos);
    if (Lower(line.substr(0, want.size())) == want) {
      size_t v = want.size();
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end + 2;
  }
  return std::string();
}

uint8_t TestHttpServer::ContentByte(uint32_t seed, uint64_t offset) {
  // Four bytes come from each mixed word, lowest first: offset 6 is word 1, shifted right by 16.
  // Any range can thus be produced or checked without its predecessors.
  return static_cast<uint8_t>(Mix(offset / 4, seed) >> (8 * (offset % 4)));
}

void TestHttpServer::FillContent(uint32_t seed, uint64_t offset, void* out, size_t length) {
  uint8_t* p = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < length; ++i) p[i] = ContentByte(seed, offset + i);
}

// The result is an index into data, not an offset in the resource; -1 means that everything
// matched.
int64_t TestHttpServer::FirstMismatch(uint32_t seed, uint64_t offset, const void* data,
                                      size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    if (p[i] != ContentByte(seed, offset + i)) return static_cast<int64_t>(i);
  }
  return -1;
}

// Wraps the content in a valid zlib stream without compressing it, using stored blocks only. 70000
// bytes become blocks of 65535 and 4465, and 2 + 5 + 65535 + 5 + 4465 + 4 = 70016 bytes in all.
std::string TestHttpServer::CodedBody(uint32_t seed, uint64_t offset, size_t length) {
  std::string plain(length, '\0');
  FillContent(seed, offset, &plain[0], length);
  std::string out("\x78\x01", 2);  // deflate, 32 KiB window, no dictionary
  size_t at = 0;
  // The body runs at least once, so empty content still gets the final block a stream must have.
  do {
    // A stored block's length field has 16 bits. It is written low byte first, followed by its
    // complement.
    const size_t n = std::min<size_t>(length - at, 65535);
    out += static_cast<char>(at + n == length ? 1 : 0);  // stored block, final when last
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(plain, at, n);
    at += n;
  } while (at < length);
  uint32_t a = 1, b = 0;  // Adler-32 of the plain bytes
  for (char c : plain) {
    a = (a + static_cast<uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  const uint32_t adler = (b << 16) | a;
  // The checksum goes high byte first, unlike the block lengths.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xFF);
  return out;
}

// A socket bound to a port of 127.0.0.1 that the system picks; INVALID_SOCKET on failure.
static SOCKET BindLoopback(uint16_t* port) {
  // Starts Winsock once, before the first socket of any server, and keeps it up until the process
  // ends.
  static WinsockInit s_init;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof(addr);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    return INVALID_SOCKET;
  }
  *port = ntohs(addr.sin_port);
  return s;
}

// Returns a port that is bound but never listened on, so connections to it are refused while no
// other program can take it. The socket is made on first use and held until the destructor; 0
// means that it could not be made.
uint16_t TestHttpServer::RefusingPort() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_refusing == INVALID_SOCKET) {
    uint16_t port = 0;
    SOCKET s = BindLoopback(&port);
    if (s == INVALID_SOCKET) return 0;
    m_refusing = s;
    m_refusingPort = port;
  }
  return m_refusingPort;
}

TestHttpServer::TestHttpServer()
    : m_listen(INVALID_SOCKET),
      m_port(0),
      m_refusing(INVALID_SOCKET),
      m_refusingPort(0),
      m_stop(false),
      m_connections(0),
      m_openConnections(0),
      m_bodyBytes(0),
      m_nextIndex(1) {
  uint16_t port = 0;
  SOCKET s = BindLoopback(&port);
  // On failure the port stays 0 and no thread is started; Stop copes with that state.
  if (s == INVALID_SOCKET) return;
  if (listen(s, SOMAXCONN) != 0) {
    closesocket(s);
    return;
  }
  m_port = port;
  // Must be set before the thread starts, since AcceptLoop reads it once at its beginning.
  m_listen = s;
  m_acceptThread = std::thread(&TestHttpServer::AcceptLoop, this);
}

TestHttpServer::~TestHttpServer() {
  Stop();
  if (m_refusing != INVALID_SOCKET) closesocket(m_refusing);
}

// Only the first call does the work. The accept thread is joined first, so no connection thread
// can be added after the list is taken and the listener is not closed under a running select.
void TestHttpServer::Stop() {
  if (m_stop.exchange(true)) return;
  if (m_acceptThread.joinable()) m_acceptThread.join();
  if (m_listen != INVALID_SOCKET) closesocket(m_listen);
  m_listen = INVALID_SOCKET;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken out under the lock but joined without it: a connection thread may still need m_mutex
    // to log a request or choose its reply.
    threads.swap(m_connThreads);
  }
  for (std::thread& t : threads) t.join();
}

std::wstring TestHttpServer::Url(const std::string& path) const {
  wchar_t buf[64];
  _snwprintf(buf, 63, L"http://127.0.0.1:%u", static_cast<unsigned>(m_port));
  buf[63] = 0;
  // Widens the path byte by byte, so it should be plain ASCII.
  return std::wstring(buf) + std::wstring(path.begin(), path.end());
}

void TestHttpServer::SetReply(const ServerReply& reply) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_reply = reply;
}

// k is matched against RequestRecord::index, which starts at 1 and runs across all connections.
void TestHttpServer::SetReplyForRequest(int k, const ServerReply& reply) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_perRequest[k] = reply;
}

void TestHttpServer::SetReplyFunction(std::function<ServerReply(const RequestRecord&)> chooser) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_chooser = chooser;
}

std::vector<RequestRecord> TestHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_log;
}

int TestHttpServer::RequestCount(const std::string& method) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (method.empty()) return static_cast<int>(m_log.size());
  return static_cast<int>(std::count_if(
      m_log.begin(), m_log.end(), [&](const RequestRecord& r) { return r.method == method; }));
}

// Also drops the replies set for single requests and restarts the numbering at 1, so call this
// before SetReplyForRequest. The default reply and the chooser stay.
void TestHttpServer::ClearLog() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_log.clear();
  m_perRequest.clear();
  m_nextIndex = 1;
}

ServerReply TestHttpServer::ReplyFor(const RequestRecord& rec) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A chooser overrides both other kinds of reply. It runs with m_mutex held, so it must not call
  // server methods that lock it, such as Requests or SetReply.
  if (m_chooser) return m_chooser(rec);
  auto found = m_perRequest.find(rec.index);
  return found != m_perRequest.end() ? found->second : m_reply;
}

void TestHttpServer::AcceptLoop() {
  SOCKET listener = static_cast<SOCKET>(m_listen);
  while (!m_stop.load()) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    timeval tv = {0, kPollMs * 1000};
    // Timeouts and errors both lead back to the stop check.
    if (select(0, &set, NULL, NULL, &tv) <= 0) continue;
    SOCKET s = accept(listener, NULL, NULL);
    if (s == INVALID_SOCKET) continue;
    // Under Wine a select may report a socket readable whose recv then blocks: a blocked
    // connection thread would hold Stop for ever, so every call returns at once instead.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    int id = ++m_connections;
    // Raised before the thread exists, so its decrement cannot come first.
    ++m_openConnections;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connThreads.emplace_back(&TestHttpServer::Serve, this, static_cast<uintptr_t>(s), id);
  }
}

// Serves one connection until it ends. Within the loop, continue waits for the next request on the
// same socket, while break leads to the closesocket at the end.
void TestHttpServer::Serve(uintptr_t sockValue, int connection) {
  // Lowers the count on every way out, and only after the socket has been closed.
  struct Ended {
    std::atomic<int>& open;
    ~Ended() { --open; }
  } ended{m_openConnections};
  SOCKET s = static_cast<SOCKET>(sockValue);
  Conn conn(s, m_stop, m_bodyBytes);
  bool open = true;
  while (open && !m_stop.load()) {
    size_t end;
    while ((end = conn.m_in.find("\r\n\r\n")) == std::string::npos) {
      if (!conn.Receive()) {
        closesocket(s);
        return;
      }
    }
    // Keeps the line end of the last header and drops the blank line; whatever follows stays in
    // m_in.
    std::string head = conn.m_in.substr(0, end + 2);
    conn.m_in.erase(0, end + 4);

    RequestRecord rec;
    rec.connection = connection;
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    rec.method = line.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from 4 give "/a".
    rec.path = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    rec.headers = head.substr(lineEnd + 2);
    rec.range = rec.Header("Range");
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Number and log entry are made under one lock, so the log is in index order. Logging comes
      // before the reply is chosen, so requests that are never answered are recorded too.
      rec.index = m_nextIndex++;
      m_log.push_back(rec);
    }
    ServerReply r = ReplyFor(rec);
    // A supplied body sets the size itself, whatever the reply said.
    if (r.body) r.size = r.body->size();
    bool head_only = rec.method == "HEAD";
    bool keep = !r.closeAfter && Lower(rec.Header("Connection")) != "close";

    if (r.fault == ServerReply::Fault::CloseWithoutAnswer) break;
    if (r.fault == ServerReply::Fault::StallBeforeHeaders) {
      conn.Pause(r.stallMs);
      break;
    }

    int status = 200;
    // Where the content starts, how many bytes are really sent and what Content-Length claims are
    // kept apart, so that a fault can make them disagree.
    uint64_t bodyFrom = 0, bodyLen = r.size, declared = r.size;
    std::string extra;
    bool chunked = false;
    bool closeShort = false;
    uint64_t first = 0, last = 0;
    bool openEnd = false;
    bool ranged =
        !head_only && !rec.range.empty() && ParseRange(rec.range, &first, &last, &openEnd);
    // A fixed status skips ranges, content and body faults, and sends a short text of its own.
    if (r.status != 0) {
      status = r.status;
      std::string body = "error\n";
      if (status == 401) extra += "WWW-Authenticate: Basic realm=\"orvo-test\"\r\n";
      if (status == 407) extra += "Proxy-Authenticate: Basic realm=\"orvo-proxy\"\r\n";
      if (status == 416) extra += "Content-Range: bytes */" + U64(r.size) + "\r\n";
      if (status / 100 == 3) {
        char loc[64];
        snprintf(loc, sizeof(loc), "http://127.0.0.1:%u", static_cast<unsigned>(m_port));
        extra += "Location: " + std::string(loc) + r.redirectTo + "\r\n";
      }
      std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" +
                        extra + "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                        (keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n") + "\r\n";
      if (!head_only) out += body;
      if (!conn.SendText(out)) break;
      if (!keep) break;
      continue;
    }

    if (ranged) {
      // An open end or one past the resource is cut to the last byte: "900-" of 1000 bytes becomes
      // 900-999. An empty resource always fails the next test and gets a 416.
      if (openEnd || last >= r.size) last = r.size == 0 ? 0 : r.size - 1;
      if (first >= r.size || last < first) {
        std::string out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                          U64(r.size) + "\r\nContent-Length: 0\r\n\r\n";
        if (!conn.SendText(out)) break;
        continue;
      }
      uint64_t len = last - first + 1;
      // What Content-Range will say, separate from the bytes served.
      uint64_t crFirst = first, crLast = last;
      status = 206;
      bodyFrom = first;
      bodyLen = declared = len;
      switch (r.range) {
        case ServerReply::Range::Exact206:
          break;
        case ServerReply::Range::Whole200:
          status = 200;
          bodyFrom = 0;
          bodyLen = declared = r.size;
          break;
        // Header and bytes move together, so the answer agrees with itself but not with the
        // request: 0-99 with a delta of 10 becomes 10-109.
        case ServerReply::Range::ShiftedRange:
          crFirst += r.delta;
          crLast += r.delta;
          bodyFrom += r.delta;
          break;
        case ServerReply::Range::NoContentRange:
          break;
        // Header, length and body all run on past the requested end.
        case ServerReply::Range::LongerRange:
          crLast += r.delta;
          bodyLen = declared = len + r.delta;
          break;
        // More bytes come than Content-Range announces.
        case ServerReply::Range::Surplus:
          bodyLen = declared = len + r.delta;
          break;
        // Content-Length keeps the full length while the body stops early, so the client sees the
        // connection close in mid-body.
        case ServerReply::Range::ShortThenClose:
          bodyLen = len - std::min(len, r.delta);
          closeShort = true;
          break;
        // Content-Length agrees with the shortened body; only Content-Range still names the full
        // range.
        case ServerReply::Range::ShortClean:
          bodyLen = declared = len - std::min(len, r.delta);
          break;
        case ServerReply::Range::Chunked206:
          chunked = true;
          break;
      }
      if (status == 206 && r.range != ServerReply::Range::NoContentRange) {
        // Unless a text is given, the total is raised to cover crLast, so a range shifted past the
        // end still looks well formed.
        extra += "Content-Range: bytes " + U64(crFirst) + "-" + U64(crLast) + "/" +
                 (r.rangeTotal.empty() ? U64(std::max(r.size, crLast + 1)) : r.rangeTotal) + "\r\n";
      }
    }
    if (!r.contentEncoding.empty()) extra += "Content-Encoding: " + r.contentEncoding + "\r\n";
    std::string coded;
    if (r.codedBody && !head_only) {
      coded = CodedBody(r.seed, bodyFrom, static_cast<size_t>(bodyLen));
      // The length must be that of the encoded bytes, which are sent in one go, past the loop with
      // the body faults.
      bodyLen = declared = coded.size();
      chunked = false;
    }

    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    out += "Accept-Ranges: bytes\r\n";
    if (!r.lastModified.empty()) out += "Last-Modified: " + r.lastModified + "\r\n";
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (head_only) {
      // Any other Length value leaves the header out.
      if (r.length == ServerReply::Length::Good) out += "Content-Length: " + U64(r.size) + "\r\n";
      if (r.length == ServerReply::Length::Text) out += "Content-Length: " + r.lengthText + "\r\n";
    } else {
      out += "Content-Length: " + U64(declared) + "\r\n";
    }
    out += extra;
    out += keep && !closeShort ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (!conn.SendText(out)) break;
    if (head_only) {
      if (!keep) break;
      continue;
    }

    conn.StartPacing();
    if (r.codedBody) {
      if (!conn.SendBody(coded.data(), coded.size(), r.bytesPerSecond)) break;
      if (closeShort || !keep) break;
      continue;
    }
    std::vector<char> buf(kSendChunk);
    uint64_t sent = 0;
    bool ok = true;
    bool stalled = false;
    while (ok && sent < bodyLen) {
      uint64_t n = std::min<uint64_t>(bodyLen - sent, kSendChunk);
      if (r.fault == ServerReply::Fault::StallInBody ||
          r.fault == ServerReply::Fault::ResetInBody) {
        // Pieces are trimmed so that the fault falls on the exact byte: with faultAfter 20000 the
        // pieces are 16384 and 3616, then it strikes.
        if (sent < r.faultAfter) {
          n = std::min<uint64_t>(n, r.faultAfter - sent);
        } else if (r.fault == ServerReply::Fault::ResetInBody) {
          conn.Reset();
          ok = false;
          break;
        } else if (!stalled) {
          // The stall happens once; afterwards the rest of the body follows as usual.
          stalled = true;
          if (!conn.Pause(r.stallMs)) {
            ok = false;
            break;
          }
          conn.StartPacing();
        }
      }
      const uint64_t at = bodyFrom + sent;
      if (r.body) {
        // Faults that send past the resource's end send zeros there.
        const uint64_t have = at < r.body->size() ? std::min<uint64_t>(n, r.body->size() - at) : 0;
        if (have > 0) memcpy(buf.data(), r.body->data() + at, static_cast<size_t>(have));
        memset(buf.data() + have, 0, static_cast<size_t>(n - have));
      } else
        FillContent(r.seed, at, buf.data(), static_cast<size_t>(n));
      // flipAt counts from the start of the resource, so the same byte is damaged whichever range
      // includes it.
      if (r.flipAt >= at && r.flipAt - at < n) buf[r.flipAt - at] ^= 0xFF;
      if (chunked) {
        char size[32];
        // Each piece is a chunk of its own with its size in hex: 16384 bytes are announced as
        // "4000".
        snprintf(size, sizeof(size), "%llx\r\n", static_cast<unsigned long long>(n));
        ok = conn.SendText(size) &&
             conn.SendBody(buf.data(), static_cast<size_t>(n), r.bytesPerSecond) &&
             conn.SendText("\r\n");
      } else {
        ok = conn.SendBody(buf.data(), static_cast<size_t>(n), r.bytesPerSecond);
      }
      sent += n;
    }
    if (!ok) break;
    // sent has reached bodyLen here, so this holds when faultAfter equals the body's length: the
    // loop ended before it could reset, and the reset follows the last byte.
    if (r.fault == ServerReply::Fault::ResetInBody && sent >= r.faultAfter &&
        bodyLen <= r.faultAfter) {
      conn.Reset();
      break;
    }
    // The empty chunk ends a chunked body; without it the client would wait for more.
    if (chunked && !conn.SendText("0\r\n\r\n")) break;
    if (closeShort || !keep) break;
  }
  closesocket(s);
}
