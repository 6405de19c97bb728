// pysource.symrec resolved records: fully scoped names, the resolved symbol records
// CSingleResolvedInfo with their predicates, accessors and factories, location and
// scope prefixes of expression text, and info-list matching.
#include "extkit/methods.h"
#include "pysource/symrec/forms.h"

namespace symrec {
// ---------------------------------------------------------------------------
// The resolved records, fully scoped names and expression operations: layouts, flags
// and method tables; their bodies follow.

// Releases `count` consecutive object fields starting at `first`; null fields are
// passed over.
void ClearFields(PyObject** first, int count) {
  // Py_CLEAR sets the field to null before it drops the reference, so code that runs while the old
  // value is destroyed cannot reach it through the half-cleared owner. The fields must be adjacent
  // PyObject pointers, as the loop simply indexes on from the first one.
  for (int i = 0; i < count; ++i) Py_CLEAR(first[i]);
}

// Traversal counterpart of ClearFields for types the collector tracks. Py_VISIT skips null fields
// and returns from this function at once when the visitor gives a nonzero result, so a caller has
// to pass that result on rather than go on with further fields.
int VisitFields(PyObject** first, int count, visitproc visit, void* arg) {
  for (int i = 0; i < count; ++i) Py_VISIT(first[i]);
  return 0;
}

// Bodies of the two classes' methods, defined with their Python forms below.
static int Sri_Init(CSingleResolvedInfo*, PyObject*, PyObject*, PyObject*, const SingleResolvedInitArgs*);
static CSingleResolvedInfo* Sri_Replace(CSingleResolvedInfo*, PyObject*, const SingleResolvedReplaceArgs*);
static CSingleResolvedInfo* Sri_ReplaceInfoBytes(CSingleResolvedInfo*, PyObject*);
static CSingleResolvedInfo* Sri_ReplaceScope(CSingleResolvedInfo*, PyObject*);
static PyObject* SriAsTuple(CSingleResolvedInfo*);
static PyObject* Sri_Prefix(CSingleResolvedInfo*);
static int Sri_HasPrefix(CSingleResolvedInfo*, PyObject*);
static int Sri_IsDef(CSingleResolvedInfo*);
static int Sri_IsModule(CSingleResolvedInfo*);
static int Sri_IsTypeHint(CSingleResolvedInfo*);
static int Sri_IsPlainEquiv(CSingleResolvedInfo*);
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsMethod)> Sri_IsMethod;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsBoundMethod)> Sri_IsBoundMethod;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsUnboundMethod)> Sri_IsUnboundMethod;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsFunction)> Sri_IsFunction;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsDecorator)> Sri_IsDecorator;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsImportInfo)> Sri_IsImportInfo;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsDefLineScope)> Sri_IsDefLineScope;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsLiteral)> Sri_IsLiteral;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsClass)> Sri_IsClass;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsInstance)> Sri_IsInstance;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsInstanceWithName)> Sri_IsInstanceWithName;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetDefinedScopeName)> Sri_GetDefinedScopeName;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetDefinedScope)> Sri_GetDefinedScope;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetClassNameOfInstance)> Sri_GetClassNameOfInstance;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetInstanceName)> Sri_GetInstanceName;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetImportName)> Sri_GetImportName;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::_SingleClassNameMatches)> Sri_SingleClassNameMatches;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::ClassNameMatches)> Sri_ClassNameMatches;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetTypeHintBytes)> Sri_GetTypeHintBytes;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetInstanceHintFromClassHint)> Sri_GetInstanceHintFromClassHint;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsClassHint)> Sri_IsClassHint;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::DefinedNameMatches)> Sri_DefinedNameMatches;
static std::remove_pointer_t<decltype(CFullyScopedName_vtab::GetOneTermParts)> Fsn_GetOneTermParts;
static std::remove_pointer_t<decltype(CFullyScopedName_vtab::IsOneTerm)> Fsn_IsOneTerm;
static std::remove_pointer_t<decltype(CFullyScopedName_vtab::GetAsScope)> Fsn_GetAsScope;
static std::remove_pointer_t<decltype(CFullyScopedName_vtab::IsSubscriptedName)> Fsn_IsSubscriptedName;
static std::remove_pointer_t<decltype(CFullyScopedName_vtab::IsSubscriptedDottedName)> Fsn_IsSubscriptedDottedName;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetPlainEquivBytes)> Sri_GetPlainEquivBytes;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::UnpackSetInfo)> Sri_UnpackSetInfo;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::UnpackDecoratorInfo)> Sri_UnpackDecoratorInfo;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetClassScope)> Sri_GetClassScope;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetClassAsScopedExpr)> Sri_GetClassAsScopedExpr;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetFullyScopedSubscripts)> Sri_GetFullyScopedSubscripts;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::HasSubscripts)> Sri_HasSubscripts;
static CFullyScopedName* Fsn_UnwrapAndPopPrefixes(CFullyScopedName*);
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetNamedTupleName)> Sri_GetNamedTupleName;
static std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetDefinitionFullyScoped)> Sri_GetDefinitionFullyScoped;
static int Fsn_Init(CFullyScopedName*, PyObject*, PyObject*, int);
static CFullyScopedName* Fsn_ReplaceTypeHint(CFullyScopedName*, int);
static CFullyScopedName* Fsn_ReplaceName(CFullyScopedName*, PyObject*);

// Calls made as self->vtab->X(self, ...) land here, and the Python method table goes through the
// same slots. Designated initialisers must keep the order in which the struct declares its
// members, and a slot left out becomes null, so a new slot needs an entry at the right place
// before something calls it.
const CSingleResolvedInfo_vtab kSingleResolvedVtab = {
    ._Init = Sri_Init,
    .Replace = Sri_Replace,
    .ReplaceInfoBytes = Sri_ReplaceInfoBytes,
    .ReplaceScope = Sri_ReplaceScope,
    ._AsTuple = SriAsTuple,
    .Prefix = Sri_Prefix,
    ._HasPrefix = Sri_HasPrefix,
    .IsDef = Sri_IsDef,
    .IsClass = Sri_IsClass,
    .IsMethod = Sri_IsMethod,
    .IsBoundMethod = Sri_IsBoundMethod,
    .IsUnboundMethod = Sri_IsUnboundMethod,
    .IsFunction = Sri_IsFunction,
    .IsDefLineScope = Sri_IsDefLineScope,
    .IsInstance = Sri_IsInstance,
    .IsInstanceWithName = Sri_IsInstanceWithName,
    .IsModule = Sri_IsModule,
    .IsLiteral = Sri_IsLiteral,
    .IsTypeHint = Sri_IsTypeHint,
    .IsPlainEquiv = Sri_IsPlainEquiv,
    .IsDecorator = Sri_IsDecorator,
    .IsImportInfo = Sri_IsImportInfo,
    .ClassNameMatches = Sri_ClassNameMatches,
    ._SingleClassNameMatches = Sri_SingleClassNameMatches,
    .GetImportName = Sri_GetImportName,
    .GetClassNameOfInstance = Sri_GetClassNameOfInstance,
    .GetInstanceName = Sri_GetInstanceName,
    .GetDefinedScopeName = Sri_GetDefinedScopeName,
    .GetDefinedScope = Sri_GetDefinedScope,
    .GetClassScope = Sri_GetClassScope,
    .GetTypeHintBytes = Sri_GetTypeHintBytes,
    .IsClassHint = Sri_IsClassHint,
    .GetInstanceHintFromClassHint = Sri_GetInstanceHintFromClassHint,
    .GetPlainEquivBytes = Sri_GetPlainEquivBytes,
    .UnpackSetInfo = Sri_UnpackSetInfo,
    .UnpackDecoratorInfo = Sri_UnpackDecoratorInfo,
    .GetNamedTupleName = Sri_GetNamedTupleName,
    .GetDefinitionFullyScoped = Sri_GetDefinitionFullyScoped,
    .HasSubscripts = Sri_HasSubscripts,
    .GetFullyScopedSubscripts = Sri_GetFullyScopedSubscripts,
    .DefinedNameMatches = Sri_DefinedNameMatches,
    .GetClassAsScopedExpr = Sri_GetClassAsScopedExpr,
};

// NewFsnObject installs this table in a new name. _Init and ReplaceName point at wrappers that
// first look for a Python override, while the other slots lead straight to the C++ bodies.
const CFullyScopedName_vtab kFullyScopedNameVtab = {
    ._Init = Fsn_Init,
    .ReplaceTypeHint = Fsn_ReplaceTypeHint,
    .ReplaceName = Fsn_ReplaceName,
    .UnwrapAndPopPrefixes = Fsn_UnwrapAndPopPrefixes,
    .GetOneTermParts = Fsn_GetOneTermParts,
    .IsOneTerm = Fsn_IsOneTerm,
    .GetAsScope = Fsn_GetAsScope,
    .IsSubscriptedName = Fsn_IsSubscriptedName,
    .IsSubscriptedDottedName = Fsn_IsSubscriptedDottedName,
};

const _CExprOps_vtab kExprOpsVtab = {
    .IsDottedName = Ops_IsDottedName,
    .IsSlotName = Ops_IsSlotName,
    .SplitSubscriptsIntoTerms = Ops_SplitSubscriptsIntoTerms,
    .GetLocAndScopeFromDotImportStr = Ops_GetLocAndScopeFromDotImportStr,
};

// The count of 5 stands for ibytes, scope, loc, scope_name and conditional, the object fields
// NewSriObject fills, which therefore have to lie side by side in the struct starting with ibytes.
// A new object field must join that run and raise the count, or its reference leaks.
void SingleResolved_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<CSingleResolvedInfo*>(o);
  ClearFields(&self->ibytes, 5);
  Py_TYPE(o)->tp_free(o);
}

// The run of three from loc takes in loc, scope_name and name; scope is cleared separately because
// the run does not cover it.
void FullyScopedName_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<CFullyScopedName*>(o);
  ClearFields(&self->loc, 3);
  Py_CLEAR(self->scope);
  Py_TYPE(o)->tp_free(o);
}

// Frees a run of seven object fields from prefix on. The count is tied to the struct layout, so
// moving, adding or removing a field there means changing it here as well.
void DefInfo_dealloc(PyObject* o) {
  ClearFields(FirstField(o, &CDefInfo::prefix), 7);
  Py_TYPE(o)->tp_free(o);
}

void DeclTypeParam_dealloc(PyObject* o) {
  ClearFields(FirstField(o, &CUnpackedDeclTypeParam::name), 4);
  Py_TYPE(o)->tp_free(o);
}

// Untracking comes first: once the fields are being cleared, a collection started by one of their
// destructors must not traverse this object any more.
void UnpackedClassInfo_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  ClearFields(FirstField(o, &CUnpackedClassInfo::scope_name), 3);
  Py_TYPE(o)->tp_free(o);
}

// For types that own no object references: there is nothing to release but the memory itself.
void PlainDealloc(PyObject* o) { Py_TYPE(o)->tp_free(o); }

// The encoded URL of a location, which must come out as bytes.
static PyObject* EncodedUrlOf(PyObject* loc) {
  Ref url(PyObject_GetAttr(loc, gNames.fUrl));
  if (!url) return nullptr;
  Ref enc(EncodeUrl(url.get()));
  if (!enc) return nullptr;
  // Callers read the result with the unchecked PyBytes macros (PrefixWord takes its size and
  // pointer directly), so another type has to be turned into an exception here.
  if (!PyBytes_Check(enc.get())) {
    extkit::RaiseExpected("bytes", enc.get());
    return nullptr;
  }
  return enc.release();
}

// `two` + `word` + " " + `rest`, all bytes.
static PyObject* PrefixWord(const char* two, PyObject* word, PyObject* rest) {
  const Py_ssize_t wn = PyBytes_GET_SIZE(word);
  const Py_ssize_t rn = PyBytes_GET_SIZE(rest);
  // Two bytes for the code, the word, one space, then the rest. With ":s", "Foo" and "x" that is 2
  // + 3 + 1 + 1 = 7 bytes, ":sFoo x". The bytes object is allocated uninitialised and filled in
  // place, which is allowed while nobody else holds it. `two` must have at least two bytes and
  // both other arguments must already be known to be bytes.
  PyObject* out = PyBytes_FromStringAndSize(nullptr, 2 + wn + 1 + rn);
  if (!out) return nullptr;
  char* q = PyBytes_AS_STRING(out);
  memcpy(q, two, 2);
  memcpy(q + 2, PyBytes_AS_STRING(word), wn);
  q[2 + wn] = ' ';
  memcpy(q + 3 + wn, PyBytes_AS_STRING(rest), rn);
  return out;
}

// Guards the raw byte access of the prefix functions. None gets the error of an attribute read on
// None, other wrong types the expected-type error, and in both cases the exception is already set
// when false comes back.
static bool NeedBytes(PyObject* o) {
  if (o == Py_None) {
    RaiseNoneAttribute("startswith");
    return false;
  }
  if (!PyBytes_Check(o)) {
    extkit::RaiseExpected("bytes", o);
    return false;
  }
  return true;
}

// Puts the scope prefix on first and the location prefix in front of it, so the result reads
// ":u<url> :s<scope> <entry>", the order PopLeadingPrefixes takes apart again from the left. None
// for loc or scope_name means that prefix is not wanted. The result is a new reference, to the
// input itself when nothing was added.
PyObject* PrefixWithLocationAndScope(PyObject* ibytes, PyObject* loc, PyObject* scope_name) {
  if (!NeedBytes(ibytes)) return nullptr;
  const char* p = PyBytes_AS_STRING(ibytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(ibytes);
  // Entries with these four codes come back untouched, whatever loc and scope_name are. The test
  // for a zero second byte is needed because strchr also finds the terminator of its string and
  // would accept such an entry.
  if (n >= 2 && p[0] == ':' && p[1] != 0 && strchr("btBT", p[1])) return Py_NewRef(ibytes);
  Ref out(Py_NewRef(ibytes));
  if (scope_name != Py_None) {
    Ref sn(AsUtf8(scope_name));
    if (!sn) return nullptr;
    if (!PyBytes_Check(sn.get())) {
      extkit::RaiseExpected("bytes", sn.get());
      return nullptr;
    }
    // The search runs on the entry as it came in, before a prefix is added. A negative answer is
    // an error, zero means the scope prefix is missing and is put on, and a positive one leaves
    // the entry as it is.
    const int present =
        quickget::NonNestedFromStartsWith(p, n, ":s", 2, PyBytes_AS_STRING(sn.get()),
                                          PyBytes_GET_SIZE(sn.get()));
    if (present < 0) return nullptr;
    if (!present) {
      out = Ref(PrefixWord(":s", sn.get(), out.get()));
      if (!out) return nullptr;
    }
  }
  if (loc != Py_None) {
    const char* q = PyBytes_AS_STRING(out.get());
    const Py_ssize_t qn = PyBytes_GET_SIZE(out.get());
    if (!memmem(q, qn, ":u", 2)) {
      Ref enc(EncodedUrlOf(loc));
      if (!enc) return nullptr;
      out = Ref(PrefixWord(":u", enc.get(), out.get()));
    }
  }
  // When the last PrefixWord failed, `out` is empty here and the null it releases passes the error
  // on, which is why there is no separate test after that call.
  return out.release();
}

// Walks the text from the left and cuts off leading prefixes, returning the pair (list of prefixes
// or None, remaining bytes). For ":uX :sF :cA" the first piece is ":uX" and i moves to 4, the
// second is ":sF" and i moves to 8, and ":c" is no leading prefix, so the result is ([":uX",
// ":sF"], ":cA"). The pieces keep their two code bytes; the space that ends them is dropped.
PyObject* PopLeadingPrefixes(PyObject* ibytes) {
  if (!NeedBytes(ibytes)) return nullptr;
  const char* p = PyBytes_AS_STRING(ibytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(ibytes);
  Ref list;
  Py_ssize_t i = 0;
  while (n - i >= 2 && p[i] == ':' && p[i + 1] != 0 && strchr("IsuTB", p[i + 1])) {
    // The list is made at the first prefix found, so that None rather than an empty list tells
    // callers there was none.
    if (!list && !(list = Ref(PyList_New(0)))) return nullptr;
    Py_ssize_t next;
    Ref piece;
    // T and B carry no word: they are two bytes long and the next prefix or the entry itself
    // follows directly, without a space. Looking for a space here would swallow part of what
    // follows.
    if (p[i + 1] == 'T' || p[i + 1] == 'B') {
      piece = Ref(PyBytes_FromStringAndSize(p + i, 2));
      next = i + 2;
    } else {
      NonNestedFindBytesArgs args;
      args.n = 1;
      args.start = i;
      // The space has to be outside brackets and the like, so a word may hold nested spaces. The
      // answer is a position in the whole text, -1 when there is none and -2 on error. Without a
      // space the prefix takes everything up to the end and the remaining text is empty.
      const Py_ssize_t e = NonNestedFindBytes(ibytes, gSep.space, &args);
      if (e == -2) return nullptr;
      piece = Ref(PyBytes_FromStringAndSize(p + i, (e < 0 ? n : e) - i));
      next = e < 0 ? n : e + 1;
    }
    if (!piece || PyList_Append(list.get(), piece.get()) < 0) return nullptr;
    i = next;
  }
  // With nothing cut off the input object itself is handed back, which saves a copy and lets the
  // result be shared with the caller's bytes.
  Ref rest(i == 0 ? Py_NewRef(ibytes) : PyBytes_FromStringAndSize(p + i, n - i));
  if (!rest) return nullptr;
  return PyTuple_Pack(2, list ? list.get() : Py_None, rest.get());
}
// The location whose URL a "u" prefix holds in its encoded form.
static PyObject* LocationFromEncodedUrl(PyObject* encoded) {
  Ref decoded(DecodeUrl(encoded));
  if (!decoded) return nullptr;
  Ref url(AsStr(decoded.get()));
  if (!url) return nullptr;
  Ref location(ModuleConst(gNames.location));
  if (!location) return nullptr;
  return PyObject_CallMethod(location.get(), "CreateFromUrl", "O", url.get());
}


// Splits expression text into (location, scope name, remaining text) by popping its leading
// prefixes. The start and end options count bytes of the UTF-8 form, not characters, since the
// range is cut after the conversion. The remaining text comes back as str when expr was a str and
// as bytes otherwise.
PyObject* FindExplicitLocationAndScope(PyObject* expr,
                                       const FindExplicitLocationAndScopeArgs* opt) {
  const bool is_str = PyUnicode_Check(expr);
  Ref utf8(AsUtf8(expr));
  if (!utf8) return nullptr;
  if (!PyBytes_Check(utf8.get())) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  const Py_ssize_t n = PyBytes_GET_SIZE(utf8.get());
  // Brings an index into 0..n in the manner of a Python slice. With n = 10, -3 becomes 7, -20
  // becomes -10 and then 0, and 15 becomes 10.
  auto bound = [n](Py_ssize_t v) {
    if (v < 0) v += n;
    return v < 0 ? 0 : v > n ? n : v;
  };
  const Py_ssize_t start = bound(OptGiven(opt, 0) ? opt->start : 0);
  const Py_ssize_t end = bound(OptGiven(opt, 1) ? opt->end : kMaxEnd);
  // The full range shares the converted text; another one is copied. An end at or before the start
  // gives empty bytes, so a negative length never reaches the bytes constructor.
  Ref range(start == 0 && end == n ? Py_NewRef(utf8.get())
                                   : PyBytes_FromStringAndSize(PyBytes_AS_STRING(utf8.get()) + start,
                                                               end > start ? end - start : 0));
  if (!range) return nullptr;
  Ref popped(PopLeadingPrefixes(range.get()));
  if (!popped) return nullptr;
  PyObject* prefixes = PyTuple_GET_ITEM(popped.get(), 0);
  if (prefixes == Py_None) return PyTuple_Pack(3, Py_None, Py_None, expr);
  Ref loc(NewNone());
  Ref scope_name(NewNone());
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(prefixes); ++k) {
    PyObject* prefix = PyList_GET_ITEM(prefixes, k);
    const char* p = PyBytes_AS_STRING(prefix);
    const Py_ssize_t pn = PyBytes_GET_SIZE(prefix);
    Ref tail(PyBytes_FromStringAndSize(p + 2, pn - 2));
    if (!tail) return nullptr;
    // When a code occurs more than once the last one wins. Prefixes with the codes I, T and B are
    // removed from the text but leave both results as they were.
    if (p[1] == 'u') {
      Ref made(LocationFromEncodedUrl(tail.get()));
      if (!made) return nullptr;
      loc = std::move(made);
    } else if (p[1] == 's') {
      Ref name(AsStr(tail.get()));
      if (!name) return nullptr;
      scope_name = std::move(name);
    }
  }
  PyObject* rest = PyTuple_GET_ITEM(popped.get(), 1);
  Ref rest_out(is_str ? AsStr(rest) : Py_NewRef(rest));
  if (!rest_out) return nullptr;
  return PyTuple_Pack(3, loc.get(), scope_name.get(), rest_out.get());
}

// The text of a value for string formatting: a str itself, else its str().
static PyObject* TextOf(PyObject* o) { return PyUnicode_Check(o) ? Py_NewRef(o) : PyObject_Str(o); }

// Builds text that carries its own location and scope: the scope prefix is put on first and the
// location prefix outside it, each followed by a space, with parentheses around the whole unless
// wrap_in_parens is off. Fsn_UnwrapAndPopPrefixes is the way back: it drops the parentheses and
// pops the prefixes.
PyObject* PrefixExprWithLocationAndScope(PyObject* expr, PyObject* loc, PyObject* scope_name,
                                         const PrefixExprWithLocationAndScopeArgs* opt) {
  const int wrap = OptGiven(opt, 0) ? opt->wrap_in_parens : 1;
  // With debug checks on, text that already starts with a location or scope prefix is refused,
  // because a second set would hide which one is meant. The search costs a conversion and a scan,
  // so it is left out otherwise.
  if (gDebugChecks) {
    Ref found(FindExplicitLocationAndScope(expr, nullptr));
    if (!found) return nullptr;
    if (!extkit::DebugCheck(PyTuple_GET_ITEM(found.get(), 0) == Py_None &&
                            PyTuple_GET_ITEM(found.get(), 1) == Py_None)) {
      return nullptr;
    }
  }
  // The argument itself is returned only when there is nothing to add and no parentheses are
  // wanted; in the other cases the result is a new str even if expr was of another type.
  if (scope_name == Py_None && loc == Py_None && !wrap) return Py_NewRef(expr);
  Ref text(TextOf(expr));
  if (!text) return nullptr;
  if (scope_name != Py_None) {
    Ref sn(TextOf(scope_name));
    // The inner conditional keeps a failed TextOf from being passed to the formatter; the one null
    // test below then covers both failures.
    text = Ref(sn ? PyUnicode_FromFormat("%U%U %U", var::kSpecificScopePrefixStr, sn.get(),
                                         text.get())
                  : nullptr);
    if (!text) return nullptr;
  }
  if (loc != Py_None) {
    Ref enc(EncodedUrlOf(loc));
    if (!enc) return nullptr;
    Ref url(AsStr(enc.get()));
    if (!url) return nullptr;
    text = Ref(PyUnicode_FromFormat("%U%U %U", var::kSpecificUrlPrefixStr, url.get(), text.get()));
    if (!text) return nullptr;
  }
  // A failure of this last step needs no test of its own, as releasing the empty reference returns
  // null with the exception still set.
  if (wrap) text = Ref(PyUnicode_FromFormat("(%U)", text.get()));
  return text.release();
}

// ---------------------------------------------------------------------------
// Fully scoped names: expression text together with the scope it is read in.

struct ResolvedNames {
  // Method names that the two possibly-None set helpers call on their target set.
  PyObject* add;
  PyObject* update;
  // The two openings that mark a typed literal's class name as one to look up through a dotted
  // import; Sri_GetClassScope compares against them.
  PyObject* from_dot;
  PyObject* from0_dot;
};
// Filled once by InitResolvedNames, which has to succeed before the set helpers or
// Sri_GetClassScope run; until then the pointers are null.
static ResolvedNames gRes;

int InitResolvedNames() {
  const std::pair<PyObject**, const char*> names[] = {
      {&gRes.add, "add"},     {&gRes.update, "update"},
      {&gRes.from_dot, "from."}, {&gRes.from0_dot, "from|0|."},
  };
  // Adding a string means adding both a member to ResolvedNames and a row above; a member without
  // a row stays null.
  return extkit::InternAll(names);
}

// A plain cast without a type check: the caller must know that the object is a fully scoped name
// or of a class derived from it.
CFullyScopedName* AsFsn(PyObject* o) { return reinterpret_cast<CFullyScopedName*>(o); }

// A fully scoped name of `type` with every object field None; valid only after _Init.
static CFullyScopedName* NewFsnObject(PyTypeObject* type) {
  // The type is a parameter so that FsnMake can create instances of a Python subclass. The object
  // gets its method table and None in each object field before _Init runs, so it can be destroyed
  // or printed even when _Init fails halfway.
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  CFullyScopedName* self = AsFsn(o);
  self->vtab = &kFullyScopedNameVtab;
  self->loc = NewNone();
  self->scope_name = NewNone();
  self->name = NewNone();
  self->scope = NewNone();
  self->_cached_hash_value = -1;
  self->type_hint = 0;
  return self;
}

// Stores the scope and copies its location and name into fields of their own, so that comparing
// and hashing need not go through the scope object. A None scope is stored and then rejected,
// because there is nothing to take the location from; the caller drops the object in that case.
static int FsnInitImpl(CFullyScopedName* self, PyObject* scope, PyObject* name, int type_hint) {
  extkit::SetField(self->scope, scope);
  if (scope == Py_None) {
    RaiseNoneAttribute("loc");
    return -1;
  }
  extkit::SetField(self->loc, AsScope(scope)->loc);
  extkit::SetField(self->scope_name, AsScope(scope)->name);
  extkit::SetField(self->name, name);
  // Reduced to 0 or 1 because equality compares the two flags as plain integers; two different
  // nonzero values would otherwise make equal names unequal.
  self->type_hint = type_hint ? 1 : 0;
  // _Init can also be called from Python on a name that has been hashed already, so a hash kept
  // from the former fields has to be forgotten.
  self->_cached_hash_value = -1;
  return 0;
}
}  // namespace symrec

namespace symrec {
// _Init and ReplaceName run a Python override when the name's class defines one.
using FsnInit =
    extkit::Overridable<FsnInitImpl, "_Init", extkit::AsNone,
                        extkit::Arg<"scope", extkit::InstanceOf<&gScopeType, true>>,
                        extkit::Arg<"name", extkit::Exact<&PyUnicode_Type, true>>,
                        extkit::Arg<"type_hint", extkit::Truth>>;

static int Fsn_Init(CFullyScopedName* self, PyObject* scope, PyObject* name, int type_hint) {
  return FsnInit::Entry(self, scope, name, type_hint);
}

// Common end of the factories for names: allocates, converts the name to str and runs _Init
// through the method table. A null scope is handed over as None, which _Init turns into an
// exception, so no name without a scope comes out of here. The result is a new reference, or null
// with an exception set.
CFullyScopedName* FullyScopedNameWithScope(CScope* scope, PyObject* name,
                                           const FullyScopedNameWithScopeArgs* opt) {
  const int type_hint = OptGiven(opt, 0) ? opt->type_hint : 0;
  Ref self(Obj(NewFsnObject(&gFullyScopedNameType)));
  if (!self) return nullptr;
  Ref text(AsStr(name));
  if (!text) return nullptr;
  PyObject* s = scope ? Obj(scope) : Py_None;
  if (AsFsn(self.get())->vtab->_Init(AsFsn(self.get()), s, text.get(), type_hint) < 0) {
    return nullptr;
  }
  return AsFsn(self.release());
}

// Makes the scope from a location and a scope name and leaves the rest to
// FullyScopedNameWithScope. The scope name and the name may come in as bytes, as they do from
// Fsn_UnwrapAndPopPrefixes, and are converted to str first.
CFullyScopedName* FullyScopedName(PyObject* loc, PyObject* scope_name, PyObject* name,
                                  const FullyScopedNameArgs* opt) {
  Ref sn(AsStr(scope_name));
  if (!sn) return nullptr;
  Ref scope(Obj(Scope(loc, sn.get(), nullptr)));
  if (!scope) return nullptr;
  Ref text(AsStr(name));
  if (!text) return nullptr;
  FullyScopedNameWithScopeArgs args;
  // n says how many of the leading optional fields are filled in. Left at 0, the type_hint set
  // below would count as not given and be ignored.
  args.n = 1;
  args.type_hint = OptGiven(opt, 0) ? opt->type_hint : 0;
  return FullyScopedNameWithScope(AsScope(scope.get()), text.get(), &args);
}

// Turns a scope name into the expression that names that scope: the leaf component, read in the
// parent scope. The top level of a module has no leaf, so an empty scope name gives a name that is
// empty both as scope and as text.
CFullyScopedName* FullyScopedForScopeName(PyObject* loc, PyObject* scope_name) {
  const int top = PyUnicode_Check(scope_name) ? PyUnicode_GET_LENGTH(scope_name) == 0 : 0;
  if (top) {
    PyObject* argv[] = {loc, gText.empty, gText.empty};
    return AsFsn(PyObject_Vectorcall(Obj(&gFullyScopedNameType), argv, 3, nullptr));
  }
  Ref parts(ParentAndLeafScopeNames(scope_name));
  if (!parts) return nullptr;
  // The items are read with unchecked tuple macros right after this, so the shape has to be
  // certain.
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "expected a pair of scope names");
    return nullptr;
  }
  return FullyScopedName(loc, PyTuple_GET_ITEM(parts.get(), 0), PyTuple_GET_ITEM(parts.get(), 1),
                         nullptr);
}

// Names are treated as values: a change makes a new object with the same scope and type hint
// instead of writing to this one, which may already sit in a set or dict under its hash.
static CFullyScopedName* FsnReplaceNameImpl(CFullyScopedName* self, PyObject* name) {
  FullyScopedNameWithScopeArgs args;
  args.n = 1;
  args.type_hint = self->type_hint;
  return FullyScopedNameWithScope(self->scope == Py_None ? nullptr : AsScope(self->scope), name,
                                  &args);
}

using FsnReplaceName = extkit::Overridable<
    FsnReplaceNameImpl, "ReplaceName",
    extkit::AsObject<CFullyScopedName, &gFullyScopedNameType, true>,
    extkit::Arg<"name", extkit::Exact<&PyUnicode_Type, true>>>;

static CFullyScopedName* Fsn_ReplaceName(CFullyScopedName* self, PyObject* name) {
  return FsnReplaceName::Entry(self, name);
}

// The same scope and text under another hint flag, again as a new object. Since the flag takes
// part in equality and hash, the copy counts as a different name when the flag really changes.
static CFullyScopedName* Fsn_ReplaceTypeHint(CFullyScopedName* self, int type_hint) {
  FullyScopedNameWithScopeArgs args;
  args.n = 1;
  args.type_hint = type_hint;
  return FullyScopedNameWithScope(self->scope == Py_None ? nullptr : AsScope(self->scope),
                                  self->name, &args);
}

// Body of the Python constructor. The scope is made before the name is converted, which settles
// which error is seen when both are bad. The type may be a subclass, and _Init is called through
// the table, so an _Init defined in Python takes part. Names made this way start without the type
// hint flag.
PyObject* FsnMake(PyTypeObject* type, PyObject* loc, PyObject* scope_name, PyObject* name) {
  Ref scope(Obj(Scope(loc, scope_name, nullptr)));
  if (!scope) return nullptr;
  Ref text(AsStr(name));
  if (!text) return nullptr;
  Ref self(Obj(NewFsnObject(type)));
  if (!self) return nullptr;
  if (AsFsn(self.get())->vtab->_Init(AsFsn(self.get()), scope.get(), text.get(), 0) < 0) {
    return nullptr;
  }
  return self.release();
}

// The constructor's messages name __cinit__.
using FsnConstructor = extkit::Method<FsnMake, "__cinit__", extkit::AsObject<>, extkit::Arg<"loc">,
                                      extkit::Arg<"scope_name">, extkit::Arg<"name">>;

PyObject* Fsn_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return FsnConstructor::New<"__cinit__">(type, args, kwds);
}

Py_hash_t Fsn_hash(PyObject* o) {
  CFullyScopedName* self = AsFsn(o);
  // -1 can stand for "not computed yet" because the runtime keeps that value for errors and never
  // uses it as a real hash.
  if (self->_cached_hash_value != -1) return self->_cached_hash_value;
  // The hash of the tuple of its fields, from their hashes: most names are hashed once,
  // by the set or dict they are first put in, and the tuple would be made for that alone.
  PyObject* const fields[] = {self->loc, self->scope_name, self->name,
                              self->type_hint ? Py_True : Py_False};
  // Held, so that the fields can be compared after the hash with no address freed and
  // given to another object meanwhile.
  const extkit::Ref loc = extkit::Ref::borrow(fields[0]);
  const extkit::Ref scope_name = extkit::Ref::borrow(fields[1]);
  const extkit::Ref name = extkit::Ref::borrow(fields[2]);
  const Py_hash_t h = extkit::TupleHashOf(fields);
  if (h == -1) return -1;
  // A field's hash may have set the name anew: the hash is kept only for the fields hashed.
  if (self->loc == fields[0] && self->scope_name == fields[1] && self->name == fields[2] &&
      (self->type_hint ? Py_True : Py_False) == fields[3]) {
    self->_cached_hash_value = h;
  }
  return h;
}

// Equality of two fields as the runtime's ==: 1, 0 or -1.
static int FieldsEqual(PyObject* x, PyObject* y) {
  if (x == y) return 1;
  return PyObject_RichCompareBool(x, y, Py_EQ);
}

// Comparison works on loc, scope_name, name and the hint flag, the same fields that Fsn_hash
// combines, so equal names have equal hashes. A field added to one of the two functions must be
// added to the other.
PyObject* Fsn_richcompare(PyObject* a, PyObject* b, int op) {
  const bool both = PyObject_TypeCheck(a, &gFullyScopedNameType) &&
                    PyObject_TypeCheck(b, &gFullyScopedNameType);
  switch (op) {
    case Py_EQ:
    case Py_NE: {
      // With an operand of another type eq stays 0: == is then false and != true, and the other
      // operand's own comparison is not asked.
      int eq = 0;
      if (both) {
        CFullyScopedName* x = AsFsn(a);
        CFullyScopedName* y = AsFsn(b);
        eq = FieldsEqual(x->loc, y->loc);
        // Each further field is compared only while the former ones were equal. A difference (0)
        // or an error (-1) skips the rest and keeps its value down to the test at the end.
        if (eq > 0) eq = FieldsEqual(x->scope_name, y->scope_name);
        if (eq > 0) eq = FieldsEqual(x->name, y->name);
        if (eq > 0) eq = x->type_hint == y->type_hint;
        if (eq < 0) return nullptr;
      }
      return PyBool_FromLong(op == Py_EQ ? eq : !eq);
    }
    case Py_LT: {
      if (!both) Py_RETURN_FALSE;
      CFullyScopedName* x = AsFsn(a);
      CFullyScopedName* y = AsFsn(b);
      PyObject* pairs[][2] = {{x->loc, y->loc}, {x->scope_name, y->scope_name}, {x->name, y->name}};
      for (auto& pair : pairs) {
        const int lt = PyObject_RichCompareBool(pair[0], pair[1], Py_LT);
        if (lt < 0) return nullptr;
        if (!lt) Py_RETURN_FALSE;
      }
      return PyBool_FromLong(!x->type_hint && y->type_hint);
    }
    default:
      Py_RETURN_NOTIMPLEMENTED;
  }
}

// Shows the scope object itself instead of loc and scope_name, which are copies of its parts.
PyObject* Fsn_repr(PyObject* o) {
  CFullyScopedName* self = AsFsn(o);
  return PyUnicode_FromFormat("CFullyScopedName(%R, %R, type_hint=%s)", self->scope, self->name,
                              self->type_hint ? "True" : "False");
}

static PyObject* Fsn_type_hint(PyObject* o, void*) { return PyBool_FromLong(AsFsn(o)->type_hint); }

PyMemberDef gFsnMembers[] = {
    EXTKIT_READONLY_MEMBER(CFullyScopedName, loc),
    EXTKIT_READONLY_MEMBER(CFullyScopedName, scope_name),
    EXTKIT_READONLY_MEMBER(CFullyScopedName, name),
    EXTKIT_READONLY_MEMBER(CFullyScopedName, scope),
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef gFsnGetSet[] = {
    {"type_hint", Fsn_type_hint, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// Resolved records: one info-bytes entry with the scope it holds in.

static CSingleResolvedInfo* AsSri(PyObject* o) { return reinterpret_cast<CSingleResolvedInfo*>(o); }

// A record with every object field None; valid only after _Init.
static CSingleResolvedInfo* NewSriObject() {
  // Counterpart of NewFsnObject for records. The base type is fixed, so records made in C++ are
  // never of a Python subclass. With None in the object fields, a record whose _Init failed can
  // still be released and inspected, and the accessors report None instead of reading bytes from
  // it.
  PyObject* o = gSingleResolvedType.tp_alloc(&gSingleResolvedType, 0);
  if (!o) return nullptr;
  CSingleResolvedInfo* self = AsSri(o);
  self->vtab = &kSingleResolvedVtab;
  self->kind = 0;
  self->ibytes = NewNone();
  self->scope = NewNone();
  self->loc = NewNone();
  self->scope_name = NewNone();
  self->conditional = NewNone();
  self->logical_i = 0;
  return self;
}

// Fills a record from an entry, its scope and an optional condition. kind, loc and scope_name are
// not passed in but worked out from the entry and the scope, which keeps them in step; whoever
// wants a changed record makes a new one. On failure -1 is returned with an exception and the
// record may be partly filled, so it has to be dropped.
static int Sri_Init(CSingleResolvedInfo* self, PyObject* ibytes, PyObject* scope, PyObject* conditional,
             const SingleResolvedInitArgs* opt) {
  const Py_ssize_t logical_i = OptGiven(opt, 0) ? opt->logical_i : kNoLogicalIndex;
  // Debug checks on what the record rests on: the entry is bytes, the scope is present and has a
  // location, and its name is None, str or bytes. They run before a field is written.
  if (gDebugChecks) {
    if (!extkit::DebugCheck(PyBytes_Check(ibytes))) return -1;
    if (scope == Py_None) {
      RaiseNoneAttribute("name");
      return -1;
    }
    PyObject* sn = AsScope(scope)->name;
    if (sn != Py_None && !PyUnicode_Check(sn) && !PyBytes_Check(sn)) {
      RaiseAssertionWithRepr("Invalid scope: scope=", scope);
      return -1;
    }
    if (!extkit::DebugCheck(AsScope(scope)->loc != Py_None)) return -1;
    // The entry must not carry a logical index suffix, because the record keeps that index apart
    // in logical_i. -1 means there is no suffix, which is what is wanted; -2 is an error of the
    // search.
    const Py_ssize_t suffix = FindLogicalIndexSuffixStart(var::packedops, ibytes);
    if (suffix == -2 || !extkit::DebugCheck(suffix == -1)) return -1;
  }
  if (!PyBytes_Check(ibytes)) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(ibytes)->tp_name);
    return -1;
  }
  // The kind is taken from a bare pointer without a length. A bytes object ends with a zero byte,
  // so even an empty entry has one byte to read. The bytes check above has to come first.
  self->kind = GetInfoBytesKind(PyBytes_AS_STRING(ibytes));
  extkit::SetField(self->ibytes, ibytes);
  extkit::SetField(self->scope, scope);
  if (scope == Py_None) {
    RaiseNoneAttribute("loc");
    return -1;
  }
  extkit::SetField(self->loc, AsScope(scope)->loc);
  extkit::SetField(self->scope_name, AsScope(scope)->name);
  // Besides None only real bytes objects are taken, no subclasses, so that comparing and hashing
  // the condition cannot run foreign code.
  if (conditional != Py_None && !PyBytes_CheckExact(conditional)) {
    extkit::RaiseExpected("bytes", conditional);
    return -1;
  }
  extkit::SetField(self->conditional, conditional);
  self->logical_i = logical_i;
  return 0;
}

// The common factory for records. A condition not given is stored as None and an index not given
// as kNoLogicalIndex. The result is a new reference, or null with an exception set.
CSingleResolvedInfo* SingleResolvedInfoWithScope(PyObject* ibytes, PyObject* scope,
                                                 const SingleResolvedInfoWithScopeArgs* opt) {
  PyObject* conditional = OptGiven(opt, 0) ? opt->conditional : Py_None;
  SingleResolvedInitArgs init;
  init.n = 1;
  init.logical_i = OptGiven(opt, 1) ? opt->logical_i : kNoLogicalIndex;
  Ref self(Obj(NewSriObject()));
  if (!self) return nullptr;
  // _Init casts the scope without looking, so an object of another type must be stopped here. None
  // is let through and fails inside _Init instead.
  if (scope != Py_None && !PyObject_TypeCheck(scope, &gScopeType)) {
    extkit::RaiseCannotConvert(scope, gScopeType.tp_name);
    return nullptr;
  }
  if (AsSri(self.get())->vtab->_Init(AsSri(self.get()), ibytes, scope, conditional, &init) < 0) {
    return nullptr;
  }
  return AsSri(self.release());
}

// As SingleResolvedInfoWithScope, for callers that hold a location and a scope name. Two optional
// fields are passed on, hence n = 2; with 1 the logical index would be lost.
CSingleResolvedInfo* SingleResolvedInfo(PyObject* ibytes, PyObject* loc, PyObject* scope_name,
                                        PyObject* conditional, const SingleResolvedInfoArgs* opt) {
  Ref scope(Obj(Scope(loc, scope_name, nullptr)));
  if (!scope) return nullptr;
  SingleResolvedInfoWithScopeArgs args;
  args.n = 2;
  args.conditional = conditional;
  args.logical_i = OptGiven(opt, 0) ? opt->logical_i : kNoLogicalIndex;
  return SingleResolvedInfoWithScope(ibytes, scope.get(), &args);
}

// A module's record is the bare module prefix in the module scope. Nothing else goes into the
// entry, since the location already says which module it is.
PyObject* CreateSingleResolvedForModule(PyObject* loc) {
  return Obj(SingleResolvedInfo(var::kModulePrefix, loc, var::kModuleScopeName, Py_None, nullptr));
}

// Accepts either a scope object or a location followed by a scope name. The entry is just the
// instance prefix: the class is the scope itself, and Sri_GetClassNameOfInstance reads it back
// from the record's scope_name.
PyObject* CreateSingleResolvedForInstance(PyObject* arg0,
                                          const CreateSingleResolvedForInstanceArgs* opt) {
  Ref scope;
  if (PyObject_TypeCheck(arg0, &gScopeType)) {
    scope = Ref(Py_NewRef(arg0));
  } else {
    scope = Ref(Obj(Scope(arg0, OptGiven(opt, 0) ? opt->arg1 : Py_None, nullptr)));
    if (!scope) return nullptr;
  }
  if (gDebugChecks) {
    // A module's top level is no class and an instance scope is no class either, so neither can
    // have an instance made of it. These tests run in debug mode only.
    const int top = CScope_IsTopLevelModule(AsScope(scope.get()));
    if (top < 0) return nullptr;
    const int inst = AsScope(scope.get())->vtab->IsInstance(AsScope(scope.get()));
    if (inst < 0) return nullptr;
    if (!extkit::DebugCheck(!top && !inst)) return nullptr;
  }
  return Obj(SingleResolvedInfoWithScope(var::kInstancePrefix, scope.get(), nullptr));
}

// Here a scope passed in is the class itself, not the place where it is defined. The entry holds
// the class prefix and the full class name, and the record is placed in the parent scope.
// Sri_GetDefinedScopeName later gets the full name back from the entry alone.
PyObject* CreateSingleResolvedForClass(PyObject* arg0,
                                       const CreateSingleResolvedForClassArgs* opt) {
  PyObject* loc;
  PyObject* cls_name;
  if (PyObject_TypeCheck(arg0, &gScopeType)) {
    loc = AsScope(arg0)->loc;
    cls_name = AsScope(arg0)->name;
  } else {
    loc = arg0;
    cls_name = OptGiven(opt, 0) ? opt->arg1 : Py_None;
  }
  Ref parent(ParentScopeName(cls_name));
  if (!parent) return nullptr;
  Ref utf8(AsUtf8(cls_name));
  if (!utf8) return nullptr;
  Ref ibytes(PyNumber_Add(var::kClassPrefix, utf8.get()));
  if (!ibytes) return nullptr;
  return Obj(SingleResolvedInfo(ibytes.get(), loc, parent.get(), Py_None, nullptr));
}

// The three fields that make up a record's identity for comparison; Sri_hash uses the same ones.
// loc and scope_name are left out because they follow from the scope, and logical_i takes no part,
// so records that differ in it alone are equal.
static PyObject* SriAsTuple(CSingleResolvedInfo* self) {
  return PyTuple_Pack(3, self->ibytes, self->scope, self->conditional);
}

// A copy with another entry, another scope or both; None stands for "keep". The condition is
// carried over, while the logical index is not passed and so goes back to kNoLogicalIndex in the
// copy.
static CSingleResolvedInfo* Sri_Replace(CSingleResolvedInfo* self, PyObject* ibytes,
                                 const SingleResolvedReplaceArgs* opt) {
  PyObject* scope = OptGiven(opt, 0) ? opt->scope : Py_None;
  SingleResolvedInfoWithScopeArgs args;
  args.n = 1;
  args.conditional = self->conditional;
  return SingleResolvedInfoWithScope(ibytes == Py_None ? self->ibytes : ibytes,
                                     scope == Py_None ? self->scope : scope, &args);
}

static CSingleResolvedInfo* Sri_ReplaceInfoBytes(CSingleResolvedInfo* self, PyObject* ibytes) {
  // Goes through the table so that there is a single place that decides what a replaced record
  // keeps.
  return self->vtab->Replace(self, ibytes, nullptr);
}

static CSingleResolvedInfo* Sri_ReplaceScope(CSingleResolvedInfo* self, PyObject* scope) {
  // An equal scope gives this very record back with a new reference, not a copy. Callers must
  // therefore not count on getting a distinct object.
  const int same = FieldsEqual(scope, self->scope);
  if (same < 0) return nullptr;
  if (same) return AsSri(Py_NewRef(Obj(self)));
  SingleResolvedInfoWithScopeArgs args;
  args.n = 1;
  args.conditional = self->conditional;
  return SingleResolvedInfoWithScope(self->ibytes, scope, &args);
}

// The two code bytes of the entry, or the plain-equivalence code for an entry that does not start
// with a colon, an empty one included. A lone ":" is returned as that single byte.
static PyObject* Sri_Prefix(CSingleResolvedInfo* self) {
  if (!PyBytes_Check(self->ibytes)) {
    RaiseNotSubscriptable(self->ibytes);
    return nullptr;
  }
  const char* p = PyBytes_AS_STRING(self->ibytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(self->ibytes);
  if (n > 0 && p[0] == ':') return PyBytes_FromStringAndSize(p, n < 2 ? n : 2);
  return Py_NewRef(var::kPlainEquivSpec);
}

// Leaves the test to the startswith of bytes, so `prefixes` may be one bytes object or a tuple of
// them. The answer is 1 or 0, and -2 with an exception on failure, the error value shared by the
// tests of records.
static int Sri_HasPrefix(CSingleResolvedInfo* self, PyObject* prefixes) {
  if (self->ibytes == Py_None) {
    RaiseNoneAttribute("startswith");
    return -2;
  }
  Ref r(PyObject_CallMethodOneArg(self->ibytes, gNames.startswith, prefixes));
  if (!r) return -2;
  const int t = PyObject_IsTrue(r.get());
  // PyObject_IsTrue reports failure as -1, which has to become -2 to fit the convention of these
  // tests.
  return t < 0 ? -2 : t;
}

// The entry's bytes, or TypeError for a record that was never initialised.
static bool SriBytes(CSingleResolvedInfo* self, const char** p, Py_ssize_t* n) {
  if (!PyBytes_Check(self->ibytes)) {
    RaiseNotSubscriptable(self->ibytes);
    return false;
  }
  *p = PyBytes_AS_STRING(self->ibytes);
  *n = PyBytes_GET_SIZE(self->ibytes);
  return true;
}

// Whether the entry opens with ':' and one of the second bytes in `seconds`.
static int SriPrefixIn(CSingleResolvedInfo* self, const char* seconds) {
  // The base of the prefix tests: ":mA.f" asked with "dmU" gives 1, "A.f" gives 0 as it has no
  // colon, and a lone ":" gives 0 as it is too short. It reads the entry and not the stored kind,
  // so a record that was never initialised raises an error instead of answering no.
  const char* p;
  Py_ssize_t n;
  if (!SriBytes(self, &p, &n)) return -2;
  if (n < 2 || p[0] != ':') return 0;
  // strchr would find the terminator for a zero byte, so an entry with zero in second place has to
  // be turned down before it is called.
  return p[1] != 0 && strchr(seconds, p[1]) != nullptr;
}

// The letters are those of the function, bound method and unbound method tests further down taken
// together; a new kind of definition has to be added both here and there.
static int Sri_IsDef(CSingleResolvedInfo* self) { return SriPrefixIn(self, "dmU"); }
static int Sri_IsModule(CSingleResolvedInfo* self) { return SriPrefixIn(self, "M"); }
static int Sri_IsTypeHint(CSingleResolvedInfo* self) { return SriPrefixIn(self, "yY"); }

// Plain equivalences have two spellings: text without a leading colon, which includes the empty
// entry, and text behind the code ":!". A lone ":" is neither, so it gives 0.
// Sri_GetPlainEquivBytes tells the same two spellings apart.
static int Sri_IsPlainEquiv(CSingleResolvedInfo* self) {
  const char* p;
  Py_ssize_t n;
  if (!SriBytes(self, &p, &n)) return -2;
  if (n == 0 || p[0] != ':') return 1;
  return n >= 2 && p[1] == '!';
}

// Kind predicates, class names and the derivations they rest on.

static int Sri_IsMethod(CSingleResolvedInfo* self) { return SriPrefixIn(self, "mU"); }
static int Sri_IsBoundMethod(CSingleResolvedInfo* self) { return SriPrefixIn(self, "m"); }
static int Sri_IsUnboundMethod(CSingleResolvedInfo* self) { return SriPrefixIn(self, "U"); }
static int Sri_IsFunction(CSingleResolvedInfo* self) { return SriPrefixIn(self, "d"); }
static int Sri_IsDecorator(CSingleResolvedInfo* self) { return SriPrefixIn(self, "@"); }
static int Sri_IsImportInfo(CSingleResolvedInfo* self) { return SriPrefixIn(self, "pf"); }
// This test and the next compare the kind stored by _Init and cannot fail, unlike the prefix
// tests, which have to look at the entry and may return -2.
static int Sri_IsDefLineScope(CSingleResolvedInfo* self) { return self->kind == var::kDefLineScopeKind; }
static int Sri_IsLiteral(CSingleResolvedInfo* self) { return self->kind == var::kTypedLiteralKind; }

// Without a class name the kind alone decides. With one, the answer comes from ClassNameMatches,
// which also accepts a tuple of names and returns -2 on error, so the result must not be used as a
// plain truth value.
static int Sri_IsClass(CSingleResolvedInfo* self, const IsClassArgs* opt) {
  if (self->kind != var::kClassKind) return 0;
  PyObject* cls_name = OptGiven(opt, 0) ? opt->cls_name : Py_None;
  if (cls_name == Py_None) return 1;
  ClassNameMatchesArgs args;
  args.n = 1;
  args.need_exact_subscripts = OptGiven(opt, 1) ? opt->need_exact_subscripts : 0;
  return self->vtab->ClassNameMatches(self, cls_name, &args);
}

// True for instance entries, for typed literals unless include_literals is 0, and for plain
// equivalences that are written as an instance. With a class name the class has to match as well;
// that match allows subscripts on the record's class that the given name lacks.
static int Sri_IsInstance(CSingleResolvedInfo* self, const IsInstanceArgs* opt) {
  const int include_literals = OptGiven(opt, 0) ? opt->include_literals : 1;
  PyObject* cls_name = OptGiven(opt, 1) ? opt->cls_name : Py_None;
  int is = self->kind == var::kInstanceKind ||
           (include_literals && self->kind == var::kTypedLiteralKind);
  if (!is && self->kind == var::kPlainEquivKind) {
    // A plain equivalence means an instance when its text, without suffixes, ends in a colon. For
    // "Foo:" without suffixes the end is 4 and byte 3 is ':', so it is one; "Foo" is not. The test
    // for a positive end keeps empty text from being read at index -1.
    const Py_ssize_t end = FindNonSuffixEnd(var::packedops, self->ibytes);
    if (end == -2) return -2;
    is = end > 0 && PyBytes_AS_STRING(self->ibytes)[end - 1] == ':';
  }
  if (!is || cls_name == Py_None) return is;
  return self->vtab->ClassNameMatches(self, cls_name, nullptr);
}

static int Sri_IsInstanceWithName(CSingleResolvedInfo* self, PyObject* cls_name) {
  IsInstanceArgs args;
  args.n = 2;
  args.include_literals = 1;
  args.cls_name = cls_name;
  return self->vtab->IsInstance(self, &args);
}

// Cuts the defined name out of entries that define something: it begins after the prefix and stops
// at the first opening parenthesis outside nesting, or at the end when there is none. Other kinds
// give None, which callers have to tell apart from an empty name.
static PyObject* Sri_GetDefinedScopeName(CSingleResolvedInfo* self) {
  // The separate test for kind 0 is needed because strchr finds the terminator and would let an
  // uninitialised record pass as a definition.
  if (!strchr("dmUcDM", self->kind) || self->kind == 0) return NewNone();
  const char* p;
  Py_ssize_t n;
  if (!SriBytes(self, &p, &n)) return nullptr;
  Py_ssize_t end = NonNestedFindBytes(self->ibytes, gSep.lpar, nullptr);
  if (end == -2) return nullptr;
  if (end == -1) end = n;
  // Keeps the start from passing the end for an entry shorter than its prefix, which then gives an
  // empty name rather than a negative length.
  const Py_ssize_t start = var::kPrefixLen < end ? var::kPrefixLen : end;
  Ref part(PyBytes_FromStringAndSize(p + start, end - start));
  if (!part) return nullptr;
  return AsStr(part.get());
}

// The scope that the defined thing itself opens, at the record's own location. None goes straight
// through when the entry defines nothing, and null when the name could not be read.
static PyObject* Sri_GetDefinedScope(CSingleResolvedInfo* self) {
  Ref name(self->vtab->GetDefinedScopeName(self));
  if (!name || name.get() == Py_None) return name.release();
  return Obj(Scope(self->loc, name.get(), nullptr));
}

// The first field of a typed literal: the instance name of the literal's class.
static PyObject* TypedLiteralInstanceName(CSingleResolvedInfo* self) {
  Ref parts(UnpackTypedLiteral(var::packedops, self->ibytes, nullptr));
  if (!parts) return nullptr;
  Ref first(PySequence_GetItem(parts.get(), 0));
  if (!first) return nullptr;
  return AsStr(first.get());
}

// The three ways to be an instance keep the class in different places: a typed literal has it in
// its payload, an instance entry leaves it to the record's scope, and a plain equivalence spells
// it in its text. A record that is no instance gives None.
static PyObject* Sri_GetClassNameOfInstance(CSingleResolvedInfo* self) {
  const int is = self->vtab->IsInstance(self, nullptr);
  if (is <= 0) return is < 0 ? nullptr : NewNone();
  if (self->kind == var::kTypedLiteralKind) return TypedLiteralClassName(self->ibytes);
  if (self->kind == var::kInstanceKind) return Py_NewRef(self->scope_name);
  return GetClassForInstanceName(self->ibytes);
}

// The instance name for the same three cases as Sri_GetClassNameOfInstance: read from the literal,
// taken as it stands from a plain equivalence, or derived from the class name in scope_name. Both
// methods ask IsInstance first, so they agree on which records have an answer.
static PyObject* Sri_GetInstanceName(CSingleResolvedInfo* self) {
  const int is = self->vtab->IsInstance(self, nullptr);
  if (is <= 0) return is < 0 ? nullptr : NewNone();
  if (self->kind == var::kTypedLiteralKind) return TypedLiteralInstanceName(self);
  if (self->kind == var::kPlainEquivKind) return AsStr(self->ibytes);
  return GetInstanceNameForClass(self->scope_name);
}

static PyObject* Sri_GetImportName(CSingleResolvedInfo* self) {
  return UnpackFullImportName(var::packedops, self->ibytes);
}

// The class name Q that class-name matching compares: new reference, None for none.
static PyObject* SriClassName(CSingleResolvedInfo* self) {
  // A class entry names its class itself; for the rest the class of the instance is used. Both go
  // through the table and both may give None, which ClassNameMatchesName treats as matching
  // nothing.
  if (self->kind == var::kClassKind) return self->vtab->GetDefinedScopeName(self);
  return self->vtab->GetClassNameOfInstance(self);
}

// Whether the class name `q` (None for none) matches `cls_name`: the same name, or
// it with subscripts or an index, the subscripts the same too when `exact`.
static int ClassNameMatchesName(PyObject* q, PyObject* cls_name, int exact) {
  if (q == Py_None) return 0;
  if (!PyUnicode_Check(cls_name)) {
    PyErr_Format(PyExc_TypeError, "startswith first arg must be str or a tuple of str, not %.200s",
                 Py_TYPE(cls_name)->tp_name);
    return -2;
  }
  // PyUnicode_Compare returns -1 both for "less" and for an error, so only the error indicator can
  // tell them apart.
  const int eq = PyUnicode_Compare(q, cls_name);
  if (eq == -1 && PyErr_Occurred()) return -2;
  if (eq == 0) return 1;
  const Py_ssize_t tn = PyUnicode_GET_LENGTH(cls_name);
  const Py_ssize_t qn = PyUnicode_GET_LENGTH(q);
  // Equal names have been dealt with, so a match needs at least one character more than cls_name.
  // This also makes the read of the character at index tn below stay inside q.
  if (qn <= tn) return 0;
  const Py_ssize_t starts = PyUnicode_Tailmatch(q, cls_name, 0, tn, -1);
  if (starts < 0) return -2;
  if (!starts) return 0;
  const Py_UCS4 next = PyUnicode_READ_CHAR(q, tn);
  // The given name must end where a component's suffix begins. "list" matches "list[int]", where
  // the next character is '[', but not "listing", where it is 'i'. The '|' opens an index, as in
  // "list|0|".
  if (next != '[' && next != '|') return 0;
  if (!exact) return 1;
  Ref parts(SplitScopeNameFromSuffixes(cls_name));
  if (!parts) return -2;
  Ref subs(PySequence_GetItem(parts.get(), 2));
  if (!subs) return -2;
  // In the exact mode a name given without subscripts must not match one that has them: "list"
  // against "list[int]" fails because of the final ']', while "list|0|" still passes.
  if (subs.get() == Py_None) {
    return qn == 0 || PyUnicode_READ_CHAR(q, qn - 1) != ']';
  }
  // A name given with subscripts needs the same subscripts at the very end of the record's class
  // name.
  const Py_ssize_t ends = PyUnicode_Tailmatch(q, subs.get(), 0, qn, 1);
  return ends < 0 ? -2 : static_cast<int>(ends);
}

static int Sri_SingleClassNameMatches(CSingleResolvedInfo* self, PyObject* cls_name,
                               const ClassNameMatchesArgs* opt) {
  Ref q(SriClassName(self));
  if (!q) return -2;
  return ClassNameMatchesName(q.get(), cls_name, OptGiven(opt, 0) ? opt->need_exact_subscripts : 0);
}

static void RaiseBadClassNameArg(PyObject* cls_name) {
  Ref text(PyUnicode_FromFormat("The cls_name arg must be a str or tuple[str]: cls_name=%R",
                                cls_name));
  if (text) PyErr_SetObject(PyExc_TypeError, text.get());
}

// Accepts one name or a tuple of names, where one match is enough and an empty tuple matches
// nothing. Subclasses of str are refused. Other types raise the error that shows the whole
// argument, also when just one member of the tuple is wrong.
static int Sri_ClassNameMatches(CSingleResolvedInfo* self, PyObject* cls_name,
                         const ClassNameMatchesArgs* opt) {
  if (PyUnicode_Check(cls_name)) {
    if (!PyUnicode_CheckExact(cls_name)) {
      extkit::RaiseExpected("str", cls_name);
      return -2;
    }
    return self->vtab->_SingleClassNameMatches(self, cls_name, opt);
  }
  if (!PyTuple_Check(cls_name)) {
    RaiseBadClassNameArg(cls_name);
    return -2;
  }
  // The own test of each member reads the record's class name once for all.
  const bool own = self->vtab->_SingleClassNameMatches == Sri_SingleClassNameMatches;
  // Stays empty until the first member has passed its type checks, so an empty tuple does no work
  // and a bad first member is reported before the class name is worked out.
  Ref q;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls_name); ++i) {
    PyObject* member = PyTuple_GET_ITEM(cls_name, i);
    if (!PyUnicode_Check(member)) {
      RaiseBadClassNameArg(cls_name);
      return -2;
    }
    if (!PyUnicode_CheckExact(member)) {
      extkit::RaiseExpected("str", member);
      return -2;
    }
    if (own && !q) {
      q.reset(SriClassName(self));
      if (!q) return -2;
    }
    const int r = own ? ClassNameMatchesName(q.get(), member,
                                             OptGiven(opt, 0) ? opt->need_exact_subscripts : 0)
                      : self->vtab->_SingleClassNameMatches(self, member, opt);
    // Stops at a match and at an error alike, since 1 and -2 are both nonzero. Members after that
    // point are not looked at, nor are their types checked.
    if (r != 0) return r;
  }
  return 0;
}

// The text of a type hint without its code. IsTypeHint has confirmed a colon and a code byte
// before the payload is cut, so the prefix is known to be there. Entries of other kinds give None.
static PyObject* Sri_GetTypeHintBytes(CSingleResolvedInfo* self) {
  const int hint = self->vtab->IsTypeHint(self);
  if (hint <= 0) return hint < 0 ? nullptr : NewNone();
  const char* p = PyBytes_AS_STRING(self->ibytes);
  return PyBytes_FromStringAndSize(p + var::kPrefixLen,
                                   PyBytes_GET_SIZE(self->ibytes) - var::kPrefixLen);
}

// Finds X in a hint that reads Type[X], with or without the typing module symbol in front. In
// ":yType[Foo]" the position goes from 2 past "Type[" to 7, the closing bracket is at 10, and the
// result is "Foo". A hint of another form gives None, which callers take as "use the hint itself".
static PyObject* Sri_GetInstanceHintFromClassHint(CSingleResolvedInfo* self) {
  const int hint = self->vtab->IsTypeHint(self);
  if (hint <= 0) return hint < 0 ? nullptr : NewNone();
  const char* p = PyBytes_AS_STRING(self->ibytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(self->ibytes);
  Py_ssize_t pos = var::kPrefixLen;
  const char* dot = PyBytes_AS_STRING(var::kTypingModuleSymbolDot);
  const Py_ssize_t dot_n = PyBytes_GET_SIZE(var::kTypingModuleSymbolDot);
  if (n - pos >= dot_n && memcmp(p + pos, dot, dot_n) == 0) pos += dot_n;
  static constexpr char kType[] = "Type[";
  // sizeof counts the terminating zero byte, so one is taken off; the lengths compared below are
  // those of the visible text.
  constexpr Py_ssize_t kTypeLen = sizeof(kType) - 1;
  if (n - pos < kTypeLen || memcmp(p + pos, kType, kTypeLen) != 0) return NewNone();
  pos += kTypeLen;
  NonNestedFindBytesArgs args;
  args.n = 1;
  args.start = pos;
  // The search starts inside the bracket and skips nested ones, so Type[List[int]] gives
  // "List[int]" and not the text up to the first ']'.
  const Py_ssize_t close = NonNestedFindBytes(self->ibytes, gText.b_rsqb, &args);
  if (close == -2) return nullptr;
  if (close == -1) return NewNone();
  return PyBytes_FromStringAndSize(p + pos, close - pos);
}

// A hint is a class hint exactly when an inner hint can be taken out of it, so the two methods
// cannot disagree.
static int Sri_IsClassHint(CSingleResolvedInfo* self) {
  Ref inner(self->vtab->GetInstanceHintFromClassHint(self));
  if (!inner) return -2;
  return inner.get() != Py_None;
}

// The defined name with the parts that matching ignores removed.
static PyObject* NameForMatching(PyObject* name, int ignore_subscripts, int ignore_indicies) {
  Ref n(Py_NewRef(name));
  if (ignore_subscripts) n = Ref(RemoveAllScopeNameSubscripts(n.get()));
  // The first step may have failed and left `n` empty; the test keeps it from being passed on, and
  // the null then reaches the caller with its exception.
  if (n && ignore_indicies) n = Ref(RemoveAllScopeIndicies(n.get(), nullptr));
  return n.release();
}

static int Sri_DefinedNameMatches(CSingleResolvedInfo* self, PyObject* name,
                           const DefinedNameMatchesArgs* opt) {
  // For a tuple the test is repeated on each member with the same options until one gives a
  // nonzero result, a match or an error. Because it calls itself, a member may again be a tuple.
  if (PyTuple_Check(name)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(name); ++i) {
      const int r = self->vtab->DefinedNameMatches(self, PyTuple_GET_ITEM(name, i), opt);
      if (r != 0) return r;
    }
    return 0;
  }
  const int subs = OptGiven(opt, 0) ? opt->ignore_subscripts : 0;
  const int idx = OptGiven(opt, 1) ? opt->ignore_indicies : 0;
  Ref defined(self->vtab->GetDefinedScopeName(self));
  if (!defined) return -2;
  // A record that defines nothing matches the name None and no other.
  if (defined.get() == Py_None) return name == Py_None;
  Ref a(NameForMatching(defined.get(), subs, idx));
  if (!a) return -2;
  // The given name is reduced in the same way as the record's own, so it may be written with or
  // without the parts that are ignored.
  Ref b(NameForMatching(name, subs, idx));
  if (!b) return -2;
  const int eq = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
  return eq < 0 ? -2 : eq;
}

// The hash of the record's tuple (_AsTuple), which sets of records take often: from
// its items' hashes, the tuple not made.
Py_hash_t Sri_hash(PyObject* o) {
  // Must use the fields of SriAsTuple, which equality compares; otherwise equal records could have
  // different hashes and be missed in sets.
  CSingleResolvedInfo* self = AsSri(o);
  return extkit::TripleHash(self->ibytes, self->scope, self->conditional);
}

PyObject* Sri_richcompare(PyObject* a, PyObject* b, int op) {
  // Only records of exactly this type compare by content. For other operands == and < are false
  // and != is true.
  const bool both = Py_IS_TYPE(a, &gSingleResolvedType) && Py_IS_TYPE(b, &gSingleResolvedType);
  switch (op) {
    case Py_EQ:
    case Py_NE:
    case Py_LT: {
      if (!both) return PyBool_FromLong(op == Py_NE);
      // Comparing tuples gives equality and order in one go. The order looks at ibytes first, then
      // at the scope, and last at the condition, so sorted records are grouped by entry.
      Ref x(SriAsTuple(AsSri(a)));
      if (!x) return nullptr;
      Ref y(SriAsTuple(AsSri(b)));
      if (!y) return nullptr;
      return PyObject_RichCompare(x.get(), y.get(), op);
    }
    default:
      Py_RETURN_NOTIMPLEMENTED;
  }
}

// Prints entry, location, scope name and condition, the order in which the constructor takes them.
// The logical index is not shown.
PyObject* Sri_repr(PyObject* o) {
  CSingleResolvedInfo* self = AsSri(o);
  Ref cls(PyType_GetName(Py_TYPE(o)));
  if (!cls) return nullptr;
  return PyUnicode_FromFormat("%U(%R, %R, %R, %R)", cls.get(), self->ibytes, self->loc,
                              self->scope_name, self->conditional);
}

PyObject* SriMake(PyTypeObject*, PyObject* ibytes, PyObject* loc, PyObject* scope_name,
                  PyObject* conditional) {
  // With debug checks on, calling the type from Python fails with a bare AssertionError. Records
  // are then to come from the factory functions, which allocate through NewSriObject and do not
  // pass this way.
  if (gDebugChecks) {
    PyErr_SetNone(PyExc_AssertionError);
    return nullptr;
  }
  Ref scope(Obj(Scope(loc, scope_name, nullptr)));
  if (!scope) return nullptr;
  Ref self(Obj(NewSriObject()));
  if (!self) return nullptr;
  // No options are passed, so a record made by calling the type has no logical index.
  if (AsSri(self.get())->vtab->_Init(AsSri(self.get()), ibytes, scope.get(), conditional,
                                     nullptr) < 0) {
    return nullptr;
  }
  return self.release();
}

// The constructor's messages name __cinit__.
using SriConstructor =
    extkit::Method<SriMake, "__cinit__", extkit::AsObject<>,
                   extkit::Arg<"ibytes", extkit::Exact<&PyBytes_Type, true>>, extkit::Arg<"loc">,
                   extkit::Arg<"scope_name">, extkit::Arg<"conditional">>;

PyObject* Sri_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return SriConstructor::New<"__cinit__">(type, args, kwds);
}

PyMemberDef gSriMembers[] = {
    {"kind", Py_T_BYTE, offsetof(CSingleResolvedInfo, kind), Py_READONLY, nullptr},
    EXTKIT_READONLY_MEMBER(CSingleResolvedInfo, ibytes),
    EXTKIT_READONLY_MEMBER(CSingleResolvedInfo, scope),
    EXTKIT_READONLY_MEMBER(CSingleResolvedInfo, loc),
    EXTKIT_READONLY_MEMBER(CSingleResolvedInfo, scope_name),
    EXTKIT_READONLY_MEMBER(CSingleResolvedInfo, conditional),
    {"logical_i", Py_T_LONGLONG, offsetof(CSingleResolvedInfo, logical_i), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// One-term expressions of fully scoped names.

// Whether the base of a one-term expression is one name (with scope-name suffixes
// and a trailing ':'), one literal or one bracketed display: 1, 0, -2.
static int IsOneTermBase(PyObject* base) {
  // Judges the first part that SplitTrailers produced, without calls, subscripts and attributes. A
  // base opening with a bracket is accepted on that character alone; what is left has to be one
  // name or one literal token that fills the whole base.
  if (PyUnicode_GET_LENGTH(base) == 0) return 0;
  const Py_UCS4 first = PyUnicode_READ_CHAR(base, 0);
  if (first == '(' || first == '[' || first == '{') return 1;
  Ref utf8(AsUtf8(base));
  if (!utf8) return -2;
  const int name = IsSingleNameWithSuffixes(utf8.get(), 0);
  // Passes on both a yes and the error value; only a clear no goes on to the literal test.
  if (name != 0) return name;
  const char* p = PyBytes_AS_STRING(utf8.get());
  const Py_ssize_t n = PyBytes_GET_SIZE(utf8.get());
  const int type = gImp.GetTokenTypeFromUtf8Ptr(p, 0, n, 0);
  if (type == -2) return -2;
  // Numbers and strings count only if the single token reaches the end: "12" ends at 2 of 2 and
  // passes, "1+2" has its first token end at 1 of 3 and does not.
  if (type != tokstep::kTokenId_NUMBER && type != tokstep::kTokenId_STRING) return 0;
  const Py_ssize_t end = gImp.GetTokenEndUtf8PtrAndLen(p, n, 0, 0);
  if (end == -2) return -2;
  return end == n;
}

// Splits the text into a base and its trailers and hands the list out only when the base is a
// single term, else None. The first item is the base, the rest are trailers in order. The other
// one-term tests build on this list.
static PyObject* Fsn_GetOneTermParts(CFullyScopedName* self) {
  if (self->name == Py_None) return NewNone();
  Ref parts(SplitTrailers(self->name));
  if (!parts || parts.get() == Py_None) return parts.release();
  const int ok = IsOneTermBase(PyList_GET_ITEM(parts.get(), 0));
  if (ok < 0) return nullptr;
  return ok ? parts.release() : NewNone();
}

static int Fsn_IsOneTerm(CFullyScopedName* self) {
  Ref parts(self->vtab->GetOneTermParts(self));
  if (!parts) return -2;
  return parts.get() != Py_None;
}

// The one-term parts when their base is a name token; null without an exception
// when the test fails, and with one on failure.
static PyObject* NameBasedParts(CFullyScopedName* self) {
  // Both callers must ask PyErr_Occurred when null comes back, as it stands for "no" as well as
  // for a failure.
  Ref parts(self->vtab->GetOneTermParts(self));
  if (!parts || parts.get() == Py_None) return nullptr;
  if (!PyList_Check(parts.get()) || PyList_GET_SIZE(parts.get()) == 0) return nullptr;
  const int type = gImp.GetTokenType(PyList_GET_ITEM(parts.get(), 0), nullptr);
  if (type == -2) return nullptr;
  if (type != tokstep::kTokenId_NAME) return nullptr;
  return parts.release();
}

// Whether a trailer part starts with one of `firsts`.
static bool PartStartsWith(PyObject* part, const char* firsts) {
  if (!PyUnicode_Check(part) || PyUnicode_GET_LENGTH(part) == 0) return false;
  const Py_UCS4 c = PyUnicode_READ_CHAR(part, 0);
  // strchr narrows its argument to a char, so a wide character could pass as a bracket: U+015B
  // would shrink to 0x5B, which is '['. The limit of 128 rules that out.
  return c < 128 && strchr(firsts, static_cast<int>(c)) != nullptr;
}

// True for a name alone or with one subscript: "Foo" has one part, "Foo[int]" has two and the
// second opens with '['. "Foo.bar" and "Foo(x)" fail on their second part, "Foo[a][b]" on the
// number of parts.
static int Fsn_IsSubscriptedName(CFullyScopedName* self) {
  Ref parts(NameBasedParts(self));
  if (!parts) return PyErr_Occurred() ? -2 : 0;
  const Py_ssize_t n = PyList_GET_SIZE(parts.get());
  if (n == 1) return 1;
  return n == 2 && PartStartsWith(PyList_GET_ITEM(parts.get(), 1), "[");
}

// Allows attributes and subscripts in whatever number and order, so "a.b[0].c" passes, while a
// call such as "a.b()" fails at the trailer that opens with a parenthesis. A bare name has no
// trailers to fail on and passes too.
static int Fsn_IsSubscriptedDottedName(CFullyScopedName* self) {
  Ref parts(NameBasedParts(self));
  if (!parts) return PyErr_Occurred() ? -2 : 0;
  for (Py_ssize_t k = 1; k < PyList_GET_SIZE(parts.get()); ++k) {
    if (!PartStartsWith(PyList_GET_ITEM(parts.get(), k), ".[")) return 0;
  }
  return 1;
}

// The scope that the name would open below its own scope. It is defined for a plain or subscripted
// name only; dotted names, calls and literals give None.
static PyObject* Fsn_GetAsScope(CFullyScopedName* self) {
  const int sub = self->vtab->IsSubscriptedName(self);
  if (sub <= 0) return sub < 0 ? nullptr : NewNone();
  if (self->scope == Py_None) {
    RaiseNoneAttribute("ChildScope");
    return nullptr;
  }
  CScope* scope = AsScope(self->scope);
  return Obj(scope->vtab->ChildScope(scope, self->name, nullptr));
}

// ---------------------------------------------------------------------------
// Accessors of the entry's payload.

static PyObject* Sri_GetPlainEquivBytes(CSingleResolvedInfo* self) {
  // Reads the text of both spellings that Sri_IsPlainEquiv accepts: ":!foo" gives "foo", and an
  // entry without a leading colon is returned as the same object. Entries with another code give
  // None.
  const char* p;
  Py_ssize_t n;
  if (!SriBytes(self, &p, &n)) return nullptr;
  if (n >= 2 && p[0] == ':' && p[1] == '!') return PyBytes_FromStringAndSize(p + 2, n - 2);
  if (n == 0 || p[0] != ':') return Py_NewRef(self->ibytes);
  return NewNone();
}

// int() of the bytes, or None when they are no integer.
static PyObject* BytesToIntOrNone(const char* p, Py_ssize_t n) {
  Ref b(PyBytes_FromStringAndSize(p, n));
  if (!b) return nullptr;
  PyObject* v = PyNumber_Long(b.get());
  if (v) return v;
  // Text that is no integer is an ordinary case here and becomes None. Other errors, such as
  // running out of memory, are left set and reported.
  if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
    return nullptr;
  }
  PyErr_Clear();
  return NewNone();
}

// Reads the integer after the code: ":n5" gives 5, and ":n" with nothing behind it gives None, the
// same as a record of another kind. Callers cannot tell these two cases apart.
static PyObject* Sri_UnpackSetInfo(CSingleResolvedInfo* self) {
  const int set = SriPrefixIn(self, "n");
  if (set <= 0) return set < 0 ? nullptr : NewNone();
  const char* p = PyBytes_AS_STRING(self->ibytes);
  return BytesToIntOrNone(p + 2, PyBytes_GET_SIZE(self->ibytes) - 2);
}

// Gives a pair in each case that is not an error, so that callers can unpack it: ":@1 foo" gives
// (1, b"foo"), and a record that is no decorator gives (None, None).
static PyObject* Sri_UnpackDecoratorInfo(CSingleResolvedInfo* self) {
  const int deco = SriPrefixIn(self, "@");
  if (deco < 0) return nullptr;
  if (!deco) return PyTuple_Pack(2, Py_None, Py_None);
  const char* p = PyBytes_AS_STRING(self->ibytes);
  Ref payload(PyBytes_FromStringAndSize(p + 2, PyBytes_GET_SIZE(self->ibytes) - 2));
  if (!payload) return nullptr;
  Ref parts(NonNestedSplit(payload.get(), gSep.space, nullptr));
  if (!parts) return nullptr;
  // The payload has to be exactly an index and one more part with a space between them that is not
  // nested. Another number of parts gives the pair of None values; an index that is no integer
  // makes just the first item None.
  if (!PyList_Check(parts.get()) || PyList_GET_SIZE(parts.get()) != 2) {
    return PyTuple_Pack(2, Py_None, Py_None);
  }
  PyObject* index_text = PyList_GET_ITEM(parts.get(), 0);
  Ref index(BytesToIntOrNone(PyBytes_AS_STRING(index_text), PyBytes_GET_SIZE(index_text)));
  if (!index) return nullptr;
  return PyTuple_Pack(2, index.get(), PyList_GET_ITEM(parts.get(), 1));
}

// Looks in a definition's entry for the decorator's name and accepts it when an '@' stands right
// before it. In ":df(a)@deco" the name "deco" is at 7 and byte 6 is '@', so the answer is 1.
// Records that are no definitions give 0 at once.
static int SriHasDecorator(CSingleResolvedInfo* self, PyObject* decorator_name) {
  if (!IsDefKind(self->kind)) return 0;
  Ref target(AsUtf8(decorator_name));
  if (!target) return -2;
  if (!PyBytes_Check(target.get())) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(target.get())->tp_name);
    return -2;
  }
  const Py_ssize_t i = NonNestedFindBytes(self->ibytes, target.get(), nullptr);
  if (i == -2) return -2;
  // Covers the name not being found (-1) and a position so early that the byte before it would be
  // missing or the opening colon.
  if (i - 1 <= 0) return 0;
  return PyBytes_AS_STRING(self->ibytes)[i - 1] == '@';
}

// Finds the scope of the class a record stands for. A class entry opens that scope itself; an
// instance uses its class name at the record's own location; a typed literal has to find out where
// its class lives. Other kinds leave the class name None and give None.
static PyObject* Sri_GetClassScope(CSingleResolvedInfo* self) {
  if (self->kind == var::kClassKind) return self->vtab->GetDefinedScope(self);
  Ref cls_name(NewNone());
  Ref loc(NewNone());
  if (self->kind == var::kTypedLiteralKind) {
    cls_name = Ref(TypedLiteralClassName(self->ibytes));
    if (!cls_name) return nullptr;
    Ref cache(Obj(gImp.GetLocCache()));
    if (!cache) return nullptr;
    if (cache.get() != Py_None) {
      if (PyUnicode_Check(cls_name.get())) {
        // The last argument of -1 asks for a match at the start of the string. The second form is
        // tried only when the first did not match, and an error in the first carries over into
        // dotted0.
        const int dotted = PyUnicode_Tailmatch(cls_name.get(), gRes.from_dot, 0, PY_SSIZE_T_MAX, -1);
        const int dotted0 =
            dotted ? dotted : PyUnicode_Tailmatch(cls_name.get(), gRes.from0_dot, 0, PY_SSIZE_T_MAX, -1);
        if (dotted < 0 || dotted0 < 0) return nullptr;
        if (dotted0) {
          Ref pair(var::exprops->vtab->GetLocAndScopeFromDotImportStr(var::exprops, cls_name.get(),
                                                                      nullptr));
          if (!pair) return nullptr;
          // Both halves are needed: when either is None the class name and the location stay as
          // they were, and the steps below supply a location.
          if (PyTuple_Check(pair.get()) && PyTuple_GET_SIZE(pair.get()) == 2 &&
              PyTuple_GET_ITEM(pair.get(), 0) != Py_None &&
              PyTuple_GET_ITEM(pair.get(), 1) != Py_None) {
            loc = Ref(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 0)));
            cls_name = Ref(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 1)));
          }
        }
      }
      // A literal whose class was not traced to an import is taken to be of a built-in class, so
      // its scope lies in the builtins location. Without a location cache that place is unknown
      // and the record's own location is used instead.
      if (loc.get() == Py_None) {
        auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(cache.get());
        loc = Ref(placememo::GetBuiltinLoc(memo));
        if (!loc) return nullptr;
      }
    }
    if (loc.get() == Py_None) loc = Ref(Py_NewRef(self->loc));
  }
  IsInstanceArgs args;
  args.n = 1;
  // Literals are excluded because they have just been handled; counted as instances, they would
  // have their class name and location overwritten with the record's own.
  args.include_literals = 0;
  const int inst = self->vtab->IsInstance(self, &args);
  if (inst < 0) return nullptr;
  if (inst) {
    cls_name = Ref(self->vtab->GetClassNameOfInstance(self));
    if (!cls_name) return nullptr;
    loc = Ref(Py_NewRef(self->loc));
  }
  if (cls_name.get() == Py_None || loc.get() == Py_None) return NewNone();
  return Obj(Scope(loc.get(), cls_name.get(), nullptr));
}

// The same class as an expression: its leaf name read in the parent scope, as
// FullyScopedForScopeName builds it. None and errors of GetClassScope pass straight through.
static PyObject* Sri_GetClassAsScopedExpr(CSingleResolvedInfo* self) {
  Ref scope(self->vtab->GetClassScope(self));
  if (!scope || scope.get() == Py_None) return scope.release();
  return Obj(FullyScopedForScopeName(AsScope(scope.get())->loc, AsScope(scope.get())->name));
}

// The subscript suffix ("[...]") of a scope name, or None.
static PyObject* SubscriptSuffix(PyObject* name) {
  if (name == Py_None) return NewNone();
  Ref parts(SplitScopeNameFromSuffixes(name));
  if (!parts) return nullptr;
  // The third item is the subscript part; callers must be ready for None, as most names have no
  // subscripts to give.
  return PySequence_GetItem(parts.get(), 2);
}

// The leaf component of a scope name.
static PyObject* LeafOf(PyObject* name) {
  if (name == Py_None) return NewNone();
  Ref pair(ParentAndLeafScopeNames(name));
  if (!pair) return nullptr;
  return PySequence_GetItem(pair.get(), 1);
}

// Works in three steps: choose the text that carries the subscripts, cut off its "[...]" part, and
// split that at its top-level commas into names read in the record's scope. None means there are
// no subscripts; a returned list has at least one item.
static PyObject* Sri_GetFullyScopedSubscripts(CSingleResolvedInfo* self) {
  Ref source;
  const int hint = self->vtab->IsTypeHint(self);
  if (hint < 0) return nullptr;
  // The tests run in a fixed order, hint, definition or class, instance, and a later one is
  // skipped once an earlier one has said yes, so exactly one source is chosen and no needless work
  // is done.
  const int is_def = hint ? 0 : self->vtab->IsDef(self);
  if (is_def < 0) return nullptr;
  const int inst = hint || is_def || self->kind == var::kClassKind
                       ? 0
                       : self->vtab->IsInstance(self, nullptr);
  if (inst < 0) return nullptr;
  if (hint) {
    source = Ref(self->vtab->GetInstanceHintFromClassHint(self));
    // For Type[X] the subscripts wanted are those of X; the full hint is used only when it is not
    // of that form.
    if (source && source.get() == Py_None) source = Ref(self->vtab->GetTypeHintBytes(self));
    if (source) source = Ref(AsStr(source.get()));
  } else if (is_def || self->kind == var::kClassKind) {
    Ref name(self->vtab->GetDefinedScopeName(self));
    if (!name) return nullptr;
    // Subscripts of enclosing classes are not wanted, hence only the last component of the full
    // name is looked at.
    source = Ref(LeafOf(name.get()));
  } else if (inst) {
    Ref name(self->vtab->GetClassNameOfInstance(self));
    if (!name) return nullptr;
    source = Ref(LeafOf(name.get()));
  } else {
    return NewNone();
  }
  if (!source) return nullptr;
  Ref subs(SubscriptSuffix(source.get()));
  if (!subs) return nullptr;
  if (!PyUnicode_Check(subs.get())) return NewNone();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(subs.get());
  if (n < 2 || PyUnicode_READ_CHAR(subs.get(), 0) != '[' ||
      PyUnicode_READ_CHAR(subs.get(), n - 1) != ']') {
    return NewNone();
  }
  // Splits between the brackets: for "[int, str]" the length is 10, so the range is 1 to 9 and the
  // terms, stripped of spaces, are "int" and "str". Commas inside nested brackets do not split.
  NonNestedSplitArgs args;
  args.n = 3;
  args.start = 1;
  args.end = n - 1;
  args.strip = 1;
  Ref comma(PyUnicode_FromOrdinal(','));
  if (!comma) return nullptr;
  Ref items(NonNestedSplit(subs.get(), comma.get(), &args));
  if (!items) return nullptr;
  const Py_ssize_t count = PyList_GET_SIZE(items.get());
  if (count == 0) return NewNone();
  Ref out(PyList_New(count));
  if (!out) return nullptr;
  CScope* scope = AsScope(self->scope);
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* f = Obj(CScope_ExprIn(scope, PyList_GET_ITEM(items.get(), k)));
    if (!f) return nullptr;
    // PyList_SET_ITEM takes over the reference, so f must not be released here. If a later term
    // fails, the list is dropped with empty slots at its end, which list destruction allows.
    PyList_SET_ITEM(out.get(), k, f);
  }
  return out.release();
}

// Does the full work of GetFullyScopedSubscripts and throws the list away; a caller that needs the
// subscripts should ask for them directly and test for None.
static int Sri_HasSubscripts(CSingleResolvedInfo* self) {
  Ref subs(self->vtab->GetFullyScopedSubscripts(self));
  if (!subs) return -2;
  return subs.get() != Py_None;
}

// ---------------------------------------------------------------------------
// Unwrapping explicit prefixes off a fully scoped name.

static CFullyScopedName* Fsn_UnwrapAndPopPrefixes(CFullyScopedName* self) {
  // Moves a location and scope written into the text over into the name's own fields. Outer
  // parentheses go first, then the prefixes, and what they say replaces the name's location and
  // scope. A name without parentheses or prefixes is returned as the same object, so the result is
  // not always a new name.
  Ref current(Py_NewRef(Obj(self)));
  if (self->name == Py_None) return AsFsn(current.release());
  Ref dropped(DropParens(self->name));
  if (!dropped) return nullptr;
  // A different object means parentheses were removed. The inner text is still read in the same
  // scope, so a new name is made there before its prefixes are examined.
  if (dropped.get() != self->name) {
    if (self->scope == Py_None) {
      RaiseNoneAttribute("ExprIn");
      return nullptr;
    }
    current = Ref(Obj(CScope_ExprIn(AsScope(self->scope), dropped.get())));
    if (!current) return nullptr;
  }
  CFullyScopedName* cur = AsFsn(current.get());
  PyObject* name = cur->name;
  // Prefixed text needs a colon, a code and at least one character more. Entries with the argument
  // code also open with a colon but are left whole.
  if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) < 3 ||
      PyUnicode_READ_CHAR(name, 0) != ':' ||
      PyUnicode_READ_CHAR(name, 1) == static_cast<Py_UCS4>(var::kArgKind)) {
    return AsFsn(current.release());
  }
  // Both start with what the name already has, so a prefix that is absent leaves its part
  // unchanged.
  Ref loc(Py_NewRef(cur->loc));
  Ref scope_name(Py_NewRef(cur->scope_name));
  bool pending_conditional = false;
  Ref cache(Obj(gImp.GetLocCache()));
  if (!cache) return nullptr;
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(cache.get());
  // Supplies the location of the typing or of the builtins module as a new reference. Without a
  // location cache it gives None, which the code after the loop treats as "still unknown".
  auto cache_loc = [&](bool typing) -> PyObject* {
    if (cache.get() == Py_None) return NewNone();
    return typing ? gImp.place_memo.methods->GetTypingLoc(memo) : placememo::GetBuiltinLoc(memo);
  };
  Ref utf8(AsUtf8(name));
  if (!utf8) return nullptr;
  Ref popped(PopLeadingPrefixes(utf8.get()));
  if (!popped) return nullptr;
  PyObject* prefixes = PyTuple_GET_ITEM(popped.get(), 0);
  if (prefixes != Py_None) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(prefixes); ++k) {
      PyObject* prefix = PyList_GET_ITEM(prefixes, k);
      const char* p = PyBytes_AS_STRING(prefix);
      const Py_ssize_t pn = PyBytes_GET_SIZE(prefix);
      if (p[1] == 'u') {
        Ref tail(PyBytes_FromStringAndSize(p + 2, pn - 2));
        if (!tail) return nullptr;
        Ref made(LocationFromEncodedUrl(tail.get()));
        if (!made) return nullptr;
        loc = std::move(made);
      } else if (p[1] == 's') {
        Ref tail(PyBytes_FromStringAndSize(p + 2, pn - 2));
        if (!tail) return nullptr;
        // Kept as bytes: FullyScopedName converts the scope name to str itself.
        scope_name = std::move(tail);
      } else if (p[1] == 'I') {
        pending_conditional = true;
      } else if (p[1] == 'B' || p[1] == 'T') {
        Ref where(cache_loc(p[1] == 'T'));
        if (!where) return nullptr;
        // T and B name a whole module instead of spelling out a URL, so the scope becomes that
        // module's top level as well. They are handled in order with the others, so a later u or s
        // prefix still has the last word.
        loc = std::move(where);
        scope_name = Ref(Py_NewRef(var::kModuleScopeName));
      }
    }
  }
  // A conditional prefix has no place in a fully scoped name, which has no field to keep it in;
  // the check reports it instead of letting the condition vanish.
  if (!extkit::DebugCheck(!pending_conditional)) return nullptr;
  Ref expr(Py_NewRef(PyTuple_GET_ITEM(popped.get(), 1)));
  // Reached with no location from the name or its prefixes. The code at the front of the entry can
  // still imply one: a hint that begins with the typing module symbol belongs to the typing
  // module, and a 't' entry to the builtins.
  if (loc.get() == Py_None) {
    const char* e = PyBytes_AS_STRING(expr.get());
    const Py_ssize_t en = PyBytes_GET_SIZE(expr.get());
    const char* dot = PyBytes_AS_STRING(var::kTypingModuleSymbolDot);
    const Py_ssize_t dn = PyBytes_GET_SIZE(var::kTypingModuleSymbolDot);
    // The length is tested first so that memcmp does not read past the end of a short entry.
    if (en >= 2 + dn && e[0] == ':' && (e[1] == 'y' || e[1] == 'Y') &&
        memcmp(e + 2, dot, dn) == 0) {
      Ref where(cache_loc(true));
      if (!where) return nullptr;
      loc = std::move(where);
      // The module symbol is cut out because the location now expresses it: the two code bytes
      // stay and the text after the symbol follows them directly.
      std::string joined(e, 2);
      joined.append(e + 2 + dn, en - 2 - dn);
      expr = Ref(PyBytes_FromStringAndSize(joined.data(), static_cast<Py_ssize_t>(joined.size())));
      if (!expr) return nullptr;
      scope_name = Ref(Py_NewRef(var::kModuleScopeName));
    } else if (en >= 2 && e[0] == ':' && e[1] == 't') {
      Ref where(cache_loc(false));
      if (!where) return nullptr;
      loc = std::move(where);
      scope_name = Ref(Py_NewRef(var::kModuleScopeName));
    }
  }
  return FullyScopedName(loc.get(), scope_name.get(), expr.get(), nullptr);
}

// ---------------------------------------------------------------------------
// MatchingInfo: entries of an info list that start with given prefixes, produced
// lazily as a generator would, so that nothing runs before the first value is asked for.

// Ends the iteration: every later call gives nothing more.
static PyObject* FinishMatching(MatchingInfoIter* self) {
  // Returning null without an exception is how an iterator says it is exhausted; when a step has
  // failed, the exception is already set and the same null reports it. The error paths use this
  // too, so an iterator that failed stays finished instead of starting over.
  self->done = 1;
  Py_CLEAR(self->parts);
  return nullptr;
}

// An empty `parts` field marks an iterator that has not begun. The first call tests and splits the
// text, and each call then moves on to the next matching entry. For "A;:cB;:dC" and the prefixes
// ":c" and ":d" the calls give ":cB", then ":dC", then the end.
PyObject* MatchingInfoIter_next(PyObject* o) {
  auto* self = reinterpret_cast<MatchingInfoIter*>(o);
  if (self->done) return nullptr;
  if (!self->parts) {
    // A quick look whether one of the prefixes occurs somewhere in the text. If not, no entry can
    // start with one, and the text is not split at all.
    bool any = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(self->prefixes) && !any; ++i) {
      const int r = PySequence_Contains(self->equivs, PyTuple_GET_ITEM(self->prefixes, i));
      if (r < 0) return FinishMatching(self);
      any = r != 0;
    }
    if (!any) return FinishMatching(self);
    static PyObject* split = nullptr;
    if (!split && !(split = PyUnicode_InternFromString("split"))) return FinishMatching(self);
    Ref semi(PyUnicode_FromOrdinal(';'));
    if (!semi) return FinishMatching(self);
    self->parts = PyObject_CallMethodOneArg(self->equivs, split, semi.get());
    if (!self->parts) return FinishMatching(self);
    if (!PyList_Check(self->parts)) {
      extkit::RaiseExpected("list", self->parts);
      return FinishMatching(self);
    }
  }
  while (self->next < PyList_GET_SIZE(self->parts)) {
    // The position moves on before the test runs, so an entry is offered once whatever the test
    // does. `part` is borrowed from the list, so a match needs a reference of its own.
    PyObject* part = PyList_GET_ITEM(self->parts, self->next++);
    Ref r(PyObject_CallMethodOneArg(part, gNames.startswith, self->prefixes));
    if (!r) return FinishMatching(self);
    const int t = PyObject_IsTrue(r.get());
    if (t < 0) return FinishMatching(self);
    if (t) return Py_NewRef(part);
  }
  return FinishMatching(self);
}

// The display name of a named tuple declared through the typing module, with the
// kind code of the record: a 2-tuple.
static PyObject* GetNamedTupleDisplayName(CSingleResolvedInfo* single, PyObject* loc_cache) {
  // Interned on first use and kept for the life of the process; if that fails the pointer stays
  // null and the next call tries again.
  static PyObject* is_typing_loc = nullptr;
  if (!is_typing_loc && !(is_typing_loc = PyUnicode_InternFromString("IsTypingLoc"))) {
    return nullptr;
  }
  Ref typing(PyObject_CallMethodOneArg(loc_cache, is_typing_loc, single->loc));
  if (!typing) return nullptr;
  const int in_typing = PyObject_IsTrue(typing.get());
  if (in_typing < 0) return nullptr;
  // Three results are possible: a pair without name and code when the record lies outside the
  // typing module or is of no fitting kind, None with the code when it is no NamedTuple with
  // subscripts, and the display name with the code otherwise.
  if (!in_typing) return NonePair();
  Ref name;
  char kind;
  const int hint = single->vtab->IsTypeHint(single);
  if (hint < 0) return nullptr;
  const int cls = hint ? 0 : single->vtab->IsClass(single, nullptr);
  if (cls < 0) return nullptr;
  const int inst = hint || cls ? 0 : single->vtab->IsInstance(single, nullptr);
  if (inst < 0) return nullptr;
  // A hint counts as an instance, since something annotated with a class holds an instance of it;
  // only a class entry gets the class code.
  if (hint) {
    Ref b(single->vtab->GetTypeHintBytes(single));
    if (!b) return nullptr;
    name = Ref(AsStr(b.get()));
    kind = var::kInstanceKind;
  } else if (cls) {
    name = Ref(single->vtab->GetDefinedScopeName(single));
    kind = var::kClassKind;
  } else if (inst) {
    name = Ref(single->vtab->GetClassNameOfInstance(single));
    kind = var::kInstanceKind;
  } else {
    return NonePair();
  }
  if (!name) return nullptr;
  // A plain char may be signed; the cast keeps the code in 0..255, so it cannot come out negative.
  Ref code(PyLong_FromLong(static_cast<unsigned char>(kind)));
  if (!code) return nullptr;
  auto none_with_code = [&]() { return PyTuple_Pack(2, Py_None, code.get()); };
  if (name.get() == Py_None) return none_with_code();
  Ref parts(SplitScopeNameFromSuffixes(name.get()));
  if (!parts) return nullptr;
  Ref base(PySequence_GetItem(parts.get(), 0));
  if (!base) return nullptr;
  Ref subs(PySequence_GetItem(parts.get(), 2));
  if (!subs) return nullptr;
  // The name without suffixes has to be exactly "NamedTuple", and subscripts have to be there,
  // because the tuple's own name is their first term.
  if (!PyUnicode_Check(base.get()) || PyUnicode_CompareWithASCIIString(base.get(), "NamedTuple") != 0 ||
      !PyUnicode_Check(subs.get())) {
    return none_with_code();
  }
  // The range 1 to -1 leaves out the enclosing brackets, so "['P', int]" is split into the terms
  // 'P' with its quotes and int.
  NonNestedSplitArgs args;
  args.n = 3;
  args.start = 1;
  args.end = -1;
  args.strip = 1;
  Ref comma(PyUnicode_FromOrdinal(','));
  if (!comma) return nullptr;
  Ref terms(NonNestedSplit(subs.get(), comma.get(), &args));
  if (!terms) return nullptr;
  if (PyList_GET_SIZE(terms.get()) == 0) return none_with_code();
  if (single->scope == Py_None) {
    RaiseNoneAttribute("ExprIn");
    return nullptr;
  }
  Ref first(Obj(CScope_ExprIn(AsScope(single->scope), PyList_GET_ITEM(terms.get(), 0))));
  if (!first) return nullptr;
  // The first term may carry a location and scope of its own. They are unwrapped before the
  // literal is read, and the display name is then made in the scope found there rather than in the
  // record's.
  Ref unwrapped(Obj(AsFsn(first.get())->vtab->UnwrapAndPopPrefixes(AsFsn(first.get()))));
  if (!unwrapped) return nullptr;
  Ref value(ObjectForStringLiteral(AsFsn(unwrapped.get())->name));
  if (!value) return nullptr;
  Ref display(Obj(CScope_ExprIn(AsScope(AsFsn(unwrapped.get())->scope), value.get())));
  if (!display) return nullptr;
  return PyTuple_Pack(2, display.get(), code.get());
}

// The location cache given, or the analysis manager's when none is.
static PyObject* LocCacheOrManagers(const LocCacheArgs* opt) {
  // The result may still be None when the manager has no cache, so callers have to test for it:
  // Sri_GetNamedTupleName raises an error then.
  PyObject* given = OptGiven(opt, 0) ? opt->loc_cache : Py_None;
  if (given != Py_None) return Py_NewRef(given);
  Ref manager(PyImport_ImportModule("pysource.manager"));
  if (!manager) return nullptr;
  Ref mgr(PyObject_CallMethod(manager.get(), "GetAnalysisMgr", nullptr));
  if (!mgr) return nullptr;
  Ref cache(PyObject_GetAttrString(mgr.get(), "fLocCache"));
  if (!cache) return nullptr;
  // The manager's attribute is an ordinary Python value, while the cache is later used through C++
  // pointers, so its type has to be checked here. A cache passed from Python has been checked by
  // the argument parsing.
  if (cache.get() != Py_None && !PyObject_TypeCheck(cache.get(), gImp.place_memo.type)) {
    extkit::RaiseCannotConvert(cache.get(), "CPlaceMemo");
    return nullptr;
  }
  return cache.release();
}

static PyObject* Sri_GetNamedTupleName(CSingleResolvedInfo* self, const LocCacheArgs* opt) {
  Ref cache(LocCacheOrManagers(opt));
  if (!cache) return nullptr;
  if (cache.get() == Py_None) {
    RaiseNoneAttribute("IsTypingLoc");
    return nullptr;
  }
  Ref pair(GetNamedTupleDisplayName(self, cache.get()));
  if (!pair) return nullptr;
  // Only the name is wanted; the kind code in the second place is dropped. The tuple owns its
  // items, so the name gets a reference of its own before the tuple goes away.
  return Py_NewRef(PyTuple_GET_ITEM(pair.get(), 0));
}

// The name of `text` without the index and subscripts of its last component.
static PyObject* BareName(PyObject* text) {
  Ref parts(SplitScopeNameFromSuffixes(text));
  if (!parts) return nullptr;
  // The first item is read without further checks, so a result of another shape has to be turned
  // into an exception.
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 3) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
    return nullptr;
  }
  return Py_NewRef(PyTuple_GET_ITEM(parts.get(), 0));
}

// The fully scoped name of a defined scope name within its parent, at `loc`.
static PyObject* DefinitionOfScopeName(PyObject* loc, PyObject* scope_name) {
  Ref pair(ParentAndLeafScopeNames(scope_name));
  if (!pair) return nullptr;
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return nullptr;
  }
  // Subscripts and indexes belong to one use of a class and not to its definition, so they are
  // taken off the last component of the parent as well as off the leaf.
  Ref parent(BareName(PyTuple_GET_ITEM(pair.get(), 0)));
  if (!parent) return nullptr;
  Ref leaf(BareName(PyTuple_GET_ITEM(pair.get(), 1)));
  if (!leaf) return nullptr;
  return Obj(FullyScopedName(loc, parent.get(), leaf.get(), nullptr));
}

// Tries the meanings of a record in turn and returns the first that fits: a named tuple's own
// name, the class in a type hint, a function or class by its defined name, an instance by its
// class, and a module as the empty name in the empty scope. What fits none of these gives None.
static PyObject* Sri_GetDefinitionFullyScoped(CSingleResolvedInfo* self, const LocCacheArgs* opt) {
  Ref cache(LocCacheOrManagers(opt));
  if (!cache) return nullptr;
  // The cache already found is passed along, so GetNamedTupleName need not go to the manager
  // again.
  LocCacheArgs args;
  args.n = 1;
  args.loc_cache = cache.get();
  Ref named(self->vtab->GetNamedTupleName(self, &args));
  if (!named || named.get() != Py_None) return named.release();
  const int hint = self->vtab->IsTypeHint(self);
  if (hint < 0) return nullptr;
  if (hint) {
    Ref text(self->vtab->GetInstanceHintFromClassHint(self));
    // Type[X] is defined where X is, so the inner hint is preferred to the hint as a whole.
    if (text && text.get() == Py_None) text = Ref(self->vtab->GetTypeHintBytes(self));
    if (!text) return nullptr;
    Ref name(BareName(text.get()));
    if (!name) return nullptr;
    Ref s(AsStr(name.get()));
    if (!s) return nullptr;
    // A hint's text is an expression read in the record's scope, unlike the defined and class
    // names below, which are full scope names and are split into parent and leaf.
    return Obj(CScope_ExprIn(AsScope(self->scope), s.get()));
  }
  const int is_def = self->vtab->IsDef(self);
  if (is_def < 0) return nullptr;
  const int cls = is_def ? 0 : self->vtab->IsClass(self, nullptr);
  if (cls < 0) return nullptr;
  if (is_def || cls) {
    Ref name(self->vtab->GetDefinedScopeName(self));
    if (!name) return nullptr;
    return DefinitionOfScopeName(self->loc, name.get());
  }
  const int inst = self->vtab->IsInstance(self, nullptr);
  if (inst < 0) return nullptr;
  if (inst) {
    Ref name(self->vtab->GetClassNameOfInstance(self));
    if (!name) return nullptr;
    return DefinitionOfScopeName(self->loc, name.get());
  }
  const int module = self->vtab->IsModule(self);
  if (module < 0) return nullptr;
  if (module) return Obj(FullyScopedName(self->loc, gText.empty, gText.empty, nullptr));
  return NewNone();
}

// Display text of a generic's subscripts, each term shown by the name the inference
// engine gives what it resolves to.
static PyObject* GetDisplaySubscripts(PyObject* subscripts, PyObject* loc, PyObject* scope) {
  Ref manager(PyImport_ImportModule("pysource.manager"));
  if (!manager) return nullptr;
  Ref mgr(PyObject_CallMethod(manager.get(), "GetAnalysisMgr", nullptr));
  if (!mgr) return nullptr;
  Ref engine(PyObject_GetAttrString(mgr.get(), "fDeduceEngine"));
  if (!engine) return nullptr;
  Ref support(PyObject_GetAttrString(engine.get(), "_fTypingGenericSupport"));
  if (!support) return nullptr;
  // One inference context serves all terms of this call.
  Ref context(PyObject_CallMethod(engine.get(), "NewContext", nullptr));
  if (!context) return nullptr;
  NonNestedSplitArgs args;
  args.n = 3;
  args.start = 1;
  args.end = -1;
  args.strip = 1;
  Ref comma(PyUnicode_FromOrdinal(','));
  if (!comma) return nullptr;
  Ref terms(NonNestedSplit(subscripts, comma.get(), &args));
  if (!terms) return nullptr;
  bool resolved_any = false;
  const Py_ssize_t count = PyList_GET_SIZE(terms.get());
  for (Py_ssize_t k = 0; k < count; ++k) {
    // Terms may carry explicit prefixes, so each is made a name in the given scope and then
    // unwrapped before the engine sees it.
    Ref f(Obj(FullyScopedName(loc, scope, PyList_GET_ITEM(terms.get(), k), nullptr)));
    if (!f) return nullptr;
    Ref name(Obj(AsFsn(f.get())->vtab->UnwrapAndPopPrefixes(AsFsn(f.get()))));
    if (!name) return nullptr;
    Ref any(PyObject_CallMethod(support.get(), "IsAnything", "OO", name.get(), context.get()));
    if (!any) return nullptr;
    const int is_any = PyObject_IsTrue(any.get());
    if (is_any < 0) return nullptr;
    Ref shown;
    if (is_any) {
      shown = Ref(PyUnicode_FromString("Any"));
    } else {
      // Remembers that at least one term was more than "anything". If none was, the function
      // returns an empty string, as a list of nothing but Any tells a reader nothing.
      resolved_any = true;
      Ref eng(PyObject_GetAttrString(mgr.get(), "fDeduceEngine"));
      if (!eng) return nullptr;
      Ref result(PyObject_CallMethod(eng.get(), "ResolveToResult", "OO", name.get(),
                                     context.get()));
      if (!result) return nullptr;
      Ref resolved(PyObject_GetAttrString(result.get(), "resolved"));
      if (!resolved) return nullptr;
      if (resolved.get() != Py_None && !PyFrozenSet_Check(resolved.get())) {
        extkit::RaiseExpected("frozenset", resolved.get());
        return nullptr;
      }
      Ref it(PyObject_GetIter(resolved.get()));
      if (!it) return nullptr;
      // One result is enough for display. A frozenset has no defined order, so which of several is
      // shown is not fixed. An empty set gives null without an exception, and the term is then
      // shown as it was written.
      Ref first(PyIter_Next(it.get()));
      if (!first && PyErr_Occurred()) return nullptr;
      if (first) {
        Ref pair(PyObject_CallMethod(first.get(), "GetDisplayName", "O", Py_True));
        if (!pair) return nullptr;
        Ref seq(PySequence_Fast(pair.get(), "cannot unpack non-iterable object"));
        if (!seq) return nullptr;
        // The result has to unpack into two items like a Python assignment would demand; only the
        // first, an object with a name attribute, is used.
        if (PySequence_Fast_GET_SIZE(seq.get()) != 2) {
          PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
          return nullptr;
        }
        shown = Ref(PyObject_GetAttrString(PySequence_Fast_GET_ITEM(seq.get(), 0), "name"));
      } else {
        shown = Ref(Py_NewRef(AsFsn(name.get())->name));
      }
    }
    // PyList_SetItem takes over the new reference even when it fails and releases the old term, so
    // the list of terms turns step by step into the list of display texts.
    if (!shown || PyList_SetItem(terms.get(), k, shown.release()) < 0) return nullptr;
  }
  if (!resolved_any) return PyUnicode_FromString("");
  Ref sep(PyUnicode_FromString(", "));
  if (!sep) return nullptr;
  Ref joined(PyUnicode_Join(sep.get(), terms.get()));
  if (!joined) return nullptr;
  // The terms are joined with a comma and a space inside brackets, for instance "[int, Any]".
  return PyUnicode_FromFormat("[%U]", joined.get());
}
}  // namespace symrec

namespace symrec::py {
using FsnObject = AsObject<CFullyScopedName>;

// The flags are accepted for overriding methods; they do not change the answer.
static int IsSubscriptedNameForm(CFullyScopedName* self, int) {
  return self->vtab->IsSubscriptedName(self);
}
static int IsSubscriptedDottedNameForm(CFullyScopedName* self, int, int) {
  return self->vtab->IsSubscriptedDottedName(self);
}

PyMethodDef gFsnMethods[] = {
    FsnInit::Def(),
    FsnReplaceName::Def(),
    Method<extkit::TableSlot<&CFullyScopedName_vtab::ReplaceTypeHint>, "ReplaceTypeHint",
           FsnObject, Arg<"type_hint", Truth>>::Def(),
    Method<extkit::TableSlot<&CFullyScopedName_vtab::UnwrapAndPopPrefixes>,
           "UnwrapAndPopPrefixes", FsnObject>::Def(),
    Method<extkit::TableSlot<&CFullyScopedName_vtab::GetOneTermParts>, "GetOneTermParts",
           AsObject<>>::Def(),
    Method<extkit::TableSlot<&CFullyScopedName_vtab::IsOneTerm>, "IsOneTerm", AsBool>::Def(),
    Method<extkit::TableSlot<&CFullyScopedName_vtab::GetAsScope>, "GetAsScope",
           AsObject<>>::Def(),
    Method<IsSubscriptedNameForm, "IsSubscriptedName", AsBool,
           Opt<"require_subscripts", Truth, 0>>::Def(),
    Method<IsSubscriptedDottedNameForm, "IsSubscriptedDottedName", AsBool,
           Opt<"require_subscripts", Truth, 0>, Opt<"require_attr", Truth, 0>>::Def(),
    extkit::kEndMethods};

static CFullyScopedName* FullyScopedNameWithScopeForm(PyObject* scope, PyObject* name,
                                                      const FullyScopedNameWithScopeArgs* opt) {
  // Python passes None for a missing scope and the C++ function a null pointer; the argument check
  // has already made sure that anything else is a scope.
  return symrec::FullyScopedNameWithScope(scope == Py_None ? nullptr : AsScope(scope), name, opt);
}

// Adds to a set that may not exist yet, by calling its method `method`.
static PyObject* AddToPossiblyNone(PyObject* current, PyObject* method, PyObject* arg) {
  // A given set is changed in place and returned, while None leads to a new one. Callers therefore
  // have to store the result and not rely on the argument being updated.
  Ref target(current == Py_None ? PySet_New(nullptr) : Py_NewRef(current));
  if (!target) return nullptr;
  Ref r(PyObject_CallMethodOneArg(target.get(), method, arg));
  if (!r) return nullptr;
  return target.release();
}

static PyObject* AddToPossiblyNoneSetForm(PyObject* current_set, PyObject* val) {
  return AddToPossiblyNone(current_set, gRes.add, val);
}

static PyObject* UpdatePossiblyNoneSetForm(PyObject* current_set, PyObject* values) {
  return AddToPossiblyNone(current_set, gRes.update, values);
}

// Only stores the arguments; testing and splitting wait for the first next call, so a wrong type
// of equivs is noticed there and not here.
static PyObject* MatchingInfoForm(PyObject* equivs, extkit::Items more) {
  Ref prefixes(extkit::ItemsTuple(more));
  if (!prefixes) return nullptr;
  auto* it = PyObject_GC_New(MatchingInfoIter, &gMatchingInfoIterType);
  if (!it) return nullptr;
  // PyObject_GC_New leaves the fields unset, so each must have a value before PyObject_GC_Track,
  // after which a collection may visit the object.
  it->equivs = Py_NewRef(equivs);
  it->prefixes = prefixes.release();
  it->parts = nullptr;
  it->next = 0;
  it->done = 0;
  PyObject_GC_Track(Obj(it));
  return Obj(it);
}

static PyObject* GetNamedTupleDisplayNameForm(PyObject* single, PyObject* loc_cache) {
  // The cast is covered by the exact type check that the function table asks for on this argument.
  return symrec::GetNamedTupleDisplayName(AsSri(single), loc_cache);
}

// loc_cache is accepted and not used.
static PyObject* GetDisplaySubscriptsForm(PyObject* subscripts, PyObject* loc, PyObject* scope,
                                          PyObject*) {
  return symrec::GetDisplaySubscripts(subscripts, loc, scope);
}

// The cache's type is known only at run time through gImp, so the argument checks are given this
// function in place of a fixed type address.
static PyTypeObject* PlaceMemoType() { return gImp.place_memo.type; }

// A copy with some fields replaced; a field not passed keeps its value, which is
// checked as a passed one is.
static PyObject* SriReplaceForm(CSingleResolvedInfo* s, PyObject* ibytes, PyObject* loc,
                                PyObject* scope_name, PyObject* conditional) {
  // A null pointer means the argument was not passed, while None is a value to be stored. This
  // differs from the Replace method, where None means "keep".
  PyObject* ib = ibytes ? ibytes : s->ibytes;
  PyObject* cond = conditional ? conditional : s->conditional;
  if (!Bytes::FromPython(ib, "ibytes", &ib) || !Bytes::FromPython(cond, "conditional", &cond)) {
    return nullptr;
  }
  // The new record is built from location and scope name, so its scope is made afresh, and no
  // logical index is passed on.
  return Obj(symrec::SingleResolvedInfo(ib, loc ? loc : s->loc, scope_name ? scope_name : s->scope_name,
                                        cond, nullptr));
}

// With a class name, a literal must also be of that class.
static int IsLiteralForm(CSingleResolvedInfo* s, PyObject* cls_name) {
  // A zero or an error is returned before the class name is considered; with no name or None the
  // kind alone decides.
  const int lit = s->vtab->IsLiteral(s);
  if (lit <= 0 || !cls_name || cls_name == Py_None) return lit;
  return s->vtab->ClassNameMatches(s, cls_name, nullptr);
}

// For slots without arguments that answer 1, 0 or -2 with an exception set. A slot that returns an
// object must use the alias below instead.
template <auto Slot, extkit::FixedName Name>
using SriTest = Method<extkit::TableSlot<Slot>, Name, AsBool>;
// For slots without arguments that return a new reference, or null with an exception set.
template <auto Slot, extkit::FixedName Name>
using SriObject = Method<extkit::TableSlot<Slot>, Name, AsObject<>>;
using V = CSingleResolvedInfo_vtab;
using ExactSubscripts =
    extkit::Record<ClassNameMatchesArgs,
                   extkit::Field<"need_exact_subscripts",
                                 &ClassNameMatchesArgs::need_exact_subscripts, Truth>>;
using LocCache =
    extkit::Record<LocCacheArgs, extkit::Field<"loc_cache", &LocCacheArgs::loc_cache,
                                               extkit::InstanceOf<PlaceMemoType, true>>>;

// Through the object's method table, but for HasDecorator.
PyMethodDef gSriMethods[] = {
    Method<extkit::TableSlot<&V::Replace>, "Replace", AsObject<CSingleResolvedInfo>,
           Arg<"ibytes", Bytes>,
           extkit::Record<SingleResolvedReplaceArgs,
                          extkit::Field<"scope", &SingleResolvedReplaceArgs::scope,
                                        ScopeOrNoneArg>>>::Def(),
    Method<extkit::TableSlot<&V::ReplaceInfoBytes>, "ReplaceInfoBytes",
           AsObject<CSingleResolvedInfo>, Arg<"ibytes", Bytes>>::Def(),
    Method<extkit::TableSlot<&V::ReplaceScope>, "ReplaceScope", AsObject<CSingleResolvedInfo>,
           Arg<"scope", ScopeOrNoneArg>>::Def(),
    Method<extkit::TableSlot<&V::_HasPrefix>, "_HasPrefix", AsBool, Arg<"prefixes">>::Def(),
    Method<SriReplaceForm, "_replace", AsObject<>, extkit::InterpreterWording, extkit::KeywordOnly,
           Opt<"ibytes">, Opt<"loc">, Opt<"scope_name">, Opt<"conditional">>::Def(),
    SriObject<&V::Prefix, "Prefix">::Def(),
    SriTest<&V::IsDef, "IsDef">::Def(),
    SriTest<&V::IsMethod, "IsMethod">::Def(),
    SriTest<&V::IsBoundMethod, "IsBoundMethod">::Def(),
    SriTest<&V::IsUnboundMethod, "IsUnboundMethod">::Def(),
    SriTest<&V::IsFunction, "IsFunction">::Def(),
    SriTest<&V::IsDefLineScope, "IsDefLineScope">::Def(),
    SriTest<&V::IsModule, "IsModule">::Def(),
    Method<IsLiteralForm, "IsLiteral", AsBool, Opt<"cls_name">>::Def(),
    SriTest<&V::IsTypeHint, "IsTypeHint">::Def(),
    SriTest<&V::IsPlainEquiv, "IsPlainEquiv">::Def(),
    SriTest<&V::IsDecorator, "IsDecorator">::Def(),
    SriTest<&V::IsImportInfo, "IsImportInfo">::Def(),
    SriObject<&V::GetImportName, "GetImportName">::Def(),
    SriObject<&V::GetClassNameOfInstance, "GetClassNameOfInstance">::Def(),
    SriObject<&V::GetInstanceName, "GetInstanceName">::Def(),
    SriObject<&V::GetDefinedScopeName, "GetDefinedScopeName">::Def(),
    SriObject<&V::GetDefinedScope, "GetDefinedScope">::Def(),
    SriObject<&V::GetClassScope, "GetClassScope">::Def(),
    SriObject<&V::GetTypeHintBytes, "GetTypeHintBytes">::Def(),
    SriTest<&V::IsClassHint, "IsClassHint">::Def(),
    SriObject<&V::GetInstanceHintFromClassHint, "GetInstanceHintFromClassHint">::Def(),
    SriObject<&V::GetPlainEquivBytes, "GetPlainEquivBytes">::Def(),
    SriObject<&V::UnpackSetInfo, "UnpackSetInfo">::Def(),
    SriObject<&V::UnpackDecoratorInfo, "UnpackDecoratorInfo">::Def(),
    Method<extkit::TableSlot<&V::IsClass>, "IsClass", AsBool,
           extkit::Record<IsClassArgs, extkit::Field<"cls_name", &IsClassArgs::cls_name>,
                          extkit::Field<"need_exact_subscripts",
                                        &IsClassArgs::need_exact_subscripts, Truth>>>::Def(),
    Method<extkit::TableSlot<&V::IsInstance>, "IsInstance", AsBool,
           extkit::Record<IsInstanceArgs,
                          extkit::Field<"include_literals", &IsInstanceArgs::include_literals,
                                        Truth>,
                          extkit::Field<"cls_name", &IsInstanceArgs::cls_name>>>::Def(),
    Method<extkit::TableSlot<&V::IsInstanceWithName>, "IsInstanceWithName", AsBool,
           Arg<"cls_name">>::Def(),
    Method<extkit::TableSlot<&V::ClassNameMatches>, "ClassNameMatches", AsBool, Arg<"cls_name">,
           ExactSubscripts>::Def(),
    Method<extkit::TableSlot<&V::_SingleClassNameMatches>, "_SingleClassNameMatches", AsBool,
           Arg<"cls_name", Str>, ExactSubscripts>::Def(),
    Method<extkit::TableSlot<&V::DefinedNameMatches>, "DefinedNameMatches", AsBool, Arg<"name">,
           extkit::Record<DefinedNameMatchesArgs,
                          extkit::Field<"ignore_subscripts",
                                        &DefinedNameMatchesArgs::ignore_subscripts, Truth>,
                          extkit::Field<"ignore_indicies", &DefinedNameMatchesArgs::ignore_indicies,
                                        Truth>>>::Def(),
    Method<SriHasDecorator, "HasDecorator", AsBool, Arg<"decorator_name">>::Def(),
    Method<extkit::TableSlot<&V::GetNamedTupleName>, "GetNamedTupleName", AsObject<>,
           LocCache>::Def(),
    Method<extkit::TableSlot<&V::GetDefinitionFullyScoped>, "GetDefinitionFullyScoped",
           AsObject<>, LocCache>::Def(),
    SriTest<&V::HasSubscripts, "HasSubscripts">::Def(),
    SriObject<&V::GetFullyScopedSubscripts, "GetFullyScopedSubscripts">::Def(),
    SriObject<&V::GetClassAsScopedExpr, "GetClassAsScopedExpr">::Def(),
    extkit::kEndMethods};

using FsnFunctionObject = AsObject<CFullyScopedName>;
using SriFunctionObject = AsObject<CSingleResolvedInfo>;

// The module-level functions. The argument types named here are what allows the C++ bodies to cast
// without checking, so loosening one means adding a check in the body. The names in quotes are the
// keywords Python callers use and may differ from the C++ parameter names, as "info_bytes" does.
PyMethodDef gResolvedFunctions[] = {
    Function<symrec::FullyScopedName, "FullyScopedName", FsnFunctionObject, Arg<"loc">,
             Arg<"scope_name">, Arg<"name">,
             extkit::Record<FullyScopedNameArgs,
                            extkit::Field<"type_hint", &FullyScopedNameArgs::type_hint, Truth>>>::Def(),
    Function<symrec::FullyScopedForScopeName, "FullyScopedForScopeName", FsnFunctionObject,
             Arg<"loc">, Arg<"scope_name">>::Def(),
    // The type hint flag is converted before the scope and name are checked.
    Function<FullyScopedNameWithScopeForm, "FullyScopedNameWithScope", FsnFunctionObject,
             Arg<"scope", ScopeOrNoneArg>, Arg<"name", Str>,
             extkit::Early<extkit::Record<
                 FullyScopedNameWithScopeArgs,
                 extkit::Field<"type_hint", &FullyScopedNameWithScopeArgs::type_hint, Truth>>>>::Def(),
    Function<symrec::SingleResolvedInfoWithScope, "SingleResolvedInfoWithScope",
             SriFunctionObject, Arg<"ibytes", Bytes>, Arg<"scope">,
             extkit::Record<SingleResolvedInfoWithScopeArgs,
                            extkit::Field<"conditional", &SingleResolvedInfoWithScopeArgs::conditional,
                                          Bytes>,
                            extkit::Field<"logical_i", &SingleResolvedInfoWithScopeArgs::logical_i>>>::Def(),
    Function<symrec::SingleResolvedInfo, "SingleResolvedInfo", SriFunctionObject,
             Arg<"ibytes", Bytes>, Arg<"loc">, Arg<"scope_name">, Arg<"conditional", Bytes>,
             extkit::Record<SingleResolvedInfoArgs,
                            extkit::Field<"logical_i", &SingleResolvedInfoArgs::logical_i>>>::Def(),
    Function<symrec::CreateSingleResolvedForModule, "CreateSingleResolvedForModule", AsObject<>,
             Arg<"loc">>::Def(),
    Function<symrec::CreateSingleResolvedForInstance, "CreateSingleResolvedForInstance",
             AsObject<>, Arg<"arg0">,
             extkit::Record<CreateSingleResolvedForInstanceArgs,
                            extkit::Field<"arg1", &CreateSingleResolvedForInstanceArgs::arg1>>>::Def(),
    Function<symrec::CreateSingleResolvedForClass, "CreateSingleResolvedForClass", AsObject<>,
             Arg<"arg0">,
             extkit::Record<CreateSingleResolvedForClassArgs,
                            extkit::Field<"arg1", &CreateSingleResolvedForClassArgs::arg1>>>::Def(),
    Function<AddToPossiblyNoneSetForm, "AddToPossiblyNoneSet", AsObject<>, Arg<"current_set">,
             Arg<"val">>::Def(),
    forms::EncodeUrl::Def(),
    Function<GetDisplaySubscriptsForm, "_GetDisplaySubscripts", AsObject<>, Arg<"subscripts">,
             Arg<"loc">, Arg<"scope">, Opt<"loc_cache">>::Def(),
    Function<GetNamedTupleDisplayNameForm, "_GetNamedTupleDisplayName", AsObject<>,
             Arg<"single", extkit::Exact<&gSingleResolvedType>>, Arg<"loc_cache">>::Def(),
    Function<MatchingInfoForm, "MatchingInfo", AsObject<>, extkit::NoKeywords,
             extkit::InterpreterWording, Arg<"equivs">, extkit::Rest<"prefixes">>::Def(),
    forms::SplitUnionTypeHint::Def(),
    forms::SubstituteTypeHints::Def(),
    forms::NextMatchingTokTypeIndex::Def(),
    forms::FindNonNestedTokenInList::Def(),
    forms::FindNestingEnd::Def(),
    forms::JoinTokens::Def(),
    forms::TokenBytePartOfAlnum::Def(),
    forms::InfoContains::Def(),
    forms::InfoContainsEquiv::Def(),
    forms::AppendToPossiblyNoneList::Def(),
    Function<symrec::PopLeadingPrefixes, "PopLeadingPrefixes", AsObject<>,
             Arg<"ibytes", Bytes>>::Def(),
    Function<symrec::PrefixWithLocationAndScope, "PrefixWithLocationAndScope", AsObject<>,
             Arg<"info_bytes", Bytes>, Arg<"loc">, Arg<"scope_name">>::Def(),
    Function<symrec::PrefixExprWithLocationAndScope, "PrefixExprWithLocationAndScope",
             AsObject<>, Arg<"expr">, Arg<"loc">, Arg<"scope_name", Str>,
             extkit::Record<PrefixExprWithLocationAndScopeArgs,
                            extkit::Field<"wrap_in_parens",
                                          &PrefixExprWithLocationAndScopeArgs::wrap_in_parens,
                                          Truth>>>::Def(),
    Function<symrec::FindExplicitLocationAndScope, "FindExplicitLocationAndScope", AsObject<>,
             Arg<"expr">,
             extkit::Record<FindExplicitLocationAndScopeArgs,
                            extkit::Field<"start", &FindExplicitLocationAndScopeArgs::start>,
                            extkit::Field<"end", &FindExplicitLocationAndScopeArgs::end>,
                            extkit::Field<"loc_cache", &FindExplicitLocationAndScopeArgs::loc_cache,
                                          extkit::Exact<PlaceMemoType, true>>>>::Def(),
    forms::SplitTrailers::Def(),
    forms::AppendOneTrailer::Def(),
    forms::IsSingleName::Def(),
    forms::SplitArguments::Def(),
    forms::SplitSubscripts::Def(),
    forms::FindEndSubscript::Def(),
    forms::GetFirstArgList::Def(),
    forms::SplitImportModFromAttrib::Def(),
    forms::DecodeUrl::Def(),
    Function<UpdatePossiblyNoneSetForm, "UpdatePossiblyNoneSet", AsObject<>, Arg<"current_set">,
             Arg<"values">>::Def(),
    extkit::kEndMethods};
}  // namespace symrec::py
