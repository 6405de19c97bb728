// Test-only module over the patched terminal library: a terminal with the screen
// set up as the console sets it up, its own scrollback of raw cells (pushed lines,
// pulled back from the end), and direct views of the URI table and its holders.
#include <cstring>
#include <string>
#include <vector>

#include "extkit/args.h"
#include "extkit/module.h"
#include "guiutils/qvtconsole/vterm_console.h"

extern "C" {
#include "vterm_internal.h"
}

namespace {

using qvtconsole::kCellSize;

// An allocator that can be told to fail, over zero-filled malloc.
struct Allocation {
  // Read at each allocation and set by fail_alloc. It starts false so that the terminal itself can
  // be built.
  bool fail = false;
};

// `data` is the address of the Term's own `alloc`, given when the terminal was created, so a
// failure set for one terminal does not touch the others.
void* ProbeMalloc(size_t size, void* data) {
  if (static_cast<Allocation*>(data)->fail) return nullptr;
  return calloc(1, size);
}

// Does not look at the flag, so memory can still be released while allocations fail.
void ProbeFree(void* ptr, void*) { free(ptr); }

VTermAllocatorFunctions gAllocator = {ProbeMalloc, ProbeFree};

// One stored line. The cells are kept as bytes in a std::string, which may hold zeros, so its size
// and not a terminator gives the length: kCellSize * cols.
struct Line {
  int cols;
  std::string cells;  // cols raw cells
  bool continuation;
  bool four;  // came through the four-argument callback
};

// The library keeps the address of this object as the callbacks' `user` and the address of `alloc`
// for its allocator. It must therefore stay in one place until vterm_free, which is why it is made
// with new and never copied.
struct Term {
  Allocation alloc;
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  // The newest line is at the back: pushes append there and pulls take from there.
  std::vector<Line> scrollback;
  int sb_clears = 0;
  int cols = 0;  // the screen's width, the new one already during a resize
};

// The cells are copied because the array belongs to the library and is lent for the call. With
// 44-byte cells an 80-column line takes 3520 bytes.
int PushLine(Term* t, int cols, const VTermScreenCell* cells, bool continuation, bool four) {
  t->scrollback.push_back(
      {cols, std::string(reinterpret_cast<const char*>(cells), kCellSize * cols), continuation, four});
  return 1;
}

int CbPushline4(int cols, const VTermScreenCell* cells, bool continuation, void* user) {
  return PushLine(static_cast<Term*>(user), cols, cells, continuation, true);
}

int CbPushline(int cols, const VTermScreenCell* cells, void* user) {
  // The three-argument form carries no continuation mark, so the line is recorded as not
  // continued.
  return PushLine(static_cast<Term*>(user), cols, cells, false, false);
}

int CbPopline(int cols, VTermScreenCell* cells, void* user) {
  Term* t = static_cast<Term*>(user);
  // 0 tells the library that there is no line to pull back.
  if (t->scrollback.empty()) return 0;
  const Line& line = t->scrollback.back();
  // Three widths meet here: that of the stored line, that of the screen, and `cols`, the number of
  // cells to fill.
  if (!qvtconsole::PullBackLine(line.cells.data(), line.cols, t->cols, cols, cells)) return 0;
  // Removed only after the pull has succeeded, so a refused line stays stored. `line` refers into
  // the vector and must not be used after this.
  t->scrollback.pop_back();
  return 1;
}

int CbSbClear(void* user) {
  Term* t = static_cast<Term*>(user);
  t->scrollback.clear();
  t->sb_clears++;
  return 1;
}

// The screen is given the address of this table, so it is static and outlives each terminal.
const VTermScreenCallbacks gCallbacks =
    qvtconsole::ScrollbackCallbacks(CbPushline, CbPushline4, CbPopline, CbSbClear);

// PyCapsule_GetPointer compares this name, so a foreign capsule or another object gives null with
// an exception instead of a wrong pointer.
constexpr const char* kCapsule = "_vterm_probe.Term";

// Runs when the last reference to the capsule goes. The terminal must be freed before the Term,
// because freeing it still calls the allocator with a pointer into the Term.
void DestroyTerm(PyObject* capsule) {
  Term* t = static_cast<Term*>(PyCapsule_GetPointer(capsule, kCapsule));
  if (t->vt) vterm_free(t->vt);
  delete t;
}

Term* GetTerm(PyObject* o) { return static_cast<Term*>(PyCapsule_GetPointer(o, kCapsule)); }

bool ToInt(PyObject* o, int* out) {
  long long v;
  // The bounds make the narrowing below exact: 2147483648 raises here instead of wrapping to a
  // negative int.
  if (!extkit::ToSignedInRange(o, INT32_MIN, INT32_MAX, "value", &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

// new(rows, cols, pushline4=True): a terminal set up as the console sets it up,
// with the four-argument push-line callback declared or not.
EXTKIT_FASTCALL(New) {
  static const char* const kNames[] = {"rows", "cols", "pushline4", nullptr};
  static const extkit::Params kParams{"new", kNames, 2};
  PyObject* a[3];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  (void)self;
  // The default is put in as a borrowed reference, which is enough since `a` owns nothing.
  if (!a[2]) a[2] = Py_True;
  int rows, cols;
  if (!ToInt(a[0], &rows) || !ToInt(a[1], &cols)) return nullptr;
  // Every step that can fail on bad arguments comes before the allocation, so these early returns
  // have nothing to free.
  const int four = PyObject_IsTrue(a[2]);
  if (four < 0) return nullptr;
  Term* t = new Term;
  t->cols = cols;
  t->vt = vterm_new_with_allocator(rows, cols, &gAllocator, &t->alloc);
  // `t` is passed as the callbacks' `user`, and `four` says whether the four-argument push-line
  // callback is declared.
  t->screen = qvtconsole::SetUpScreen(t->vt, &gCallbacks, t, four);
  PyObject* capsule = PyCapsule_New(t, kCapsule, DestroyTerm);
  if (!capsule) {
    // With no capsule there is no destructor to do this, so the terminal and then the Term are
    // freed here, in the order DestroyTerm uses.
    vterm_free(t->vt);
    delete t;
  }
  return capsule;
}

// feed(t, data)
EXTKIT_FASTCALL(Feed) {
  static const char* const kNames[] = {"t", "data", nullptr};
  static const extkit::Params kParams{"feed", kNames, 2};
  PyObject* a[2];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  (void)self;
  Term* t = GetTerm(a[0]);
  const char* data;
  Py_ssize_t len;
  // A null `t` already has its exception from GetTerm, and || then skips the second conversion, so
  // that exception is kept.
  if (!t || !extkit::ToBytePtr(a[1], &data, &len)) return nullptr;
  vterm_input_write(t->vt, data, static_cast<size_t>(len));
  // Damage that the screen has gathered is flushed at once, so nothing of this call is left
  // pending for the next.
  vterm_screen_flush_damage(t->screen);
  Py_RETURN_NONE;
}

// resize(t, rows, cols)
EXTKIT_FASTCALL(Resize) {
  static const char* const kNames[] = {"t", "rows", "cols", nullptr};
  static const extkit::Params kParams{"resize", kNames, 3};
  PyObject* a[3];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  (void)self;
  Term* t = GetTerm(a[0]);
  int rows, cols;
  if (!t || !ToInt(a[1], &rows) || !ToInt(a[2], &cols)) return nullptr;
  // Set before the resize because vterm_set_size may call CbPopline, which reads it. Going from 80
  // to 100 columns, a line pulled back on the way must see 100; set afterwards, it would still see
  // 80.
  t->cols = cols;
  vterm_set_size(t->vt, rows, cols);
  vterm_screen_flush_damage(t->screen);
  Py_RETURN_NONE;
}

// cell(t, row, col): the cell's 44 bytes, or None outside the screen.
EXTKIT_FASTCALL(Cell) {
  static const char* const kNames[] = {"t", "row", "col", nullptr};
  static const extkit::Params kParams{"cell", kNames, 3};
  PyObject* a[3];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  (void)self;
  Term* t = GetTerm(a[0]);
  VTermPos pos;
  if (!t || !ToInt(a[1], &pos.row) || !ToInt(a[2], &pos.col)) return nullptr;
  VTermScreenCell cell;
  std::memset(&cell, 0xA5, sizeof cell);  // what the library leaves alone shows
  if (!vterm_screen_get_cell(t->screen, pos, &cell)) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&cell), kCellSize);
}

// output(t): the bytes the terminal produced for the child.
PyObject* Output(PyObject*, PyObject* o) {
  Term* t = GetTerm(o);
  if (!t) return nullptr;
  // The buffer is sized to what is waiting and then cut to what was really read. Reading takes the
  // bytes out of the terminal, so a second call with no new output gives empty bytes.
  std::string out(vterm_output_get_buffer_current(t->vt), '\0');
  out.resize(vterm_output_read(t->vt, out.data(), out.size()));
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// scrollback(t): [(cols, cells, continuation, four-argument call), ...], oldest first.
PyObject* Scrollback(PyObject*, PyObject* o) {
  Term* t = GetTerm(o);
  if (!t) return nullptr;
  extkit::Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const Line& line : t->scrollback) {
    // "y#" copies the cells, and "N" hands over the two new bools without adding a reference, so
    // only the tuple has to be released.
    extkit::Ref item(Py_BuildValue("(iy#NN)", line.cols, line.cells.data(),
                                   static_cast<Py_ssize_t>(line.cells.size()),
                                   PyBool_FromLong(line.continuation), PyBool_FromLong(line.four)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// set_scrollback(t, [(cols, cells), ...]): the lines a resize pulls back (from the
// end); cells must hold cols cells.
EXTKIT_FASTCALL(SetScrollback) {
  static const char* const kNames[] = {"t", "lines", nullptr};
  static const extkit::Params kParams{"set_scrollback", kNames, 2};
  PyObject* a[2];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  (void)self;
  Term* t = GetTerm(a[0]);
  if (!t) return nullptr;
  extkit::Ref seq(PySequence_Fast(a[1], "lines must be a sequence"));
  if (!seq) return nullptr;
  // The lines are gathered apart and moved in only when all have passed, so a bad entry leaves the
  // old scrollback whole.
  std::vector<Line> lines;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
    int cols;
    const char* data;
    Py_ssize_t len;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "iy#", &cols, &data, &len))
      return nullptr;
    // The sign is tested before the product is formed. With 44-byte cells, cols 2 needs exactly 88
    // bytes; 0 with empty bytes is allowed.
    if (cols < 0 || static_cast<size_t>(len) != kCellSize * cols) {
      PyErr_SetString(PyExc_ValueError, "cells must hold cols cells");
      return nullptr;
    }
    // The explicit length keeps zero bytes inside the cells. Both flags are false, as the lines
    // did not come from a push.
    lines.push_back({cols, std::string(data, len), false, false});
  }
  t->scrollback = std::move(lines);
  Py_RETURN_NONE;
}

// table(t): the URI table's fields.
PyObject* Table(PyObject*, PyObject* o) {
  Term* t = GetTerm(o);
  if (!t) return nullptr;
  const VTerm* vt = t->vt;
  // The first three lists run in parallel, with the id as position, over the full capacity;
  // `index` is separate and goes by slot.
  extkit::Ref strings(PyList_New(0)), counts(PyList_New(0)), gens(PyList_New(0)),
      index(PyList_New(0));
  if (!strings || !counts || !gens || !index) return nullptr;
  for (uint32_t id = 0; id < vt->uri_capacity; id++) {
    // An id without a string is shown as None. The test is needed because PyUnicode_FromString
    // cannot take null.
    extkit::Ref s(vt->uri_strings[id] ? PyUnicode_FromString(vt->uri_strings[id])
                                      : Py_NewRef(Py_None));
    extkit::Ref c(PyLong_FromLong(vt->uri_refcounts[id]));
    extkit::Ref g(PyLong_FromUnsignedLong(vt->uri_generations[id]));
    // PyList_Append takes a reference of its own, so each Ref drops its own at the end of the
    // turn.
    if (!s || !c || !g || PyList_Append(strings.get(), s.get()) < 0 ||
        PyList_Append(counts.get(), c.get()) < 0 || PyList_Append(gens.get(), g.get()) < 0)
      return nullptr;
  }
  for (uint32_t slot = 0; slot < vt->uri_index_size; slot++) {
    extkit::Ref v(PyLong_FromUnsignedLong(vt->uri_index[slot]));
    if (!v || PyList_Append(index.get(), v.get()) < 0) return nullptr;
  }
  // "O" adds references, so the four Refs can release theirs as usual on return.
  return Py_BuildValue("{sIsIsIsIsIsOsOsOsO}", "next_id", vt->uri_next_id, "capacity",
                       vt->uri_capacity, "free_head", vt->uri_free_head, "index_size",
                       vt->uri_index_size, "index_used", vt->uri_index_used, "strings",
                       strings.get(), "refcounts", counts.get(), "generations", gens.get(),
                       "index", index.get());
}

// holders(t): for each id below the next one, how many pens and cells hold it.
PyObject* Holders(PyObject*, PyObject* o) {
  Term* t = GetTerm(o);
  if (!t) return nullptr;
  // The vector starts at zero and has one place for each id below the next one, so entry 3 of the
  // result is the number of holders of id 3. Its size is passed along as the bound.
  std::vector<uint32_t> counts(t->vt->uri_next_id);
  vterm_uri_count_holders(t->vt, counts.data(), counts.size());
  extkit::Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (uint32_t c : counts) {
    extkit::Ref v(PyLong_FromUnsignedLong(c));
    if (!v || PyList_Append(list.get(), v.get()) < 0) return nullptr;
  }
  return list.release();
}

// intern(t, uri or None) -> id
EXTKIT_FASTCALL(Intern) {
  static const char* const kNames[] = {"t", "uri", nullptr};
  static const extkit::Params kParams{"intern", kNames, 2};
  PyObject* a[2];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  (void)self;
  Term* t = GetTerm(a[0]);
  if (!t) return nullptr;
  const char* uri = nullptr;
  // None leaves `uri` null, which is passed on as such. Otherwise the UTF-8 text belongs to the
  // str object and lasts as long as the argument does.
  if (a[1] != Py_None && !(uri = PyUnicode_AsUTF8(a[1]))) return nullptr;
  return PyLong_FromLong(vterm_uri_intern(t->vt, uri));
}

// id_call(t, id, name): addref, release, get (str or None), dup (bytes or None)
// or generation of one id.
EXTKIT_FASTCALL(IdCall) {
  static const char* const kNames[] = {"t", "id", "name", nullptr};
  static const extkit::Params kParams{"id_call", kNames, 3};
  PyObject* a[3];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  (void)self;
  Term* t = GetTerm(a[0]);
  int id;
  if (!t || !ToInt(a[1], &id)) return nullptr;
  if (PyUnicode_EqualToUTF8(a[2], "addref")) {
    vterm_uri_addref(t->vt, id);
    Py_RETURN_NONE;
  }
  if (PyUnicode_EqualToUTF8(a[2], "release")) {
    vterm_uri_release(t->vt, id);
    Py_RETURN_NONE;
  }
  if (PyUnicode_EqualToUTF8(a[2], "get")) {
    // The text belongs to the table, so it is copied into a str before anything else can release
    // the id.
    const char* s = vterm_uri_get(t->vt, id);
    return s ? PyUnicode_FromString(s) : Py_NewRef(Py_None);
  }
  if (PyUnicode_EqualToUTF8(a[2], "dup")) {
    // This copy is owned by the caller and must go back through the screen's own release call, as
    // it is not Python's memory. It is freed before the return even if the bytes object could not
    // be made; the null is then returned.
    char* copy = vterm_screen_dup_uri(t->screen, id);
    if (!copy) Py_RETURN_NONE;
    PyObject* r = PyBytes_FromString(copy);
    vterm_screen_free_uri(t->screen, copy);
    return r;
  }
  if (PyUnicode_EqualToUTF8(a[2], "generation")) {
    return PyLong_FromUnsignedLong(vterm_uri_generation(t->vt, id));
  }
  PyErr_Format(PyExc_ValueError, "no call %R", a[2]);
  return nullptr;
}

// cursor(t): (row, col) of the state layer's cursor.
PyObject* Cursor(PyObject*, PyObject* o) {
  Term* t = GetTerm(o);
  if (!t) return nullptr;
  VTermPos pos;
  // Asks the state layer, not the screen, so the position is the one that input processing uses.
  vterm_state_get_cursorpos(vterm_obtain_state(t->vt), &pos);
  return Py_BuildValue("(ii)", pos.row, pos.col);
}

PyObject* ActiveCount(PyObject*, PyObject* o) {
  Term* t = GetTerm(o);
  // On a wrong argument GetTerm has set the exception, so null alone is enough.
  return t ? PyLong_FromUnsignedLong(vterm_uri_active_count(t->vt)) : nullptr;
}

// fail_alloc(t, flag): from now on every allocation of the terminal fails, or none.
EXTKIT_FASTCALL(FailAlloc) {
  static const char* const kNames[] = {"t", "flag", nullptr};
  static const extkit::Params kParams{"fail_alloc", kNames, 2};
  PyObject* a[2];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  (void)self;
  Term* t = GetTerm(a[0]);
  if (!t) return nullptr;
  const int flag = PyObject_IsTrue(a[1]);
  // The -1 of a failed truth test is caught here; stored in the bool it would read as true and
  // make allocations fail.
  if (flag < 0) return nullptr;
  // The library holds the address of `alloc`, so the change counts from its next allocation.
  // Blocks it already has are not affected.
  t->alloc.fail = flag;
  Py_RETURN_NONE;
}

PyMethodDef gFunctions[] = {
    EXTKIT_METHOD_ENTRY("new", New, nullptr),
    EXTKIT_METHOD_ENTRY("feed", Feed, nullptr),
    EXTKIT_METHOD_ENTRY("resize", Resize, nullptr),
    EXTKIT_METHOD_ENTRY("cell", Cell, nullptr),
    {"output", Output, METH_O, nullptr},
    {"scrollback", Scrollback, METH_O, nullptr},
    EXTKIT_METHOD_ENTRY("set_scrollback", SetScrollback, nullptr),
    {"table", Table, METH_O, nullptr},
    {"holders", Holders, METH_O, nullptr},
    EXTKIT_METHOD_ENTRY("intern", Intern, nullptr),
    EXTKIT_METHOD_ENTRY("id_call", IdCall, nullptr),
    {"active_count", ActiveCount, METH_O, nullptr},
    {"cursor", Cursor, METH_O, nullptr},
    EXTKIT_METHOD_ENTRY("fail_alloc", FailAlloc, nullptr),
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  // Lets Python cut a line's raw bytes into cells: with 44, cell 2 is at bytes 88 to 131.
  if (PyModule_AddIntConstant(m, "CELL_SIZE", kCellSize) < 0) return -1;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_vterm_probe, "_vterm_probe", Body)
