// SPDX-License-Identifier: Apache-2.0
// Resources, stacking, pointer and keyboard behaviour of the widget library.
#include <algorithm>
#include <cstring>

#include "runtime_fixture.h"
#include "widget.h"

namespace photon_test {
namespace {

// Each test starts from the fixture's window opened with no options, with the log emptied after
// the opening, so an expectation sees only the events its own steps cause.
class WidgetTest : public RuntimeTest {
  protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        ASSERT_NE(open(), nullptr);
        events().clear();
    }
};

TEST_F(WidgetTest, OpeningFillsTheTableAppliesResourcesAndFiresRealizedAfterIt) {
    events().clear();
    // The fixture already opened the window and its events were cleared, so the driver is dropped
    // and the window is opened again to record what the opening itself fires.
    driver.reset();
    RuntimeTest::SetUp();
    ASSERT_NE(open(), nullptr);
    // Exactly one event: the window's link with reason 1012. No widget's link fires while the
    // table fills.
    EXPECT_EQ(events(), std::vector<std::string>{"Win:1012"});
    for (int index = 0; index < kWidgetCount; ++index) {
        EXPECT_NE(widget(index), nullptr) << index;
    }
    EXPECT_EQ(photon::testing::nameOf(widget(kField)), "Field");
    PhDim_t* size = nullptr;
    // PtGetResource hands back a pointer through the third argument, and the size and flags are
    // read through it.
    ASSERT_EQ(PtGetResource(widget(kWindow), Pt_ARG_DIM, &size, 0), 0);
    EXPECT_EQ(size->w, 200);
    EXPECT_EQ(size->h, 100);
    long* flags = nullptr;
    ASSERT_EQ(PtGetResource(widget(kSelectable), Pt_ARG_FLAGS, &flags, 0), 0);
    // All three bits of 0x2080080 must be set on the selectable label.
    // FlagsTakeTheBitsOfTheMaskOnly starts from this same value.
    EXPECT_EQ(*flags & 0x2080080, 0x2080080);
    ASSERT_EQ(PtGetResource(widget(kButton), Pt_ARG_FLAGS, &flags, 0), 0);
    EXPECT_EQ(*flags & Pt_SELECTABLE, Pt_SELECTABLE) << "a button is selectable by default";
}

TEST_F(WidgetTest, AModuleWhoseIndicesPassTheTableIsNotOpenedAndLeavesNoEntry) {
    driver.reset();
    RuntimeTest::SetUp();
    // The table ends before the module's last indexed widget: the run time may not write there.
    std::fill(std::begin(widgets), std::end(widgets), nullptr);
    // The module's last index is kWidgetCount - 1, one past a table of this length. The fill above
    // removes the first opening's pointers, so the loop below can tell whether the open wrote
    // anything before it refused.
    context.num_widgets = kWidgetCount - 1;
    EXPECT_EQ(open(), nullptr);
    EXPECT_TRUE(events().empty());
    // Checks every entry of the kWidgetCount + 4 array, including those past num_widgets.
    for (PtWidget_t* entry : widgets) {
        EXPECT_EQ(entry, nullptr);
    }
}

TEST_F(WidgetTest, TextIsCopiedAndReadBackUntilItChanges) {
    char buffer[16];
    std::strcpy(buffer, "1234");
    ASSERT_EQ(PtSetResource(widget(kPlain), Pt_ARG_TEXT_STRING, buffer, 0), 0);
    // Overwriting the caller's buffer must not change the widget's text. A read of "9999" would
    // mean the widget kept the pointer instead of a copy.
    std::strcpy(buffer, "9999");
    EXPECT_EQ(text(widget(kPlain)), "1234");
    // An empty string is accepted and read back as empty.
    PtSetResource(widget(kPlain), Pt_ARG_TEXT_STRING, "", 0);
    EXPECT_EQ(text(widget(kPlain)), "");
}

TEST_F(WidgetTest, FlagsTakeTheBitsOfTheMaskOnly) {
    struct Case {
        long value;
        long mask;
        long expected;
    };
    // New flags are (old & ~mask) | (value & mask). For the third case: 0x2080080 & ~0x80 gives
    // 0x2080000, and 0 & 0x80 adds nothing. With mask 0 nothing changes, even when value has every
    // bit set.
    const Case cases[] = {
        {0x2000000, 0x2080080, 0x2000000},
        {0x2080080, 0x2080080, 0x2080080},
        {0x0, 0x80, 0x2080000},
        {0xFFFFFFFF, 0x0, 0x2080080},
    };
    for (const Case& c : cases) {
        // Resets the flags with a full mask before each case, so the cases do not depend on their
        // order.
        PtSetResource(widget(kSelectable), Pt_ARG_FLAGS, 0x2080080, 0xFFFFFFFF);
        PtSetResource(widget(kSelectable), Pt_ARG_FLAGS, c.value, c.mask);
        long* flags = nullptr;
        PtGetResource(widget(kSelectable), Pt_ARG_FLAGS, &flags, 0);
        EXPECT_EQ(*flags, c.expected) << std::hex << c.value << " " << c.mask;
    }
}

TEST_F(WidgetTest, PositionsMoveWidgetsAndUnknownResourcesAreRefused) {
    PhPoint_t place{-30, 400};
    // A position wholly outside the 200 x 100 window is stored as given. Click then finds no
    // visible point of the widget and returns false.
    ASSERT_EQ(PtSetResource(widget(kSelectable), Pt_ARG_POS, &place, 0), 0);
    PhPoint_t* pos = nullptr;
    PtGetResource(widget(kSelectable), Pt_ARG_POS, &pos, 0);
    EXPECT_EQ(pos->x, -30);
    EXPECT_EQ(pos->y, 400);
    EXPECT_FALSE(driver->click(widget(kSelectable))) << "a widget out of view was clicked";
    // Each of these is refused with -1: an unknown resource number, a null widget, and a timer
    // resource set on a label.
    EXPECT_EQ(PtSetResource(widget(kSelectable), 99999, 1, 0), -1);
    EXPECT_EQ(PtSetResource(nullptr, Pt_ARG_POS, &place, 0), -1);
    EXPECT_EQ(PtSetResource(widget(kSelectable), Pt_ARG_TIMER_INITIAL, 10, 0), -1);
    void* value = nullptr;
    EXPECT_EQ(PtGetResource(widget(kSelectable), 99999, &value, 0), -1);
}

TEST_F(WidgetTest, FrontMostSelectableWidgetTakesTheClickAndRestackingChangesIt) {
    // kSelectable spans x 10 to 59 and kFront spans x 35 to 84. Both cover x 45, and kFront,
    // created later, lies on top.
    driver->clickAt(45, 20);  // where "Sel" and "Front" overlap
    EXPECT_EQ(events(), std::vector<std::string>{"Front:2009"});
    events().clear();
    PtWidgetToFront(widget(kSelectable));
    driver->clickAt(45, 20);
    EXPECT_EQ(events(), std::vector<std::string>{"Sel:2009"});
    events().clear();
    // After PtWidgetToBack, kSelectable is behind kFront again, so kFront takes the click once
    // more.
    PtWidgetToBack(widget(kSelectable));
    driver->clickAt(45, 20);
    EXPECT_EQ(events(), std::vector<std::string>{"Front:2009"});
}

TEST_F(WidgetTest, WidgetsWithoutTheSelectableFlagLetClicksThrough) {
    // "Plain" has a link but no selectable flag; "Cover" lies over "Front" and is not
    // selectable either.
    driver->clickAt(110, 20);
    // (110, 20) lies only on kPlain, which has no selectable flag, so nothing fires. At (75, 20)
    // kPlain, kFront and kCover overlap, and only kFront is selectable.
    EXPECT_TRUE(events().empty());
    driver->clickAt(75, 20);
    EXPECT_EQ(events(), std::vector<std::string>{"Front:2009"});
    events().clear();
    // Value and mask are both Pt_SELECTABLE, so only that bit is turned on.
    PtSetResource(widget(kPlain), Pt_ARG_FLAGS, Pt_SELECTABLE, Pt_SELECTABLE);
    driver->clickAt(110, 20);
    EXPECT_EQ(events(), std::vector<std::string>{"Plain:2009"});
}

TEST_F(WidgetTest, ChildrenAreClippedByTheirParentAndTheWindow) {
    // The button reaches past the bottom edge: its visible part still takes clicks.
    ASSERT_TRUE(driver->click(widget(kButton)));
    EXPECT_EQ(events(), std::vector<std::string>{"Button:2009"});
    // The pane's child starts inside its border.
    EXPECT_EQ(driver->pixel(11, 73), 0xFF0000u);
    // The pane's corner pixel belongs to its border, not to the child's red fill.
    EXPECT_NE(driver->pixel(8, 70), 0xFF0000u);
    PhPoint_t outside{40, 0};
    // The pane covers x 8 to 67. The child, moved 40 to the right, is cut at the pane's edge, so x
    // 66 is still red and x 69 is not.
    PtSetResource(widget(kInner), Pt_ARG_POS, &outside, 0);
    EXPECT_EQ(driver->pixel(66, 80), 0xFF0000u) << "the child's part inside the pane is drawn";
    EXPECT_NE(driver->pixel(69, 80), 0xFF0000u) << "the child was drawn outside its pane";
}

TEST_F(WidgetTest, TextFieldTakesKeysWithinItsLimitOnlyWhileFocused) {
    driver->type("p");
    // No widget holds the focus yet, so the key goes to the window's hotkey link, recorded with
    // ":p".
    EXPECT_EQ(events(), std::vector<std::string>{"Win:1010:p"});
    events().clear();
    ASSERT_TRUE(driver->click(widget(kField)));
    driver->type("pé");
    driver->type("xyz!");  // one character more than fits
    // The limit counts characters, not bytes. "p", "é", "x", "y" and "z" fill the five places, and
    // "!" is dropped.
    EXPECT_EQ(text(widget(kField)), "péxyz");
    EXPECT_TRUE(events().empty()) << "a key typed into the field fired a hotkey";
    // Trace: Backspace removes "z", Home moves to the start, Delete removes "p", Right steps over
    // "é", and Backspace removes "é", leaving "xy".
    driver->key(SDLK_BACKSPACE);
    driver->key(SDLK_HOME);
    driver->key(SDLK_DELETE);
    driver->key(SDLK_RIGHT);
    driver->key(SDLK_BACKSPACE);  // the two bytes of "é" go together
    EXPECT_EQ(text(widget(kField)), "xy");
    // Moved out of view, the field no longer holds the keyboard.
    PhPoint_t away{10, 300};
    // y 300 is below the 100-high window.
    PtSetResource(widget(kField), Pt_ARG_POS, &away, 0);
    driver->type("p");
    EXPECT_EQ(events(), std::vector<std::string>{"Win:1010:p"});
    // A click elsewhere takes the focus away as well.
    PhPoint_t back{10, 40};
    PtSetResource(widget(kField), Pt_ARG_POS, &back, 0);
    driver->click(widget(kField));
    // The click at (150, 5) finds no widget there, and the field loses the focus it just got back.
    driver->clickAt(150, 5);
    driver->type("p");
    EXPECT_EQ(text(widget(kField)), "xy");
}

TEST_F(WidgetTest, AFieldReadiedForInputTakesKeysAndEnterPressesTheButtonBesideIt) {
    // Setting Pt_GETS_FOCUS gives the field the keyboard without a click.
    PtSetResource(widget(kField), Pt_ARG_FLAGS, Pt_GETS_FOCUS, Pt_GETS_FOCUS);
    driver->type("ok");
    EXPECT_EQ(text(widget(kField)), "ok");
    EXPECT_TRUE(events().empty()) << "a key typed into the field fired a hotkey";
    driver->key(SDLK_RETURN);
    EXPECT_EQ(events(), std::vector<std::string>{"Button:2009"});
    // Without the field's focus, Enter presses nothing.
    events().clear();
    // This click takes the focus away, so keypad Enter fires nothing.
    driver->clickAt(150, 5);
    driver->key(SDLK_KP_ENTER);
    EXPECT_TRUE(events().empty());
    // Clearing the flag leaves the focus where it is; setting another flag gives none.
    PtSetResource(widget(kField), Pt_ARG_FLAGS, Pt_SELECTABLE, Pt_SELECTABLE | Pt_GETS_FOCUS);
    // The mask also covers Pt_GETS_FOCUS, so that flag is cleared. The field has no focus, and "p"
    // reaches the window's hotkey.
    driver->type("p");
    EXPECT_EQ(events(), std::vector<std::string>{"Win:1010:p"});
}

TEST_F(WidgetTest, MultiLineTextScrollsWithinItsLimits) {
    // Samples x 122 to 174 and y 42 to 87, inside the text's 70 x 50 area, so only the text's own
    // drawing is compared.
    auto snapshot = [&] {
        std::vector<uint32_t> pixels;
        for (int y = 42; y < 88; ++y) {
            for (int x = 122; x < 175; ++x) {
                pixels.push_back(driver->pixel(x, y));
            }
        }
        return pixels;
    };
    auto top = snapshot();
    driver->wheelAt(150, 60, 1);  // already at the top
    EXPECT_EQ(snapshot(), top);
    driver->wheelAt(150, 60, -1);
    auto scrolled = snapshot();
    EXPECT_NE(scrolled, top);
    // A hundred steps stop at the last line. One more step down changes nothing, and a hundred up
    // restore the exact top image.
    driver->wheelAt(150, 60, -100);
    auto bottom = snapshot();
    driver->wheelAt(150, 60, -1);  // already at the bottom
    EXPECT_EQ(snapshot(), bottom);
    driver->wheelAt(150, 60, 100);
    EXPECT_EQ(snapshot(), top);
}

TEST_F(WidgetTest, DraggingTheScrollThumbScrollsTheTextAlongWithIt) {
    auto snapshot = [&] {
        std::vector<uint32_t> pixels;
        for (int y = 42; y < 88; ++y) {
            for (int x = 122; x < 175; ++x) {
                pixels.push_back(driver->pixel(x, y));
            }
        }
        return pixels;
    };
    const auto top = snapshot();
    // Scrolling to the bottom and back records both end images and leaves the text at its top for
    // the drag.
    driver->wheelAt(150, 60, -100);
    const auto bottom = snapshot();
    driver->wheelAt(150, 60, 100);
    ASSERT_NE(top, bottom);
    // The bar runs down the right edge of the text (120, 40, 70 x 50) inside its border and
    // margins; its thumb starts at the top. Held there and pulled down past the bar's end, it
    // takes the text to its end.
    const int barX = 120 + 70 - 6;
    // barX is 184, six pixels inside the text's right edge at 190. y 47 is where the thumb starts.
    driver->pressAt(barX, 47);
    driver->dragTo(barX, 60);
    const auto midway = snapshot();
    EXPECT_NE(midway, top);
    EXPECT_NE(midway, bottom);
    // Dragging far past the bar's end stops the text at its end, with nothing beyond it.
    driver->dragTo(barX, 200);
    EXPECT_EQ(snapshot(), bottom);
    // Back above the bar's top: the text's start again.
    driver->dragTo(barX, 0);
    EXPECT_EQ(snapshot(), top);
    // The release leaves the text at its top.
    driver->releaseAt(barX, 0);
    // Released, the thumb no longer follows the pointer.
    driver->dragTo(barX, 200);
    EXPECT_EQ(snapshot(), top);
}

TEST_F(WidgetTest, PictureModuleHandsOutItsPicturesByWidgetName) {
    ApDBase_t* pictures = ApOpenDBase(&testPictureLink[0]);
    ASSERT_NE(pictures, nullptr);
    PhImage_t* picture = ApGetImageRes(pictures, "Pic");
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->size.w, 4);
    EXPECT_EQ(picture->size.h, 2);
    // The transparent index is 0.
    EXPECT_EQ(picture->transparent, 0);
    EXPECT_EQ(picture->palette[picture->image[1]], 0xFF0000u);
    // Both of these names yield no picture.
    EXPECT_EQ(ApGetImageRes(pictures, "Store"), nullptr);
    EXPECT_EQ(ApGetImageRes(pictures, "Nothing"), nullptr);

    // Shown by a label: the transparent index lets the label's background through.
    PtSetResource(widget(kInner), Pt_ARG_LABEL_TYPE, Pt_IMAGE, 0);
    PtSetResource(widget(kInner), Pt_ARG_LABEL_IMAGE, picture, 0);
    PtSetResource(widget(kInner), Pt_ARG_MARGIN_WIDTH, 0, 0);
    PtSetResource(widget(kInner), Pt_ARG_MARGIN_HEIGHT, 0, 0);
    PtSetResource(widget(kInner), Pt_ARG_VERTICAL_ALIGNMENT, Pt_TOP, 0);
    // The picture's first row starts at (10, 72). Its index-0 pixel shows the label's red fill;
    // the next three come from the palette. (10, 73) is the second row's first pixel.
    EXPECT_EQ(driver->pixel(10, 72), 0xFF0000u) << "index 0 is transparent: the fill shows";
    EXPECT_EQ(driver->pixel(11, 72), 0xFF0000u);
    EXPECT_EQ(driver->pixel(12, 72), 0x00FF00u);
    EXPECT_EQ(driver->pixel(13, 72), 0x0000FFu);
    EXPECT_EQ(driver->pixel(10, 73), 0x0000FFu);
    EXPECT_EQ(ApCloseDBase(pictures), 0);
}

TEST_F(WidgetTest, FlushShowsAtMostOneFramePerDisplayRefresh) {
    // A second after the first frame, the refresh wait has passed, so the first flush below shows
    // at once.
    driver->advance(1000);  // long after the window's first frame
    const uint64_t start = driver->clock().nowMs();
    PtFlush();  // nothing to show: no frame, no wait
    EXPECT_EQ(driver->clock().nowMs(), start);
    // Sixty-one changes, each flushed. The first shows at once, and each of the other sixty waits
    // one refresh of about 16.7 ms, so about 1000 ms pass in all. The bounds allow a millisecond
    // of rounding.
    for (int frame = 0; frame < 61; ++frame) {
        PtSetResource(widget(kPlain), Pt_ARG_TEXT_STRING, std::to_string(frame).c_str(), 0);
        PtFlush();
    }
    // The first frame shows at once, the sixty after it at 60 per second.
    EXPECT_GE(driver->clock().nowMs() - start, 999u);
    EXPECT_LE(driver->clock().nowMs() - start, 1001u);
    EXPECT_EQ(text(widget(kPlain)), "60");
}

TEST_F(WidgetTest, ANoticeShowsInFrontUntilItsButtonAndASecondOneReplacesIt) {
    EXPECT_EQ(PtNotice(nullptr, "x", "OK"), -1);
    // Both calls are refused with -1: a null widget, and a widget that is not a window's root.
    EXPECT_EQ(PtNotice(widget(kField), "x", "OK"), -1) << "only a window's root holds a notice";
    ASSERT_EQ(PtNotice(widget(kWindow), "first", "OK"), 0);
    ASSERT_EQ(PtNotice(widget(kWindow), "second\nline", "Fine"), 0);
    PtWidget_t* notice = driver->find("PtNotice");
    ASSERT_NE(notice, nullptr);
    // The last child is drawn last, in front of its siblings, as the click stacking above shows.
    EXPECT_EQ(widget(kWindow)->children.back(), notice) << "the notice is not in front";
    // The second notice replaced the first: there is still one PtNotice, holding the second one's
    // text and button label.
    EXPECT_EQ(std::count_if(widget(kWindow)->children.begin(), widget(kWindow)->children.end(),
                            [](PtWidget_t* w) { return photon::testing::nameOf(w) == "PtNotice"; }),
              1);
    EXPECT_EQ(text(driver->find("PtNoticeText")), "second\nline");
    EXPECT_EQ(text(driver->find("PtNoticeButton")), "Fine");
    // Clicking the notice's button removes the notice and fires none of the recording links.
    ASSERT_TRUE(driver->click(driver->find("PtNoticeButton")));
    EXPECT_EQ(driver->find("PtNotice"), nullptr);
    EXPECT_TRUE(events().empty());
}

TEST_F(WidgetTest, ClosingTheOnlyWindowEndsTheProgramWithStatusZero) {
    driver->closeWindow(widget(kWindow));
    EXPECT_EQ(driver->exitStatus(), 0);
}

TEST_F(WidgetTest, AWindowWithClosingCallbacksLeavesItsClosingToThem) {
    // The count is static, so the captureless lambda can use it and still convert to a callback
    // pointer. It is reset because it outlives each test.
    static int closings = 0;
    closings = 0;
    ASSERT_EQ(PtAddCallback(widget(kWindow), Pt_CB_WINDOW_CLOSING,
                            [](PtWidget_t*, ApInfo_t* info, PtCallbackInfo_t*) {
                                // A wrong reason would add 100 and make the count fail.
                                closings += info->reason == Pt_CB_WINDOW_CLOSING ? 1 : 100;
                                return 0;
                            }),
              0);
    driver->closeWindow(widget(kWindow));
    EXPECT_EQ(closings, 1);
    // No exit status and one window left: with a closing callback added, closing did not end the
    // program.
    EXPECT_FALSE(driver->exitStatus().has_value());
    EXPECT_EQ(driver->windows().size(), 1u);
    // A null widget is refused with -1.
    EXPECT_EQ(PtAddCallback(nullptr, Pt_CB_WINDOW_CLOSING, nullptr), -1);
}

}  // namespace
}  // namespace photon_test
