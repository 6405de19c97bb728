// pysource.symrec start-up: the module state, the type objects in their creation
// order, the export and import tables, the constants and the load steps.
#include "pysource/symrec/internal.h"

namespace symrec {
// ---------------------------------------------------------------------------
// Module state.

PyObject* gModuleDict = nullptr;  // borrowed: the module lives as long as the process
}  // namespace symrec

namespace symrec::var {
// The variable lists live in macros that take another macro as their argument, so a single list
// drives the definitions here, the exports in PublishTables and the None start values in Body. A
// name added to a list gets those steps without further edits.
#define SYMREC_DEFINE_OBJECT(name) PyObject* name = nullptr;
#define SYMREC_DEFINE_SSIZE(name) Py_ssize_t name = 0;
#define SYMREC_DEFINE_KIND(name) char name = 0;
// Expands to one definition for each listed name. These are static null or zero values until Body
// runs; Body sets the object variables to None, and MakeConstants then stores the real constants.
SYMREC_OBJECT_VARIABLES(SYMREC_DEFINE_OBJECT)
SYMREC_SSIZE_VARIABLES(SYMREC_DEFINE_SSIZE)
SYMREC_KIND_VARIABLES(SYMREC_DEFINE_KIND)
#undef SYMREC_DEFINE_OBJECT
#undef SYMREC_DEFINE_SSIZE
#undef SYMREC_DEFINE_KIND
_CBuiltinTypeNames* builtintypenames = nullptr;
// Like the other typed pointers here, this stays null during most of the load, because
// MakeSingleton fills it near the end of Body, once its type has been made ready.
_CExprOps* exprops = nullptr;
_CPackedOps* packedops = nullptr;
_CScopeNameOps* scopenameops = nullptr;
}  // namespace symrec::var

namespace symrec {
// Module-private objects.
PyObject* gSentinel = nullptr;     // "not given" default of the _replace methods
// Created in Body by calling the cache type, after the classes are published and the constants are
// made. Code that runs earlier in the load finds a null pointer here.
_CScopeCache* gScopeCache = nullptr;
PyObject* gSearchSlot = nullptr;   // the one-slot pool of CNonNestedSearch, or None
static PyObject* gTrailerSplitterSlot = nullptr;  // the trailer splitter's cache slot, None at first
// Holds the builtin object class from load time, so that Body can call it to make the sentinel
// without a second lookup.
static PyObject* gBuiltinObject = nullptr;
static PyObject* gBuiltinEnumerate = nullptr;
PyObject* gBuiltinPrint = nullptr;
// Types and functions taken from other modules. ImportDependencies fills the slots, so nothing may
// be called through them before that step of Body has succeeded.
Imported gImp;
// Attribute and keyword names as interned str objects, made once by InternAll so that later
// lookups need not build a string from C text.
Names gNames;
Texts gText;

// ---------------------------------------------------------------------------
// The type objects, in the order the load creates them.

PyTypeObject gMatchingInfoIterType = extkit::StaticType(
    "pysource.symrec._CMatchingInfoIter", sizeof(MatchingInfoIter), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

PyTypeObject gSingleResolvedType = extkit::StaticType(
    "pysource.symrec.CSingleResolvedInfo", sizeof(CSingleResolvedInfo), kFinal);
// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type. It also has no GC flag, so
// its instances are invisible to the cycle collector and PublishClasses sets no traverse or clear
// for it.
PyTypeObject gScopeType = extkit::StaticType("pysource.symrec.CScope", sizeof(CScope),
                                             Py_TPFLAGS_DEFAULT);
PyTypeObject gFullyScopedNameType = extkit::StaticType(
    "pysource.symrec.CFullyScopedName", sizeof(CFullyScopedName), kOpen);
// The GC flag obliges PublishClasses to fill in traverse and clear for this type. Flags here and
// slots there have to change together.
PyTypeObject gUnpackedClassInfoType = extkit::StaticType(
    "pysource.symrec.CUnpackedClassInfo", sizeof(CUnpackedClassInfo), kOpen | kGC);
// Leaves out the GC flag that CUnpackedClassInfo carries, and PublishClasses accordingly gives
// this type a dealloc but no traverse or clear.
PyTypeObject gDefInfoType =
    extkit::StaticType("pysource.symrec.CDefInfo", sizeof(CDefInfo), kOpen);
static PyTypeObject gKindFilterType =
    extkit::StaticType("pysource.symrec.CKindFilter", sizeof(CKindFilter), kFinal | kGC);
static PyTypeObject gScopeNameOpsType =
    extkit::StaticType("pysource.symrec._CScopeNameOps", sizeof(_CScopeNameOps), kFinal);
static PyTypeObject gBuiltinTypeNamesType = extkit::StaticType(
    "pysource.symrec._CBuiltinTypeNames", sizeof(_CBuiltinTypeNames), kFinal | kGC);
static PyTypeObject gExprOpsType =
    extkit::StaticType("pysource.symrec._CExprOps", sizeof(_CExprOps), kFinal);
PyTypeObject gDeclTypeParamType = extkit::StaticType(
    "pysource.symrec.CUnpackedDeclTypeParam", sizeof(CUnpackedDeclTypeParam), kFinal);
static PyTypeObject gPackedOpsType =
    extkit::StaticType("pysource.symrec._CPackedOps", sizeof(_CPackedOps), kFinal);
// Takes part in cycle collection but lacks Py_TPFLAGS_BASETYPE, so a Python subclass of the cache
// is refused.
static PyTypeObject gCacheType =
    extkit::StaticType("pysource.symrec._CScopeCache", sizeof(_CScopeCache),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

// ---------------------------------------------------------------------------
// Loading.

static int MakeStr(PyObject*& slot, const char* text) {
  // Py_XSETREF stores the new value before it releases the old one, so the slot does not point at
  // a freed object while the old one is being destroyed. If creation fails the slot becomes null,
  // which the next line turns into -1 with the exception still set.
  Py_XSETREF(slot, PyUnicode_FromString(text));
  return slot ? 0 : -1;
}

// Bytes counterpart of MakeStr with the same slot handling. The length is taken up to the first
// zero byte, so the text cannot contain one.
static int MakeBytes(PyObject*& slot, const char* text) {
  Py_XSETREF(slot, PyBytes_FromString(text));
  return slot ? 0 : -1;
}

// Fills gNames, gText and gSep from local tables that pair the address of a slot with its text. It
// stops at the first failure with -1 and an exception set; slots filled before that keep their
// values. Body runs it ahead of the steps that publish or import anything.
static int InternAll() {
  Names& n = gNames;
  // The first item is the address of the slot, not its value, because the slots are still empty
  // when the table is built. To add a name, declare the field in Names and add its row here; a
  // field without a row stays null.
  const std::pair<PyObject**, const char*> names[] = {
      {&n.kScopeNameSep, "kScopeNameSep"},
      {&n.kClassInstanceSuffixAsStr, "kClassInstanceSuffixAsStr"},
      {&n.kPackageDirScope, "kPackageDirScope"},
      {&n.LeafScopeNameHasIndex, "LeafScopeNameHasIndex"},
      {&n.strip, "strip"},
      {&n.startswith, "startswith"},
      {&n.endswith, "endswith"},
      {&n.replace, "replace"},
      {&n.fUrl, "fUrl"},
      {&n.ast, "ast"},
      {&n.parse, "parse"},
      {&n.mode, "mode"},
      {&n.eval, "eval"},
      {&n.Expression, "Expression"},
      {&n.Constant, "Constant"},
      {&n.body, "body"},
      {&n.value, "value"},
      {&n.location, "location"},
      {&n.CResourceLocation, "CResourceLocation"},
      {&n.kAugAssignPrefix, "kAugAssignPrefix"},
      {&n.kAugAssignKind, "kAugAssignKind"},
      {&n.BuildConditionalInfo, "BuildConditionalInfo"},
      {&n._GeUtf8SpecializationReplaceLen, "_GeUtf8SpecializationReplaceLen"},
  };
  if (extkit::InternAll(names) < 0) return -1;
  Texts& t = gText;
  // Separate str and bytes forms are kept for several of the same marks, such as the dot and the
  // bar, because Python never treats a str and a bytes object as equal and the two cannot be
  // joined.
  const std::pair<PyObject**, const char*> strs[] = {
      {&t.empty, ""}, {&t.star, "*"}, {&t.dir, "<dir>"}, {&t.dot, "."},  {&t.bar, "|"},
      {&t.colon, ":"}, {&t.lsqb, "["}, {&t.rsqb, "]"},    {&t.lpar, "("}, {&t.rpar, ")"},
      {&t.lt, "<"},    {&t.pyi, ".pyi"},
  };
  for (const auto& [slot, text] : strs) {
    if (MakeStr(*slot, text) < 0) return -1;
  }
  // The two escaped entries hold four bytes each: "\\x3a" in C source is a backslash, x, 3 and a,
  // which is how a Python literal spells a colon (code 0x3a). Likewise 0x3b is the semicolon. With
  // a single backslash the compiler would store the plain character instead.
  const std::pair<PyObject**, const char*> bytes[] = {
      {&t.b_empty, ""},  {&t.b_dot, "."},   {&t.b_bar, "|"},        {&t.b_lsqb, "["},
      {&t.b_rsqb, "]"},  {&t.b_rpar, ")"},  {&t.b_gt, ">"},         {&t.b_comma, ","},
      {&t.b_colon, ":"}, {&t.b_semi, ";"},  {&t.b_esc_colon, "\\x3a"}, {&t.b_esc_semi, "\\x3b"},
  };
  for (const auto& [slot, text] : bytes) {
    if (MakeBytes(*slot, text) < 0) return -1;
  }
  Seps& s = gSep;
  // Bytes used as separators. The suffix entry is a space followed by the same two bytes as
  // kLogicalIndexPrefix in MakeConstants, so the two texts have to stay in step.
  const std::pair<PyObject**, const char*> seps[] = {
      {&s.space, " "}, {&s.suffix, " :L"}, {&s.eq, "="}, {&s.lpar, "("}, {&s.rpar_sp, ") "},
  };
  for (const auto& [slot, text] : seps) {
    if (MakeBytes(*slot, text) < 0) return -1;
  }
  return 0;
}

// A builtin read once at load; NameError when it is missing.
static int ReadBuiltin(PyObject*& slot, const char* name) {
  // On success the lookup puts a strong reference straight into the slot. It returns 0 with a null
  // slot when the name is absent and a negative value on error, so both of those cases leave v
  // null.
  PyObject* v = PyDict_GetItemStringRef(PyEval_GetBuiltins(), name, &slot) < 0 ? nullptr : slot;
  if (v) return 0;
  // A missing key sets no exception by itself, so NameError is raised here. If the lookup failed
  // with an error of its own, that exception is kept.
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  return -1;
}

// Registers the addresses of variables and functions under their names for other extension
// modules. Variables go out by address, so this can run before MakeConstants and MakeSingleton
// have given them their final values. An exported variable must therefore keep its address and its
// C type.
static int PublishTables(PyObject* m) {
  using extkit::Export;
// Token pasting puts a k in front of the variable's name to find the constant passed as its key,
// so builtintypenames needs kbuiltintypenames, and a variable that already starts with k needs a
// constant that starts with kk. The hidden return leaves PublishTables on the first failure.
#define SYMREC_EXPORT_VARIABLE(name) \
  if (Export(m, k##name, &var::name) < 0) return -1;
  SYMREC_OBJECT_VARIABLES(SYMREC_EXPORT_VARIABLE)
  SYMREC_SSIZE_VARIABLES(SYMREC_EXPORT_VARIABLE)
  SYMREC_KIND_VARIABLES(SYMREC_EXPORT_VARIABLE)
  SYMREC_EXPORT_VARIABLE(builtintypenames)
  SYMREC_EXPORT_VARIABLE(exprops)
  SYMREC_EXPORT_VARIABLE(packedops)
  SYMREC_EXPORT_VARIABLE(scopenameops)
#undef SYMREC_EXPORT_VARIABLE
#define SYMREC_EXPORT(name) \
  if (Export(m, k##name, &name) < 0) return -1;
  SYMREC_EXPORT(AppendScopeSuffixes)
  SYMREC_EXPORT(PrefixWithLocationAndScope)
  SYMREC_EXPORT(PrefixExprWithLocationAndScope)
  SYMREC_EXPORT(NonNestedSplitBytes)
  SYMREC_EXPORT(NonNestedSplitUnicode)
  SYMREC_EXPORT(BuildLiteralInfo)
  SYMREC_EXPORT(JoinInfoBytes)
  SYMREC_EXPORT(JoinTwoScopeNames)
  SYMREC_EXPORT(SpecializeScopeName)
  SYMREC_EXPORT(SpecializeInfoBytes)
  SYMREC_EXPORT(NonNestedSplit)
  SYMREC_EXPORT(CreateSingleResolvedForModule)
  SYMREC_EXPORT(DecodeStringLiteral)
  SYMREC_EXPORT(EncodeStringLiteral)
  SYMREC_EXPORT(EncodeUrl)
  SYMREC_EXPORT(EnsureScopeNameIndicies)
  SYMREC_EXPORT(GetClassForInstanceName)
  SYMREC_EXPORT(GetInstanceNameForClass)
  SYMREC_EXPORT(GetSpecializedClassName)
  SYMREC_EXPORT(LeafScopeName)
  SYMREC_EXPORT(ObjectForStringLiteral)
  SYMREC_EXPORT(ParentAndLeafScopeNames)
  SYMREC_EXPORT(ParentScopeName)
  SYMREC_EXPORT(PopLeadingPrefixes)
  SYMREC_EXPORT(RemoveAllScopeNameSubscripts)
  SYMREC_EXPORT(ScopeNameDefinedByInfo)
  SYMREC_EXPORT(SplitScopeNameFromSuffixes)
  SYMREC_EXPORT(SplitScopeNames)
  SYMREC_EXPORT(SplitTrailers)
  SYMREC_EXPORT(StripSubscriptsFromLeafScopeName)
  SYMREC_EXPORT(CreateSingleResolvedForClass)
  SYMREC_EXPORT(CreateSingleResolvedForInstance)
  SYMREC_EXPORT(FindExplicitLocationAndScope)
  SYMREC_EXPORT(RemoveAllScopeIndicies)
  SYMREC_EXPORT(RemoveAllScopeSuffixes)
  SYMREC_EXPORT(SplitArguments)
  SYMREC_EXPORT(SplitSubscripts)
  SYMREC_EXPORT(BuildArgInfo)
  SYMREC_EXPORT(BuildDecoratorInfo)
  SYMREC_EXPORT(JoinTokensInto)
  SYMREC_EXPORT(NonNestedFind)
  SYMREC_EXPORT(NonNestedFindBytes)
  SYMREC_EXPORT(FindEndOfPossibleIndexSuffix)
  SYMREC_EXPORT(NextMatchingTokTypeIndex)
  SYMREC_EXPORT(FindEndSubscript)
  SYMREC_EXPORT(_NonInlineNextNonNestedUtf8PtrIndex)
  SYMREC_EXPORT(InfoContains)
  SYMREC_EXPORT(ScopeNameMatches)
  SYMREC_EXPORT(AllDotsInSlice)
  SYMREC_EXPORT(IsAfterNameTok)
  SYMREC_EXPORT(IsSingleNameWithSuffixes)
  SYMREC_EXPORT(InfoDefinesScope)
  SYMREC_EXPORT(IsDictLiteral)
  SYMREC_EXPORT(IsFloat)
  SYMREC_EXPORT(IsInstanceScope)
  SYMREC_EXPORT(IsPrivateName)
  SYMREC_EXPORT(IsSingleScopeName)
  SYMREC_EXPORT(LeafScopeNameHasIndex)
  SYMREC_EXPORT(IsTupleLiteral)
  SYMREC_EXPORT(IsWrappedInParens)
  SYMREC_EXPORT(IsSemiPrivateName)
  SYMREC_EXPORT(UnpackDefInfoStr)
  SYMREC_EXPORT(FullyScopedName)
  SYMREC_EXPORT(FullyScopedForScopeName)
  SYMREC_EXPORT(FullyScopedNameWithScope)
  SYMREC_EXPORT(NormalizedScope)
  SYMREC_EXPORT(Scope)
  SYMREC_EXPORT(GlobalScope)
  SYMREC_EXPORT(WildcardScope)
  SYMREC_EXPORT(SingleResolvedInfo)
  SYMREC_EXPORT(SingleResolvedInfoWithScope)
  SYMREC_EXPORT(UnpackClassInfo)
#undef SYMREC_EXPORT
  return 0;
}

// Fills in the slots of each type and then readies it. The slots must be set first, because
// PyType_Ready reads them to build the type's dict and to inherit what is missing; a slot assigned
// afterwards would have no matching Python method. The first failure ends the load.
static int PublishClasses(PyObject* m) {
  using extkit::PublishType;
  if (InitResolvedNames() < 0) return -1;
  // The iterator returns itself from iter(), which the iterator protocol requires and which lets a
  // for loop accept it directly.
  gMatchingInfoIterType.tp_iter = PyObject_SelfIter;
  gMatchingInfoIterType.tp_iternext = MatchingInfoIter_next;
  gMatchingInfoIterType.tp_traverse = MatchingInfoIterGc::Traverse;
  gMatchingInfoIterType.tp_clear = MatchingInfoIterGc::Clear;
  gMatchingInfoIterType.tp_dealloc = MatchingInfoIterGc::Dealloc;
  // Readied directly instead of through PublishType, so no module attribute is bound for it at
  // this point; instances come from C code.
  if (PyType_Ready(&gMatchingInfoIterType) < 0) return -1;
  gSingleResolvedType.tp_new = Sri_new;
  gSingleResolvedType.tp_dealloc = SingleResolved_dealloc;
  // Hash and comparison are set as a pair. Objects that compare equal must hash equal, or dict and
  // set lookups go wrong, so a change to Sri_richcompare has to be checked against Sri_hash.
  gSingleResolvedType.tp_hash = Sri_hash;
  gSingleResolvedType.tp_richcompare = Sri_richcompare;
  gSingleResolvedType.tp_repr = Sri_repr;
  gSingleResolvedType.tp_members = gSriMembers;
  gSingleResolvedType.tp_methods = py::gSriMethods;
  if (PublishType(m, &gSingleResolvedType, &kSingleResolvedVtab) < 0) return -1;

  gScopeType.tp_new = Scope_new;
  gScopeType.tp_init = Scope_init;
  gScopeType.tp_dealloc = Scope_dealloc;
  gScopeType.tp_hash = Scope_hash;
  gScopeType.tp_richcompare = Scope_richcompare;
  gScopeType.tp_repr = Scope_repr;
  gScopeType.tp_methods = py::gScopeMethods;
  gScopeType.tp_members = py::gScopeMembers;
  // A nonzero offset is what makes weakref.ref accept a scope; with zero it would raise TypeError.
  // It also obliges the type's dealloc to clear the weak references before the memory goes away.
  gScopeType.tp_weaklistoffset = offsetof(CScope, _weakreflist);
  gScopeType.tp_doc = "The interned value of one scope: a location and a scope name.";
  if (PublishType(m, &gScopeType, &kScopeVtab) < 0) return -1;

  gFullyScopedNameType.tp_new = Fsn_new;
  gFullyScopedNameType.tp_dealloc = FullyScopedName_dealloc;
  gFullyScopedNameType.tp_hash = Fsn_hash;
  gFullyScopedNameType.tp_richcompare = Fsn_richcompare;
  gFullyScopedNameType.tp_repr = Fsn_repr;
  gFullyScopedNameType.tp_members = gFsnMembers;
  gFullyScopedNameType.tp_getset = gFsnGetSet;
  gFullyScopedNameType.tp_methods = py::gFsnMethods;
  gFullyScopedNameType.tp_doc =
      "Python expression text together with the scope in which it is evaluated (the name\n"
      "is a misnomer: it holds any scoped expression, not only names).";
  if (PublishType(m, &gFullyScopedNameType, &kFullyScopedNameVtab) < 0) return -1;

  gUnpackedClassInfoType.tp_new = NoneFieldsNew<CUnpackedClassInfo, 3>;
  gUnpackedClassInfoType.tp_init = UnpackedClassInfo_init;
  gUnpackedClassInfoType.tp_richcompare = UnpackedClassInfo_richcompare;
  // The type defines its own comparison, so it states outright that it has no hash: hash() on an
  // instance raises TypeError, and instances cannot be dict keys or set members.
  gUnpackedClassInfoType.tp_hash = PyObject_HashNotImplemented;
  gUnpackedClassInfoType.tp_members = gClassInfoMembers;
  gUnpackedClassInfoType.tp_dealloc = UnpackedClassInfo_dealloc;
  gUnpackedClassInfoType.tp_traverse = UnpackedClassInfoGc::Traverse;
  gUnpackedClassInfoType.tp_clear = UnpackedClassInfoGc::Clear;
  if (PublishType(m, &gUnpackedClassInfoType, nullptr) < 0) return -1;

  // No hash or comparison slot is set, so instances inherit both from object: two infos with the
  // same field values are still unequal, and each one hashes by identity.
  gDefInfoType.tp_new = NoneFieldsNew<CDefInfo, 7>;
  gDefInfoType.tp_init = DefInfo_init;
  gDefInfoType.tp_repr = DefInfo_repr;
  gDefInfoType.tp_methods = gDefInfoMethods;
  gDefInfoType.tp_members = gDefInfoMembers;
  gDefInfoType.tp_dealloc = DefInfo_dealloc;
  if (PublishType(m, &gDefInfoType, nullptr) < 0) return -1;

  gKindFilterType.tp_new = KindFilter_new;
  gKindFilterType.tp_init = KindFilter_init;
  gKindFilterType.tp_methods = py::gKindFilterMethods;
  gKindFilterType.tp_members = gKindFilterMembers;
  gKindFilterType.tp_getset = gKindFilterGetSet;
  // Dealloc, traverse and clear come from one GC helper, so they should agree on which fields hold
  // references. A field that traverse misses would keep a cycle through it from being collected.
  gKindFilterType.tp_dealloc = KindFilterGc::Dealloc;
  gKindFilterType.tp_traverse = KindFilterGc::Traverse;
  gKindFilterType.tp_clear = KindFilterGc::Clear;
  gKindFilterType.tp_doc =
      "The filter passed to CSingleResolvedIter to choose the kinds of info it returns.";
  if (PublishType(m, &gKindFilterType, &kKindFilterVtab) < 0) return -1;

  // The same method table is given to tp_new as a template argument and to PublishType two lines
  // further down. Change both together, or instances and importers would work from different
  // tables. The other two operation types follow this pattern.
  gScopeNameOpsType.tp_new = OpsNew<_CScopeNameOps, &kOpsVtab>;
  gScopeNameOpsType.tp_dealloc = PlainDealloc;
  gScopeNameOpsType.tp_methods = py::gOpsMethods;
  if (PublishType(m, &gScopeNameOpsType, &kOpsVtab) < 0) return -1;

  gBuiltinTypeNamesType.tp_new = BuiltinTypeNames_new;
  gBuiltinTypeNamesType.tp_init = BuiltinTypeNames_init;
  gBuiltinTypeNamesType.tp_dealloc = BuiltinTypeNames_dealloc;
  gBuiltinTypeNamesType.tp_traverse = BuiltinTypeNames_traverse;
  gBuiltinTypeNamesType.tp_clear = BuiltinTypeNames_clear;
  gBuiltinTypeNamesType.tp_members = gBuiltinTypeNamesMembers;
  if (PublishType(m, &gBuiltinTypeNamesType, nullptr) < 0) return -1;

  gExprOpsType.tp_new = OpsNew<_CExprOps, &kExprOpsVtab>;
  gExprOpsType.tp_dealloc = PlainDealloc;
  gExprOpsType.tp_methods = py::gExprOpsMethods;
  if (PublishType(m, &gExprOpsType, &kExprOpsVtab) < 0) return -1;

  gDeclTypeParamType.tp_new = NoneFieldsNew<CUnpackedDeclTypeParam, 4>;
  gDeclTypeParamType.tp_init = DeclTypeParam_init;
  gDeclTypeParamType.tp_repr = DeclTypeParam_repr;
  gDeclTypeParamType.tp_getset = gDeclTypeParamGetSet;
  // CPython splits a docstring of this shape at the "--" line: the part in parentheses becomes
  // __text_signature__ and the rest becomes __doc__. That works only while the text before the
  // parenthesis equals the last part of the type's name.
  gDeclTypeParamType.tp_doc = "CUnpackedDeclTypeParam(name, prefix=None, expr=None, default=None)\n"
                              "--\n\nOne declared type parameter; the name can be None.";
  gDeclTypeParamType.tp_dealloc = DeclTypeParam_dealloc;
  if (PublishType(m, &gDeclTypeParamType, nullptr) < 0) return -1;

  gPackedOpsType.tp_new = OpsNew<_CPackedOps, &kPackedOpsVtab>;
  gPackedOpsType.tp_dealloc = PlainDealloc;
  gPackedOpsType.tp_methods = py::gPackedOpsMethods;
  if (PublishType(m, &gPackedOpsType, &kPackedOpsVtab) < 0) return -1;

  gCacheType.tp_new = Cache_new;
  gCacheType.tp_init = Cache_init;
  gCacheType.tp_dealloc = CacheGc::Dealloc;
  gCacheType.tp_traverse = CacheGc::Traverse;
  // The cache has a clear function of its own, while traverse and dealloc come from the CacheGc
  // helper. A new object field in the cache has to be considered in both places.
  gCacheType.tp_clear = Cache_clear;
  gCacheType.tp_methods = gCacheMethods;
  gCacheType.tp_members = py::gCacheMembers;
  return PublishType(m, &gCacheType, &kCacheVtab);
}

// The other modules' types, then their variables, then their functions, module by
// module.  Importing a module that is not loaded yet loads it here.
static int ImportDependencies() {
  using extkit::Import;
  using extkit::ImportType;
  // The size passed along is that of the C struct this code was compiled against. Types in Python
  // are heap type objects, so the size that fits type is that of PyHeapTypeObject, not of
  // PyTypeObject.
  gImp.type_type = ImportType("builtins", "type", sizeof(PyHeapTypeObject));
  if (!gImp.type_type) return -1;
  // bool shares the layout of int, whose digits form a variable tail that the basic size leaves
  // out. The size is therefore the offset of the first digit, 24 bytes on a usual 64-bit build
  // (refcount, type and tag of 8 bytes each), rather than sizeof(PyLongObject).
  gImp.bool_type =
      ImportType("builtins", "bool", offsetof(PyLongObject, long_value.ob_digit));
  if (!gImp.bool_type) return -1;
  gImp.complex_type = ImportType("builtins", "complex", sizeof(PyComplexObject));
  if (!gImp.complex_type) return -1;
  quickget::Shared& qg = quickget::gShared;
  destroyable::Shared& ds = destroyable::gShared;
  // The chain stops at the first import that fails, leaving the later slots untouched and the
  // exception in place for the caller. Types are bound before functions, and Body later needs two
  // of them: the search type to fill gSearchSlot and the place memo type to receive inline
  // methods.
  if (octetbuf::ImportClasses(gImp.writer, gImp.reader) < 0 ||
      textkit::gShared.textposinfo.Bind(textkit::kModuleName, "_CTextPosInfo") < 0 ||
      qg.logger.Bind(quickget::kModuleName, "CLogger") < 0 ||
      qg.tokenizer.Bind(quickget::kModuleName, "CStringTokenizer") < 0 ||
      qg.search.Bind(quickget::kModuleName, "CNonNestedSearch") < 0) {
    return -1;
  }
  // This record and the emission stack item are imported as bare types with their struct sizes,
  // unlike the classes around them, which go through Bind.
  ds.handler_record = ImportType(destroyable::kModuleName, "_CHandlerRecord",
                                 sizeof(destroyable::_CHandlerRecord));
  if (!ds.handler_record) return -1;
  ds.emission_stack_item = ImportType(destroyable::kModuleName, "_CEmissionStackItem",
                                      sizeof(destroyable::_CEmissionStackItem));
  if (!ds.emission_stack_item || ds.destroyable.Bind(destroyable::kModuleName, "CDestroyable") < 0 ||
      gImp.place_memo.Bind(placememo::kModuleName, "CPlaceMemo") < 0 ||
      gImp.scanner.Bind(srccodetools::kModuleName, "CNonNestedScanner") < 0 ||
      gImp.arg_text_info.Bind(srccodetools::kModuleName, "CArgTextInfo") < 0) {
    return -1;
  }

  const char* dm = destroyable::kModuleName;
  // The key constant and the destination must name the same thing, for the pairing is made by hand
  // in each row. A row with the wrong slot could fill one variable with another's address.
  if (Import(quickget::kModuleName, quickget::kTimeFunc, qg.TimeFunc) < 0 ||
      Import(dm, destroyable::k_gClassSignalHandlers, ds._gClassSignalHandlers) < 0 ||
      Import(dm, destroyable::k_gEmissionStack, ds._gEmissionStack) < 0 ||
      Import(dm, destroyable::k_gQObjectClass, ds._gQObjectClass) < 0 ||
      Import(dm, destroyable::k_gQtMainloopMod, ds._gQtMainloopMod) < 0 ||
      Import(dm, destroyable::k_gSignalsForCls, ds._gSignalsForCls) < 0 ||
      Import(dm, destroyable::k_kEmptyFrozenset, ds._kEmptyFrozenset) < 0 ||
      Import(dm, destroyable::k_gLogAllEmissions, ds._gLogAllEmissions) < 0 ||
      Import(dm, destroyable::k_gTriedToImportQObject, ds._gTriedToImportQObject) < 0 ||
      Import(dm, destroyable::k_gTriedToImportQtMainloopMod, ds._gTriedToImportQtMainloopMod) < 0) {
    return -1;
  }

  const char* om = octetbuf::kModuleName;
  const char* tm = textkit::kModuleName;
  const char* qm = quickget::kModuleName;
  textkit::Shared& tk = textkit::gShared;
  // Destinations are of two kinds: the Shared struct that belongs to the exporting module's own
  // declarations (tk, qg), and gImp for what this module keeps for itself. A function moved from
  // one to the other needs its callers changed too.
  if (Import(om, octetbuf::kReleaseWritableOctetBuf, gImp.ReleaseWritableOctetBuf) < 0 ||
      Import(om, octetbuf::kObtainWritableOctetBuf, gImp.ObtainWritableOctetBuf) < 0 ||
      Import(tm, textkit::kUtf8Concat5, tk.Utf8Concat5) < 0 ||
      Import(tm, textkit::kIntern, gImp.Intern) < 0 ||
      Import(tm, textkit::kAsStr, tk.AsStr) < 0 ||
      Import(tm, textkit::kAsUtf8, gImp.AsUtf8) < 0 ||
      Import(tm, textkit::kBytesForInteger, gImp.BytesForInteger) < 0 ||
      Import(tm, textkit::kAsStrFromPtr, gImp.AsStrFromPtr) < 0 ||
      Import(tm, textkit::kAsUtf8FromPtr, gImp.AsUtf8FromPtr) < 0 ||
      Import(tm, textkit::k_NonInlineUcs4CharAtUtf8Pos, tk._NonInlineUcs4CharAtUtf8Pos) < 0 ||
      Import(tm, textkit::kCharOffsetForUtf8Offset, gImp.CharOffsetForUtf8Offset) < 0 ||
      Import(tm, textkit::kIntegerForBytes, gImp.IntegerForBytes) < 0 ||
      Import(tm, textkit::kUtf8Len, gImp.Utf8Len) < 0 ||
      Import(tm, textkit::kIsUtf8LeadByte, tk.IsUtf8LeadByte) < 0 ||
      Import(tm, textkit::kGetOneByte, gImp.GetOneByte) < 0 ||
      Import(qm, quickget::kJoinSortedInfoBytes, gImp.JoinSortedInfoBytes) < 0 ||
      Import(qm, quickget::kTokenize, gImp.Tokenize) < 0 ||
      Import(qm, quickget::kGetTokenEnd, gImp.GetTokenEnd) < 0 ||
      Import(qm, quickget::kGetTokenEndUtf8PtrAndLen, gImp.GetTokenEndUtf8PtrAndLen) < 0 ||
      Import(qm, quickget::k_FindStringEndNonNested, qg._FindStringEndNonNested) < 0 ||
      Import(qm, quickget::kGetTokenType, gImp.GetTokenType) < 0 ||
      Import(qm, quickget::kGetTokenTypeFromUtf8Ptr, gImp.GetTokenTypeFromUtf8Ptr) < 0 ||
      Import(placememo::kModuleName, placememo::kGetLocCache, gImp.GetLocCache) < 0 ||
      Import(srccodetools::kModuleName, srccodetools::kParseDefArgs, gImp.ParseDefArgs) < 0) {
    return -1;
  }
  return Import(srccodetools::kModuleName, srccodetools::kParseDefSubscripts,
                gImp.ParseDefSubscripts);
}

// The Python-level imports of the module body, each bound under its own name.
static int ImportPythonModules(PyObject* m) {
  // The first item is the full name to import and the second the name to bind.
  // PyImport_ImportModule returns the innermost module of a dotted name, so "pysource.textkit"
  // yields textkit itself, and the packages pysource and zirkbase need rows of their own.
  const std::pair<const char*, const char*> modules[] = {
      {"sys", "sys"},
      {"typing", "typing"},
      {"weakref", "weakref"},
      {"ast", "ast"},
      {"pysource._quickget", "_quickget"},
      {"pysource.octetbuf", "octetbuf"},
      {"pysource.manager", "manager"},
      {"pysource.srccodetools", "srccodetools"},
      {"pysource.textkit", "textkit"},
      {"pysource", "pysource"},
      {"zirkbase.location", "location"},
      {"zirkbase.util", "util"},
      {"zirkbase", "zirkbase"},
  };
  for (const auto& [full, name] : modules) {
    // Ref drops this reference at the end of the round, while PyModule_AddObjectRef takes a
    // separate one for the module, so the count balances on success and on failure.
    Ref mod(PyImport_ImportModule(full));
    if (!mod || PyModule_AddObjectRef(m, name, mod.get()) < 0) return -1;
  }
  return 0;
}

// The constants in creation order, bound into the namespace in one update (kinds and
// machine words as ints); kClassInstanceSuffixAsStr and kScopeNameSep are bound
// directly as they are made.
static int MakeConstants(PyObject* m) {
  // Constants gather in this dict and reach the module in a single update at the end. If a step
  // fails, the dict is dropped and the module has received only the directly bound names, although
  // exported C variables set by then keep their values.
  Ref ns(PyDict_New());
  if (!ns) return -1;
  // Binds `value` (a new reference, null on failure) as `name`, keeping it in `*slot`
  // too when the constant is an exported variable.
  auto bind = [&](const char* name, PyObject* value, PyObject** slot = nullptr) {
    // Taking ownership first means the new reference is released on each way out. A null value
    // passes through here too, so callers can hand over the result of a constructor without
    // testing it.
    Ref owned(value);
    if (!owned || PyDict_SetItemString(ns.get(), name, owned.get()) < 0) return false;
    if (slot) extkit::SetField(*slot, owned.get());
    return true;
  };
  auto bind_int = [&](const char* name, long v) { return bind(name, PyLong_FromLong(v)); };
  auto add_directly = [&](const char* name, const char* text) {
    Ref value(PyUnicode_FromString(text));
    return value && PyModule_AddObjectRef(m, name, value.get()) == 0;
  };
  // This constant exists as a C variable as well, hence the slot argument. Calls to bind without
  // one make names that are visible from Python alone.
  if (!bind("kEmptyFrozenSet", extkit::NewEmptyFrozenSet(), &var::kEmptyFrozenSet)) return -1;

  // One row yields up to three names: the bytes prefix, the int kind and, where str_name is given,
  // a str copy of the prefix. str_name may come without str_slot, as for kArgPrefixStr, which then
  // has no C variable.
  struct Row {
    const char* prefix_name;
    PyObject** prefix;  // null for a Python-only constant
    const char* kind_name;
    char* kind;
    const char* text;
    const char* str_name = nullptr;  // the str form, when the prefix has one
    PyObject** str_slot = nullptr;
  };
// SYMREC_ROW(Set, ":n") becomes {"kSetPrefix", &var::kSetPrefix, "kSetKind", &var::kSetKind,
// ":n"}, with both str fields left null. Rows whose names break this pattern or that need a str
// form are written out in full.
#define SYMREC_ROW(base, text) \
  {"k" #base "Prefix", &var::k##base##Prefix, "k" #base "Kind", &var::k##base##Kind, text}
  // Each text is a colon and one kind character, and no two rows share that character. Case
  // counts: ":g" is the get prefix and ":G" the global one. Row order is also the order in which
  // the names enter the namespace, since dicts keep insertion order.
  const Row rows[] = {
      SYMREC_ROW(Set, ":n"),
      SYMREC_ROW(Get, ":g"),
      SYMREC_ROW(SetTypeHint, ":H"),
      SYMREC_ROW(Nonlocal, ":o"),
      SYMREC_ROW(Global, ":G"),
      SYMREC_ROW(WithinExpr, ":h"),
      SYMREC_ROW(Import, ":p"),
      SYMREC_ROW(FromImport, ":f"),
      SYMREC_ROW(ImportAsName, ":A"),
      SYMREC_ROW(Decorator, ":@"),
      {"kSpecificScopePrefix", &var::kSpecificScopePrefix, "kSpecificScopeKind",
       &var::kSpecificScopeKind, ":s", "kSpecificScopePrefixStr", &var::kSpecificScopePrefixStr},
      {"kSpecificUrlPrefix", &var::kSpecificUrlPrefix, "kSpecificUrlKind", &var::kSpecificUrlKind,
       ":u", "kSpecificUrlPrefixStr", &var::kSpecificUrlPrefixStr},
      SYMREC_ROW(BuiltinModule, ":B"),
      SYMREC_ROW(TypingModule, ":T"),
      SYMREC_ROW(BuiltinClass, ":b"),
      SYMREC_ROW(TypedLiteral, ":t"),
      {"kArgPrefix", &var::kArgPrefix, "kArgKind", &var::kArgKind, ":a", "kArgPrefixStr"},
      SYMREC_ROW(TypeHint, ":y"),
      {"kPlainEquivSpec", &var::kPlainEquivSpec, "kPlainEquivKind", &var::kPlainEquivKind, ":!"},
      SYMREC_ROW(ExpressionEquiv, ":O"),
      SYMREC_ROW(Method, ":m"),
      SYMREC_ROW(UnboundMethod, ":U"),
      SYMREC_ROW(Function, ":d"),
      SYMREC_ROW(Class, ":c"),
      SYMREC_ROW(Self, ":l"),
      SYMREC_ROW(Instance, ":i"),
      SYMREC_ROW(Module, ":M"),
      SYMREC_ROW(InferredTypeHint, ":Y"),
      SYMREC_ROW(Conditional, ":I"),
      SYMREC_ROW(Called, ":C"),
      SYMREC_ROW(TypeParameter, ":P"),
      SYMREC_ROW(GenericTypeAlias, ":E"),
      SYMREC_ROW(DefLineScope, ":D"),
      SYMREC_ROW(LogicalIndex, ":L"),
      {"kAugAssignPrefix", nullptr, "kAugAssignKind", nullptr, ":W"},
      SYMREC_ROW(DiscardCallResultStatement, ":X"),
      SYMREC_ROW(SetTrailers, ":N"),
  };
#undef SYMREC_ROW
  for (const Row& row : rows) {
    Ref prefix(PyBytes_FromString(row.text));
    // bind consumes the reference it is given, and the prefix is still needed below for its kind
    // and its str form, so it gets an extra one.
    if (!prefix || !bind(row.prefix_name, Py_NewRef(prefix.get()), row.prefix)) return -1;
    // Byte 1 of the prefix, as the interpreter's OrdAt reads it.
    const Py_ssize_t code = textkit::OrdAt(prefix.get(), 1);
    if (code < 0) return -1;
    if (row.kind) *row.kind = static_cast<char>(code);
    // The kind is a char in C but an int in Python: ":n" has "n" at index 1, so kSetKind is bound
    // as 110. The cast makes the Python value independent of whether plain char is signed on the
    // platform.
    if (!bind_int(row.kind_name, static_cast<signed char>(code))) return -1;
    if (row.str_name && !bind(row.str_name, AsStr(prefix.get()), row.str_slot)) return -1;
    // Recognises the decorator row by the address of its variable and adds the two instance suffix
    // names right after it, which keeps them in their place in the creation order. Moving the
    // decorator row moves them as well.
    if (row.prefix == &var::kDecoratorPrefix &&
        (!bind("kClassInstanceSuffix", PyBytes_FromString(":"), &var::kClassInstanceSuffix) ||
         !add_directly("kClassInstanceSuffixAsStr", ":"))) {
      return -1;
    }
  }
  if (!bind("kIterationSubscript", PyBytes_FromString("[]"), &var::kIterationSubscript) ||
      !bind("kIterationSubscriptStr", PyUnicode_FromString("[]")) ||
      !bind("kTypingModuleSymbol", PyBytes_FromString("()"), &var::kTypingModuleSymbol) ||
      !bind("kTypingModuleSymbolStr", PyUnicode_FromString("()"), &var::kTypingModuleSymbolStr)) {
    return -1;
  }
  // The dotted forms are the symbol followed by "." and by ".Any".
  const char* symbol = PyBytes_AS_STRING(var::kTypingModuleSymbol);
  // Depends on the block above, which has just stored both symbol variables. From "()" it builds
  // "()." and "().Any", in bytes and in str. The char pointer stays valid because the variable
  // still owns the bytes object; %U needs a str object, not C text.
  if (!bind("kTypingModuleSymbolDot", PyBytes_FromFormat("%s.", symbol),
            &var::kTypingModuleSymbolDot) ||
      !bind("kTypingModuleSymbolDotStr", PyUnicode_FromFormat("%U.", var::kTypingModuleSymbolStr),
            &var::kTypingModuleSymbolDotStr) ||
      !bind("kTypingModuleSymbolDotAny", PyBytes_FromFormat("%s.Any", symbol),
            &var::kTypingModuleSymbolDotAny) ||
      !bind("kTypingModuleSymbolDotAnyStr",
            PyUnicode_FromFormat("%U.Any", var::kTypingModuleSymbolStr),
            &var::kTypingModuleSymbolDotAnyStr)) {
    return -1;
  }
  // The length of the prefixes in the table above: a colon plus one kind character. A longer
  // prefix there would break code that steps over a prefix by this amount.
  var::kPrefixLen = 2;
  var::kUnknownLogicalIndex = kNoLogicalIndex;
  // The C variables are set first and then read back for Python, so the two sides cannot differ.
  // kSelfTypeVarName repeats the text of kSelfPrefix as a str; the package directory scope gets no
  // slot and so no C variable.
  if (!bind_int("kPrefixLen", static_cast<long>(var::kPrefixLen)) ||
      !bind("kScopeIndexSep", PyUnicode_FromString("|"), &var::kScopeIndexSep) ||
      !add_directly("kScopeNameSep", ".") ||
      !bind("kModuleScopeName", PyUnicode_FromString(""), &var::kModuleScopeName) ||
      !bind("kWildcardScope", PyUnicode_FromString("*"), &var::kWildcardScope) ||
      !bind("kPackageDirScope", PyUnicode_FromString("<dir>")) ||
      !bind("kSelfTypeVarName", PyUnicode_FromString(":l"), &var::kSelfTypeVarName) ||
      !bind_int("kUnknownLogicalIndex", static_cast<long>(var::kUnknownLogicalIndex))) {
    return -1;
  }
  // Copies the gathered names over in insertion order, replacing any of the same name. Its 0 or -1
  // is the result of the whole function.
  return PyDict_Update(gModuleDict, ns.get());
}

// A new instance of `type` made by calling it without arguments, bound as `name`.
template <class T>
static int MakeSingleton(PyObject* m, PyTypeObject* type, const char* name, T*& slot) {
  // Calling the type runs its tp_new and any tp_init, so PublishClasses must have readied it and
  // the globals those functions read must be set.
  PyObject* obj = PyObject_CallNoArgs(Obj(type));
  if (!obj) return -1;
  // The slot takes over the reference from the call, and the module adds its own on the next line.
  // Rebinding or deleting the name from Python therefore neither frees the instance nor changes
  // what C code uses.
  Py_XSETREF(slot, reinterpret_cast<T*>(obj));
  return PyModule_AddObjectRef(m, name, obj);
}

// Runs the load in a fixed order: names and builtins, None placeholders, this module's shared
// pointers, tables and types, foreign imports, constants, working objects, Python functions and
// finally the singletons. Later steps use what earlier ones stored, and a failure returns -1 at
// once, without undoing the steps before it.
static int Body(PyObject* m) {
  gModuleDict = PyModule_GetDict(m);
  if (extkit::ReadDebugChecks() < 0 || InternAll() < 0 || ReadBuiltin(gBuiltinObject, "object") < 0 ||
      ReadBuiltin(gBuiltinEnumerate, "enumerate") < 0 || ReadBuiltin(gBuiltinPrint, "print") < 0) {
    return -1;
  }
// Replaces the null start values with None before PublishTables hands out the addresses, so a
// reader that follows one before MakeConstants has run finds a real object rather than a null
// pointer.
#define SYMREC_SET_NONE(name) Py_XSETREF(var::name, Py_NewRef(Py_None));
  SYMREC_OBJECT_VARIABLES(SYMREC_SET_NONE)
#undef SYMREC_SET_NONE
  Py_XSETREF(gSentinel, Py_NewRef(Py_None));
  // Placeholder until the search type has been imported; further down the slot receives an actual
  // instance.
  Py_XSETREF(gSearchSlot, Py_NewRef(Py_None));
  Py_XSETREF(gTrailerSplitterSlot, Py_NewRef(Py_None));

  // This module's own copy of the shared declarations points at its definitions.
  Shared& own = gShared;
  // Filled by direct assignment, not by an import, since the functions are defined in this module.
  // They must be in place before code that calls through gShared runs.
  own.Scope = Scope;
  own.NormalizedScope = NormalizedScope;
  own.GlobalScope = GlobalScope;
  own.WildcardScope = WildcardScope;
  own.ParentScopeName = ParentScopeName;
  own.ParentAndLeafScopeNames = ParentAndLeafScopeNames;
  own.RemoveAllScopeNameSubscripts = RemoveAllScopeNameSubscripts;
  own.FullyScopedNameWithScope = FullyScopedNameWithScope;
  own._NonInlineNextNonNestedUtf8PtrIndex = _NonInlineNextNonNestedUtf8PtrIndex;
  // Stored as the address of the variable because the singleton does not exist yet. Readers have
  // to go through it at the time of use, and get null until MakeSingleton has run.
  own.scopenameops = &var::scopenameops;
  own.scope.type = &gScopeType;
  own.scope.methods = &kScopeVtab;
  own.scope_name_ops.type = &gScopeNameOpsType;
  own.scope_name_ops.methods = &kOpsVtab;

  // Tables and types are published before the dependencies are imported, because an import can run
  // another module's load. If that module turns to this one in the middle of it, the exports and
  // types are already registered.
  if (PublishTables(m) < 0 || PublishClasses(m) < 0 || ImportDependencies() < 0) return -1;

  // Has to follow ImportDependencies: the third step adds methods to the place memo type, whose
  // pointer is null until that import has bound it.
  if (extkit::BindInlineFunctions(m, textkit::gInlineFunctionDefs, textkit::kModuleName) < 0 ||
      quickget::BindInlineForms(m) < 0 ||
      extkit::AddMethods(gImp.place_memo.type, placememo::gInlineMethodDefs) < 0 ||
      extkit::BindInlineFunctions(m, gInlineFunctionDefs, kModuleName) < 0 ||
      extkit::AddMethods(&gScopeType, gScopeInlineMethodDefs) < 0 ||
      ImportPythonModules(m) < 0 || MakeConstants(m) < 0) {
    return -1;
  }

  // Swaps the None placeholder for a fresh object() whose identity no other value shares. A caller
  // can then pass None to _replace as a real value and still be told apart from one who left the
  // argument out.
  Py_SETREF(gSentinel, PyObject_CallNoArgs(gBuiltinObject));
  if (!gSentinel) return -1;
  PyObject* cache = PyObject_CallNoArgs(Obj(&gCacheType));
  if (!cache) return -1;
  Py_XSETREF(gScopeCache, AsCache(cache));
  // The pool starts with one ready instance. The search type comes from ImportDependencies, so
  // this cannot move above that call.
  Py_SETREF(gSearchSlot, PyObject_CallNoArgs(Obj(quickget::gShared.search.type)));
  if (!gSearchSlot) return -1;

  if (PyModule_AddFunctions(m, py::gFunctions) < 0 ||
      PyModule_AddFunctions(m, py::gInfoFunctions) < 0 ||
      PyModule_AddFunctions(m, py::gResolvedFunctions) < 0) {
    return -1;
  }
  // The kind predicates' names answer with their generic forms.
  for (const auto& [name, generic] : {std::pair{"IsDefKind", "_ByteCodeIsDefKind"},
                                      std::pair{"IsDefOrClassKind", "_ByteCodeIsDefOrClassKind"}}) {
    // Both names end up on the same function object, so IsDefKind is _ByteCodeIsDefKind holds in
    // Python. The generic functions must already be in the module's dict, and a binding made
    // earlier under the plain name is replaced.
    PyObject* fn = PyDict_GetItemString(gModuleDict, generic);  // borrowed
    if (!fn || PyModule_AddObjectRef(m, name, fn) < 0) return -1;
  }

  // These two come after the Python functions, and exprops and packedops after them. The order
  // decides where the names stand in the module's dict and what the constructors can already rely
  // on.
  if (MakeSingleton(m, &gScopeNameOpsType, "scopenameops", var::scopenameops) < 0 ||
      MakeSingleton(m, &gBuiltinTypeNamesType, "builtintypenames", var::builtintypenames) < 0) {
    return -1;
  }
  // ImportDependencies has loaded this module already, so this fetches the loaded one in order to
  // bind its name. It stands here instead of in the table of ImportPythonModules, which puts the
  // name between those of the singletons.
  Ref placememo_module(PyImport_ImportModule(placememo::kModuleName));
  if (!placememo_module || PyModule_AddObjectRef(m, "placememo", placememo_module.get()) < 0) {
    return -1;
  }
  if (MakeSingleton(m, &gExprOpsType, "exprops", var::exprops) < 0) return -1;
  // The last step's result is the result of the load: 0 completes the import, and -1 makes it fail
  // with the exception that is set.
  return MakeSingleton(m, &gPackedOpsType, "packedops", var::packedops);
}
}  // namespace symrec

// Makes Body the load function of the extension module. CPython looks for an entry point named
// PyInit_ plus the last part of the dotted name, here PyInit_symrec, so the first argument and the
// end of the string have to agree.
EXTKIT_MODULE(symrec, "pysource.symrec", symrec::Body)
