/*
 * Checks the tray icon, its tooltip and the popover behind it against a fake shell and a clock
 * that the tests advance by hand. The icon tests read single pixels of a 176 by 176 RGBA image, so
 * a change to the drawing shows up here as a changed colour. The popover tests share a fixture
 * that builds a hidden main window, then the tray, then the blur handler; they send clicks or a
 * loss of focus through the fake and read the window's state back.
 */
#include "tray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "shell/app.hpp"
#include "testing/rig.hpp"

namespace {

using Pixel = std::array<int, 4>;

Pixel at(const shell::RgbaImage &img, int col, int row) {
  // Rows are stored from the top with four bytes a pixel, so column 88 of row 4 starts at byte (4
  // * 176 + 88) * 4 = 3168. Nothing checks the range: col and row must lie inside the image.
  const auto *p =
      &img.pixels[(static_cast<std::size_t>(row) * img.width + static_cast<std::size_t>(col)) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr Pixel ORANGE{230, 126, 81, 255};
constexpr Pixel WHITE{255, 255, 255, 255};
constexpr Pixel CLEAR{0, 0, 0, 0};

const std::vector<std::string> NO_FONTS{"/nonexistent/font.ttf"};

struct PixelCase {
  int col, row;
  Pixel expected;
  const char *what;
};

TEST(GenerateIcon, IdleGlyphAtChosenPixels) {
  const auto img = tray::generate_icon(0);
  ASSERT_EQ(img.width, 176u);
  ASSERT_EQ(img.height, 176u);
  ASSERT_EQ(img.pixels.size(), 176u * 176u * 4u);
  const PixelCase cases[] = {
      {0, 0, CLEAR, "outside the disc"},
      {88, 4, {230, 126, 81, 254}, "disc rim, antialiased"},
      {88, 5, ORANGE, "disc just inside the rim"},
      {40, 88, ORANGE, "disc left of the chevron"},
      {90, 87, WHITE, "chevron tip"},
      {60, 60, WHITE, "upper stroke"},
      {122, 69, {249, 226, 216, 255}, "blended edge below the upper bar"},
      {122, 128, WHITE, "inside the dot, above the cut"},
      {122, 130, ORANGE, "inside the dot, below the cut: stays orange"},
      {122, 131, {254, 254, 254, 255}, "dot rim below the cut is still drawn"},
      {138, 116, {235, 153, 117, 255}, "dot rim at the right"},
      {140, 116, ORANGE, "right of the dot"},
  };
  for (const auto &c : cases) EXPECT_EQ(at(img, c.col, c.row), c.expected) << c.what;
}

// Pixels that are not the disc's colours must be the digit's white with some coverage.
void expect_white_digit_centred(const shell::RgbaImage &img, int max_col_for_bbox) {
  // The limits start inverted so that the first white pixel sets all four. If none is found max_c
  // stays -1, which the assertion after the loops catches.
  int min_c = 176, max_c = -1, min_r = 176, max_r = -1;
  for (int r = 0; r < 176; ++r) {
    for (int c = 0; c < max_col_for_bbox; ++c) {
      const auto p = at(img, c, r);
      // Only pure white counts. Edge pixels blended with the disc's orange stay outside the box,
      // one reason the centre is compared with a tolerance.
      if (p[0] == 255 && p[1] == 255 && p[2] == 255) {
        min_c = std::min(min_c, c), max_c = std::max(max_c, c);
        min_r = std::min(min_r, r), max_r = std::max(max_r, r);
      }
    }
  }
  ASSERT_GE(max_c, 0) << "no digit drawn";
  // Centred horizontally; vertically 8 px below the centre (within a pixel of rounding).
  EXPECT_NEAR((min_c + max_c + 1) / 2.0, 88.0, 1.5);
  // The largest row is inclusive, hence the added 1: rows 61 to 130 would give (61 + 130 + 1) / 2
  // = 96.
  EXPECT_NEAR((min_r + max_r + 1) / 2.0, 96.0, 1.5);
  EXPECT_GT(max_r - min_r, 50) << "a 97 px em gives digits of about 70 px";
  EXPECT_LT(max_r - min_r, 90);
}

TEST(GenerateIcon, DigitsAndPlusSign) {
  const auto one = tray::generate_icon(1);
  expect_white_digit_centred(one, 176);
  EXPECT_EQ(at(one, 0, 0), CLEAR);
  EXPECT_EQ(at(one, 88, 4), (Pixel{230, 126, 81, 254}));
  EXPECT_EQ(at(one, 40, 88), ORANGE) << "no idle glyph under a digit";

  const auto nine = tray::generate_icon(9);
  const auto ten = tray::generate_icon(10);
  const auto many = tray::generate_icon(250);
  expect_white_digit_centred(nine, 176);
  EXPECT_EQ(ten, many) << "every count from 10 up looks the same";
  EXPECT_NE(nine, ten);
  // 10 is 9 with the plus sign: every pixel outside the plus is the same.
  auto in_plus = [](int c, int r) {
    // Two crossing bars, each 21 px by 11 px and both centred on column 126, row 52.
    return (r >= 47 && r <= 57 && c >= 116 && c <= 136) || (r >= 42 && r <= 62 && c >= 121 && c <= 131);
  };
  for (int r = 0; r < 176; ++r) {
    for (int c = 0; c < 176; ++c) {
      if (in_plus(c, r)) {
        ASSERT_EQ(at(ten, c, r), WHITE) << c << "," << r;
      } else {
        ASSERT_EQ(at(ten, c, r), at(nine, c, r)) << c << "," << r;
      }
    }
  }
  EXPECT_EQ(at(nine, 126, 44), ORANGE) << "9 has no plus sign";
  // Row 46 is one above the horizontal bar, and column 116 is left of the vertical one, which
  // starts at 121.
  EXPECT_EQ(at(ten, 116, 46), ORANGE) << "corner outside both bars of the plus";
}

TEST(GenerateIcon, NoFontDrawsWhiteSquareAndWarnsOnEveryRedraw) {
  // The second round would fail if the warning were printed just once per process.
  for (int round = 0; round < 2; ++round) {
    testing::internal::CaptureStderr();
    const auto img = tray::generate_icon(3, NO_FONTS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Could not load any system font for tray badge\n");
    // White at 66 and 110, with orange at 65 and 111, fixes the square at 45 px across with column
    // 88 in the middle.
    EXPECT_EQ(at(img, 66, 66), WHITE);
    EXPECT_EQ(at(img, 110, 110), WHITE);
    EXPECT_EQ(at(img, 65, 88), ORANGE);
    EXPECT_EQ(at(img, 111, 88), ORANGE);
    EXPECT_EQ(at(img, 88, 111), ORANGE);
  }
  testing::internal::CaptureStderr();
  (void)tray::generate_icon(0, NO_FONTS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the idle icon needs no font";
}

TEST(GenerateIcon, FirstReadableFontWins) {
  // A missing file and a text file come before the real font; an image equal to the direct one
  // shows that neither affected the drawing.
  const auto with_fallback = tray::generate_icon(
      5, {"/nonexistent.ttf", "/etc/hostname", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
  const auto direct = tray::generate_icon(5, {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
  EXPECT_EQ(with_fallback, direct) << "unreadable and non-font files are skipped";
}

TEST(BadgeTooltip, Texts) {
  EXPECT_EQ(tray::badge_tooltip(0), "Quenlark");
  EXPECT_EQ(tray::badge_tooltip(1), "Quenlark \u2014 1 pending");
  // The tooltip gives the exact count even where the icon has already changed to 9 with a plus.
  EXPECT_EQ(tray::badge_tooltip(10), "Quenlark \u2014 10 pending");
}

class TrayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::WindowOptions main;
    main.label = "main";
    // Starting hidden makes the first left click of a test show the popover instead of hiding it.
    main.visible = false;
    // The window has to exist before setup_blur_handler, which makes no shell call without one, as
    // TrayWithoutWindows shows.
    ASSERT_TRUE(fake.build_window(main));
    ASSERT_TRUE(tray::create_tray(app));
    tray::setup_blur_handler(app);
  }
  // Goes through the fake's tray instead of calling toggle_popover, so the filtering of buttons,
  // states and kinds is tested as well. The height of the click is fixed at 12; tests that need
  // another build their own event.
  void click(shell::TrayEvent::Button button, shell::TrayEvent::State state, double x,
             shell::TrayEvent::Kind kind = shell::TrayEvent::Kind::click) {
    shell::TrayEvent e;
    e.kind = kind;
    e.button = button;
    e.state = state;
    e.position = {x, 12};
    fake.click_tray("main-tray", e);
  }
  void left_click(double x) { click(shell::TrayEvent::Button::left, shell::TrayEvent::State::up, x); }
  bool visible() { return fake.window("main")->visible; }

  // Must stay ahead of the references below: they bind to its parts, and members are initialised
  // in order of declaration.
  rig::Rig rig_;
  shell::FakeShell &fake = rig_.fake;
  shell::VirtualClock &clock = rig_.clock;
  shell::InlineRuntime &runtime = rig_.runtime;
  shell::App &app = rig_.app;
};

TEST_F(TrayFixture, CreatedWithIdleIconAndTooltip) {
  const auto t = fake.tray("main-tray");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tooltip, "Quenlark");
  EXPECT_FALSE(t->is_template);
  EXPECT_EQ(t->image, tray::generate_icon(0));
}

TEST_F(TrayFixture, CreateTrayReportsShellError) {
  // A shell of its own keeps the injected failure away from the tray that SetUp has already built.
  shell::FakeShell other;
  other.fail("build_tray", "no tray");
  shell::App other_app{other, clock, runtime};
  EXPECT_EQ(tray::create_tray(other_app), std::unexpected(std::string("no tray")));
}

TEST_F(TrayFixture, PopoverPlacementUnderTheClick) {
  struct Case {
    std::optional<double> scale;
    double x = 0;
    double expected_left = 0;
  };
  // The left edge is x / scale less 175, half of the 350 px width, and not below 0. At scale 1 a
  // click at 400 gives 400 - 175 = 225.
  const Case cases[] = {
      {2.0, 100, 0},     // would be -125: clamped to the screen's left edge
      {2.0, 2000, 825},  // 1000 - 175
      {1.0, 400, 225},
      {std::nullopt, 2000, 825},  // no primary monitor: scale 2
  };
  for (const auto &c : cases) {
    fake.set_scale(c.scale);
    // A click on a visible popover would hide it, so each case starts from a hidden one.
    ASSERT_TRUE(fake.hide("main"));
    left_click(c.x);
    const auto w = fake.window("main");
    ASSERT_TRUE(w->logical_position);
    EXPECT_EQ(*w->logical_position, (shell::Point{c.expected_left, 0})) << c.x;
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
  }
}

// The screen under the click, or the nearest one off every screen, keeps the popover inside what its panels
// leave free: two screens of scale 1, one above the other, the upper with a 24 px panel at the top, the lower
// with a 40 px panel at the bottom.
TEST_F(TrayFixture, PopoverKeptInsideTheScreenUnderTheClick) {
  fake.set_scale(1.0);
  fake.set_screens(
      {{{0, 0, 1920, 1080}, {0, 24, 1920, 1056}}, {{0, 1080, 1920, 1080}, {0, 1080, 1920, 1040}}});
  struct Case {
    shell::Point click;
    double height = 0;  // the size the page gave the popover
    shell::Point expected;
  };
  // With scale 1 the left edge is limited to 1920 - 350 = 1570: a click at 1908 asks for 1733 and
  // gets 1570, while one at 1000 gets 825. The top is that of the screen's free area, 24 on the
  // upper screen and 1080 on the lower, and even 640 px of height ends at 1720, above the lower
  // panel at 2120.
  const Case cases[] = {
      {{1908, 12}, 320, {1570, 24}},      // top-right tray: below the panel, not off the right edge
      {{1000, 12}, 320, {825, 24}},       // only moved down
      {{1908, 2140}, 320, {1570, 1080}},  // tray of the lower screen: on that screen
      {{1908, 2140}, 640, {1570, 1080}},  // grown by the page, still clear of the bottom panel
      {{5000, 12}, 320, {1570, 24}},      // right of both screens: on the nearer, upper one
      {{-300, 2500}, 320, {0, 1080}},     // below and left of both: on the lower one
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(fake.hide("main"));
    ASSERT_TRUE(fake.resize("main", 350, c.height));
    fake.click_tray("main-tray", {shell::TrayEvent::Kind::click, shell::TrayEvent::Button::left,
                                  shell::TrayEvent::State::up, c.click});
    const auto w = fake.window("main");
    ASSERT_TRUE(w->visible);
    EXPECT_EQ(w->logical_position, c.expected) << c.click.x << "," << c.click.y << " h " << c.height;
  }
}

TEST_F(TrayFixture, SecondClickHidesAndOtherEventsAreIgnored) {
  using B = shell::TrayEvent::Button;
  using S = shell::TrayEvent::State;
  using K = shell::TrayEvent::Kind;
  click(B::right, S::up, 500);
  click(B::middle, S::up, 500);
  click(B::left, S::down, 500);
  click(B::left, S::up, 500, K::double_click);
  click(B::left, S::up, 500, K::enter);
  EXPECT_FALSE(visible());
  // Still zero, so none of these events went through the code that shows the popover, not even to
  // show it and hide it again.
  EXPECT_EQ(app.LAST_SHOW, 0);

  left_click(500);
  EXPECT_TRUE(visible());
  // The time comes from the app's clock, which this test leaves still, so the match can be exact.
  EXPECT_EQ(app.LAST_SHOW, shell::unix_millis(clock.now()));
  left_click(500);
  EXPECT_FALSE(visible());
}

TEST_F(TrayFixture, VisibilityReadFailureCountsAsHidden) {
  left_click(500);
  // The popover is already visible, so a successful read would make the next click hide it. The
  // failed read leads to showing it again.
  fake.fail("is_visible", "unknown");
  fake.fail("move_logical", "cannot move");  // ignored: the window is still shown
  left_click(900);
  EXPECT_TRUE(visible());
}

TEST_F(TrayFixture, FocusLossWithin300MsOfShowKeepsPopover) {
  struct Case {
    int after_ms;
    bool stays_visible;
  };
  // The limit is inclusive: at 300 ms the popover stays, at 301 ms it goes.
  for (const auto &c : {Case{200, true}, Case{300, true}, Case{301, false}, Case{5000, false}}) {
    // The cases up to 300 ms leave the popover visible, and the next click would then close it.
    ASSERT_TRUE(fake.hide("main"));
    left_click(500);
    clock.advance(std::chrono::milliseconds(c.after_ms));
    fake.lose_focus("main");
    EXPECT_EQ(visible(), c.stays_visible) << c.after_ms << " ms";
  }
}

TEST_F(TrayFixture, FocusLossAfterClockWentBackKeepsPopover) {
  left_click(500);
  // The time since the show is now -10000 ms. It has to count as recent; an unsigned subtraction
  // would turn it into a huge gap and hide the popover.
  clock.advance(std::chrono::milliseconds(-10'000));
  fake.lose_focus("main");
  EXPECT_TRUE(visible());
}

TEST_F(TrayFixture, BadgeUpdateSetsImageTemplateAndTooltipEvenWhenOneFails) {
  tray::update_tray_badge(app, 3);
  EXPECT_EQ(fake.tray("main-tray")->tooltip, "Quenlark \u2014 3 pending");
  EXPECT_EQ(fake.tray("main-tray")->image, tray::generate_icon(3));

  fake.fail("set_tray_image", "broken");
  tray::update_tray_badge(app, 0);
  EXPECT_EQ(fake.tray("main-tray")->tooltip, "Quenlark");
  const auto calls = fake.calls();
  // The failed image call is recorded too, so the last three entries show that the template and
  // tooltip calls still followed it.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"set_tray_image main-tray", "set_tray_template main-tray",
                                      "set_tray_tooltip main-tray"}));
}

// Uses a bare rig because the fixture's SetUp would build the very window and tray that must be
// absent here.
TEST(TrayWithoutWindows, OperationsDoNothing) {
  rig::Rig rig_;
  shell::FakeShell &fake = rig_.fake;
  shell::App &app = rig_.app;
  tray::toggle_popover(app, 100, 0);
  tray::setup_blur_handler(app);
  tray::update_tray_badge(app, 4);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(fake.window_labels().empty());
}

}  // namespace
