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

// The longest analysis-cache encoding of an integer: 2**64 - 1 takes eleven bytes.
inline constexpr size_t kMaxEncodedIntLen = 11;

// The analysis-cache encoding of `value` written at `out`, which has room for
// kMaxEncodedIntLen bytes; the number of bytes written.  Below 128 one byte, 0x80 plus
// the value; else six bits a byte from the lowest, 0x40 plus each but the last, 0xC0
// plus the last.
inline size_t EncodeInt(uint64_t value, unsigned char* out) {
  if (value < 128) {
    out[0] = static_cast<unsigned char>(0x80 + value);
    return 1;
  }
  if (value < 4096) {  // most token ids: two bytes without the loop
    out[0] = static_cast<unsigned char>(0x40 + (value & 0x3F));
    out[1] = static_cast<unsigned char>(0xC0 + (value >> 6));
    return 2;
  }
  size_t n = 0;
  do {
    out[n++] = static_cast<unsigned char>(0x40 + (value & 0x3F));
    value >>= 6;
  } while (value >= 64);
  out[n++] = static_cast<unsigned char>(0xC0 + value);
  return n;
}

// Appends the encoding of `value` when the buffer has room for any, keeping the byte
// of capacity it always keeps free; false, with nothing written, when it must grow
// first (its WriteEncodedInt grows it).
inline bool AppendEncodedIntInPlace(CWritableOctetBuf* b, uint64_t value) {
  if (b->fAllocatedSize - b->fLength <= kMaxEncodedIntLen) return false;
  b->fLength += EncodeInt(value, b->fBuffer + b->fLength);
  return true;
}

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
