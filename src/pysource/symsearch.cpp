// pysource.symsearch: the fragment matcher of the symbol search.  An entry matches when
// one fragment is part of its key text and every other one part of the key text, of
// its scope name without indices or of its file's path, all in search form; the
// search texts of scopes and locations are kept for the life of one matcher.
#include "pysource/symsearch.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "extkit/classes.h"
#include "extkit/errors.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/symrec.h"

namespace symsearch {

extern PyTypeObject gMatcherType;

namespace {

using extkit::Ref;
using Self = CFragmentMatcher;

// "{", the character after "z": what "_" becomes in search form.
PyObject* kAfterZ = nullptr;
PyObject* kUnderscore = nullptr;
PyObject* gStrLower = nullptr;  // str.lower, unbound
PyObject* gFilenameAttr = nullptr;
PyObject* gNameAttr = nullptr;

symrec::RemoveAllScopeIndicies_fn* gRemoveAllScopeIndicies = nullptr;
extkit::ImportedPlainClass<symrec::CScope> gScopeClass;
extkit::ImportedPlainClass<symrec::CFullyScopedName> gFullyScopedClass;

// The search form of `text`: lower-cased, "_" as "{".  A new reference or null.  An
// ASCII text, as scope names and paths mostly are, is made in one pass without the two
// interim strings of lower-casing and replacing.
PyObject* IgnoreCaseKey(PyObject* text) {
  if (PyUnicode_Check(text) && PyUnicode_IS_ASCII(text)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    PyObject* key = PyUnicode_New(n, 127);
    if (!key) return nullptr;
    const Py_UCS1* from = PyUnicode_1BYTE_DATA(text);
    Py_UCS1* to = PyUnicode_1BYTE_DATA(key);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS1 c = from[i];
      to[i] = c == '_' ? '{' : (c >= 'A' && c <= 'Z') ? static_cast<Py_UCS1>(c + 32) : c;
    }
    return key;
  }
  Ref lowered(PyObject_CallOneArg(gStrLower, text));
  if (!lowered) return nullptr;
  return PyUnicode_Replace(lowered.get(), kUnderscore, kAfterZ, -1);
}

// IgnoreCaseKey of a path text read from a location: a str, None failing as the
// lower-casing does.
PyObject* PathKey(PyObject* path) {
  if (path != Py_None && !PyUnicode_Check(path)) {
    extkit::RaiseExpected("str", path);
    return nullptr;
  }
  return IgnoreCaseKey(path);
}

PyObject* Matcher_GetPathForLoc(Self*, PyObject* loc) {
  PyObject* path = PyObject_GetAttr(loc, gFilenameAttr);
  if (path || !PyErr_ExceptionMatches(PyExc_AttributeError)) return path;
  PyErr_Clear();
  return PyObject_GetAttr(loc, gNameAttr);
}

// Element `index` of the tuple `entry`, negative positions from the end (borrowed).
PyObject* Element(PyObject* entry, Py_ssize_t index) {
  const Py_ssize_t n = PyTuple_GET_SIZE(entry);
  // A position from the start, as the index's are, in one comparison.
  if (static_cast<size_t>(index) < static_cast<size_t>(n)) return PyTuple_GET_ITEM(entry, index);
  if (index < 0 && index + n >= 0) return PyTuple_GET_ITEM(entry, index + n);
  PyErr_SetString(PyExc_IndexError, "tuple index out of range");
  return nullptr;
}

// Whether the `m` code units `needle` occur in the `n` units `hay`, 0 < m <= n.  Over
// a long text the first unit is found by memchr (or a plain scan for wider units),
// over a short one, as key texts are, by a plain scan, which costs less than the call;
// the rest is compared in place.
template <class Unit>
bool FindUnits(const Unit* hay, Py_ssize_t n, const Unit* needle, Py_ssize_t m) {
  const Unit first = needle[0];
  const Unit* const last = hay + (n - m);
  const bool use_memchr = sizeof(Unit) == 1 && n - m >= 16;
  for (const Unit* p = hay; p <= last; ++p) {
    if constexpr (sizeof(Unit) == 1) {
      if (use_memchr) {
        p = static_cast<const Unit*>(std::memchr(p, first, static_cast<size_t>(last - p) + 1));
        if (!p) return false;
      } else if (*p != first) {
        continue;
      }
    } else if (*p != first) {
      continue;
    }
    // Fragments are a few units long and mostly differ at their second unit: a loop
    // here, not a call.
    Py_ssize_t j = 1;
    while (j < m && p[j] == needle[j]) ++j;
    if (j == m) return true;
  }
  return false;
}

// The code units of a compact ASCII str.
const Py_UCS1* AsciiUnits(PyObject* text) {
  return reinterpret_cast<const Py_UCS1*>(reinterpret_cast<const PyASCIIObject*>(text) + 1);
}

#if defined(__SSE2__)
static_assert(sizeof(PyASCIIObject) >= kShortKey, "the loads of a short text stay in its str");

__m128i Load16(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }

// The units of a compact ASCII text of at most kShortKey units, in two 16-unit loads
// that end at its last unit, and two more a unit later (ending at its NUL); the str's
// header precedes its units, so none leaves the object.  Bit k of a set of positions
// stands for the k-th loaded unit, the text's last at bit 31; the header's units are
// masked out of every answer.  No test of the length or of a fragment's position
// branches, since those vary from key to key.
struct ShortText {
  ShortText(const Py_UCS1* units, Py_ssize_t n)
      : low(Load16(units + n - 32)),
        high(Load16(units + n - 16)),
        low_next(Load16(units + n - 31)),
        high_next(Load16(units + n - 15)),
        in_text(static_cast<uint32_t>(~uint64_t{0} << (kShortKey - n))) {}

  static uint32_t Joined(int low_bits, int high_bits) {
    return static_cast<uint32_t>(low_bits) | static_cast<uint32_t>(high_bits) << 16;
  }

  // Bit k set where loaded unit k is the unit repeated in `v`.
  uint32_t Positions(__m128i v) const {
    return Joined(_mm_movemask_epi8(_mm_cmpeq_epi8(low, v)),
                  _mm_movemask_epi8(_mm_cmpeq_epi8(high, v)));
  }
  uint32_t Positions(Py_UCS1 c) const { return Positions(_mm_set1_epi8(static_cast<char>(c))); }

  // Bit k set where loaded unit k is the unit repeated in `v` and unit k + 1 the one
  // in `w`; the NUL after the text matches no unit of a planned fragment.
  uint32_t PairPositions(__m128i v, __m128i w) const {
    return Joined(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(low, v), _mm_cmpeq_epi8(low_next, w))),
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(high, v), _mm_cmpeq_epi8(high_next, w))));
  }

  // Whether the m units `needle` occur, 0 < m <= kShortKey: the positions where the
  // first two are, narrowed by each further unit in turn.
  bool Contains(const Py_UCS1* needle, Py_ssize_t m) const {
    uint32_t at = Positions(needle[0]);
    if (m > 1) at &= Positions(needle[1]) >> 1;
    return Narrowed(at, needle, m);
  }

  // The same for a planned fragment, its first two units compared at once.
  bool Contains(const CPlannedFragment& f) const {
    const __m128i first = Load16(f.first);
    if (f.length == 1) return (Positions(first) & in_text) != 0;
    return Narrowed(PairPositions(first, Load16(f.second)), f.units, f.length);
  }

  // Whether any of the positions `at` of the needle's first two units, those in the
  // text, starts the m units `needle`.  A needle that would run past the text's last
  // unit has none left, its last units' positions shifted out.
  bool Narrowed(uint32_t at, const Py_UCS1* needle, Py_ssize_t m) const {
    at &= in_text;
    if (!at) return false;
    for (Py_ssize_t j = 2; j < m; ++j) {
      at &= Positions(needle[j]) >> j;
      if (!at) return false;
    }
    return true;
  }

  __m128i low, high, low_next, high_next;
  uint32_t in_text;  // the positions of the text's units, not the header's
};

// The mask of the fragments part of a compact ASCII key of at most kShortKey units,
// for a planned matcher: the empty ones and the planned ones found.
uint64_t ShortKeyFragments(const Self* self, PyObject* key) {
  const ShortText text(AsciiUnits(key), PyUnicode_GET_LENGTH(key));
  uint64_t in_key = self->fEmptyFragments;
  const CPlannedFragment* const end = self->fPlanned + self->fPlannedCount;
  for (const CPlannedFragment* f = self->fPlanned; f < end; ++f) {
    if (text.Contains(*f)) in_key |= f->bit;
  }
  return in_key;
}
#endif

// The first pass tells the second which fragments are part of the key text in a mask,
// bit i for fragment i, of this many; the second tests those after them again.
constexpr Py_ssize_t kMaskedFragments = 64;

// Whether the str `fragment` is part of the str `text`: the interpreter's answer
// without its call and its conversions.  A wider fragment than its text holds a code
// point the text cannot (str keeps the narrowest form); a narrower one is widened by
// the interpreter.
int StrContains(PyObject* text, PyObject* fragment) {
  // The lengths first: a fragment longer than its text is decided without reading the
  // text's kind, which may lie on the cache line after its length.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const Py_ssize_t m = PyUnicode_GET_LENGTH(fragment);
  if (m == 0) return 1;
  if (m > n) return 0;
  // Keys, fragments and paths are mostly compact ASCII, their units right after the
  // header (where the interpreter's own access finds them, without its tests again).
  if (PyUnicode_IS_COMPACT_ASCII(text) && PyUnicode_IS_COMPACT_ASCII(fragment)) {
#if defined(__SSE2__)
    if (n <= kShortKey) return ShortText(AsciiUnits(text), n).Contains(AsciiUnits(fragment), m);
#endif
    return FindUnits(AsciiUnits(text), n, AsciiUnits(fragment), m);
  }
  const int text_kind = PyUnicode_KIND(text);
  const int kind = PyUnicode_KIND(fragment);
  if (kind > text_kind) return 0;
  if (kind < text_kind) return PyUnicode_Contains(text, fragment);
  const void* hay = PyUnicode_DATA(text);
  const void* needle = PyUnicode_DATA(fragment);
  switch (kind) {
    case PyUnicode_1BYTE_KIND:
      return FindUnits(static_cast<const Py_UCS1*>(hay), n, static_cast<const Py_UCS1*>(needle), m);
    case PyUnicode_2BYTE_KIND:
      return FindUnits(static_cast<const Py_UCS2*>(hay), n, static_cast<const Py_UCS2*>(needle), m);
    default:
      return FindUnits(static_cast<const Py_UCS4*>(hay), n, static_cast<const Py_UCS4*>(needle), m);
  }
}

// Whether `fragment` is part of `text`: 1 or 0, -1 with an exception set.  `text` is
// a str or None, `fragment` checked to be one.
int Contains(PyObject* text, PyObject* fragment) {
  if (fragment != Py_None && !PyUnicode_Check(fragment)) {
    extkit::RaiseExpected("str", fragment);
    return -1;
  }
  if (text == Py_None) {
    extkit::RaiseNotIterable(text);
    return -1;
  }
  // A None fragment gets the interpreter's own TypeError.
  return fragment == Py_None ? PyUnicode_Contains(text, fragment) : StrContains(text, fragment);
}

// The cached search text of `key` in `cache`, computing it with `make(key)` on first
// need; a stored None counts as absent.  A new reference or null.
template <class Make>
PyObject* CachedKey(PyObject* cache, PyObject* key, Make make) {
  if (!PyDict_Check(cache)) {
    extkit::RaiseNoneAttributeOrExpected(cache, "get", "dict");
    return nullptr;
  }
  PyObject* found = PyDict_GetItemWithError(cache, key);
  if (found && found != Py_None) return Py_NewRef(found);
  if (PyErr_Occurred()) return nullptr;
  Ref made(make(key));
  if (!made || PyDict_SetItem(cache, key, made.get()) < 0) return nullptr;
  return made.release();
}

int CachedContains(PyObject* text, PyObject* fragment) {
  return PyUnicode_Check(text) ? StrContains(text, fragment) : PyUnicode_Contains(text, fragment);
}

// The second pass of an entry whose key text holds some fragments but not all: each
// fragment found in the key text (as the first pass found it, in `in_key`), the
// scope's search text or the location's.
[[gnu::noinline]] int PartialMatch(Self* self, Ref entry, Ref key, Ref fragments,
                                   uint64_t in_key) {
  Ref keep_self = Ref::borrow(reinterpret_cast<PyObject*>(self));
  PyObject* scoped = Element(entry.get(), self->fScopedIndex);
  if (!scoped) return -2;
  if (!gFullyScopedClass.IsInstance(scoped)) {
    extkit::RaiseCannotConvert(scoped, gFullyScopedClass.type->tp_name);
    return -2;
  }
  Ref scope = Ref::borrow(reinterpret_cast<symrec::CFullyScopedName*>(scoped)->scope);
  if (!gScopeClass.IsInstance(scope.get())) {
    extkit::RaiseNoneAttributeOrExpected(scope.get(), "name", "CScope");
    return -2;
  }
  auto* s = reinterpret_cast<symrec::CScope*>(scope.get());
  Ref name = Ref::borrow(s->name);
  Ref loc = Ref::borrow(s->loc);
  Ref scope_text(CachedKey(Ref::borrow(self->fScopeKeys).get(), name.get(), [](PyObject* n) {
    Ref plain(gRemoveAllScopeIndicies(n, nullptr));
    return plain ? IgnoreCaseKey(plain.get()) : nullptr;
  }));
  if (!scope_text) return -2;
  Ref loc_text(CachedKey(Ref::borrow(self->fLocKeys).get(), loc.get(), [self](PyObject* l) {
    Ref path(self->vtab->GetPathForLoc(self, l));
    return path ? PathKey(path.get()) : nullptr;
  }));
  if (!loc_text) return -2;
  // The first pass found every fragment a str and the key text one too; a cached text
  // is one unless the caller stored another object in a cache.
  const Py_ssize_t n = PyTuple_GET_SIZE(fragments.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* fragment = PyTuple_GET_ITEM(fragments.get(), i);
    int in = i < kMaskedFragments ? static_cast<int>(in_key >> i & 1)
                                  : StrContains(key.get(), fragment);
    if (in == 0) in = CachedContains(scope_text.get(), fragment);
    if (in == 0) in = CachedContains(loc_text.get(), fragment);
    if (in < 0) return -2;
    if (!in) return 0;
  }
  return 1;
}

// The first pass over any key text and fragments: whether any fragment is part of the
// key text, -1 with an exception set; in `all` whether all are, in `in_key` the mask.
int FirstPass(PyObject* key, PyObject* fragments, bool* all, uint64_t* in_key) {
  if (!PyTuple_Check(fragments)) {
    extkit::RaiseNotIterable(fragments);
    return -1;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(fragments);
  bool any = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int in = Contains(key, PyTuple_GET_ITEM(fragments, i));
    if (in < 0) return -1;
    if (i < kMaskedFragments) *in_key |= uint64_t{in != 0} << i;
    any = any || in;
    *all = *all && in;
  }
  return any;
}

// Matches for any key text and fragments.
[[gnu::noinline]] int AnyKeyMatches(Self* self, PyObject* entry, PyObject* key) {
  if (key != Py_None && !PyUnicode_Check(key)) {
    extkit::RaiseExpected("str", key);
    return -2;
  }
  PyObject* fragments = self->fFragments;
  uint64_t in_key = 0;
  bool all = true;
  const int any = FirstPass(key, fragments, &all, &in_key);
  if (any <= 0) return any < 0 ? -2 : 0;
  if (all) return 1;
  return PartialMatch(self, Ref::borrow(entry), Ref::borrow(key), Ref::borrow(fragments),
                      in_key);
}

// The first pass runs no Python code, so it reads the entry, its key text and the
// fragments borrowed; the partial match, which may run a location's attribute code,
// holds what it reads.  Most keys are short compact ASCII str, searched by a planned
// matcher's fragments with nothing tested again that the initialization found.
int Matcher_Matches(Self* self, PyObject* entry) {
  if (entry == Py_None) {
    extkit::RaiseNotSubscriptable(entry);
    return -2;
  }
  PyObject* key = Element(entry, self->fKeyIndex);
  if (!key) return -2;
#if defined(__SSE2__)
  if (self->fFragments == self->fPlannedFor && PyUnicode_CheckExact(key) &&
      PyUnicode_IS_COMPACT_ASCII(key) && PyUnicode_GET_LENGTH(key) <= kShortKey) {
    const uint64_t in_key = ShortKeyFragments(self, key);
    if (in_key == 0) return 0;
    if (in_key == self->fAllFragments) return 1;
    return PartialMatch(self, Ref::borrow(entry), Ref::borrow(key),
                        Ref::borrow(self->fFragments), in_key);
  }
#endif
  return AnyKeyMatches(self, entry, key);
}

const CFragmentMatcher_vtab kVtab = {
    .GetPathForLoc = Matcher_GetPathForLoc,
    .Matches = Matcher_Matches,
};

using Fields = extkit::GcFields<&Self::fFragments, &Self::fScopeKeys, &Self::fLocKeys>;

// Fills fPlanned and the masks from the fragments `tuple` when they are at most
// kPlannedFragments compact ASCII str, none with a NUL unit: whether it did.
bool PlanFragments(Self* self, PyObject* tuple) {
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  if (n > kPlannedFragments) return false;
  self->fPlannedCount = 0;
  self->fEmptyFragments = 0;
  self->fAllFragments = (uint64_t{1} << n) - 1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* fragment = PyTuple_GET_ITEM(tuple, i);
    if (!PyUnicode_Check(fragment) || !PyUnicode_IS_COMPACT_ASCII(fragment)) return false;
    const Py_UCS1* units = AsciiUnits(fragment);
    const Py_ssize_t m = PyUnicode_GET_LENGTH(fragment);
    if (std::memchr(units, 0, static_cast<size_t>(m))) return false;
    // An empty fragment is part of every key, a longer one than kShortKey of none
    // searched by fPlanned.
    if (m == 0) self->fEmptyFragments |= uint64_t{1} << i;
    if (m == 0 || m > kShortKey) continue;
    CPlannedFragment& f = self->fPlanned[self->fPlannedCount++];
    std::memset(f.first, units[0], sizeof f.first);
    std::memset(f.second, m > 1 ? units[1] : 0, sizeof f.second);
    f.length = m;
    f.units = units;
    f.bit = uint64_t{1} << i;
  }
  return true;
}

// Every field replaced, the caches new and empty, also on a repeated call.
int Matcher_Init(Self* self, PyObject* fragments, Py_ssize_t key_index, Py_ssize_t scoped_index) {
  Ref tuple(PySequence_Tuple(fragments));
  if (!tuple) return -1;
  Ref scope_keys(PyDict_New());
  if (!scope_keys) return -1;
  Ref loc_keys(PyDict_New());
  if (!loc_keys) return -1;
  self->fPlannedFor = nullptr;
  extkit::SetField(self->fFragments, tuple.get());
  if (PlanFragments(self, tuple.get())) self->fPlannedFor = tuple.get();
  self->fKeyIndex = key_index;
  self->fScopedIndex = scoped_index;
  extkit::SetField(self->fScopeKeys, scope_keys.get());
  extkit::SetField(self->fLocKeys, loc_keys.get());
  return 0;
}

PyObject* GetIgnoreCaseKey(PyObject* text) { return IgnoreCaseKey(text); }

using extkit::Arg;
using MatcherInit = extkit::Method<Matcher_Init, "__init__", extkit::AsNone, Arg<"fragments">,
                                   Arg<"key_index", extkit::Size>,
                                   Arg<"scoped_index", extkit::Size>>;
using GetPathForLoc =
    extkit::Method<Matcher_GetPathForLoc, "GetPathForLoc", extkit::AsObject<>, Arg<"loc">>;
using Matches = extkit::Method<Matcher_Matches, "Matches", extkit::AsBool,
                               Arg<"entry", extkit::Exact<&PyTuple_Type, true>>>;
using IgnoreCaseKeyFn = extkit::Function<GetIgnoreCaseKey, "GetIgnoreCaseKey", extkit::AsObject<>,
                                         Arg<"text", extkit::Exact<&PyUnicode_Type, true>>>;

// Matches runs once per index entry: a one-argument row, without keyword parsing.
PyMethodDef gMethods[] = {GetPathForLoc::Def(), Matches::OneArgDef(), extkit::kEndMethods};
PyMethodDef gFunctions[] = {IgnoreCaseKeyFn::Def("The search form of a text: lower case, "
                                                 "\"_\" as \"{\"."),
                            extkit::kEndMethods};

PyMemberDef gMembers[] = {EXTKIT_READONLY_MEMBER(CFragmentMatcher, fFragments),
                          EXTKIT_READONLY_SSIZE_MEMBER(CFragmentMatcher, fKeyIndex),
                          EXTKIT_READONLY_SSIZE_MEMBER(CFragmentMatcher, fScopedIndex),
                          EXTKIT_READONLY_MEMBER(CFragmentMatcher, fScopeKeys),
                          EXTKIT_READONLY_MEMBER(CFragmentMatcher, fLocKeys),
                          {nullptr, 0, 0, 0, nullptr}};

int InternOnce(PyObject** slot, const char* text) {
  if (*slot) return 0;
  *slot = PyUnicode_InternFromString(text);
  return *slot ? 0 : -1;
}

int Body(PyObject* m) {
  PyTypeObject& t = gMatcherType;
  t.tp_new = Fields::NewNoneWithTable<&kVtab>;
  t.tp_init = MatcherInit::Init<"__init__">;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::ClearToNone;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_methods = gMethods;
  t.tp_members = gMembers;
  t.tp_doc = "Whether symbol index entries match the fragments of one search.";
  if (extkit::PublishType(m, &t, &kVtab) < 0) return -1;
  const char* sm = symrec::kModuleName;
  if (extkit::Import(sm, symrec::kRemoveAllScopeIndicies, gRemoveAllScopeIndicies) < 0 ||
      gScopeClass.Bind(sm, "CScope") < 0 || gFullyScopedClass.Bind(sm, "CFullyScopedName") < 0) {
    return -1;
  }
  Ref symrec_module(extkit::AddImportedModule(m, "symrec", sm));
  if (!symrec_module) return -1;
  if (InternOnce(&kAfterZ, "{") < 0 || InternOnce(&kUnderscore, "_") < 0 ||
      InternOnce(&gFilenameAttr, "fFilename") < 0 || InternOnce(&gNameAttr, "fName") < 0) {
    return -1;
  }
  if (!gStrLower) {
    gStrLower = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower");
    if (!gStrLower) return -1;
  }
  if (PyModule_AddObjectRef(m, "_kAfterZ", kAfterZ) < 0) return -1;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

PyTypeObject gMatcherType =
    extkit::StaticType("pysource.symsearch.CFragmentMatcher", sizeof(CFragmentMatcher),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace symsearch

EXTKIT_MODULE(symsearch, "pysource.symsearch", symsearch::Body)
