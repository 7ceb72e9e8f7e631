#pragma once
// The real quenlark-mcp program as a client meets it: a child process with pipes and its own home.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mcp_test {

using nlohmann::json;

// Resource limits for the child, set just before it starts the program.
struct Limit {
  int resource;
  rlim_t value;
};

class McpProcess {
 public:
  // stdin_path: open this file as the child's standard input instead of a pipe. environment: further
  // "NAME=value" entries beside HOME and TZ.
  explicit McpProcess(const std::string &home, const char *stdin_path = nullptr,
                      std::vector<Limit> limits = {}, std::vector<std::string> environment = {}) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (stdin_path != nullptr) {
        const int fd = ::open(stdin_path, O_RDONLY);
        ::dup2(fd, 0);
      } else {
        ::dup2(in[0], 0);
      }
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      for (const Limit &limit : limits) {
        const rlimit value{limit.value, limit.value};
        ::setrlimit(limit.resource, &value);
      }
      const std::string env_home = "HOME=" + home;
      const std::string env_tz = std::string("TZ=") + (std::getenv("TZ") ? std::getenv("TZ") : "UTC");
      char *const argv[] = {const_cast<char *>(QUENLARK_MCP_BINARY), nullptr};
      std::vector<char *> envp = {const_cast<char *>(env_home.c_str()), const_cast<char *>(env_tz.c_str())};
      for (std::string &entry : environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
      ::execve(QUENLARK_MCP_BINARY, argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~McpProcess() {
    close_stdin();
    close_stdout();
    if (err_ >= 0) ::close(err_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the child has gone; the test looks at what it left
      done += static_cast<std::size_t>(n);
    }
  }

  // The next line of standard output without its line feed, or nothing within the time limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (;;) {
      if (auto pos = out_buffer_.find('\n'); pos != std::string::npos) {
        std::string line = out_buffer_.substr(0, pos);
        out_buffer_.erase(0, pos + 1);
        return line;
      }
      if (!fill(out_, out_buffer_, limit)) return std::nullopt;
    }
  }

  json request(const json &message) {
    send(message.dump() + "\n");
    return reply();
  }

  // The next reply, or null when none comes within the time limit.
  json reply() {
    auto line = read_line();
    if (!line) return nullptr;
    return json::parse(*line);
  }

  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void close_stdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // Waits for the end; gives the exit status (or 128 + signal) and collects the rest of both streams.
  int wait() {
    while (out_ >= 0 && fill(out_, out_buffer_, std::chrono::seconds(20))) {
    }
    while (fill(err_, err_buffer_, std::chrono::seconds(20))) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string &rest_of_stdout() const { return out_buffer_; }
  const std::string &stderr_text() const { return err_buffer_; }

 private:
  static bool fill(int fd, std::string &buffer, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool waited_ = false;
  std::string out_buffer_, err_buffer_;
};

inline json tools_call(const std::string &tool, const json &arguments, int id = 1) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", arguments}}}};
}

inline json call(McpProcess &mcp, int id, const std::string &tool, const json &arguments) {
  return mcp.request(tools_call(tool, arguments, id));
}

// The text of a tool's answer, and whether the tool failed.
inline std::string text_of(const json &reply) {
  return reply["result"]["content"][0]["text"].get<std::string>();
}
inline bool is_error(const json &reply) { return reply["result"].value("isError", false); }

// Address-space limits do not combine with AddressSanitizer, which reserves terabytes up front.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif

}  // namespace mcp_test
