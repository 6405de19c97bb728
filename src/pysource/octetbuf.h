// pysource.octetbuf: the growable output byte buffer with its pool, and the reader of
// the encoded byte format.  Declarations shared with the modules that import them.
#pragma once

#include <cstdint>

#include "extkit/capi.h"
#include "extkit/classes.h"

namespace octetbuf {

inline constexpr char kModuleName[] = "pysource.octetbuf";
inline constexpr size_t kStaticBufferSize = 4096;

struct CWritableOctetBuf;
struct CEncodedOctetBufReader;

// C-level method table of CWritableOctetBuf, in its published order.  Each returns a
// new reference (None where there is no result) or null with an exception set.
struct CWritableOctetBuf_vtab {
  PyObject* (*WriteSingleByte)(CWritableOctetBuf* self, unsigned char val);
  PyObject* (*WriteBytes)(CWritableOctetBuf* self, PyObject* s);
  PyObject* (*WriteStr)(CWritableOctetBuf* self, PyObject* s);
  PyObject* (*WriteObject)(CWritableOctetBuf* self, PyObject* o);
  PyObject* (*WriteCharPtrAndLen)(CWritableOctetBuf* self, const char* ptr, Py_ssize_t length);
  PyObject* (*WriteEncodedInt)(CWritableOctetBuf* self, uint64_t value);
  PyObject* (*_Grow)(CWritableOctetBuf* self, size_t size);
  PyObject* (*Reset)(CWritableOctetBuf* self);
  PyObject* (*ToBytes)(CWritableOctetBuf* self);
  PyObject* (*ToBytesWithTail)(CWritableOctetBuf* self, CWritableOctetBuf* tail);
};

struct CWritableOctetBuf {
  PyObject_HEAD
  const CWritableOctetBuf_vtab* vtab;
  unsigned char* fBuffer;
  unsigned char fStaticBuffer[kStaticBufferSize];
  size_t fAllocatedSize;
  size_t fLength;
  bool fInPool;  // released and not obtained again: a second release does nothing
};

// C-level method table of CEncodedOctetBufReader.  ReadInt answers UINT64_MAX with an
// exception set on failure; the others a new reference or null.
struct CEncodedOctetBufReader_vtab {
  PyObject* (*InitWithBytes)(CEncodedOctetBufReader* self, PyObject* s);
  uint64_t (*ReadInt)(CEncodedOctetBufReader* self);
  PyObject* (*ReadTokens)(CEncodedOctetBufReader* self);
  PyObject* (*ReadTokenizedBytes)(CEncodedOctetBufReader* self);
  PyObject* (*ReadBytes)(CEncodedOctetBufReader* self, uint64_t length);
  PyObject* (*ReadStrDictInto)(CEncodedOctetBufReader* self, PyObject* d, int str_keys);
};

struct CEncodedOctetBufReader {
  PyObject_HEAD
  const CEncodedOctetBufReader_vtab* vtab;
  PyObject* _fBytes;
  const unsigned char* _fStartPtr;
  const unsigned char* _fEndPtr;
  const unsigned char* _fCurrPtr;
  CWritableOctetBuf* _fTempOctetBuf;
  PyObject* _fTokenList;
};

// The export table, in published order.
EXTKIT_FUNCTION(ReleaseWritableOctetBuf, PyObject*, (CWritableOctetBuf * buffer));
EXTKIT_FUNCTION(ObtainWritableOctetBuf, CWritableOctetBuf*, ());

using WritableOctetBufClass = extkit::ImportedClass<CWritableOctetBuf, CWritableOctetBuf_vtab>;
using EncodedOctetBufReaderClass =
    extkit::ImportedClass<CEncodedOctetBufReader, CEncodedOctetBufReader_vtab>;

// Binds both classes of pysource.octetbuf with their method tables.
inline int ImportClasses(WritableOctetBufClass& writer, EncodedOctetBufReaderClass& reader) {
  if (writer.Bind(kModuleName, "CWritableOctetBuf") < 0) return -1;
  return reader.Bind(kModuleName, "CEncodedOctetBufReader");
}

}  // namespace octetbuf
