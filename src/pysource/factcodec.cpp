// pysource.factcodec: the codec of scope facts records.  The module's classes, their
// construction, collector slots and method tables, their Python forms, and what the
// module binds of the other analysis modules at load.  It creates and publishes its
// classes before it binds anything, so that scoperec, which binds them while this
// module binds from scoperec, may be loaded first or second.
//
// The encodings and decodings themselves are not built yet: their table entries
// raise NotImplementedError naming the entry.
#include "pysource/factcodec.h"

#include <cstddef>

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/module.h"
#include "extkit/stubs.h"
#include "pysource/sharedlayouts.h"

namespace factcodec {
namespace {

using extkit::Params;
using extkit::ParseArgs;
using extkit::Ref;

PyObject* Obj(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

// What the codec binds at load, beyond the shared layouts.
struct Imported {
  PyTypeObject* scope_dependant_cache = nullptr;
  PyTypeObject* derived_refinement_policy = nullptr;
  PyTypeObject* info_cache = nullptr;
  textkit::AsUtf8_fn* AsUtf8 = nullptr;
  textkit::GetOneByte_fn* GetOneByte = nullptr;
  symrec::NonNestedSplit_fn* NonNestedSplit = nullptr;
} gImp;

PyTypeObject gFineCursorType = extkit::StaticType(
    "pysource.factcodec._CFineCursor", sizeof(_CFineCursor), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gPerFileTokensType =
    extkit::StaticType("pysource.factcodec.CPerFileTokens", sizeof(CPerFileTokens),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gSerializerType =
    extkit::StaticType("pysource.factcodec.CScopeRecSerializer", sizeof(CScopeRecSerializer),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

// A new CWritableOctetBuf.
PyObject* NewOctetBuf() {
  return PyObject_CallNoArgs(Obj(sharedlayouts::gBound.writable_buf.type));
}

// Stores None in each field, as the collector's clearing leaves them.
template <class Gc>
int ClearToNone(PyObject* self) {
  auto* object = reinterpret_cast<typename Gc::Object*>(self);
  for (auto field : Gc::kFields) extkit::SetField(object->*field, Py_None);
  return 0;
}

// ---------------------------------------------------------------------------
// _CFineCursor

_CFineCursor_vtab gCursorVtab = {
    EXTKIT_STUB_SLOT(_CFineCursor_vtab, "_CFineCursor", Init),
    EXTKIT_STUB_SLOT(_CFineCursor_vtab, "_CFineCursor", ReadVarint),
    EXTKIT_STUB_SLOT(_CFineCursor_vtab, "_CFineCursor", ReadTokenBytes),
    EXTKIT_STUB_SLOT(_CFineCursor_vtab, "_CFineCursor", ReadTokenized),
};

using CursorGc = extkit::GcFields<&_CFineCursor::_fToks, &_CFineCursor::_fScratch>;

PyObject* Cursor_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("_CFineCursor", args, kwds)) return nullptr;
  Ref scratch(NewOctetBuf());
  if (!scratch) return nullptr;
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<_CFineCursor*>(o);
  self->vtab = &gCursorVtab;
  self->_fBuf = Py_NewRef(Py_None);
  self->_fToks = Py_NewRef(Py_None);
  self->_fScratch = scratch.release();
  return o;
}

void Cursor_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  Py_CLEAR(reinterpret_cast<_CFineCursor*>(o)->_fBuf);
  CursorGc::Clear(o);
  Py_TYPE(o)->tp_free(o);
}

PyMemberDef gCursorMembers[] = {
    {"_fBuf", Py_T_OBJECT_EX, offsetof(_CFineCursor, _fBuf), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// CPerFileTokens

CPerFileTokens_vtab gTokensVtab = {
    EXTKIT_STUB_SLOT(CPerFileTokens_vtab, "CPerFileTokens", TokenList),
    EXTKIT_STUB_SLOT(CPerFileTokens_vtab, "CPerFileTokens", NeedsWrite),
    EXTKIT_STUB_SLOT(CPerFileTokens_vtab, "CPerFileTokens", MarkWritten),
    EXTKIT_STUB_SLOT(CPerFileTokens_vtab, "CPerFileTokens", MarkUnpersisted),
};

using TokensGc = extkit::GcFields<&CPerFileTokens::fTokens, &CPerFileTokens::_fTokenList>;

// A table decoded from stored bytes (a dict, taken over as it is) counts as fully
// persisted; None starts an empty one.
PyObject* Tokens_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"tokens", nullptr};
  static const Params kParams{"CPerFileTokens", kNames, 0};
  PyObject* a[1];
  if (!extkit::ParseTupleArgs(kParams, args, kwds, a)) return nullptr;
  PyObject* tokens = a[0] ? a[0] : Py_None;
  if (!extkit::CheckExactArg(tokens, &PyDict_Type, "tokens", true)) return nullptr;
  Ref dict(tokens == Py_None ? PyDict_New() : Py_NewRef(tokens));
  if (!dict) return nullptr;
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<CPerFileTokens*>(o);
  self->vtab = &gTokensVtab;
  self->fWrittenCount = PyDict_GET_SIZE(dict.get());
  self->fTokens = dict.release();
  self->_fTokenList = Py_NewRef(Py_None);
  return o;
}

PyMemberDef gTokensMembers[] = {
    {"fTokens", Py_T_OBJECT_EX, offsetof(CPerFileTokens, fTokens), Py_READONLY, nullptr},
    {"fWrittenCount", Py_T_LONGLONG, offsetof(CPerFileTokens, fWrittenCount), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

CPerFileTokens* Tokens(PyObject* o) { return reinterpret_cast<CPerFileTokens*>(o); }

const char* const kNoNames[] = {nullptr};

// The Python form of a table entry without arguments.
template <auto Slot, extkit::FixedName Name, class Table, class Object>
EXTKIT_FASTCALL(NoArgsEntry) {
  static const Params kParams{Name.text, kNoNames, 0};
  if (!ParseArgs(kParams, args, nargs, kwnames, nullptr)) return nullptr;
  auto* object = reinterpret_cast<Object*>(self);
  auto result = (reinterpret_cast<const Table*>(object->vtab)->*Slot)(object);
  if constexpr (std::is_same_v<decltype(result), int>) {
    if (result < 0) return nullptr;
    return PyBool_FromLong(result);
  } else {
    return result;
  }
}

#define FACTCODEC_TOKENS_ENTRY(name)                                                        \
  EXTKIT_METHOD_ENTRY(#name,                                                                \
                      (NoArgsEntry<&CPerFileTokens_vtab::name, #name, CPerFileTokens_vtab,  \
                                   CPerFileTokens>),                                        \
                      nullptr)
PyMethodDef gTokensMethods[] = {FACTCODEC_TOKENS_ENTRY(TokenList),
                                FACTCODEC_TOKENS_ENTRY(NeedsWrite),
                                FACTCODEC_TOKENS_ENTRY(MarkWritten),
                                FACTCODEC_TOKENS_ENTRY(MarkUnpersisted),
                                {nullptr, nullptr, 0, nullptr}};
#undef FACTCODEC_TOKENS_ENTRY

// ---------------------------------------------------------------------------
// CScopeRecSerializer

int LocationTypesMatch(CScopeRecSerializer*, PyObject* loc1, PyObject* loc2) {
  return Py_TYPE(loc1) == Py_TYPE(loc2);
}

// Left writable, as the other two: a test module stands in for an entry that is not
// built yet through the published table.
#define FACTCODEC_STUB(member) EXTKIT_STUB_SLOT(CScopeRecSerializer_vtab, "CScopeRecSerializer", member)
CScopeRecSerializer_vtab gSerializerVtab = {
    FACTCODEC_STUB(ClearDependsCache),
    FACTCODEC_STUB(_ResetWriteState),
    FACTCODEC_STUB(WriteInt),
    FACTCODEC_STUB(WriteStr),
    FACTCODEC_STUB(GetTokenIndex),
    FACTCODEC_STUB(WriteTokens),
    FACTCODEC_STUB(_WriteStr),
    FACTCODEC_STUB(_WriteStrDict),
    FACTCODEC_STUB(WriteScopeRec),
    FACTCODEC_STUB(ReadScopeRec),
    FACTCODEC_STUB(EncodeTokenTable),
    FACTCODEC_STUB(DecodeTokenTable),
    ._LocationTypesMatch = LocationTypesMatch,
    FACTCODEC_STUB(SerializeDepends),
    FACTCODEC_STUB(DeserializeDepends),
    FACTCODEC_STUB(_CreateDatabaseRecord),
    FACTCODEC_STUB(DatabaseRecordForInfo),
    FACTCODEC_STUB(DatabaseTupleForSerializedRecord),
    FACTCODEC_STUB(SerializedRecordForInfo),
    FACTCODEC_STUB(SerializedRecordForDatabaseTuple),
    FACTCODEC_STUB(_ExtractClassesAndImports),
};
#undef FACTCODEC_STUB

using SerializerGc =
    extkit::GcFields<&CScopeRecSerializer::fWriteBuffer, &CScopeRecSerializer::fHeadBuffer,
                     &CScopeRecSerializer::fFineReader, &CScopeRecSerializer::fEncodedReader,
                     &CScopeRecSerializer::fTokens, &CScopeRecSerializer::_fDependsCache>;

PyObject* Serializer_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CScopeRecSerializer", args, kwds)) return nullptr;
  Ref encoded_reader(PyObject_CallNoArgs(Obj(sharedlayouts::gBound.encoded_reader.type)));
  Ref write_buffer(encoded_reader ? NewOctetBuf() : nullptr);
  Ref head_buffer(write_buffer ? NewOctetBuf() : nullptr);
  Ref fine_reader(head_buffer ? PyObject_CallNoArgs(Obj(&gFineCursorType)) : nullptr);
  Ref tokens(fine_reader ? PyDict_New() : nullptr);
  Ref depends_cache(tokens ? PyDict_New() : nullptr);
  if (!depends_cache) return nullptr;
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<CScopeRecSerializer*>(o);
  self->vtab = &gSerializerVtab;
  self->fWriteBuffer = write_buffer.release();
  self->fHeadBuffer = head_buffer.release();
  self->fFineReader = fine_reader.release();
  self->fEncodedReader = encoded_reader.release();
  self->fTokens = tokens.release();
  self->_fDependsCache = depends_cache.release();
  return o;
}

#define FACTCODEC_MEMBER(field) \
  {#field, Py_T_OBJECT_EX, offsetof(CScopeRecSerializer, field), Py_READONLY, nullptr}
PyMemberDef gSerializerMembers[] = {
    FACTCODEC_MEMBER(fWriteBuffer), FACTCODEC_MEMBER(fHeadBuffer),
    FACTCODEC_MEMBER(fFineReader),  FACTCODEC_MEMBER(fEncodedReader),
    FACTCODEC_MEMBER(fTokens),      FACTCODEC_MEMBER(_fDependsCache),
    {nullptr, 0, 0, 0, nullptr}};
#undef FACTCODEC_MEMBER

CScopeRecSerializer* Ser(PyObject* o) { return reinterpret_cast<CScopeRecSerializer*>(o); }
const CScopeRecSerializer_vtab* Vt(PyObject* o) { return Ser(o)->vtab; }

bool IsRecord(PyObject* o, const char* name) {
  return extkit::CheckExactArg(o, scoperec::gShared.rec.type, name, true);
}
bool IsTokens(PyObject* o, const char* name) {
  return extkit::CheckExactArg(o, &gPerFileTokensType, name, true);
}
scoperec::CScopeRec* Rec(PyObject* o) { return reinterpret_cast<scoperec::CScopeRec*>(o); }

// Parses `kNames` (all required but the optional ones counted in `optional`) into a.
#define FACTCODEC_PARSE(func, optional, ...)                                         \
  static const char* const kNames[] = {__VA_ARGS__, nullptr};                        \
  static const Params kParams{func, kNames,                                          \
                              static_cast<int>(std::size(kNames)) - 1 - (optional)}; \
  PyObject* a[std::size(kNames) - 1];                                                \
  if (!ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr

EXTKIT_FASTCALL(PyWriteInt) {
  FACTCODEC_PARSE("WriteInt", 0, "value");
  const long long value = PyLong_AsLongLong(a[0]);
  if (value == -1 && PyErr_Occurred()) return nullptr;
  return Vt(self)->WriteInt(Ser(self), value);
}

EXTKIT_FASTCALL(PyWriteScopeRec) {
  FACTCODEC_PARSE("WriteScopeRec", 0, "info", "per_file_tokens");
  if (!IsRecord(a[0], "info") || !IsTokens(a[1], "per_file_tokens")) return nullptr;
  return Vt(self)->WriteScopeRec(Ser(self), Rec(a[0]), Tokens(a[1]));
}

EXTKIT_FASTCALL(PyReadScopeRec) {
  FACTCODEC_PARSE("ReadScopeRec", 0, "info_key", "disk_mtime", "incomplete", "data",
                  "per_file_tokens");
  if (!extkit::CheckExactArg(a[0], scoperec::gShared.key.type, "info_key", true) ||
      !IsTokens(a[4], "per_file_tokens")) {
    return nullptr;
  }
  return Vt(self)->ReadScopeRec(Ser(self), reinterpret_cast<scoperec::CScopeRecKey*>(a[0]), a[1],
                                a[2], a[3], Tokens(a[4]));
}

EXTKIT_FASTCALL(PyEncodeTokenTable) {
  FACTCODEC_PARSE("EncodeTokenTable", 0, "per_file_tokens");
  if (!IsTokens(a[0], "per_file_tokens")) return nullptr;
  return Vt(self)->EncodeTokenTable(Ser(self), Tokens(a[0]));
}

EXTKIT_FASTCALL(PyDecodeTokenTable) {
  FACTCODEC_PARSE("DecodeTokenTable", 0, "data");
  return Vt(self)->DecodeTokenTable(Ser(self), a[0]);
}

EXTKIT_FASTCALL(PyLocationTypesMatch) {
  FACTCODEC_PARSE("_LocationTypesMatch", 0, "loc1", "loc2");
  const int r = Vt(self)->_LocationTypesMatch(Ser(self), a[0], a[1]);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

bool ToFileId(PyObject* o, uint64_t* out) {
  unsigned long long v;
  if (!extkit::ToUnsigned(o, UINT64_MAX, "unsigned PY_LONG_LONG", &v)) return false;
  *out = v;
  return true;
}

EXTKIT_FASTCALL(PySerializeDepends) {
  FACTCODEC_PARSE("SerializeDepends", 1, "for_loc", "for_file_id", "scopes_seen", "dep_mtimes",
                  "resolved_imports", "get_file_id_func", "file_id_cache");
  uint64_t file_id;
  if (!ToFileId(a[1], &file_id) ||
      !extkit::CheckExactArg(a[4], &PyFrozenSet_Type, "resolved_imports", true)) {
    return nullptr;
  }
  SerializeDependsArgs opt;
  if (a[6]) {
    opt.n = 1;
    opt.file_id_cache = a[6];
  }
  return Vt(self)->SerializeDepends(Ser(self), a[0], file_id, a[2], a[3], a[4], a[5], &opt);
}

EXTKIT_FASTCALL(PyDeserializeDepends) {
  FACTCODEC_PARSE("DeserializeDepends", 1, "for_loc", "for_file_id", "serialized",
                  "get_location_func", "loc_cache");
  uint64_t file_id;
  if (!ToFileId(a[1], &file_id)) return nullptr;
  DeserializeDependsArgs opt;
  if (a[4]) {
    opt.n = 1;
    opt.loc_cache = a[4];
  }
  return Vt(self)->DeserializeDepends(Ser(self), a[0], file_id, a[2], a[3], &opt);
}

EXTKIT_FASTCALL(PyCreateDatabaseRecord) {
  FACTCODEC_PARSE("_CreateDatabaseRecord", 0, "key", "scopes_seen", "resolved_imports",
                  "classes_bytes", "imports_bytes", "info_data");
  return Vt(self)->_CreateDatabaseRecord(Ser(self), a[0], a[1], a[2], a[3], a[4], a[5]);
}

// The Python form of an entry of (info, per_file_tokens).
template <auto Slot, extkit::FixedName Name>
EXTKIT_FASTCALL(InfoAndTokensEntry) {
  FACTCODEC_PARSE(Name.text, 0, "info", "per_file_tokens");
  if (!IsRecord(a[0], "info") || !IsTokens(a[1], "per_file_tokens")) return nullptr;
  return (Vt(self)->*Slot)(Ser(self), Rec(a[0]), Tokens(a[1]));
}

EXTKIT_FASTCALL(PyDatabaseTupleForSerializedRecord) {
  FACTCODEC_PARSE("DatabaseTupleForSerializedRecord", 0, "record");
  return Vt(self)->DatabaseTupleForSerializedRecord(Ser(self), a[0]);
}

EXTKIT_FASTCALL(PySerializedRecordForDatabaseTuple) {
  FACTCODEC_PARSE("SerializedRecordForDatabaseTuple", 0, "db_tuple", "disk_mtime");
  return Vt(self)->SerializedRecordForDatabaseTuple(Ser(self), a[0], a[1]);
}

EXTKIT_FASTCALL(PyExtractClassesAndImports) {
  FACTCODEC_PARSE("_ExtractClassesAndImports", 0, "info");
  if (!IsRecord(a[0], "info")) return nullptr;
  return Vt(self)->_ExtractClassesAndImports(Ser(self), Rec(a[0]));
}

#undef FACTCODEC_PARSE

#define FACTCODEC_NOARGS(name)                                                                 \
  EXTKIT_METHOD_ENTRY(#name,                                                                   \
                      (NoArgsEntry<&CScopeRecSerializer_vtab::name, #name,                     \
                                   CScopeRecSerializer_vtab, CScopeRecSerializer>),            \
                      nullptr)
#define FACTCODEC_INFO_AND_TOKENS(name) \
  EXTKIT_METHOD_ENTRY(#name, (InfoAndTokensEntry<&CScopeRecSerializer_vtab::name, #name>), nullptr)
PyMethodDef gSerializerMethods[] = {
    FACTCODEC_NOARGS(ClearDependsCache),
    EXTKIT_METHOD_ENTRY("WriteInt", PyWriteInt, nullptr),
    FACTCODEC_NOARGS(WriteTokens),
    EXTKIT_METHOD_ENTRY("WriteScopeRec", PyWriteScopeRec, nullptr),
    EXTKIT_METHOD_ENTRY("ReadScopeRec", PyReadScopeRec, nullptr),
    EXTKIT_METHOD_ENTRY("EncodeTokenTable", PyEncodeTokenTable, nullptr),
    EXTKIT_METHOD_ENTRY("DecodeTokenTable", PyDecodeTokenTable, nullptr),
    EXTKIT_METHOD_ENTRY("_LocationTypesMatch", PyLocationTypesMatch, nullptr),
    EXTKIT_METHOD_ENTRY("SerializeDepends", PySerializeDepends, nullptr),
    EXTKIT_METHOD_ENTRY("DeserializeDepends", PyDeserializeDepends, nullptr),
    EXTKIT_METHOD_ENTRY("_CreateDatabaseRecord", PyCreateDatabaseRecord, nullptr),
    FACTCODEC_INFO_AND_TOKENS(DatabaseRecordForInfo),
    EXTKIT_METHOD_ENTRY("DatabaseTupleForSerializedRecord", PyDatabaseTupleForSerializedRecord,
                        nullptr),
    FACTCODEC_INFO_AND_TOKENS(SerializedRecordForInfo),
    EXTKIT_METHOD_ENTRY("SerializedRecordForDatabaseTuple", PySerializedRecordForDatabaseTuple,
                        nullptr),
    EXTKIT_METHOD_ENTRY("_ExtractClassesAndImports", PyExtractClassesAndImports, nullptr),
    {nullptr, nullptr, 0, nullptr}};
#undef FACTCODEC_NOARGS
#undef FACTCODEC_INFO_AND_TOKENS

// ---------------------------------------------------------------------------
// Loading.

int CreateClasses(PyObject* m) {
  PyTypeObject& c = gFineCursorType;
  c.tp_new = Cursor_new;
  c.tp_dealloc = Cursor_dealloc;
  c.tp_traverse = CursorGc::Traverse;
  c.tp_clear = ClearToNone<CursorGc>;
  c.tp_members = gCursorMembers;
  c.tp_doc = "Read cursor over a fine blob or a token table.";
  PyTypeObject& t = gPerFileTokensType;
  t.tp_new = Tokens_new;
  t.tp_dealloc = TokensGc::Dealloc;
  t.tp_traverse = TokensGc::Traverse;
  t.tp_clear = ClearToNone<TokensGc>;
  t.tp_members = gTokensMembers;
  t.tp_doc = "The append-only token table that all records of one source file share.";
  PyTypeObject& s = gSerializerType;
  s.tp_new = Serializer_new;
  s.tp_dealloc = SerializerGc::Dealloc;
  s.tp_traverse = SerializerGc::Traverse;
  s.tp_clear = ClearToNone<SerializerGc>;
  s.tp_members = gSerializerMembers;
  s.tp_doc =
      "Encoder and decoder of scope facts records, token tables, database rows and\n"
      "depends data.  The encodings compress well and hold no zero byte, so that they\n"
      "are easily stored in an SQL database; encoding and decoding live in the one\n"
      "class so that the two halves of each format stay together.";
  if (extkit::PublishType(m, &gFineCursorType, &gCursorVtab) < 0 ||
      extkit::PublishType(m, &gPerFileTokensType, &gTokensVtab) < 0) {
    return -1;
  }
  return extkit::PublishType(m, &gSerializerType, &gSerializerVtab);
}

// The builtin classes the shared declarations name.
int CheckBuiltinType(const char* name, PyTypeObject* expected) {
  Ref builtins(PyImport_ImportModule("builtins"));
  Ref cls(builtins ? PyObject_GetAttrString(builtins.get(), name) : nullptr);
  if (!cls) return -1;
  if (cls.get() != Obj(expected)) {
    PyErr_Format(PyExc_TypeError, "builtins.%s is not the interpreter's own type", name);
    return -1;
  }
  return 0;
}

int BindTypes() {
  const char* sr = scoperec::kModuleName;
  using extkit::ImportType;
  if (sharedlayouts::ImportAll() < 0 || scoperec::ImportShared() < 0) return -1;
  gImp.scope_dependant_cache =
      ImportType(sr, "CScopeDependantCache", sizeof(scoperec::CScopeDependantCache));
  if (!gImp.scope_dependant_cache) return -1;
  gImp.derived_refinement_policy =
      ImportType(sr, "CDerivedRefinementPolicy", sizeof(scoperec::CDerivedRefinementPolicy));
  if (!gImp.derived_refinement_policy) return -1;
  gImp.info_cache = ImportType(sr, "CInfoCache", sizeof(scoperec::CInfoCache));
  if (!gImp.info_cache || CheckBuiltinType("type", &PyType_Type) < 0 ||
      CheckBuiltinType("bool", &PyBool_Type) < 0) {
    return -1;
  }
  return CheckBuiltinType("complex", &PyComplex_Type);
}

int BindEntries() {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  const char* tk = textkit::kModuleName;
  if (sharedlayouts::ImportSymrecVariables() < 0 ||
      Import(tk, textkit::kAsUtf8, gImp.AsUtf8) < 0 ||
      Import(tk, textkit::kGetOneByte, gImp.GetOneByte) < 0) {
    return -1;
  }
  return Import(sm, symrec::kNonNestedSplit, gImp.NonNestedSplit);
}

// The Python forms of the inline functions compiled in from the shared headers.
int BindInlineForms(PyObject* m) {
  if (extkit::BindInlineFunctions(m, textkit::gInlineFunctionDefs, textkit::kModuleName) < 0 ||
      quickget::BindInlineForms(m) < 0 ||
      extkit::AddMethods(sharedlayouts::gBound.place_memo.type, placememo::gInlineMethodDefs) <
          0 ||
      extkit::BindInlineFunctions(m, symrec::gInlineFunctionDefs, symrec::kModuleName) < 0) {
    return -1;
  }
  return extkit::AddMethods(symrec::gShared.scope.type, symrec::gScopeInlineMethodDefs);
}

int ImportPythonModules(PyObject* m) {
  Ref typing(PyImport_ImportModule("typing"));
  if (!typing || PyModule_AddObjectRef(m, "typing", typing.get()) < 0) return -1;
  for (const char* name : {"textkit", "symrec", "_quickget", "octetbuf", "scoperec"}) {
    Ref module(extkit::ImportFrom("pysource", name));
    if (!module || PyModule_AddObjectRef(m, name, module.get()) < 0) return -1;
  }
  return 0;
}

int Body(PyObject* m) {
  if (extkit::ReadDebugChecks() < 0 || CreateClasses(m) < 0 || BindTypes() < 0 ||
      BindEntries() < 0 || BindInlineForms(m) < 0 || ImportPythonModules(m) < 0 ||
      extkit::AddMethods(&gPerFileTokensType, gTokensMethods) < 0) {
    return -1;
  }
  return extkit::AddMethods(&gSerializerType, gSerializerMethods);
}

}  // namespace
}  // namespace factcodec

EXTKIT_MODULE(factcodec, "pysource.factcodec", factcodec::Body)
