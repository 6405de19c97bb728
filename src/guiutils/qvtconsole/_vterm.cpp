// guiutils.qvtconsole._vterm: the console's terminal emulator over the patched
// terminal library.  A VTerminal parses what the child process writes and records
// what its screen reports (damaged rows, cursor, modes, title, bell, lines leaving and
// re-entering the screen) into plain fields that the console polls after each call;
// the screen is read back as row texts and formatted runs (Span).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extkit/args.h"
#include "extkit/classes.h"
#include "extkit/freelist.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "guiutils/qvtconsole/vterm_console.h"

namespace {

using extkit::Ref;
using qvtconsole::kCellSize;

// LookUpMakeSpan reads this module's dict on each span build, so ModuleBody has to set it before
// any span can be built. No reference is taken here, so nothing may release it.
PyObject* gModule = nullptr;  // borrowed from the module's own load

// ---------------------------------------------------------------------------------
// Span

struct SpanObject {
  // The flags are plain ints that the kSpan field descriptors address by offset. MakeSpanFrom
  // fills them directly, while Python code goes through gSpanGetSet.
  PyObject_HEAD
  PyObject* text;
  // A colour is None for the terminal's default, or an (r, g, b) tuple as ColorToPy makes it.
  // make_span and __setstate__ put no type on it, so it may hold any object and take part in a
  // reference cycle.
  PyObject* fg;
  PyObject* bg;
  int bold;
  int italic;
  // A style number rather than a flag, which is why it gets IntFieldDef and is pickled as an int
  // while its neighbours are pickled as True or False.
  int underline;
  int strike;
  int reverse;
  int faint;
  int blink;
  int conceal;
  // None when the run has no hyperlink, otherwise a str.
  PyObject* url;
};

PyTypeObject gSpanType = extkit::StaticType(
    "guiutils.qvtconsole._vterm.Span", sizeof(SpanObject),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

// NewSpan takes from this list and Span_dealloc gives back to it. Both sides must agree on which
// objects qualify: an instance of a Python subclass may be larger and must not end up here.
extkit::FreeList<SpanObject, 64> gSpanFree(&gSpanType);

using SpanGc = extkit::GcFields<&SpanObject::fg, &SpanObject::bg>;

// A new span of `type` with every field at its initial value.
SpanObject* NewSpan(PyTypeObject* type) {
  SpanObject* self;
  // Only the exact type comes from the free list; a subclass needs its own tp_alloc, because its
  // instances can have a different size.
  if (type == &gSpanType) {
    self = gSpanFree.Take();
  } else {
    self = reinterpret_cast<SpanObject*>(type->tp_alloc(type, 0));
  }
  if (!self) return nullptr;
  // None is stored without taking a reference, which relies on None being immortal. The four
  // object fields are therefore non-null from the start, as Span_reduce needs when it passes them
  // to Py_BuildValue.
  self->text = Py_None;
  self->fg = Py_None;
  self->bg = Py_None;
  self->url = Py_None;
  return self;
}

PyObject* Span_new(PyTypeObject* type, PyObject*, PyObject*) {
  return reinterpret_cast<PyObject*>(NewSpan(type));
}

// The collector may break a cycle through the colours; they read as None after.
int Span_clear(PyObject* o) {
  auto* self = reinterpret_cast<SpanObject*>(o);
  // None is stored rather than null, so a span that is still reachable while the collector breaks
  // its cycle can be read and pickled. The text and url are left alone: a plain str refers to no
  // other object.
  extkit::SetField(self->fg, Py_None);
  extkit::SetField(self->bg, Py_None);
  return 0;
}

void Span_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<SpanObject*>(o);
  // Untracking comes first, so that a collection started by one of the releases below cannot
  // traverse a half-emptied span.
  PyObject_GC_UnTrack(o);
  Py_CLEAR(self->text);
  Py_CLEAR(self->fg);
  Py_CLEAR(self->bg);
  Py_CLEAR(self->url);
  // A heap type is a subclass made in Python and goes to its own tp_free. The size test also keeps
  // out a static subclass with added fields, whose memory would not match the list's blocks.
  if (!(Py_TYPE(o)->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
      Py_TYPE(o)->tp_basicsize == static_cast<Py_ssize_t>(sizeof(SpanObject))) {
    gSpanFree.Give(self);
  } else {
    Py_TYPE(o)->tp_free(o);
  }
}

// The type and its name go with the field: text and url are declared as str, while fg and bg below
// carry no type.
const extkit::ObjectField kSpanText{offsetof(SpanObject, text), &PyUnicode_Type, "str"};
const extkit::ObjectField kSpanUrl{offsetof(SpanObject, url), &PyUnicode_Type, "str"};
const extkit::ObjectField kSpanFg{offsetof(SpanObject, fg)};
const extkit::ObjectField kSpanBg{offsetof(SpanObject, bg)};
const extkit::CField kSpanBold{offsetof(SpanObject, bold)};
const extkit::CField kSpanItalic{offsetof(SpanObject, italic)};
const extkit::CField kSpanUnderline{offsetof(SpanObject, underline)};
const extkit::CField kSpanStrike{offsetof(SpanObject, strike)};
const extkit::CField kSpanReverse{offsetof(SpanObject, reverse)};
const extkit::CField kSpanFaint{offsetof(SpanObject, faint)};
const extkit::CField kSpanBlink{offsetof(SpanObject, blink)};
const extkit::CField kSpanConceal{offsetof(SpanObject, conceal)};

PyGetSetDef gSpanGetSet[] = {
    extkit::ObjectFieldDef("text", &kSpanText, nullptr),
    extkit::ObjectFieldDef("fg", &kSpanFg, nullptr),
    extkit::ObjectFieldDef("bg", &kSpanBg, nullptr),
    extkit::FlagFieldDef("bold", &kSpanBold, nullptr),
    extkit::FlagFieldDef("italic", &kSpanItalic, nullptr),
    extkit::IntFieldDef("underline", &kSpanUnderline, nullptr),
    extkit::FlagFieldDef("strike", &kSpanStrike, nullptr),
    extkit::FlagFieldDef("reverse", &kSpanReverse, nullptr),
    extkit::FlagFieldDef("faint", &kSpanFaint, nullptr),
    extkit::FlagFieldDef("blink", &kSpanBlink, nullptr),
    extkit::FlagFieldDef("conceal", &kSpanConceal, nullptr),
    extkit::ObjectFieldDef("url", &kSpanUrl, nullptr),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The pickled state: the twelve fields in alphabetical order.
PyObject* Span_reduce(PyObject* o) {
  // The order must match kOrder in Span_setstate item by item. Underline is the eleventh item and
  // goes out as a number, so a curly underline keeps its style through a round trip.
  auto* s = reinterpret_cast<SpanObject*>(o);
  Ref state(Py_BuildValue("(OOOOOOOOOOiO)", s->bg, s->blink ? Py_True : Py_False,
                          s->bold ? Py_True : Py_False, s->conceal ? Py_True : Py_False,
                          s->faint ? Py_True : Py_False, s->fg, s->italic ? Py_True : Py_False,
                          s->reverse ? Py_True : Py_False, s->strike ? Py_True : Py_False,
                          s->text, s->underline, s->url));
  if (!state) return nullptr;
  // The result is (type, (), state): unpickling calls the type with no arguments, which gives an
  // all-default span, and then passes the state to __setstate__. Using the object's own type keeps
  // a subclass a subclass.
  return Py_BuildValue("(O()O)", reinterpret_cast<PyObject*>(Py_TYPE(o)), state.get());
}

PyObject* Span_setstate(PyObject* o, PyObject* state) {
  // The length is checked before the loop because PyTuple_GET_ITEM does no bounds check of its
  // own.
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 12) {
    PyErr_SetString(PyExc_TypeError, "Span state must be a tuple of 12 items");
    return nullptr;
  }
  static const char* const kOrder[] = {"bg",      "blink",   "bold",   "conceal",
                                       "faint",   "fg",      "italic", "reverse",
                                       "strike",  "text",    "underline", "url"};
  for (int i = 0; i < 12; ++i) {
    // Setting by attribute name sends each item through the same setters as Python code uses. The
    // loop stops at the first item refused, and the items before it stay set.
    if (PyObject_SetAttrString(o, kOrder[i], PyTuple_GET_ITEM(state, i)) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

using AnyObject = extkit::AsObject<>;
using extkit::Arg;
using extkit::Method;

PyMethodDef gSpanMethods[] = {Method<Span_reduce, "__reduce__", AnyObject>::NoArgsDef(),
                              Method<Span_setstate, "__setstate__", AnyObject,
                                     Arg<"state">>::OneArgDef(),
                              extkit::kEndMethods};

const char kSpanDoc[] =
    " A run of terminal text with uniform formatting.\n\n"
    "    Attributes: text, fg, bg, bold, italic, underline, strike, reverse, faint,\n"
    "    blink, conceal, url.\n";

// Checks the text and url arguments, converts the rest, and makes the span.
PyObject* MakeSpanFrom(PyObject* text, PyObject* fg, PyObject* bg, int bold, int italic,
                       int underline, int strike, int reverse, PyObject* url, int faint,
                       int blink, int conceal) {
  // text and url must already be str or None here. MakeSpan checks them for Python callers, and
  // RunBuilder::Close passes strings it has just decoded, or None.
  SpanObject* s = NewSpan(&gSpanType);
  if (!s) return nullptr;
  // Each field takes its own reference, so the caller still owns what it passed. The None that
  // NewSpan put there needs no release.
  s->text = Py_NewRef(text);
  s->fg = Py_NewRef(fg);
  s->bg = Py_NewRef(bg);
  s->url = Py_NewRef(url);
  s->bold = bold;
  s->italic = italic;
  s->underline = underline;
  s->strike = strike;
  s->reverse = reverse;
  s->faint = faint;
  s->blink = blink;
  s->conceal = conceal;
  return reinterpret_cast<PyObject*>(s);
}

// The text and url are checked first, then the flags and the underline style in order.
using MakeSpan = extkit::Function<
    MakeSpanFrom, "make_span", AnyObject,
    extkit::Early<Arg<"text", extkit::Exact<&PyUnicode_Type, true>>>, Arg<"fg">, Arg<"bg">,
    Arg<"bold", extkit::Truth>, Arg<"italic", extkit::Truth>, Arg<"underline", extkit::Int>,
    Arg<"strike", extkit::Truth>, Arg<"reverse", extkit::Truth>,
    extkit::Early<extkit::Opt<"url", extkit::Exact<&PyUnicode_Type, true>, extkit::kNone>>,
    extkit::Opt<"faint", extkit::Truth, 0>, extkit::Opt<"blink", extkit::Truth, 0>,
    extkit::Opt<"conceal", extkit::Truth, 0>>;

// ---------------------------------------------------------------------------------
// Cells

constexpr uint32_t kFormatMask = 0x400FF;
// The library stores this value in chars[0] of the second column of a double-width character. It
// is no code point, so code that reads chars[0] as text has to test for it first.
constexpr uint32_t kContinuation = 0xFFFFFFFFu;

// Gives the attribute bit-fields as one number, so that runs can be compared with a single mask.
// The copy through memcpy avoids aliasing trouble, and the static_assert stops the build if the
// struct is not 32 bits wide.
uint32_t AttrBits(const VTermScreenCell& cell) {
  uint32_t bits;
  static_assert(sizeof(VTermScreenCellAttrs) == sizeof bits);
  std::memcpy(&bits, &cell.attrs, sizeof bits);
  return bits;
}

bool IsContinuation(const VTermScreenCell& cell) { return cell.chars[0] == kContinuation; }

// The type byte carries flag bits beside the colour kind, so this tests bits instead of comparing
// the whole byte.
bool IsDefaultColor(const VTermColor& c) {
  return (c.type & (VTERM_COLOR_DEFAULT_FG | VTERM_COLOR_DEFAULT_BG)) != 0;
}

// Equal type bytes are required first. Two defaults of the same kind are then equal whatever their
// remaining bytes hold; for other colours the three bytes after the type decide, so red (255, 0,
// 0) and (254, 0, 0) split a run.
bool SameColor(const VTermColor& a, const VTermColor& b) {
  if (a.type != b.type) return false;
  if (IsDefaultColor(a)) return true;
  const auto* pa = reinterpret_cast<const unsigned char*>(&a);
  const auto* pb = reinterpret_cast<const unsigned char*>(&b);
  return std::memcmp(pa + 1, pb + 1, 3) == 0;
}

// True when a cell needs no span of its own: no masked attribute, no hyperlink, and both colours
// default. CellsToScrollback and RowIsDefault use it to skip building spans for plain lines.
bool HasDefaultFormat(const VTermScreenCell& cell) {
  return (AttrBits(cell) & kFormatMask) == 0 && cell.uri_id == 0 && IsDefaultColor(cell.fg) &&
         IsDefaultColor(cell.bg);
}

// The ranges must stay sorted in ascending order, since the loop gives up at the first range that
// starts above the code point. U+4E2D lies within 0x2E80 to 0xA4CF and gives true; U+1F600 passes
// 0x1B2FB, is below 0x20000 and gives false, so a wide emoji gets no padding.
bool IsCjkWide(uint32_t cp) {
  static constexpr uint32_t kRanges[][2] = {
      {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0xA4CF},   {0xA960, 0xA97C},
      {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
      {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE3}, {0x17000, 0x187F7},
      {0x18800, 0x18AF2}, {0x1B000, 0x1B2FB}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  for (const auto& r : kRanges) {
    // The continuation marker 0xFFFFFFFF lies above the last range and falls out of the loop as
    // false, so callers may pass the first value of any cell.
    if (cp < r[0]) return false;
    if (cp <= r[1]) return true;
  }
  return false;
}

void AppendCellChars(std::u32string& out, const VTermScreenCell& cell) {
  const uint32_t first = cell.chars[0];
  // A cell that was never written reads as a space, so columns before later text keep their place
  // in the string.
  if (first == 0) {
    out.push_back(U' ');
    return;
  }
  // Values from 0x110000 up are not Unicode, and PyUnicode_FromKindAndData would refuse the whole
  // string for one of them. The replacement character keeps the rest of the row.
  out.push_back(first >= 0x110000 ? 0xFFFD : first);
  // The further entries are combining characters of the same cell. The list ends at a zero or at
  // the array's end, whichever comes first.
  for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
    out.push_back(cell.chars[i] >= 0x110000 ? 0xFFFD : cell.chars[i]);
  }
}

// What a continuation cell after `left` adds to the text: a space after a CJK
// character, which takes two characters as it takes two columns.
void AppendPadding(std::u32string& out, const VTermScreenCell* left) {
  // A null left means that no cell came before the continuation, so nothing is added.
  if (left && IsCjkWide(left->chars[0])) out.push_back(U' ');
}

// The length is passed explicitly and Python picks the narrowest storage itself, so a row of plain
// ASCII does not stay at four bytes a character.
PyObject* TextFrom(const std::u32string& s) {
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(),
                                   static_cast<Py_ssize_t>(s.size()));
}

// `text` without trailing whitespace, as str.rstrip() gives it.
PyObject* RStripped(PyObject* text) {
  // Scans back from the end: "ab  " goes from 4 to 2 and gives "ab", and a row of spaces goes to 0
  // and gives the empty string.
  Py_ssize_t end = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  while (end > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
  // With nothing to strip the same object comes back as a new reference, so the caller releases
  // the result the same way in both cases.
  if (end == PyUnicode_GET_LENGTH(text)) return Py_NewRef(text);
  return PyUnicode_Substring(text, 0, end);
}

// The colour is taken by value because the conversion below rewrites it in place; the caller's
// cell or run keeps its palette index for later comparisons.
PyObject* ColorToPy(const VTermScreen* screen, VTermColor c) {
  if (IsDefaultColor(c)) Py_RETURN_NONE;
  // An index is resolved against the screen's palette at this moment. Spans hold plain RGB, so a
  // later palette change does not alter spans already built.
  if (VTERM_COLOR_IS_INDEXED(&c)) vterm_screen_convert_color_to_rgb(screen, &c);
  return Py_BuildValue("(iii)", c.rgb.red, c.rgb.green, c.rgb.blue);
}

// None means no link, and null means an exception is set; callers have to tell the two apart. Id 0
// is the library's mark for a cell without a link.
PyObject* ResolveUri(const VTermScreen* screen, int32_t id) {
  if (id == 0) Py_RETURN_NONE;
  char* copy = vterm_screen_dup_uri(screen, id);
  if (!copy) Py_RETURN_NONE;
  PyObject* result = PyUnicode_DecodeUTF8(copy, static_cast<Py_ssize_t>(strlen(copy)), "replace");
  // The copy came from the library's allocator and goes back through its matching call, before the
  // return, so that a failed decode does not leak it.
  vterm_screen_free_uri(screen, copy);
  return result;
}

// The module's make_span as it stands in its globals (then the builtins): a new
// reference, or null with an exception.
PyObject* LookUpMakeSpan() {
  PyObject* globals = PyModule_GetDict(gModule);  // borrowed
  PyObject* fn;
  // The lookup gives 1 when found, 0 when missing and -1 on error. Any non-zero result ends the
  // search: fn is then the new reference, or null with the exception already set.
  if (PyDict_GetItemStringRef(globals, "make_span", &fn) != 0) return fn;
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  if (PyDict_GetItemStringRef(builtins, "make_span", &fn) != 0) return fn;
  PyErr_SetString(PyExc_NameError, "name 'make_span' is not defined");
  return nullptr;
}

// Compares the C function behind the object, not its name. A make_span replaced from Python fails
// the test, and the run builder then calls the replacement for each span.
bool IsOwnMakeSpan(PyObject* fn) {
  return PyCFunction_Check(fn) &&
         PyCFunction_GET_FUNCTION(fn) == extkit::AsCFunction(MakeSpan::Form);
}

// Builds spans over a row of cells, one run per stretch of equal formatting.
class RunBuilder {
 public:
  // The identity test is done once per row. make_span is held as a bare pointer, so the caller's
  // reference must outlive the builder; BuildSpans keeps it in a Ref declared before it.
  RunBuilder(const VTermScreen* screen, PyObject* make_span)
      : screen_(screen), make_span_(make_span), direct_(IsOwnMakeSpan(make_span)) {}

  // Separate from the constructor because creating the list can fail. It must succeed before
  // Close, which appends to that list.
  bool Init() {
    spans_.reset(PyList_New(0));
    return static_cast<bool>(spans_);
  }

  // False before the first cell, so that BuildSpans does not close an empty run at column 0, where
  // the fields below still hold their zero defaults.
  bool open() const { return !chars_.empty() || has_run_; }

  // Whether `cell` (with resolved url `url`, or id `uri` when compared by id) starts
  // a new run.
  bool Differs(const VTermScreenCell& cell) const {
    // Links are not compared here, as the caller decides by id or by string. Bits outside the mask
    // are ignored, so a difference in them does not split a run.
    return (AttrBits(cell) & kFormatMask) != (attrs_ & kFormatMask) ||
           !SameColor(cell.fg, fg_) || !SameColor(cell.bg, bg_);
  }

  // Called after each cell that is added, not just at the head of a run. Within a run the compared
  // parts are equal anyway, and the fields Close reads are those of the run's last cell.
  void Start(const VTermScreenCell& cell) {
    has_run_ = true;
    attrs_ = AttrBits(cell);
    attr_fields_ = cell.attrs;
    fg_ = cell.fg;
    bg_ = cell.bg;
  }

  std::u32string& chars() { return chars_; }

  // Turns the collected characters into one span and empties the builder for the next run. It must
  // run before the next cell is appended or passed to Start, as either would mix the new run into
  // the old one. False means an exception is set.
  bool Close(PyObject* url) {
    Ref text(TextFrom(chars_));
    if (!text) return false;
    chars_.clear();
    has_run_ = false;
    Ref fg(ColorToPy(screen_, fg_));
    if (!fg) return false;
    Ref bg(ColorToPy(screen_, bg_));
    if (!bg) return false;
    const VTermScreenCellAttrs& a = attr_fields_;
    Ref span;
    // The direct path skips argument parsing and boxing of the flags. Both paths pass the same
    // twelve values in make_span's parameter order, so a change to that order has to be made in
    // both.
    if (direct_) {
      span.reset(MakeSpanFrom(text.get(), fg.get(), bg.get(), a.bold, a.italic, a.underline,
                              a.strike, a.reverse, url, a.faint, a.blink, a.conceal));
    } else {
      Ref u(PyLong_FromLong(a.underline));
      if (!u) return false;
      PyObject* argv[] = {text.get(), fg.get(), bg.get(), a.bold ? Py_True : Py_False,
                          a.italic ? Py_True : Py_False, u.get(),
                          a.strike ? Py_True : Py_False, a.reverse ? Py_True : Py_False, url,
                          a.faint ? Py_True : Py_False, a.blink ? Py_True : Py_False,
                          a.conceal ? Py_True : Py_False};
      // The twelve arguments are positional and borrowed from the Refs above, which stay alive
      // until the call returns. A replacement may return any object; it is appended as it is.
      span.reset(PyObject_Vectorcall(make_span_, argv, 12, nullptr));
    }
    return span && PyList_Append(spans_.get(), span.get()) == 0;
  }

  // Hands the list over to the caller, after which the builder holds none and must not be used
  // again.
  PyObject* Result() { return spans_.release(); }

 private:
  const VTermScreen* screen_;
  PyObject* make_span_;
  bool direct_;
  Ref spans_;
  std::u32string chars_;
  bool has_run_ = false;
  uint32_t attrs_ = 0;
  VTermScreenCellAttrs attr_fields_{};
  VTermColor fg_{};
  VTermColor bg_{};
};

// Spans over `n` cells read through `cell_at(i)`; runs split where the url differs,
// compared as strings (by_id false) or as ids.
template <class CellAt>
PyObject* BuildSpans(const VTermScreen* screen, int n, CellAt cell_at, bool by_id) {
  // Fetched afresh for each row, so a replacement set between two calls takes effect on the next
  // one.
  Ref make_span(LookUpMakeSpan());
  if (!make_span) return nullptr;
  RunBuilder runs(screen, make_span.get());
  if (!runs.Init()) return nullptr;
  // Before the first cell the link counts as None with id 0. That matters little, as open() is
  // false then and no run is closed.
  Ref prev_url = Ref::borrow(Py_None);
  int32_t prev_id = 0;
  VTermScreenCell left{}, cell{};
  bool has_left = false;
  for (int c = 0; c < n; ++c) {
    cell_at(c, &cell);
    if (IsContinuation(cell)) {
      // The padding joins the run of the character on its left, and the continuation's own colours
      // and attributes are not looked at. A double-width character is therefore never split
      // between two spans.
      if (c > 0) AppendPadding(runs.chars(), has_left ? &left : nullptr);
      left = cell;
      has_left = true;
      continue;
    }
    Ref cur_url;
    bool url_differs;
    if (by_id) {
      // Comparing ids needs no string work per cell. Two ids that carry the same URL split the run
      // here, while the string comparison below keeps them together.
      url_differs = cell.uri_id != prev_id;
    } else {
      cur_url.reset(ResolveUri(screen, cell.uri_id));
      if (!cur_url) return nullptr;
      url_differs = false;
      // The same object, None included, needs no comparison. Otherwise None against a string is a
      // difference, and two strings are compared by content, since each cell's URL is decoded into
      // a new object.
      if (cur_url.get() != prev_url.get()) {
        if (cur_url.get() == Py_None || prev_url.get() == Py_None) {
          url_differs = true;
        } else {
          const int eq = PyUnicode_Compare(cur_url.get(), prev_url.get());
          // PyUnicode_Compare uses -1 both for "less than" and for an error, so the exception
          // state decides which it is.
          if (eq == -1 && PyErr_Occurred()) return nullptr;
          url_differs = eq != 0;
        }
      }
    }
    if (runs.open() && (url_differs || runs.Differs(cell))) {
      // A run is closed with the link of the cells already in it, not with that of the cell that
      // ended it. For a cell "a" without a link followed by "b" with one, the first span gets None
      // and the second the URL.
      Ref url = by_id ? Ref(ResolveUri(screen, prev_id)) : prev_url;
      if (!url || !runs.Close(url.get())) return nullptr;
    }
    // The order matters: the old run is closed above, then the cell's characters are added, then
    // Start records its format, and the link is remembered last.
    AppendCellChars(runs.chars(), cell);
    runs.Start(cell);
    if (by_id) {
      prev_id = cell.uri_id;
    } else {
      prev_url = std::move(cur_url);
    }
    left = cell;
    has_left = true;
  }
  // The loop closes a run when the next one begins, so the last run is still open here. With no
  // characters collected, as for n = 0, the result is an empty list.
  if (!runs.chars().empty()) {
    Ref url = by_id ? Ref(ResolveUri(screen, prev_id)) : prev_url;
    if (!url || !runs.Close(url.get())) return nullptr;
  }
  return runs.Result();
}

// The text and spans (None without formatting) of a line leaving the screen.
bool CellsToScrollback(const VTermScreen* screen, const VTermScreenCell* cells, int cols,
                       Ref* text, Ref* spans) {
  // Stays false while the cells seen are plain, and in that case the line is stored as text alone,
  // with None for its spans.
  bool formatted = false;
  std::u32string chars;
  for (int c = 0; c < cols; ++c) {
    const VTermScreenCell& cell = cells[c];
    if (IsContinuation(cell)) {
      // The same padding rule as in BuildSpans, so the text and the joined span texts agree, apart
      // from trailing whitespace.
      if (c > 0) AppendPadding(chars, &cells[c - 1]);
      continue;
    }
    if (!HasDefaultFormat(cell)) formatted = true;
    AppendCellChars(chars, cell);
  }
  Ref whole(TextFrom(chars));
  if (!whole) return false;
  // Trailing whitespace is stripped from the text alone. The spans cover the full width, because
  // trailing cells may show a background colour.
  text->reset(RStripped(whole.get()));
  if (!*text) return false;
  if (!formatted) {
    *spans = Ref::borrow(Py_None);
    return true;
  }
  // Runs are split by id here, which resolves a URL once per run instead of once per cell. This
  // happens for each formatted line that scrolls off.
  spans->reset(BuildSpans(
      screen, cols, [cells](int c, VTermScreenCell* out) { *out = cells[c]; }, true));
  return static_cast<bool>(*spans);
}

// ---------------------------------------------------------------------------------
// Memory for the library

// The largest screen, in cells (rows x cols, as asked for): a screen buffer of it
// takes about 80 MiB, and the library keeps two.
constexpr long long kMaxCells = 1 << 21;

// The library uses what its allocator returns without checking it.  Before a call that
// sizes the screen (construction, resize), the blocks that call asks for in proportion
// to the size are allocated here, a failure raising MemoryError with nothing changed;
// the call's large requests are then served from them.  Smaller requests go straight
// to calloc.
constexpr size_t kReserveFloor = 64 * 1024;
// One slot for each size that ReserveFor computes; a further size there needs a further slot here.
constexpr int kReserveSlots = 8;

// Blocks set aside for one sizing call. The first `count` entries are in use and owned by this
// struct until ReserveMalloc hands them out. It lives inside the terminal object, whose address
// the library's allocator keeps, so it must outlast the VTerm.
struct Reserve {
  void* block[kReserveSlots];
  size_t size[kReserveSlots];
  int count;
};

// Picks the smallest reserved block that is large enough. With blocks of 100 KB and 300 KB, a
// request for 90 KB gets the first and leaves the second for a larger request that may follow.
void* ReserveMalloc(size_t size, void* data) {
  Reserve* r = static_cast<Reserve*>(data);
  if (size >= kReserveFloor) {
    int best = -1;
    for (int i = 0; i < r->count; ++i) {
      if (r->size[i] >= size && (best < 0 || r->size[i] < r->size[best])) best = i;
    }
    if (best >= 0) {
      // Zero-filled: from calloc, never handed out before.
      void* block = r->block[best];
      // The last entry moves into the freed place, so the used entries stay contiguous. From here
      // the library owns the block and returns it through ReserveFree.
      r->count -= 1;
      r->block[best] = r->block[r->count];
      r->size[best] = r->size[r->count];
      return block;
    }
  }
  // Reached for small requests, for large ones that no reserved block fits, and for calls outside
  // a sizing, when the reserve is empty. The memory is zeroed here too, so the library sees the
  // same contents on both paths.
  return calloc(1, size);
}

// Reserved and direct blocks both come from calloc, so a single free serves for both.
void ReserveFree(void* ptr, void*) { free(ptr); }

VTermAllocatorFunctions kReserveAllocator = {ReserveMalloc, ReserveFree};

// Frees what the library did not take. Setting the count to 0 makes a second call harmless, and
// without a call after each sizing the leftover blocks would stay allocated with the terminal.
void ReleaseReserve(Reserve* r) {
  for (int i = 0; i < r->count; ++i) free(r->block[i]);
  r->count = 0;
}

// Reserves what sizing the screen to `rows` x `cols` asks for: the cells of the main
// and the alternate screen, the line records of both in the state and the screen
// layers, a scrollback row and the tab stops.  False, with MemoryError, when one does
// not fit.
bool ReserveFor(Reserve* r, int rows, int cols) {
  // The factors are widened before multiplying, so the product is not computed in int. Both are
  // positive by now: TerminalMake refuses smaller values and Terminal_resize raises them.
  const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(cols) * kCellSize;
  const size_t lines = static_cast<size_t>(rows) * sizeof(VTermLineInfo);
  const size_t sizes[kReserveSlots] = {cells, cells, lines, lines, lines, lines,
                                       static_cast<size_t>(cols) * kCellSize,
                                       (static_cast<size_t>(cols) + 7) / 8};
  ReleaseReserve(r);
  for (size_t size : sizes) {
    // Small blocks are not reserved, because ReserveMalloc would not look for them here. The tab
    // stops of 80 columns take (80 + 7) / 8 = 10 bytes and are skipped; those of a single row of
    // 2097152 columns take 262144 and are reserved.
    if (size < kReserveFloor) continue;
    void* block = calloc(1, size);
    if (!block) {
      // The blocks reserved so far are given back, so a failure leaves the reserve empty and the
      // terminal as it was.
      ReleaseReserve(r);
      PyErr_Format(PyExc_MemoryError, "no memory for a terminal of %d x %d", rows, cols);
      return false;
    }
    r->block[r->count] = block;
    r->size[r->count] = size;
    r->count += 1;
  }
  return true;
}

bool CheckScreenSize(int rows, int cols) {
  // Multiplied as long long, since two large ints would overflow. A screen of 1448 x 1448 is
  // 2096704 cells and passes; 1449 x 1449 is 2099601, above the limit of 2097152, and raises
  // ValueError.
  if (static_cast<long long>(rows) * cols <= kMaxCells) return true;
  PyErr_Format(PyExc_ValueError, "a terminal has at most %lld cells, not %d x %d", kMaxCells,
               rows, cols);
  return false;
}

// ---------------------------------------------------------------------------------
// VTerminal

struct VTerminalObject {
  PyObject_HEAD
  VTerm* vt;
  // The state and the screen belong to vt and are freed with it; they are not released on their
  // own.
  VTermState* state;
  VTermScreen* screen;
  // The size the row checks and loops go by. Terminal_resize changes it together with the
  // library's own size.
  int rows;
  int cols;
  int cursor_row;
  int cursor_col;
  int cursor_visible;
  int cursor_blink;
  int cursor_shape;
  int mouse_mode;
  // A set of row numbers, so a row damaged many times between two polls appears once. It may be
  // None after a garbage collection or an assignment from Python, which is why users of it test
  // for None.
  PyObject* dirty_rows;
  // Lines that left the screen and wait for take_scrollback, as (text, spans or None,
  // continuation) tuples with the oldest first.
  PyObject* pending_scrollback;
  // The same lines as raw cells, in (cell count, bytes) pairs. CbPopLine takes from the end to
  // refill the screen, and trim_scrollback_cells drops from the front.
  PyObject* scrollback_cells;
  // Lines that went back to the screen since the last take_popped_count, so that the console can
  // drop as many from its own history.
  int popped_count;
  PyObject* title;
  int title_changed;
  // The bytes of a title that is still arriving; empty between titles.
  PyObject* title_buf;
  int sync_output;
  // Set when the child clears the scrollback. The callback sets it and does not reset it; that is
  // up to the console.
  int sb_clear_pending;
  int bell_pending;
  int busy;  // inside the library: a callback's hook must not feed or resize
  Reserve reserve;
};

PyTypeObject gTerminalType = extkit::StaticType(
    "guiutils.qvtconsole._vterm.VTerminal", sizeof(VTerminalObject),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

using TerminalGc = extkit::GcFields<&VTerminalObject::dirty_rows,
                                    &VTerminalObject::pending_scrollback,
                                    &VTerminalObject::scrollback_cells>;

// The library passes the pointer that TerminalMake registered. It is a borrowed pointer, valid
// because the object frees its VTerm before its own memory.
VTerminalObject* AsTerm(void* user) { return static_cast<VTerminalObject*>(user); }

bool AppendTo(PyObject* list, PyObject* item) {
  // A None list raises the same AttributeError that Python code would get for None.append;
  // PyList_Append would report an internal error instead.
  if (list == Py_None) {
    extkit::RaiseNoneAttribute("append");
    return false;
  }
  return PyList_Append(list, item) == 0;
}

int CbDamage(VTermRect rect, void* user) {
  VTerminalObject* self = AsTerm(user);
  // end_row is exclusive: a rectangle from row 2 to 4 marks rows 2 and 3. The columns are ignored,
  // because the console repaints whole rows.
  for (int r = rect.start_row; r < rect.end_row; ++r) {
    bool ok;
    if (self->dirty_rows == Py_None) {
      extkit::RaiseNoneAttribute("add");
      ok = false;
    } else {
      Ref row(PyLong_FromLong(r));
      ok = row && PySet_Add(self->dirty_rows, row.get()) == 0;
    }
    if (!ok) {
      // The library's callbacks have no way to pass a Python exception up, so it is reported and
      // cleared here. Left pending, it would surface in some unrelated later call.
      extkit::ReportUnraisable("_vterm._cb_damage");
      return 0;
    }
  }
  return 0;
}

int CbMoveCursor(VTermPos pos, VTermPos, int, void* user) {
  VTerminalObject* self = AsTerm(user);
  // Records the position without marking either row dirty, so the console has to compare cursor
  // positions itself.
  self->cursor_row = pos.row;
  self->cursor_col = pos.col;
  return 0;
}

// Marks the row the cursor is on, for changes of its look that come without any damage to the
// cells. False means an exception is set, which CbSetTermProp reports.
bool MarkCursorRow(VTerminalObject* self) {
  if (self->dirty_rows == Py_None) {
    extkit::RaiseNoneAttribute("add");
    return false;
  }
  Ref row(PyLong_FromLong(self->cursor_row));
  return row && PySet_Add(self->dirty_rows, row.get()) == 0;
}

bool TitleFragment(VTerminalObject* self, const VTermStringFragment& frag) {
  // The first piece of a title discards whatever an unfinished one left behind.
  if (frag.initial) extkit::SetField(self->title_buf, PyBytes_FromStringAndSize("", 0));
  if (frag.len > 0) {
    Ref piece(PyBytes_FromStringAndSize(frag.str, static_cast<Py_ssize_t>(frag.len)));
    if (!piece) return false;
    // PyBytes_Concat replaces the buffer, and on failure leaves null. The empty bytes put back
    // below keep the field usable for the next piece.
    PyBytes_Concat(&self->title_buf, piece.get());
    if (!self->title_buf) {
      self->title_buf = PyBytes_FromStringAndSize("", 0);
      return false;
    }
  }
  if (!frag.final) return true;
  // Decoded once the whole title is there, so a UTF-8 character split between two pieces still
  // comes out right. The pieces "he" and "llo" give "hello", and the title changes only with the
  // last one.
  Ref title(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(self->title_buf),
                                 PyBytes_GET_SIZE(self->title_buf), "replace"));
  if (!title) return false;
  extkit::SetField(self->title, title.get());
  // Set even when the new title equals the old one.
  self->title_changed = 1;
  Ref empty(PyBytes_FromStringAndSize("", 0));
  if (!empty) return false;
  extkit::SetField(self->title_buf, empty.get());
  return true;
}

int CbSetTermProp(VTermProp prop, VTermValue* val, void* user) {
  VTerminalObject* self = AsTerm(user);
  bool ok = true;
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
      self->cursor_visible = val->boolean ? 1 : 0;
      // Hiding or showing the cursor, or changing its shape below, alters how its row is painted,
      // so that row is marked. Blinking and the mouse mode just record a value.
      ok = MarkCursorRow(self);
      break;
    case VTERM_PROP_CURSORBLINK:
      self->cursor_blink = val->boolean ? 1 : 0;
      break;
    case VTERM_PROP_TITLE:
      ok = TitleFragment(self, val->string);
      break;
    case VTERM_PROP_CURSORSHAPE:
      self->cursor_shape = val->number;
      ok = MarkCursorRow(self);
      break;
    case VTERM_PROP_MOUSE:
      self->mouse_mode = val->number;
      break;
    // A property that is not recorded still gets the result 1, the same as a handled one.
    default:
      break;
  }
  if (ok) return 1;
  extkit::ReportUnraisable("_vterm._cb_settermprop");
  return 0;
}

int CbBell(void* user) {
  // Several bells between two polls count as one, as this is a flag and not a counter.
  AsTerm(user)->bell_pending = 1;
  return 1;
}

// Nothing to record: Terminal_resize has stored the new size before the library gets here.
int CbResize(int, int, void*) { return 1; }

// Stores a line twice as it leaves the top of the screen: as text and spans for display, and as
// raw cells for CbPopLine to put back. The cells are the library's and valid during the call, so
// both forms are copies.
int CbPushLine4(int cols, const VTermScreenCell* cells, bool continuation, void* user) {
  VTerminalObject* self = AsTerm(user);
  Ref text, spans;
  bool ok = CellsToScrollback(self->screen, cells, cols, &text, &spans);
  if (ok) {
    Ref entry(PyTuple_Pack(3, text.get(), spans.get(), continuation ? Py_True : Py_False));
    ok = entry && AppendTo(self->pending_scrollback, entry.get());
  }
  if (ok) {
    Ref raw(Py_BuildValue("(iy#)", cols, reinterpret_cast<const char*>(cells),
                          static_cast<Py_ssize_t>(kCellSize) * cols));
    ok = raw && AppendTo(self->scrollback_cells, raw.get());
  }
  if (!ok) extkit::ReportUnraisable("_vterm._cb_sb_pushline4");
  return 0;
}

// The logical length and the cell bytes of a raw scrollback entry that can be pulled
// back: a positive int and at least that many cells.
bool ReadRawEntry(PyObject* entry, int* logical_len, const char** cells) {
  // Entries can be replaced from Python through _scrollback_cells, so their shape is checked
  // before any cell is read. On success *cells points into the entry's own buffer, without a copy,
  // so the caller must keep the entry alive.
  Ref parts[2];
  if (!extkit::UnpackExactly(entry, 2, parts)) return false;
  const char* data = nullptr;
  Py_ssize_t size = 0;
  int len = -1;
  if (PyLong_Check(parts[0].get())) {
    len = PyLong_AsInt(parts[0].get());
    // An int too large for C leaves len at -1; its OverflowError is dropped, and the ValueError
    // below covers it together with zero and negative lengths.
    if (len == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  if (PyBytes_Check(parts[1].get()) || PyByteArray_Check(parts[1].get())) {
    extkit::ToBytePtr(parts[1].get(), &data, &size);
  }
  // Dividing the size instead of multiplying the length avoids an overflow. With 10 cells' worth
  // of bytes a length of 10 passes, while 11 is refused.
  if (len <= 0 || !data || size / static_cast<Py_ssize_t>(kCellSize) < len) {
    PyErr_SetString(PyExc_ValueError,
                    "a raw scrollback entry needs a positive int length and bytes of at least "
                    "that many cells");
    return false;
  }
  *logical_len = len;
  *cells = data;
  return true;
}

// Gives the library the newest scrollback line when the screen needs one more row. The result 1
// means that `cells` is filled, and 0 that there is nothing to take or that an error was reported.
int CbPopLine(int cols, VTermScreenCell* cells, void* user) {
  VTerminalObject* self = AsTerm(user);
  PyObject* list = self->scrollback_cells;
  // An empty list is the normal end of the history and gives 0 without a report.
  if (list != Py_None && PyList_GET_SIZE(list) == 0) return 0;
  int logical_len = 0;
  const char* raw = nullptr;
  bool ok;
  if (list == Py_None) {
    extkit::RaiseNoneAttribute("pop");
    ok = false;
  } else {
    // The entry is held while its bytes are copied: Python code may own it alone.
    Ref entry = Ref::borrow(PyList_GET_ITEM(list, PyList_GET_SIZE(list) - 1));
    ok = ReadRawEntry(entry.get(), &logical_len, &raw);
    if (ok) {
      // When the line cannot be pulled back the entry stays in the list and no exception is
      // reported.
      if (!qvtconsole::PullBackLine(raw, logical_len, self->cols, cols, cells)) return 0;
      // Removed only after its cells are copied, and before the count goes up, so the list and
      // popped_count move together.
      ok = PyList_SetSlice(list, PyList_GET_SIZE(list) - 1, PyList_GET_SIZE(list), nullptr) == 0;
    }
    if (ok) {
      // A width of 2 only where a continuation cell follows, as the screen expects.
      for (int c = 0; c < cols; ++c) {
        // For a double-width character, its continuation and an "a" the widths become 2, 1, 1. The
        // last column has no right neighbour and gets 1.
        cells[c].width = (c + 1 < cols && IsContinuation(cells[c + 1])) ? 2 : 1;
      }
      self->popped_count += 1;
      return 1;
    }
  }
  extkit::ReportUnraisable("_vterm._cb_sb_popline");
  return 0;
}

int CbSbClear(void* user) {
  VTerminalObject* self = AsTerm(user);
  // Both lists are created before either field is replaced, so a failure leaves the old history
  // whole instead of half cleared.
  Ref pending(PyList_New(0)), cells(PyList_New(0));
  if (!pending || !cells) {
    extkit::ReportUnraisable("_vterm._cb_sb_clear");
    return 0;
  }
  extkit::SetField(self->pending_scrollback, pending.get());
  extkit::SetField(self->scrollback_cells, cells.get());
  self->sb_clear_pending = 1;
  return 1;
}

// One table shared by all terminals; what differs between them comes in through the user pointer.
// TerminalMake passes its address on, so it has static lifetime.
const VTermScreenCallbacks kCallbacks = [] {
  VTermScreenCallbacks cbs = qvtconsole::ScrollbackCallbacks(nullptr, CbPushLine4, CbPopLine,
                                                              CbSbClear);
  cbs.damage = CbDamage;
  cbs.movecursor = CbMoveCursor;
  cbs.settermprop = CbSetTermProp;
  cbs.bell = CbBell;
  cbs.resize = CbResize;
  return cbs;
}();

VTerminalObject* Self(PyObject* o) { return reinterpret_cast<VTerminalObject*>(o); }

using extkit::Int;

PyObject* TerminalMake(PyTypeObject* type, int rows, int cols) {
  // Two columns are the least that can hold a double-width character with its continuation. The
  // constructor refuses smaller sizes, whereas resize raises them to the minimum.
  if (rows < 1 || cols < 2) {
    PyErr_Format(PyExc_ValueError, "a terminal needs at least 1 row and 2 columns, not %d x %d",
                 rows, cols);
    return nullptr;
  }
  if (!CheckScreenSize(rows, cols)) return nullptr;
  // tp_alloc zeroes the object, so vt is null, the reserve is empty and the other flags start at
  // 0. From here each early return drops the object, and Terminal_dealloc skips the library
  // because vt is null.
  Ref obj(type->tp_alloc(type, 0));
  if (!obj) return nullptr;
  VTerminalObject* self = Self(obj.get());
  self->rows = rows;
  self->cols = cols;
  self->cursor_visible = 1;
  self->cursor_blink = 1;
  self->cursor_shape = VTERM_PROP_CURSORSHAPE_BLOCK;
  // The records exist before the library is set up, because the callbacks registered below write
  // to them.
  self->dirty_rows = PySet_New(nullptr);
  self->pending_scrollback = PyList_New(0);
  self->scrollback_cells = PyList_New(0);
  self->title = PyUnicode_FromStringAndSize("", 0);
  self->title_buf = PyBytes_FromStringAndSize("", 0);
  if (!self->dirty_rows || !self->pending_scrollback || !self->scrollback_cells ||
      !self->title || !self->title_buf) {
    return nullptr;
  }
  // This must come before the VTerm is created: the library does not check its allocations, so
  // running out of memory has to show up here as a MemoryError.
  if (!ReserveFor(&self->reserve, rows, cols)) return nullptr;
  self->vt = vterm_new_with_allocator(rows, cols, &kReserveAllocator, &self->reserve);
  if (!self->vt) {
    ReleaseReserve(&self->reserve);
    PyErr_SetString(PyExc_MemoryError, "failed to allocate VTerm");
    return nullptr;
  }
  self->state = vterm_obtain_state(self->vt);
  self->screen = qvtconsole::SetUpScreen(self->vt, &kCallbacks, self, true);
  // Blocks the library did not ask for go back now; later small requests use calloc.
  ReleaseReserve(&self->reserve);
  return obj.release();
}

constexpr auto Terminal_new =
    Method<TerminalMake, "VTerminal", AnyObject, Arg<"rows", Int>, Arg<"cols", Int>>::New<"VTerminal">;

int Terminal_clear(PyObject* o) {
  VTerminalObject* self = Self(o);
  // The records become None, not null, because the callbacks and methods that may still run test
  // for None. The VTerm stays alive until Terminal_dealloc.
  extkit::SetField(self->dirty_rows, Py_None);
  extkit::SetField(self->pending_scrollback, Py_None);
  extkit::SetField(self->scrollback_cells, Py_None);
  return 0;
}

void Terminal_dealloc(PyObject* o) {
  VTerminalObject* self = Self(o);
  PyObject_GC_UnTrack(o);
  if (self->vt) {
    // A pending exception is set aside while the library is torn down and then put back, so
    // deallocation during error handling does not lose it.
    PyObject* exc = PyErr_GetRaisedException();
    // Freed while the object is still whole: the allocator data handed to the library is this
    // object's reserve member.
    vterm_free(self->vt);
    self->vt = nullptr;
    PyErr_SetRaisedException(exc);
  }
  TerminalGc::Clear(o);
  Py_CLEAR(self->title);
  Py_CLEAR(self->title_buf);
  Py_TYPE(o)->tp_free(o);
}

// The library may hold back and merge damage; this makes it deliver the rest through CbDamage.
// Without it, a poll straight after feed or resize could miss rows.
void FlushDamage(VTerminalObject* self) { vterm_screen_flush_damage(self->screen); }

// One pass over fed bytes: whether they hold a control byte, and the last
// synchronized-output marker among them.
bool ScanFeedData(VTerminalObject* self, const unsigned char* p, Py_ssize_t n) {
  static const unsigned char kMarker[] = {0x1B, '[', '?', '2', '0', '2', '6'};
  bool control = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const unsigned char b = p[i];
    if (b < 0x20) {
      // Tab, line feed and carriage return are ordinary output: "ab\r\n" gives false, while a
      // colour sequence gives true because of its ESC.
      if (b != '\t' && b != '\n' && b != '\r') control = true;
      // The marker takes 7 bytes and the letter after it is the eighth, so i + 7 must still lie
      // inside the data. The test comes first and keeps memcmp within bounds too.
      if (b == 0x1B && i + 7 < n && std::memcmp(p + i, kMarker, sizeof kMarker) == 0) {
        // A later marker overrides an earlier one, so data holding "h" and then "l" ends with 0.
        // Without a marker the previous value stays.
        if (p[i + 7] == 'h') self->sync_output = 1;
        if (p[i + 7] == 'l') self->sync_output = 0;
      }
    } else if (b == 0x7F) {
      control = true;
    }
  }
  return control;
}

// Refuses to re-enter the library from Python code that one of its callbacks ran
// (an unraisable hook): the library is in the middle of changing its screen.
bool Enter(VTerminalObject* t) {
  // Each successful call must be matched by setting busy back to 0 on every way out, or the
  // terminal refuses all further feeds and resizes.
  if (!t->busy) {
    t->busy = 1;
    return true;
  }
  PyErr_SetString(PyExc_RuntimeError,
                  "the terminal is busy: feed or resize called from inside one of its callbacks");
  return false;
}

// Exactly bytes; None gets the message of a bytes conversion.
struct ExactBytes {
  using CType = PyObject*;
  static bool FromPython(PyObject* o, const char* name, PyObject** out) {
    *out = o;
    return extkit::CheckExactBytesArg(o, name);
  }
};

PyObject* Terminal_feed(PyObject* self, PyObject* bytes) {
  VTerminalObject* t = Self(self);
  // Holds the data for the whole call: Python code run from a callback could otherwise release the
  // last reference while the library is still reading.
  Ref data = Ref::borrow(bytes);
  // The unchecked macros rely on the ExactBytes argument check.
  const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.get()));
  const Py_ssize_t n = PyBytes_GET_SIZE(data.get());
  if (!Enter(t)) return nullptr;
  const bool control = ScanFeedData(t, p, n);
  vterm_input_write(t->vt, reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  // Still inside the busy section, because flushing runs CbDamage, which can reach Python code
  // when it reports an error.
  FlushDamage(t);
  t->busy = 0;
  return PyBool_FromLong(control);
}

// The widest logical line of the screen: rows whose content reaches the last column
// continue into the next.  A row's content ends after its last cell that holds
// something (what the library's end-of-line test finds, which would rescan the rest of
// the row for every column).
int MaxLogicalLine(VTerminalObject* self) {
  // With 80 columns and row contents of 80, 80, 30 and 5, the first three form one logical line of
  // 190 and the last one a line of 5, so the result is 190.
  int max_logical = 0, logical_len = 0;
  for (int r = 0; r < self->rows; ++r) {
    int len = 0;
    for (int c = self->cols - 1; c >= 0; --c) {
      VTermScreenCell cell;
      // A continuation cell counts as content, so a double-width character in the last two columns
      // fills its row to the end.
      if (vterm_screen_get_cell(self->screen, VTermPos{r, c}, &cell) && cell.chars[0] != 0) {
        len = c + 1;
        break;
      }
    }
    logical_len += len;
    if (len < self->cols) {
      if (logical_len > max_logical) max_logical = logical_len;
      logical_len = 0;
    }
  }
  // A line that still fills the bottom row has not been compared in the loop, so it is compared
  // here.
  return logical_len > max_logical ? logical_len : max_logical;
}

PyObject* Terminal_resize(PyObject* self, int rows, int cols) {
  VTerminalObject* t = Self(self);
  if (rows < 1) rows = 1;
  if (cols < 2) cols = 2;
  // The size check comes first, so a refused size returns without having set busy.
  if (!CheckScreenSize(rows, cols) || !Enter(t)) return nullptr;
  // Reflow aborts when it cannot place a logical line: keep every one placeable.
  if (t->rows > 0) {
    const int max_logical = MaxLogicalLine(t);
    if (max_logical > 0) {
      // Rounds up: a logical line of 250 cells on 24 rows needs (250 + 23) / 24 = 11 columns. A
      // narrower request is widened, so the caller should read cols back after the call.
      int min_cols = (max_logical + rows - 1) / rows;
      if (min_cols < 2) min_cols = 2;
      if (cols < min_cols) cols = min_cols;
    }
  }
  // The last step that can fail, and it runs before any field changes. busy was set by Enter and
  // has to be given up here as well.
  if (!ReserveFor(&t->reserve, rows, cols)) {
    t->busy = 0;
    return nullptr;
  }
  // Stored before the library resizes, because CbPopLine reads self->cols while the library pulls
  // lines back during the call.
  t->rows = rows;
  t->cols = cols;
  vterm_set_size(t->vt, rows, cols);
  ReleaseReserve(&t->reserve);
  FlushDamage(t);
  t->busy = 0;
  Py_RETURN_NONE;
}

// Replaces a record field with a new empty container and returns the old one.
PyObject* TakeField(PyObject*& field, PyObject* fresh) {
  // A failed allocation leaves the field as it was, so no records are lost and the caller can try
  // again.
  if (!fresh) return nullptr;
  // The field's reference passes to the caller as it is, without any count changes. The old
  // container gets no further records, because callbacks look the field up each time.
  PyObject* old = field;
  field = fresh;
  return old;
}

PyObject* Terminal_take_damage(PyObject* self) {
  return TakeField(Self(self)->dirty_rows, PySet_New(nullptr));
}

PyObject* Terminal_clear_dirty(PyObject* self) {
  // Like take_damage, but the old set is dropped. A new set is made instead of emptying the old
  // one, so Python code holding that one keeps its contents.
  PyObject* old = TakeField(Self(self)->dirty_rows, PySet_New(nullptr));
  if (!old) return nullptr;
  Py_DECREF(old);
  Py_RETURN_NONE;
}

PyObject* Terminal_take_scrollback(PyObject* self) {
  // After a garbage collection the old value may be None and is returned as such; the field is a
  // list again from here on.
  return TakeField(Self(self)->pending_scrollback, PyList_New(0));
}

PyObject* Terminal_take_popped_count(PyObject* self) {
  VTerminalObject* t = Self(self);
  // Read and reset in one step, so a popped line is counted in one call and not again in the next.
  const int n = t->popped_count;
  t->popped_count = 0;
  return PyLong_FromLong(n);
}

// Puts lines back in front of the pending ones, for a caller that took more than it could use.
// Pending [c] with lines [a, b] becomes [a, b, c].
PyObject* Terminal_push_scrollback(PyObject* self, PyObject* lines) {
  VTerminalObject* t = Self(self);
  // A copy, so the caller's list is neither changed nor shared with the terminal. None counts as
  // an empty list.
  Ref merged(lines == Py_None ? PyList_New(0) : PyList_GetSlice(lines, 0, PY_SSIZE_T_MAX));
  if (!merged) return nullptr;
  if (PyList_Check(t->pending_scrollback) && PyList_GET_SIZE(t->pending_scrollback) > 0) {
    // Both bounds are clamped to the list's end, which makes the slice assignment an append of the
    // whole pending list.
    if (PyList_SetSlice(merged.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, t->pending_scrollback) < 0) {
      return nullptr;
    }
  }
  extkit::SetField(t->pending_scrollback, merged.get());
  Py_RETURN_NONE;
}

PyObject* Terminal_trim_scrollback_cells(PyObject* self, int n) {
  VTerminalObject* t = Self(self);
  if (t->scrollback_cells == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  const Py_ssize_t len = PyList_GET_SIZE(t->scrollback_cells);
  // Drops the oldest n entries, as the slice [n:] does. With 5 entries, n = 2 keeps the last 3, n
  // = -2 counts from the end and keeps the last 2, and n = 9 or n = -9 keep none and all of them.
  Ref kept(n >= len ? PyList_New(0) : PyList_GetSlice(t->scrollback_cells, n < 0 ? (n + len < 0 ? 0 : n + len) : n, len));
  if (!kept) return nullptr;
  extkit::SetField(t->scrollback_cells, kept.get());
  Py_RETURN_NONE;
}

PyObject* Terminal_get_output(PyObject* self) {
  VTerm* vt = Self(self)->vt;
  // The size is asked for first and the buffer made to fit, so one read empties what the library
  // has queued for the child process.
  const size_t n = vterm_output_get_buffer_current(vt);
  if (n == 0) return PyBytes_FromStringAndSize("", 0);
  char* buf = static_cast<char*>(PyMem_Malloc(n));
  if (!buf) return PyErr_NoMemory();
  const size_t got = vterm_output_read(vt, buf, n);
  // Sized by what the read returned, not by what was announced. The buffer is freed before the
  // return, also when making the bytes fails and result is null.
  PyObject* result = PyBytes_FromStringAndSize(buf, static_cast<Py_ssize_t>(got));
  PyMem_Free(buf);
  return result;
}

// Goes through the Python attribute rather than the C function, so a subclass that overrides
// get_output also sees the bytes of key, mouse, paste and focus events.
PyObject* CallGetOutput(PyObject* self) {
  // Created at first use and kept for the life of the process; interning makes the attribute
  // lookup cheaper.
  static PyObject* name = nullptr;
  if (!name) {
    name = PyUnicode_InternFromString("get_output");
    if (!name) return nullptr;
  }
  return PyObject_CallMethodNoArgs(self, name);
}

// The library turns the key into bytes in its output buffer, according to the modes the child has
// set. The bytes returned also include replies that were already waiting there.
PyObject* Terminal_keyboard_key(PyObject* self, int key, int mod) {
  vterm_keyboard_key(Self(self)->vt, static_cast<VTermKey>(key), static_cast<VTermModifier>(mod));
  return CallGetOutput(self);
}

PyObject* Terminal_keyboard_unichar(PyObject* self, int codepoint, int mod) {
  vterm_keyboard_unichar(Self(self)->vt, static_cast<uint32_t>(codepoint),
                         static_cast<VTermModifier>(mod));
  return CallGetOutput(self);
}

PyObject* Terminal_mouse_button(PyObject* self, int button, int pressed, int mod) {
  // Any truthy `pressed` has become 1 in the argument check, and 0 reports a release.
  vterm_mouse_button(Self(self)->vt, button, pressed != 0, static_cast<VTermModifier>(mod));
  return CallGetOutput(self);
}

PyObject* Terminal_mouse_move(PyObject* self, int row, int col, int mod) {
  vterm_mouse_move(Self(self)->vt, row, col, static_cast<VTermModifier>(mod));
  return CallGetOutput(self);
}

PyObject* Terminal_start_paste(PyObject* self) {
  vterm_keyboard_start_paste(Self(self)->vt);
  return CallGetOutput(self);
}

PyObject* Terminal_end_paste(PyObject* self) {
  vterm_keyboard_end_paste(Self(self)->vt);
  return CallGetOutput(self);
}

PyObject* Terminal_focus_in(PyObject* self) {
  vterm_state_focus_in(Self(self)->state);
  return CallGetOutput(self);
}

PyObject* Terminal_focus_out(PyObject* self) {
  vterm_state_focus_out(Self(self)->state);
  return CallGetOutput(self);
}

// --- screen reading

// The row argument must lie on the screen.
bool CheckRow(PyObject* self, int row) {
  // Raises IndexError instead of reading an empty row. For 24 rows, 0 to 23 pass; negative numbers
  // do not count from the end.
  if (row < 0 || row >= Self(self)->rows) {
    PyErr_Format(PyExc_IndexError, "row %d outside the screen (0 to %d)", row,
                 Self(self)->rows - 1);
    return false;
  }
  return true;
}

VTermScreenCell CellAt(const VTerminalObject* t, int row, int col) {
  VTermScreenCell cell;
  // When the library gives no cell, the zeroed one reads as a space without a link, so callers
  // need no failure path.
  if (!vterm_screen_get_cell(t->screen, VTermPos{row, col}, &cell)) std::memset(&cell, 0, sizeof cell);
  return cell;
}

// URLs are compared as strings here, unlike for scrollback lines, so neighbouring cells whose ids
// differ but whose URL is the same stay in one span.
PyObject* RowSpans(VTerminalObject* t, int row) {
  if (t->cols <= 0) return PyList_New(0);
  return BuildSpans(
      t->screen, t->cols, [t, row](int c, VTermScreenCell* out) { *out = CellAt(t, row, c); },
      false);
}

PyObject* Terminal_get_row_spans(PyObject* self, int row) {
  if (!CheckRow(self, row)) return nullptr;
  return RowSpans(Self(self), row);
}

// The row's text as the screen gives it, whole however long, without trailing
// whitespace.
PyObject* RowText(VTerminalObject* t, int row, std::string& buf) {
  const VTermRect rect{row, row + 1, 0, t->cols};
  if (buf.size() < 4096) buf.resize(4096);
  size_t n = vterm_screen_get_text(t->screen, buf.data(), buf.size(), rect);
  // A result larger than the buffer is the size needed, so the buffer grows and the text is read
  // again. A row of 5000 bytes takes two reads, the first into 4096.
  if (n > buf.size()) {
    buf.resize(n);
    n = vterm_screen_get_text(t->screen, buf.data(), buf.size(), rect);
  }
  Ref text(PyUnicode_DecodeUTF8(buf.data(), static_cast<Py_ssize_t>(n), "replace"));
  if (!text) return nullptr;
  return RStripped(text.get());
}

PyObject* Terminal_get_row_text(PyObject* self, int row) {
  if (!CheckRow(self, row)) return nullptr;
  // Starts empty; RowText brings it to 4096 bytes before the first read.
  std::string buf;
  return RowText(Self(self), row, buf);
}

PyObject* Terminal_get_screen_text(PyObject* self) {
  VTerminalObject* t = Self(self);
  const int rows = t->rows;
  Ref list(PyList_New(rows > 0 ? rows : 0));
  if (!list) return nullptr;
  // One buffer serves all rows, so growing it for a long row is not repeated for the next.
  std::string buf;
  for (int r = 0; r < rows; ++r) {
    PyObject* text = RowText(t, r, buf);
    if (!text) return nullptr;
    // The list takes over the reference. If a later row fails, releasing the list frees the rows
    // stored so far.
    PyList_SET_ITEM(list.get(), r, text);
  }
  return list.release();
}

bool RowIsDefault(const VTerminalObject* t, int row) {
  // Column 0 is handled apart because it has no left neighbour; a continuation there is accepted
  // as plain.
  VTermScreenCell left = CellAt(t, row, 0);
  if (!IsContinuation(left) && !HasDefaultFormat(left)) return false;
  for (int c = 1; c < t->cols; ++c) {
    const VTermScreenCell cell = CellAt(t, row, c);
    // A continuation after a CJK character makes the row count as not default, even without
    // formatting, because BuildSpans gives such a character an extra space. After another wide
    // character, such as an emoji, it is accepted.
    if (IsContinuation(cell) ? IsCjkWide(left.chars[0]) : !HasDefaultFormat(cell)) return false;
    left = cell;
  }
  return true;
}

PyObject* Terminal_is_row_default(PyObject* self, int row) {
  if (!CheckRow(self, row)) return nullptr;
  VTerminalObject* t = Self(self);
  return PyBool_FromLong(t->cols <= 0 || RowIsDefault(t, row));
}

PyObject* Terminal_is_all_rows_default(PyObject* self) {
  VTerminalObject* t = Self(self);
  // A screen without cells has nothing formatted, so the answer is true.
  if (t->rows <= 0 || t->cols <= 0) Py_RETURN_TRUE;
  for (int r = 0; r < t->rows; ++r) {
    if (!RowIsDefault(t, r)) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

PyObject* Terminal_is_eol(PyObject* self, int row, int col) {
  VTerminalObject* t = Self(self);
  // The checks are uneven on purpose of the result: a row off the screen or a negative column
  // raises, while a column past the right edge is simply beyond the end of the line and gives
  // True.
  if (row < 0 || row >= t->rows || col < 0) {
    PyErr_Format(PyExc_IndexError, "cell (%d, %d) outside the screen", row, col);
    return nullptr;
  }
  if (col >= t->cols) Py_RETURN_TRUE;
  return PyBool_FromLong(vterm_screen_is_eol(t->screen, VTermPos{row, col}));
}

// --- hyperlinks

PyObject* Terminal_get_cell_url(PyObject* self, int row, int col) {
  VTerminalObject* t = Self(self);
  VTermScreenCell cell;
  // A position off the screen gives None here, where the row readers raise IndexError.
  if (row < 0 || row >= t->rows || col < 0 || col >= t->cols ||
      !vterm_screen_get_cell(t->screen, VTermPos{row, col}, &cell)) {
    Py_RETURN_NONE;
  }
  return ResolveUri(t->screen, cell.uri_id);
}

PyObject* Terminal_has_url_in_row(PyObject* self, int row) {
  VTerminalObject* t = Self(self);
  if (row < 0 || row >= t->rows) Py_RETURN_FALSE;
  for (int c = 0; c < t->cols; ++c) {
    // Compares the id alone, without resolving it, which keeps the scan free of string work.
    if (CellAt(t, row, c).uri_id != 0) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

PyObject* Terminal_has_any_urls(PyObject* self) {
  const int rows = Self(self)->rows;
  for (int r = 0; r < rows; ++r) {
    // Called by name, so an override of has_url_in_row in a subclass is honoured. Its result may
    // be any object, hence the truth test with its own error case.
    Ref result(PyObject_CallMethod(self, "has_url_in_row", "i", r));
    if (!result) return nullptr;
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) return nullptr;
    if (truth) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

PyObject* Terminal_uri_active_count(PyObject* self) {
  return PyLong_FromUnsignedLong(vterm_uri_active_count(Self(self)->vt));
}

PyObject* Terminal_get_url_cells_dict(PyObject* self) {
  VTerminalObject* t = Self(self);
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (int r = 0; r < t->rows; ++r) {
    for (int c = 0; c < t->cols; ++c) {
      // The id is resolved anew for each cell, so cells of one link get equal strings but not the
      // same object.
      Ref url(ResolveUri(t->screen, CellAt(t, r, c).uri_id));
      if (!url) return nullptr;
      if (url.get() == Py_None) continue;
      Ref key(Py_BuildValue("(ii)", r, c));
      // The dict takes its own references; the key and the URL held here are released at the end
      // of each round.
      if (!key || PyDict_SetItem(dict.get(), key.get(), url.get()) < 0) return nullptr;
    }
  }
  return dict.release();
}

// --- attributes

PyObject* GetRows(PyObject* self, void*) { return PyLong_FromLong(Self(self)->rows); }
PyObject* GetCols(PyObject* self, void*) { return PyLong_FromLong(Self(self)->cols); }
// The live set, not a copy: rows damaged later appear in it until take_damage or clear_dirty puts
// a new set in its place.
PyObject* GetDirtyRows(PyObject* self, void*) { return Py_NewRef(Self(self)->dirty_rows); }

const extkit::CField kCursorRow{offsetof(VTerminalObject, cursor_row)};
const extkit::CField kCursorCol{offsetof(VTerminalObject, cursor_col)};
const extkit::CField kCursorVisible{offsetof(VTerminalObject, cursor_visible)};
const extkit::CField kCursorBlink{offsetof(VTerminalObject, cursor_blink)};
const extkit::CField kCursorShape{offsetof(VTerminalObject, cursor_shape)};
const extkit::CField kMouseMode{offsetof(VTerminalObject, mouse_mode)};
const extkit::CField kPoppedCount{offsetof(VTerminalObject, popped_count)};
const extkit::CField kTitleChanged{offsetof(VTerminalObject, title_changed)};
const extkit::CField kSyncOutput{offsetof(VTerminalObject, sync_output)};
const extkit::CField kSbClearPending{offsetof(VTerminalObject, sb_clear_pending)};
const extkit::CField kBellPending{offsetof(VTerminalObject, bell_pending)};
// The type matters for this field and the two lists below: after testing for None, the code uses
// list and set calls on them, some of them macros without a type check.
const extkit::ObjectField kDirtyRows{offsetof(VTerminalObject, dirty_rows), &PySet_Type, "set"};
const extkit::ObjectField kPending{offsetof(VTerminalObject, pending_scrollback), &PyList_Type,
                                   "list"};
const extkit::ObjectField kCells{offsetof(VTerminalObject, scrollback_cells), &PyList_Type,
                                 "list"};
const extkit::ObjectField kTitle{offsetof(VTerminalObject, title), &PyUnicode_Type, "str"};

PyGetSetDef gTerminalGetSet[] = {
    {"rows", GetRows, nullptr, nullptr, nullptr},
    {"cols", GetCols, nullptr, nullptr, nullptr},
    {"dirty_rows", GetDirtyRows, nullptr, " The current set of dirty rows (read-only view). ",
     nullptr},
    extkit::IntFieldDef("cursor_row", &kCursorRow, nullptr),
    extkit::IntFieldDef("cursor_col", &kCursorCol, nullptr),
    extkit::FlagFieldDef("cursor_visible", &kCursorVisible, nullptr),
    extkit::FlagFieldDef("cursor_blink", &kCursorBlink, nullptr),
    extkit::IntFieldDef("cursor_shape", &kCursorShape, nullptr),
    extkit::IntFieldDef("mouse_mode", &kMouseMode, nullptr),
    extkit::ObjectFieldDef("_dirty_rows", &kDirtyRows, nullptr),
    extkit::ObjectFieldDef("_pending_scrollback", &kPending, nullptr),
    extkit::ObjectFieldDef("_scrollback_cells", &kCells, nullptr),
    extkit::IntFieldDef("_popped_count", &kPoppedCount, nullptr),
    extkit::ObjectFieldDef("title", &kTitle, nullptr),
    extkit::FlagFieldDef("_title_changed", &kTitleChanged, nullptr),
    extkit::FlagFieldDef("sync_output", &kSyncOutput, nullptr),
    extkit::FlagFieldDef("_sb_clear_pending", &kSbClearPending, nullptr),
    extkit::FlagFieldDef("_bell_pending", &kBellPending, nullptr),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The aliases below fix the argument lists that several methods share, so that a table entry names
// just the C++ body and the Python name.
template <auto Body, extkit::FixedName Name>
using NoArgs = Method<Body, Name, AnyObject>;
template <auto Body, extkit::FixedName Name>
using AtRow = Method<Body, Name, AnyObject, Arg<"row", Int>>;
template <auto Body, extkit::FixedName Name>
using AtCell = Method<Body, Name, AnyObject, Arg<"row", Int>, Arg<"col", Int>>;
using WithMod = extkit::Opt<"mod", Int, 0>;

PyMethodDef gTerminalMethods[] = {
    Method<Terminal_feed, "feed", AnyObject, Arg<"data", ExactBytes>>::Def(),
    Method<Terminal_resize, "resize", AnyObject, Arg<"rows", Int>, Arg<"cols", Int>>::Def(),
    NoArgs<Terminal_take_damage, "take_damage">::NoArgsDef(),
    NoArgs<Terminal_clear_dirty, "clear_dirty">::NoArgsDef(),
    NoArgs<Terminal_take_scrollback, "take_scrollback">::NoArgsDef(),
    Method<Terminal_push_scrollback, "push_scrollback", AnyObject,
           Arg<"lines", extkit::Exact<&PyList_Type, true>>>::Def(),
    NoArgs<Terminal_take_popped_count, "take_popped_count">::NoArgsDef(),
    Method<Terminal_trim_scrollback_cells, "trim_scrollback_cells", AnyObject,
           Arg<"n", Int>>::Def(),
    NoArgs<Terminal_get_output, "get_output">::NoArgsDef(),
    Method<Terminal_keyboard_key, "keyboard_key", AnyObject, Arg<"key", Int>, WithMod>::Def(),
    Method<Terminal_keyboard_unichar, "keyboard_unichar", AnyObject, Arg<"codepoint", Int>,
           WithMod>::Def(),
    Method<Terminal_mouse_button, "mouse_button", AnyObject, Arg<"button", Int>,
           Arg<"pressed", extkit::Truth>, WithMod>::Def(),
    Method<Terminal_mouse_move, "mouse_move", AnyObject, Arg<"row", Int>, Arg<"col", Int>,
           WithMod>::Def(),
    NoArgs<Terminal_start_paste, "start_paste">::NoArgsDef(),
    NoArgs<Terminal_end_paste, "end_paste">::NoArgsDef(),
    NoArgs<Terminal_focus_in, "focus_in">::NoArgsDef(),
    NoArgs<Terminal_focus_out, "focus_out">::NoArgsDef(),
    AtRow<Terminal_get_row_spans, "get_row_spans">::Def(),
    AtRow<Terminal_get_row_text, "get_row_text">::Def(),
    NoArgs<Terminal_get_screen_text, "get_screen_text">::NoArgsDef(),
    AtRow<Terminal_is_row_default, "is_row_default">::Def(),
    NoArgs<Terminal_is_all_rows_default, "is_all_rows_default">::NoArgsDef(),
    AtCell<Terminal_is_eol, "is_eol">::Def(),
    AtCell<Terminal_get_cell_url, "get_cell_url">::Def(
        " The URL of a cell, or None: for tests and debugging. "),
    AtRow<Terminal_has_url_in_row, "has_url_in_row">::Def(),
    NoArgs<Terminal_has_any_urls, "has_any_urls">::NoArgsDef(),
    NoArgs<Terminal_uri_active_count, "uri_active_count">::NoArgsDef(),
    NoArgs<Terminal_get_url_cells_dict, "get_url_cells_dict">::NoArgsDef(),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

// Adds make_span to the module's dict, where LookUpMakeSpan finds it. Replacing that entry from
// Python redirects the spans built for rows and scrollback.
PyMethodDef gModuleFunctions[] = {MakeSpan::Def(" Create a Span with the given attributes. "),
                                  extkit::kEndMethods};

int AddConstants(PyObject* m) {
  struct Constant {
    const char* name;
    long value;
  };
  static const Constant kConstants[] = {
      {"KEY_NONE", VTERM_KEY_NONE},
      {"KEY_ENTER", VTERM_KEY_ENTER},
      {"KEY_TAB", VTERM_KEY_TAB},
      {"KEY_BACKSPACE", VTERM_KEY_BACKSPACE},
      {"KEY_ESCAPE", VTERM_KEY_ESCAPE},
      {"KEY_UP", VTERM_KEY_UP},
      {"KEY_DOWN", VTERM_KEY_DOWN},
      {"KEY_LEFT", VTERM_KEY_LEFT},
      {"KEY_RIGHT", VTERM_KEY_RIGHT},
      {"KEY_INS", VTERM_KEY_INS},
      {"KEY_DEL", VTERM_KEY_DEL},
      {"KEY_HOME", VTERM_KEY_HOME},
      {"KEY_END", VTERM_KEY_END},
      {"KEY_PAGEUP", VTERM_KEY_PAGEUP},
      {"KEY_PAGEDOWN", VTERM_KEY_PAGEDOWN},
      {"KEY_FUNCTION_0", VTERM_KEY_FUNCTION_0},
      {"MOD_NONE", VTERM_MOD_NONE},
      {"MOD_SHIFT", VTERM_MOD_SHIFT},
      {"MOD_ALT", VTERM_MOD_ALT},
      {"MOD_CTRL", VTERM_MOD_CTRL},
      {"MOUSE_NONE", VTERM_PROP_MOUSE_NONE},
      {"MOUSE_CLICK", VTERM_PROP_MOUSE_CLICK},
      {"MOUSE_DRAG", VTERM_PROP_MOUSE_DRAG},
      {"MOUSE_MOVE", VTERM_PROP_MOUSE_MOVE},
      {"CURSOR_SHAPE_BLOCK", VTERM_PROP_CURSORSHAPE_BLOCK},
      {"CURSOR_SHAPE_UNDERLINE", VTERM_PROP_CURSORSHAPE_UNDERLINE},
      {"CURSOR_SHAPE_BAR_LEFT", VTERM_PROP_CURSORSHAPE_BAR_LEFT},
      {"UNDERLINE_OFF", VTERM_UNDERLINE_OFF},
      {"UNDERLINE_SINGLE", VTERM_UNDERLINE_SINGLE},
      {"UNDERLINE_DOUBLE", VTERM_UNDERLINE_DOUBLE},
      {"UNDERLINE_CURLY", VTERM_UNDERLINE_CURLY},
  };
  for (const auto& c : kConstants) {
    // Stops at the first failure with the exception set, which makes the import fail.
    if (PyModule_AddIntConstant(m, c.name, c.value) < 0) return -1;
  }
  return 0;
}

int ModuleBody(PyObject* m) {
  // Set first, before anything that could build a span is published.
  gModule = m;
  // The slots are filled in before PublishType, so that the types are complete when Python code
  // can first reach them.
  gSpanType.tp_doc = kSpanDoc;
  gSpanType.tp_new = Span_new;
  gSpanType.tp_dealloc = Span_dealloc;
  // Traverse and clear go together and cover the same fields: the two colours here, and the three
  // record containers for the terminal.
  gSpanType.tp_traverse = SpanGc::Traverse;
  gSpanType.tp_clear = Span_clear;
  gSpanType.tp_getset = gSpanGetSet;
  gSpanType.tp_methods = gSpanMethods;
  gTerminalType.tp_new = Terminal_new;
  gTerminalType.tp_dealloc = Terminal_dealloc;
  gTerminalType.tp_traverse = TerminalGc::Traverse;
  gTerminalType.tp_clear = Terminal_clear;
  gTerminalType.tp_getset = gTerminalGetSet;
  gTerminalType.tp_methods = gTerminalMethods;
  if (extkit::PublishType(m, &gSpanType, nullptr) < 0 ||
      extkit::PublishType(m, &gTerminalType, nullptr) < 0 ||
      PyModule_AddFunctions(m, gModuleFunctions) < 0) {
    return -1;
  }
  // The constants come last; a failure there is passed on like the others.
  return AddConstants(m);
}

}  // namespace

EXTKIT_MODULE(_vterm, "guiutils.qvtconsole._vterm", ModuleBody)
