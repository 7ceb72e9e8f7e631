/*
 * Checks the rules that decide what a page may call, which addresses it may request and which
 * asset answers a path, then the built-in product values and the autostart entry on disk. The page
 * tests are tables run through `pages` functions, with no window or network. Results feed one
 * another as they would in use: `is_own_page` supplies an argument of `call_allowed`, and the
 * served content security policy supplies the origins that `admits_page_request` is given. The
 * autostart tests write real entries below `home_`, and one of them changes process-wide limits
 * that it has to put back before it checks anything.
 */
#include "shell/pages.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <set>

#include "platform/autostart.hpp"
#include "product_config.hpp"
#include "testing/temp_home.hpp"

namespace {

using pages::CallKind;

// Each row's address goes through `is_own_page` first, and only that answer reaches
// `call_allowed`, so a row covers both functions. The label alone never suffices: "main" is
// refused `list_notes` while it shows an outside address. Labels match exactly, so "Main" gets
// nothing that "main" is granted.
TEST(PageCapability, Table) {
  struct Case {
    CallKind kind;
    const char *label;
    const char *url;
    const char *operation;
    bool allowed;
  };
  const Case cases[] = {
      // Commands: any of our own pages, never an outside page.
      {CallKind::command, "main", "quenlark://localhost/index.html", "list_notes", true},
      {CallKind::command, "stats", "quenlark://localhost/stats.html", "fetch_note_stats", true},
      {CallKind::command, "onboarding", "quenlark://localhost/onboarding.html", "run_mcp_setup", true},
      {CallKind::command, "main", "https://substack.com/sign-in", "list_notes", false},
      {CallKind::command, "login", "https://substack.com/sign-in", "set_cookie", false},
      {CallKind::command, "poster", "quenlark://localhost.evil.example/index.html", "quit_app", false},
      // Shell operations: only main and stats, only granted ones, only our own pages.
      {CallKind::shell_operation, "main", "quenlark://localhost/index.html", "window.set_size", true},
      {CallKind::shell_operation, "main", "quenlark://localhost/index.html", "autostart.enable", true},
      {CallKind::shell_operation, "stats", "quenlark://localhost/stats.html", "autostart.is_enabled", true},
      {CallKind::shell_operation, "main", "quenlark://localhost/index.html", "event.listen", true},
      {CallKind::shell_operation, "onboarding", "quenlark://localhost/onboarding.html", "app.version", false},
      {CallKind::shell_operation, "onboarding", "quenlark://localhost/onboarding.html", "event.listen",
       false},
      {CallKind::shell_operation, "main", "https://substack.com/", "window.set_size", false},
      {CallKind::shell_operation, "login", "https://substack.com/sign-in", "window.show", false},
      {CallKind::shell_operation, "Main", "quenlark://localhost/index.html", "window.show", false},
      {CallKind::shell_operation, "main", "quenlark://localhost/index.html", "updater.check", false},
      {CallKind::shell_operation, "main", "quenlark://localhost/index.html", "window.create", false},
      {CallKind::shell_operation, "main", "quenlark://localhost/index.html", "window.set_always_on_top",
       false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(pages::call_allowed(c.kind, c.label, pages::is_own_page(c.url), c.operation), c.allowed)
        << c.label << " " << c.url << " " << c.operation;
  }
}

TEST(PageCapability, OwnPageRecognition) {
  EXPECT_TRUE(pages::is_own_page("quenlark://localhost/index.html"));
  EXPECT_TRUE(pages::is_own_page("quenlark://localhost"));
  EXPECT_TRUE(pages::is_own_page("quenlark://localhost/stats.html#x"));
  EXPECT_FALSE(pages::is_own_page("quenlark://localhost:8080/index.html"));
  EXPECT_FALSE(pages::is_own_page("quenlark://localhost.example.com/"));
  EXPECT_FALSE(pages::is_own_page("http://localhost/index.html"));
  EXPECT_FALSE(pages::is_own_page("file:///index.html"));
  EXPECT_FALSE(pages::is_own_page(""));
}

// The origins come from the policy text itself, so adding an outside source to the policy also
// widens what a page may request, and the expected list here must change with it.
TEST(PageRequests, OwnAddressesAndThePolicysOutsideOriginsOnly) {
  const auto origins = pages::outside_origins(product::served_content_security_policy());
  EXPECT_EQ(origins, (std::vector<std::string>{"https://fonts.googleapis.com", "https://fonts.gstatic.com"}));
  // The ";" directly after b.example must end that origin although no space follows, and
  // a.example, named by two directives, must be listed once.
  EXPECT_EQ(pages::outside_origins("img-src https://a.example https://b.example;font-src https://a.example"),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // Quoted keywords and the program's own scheme are not outside origins, so this policy gives an
  // empty list.
  EXPECT_EQ(pages::outside_origins("default-src 'self'; connect-src quenlark://localhost"),
            std::vector<std::string>{});
  struct Case {
    const char *url;
    bool admitted;
  };
  for (const auto &c : {
           Case{"quenlark://localhost/index.html", true},
           Case{"https://fonts.googleapis.com/css2?family=Rethink+Sans:wght@400;700&display=swap", true},
           Case{"https://fonts.gstatic.com/s/rethinksans/v5/a.woff2", true},
           Case{"https://FONTS.gstatic.com:443/s/a.woff2", true},
           Case{"https://fonts.gstatic.com", true},
           Case{"https://fonts.gstatic.com:8443/s/a.woff2", false},
           Case{"http://fonts.gstatic.com/s/a.woff2", false},
           Case{"wss://fonts.gstatic.com/", false},
           Case{"https://fonts.gstatic.com.elsewhere.example/a.woff2", false},
           Case{"https://fonts.gstatic.com@elsewhere.example/a.woff2", false},
           Case{"https://elsewhere.example/?https://fonts.gstatic.com", false},
           Case{"https://substack.com/api/v1/drafts", false},
           Case{"http://127.0.0.1:1420/", false},
           Case{"quenlark://localhost.elsewhere.example/index.html", false},
           Case{"file:///etc/passwd", false},
           Case{"data:text/css,body{}", false},
           Case{"", false},
       }) {
    EXPECT_EQ(pages::admits_page_request(c.url, origins), c.admitted) << c.url;
  }
}

// The lookup tries the path itself, then the path with ".html", then its "/index.html", and last
// the root "/index.html". So "/stats" is not in the set but "/stats.html" is; "/docs" gets to
// "/docs/index.html"; "/nothing/here" matches none of them and ends at the root page.
TEST(AssetLookup, Fallbacks) {
  const std::set<std::string> files{"/index.html", "/stats.html", "/onboarding.html", "/assets/app.js",
                                    "/docs/index.html"};
  const auto exists = [&](const std::string &p) { return files.contains(p); };
  struct Case {
    const char *request;
    const char *served;
  };
  for (const auto &c :
       {Case{"/stats.html", "/stats.html"}, Case{"/stats", "/stats.html"}, Case{"/docs", "/docs/index.html"},
        Case{"/assets/app.js", "/assets/app.js"}, Case{"/nothing/here", "/index.html"},
        Case{"", "/index.html"}, Case{"/", "/index.html"}}) {
    EXPECT_EQ(pages::resolve_asset(c.request, exists), std::optional<std::string>(c.served)) << c.request;
  }
  // The root page has to exist too: when nothing does, the answer is empty rather than a name that
  // cannot be read.
  EXPECT_EQ(pages::resolve_asset("/stats", [](const std::string &) { return false; }), std::nullopt);
}

// The extension is matched without regard to case, and a name without one falls back to the
// general binary type.
TEST(AssetLookup, MimeTypes) {
  EXPECT_EQ(pages::mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(pages::mime_type_for("/shell.js"), "text/javascript");
  EXPECT_EQ(pages::mime_type_for("/a/theme.CSS"), "text/css");
  EXPECT_EQ(pages::mime_type_for("/LICENSE"), "application/octet-stream");
}

TEST(ContentSecurityPolicy, TextAndInjection) {
  EXPECT_EQ(product::base_content_security_policy(),
            "default-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src https://fonts.gstatic.com; connect-src quenlark://localhost");
  EXPECT_EQ(product::served_content_security_policy(),
            product::base_content_security_policy() + "; script-src 'self'");

  // A policy in a meta element governs only what follows it, so the tag must come straight after
  // the opening head tag, ahead of any script. The head tag may be in capitals and carry
  // attributes. "<header>" must not be taken for it: with no head at all, the tag goes before the
  // whole text.
  const std::string meta = R"(<meta http-equiv="Content-Security-Policy" content="P">)";
  EXPECT_EQ(pages::inject_content_security_policy("<html><head><title>x</title></head></html>", "P"),
            "<html><head>" + meta + "<title>x</title></head></html>");
  EXPECT_EQ(pages::inject_content_security_policy("<HTML><HEAD lang=en><script src=a.js></script>", "P"),
            "<HTML><HEAD lang=en>" + meta + "<script src=a.js></script>");
  EXPECT_EQ(pages::inject_content_security_policy("<body><header>h</header></body>", "P"),
            meta + "<body><header>h</header></body>");
}

TEST(ProductConfig, Values) {
  const auto config = product::build_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->product_name, "Quenlark");
  EXPECT_EQ(config->version, "0.7.0");
  EXPECT_EQ(config->identifier.size(), 26u);
  EXPECT_EQ(std::count(config->identifier.begin(), config->identifier.end(), '.'), 2);
  ASSERT_EQ(config->updater.endpoints.size(), 1u);
  EXPECT_TRUE(config->updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(config->updater.endpoints[0].ends_with("/update.json"));

  // The key: 152 characters of Base64 over a comment line and an Ed25519 key line.
  const auto &pubkey = config->updater.pubkey;
  // Must hold before decoding: 152 characters are 38 groups of four, which decode to at most 38 *
  // 3 = 114 bytes and so fit the 120-byte buffer.
  ASSERT_EQ(pubkey.size(), 152u);
  std::string text(120, '\0');
  // `EVP_DecodeBlock` returns -1 on bad input and counts padding as decoded zero bytes, hence the
  // check of `n` and the trimming of zeros at the end.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                reinterpret_cast<const unsigned char *>(pubkey.data()),
                                static_cast<int>(pubkey.size()));
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '\0') text.pop_back();  // Base64 padding
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(text.substr(0, newline).starts_with("untrusted comment: "));
  std::string key(64, '\0');
  const auto line = text.substr(newline + 1);
  const int k =
      EVP_DecodeBlock(reinterpret_cast<unsigned char *>(key.data()),
                      reinterpret_cast<const unsigned char *>(line.data()), static_cast<int>(line.size()));
  // 42 is a multiple of three, so this line has no padding and the returned count is the exact key
  // length.
  EXPECT_EQ(k, 42) << "algorithm (2) + key id (8) + Ed25519 public key (32)";
  EXPECT_EQ(key.substr(0, 2), "Ed");

  const auto &icon = config->default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  // 32 * 32 pixels of four bytes each, which also fixes the height at 32 rows.
  ASSERT_EQ(icon.pixels.size(), 4096u);
  // Takes column, then row: `px(4, 16)` starts at byte (16 * 32 + 4) * 4 = 2064, and index 3 is
  // the alpha value.
  const auto px = [&](int c, int r) { return &icon.pixels[static_cast<std::size_t>(r * 32 + c) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0) << "transparent corner";
  EXPECT_EQ(px(4, 16)[3], 255);
  EXPECT_EQ(px(4, 16)[0], 230) << "orange disc at the left";
}

class Autostart : public TempHome {};

TEST_F(Autostart, EnableDisableRoundTrip) {
  const std::string id = "app.veltmarshlabs.quenlark";
  EXPECT_EQ(platform::autostart_enabled(id), false);
  ASSERT_TRUE(platform::enable_autostart(id, "Quenlark", "/opt/quenlark/bin/quenlark-desktop"));
  const auto path = home_ / ".config" / "autostart" / (id + ".desktop");
  // Ties the path built by hand to the one the platform code uses, so that the file read below is
  // the entry just written.
  ASSERT_EQ(platform::autostart_entry_path(id), path);
  EXPECT_EQ(platform::autostart_enabled(id), true);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newline in the searched text shows that nothing follows the quoted program path, such as
  // an argument.
  EXPECT_NE(text.find("Exec=\"/opt/quenlark/bin/quenlark-desktop\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  ASSERT_TRUE(platform::disable_autostart(id));
  EXPECT_EQ(platform::autostart_enabled(id), false);
  EXPECT_TRUE(platform::disable_autostart(id)) << "disabling twice is fine";
}

// The desktop's own settings switch an entry off in place; the switch must then read off, so that its first
// click writes our entry instead of removing theirs.
TEST_F(Autostart, EntrySwitchedOffByTheDesktopCountsAsOff) {
  const std::string id = "app.veltmarshlabs.quenlark";
  const auto path = home_ / ".config" / "autostart" / (id + ".desktop");
  const std::string head = "[Desktop Entry]\nType=Application\nExec=quenlark-desktop\n";
  // Spaces around "=" and a carriage return at the line end do not hide a key. The last two rows
  // stay on because a key counts only within the "[Desktop Entry]" group and a line starting with
  // "#" is a comment.
  const struct {
    std::string text;
    bool enabled;
  } cases[] = {
      {head + "Hidden=true\n", false},
      {head + "X-GNOME-Autostart-enabled=false\n", false},
      {head + "Hidden = true\r\n", false},
      {head + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {head + "[Desktop Action x]\nHidden=true\n", true},
      {head + "#Hidden=true\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path, c.text);
    EXPECT_EQ(platform::autostart_enabled(id), c.enabled);
    // Rows that read as on end here; the rest go on to the click that switches autostart on.
    if (c.enabled) continue;
    ASSERT_TRUE(platform::enable_autostart(id, "Quenlark", "/opt/quenlark/bin/quenlark-desktop"));
    EXPECT_EQ(platform::autostart_enabled(id), true);
    // The whole text is compared because enabling must replace the old entry: a leftover
    // "Hidden=true" would keep it off.
    EXPECT_EQ(read_file(path), platform::autostart_entry("Quenlark", "/opt/quenlark/bin/quenlark-desktop"));
  }
}

// A write that fails part way (here: the file-size limit, as a full disk would) leaves no entry behind that
// reads as switched on.
TEST_F(Autostart, FailedWriteLeavesNoPartialEntry) {
  const std::string id = "app.veltmarshlabs.quenlark";
  const auto path = home_ / ".config" / "autostart" / (id + ".desktop");
  // The directory is made beforehand so that the count at the end can open it even if enabling
  // creates nothing.
  std::filesystem::create_directories(path.parent_path());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. With it ignored, the write fails with EFBIG instead,
  // which gives the "File too large" text expected below.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit drops, since an unprivileged process could not raise a lowered hard limit
  // again. The Exec line alone is longer than 16 bytes, so the entry cannot be written in full.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and the handler are restored: an assertion
  // returning early would leave both in force for later tests, and test output sent to a file
  // would meet the limit as well.
  const auto enabled = platform::enable_autostart(id, "Quenlark", "/opt/quenlark/bin/quenlark-desktop");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), "Cannot write autostart entry: File too large");
  EXPECT_FALSE(std::filesystem::exists(path)) << read_file(path);
  EXPECT_EQ(platform::autostart_enabled(id), false);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            0)
      << "no temporary file stays behind";
}

// Two layers of escaping apply. Quoting puts a backslash before "$", the double quote and the
// backslash; the string value then doubles every backslash. So "$" becomes `\$` and then `\\$`,
// and a single backslash ends up as four. "%" is doubled because it introduces field codes, and
// the space needs only the surrounding quotes.
TEST(AutostartEntry, QuotesReservedCharacters) {
  const auto text = platform::autostart_entry("Q", "/home/a b/$x\"y\\z%/quenlark-desktop");
  EXPECT_NE(text.find(R"(Exec="/home/a b/\\$x\\"y\\\\z%%/quenlark-desktop")"), std::string::npos) << text;
}

}  // namespace
