// The ingest service's stand-in for throughput benchmarks, natively: the
// same behaviour and command line as bench/ingest_sink.py (read its
// docstring), at a cost per batch small enough that the reporter, keeping
// one batch in flight at a time, is what a benchmark measures.
//
//   ingest_sink --port-file F [--batch-delay S]
//
// writes its port to F once it listens on 127.0.0.1 and serves until
// SIGTERM, a thread per connection. A body is received straight into its
// connection's buffer and checked where it lies, never copied.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t kNotFound = std::string_view::npos;
constexpr size_t kFaultsShown = 10;
constexpr size_t kBodyMax = size_t{1} << 40;

// Counts since the start; every connection's thread updates them.
struct Stats {
  std::mutex lock;
  uint64_t requests = 0;
  uint64_t batches = 0;
  uint64_t duplicates = 0;
  uint64_t datapoint_rows = 0;
  uint64_t histogram_rows = 0;
  uint64_t body_bytes = 0;
  std::vector<std::string> faults;  // the first ones only: all a reader is shown
  std::unordered_set<std::string> seen;  // batch ids (datapoints, then histograms) applied
};

Stats g_stats;
int g_port = 0;
double g_batch_delay = 0.0;

size_t find(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (from > hay.size()) return kNotFound;
  const void* hit = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return hit ? static_cast<const char*>(hit) - hay.data() : kNotFound;
}

// The same for a member that starts with a quote or comma: those are rare
// within the escaped rows a search crosses, so memchr skips to each
// candidate faster than memmem's scan.
size_t find_member(std::string_view hay, std::string_view member, size_t from = 0) {
  while (from < hay.size()) {
    const void* hit = std::memchr(hay.data() + from, member.front(), hay.size() - from);
    if (!hit) return kNotFound;
    size_t at = static_cast<const char*>(hit) - hay.data();
    if (hay.substr(at, member.size()) == member) return at;
    from = at + 1;
  }
  return kNotFound;
}

// Occurrences of the two bytes `\n` in [from, to): each row ends with one.
// The pair cannot overlap itself, so every occurrence counts. Sixteen
// positions at a time, counted in byte lanes summed every 255 rounds: a
// body holds several backslashes per row, too many for a memchr call each.
uint64_t count_escaped_newlines(std::string_view body, size_t from, size_t to) {
  const char* p = body.data() + from;
  size_t n = to - from;
  size_t i = 0;
  uint64_t count = 0;
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i letter = _mm_set1_epi8('n');
  while (i + 17 <= n) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && i + 17 <= n; ++round, i += 16) {
      __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      lanes = _mm_sub_epi8(lanes, _mm_and_si128(_mm_cmpeq_epi8(here, backslash), _mm_cmpeq_epi8(next, letter)));
    }
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<uint64_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i + 1 < n; ++i) count += (p[i] == '\\') & (p[i + 1] == 'n');
  return count;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Decodes strict UTF-8 into code points; nullopt when the bytes are not.
std::optional<std::vector<uint32_t>> decode_utf8(std::string_view s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int extra;
    uint32_t cp, min;
    if (b >= 0xc2 && b <= 0xdf) extra = 1, cp = b & 0x1f, min = 0x80;
    else if (b >= 0xe0 && b <= 0xef) extra = 2, cp = b & 0x0f, min = 0x800;
    else if (b >= 0xf0 && b <= 0xf4) extra = 3, cp = b & 0x07, min = 0x10000;
    else return std::nullopt;
    if (i + extra >= s.size()) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// A JSON string in ASCII only, as the Python sink's encoder writes it.
void append_json_string(std::string& out, const std::vector<uint32_t>& text) {
  char esc[16];
  auto unit = [&](uint32_t u) {
    std::snprintf(esc, sizeof esc, "\\u%04x", u);
    out += esc;
  };
  out += '"';
  for (uint32_t c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else if (c < 0x10000) unit(c);
        else unit(0xd800 + ((c - 0x10000) >> 10)), unit(0xdc00 + ((c - 0x10000) & 0x3ff));
    }
  }
  out += '"';
}

// The 64 hex digits of the batch id member starting at `at`, or empty.
std::string_view batch_id_at(std::string_view body, size_t at, std::string_view member) {
  size_t start = at + member.size();
  if (start + 65 > body.size() || body[start + 64] != '"') return {};
  std::string_view digest = body.substr(start, 64);
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  return digest;
}

// nullptr when the body is a well-formed batch, else the fault.
const char* check_batch(std::string_view body) {
  if (!body.starts_with(R"({"run_id":")") || !body.ends_with('}')) return "not a batch object";
  // Inside an escaped text a quote always follows a backslash, so these
  // member boundaries cannot occur within the rows.
  constexpr std::string_view dp_id_member = R"(","datapoints_batch_id":"ingest:datapoints_raw:)";
  constexpr std::string_view hp_id_member = R"(","histograms_batch_id":"ingest:histograms_raw:)";
  size_t dp = find_member(body, R"(,"datapoints_tsv":")");
  size_t dp_end = dp != kNotFound ? find_member(body, dp_id_member, dp) : kNotFound;
  if (dp == kNotFound || dp_end == kNotFound) return "no datapoints_tsv with its batch id";
  std::string_view dp_key = batch_id_at(body, dp_end, dp_id_member);
  if (dp_key.empty()) return "malformed datapoints batch id";
  size_t hp = find_member(body, R"(,"histograms_tsv":")", dp_end);
  size_t hp_end = kNotFound;
  std::string key(dp_key);
  if (hp != kNotFound) {
    hp_end = find_member(body, hp_id_member, hp);
    std::string_view hp_key = hp_end != kNotFound ? batch_id_at(body, hp_end, hp_id_member) : std::string_view{};
    if (hp_key.empty()) return "histogram rows without their batch id";
    key += hp_key;
  }
  {
    std::lock_guard guard(g_stats.lock);
    ++g_stats.batches;
    if (!g_stats.seen.insert(std::move(key)).second) {
      ++g_stats.duplicates;
      return nullptr;
    }
  }
  uint64_t rows = count_escaped_newlines(body, dp, dp_end);
  uint64_t hist_rows = hp != kNotFound ? count_escaped_newlines(body, hp, hp_end) : 0;
  std::lock_guard guard(g_stats.lock);
  g_stats.datapoint_rows += rows;
  g_stats.histogram_rows += hist_rows;
  return nullptr;
}

std::string stats_json() {
  double cpu = cpu_seconds();
  char cpu_text[32];
  auto r = std::to_chars(cpu_text, cpu_text + sizeof cpu_text - 2, cpu);
  if (std::string_view(cpu_text, r.ptr).find_first_of(".e") == kNotFound) *r.ptr++ = '.', *r.ptr++ = '0';
  std::lock_guard guard(g_stats.lock);
  std::string out = "{\"requests\": " + std::to_string(g_stats.requests) +
                    ", \"batches\": " + std::to_string(g_stats.batches) +
                    ", \"duplicates\": " + std::to_string(g_stats.duplicates) +
                    ", \"datapoint_rows\": " + std::to_string(g_stats.datapoint_rows) +
                    ", \"histogram_rows\": " + std::to_string(g_stats.histogram_rows) +
                    ", \"body_bytes\": " + std::to_string(g_stats.body_bytes) + ", \"faults\": [";
  for (size_t i = 0; i < g_stats.faults.size(); ++i) {
    if (i) out += ", ";
    out += '"' + g_stats.faults[i] + '"';  // fixed texts: nothing to escape
  }
  out += "], \"cpu_seconds\": " + std::string(cpu_text, r.ptr) + ", \"sink\": \"native\"}";
  return out;
}

// The run id of an init request, as the pattern "run_id":"([^"\\]*)" finds
// it: the first occurrence whose text ends at a quote.
std::optional<std::string_view> init_run_id(std::string_view body) {
  constexpr std::string_view member = R"("run_id":")";
  for (size_t at = find(body, member); at != kNotFound; at = find(body, member, at + 1)) {
    size_t start = at + member.size();
    size_t end = body.find_first_of("\"\\", start);
    if (end != kNotFound && body[end] == '"') return body.substr(start, end - start);
  }
  return std::nullopt;
}

struct Reply {
  int status = 200;
  std::string payload;
  bool drop = false;  // no answer: the connection is closed
};

Reply handle(std::string_view path, std::string_view body) {
  if (path == "/_sink/stats") return {200, stats_json()};
  if (path == "/ingest/batch" || path == "/ingest/bulk") {
    if (g_batch_delay > 0)  // a service that falls behind
      std::this_thread::sleep_for(std::chrono::duration<double>(g_batch_delay));
    if (const char* fault = check_batch(body)) {
      {
        std::lock_guard guard(g_stats.lock);
        if (g_stats.faults.size() < kFaultsShown) g_stats.faults.push_back(std::string(path) + ": " + fault);
      }
      return {400, std::string("{\"error\": \"") + fault + "\"}"};
    }
    return {200, R"({"ok":true})"};
  }
  if (path == "/ingest/init") {
    std::vector<uint32_t> run_id{'r', 'u', 'n'};
    if (auto found = init_run_id(body)) {
      auto decoded = decode_utf8(*found);
      if (!decoded) return {0, {}, true};
      run_id = std::move(*decoded);
    }
    std::vector<uint32_t> ext{'e', 'x', 't', '-'}, sk{'s', 'k', '-'};
    ext.insert(ext.end(), run_id.begin(), run_id.end());
    sk.insert(sk.end(), run_id.begin(), run_id.end());
    std::string out = R"({"ok": true, "generation": 1, "externalId": )";
    append_json_string(out, ext);
    out += ", \"storageKey\": ";
    append_json_string(out, sk);
    out += '}';
    return {200, std::move(out)};
  }
  if (path == "/ingest/resume") return {404, R"({"error":"not found"})"};
  if (path.ends_with("/presign"))
    return {200, "{\"put_url\": \"http://127.0.0.1:" + std::to_string(g_port) +
                     "/_upload/x?X-Sig=1\", \"s3_key\": \"x\"}"};
  return {200, R"({"ok":true})"};
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

bool send_reply(int fd, int status, std::string_view payload, bool close) {
  const char* text = status == 400 ? "Bad Request" : status == 404 ? "Not Found" : "OK";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + text +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                    (close ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n");
  out += payload;
  return send_all(fd, out);
}

// Whitespace as the Python sink strips it from a head line decoded as Latin-1.
bool is_space(unsigned char c) {
  return (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= ' ') || c == 0x85 || c == 0xa0;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  return true;
}

// A Content-Length value: digits, with an optional plus sign and single
// underscores between digits. A negative or unreadable length closes the
// connection.
std::optional<size_t> parse_length(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  size_t value = 0;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      if (value > (SIZE_MAX - 9) / 10) return std::nullopt;
      value = value * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
    prev = c;
  }
  return value;
}

ssize_t recv_some(int fd, char* at, size_t n) {
  for (;;) {
    ssize_t got = recv(fd, at, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// One keep-alive connection: the head, then exactly Content-Length bytes of
// body received in place after it, handled, answered; again until the peer
// closes or a request cannot be read.
void serve_connection(int fd) {
  std::vector<char> buf(1 << 16);
  size_t start = 0, end = 0;  // unread bytes
  for (;;) {
    size_t head_end;
    size_t scanned = start;
    for (;;) {
      std::string_view unread(buf.data(), end);
      head_end = find(unread, "\r\n\r\n", scanned);
      if (head_end != kNotFound) break;
      scanned = end >= start + 3 ? end - 3 : start;
      if (start > 0) {  // keep the next request at the front
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start, scanned -= start, start = 0;
      }
      if (end == buf.size()) buf.resize(buf.size() * 2);
      ssize_t got = recv_some(fd, buf.data() + end, buf.size() - end);
      if (got <= 0) return;
      end += got;
    }
    std::string_view head(buf.data() + start, head_end - start);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = sp1 == kNotFound ? kNotFound : request_line.find(' ', sp1 + 1);
    if (sp2 == kNotFound) return;
    std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    while (line_end != kNotFound) {
      size_t from = line_end + 2;
      line_end = head.find("\r\n", from);
      std::string_view line = head.substr(from, line_end == kNotFound ? kNotFound : line_end - from);
      size_t colon = line.find(':');
      std::string_view name = strip(line.substr(0, colon));
      if (iequals(name, "content-length")) {
        auto value = parse_length(strip(colon == kNotFound ? std::string_view{} : line.substr(colon + 1)));
        if (!value) return;
        length = *value;
      } else if (iequals(name, "transfer-encoding")) {
        send_reply(fd, 400, R"({"error":"chunked bodies are not expected"})", true);
        return;
      }
    }
    std::string path(target.substr(0, target.find('?')));
    size_t body_at = head_end + 4;
    if (length > kBodyMax) return;  // no memory holds it; nor may the offsets wrap
    if (end - body_at < length) {
      if (buf.size() < body_at + length) buf.resize(body_at + length);
      while (end < body_at + length) {
        ssize_t got = recv_some(fd, buf.data() + end, body_at + length - end);
        if (got <= 0) return;
        end += got;
      }
    }
    std::string_view body(buf.data() + body_at, length);
    {
      std::lock_guard guard(g_stats.lock);
      ++g_stats.requests;
      g_stats.body_bytes += length;
    }
    Reply reply = handle(path, body);
    if (reply.drop || !send_reply(fd, reply.status, reply.payload, false)) return;
    start = body_at + length;
    if (start == end) start = end = 0;
  }
}

void connection_thread(int fd) {
  try {
    serve_connection(fd);
  } catch (const std::exception&) {
    // A body too large to hold: the connection ends, the sink serves on.
  }
  close(fd);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "usage: ingest_sink --port-file F [--batch-delay S]\ningest_sink: error: %s\n", why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    auto take = [&](std::string_view name) {
      if (arg == name) {
        if (i + 1 >= argc) usage("an option is missing its value");
        value = argv[++i];
        return true;
      }
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    if (take("--port-file")) {
      port_file = value;
    } else if (take("--batch-delay")) {
      std::string text(value);
      char* stop = nullptr;
      g_batch_delay = std::strtod(text.c_str(), &stop);
      if (text.empty() || *stop != '\0' || !(g_batch_delay >= 0) || std::isinf(g_batch_delay))
        usage("--batch-delay takes a number of seconds");
    } else {
      usage("unrecognized arguments");
    }
  }
  if (port_file.empty()) usage("the following arguments are required: --port-file");

  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, [](int) { _exit(0); });

  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_len = sizeof addr;
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(server, 64) != 0 ||
      getsockname(server, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
    std::perror("ingest_sink: listen");
    return 1;
  }
  g_port = ntohs(addr.sin_port);

  // Written whole, then renamed: a reader polling for the file never sees
  // half a port.
  std::string tmp = port_file + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f || std::fprintf(f, "%d", g_port) < 0 || std::fclose(f) != 0 || std::rename(tmp.c_str(), port_file.c_str()) != 0) {
    std::perror("ingest_sink: port file");
    return 1;
  }

  for (;;) {
    int conn = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(connection_thread, conn).detach();
  }
}
