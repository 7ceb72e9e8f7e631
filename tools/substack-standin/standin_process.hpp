// Test helper: runs the loopback Substack stand-in (standin.py) as a child process and talks plain HTTP to
// it.
//
//   auto standin = substack_standin::StandinProcess::start();   // std::expected<StandinProcess, std::string>
//   setenv("QUENLARK_SUBSTACK_ORIGIN", standin->origin().c_str(), 1);
//   standin->control("POST", "/reset");
//   auto sid = standin->control("POST", "/sessions", "{}");      // {"token": ..., "cookie":
//   "substack.sid=..."}
//
// Header-only, POSIX only, no Qt. The child's standard input is a pipe that only this object holds, so the
// stand-in also ends when the test process dies without running the destructor.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Spawns a Python script as a child process with pipes on its standard input and output, learns
// its port from the first line it prints, and sends it HTTP/1.1 requests over loopback. An object
// comes only from start() or from a move; control() builds a path for request(), which checks that
// a child is still owned and passes on to http_request(). That opens a non-blocking socket, reads
// until the peer closes and leaves the bytes to parse_response(). Failures come back as text in
// std::expected. The process id decides whether there is a child to talk to, or to end in stop().
extern char **environ;

#ifndef SUBSTACK_STANDIN_SCRIPT
#error "SUBSTACK_STANDIN_SCRIPT must name standin.py (link the substack_standin CMake target)"
#endif
#ifndef SUBSTACK_STANDIN_PYTHON
// This bare name has no slash, so start() looks it up on PATH.
#define SUBSTACK_STANDIN_PYTHON "python3"
#endif

namespace substack_standin {

struct HttpResponse {
  int status = 0;
  // Kept in the order received, repeated names included, with the letter case the peer used.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

namespace detail {

// The size check must come first, because std::equal reads as many characters from b as a has. The
// casts are needed since std::tolower is undefined for negative char values.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads errno, so call it straight after the failing call, before another library call can change
// it.
inline std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A passed deadline gives 0, because poll takes a negative time-out as a wait without limit.
// Fractions are dropped: 0.9 ms left also gives 0, a check without waiting.
inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is ready for `events` or the deadline passes; false on time-out or error.
inline bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // poll also returns a positive count for POLLERR and POLLHUP, so true does not mean success; the
  // caller's next call on fd shows the error or the end of the stream. After a signal the wait
  // resumes with the time that is left, not the full time-out.
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Sole owner of one descriptor, with -1 for none. A move leaves -1 behind, so two destructors
// cannot close the same number; a second close could hit an unrelated descriptor that was given
// that number meanwhile.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Expects the whole answer in raw. The head is only a view into raw, so names and values are
// copied out of it. In "HTTP/1.1 200 OK" the space is at index 8 and the status is the three
// characters from index 9.
inline std::expected<HttpResponse, std::string> parse_response(const std::string &raw) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::unexpected("incomplete HTTP answer");
  std::string_view head(raw.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  auto space = status_line.find(' ');
  if (!status_line.starts_with("HTTP/") || space == std::string_view::npos ||
      status_line.size() < space + 4) {
    return std::unexpected("malformed status line: " + std::string(status_line));
  }
  HttpResponse response;
  auto code = status_line.substr(space + 1, 3);
  if (std::from_chars(code.data(), code.data() + code.size(), response.status).ec != std::errc{}) {
    return std::unexpected("malformed status line: " + std::string(status_line));
  }
  std::size_t content_length = std::string::npos;
  // line_end is the end of the line just handled. With the head "HTTP/1.1 200 OK\r\nA: b" it
  // starts at 15, so 17 characters go and "A: b" is left; no further line break is found, so that
  // line is stored and the loop ends. A line without a colon is skipped.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // This has to run before name is moved from below. When no number can be read, from_chars
    // leaves content_length unchanged, so the header then counts as absent.
    if (iequals(name, "Content-Length"))
      std::from_chars(value.data(), value.data() + value.size(), content_length);
    response.headers.emplace_back(std::move(name), std::string(value));
  }
  response.body = raw.substr(head_end + 4);
  // With Content-Length 5, a body of 3 bytes is an error and one of 7 bytes is cut to 5. Without
  // the header, everything up to the close is the body.
  if (content_length != std::string::npos) {
    if (response.body.size() < content_length) return std::unexpected("truncated HTTP answer body");
    response.body.resize(content_length);
  }
  return response;
}

}  // namespace detail

inline std::string HttpResponse::header(std::string_view name) const {
  for (const auto &[key, value] : headers) {
    if (detail::iequals(key, name)) return value;
  }
  return {};
}

// One request on a fresh connection to 127.0.0.1:port ("Connection: close"); target is the path with its
// query.
inline std::expected<HttpResponse, std::string> http_request(
    int port, std::string_view method, std::string_view target, std::string_view body = {},
    const Headers &headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  // One deadline spans connecting, sending and receiving, so the time-out limits their waits
  // together rather than each one.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  detail::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return std::unexpected(detail::errno_text("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(detail::errno_text("connect"));
    if (!detail::wait_ready(sock.get(), POLLOUT, deadline)) return std::unexpected("connect timed out");
    // A writable socket only means that the connection attempt has finished. Whether it succeeded
    // is in SO_ERROR, which yields an error number directly instead of through errno.
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) return std::unexpected(std::string("connect: ") + std::strerror(error));
  }

  std::string request;
  request.reserve(256 + body.size());
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  request.append("Connection: close\r\n");
  bool has_type = false;
  for (const auto &[name, value] : headers) {
    request.append(name).append(": ").append(value).append("\r\n");
    if (detail::iequals(name, "Content-Type")) has_type = true;
  }
  // JSON is the default type only when there is a body and the caller gave no type of their own,
  // in whatever letter case.
  if (!body.empty() && !has_type) request.append("Content-Type: application/json\r\n");
  // Sent even for an empty body, as 0, so the peer knows where the request ends.
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  request.append(body);

  // send may take only part of a large request, so sent marks where the next call goes on. A full
  // socket buffer gives EAGAIN, which leads to a wait and not to a failure.
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL: a stand-in that went away must fail the call, not kill the test with SIGPIPE.
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!detail::wait_ready(sock.get(), POLLOUT, deadline)) return std::unexpected("send timed out");
    } else {
      return std::unexpected(detail::errno_text("send"));
    }
  }

  std::string raw;
  char buffer[65536];
  // The peer's close marks the end of the answer, which is why the request asks for "Connection:
  // close". Content-Length is checked only afterwards, in parse_response().
  for (;;) {
    ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      raw.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!detail::wait_ready(sock.get(), POLLIN, deadline)) return std::unexpected("answer timed out");
    } else {
      return std::unexpected(detail::errno_text("recv"));
    }
  }
  if (raw.empty()) return std::unexpected("connection closed without an answer");
  return detail::parse_response(raw);
}

// The time-out covers only the wait for the port line, not later requests. The extra arguments go
// after the fixed ones.
struct Options {
  std::string python = SUBSTACK_STANDIN_PYTHON;
  std::string script = SUBSTACK_STANDIN_SCRIPT;
  std::vector<std::string> extra_args;  // for example {"--email", "a@b.example", "--password", "pw"}
  std::chrono::milliseconds start_timeout = std::chrono::seconds(15);
};

class StandinProcess {
 public:
  // Returns only once the port is known, so a caller can send requests at once. On failure no
  // child is left behind.
  static std::expected<StandinProcess, std::string> start(Options options = {}) {
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(detail::errno_text("pipe"));
    // Wrapped before the second pipe is made, so that a failure there still closes these two.
    detail::Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(detail::errno_text("pipe"));
    detail::Fd out_read(out_pipe[0]), out_write(out_pipe[1]);

    std::vector<std::string> args{options.python, options.script, "--port", "0", "--print-port"};
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    std::vector<char *> argv;
    // argv points into the strings of args, so args must not change or go out of scope before the
    // spawn call returns.
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on descriptors 0 and 1 of the child, while the original pipe ends
    // close at exec. Were in_write to stay open in the child, closing it here would never give the
    // child an end of input.
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    pid_t pid = -1;
    int rc = options.python.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                 : ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn functions return the error number, so rc is used here and not errno.
    if (rc != 0) return std::unexpected("cannot start " + options.python + ": " + std::strerror(rc));
    in_read.reset();
    // Without this the parent would itself keep the pipe writable, and a child that exits early
    // would cause a time-out instead of an end of file.
    out_write.reset();

    // Owns the child from here on, so each early return below ends and reaps it through the
    // destructor.
    StandinProcess process(pid, std::move(in_write), std::move(out_read));
    const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
    std::string line;
    char c = 0;
    // Reads byte by byte up to the newline, leaving later output in the pipe. The limit of 32
    // characters stops a child that prints without a line break.
    while (line.size() < 32) {
      if (!detail::wait_ready(process.stdout_.get(), POLLIN, deadline)) {
        return std::unexpected("the stand-in did not report its port in time");
      }
      ssize_t n = ::read(process.stdout_.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected("the stand-in exited before reporting its port");
      if (c == '\n') break;
      line.push_back(c);
    }
    int port = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
    // The whole line must be a number from 1 to 65535: "40123" passes, "40123 x" and "0" do not.
    if (ec != std::errc{} || end != line.data() + line.size() || port <= 0 || port > 65535) {
      return std::unexpected("the stand-in reported no port: " + line);
    }
    process.port_ = port;
    return process;
  }

  StandinProcess(StandinProcess &&other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        port_(std::exchange(other.port_, 0)),
        stdin_(std::move(other.stdin_)),
        stdout_(std::move(other.stdout_)) {}
  // The child owned so far is stopped first, or its id would be lost and it would never be reaped.
  // The self-check keeps an object from stopping its own child.
  StandinProcess &operator=(StandinProcess &&other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
      port_ = std::exchange(other.port_, 0);
      stdin_ = std::move(other.stdin_);
      stdout_ = std::move(other.stdout_);
    }
    return *this;
  }
  StandinProcess(const StandinProcess &) = delete;
  StandinProcess &operator=(const StandinProcess &) = delete;
  ~StandinProcess() { stop(); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Tells whether a child is still owned, not whether it is alive: one that exited by itself
  // counts until stop().
  bool running() const { return pid_ > 0; }
  // The value for QUENLARK_SUBSTACK_ORIGIN.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A control operation: path is relative to /__standin/ ("/reset", "requests?path=draft"); json may be
  // empty.
  std::expected<HttpResponse, std::string> control(std::string_view method, std::string_view path,
                                                   std::string_view json = {}) const {
    while (path.starts_with('/')) path.remove_prefix(1);
    // Leading slashes are gone by now, so "/reset" and "reset" both give "/__standin/reset".
    return request(method, "/__standin/" + std::string(path), json);
  }

  // Any request to the stand-in, for example an API call with a "Cookie: substack.sid=..." header.
  std::expected<HttpResponse, std::string> request(
      std::string_view method, std::string_view target, std::string_view body = {},
      const Headers &headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    // port_ keeps its value after stop(), so the process id is what has to be checked.
    if (pid_ <= 0) return std::unexpected("the stand-in is not running");
    return http_request(port_, method, target, body, headers, timeout);
  }

  // Ends the stand-in and reaps it; safe to call more than once.
  void stop() {
    // Also protects the kill below: an id of -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    stdin_.reset();
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Polls every 10 ms for up to 5 seconds, then sends SIGKILL and waits without limit. A waitpid
    // error other than EINTR also ends the loop, as there is nothing left to reap.
    for (;;) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Closed only after the wait, so output written during shutdown still has a reader's end open.
    stdout_.reset();
    pid_ = -1;
  }

 private:
  // Takes over the child and both pipe ends; port_ stays 0 until start() has read it.
  StandinProcess(pid_t pid, detail::Fd stdin_fd, detail::Fd stdout_fd)
      : pid_(pid), stdin_(std::move(stdin_fd)), stdout_(std::move(stdout_fd)) {}

  // Above 0 exactly while this object has a child to reap.
  pid_t pid_ = -1;
  int port_ = 0;
  detail::Fd stdin_;   // closing it tells the stand-in to end
  detail::Fd stdout_;  // kept open after the port line so the child never writes into a closed pipe
};

}  // namespace substack_standin
