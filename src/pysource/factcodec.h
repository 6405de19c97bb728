// pysource.factcodec: the codec of scope facts records: the record serializer, a
// file's append-only token table and the read cursor over stored blobs.
// Declarations shared with the modules that hold these objects: the class layouts
// and their C-level method tables, whose slot order is fixed.
#pragma once

#include <cstdint>

#include "extkit/args.h"
#include "extkit/classes.h"
#include "pysource/octetbuf.h"
#include "pysource/scoperec.h"

namespace factcodec {

inline constexpr char kModuleName[] = "pysource.factcodec";

struct _CFineCursor;
struct CPerFileTokens;
struct CScopeRecSerializer;
class TokenStrs;  // the codec's own
class PieceIds;   // the codec's own

// Optional-argument records of the method tables.
struct SerializeDependsArgs : extkit::OptArgs { PyObject* file_id_cache = Py_None; };
struct DeserializeDependsArgs : extkit::OptArgs { PyObject* loc_cache = Py_None; };

// Object results are new references (None where there is no value) or null with an
// exception set; truth results 1 or 0, -2 with an exception set; ReadVarint and
// GetTokenIndex -1 with an exception set (ReadVarint's values are unsigned 64-bit
// ones, so a caller tells its -1 from the value 2**64 - 1 by the pending exception).
struct _CFineCursor_vtab {
  PyObject* (*Init)(_CFineCursor* self, PyObject* buf, PyObject* toks);
  int64_t (*ReadVarint)(_CFineCursor* self);
  PyObject* (*ReadTokenBytes)(_CFineCursor* self);
  PyObject* (*ReadTokenized)(_CFineCursor* self);
};

struct _CFineCursor {
  PyObject_HEAD
  const _CFineCursor_vtab* vtab;
  PyObject* _fBuf;  // bytes or None
  int64_t _fPos;
  int64_t _fLen;
  PyObject* _fToks;     // list of bytes or None
  PyObject* _fScratch;  // CWritableOctetBuf
};

struct CPerFileTokens_vtab {
  PyObject* (*TokenList)(CPerFileTokens* self);
  int (*NeedsWrite)(CPerFileTokens* self);
  PyObject* (*MarkWritten)(CPerFileTokens* self);
  PyObject* (*MarkUnpersisted)(CPerFileTokens* self);
  // The table as its dict, made from the table's own pieces at the first call; from then
  // on the dict is the table.
  PyObject* (*Tokens)(CPerFileTokens* self);
  // The number of tokens, without making the dict; -1 with an exception set.
  Py_ssize_t (*TokenCount)(CPerFileTokens* self);
};

struct CPerFileTokens {
  PyObject_HEAD
  const CPerFileTokens_vtab* vtab;
  // dict bytes -> int id; null while no caller has had it, the tokens then kept in
  // `_fPieces` alone (read it through the Tokens entry)
  PyObject* fTokens;
  PyObject* _fTokenList;  // list or None
  int64_t fWrittenCount;
  TokenStrs* _fKeyStrs;   // made by the first read of a record, else null
  PieceIds* _fPieces;     // the tokens in id order while `fTokens` is null, else null
};

struct CScopeRecSerializer_vtab {
  PyObject* (*ClearDependsCache)(CScopeRecSerializer* self);
  PyObject* (*_ResetWriteState)(CScopeRecSerializer* self);
  PyObject* (*WriteInt)(CScopeRecSerializer* self, uint64_t value);
  PyObject* (*WriteStr)(CScopeRecSerializer* self, PyObject* s);
  int64_t (*GetTokenIndex)(CScopeRecSerializer* self, PyObject* token);
  PyObject* (*WriteTokens)(CScopeRecSerializer* self);
  PyObject* (*_WriteStr)(CScopeRecSerializer* self, PyObject* s, PyObject* tokens);
  PyObject* (*_WriteStrDict)(CScopeRecSerializer* self, PyObject* d, PyObject* tokens);
  PyObject* (*WriteScopeRec)(CScopeRecSerializer* self, scoperec::CScopeRec* info,
                             CPerFileTokens* per_file_tokens);
  PyObject* (*ReadScopeRec)(CScopeRecSerializer* self, scoperec::CScopeRecKey* info_key,
                            PyObject* disk_mtime, PyObject* incomplete, PyObject* data,
                            CPerFileTokens* per_file_tokens);
  PyObject* (*EncodeTokenTable)(CScopeRecSerializer* self, CPerFileTokens* per_file_tokens);
  PyObject* (*DecodeTokenTable)(CScopeRecSerializer* self, PyObject* data);
  int (*_LocationTypesMatch)(CScopeRecSerializer* self, PyObject* loc1, PyObject* loc2);
  PyObject* (*SerializeDepends)(CScopeRecSerializer* self, PyObject* for_loc,
                                uint64_t for_file_id, PyObject* scopes_seen,
                                PyObject* dep_mtimes, PyObject* resolved_imports,
                                PyObject* get_file_id_func, const SerializeDependsArgs* opt);
  PyObject* (*DeserializeDepends)(CScopeRecSerializer* self, PyObject* for_loc,
                                  uint64_t for_file_id, PyObject* serialized,
                                  PyObject* get_location_func, const DeserializeDependsArgs* opt);
  PyObject* (*_CreateDatabaseRecord)(CScopeRecSerializer* self, PyObject* key,
                                     PyObject* scopes_seen, PyObject* resolved_imports,
                                     PyObject* classes_bytes, PyObject* imports_bytes,
                                     PyObject* info_data);
  PyObject* (*DatabaseRecordForInfo)(CScopeRecSerializer* self, scoperec::CScopeRec* info,
                                     CPerFileTokens* per_file_tokens);
  PyObject* (*DatabaseTupleForSerializedRecord)(CScopeRecSerializer* self, PyObject* record);
  PyObject* (*SerializedRecordForInfo)(CScopeRecSerializer* self, scoperec::CScopeRec* info,
                                       CPerFileTokens* per_file_tokens);
  PyObject* (*SerializedRecordForDatabaseTuple)(CScopeRecSerializer* self, PyObject* db_tuple,
                                                PyObject* disk_mtime);
  PyObject* (*_ExtractClassesAndImports)(CScopeRecSerializer* self, scoperec::CScopeRec* info);
};

struct CScopeRecSerializer {
  PyObject_HEAD
  const CScopeRecSerializer_vtab* vtab;
  PyObject* fWriteBuffer;     // CWritableOctetBuf
  PyObject* fHeadBuffer;      // CWritableOctetBuf
  PyObject* fFineReader;      // _CFineCursor
  PyObject* fEncodedReader;   // CEncodedOctetBufReader
  PyObject* fTokens;          // dict
  PyObject* _fDependsCache;   // dict
};

using FineCursorClass = extkit::ImportedClass<_CFineCursor, _CFineCursor_vtab>;
using PerFileTokensClass = extkit::ImportedClass<CPerFileTokens, CPerFileTokens_vtab>;
using SerializerClass = extkit::ImportedClass<CScopeRecSerializer, CScopeRecSerializer_vtab>;

// Binds the three classes with their method tables, in creation order.
inline int ImportClasses(FineCursorClass& cursor, PerFileTokensClass& tokens,
                         SerializerClass& serializer) {
  if (cursor.Bind(kModuleName, "_CFineCursor") < 0 ||
      tokens.Bind(kModuleName, "CPerFileTokens") < 0) {
    return -1;
  }
  return serializer.Bind(kModuleName, "CScopeRecSerializer");
}

}  // namespace factcodec
