// pysource.srccodetools: scanning source text outside brackets and string literals,
// string-literal prefixes, comma-separated items, and the argument records of
// parameter, call and type-parameter lists.  Declarations shared with the modules that
// import its entry points and its classes.  Every position is a code-point index into
// a str.
#pragma once

#include <cstdint>

#include "extkit/capi.h"
#include "extkit/classes.h"

namespace srccodetools {

inline constexpr char kModuleName[] = "pysource.srccodetools";
inline constexpr Py_ssize_t kMaxEnd = PY_SSIZE_T_MAX;
inline constexpr int kMaxStopChars = 8;

// ---------------------------------------------------------------------------
// Scan state over a range of a str, read in the str's own storage width.  It does not
// own its text: whoever holds the state holds the str.  All zeros is a cleared state,
// which counts as finished.

struct tNonNestedScanStruct {
  const void* fTextData;  // the str's characters; null when cleared
  int fTextKind;          // their width: PyUnicode_1BYTE_KIND, _2BYTE_KIND or _4BYTE_KIND
  Py_ssize_t fStart;
  Py_ssize_t fEnd;  // exclusive
  Py_ssize_t fPos;  // fStart - 1 right after initialisation
  Py_UCS4 fChar;    // the character at fPos; 0 at or past fEnd
  Py_ssize_t fNestingLevel;  // opening minus closing brackets passed; may go negative
  // The stop characters twice: compared with 1-byte texts, and with wider texts and
  // for classifying where a search stopped.  0 where unset or out of the width's range.
  uint8_t fStopChars8[kMaxStopChars];
  uint16_t fStopChars16[kMaxStopChars];
  // The bytes a scan of a 1-byte text stops at, one bit each: the brackets, the quotes
  // and fStopChars8 (an unset entry standing for NUL), so that the scan tests each
  // character once.
  uint64_t fCandidates8[4];
};

// ---------------------------------------------------------------------------
// Optional-argument records: the count given, then the values in declared order.

struct NonNestedScannerInitArgs : extkit::OptArgs {
  Py_ssize_t to_scan_start_i = 0;
  Py_ssize_t to_scan_end_i = kMaxEnd;
};
struct AcquireNonNestedScannerArgs : extkit::OptArgs {
  Py_ssize_t to_scan_start_i = 0;
  Py_ssize_t to_scan_end_i = kMaxEnd;
};
// Borrowed objects; a null object counts as None.
struct ArgTextInfoInitArgs : extkit::OptArgs {
  PyObject* name = Py_None;
  Py_ssize_t pos_index = -1;
  PyObject* prefix = Py_None;
  PyObject* type_hint = Py_None;
  PyObject* value = Py_None;
  int pos_only = 0;
  int kw_only = 0;
  PyObject* pre_walrus = Py_None;
  PyObject* slice_value = Py_None;
};
// Each value replaces the field of that name; a value not given (or null) keeps it.
// `pos_index` must have an integer index and the flags are taken by their truth.
struct ArgTextInfoReplaceArgs : extkit::OptArgs {
  PyObject* name = nullptr;
  PyObject* pos_index = nullptr;
  PyObject* prefix = nullptr;
  PyObject* type_hint = nullptr;
  PyObject* value = nullptr;
  PyObject* pos_only = nullptr;
  PyObject* kw_only = nullptr;
  PyObject* pre_walrus = nullptr;
  PyObject* slice_value = nullptr;
};
struct GetItemListFromCommaSepArgs : extkit::OptArgs {
  Py_ssize_t start_i = 0;
  Py_ssize_t end_i = kMaxEnd;
  int strip = 1;
};
struct GetStringPrefixArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
};
struct IsStringStartArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
};
struct ParseDefArgsArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
  int from_pyi_file = 0;
  int all_pos_only_args = 0;
};
struct ParseDefSubscriptsArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
};
struct ParseInvokeArgsArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
};
struct ParseSingleInvokeArgArgs : extkit::OptArgs {
  PyObject* name = Py_None;  // borrowed
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
  int allow_prefix = 0;
  int allow_slice_value = 0;
  int raise_if_parse_error = 0;
};

// ---------------------------------------------------------------------------
// Classes.  Each layout starts with its C-level method table.  Operations that answer
// an int report failure with -2 and an exception set, those that answer an object
// with null.

struct CNonNestedScanner;
struct CArgTextInfo;
struct CCommaSeperatedItemsScanner;

struct CNonNestedScanner_vtab {
  int (*InitWith)(CNonNestedScanner* self, PyObject* to_scan, PyObject* to_find,
                  const NonNestedScannerInitArgs* opt);  // 0
  int (*Clear)(CNonNestedScanner* self);                 // 0
  int (*Next)(CNonNestedScanner* self);  // 1: a step was made; 0: already finished
  int (*Done)(CNonNestedScanner* self);  // 1 or 0
  int (*Release)(CNonNestedScanner* self);  // 0; the scanner goes back to the pool
};

struct CNonNestedScanner {
  PyObject_HEAD
  const CNonNestedScanner_vtab* vtab;
  tNonNestedScanStruct _fNonNestedScanStruct;
  PyObject* fToScan;      // str, or None when clear
  Py_ssize_t fCurrIndex;  // position of the last stop reported; -1 before the first
  Py_UCS4 fCurrChar;      // its character; 0 for the end of the range
};

struct CArgTextInfo_vtab {
  Py_hash_t (*_CalcHashValue)(CArgTextInfo* self);  // -1 with an exception
  int (*_ResetHashValue)(CArgTextInfo* self);       // 0
  int (*InitWith)(CArgTextInfo* self, const ArgTextInfoInitArgs* opt);  // 0
  CArgTextInfo* (*_replace)(CArgTextInfo* self, const ArgTextInfoReplaceArgs* opt);
  // `self` itself, with a new reference, when nothing changes.
  CArgTextInfo* (*_replace_pos_only)(CArgTextInfo* self, int pos_only);
  CArgTextInfo* (*_replace_pos_index)(CArgTextInfo* self, Py_ssize_t pos_index);
  PyObject* (*ToDeclString)(CArgTextInfo* self);  // str or None
};

// One parameter, call argument or subscript item as text.  Every text is a str or
// None; importers read the fields and never write them.
struct CArgTextInfo {
  PyObject_HEAD
  const CArgTextInfo_vtab* vtab;
  PyObject* name;
  Py_ssize_t pos_index;  // -1 for none
  PyObject* prefix;      // "*" or "**" before a name, or the bare marker "*" or "/"
  PyObject* type_hint;
  PyObject* value;
  bool pos_only;
  bool kw_only;
  PyObject* pre_walrus;   // the text before ":="
  PyObject* slice_value;  // a slice item's text, in place of `value`
  Py_hash_t _hash_value;  // -1 while not computed
};

struct CCommaSeperatedItemsScanner_vtab {
  int (*Clear)(CCommaSeperatedItemsScanner* self);  // 0
  int (*InitWith)(CCommaSeperatedItemsScanner* self, PyObject* s, Py_ssize_t start_i,
                  Py_ssize_t end_i);  // 0
  Py_ssize_t (*GetInternalSepCount)(CCommaSeperatedItemsScanner* self);
  PyObject* (*_ResetInternalSepAttribs)(CCommaSeperatedItemsScanner* self);  // None
  int (*Next)(CCommaSeperatedItemsScanner* self);     // 1: on an item; 0: exhausted
  int (*Release)(CCommaSeperatedItemsScanner* self);  // 0
  int (*Done)(CCommaSeperatedItemsScanner* self);     // 1 or 0
  PyObject* (*GetSlice)(CCommaSeperatedItemsScanner* self, Py_ssize_t start_i,
                        Py_ssize_t end_i, int strip);
  PyObject* (*GetItemAsStrOrList)(CCommaSeperatedItemsScanner* self, int strip);
};

struct CCommaSeperatedItemsScanner {
  PyObject_HEAD
  const CCommaSeperatedItemsScanner_vtab* vtab;
  tNonNestedScanStruct _fNonNestedScanStruct;
  PyObject* fToScan;     // str, or None when clear
  Py_ssize_t fItemStart;  // -1 before the first item and after the last
  Py_ssize_t fItemEnd;    // the comma ending the item, or where the scan ended
  // The current item's internal separators, (text, position) pairs in text order; None
  // while it has none, never an empty list.
  PyObject* fInternalSepInfoList;
};

// ---------------------------------------------------------------------------
// The export table, in published order.

EXTKIT_FUNCTION(GetItemListFromCommaSep, PyObject*,
                (PyObject*, const GetItemListFromCommaSepArgs*));
EXTKIT_FUNCTION(GetStringPrefix, PyObject*, (PyObject*, const GetStringPrefixArgs*));
EXTKIT_FUNCTION(ParseDefArgs, PyObject*, (PyObject*, const ParseDefArgsArgs*));
EXTKIT_FUNCTION(ParseDefSubscripts, PyObject*, (PyObject*, const ParseDefSubscriptsArgs*));
EXTKIT_FUNCTION(ParseInvokeArgs, PyObject*, (PyObject*, const ParseInvokeArgsArgs*));
EXTKIT_FUNCTION(IsStringStart, int, (PyObject*, const IsStringStartArgs*));
EXTKIT_FUNCTION(ParseSingleInvokeArg, PyObject*,
                (PyObject*, Py_ssize_t, const ParseSingleInvokeArgArgs*));
EXTKIT_FUNCTION(AcquireNonNestedScanner, CNonNestedScanner*,
                (PyObject*, PyObject*, const AcquireNonNestedScannerArgs*));

using NonNestedScannerClass = extkit::ImportedClass<CNonNestedScanner, CNonNestedScanner_vtab>;
using ArgTextInfoClass = extkit::ImportedClass<CArgTextInfo, CArgTextInfo_vtab>;

// What an importing module binds from pysource.srccodetools.  One copy per module.
struct Shared {
  GetItemListFromCommaSep_fn* GetItemListFromCommaSep = nullptr;
  GetStringPrefix_fn* GetStringPrefix = nullptr;
  ParseDefArgs_fn* ParseDefArgs = nullptr;
  ParseDefSubscripts_fn* ParseDefSubscripts = nullptr;
  ParseInvokeArgs_fn* ParseInvokeArgs = nullptr;
  IsStringStart_fn* IsStringStart = nullptr;
  ParseSingleInvokeArg_fn* ParseSingleInvokeArg = nullptr;
  AcquireNonNestedScanner_fn* AcquireNonNestedScanner = nullptr;
  NonNestedScannerClass scanner;
  ArgTextInfoClass arg_text_info;
};
inline Shared gShared;

// Binds gShared in an importing module: the two shared classes, then the entries in
// published order.
inline int ImportShared() {
  using extkit::Import;
  if (gShared.scanner.Bind(kModuleName, "CNonNestedScanner") < 0 ||
      gShared.arg_text_info.Bind(kModuleName, "CArgTextInfo") < 0 ||
      Import(kModuleName, kGetItemListFromCommaSep, gShared.GetItemListFromCommaSep) < 0 ||
      Import(kModuleName, kGetStringPrefix, gShared.GetStringPrefix) < 0 ||
      Import(kModuleName, kParseDefArgs, gShared.ParseDefArgs) < 0 ||
      Import(kModuleName, kParseDefSubscripts, gShared.ParseDefSubscripts) < 0 ||
      Import(kModuleName, kParseInvokeArgs, gShared.ParseInvokeArgs) < 0 ||
      Import(kModuleName, kIsStringStart, gShared.IsStringStart) < 0 ||
      Import(kModuleName, kParseSingleInvokeArg, gShared.ParseSingleInvokeArg) < 0) {
    return -1;
  }
  return Import(kModuleName, kAcquireNonNestedScanner, gShared.AcquireNonNestedScanner);
}

}  // namespace srccodetools
