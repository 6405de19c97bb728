// pysource.regionbodycache: finding a scope's defining line and body in one file's
// logical lines by scope name (CRegionBodyCache), the full name of a defining line
// (GetFullNameForScopeDef), and keeping the scope names stored in the lines current
// after the file is read or edited (CChangeFinder).
#include "pysource/regionbodycache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "extkit/args.h"
#include "extkit/debugchecks.h"
#include "extkit/globalswatch.h"
#include "extkit/methodkinds.h"
#include "extkit/module.h"
#include "extkit/names.h"
#include "extkit/gcfields.h"
#include "pysource/sharedlayouts.h"

namespace regionbodycache {
namespace {

using extkit::DebugCheck;
using extkit::Ref;
using stmtline::CStmtLine;

// The functions of other modules (and of this one) looked up at every call.
constexpr const char* kNameTexts[] = {"IsScopeStartLogical",   "IsWhitespaceLogical",
                                      "IndexForLineno",        "FindIndexOfLogical",
                                      "LeafScopeNameHasIndex", "GetFullNameForScopeDef"};
using S = extkit::NameList<kNameTexts>;

// The symrec entries the two classes call.
struct Imported {
  // In this module the third argument is None at both call sites, so a name is built from a base
  // and an index alone.
  symrec::AppendScopeSuffixes_fn* AppendScopeSuffixes = nullptr;
  symrec::JoinTwoScopeNames_fn* JoinTwoScopeNames = nullptr;
  symrec::EnsureScopeNameIndicies_fn* EnsureScopeNameIndicies = nullptr;
  // Answers a tuple; SplitIndex reads entry 0 as the name without its index and entry 1 as the
  // index.
  symrec::SplitScopeNameFromSuffixes_fn* SplitScopeNameFromSuffixes = nullptr;
  // Called directly only while the module's own function of that name is still in place (see
  // LeafHasIndex); failure is -2 here, not -1.
  symrec::LeafScopeNameHasIndex_fn* LeafScopeNameHasIndex = nullptr;
  stmtline::StmtLineClass stmtline;
} gImp;

// The modules whose functions are looked up at every call, and this module itself.
PyObject* gStmtlineModule = nullptr;
// These module pointers own a reference that Body sets at load, and the look-up helpers use them
// without a null test, so nothing may call those helpers before Body has filled them.
PyObject* gQuickgetModule = nullptr;
PyObject* gSymrecModule = nullptr;
// Kept so that FullNameOf can look GetFullNameForScopeDef up as an outside caller would and notice
// when the module attribute has been replaced.
PyObject* gThisModule = nullptr;

// Both names are borrowed references read through the shared symrec variables at the time of the
// call; code that returns one to Python must take its own reference first.
PyObject* ModuleScopeName() { return *sharedlayouts::gSymrec.kModuleScopeName; }
PyObject* WildcardScopeName() { return *sharedlayouts::gSymrec.kWildcardScope; }

// ---------------------------------------------------------------------------
// Small helpers shared by both classes.

CStmtLine* AsLine(PyObject* o) { return reinterpret_cast<CStmtLine*>(o); }

// This test guards the casts of AsLine: a field of CStmtLine may be read only after it, or
// CheckLine, has accepted the object.
bool IsLine(PyObject* o) { return gImp.stmtline.IsInstance(o); }

// A logical line taken from a list that must hold only logical lines.
bool CheckLine(PyObject* o) {
  // On refusal a conversion error is set, so callers just return their own failure value.
  if (IsLine(o)) return true;
  extkit::RaiseCannotConvert(o, "pysource.stmtline.CStmtLine");
  return false;
}

// `fn` of `module`, looked up now: from the module's dict, which holds its functions,
// and through the module's own look-up where the dict has none.
PyObject* ModuleFunction(PyObject* module, PyObject* fn) {
  PyObject* f = nullptr;
  // PyDict_GetItemRef answers 1 when found, 0 when absent and -1 on error with `f` null. The first
  // and last both leave here, the error as a null result; only an absent name goes on to the
  // attribute look-up, which raises AttributeError when it fails too.
  if (PyDict_GetItemRef(PyModule_GetDict(module), fn, &f) != 0) return f;
  return PyObject_GetAttr(module, fn);
}

// The truth of f(arg): 1 or 0, -1 on failure.
int CallTruth(PyObject* f, PyObject* arg) {
  // The result object is dropped as soon as its truth is known; PyObject_IsTrue can itself run
  // Python code and fail, which gives the -1.
  Ref r(PyObject_CallOneArg(f, arg));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// Whether `fn` of `module`, looked up now, is still `defined`, the function the module
// had at load: 1 when it is (noted in `own`), 0 with the function there now in `*now`,
// -1 on failure.
int LookUpDefined(PyObject* module, PyObject* fn, PyObject* defined, extkit::CGlobalsFinding& own,
                  Ref* now) {
  // The mark is taken before the look-up. Taken afterwards, it could vouch for a moment later than
  // the one at which the function was really read, and a replacement in between would go
  // unnoticed.
  const uint64_t mark = extkit::GlobalsWatch::Now();
  now->reset(ModuleFunction(module, fn));
  if (!*now) return -1;
  // The function found now stays in `*now`, so the caller can call this very object without a
  // second look-up.
  if (now->get() != defined) return 0;
  own.Note(mark);
  return 1;
}

// LookUpDefined, where `own` does not know already that the function is still `defined`.
int OwnFunction(PyObject* module, PyObject* fn, PyObject* defined, extkit::CGlobalsFinding& own,
                Ref* now) {
  // When the finding still holds, no look-up is made and `*now` stays empty. Callers may therefore
  // use it only after a 0 answer.
  return own.Known() ? 1 : LookUpDefined(module, fn, defined, own, now);
}

// stmtline's two kind tests and symrec's index test as the modules define them, taken at
// load, and whether those modules' globals are known to hold them still.
PyObject* gIsScopeStartDefined = nullptr;
// Owned references, compared by identity with what the module holds now. Keeping them alive also
// means that a new function can't turn up at the same address and pass for the old one.
PyObject* gIsWhitespaceDefined = nullptr;
PyObject* gLeafHasIndexDefined = nullptr;
// One finding for each function, since each can be replaced on its own; a finding is renewed by
// LookUpDefined when it no longer holds.
extkit::CGlobalsFinding gOwnIsScopeStart, gOwnIsWhitespace, gOwnLeafHasIndex;

// Whether `o` is an interned str, which equals another interned str only when it is that
// same object.
bool IsInternedStr(PyObject* o) { return PyUnicode_CheckExact(o) && PyUnicode_CHECK_INTERNED(o); }

// type == kind as the comparison finds it.
int KindEquals(PyObject* type, PyObject* kind) {
  // Identity settles the usual case. Two different interned strs can't be equal, so that case is
  // settled as well, and only other objects reach the rich comparison, which may run code or fail
  // with -1.
  if (type == kind) return 1;
  if (IsInternedStr(type) && IsInternedStr(kind)) return 0;
  return PyObject_RichCompareBool(type, kind, Py_EQ);
}

// Whether `item`, a line, is of kind `ka` or `kb` as stmtline's own test finds it, told
// where that needs no comparison, which could run code: 1 or 0; -1 for anything else (no
// line, or a kind that is no interned str), which the test itself must take.
int KindInPlace(PyObject* item, PyObject* ka, PyObject* kb) {
  // The -1 of this function means undecided and sets no exception, unlike the -1 of the tests
  // built on it, which is a failure.
  if (!IsLine(item)) return -1;
  PyObject* type = AsLine(item)->fType;
  if (type == ka || type == kb) return 1;
  // A str that is equal but not interned, or an instance of a str subclass, can't be ruled out by
  // identity. It gives -1 and leaves the matter to a real comparison.
  return IsInternedStr(type) && IsInternedStr(ka) && IsInternedStr(kb) ? 0 : -1;
}

// The kind test `fn` of stmtline on `line`: made here, as the module's function makes it
// on a line, while that function is still the module's; else through the call.
int KindTest(PyObject* fn, PyObject* defined, extkit::CGlobalsFinding& own, PyObject* line,
             stmtline::Kind a, stmtline::Kind b) {
  // An object that is no line takes this branch even while the finding holds, because the module's
  // function has to be called on it and `f` is filled only by the look-up.
  if (!own.Known() || !IsLine(line)) {
    Ref f;
    const int own_fn = LookUpDefined(gStmtlineModule, fn, defined, own, &f);
    if (own_fn < 0) return -1;
    // A replaced function decides for every object. The module's own function is called just for
    // non-lines, so that they meet its usual answer or error.
    if (!own_fn || !IsLine(line)) return CallTruth(f.get(), line);
  }
  PyObject* const ka = stmtline::KindObject(a);
  PyObject* const kb = stmtline::KindObject(b);
  // The common path ends here without running Python code, which the callers that read list items
  // in place rely on.
  const int known = KindInPlace(line, ka, kb);
  if (known >= 0) return known;
  PyObject* type = AsLine(line)->fType;
  // Both a match (1) and a failure (-1) end the test; only a plain 0 goes on to the second kind.
  const int r = KindEquals(type, ka);
  if (r != 0) return r;
  return KindEquals(type, kb);
}

// 1 for a class or function line, 0 for another, -1 with an exception set. Callers must test for a
// negative value before using it as a truth.
int IsScopeStart(PyObject* line) {
  return KindTest(S::Get<"IsScopeStartLogical">(), gIsScopeStartDefined, gOwnIsScopeStart, line,
                  stmtline::Kind::kClassDef, stmtline::Kind::kFunctionDef);
}
// Whitespace here covers comment lines as well as blank ones. Neither ends a scope by its
// indentation, which is why the walks below ask this before comparing indents.
int IsWhitespace(PyObject* line) {
  return KindTest(S::Get<"IsWhitespaceLogical">(), gIsWhitespaceDefined, gOwnIsWhitespace, line,
                  stmtline::Kind::kComment, stmtline::Kind::kBlankLine);
}
// symrec's index test: its own code called here while the module's function is its own.
int LeafHasIndex(PyObject* name) {
  // Filled only when the module's function turns out to be replaced, the one case in which it is
  // called.
  Ref f;
  const int own_fn = OwnFunction(gSymrecModule, S::Get<"LeafScopeNameHasIndex">(),
                                 gLeafHasIndexDefined, gOwnLeafHasIndex, &f);
  if (own_fn < 0) return -1;
  if (!own_fn) return CallTruth(f.get(), name);
  const int has = gImp.LeafScopeNameHasIndex(name);
  // The C entry reports failure as -2, while the tests of this file use -1, so the value is
  // translated here.
  return has == -2 ? -1 : has;
}

// `fn`(list, arg) of _quickget as an index; -2 on failure.
Py_ssize_t CallIndex(PyObject* fn, PyObject* list, PyObject* arg) {
  // The function is looked up again here, so the in-place searches can fall back on this call
  // without handing over the one they found.
  Ref f(ModuleFunction(gQuickgetModule, fn));
  if (!f) return -2;
  PyObject* args[] = {list, arg};
  Ref r(PyObject_Vectorcall(f.get(), args, 2, nullptr));
  if (!r) return -2;
  // A result too large for an index raises OverflowError instead of being clipped to the nearest
  // limit.
  const Py_ssize_t v = PyNumber_AsSsize_t(r.get(), PyExc_OverflowError);
  // -1 is a real answer meaning not found, so it counts as a failure only with an exception
  // pending; -2 is kept for failure so that callers can tell the two apart.
  return v == -1 && PyErr_Occurred() ? -2 : v;
}

// _quickget's two searches as the module defines them, taken at load, and whether its
// globals are known to hold them still.
PyObject* gIndexForLinenoDefined = nullptr;
// Taken at load like the kind tests; the two in-place searches below stand in for these functions
// only while the module still holds them.
PyObject* gFindIndexOfLogicalDefined = nullptr;
extkit::CGlobalsFinding gOwnIndexForLineno, gOwnFindIndexOfLogical;

// The lines' search of _quickget's IndexForLineno made here on a list of lines, reading
// their first rows and row counts from their fields: the index of the line covering
// `lineno` (the first of those starting there), else of the first starting after it;
// -3 where a line it reads is some other object, which leaves the search to the call.
Py_ssize_t LinesIndexForLineno(PyObject* list, Py_ssize_t lineno) {
  // The size is read once, which is enough because the search runs no Python code and the list
  // can't change under it. It relies on the lines being in ascending order of their first rows.
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n == 0) return 0;
  // Reads through borrowed items. A false answer means that the item is no line, and sets no
  // exception.
  auto first_at = [list](Py_ssize_t i, int64_t* first, int64_t* count) {
    PyObject* o = PyList_GET_ITEM(list, i);
    if (!IsLine(o)) return false;
    *first = reinterpret_cast<CStmtLine*>(o)->fFirstLine;
    *count = reinterpret_cast<CStmtLine*>(o)->fLineCount;
    return true;
  };
  // With lines starting at rows 1, 2 and 5 that span 1, 3 and 1 rows, row 3 looks at index 1,
  // whose rows 2 to 4 cover it, and answers 1. Row 6 moves `lo` to 2, then to 3, and answers 3,
  // one past the end.
  Py_ssize_t lo = 0, hi = n;
  for (;;) {
    const Py_ssize_t mid = lo + (hi - lo) / 2;
    int64_t first, count;
    if (!first_at(mid, &first, &count)) return -3;
    if (first > lineno) {
      // Nothing is left below `mid` in the range, and the lines before it end ahead of `lineno`,
      // so `mid` is the first line starting after it.
      if (lo >= mid) return mid;
      hi = mid;
      continue;
    }
    if (first == lineno) {
      // The neighbour before `mid` is read next, so index 0 has to be answered first.
      if (mid == 0) return 0;
      int64_t prev_first, prev_count;
      if (!first_at(mid - 1, &prev_first, &prev_count)) return -3;
      // Several lines can start on one row, as statements split by semicolons do. While the
      // neighbour before starts there too, the search goes on to the left to reach the first of
      // them.
      if (prev_first != lineno || lo >= mid) return mid;
      hi = mid;
      continue;
    }
    // The last row covered is first + count - 1, so a line starting at row 2 with 3 rows covers
    // rows 2 to 4 and still matches row 4.
    if (!(first + count - 1 < lineno)) return mid;
    lo = mid + 1;
    // An empty range means that `lineno` lies past the last line looked at; the answer may equal
    // the list's size, so callers must check it before using it as an index.
    if (lo >= hi) return hi;
  }
}

// Answers an index from 0 up to the list's size, or -2 with an exception set.
Py_ssize_t IndexForLineno(PyObject* list, Py_ssize_t lineno) {
  Ref f;
  const int own_fn = OwnFunction(gQuickgetModule, S::Get<"IndexForLineno">(),
                                 gIndexForLinenoDefined, gOwnIndexForLineno, &f);
  if (own_fn < 0) return -2;
  // The shortcut needs a real list, since it reads the items directly; any other object goes to
  // the module's function.
  if (own_fn && PyList_Check(list)) {
    const Py_ssize_t i = LinesIndexForLineno(list, lineno);
    if (i != -3) return i;
  }
  // Reached when the function was replaced, the list is no list, or the search met an object that
  // is no line.
  Ref n(PyLong_FromSsize_t(lineno));
  if (!n) return -2;
  return CallIndex(S::Get<"IndexForLineno">(), list, n.get());
}

// _quickget's FindIndexOfLogical made here as LinesIndexForLineno makes its search: the
// index of `logical` itself in the list of lines, or -1; -3 as there.
Py_ssize_t LinesIndexOfLogical(PyObject* list, CStmtLine* logical) {
  const Py_ssize_t lineno = logical->fFirstLine;
  // The row search narrows the walk to the lines starting on the same row, so the loop below
  // compares only a few objects rather than the whole list.
  const Py_ssize_t i = LinesIndexForLineno(list, lineno);
  if (i == -3) return -3;
  for (Py_ssize_t k = i; k < PyList_GET_SIZE(list); ++k) {
    PyObject* item = PyList_GET_ITEM(list, k);
    // Lines are matched by identity: another line object with the same row and text is not the one
    // sought.
    if (item == extkit::Obj(logical)) return k;
    if (!IsLine(item)) return -3;
    // Past the lines that share the row, the line can't be in a list ordered by rows, so the
    // answer is -1.
    if (reinterpret_cast<CStmtLine*>(item)->fFirstLine != lineno) break;
  }
  return -1;
}

// Three kinds of answer: an index, -1 when the list does not hold the line, -2 with an exception
// set. Testing for a negative value alone would mix up the last two.
Py_ssize_t FindIndexOfLogical(PyObject* list, PyObject* logical) {
  Ref f;
  const int own_fn = OwnFunction(gQuickgetModule, S::Get<"FindIndexOfLogical">(),
                                 gFindIndexOfLogicalDefined, gOwnFindIndexOfLogical, &f);
  if (own_fn < 0) return -2;
  // None or any other object for `logical` has no first row to search by and is left to the
  // module's function.
  if (own_fn && PyList_Check(list) && IsLine(logical)) {
    const Py_ssize_t i = LinesIndexOfLogical(list, reinterpret_cast<CStmtLine*>(logical));
    if (i != -3) return i;
  }
  return CallIndex(S::Get<"FindIndexOfLogical">(), list, logical);
}

// Declared ahead because FullNameOf calls it directly while the definition stands further down
// with its Python form.
PyObject* GetFullNameForScopeDef(PyObject* logical);

// This module's GetFullNameForScopeDef as it defines it, taken at load, and whether its
// globals are known to hold it still.
PyObject* gFullNameDefined = nullptr;
extkit::CGlobalsFinding gOwnFullName;

// GetFullNameForScopeDef through the module object, as every caller reaches it: made
// here while the function there is the module's own.
PyObject* FullNameOf(PyObject* logical) {
  // Stays empty unless the module attribute was replaced, in which case the replacement found is
  // called.
  Ref f;
  const int own_fn = OwnFunction(gThisModule, S::Get<"GetFullNameForScopeDef">(),
                                 gFullNameDefined, gOwnFullName, &f);
  if (own_fn < 0) return nullptr;
  if (!own_fn) return PyObject_CallOneArg(f.get(), logical);
  return GetFullNameForScopeDef(logical);
}

// The list field, which must still be a list; a new reference.
PyObject* ListOf(PyObject* field) {
  // The field becomes None once the owner is destroyed, and is None from the start when the
  // constructor was given None. Both end here in the error that Python gives for subscripting such
  // an object.
  if (!PyList_Check(field)) {
    extkit::RaiseNotSubscriptable(field);
    return nullptr;
  }
  // The new reference keeps the list alive for the whole walk, even if code run on the way sets
  // the field to something else.
  return Py_NewRef(field);
}

// Item i of `list` as a logical line (new reference); IndexError outside it.
PyObject* LineAt(PyObject* list, Py_ssize_t i) {
  // The bounds are tested at each access because code run between two reads may have shortened the
  // list. A negative index is refused, not counted from the end as Python would.
  if (i < 0 || i >= PyList_GET_SIZE(list)) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  // The item is owned before it is checked, so it outlives a change of the list during the
  // caller's work.
  Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
  if (!CheckLine(item.get())) return nullptr;
  return item.release();
}

// 1 when the two (str or None) names are equal, 0 when not, -1 on failure.
int SameName(PyObject* a, PyObject* b) {
  // None equals only None. Settling this here keeps a name's comparison method from ever being
  // asked about None.
  if (a == b) return 1;
  if (a == Py_None || b == Py_None) return 0;
  return PyObject_RichCompareBool(a, b, Py_EQ);
}

// A dict field that must still be a dict.
bool CheckDict(PyObject* field) {
  // The dict fields turn into None when the owner is destroyed or its run is cleared, and the
  // PyDict calls must not be given anything but a dict.
  if (PyDict_Check(field)) return true;
  extkit::RaiseNotSubscriptable(field);
  return false;
}

// `set`.add(item), with the message Python gives when the set is gone.
int SetAdd(PyObject* set, PyObject* item) {
  // The change sets are None between runs, so a private step called outside FindChanges fails here
  // with an AttributeError.
  if (!PySet_Check(set)) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'add'",
                 Py_TYPE(set)->tp_name);
    return -1;
  }
  return PySet_Add(set, item);
}

// Compares the kind text by identity first and by content second, without calling into stmtline's
// module; a kind that is no str counts as no class line.
bool IsClassLine(CStmtLine* l) {
  PyObject* k = stmtline::KindObject(stmtline::Kind::kClassDef);
  return l->fType == k || (PyUnicode_Check(l->fType) && PyUnicode_Compare(l->fType, k) == 0);
}
// Separate from IsScopeStart because the two kinds feed different change sets, and because that
// test can be a replaced function that accepts other lines.
bool IsFunctionLine(CStmtLine* l) {
  PyObject* k = stmtline::KindObject(stmtline::Kind::kFunctionDef);
  return l->fType == k || (PyUnicode_Check(l->fType) && PyUnicode_Compare(l->fType, k) == 0);
}

// Goes through the line's own method table, so an override there sees the change; only success or
// failure is kept of the result.
int SetScopeName(CStmtLine* l, PyObject* name) {
  Ref r(l->vtab->SetScopeName(l, name));
  return r ? 0 : -1;
}
// The local name is what the line itself defines, while the scope name is the scope the line
// stands in; together they make the full name of the scope it opens.
int SetLocalScopeName(CStmtLine* l, PyObject* name) {
  Ref r(l->vtab->SetLocalScopeName(l, name));
  return r ? 0 : -1;
}

// Item `index` of a tuple result of symrec (new reference).
PyObject* TupleItem(PyObject* t, Py_ssize_t index) {
  // Checks the shape before the unchecked tuple access, so an odd result becomes a TypeError.
  if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) <= index) {
    PyErr_SetString(PyExc_TypeError, "expected a tuple result");
    return nullptr;
  }
  return Py_NewRef(PyTuple_GET_ITEM(t, index));
}

// The name without its trailing index (and subscripts), and the index.
bool SplitIndex(PyObject* name, Ref* base, Py_ssize_t* index) {
  // For a name standing for `f` with index 1, `base` becomes plain `f` and `*index` 1.
  Ref parts(gImp.SplitScopeNameFromSuffixes(name));
  if (!parts) return false;
  base->reset(TupleItem(parts.get(), 0));
  if (!*base) return false;
  // Callers that only need the base pass null and skip the conversion of the index.
  if (index) {
    Ref i(TupleItem(parts.get(), 1));
    if (!i || !extkit::ToSsize(i.get(), index)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The scope body cache.

PyTypeObject gBodyCacheType = extkit::StaticType("pysource.regionbodycache.CRegionBodyCache",
                                                 sizeof(CRegionBodyCache),
                                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

CRegionBodyCache* AsCache(PyObject* o) { return reinterpret_cast<CRegionBodyCache*>(o); }

// Accepts the name as str or as UTF-8 bytes and answers a new reference, null with an exception
// set on failure.
PyObject* AsText(PyObject* name) { return textkit::gShared.AsStr(name, nullptr); }

// The normalized form of a scope name given as text or UTF-8 bytes.
PyObject* NormalizedName(PyObject* scope_name) {
  // The caches are keyed by this form, so differing spellings of one scope name share an entry.
  Ref text(AsText(scope_name));
  if (!text) return nullptr;
  return gImp.EnsureScopeNameIndicies(text.get());
}

// Declared ahead because the look-ups are mutually recursive: a body needs its defining line,
// which is sought in the parent scope's body, which needs the parent's defining line. Each round
// climbs one parent and the climb ends at the empty name, for which FindScopeDef answers None.
PyObject* GetScopeDef(CRegionBodyCache* self, PyObject* scope_name);
PyObject* FindBodyOfScopeDef(CRegionBodyCache* self, PyObject* scope_def, int include_comments);

// Answers the cached list object itself, not a copy, so a caller that alters the list alters later
// answers as well. Entries last until Clear; nothing here notices an edit of the logical-line
// list.
PyObject* GetBodyOfScope(CRegionBodyCache* self, PyObject* scope_name, int include_comments) {
  Ref name(NormalizedName(scope_name));
  if (!name) return nullptr;
  PyObject* CRegionBodyCache::* const field =
      include_comments ? &CRegionBodyCache::_fScopeBodyWithCommentsCache
                       : &CRegionBodyCache::_fRegionBodyCache;
  // Checked before the look-up, so a destroyed cache raises instead of handing PyDict a None.
  if (!CheckDict(self->*field)) return nullptr;
  PyObject* cached = nullptr;
  if (PyDict_GetItemRef(self->*field, name.get(), &cached) < 0) return nullptr;
  // Only a real object counts as a hit; a stored None is treated like an absent entry and worked
  // out again.
  if (cached && cached != Py_None) return cached;
  Py_XDECREF(cached);
  // The name is already normalized here, and GetScopeDef normalizes it once more because it is
  // also an entry point of its own.
  Ref def(GetScopeDef(self, name.get()));
  if (!def) return nullptr;
  Ref body(FindBodyOfScopeDef(self, def.get(), include_comments));
  if (!body) return nullptr;
  // The field is tested a second time because the search may have called replaced functions, and
  // those can have destroyed the cache meanwhile.
  if (!CheckDict(self->*field) || PyDict_SetItem(self->*field, name.get(), body.get()) < 0) {
    return nullptr;
  }
  return body.release();
}

// The uncached step, declared ahead because it calls back into GetBodyOfScope for the parent.
PyObject* FindScopeDef(CRegionBodyCache* self, PyObject* scope_name);

PyObject* GetScopeDef(CRegionBodyCache* self, PyObject* scope_name) {
  Ref name(NormalizedName(scope_name));
  if (!name) return nullptr;
  if (!CheckDict(self->_fScopeDefCache)) return nullptr;
  PyObject* cached = nullptr;
  if (PyDict_GetItemRef(self->_fScopeDefCache, name.get(), &cached) < 0) return nullptr;
  // The empty name's None is stored but never taken as a hit. That costs little, since
  // FindScopeDef answers it before any search.
  if (cached && cached != Py_None) return cached;
  Py_XDECREF(cached);
  // A failed search leaves nothing in the cache, so a scope that is unknown now can be found once
  // the lines carry its name.
  Ref def(FindScopeDef(self, name.get()));
  if (!def) return nullptr;
  if (!CheckDict(self->_fScopeDefCache) ||
      PyDict_SetItem(self->_fScopeDefCache, name.get(), def.get()) < 0) {
    return nullptr;
  }
  return def.release();
}

PyObject* FindScopeDef(CRegionBodyCache* self, PyObject* scope_name) {
  Ref name(AsText(scope_name));
  if (!name) return nullptr;
  // The end of the climb through the parents: no line defines this scope, and the body search
  // takes None to mean the whole list.
  if (PyUnicode_GET_LENGTH(name.get()) == 0) Py_RETURN_NONE;
  // Splits off the last part of the name. For a method, the parent is the class's full name and
  // the leaf is the name stored in the method's own line.
  Ref pair(symrec::gShared.ParentAndLeafScopeNames(name.get()));
  if (!pair) return nullptr;
  Ref parent(TupleItem(pair.get(), 0));
  if (!parent) return nullptr;
  Ref leaf(TupleItem(pair.get(), 1));
  if (!leaf) return nullptr;
  // Asked for without comments, as those can't define a scope. The parent's body is cached on the
  // way, so finding further scopes of the same parent needs no new walk of the list.
  Ref body(GetBodyOfScope(self, parent.get(), 0));
  if (!body) return nullptr;
  if (!PyList_Check(body.get())) {
    extkit::RaiseExpected("list", body.get());
    return nullptr;
  }
  // The comparison uses the local names stored in the lines, which the change finder below keeps;
  // a line not yet named that way is matched by whatever local name it holds.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
    Ref line = Ref::borrow(PyList_GET_ITEM(body.get(), i));
    if (!CheckLine(line.get())) return nullptr;
    PyObject* local = AsLine(line.get())->fLocalScopeName;
    if (local == Py_None || !PyUnicode_Check(local)) continue;
    const int eq = PyUnicode_Compare(local, leaf.get());
    // PyUnicode_Compare answers -1 both for less-than and for an error, so only the pending
    // exception tells them apart.
    if (eq == -1 && PyErr_Occurred()) return nullptr;
    // The first match wins, and the new reference held by `line` passes to the caller.
    if (eq == 0) return line.release();
  }
  // Raised as KeyError so that callers can tell an unknown scope from other failures.
  Ref message(PyUnicode_FromFormat("No logical found for scope name: %R", name.get()));
  if (message) PyErr_SetObject(PyExc_KeyError, message.get());
  return nullptr;
}

PyObject* FindBodyOfScopeDef(CRegionBodyCache* self, PyObject* scope_def, int include_comments) {
  Ref list(ListOf(self->_fLogicalList));
  if (!list) return nullptr;
  // -1 stands for the module: no line is indented that little, so the test that ends a body never
  // fires and the walk runs to the end of the list.
  Py_ssize_t start = 0, header_indent = -1;
  if (scope_def != Py_None) {
    // Tested before CheckLine, so a line of the wrong kind gets the ValueError that names it.
    const int starts = IsScopeStart(scope_def);
    if (starts < 0) return nullptr;
    if (!starts) {
      Ref message(PyUnicode_FromFormat("logical must start a scope: %R", scope_def));
      if (message) PyErr_SetObject(PyExc_ValueError, message.get());
      return nullptr;
    }
    if (!CheckLine(scope_def)) return nullptr;
    // The indentation walk has to start right after the defining line, so the line must be in the
    // current list. One left over from before an edit ends in the IndexError below.
    const Py_ssize_t at = FindIndexOfLogical(list.get(), scope_def);
    if (at == -2) return nullptr;
    if (at == -1) {
      PyErr_SetString(PyExc_IndexError, "scope defining logical is not in logical list");
      return nullptr;
    }
    start = at + 1;
    header_indent = AsLine(scope_def)->fIndentLevel;
  }
  Ref body(PyList_New(0));
  if (!body) return nullptr;
  // The indent of the nested class or function whose body is being passed over, or -1 when the
  // walk is not inside one.
  Py_ssize_t nested_indent = -1;
  for (Py_ssize_t i = start; i < PyList_GET_SIZE(list.get()); ++i) {
    Ref line(LineAt(list.get(), i));
    if (!line) return nullptr;
    // Asked before the indents are looked at, so a comment at the left margin does not end the
    // body. With `include_comments` the comments inside nested scopes, and those up to the code
    // line that ends the body, are taken too.
    const int ws = IsWhitespace(line.get());
    if (ws < 0) return nullptr;
    if (ws) {
      if (include_comments && PyList_Append(body.get(), line.get()) < 0) return nullptr;
      continue;
    }
    const Py_ssize_t indent = AsLine(line.get())->fIndentLevel;
    // The first code line at or left of the header's indent is outside the scope.
    if (indent <= header_indent) break;
    // Take a class at indent 0, then `def f` at 4, its `return` at 8 and `y = 2` at 4. The def is
    // kept and sets nested_indent to 4, the return (8 > 4) is passed over, and `y = 2` is kept and
    // sets it back to -1.
    if (nested_indent != -1 && indent > nested_indent) continue;
    const int opens = IsScopeStart(line.get());
    if (opens < 0) return nullptr;
    // Lines of an `if` or a loop do not open a scope, so the value stays -1 and their deeper lines
    // still count as directly in the scope.
    nested_indent = opens ? indent : -1;
    if (PyList_Append(body.get(), line.get()) < 0) return nullptr;
  }
  return body.release();
}

// Names are turned into text but not normalized, while the entries are stored under normalized
// names, so a caller has to pass a name in that form to drop its entry.
PyObject* ClearCaches(CRegionBodyCache* self, PyObject* scope_names) {
  PyObject* CRegionBodyCache::* const kCaches[] = {&CRegionBodyCache::_fRegionBodyCache,
                                                   &CRegionBodyCache::_fScopeBodyWithCommentsCache,
                                                   &CRegionBodyCache::_fScopeDefCache};
  // All three fields are checked before the first change, so a destroyed cache fails without
  // having emptied part of itself.
  for (auto field : kCaches) {
    if (!CheckDict(self->*field)) return nullptr;
  }
  // Takes any iterable of names. A bare str would be walked character by character, so a single
  // name has to be wrapped in a tuple or list.
  Ref it(PyObject_GetIter(scope_names));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    Ref name(AsText(item.get()));
    if (!name) return nullptr;
    const int wild = PyObject_RichCompareBool(name.get(), WildcardScopeName(), Py_EQ);
    if (wild < 0) return nullptr;
    for (auto field : kCaches) {
      // Checked again for each name because fetching the next one from the iterable can run code
      // that destroys the cache.
      if (!CheckDict(self->*field)) return nullptr;
      // The extra reference keeps the dict alive while its entries are released, which can run
      // code that replaces the field.
      Ref cache = Ref::borrow(self->*field);
      if (wild) {
        // PyDict_Pop with a null result slot just drops the entry, and a name that is not there is
        // no error.
        PyDict_Clear(cache.get());
      } else if (PyDict_Pop(cache.get(), name.get(), nullptr) < 0) {
        return nullptr;
      }
    }
    // The wildcard has emptied everything, so the names after it are not read.
    if (wild) Py_RETURN_NONE;
  }
  // PyIter_Next answers null both at the end and on error; the pending exception decides which it
  // was.
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// Not const, because its `base` part is copied in from the base class's table when the module is
// loaded.
CRegionBodyCache_vtab gBodyCacheVtab = {
    .base = {},
    .GetBodyOfScope = GetBodyOfScope,
    .Clear = ClearCaches,
    .GetScopeDef = GetScopeDef,
    ._FindScopeDef = FindScopeDef,
    ._FindBodyOfScopeDef = FindBodyOfScopeDef,
};

using CacheSlots = destroyable::DerivedFields<
    &gBodyCacheType, &CRegionBodyCache::_fLogicalList, &CRegionBodyCache::_fRegionBodyCache,
    &CRegionBodyCache::_fScopeBodyWithCommentsCache, &CRegionBodyCache::_fScopeDefCache>;

PyObject* BodyCache_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  // The base allocation ran first; this then points the object at this class's table, whose first
  // part has the base layout.
  AsCache(o)->base.vtab = &gBodyCacheVtab.base;
  // Every object field holds None from the start, so an instance whose __init__ has not run fails
  // in the type checks instead of reading null.
  CacheSlots::SetAllNone(o);
  return o;
}

// The base initialisation with no signals of our own.
int InitDestroyable(PyObject* o) {
  // The base takes one argument, the tuple of signals; an empty one declares none.
  Ref no_signals(PyTuple_New(0));
  if (!no_signals) return -1;
  Ref base_args(PyTuple_Pack(1, no_signals.get()));
  if (!base_args) return -1;
  return destroyable::gShared.destroyable.type->tp_init(o, base_args.get(), nullptr);
}

using extkit::Arg;
using extkit::AsBool;
using extkit::Method;
using extkit::Opt;
using AsAny = extkit::AsObject<>;
using SizeOrFailure = extkit::AsIntFailingAt<Py_ssize_t, -1>;
// The constructors' one argument: the logical-line list or None.
using LogicalListArg = Arg<"logical_list", extkit::Exact<&PyList_Type, true>>;

// Running __init__ again gives three fresh dicts, so entries found in a previous list do not
// survive it.
int BodyCache_init(CRegionBodyCache* self, PyObject* list) {
  if (InitDestroyable(extkit::Obj(self)) < 0) return -1;
  extkit::SetField(self->_fLogicalList, list);
  for (auto field : {&CRegionBodyCache::_fRegionBodyCache,
                     &CRegionBodyCache::_fScopeBodyWithCommentsCache,
                     &CRegionBodyCache::_fScopeDefCache}) {
    // Made before the old value is touched; on failure the field keeps its previous object.
    PyObject* d = PyDict_New();
    if (!d) return -1;
    Py_SETREF(self->*field, d);
  }
  return 0;
}

// Python forms.

PyObject* ClearForm(CRegionBodyCache* self, PyObject* scope_names) {
  // The argument is null when not given from Python, and this puts the wildcard in its place. C
  // callers of the table entry have to pass the names themselves.
  if (scope_names) return ClearCaches(self, scope_names);
  Ref all(PyTuple_Pack(1, WildcardScopeName()));
  if (!all) return nullptr;
  return ClearCaches(self, all.get());
}

// Drops the three caches but leaves the line list in its field; a later GetBodyOfScope or
// GetScopeDef raises, as its dict is gone.
PyObject* CacheDestroyImpl(CRegionBodyCache* cache) {
  extkit::SetField(cache->_fRegionBodyCache, Py_None);
  extkit::SetField(cache->_fScopeBodyWithCommentsCache, Py_None);
  extkit::SetField(cache->_fScopeDefCache, Py_None);
  Py_RETURN_NONE;
}

PyMethodDef gBodyCacheMethods[] = {
    Method<GetBodyOfScope, "GetBodyOfScope", AsAny, Arg<"scope_name">,
           Opt<"include_comments", extkit::Truth, 0>>::Def(
        "GetBodyOfScope(scope_name, include_comments=False)\n--\n\n"
        "The logical lines directly in the scope, cached under its normalized name."),
    Method<ClearForm, "Clear", AsAny, Opt<"scope_names">>::Def(
        "Clear(scope_names=('*',))\n--\n\n"
        "Forgets the entries under the given names; '*' forgets all."),
    Method<GetScopeDef, "GetScopeDef", AsAny, Arg<"scope_name">>::Def(
        "GetScopeDef(scope_name)\n--\n\n"
        "The line that defines the scope, None for the module; cached."),
    Method<FindScopeDef, "_FindScopeDef", AsAny, Arg<"scope_name">>::Def(
        "_FindScopeDef(scope_name)\n--\n\nGetScopeDef without the cache and "
        "without normalizing the name."),
    Method<FindBodyOfScopeDef, "_FindBodyOfScopeDef", AsAny, Arg<"scope_def">,
           Arg<"include_comments", extkit::Truth>>::Def(
        "_FindBodyOfScopeDef(scope_def, include_comments)\n--\n\n"
        "A new list of the lines directly in the scope that scope_def opens."),
    Method<CacheDestroyImpl, "_destroy_impl", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

PyMemberDef gBodyCacheMembers[] = {
    EXTKIT_READONLY_MEMBER(CRegionBodyCache, _fLogicalList),
    EXTKIT_READONLY_MEMBER(CRegionBodyCache, _fRegionBodyCache),
    EXTKIT_READONLY_MEMBER(CRegionBodyCache, _fScopeBodyWithCommentsCache),
    EXTKIT_READONLY_MEMBER(CRegionBodyCache, _fScopeDefCache),
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// The full name of a defining line.

PyObject* GetFullNameForScopeDef(PyObject* logical) {
  // None is what GetScopeDef answers for the module, so its result can be handed on here
  // unchanged.
  if (logical == Py_None) return Py_NewRef(ModuleScopeName());
  if (!CheckLine(logical)) return nullptr;
  CStmtLine* line = AsLine(logical);
  // The kind test can call a replaced function, so it is made only while the debug checks are on.
  if (extkit::gDebugChecks) {
    const int starts = IsScopeStart(logical);
    if (starts < 0) return nullptr;
    if (!DebugCheck(starts && line->fScopeName != Py_None)) return nullptr;
  }
  // Both names are owned from here on, so a replacement of the line's fields during the join can't
  // release them.
  Ref containing = Ref::borrow(line->fScopeName);
  Ref local = Ref::borrow(line->fLocalScopeName);
  // A defining line without a local name is a breach the debug check reports; where the check lets
  // it pass, the answer is the scope the line stands in.
  if (local.get() == Py_None) {
    if (!DebugCheck(false)) return nullptr;
    return containing.release();
  }
  return gImp.JoinTwoScopeNames(containing.get(), local.get());
}

PyMethodDef gFunctions[] = {
    extkit::Function<GetFullNameForScopeDef, "GetFullNameForScopeDef", AsAny, Arg<"logical">>::Def(
        "GetFullNameForScopeDef(logical)\n--\n\n"
        "The full scope name of the scope a class or function line opens; "
        "the module's name for None."),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// The change finder: state, the entry point and the whole-list pass.

PyTypeObject gFinderType = extkit::StaticType("pysource.regionbodycache.CChangeFinder",
                                              sizeof(CChangeFinder),
                                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

CChangeFinder* AsFinder(PyObject* o) { return reinterpret_cast<CChangeFinder*>(o); }
// The cast holds because the finder's table begins with the base table, and Finder_new points
// `base.vtab` at that first part.
const CChangeFinder_vtab* Vt(CChangeFinder* self) {
  return reinterpret_cast<const CChangeFinder_vtab*>(self->base.vtab);
}

// _fCurrentContentsChanges being None is also the sign that no run is going on, which FindChanges
// tests, so this has to be reached at the end of a run however it went.
PyObject* FinderClear(CChangeFinder* self) {
  for (auto field : {&CChangeFinder::_fCurrentClassChanges, &CChangeFinder::_fCurrentFunctionChanges,
                     &CChangeFinder::_fCurrentContentsChanges, &CChangeFinder::_fScopesSeen}) {
    extkit::SetField(self->*field, Py_None);
  }
  self->_fEndIndexForScopesSeen = 0;
  self->_fNextChangeIndex = -1;
  self->_fLastProcessedIndex = -1;
  // Reset here and not in PrepareForFind, so a run depends on the previous run's clearing, or on
  // __init__, for this value.
  self->_fLastAddedScopeIndentLevel = -1;
  Py_RETURN_NONE;
}

// Starts a run with empty sets and an empty count of scopes. The counts must begin anew each time,
// since an edit may have removed or added scopes of the same name.
PyObject* PrepareForFind(CChangeFinder* self) {
  for (auto field : {&CChangeFinder::_fCurrentClassChanges, &CChangeFinder::_fCurrentFunctionChanges,
                     &CChangeFinder::_fCurrentContentsChanges}) {
    PyObject* s = PySet_New(nullptr);
    if (!s) return nullptr;
    Py_SETREF(self->*field, s);
  }
  // Maps the full name of a scope without its own index to the highest index given out so far.
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  Py_SETREF(self->_fScopesSeen, d);
  self->_fEndIndexForScopesSeen = 0;
  self->_fNextChangeIndex = -1;
  self->_fLastProcessedIndex = -1;
  Py_RETURN_NONE;
}

// A Python sequence argument that must be a list or None.
bool CheckListArg(PyObject* o, const char* name) {
  return extkit::CheckExactArg(o, &PyList_Type, name, true);
}

Py_ssize_t LengthOf(PyObject* o) {
  // Gives Python's usual message for len(None) instead of a crash or a silent zero; -1 means
  // failure.
  if (o == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return -1;
  }
  return PyObject_Length(o);
}

// The steps of one run between its preparation and its clearing: false with an
// exception set when one fails.
bool RunFind(CChangeFinder* self, const CChangeFinder_vtab* vt, PyObject* added_list,
             PyObject* removed_list) {
  // The list is owned for the length of the run, since the steps called through the table can
  // replace the field.
  Ref list = Ref::borrow(self->_fLogicalList);
  const Py_ssize_t n_added = LengthOf(added_list);
  if (n_added < 0) return false;
  const Py_ssize_t n_list = LengthOf(list.get());
  if (n_list < 0) return false;
  // As many added lines as the list holds means that all of them are new, as after reading a file,
  // and one forward walk is cheaper than handling each as an edit. An empty list with nothing
  // added takes this branch as well.
  if (n_added == n_list) {
    // The removed lines still carry their old names and have to be reported in this branch too;
    // the positions it answers are of no use when everything is named anew.
    Ref removed(vt->_ProcessRemovedLogicals(self, removed_list));
    if (!removed) return false;
    Ref named(vt->_FindChangesEntireListAdded(self));
    return bool(named);
  }
  // Removals come first because the positions they leave are checked together with those of the
  // added lines.
  Ref indices(vt->_ProcessRemovedLogicals(self, removed_list));
  if (!indices) return false;
  Ref visited(vt->_ProcessAddedLogicals(self, added_list, indices.get()));
  if (!visited) return false;
  // Indexes number the scopes of one name in their order, so adding or removing a class or
  // function can shift those of later ones. With neither set filled no index can have moved and
  // the last pass is saved.
  const bool scopes_changed =
      (PySet_Check(self->_fCurrentClassChanges) &&
       PySet_GET_SIZE(self->_fCurrentClassChanges) > 0) ||
      (PySet_Check(self->_fCurrentFunctionChanges) &&
       PySet_GET_SIZE(self->_fCurrentFunctionChanges) > 0);
  if (!scopes_changed) return true;
  const Py_ssize_t n = LengthOf(self->_fLogicalList);
  if (n < 0) return false;
  // No further change follows, so the limit for the scans is the end of the list.
  self->_fNextChangeIndex = n;
  Ref renumbered(vt->_UpdateScopesSeen(self, n));
  return bool(renumbered);
}

PyObject* FindChanges(CChangeFinder* self, PyObject* added_list, PyObject* removed_list) {
  if (!CheckListArg(added_list, "added_list") || !CheckListArg(removed_list, "removed_list")) {
    return nullptr;
  }
  // The sets, counts and indexes belong to the finder, not to the call, so a nested run would
  // overwrite those of the outer one.
  if (self->_fCurrentContentsChanges != Py_None) {
    PyErr_SetString(PyExc_ValueError, "FindChanges cannot be called recursively");
    return nullptr;
  }
  const CChangeFinder_vtab* vt = Vt(self);
  Ref prepared(vt->_PrepareForFind(self));
  Ref result;
  if (prepared && RunFind(self, vt, added_list, removed_list)) {
    // The tuple takes its own references to the sets before the clearing below puts None in the
    // fields.
    result.reset(PyTuple_Pack(3, self->_fCurrentContentsChanges, self->_fCurrentClassChanges,
                              self->_fCurrentFunctionChanges));
  }
  // The run ends between runs whatever happened; a pending error goes on afterwards.
  PyObject* exc = PyErr_GetRaisedException();
  // The exception was set aside first, because _Clear must not run with one pending and may itself
  // be replaced through the table.
  Ref cleared(vt->_Clear(self));
  if (exc) {
    if (!cleared) {
      // The error that ended the run tells more than a failure of the clearing, so the later one
      // is dropped.
      PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
    return nullptr;
  }
  if (!cleared) return nullptr;
  return result.release();
}

PyObject* LogicalInScopeChanged(CChangeFinder* self, CStmtLine* logical, PyObject* scope_name,
                                PyObject* old_containing_scope, PyObject* old_scope_name);

int SetScopeNames(CChangeFinder* self, CStmtLine* logical, Py_ssize_t i, PyObject* scope_name,
                  PyObject* local_name, int opens_before);
int SetLogicalScopeNames(CChangeFinder* self, CStmtLine* logical, Py_ssize_t i,
                         PyObject* scope_name_pair);

// The table's _SetLogicalScopeNames of the two names, which are handed over without a
// pair while the entry is this module's own (`opens_before` as SetScopeNames takes it).
int SetNamesOf(CChangeFinder* self, const CChangeFinder_vtab* vt, CStmtLine* logical,
               Py_ssize_t i, PyObject* scope_name, PyObject* local_name, int opens_before) {
  // The shortcut saves a tuple for each line but applies only while the table entry is this file's
  // function; an override still gets the pair it expects.
  if (vt->_SetLogicalScopeNames == SetLogicalScopeNames) {
    return SetScopeNames(self, logical, i, scope_name, local_name, opens_before);
  }
  Ref pair(PyTuple_Pack(2, scope_name, local_name));
  return pair ? vt->_SetLogicalScopeNames(self, logical, i, pair.get()) : -1;
}

// The class or function change set for a defining line.
PyObject* DefChangeSet(CChangeFinder* self, CStmtLine* line) {
  // Anything that is not a class line counts as a function, so callers must already know that the
  // line defines a scope.
  return IsClassLine(line) ? self->_fCurrentClassChanges : self->_fCurrentFunctionChanges;
}

// Names the lines in one pass with a stack of open scopes, so a line's scope is found without
// walking back. The module is always reported as changed, even for an empty list.
PyObject* FindChangesEntireListAdded(CChangeFinder* self) {
  if (SetAdd(self->_fCurrentContentsChanges, ModuleScopeName()) < 0) return nullptr;
  Ref list(ListOf(self->_fLogicalList));
  if (!list) return nullptr;
  const CChangeFinder_vtab* vt = Vt(self);
  std::vector<std::pair<Ref, Py_ssize_t>> stack;
  // The bottom entry has indent -1, below that of any line, so the popping loop stops there and
  // the stack never runs empty.
  stack.emplace_back(Ref::borrow(ModuleScopeName()), -1);
  Py_ssize_t i = 0;
  while (i < PyList_GET_SIZE(list.get())) {
    Ref line(LineAt(list.get(), i));
    if (!line) return nullptr;
    CStmtLine* l = AsLine(line.get());
    const Py_ssize_t indent = l->fIndentLevel;
    const int ws = IsWhitespace(line.get());
    if (ws < 0) return nullptr;
    // A comment left of the open scope may belong to what follows rather than to what came before,
    // so the whole run of such lines is settled by looking ahead. The answer is the index after
    // the run, so the walk always moves on.
    if (ws && indent <= stack.back().second) {
      i = vt->_ProcessDedentedComments(self, i);
      if (i < 0) return nullptr;
      continue;
    }
    while (indent <= stack.back().second) stack.pop_back();
    // With `class A` at 0, `def f` at 4 and `x = 1` at 0, the stack grows to module, A and A's f.
    // The last line pops the two with indents 4 and 0, and its parent is the module again.
    Ref parent = stack.back().first;
    const int opens = IsScopeStart(line.get());
    if (opens < 0) return nullptr;
    // Stays None for lines that open no scope; those carry only the name of the scope they stand
    // in.
    Ref local = Ref::borrow(Py_None);
    if (opens) {
      // The 1 says that the local names hold no index yet, so the whole name is the base to count.
      // The second `f` of one scope gets index 1 here, the first got 0.
      const Py_ssize_t index = vt->_UpdateScopesSeenWithStartScopeLogical(self, l, parent.get(), 1);
      if (index < 0) return nullptr;
      local.reset(vt->_GetLeafScopeWithIndex(self, l, index));
      if (!local) return nullptr;
    }
    // A line that opens no scope is named with no code run since its test.
    if (SetNamesOf(self, vt, l, i, parent.get(), local.get(), opens ? -1 : 0) < 0) return nullptr;
    // The new scope is reported both as changed itself and as having changed contents, and is
    // pushed only after its own line was named, as that line belongs to the parent.
    if (local.get() != Py_None && opens) {
      Ref full(gImp.JoinTwoScopeNames(parent.get(), local.get()));
      if (!full || SetAdd(DefChangeSet(self, l), full.get()) < 0 ||
          SetAdd(self->_fCurrentContentsChanges, full.get()) < 0) {
        return nullptr;
      }
      stack.emplace_back(std::move(full), indent);
    }
    ++i;
  }
  Py_RETURN_NONE;
}

// Counts one more scope named `base` in `containing_scope`: the index it takes, -1 on
// failure.
Py_ssize_t CountScopeSeen(CChangeFinder* self, PyObject* containing_scope, PyObject* base) {
  // The containing scope's name is part of the key, so a method `run` is numbered separately in
  // each class, even in two classes of one name that differ by index.
  Ref key(gImp.JoinTwoScopeNames(containing_scope, base));
  if (!key || !CheckDict(self->_fScopesSeen)) return -1;
  Ref seen = Ref::borrow(self->_fScopesSeen);
  PyObject* stored = nullptr;
  if (PyDict_GetItemRef(seen.get(), key.get(), &stored) < 0) return -1;
  // The first scope of a name takes 0; a stored 0 makes the next one 1, and the new value replaces
  // the old.
  Py_ssize_t index = 0;
  if (stored) {
    Ref s(stored);
    if (!extkit::ToSsize(s.get(), &index)) return -1;
    ++index;
  }
  Ref value(PyLong_FromSsize_t(index));
  if (!value || PyDict_SetItem(seen.get(), key.get(), value.get()) < 0) return -1;
  return index;
}

Py_ssize_t UpdateScopesSeenWithStartScopeLogical(CChangeFinder* self, CStmtLine* logical,
                                                 PyObject* containing_scope,
                                                 int no_index_in_existing_name) {
  // Does not change the line; it only counts it and tells the index it should bear.
  Ref local = Ref::borrow(logical->fLocalScopeName);
  Ref base;
  // With 1 the local name is taken whole. With 0 a trailing index is split off first, or `f` with
  // index 0 and `f` with index 1 would be counted as different names.
  if (no_index_in_existing_name) {
    base = local;
  } else if (!SplitIndex(local.get(), &base, nullptr)) {
    return -1;
  }
  return CountScopeSeen(self, containing_scope, base.get());
}

PyObject* GetLeafScopeWithIndex(CChangeFinder*, CStmtLine* logical, Py_ssize_t scope_index) {
  // A negative index or a line without a local name has no leaf to build, which is answered by
  // None and not by an error.
  if (scope_index < 0) Py_RETURN_NONE;
  Ref local = Ref::borrow(logical->fLocalScopeName);
  if (local.get() == Py_None) Py_RETURN_NONE;
  const int has_index = LeafHasIndex(local.get());
  if (has_index < 0) return nullptr;
  // A name without an index is its own base and always gets one appended.
  Ref base = local;
  if (has_index) {
    Py_ssize_t old_index;
    if (!SplitIndex(local.get(), &base, &old_index)) return nullptr;
    // Answers the stored name itself when the index is already right. With index 0 stored and 2
    // asked for, the base is rebuilt with 2.
    if (old_index == scope_index) return local.release();
  }
  Ref index(PyLong_FromSsize_t(scope_index));
  if (!index) return nullptr;
  return gImp.AppendScopeSuffixes(base.get(), index.get(), Py_None);
}

// The debug check that position i of the list holds `logical`.
bool CheckLineAt(CChangeFinder* self, CStmtLine* logical, Py_ssize_t i) {
  // The positions handed around are only good as long as the list is not edited, and a wrong one
  // would give a line another line's scope.
  if (!extkit::gDebugChecks) return true;
  PyObject* list = self->_fLogicalList;
  return DebugCheck(PyList_Check(list) && i >= 0 && i < PyList_GET_SIZE(list) &&
                    PyList_GET_ITEM(list, i) == extkit::Obj(logical));
}

// SetLogicalScopeNames on the two names.  `opens_before`, when not -1, is what the
// scope-start test found on the line with no code run since: the test is taken again
// only when it may not be stmtline's own.
int SetScopeNames(CChangeFinder* self, CStmtLine* logical, Py_ssize_t i, PyObject* scope_name,
                  PyObject* local_name, int opens_before) {
  // Answers 1 when a name was changed, 0 when both were right already, -1 on failure.
  if (!DebugCheck(scope_name != Py_None) || !CheckLineAt(self, logical, i)) return -1;
  int changed = 0;
  const int same = SameName(logical->fScopeName, scope_name);
  if (same < 0) return -1;
  if (logical->fScopeName == Py_None || !same) {
    if (SetScopeName(logical, scope_name) < 0) return -1;
    changed = 1;
  }
  // The earlier answer holds only while stmtline's own test is in place; setting the name above
  // may have run code, so the finding is asked again.
  const int opens = opens_before >= 0 && gOwnIsScopeStart.Known()
                        ? opens_before
                        : IsScopeStart(extkit::Obj(logical));
  if (opens < 0) return -1;
  // The local name of a line that opens no scope is left alone, whatever was passed for it.
  if (opens) {
    const int same_local = SameName(logical->fLocalScopeName, local_name);
    if (same_local < 0) return -1;
    if (logical->fLocalScopeName == Py_None || !same_local) {
      if (SetLocalScopeName(logical, local_name) < 0) return -1;
      // Reported only when the local name changed and without the old names; callers that know the
      // old ones record those themselves.
      Ref r(Vt(self)->_LogicalInScopeChanged(self, logical, scope_name, Py_None, Py_None));
      if (!r) return -1;
      changed = 1;
    }
  }
  return changed;
}

int SetLogicalScopeNames(CChangeFinder* self, CStmtLine* logical, Py_ssize_t i,
                         PyObject* scope_name_pair) {
  Ref names[2];
  // Demands exactly two entries and hands out owned references, so the pair may go away while the
  // names are being set.
  if (!extkit::UnpackExactly(scope_name_pair, 2, names)) return -1;
  return SetScopeNames(self, logical, i, names[0].get(), names[1].get(), -1);
}

// scope_name arguments that must be text or None.
bool CheckNameArg(PyObject* o) {
  if (o == Py_None || PyUnicode_Check(o)) return true;
  extkit::RaiseExpected("str", o);
  return false;
}

// Gives a line found by the forward scan its new scope and, for a class or function, the index
// that fits there. The moved scope may collide with one of the same name, so the index is worked
// out afresh.
PyObject* UpdateLogicalScopeName(CChangeFinder* self, CStmtLine* logical, Py_ssize_t i,
                                 PyObject* scope_name) {
  if (!CheckNameArg(scope_name)) return nullptr;
  if (!DebugCheck(scope_name != Py_None) || !CheckLineAt(self, logical, i)) return nullptr;
  // Set before the index is sought, because FindScopeIndexForLogical builds its key from the
  // line's stored scope name.
  if (SetScopeName(logical, scope_name) < 0) return nullptr;
  const int opens = IsScopeStart(extkit::Obj(logical));
  if (opens < 0) return nullptr;
  if (opens) {
    const CChangeFinder_vtab* vt = Vt(self);
    const Py_ssize_t index = vt->_FindScopeIndexForLogical(self, logical, i);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    Ref local(vt->_GetLeafScopeWithIndex(self, logical, index));
    if (!local) return nullptr;
    const int same = SameName(local.get(), logical->fLocalScopeName);
    if (same < 0) return nullptr;
    if (!same) {
      if (SetLocalScopeName(logical, local.get()) < 0) return nullptr;
      // The lines of the body carry this scope's full name, which has just changed, so they are
      // scanned in turn. The recursion starts one line further each time and so comes to an end.
      Ref r(vt->_ScanForwardForChangedScopes(self, i + 1));
      if (!r) return nullptr;
    }
  }
  return Py_NewRef(scope_name);
}

int DbgAssertScopeNamesCorrect(CChangeFinder*) { return 1; }

// ---------------------------------------------------------------------------
// The change finder: incremental edits.

PyObject* LogicalInScopeChanged(CChangeFinder* self, CStmtLine* logical, PyObject* scope_name,
                                PyObject* old_containing_scope, PyObject* old_scope_name) {
  // The scope a line stands in has changed contents whenever the line was added, removed or
  // renamed; the one it came from is added when the caller knows it.
  if (SetAdd(self->_fCurrentContentsChanges, scope_name) < 0) return nullptr;
  if (old_containing_scope != Py_None &&
      SetAdd(self->_fCurrentContentsChanges, old_containing_scope) < 0) {
    return nullptr;
  }
  const int opens = IsScopeStart(extkit::Obj(logical));
  if (opens < 0) return nullptr;
  // The kinds are tested as well because a replaced scope test may accept a line that is neither
  // class nor function, and such a line belongs in neither set.
  if (!opens || !(IsClassLine(logical) || IsFunctionLine(logical))) Py_RETURN_NONE;
  PyObject* target = DefChangeSet(self, logical);
  // The full name joins the scope given by the caller, not the one stored in the line, so a line
  // can be reported under its former scope.
  if (logical->fLocalScopeName != Py_None) {
    Ref local = Ref::borrow(logical->fLocalScopeName);
    Ref full(gImp.JoinTwoScopeNames(scope_name, local.get()));
    if (!full || SetAdd(target, full.get()) < 0) return nullptr;
  }
  // The old full name needs both halves. A caller that does not know one of them passes None and
  // only the new name is recorded.
  if (old_containing_scope != Py_None && old_scope_name != Py_None) {
    Ref full(gImp.JoinTwoScopeNames(old_containing_scope, old_scope_name));
    if (!full || SetAdd(target, full.get()) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// Reports the scopes the removed lines stood in and answers the positions in the present list at
// which the removals left a seam, where the scopes of later lines may have shifted.
PyObject* ProcessRemovedLogicals(CChangeFinder* self, PyObject* removed_list) {
  if (!CheckListArg(removed_list, "removed_list")) return nullptr;
  if (removed_list == Py_None) {
    extkit::RaiseNotIterable(Py_None);
    return nullptr;
  }
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  Ref removed = Ref::borrow(removed_list);
  Py_ssize_t previous = -1;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(removed.get()); ++k) {
    Ref line = Ref::borrow(PyList_GET_ITEM(removed.get(), k));
    if (line.get() == Py_None) {
      extkit::RaiseNoneAttribute("fScopeName");
      return nullptr;
    }
    if (!CheckLine(line.get())) return nullptr;
    CStmtLine* l = AsLine(line.get());
    // A line that never got a scope name was not part of any earlier result, so its removal
    // changes nothing.
    if (l->fScopeName == Py_None) continue;
    Ref scope = Ref::borrow(l->fScopeName);
    Ref r(Vt(self)->_LogicalInScopeChanged(self, l, scope.get(), Py_None, Py_None));
    if (!r) return nullptr;
    Ref list(ListOf(self->_fLogicalList));
    if (!list) return nullptr;
    // The row stored in the removed line is looked up among the lines as they are now, which gives
    // the line covering it or the first one after it.
    const Py_ssize_t p = IndexForLineno(list.get(), l->fFirstLine);
    if (p == -2) return nullptr;
    // With one-row lines at rows 1, 2 and 9, removed rows 3 and 4 both give index 2 and it is
    // entered once. A position at the end of the list has no line to check and is left out.
    if (p != previous && p >= 0 && p < PyList_GET_SIZE(list.get())) {
      Ref pos(PyLong_FromSsize_t(p));
      if (!pos || PyList_Append(result.get(), pos.get()) < 0) return nullptr;
    }
    previous = p;
  }
  return result.release();
}

// Entry k of the positions list as an index; -2 on failure.
Py_ssize_t EntryAt(PyObject* indices, Py_ssize_t k) {
  // -1 is a valid entry for a line that was not found, hence -2 for failure.
  Ref item = Ref::borrow(PyList_GET_ITEM(indices, k));
  Py_ssize_t v;
  return extkit::ToSsize(item.get(), &v) ? v : -2;
}

PyObject* ProcessAddedLogicals(CChangeFinder* self, PyObject* added_list,
                               PyObject* indicies_to_check) {
  if (!CheckListArg(added_list, "added_list") ||
      !CheckListArg(indicies_to_check, "indicies_to_check")) {
    return nullptr;
  }
  if (added_list == Py_None) {
    extkit::RaiseNotIterable(Py_None);
    return nullptr;
  }
  if (indicies_to_check == Py_None) {
    extkit::RaiseNoneAttribute("extend");
    return nullptr;
  }
  // Works on the caller's positions list itself, which is extended, sorted and added to below.
  const CChangeFinder_vtab* vt = Vt(self);
  self->_fLastProcessedIndex = -1;
  Ref list(ListOf(self->_fLogicalList));
  if (!list) return nullptr;
  Ref added = Ref::borrow(added_list);
  Ref indices = Ref::borrow(indicies_to_check);
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(added.get()); ++k) {
    Ref line = Ref::borrow(PyList_GET_ITEM(added.get(), k));
    const Py_ssize_t p = FindIndexOfLogical(list.get(), line.get());
    if (p == -2) return nullptr;
    Ref pos(PyLong_FromSsize_t(p));
    if (!pos || PyList_Append(indices.get(), pos.get()) < 0) return nullptr;
  }
  // Ascending order matters: a line's scope is worked out from the lines before it, so those have
  // to be settled first. Entries of -1 sort to the front and are passed over.
  if (PyList_Sort(indices.get()) < 0) return nullptr;
  Py_ssize_t skip_until = -1;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(indices.get()); ++k) {
    const Py_ssize_t i = EntryAt(indices.get(), k);
    if (i == -2) return nullptr;
    if (skip_until != -1) {
      // Lines inside a run of comments already settled as a whole need no second visit.
      if (i < skip_until) continue;
      skip_until = -1;
    }
    const Py_ssize_t n = PyList_GET_SIZE(list.get());
    Py_ssize_t next = n;
    if (k + 1 < PyList_GET_SIZE(indices.get())) {
      next = EntryAt(indices.get(), k + 1);
      if (next == -2) return nullptr;
    }
    // The scan started for this position stops where the next changed one begins, since that gets
    // its own turn and its lines may not be named yet.
    self->_fNextChangeIndex = next;
    // Of equal positions only the last is worked on: for 2, 2, 5 the first 2 is skipped, and the
    // second has 5 as its limit.
    if (i == next) continue;
    // An added line the list does not hold gives -1 here: nothing to name.
    if (i < 0 || i >= n) continue;
    Ref line(LineAt(list.get(), i));
    if (!line) return nullptr;
    const int ws = IsWhitespace(line.get());
    if (ws < 0) return nullptr;
    bool dedented = false;
    // Index 0 has no line before it to be compared with, so it always takes the other path.
    if (ws && i >= 1) {
      Ref before(LineAt(list.get(), i - 1));
      if (!before) return nullptr;
      dedented = AsLine(line.get())->fIndentLevel < AsLine(before.get())->fIndentLevel;
    }
    if (dedented) {
      const Py_ssize_t m = vt->_ProcessDedentedComments(self, i);
      if (m < 0) return nullptr;
      skip_until = m;
      // UpdateContainingScope checks that lines are handled in rising order, so the end of the run
      // has to be noted here.
      self->_fLastProcessedIndex = m - 1;
      // The line after the comments may stand in another scope now, so it is put in as a position
      // of its own. With positions 4 and 9 and comments at 4 and 5, `m` is 6 and the list becomes
      // 4, 6, 9.
      if (m < PyList_GET_SIZE(list.get())) {
        Py_ssize_t at = k + 1;
        Py_ssize_t entry = -1;
        for (; at < PyList_GET_SIZE(indices.get()); ++at) {
          entry = EntryAt(indices.get(), at);
          if (entry == -2) return nullptr;
          if (entry >= m) break;
        }
        // Inserted at the place that keeps the order, and only when the position is not there
        // already.
        if (at == PyList_GET_SIZE(indices.get()) || entry != m) {
          Ref pos(PyLong_FromSsize_t(m));
          if (!pos || PyList_Insert(indices.get(), at, pos.get()) < 0) return nullptr;
        }
      }
    } else {
      // Serves code lines too, not just comments: everything but a comment or blank line indented
      // less than the line before it.
      Ref r(vt->_ProcessNonDedentedComment(self, AsLine(line.get()), i));
      if (!r) return nullptr;
      self->_fLastProcessedIndex = i;
    }
  }
  Py_RETURN_NONE;
}

Py_ssize_t ProcessDedentedCommentsWithin(CChangeFinder* self, Ref& list, Py_ssize_t first,
                                         Py_ssize_t j) {
  const CChangeFinder_vtab* vt = Vt(self);
  // At the end of the list no code follows, and the run is measured against the module at indent
  // 0.
  Py_ssize_t ref_indent = 0;
  Ref ref_name = Ref::borrow(ModuleScopeName());
  if (j < PyList_GET_SIZE(list.get())) {
    Ref after(LineAt(list.get(), j));
    if (!after) return -1;
    ref_indent = AsLine(after.get())->fIndentLevel;
    // Worked out from the preceding lines, not read from the line, whose stored name may be out of
    // date or not set yet.
    ref_name.reset(vt->_FindScopeNameContainingLogical(self, j));
    if (!ref_name) return -1;
  }
  for (Py_ssize_t k = first; k < j; ++k) {
    Ref line(LineAt(list.get(), k));
    if (!line) return -1;
    Ref name = ref_name;
    // A comment at indent 4 ahead of code at indent 0 still belongs to what stands above it, so
    // its scope is sought backwards. One at or left of the following code goes with that code.
    if (ref_indent < AsLine(line.get())->fIndentLevel) {
      name.reset(vt->_FindScopeNameContainingLogical(self, k));
      if (!name) return -1;
    }
    Ref r(vt->_UpdateContainingScope(self, AsLine(line.get()), k, name.get()));
    if (!r) return -1;
  }
  // The index of the first line not handled, which is what the callers continue from.
  return j;
}

Py_ssize_t ProcessDedentedComments(CChangeFinder* self, Py_ssize_t first_comment_i) {
  Ref list(ListOf(self->_fLogicalList));
  if (!list) return -1;
  Ref first(LineAt(list.get(), first_comment_i));
  if (!first) return -1;
  // Only the first line is checked; the loop below finds the further comment and blank lines by
  // itself.
  if (extkit::gDebugChecks) {
    const int ws = IsWhitespace(first.get());
    if (ws < 0 || !DebugCheck(ws)) return -1;
  }
  Py_ssize_t j = first_comment_i + 1;
  for (; j < PyList_GET_SIZE(list.get()); ++j) {
    Ref line(LineAt(list.get(), j));
    if (!line) return -1;
    const int ws = IsWhitespace(line.get());
    if (ws < 0) return -1;
    if (!ws) break;
  }
  // The limit is moved just past the line after the run while the comments are named, and is put
  // back on failure too, as the surrounding walk still needs its own.
  const Py_ssize_t saved = self->_fNextChangeIndex;
  self->_fNextChangeIndex = j + 1;
  const Py_ssize_t r = ProcessDedentedCommentsWithin(self, list, first_comment_i, j);
  self->_fNextChangeIndex = saved;
  return r;
}

// For comment lines, which define no scope, so only the scope name is brought up to date. Nothing
// is reported when the name stays the same.
PyObject* UpdateContainingScope(CChangeFinder* self, CStmtLine* logical, Py_ssize_t i,
                                PyObject* scope_name) {
  if (!CheckNameArg(scope_name)) return nullptr;
  if (!CheckLineAt(self, logical, i) || !DebugCheck(scope_name != Py_None) ||
      !DebugCheck(self->_fLastProcessedIndex < i)) {
    return nullptr;
  }
  // Owned before the new name is set, because setting it releases the line's reference and the old
  // name is still to be reported.
  Ref old = Ref::borrow(logical->fScopeName);
  const int same = SameName(old.get(), scope_name);
  if (same < 0) return nullptr;
  if (old.get() == Py_None || !same) {
    if (SetScopeName(logical, scope_name) < 0) return nullptr;
    return Vt(self)->_LogicalInScopeChanged(self, logical, scope_name, old.get(), Py_None);
  }
  Py_RETURN_NONE;
}

// Finds the scope from indentation and the names of earlier lines, so those must be right already.
// Answers None when the code line it would depend on has no name yet.
PyObject* FindScopeNameContainingLogical(CChangeFinder* self, Py_ssize_t i) {
  Ref list(ListOf(self->_fLogicalList));
  if (!list) return nullptr;
  Ref line(LineAt(list.get(), i));
  if (!line) return nullptr;
  const Py_ssize_t indent = AsLine(line.get())->fIndentLevel;
  const int ws = IsWhitespace(line.get());
  if (ws < 0) return nullptr;
  // Nothing stands before the first line, and code at the left margin can only be in the module. A
  // comment at the margin goes on, since it may stand inside a body.
  if (i == 0 || (indent == 0 && !ws)) return Py_NewRef(ModuleScopeName());
  // The walk back reads the lines' kinds in place while stmtline's test is its own: no
  // code runs on that path, so the finding holds along it.
  PyObject* const comment = stmtline::KindObject(stmtline::Kind::kComment);
  PyObject* const blank = stmtline::KindObject(stmtline::Kind::kBlankLine);
  bool in_place = gOwnIsWhitespace.Known();
  Ref anchor;
  for (Py_ssize_t k = i - 1; k >= 0; --k) {
    // A patched test that the general path calls may have shortened the list.
    PyObject* item = k < PyList_GET_SIZE(list.get()) ? PyList_GET_ITEM(list.get(), k) : nullptr;
    int before_ws = in_place && item ? KindInPlace(item, comment, blank) : -1;
    Ref before;
    if (before_ws >= 0) {
      before = Ref::borrow(item);
    } else {
      before.reset(LineAt(list.get(), k));
      if (!before) return nullptr;
      before_ws = IsWhitespace(before.get());
      if (before_ws < 0) return nullptr;
      in_place = gOwnIsWhitespace.Known();
    }
    // Comments and blank lines say nothing about the block structure, so only code lines can serve
    // as the anchor.
    if (before_ws) continue;
    if (AsLine(before.get())->fScopeName == Py_None) Py_RETURN_NONE;
    // For a line at indent 4 after `def f` at 0, `if x:` at 4 and `y` at 8, the `y` is passed over
    // and the `if` is the anchor. A comment takes the nearest code line before it, whatever its
    // indent.
    if (AsLine(before.get())->fIndentLevel <= indent || ws) {
      anchor = std::move(before);
      break;
    }
  }
  // Nothing but comments, or code indented further, stands before the line.
  if (!anchor) return Py_NewRef(ModuleScopeName());
  // A line deeper than a defining line is in the scope that line opens. In all other cases it
  // shares the anchor's own scope, as the body of an `if` does.
  if (indent > AsLine(anchor.get())->fIndentLevel) {
    const int opens = IsScopeStart(anchor.get());
    if (opens < 0) return nullptr;
    if (opens) return FullNameOf(anchor.get());
  }
  return Py_NewRef(AsLine(anchor.get())->fScopeName);
}

PyObject* ProcessNonDedentedComment(CChangeFinder* self, CStmtLine* logical, Py_ssize_t logical_i) {
  // Brings one line's names up to date, reports the change, then lets the scan follow its effect
  // on the lines after it.
  const CChangeFinder_vtab* vt = Vt(self);
  Ref name(vt->_FindScopeNameContainingLogical(self, logical_i));
  if (!name || !DebugCheck(name.get() != Py_None)) return nullptr;
  bool changed = false;
  // Both old names are kept before anything is set, because the report needs the full name the
  // scope had before.
  Ref old_name = Ref::borrow(logical->fScopeName);
  const int same = SameName(old_name.get(), name.get());
  if (same < 0) return nullptr;
  if (old_name.get() == Py_None || !same) {
    if (SetScopeName(logical, name.get()) < 0) return nullptr;
    changed = true;
  }
  Ref old_local = Ref::borrow(Py_None);
  const int opens = IsScopeStart(extkit::Obj(logical));
  if (opens < 0) return nullptr;
  if (opens) {
    // Comes after the scope name was set, since the index is counted within that scope.
    const Py_ssize_t index = vt->_FindScopeIndexForLogical(self, logical, logical_i);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    Ref new_local(vt->_GetLeafScopeWithIndex(self, logical, index));
    if (!new_local) return nullptr;
    old_local = Ref::borrow(logical->fLocalScopeName);
    const int same_local = SameName(new_local.get(), old_local.get());
    if (same_local < 0) return nullptr;
    if (new_local.get() == Py_None || old_local.get() == Py_None || !same_local) {
      if (SetLocalScopeName(logical, new_local.get()) < 0) return nullptr;
      changed = true;
    }
    // Keeps the smallest indent among the scopes handled so far. The forward scan must not stop at
    // an unchanged line deeper than this, because lines further on can still be affected.
    if (self->_fLastAddedScopeIndentLevel == -1 ||
        logical->fIndentLevel < self->_fLastAddedScopeIndentLevel) {
      self->_fLastAddedScopeIndentLevel = logical->fIndentLevel;
    }
  }
  if (changed) {
    if (old_local.get() != Py_None) {
      // A local name without an index is one as first read, not one that was given out before, so
      // no old full name is reported for it.
      const int has_index = LeafHasIndex(old_local.get());
      if (has_index < 0) return nullptr;
      if (!has_index) old_local = Ref::borrow(Py_None);
    }
    Ref r(vt->_LogicalInScopeChanged(self, logical, name.get(), old_name.get(), old_local.get()));
    if (!r) return nullptr;
  } else if (self->_fLastAddedScopeIndentLevel == -1) {
    // A comment or blank line whose name stays says nothing of the code after it,
    // which a removal may have moved out of a scope: the scan goes on to the first
    // code line and ends there when that line's name stays too.
    const int ws = IsWhitespace(extkit::Obj(logical));
    if (ws < 0) return nullptr;
    if (!ws) Py_RETURN_NONE;
  }
  // Starts at the next line and ends at the next changed position at the latest.
  return vt->_ScanForwardForChangedScopes(self, logical_i + 1);
}

PyObject* ScanForwardForChangedScopes(CChangeFinder* self, Py_ssize_t first_i) {
  const CChangeFinder_vtab* vt = Vt(self);
  // -1 means that no run has set a limit, and the loop would then end at once without any sign.
  if (!DebugCheck(self->_fNextChangeIndex != -1)) return nullptr;
  Ref list(ListOf(self->_fLogicalList));
  if (!list) return nullptr;
  for (Py_ssize_t pos = first_i;
       pos < self->_fNextChangeIndex && pos < PyList_GET_SIZE(list.get()); ++pos) {
    Ref line(LineAt(list.get(), pos));
    if (!line) return nullptr;
    CStmtLine* l = AsLine(line.get());
    Ref old = Ref::borrow(l->fScopeName);
    // A line without a name is a new one whose own position is still to come.
    if (old.get() == Py_None) continue;
    Ref name(vt->_FindScopeNameContainingLogical(self, pos));
    if (!name) return nullptr;
    if (name.get() == Py_None) {
      if (!DebugCheck(false)) return nullptr;
      break;
    }
    const int same = SameName(name.get(), old.get());
    if (same < 0) return nullptr;
    if (same) {
      const int ws = IsWhitespace(line.get());
      if (ws < 0) return nullptr;
      // An unchanged comment does not prove that the code after it is unchanged too, so the scan
      // goes on.
      if (ws) continue;
      // With no scope added, one code line whose name still holds shows that the lines after it
      // are unaffected.
      if (self->_fLastAddedScopeIndentLevel == -1) break;
      // This line is at or left of the added scope's header, hence outside it. With a `def` added
      // at indent 4, an unchanged line at 8 continues the scan and one at 4 ends it and clears the
      // mark.
      if (l->fIndentLevel <= self->_fLastAddedScopeIndentLevel) {
        self->_fLastAddedScopeIndentLevel = -1;
        break;
      }
      continue;
    }
    // May recurse into this scan for the body of a renamed scope; when control comes back, the
    // lines of that body compare as unchanged.
    Ref updated(vt->_UpdateLogicalScopeName(self, l, pos, name.get()));
    if (!updated) return nullptr;
    // Moving a line changes the contents of both scopes, the one it left and the one it came to,
    // so each is reported.
    Ref r1(vt->_LogicalInScopeChanged(self, l, old.get(), Py_None, Py_None));
    if (!r1) return nullptr;
    Ref r2(vt->_LogicalInScopeChanged(self, l, name.get(), Py_None, Py_None));
    if (!r2) return nullptr;
  }
  Py_RETURN_NONE;
}

// Answers the index a defining line should bear at position i: one more than the highest given to
// the same name in the same scope before it.
Py_ssize_t FindScopeIndexForLogical(CChangeFinder* self, CStmtLine* logical, Py_ssize_t i) {
  const CChangeFinder_vtab* vt = Vt(self);
  // Counts the scopes before position i but not the line itself, so its own old index has no part
  // in the answer.
  Ref done(vt->_UpdateScopesSeen(self, i));
  if (!done) return -1;
  Ref local = Ref::borrow(logical->fLocalScopeName);
  const int has_index = LeafHasIndex(local.get());
  if (has_index < 0) return -1;
  Ref base = local;
  // A name that already has an index is counted under its base, the form the stored keys have.
  if (has_index && !SplitIndex(local.get(), &base, nullptr)) return -1;
  Ref containing = Ref::borrow(logical->fScopeName);
  Ref key(gImp.JoinTwoScopeNames(containing.get(), base.get()));
  if (!key || !CheckDict(self->_fScopesSeen)) return -1;
  PyObject* stored = nullptr;
  if (PyDict_GetItemRef(self->_fScopesSeen, key.get(), &stored) < 0) return -1;
  // Nothing of that name comes before it, so it is the first. With two earlier ones the stored
  // value is 1 and this one gets 2.
  if (!stored) return 0;
  Ref s(stored);
  Py_ssize_t index;
  if (!extkit::ToSsize(s.get(), &index)) return -1;
  return index + 1;
}

// Counts the defining lines up to end_i and corrects indexes that no longer fit. It resumes at
// _fEndIndexForScopesSeen, so a line is counted once in a run; counting it twice would raise the
// index of the scopes after it.
PyObject* UpdateScopesSeen(CChangeFinder* self, Py_ssize_t end_i) {
  if (end_i == 0) Py_RETURN_NONE;
  Ref list(ListOf(self->_fLogicalList));
  if (!list) return nullptr;
  end_i = std::min(end_i, PyList_GET_SIZE(list.get()));
  // A request for a part already counted is answered without a walk, which is what keeps repeated
  // index searches within one run cheap.
  if (self->_fEndIndexForScopesSeen >= end_i) Py_RETURN_NONE;
  const CChangeFinder_vtab* vt = Vt(self);
  // The lines that open no scope are passed over reading their kinds in place, as the
  // walk back of FindScopeNameContainingLogical reads them.
  PyObject* const class_kind = stmtline::KindObject(stmtline::Kind::kClassDef);
  PyObject* const function_kind = stmtline::KindObject(stmtline::Kind::kFunctionDef);
  for (Py_ssize_t i = std::max<Py_ssize_t>(self->_fEndIndexForScopesSeen, 0);
       i < end_i && i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(list.get(), i);
    int opens = gOwnIsScopeStart.Known() ? KindInPlace(item, class_kind, function_kind) : -1;
    // Settled without taking a reference, since reading the kind in place runs no code that could
    // release the item.
    if (opens == 0) continue;
    Ref line(LineAt(list.get(), i));
    if (!line) return nullptr;
    if (opens < 0) opens = IsScopeStart(line.get());
    if (opens < 0) return nullptr;
    if (!opens) continue;
    CStmtLine* l = AsLine(line.get());
    Ref c = Ref::borrow(l->fScopeName);
    Ref local = Ref::borrow(l->fLocalScopeName);
    const int has_index = LeafHasIndex(local.get());
    if (has_index < 0) return nullptr;
    Ref base = local;
    // Stays -1 for a name without an index. The index counted is 0 or more, so such a name always
    // goes on to be given one.
    Py_ssize_t old_index = -1;
    if (has_index && !SplitIndex(local.get(), &base, &old_index)) return nullptr;
    // A name with an index is split once, here, for both its own index and the count.
    const Py_ssize_t index =
        has_index ? CountScopeSeen(self, c.get(), base.get())
                  : vt->_UpdateScopesSeenWithStartScopeLogical(self, l, c.get(), 0);
    if (index < 0) return nullptr;
    // The usual case: the index is right, and neither the line nor its body needs a change.
    if (index == old_index) continue;
    Ref index_obj(PyLong_FromSsize_t(index));
    if (!index_obj) return nullptr;
    Ref new_local(gImp.AppendScopeSuffixes(base.get(), index_obj.get(), Py_None));
    if (!new_local) return nullptr;
    if (SetNamesOf(self, vt, l, i, c.get(), new_local.get(), -1) < 0) return nullptr;
    Ref r(vt->_LogicalInScopeChanged(self, l, c.get(), Py_None, Py_None));
    if (!r) return nullptr;
    // After the first of two scopes named `f` is removed, the second changes from index 1 to 0.
    // Its body still carries the old full name as a prefix, and both old and new name count as
    // changed.
    if (old_index != -1) {
      Ref old_full(gImp.JoinTwoScopeNames(c.get(), local.get()));
      if (!old_full) return nullptr;
      Ref new_full(gImp.JoinTwoScopeNames(c.get(), new_local.get()));
      if (!new_full || SetAdd(DefChangeSet(self, l), old_full.get()) < 0) return nullptr;
      // Done before the loop reaches the body, so a nested class or function found there already
      // carries its new containing scope when it is counted.
      Ref p(vt->_PropagateScopeIndexChangeForward(self, old_full.get(), new_full.get(), i + 1,
                                                   end_i));
      if (!p) return nullptr;
    }
  }
  // Set only after the whole stretch succeeded; an early return leaves the earlier end in place.
  self->_fEndIndexForScopesSeen = end_i;
  Py_RETURN_NONE;
}

PyObject* PropagateScopeIndexChangeForward(CChangeFinder* self, PyObject* old_scope_name,
                                           PyObject* new_scope_name, Py_ssize_t start_i,
                                           Py_ssize_t end_i) {
  // The prefix match and the cutting below need real str objects, and the names can come from
  // Python here.
  if (!PyUnicode_Check(old_scope_name) || !PyUnicode_Check(new_scope_name)) {
    PyErr_SetString(PyExc_TypeError, "scope names must be str");
    return nullptr;
  }
  Ref list(ListOf(self->_fLogicalList));
  if (!list) return nullptr;
  const Py_ssize_t old_len = PyUnicode_GET_LENGTH(old_scope_name);
  for (Py_ssize_t pos = std::max<Py_ssize_t>(start_i, 0);
       pos < end_i && pos < PyList_GET_SIZE(list.get()); ++pos) {
    Ref line(LineAt(list.get(), pos));
    if (!line) return nullptr;
    CStmtLine* l = AsLine(line.get());
    Ref name = Ref::borrow(l->fScopeName);
    if (!PyUnicode_Check(name.get())) {
      if (!DebugCheck(false)) return nullptr;
      break;
    }
    // A direction of -1 compares at the start of the string, so nested scopes match as well as
    // lines directly in the renamed one.
    const Py_ssize_t match =
        PyUnicode_Tailmatch(name.get(), old_scope_name, 0, old_len, -1);
    if (match < 0) return nullptr;
    if (!match) {
      // A comment or blank line may carry another name (a dedented comment inside the
      // body): the body goes on past it.
      const int ws = IsWhitespace(line.get());
      if (ws < 0) return nullptr;
      if (ws) continue;
      // A scope's body is one unbroken stretch of lines, so the first code line with another name
      // ends it.
      break;
    }
    // Only the front part is replaced. A line in a function nested in the renamed scope keeps the
    // rest of its name, which is empty for lines directly in the scope.
    Ref rest(PyUnicode_Substring(name.get(), old_len, PyUnicode_GET_LENGTH(name.get())));
    if (!rest) return nullptr;
    Ref renamed(PyUnicode_Concat(new_scope_name, rest.get()));
    if (!renamed || SetScopeName(l, renamed.get()) < 0) return nullptr;
    Ref r(Vt(self)->_LogicalInScopeChanged(self, l, renamed.get(), Py_None, Py_None));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

// Methods call one another through this table, not directly, so a derived table or a changed entry
// takes effect inside a run as well. Its `base` part is filled in at load.
CChangeFinder_vtab gFinderVtab = {
    .base = {},
    ._Clear = FinderClear,
    ._PrepareForFind = PrepareForFind,
    .FindChanges = FindChanges,
    ._FindChangesEntireListAdded = FindChangesEntireListAdded,
    ._GetLeafScopeWithIndex = GetLeafScopeWithIndex,
    ._ProcessRemovedLogicals = ProcessRemovedLogicals,
    ._ProcessAddedLogicals = ProcessAddedLogicals,
    ._ProcessNonDedentedComment = ProcessNonDedentedComment,
    ._ProcessDedentedComments = ProcessDedentedComments,
    ._LogicalInScopeChanged = LogicalInScopeChanged,
    ._ScanForwardForChangedScopes = ScanForwardForChangedScopes,
    ._SetLogicalScopeNames = SetLogicalScopeNames,
    ._UpdateLogicalScopeName = UpdateLogicalScopeName,
    ._UpdateContainingScope = UpdateContainingScope,
    ._UpdateScopesSeen = UpdateScopesSeen,
    ._PropagateScopeIndexChangeForward = PropagateScopeIndexChangeForward,
    ._FindScopeIndexForLogical = FindScopeIndexForLogical,
    ._UpdateScopesSeenWithStartScopeLogical = UpdateScopesSeenWithStartScopeLogical,
    ._FindScopeNameContainingLogical = FindScopeNameContainingLogical,
    ._DbgAssertScopeNamesCorrect = DbgAssertScopeNamesCorrect,
};

using FinderSlots = destroyable::DerivedFields<
    &gFinderType, &CChangeFinder::_fLogicalList, &CChangeFinder::_fCurrentClassChanges,
    &CChangeFinder::_fCurrentFunctionChanges, &CChangeFinder::_fCurrentContentsChanges,
    &CChangeFinder::_fScopesSeen>;

PyObject* Finder_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  CChangeFinder* self = AsFinder(o);
  self->base.vtab = &gFinderVtab.base;
  FinderSlots::SetAllNone(o);
  self->_fEndIndexForScopesSeen = 0;
  // -1 stands for none in these three, as 0 is a valid list index and a valid indent.
  self->_fNextChangeIndex = self->_fLastProcessedIndex = self->_fLastAddedScopeIndentLevel = -1;
  return o;
}

// Calls FinderClear directly, which also puts a finder that is initialised again back to its state
// between runs.
int Finder_init(CChangeFinder* self, PyObject* list) {
  if (InitDestroyable(extkit::Obj(self)) < 0) return -1;
  extkit::SetField(self->_fLogicalList, list);
  Ref r(FinderClear(self));
  return r ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Python forms of the change finder.  Each hands its arguments to the method table, so
// a call from Python and one from C behave alike.

PyTypeObject* LineType() { return gImp.stmtline.type; }
using LogicalArg = Arg<"logical", extkit::ExactLayout<CStmtLine, LineType>>;

// Entry `Member` of the finder's own table.
template <auto Member>
inline constexpr auto Entry = extkit::TableSlotVia<Vt, Member>;

// Without its list the finder can't run again: FindChanges then stops with the error for the
// length of None. The run's state is released through the table, so an override of _Clear is used
// here too.
PyObject* FinderDestroyImpl(CChangeFinder* f) {
  extkit::SetField(f->_fLogicalList, Py_None);
  return Vt(f)->_Clear(f);
}

using V = CChangeFinder_vtab;

PyMethodDef gFinderMethods[] = {
    Method<Entry<&V::_Clear>, "_Clear", AsAny>::NoArgsDef(
        "Puts the per-run state back to its between-runs values."),
    Method<Entry<&V::_PrepareForFind>, "_PrepareForFind", AsAny>::NoArgsDef("Fresh per-run state."),
    Method<Entry<&V::FindChanges>, "FindChanges", AsAny, Arg<"added_list">,
           Arg<"removed_list">>::Def(
        "FindChanges(added_list, removed_list)\n--\n\n"
        "Brings the lines' scope names up to date after the list was edited; "
        "returns (contents changes, class changes, function changes)."),
    Method<Entry<&V::_FindChangesEntireListAdded>, "_FindChangesEntireListAdded",
           AsAny>::NoArgsDef("Names every line of the list in one forward walk."),
    Method<Entry<&V::_GetLeafScopeWithIndex>, "_GetLeafScopeWithIndex", AsAny, LogicalArg,
           Arg<"scope_index">>::Def(),
    Method<Entry<&V::_ProcessRemovedLogicals>, "_ProcessRemovedLogicals", AsAny,
           Arg<"removed_list">>::Def(),
    Method<Entry<&V::_ProcessAddedLogicals>, "_ProcessAddedLogicals", AsAny, Arg<"added_list">,
           Arg<"indicies_to_check">>::Def(),
    Method<Entry<&V::_ProcessNonDedentedComment>, "_ProcessNonDedentedComment", AsAny, LogicalArg,
           Arg<"logical_i">>::Def(),
    Method<Entry<&V::_ProcessDedentedComments>, "_ProcessDedentedComments", SizeOrFailure,
           Arg<"first_comment_i">>::Def(),
    Method<Entry<&V::_LogicalInScopeChanged>, "_LogicalInScopeChanged", AsAny, LogicalArg,
           Arg<"scope_name">, Opt<"old_containing_scope", extkit::Object, extkit::kNone>,
           Opt<"old_scope_name", extkit::Object, extkit::kNone>>::Def(),
    Method<Entry<&V::_ScanForwardForChangedScopes>, "_ScanForwardForChangedScopes", AsAny,
           Arg<"first_i">>::Def(),
    Method<Entry<&V::_SetLogicalScopeNames>, "_SetLogicalScopeNames", AsBool, LogicalArg,
           Arg<"i">, Arg<"scope_name_pair">>::Def(),
    Method<Entry<&V::_UpdateLogicalScopeName>, "_UpdateLogicalScopeName", AsAny, LogicalArg,
           Arg<"i">, Arg<"scope_name">>::Def(),
    Method<Entry<&V::_UpdateContainingScope>, "_UpdateContainingScope", AsAny, LogicalArg,
           Arg<"i">, Arg<"scope_name">>::Def(),
    Method<Entry<&V::_UpdateScopesSeen>, "_UpdateScopesSeen", AsAny, Arg<"end_i">>::Def(),
    Method<Entry<&V::_PropagateScopeIndexChangeForward>, "_PropagateScopeIndexChangeForward",
           AsAny, Arg<"old_scope_name">, Arg<"new_scope_name">, Arg<"start_i">,
           Arg<"end_i">>::Def(),
    Method<Entry<&V::_FindScopeIndexForLogical>, "_FindScopeIndexForLogical", SizeOrFailure,
           LogicalArg, Arg<"i">>::Def(),
    Method<Entry<&V::_UpdateScopesSeenWithStartScopeLogical>,
           "_UpdateScopesSeenWithStartScopeLogical", SizeOrFailure, LogicalArg,
           Arg<"containing_scope">, Arg<"no_index_in_existing_name", extkit::Truth>>::Def(),
    Method<Entry<&V::_FindScopeNameContainingLogical>, "_FindScopeNameContainingLogical", AsAny,
           Arg<"i">>::Def(),
    Method<Entry<&V::_DbgAssertScopeNamesCorrect>, "_DbgAssertScopeNamesCorrect",
           AsBool>::NoArgsDef(),
    Method<FinderDestroyImpl, "_destroy_impl", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

PyMemberDef gFinderMembers[] = {
    EXTKIT_READONLY_MEMBER(CChangeFinder, _fLogicalList),
    EXTKIT_READONLY_MEMBER(CChangeFinder, _fCurrentClassChanges),
    EXTKIT_READONLY_MEMBER(CChangeFinder, _fCurrentFunctionChanges),
    EXTKIT_READONLY_MEMBER(CChangeFinder, _fCurrentContentsChanges),
    EXTKIT_READONLY_MEMBER(CChangeFinder, _fScopesSeen),
    EXTKIT_READONLY_SSIZE_MEMBER(CChangeFinder, _fEndIndexForScopesSeen),
    EXTKIT_READONLY_SSIZE_MEMBER(CChangeFinder, _fNextChangeIndex),
    EXTKIT_READONLY_SSIZE_MEMBER(CChangeFinder, _fLastProcessedIndex),
    EXTKIT_READONLY_SSIZE_MEMBER(CChangeFinder, _fLastAddedScopeIndentLevel),
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// Loading.

int ImportEntries() {
  using extkit::Import;
  // Resolves the functions and classes that the rest of this file calls without a null test, so
  // loading has to stop when a single one fails.
  const char* sm = symrec::kModuleName;
  if (sharedlayouts::ImportFoundation() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      gImp.stmtline.Bind(stmtline::kModuleName, "CStmtLine") < 0 || stmtline::ImportKinds() < 0 ||
      Import(sm, symrec::kAppendScopeSuffixes, gImp.AppendScopeSuffixes) < 0 ||
      Import(sm, symrec::kJoinTwoScopeNames, gImp.JoinTwoScopeNames) < 0 ||
      Import(sm, symrec::kEnsureScopeNameIndicies, gImp.EnsureScopeNameIndicies) < 0 ||
      Import(sm, symrec::kLeafScopeNameHasIndex, gImp.LeafScopeNameHasIndex) < 0) {
    return -1;
  }
  return Import(sm, symrec::kSplitScopeNameFromSuffixes, gImp.SplitScopeNameFromSuffixes);
}

int PublishClasses(PyObject* m) {
  const destroyable::DestroyableClass& base = destroyable::gShared.destroyable;
  // Copies the base class's entries, so code that knows only the base layout finds them at the
  // front of this table. It has to happen before an instance is made.
  gBodyCacheVtab.base = *base.methods;
  // The type objects are completed here, not in their definitions, because the base type is known
  // only after the imports.
  gBodyCacheType.tp_base = base.type;
  gBodyCacheType.tp_new = BodyCache_new;
  gBodyCacheType.tp_init =
      Method<BodyCache_init, "__init__", extkit::AsNone, LogicalListArg>::Init<"CRegionBodyCache">;
  gBodyCacheType.tp_dealloc = CacheSlots::Dealloc;
  gBodyCacheType.tp_traverse = CacheSlots::Traverse;
  gBodyCacheType.tp_clear = CacheSlots::Clear;
  gBodyCacheType.tp_methods = gBodyCacheMethods;
  gBodyCacheType.tp_members = gBodyCacheMembers;
  gBodyCacheType.tp_doc =
      "CRegionBodyCache(logical_list)\n--\n\n"
      "The defining lines and bodies of one file's scopes, found by scope name and kept.";
  gFinderVtab.base = *base.methods;
  gFinderType.tp_base = base.type;
  gFinderType.tp_new = Finder_new;
  gFinderType.tp_init =
      Method<Finder_init, "__init__", extkit::AsNone, LogicalListArg>::Init<"CChangeFinder">;
  gFinderType.tp_dealloc = FinderSlots::Dealloc;
  gFinderType.tp_traverse = FinderSlots::Traverse;
  gFinderType.tp_clear = FinderSlots::Clear;
  gFinderType.tp_methods = gFinderMethods;
  gFinderType.tp_members = gFinderMembers;
  gFinderType.tp_doc =
      "CChangeFinder(logical_list)\n--\n\n"
      "Keeps the scope names stored in one file's logical lines current.";
  // Published last, once the slots are filled in, together with the method table that C callers
  // import.
  if (extkit::PublishType(m, &gBodyCacheType, &gBodyCacheVtab) < 0) return -1;
  return extkit::PublishType(m, &gFinderType, &gFinderVtab);
}

int Body(PyObject* m) {
  // The order counts: the interned names are used by later steps, and PublishClasses needs the
  // imported base class and its table.
  if (S::Intern() < 0 || extkit::ReadDebugChecks() < 0 || ImportEntries() < 0 ||
      PublishClasses(m) < 0) {
    return -1;
  }
  const struct {
    PyObject** slot;
    const char* attr;
    const char* name;
  } modules[] = {
      {nullptr, "zirkbase", "zirkbase"},
      {&gQuickgetModule, "_quickget", "pysource._quickget"},
      {&gStmtlineModule, "stmtline", "pysource.stmtline"},
      {&gSymrecModule, "symrec", "pysource.symrec"},
      {nullptr, "textkit", "pysource.textkit"},
  };
  // Each module is also made an attribute of this one. Those with a slot are kept for the look-ups
  // too, and the slot takes over the reference; for the others it is released.
  for (const auto& entry : modules) {
    PyObject* mod = extkit::AddImportedModule(m, entry.attr, entry.name);
    if (!mod) return -1;
    if (entry.slot) {
      Py_XSETREF(*entry.slot, mod);
    } else {
      Py_DECREF(mod);
    }
  }
  // Has to come before the next look-ups, which read GetFullNameForScopeDef back from the module
  // as the function object to compare with later.
  if (PyModule_AddFunctions(m, gFunctions) < 0) return -1;
  Py_XSETREF(gThisModule, Py_NewRef(m));
  Py_XSETREF(gFullNameDefined, PyObject_GetAttr(m, S::Get<"GetFullNameForScopeDef">()));
  Py_XSETREF(gIsScopeStartDefined,
             PyObject_GetAttr(gStmtlineModule, S::Get<"IsScopeStartLogical">()));
  Py_XSETREF(gIsWhitespaceDefined,
             PyObject_GetAttr(gStmtlineModule, S::Get<"IsWhitespaceLogical">()));
  Py_XSETREF(gLeafHasIndexDefined,
             PyObject_GetAttr(gSymrecModule, S::Get<"LeafScopeNameHasIndex">()));
  Py_XSETREF(gIndexForLinenoDefined,
             PyObject_GetAttr(gQuickgetModule, S::Get<"IndexForLineno">()));
  Py_XSETREF(gFindIndexOfLogicalDefined,
             PyObject_GetAttr(gQuickgetModule, S::Get<"FindIndexOfLogical">()));
  // One test covers the six look-ups above; a null means that an attribute was not found and its
  // exception is passed on.
  if (!gIsScopeStartDefined || !gIsWhitespaceDefined || !gLeafHasIndexDefined ||
      !gFullNameDefined || !gIndexForLinenoDefined || !gFindIndexOfLogicalDefined) {
    return -1;
  }
  // The findings rest on these four module dicts. An unwatched one could have a function replaced
  // without the finding being dropped, and the in-place version would go on being used.
  for (PyObject* module : {gStmtlineModule, gSymrecModule, gQuickgetModule, gThisModule}) {
    if (extkit::GlobalsWatch::Watch(PyModule_GetDict(module)) < 0) return -1;
  }
  return 0;
}

}  // namespace
}  // namespace regionbodycache

EXTKIT_MODULE(regionbodycache, "pysource.regionbodycache", regionbodycache::Body)
