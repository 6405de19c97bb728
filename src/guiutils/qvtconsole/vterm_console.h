// The console's use of the patched terminal library, for the C++ code that drives it
// (the test probe, the fuzz harness): the screen set up as the console sets it up,
// and a raw scrollback line pulled back into a row as the console pulls it back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

extern "C" {
#include "vterm.h"
}

namespace qvtconsole {

// Raw scrollback cells are stored as they are; their layout is fixed.
constexpr size_t kCellSize = sizeof(VTermScreenCell);
static_assert(kCellSize == 44);

// A callback table with the scrollback entries only (the rest reported as damage).
constexpr VTermScreenCallbacks ScrollbackCallbacks(
    int (*pushline)(int, const VTermScreenCell*, void*),
    int (*pushline4)(int, const VTermScreenCell*, bool, void*),
    int (*popline)(int, VTermScreenCell*, void*), int (*clear)(void*)) {
  VTermScreenCallbacks cbs{};
  cbs.sb_pushline = pushline;
  cbs.sb_popline = popline;
  cbs.sb_clear = clear;
  cbs.sb_pushline4 = pushline4;
  return cbs;
}

// UTF-8 input, the alternate screen, reflow, one damage rectangle per flush, the
// callbacks (declared as carrying sb_pushline4 when `pushline4`), then a hard reset.
inline VTermScreen* SetUpScreen(VTerm* vt, const VTermScreenCallbacks* callbacks, void* user,
                                bool pushline4) {
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_enable_reflow(screen, true);
  vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
  vterm_screen_set_callbacks(screen, callbacks, user);
  if (pushline4) vterm_screen_callbacks_has_pushline4(screen);
  vterm_screen_reset(screen, 1);
  return screen;
}

// Fills the `cols` cells of `row` from a raw line of `logical_len` cells, for a screen
// `width` cells wide; false, with the row untouched, when the line's content (without
// its trailing empty cells) is wider than the screen or the row.  During a resize the
// library hands a row of the old width and copies no more cells than the narrower of
// the two widths: a wider line would lose its tail.
inline bool PullBackLine(const char* cells, int logical_len, int width, int cols,
                         VTermScreenCell* row) {
  const int fit = std::min(width, cols);
  if (logical_len > fit) {
    int len = logical_len;
    uint32_t first;
    while (len > 0 &&
           (std::memcpy(&first, cells + kCellSize * (len - 1), sizeof first), first == 0))
      len--;
    if (len > fit) return false;
  }
  std::memset(row, 0, kCellSize * cols);
  std::memcpy(row, cells, kCellSize * std::min(cols, logical_len));
  for (int c = logical_len; c < cols; c++) row[c].width = 1;
  return true;
}

}  // namespace qvtconsole
