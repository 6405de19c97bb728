// The patched terminal library alone, driven as the console drives it: output fed in
// chunks, resizes under the console's reflow guard, alternate-screen switches, hard
// and soft resets, and lines pulled back from the harness's own scrollback copies
// with bytes flipped.  After every step the URI table must agree with its holders;
// after links are closed, both screens cleared, a reset and ED 3, nothing is live.
//
// Input: a list of steps, each one byte of kind then its operands:
//   0-3 feed   n, then n bytes
//   4   resize rows, cols
//   5   mode   bit 0: enter (1) or leave (0) the alternate screen
//   6   reset  bit 0: hard (RIS) or soft (DECSTR)
//   7   flip   offset (2 bytes), mask: XORed into the next lines pulled back
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guiutils/qvtconsole/vterm_console.h"

extern "C" {
#include "vterm_internal.h"
}

namespace {

struct Line {
  int cols;
  std::string cells;
};

struct Harness {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  int rows = 0, cols = 0;
  std::vector<Line> scrollback;
  size_t flip_offset = 0;
  uint8_t flip_mask = 0;
};

[[noreturn]] void Fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "invariant broken: %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

int PushLine4(int cols, const VTermScreenCell* cells, bool, void* user) {
  auto* h = static_cast<Harness*>(user);
  h->scrollback.push_back(
      {cols, std::string(reinterpret_cast<const char*>(cells), qvtconsole::kCellSize * cols)});
  // While the callback runs, the ids still name their URIs.
  for (int c = 0; c < cols; c++)
    if (cells[c].uri_id && !vterm_uri_get(h->vt, cells[c].uri_id)) Fail("pushed id not live", c, cells[c].uri_id);
  return 0;
}

// The last line back, with the flip applied, as the console pulls it back.
int PopLine(int cols, VTermScreenCell* cells, void* user) {
  auto* h = static_cast<Harness*>(user);
  if (h->scrollback.empty()) return 0;
  Line& line = h->scrollback.back();
  if (h->flip_mask && !line.cells.empty())
    line.cells[h->flip_offset % line.cells.size()] ^= static_cast<char>(h->flip_mask);
  if (!qvtconsole::PullBackLine(line.cells.data(), line.cols, h->cols, cols, cells)) return 0;
  h->scrollback.pop_back();
  return 1;
}

int SbClear(void* user) {
  static_cast<Harness*>(user)->scrollback.clear();
  return 1;
}

const VTermScreenCallbacks kCallbacks =
    qvtconsole::ScrollbackCallbacks(nullptr, PushLine4, PopLine, SbClear);

uint32_t Fnv1a(const char* s) {
  uint32_t h = 0x811C9DC5u;
  for (; *s; s++) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return h ? h : 1;
}

void CheckTable(const Harness& h) {
  const VTerm* vt = h.vt;
  VTermPos cursor;
  vterm_state_get_cursorpos(vterm_obtain_state(h.vt), &cursor);
  if (cursor.row < 0 || cursor.row >= h.rows || cursor.col < 0 || cursor.col > h.cols)
    Fail("cursor outside the screen", cursor.row, cursor.col);
  // Ids a little past the last one handed out are counted too, to catch strays.
  const size_t n = vt->uri_next_id + 64;
  std::vector<uint32_t> holders(n);
  vterm_uri_count_holders(vt, holders.data(), n);
  uint32_t live = 0;
  for (uint32_t id = 1; id < n; id++) {
    const bool is_live = id < vt->uri_next_id && vt->uri_strings[id];
    if (!is_live) {
      if (holders[id]) Fail("dead id held", id, holders[id]);
      continue;
    }
    live++;
    if (vt->uri_refcounts[id] != static_cast<int32_t>(holders[id]))
      Fail("count differs from holders", id, vt->uri_refcounts[id]);
    const uint32_t mask = vt->uri_index_size - 1;
    uint32_t slot = Fnv1a(vt->uri_strings[id]) & mask;
    while (vt->uri_index[slot] != id) {
      if (!vt->uri_index[slot]) Fail("id not found from its home slot", id);
      slot = (slot + 1) & mask;
    }
  }
  if (live != vt->uri_index_used) Fail("index_used differs from the live ids", live, vt->uri_index_used);
  if (vt->uri_index_size && 2 * vt->uri_index_used >= vt->uri_index_size) Fail("index over half full");
  for (int r = 0; r < h.rows; r++)
    for (int c = 0; c < h.cols; c++) {
      VTermScreenCell cell;
      if (!vterm_screen_get_cell(h.screen, {r, c}, &cell)) Fail("cell outside", r, c);
      if (cell.uri_id && !vterm_uri_get(vt, cell.uri_id)) Fail("cell id not live", r, c);
    }
}

void Feed(Harness& h, const char* bytes, size_t len) {
  vterm_input_write(h.vt, bytes, len);
  vterm_screen_flush_damage(h.screen);
}

void Feed(Harness& h, const char* text) { Feed(h, text, std::strlen(text)); }

// The console's guard: every logical line of the screen must fit the new size.
void Resize(Harness& h, int rows, int cols) {
  int max_logical = 0, logical = 0;
  for (int r = 0; r < h.rows; r++) {
    int len = 0;
    for (int c = h.cols - 1; c >= 0; c--)
      if (!vterm_screen_is_eol(h.screen, {r, c})) {
        len = c + 1;
        break;
      }
    logical += len;
    if (len < h.cols) {
      max_logical = std::max(max_logical, logical);
      logical = 0;
    }
  }
  max_logical = std::max(max_logical, logical);
  if (max_logical > 0) cols = std::max(cols, std::max(2, (max_logical + rows - 1) / rows));
  h.rows = rows;
  h.cols = cols;
  vterm_set_size(h.vt, rows, cols);
  vterm_screen_flush_damage(h.screen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness h;
  h.rows = 6;
  h.cols = 12;
  h.vt = vterm_new(h.rows, h.cols);
  h.screen = qvtconsole::SetUpScreen(h.vt, &kCallbacks, &h, true);

  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t kind = next() % 8;
    if (kind < 4) {
      size_t n = std::min<size_t>(next(), size - i);
      // An exactly sized copy, so a read past the chunk shows.
      std::vector<char> chunk(data + i, data + i + n);
      i += n;
      Feed(h, chunk.data(), chunk.size());
    } else if (kind == 4) {
      const int rows = 1 + next() % 24;
      const int cols = 2 + next() % 60;
      Resize(h, rows, cols);
    } else if (kind == 5) {
      Feed(h, next() & 1 ? "\x1b[?1049h" : "\x1b[?1049l");
    } else if (kind == 6) {
      Feed(h, next() & 1 ? "\x1b" "c" : "\x1b[!p");
    } else {
      h.flip_offset = next();
      h.flip_offset = h.flip_offset << 8 | next();
      h.flip_mask = next();
    }
    CheckTable(h);
  }

  // CAN ends whatever sequence the input left open; then the links closed, the
  // alternate screen cleared and left, the saved pen replaced, a hard reset and
  // ED 3: nothing may stay live.
  Feed(h, "\x18\x1b]8;;\x1b\\\x1b[?1049h\x1b[?1049l\x1b" "7\x1b" "c\x1b[3J");
  CheckTable(h);
  if (vterm_uri_active_count(h.vt) != 0) Fail("ids live after the resets", vterm_uri_active_count(h.vt));
  vterm_free(h.vt);
  return 0;
}
