// pysource.symrec scope names: the syntax and operations of scope-name strings, the
// interned scope values CScope with their cache and factories, and the scope-name
// operations object.
#include "extkit/methods.h"
#include "pysource/symrec/forms.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace symrec {
// ---------------------------------------------------------------------------
// Scope-name syntax and structural operations.

Py_ssize_t Length(PyObject* o) { return PyObject_Length(o); }

// The exact strs `parts` joined, copied once into the new str; null without an exception
// where one of them is not an exact str, null with one on failure.
template <size_t N>
[[gnu::always_inline]] static inline PyObject* JoinExactStrs(PyObject* const (&parts)[N]) {
  // PyUnicode_MAX_CHAR_VALUE gives the upper bound of a part's storage class (127, 255, 65535 or
  // 0x10FFFF), not its largest character. The largest bound over the parts therefore picks the
  // narrowest str that can hold them all: an ASCII part and a Latin-1 part give 255, a one-byte
  // str that is not ASCII.
  Py_UCS4 max_char = 0;
  Py_ssize_t length = 0;
  for (PyObject* part : parts) {
    // The type is tested before the size macros read the object, and before anything is allocated,
    // so this exit has nothing to release. It sets no exception: a caller that passes parts of
    // unknown type must ask PyErr_Occurred to tell this null from a failed allocation.
    if (!PyUnicode_CheckExact(part)) return nullptr;
    max_char = std::max(max_char, PyUnicode_MAX_CHAR_VALUE(part));
    length += PyUnicode_GET_LENGTH(part);
  }
  PyObject* joined = PyUnicode_New(length, max_char);
  if (!joined) return nullptr;
  if (max_char < 128) {
    // Nearly every scope name: ASCII parts are one byte a character, copied as bytes.
    Py_UCS1* out = PyUnicode_1BYTE_DATA(joined);
    for (PyObject* part : parts) {
      const Py_ssize_t n = PyUnicode_GET_LENGTH(part);
      std::memcpy(out, PyUnicode_DATA(part), static_cast<size_t>(n));
      out += n;
    }
    return joined;
  }
  // Parts of different widths land here. PyUnicode_CopyCharacters widens a narrower part as it
  // copies, and it accepts `joined` as a target because nobody else holds the new str yet. `at`
  // counts code points, not bytes.
  Py_ssize_t at = 0;
  for (PyObject* part : parts) {
    if (PyUnicode_CopyCharacters(joined, at, part, 0, PyUnicode_GET_LENGTH(part)) < 0) {
      Py_DECREF(joined);
      return nullptr;
    }
    at += PyUnicode_GET_LENGTH(part);
  }
  return joined;
}

// `name` with the index text `digits` in bars after it, as "%U|%U|" formats them.
static PyObject* WithIndexText(PyObject* name, PyObject* digits) {
  // With "List" and "0" the four parts give "List|0|". If a part is a str subclass the join
  // declines without an exception and the format below builds the same text; an exception left by
  // the join is passed on instead of being covered by a second try.
  PyObject* const parts[] = {name, gText.bar, digits, gText.bar};
  if (PyObject* joined = JoinExactStrs(parts)) return joined;
  if (PyErr_Occurred()) return nullptr;
  return PyUnicode_FromFormat("%U|%U|", name, digits);
}

// An empty side adds no separator: ("a", "") gives "a" and ("", "b") gives "b", while ("a", "b")
// gives "a.b" when the module's separator is ".". The second length is asked first, so two empty
// names come back as the text of `first`. The separator is read from the module at each join, so a
// changed attribute takes effect at once.
PyObject* JoinTwoScopeNames(PyObject* first, PyObject* second) {
  const Py_ssize_t n2 = Length(second);
  if (n2 < 0) return nullptr;
  if (n2 == 0) return AsStr(first);
  const Py_ssize_t n1 = Length(first);
  if (n1 < 0) return nullptr;
  if (n1 == 0) return AsStr(second);
  Ref a(AsStr(first));
  if (!a) return nullptr;
  Ref sep(ModuleConst(gNames.kScopeNameSep));
  if (!sep) return nullptr;
  Ref b(AsStr(second));
  if (!b) return nullptr;
  // Three exact strs, none empty, are copied once into the joined str.
  PyObject* const parts[] = {a.get(), sep.get(), b.get()};
  // Once these tests pass, JoinExactStrs can return null only with an exception set, so its result
  // is returned as it is. Str subclasses and empty parts go to PyNumber_Add below, where an
  // operand's own addition still applies.
  if (PyUnicode_CheckExact(parts[0]) && PyUnicode_CheckExact(parts[1]) &&
      PyUnicode_CheckExact(parts[2]) && PyUnicode_GET_LENGTH(parts[0]) > 0 &&
      PyUnicode_GET_LENGTH(parts[1]) > 0 && PyUnicode_GET_LENGTH(parts[2]) > 0) {
    return JoinExactStrs(parts);
  }
  Ref head(PyNumber_Add(a.get(), sep.get()));
  if (!head) return nullptr;
  return PyNumber_Add(head.get(), b.get());
}

// JoinScopeNames over `count` names.
static PyObject* JoinScopeNames(PyObject* const* names, Py_ssize_t count) {
  // An empty argument list counts as a caller's error where DebugCheck reports one; otherwise the
  // join of nothing is the empty str.
  if (count == 0) {
    if (!extkit::DebugCheck(false)) return nullptr;
    return Py_NewRef(gText.empty);
  }
  // A single name comes back as the same object, without a conversion to str and without a look at
  // its content.
  if (count == 1) return Py_NewRef(names[0]);
  if (count == 2) return JoinTwoScopeNames(names[0], names[1]);
  const Py_ssize_t n0 = Length(names[0]);
  if (n0 < 0) return nullptr;
  // Only an empty first name is left out. ("", "a", "b") gives "a.b", but ("a", "", "b") gives
  // "a..b". This differs from the two-name join above, which drops an empty second name as well.
  const Py_ssize_t skip = n0 == 0 ? 1 : 0;
  Ref items(PyTuple_New(count - skip));
  if (!items) return nullptr;
  for (Py_ssize_t i = skip; i < count; ++i) {
    // PyTuple_SET_ITEM takes over the reference it is given, and the names are borrowed from the
    // caller, so each one needs a reference of its own here.
    PyTuple_SET_ITEM(items.get(), i - skip, Py_NewRef(names[i]));
  }
  return PyUnicode_Join(gText.dot, items.get());
}

// The list of str parts of `scope_name`.
PyObject* SplitScopeNames(PyObject* scope_name) {
  // The separator comes from the module, as in JoinTwoScopeNames, so that splitting and joining
  // follow the same attribute.
  Ref sep(ModuleConst(gNames.kScopeNameSep));
  if (!sep) return nullptr;
  Ref parts(SplitAll(scope_name, sep.get()));
  if (!parts) return nullptr;
  // Callers go on to use the PyUnicode macros on the parts, which demand real str objects. A part
  // of another type is replaced in its list place by its text; PyList_SetItem takes over `text`
  // and releases the old item, so `part` must not be used after it.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
    PyObject* part = PyList_GET_ITEM(parts.get(), i);
    if (PyUnicode_CheckExact(part)) continue;
    PyObject* text = AsStr(part);
    if (!text) return nullptr;
    PyList_SetItem(parts.get(), i, text);
  }
  return parts.release();
}

// The parent and the leaf of a name, as the three operations below share them.
// `which`: 0 both, 1 the parent only, 2 the leaf only.
static PyObject* ParentOrLeaf(PyObject* scope_name, int which) {
  // The empty name has no parent: it gives None and the module scope name. A name without a
  // separating dot gives the module scope name as parent and itself as leaf. Otherwise the last
  // dot outside brackets and literals divides it: "a.b.c" has that dot at 3 and gives "a.b" and
  // "c", and the dot in "f[a.b]" divides nothing.
  const Py_ssize_t n = Length(scope_name);
  if (n < 0) return nullptr;
  if (n == 0) {
    if (which == 1) return NewNone();
    if (which == 2) return Py_NewRef(var::kModuleScopeName);
    return PyTuple_Pack(2, Py_None, var::kModuleScopeName);
  }
  Utf8 text;
  if (!ToUtf8(scope_name, &text)) return nullptr;
  // The search and both cuts below work on UTF-8 byte offsets. `dot` must therefore be applied to
  // text.p and not to the str, whose code point positions differ as soon as a name holds a
  // non-ASCII character.
  const Py_ssize_t dot = NonNestedFindBytesPtr(text.p, text.n, ".", 1, 0, true);
  if (dot == -2) return nullptr;
  // Only the halves that `which` asks for are built. When one of them fails its Ref stays null,
  // and releasing it returns that null together with the exception already set.
  Ref parent, leaf;
  if (dot < 0) {
    if (which != 2) parent = Ref::borrow(var::kModuleScopeName);
    if (which != 1) leaf = Ref(AsStr(scope_name));
  } else {
    if (which != 2) parent = Ref(StrFromUtf8(text.p, 0, dot));
    if (which != 1) leaf = Ref(StrFromUtf8(text.p, dot + 1, text.n));
  }
  if (which == 1) return parent.release();
  if (which == 2) return leaf.release();
  if (!parent || !leaf) return nullptr;
  return PyTuple_Pack(2, parent.get(), leaf.get());
}

PyObject* ParentScopeName(PyObject* scope_name) { return ParentOrLeaf(scope_name, 1); }
PyObject* LeafScopeName(PyObject* scope_name) { return ParentOrLeaf(scope_name, 2); }
PyObject* ParentAndLeafScopeNames(PyObject* scope_name) { return ParentOrLeaf(scope_name, 0); }

// The value of a decimal text, or `fail_value` (AsInt).
PyObject* AsIntOr(PyObject* digits, PyObject* fail_value) {
  // A single character is settled without a conversion: "7" gives 7 and "x" gives `fail_value`.
  // Longer text goes through Python's int(), so what int() accepts in bytes is accepted here, such
  // as surrounding blanks, a sign or "1_0". A text that int() refuses gives `fail_value` with the
  // exception cleared.
  Ref b(AsUtf8(digits));
  if (!b) return nullptr;
  if (b.get() == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  if (PyBytes_GET_SIZE(b.get()) == 1) {
    const char c = PyBytes_AS_STRING(b.get())[0];
    if (c >= '0' && c <= '9') return PyLong_FromLong(c - '0');
    return Py_NewRef(fail_value);
  }
  PyObject* value = PyNumber_Long(b.get());
  if (value) return value;
  PyErr_Clear();
  return Py_NewRef(fail_value);
}

// SplitScopeNameFromSuffixes into its three parts (new references).
struct Suffixes {
  Ref name;        // the name without the leaf's suffixes, the instance marker kept
  Ref index;       // int
  Ref subscripts;  // str or None
};

// SplitSuffixes of an ASCII name whose leaf ends in neither subscripts nor the
// instance marker `marker`, with a decimal index or none: the index read and cut
// where it stands.  False without an exception for any other name, which takes the
// general path (an index that is not decimal is reported there).
static bool SplitPlainSuffixes(PyObject* s, PyObject* marker, Suffixes* out) {
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s) || !PyUnicode_CheckExact(marker)) {
    return false;
  }
  const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(s));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const Py_ssize_t m = PyUnicode_GET_LENGTH(marker);
  // A closing bracket means subscripts, which this path does not read.
  if (n > 0 && p[n - 1] == ']') return false;
  // An empty marker would match the end of any name and send every call to the general path, hence
  // the test of m first. Both a match (1) and a failure (-1) leave here; the caller tells them
  // apart by the exception that a failure leaves behind.
  if (m > 0 && PyUnicode_Tailmatch(s, marker, 0, n, 1) != 0) return false;  // or failed
  Py_ssize_t cut = n;
  // Looks for the bar that opens the index, walking back from the one that closes it. Without a
  // second bar, as in "f|", nothing is cut and the index is 0. In "a|0|.b|" the bar found encloses
  // ".b", which is not made of digits, so the name goes to the general path.
  if (n > 0 && p[n - 1] == '|') {
    Py_ssize_t bar = n - 2;
    while (bar >= 0 && p[bar] != '|') --bar;
    if (bar >= 0) {
      if (bar + 1 == n - 1 || n - 1 - (bar + 1) > 18) return false;  // none, or long
      for (Py_ssize_t k = bar + 1; k < n - 1; ++k) {
        if (p[k] < '0' || p[k] > '9') return false;
      }
      cut = bar;
    }
  }
  // The index is read straight from the characters. "f" keeps cut == n and gets 0; "f|7|" has n 4
  // and cut 1, so cut + 3 == n and the digit stands at n - 2; "f|12|" has n 5 and cut 1, so the
  // digits start at 2 and number 5 - 1 - 2 = 2.
  if (cut == n) {
    out->index = Ref(PyLong_FromLong(0));
  } else if (cut + 3 == n) {
    out->index = Ref(PyLong_FromLong(p[n - 2] - '0'));
  } else {
    const std::string digits(p + cut + 1, n - cut - 2);
    out->index = Ref(PyLong_FromString(digits.c_str(), nullptr, 10));
  }
  // A false from here on means a failed call and not a name that does not fit. SplitSuffixes asks
  // PyErr_Occurred right after this function for that reason; any fields already filled are
  // overwritten if the general path runs.
  if (!out->index) return false;
  out->subscripts = Ref::borrow(Py_None);
  Ref name(cut == n ? Ref::borrow(s) : Ref(PyUnicode_Substring(s, 0, cut)));
  if (!name) return false;
  out->name = Ref(Intern(name.get()));
  return static_cast<bool>(out->name);
}

// Takes the suffixes off from the right: marker, subscripts, index; then puts the marker back on
// the name. With ":" as marker, "a.List|2|[int]:" loses ":" and then "[int]", and its last two
// bars enclose "2", which leaves the name "a.List:", the index 2 and the subscripts "[int]".
// Returns false with an exception on failure.
static bool SplitSuffixes(PyObject* scope_name, Suffixes* out) {
  Ref s(AsStr(scope_name));
  if (!s) return false;
  // A None left by AsStr is reported as a missing attribute of None, as a Python call of its
  // endswith method would report it.
  if (s.get() == Py_None) {
    RaiseNoneAttribute("endswith");
    return false;
  }
  Ref marker_text(ModuleConst(gNames.kClassInstanceSuffixAsStr));
  if (!marker_text) return false;
  // The PyUnicode macros below read the marker unchecked, so a module attribute of another type
  // has to be refused first.
  if (!PyUnicode_Check(marker_text.get())) {
    extkit::RaiseExpected("str", marker_text.get());
    return false;
  }
  if (SplitPlainSuffixes(s.get(), marker_text.get(), out)) return true;
  if (PyErr_Occurred()) return false;
  const int has_marker = EndsWith(s.get(), marker_text.get());
  if (has_marker < 0) return false;
  // `marker` is kept as the text to put back at the end: the real one when it was cut off, the
  // empty str otherwise, so the final addition needs no case of its own.
  Ref marker = has_marker ? marker_text : Ref::borrow(gText.empty);
  if (has_marker) {
    const Py_ssize_t cut = PyUnicode_GET_LENGTH(s.get()) - PyUnicode_GET_LENGTH(marker.get());
    s = Ref(PyUnicode_Substring(s.get(), 0, cut));
    if (!s) return false;
  }
  out->subscripts = Ref::borrow(Py_None);
  // Measured after the marker is gone, so that the last character is now the end of the subscripts
  // or of the index.
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
  if (n > 0 && PyUnicode_READ_CHAR(s.get(), n - 1) == ']') {
    Ref sep(ModuleConst(gNames.kScopeNameSep));
    if (!sep) return false;
    // Subscripts belong to the leaf, so the "[" is looked for in the last part alone, and the
    // first one there opens them: "a[x].b[y[z]]" yields "[y[z]]". The name is split instead of
    // searched from the right because the subscripts may hold dots and brackets themselves.
    Ref parts(SplitAll(s.get(), sep.get()));
    if (!parts) return false;
    const Py_ssize_t count = PyList_GET_SIZE(parts.get());
    if (count > 0) {
      Ref last(AsStr(PyList_GET_ITEM(parts.get(), count - 1)));
      if (!last) return false;
      const Py_ssize_t lsqb = PyUnicode_FindChar(last.get(), '[', 0, PY_SSIZE_T_MAX, 1);
      if (lsqb == -2) return false;
      if (lsqb >= 0) {
        const Py_ssize_t last_len = PyUnicode_GET_LENGTH(last.get());
        out->subscripts = Ref(PyUnicode_Substring(last.get(), lsqb, last_len));
        if (!out->subscripts) return false;
        // `lsqb` counts from the start of the last part, while the cut is made in the whole name,
        // so the length of the subscripts is taken off its end. For "a.List|2|[int]", n is 14,
        // last_len 12 and lsqb 7; 14 - (12 - 7) leaves the 9 characters "a.List|2|".
        s = Ref(PyUnicode_Substring(s.get(), 0, n - (last_len - lsqb)));
        if (!s) return false;
        n = PyUnicode_GET_LENGTH(s.get());
      }
    }
  }
  out->index = Ref(PyLong_FromLong(0));
  if (!out->index) return false;
  if (n > 0 && PyUnicode_READ_CHAR(s.get(), n - 1) == '|') {
    // Searches backward, leaving the closing bar out of the range, to find the bar that opens the
    // index. A dot between the two means that they belong to different parts, as in "a|0|.b|", and
    // nothing is cut. When there is no opening bar, `dot` gets a filler value that the test below
    // does not reach.
    const Py_ssize_t bar = PyUnicode_FindChar(s.get(), '|', 0, n - 1, -1);
    if (bar == -2) return false;
    const Py_ssize_t dot = bar >= 0 ? PyUnicode_FindChar(s.get(), '.', bar + 1, n, 1) : 0;
    if (dot == -2) return false;
    if (bar >= 0 && dot < 0) {
      Ref digits(PyUnicode_Substring(s.get(), bar + 1, n - 1));
      if (!digits) return false;
      if (PyUnicode_GET_LENGTH(digits.get()) == 1 && PyUnicode_READ_CHAR(digits.get(), 0) >= '0' &&
          PyUnicode_READ_CHAR(digits.get(), 0) <= '9') {
        out->index = Ref(PyLong_FromLong(PyUnicode_READ_CHAR(digits.get(), 0) - '0'));
      } else {
        // None serves as the sign of a text that is no number. Such an index is announced through
        // the print builtin and counts as 0, and its bars are still cut: both "f|x|" and "f||"
        // become the name "f" with index 0.
        out->index = Ref(AsIntOr(digits.get(), Py_None));
        if (out->index && out->index.get() == Py_None) {
          Ref message(PyUnicode_FromFormat("Invalid name passed to SplitScopeNameFromSuffixes: %S",
                                           scope_name));
          if (!message) return false;
          Ref printed(PyObject_CallOneArg(gBuiltinPrint, message.get()));
          if (!printed) return false;
          out->index = Ref(PyLong_FromLong(0));
        }
      }
      if (!out->index) return false;
      s = Ref(PyUnicode_Substring(s.get(), 0, bar));
      if (!s) return false;
    }
  }
  // The marker returns to the end of the shortened name, so an instance name stays one after its
  // suffixes are split off. Callers that append suffixes again rely on this to place the marker
  // last.
  Ref whole(PyNumber_Add(s.get(), marker.get()));
  if (!whole) return false;
  out->name = Ref(Intern(whole.get()));
  return static_cast<bool>(out->name);
}

// "List|0|[int]" gives ("List", 0, "[int]"), and a name without subscripts has None in the third
// place. PyTuple_Pack takes references of its own, so the three held by `parts` are dropped
// normally on return.
PyObject* SplitScopeNameFromSuffixes(PyObject* scope_name) {
  Suffixes parts;
  if (!SplitSuffixes(scope_name, &parts)) return nullptr;
  return PyTuple_Pack(3, parts.name.get(), parts.index.get(), parts.subscripts.get());
}

// Two spellings count as an instance: a name that ends in ":" and one that starts with ":i".
// Returns 1 or 0, or -2 with an exception, the error value that most of the tests here use. An
// empty name is no instance.
int IsInstanceScope(PyObject* scope_name) {
  Utf8 text;
  if (!ToUtf8(scope_name, &text)) return -2;
  if (text.is_none()) {
    RaiseNoneAttribute("endswith");
    return -2;
  }
  if (text.n >= 1 && text.p[text.n - 1] == ':') return 1;
  return text.n >= 2 && text.p[0] == ':' && text.p[1] == 'i';
}

// Appends the module's marker without looking whether the name already ends in one.
PyObject* GetInstanceNameForClass(PyObject* cls_name) {
  Ref name(AsStr(cls_name));
  if (!name) return nullptr;
  Ref marker(ModuleConst(gNames.kClassInstanceSuffixAsStr));
  if (!marker) return nullptr;
  return PyNumber_Add(name.get(), marker.get());
}

// Undoes either spelling that IsInstanceScope accepts: ":iC" loses its first two characters, any
// other name its last. That last character is cut whatever it is, so the name has to be an
// instance name already: "C|0|:" gives "C|0|", but a plain "C|0|" would lose its closing bar. An
// empty name stays empty.
PyObject* GetClassForInstanceName(PyObject* inst_name) {
  Ref s(AsStr(inst_name));
  if (!s) return nullptr;
  if (!PyUnicode_Check(s.get())) {
    RaiseNoneAttribute("startswith");
    return nullptr;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
  if (n >= 2 && PyUnicode_READ_CHAR(s.get(), 0) == ':' && PyUnicode_READ_CHAR(s.get(), 1) == 'i') {
    return PyUnicode_Substring(s.get(), 2, n);
  }
  return PyUnicode_Substring(s.get(), 0, n > 0 ? n - 1 : 0);
}

// The text of an index argument: a str as it is, anything else through str().  The
// texts of the small indices of exact ints, nearly all a scope takes, are made once.
static PyObject* IndexText(PyObject* index) {
  if (PyUnicode_Check(index)) return Py_NewRef(index);
  constexpr Py_ssize_t kSmallIndexTexts = 64;
  static PyObject* small[kSmallIndexTexts] = {};
  auto* as_long = reinterpret_cast<PyLongObject*>(index);
  // The exact type test has to come first, since the compact test and the value read the object as
  // a PyLongObject. It also keeps bool out of the table: True would otherwise share the entry of
  // 1, though its str() is "True".
  if (PyLong_CheckExact(index) && PyUnstable_Long_IsCompact(as_long)) {
    const Py_ssize_t v = PyUnstable_Long_CompactValue(as_long);
    if (v >= 0 && v < kSmallIndexTexts) {
      // The table keeps one reference to each text for good and hands out another. A failed str()
      // leaves the place null, so that the null goes to the caller with its exception and the next
      // request tries again.
      if (!small[v]) small[v] = PyObject_Str(index);
      return Py_XNewRef(small[v]);
    }
  }
  return PyObject_Str(index);
}

// Whether every part of a name without brackets and string literals already holds an
// index separator, the parts taken at each "."; such a name comes back unchanged, and
// finding that out this way builds nothing.
static bool AllPlainPartsIndexed(PyObject* name) {
  if (!PyUnicode_CheckExact(name)) return false;
  Py_ssize_t n;
  const char* p = PyUnicode_AsUTF8AndSize(name, &n);
  if (!p) {
    PyErr_Clear();  // the general path reports it
    return false;
  }
  if (n == 0 || HasBracketOrQuote(p, 0, n)) return false;
  bool indexed = false;
  // `indexed` covers the part being read and starts again at each dot. "a|0|.b|1|" passes,
  // "a.b|1|" fails at the first dot, and "a|0|." fails at the end because the empty part after the
  // dot holds no bar. The function tests for a bar only, not for a complete index.
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (p[i] == '.') {
      if (!indexed) return false;
      indexed = false;
    } else if (p[i] == '|') {
      indexed = true;
    }
  }
  return indexed;
}

// EnsureScopeNameIndicies of a name that the quick tests do not settle: each part
// without an index gets index 0.
static PyObject* RepairScopeNameIndices(PyObject* scope_name) {
  Ref parts(SplitScopeNames(scope_name));
  if (!parts) return nullptr;
  const Py_ssize_t n_parts = PyList_GET_SIZE(parts.get());
  // Held apart from the list, since the loop may replace the last item and the question about the
  // final dot further down concerns the part as it was split.
  Ref last_part = n_parts ? Ref::borrow(PyList_GET_ITEM(parts.get(), n_parts - 1)) : Ref();
  bool changed = false;
  for (Py_ssize_t i = 0; i < n_parts; ++i) {
    Ref part = Ref::borrow(PyList_GET_ITEM(parts.get(), i));
    Py_ssize_t base_end = PyUnicode_GET_LENGTH(part.get());
    // The index is looked for between the start of the part and its first "[", without a final
    // ":". A bar inside subscripts must not count as one: in "List[a|0|]" the range ends at 4, no
    // bar is found, and the part goes on to be repaired.
    if (base_end > 0 && PyUnicode_READ_CHAR(part.get(), base_end - 1) == ':') --base_end;
    const Py_ssize_t lsqb = PyUnicode_FindChar(part.get(), '[', 0, base_end, 1);
    if (lsqb == -2) return nullptr;
    if (lsqb >= 0) base_end = lsqb;
    const Py_ssize_t bar = PyUnicode_FindChar(part.get(), '|', 0, base_end, 1);
    if (bar == -2) return nullptr;
    if (bar >= 0) continue;
    // A bar after the subscripts is outside the syntax; such a part stays as it is, so
    // that the index appended below cannot start the same repair again.
    const Py_ssize_t late_bar = FindFrom(part.get(), gText.b_bar, 0);
    if (late_bar == -2) return nullptr;
    if (late_bar >= 0) continue;
    const int is_instance = IsInstanceScope(part.get());
    if (is_instance < 0) return nullptr;
    if (is_instance) {
      // The instance marker comes off before the split and goes back on after the index is added,
      // because the index stands in front of it: with ":" as marker, "C:" becomes "C", then
      // "C|0|", then "C|0|:".
      part = Ref(GetClassForInstanceName(part.get()));
      if (!part) return nullptr;
    }
    Suffixes split;
    if (!SplitSuffixes(part.get(), &split)) return nullptr;
    // A "[" that opens no closed subscripts (unclosed, or text after the "]") is
    // outside the syntax too: with no subscripts split off, the index appended to the
    // name would land inside the bracket, and the repair would never settle.
    if (split.subscripts.get() == Py_None) {
      const Py_ssize_t open =
          PyUnicode_FindChar(split.name.get(), '[', 0, PyUnicode_GET_LENGTH(split.name.get()), 1);
      if (open == -2) return nullptr;
      if (open >= 0) continue;
    }
    Ref zero(PyLong_FromLong(0));
    if (!zero) return nullptr;
    // AppendScopeSuffixes calls EnsureScopeNameIndicies on the name with its new index, so the two
    // functions call each other. The inner call ends because the part now has a bar before any
    // bracket. "List[a|0|]" is split into "List" and "[a|0|]" and comes back as "List|0|[a|0|]".
    Ref rebuilt(AppendScopeSuffixes(split.name.get(), zero.get(), split.subscripts.get()));
    if (!rebuilt) return nullptr;
    if (is_instance) {
      rebuilt = Ref(GetInstanceNameForClass(rebuilt.get()));
      if (!rebuilt) return nullptr;
    }
    if (PyList_SetItem(parts.get(), i, rebuilt.release()) < 0) return nullptr;
    changed = true;
  }
  // With nothing to repair, the caller's own object is returned, not an equal copy, so identity
  // tests on names still hold.
  if (!changed) return Py_NewRef(scope_name);
  Ref sep(ModuleConst(gNames.kScopeNameSep));
  if (!sep) return nullptr;
  Ref joined(PyUnicode_Join(sep.get(), parts.get()));
  if (!joined) return nullptr;
  // The split drops the empty part after a last dot that separates: the joined name
  // gets that dot back, or a name repaired again would lose one more dot each time.
  // A last part that ends in the dot itself holds it inside brackets or a literal.
  const int dot_last = EndsWith(scope_name, sep.get());
  if (dot_last < 0) return nullptr;
  // An empty list of parts leaves last_part null and has no dot to restore. As an example of the
  // normal case, "a.b." is split into "a" and "b", joined as "a|0|.b|0|", and ends as
  // "a|0|.b|0|.".
  if (dot_last && last_part) {
    const int kept = EndsWith(last_part.get(), sep.get());
    if (kept < 0) return nullptr;
    if (!kept) {
      joined = Ref(PyUnicode_Concat(joined.get(), sep.get()));
      if (!joined) return nullptr;
    }
  }
  return Intern(joined.get());
}

// The repairs of str names, kept since the same names come back many times (the
// defined scope of a record, the class of a literal) and a repair builds several
// objects.  A repair reads the separator and the instance marker from the module: the
// memo holds under the objects it was filled with only, and starts again when either
// changes or it grows past its bound.
struct RepairMemo {
  PyObject* repaired = nullptr;  // dict: name -> its repair
  // Both are owned references. CurrentRepairMemo compares by identity, and holding the objects
  // keeps the address of a freed one from coming back as a different separator or marker.
  PyObject* sep = nullptr;
  PyObject* marker = nullptr;
};
static RepairMemo gRepairMemo;
// 4096 names. On reaching it the whole memo is emptied at once; no single entries are dropped,
// which spares any record of their age.
constexpr Py_ssize_t kMaxRepairMemo = 1 << 12;

// The memo's dict for the module's current separator and marker, borrowed; null
// without an exception when they cannot be read (the repair reports that itself).
static PyObject* CurrentRepairMemo() {
  Ref sep(ModuleConst(gNames.kScopeNameSep));
  // The marker is read only after the separator was, so one test covers both failures and no
  // second module look-up runs with an exception pending.
  Ref marker(sep ? ModuleConst(gNames.kClassInstanceSuffixAsStr) : nullptr);
  if (!marker) {
    PyErr_Clear();
    return nullptr;
  }
  RepairMemo& m = gRepairMemo;
  if (!m.repaired) {
    m.repaired = PyDict_New();
    if (!m.repaired) {
      PyErr_Clear();
      return nullptr;
    }
  }
  // On the first call both stored objects are null, so this branch also does the first filling.
  // The dict is emptied and not replaced, which keeps the borrowed pointer of an outer
  // EnsureScopeNameIndicies valid while a repair it started comes through here again.
  if (m.sep != sep.get() || m.marker != marker.get() ||
      PyDict_GET_SIZE(m.repaired) >= kMaxRepairMemo) {
    PyDict_Clear(m.repaired);
    Py_XSETREF(m.sep, sep.release());
    Py_XSETREF(m.marker, marker.release());
  }
  return m.repaired;
}

// The exits go from cheap to costly: the empty name, the module scope name, a plain name with an
// index in each part, a known repair, and last the repair itself. All but the last two return the
// caller's own object. Applied to its own result, as in "a.b" to "a|0|.b|0|", it finds nothing
// more to do.
PyObject* EnsureScopeNameIndicies(PyObject* scope_name) {
  if (PyUnicode_CheckExact(scope_name) && PyUnicode_GET_LENGTH(scope_name) == 0) {
    return Py_NewRef(scope_name);
  }
  const int is_module = PyObject_RichCompareBool(scope_name, var::kModuleScopeName, Py_EQ);
  if (is_module < 0) return nullptr;
  if (is_module) return Py_NewRef(scope_name);
  if (AllPlainPartsIndexed(scope_name)) {
    // AllPlainPartsIndexed divides the name at ".", so its answer holds only while the module's
    // separator equals that. With another separator the name goes on to the repair, which reads
    // the separator itself.
    Ref sep(ModuleConst(gNames.kScopeNameSep));
    if (!sep) return nullptr;
    const int plain_sep = PyObject_RichCompareBool(sep.get(), gText.dot, Py_EQ);
    if (plain_sep < 0) return nullptr;
    if (plain_sep) return Py_NewRef(scope_name);
  }
  // Only exact strs are kept as keys. A str subclass or another object may have an equality or
  // hash of its own, and is repaired anew at each call.
  PyObject* memo = PyUnicode_CheckExact(scope_name) ? CurrentRepairMemo() : nullptr;
  if (!memo) return RepairScopeNameIndices(scope_name);
  PyObject* known = nullptr;
  // PyDict_GetItemRef hands out a new reference, so a known repair can be returned as it is,
  // whatever happens to the memo afterwards.
  if (PyDict_GetItemRef(memo, scope_name, &known) < 0) return nullptr;
  if (known) return known;
  Ref repaired(RepairScopeNameIndices(scope_name));
  // A failed repair is not stored: the exception goes to the caller and the next request for the
  // name tries again.
  if (!repaired || PyDict_SetItem(memo, scope_name, repaired.get()) < 0) return nullptr;
  return repaired.release();
}

int LeafScopeNameHasIndex(PyObject* scope_name) {
  // A str's leaf is searched where it stands, after the last "." outside brackets and
  // literals: the search there starts outside any, as it does on the leaf alone.
  if (PyUnicode_CheckExact(scope_name) && PyUnicode_GET_LENGTH(scope_name) > 0) {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(scope_name, &n);
    if (!p) return -2;
    // Without a dot the search gives -1, and dot + 1 starts the second search at 0, which is right
    // for a name of one part. In "a|0|.b" the dot is at 4, the search for a bar starts at 5 and
    // finds none, so the index of the parent does not count.
    const Py_ssize_t dot = NonNestedFindBytesPtr(p, n, ".", 1, 0, true);
    if (dot == -2) return -2;
    const Py_ssize_t bar = NonNestedFindBytesPtr(p, n, "|", 1, dot + 1, false);
    return bar == -2 ? -2 : bar >= 0;
  }
  Ref leaf(LeafScopeName(scope_name));
  if (!leaf) return -2;
  const Py_ssize_t bar = FindFrom(leaf.get(), gText.b_bar, 0);
  return bar == -2 ? -2 : bar >= 0;
}

// The leaf-has-index check of AppendScopeSuffixes, through the module attribute.
static int LeafHasIndexByName(PyObject* n) {
  // The function is fetched from the module and not called directly, so that a replacement
  // installed there from Python is the one that runs. Errors come back as -1 here, unlike the -2
  // of LeafScopeNameHasIndex itself.
  Ref fn(ModuleConst(gNames.LeafScopeNameHasIndex));
  if (!fn) return -1;
  Ref r(PyObject_CallOneArg(fn.get(), n));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// Puts the suffixes on in their fixed order of index, subscripts, marker: "C:" with 2 and "[int]"
// gives "C|2|[int]:". The leaf must not have an index yet. `index` may be an int or its text, and
// None for `subscripts` adds none.
PyObject* AppendScopeSuffixes(PyObject* scope_name, PyObject* index, PyObject* subscripts) {
  Ref n(AsStr(scope_name));
  if (!n) return nullptr;
  Ref subs(AsStr(subscripts));
  if (!subs) return nullptr;
  if (gDebugChecks) {
    const int has = LeafHasIndexByName(n.get());
    if (has < 0) return nullptr;
    if (has) {
      PyErr_SetObject(PyExc_AssertionError, n.get());
      return nullptr;
    }
  }
  const int is_module = PyObject_RichCompareBool(n.get(), var::kModuleScopeName, Py_EQ);
  if (is_module < 0) return nullptr;
  // The module scope carries no suffixes, so both the index and the subscripts are left out for
  // it.
  if (is_module) return Py_NewRef(var::kModuleScopeName);
  const int has_marker = EndsWith(n.get(), gText.colon);
  if (has_marker < 0) return nullptr;
  // The test is for a fixed ":" and one character is cut, to be added again at the end. Were it
  // left in place, the index would land behind it, as "C:|2|".
  if (has_marker) {
    n = Ref(PyUnicode_Substring(n.get(), 0, PyUnicode_GET_LENGTH(n.get()) - 1));
    if (!n) return nullptr;
  }
  Ref digits(IndexText(index));
  if (!digits) return nullptr;
  Ref indexed(WithIndexText(n.get(), digits.get()));
  if (!indexed) return nullptr;
  // The index just added covers the leaf only; this fills in the parts before it. "a.b" with index
  // 1 becomes "a.b|1|" and then "a|0|.b|1|". It must happen before the subscripts are added, so
  // that it works on the bare name.
  Ref ensured(EnsureScopeNameIndicies(indexed.get()));
  if (!ensured) return nullptr;
  PyObject* marker = has_marker ? gText.colon : gText.empty;
  if (subs.get() == Py_None) return PyNumber_Add(ensured.get(), marker);
  Ref with_subs(PyNumber_Add(ensured.get(), subs.get()));
  if (!with_subs) return nullptr;
  Ref whole(PyNumber_Add(with_subs.get(), marker));
  if (!whole) return nullptr;
  return Intern(whole.get());
}

// Unlike AppendScopeSuffixes, which gets the subscripts as an argument, this accepts a leaf that
// has them already and puts the index in front: "a|0|.List[int]" with 1 has its "[" at 4 of the
// leaf, which becomes "List|1|[int]", and the result is "a|0|.List|1|[int]". With debug checks on,
// a leaf that has an index is refused.
static PyObject* AppendScopeIndex(PyObject* scope_name, PyObject* index) {
  if (gDebugChecks) {
    const int has = LeafScopeNameHasIndex(scope_name);
    if (has < 0 || !extkit::DebugCheck(!has)) return nullptr;
  }
  const int is_module = PyObject_RichCompareBool(scope_name, var::kModuleScopeName, Py_EQ);
  if (is_module < 0) return nullptr;
  if (is_module) return Py_NewRef(var::kModuleScopeName);
  Ref pair(ParentAndLeafScopeNames(scope_name));
  if (!pair) return nullptr;
  PyObject* parent = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject* leaf = PyTuple_GET_ITEM(pair.get(), 1);
  const Py_ssize_t lsqb = FindFrom(leaf, gText.b_lsqb, 0);
  if (lsqb == -2) return nullptr;
  Ref digits(IndexText(index));
  if (!digits) return nullptr;
  Ref new_leaf;
  if (lsqb < 0) {
    new_leaf = Ref(WithIndexText(leaf, digits.get()));
  } else {
    Ref head(PyUnicode_Substring(leaf, 0, lsqb));
    if (!head) return nullptr;
    Ref tail(PyUnicode_Substring(leaf, lsqb, PyUnicode_GET_LENGTH(leaf)));
    if (!tail) return nullptr;
    new_leaf = Ref(PyUnicode_FromFormat("%U|%U|%U", head.get(), digits.get(), tail.get()));
  }
  if (!new_leaf) return nullptr;
  Ref joined(JoinTwoScopeNames(parent, new_leaf.get()));
  if (!joined) return nullptr;
  return EnsureScopeNameIndicies(joined.get());
}

static int IsPseudoName(PyObject* maybe_scope, Py_ssize_t start, Py_ssize_t end);

// Returns the position behind the closing bar, -1 when no index suffix opens at `pos`, or -2 with
// an exception. In "f|12|.g" with pos 1 the digits end at 4, where the second bar stands, and the
// result is 5.
Py_ssize_t FindEndOfPossibleIndexSuffix(PyObject* maybe_scope, Py_ssize_t pos, Py_ssize_t end_pos) {
  if (pos < 0 || pos >= end_pos) return -1;
  Py_UCS4 c = CharAt(maybe_scope, pos);
  if (c == kNoChar) return -2;
  if (c != '|') return -1;
  // A bar can also be an operator, so it opens an index only right after a name token. The end of
  // a pseudo name in angle brackets is accepted as well and is tried when the first test says no.
  int after_name = IsAfterNameTok(maybe_scope, pos, end_pos);
  if (after_name < 0) return -2;
  if (!after_name) {
    after_name = IsPseudoName(maybe_scope, 0, pos);
    if (after_name < 0) return -2;
    if (!after_name) return -1;
  }
  if (pos + 1 >= end_pos) return -1;
  Py_ssize_t q = pos + 1;
  for (; q < end_pos; ++q) {
    c = CharAt(maybe_scope, q);
    if (c == kNoChar) return -2;
    if (!Py_UNICODE_ISDIGIT(c)) break;
  }
  // Two cases leave here: no digit at all, and digits that run to end_pos without a closing bar.
  // After them `c` holds the character that stopped the loop, and it has to be the bar.
  if (q == pos + 1 || q == end_pos) return -1;
  return c == '|' ? q + 1 : -1;
}

// A fresh CStringTokenizer over UTF-8 bytes, standing on the first token.
quickget::CStringTokenizer* NewTokenizer(PyObject* utf8) {
  PyObject* t = PyObject_CallOneArg(Obj(quickget::gShared.tokenizer.type), utf8);
  return reinterpret_cast<quickget::CStringTokenizer*>(t);
}

// Steps for the effect on the tokenizer. The object that Next returns is released at once, as the
// callers read the token from the tokenizer's own fields.
void NextToken(quickget::CStringTokenizer* t) { Py_DECREF(t->vtab->Next(t)); }

// Accepts a name, then optionally an index, then optionally subscripts, with nothing between them:
// "List|0|[int]" is tokens 0 to 3 for the name and index, token 4 for "[" and the rest for the
// subscripts. A dotted name is refused. Returns 1 or 0, or -2 with an exception.
int IsSingleScopeName(PyObject* s) {
  Ref b(AsUtf8(s));
  if (!b) return -2;
  if (!PyBytes_Check(b.get())) {
    extkit::RaiseNoneHasNoLen();
    return -2;
  }
  const char* p = PyBytes_AS_STRING(b.get());
  Ref owner(Obj(NewTokenizer(b.get())));
  // `owner` releases the tokenizer on every return below, while `b` keeps the bytes alive that p
  // points into.
  if (!owner) return -2;
  auto* t = reinterpret_cast<quickget::CStringTokenizer*>(owner.get());
  using namespace tokstep;
  bool index_open = false, index_closed = false, subs_open = false, subs_closed = false;
  Py_ssize_t expect = -1;  // where the next structural token must start
  for (int i = 0; !t->fDone; ++i, NextToken(t)) {
    const int id = t->fTokenID;
    if (i == 0) {
      if (id != kTokenId_NAME) return 0;
      expect = t->fEndPos;
    } else if (i == 1) {
      // The tokenizer steps over blanks between tokens, so each structural token must start
      // exactly where the one before it ended. This is what turns away "List |0|".
      if (t->fStartPos != expect) return 0;
      if (id == kTokenId_VBAR) {
        index_open = true;
        expect = t->fEndPos;
      } else if (id == kTokenId_LSQB) {
        subs_open = true;
      } else {
        return 0;
      }
    } else if (index_open && !index_closed && i == 2) {
      if (id != kTokenId_NUMBER || t->fStartPos != expect) return 0;
      // A NUMBER token may also be written like "0x1" or "1.5"; only plain decimal digits make an
      // index.
      for (Py_ssize_t k = t->fStartPos; k < t->fEndPos; ++k) {
        if (p[k] < '0' || p[k] > '9') return 0;
      }
      expect = t->fEndPos;
    } else if (index_open && !index_closed && i == 3) {
      if (id != kTokenId_VBAR || t->fStartPos != expect) return 0;
      index_closed = true;
      expect = t->fEndPos;
    } else if (index_closed && i == 4) {
      if (id != kTokenId_LSQB || t->fStartPos != expect) return 0;
      subs_open = true;
    } else {
      // Every token that follows the opening "[" comes through here. One that starts at nesting 0
      // stands outside the brackets, and one after the closing "]" means trailing text, so
      // "List[int].x" is refused. Only the "]" met at nesting 1 closes the subscripts; those of
      // inner brackets are met at a higher count.
      if (!subs_open || subs_closed || t->fPriorNestingCount == 0) return 0;
      if (id == kTokenId_RSQB && t->fPriorNestingCount == 1) subs_closed = true;
    }
  }
  // The text may also run out too early: "List[int" ends with open subscripts and "List|0" with an
  // open index, and neither is a scope name.
  if (subs_open && !subs_closed) return 0;
  return !(index_open && !index_closed);
}

// RemoveAllScopeIndicies of a name made only of identifier characters, dots and bars
// (no subscripts, instance markers or nesting), whose parts each end, if at all, in
// an index of decimal digits: each index cut where it stands, the parts joined as
// JoinScopeNames joins them.  Null without an exception for any other name, which
// takes the general path (an index that is not decimal is reported there).
static PyObject* RemovePlainIndices(PyObject* s) {
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return nullptr;
  const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(s));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char c = p[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '|';
    if (!plain) return nullptr;
  }
  constexpr Py_ssize_t kMaxParts = 16;
  PyObject* parts[kMaxParts] = {};
  Py_ssize_t count = 0;
  // Releases the parts on each way out, including the early returns. It reads the count through a
  // pointer so that it sees the number made by then, and it runs after JoinScopeNames has built
  // its result from them.
  struct Release {
    PyObject** parts;
    Py_ssize_t* count;
    ~Release() {
      for (Py_ssize_t i = 0; i < *count; ++i) Py_DECREF(parts[i]);
    }
  } release{parts, &count};
  // As SplitAll splits: a name that ends in a dot has no empty last part.
  for (Py_ssize_t start = 0; start < n;) {
    const char* dot = static_cast<const char*>(memchr(p + start, '.', n - start));
    const Py_ssize_t end = dot ? dot - p : n;
    Py_ssize_t cut = end;
    // A part needs two characters to hold a pair of bars, so a lone "|" stays as it is. So does
    // "f|", where the walk back finds no second bar before the start of the part.
    if (end - start >= 2 && p[end - 1] == '|') {
      Py_ssize_t bar = end - 2;
      while (bar >= start && p[bar] != '|') --bar;
      if (bar >= start) {
        if (bar + 1 == end - 1) return nullptr;  // no digits
        for (Py_ssize_t k = bar + 1; k < end - 1; ++k) {
          if (p[k] < '0' || p[k] > '9') return nullptr;
        }
        cut = bar;
      }
    }
    // A name with more than 16 parts falls back to the general path, with no exception set; the
    // parts made so far are released by the guard.
    if (count == kMaxParts) return nullptr;
    PyObject* part = PyUnicode_FromStringAndSize(p + start, cut - start);
    if (!part) return nullptr;
    parts[count++] = part;
    start = end + 1;
  }
  return JoinScopeNames(parts, count);
}

// The name rebuilt without the suffixes of its parts: `keep_subscripts` keeps each
// part's subscripts (RemoveAllScopeIndicies), otherwise both go (RemoveAllScopeSuffixes).
static PyObject* RemovePartSuffixes(PyObject* scope_name, int validate, bool keep_subscripts) {
  // Returns the name with the suffixes of each part removed. "a|0|.List|1|[int]" becomes
  // "a.List[int]" when the subscripts are kept and "a.List" when they are not. An empty name comes
  // back as it is.
  Ref s(AsStr(scope_name));
  if (!s) return nullptr;
  const Py_ssize_t n = Length(s.get());
  if (n < 0) return nullptr;
  if (n == 0) return s.release();
  // Without a bar there is no index to remove, so the text is returned before any split. This
  // shortcut is for the index-only form: when the subscripts have to go too, a name without a bar
  // may still need work, as "List[int]" does.
  if (keep_subscripts && !validate) {
    const int has_bar = PySequence_Contains(s.get(), gText.bar);
    if (has_bar < 0) return nullptr;
    if (!has_bar) return s.release();
    if (PyObject* plain = RemovePlainIndices(s.get())) return plain;
    if (PyErr_Occurred()) return nullptr;
  }
  Ref parts(SplitAll(s.get(), gText.dot));
  if (!parts) return nullptr;
  const Py_ssize_t count = PyList_GET_SIZE(parts.get());
  // All parts are checked before the first one is changed, so a name with one bad part is returned
  // whole and unaltered instead of half stripped.
  if (validate) {
    for (Py_ssize_t i = 0; i < count; ++i) {
      const int single = IsSingleScopeName(PyList_GET_ITEM(parts.get(), i));
      if (single < 0) return nullptr;
      if (!single) return s.release();
    }
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    Suffixes split;
    if (!SplitSuffixes(PyList_GET_ITEM(parts.get(), i), &split)) return nullptr;
    Ref rebuilt = split.name;
    if (keep_subscripts && split.subscripts.get() != Py_None) {
      rebuilt = Ref(PyNumber_Add(split.name.get(), split.subscripts.get()));
      if (!rebuilt) return nullptr;
    }
    PyList_SetItem(parts.get(), i, rebuilt.release());
  }
  // The two forms join differently. JoinScopeNames leaves out an empty first part, while the plain
  // join further down keeps all parts, and the dots around them, as they were split.
  if (keep_subscripts) return JoinScopeNames(PySequence_Fast_ITEMS(parts.get()), count);
  if (count == 1) return Py_NewRef(PyList_GET_ITEM(parts.get(), 0));
  return PyUnicode_Join(gText.dot, parts.get());
}

// `validate` counts only when the caller set it. A null `opt`, as HasIndicies passes, means no
// validation.
PyObject* RemoveAllScopeIndicies(PyObject* scope_name, const RemoveAllScopeIndiciesArgs* opt) {
  return RemovePartSuffixes(scope_name, OptGiven(opt, 0) && opt->validate, true);
}

PyObject* RemoveAllScopeSuffixes(PyObject* scope_name, const RemoveAllScopeSuffixesArgs* opt) {
  return RemovePartSuffixes(scope_name, OptGiven(opt, 0) && opt->validate, false);
}

// ---------------------------------------------------------------------------
// Specialization and subscripts.

static int IsSpecializedScope(PyObject* scope_name) {
  // A "[" anywhere in the name is enough, in a parent part as well as in the leaf. The -1 of
  // PySequence_Contains becomes the -2 that the truth functions here use for an error.
  const int r = PySequence_Contains(scope_name, gText.lsqb);
  return r < 0 ? -2 : r;
}

// Looks at the last character alone. "List|0|[int]" gives 1, while "List|0|[int].pop|0|" gives 0,
// because its subscripts belong to the parent.
static int LeafScopeNameHasSubscripts(PyObject* scope_name) {
  const Py_ssize_t n = Length(scope_name);
  if (n < 0) return -2;
  if (n == 0) return 0;
  Ref last(PySequence_GetItem(scope_name, n - 1));
  if (!last) return -2;
  const int r = PyObject_RichCompareBool(last.get(), gText.rsqb, Py_EQ);
  return r < 0 ? -2 : r;
}

// `subscripts` must bring its own brackets, since the two texts are simply put together. A leaf
// that already ends in subscripts is refused when debug checks are on.
static PyObject* AppendScopeSubscripts(PyObject* scope_name, PyObject* subscripts) {
  if (gDebugChecks) {
    const int has = LeafScopeNameHasSubscripts(scope_name);
    if (has < 0 || !extkit::DebugCheck(!has)) return nullptr;
  }
  return PyNumber_Add(scope_name, subscripts);
}

// Splits the leaf and puts it together again without the subscripts: "a|0|.List|1|[int]" is split
// into "a|0|.List", 1 and "[int]" and gives "a|0|.List|1|". An index is present afterwards even if
// the leaf had none, because the split reports 0 for a missing one.
PyObject* StripSubscriptsFromLeafScopeName(PyObject* scope_name) {
  Suffixes split;
  if (!SplitSuffixes(scope_name, &split)) return nullptr;
  return AppendScopeSuffixes(split.name.get(), split.index.get(), Py_None);
}

PyObject* RemoveAllScopeNameSubscripts(PyObject* scope_name) {
  Ref text;
  if (PyUnicode_CheckExact(scope_name)) {
    text = Ref::borrow(scope_name);
  } else {
    text = Ref(AsStr(scope_name));
    if (!text) return nullptr;
    if (!PyUnicode_Check(text.get())) {
      extkit::RaiseExpected("str", scope_name);
      return nullptr;
    }
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
  const Py_ssize_t first = n == 0 ? -1 : PyUnicode_FindChar(text.get(), '[', 0, n, 1);
  if (first == -2) return nullptr;
  // No bracket, nothing to remove: the object passed in is returned, which need not be a str if
  // its text was made above.
  if (first < 0) return Py_NewRef(scope_name);
  Ref parts(SplitAll(text.get(), gText.dot));
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
    PyObject* part = PyList_GET_ITEM(parts.get(), i);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(part);
    // Cuts each part from its first "[" to its last "]", which takes nested brackets in one step
    // and keeps what follows them: "List|0|[a[b]]:" becomes "List|0|:". The split leaves dots
    // inside brackets alone, so both ends of the subscripts are in the same part.
    const Py_ssize_t s = PyUnicode_FindChar(part, '[', 0, len, 1);
    if (s == -2) return nullptr;
    if (s < 0) continue;
    const Py_ssize_t e = PyUnicode_FindChar(part, ']', 0, len, -1);
    if (e == -2) return nullptr;
    if (gDebugChecks && e <= s) {
      PyErr_SetObject(PyExc_AssertionError, part);
      return nullptr;
    }
    Ref head(PyUnicode_Substring(part, 0, s));
    if (!head) return nullptr;
    Ref rebuilt = head;
    // Without a "]" behind the "[" the part is cut at the bracket and has no tail. With debug
    // checks on, such a part has already raised an AssertionError above.
    if (e > s) {
      Ref tail(PyUnicode_Substring(part, e + 1, len));
      if (!tail) return nullptr;
      rebuilt = Ref(PyNumber_Add(head.get(), tail.get()));
      if (!rebuilt) return nullptr;
    }
    // The list takes over the rebuilt part and drops the old one, so `part` is not touched after
    // this.
    PyList_SetItem(parts.get(), i, rebuilt.release());
  }
  Ref sep(ModuleConst(gNames.kScopeNameSep));
  if (!sep) return nullptr;
  return PyUnicode_Join(sep.get(), parts.get());
}

// Returns the name up to and including the first part that has a "[": "m|0|.List|0|[int].pop|0|"
// gives "m|0|.List|0|[int]". An empty name and one without brackets give None. Working on bytes is
// sound because "[" and "." do not occur inside a multi-byte UTF-8 character.
PyObject* GetSpecializedClassName(PyObject* scope_name) {
  Ref b(AsUtf8(scope_name));
  if (!b) return nullptr;
  const Py_ssize_t n = Length(b.get());
  if (n < 0) return nullptr;
  if (n == 0) return NewNone();
  Ref parts(SplitAll(b.get(), gText.b_dot));
  if (!parts) return nullptr;
  const Py_ssize_t count = PyList_GET_SIZE(parts.get());
  Py_ssize_t upto = -1;
  for (Py_ssize_t i = 0; i < count && upto < 0; ++i) {
    PyObject* part = PyList_GET_ITEM(parts.get(), i);
    if (memchr(PyBytes_AS_STRING(part), '[', PyBytes_GET_SIZE(part))) upto = i;
  }
  if (upto < 0) return NewNone();
  Ref head(PyList_GetSlice(parts.get(), 0, upto + 1));
  if (!head) return nullptr;
  Ref joined(PyBytes_Join(gText.b_dot, head.get()));
  if (!joined) return nullptr;
  const Py_ssize_t len = PyBytes_GET_SIZE(joined.get());
  const char* p = PyBytes_AS_STRING(joined.get());
  // A final ":" is dropped, so that an instance of a specialized class yields the name of the
  // class.
  return StrFromUtf8(p, 0, len > 0 && p[len - 1] == ':' ? len - 1 : len);
}

// Whether the `len` items of two sequences at their offsets are equal: the Python
// result of the final comparison, bytes compared directly.
static PyObject* Utf8PartsEqual(PyObject* s1, Py_ssize_t offset1, Py_ssize_t sub_len1, PyObject* s2,
                         Py_ssize_t offset2, Py_ssize_t sub_len2) {
  // A range that runs past the end makes the parts unequal. It has to be tested before slicing,
  // since Python slices shorten such a range silently and could compare equal. Parts of length 0
  // are equal once both ranges are known to fit.
  if (sub_len1 != sub_len2) Py_RETURN_FALSE;
  const Py_ssize_t n1 = Length(s1);
  if (n1 < 0) return nullptr;
  if (offset1 + sub_len1 > n1) Py_RETURN_FALSE;
  const Py_ssize_t n2 = Length(s2);
  if (n2 < 0) return nullptr;
  if (offset2 + sub_len2 > n2) Py_RETURN_FALSE;
  if (sub_len1 == 0) Py_RETURN_TRUE;
  // memcmp needs offsets inside the buffers, so negative ones are left to the slices below, which
  // also handle sequences other than bytes.
  if (PyBytes_Check(s1) && PyBytes_Check(s2) && offset1 >= 0 && offset2 >= 0) {
    return PyBool_FromLong(memcmp(PyBytes_AS_STRING(s1) + offset1, PyBytes_AS_STRING(s2) + offset2,
                                  sub_len1) == 0);
  }
  Ref a(PySequence_GetSlice(s1, offset1, offset1 + sub_len1));
  if (!a) return nullptr;
  Ref b(PySequence_GetSlice(s2, offset2, offset2 + sub_len2));
  if (!b) return nullptr;
  return PyObject_RichCompare(a.get(), b.get(), Py_EQ);
}

// Reduces the Python result to 1, 0 or -1 and uses one length for both sides, so the
// unequal-length exit of Utf8PartsEqual does not arise here.
static int PartsEqual(PyObject* s1, Py_ssize_t o1, PyObject* s2, Py_ssize_t o2, Py_ssize_t len) {
  Ref r(Utf8PartsEqual(s1, o1, len, s2, o2, len));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// How many leading bytes of the unspecialized name the specialized name stands for;
// -1 when they do not correspond, -2 with an exception.
Py_ssize_t _GeUtf8SpecializationReplaceLen(PyObject* unspecialized, PyObject* specialized,
                                           Py_ssize_t specialized_len) {
  // `s` walks the specialized name and `u` the unspecialized one; the text between brackets has to
  // be equal in both, and each bracketed piece moves `s` alone. For "List|0|[int]" against
  // "List|0|.pop", the first 7 bytes are equal and give u = 7, the "]" at 11 moves s to 12, the
  // end, and the result is 7.
  Py_ssize_t s = 0, u = 0;
  for (;;) {
    const Py_ssize_t i = FindFrom(specialized, gText.b_lsqb, s);
    if (i == -2) return -2;
    if (i < 0) {
      // What follows the last brackets has to be equal too. When the name ends in its subscripts
      // there is nothing left, and `u` is already the answer.
      if (s < specialized_len) {
        const Py_ssize_t k = specialized_len - s;
        const int eq = PartsEqual(specialized, s, unspecialized, u, k);
        if (eq < 0) return -2;
        if (!eq) return -1;
        u += k;
      }
      return u;
    }
    const Py_ssize_t k = i - s;
    const int eq = PartsEqual(specialized, s, unspecialized, u, k);
    if (eq < 0) return -2;
    if (!eq) return -1;
    u += k;
    if (!PyBytes_CheckExact(specialized)) {
      extkit::RaiseExpected("bytes", specialized);
      return -2;
    }
    NonNestedFindBytesArgs args;
    args.n = 1;
    // Starts behind the "[" so that the search treats inner brackets as nested and stops at the
    // "]" that belongs to this one. A bracket that does not close makes the names not correspond.
    args.start = i + 1;
    const Py_ssize_t close = NonNestedFindBytes(specialized, gText.b_rsqb, &args);
    if (close == -2) return -2;
    if (close < 0) return -1;
    s = close + 1;
  }
}

// Replaces the leading bytes that correspond by the specialized name: "List|0|.pop|0|" with
// "List|0|[int]" replaces 7 bytes and gives "List|0|[int].pop|0|". The debug checks state the
// preconditions: the second name has subscripts, the leaf of the first has none, and both or
// neither are instance names.
PyObject* SpecializeScopeName(PyObject* scope_name, PyObject* specialized_scope) {
  if (gDebugChecks) {
    int ok = specialized_scope != Py_None;
    if (ok) {
      ok = PySequence_Contains(specialized_scope, gText.lsqb);
      if (ok < 0) return nullptr;
    }
    if (!extkit::DebugCheck(ok)) return nullptr;
    Suffixes split;
    if (!SplitSuffixes(scope_name, &split) || !extkit::DebugCheck(split.subscripts.get() == Py_None)) {
      return nullptr;
    }
    const int a = IsInstanceScope(scope_name);
    // The second call is skipped when the first one failed, so it does not run with an exception
    // pending; the -2 then takes the same exit as a failure of its own.
    const int b = a < 0 ? -2 : IsInstanceScope(specialized_scope);
    if (b < 0 || !extkit::DebugCheck(a == b)) return nullptr;
  }
  const int is_module = PyObject_RichCompareBool(scope_name, var::kModuleScopeName, Py_EQ);
  if (is_module < 0) return nullptr;
  if (is_module) return Py_NewRef(scope_name);
  Ref specialized = Ref::borrow(specialized_scope);
  const int is_instance = IsInstanceScope(specialized.get());
  if (is_instance < 0) return nullptr;
  if (is_instance) {
    // The marker comes off the specialized name because the remainder of scope_name brings its
    // own: "List|0|:" with "List|0|[int]:" gives "List|0|[int]" followed by the remaining ":".
    // Left on, it would also have to match in the comparison.
    specialized = Ref(GetClassForInstanceName(specialized.get()));
    if (!specialized) return nullptr;
  }
  Ref unspec_bytes(AsUtf8(scope_name));
  if (!unspec_bytes) return nullptr;
  Ref spec_bytes(AsUtf8(specialized.get()));
  if (!spec_bytes) return nullptr;
  const Py_ssize_t spec_len = Length(spec_bytes.get());
  if (spec_len < 0) return nullptr;
  const Py_ssize_t n =
      _GeUtf8SpecializationReplaceLen(unspec_bytes.get(), spec_bytes.get(), spec_len);
  if (n == -2) return nullptr;
  // Names that do not correspond are no error: the scope name comes back unchanged.
  if (n == -1) return Py_NewRef(scope_name);
  // The count is in UTF-8 bytes, while the slice below takes characters; the two differ for a
  // non-ASCII name. A -1 is an error only if an exception goes with it.
  const Py_ssize_t c = gImp.CharOffsetForUtf8Offset(scope_name, n);
  if (c == -1 && PyErr_Occurred()) return nullptr;
  const Py_ssize_t total = Length(scope_name);
  if (total < 0) return nullptr;
  Ref rest(PySequence_GetSlice(scope_name, c, total));
  if (!rest) return nullptr;
  return PyNumber_Add(specialized.get(), rest.get());
}

// ---------------------------------------------------------------------------
// Scope-name operations object and pseudo names.

static Py_ssize_t FindLastPartStart(PyObject* maybe_scope, Py_ssize_t start, Py_ssize_t end) {
  NonNestedFindArgs args;
  // `n` tells how many of the optional arguments are given, counted from the front: start, end and
  // last.
  args.n = 3;
  args.start = start;
  args.end = end;
  args.last = 1;
  const Py_ssize_t dot = NonNestedFind(maybe_scope, gText.b_dot, &args);
  if (dot == -2) return -2;
  return dot >= 0 ? dot + 1 : 0;
}

// Tests whether the range ends in a part of the form "<...>" that holds nothing but identifier
// characters and "-". An empty or negative range gives 0, an error -2. The closing ">" is looked
// at first because it rules out an ordinary name with a single read.
static int IsPseudoName(PyObject* maybe_scope, Py_ssize_t start, Py_ssize_t end) {
  if (start < 0 || end < 0 || start >= end) return 0;
  Py_UCS4 c = CharAt(maybe_scope, end - 1);
  if (c == kNoChar) return -2;
  if (c != '>') return 0;
  // The pseudo name must fill its whole part, so the "<" is expected exactly at the start of the
  // last part and not merely somewhere before the ">".
  const Py_ssize_t p = FindLastPartStart(maybe_scope, start, end);
  if (p == -2) return -2;
  if (p >= end) return 0;
  c = CharAt(maybe_scope, p);
  if (c == kNoChar) return -2;
  if (c != '<') return 0;
  for (Py_ssize_t i = p + 1; i <= end - 2; ++i) {
    c = CharAt(maybe_scope, i);
    if (c == kNoChar) return -2;
    if (c == '-') continue;
    const int ok = textkit::IsIdentifierChar(c, 0);
    if (ok < 0) return -2;
    if (!ok) return 0;
  }
  return 1;
}

// The pseudo name with `prefix` of one leaf, keeping its suffixes.
static PyObject* LeafPseudoName(PyObject* leaf_alias_name, const char* prefix) {
  // The suffixes are moved outside the brackets: for "f|2|" the text is the prefix, "f" and ">",
  // followed by "|2|". InnerOfPseudoLeaf takes this apart again. With debug checks on, the bare
  // name must be an identifier, which excludes dotted and instance names.
  Suffixes split;
  if (!SplitSuffixes(leaf_alias_name, &split)) return nullptr;
  if (gDebugChecks) {
    const int ident = PyUnicode_IsIdentifier(split.name.get());
    if (ident < 0 || !extkit::DebugCheck(ident)) return nullptr;
  }
  Ref text(PyUnicode_FromFormat("%s%U>", prefix, split.name.get()));
  if (!text) return nullptr;
  return AppendScopeSuffixes(text.get(), split.index.get(), split.subscripts.get());
}

// Whether the leaf of `scope_name` is a pseudo name with `prefix`.
static int IsLeafPseudoName(PyObject* scope_name, const char* prefix) {
  if (scope_name == Py_None) {
    extkit::RaiseNotIterable(Py_None);
    return -2;
  }
  // Nearly every scope read tests a plain name: a text without "<" is told at once.
  if (PyUnicode_CheckExact(scope_name) && PyUnicode_KIND(scope_name) == PyUnicode_1BYTE_KIND) {
    if (!memchr(PyUnicode_1BYTE_DATA(scope_name), '<',
                static_cast<size_t>(PyUnicode_GET_LENGTH(scope_name)))) {
      return 0;
    }
  } else if (PyUnicode_CheckExact(scope_name)) {
    const Py_ssize_t lt =
        PyUnicode_FindChar(scope_name, '<', 0, PyUnicode_GET_LENGTH(scope_name), 1);
    if (lt == -2) return -2;
    if (lt == -1) return 0;
  } else {
    const int has_lt = PySequence_Contains(scope_name, gText.lt);
    if (has_lt <= 0) return has_lt < 0 ? -2 : 0;
  }
  // The "<" seen above may belong to a parent part, so the leaf is now taken out and has to start
  // with the prefix itself. Most names do not get this far, which saves building the leaf.
  Ref leaf(LeafScopeName(scope_name));
  if (!leaf) return -2;
  Ref prefix_text(PyUnicode_FromString(prefix));
  if (!prefix_text) return -2;
  const int starts = StartsWith(leaf.get(), prefix_text.get());
  if (starts <= 0) return starts < 0 ? -2 : 0;
  // The search starts behind the prefix, so a ">" counts only if it comes after it.
  const Py_ssize_t gt = FindFrom(leaf.get(), gText.b_gt, static_cast<Py_ssize_t>(strlen(prefix)));
  return gt == -2 ? -2 : gt >= 0;
}

// The inner name of a pseudo leaf with `prefix`, with the leaf's suffixes.
static PyObject* InnerOfPseudoLeaf(PyObject* leaf, const char* prefix) {
  Suffixes split;
  if (!SplitSuffixes(leaf, &split)) return nullptr;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(split.name.get());
  const Py_ssize_t from = static_cast<Py_ssize_t>(strlen(prefix));
  // Takes off the prefix in front and the ">" at the end: with a prefix of 5 characters and a name
  // of 9, characters 5 to 7 remain. For a name too short to hold both, the end is raised to
  // `from`, which gives an empty text instead of a reversed range.
  Ref inner(PyUnicode_Substring(split.name.get(), from, n - 1 > from ? n - 1 : from));
  if (!inner) return nullptr;
  return AppendScopeSuffixes(inner.get(), split.index.get(), split.subscripts.get());
}

// Returns the inner name of the leaf alone, without its parents, or None when the leaf is no
// pseudo name of this kind.
static PyObject* ExtractLeafPseudoName(PyObject* scope_name, const char* prefix) {
  Ref leaf(LeafScopeName(scope_name));
  if (!leaf) return nullptr;
  const int is = IsLeafPseudoName(leaf.get(), prefix);
  if (is < 0) return nullptr;
  if (!is) return NewNone();
  return InnerOfPseudoLeaf(leaf.get(), prefix);
}

// Wraps the leaf and keeps the parent, so the result names a sibling of the original scope. The
// module scope has no leaf to wrap and is refused when debug checks are on.
// ExtractPlainNameFromDefLineName is the way back.
static PyObject* DefLineName(PyObject* plain_name) {
  if (gDebugChecks) {
    const int top = IsTopLevelModuleScope(plain_name);
    if (top < 0 || !extkit::DebugCheck(!top)) return nullptr;
  }
  Ref pair(ParentAndLeafScopeNames(plain_name));
  if (!pair) return nullptr;
  Ref pseudo(LeafPseudoName(PyTuple_GET_ITEM(pair.get(), 1), kDefLinePrefix));
  if (!pseudo) return nullptr;
  return JoinTwoScopeNames(PyTuple_GET_ITEM(pair.get(), 0), pseudo.get());
}

static PyObject* ExtractPlainNameFromDefLineName(PyObject* def_line_name) {
  Ref pair(ParentAndLeafScopeNames(def_line_name));
  if (!pair) return nullptr;
  // The test runs on the leaf alone, so a definition-line part among the parents does not make the
  // name one; such a name gives None.
  PyObject* leaf = PyTuple_GET_ITEM(pair.get(), 1);
  const int is = IsLeafPseudoName(leaf, kDefLinePrefix);
  if (is < 0) return nullptr;
  if (!is) return NewNone();
  Ref plain(InnerOfPseudoLeaf(leaf, kDefLinePrefix));
  if (!plain) return nullptr;
  return JoinTwoScopeNames(PyTuple_GET_ITEM(pair.get(), 0), plain.get());
}

static PyObject* RemoveLeafSubscripts(PyObject* scope_name) { return StripSubscriptsFromLeafScopeName(scope_name); }

// Removes all indices and looks whether the name changed. The module scope name is answered first
// with 0; an error from that test becomes -2.
static int HasIndicies(PyObject* scope_name) {
  const int top = IsTopLevelModuleScope(scope_name);
  if (top != 0) return top == 1 ? 0 : -2;
  Ref removed(RemoveAllScopeIndicies(scope_name, nullptr));
  if (!removed) return -2;
  const int differs = PyObject_RichCompareBool(removed.get(), scope_name, Py_NE);
  return differs < 0 ? -2 : differs;
}

// ---------------------------------------------------------------------------
// Scope-name matching.

// One scope name read by position: a str by its code points, anything else by its
// items compared with Python equality.
struct NameSeq {
  PyObject* obj;
  Py_ssize_t len;
  bool is_str;
};

// 1 when the item of `seq` at `i` is the character `c`, 0 when not, -1 on error.
static int ItemIs(const NameSeq& seq, Py_ssize_t i, Py_UCS4 c, PyObject* as_text) {
  // A str needs only the code point; `as_text` is the same character as an object and is used for
  // other sequences, whose items are compared by Python equality.
  if (seq.is_str) return PyUnicode_READ_CHAR(seq.obj, i) == c;
  Ref item(PySequence_GetItem(seq.obj, i));
  if (!item) return -1;
  return PyObject_RichCompareBool(item.get(), as_text, Py_EQ);
}

// 1 when the two items at i1 and i2 are equal, 0 when not, -1 on error.
static int ItemsEqual(const NameSeq& a, Py_ssize_t i1, const NameSeq& b, Py_ssize_t i2) {
  if (a.is_str && b.is_str) return PyUnicode_READ_CHAR(a.obj, i1) == PyUnicode_READ_CHAR(b.obj, i2);
  Ref x(PySequence_GetItem(a.obj, i1));
  if (!x) return -1;
  Ref y(PySequence_GetItem(b.obj, i2));
  if (!y) return -1;
  return PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
}

// Moves *i past the suffix that opens at *i (an index with "|", subscripts with "]").
// 1 when it was skipped, 0 when it does not close, -1 on error.
static int SkipSuffix(const NameSeq& seq, Py_ssize_t* i, PyObject* closer) {
  // `n` is 2 because start and end are given. The search begins behind the opener, and *i changes
  // only on success: in "f|12|x" with *i at 1 the closer is at 4 and *i becomes 5.
  NonNestedFindArgs args;
  args.n = 2;
  args.start = *i + 1;
  args.end = seq.len;
  const Py_ssize_t at = NonNestedFind(seq.obj, closer, &args);
  if (at == -2) return -1;
  if (at < 0) return 0;
  *i = at + 1;
  return 1;
}

// The two suffix openers in the order the comparison tries them.
struct Opener {
  // The same character is held twice, as a code point for strs and as an object for other
  // sequences. The two references bind to the gText fields themselves, so the comparison reads
  // what they hold at that time and not what they held when this table was initialized.
  Py_UCS4 c;
  PyObject*& text;    // the opener as str
  PyObject*& closer;  // the byte that closes it
};
const Opener kOpeners[] = {{'|', gText.bar, gText.b_bar}, {'[', gText.lsqb, gText.b_rsqb}};

// Walks both names in step and returns 1, 0 or -2 with an exception. With ignore_index, "f|1|"
// matches "f|2|": after "f" both stand on a bar, both skip to 4, and both end there. The names
// given are compared as they are; no index is added first.
static int NamesMatch(PyObject* name1, PyObject* name2, const NamesMatchArgs* opt) {
  const bool ignore_index = OptGiven(opt, 0) && opt->ignore_index;
  PyObject* ignore_subscripts = OptGiven(opt, 1) ? opt->ignore_subscripts : Py_False;
  const Py_ssize_t len1 = Length(name1);
  if (len1 < 0) return -2;
  const Py_ssize_t len2 = Length(name2);
  if (len2 < 0) return -2;
  const NameSeq a{name1, len1, static_cast<bool>(PyUnicode_Check(name1))};
  const NameSeq b{name2, len2, static_cast<bool>(PyUnicode_Check(name2))};
  Py_ssize_t i1 = 0, i2 = 0;
  // 1 when the item at *i opens a suffix that the options say to pass over, 0 when
  // not, -1 on error.  The subscripts option is consulted only at a "[".
  auto opens = [&](const NameSeq& seq, Py_ssize_t i, const Opener& o) -> int {
    const int is = ItemIs(seq, i, o.c, o.text);
    if (is <= 0) return is;
    return o.c == '|' ? ignore_index : PyObject_IsTrue(ignore_subscripts);
  };
  while (i1 < len1 && i2 < len2) {
    const int eq = ItemsEqual(a, i1, b, i2);
    if (eq < 0) return -2;
    if (!eq) return 0;
    bool skipped = false;
    // Reached only when the two items are equal, so if one name opens a suffix here the other
    // opens the same kind. Both are skipped whole, whatever they contain; if either does not
    // close, the names do not match.
    for (const Opener& o : kOpeners) {
      const int r = opens(a, i1, o);
      if (r < 0) return -2;
      if (!r) continue;
      const int r1 = SkipSuffix(a, &i1, o.closer);
      const int r2 = r1 > 0 ? SkipSuffix(b, &i2, o.closer) : r1;
      if (r2 < 0) return -2;
      if (r2 == 0) return 0;
      skipped = true;
      break;
    }
    if (!skipped) {
      ++i1;
      ++i2;
    }
  }
  // A suffix that only one name carries is passed over at its very end.
  for (const auto& [seq, i] : {std::pair{&a, &i1}, std::pair{&b, &i2}}) {
    // The order of the openers matters: an index comes before subscripts, so one pass can skip
    // both and "f" matches "f|0|[int]" when both options are set. In the middle of a name a
    // one-sided suffix is a mismatch: "List|0|[int].pop" against "List|0|.pop" fails at "["
    // against ".".
    for (const Opener& o : kOpeners) {
      if (*i >= seq->len) break;
      const int r = opens(*seq, *i, o);
      if (r < 0) return -2;
      if (!r) continue;
      const int skipped = SkipSuffix(*seq, i, o.closer);
      if (skipped < 0) return -2;
      if (!skipped) return 0;
    }
  }
  return i1 == len1 && i2 == len2;
}

// Tells whether `maybe` is `scope_name` itself or that name with one index: "a.f" accepts "a.f"
// and "a.f|12|", but not "a.f|12|.g" or "a.fx". The second name must come without indices, which
// the debug check tests.
int ScopeNameMatches(PyObject* maybe, PyObject* scope_name) {
  if (gDebugChecks) {
    const int has_bar = PySequence_Contains(scope_name, gText.bar);
    if (has_bar < 0 || !extkit::DebugCheck(!has_bar)) return -2;
  }
  const int starts = StartsWith(maybe, scope_name);
  if (starts <= 0) return starts < 0 ? -2 : 0;
  if (!PyUnicode_Check(maybe) || !PyUnicode_Check(scope_name)) {
    extkit::RaiseExpected("str", PyUnicode_Check(maybe) ? scope_name : maybe);
    return -2;
  }
  Py_ssize_t i = PyUnicode_GET_LENGTH(scope_name);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(maybe);
  // Equal lengths after a matching start mean equal names. It must be settled here, because the
  // next line reads the character behind the common part.
  if (n == i) return 1;
  if (PyUnicode_READ_CHAR(maybe, i) == '|') {
    ++i;
    auto is_digit = [&](Py_ssize_t k) {
      const Py_UCS4 c = PyUnicode_READ_CHAR(maybe, k);
      return c >= '0' && c <= '9';
    };
    while (i < n && is_digit(i)) ++i;
    if (i == n || PyUnicode_READ_CHAR(maybe, i) != '|') return 0;
    ++i;
  }
  return i == n;
}
// Holds released scope objects for reuse: NewScopeObject takes from it and Scope_dealloc gives
// back.
static extkit::FreeList<CScope, 200> gScopeFree(&gScopeType);

CScope* AsScope(PyObject* o) { return reinterpret_cast<CScope*>(o); }
static CScope* NewRefScope(CScope* s) { return AsScope(Py_NewRef(Obj(s))); }

// A fresh scope object with every field None; valid only after _Init.
static CScope* NewScopeObject() {
  CScope* self = gScopeFree.Take();
  if (!self) return nullptr;
  self->vtab = &kScopeVtab;
  self->loc = Py_NewRef(Py_None);
  self->name = Py_NewRef(Py_None);
  self->_unspecialized_name = Py_NewRef(Py_None);
  // Not yet the sign of a missing hash: ScopeInit sets that to -1.
  self->_cached_hash_value = 0;
  // Null means that the parent has not been asked for yet, while None means that there is none.
  // Scope_Parent depends on the difference.
  self->_parent = nullptr;
  return self;
}

// Accepts an exact str or None and nothing else, so that code reading the name fields may use the
// PyUnicode macros on whatever is not None. A str subclass is refused.
static int CheckNameType(PyObject* o) {
  if (o == Py_None || PyUnicode_CheckExact(o)) return 0;
  extkit::RaiseExpected("str", o);
  return -1;
}

static int ScopeInit(CScope* self, PyObject* loc, PyObject* scope_name, const ScopeArgs* opt) {
  PyObject* unspecialized = OptGiven(opt, 0) ? opt->unspecialized_name : Py_None;
  if (gDebugChecks) {
    if (!PyUnicode_Check(scope_name)) {
      RaiseAssertionWithRepr("Not a str: ", scope_name);
      return -1;
    }
    // A valid name is empty, starts with an identifier character, is "*", or starts with the "<"
    // of a pseudo name. Only the first character is judged, not the rest of the name.
    bool valid = PyUnicode_GET_LENGTH(scope_name) == 0;
    if (!valid) {
      Ref first(PyUnicode_Substring(scope_name, 0, 1));
      if (!first) return -1;
      valid = PyUnicode_IsIdentifier(first.get()) == 1 ||
              PyUnicode_Compare(scope_name, gText.star) == 0 ||
              PyUnicode_READ_CHAR(scope_name, 0) == '<';
    }
    if (!valid) {
      RaiseAssertionWithRepr("Invalid scope name: ", scope_name);
      return -1;
    }
    // An unspecialized name equal to the scope name has to be the same object. Scope_IsSpecialized
    // compares the two by identity, so an equal copy would make a plain scope pass for a
    // specialized one.
    if (unspecialized != scope_name) {
      const int differs = PyObject_RichCompareBool(unspecialized, scope_name, Py_NE);
      if (differs < 0 || !extkit::DebugCheck(differs)) return -1;
    }
  }
  if (CheckNameType(scope_name) < 0 || CheckNameType(unspecialized) < 0) return -1;
  extkit::SetField(self->loc, loc);
  extkit::SetField(self->name, scope_name);
  extkit::SetField(self->_unspecialized_name, unspecialized);
  // -1 marks a hash not computed yet; Python reserves that value for errors, so no real hash has
  // it. The hash and the parent both derive from loc and name, and are dropped here because these
  // two may just have changed.
  self->_cached_hash_value = -1;
  Py_CLEAR(self->_parent);
  return 0;
}

static CScope* NormalizedWith(PyObject* loc, PyObject* scope_name, PyObject* unspecialized) {
  // n = 1 marks the one optional argument as given. Passing None for it has the same effect as
  // leaving it out.
  ScopeArgs args;
  args.n = 1;
  args.unspecialized_name = unspecialized;
  return NormalizedScope(loc, scope_name, &args);
}

// The parent is asked at every step of a lexical walk; a scope keeps it once found
// (a parent never refers back to its children, so this makes no cycle).
static PyObject* Scope_Parent(CScope* self) {
  if (self->_parent) return Py_NewRef(self->_parent);
  const int top = CScope_IsTopLevelModule(self);
  if (top < 0) return nullptr;
  Ref found;
  if (top) {
    found = Ref(NewNone());
  } else {
    Ref parent(CScope_ParentName(self));
    if (!parent) return nullptr;
    found = Ref(Obj(NormalizedScope(self->loc, parent.get(), nullptr)));
    if (!found) return nullptr;
  }
  // The scope keeps one reference and the caller gets the other. For the module scope None is
  // kept, so that the question is settled for it as well.
  self->_parent = Py_NewRef(found.get());
  return found.release();
}

static CScope* Scope_ModuleScope(CScope* self) {
  const int top = CScope_IsTopLevelModule(self);
  if (top < 0) return nullptr;
  if (top) return NewRefScope(self);
  // Parents kept by a walk lead to the module's scope without a look-up.
  for (CScope* s = self; s->_parent && s->_parent != Py_None;) {
    s = AsScope(s->_parent);
    const int reached = CScope_IsTopLevelModule(s);
    if (reached < 0) return nullptr;
    if (reached) return NewRefScope(s);
  }
  // The chain of kept parents ended before the module scope, because some parent has not been
  // asked for yet. The cache supplies the scope directly, and no intermediate parents are made for
  // it.
  return GlobalScope(self->loc);
}

static CScope* Scope_Unspecialized(CScope* self) {
  Ref unspecialized(CScope_UnspecializedName(self));
  if (!unspecialized) return nullptr;
  const int same = PyObject_RichCompareBool(unspecialized.get(), self->name, Py_EQ);
  if (same < 0) return nullptr;
  if (same) return NewRefScope(self);
  // The name is passed as its own unspecialized name, the same object twice, which is what
  // ScopeInit demands for a scope without subscripts.
  return NormalizedWith(self->loc, unspecialized.get(), unspecialized.get());
}

// Compares objects and not texts: CScope_UnspecializedName has to return the very object in `name`
// for a scope that is not specialized.
static int Scope_IsSpecialized(CScope* self) {
  Ref unspecialized(CScope_UnspecializedName(self));
  if (!unspecialized) return -2;
  return unspecialized.get() != self->name;
}

static CScope* Scope_UnspecializedLeaf(CScope* self) {
  const int specialized = Scope_IsSpecialized(self);
  if (specialized < 0) return nullptr;
  if (!specialized) return NewRefScope(self);
  // Only the subscripts of the leaf go; those of a parent part stay, so the result can still be a
  // specialized scope.
  Ref name(RemoveLeafSubscripts(self->name));
  if (!name) return nullptr;
  return NormalizedScope(self->loc, name.get(), nullptr);
}

static CScope* Scope_SpecializedScope(CScope* self, PyObject* subscripts) {
  if (gDebugChecks) {
    Suffixes split;
    if (!SplitSuffixes(self->name, &split) ||
        !extkit::DebugCheck(split.subscripts.get() == Py_None)) {
      return nullptr;
    }
  }
  Ref name(AppendScopeSubscripts(self->name, subscripts));
  if (!name) return nullptr;
  // The unspecialized name is carried over from this scope, not derived from the new text. The
  // leaf must not have subscripts yet, as the debug check above states.
  return NormalizedWith(self->loc, name.get(), self->_unspecialized_name);
}

static int Scope_IsInstance(CScope* self) { return IsInstanceScope(self->name); }

static int Scope_IsLeafSpecialized(CScope* self) {
  // Answers for the leaf only: a scope "List|0|[int].pop|0|" with "List|0|.pop|0|" as its
  // unspecialized name is specialized, but its leaf is not. Both 0 and the error -2 of the first
  // test are passed on unchanged.
  const int specialized = Scope_IsSpecialized(self);
  if (specialized <= 0) return specialized;
  return LeafScopeNameHasSubscripts(self->name);
}

static CScope* Scope_ClassForInstance(CScope* self) {
  Ref name(GetClassForInstanceName(self->name));
  if (!name) return nullptr;
  return NormalizedScope(self->loc, name.get(), nullptr);
}

static CScope* Scope_InstanceForClass(CScope* self) {
  Ref name(GetInstanceNameForClass(self->name));
  if (!name) return nullptr;
  return NormalizedScope(self->loc, name.get(), nullptr);
}

// Joins the child to this scope's name: "List|0|" with the child "pop" gives "List|0|.pop|0|".
// With child_normalized the caller vouches that each part of the child has its index, and the
// repair is skipped; the cache's normalized look-up needs the indices either way.
static CScope* Scope_ChildScope(CScope* self, PyObject* child_scope_name, const ChildScopeArgs* opt) {
  Ref child = Ref::borrow(child_scope_name);
  if (!(OptGiven(opt, 0) && opt->child_normalized)) {
    child = Ref(EnsureScopeNameIndicies(child_scope_name));
    if (!child || CheckNameType(child.get()) < 0) return nullptr;
  }
  Ref name(JoinTwoScopeNames(self->name, child.get()));
  if (!name) return nullptr;
  return NormalizedScope(self->loc, name.get(), nullptr);
}

// Wraps the leaf first and then takes the ordinary child path, without child_normalized, so that
// the pseudo name goes through the index repair like any other child.
static CScope* Scope_ChildPseudoScope(CScope* self, PyObject* leaf, const char* prefix) {
  Ref pseudo(LeafPseudoName(leaf, prefix));
  if (!pseudo || CheckNameType(pseudo.get()) < 0) return nullptr;
  return Scope_ChildScope(self, pseudo.get(), nullptr);
}

static CScope* Scope_ChildTypeAliasScope(CScope* self, PyObject* type_alias_name) {
  return Scope_ChildPseudoScope(self, type_alias_name, kTypeAliasPrefix);
}

static CScope* Scope_ChildDefLineScope(CScope* self, PyObject* def_name) {
  return Scope_ChildPseudoScope(self, def_name, kDefLinePrefix);
}

static CFullyScopedName* Scope_AsExpr(CScope* self) {
  return FullyScopedForScopeName(self->loc, self->name);
}

// A tuple matches if one of its names does, and an empty one matches nothing. The first result
// other than 0 ends the loop, whether it is a match or the error -2. Anything that is not a tuple
// is taken as one name.
static int Scope_NameMatches(CScope* self, PyObject* to_match, const NameMatchesArgs* opt) {
  NamesMatchArgs args;
  args.n = 2;
  args.ignore_index = OptGiven(opt, 0) && opt->ignore_index;
  args.ignore_subscripts = OptGiven(opt, 1) && opt->ignore_subscripts ? Py_True : Py_False;
  if (!PyTuple_Check(to_match)) return NamesMatch(self->name, to_match, &args);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(to_match); ++i) {
    const int r = NamesMatch(self->name, PyTuple_GET_ITEM(to_match, i), &args);
    if (r != 0) return r;
  }
  return 0;
}

static PyObject* Scope_LeafName(CScope* self, const LeafNameArgs* opt) {
  const bool with_index = OptGiven(opt, 0) && opt->include_index;
  const bool with_subscripts = OptGiven(opt, 1) && opt->include_subscripts;
  Ref leaf(LeafScopeName(self->name));
  if (!leaf || CheckNameType(leaf.get()) < 0) return nullptr;
  // With both suffixes asked for, the leaf is already the answer. Otherwise it is split and only
  // the wanted pieces are added again, the index before the subscripts: "List|1|[int]" gives
  // "List" with neither and "List[int]" with the subscripts alone.
  if (with_index && with_subscripts) return leaf.release();
  Suffixes split;
  if (!SplitSuffixes(leaf.get(), &split) || CheckNameType(split.name.get()) < 0) return nullptr;
  Ref plain = split.name;
  if (with_index) {
    plain = Ref(AppendScopeIndex(plain.get(), split.index.get()));
    if (!plain || CheckNameType(plain.get()) < 0) return nullptr;
  }
  if (with_subscripts && split.subscripts.get() != Py_None) {
    plain = Ref(AppendScopeSubscripts(plain.get(), split.subscripts.get()));
    if (!plain || CheckNameType(plain.get()) < 0) return nullptr;
  }
  return plain.release();
}

static PyObject* Scope_LeafSubscripts(CScope* self) {
  Suffixes split;
  if (!SplitSuffixes(self->name, &split) || CheckNameType(split.subscripts.get()) < 0) {
    return nullptr;
  }
  return split.subscripts.release();
}

static PyObject* Scope_LeafSubTermList(CScope* self) {
  Ref subscripts(Scope_LeafSubscripts(self));
  // Covers two cases with one exit: a failure, where the released pointer is null, and a leaf
  // without subscripts, which gives None and not an empty list.
  if (!subscripts || subscripts.get() == Py_None) return subscripts.release();
  Ref parent(Scope_Parent(self));
  if (!parent) return nullptr;
  // The terms are split with the parent as their scope, since subscripts are written outside the
  // scope they belong to. A scope that has subscripts but no parent fails the debug check; where
  // that lets it pass, the scope itself stands in.
  if (parent.get() == Py_None) {
    if (!extkit::DebugCheck(false)) return nullptr;
    parent = Ref::borrow(Obj(self));
  }
  _CExprOps* ops = var::exprops;
  return ops->vtab->SplitSubscriptsIntoTerms(ops, subscripts.get(), parent.get(), nullptr);
}

// The table is filled by position, so the entries must follow the declaration of CScope_vtab.
// Several neighbours have the same signature, and swapping two of those would compile without
// complaint.
const CScope_vtab kScopeVtab = {
    ScopeInit,
    Scope_Parent,
    Scope_Unspecialized,
    Scope_SpecializedScope,
    Scope_IsInstance,
    Scope_IsSpecialized,
    Scope_IsLeafSpecialized,
    Scope_ClassForInstance,
    Scope_InstanceForClass,
    Scope_ModuleScope,
    Scope_ChildScope,
    Scope_ChildTypeAliasScope,
    Scope_ChildDefLineScope,
    CScope_UnspecializedName,
    CScope_ParentName,
    CScope_ParentAndLeaf,
    CScope_IsTopLevelModule,
    CScope_ExprIn,
    CScope_ReplaceLoc,
    CScope_ReplaceName,
    Scope_AsExpr,
    Scope_NameMatches,
    Scope_LeafName,
    Scope_LeafSubscripts,
    Scope_LeafSubTermList,
};

// Computed on first use from the same location and name pair that keys the cache.
// Cache_GetNormalized relies on this when it stores the key's hash in a new scope; changing one of
// the two means changing the other.
Py_hash_t Scope_hash(PyObject* o) {
  CScope* self = AsScope(o);
  if (self->_cached_hash_value == -1) {
    Ref key(LocationNamePair(self->loc, self->name));
    if (!key) return -1;
    const Py_hash_t h = PyObject_Hash(key.get());
    if (h == -1) return -1;
    self->_cached_hash_value = h;
  }
  return self->_cached_hash_value;
}

PyObject* Scope_richcompare(PyObject* a, PyObject* b, int op) {
  // An exact type test, which has to hold before `b` may be read as a CScope. Any other object is
  // simply unequal, with no NotImplemented and so no second try from its side.
  const bool other_is_scope = Py_IS_TYPE(b, &gScopeType);
  CScope* self = AsScope(a);
  switch (op) {
    case Py_EQ:
    case Py_NE: {
      const int eq = other_is_scope ? SameScope(self, AsScope(b)) : 0;
      if (eq < 0) return nullptr;
      return PyBool_FromLong(op == Py_EQ ? eq : !eq);
    }
    case Py_LT: {
      if (!other_is_scope || a == b) Py_RETURN_FALSE;
      Ref loc_less(PyObject_RichCompare(self->loc, AsScope(b)->loc, Py_LT));
      if (!loc_less) return nullptr;
      const int truth = PyObject_IsTrue(loc_less.get());
      if (truth < 0) return nullptr;
      if (!truth) return loc_less.release();
      return PyObject_RichCompare(self->name, AsScope(b)->name, Py_LT);
    }
    default:
      Py_RETURN_NOTIMPLEMENTED;
  }
}

PyObject* Scope_repr(PyObject* o) {
  CScope* self = AsScope(o);
  Ref loc_text(PyObject_Format(self->loc, gText.empty));
  if (!loc_text) return nullptr;
  return PyUnicode_FromFormat("CScope(%U, %R)", loc_text.get(), self->name);
}

void Scope_dealloc(PyObject* o) {
  CScope* self = AsScope(o);
  // The cache's callback runs here, while the fields still hold the key.
  if (self->_weakreflist) PyObject_ClearWeakRefs(o);
  Py_CLEAR(self->loc);
  Py_CLEAR(self->name);
  Py_CLEAR(self->_unspecialized_name);
  Py_CLEAR(self->_parent);
  // Comes last: the object may be handed out again from here on. Its fields are null by now, which
  // matters because NewScopeObject writes them without releasing what they held.
  gScopeFree.Give(self);
}

// Ignores its arguments. The object gets None in its name fields until __init__ runs.
PyObject* Scope_new(PyTypeObject*, PyObject*, PyObject*) { return Obj(NewScopeObject()); }

static int ScopeInitForm(CScope* self, PyObject* loc, PyObject* scope_name,
                         PyObject* unspecialized_name) {
  if (gDebugChecks) {
    if (loc != Py_None) {
      Ref location(ModuleConst(gNames.location));
      if (!location) return -1;
      Ref cls(PyObject_GetAttr(location.get(), gNames.CResourceLocation));
      if (!cls) return -1;
      const int is_loc = PyObject_IsInstance(loc, cls.get());
      if (is_loc < 0 || !extkit::DebugCheck(is_loc)) return -1;
    }
    // Scopes come from the factories only.
    extkit::DebugCheck(false);
    return -1;
  }
  // Fills the object directly. A scope made this way is not entered in the cache, so a factory
  // call for the same location and name still returns another object.
  ScopeArgs opt;
  if (unspecialized_name) {
    opt.n = 1;
    opt.unspecialized_name = unspecialized_name;
  }
  return ScopeInit(self, loc, scope_name, &opt);
}

const initproc Scope_init =
    py::Method<ScopeInitForm, "__init__", extkit::AsNone, py::Arg<"loc">, py::Arg<"scope_name">,
               py::Opt<"unspecialized_name">>::Init<"__init__">;
// Counted from 0 in gCacheMethods: Get, GetNormalized, _Remove, _CB_RefDealloc. A method inserted
// before the last one has to raise this number.
constexpr int kCallbackMethodIndex = 3;  // _CB_RefDealloc in gCacheMethods

_CScopeCache* AsCache(PyObject* o) { return reinterpret_cast<_CScopeCache*>(o); }

// The two fields hold None before __init__ has run and after the collector has cleared the cache.
// A request made then ends in a TypeError-style report here instead of reaching the dict calls.
static bool CacheDictsReady(_CScopeCache* self) {
  if (PyDict_Check(self->_fScopeDict) && PyDict_Check(self->_fWeakRefDict)) return true;
  extkit::RaiseExpected("dict", self->_fScopeDict);
  return false;
}

// Whether `name` holds the scope index separator, as `in` tells: 1, 0 or -1.  An exact
// str is searched for the one character directly.
static int HasScopeIndexSep(PyObject* name) {
  // The separator is read at each call, and the direct search is used only while it is a single
  // character. Any other separator or name type goes through Python's `in`.
  PyObject* sep = var::kScopeIndexSep;
  if (!PyUnicode_CheckExact(name) || !PyUnicode_Check(sep) || PyUnicode_GET_LENGTH(sep) != 1) {
    return PySequence_Contains(name, sep);
  }
  const Py_ssize_t at = PyUnicode_FindChar(name, PyUnicode_READ_CHAR(sep, 0), 0,
                                           PyUnicode_GET_LENGTH(name), 1);
  return at == -2 ? -1 : at >= 0;
}

// The slot of the recent scopes for a request, from the identities of its loc and name.
static Py_ssize_t RecentSlot(PyObject* loc, PyObject* scope_name) {
  // The bits that vary in an address get multiplied upward, and the top bits of the mix are the
  // ones taken; the low bits of an object address are mostly fixed by alignment. The result is
  // below 1 << kRecentScopeBits, the length that CacheInit gives the list, so it indexes the slots
  // and the list alike.
  const uint64_t mixed = reinterpret_cast<uintptr_t>(loc) * 0x9E3779B97F4A7C15ull ^
                         reinterpret_cast<uintptr_t>(scope_name) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<Py_ssize_t>(mixed >> (64 - kRecentScopeBits));
}

// The recent scope in `slot` when it was remembered for this very loc and name; null
// otherwise.
static const _tRecentScope* RecentEntry(_CScopeCache* self, Py_ssize_t slot, PyObject* loc,
                                        PyObject* scope_name) {
  // Compares addresses only. The slot's pointers are borrowed from the pair in _fRecentRefs, which
  // keeps loc and name alive, so a match cannot come from a freed object whose address was reused.
  // Without that list the pointers vouch for nothing, hence the last test.
  const _tRecentScope& recent = self->_fRecent[slot];
  if (recent.loc != loc || recent.name != scope_name) return nullptr;
  return PyList_CheckExact(self->_fRecentRefs) ? &recent : nullptr;
}

// The slot's parts change before its list item does: releasing the old pair may run
// code that looks here.
static int RememberRecent(_CScopeCache* self, Py_ssize_t slot, PyObject* key, PyObject* weak) {
  if (!PyList_CheckExact(self->_fRecentRefs)) return 0;
  // The pair owns the key and the weak reference, and the key owns loc and name; the slot itself
  // only borrows all four. Slot and list item must therefore change together.
  PyObject* pair = PyTuple_Pack(2, key, weak);
  if (!pair) return -1;
  self->_fRecent[slot] = {PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 1), key, weak};
  return PyList_SetItem(self->_fRecentRefs, slot, pair);
}

// Empties the recent scopes: a live scope left the table, and a later request must
// make a new one.
static void ForgetRecent(_CScopeCache* self) {
  for (_tRecentScope& recent : self->_fRecent) recent = _tRecentScope{};
  if (!PyList_CheckExact(self->_fRecentRefs)) return;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self->_fRecentRefs); ++i) {
    // Failures are cleared, since the function has no way to report one and must not leave an
    // exception behind for its caller.
    if (PyList_SetItem(self->_fRecentRefs, i, Py_NewRef(Py_None)) < 0) PyErr_Clear();
  }
}

// Empties the recent slot that remembers `weak` for `key`, so a dead scope's key and
// weak reference are not kept until another request takes the slot.
static void ForgetRecentOf(_CScopeCache* self, PyObject* key, PyObject* weak) {
  if (!weak || !PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) return;
  const Py_ssize_t slot = RecentSlot(PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 1));
  // Another request may have taken the slot since then. Its entry has a different weak reference
  // and is left alone.
  if (self->_fRecent[slot].weak != weak) return;
  self->_fRecent[slot] = _tRecentScope{};
  if (PyList_CheckExact(self->_fRecentRefs) &&
      PyList_SetItem(self->_fRecentRefs, slot, Py_NewRef(Py_None)) < 0) {
    PyErr_Clear();
  }
}

// Removes a scope from both tables. The weak reference callback knows only `ref` and finds the key
// through _fWeakRefDict; a caller that knows the key passes both. None stands for an argument not
// given. An entry that is already gone is no error.
static int Cache_Remove(_CScopeCache* self, PyObject* ref, PyObject* key) {
  // A cache that the collector has cleared holds nothing left to remove.
  if (!PyDict_Check(self->_fScopeDict) || !PyDict_Check(self->_fWeakRefDict)) return 0;
  Ref taken;
  if (ref != Py_None) {
    PyObject* k = nullptr;
    // The scope is usually dead by now, and a weak reference to a dead object can be hashed only
    // if it was hashed before. Entering it in _fWeakRefDict while the scope lived did that.
    if (PyDict_Pop(self->_fWeakRefDict, ref, &k) < 0) return -1;
    taken = Ref(k);
  }
  Ref chosen = key != Py_None ? Ref::borrow(key) : taken;
  // A reference that was removed before yields no key, and the call ends here. This protects a
  // newer scope stored under an equal key: the late callback of the old one does not touch it.
  if (!chosen || chosen.get() == Py_None) return 0;
  PyObject* popped = nullptr;
  if (PyDict_Pop(self->_fScopeDict, chosen.get(), &popped) < 0) return -1;
  Ref weak(popped);
  if (weak && PyWeakref_Check(weak.get())) {
    PyObject* alive = nullptr;
    if (PyWeakref_GetRef(weak.get(), &alive) < 0) return -1;
    // The scope still lives but has left the table. All recent slots are emptied, since any of
    // them could go on handing it out. For a dead scope it is enough to clear its own slot.
    if (alive) ForgetRecent(self);
    Py_XDECREF(alive);
    if (!alive) ForgetRecentOf(self, chosen.get(), weak.get());
  }
  return 0;
}

static int Cache_CB_RefDealloc(_CScopeCache* self, PyObject* ref) { return Cache_Remove(self, ref, Py_None); }

// The cache's bound _CB_RefDealloc, the callback of its weak references.  Made once at
// initialization and shared: a callback of its own for each scope would be one more
// object for the collector to walk for every scope alive.
static PyObject* NewRefCallback(_CScopeCache* self) {
  // The bound function holds a reference to the cache, and the cache holds the function, which
  // makes a cycle; Cache_clear breaks it for the collector.
  return PyCFunction_NewEx(&gCacheMethods[kCallbackMethodIndex], Obj(self), nullptr);
}

// Whether `name` is one of the three names that carry no index: the empty name, "*"
// and the package-directory name `dir`.  1, 0 or -1.
static int IsNameWithoutIndexNeeded(PyObject* name, PyObject* dir) {
  // The common empty name is answered without a comparison. In the loop, a match (1) and an error
  // (-1) both end the search.
  if (PyUnicode_CheckExact(name) && PyUnicode_GET_LENGTH(name) == 0) return 1;
  for (PyObject* fixed : {gText.empty, gText.star, dir}) {
    const int eq = PyObject_RichCompareBool(name, fixed, Py_EQ);
    if (eq != 0) return eq;
  }
  return 0;
}

// Tries the recent slot, then the table, and makes a scope only when both fail, so one live scope
// exists for a location and name in this cache. The name must carry its indices already. A scope
// that is found is returned whatever `opt` says: the key consists of loc and name alone.
static CScope* Cache_GetNormalized(_CScopeCache* self, PyObject* loc, PyObject* scope_name,
                            const ScopeArgs* opt) {
  PyObject* unspecialized = OptGiven(opt, 0) ? opt->unspecialized_name : Py_None;
  if (gDebugChecks) {
    // The name must hold an index separator somewhere or be one of the names that need none. This
    // is a cheap test and not a full one; the unspecialized name below is compared with its
    // repaired form instead.
    int ok = HasScopeIndexSep(scope_name);
    if (ok == 0) ok = IsNameWithoutIndexNeeded(scope_name, gText.dir);
    if (ok < 0) return nullptr;
    if (!ok) {
      RaiseAssertionWithRepr("scope name missing indices: ", scope_name);
      return nullptr;
    }
    if (unspecialized != Py_None) {
      const int fixed = IsNameWithoutIndexNeeded(unspecialized, gText.dir);
      if (fixed < 0) return nullptr;
      if (!fixed) {
        Ref ensured(EnsureScopeNameIndicies(unspecialized));
        if (!ensured) return nullptr;
        const int eq = PyObject_RichCompareBool(unspecialized, ensured.get(), Py_EQ);
        if (eq < 0) return nullptr;
        if (!eq) {
          RaiseAssertionWithRepr("unspecialized scope name missing indices: ", unspecialized);
          return nullptr;
        }
      }
    }
  }
  if (!CacheDictsReady(self)) return nullptr;
  // A request repeated with the same loc and name objects finds its scope in front of
  // the table, or at least the key made for it, whose hash the tuple keeps.
  const Py_ssize_t slot = RecentSlot(loc, scope_name);
  Ref key;
  if (const _tRecentScope* recent = RecentEntry(self, slot, loc, scope_name)) {
    // Even if the scope has died, its key is still good for the table and saves building the pair
    // again. Ref keeps the key in use independent of the slot, which may be emptied meanwhile.
    key = Ref::borrow(recent->key);
    PyObject* alive = nullptr;
    if (PyWeakref_GetRef(recent->weak, &alive) < 0) return nullptr;
    // The scope's own fields are compared too: they are what its key was.
    if (alive && AsScope(alive)->loc == loc && AsScope(alive)->name == scope_name) {
      return AsScope(alive);
    }
    Py_XDECREF(alive);
  } else {
    key.reset(LocationNamePair(loc, scope_name));
    if (!key) return nullptr;
  }
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(self->_fScopeDict, key.get(), &found) < 0) return nullptr;
  Ref ref(found);
  if (ref) {
    PyObject* alive = nullptr;
    if (PyWeakref_GetRef(ref.get(), &alive) < 0) return nullptr;
    if (alive) {
      Ref scope(alive);
      CScope* s = AsScope(alive);
      // The table matches by equality, so the scope found may hold other objects than the ones
      // asked for. Such a hit is not remembered: the slot test above compares the scope's own
      // fields by identity and would turn it away each time.
      if (s->loc == loc && s->name == scope_name &&
          RememberRecent(self, slot, key.get(), ref.get()) < 0) {
        return nullptr;
      }
      return AsScope(scope.release());
    }
    // The table can still hold a reference whose scope is gone. Both entries are taken out before
    // the new scope is entered, so that nothing of the old one can later remove the new one.
    if (Cache_Remove(self, ref.get(), key.get()) < 0) return nullptr;
  }
  Ref scope(Obj(NewScopeObject()));
  // The one place where the unspecialized name takes effect. The first request for a location and
  // name decides it for as long as the scope lives.
  if (!scope || ScopeInit(AsScope(scope.get()), loc, scope_name, opt) < 0) return nullptr;
  // The key's hash, already computed by the look-up, is the scope's own.
  const Py_hash_t hash = PyObject_Hash(key.get());
  if (hash == -1) return nullptr;
  AsScope(scope.get())->_cached_hash_value = hash;
  // The shared callback is missing only in a cache whose field holds None; a callback of its own
  // does the same work then.
  Ref callback(self->_fRefCallback != Py_None ? Py_NewRef(self->_fRefCallback)
                                               : NewRefCallback(self));
  if (!callback) return nullptr;
  // A weak reference made with a callback is a new object each time, not one shared with other
  // users of the scope, so it can serve as the key of _fWeakRefDict.
  Ref weak(PyWeakref_NewRef(scope.get(), callback.get()));
  // One table leads from the key to the weak reference and the other back. Neither owns the scope:
  // it lives as long as its users hold it, and its end removes both entries through the callback.
  if (!weak || PyDict_SetItem(self->_fScopeDict, key.get(), weak.get()) < 0 ||
      PyDict_SetItem(self->_fWeakRefDict, weak.get(), key.get()) < 0) {
    return nullptr;
  }
  if (RememberRecent(self, slot, key.get(), weak.get()) < 0) return nullptr;
  return AsScope(scope.release());
}

// Adds missing indices and then asks for the normalized scope. The three names that carry no index
// skip the repair; the package-directory name is read from the module here, while the debug check
// in Cache_GetNormalized compares with gText.dir.
static CScope* Cache_Get(_CScopeCache* self, PyObject* loc, PyObject* scope_name, const ScopeArgs* opt) {
  Ref dir(ModuleConst(gNames.kPackageDirScope));
  if (!dir) return nullptr;
  const int keep = IsNameWithoutIndexNeeded(scope_name, dir.get());
  if (keep < 0) return nullptr;
  if (keep) return Cache_GetNormalized(self, loc, scope_name, opt);
  Ref name(EnsureScopeNameIndicies(scope_name));
  if (!name) return nullptr;
  return Cache_GetNormalized(self, loc, name.get(), opt);
}

const _CScopeCache_vtab kCacheVtab = {Cache_Get, Cache_GetNormalized, Cache_Remove,
                                      Cache_CB_RefDealloc};

PyObject* Cache_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  _CScopeCache* self = AsCache(o);
  self->vtab = &kCacheVtab;
  // None and not null, because the fields are read without a null test. The recent slots need
  // nothing here: tp_alloc returns zeroed memory, and a null loc matches no request.
  self->_fScopeDict = Py_NewRef(Py_None);
  self->_fWeakRefDict = Py_NewRef(Py_None);
  self->_fRecentRefs = Py_NewRef(Py_None);
  self->_fRefCallback = Py_NewRef(Py_None);
  return o;
}

static int CacheInit(_CScopeCache* self) {
  // All new objects are made before the first field changes, so a failure leaves the cache as it
  // was.
  Ref scopes(PyDict_New());
  if (!scopes) return -1;
  Ref refs(PyDict_New());
  if (!refs) return -1;
  Ref recent(PyList_New(1 << kRecentScopeBits));
  if (!recent) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(recent.get()); ++i) {
    PyList_SET_ITEM(recent.get(), i, Py_NewRef(Py_None));
  }
  Ref callback(NewRefCallback(self));
  if (!callback) return -1;
  // The slots are emptied before the old list is released, as they only borrow from what the list
  // owns.
  for (_tRecentScope& r : self->_fRecent) r = _tRecentScope{};
  extkit::SetField(self->_fScopeDict, scopes.get());
  extkit::SetField(self->_fWeakRefDict, refs.get());
  extkit::SetField(self->_fRecentRefs, recent.get());
  extkit::SetField(self->_fRefCallback, callback.get());
  return 0;
}

const initproc Cache_init = py::Method<CacheInit, "__init__", extkit::AsNone>::Init<"_CScopeCache">;

// Breaking a cycle stores None rather than null: the fields are read unchecked.
int Cache_clear(PyObject* o) {
  extkit::SetField(AsCache(o)->_fScopeDict, Py_None);
  extkit::SetField(AsCache(o)->_fWeakRefDict, Py_None);
  // The recent slots keep their pointers, but RecentEntry refuses them once this field is no list.
  // Requests themselves already stop at CacheDictsReady, because the two dicts are gone too.
  extkit::SetField(AsCache(o)->_fRecentRefs, Py_None);
  extkit::SetField(AsCache(o)->_fRefCallback, Py_None);
  return 0;
}

// For names that may lack indices. NormalizedScope below is the shorter way for names that are
// known to have them.
CScope* Scope(PyObject* loc, PyObject* scope_name, const ScopeArgs* opt) {
  if (!extkit::DebugCheck(scope_name != Py_None)) return nullptr;
  return Cache_Get(gScopeCache, loc, scope_name, opt);
}

CScope* NormalizedScope(PyObject* loc, PyObject* scope_name, const ScopeArgs* opt) {
  return Cache_GetNormalized(gScopeCache, loc, scope_name, opt);
}

// The module scope name is passed without a repair, as it takes no index.
CScope* GlobalScope(PyObject* loc) {
  return Cache_GetNormalized(gScopeCache, loc, var::kModuleScopeName, nullptr);
}

CScope* WildcardScope(PyObject* loc) {
  // Every lookup that reaches a module marks its wildcard scope, which no record
  // holds: each one made is kept, so that it is found, not made and freed again, and
  // the location object it was asked for (held too, so that no freed object's address
  // comes back as another location) gives it at once the next time.
  static std::unordered_set<PyObject*>* kept = new std::unordered_set<PyObject*>();
  static std::unordered_map<PyObject*, PyObject*>* by_loc =
      new std::unordered_map<PyObject*, PyObject*>();
  // Keyed by the address of the location object. Equal locations held as different objects each
  // get an entry, and these lead to the same scope.
  if (auto known = by_loc->find(loc); known != by_loc->end()) {
    return AsScope(Py_NewRef(known->second));
  }
  CScope* scope = Cache_GetNormalized(gScopeCache, loc, var::kWildcardScope, nullptr);
  if (!scope) return nullptr;
  // `kept` owns one reference for each scope, however many locations lead to it: insert reports
  // true only the first time. The values in by_loc are borrowed from it, and the reference that
  // the cache returned goes to the caller.
  if (kept->insert(Obj(scope)).second) Py_INCREF(Obj(scope));
  by_loc->emplace(Py_NewRef(loc), Obj(scope));
  return scope;
}

// Builds the same text as DefLineName, as the module-level form: the parent is kept and the leaf
// wrapped.
PyObject* DefLineScope(PyObject* scope_name) {
  if (gDebugChecks) {
    const int top = IsTopLevelModuleScope(scope_name);
    if (top < 0 || !extkit::DebugCheck(!top)) return nullptr;
  }
  Ref pair(ParentAndLeafScopeNames(scope_name));
  if (!pair) return nullptr;
  Ref pseudo(LeafPseudoName(PyTuple_GET_ITEM(pair.get(), 1), kDefLinePrefix));
  if (!pseudo) return nullptr;
  return JoinTwoScopeNames(PyTuple_GET_ITEM(pair.get(), 0), pseudo.get());
}

// ---------------------------------------------------------------------------
// _CScopeNameOps, the scope-name operations object.

using Ops = _CScopeNameOps;

static int Ops_IsTopLevelModule(Ops*, PyObject* scope_name) { return IsTopLevelModuleScope(scope_name); }
static int Ops_HasIndicies(Ops*, PyObject* scope_name) { return HasIndicies(scope_name); }
static Py_ssize_t Ops_FindLastPartStart(Ops*, PyObject* maybe_scope, const FindLastPartStartArgs* opt) {
  // A missing start means the beginning of the name, and a missing end kMaxEnd, a bound that
  // stands for no limit.
  return FindLastPartStart(maybe_scope, OptGiven(opt, 0) ? opt->start : 0,
                           OptGiven(opt, 1) ? opt->end : kMaxEnd);
}
static int Ops_IsPseudoName(Ops*, PyObject* maybe_scope, Py_ssize_t start, Py_ssize_t end) {
  return IsPseudoName(maybe_scope, start, end);
}
static PyObject* Ops_LeafTypeAliasPseudoName(Ops*, PyObject* leaf) {
  return LeafPseudoName(leaf, kTypeAliasPrefix);
}
static int Ops_IsTypeAliasPseudoName(Ops*, PyObject* scope_name) {
  return IsLeafPseudoName(scope_name, kTypeAliasPrefix);
}
static PyObject* Ops_ExtractLeafTypeAliasName(Ops*, PyObject* scope_name) {
  return ExtractLeafPseudoName(scope_name, kTypeAliasPrefix);
}
static PyObject* Ops_DefLineName(Ops*, PyObject* plain_name) { return DefLineName(plain_name); }
static PyObject* Ops_ExtractPlainNameFromDefLineName(Ops*, PyObject* def_line_name) {
  return ExtractPlainNameFromDefLineName(def_line_name);
}
static int Ops_IsDefLinePseudoName(Ops*, PyObject* scope_name) {
  return IsLeafPseudoName(scope_name, kDefLinePrefix);
}
static int Ops_NamesMatch(Ops*, PyObject* name1, PyObject* name2, const NamesMatchArgs* opt) {
  return NamesMatch(name1, name2, opt);
}

// Filled by position like kScopeVtab, two entries to a line. The order has to follow
// _CScopeNameOps_vtab.
const _CScopeNameOps_vtab kOpsVtab = {
    Ops_IsTopLevelModule,       Ops_HasIndicies,
    Ops_FindLastPartStart,      Ops_IsPseudoName,
    Ops_LeafTypeAliasPseudoName, Ops_IsTypeAliasPseudoName,
    Ops_ExtractLeafTypeAliasName, Ops_DefLineName,
    Ops_ExtractPlainNameFromDefLineName, Ops_IsDefLinePseudoName,
    Ops_NamesMatch,
};
}  // namespace symrec

namespace symrec::py {
// Scope names.

static PyObject* JoinScopeNamesForm(extkit::Items names) {
  // The names are the positional arguments of the call, borrowed for its duration; JoinScopeNames
  // takes its own references where it keeps any.
  return symrec::JoinScopeNames(names.items, names.count);
}

using forms::Object1;
using forms::Truth1;

// The unspecialized length is checked as an integer, and not otherwise needed.
Py_ssize_t GeUtf8SpecializationReplaceLenForm(PyObject* unspecialized, Py_ssize_t,
                                              PyObject* specialized, Py_ssize_t specialized_len) {
  return symrec::_GeUtf8SpecializationReplaceLen(unspecialized, specialized, specialized_len);
}

// One binding for both factories that take an unspecialized name: the location and name are
// required, and the record turns the optional keyword into the ScopeArgs that OptGiven reads.
template <CScope* (*Factory)(PyObject*, PyObject*, const ScopeArgs*), extkit::FixedName Name>
using ScopeFactory =
    Function<Factory, Name, AsObject<CScope>, Arg<"loc">, Arg<"scope_name">,
             extkit::Record<ScopeArgs,
                            extkit::Field<"unspecialized_name", &ScopeArgs::unspecialized_name>>>;

// The module functions in namespace order.
PyMethodDef gFunctions[] = {
    Truth1<IsTopLevelModuleScope, "_ByteCode_IsTopLevelModuleScope", "scope">::Def(),
    ScopeFactory<symrec::Scope, "Scope">::Def(),
    ScopeFactory<symrec::NormalizedScope, "NormalizedScope">::Def(),
    Function<symrec::GlobalScope, "GlobalScope", AsObject<CScope>, Arg<"loc">>::Def(),
    Function<symrec::WildcardScope, "WildcardScope", AsObject<CScope>, Arg<"loc">>::Def(),
    Truth1<symrec::IsInstanceScope, "IsInstanceScope", "scope_name">::Def(),
    Function<symrec::FindEndOfPossibleIndexSuffix, "FindEndOfPossibleIndexSuffix", extkit::AsInt<Py_ssize_t>, Arg<"maybe_scope", Str>, Arg<"pos">, Arg<"end_pos">>::Def(" Find the pos after |##| suffix -- the pos should be the first |.\n"
                        "  Returns -1 if pos is not the start of an |###| suffix "),
    Function<symrec::AppendScopeIndex, "AppendScopeIndex", AsObject<>, Arg<"scope_name">, Arg<"index">>::Def(),
    Function<symrec::AppendScopeSubscripts, "AppendScopeSubscripts", AsObject<>, Arg<"scope_name">, Arg<"subscripts">>::Def(),
    Function<symrec::AppendScopeSuffixes, "AppendScopeSuffixes", AsObject<>, Arg<"scope_name">, Arg<"index">, Arg<"subscripts">>::Def(),
    Object1<symrec::EnsureScopeNameIndicies, "EnsureScopeNameIndicies", "scope_name">::Def(" Ensure all scope parts have an index. Later may assert that all\n"
                        "  have indicies "),
    Function<symrec::StripSubscriptsFromLeafScopeName, "StripSubscriptsFromLeafScopeName", AsObject<>, Arg<"scope_name", Str>>::Def(),
    Object1<symrec::SplitScopeNameFromSuffixes, "SplitScopeNameFromSuffixes", "scope_name">::Def(),
    Truth1<symrec::IsSingleScopeName, "IsSingleScopeName", "s">::Def(" Return whether s is a scope name, possibly with suffixes "),
    Function<symrec::RemoveAllScopeSuffixes, "RemoveAllScopeSuffixes", AsObject<>, Arg<"scope_name">, extkit::Record<RemoveAllScopeSuffixesArgs, extkit::Field<"validate", &RemoveAllScopeSuffixesArgs::validate, extkit::Truth>>>::Def(),
    Function<symrec::RemoveAllScopeIndicies, "RemoveAllScopeIndicies", AsObject<>, Arg<"scope_name">, extkit::Record<RemoveAllScopeIndiciesArgs, extkit::Field<"validate", &RemoveAllScopeIndiciesArgs::validate, extkit::Truth>>>::Def(" Remove all indicies from scope name.  If validate is true, the\n"
                        "  given scope_name will be returned unchanged if any part is not\n"
                        "  a scope name "),
    Truth1<symrec::LeafScopeNameHasIndex, "LeafScopeNameHasIndex", "scope_name">::Def(),
    Truth1<symrec::LeafScopeNameHasSubscripts, "LeafScopeNameHasSubscripts", "scope_name">::Def(),
    Truth1<symrec::IsSpecializedScope, "IsSpecializedScope", "scope_name">::Def(),
    Object1<symrec::GetSpecializedClassName, "GetSpecializedClassName", "scope_name">::Def(" Returns the specialized class that's part of the scope.  Returns\n"
                        "  None if there's no specialized class "),
    Object1<symrec::RemoveAllScopeNameSubscripts, "RemoveAllScopeNameSubscripts", "scope_name">::Def(" Remove any [ ] from any part of the scope name "),
    Function<symrec::SpecializeScopeName, "SpecializeScopeName", AsObject<>, Arg<"scope_name">, Arg<"specialized_scope">>::Def(" Specialize a scope name with the subscripts of the specialized_cls_name.\n"
                        "  Typically used to insert subscripts after the class name in an\n"
                        "  unspecialized scope name.  e.g. if the specialized_cls_name is "
                        "List|0|[int],\n"
                        "  SpecializeScopeName expands List|0|.pop to List|0|[int].pop "),
    Function<GeUtf8SpecializationReplaceLenForm, "_GeUtf8SpecializationReplaceLen", extkit::AsInt<Py_ssize_t>, Arg<"utf8_unspecialized_ptr">, Arg<"utf8_unspecialized_len">, Arg<"utf8_specialized_ptr">, Arg<"utf8_specialized_len">>::Def(),
    Object1<symrec::GetInstanceNameForClass, "GetInstanceNameForClass", "cls_name">::Def(),
    Object1<symrec::GetClassForInstanceName, "GetClassForInstanceName", "inst_name">::Def(),
    Object1<symrec::SplitScopeNames, "SplitScopeNames", "scope_name">::Def(),
    Function<symrec::JoinTwoScopeNames, "JoinTwoScopeNames", AsObject<>, Arg<"first">, Arg<"second">>::Def(),
    Function<JoinScopeNamesForm, "JoinScopeNames", AsObject<>, extkit::Rest<"names">>::Def(),
    Object1<symrec::ParentScopeName, "ParentScopeName", "scope_name">::Def(),
    Object1<symrec::LeafScopeName, "LeafScopeName", "scope_name">::Def(),
    Object1<symrec::ParentAndLeafScopeNames, "ParentAndLeafScopeNames", "scope_name">::Def(),
    Object1<symrec::DefLineScope, "DefLineScope", "scope_name">::Def(),
    Function<symrec::ScopeNameMatches, "ScopeNameMatches", AsBool, Arg<"maybe", Str>, Arg<"scope_name", Str>>::Def(),
    forms::NextNonNestedUtf8PtrIndex::Def(),
    forms::IsAfterNameTok::Def(),
    forms::IsWrappedInParens::Def(),
    forms::EncodeStringLiteral::Def(),
    forms::DecodeStringLiteral::Def(),
    forms::IsAtomExpr::Def(),
    forms::IsSurrounded::Def(),
    Function<AsIntOr, "AsInt", AsObject<>, Arg<"digits">, Opt<"fail_value", extkit::Object, extkit::kNone>>::Def(),
    forms::FindStringEnd::Def(),
    forms::ObtainNonNestedSearch::Def(),
    forms::ReleaseNonNestedSearch::Def(),
    forms::NonNestedFindBytes::Def(),
    forms::NonNestedFind::Def(),
    forms::CountPriorSlashesUnicode::Def(),
    forms::NonNestedSplitUnicode::Def(),
    forms::CreateSinglePart::Def(),
    forms::NonNestedSplitImpl::Def(),
    forms::NonNestedSplitBytes::Def(),
    forms::NonNestedSplit::Def(),
    Function<Utf8PartsEqual, "_Utf8PartsEqual", AsObject<>, Arg<"s1">, Arg<"offset1">, Arg<"sub_len1">, Arg<"s2">, Arg<"offset2">, Arg<"sub_len2">>::Def(),
    forms::IsPyiFileloc::Def(),
    forms::IsSingleNameToken::Def(),
    forms::IsFloat::Def(),
    forms::IsDictLiteral::Def(),
    forms::IsNamedTypingSymbol::Def(),
    forms::IsSingleNameWithSuffixes::Def(),
    forms::IsPrivateName::Def(),
    forms::IsSemiPrivateName::Def(),
    forms::ObjectForStringLiteral::Def(),
    forms::ObjectForConstantLiteral::Def(),
    forms::AllDotsInSlice::Def(),
    forms::IsTupleLiteral::Def(),
    forms::IsIndexedArgName::Def(),
    forms::DropParens::Def(),
    extkit::kEndMethods};

// CScope's methods other than the seven inline ones.

using ScopeObject = AsObject<CScope>;

PyMethodDef gScopeMethods[] = {
    Method<Scope_Parent, "Parent", AsObject<>>::Def(" Get the parent scope "),
    Method<Scope_Unspecialized, "Unspecialized", ScopeObject>::Def(),
    Method<Scope_UnspecializedLeaf, "UnspecializedLeaf", ScopeObject>::Def(),
    Method<Scope_SpecializedScope, "SpecializedScope", ScopeObject, Arg<"subscripts", Str>>::Def(),
    Method<Scope_IsInstance, "IsInstance", AsBool>::Def(),
    Method<Scope_IsSpecialized, "IsSpecialized", AsBool>::Def(),
    Method<Scope_IsLeafSpecialized, "IsLeafSpecialized", AsBool>::Def(),
    Method<Scope_ClassForInstance, "ClassForInstance", ScopeObject>::Def(),
    Method<Scope_InstanceForClass, "InstanceForClass", ScopeObject>::Def(),
    Method<Scope_ModuleScope, "ModuleScope", ScopeObject>::Def(),
    Method<Scope_ChildScope, "ChildScope", ScopeObject, Arg<"child_scope_name", Str>,
           extkit::Record<ChildScopeArgs, extkit::Field<"child_normalized",
                                                        &ChildScopeArgs::child_normalized, Truth>>>::Def(),
    Method<Scope_ChildTypeAliasScope, "ChildTypeAliasScope", ScopeObject,
           Arg<"type_alias_name", Str>>::Def(),
    Method<Scope_ChildDefLineScope, "ChildDefLineScope", ScopeObject, Arg<"def_name", Str>>::Def(),
    Method<Scope_AsExpr, "AsExpr", AsObject<CFullyScopedName>>::Def(),
    Method<Scope_NameMatches, "NameMatches", AsBool, Arg<"to_match">,
           extkit::Record<NameMatchesArgs,
                          extkit::Field<"ignore_index", &NameMatchesArgs::ignore_index, Truth>,
                          extkit::Field<"ignore_subscripts", &NameMatchesArgs::ignore_subscripts,
                                        Truth>>>::Def(
        " Returns whether the scope name matches to_match.  to_match may be\n"
        "  a str or a tuple of str, as for startswith "),
    Method<Scope_LeafName, "LeafName", AsObject<>,
           extkit::Record<LeafNameArgs,
                          extkit::Field<"include_index", &LeafNameArgs::include_index, Truth>,
                          extkit::Field<"include_subscripts", &LeafNameArgs::include_subscripts,
                                        Truth>>>::Def(
        " Returns the leaf name, the name after the final dot.  Does not\n"
        "  include the index or subscript suffixes by default "),
    Method<Scope_LeafSubscripts, "LeafSubscripts", AsObject<>>::Def(),
    Method<Scope_LeafSubTermList, "LeafSubTermList", AsObject<>>::Def(
        " Get leaf subscripts as list of CFullyScopedName instances "),
    extkit::kEndMethods};

// Read-only, because the hash, the kept parent and the cache key all derive from loc and name. A
// scope whose fields changed would no longer be found under its key.
PyMemberDef gScopeMembers[] = {
    EXTKIT_READONLY_MEMBER(CScope, loc),
    EXTKIT_READONLY_MEMBER(CScope, name),
    EXTKIT_READONLY_MEMBER(CScope, _unspecialized_name),
    {nullptr, 0, 0, 0, nullptr}};

// _CScopeCache's methods.

PyMemberDef gCacheMembers[] = {
    EXTKIT_READONLY_MEMBER(_CScopeCache, _fScopeDict),
    EXTKIT_READONLY_MEMBER(_CScopeCache, _fWeakRefDict),
    {nullptr, 0, 0, 0, nullptr}};

// scopenameops' methods.

// A text method of the operations object that does not read it.
template <PyObject* (*Fn)(PyObject*)>
PyObject* OnText(Ops*, PyObject* text) {
  return Fn(text);
}
// The prefix is a template argument, so each pseudo-name kind gets a function of its own with the
// plain signature that Method binds.
template <PyObject* (*Fn)(PyObject*, const char*), const char* Prefix>
PyObject* OnTextWith(Ops*, PyObject* text) {
  return Fn(text, Prefix);
}

PyMethodDef gOpsMethods[] = {
    Method<Ops_IsTopLevelModule, "IsTopLevelModule", AsBool, Arg<"scope_name">>::Def(),
    Method<Ops_HasIndicies, "HasIndicies", AsBool, Arg<"scope_name">>::Def(),
    Method<Ops_FindLastPartStart, "_FindLastPartStart", extkit::AsInt<Py_ssize_t>,
           Arg<"maybe_scope", Str>,
           extkit::Record<FindLastPartStartArgs,
                          extkit::Field<"start", &FindLastPartStartArgs::start>,
                          extkit::Field<"end", &FindLastPartStartArgs::end>>>::Def(),
    Method<Ops_IsPseudoName, "IsPseudoName", AsBool, Arg<"maybe_scope", Str>, Arg<"start">,
           Arg<"end">>::Def(),
    Method<Ops_LeafTypeAliasPseudoName, "LeafTypeAliasPseudoName", AsObject<>,
           Arg<"leaf_alias_name">>::Def(),
    Method<Ops_IsTypeAliasPseudoName, "IsTypeAliasPseudoName", AsBool,
           Arg<"scope_name", Str>>::Def(),
    Method<Ops_ExtractLeafTypeAliasName, "ExtractLeafTypeAliasName", AsObject<>,
           Arg<"scope_name", Str>>::Def(),
    Method<Ops_DefLineName, "DefLineName", AsObject<>, Arg<"plain_name", Str>>::Def(),
    Method<Ops_ExtractPlainNameFromDefLineName, "ExtractPlainNameFromDefLineName", AsObject<>,
           Arg<"def_line_name", Str>>::Def(),
    Method<Ops_IsDefLinePseudoName, "IsDefLinePseudoName", AsBool,
           Arg<"scope_name", Str>>::Def(),
    Method<Ops_NamesMatch, "NamesMatch", AsBool, Arg<"name1">, Arg<"name2">,
           extkit::Record<NamesMatchArgs,
                          extkit::Field<"ignore_index", &NamesMatchArgs::ignore_index, Truth>,
                          extkit::Field<"ignore_subscripts",
                                        &NamesMatchArgs::ignore_subscripts>>>::Def(),
    Method<OnTextWith<LeafPseudoName, kDefLinePrefix>, "LeafDefLinePseudoName", AsObject<>,
           Arg<"leaf_alias_name">>::Def(),
    Method<OnTextWith<ExtractLeafPseudoName, kDefLinePrefix>, "ExtractLeafDefLineName",
           AsObject<>, Arg<"scope_name">>::Def(),
    Method<OnText<RemoveLeafSubscripts>, "RemoveLeafSubscripts", AsObject<>,
           Arg<"scope_name">>::Def(),
    extkit::kEndMethods};
}  // namespace symrec::py

namespace symrec {
using extkit::Arg;
using extkit::AsNone;
using extkit::Method;
using CacheScope =
    extkit::Record<ScopeArgs, extkit::Field<"unspecialized_name", &ScopeArgs::unspecialized_name>>;

// The order counts: NewRefCallback picks _CB_RefDealloc by kCallbackMethodIndex, so a new method
// belongs after it, before the end mark, unless that constant changes too.
PyMethodDef gCacheMethods[] = {
    Method<Cache_Get, "Get", extkit::AsObject<CScope>, Arg<"loc">, Arg<"scope_name">,
           CacheScope>::Def(),
    Method<Cache_GetNormalized, "GetNormalized", extkit::AsObject<CScope>, Arg<"loc">,
           Arg<"scope_name">, CacheScope>::Def(),
    Method<Cache_Remove, "_Remove", AsNone, Arg<"ref">, Arg<"key">>::Def(),
    Method<Cache_CB_RefDealloc, "_CB_RefDealloc", AsNone, Arg<"ref">>::Def(),
    extkit::kEndMethods};
}  // namespace symrec
