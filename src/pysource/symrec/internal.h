// pysource.symrec internals: what the module's sources share (the module state, the
// small helpers, interned names and text constants, the class layouts private to the
// module and the declarations of the functions and method tables that one source
// defines and another uses).  Importers include pysource/symrec.h instead.
#pragma once

#include "pysource/symrec.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "extkit/debugchecks.h"
#include "extkit/freelist.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/_quickget.h"
#include "pysource/octetbuf.h"
#include "pysource/placememo.h"
#include "pysource/srccodetools.h"
#include "zirkbase/destroyable.h"

namespace symrec::var {
// The exported variables, published by address; defined in startup.cpp.
#define SYMREC_DECLARE_OBJECT(name) extern PyObject* name;
// Each declaration macro supplies its own semicolon, so the variable lists expanded below can name
// their entries without separators. A name added to a list is declared here with no further edit,
// but it still needs a definition of the same type in namespace symrec::var.
#define SYMREC_DECLARE_SSIZE(name) extern Py_ssize_t name;
#define SYMREC_DECLARE_KIND(name) extern char name;
SYMREC_OBJECT_VARIABLES(SYMREC_DECLARE_OBJECT)
SYMREC_SSIZE_VARIABLES(SYMREC_DECLARE_SSIZE)
SYMREC_KIND_VARIABLES(SYMREC_DECLARE_KIND)
#undef SYMREC_DECLARE_OBJECT
#undef SYMREC_DECLARE_SSIZE
#undef SYMREC_DECLARE_KIND
}  // namespace symrec::var

namespace symrec {
using extkit::OptGiven;
using extkit::Ref;
using extkit::gDebugChecks;

// The module state, defined in startup.cpp.
extern PyObject* gModuleDict;
}  // namespace symrec

namespace symrec::var {
// Declared by hand with its concrete struct type rather than through the lists above, so C++
// callers can reach its members without a cast from PyObject*. The definition must sit in
// symrec::var with this exact type to link.
extern _CExprOps* exprops;
extern _CPackedOps* packedops;
}  // namespace symrec::var

namespace symrec {
extern PyObject* gSentinel;
extern _CScopeCache* gScopeCache;
extern PyObject* gSearchSlot;
extern PyObject* gBuiltinPrint;

// Entries bound from the other modules.
struct Imported {
  // The function pointers start out null, and the wrappers further down (AsUtf8, Intern,
  // StrFromUtf8) call through them without a check. Binding must therefore be complete before any
  // of those helpers runs; a call made earlier would jump through a null pointer.
  octetbuf::ReleaseWritableOctetBuf_fn* ReleaseWritableOctetBuf = nullptr;
  octetbuf::ObtainWritableOctetBuf_fn* ObtainWritableOctetBuf = nullptr;
  textkit::Intern_fn* Intern = nullptr;
  textkit::AsUtf8_fn* AsUtf8 = nullptr;
  textkit::BytesForInteger_fn* BytesForInteger = nullptr;
  textkit::AsStrFromPtr_fn* AsStrFromPtr = nullptr;
  textkit::AsUtf8FromPtr_fn* AsUtf8FromPtr = nullptr;
  textkit::CharOffsetForUtf8Offset_fn* CharOffsetForUtf8Offset = nullptr;
  textkit::IntegerForBytes_fn* IntegerForBytes = nullptr;
  textkit::Utf8Len_fn* Utf8Len = nullptr;
  textkit::GetOneByte_fn* GetOneByte = nullptr;
  quickget::JoinSortedInfoBytes_fn* JoinSortedInfoBytes = nullptr;
  quickget::Tokenize_fn* Tokenize = nullptr;
  quickget::GetTokenEnd_fn* GetTokenEnd = nullptr;
  quickget::GetTokenEndUtf8PtrAndLen_fn* GetTokenEndUtf8PtrAndLen = nullptr;
  quickget::GetTokenType_fn* GetTokenType = nullptr;
  quickget::GetTokenTypeFromUtf8Ptr_fn* GetTokenTypeFromUtf8Ptr = nullptr;
  placememo::GetLocCache_fn* GetLocCache = nullptr;
  srccodetools::ParseDefArgs_fn* ParseDefArgs = nullptr;
  srccodetools::ParseDefSubscripts_fn* ParseDefSubscripts = nullptr;
  PyTypeObject* type_type = nullptr;
  PyTypeObject* bool_type = nullptr;
  PyTypeObject* complex_type = nullptr;
  octetbuf::WritableOctetBufClass writer;
  octetbuf::EncodedOctetBufReaderClass reader;
  placememo::PlaceMemoClass place_memo;
  srccodetools::NonNestedScannerClass scanner;
  srccodetools::ArgTextInfoClass arg_text_info;
};
// One instance serves all the sources that include this header, so an entry bound once is seen by
// each of them.
extern Imported gImp;

// Names interned once at load.
struct Names {
  // The members have no initialisers, but gNames has static storage, so each one is null until the
  // load step fills it. EndsWith and StartsWith pass members straight to a method call, so they
  // need the names in place first.
  PyObject* kScopeNameSep;
  PyObject* kClassInstanceSuffixAsStr;
  PyObject* kPackageDirScope;
  PyObject* LeafScopeNameHasIndex;
  PyObject* strip;
  PyObject* startswith;
  PyObject* endswith;
  PyObject* replace;
  PyObject* fUrl;
  PyObject* ast;
  PyObject* parse;
  PyObject* mode;
  PyObject* eval;
  PyObject* Expression;
  PyObject* Constant;
  PyObject* body;
  PyObject* value;
  PyObject* location;
  PyObject* CResourceLocation;
  PyObject* kAugAssignPrefix;
  PyObject* kAugAssignKind;
  PyObject* BuildConditionalInfo;
  PyObject* _GeUtf8SpecializationReplaceLen;
};
extern Names gNames;

// Text constants made once at load.
struct Texts {
  // The plain members are str objects and those with the b_ prefix are bytes; the two never
  // compare equal in Python, so pick the one that matches the operand's type. The struct keeps its
  // own references: code that returns a member to a caller expecting ownership must take a new
  // reference first.
  PyObject* empty;      // ""
  PyObject* star;       // "*"
  PyObject* dir;        // "<dir>"
  PyObject* dot;        // "."
  PyObject* bar;        // "|"
  PyObject* colon;      // ":"
  PyObject* lsqb;       // "["
  PyObject* rsqb;       // "]"
  PyObject* lpar;       // "("
  PyObject* rpar;       // ")"
  PyObject* lt;         // "<"
  PyObject* pyi;        // ".pyi"
  PyObject* b_empty;    // b""
  PyObject* b_dot;      // b"."
  PyObject* b_bar;      // b"|"
  PyObject* b_lsqb;     // b"["
  PyObject* b_rsqb;     // b"]"
  PyObject* b_rpar;     // b")"
  PyObject* b_gt;       // b">"
  PyObject* b_comma;    // b","
  PyObject* b_colon;    // b":"
  PyObject* b_semi;     // b";"
  // Four bytes, a backslash followed by x3a, and not the single byte 0x3A. The text stands for a
  // colon while containing none, so a search for b":" does not stop at it. The semicolon's form
  // below works the same way.
  PyObject* b_esc_colon;  // b"\\x3a"
  PyObject* b_esc_semi;   // b"\\x3b"
};
extern Texts gText;

// Declared as an array, so sizeof counts the terminating null: it gives 11 here for 10 characters
// of text. Subtract one when using sizeof as the length of a prefix comparison.
inline constexpr char kDefLinePrefix[] = "<def-line-";
inline constexpr char kTypeAliasPrefix[] = "<type-";

// ---------------------------------------------------------------------------
// Small helpers shared by the module's sources.

using extkit::Obj;

// Gives an owned reference, so the result can be returned directly from a function whose caller
// will release it.
inline PyObject* NewNone() { return Py_NewRef(Py_None); }

using extkit::RaiseNoneAttribute;

using extkit::RaiseNotSubscriptable;

// Uses the interpreter's own wording for a bad str index, so a failure in CharAt reads the same as
// one from Python code.
inline void RaiseStringIndex() { PyErr_SetString(PyExc_IndexError, "string index out of range"); }

// AssertionError whose message is `prefix` followed by the repr of `o`.
inline void RaiseAssertionWithRepr(const char* prefix, PyObject* o) {
  // %R runs the object's repr, which may itself raise. In that case text is null and the repr's
  // exception stays set in place of the AssertionError, so an exception is pending on return
  // either way.
  Ref text(PyUnicode_FromFormat("%s%R", prefix, o));
  if (text) PyErr_SetObject(PyExc_AssertionError, text.get());
}

// A Python-only constant, read from the module namespace at each use; new reference.
inline PyObject* ModuleConst(PyObject* name) {
  // Looking the name up each time means that a constant rebound in the module namespace takes
  // effect at once. The dictionary returns a borrowed reference, hence the Py_NewRef on the next
  // line, which keeps the value alive even if the entry is later replaced.
  PyObject* v = PyDict_GetItemWithError(gModuleDict, name);
  if (v) return Py_NewRef(v);
  // A null from the look-up has two meanings: the key is absent, or hashing or comparing it
  // failed. Only the first becomes a NameError; an exception already set is left as it is.
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

// The null second argument means that no optional arguments are given; AsStrSlice passes a filled
// struct in the same place.
inline PyObject* AsStr(PyObject* o) { return textkit::gShared.AsStr(o, nullptr); }

inline PyObject* AsStrSlice(PyObject* o, Py_ssize_t start, Py_ssize_t end) {
  textkit::AsStrArgs args;
  // Says how many optional arguments are supplied, here start and end. It has to agree with the
  // fields filled in below.
  args.n = 2;
  args.start = start;
  args.end = end;
  return textkit::gShared.AsStr(o, &args);
}

// The result is an owned reference, which ToUtf8 hands straight to a Ref. It may be None as well
// as bytes, so test for that before using the PyBytes macros on it.
inline PyObject* AsUtf8(PyObject* o) { return gImp.AsUtf8(o, nullptr); }

inline PyObject* Intern(PyObject* s) { return gImp.Intern(s); }

// The range is given as two offsets from p, not as a pointer and a length: to convert three bytes
// beginning at offset 5, pass 5 and 8.
inline PyObject* StrFromUtf8(const char* p, Py_ssize_t start, Py_ssize_t end) {
  return gImp.AsStrFromPtr(p, start, end);
}

// The UTF-8 bytes of a str (its cached form) or a bytes value, borrowed from `o`;
// null without an exception for anything else.
inline const char* DirectUtf8(PyObject* o, Py_ssize_t* n) {
  // Subclasses of bytes are accepted here, while the str test below is exact, so an instance of a
  // str subclass falls through to the null return.
  if (PyBytes_Check(o)) {
    *n = PyBytes_GET_SIZE(o);
    return PyBytes_AS_STRING(o);
  }
  // The interpreter caches the encoded form inside the str, so the pointer stays valid for as long
  // as the object lives and must not be freed. A str holding a lone surrogate cannot be encoded:
  // the result is then null with an exception set, and callers must tell that apart from the plain
  // null below.
  if (PyUnicode_CheckExact(o)) return PyUnicode_AsUTF8AndSize(o, n);
  return nullptr;
}

// The UTF-8 form of a name as AsUtf8 gives it: exact str and bytes without a call,
// anything else through AsUtf8 (None stays None, which `holder` then holds).
struct Utf8 {
  // Keeps alive the object whose buffer p points into. Copying p out and letting this struct go
  // away can leave the pointer dangling.
  Ref holder;
  const char* p = nullptr;
  Py_ssize_t n = 0;
  // Check this before reading p: for None, p is null and n is 0. An empty name also has n equal to
  // 0 but a non-null p, so the length alone does not separate the two.
  bool is_none() const { return holder.get() == Py_None; }
};

inline bool ToUtf8(PyObject* o, Utf8* out) {
  // Both tests are exact, so DirectUtf8 recognises whatever gets through and can give null only
  // with an exception set. That is what lets the false return below always mean a pending
  // exception.
  if (PyBytes_CheckExact(o) || PyUnicode_CheckExact(o)) {
    out->p = DirectUtf8(o, &out->n);
    if (!out->p) return false;
    out->holder = Ref::borrow(o);
    return true;
  }
  out->holder = Ref(AsUtf8(o));
  if (!out->holder) return false;
  // None counts as success and leaves p and n at their defaults. For any other result the PyBytes
  // macros read the object without a type check, relying on AsUtf8 to return either bytes or None.
  if (out->holder.get() != Py_None) {
    out->p = PyBytes_AS_STRING(out->holder.get());
    out->n = PyBytes_GET_SIZE(out->holder.get());
  }
  return true;
}

// Whether `s` ends (starts) with `fix`: str and bytes directly, anything else through
// its method, so that None fails as the method look-up on it does.  1, 0 or -1.
inline int TailMatch(PyObject* s, PyObject* fix, bool at_end, PyObject* method) {
  // The direct path needs both operands to be str. If either is something else, bytes included,
  // the method call below decides, and a mix of str and bytes raises the usual TypeError there.
  if (PyUnicode_Check(s) && PyUnicode_Check(fix)) {
    // The direction argument is 1 to match at the end and -1 to match at the start. The bounds 0
    // and PY_SSIZE_T_MAX cover the whole string, since the call clamps the end to the length.
    const Py_ssize_t r = PyUnicode_Tailmatch(s, fix, 0, PY_SSIZE_T_MAX, at_end ? 1 : -1);
    return r < 0 ? -1 : static_cast<int>(r);
  }
  // None has no such method, so the look-up raises AttributeError and the function returns -1.
  Ref r(PyObject_CallMethodOneArg(s, method, fix));
  if (!r) return -1;
  // PyObject_IsTrue already answers 1, 0 or -1, the same convention as this function, so its
  // result passes through unchanged.
  return PyObject_IsTrue(r.get());
}

// Three-way result: -1 means that an exception is set. Used directly as a condition, -1 would
// count as a match, so compare against 0 first.
inline int EndsWith(PyObject* s, PyObject* fix) { return TailMatch(s, fix, true, gNames.endswith); }
inline int StartsWith(PyObject* s, PyObject* fix) { return TailMatch(s, fix, false, gNames.startswith); }

// The code point of an exact str at `i`, with the interpreter's indexing errors.
// 0xFFFFFFFF with an exception set.
inline constexpr Py_UCS4 kNoChar = 0xFFFFFFFF;

inline Py_UCS4 CharAt(PyObject* s, Py_ssize_t i) {
  // The check guards the PyUnicode macros further down, which read the object's memory without
  // testing its type. None gets its own branch so that the error is the one for subscripting None.
  if (!PyUnicode_Check(s)) {
    if (s == Py_None) {
      RaiseNotSubscriptable(s);
    } else {
      extkit::RaiseExpected("str", s);
    }
    // No real character can equal this value, because code points end at 0x10FFFF. Callers can
    // therefore detect failure from the result alone.
    return kNoChar;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  // Negative indexes count from the end, as in Python. For "abc", -1 becomes 2 and reads "c",
  // while -4 becomes -1 and fails the range check below. For an empty string every index fails.
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    RaiseStringIndex();
    return kNoChar;
  }
  return PyUnicode_READ_CHAR(s, i);
}

// The parameter is unsigned because it indexes a table. Where plain char is signed, a UTF-8 byte
// of 0x80 or above would be a negative index, which is why FindBracketOrQuote casts before
// calling.
inline bool IsBracketOrQuote(unsigned char c) { return quickget::kBracketOrQuoteBytes[c]; }

// The first offset from `start` before `end` holding a bracket or a quote, else `end`
// (`start` when it is not before `end`).
inline Py_ssize_t FindBracketOrQuote(const char* p, Py_ssize_t start, Py_ssize_t end) {
  // The block skip passes quickly over stretches with no marked byte, and the loop below then
  // settles the exact position one byte at a time. For "ab[c" with start 0 and end 4 the result is
  // 2. Working on bytes is sound in UTF-8, since brackets and quotes are ASCII and never occur
  // inside a multi-byte character.
  Py_ssize_t i = quickget::BracketOrQuoteMarks::SkipUnmarkedBlocks(p, start, end);
  while (i < end && !IsBracketOrQuote(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

inline bool HasBracketOrQuote(const char* p, Py_ssize_t start, Py_ssize_t end) {
  // A search that finds nothing returns end, and an empty or reversed range returns start, which
  // is not below end. Both cases therefore give false.
  return FindBracketOrQuote(p, start, end) < end;
}

// Characters in the first `offset` bytes of UTF-8 text.
inline Py_ssize_t CharsInUtf8(const char* p, Py_ssize_t offset) {
  Py_ssize_t count = 0;
  // Each character has exactly one byte that is not a continuation byte, so counting those counts
  // characters. For "aé", three bytes long, offset 3 gives 2. Offset 2, which falls inside the
  // second character, also gives 2, because its first byte has been passed.
  for (Py_ssize_t i = 0; i < offset; ++i) count += !textkit::IsContinuationByte(p[i]);
  return count;
}

// UTF-8 bytes of the first `chars` characters of a str.
inline Py_ssize_t Utf8BytesOfChars(PyObject* s, Py_ssize_t chars) {
  // The macros here check neither the type nor the bounds: s must be a str and chars must not
  // exceed its length. A negative or zero count simply gives 0. Kind and data are read once
  // because they stay the same for the whole loop.
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t bytes = 0;
  for (Py_ssize_t i = 0; i < chars; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    // These are the UTF-8 length limits: one byte below 0x80, two below 0x800, three below 0x10000
    // and four above. For "aé€" and chars equal to 3 the sum is 1 + 2 + 3 = 6.
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return bytes;
}
// Mind the order of the parameters: end comes before the target, and start comes after it. They
// share one integer type, so swapping them compiles without a warning.
Py_ssize_t NonNestedFindBytesPtr(const char* text, Py_ssize_t end, const char* target,
                                 Py_ssize_t target_len, Py_ssize_t start, bool last);
Py_ssize_t NonNestedFind(PyObject* text_obj, PyObject* to_find, const NonNestedFindArgs* opt);
Py_ssize_t FindFrom(PyObject* text, PyObject* to_find, Py_ssize_t start, bool last = false);
Py_ssize_t NonNestedFindBytes(PyObject* text_bytes, PyObject* s_bytes,
                              const NonNestedFindBytesArgs* opt);
Py_ssize_t _NonInlineNextNonNestedUtf8PtrIndex(const char* p, Py_ssize_t pos, Py_ssize_t end_pos);
PyObject* FindStringEnd(PyObject* text, Py_ssize_t pos);
Py_ssize_t _CountPriorSlashesUnicode(PyObject* text, Py_ssize_t i);
PyObject* _ObtainNonNestedSearch();
void _ReleaseNonNestedSearch(PyObject* non_nested);
PyObject* _CreateSinglePart(const char* p, Py_ssize_t start, Py_ssize_t end, bool as_str,
                            bool strip);
PyObject* _NonNestedSplitImpl(PyObject* text, PyObject* sep_bytes, Py_ssize_t start,
                              Py_ssize_t end, int strip);
PyObject* NonNestedSplit(PyObject* text, PyObject* sep, const NonNestedSplitArgs* opt);
PyObject* NonNestedSplitUnicode(PyObject* text, PyObject* sep, Py_ssize_t start, Py_ssize_t end,
                                int strip);
PyObject* NonNestedSplitBytes(PyObject* text, PyObject* sep, Py_ssize_t start, Py_ssize_t end,
                              int strip);
PyObject* SplitAll(PyObject* text, PyObject* sep);
Py_ssize_t Length(PyObject* o);
PyObject* JoinTwoScopeNames(PyObject* first, PyObject* second);
PyObject* SplitScopeNames(PyObject* scope_name);
PyObject* ParentScopeName(PyObject* scope_name);
PyObject* LeafScopeName(PyObject* scope_name);
PyObject* ParentAndLeafScopeNames(PyObject* scope_name);
PyObject* AsIntOr(PyObject* digits, PyObject* fail_value);
PyObject* SplitScopeNameFromSuffixes(PyObject* scope_name);
int IsInstanceScope(PyObject* scope_name);
PyObject* GetInstanceNameForClass(PyObject* cls_name);
PyObject* GetClassForInstanceName(PyObject* inst_name);

PyObject* EnsureScopeNameIndicies(PyObject* scope_name);
PyObject* AppendScopeSuffixes(PyObject* scope_name, PyObject* index, PyObject* subscripts);
int LeafScopeNameHasIndex(PyObject* scope_name);
int IsAfterNameTok(PyObject* s, Py_ssize_t after_pos, Py_ssize_t end_pos);
Py_ssize_t FindEndOfPossibleIndexSuffix(PyObject* maybe_scope, Py_ssize_t pos, Py_ssize_t end_pos);
quickget::CStringTokenizer* NewTokenizer(PyObject* utf8);
void NextToken(quickget::CStringTokenizer* t);
int IsSingleScopeName(PyObject* s);
PyObject* RemoveAllScopeIndicies(PyObject* scope_name, const RemoveAllScopeIndiciesArgs* opt);
PyObject* RemoveAllScopeSuffixes(PyObject* scope_name, const RemoveAllScopeSuffixesArgs* opt);
PyObject* StripSubscriptsFromLeafScopeName(PyObject* scope_name);
PyObject* RemoveAllScopeNameSubscripts(PyObject* scope_name);
PyObject* GetSpecializedClassName(PyObject* scope_name);
Py_ssize_t _GeUtf8SpecializationReplaceLen(PyObject* unspecialized, PyObject* specialized,
                                           Py_ssize_t specialized_len);
PyObject* SpecializeScopeName(PyObject* scope_name, PyObject* specialized_scope);
PyObject* SpecializeInfoBytes(PyObject* ibytes, PyObject* specialized_scope);
int ScopeNameMatches(PyObject* maybe, PyObject* scope_name);

// ---------------------------------------------------------------------------
// The two that the scope value calls; defined with the fully scoped names in
// resolved.cpp.
CFullyScopedName* FullyScopedNameWithScope(CScope* scope, PyObject* name,
                                           const FullyScopedNameWithScopeArgs* opt);
CFullyScopedName* FullyScopedForScopeName(PyObject* loc, PyObject* scope_name);

// The extern is needed because a const object at namespace scope otherwise has internal linkage in
// C++. The defining source must see this declaration too, or its table stays private to that
// source and the link fails.
extern const CScope_vtab kScopeVtab;
extern PyTypeObject gScopeType;
CScope* AsScope(PyObject* o);

CScope* Scope(PyObject* loc, PyObject* scope_name, const ScopeArgs* opt);
CScope* NormalizedScope(PyObject* loc, PyObject* scope_name, const ScopeArgs* opt);
CScope* GlobalScope(PyObject* loc);
Py_hash_t Scope_hash(PyObject* o);
PyObject* Scope_richcompare(PyObject* a, PyObject* b, int op);
PyObject* Scope_repr(PyObject* o);
void Scope_dealloc(PyObject* o);
PyObject* Scope_new(PyTypeObject*, PyObject*, PyObject*);
// A constant holding a function pointer, not a function, so it is defined as a variable and can be
// placed directly in a type's tp_init slot.
extern const initproc Scope_init;

extern const _CScopeCache_vtab kCacheVtab;
// An array of unknown bound: sizeof cannot be applied to it here. The interpreter finds the end of
// such a table by its zeroed last entry, so new methods go before that entry.
extern PyMethodDef gCacheMethods[];
_CScopeCache* AsCache(PyObject* o);
PyObject* Cache_new(PyTypeObject* type, PyObject*, PyObject*);
extern const initproc Cache_init;

using CacheGc = extkit::GcFields<&_CScopeCache::_fScopeDict, &_CScopeCache::_fWeakRefDict,
                                  &_CScopeCache::_fRecentRefs, &_CScopeCache::_fRefCallback>;
int Cache_clear(PyObject* o);
CScope* WildcardScope(PyObject* loc);
PyObject* DefLineScope(PyObject* scope_name);
extern const _CScopeNameOps_vtab kOpsVtab;
int IsTupleLiteral(PyObject* code);
int IsWrappedInParens(PyObject* s);
int IsDictLiteral(PyObject* s);
PyObject* DropParens(PyObject* s);
int IsFloat(PyObject* o);
int IsAtomExpr(PyObject* s);
PyObject* ObjectForStringLiteral(PyObject* s);
PyObject* ObjectForConstantLiteral(PyObject* s);
PyObject* EncodeStringLiteral(PyObject* s);
PyObject* DecodeStringLiteral(PyObject* s);
int IsPrivateName(PyObject* name);
int IsSemiPrivateName(PyObject* name, const IsSemiPrivateNameArgs* opt);
int IsSingleNameToken(PyObject* s);
int IsSingleNameWithSuffixes(PyObject* b, Py_ssize_t start_pos);
int IsIndexedArgName(PyObject* s);
int AllDotsInSlice(PyObject* s, Py_ssize_t start, Py_ssize_t end);
int IsNamedTypingSymbol(PyObject* ibytes, PyObject* sym, Py_ssize_t start);
PyObject* IsPyiFileloc(PyObject* loc);
// Works on a run of count object pointers beginning at first, so the fields must be adjacent in
// the struct. Reordering a class, or placing another kind of member between them, changes what the
// run covers.
void ClearFields(PyObject** first, int count);
int VisitFields(PyObject** first, int count, visitproc visit, void* arg);
// The slot in the vtable is a function pointer; removing the pointer leaves its function type, so
// this declares a function with exactly the slot's signature. The written-out declarations near
// the end of the header name the same functions and have to change together with the slot.
extern std::remove_pointer_t<decltype(_CExprOps_vtab::IsDottedName)> Ops_IsDottedName;
extern std::remove_pointer_t<decltype(_CExprOps_vtab::IsSlotName)> Ops_IsSlotName;
extern std::remove_pointer_t<decltype(_CExprOps_vtab::SplitSubscriptsIntoTerms)> Ops_SplitSubscriptsIntoTerms;
extern std::remove_pointer_t<decltype(_CExprOps_vtab::GetLocAndScopeFromDotImportStr)> Ops_GetLocAndScopeFromDotImportStr;
extern const CSingleResolvedInfo_vtab kSingleResolvedVtab;
extern const CFullyScopedName_vtab kFullyScopedNameVtab;
extern const _CExprOps_vtab kExprOpsVtab;

extern const CKindFilter_vtab kKindFilterVtab;
extern const _CPackedOps_vtab kPackedOpsVtab;

// Without Py_TPFLAGS_BASETYPE a Python class cannot derive from the type; kOpen adds that flag for
// the types that may be subclassed.
inline constexpr unsigned long kFinal = Py_TPFLAGS_DEFAULT;
inline constexpr unsigned long kOpen = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
// Only the collector bit, to be combined with one of the two above. A type that carries it must
// also supply a traverse function, and its deallocator must untrack the object before releasing
// fields.
inline constexpr unsigned long kGC = Py_TPFLAGS_HAVE_GC;
extern PyTypeObject gSingleResolvedType;
extern PyTypeObject gFullyScopedNameType;
extern PyTypeObject gUnpackedClassInfoType;
extern PyTypeObject gDefInfoType;
extern PyTypeObject gDeclTypeParamType;

// Turns an object and a member pointer into the address that ClearFields and VisitFields take as
// their first argument. The cast is unchecked, so o must really have T's layout. The member has to
// be a PyObject*, otherwise the return does not compile.
template <class T, class Field>
PyObject** FirstField(PyObject* o, Field T::* first) {
  return &(reinterpret_cast<T*>(o)->*first);
}
void SingleResolved_dealloc(PyObject* o);
void FullyScopedName_dealloc(PyObject* o);
void DefInfo_dealloc(PyObject* o);
void DeclTypeParam_dealloc(PyObject* o);

// The scope name and the bases text take no part in a cycle; the release takes all three.
using UnpackedClassInfoGc = extkit::GcFields<&CUnpackedClassInfo::decl_type_params>;
void UnpackedClassInfo_dealloc(PyObject* o);

using KindFilterGc = extkit::GcFields<&CKindFilter::fValidKinds>;

// The operation singletons: no fields, only their method tables.
template <class T, const auto* Vtab>
PyObject* OpsNew(PyTypeObject* type, PyObject*, PyObject*) {
  // Allocating through the type's own tp_alloc gives a subclass instance its full size. The
  // constructor arguments are ignored here, so this step raises nothing about them.
  PyObject* o = type->tp_alloc(type, 0);
  // Has to be set before the object is handed out, because C++ callers dispatch through this table
  // and allocation leaves it null.
  if (o) reinterpret_cast<T*>(o)->vtab = Vtab;
  return o;
}
void PlainDealloc(PyObject* o);
PyObject* BuiltinTypeNames_new(PyTypeObject* type, PyObject*, PyObject*);
extern const initproc BuiltinTypeNames_init;
int BuiltinTypeNames_traverse(PyObject* o, visitproc visit, void* arg);
int BuiltinTypeNames_clear(PyObject* o);
void BuiltinTypeNames_dealloc(PyObject* o);
extern PyMemberDef gBuiltinTypeNamesMembers[];

// Bytes constants used by the packers.
struct Seps {
  PyObject* space;    // b" "
  PyObject* suffix;   // b" :L"
  PyObject* eq;       // b"="
  PyObject* lpar;     // b"("
  PyObject* rpar_sp;  // b") "
};
extern Seps gSep;

using Packed = _CPackedOps;
// The functions taking Packed* receive the operations object first, as methods do. The Build
// functions below are plain functions and take only their data.
char Kind(Packed*, PyObject* ibytes, const KindArgs* opt);
Py_ssize_t FindLogicalIndexSuffixStart(Packed*, PyObject* ibytes);
Py_ssize_t FindNonSuffixEnd(Packed*, PyObject* ibytes);
PyObject* UnpackFullImportName(Packed*, PyObject* ibytes);
PyObject* UnpackTypedLiteral(Packed*, PyObject* ibytes, const UnpackTypedLiteralArgs* opt);
// The class name of a typed literal's class field (GetClassForInstanceName of its
// instance name), made without the literal's own text.
PyObject* TypedLiteralClassName(PyObject* ibytes);
PyObject* BuildLiteralInfo(PyObject* type_name, PyObject* literal);
PyObject* BuildConditionalInfo(PyObject* cond, PyObject* info);
PyObject* BuildArgInfo(Py_ssize_t arg_i, PyObject* callable_name);
PyObject* BuildDecoratorInfo(Py_ssize_t index, PyObject* code);
int JoinTokensInto(PyObject* toks, Py_ssize_t lo, Py_ssize_t hi, PyObject* out, int* state);
CDefInfo* UnpackDefInfoStr(PyObject* info_arg, const UnpackDefInfoStrArgs* opt);
CUnpackedClassInfo* UnpackClassInfo(PyObject* ibytes);

// Info-byte lists.

PyObject* EncodeUrl(PyObject* u);
PyObject* DecodeUrl(PyObject* encoded);
PyObject* PrefixWithLocationAndScope(PyObject* ibytes, PyObject* loc, PyObject* scope_name);
PyObject* PopLeadingPrefixes(PyObject* ibytes);
PyObject* FindExplicitLocationAndScope(PyObject* expr,
                                       const FindExplicitLocationAndScopeArgs* opt);
PyObject* PrefixExprWithLocationAndScope(PyObject* expr, PyObject* loc, PyObject* scope_name,
                                         const PrefixExprWithLocationAndScopeArgs* opt);
PyObject* JoinInfoBytes(PyObject* ibytes1, PyObject* ibytes2);
int InfoDefinesScope(PyObject* ibytes);
PyObject* ScopeNameDefinedByInfo(PyObject* ibytes);

// Allocates an instance whose first kFields members all hold None, so that reading one before the
// init function has run gives None and not a null pointer. Choose kFields to match the struct: a
// larger number writes past its object fields, and a smaller one leaves the rest null.
template <class T, int kFields>
PyObject* NoneFieldsNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  // Assumes that the object fields start directly after the PyObject header. With a 16-byte header
  // and 8-byte pointers, field 0 is at byte 16 and field 1 at byte 24. A type with a vtable
  // pointer in that place cannot use this template, since the pointer would be overwritten.
  auto** fields = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + sizeof(PyObject));
  // Each slot owns its own reference to None, so the deallocator can release all the fields alike,
  // whether or not they were ever assigned.
  for (int i = 0; i < kFields; ++i) fields[i] = Py_NewRef(Py_None);
  return o;
}
extern const initproc DefInfo_init;
PyObject* DefInfo_repr(PyObject* o);
extern PyMethodDef gDefInfoMethods[];
extern PyMemberDef gDefInfoMembers[];
extern const initproc UnpackedClassInfo_init;
PyObject* UnpackedClassInfo_richcompare(PyObject* a, PyObject* b, int op);
extern PyMemberDef gClassInfoMembers[];
extern const initproc DeclTypeParam_init;
PyObject* DeclTypeParam_repr(PyObject* o);
extern PyGetSetDef gDeclTypeParamGetSet[];
PyObject* KindFilter_new(PyTypeObject* type, PyObject*, PyObject*);
extern const initproc KindFilter_init;
extern PyMemberDef gKindFilterMembers[];
extern PyGetSetDef gKindFilterGetSet[];
}  // namespace symrec

namespace symrec::py {
// The vocabulary of the Python forms' declarations (extkit/methods.h).
using extkit::Arg;
using extkit::AsBool;
using extkit::AsInt;
using extkit::AsObject;
using extkit::Function;
using extkit::Method;
using extkit::Opt;
using extkit::Truth;
using Str = extkit::Exact<&PyUnicode_Type, true>;
using Bytes = extkit::Exact<&PyBytes_Type, true>;
using ScopeOrNoneArg = extkit::InstanceOf<&gScopeType, true>;

extern PyMethodDef gPackedOpsMethods[];
extern PyMethodDef gKindFilterMethods[];
extern PyMethodDef gInfoFunctions[];
extern PyMethodDef gFunctions[];
CScope* Self(PyObject* self);
extern PyMethodDef gScopeMethods[];
extern PyMemberDef gScopeMembers[];
extern PyMemberDef gCacheMembers[];
extern PyMethodDef gOpsMethods[];
}  // namespace symrec::py

namespace symrec {
int InitResolvedNames();
CFullyScopedName* AsFsn(PyObject* o);
// Repeats an earlier declaration, which is allowed while the two agree. If the parameter types
// changed in only one of them, C++ would take it as a separate overload, and the mistake would
// show up only at link time.
CFullyScopedName* FullyScopedNameWithScope(CScope* scope, PyObject* name,
                                           const FullyScopedNameWithScopeArgs* opt);
CFullyScopedName* FullyScopedName(PyObject* loc, PyObject* scope_name, PyObject* name,
                                  const FullyScopedNameArgs* opt);
PyObject* Fsn_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
Py_hash_t Fsn_hash(PyObject* o);
PyObject* Fsn_richcompare(PyObject* a, PyObject* b, int op);
PyObject* Fsn_repr(PyObject* o);
extern PyMemberDef gFsnMembers[];
extern PyGetSetDef gFsnGetSet[];
CSingleResolvedInfo* SingleResolvedInfoWithScope(PyObject* ibytes, PyObject* scope,
                                                 const SingleResolvedInfoWithScopeArgs* opt);
CSingleResolvedInfo* SingleResolvedInfo(PyObject* ibytes, PyObject* loc, PyObject* scope_name,
                                        PyObject* conditional, const SingleResolvedInfoArgs* opt);
PyObject* CreateSingleResolvedForModule(PyObject* loc);
PyObject* CreateSingleResolvedForInstance(PyObject* arg0,
                                          const CreateSingleResolvedForInstanceArgs* opt);
PyObject* CreateSingleResolvedForClass(PyObject* arg0,
                                       const CreateSingleResolvedForClassArgs* opt);
Py_hash_t Sri_hash(PyObject* o);
PyObject* Sri_richcompare(PyObject* a, PyObject* b, int op);
PyObject* Sri_repr(PyObject* o);
PyObject* Sri_new(PyTypeObject*, PyObject* args, PyObject* kwds);
extern PyMemberDef gSriMembers[];
PyObject* EncodeUrl(PyObject* u);
PyObject* SplitTrailers(PyObject* s);
PyObject* SplitArguments(PyObject* s, const SplitArgumentsArgs* opt);
PyObject* SplitSubscripts(PyObject* s, const SplitSubscriptsArgs* opt);
Py_ssize_t FindEndSubscript(PyObject* s);
int InfoContains(PyObject* ibytes, PyObject* kinds);
int Ops_IsDottedName(_CExprOps*, PyObject* expr, const ExprRangeArgs* opt);
int Ops_IsSlotName(_CExprOps*, PyObject* expr, const ExprRangeArgs* opt);
PyObject* Ops_SplitSubscriptsIntoTerms(_CExprOps*, PyObject* s, PyObject* scope,
                                       const SplitSubscriptsIntoTermsArgs* opt);
PyObject* NonePair();
PyObject* Ops_GetLocAndScopeFromDotImportStr(_CExprOps*, PyObject* s, const ExprRangeArgs* opt);
Py_ssize_t NextMatchingTokTypeIndex(PyObject* tok_type_list, Py_ssize_t to_find,
                                    const NextMatchingTokTypeIndexArgs* opt);

// Holds the state of a Python iterator between calls. An object field added here must also join
// the MatchingInfoIterGc list below, otherwise the collector cannot see references held through
// it.
struct MatchingInfoIter {
  PyObject_HEAD
  PyObject* equivs;
  PyObject* prefixes;  // tuple
  PyObject* parts;     // list once split, else null
  // A plain integer, like done, so neither appears in the collector's field list.
  Py_ssize_t next;
  int done;
};
extern PyTypeObject gMatchingInfoIterType;

using MatchingInfoIterGc = extkit::GcFields<&MatchingInfoIter::equivs,
                                            &MatchingInfoIter::prefixes, &MatchingInfoIter::parts>;
// Has the shape of a tp_iternext function. Under that protocol a null result with no exception set
// means that the iteration has ended, and null with an exception means failure.
PyObject* MatchingInfoIter_next(PyObject* o);
}  // namespace symrec

namespace symrec::py {
extern PyMethodDef gFsnMethods[];
extern PyMethodDef gSriMethods[];
extern PyMethodDef gExprOpsMethods[];
extern PyMethodDef gResolvedFunctions[];
}  // namespace symrec::py
