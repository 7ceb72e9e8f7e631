// First-launch marker, tool-server installation and Claude Desktop registration, each test under its own
// temporary home.

#include "setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Path = std::expected<fs::path, std::string>;

// Gives each test a fresh directory with its own home in it and points HOME there, since the setup
// functions build their paths from that variable. HOME belongs to the whole process, so these
// tests cannot run side by side in threads.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because a later setenv may invalidate the pointer that getenv
    // returned.
    if (const char *home = std::getenv("HOME")) saved_home_ = home;
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "quenlark-setup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    use_home(root_ / "home");
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    std::error_code ec;
    // Some tests take write permission away from directories, and entries of such a directory
    // cannot be deleted. The iterator enters a directory when it is incremented, so the owner's
    // rights are back on it before its contents are visited.
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // Also called by a test that needs an unusual home name. It changes home_ and HOME together,
  // because the path helpers below read the one and the setup functions the other.
  void use_home(const fs::path &home) {
    home_ = home;
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }

  // These three spell out the layout without asking the setup functions, so a path changed there
  // shows up as a failing test.
  fs::path data() const { return home_ / ".veltmarsh"; }
  fs::path installed() const { return data() / "bin" / "quenlark-mcp"; }
  fs::path config() const { return home_ / ".config" / "Claude" / "claude_desktop_config.json"; }

  // The mask keeps the permission, set-id and sticky bits and drops the file type. stat follows
  // links, so a link gives the mode of its target; if stat fails, the test is marked failed and 0
  // is returned.
  static unsigned mode_of(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // The entry as the program writes it, for the installed copy under this home.
  std::string entry_json(int indent) const {
    // The indent is the column of the closing brace; the opening one follows its key and gets no
    // padding. With 4, the members stand at column 6. The path goes in without JSON escaping, so
    // the home's name must hold no quote or backslash.
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    return "{\n" + pad + "  \"args\": [],\n" + pad + "  \"command\": \"" + installed().string() + "\"\n" +
           pad + "}";
  }

  // Everything a test creates belongs below this directory, because TearDown deletes it as a
  // whole.
  fs::path root_;
  fs::path home_;

 private:
  std::optional<std::string> saved_home_;
};

TEST_F(SetupTest, PathsLiveUnderTheHomeDirectory) {
  EXPECT_EQ(setup::home_dir(), home_);
  EXPECT_EQ(setup::mcp_bin_path(), home_ / ".veltmarsh/bin/quenlark-mcp");
  EXPECT_EQ(setup::setup_flag_path(), home_ / ".veltmarsh/.setup-complete");
  EXPECT_EQ(setup::claude_desktop_config_path(), home_ / ".config/Claude/claude_desktop_config.json");
  // This one takes the home directory as an argument and does not look at HOME.
  EXPECT_EQ(setup::claude_desktop_dir("/h"), fs::path("/h/.config/Claude"));
}

TEST_F(SetupTest, MarkerDecidesTheFirstLaunch) {
  EXPECT_TRUE(setup::is_first_launch());
  EXPECT_FALSE(setup::existing_installation());
  ASSERT_TRUE(setup::mark_setup_complete().has_value());
  EXPECT_FALSE(setup::is_first_launch());
  // The marker carries no content; that the file exists is what counts.
  EXPECT_EQ(read_file(data() / ".setup-complete"), "");

  // Writing again empties a marker that somebody filled.
  write_file(data() / ".setup-complete", "junk");
  ASSERT_TRUE(setup::mark_setup_complete().has_value());
  EXPECT_EQ(read_file(data() / ".setup-complete"), "");

  // The queue folder is what makes this an existing installation: without any data directory the
  // same question was answered with false above.
  fs::create_directories(data() / "queue");
  EXPECT_TRUE(setup::existing_installation());
}

TEST_F(SetupTest, MarkerInAReadOnlyDataDirectoryStillCounts) {
  ASSERT_TRUE(setup::mark_setup_complete().has_value());
  // Without write permission nothing can be created in the directory, but the marker can still be
  // found. TearDown gives the permission back.
  fs::permissions(data(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(setup::is_first_launch());
}

TEST_F(SetupTest, MarkerWriteFailures) {
  // The obstacles are of the wrong file type, not a matter of permissions, so both errors also
  // come up for the superuser: first a file where the directory should be, then a directory where
  // the marker should be.
  write_file(data(), "a file where the data directory belongs");
  EXPECT_EQ(setup::mark_setup_complete().error(), "Cannot create .veltmarsh dir: Not a directory");
  fs::remove(data());
  fs::create_directories(data() / ".setup-complete");
  EXPECT_EQ(setup::mark_setup_complete().error(), "Cannot write setup flag: Is a directory");
}

TEST_F(SetupTest, RegistrationIsReadFromTheConfiguration) {
  EXPECT_FALSE(setup::claude_desktop_detected());
  EXPECT_FALSE(setup::is_mcp_configured());
  fs::create_directories(config().parent_path());
  EXPECT_TRUE(setup::claude_desktop_detected());  // the folder is enough

  // What decides is whether the key exists inside an mcpServers object; its value is not looked
  // at, so null counts as registered. Text that is broken, empty, of another shape or not UTF-8
  // reads as not registered and raises no error.
  const std::pair<std::string, bool> cases[] = {
      {R"({"mcpServers":{"quenlark":{"command":"/x","args":[]}}})", true},
      {R"({"mcpServers":{"quenlark":null}})", true},
      {R"({"mcpServers":{"other":{}}})", false},
      {R"({"mcpServers":[]})", false},
      {R"({"mcpServers":null})", false},
      {R"({"quenlark":{}})", false},
      {"[]", false},
      {"null", false},
      {"{", false},
      {"", false},
      {"{\"mcpServers\":{\"quenlark\":\"\xff\"}}", false},
  };
  for (const auto &[text, configured] : cases) {
    write_file(config(), text);
    EXPECT_EQ(setup::is_mcp_configured(), configured) << text;
  }
}

// Adds the places where an installer may find the tool server. The helpers just name paths; a test
// creates those it needs, and the rest stay absent.
class InstallTest : public SetupTest {
 protected:
  // A bundle laid out as on macOS: Contents/Resources beside Contents/MacOS.
  fs::path bundle_resources() const { return root_ / "Quenlark.app/Contents/Resources"; }
  // The installer is handed the Resources folder, but the server lies in this sibling folder, so
  // it has to go up one level and down again.
  fs::path bundle_macos() const { return root_ / "Quenlark.app/Contents/MacOS"; }
  // A development build: <build>/bin/quenlark-desktop, with <build>/release/quenlark-mcp as the old fallback.
  fs::path dev_exe() const { return root_ / "build/bin/quenlark-desktop"; }
  // Lies one level above the executable's own folder: from build/bin up to build, then into
  // release.
  fs::path dev_release() const { return root_ / "build/release/quenlark-mcp"; }
};

// Each source has a content of its own, so the text of the copy tells where it came from. The
// first row has all three and takes the bundle's; the third lacks the bundle's and takes the one
// beside the executable, although the release folder has one too.
TEST_F(InstallTest, SourceIsTakenFromTheFirstPlaceThatHasIt) {
  struct Case {
    const char *name;
    bool in_bundle;
    const char *bundle_name;
    bool beside_exe;
    bool in_release;
    const char *expected;  // content of the copy
  } cases[] = {
      {"bundle first", true, "quenlark-mcp", true, true, "bundle"},
      {"bundle, suffixed name", true, "quenlark-mcp-aarch64-apple-darwin", false, false, "bundle"},
      {"beside the executable", false, nullptr, true, true, "beside"},
      {"development release folder", false, nullptr, false, true, "release"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Sources left from the row before would win over those of this row: the bundle copy of row
    // two would be found first in row three.
    fs::remove_all(root_ / "Quenlark.app");
    fs::remove_all(root_ / "build");
    write_file(bundle_resources() / "icon.icns", "icon");
    // The desktop program lies in the same folders in every row, so the search has to go by the
    // server's name and cannot take just some file it finds there.
    write_file(bundle_macos() / "quenlark-desktop", "desktop");
    write_file(dev_exe(), "desktop");
    if (c.in_bundle) write_file(bundle_macos() / c.bundle_name, "bundle");
    if (c.beside_exe) write_file(dev_exe().parent_path() / "quenlark-mcp", "beside");
    if (c.in_release) write_file(dev_release(), "release");

    const auto done = setup::install_mcp_binary(bundle_resources(), dev_exe());
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_file(installed()), c.expected);
    EXPECT_EQ(mode_of(installed()), 0755u);
  }
}

TEST_F(InstallTest, NoBundleFallsThroughSilently) {
  write_file(dev_release(), "release");
  // Three ways of having no bundle: the lookup failed, the path has no folder above it, and the
  // folder does not exist. In each the search goes on to the development build and reports
  // nothing.
  const Path resources[] = {std::unexpected("no resource dir"), fs::path("/"), bundle_resources()};
  for (const auto &r : resources) {
    // Removes the copy from the previous round, which would otherwise pass for the result of this
    // one.
    fs::remove_all(data());
    const auto done = setup::install_mcp_binary(r, dev_exe());
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_file(installed()), "release");
  }
}

TEST_F(InstallTest, NothingToInstallIsAnError) {
  EXPECT_EQ(
      setup::install_mcp_binary(bundle_resources(), dev_exe()).error(),
      "quenlark-mcp not found in the app bundle, beside the executable or in the development build's release "
      "folder; build it first with: cmake --build build --target quenlark-mcp");
  // An executable directly under the root has no folder two levels up to search. Comparing 24
  // characters is enough to tell this message from the other one, which starts with "Cannot".
  EXPECT_EQ(
      setup::install_mcp_binary(bundle_resources(), fs::path("/quenlark-desktop")).error().substr(0, 24),
      "quenlark-mcp not found i");
  // Once the bundle has nothing, the search needs the executable's path, so the reason why that is
  // unknown becomes the error.
  EXPECT_EQ(
      setup::install_mcp_binary(bundle_resources(), std::unexpected("No such file or directory")).error(),
      "Cannot determine current executable: No such file or directory");
  // The source is looked for before anything is created, so a failed installation leaves neither a
  // data directory nor a configuration behind.
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(InstallTest, ReplacesAnExistingCopyAndMakesItExecutable) {
  // Longer than the new content, so that a copy written over it without truncation would show its
  // tail.
  write_file(installed(), "old and longer content");
  // Starts without execute permission: the result must get mode 0755 and not inherit that of the
  // file it replaces.
  fs::permissions(installed(), fs::perms::owner_read | fs::perms::owner_write);
  write_file(dev_exe().parent_path() / "quenlark-mcp", "new");
  testing::internal::CaptureStderr();
  const auto done = setup::install_mcp_binary(std::unexpected("none"), dev_exe());
  const auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(installed()), "new");
  EXPECT_EQ(mode_of(installed()), 0755u);
  EXPECT_EQ(err, "Installed MCP binary to " + installed().string() + "\n");
  // No temporary file is left beside the copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(installed().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(InstallTest, ReplacesACopyThatIsRunning) {
  // Writing into an executable that a process runs fails on Linux; Claude Desktop may be running ours.
  fs::create_directories(installed().parent_path());
  // The child needs a real program at the installed path, and sleep stays alive long enough for
  // the replacement to happen meanwhile.
  fs::copy_file("/bin/sleep", installed());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // If exec fails, the child must leave through _exit; returning would run the rest of the tests a
  // second time in the child.
  if (child == 0) {
    ::execl(installed().c_str(), "quenlark-mcp", "30", static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::usleep(200000);
  // The pause before this gives the child time to get from fork into the installed program;
  // replaced earlier, the file would not be in use yet.
  write_file(dev_exe().parent_path() / "quenlark-mcp", "new build");
  // The result is kept and checked after the child has been killed and reaped, since a failing
  // assertion returns at once and would leave it running.
  const auto done = setup::install_mcp_binary(std::unexpected("none"), dev_exe());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(installed()), "new build");
}

TEST_F(InstallTest, InstallFailures) {
  fs::create_directories(bundle_macos() / "quenlark-mcp");  // a folder where the binary should be
  EXPECT_EQ(setup::install_mcp_binary(bundle_resources(), dev_exe()).error(), "Copy failed: Is a directory");

  // The first call may have created the bin folder already. It has to go before a plain file can
  // take its name, and the second call then gets past the search, which finds the server beside
  // the executable, and fails at creating the folder.
  fs::remove_all(data());
  write_file(data() / "bin", "a file where the bin folder belongs");
  write_file(dev_exe().parent_path() / "quenlark-mcp", "x");
  const auto done = setup::install_mcp_binary(std::unexpected("none"), dev_exe());
  EXPECT_EQ(done.error(), "Cannot create bin dir: Not a directory");
}

TEST_F(SetupTest, RegistrationCreatesFolderAndFile) {
  testing::internal::CaptureStderr();
  const auto done = setup::inject_claude_desktop_config();
  const auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.has_value()) << done.error();
  // The file is indented by two spaces and has no newline at its end. The entry sits two levels
  // deep, hence the 4.
  EXPECT_EQ(read_file(config()), "{\n  \"mcpServers\": {\n    \"quenlark\": " + entry_json(4) + "\n  }\n}");
  EXPECT_EQ(err, "Injected quenlark into Claude Desktop config at " + config().string() + "\n");
  // Registration created the folder, and the folder is what detection looks for, so Claude Desktop
  // counts as detected from here on.
  EXPECT_TRUE(setup::claude_desktop_detected());
  EXPECT_TRUE(setup::is_mcp_configured());
}

TEST_F(SetupTest, RegistrationKeepsEverythingElseSorted) {
  // Keys come out in byte order at every level: "Zed" starts with 0x5A, "alpha" with 0x61, and "é"
  // with 0xC3, which puts it after "zeta". Null counts as an empty object, both for the whole file
  // and for mcpServers. An old entry is not merged, so its env is gone afterwards.
  struct Case {
    const char *name;
    std::string before;
    std::string after;
  } cases[] = {
      {"other keys and servers remain, keys sorted by their bytes",
       R"({"zeta":1,"é":true,"Zed":null,"mcpServers":{"other":{"command":"x","args":["-v"]}},"alpha":{"b":[1,2.5],"a":{}}})",
       "{\n  \"Zed\": null,\n  \"alpha\": {\n    \"a\": {},\n    \"b\": [\n      1,\n      2.5\n    ]\n  },\n"
       "  \"mcpServers\": {\n    \"other\": {\n      \"args\": [\n        \"-v\"\n      ],\n      "
       "\"command\": \"x\"\n"
       "    },\n    \"quenlark\": " +
           entry_json(4) + "\n  },\n  \"zeta\": 1,\n  \"é\": true\n}"},
      {"an old entry is replaced whole",
       R"({"mcpServers":{"quenlark":{"command":"/old","args":["a"],"env":{"X":"1"}}}})",
       "{\n  \"mcpServers\": {\n    \"quenlark\": " + entry_json(4) + "\n  }\n}"},
      {"top-level null", "null", "{\n  \"mcpServers\": {\n    \"quenlark\": " + entry_json(4) + "\n  }\n}"},
      {"mcpServers null", R"({"mcpServers":null,"a":[]})",
       "{\n  \"a\": [],\n  \"mcpServers\": {\n    \"quenlark\": " + entry_json(4) + "\n  }\n}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config(), c.before);
    const auto done = setup::inject_claude_desktop_config();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_file(config()), c.after);
  }
}

TEST_F(SetupTest, RegistrationKeepsTheFilesMode) {
  write_file(config(), "{}");
  // Mode 0600 differs from what a newly created file usually gets, so a rewrite that does not
  // carry the mode over would show.
  fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(setup::inject_claude_desktop_config().has_value());
  EXPECT_EQ(mode_of(config()), 0600u);
}

// The superuser writes read-only files anyway: this one runs as an unprivileged user (see CMakeLists.txt).
TEST_F(SetupTest, ReadOnlyConfigurationIsLeftAsItWas) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  const fs::path kept = root_ / "dotfiles" / "claude.json";
  write_file(kept, "{\"kept\": 1}");
  fs::permissions(kept, fs::perms::owner_read);
  write_file(config(), "{}");
  fs::permissions(config(), fs::perms::owner_read);
  // The order matters: the first round needs the read-only file at the configuration's place, the
  // second puts a link there instead.
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "a link to a read-only file" : "a read-only file");
    const fs::path file = through_link ? kept : config();
    const std::string before = read_file(file);
    if (through_link) {
      // Deleting a read-only file needs write permission on its folder, not on the file, so this
      // works for an unprivileged user.
      fs::remove(config());
      fs::create_symlink(kept, config());
    }
    // The refusal is the same in both rounds: through the link, the permissions of the file it
    // names decide. The link must neither be replaced by a new file nor its target changed.
    EXPECT_EQ(setup::inject_claude_desktop_config(),
              std::unexpected(std::string("Cannot write claude config: Permission denied")));
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(mode_of(file), 0400u);
    EXPECT_EQ(fs::is_symlink(config()), through_link);
  }
}

// A link kept among the user's dotfiles before Claude Desktop made the file: the file it names is written and
// the link stays.
TEST_F(SetupTest, LinkToAFileNotYetMadeGetsItsTargetWritten) {
  const fs::path dotfiles = root_ / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(config().parent_path());
  // A relative link is resolved from the folder it lies in, so this one names
  // dotfiles/claude.json.
  fs::create_symlink("claude.json", dotfiles / "relative-link");
  // The target is given as an absolute path, as a path relative to the configuration's folder, and
  // through a second link. For the relative one, three steps up lead from Claude over .config and
  // home to the root of the test.
  const fs::path targets[] = {dotfiles / "claude.json", "../../../dotfiles/claude.json",
                              dotfiles / "relative-link"};
  for (const auto &target : targets) {
    SCOPED_TRACE(target);
    // Removing a link leaves its target alone, so the target is removed separately to be missing
    // again in each round. In the first round neither exists, which remove does not treat as an
    // error.
    fs::remove(config());
    fs::remove(dotfiles / "claude.json");
    fs::create_symlink(target, config());
    ASSERT_TRUE(setup::inject_claude_desktop_config().has_value());
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(read_file(dotfiles / "claude.json"),
              "{\n  \"mcpServers\": {\n    \"quenlark\": " + entry_json(4) + "\n  }\n}");
    EXPECT_TRUE(setup::is_mcp_configured());
  }
}

TEST_F(SetupTest, ConfigurationThatCannotBeExtendedIsLeftAsItWas) {
  // The rows go from text that is not JSON, through JSON of the wrong shape, to bytes that are not
  // UTF-8: 0xC3 demands a continuation byte and 0x28 is none. An empty file is an error here,
  // unlike a file that holds null.
  struct Case {
    std::string text;
    std::string error;
    bool prefix_only = false;
  } cases[] = {
      {"{\"mcpServers\": {", "Cannot parse claude config: ", true},
      {"", "Cannot parse claude config: ", true},
      {"// comment\n{}", "Cannot parse claude config: ", true},
      {"[1, 2]", "Cannot update claude config: top-level value is not an object"},
      {"\"text\"", "Cannot update claude config: top-level value is not an object"},
      {"42", "Cannot update claude config: top-level value is not an object"},
      {"true", "Cannot update claude config: top-level value is not an object"},
      {R"({"mcpServers": ["quenlark"]})", "Cannot update claude config: \"mcpServers\" is not an object"},
      {R"({"mcpServers": "x"})", "Cannot update claude config: \"mcpServers\" is not an object"},
      {R"({"mcpServers": 0})", "Cannot update claude config: \"mcpServers\" is not an object"},
      {"{\"name\": \"\xc3\x28\"}", "Cannot read claude config: stream did not contain valid UTF-8"},
  };
  for (const auto &c : cases) {
    write_file(config(), c.text);
    const auto done = setup::inject_claude_desktop_config();
    ASSERT_FALSE(done.has_value()) << c.text;
    if (c.prefix_only) {
      // The parser's wording is left open: there must be some detail after the prefix, but without
      // the library's own exception tag.
      EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
      EXPECT_GT(done.error().size(), c.error.size());
      EXPECT_EQ(done.error().find("[json.exception"), std::string::npos) << done.error();
    } else {
      EXPECT_EQ(done.error(), c.error);
    }
    EXPECT_EQ(read_file(config()), c.text);
  }
}

TEST_F(SetupTest, RegistrationFailures) {
  write_file(home_ / ".config", "a file where the folder belongs");
  EXPECT_EQ(setup::inject_claude_desktop_config().error(), "Cannot create config dir: Not a directory");
  fs::remove(home_ / ".config");
  fs::create_directories(config());  // a folder in place of the file
  EXPECT_EQ(setup::inject_claude_desktop_config().error(), "Cannot read claude config: Is a directory");
  fs::remove(config());
  // Opening a FIFO for reading blocks until a writer comes, and none does here. The file type
  // therefore has to be checked first, or this test would hang, in the registration as well as in
  // the query after it.
  ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
  EXPECT_EQ(setup::inject_claude_desktop_config().error(), "Cannot read claude config: Not a regular file");
  EXPECT_FALSE(setup::is_mcp_configured());
}

TEST_F(SetupTest, CommandPathThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // The byte 0xFF cannot occur in UTF-8, while file names on Linux may hold it. JSON text must be
  // UTF-8, so the entry gets U+FFFD in its place, the three bytes EF BF BD.
  use_home(root_ / "h\xff");
  ASSERT_TRUE(setup::inject_claude_desktop_config().has_value());
  const auto value = nlohmann::json::parse(read_file(config()));
  EXPECT_EQ(value["mcpServers"]["quenlark"]["command"],
            (root_ / "h\xef\xbf\xbd/.veltmarsh/bin/quenlark-mcp").string());
}

// The real tool server from this build, installed and registered as the wizard does it, then started the
// way Claude Desktop starts it: the command of the entry, speaking JSON lines.
TEST_F(SetupTest, InstallsAndRegistersTheBuiltToolServer) {
  // The build directory is compiled in as a macro. Without a built server there the test is
  // skipped, so the desktop tests can run alone.
  const fs::path built = fs::path(QUENLARK_BIN_DIR) / "quenlark-mcp";
  if (!fs::exists(built)) GTEST_SKIP() << "quenlark-mcp is not built in " << QUENLARK_BIN_DIR;

  ASSERT_TRUE(setup::install_mcp_binary(std::unexpected("not bundled"),
                                        fs::path(QUENLARK_BIN_DIR) / "quenlark-desktop")
                  .has_value());
  ASSERT_TRUE(setup::inject_claude_desktop_config().has_value());
  EXPECT_EQ(read_file(installed()), read_file(built));
  EXPECT_TRUE(setup::is_mcp_configured());

  const auto entry = nlohmann::json::parse(read_file(config()))["mcpServers"]["quenlark"];
  EXPECT_EQ(entry["args"], nlohmann::json::array());
  const std::string command = entry["command"];
  EXPECT_EQ(command, installed().string());

  // The server gets one line and then the end of its input, on which it has to exit by itself. The
  // command stands in single quotes, so the path must not contain one; standard error is dropped
  // to keep log lines out of the reply.
  const std::string shell =
      "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}' | '" +
      command + "' 2>/dev/null";
  FILE *out = ::popen(shell.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string reply;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, out) != nullptr) reply += buf;
  // The pipeline's status is that of its last command, the server, so 0 means that it ended
  // normally. The reply must be read to its end before this call closes the pipe.
  EXPECT_EQ(::pclose(out), 0);
  // Parsing without exceptions yields a discarded value for bad text, so the failure message can
  // show the reply. A second line of output would also make the parse fail.
  const auto answer = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << reply;
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"]["serverInfo"]["name"], "quenlark");
}

}  // namespace
