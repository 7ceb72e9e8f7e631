// The real quenlark-mcp program as a client meets it: a child process with pipes and its own home.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_home.hpp"

namespace {

using nlohmann::json;

class McpProcess {
 public:
  // stdin_path: open this file as the child's standard input instead of a pipe.
  explicit McpProcess(const std::string &home, const char *stdin_path = nullptr) {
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
      const std::string env_home = "HOME=" + home;
      const std::string env_tz = std::string("TZ=") + (std::getenv("TZ") ? std::getenv("TZ") : "UTC");
      char *const argv[] = {const_cast<char *>(QUENLARK_MCP_BINARY), nullptr};
      char *const envp[] = {const_cast<char *>(env_home.c_str()), const_cast<char *>(env_tz.c_str()),
                            nullptr};
      ::execve(QUENLARK_MCP_BINARY, argv, envp);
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

json call(McpProcess &mcp, int id, const std::string &tool, const json &arguments) {
  return mcp.request({{"jsonrpc", "2.0"},
                      {"id", id},
                      {"method", "tools/call"},
                      {"params", {{"name", tool}, {"arguments", arguments}}}});
}

std::string text_of(const json &reply) { return reply["result"]["content"][0]["text"].get<std::string>(); }

TEST(Session, FullClientSessionOverThePipes) {
  mcp_test::TempHome home;
  mcp_test::write_note(home.queue(), {.id = "failed01",
                                      .scheduled_at = "2030-01-01T09:00:00+00:00",
                                      .status = "failed",
                                      .extra = "error: boom\n"});
  McpProcess mcp(home.path().string());

  // What a standard client sends first, asking for a newer protocol than the server speaks.
  mcp.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
           R"("capabilities":{},"clientInfo":{"name":"claude-ai","version":"0.1.0"}}})"
           "\n");
  EXPECT_EQ(mcp.read_line(),
            R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"quenlark","version":"0.1.0"}}})");
  mcp.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
           "\n");

  const json list = mcp.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_EQ(list["id"], 1);
  std::vector<std::string> names;
  for (const auto &tool : list["result"]["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
  }
  EXPECT_THAT(names,
              ::testing::ElementsAre("list_notes", "show_notes", "add_note", "remove_note", "retry_note"));

  const json added =
      call(mcp, 2, "add_note", {{"content", "Hello from the session \xE2\x9C\x93"}, {"when", "tomorrow"}});
  ASSERT_FALSE(added["result"].contains("isError")) << added.dump();
  const json note = json::parse(text_of(added));
  const std::string id = note["id"];
  EXPECT_TRUE(std::filesystem::exists(home.queue() / (id + ".md")));

  const json listed = json::parse(text_of(call(mcp, 3, "list_notes", json::object())));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], id);  // tomorrow sorts before 2030
  EXPECT_EQ(listed[0]["preview"], "Hello from the session \xE2\x9C\x93");
  EXPECT_EQ(listed[0]["scheduled_at"], note["scheduled_at"]);
  EXPECT_EQ(listed[1]["status"], "failed");

  EXPECT_EQ(text_of(call(mcp, 4, "retry_note", {{"id", "failed01"}})),
            "{\n  \"id\": \"failed01\",\n  \"status\": \"pending\"\n}");
  const json shown = json::parse(text_of(call(mcp, 5, "show_notes", json::object())));
  EXPECT_EQ(shown[1]["status"], "pending");
  EXPECT_EQ(shown[0]["content"], "Hello from the session \xE2\x9C\x93");

  EXPECT_EQ(text_of(call(mcp, 6, "remove_note", {{"id", id}})),
            "{\n  \"cancelling\": false,\n  \"removed\": true\n}");
  const json again = call(mcp, 7, "remove_note", {{"id", id}});
  EXPECT_EQ(again["result"],
            json::parse(R"({"content":[{"text":"Note not found","type":"text"}],"isError":true})"));

  mcp.close_stdin();
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(mcp.rest_of_stdout(), "");
  EXPECT_EQ(mcp.stderr_text(),
            "quenlark-mcp started\nnotification: notifications/initialized\nquenlark-mcp exiting\n");
}

TEST(Session, LoopEdgeCasesInOneStream) {
  mcp_test::TempHome home;
  McpProcess mcp(home.path().string());
  // Everything in one write: replies must still come one line each, in order, ids unchanged.
  mcp.send(
      "\n \t\n"
      "{\"id\":\"x\",\"method\":\"initialize\"}\r\n"
      "not json\n"
      "{\"id\":null,\"method\":\"ping\"}\n"
      "[1,2]\n"
      "{\"method\":\"tools/call\",\"params\":{\"name\":\"add_note\",\"arguments\":{\"content\":\"x\"}}}\n"
      "{\"id\":123456789012345678901234567890,\"method\":\"tools/list\"}\n"
      "{\"id\":-1,\"method\":\"tools/call\"}");  // last line without a line feed
  mcp.close_stdin();
  ASSERT_EQ(mcp.wait(), 0);

  std::vector<std::string> lines;
  std::string rest = mcp.rest_of_stdout();
  for (std::size_t pos; (pos = rest.find('\n')) != std::string::npos; rest.erase(0, pos + 1))
    lines.push_back(rest.substr(0, pos));
  EXPECT_EQ(rest, "");
  ASSERT_EQ(lines.size(), 4u) << mcp.rest_of_stdout();
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"id":"x","jsonrpc":"2.0","result":{"capabilities")"));
  EXPECT_EQ(lines[1],
            R"({"error":{"code":-32601,"message":"Method not found: ping"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_THAT(lines[2], ::testing::StartsWith(
                            R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{"tools":[)"));
  EXPECT_EQ(
      lines[3],
      R"({"id":-1,"jsonrpc":"2.0","result":{"content":[{"text":"No tool name provided","type":"text"}],"isError":true}})");

  const std::string err = mcp.stderr_text();
  EXPECT_THAT(err, ::testing::MatchesRegex("quenlark-mcp started\nJSON parse error: [^\n]+\nnotification: \n"
                                           "notification: tools/call\nquenlark-mcp exiting\n"));
  EXPECT_FALSE(std::filesystem::exists(home.queue()));  // the notification ran no tool
}

TEST(Session, InvalidUtf8EndsTheProgramCleanly) {
  mcp_test::TempHome home;
  McpProcess mcp(home.path().string());
  mcp.send("{\"id\":1,\"method\":\"x\"}\n{\"id\":2,\"method\":\"\xC3\x28\"}\n{\"id\":3,\"method\":\"x\"}\n");
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(
      mcp.rest_of_stdout(),
      "{\"error\":{\"code\":-32601,\"message\":\"Method not found: x\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(
      mcp.stderr_text(),
      "quenlark-mcp started\nstdin read error: stream did not contain valid UTF-8\nquenlark-mcp exiting\n");
}

TEST(Session, ReadErrorEndsTheProgramCleanly) {
  mcp_test::TempHome home;
  McpProcess mcp(home.path().string(), "/");  // reading a directory fails with EISDIR
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(mcp.stderr_text(),
            "quenlark-mcp started\nstdin read error: Is a directory\nquenlark-mcp exiting\n");
}

TEST(Session, ClientGoneEndsWithStatusZeroNotSigpipe) {
  mcp_test::TempHome home;
  McpProcess mcp(home.path().string());
  mcp.close_stdout();
  mcp.send("{\"id\":1,\"method\":\"initialize\"}\n{\"method\":\"never-read\"}\n");
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(mcp.stderr_text(), "quenlark-mcp started\nquenlark-mcp exiting\n");
}

}  // namespace
