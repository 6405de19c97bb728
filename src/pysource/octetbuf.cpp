// pysource.octetbuf: the writable byte buffer with its pool, and the reader of the
// encoded byte format.
#include "pysource/octetbuf.h"

#include <cstring>

#include "extkit/args.h"
#include "extkit/module.h"
#include "pysource/textkit.h"

namespace {

using octetbuf::CEncodedOctetBufReader;
using octetbuf::CEncodedOctetBufReader_vtab;
using octetbuf::CWritableOctetBuf;
using octetbuf::CWritableOctetBuf_vtab;
using extkit::Ref;

// Growth leaves this many bytes free beyond what the write needs.
constexpr size_t kGrowMargin = 4096;
constexpr uint64_t kReadIntFailed = UINT64_MAX;
// The longest integer that fits in 64 bits: ten 6-bit groups and a last one.
constexpr int kMaxEncodedIntBytes = 11;

constexpr char kReadIntTooShort[] = "Invalid encoded byte string: buffer too short in ReadInt";
constexpr char kReadBytesTooShort[] = "Invalid encoded byte string: buffer too short in ReadBytes";

PyTypeObject gWritableType = extkit::StaticType(
    "pysource.octetbuf.CWritableOctetBuf", sizeof(CWritableOctetBuf), Py_TPFLAGS_DEFAULT);
PyTypeObject gReaderType =
    extkit::StaticType("pysource.octetbuf.CEncodedOctetBufReader", sizeof(CEncodedOctetBufReader),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

// Released buffers, last released at the end; no size limit.
PyObject* gPool = nullptr;

// ---------------------------------------------------------------------------
// CWritableOctetBuf

[[gnu::noinline]] bool GrowTo(CWritableOctetBuf* self, size_t size) {
  if (size < self->fAllocatedSize) return true;
  unsigned char* block = nullptr;
  // PyMem refuses sizes above PY_SSIZE_T_MAX; the test keeps the sum from wrapping.
  if (size <= static_cast<size_t>(PY_SSIZE_T_MAX) - kGrowMargin) {
    if (self->fBuffer == self->fStaticBuffer) {
      block = static_cast<unsigned char*>(PyMem_Malloc(size + kGrowMargin));
      if (block) memcpy(block, self->fStaticBuffer, self->fLength);
    } else {
      block = static_cast<unsigned char*>(PyMem_Realloc(self->fBuffer, size + kGrowMargin));
    }
  }
  if (!block) {
    PyErr_SetString(PyExc_MemoryError, "malloc failed");
    return false;
  }
  self->fBuffer = block;
  self->fAllocatedSize = size + kGrowMargin;
  return true;
}

// Makes room for n more bytes, keeping one byte of capacity free after them.
inline bool EnsureRoom(CWritableOctetBuf* self, size_t n) {
  if (self->fLength + n < self->fAllocatedSize) [[likely]] return true;
  return GrowTo(self, self->fLength + n);
}

inline bool Append(CWritableOctetBuf* self, const void* data, size_t n) {
  if (!EnsureRoom(self, n)) return false;
  memcpy(self->fBuffer + self->fLength, data, n);
  self->fLength += n;
  return true;
}

inline bool AppendByte(CWritableOctetBuf* self, unsigned char b) {
  if (!EnsureRoom(self, 1)) return false;
  self->fBuffer[self->fLength++] = b;
  return true;
}

bool AppendBytes(CWritableOctetBuf* self, PyObject* s) {
  if (!extkit::CheckExactArg(s, &PyBytes_Type, "s", false)) return false;
  return Append(self, PyBytes_AS_STRING(s), PyBytes_GET_SIZE(s));
}

bool AppendStr(CWritableOctetBuf* self, PyObject* s) {
  if (!extkit::CheckExactArg(s, &PyUnicode_Type, "s", false)) return false;
  Py_ssize_t n;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n);
  return utf8 && Append(self, utf8, n);
}

bool AppendEncodedInt(CWritableOctetBuf* self, uint64_t value) {
  if (value < 128) return AppendByte(self, static_cast<unsigned char>(0x80 + value));
  do {
    if (!AppendByte(self, static_cast<unsigned char>(0x40 + (value & 0x3F)))) return false;
    value >>= 6;
  } while (value >= 64);
  return AppendByte(self, static_cast<unsigned char>(0xC0 + value));
}

PyObject* NoneOr(bool ok) { return ok ? Py_NewRef(Py_None) : nullptr; }

PyObject* WriteSingleByte(CWritableOctetBuf* self, unsigned char val) {
  return NoneOr(AppendByte(self, val));
}
PyObject* WriteBytes(CWritableOctetBuf* self, PyObject* s) { return NoneOr(AppendBytes(self, s)); }
PyObject* WriteStr(CWritableOctetBuf* self, PyObject* s) { return NoneOr(AppendStr(self, s)); }

PyObject* WriteObject(CWritableOctetBuf* self, PyObject* o) {
  if (PyBytes_Check(o)) return WriteBytes(self, o);
  if (PyUnicode_Check(o)) return WriteStr(self, o);
  Ref text(PyObject_Str(o));
  if (!text) return nullptr;
  return WriteStr(self, text.get());
}

PyObject* WriteCharPtrAndLen(CWritableOctetBuf* self, const char* ptr, Py_ssize_t length) {
  return NoneOr(Append(self, ptr, static_cast<size_t>(length)));
}

PyObject* WriteEncodedInt(CWritableOctetBuf* self, uint64_t value) {
  return NoneOr(AppendEncodedInt(self, value));
}

PyObject* Grow(CWritableOctetBuf* self, size_t size) { return NoneOr(GrowTo(self, size)); }

PyObject* Reset(CWritableOctetBuf* self) {
  self->fLength = 0;
  Py_RETURN_NONE;
}

PyObject* ToBytes(CWritableOctetBuf* self) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(self->fBuffer), self->fLength);
}

PyObject* ToBytesWithTail(CWritableOctetBuf* self, CWritableOctetBuf* tail) {
  PyObject* result = PyBytes_FromStringAndSize(nullptr, self->fLength + tail->fLength);
  if (!result) return nullptr;
  char* out = PyBytes_AS_STRING(result);
  memcpy(out, self->fBuffer, self->fLength);
  memcpy(out + self->fLength, tail->fBuffer, tail->fLength);
  return result;
}

const CWritableOctetBuf_vtab kWritableMethods = {
    WriteSingleByte, WriteBytes, WriteStr, WriteObject, WriteCharPtrAndLen,
    WriteEncodedInt, Grow,       Reset,    ToBytes,     ToBytesWithTail,
};

CWritableOctetBuf* NewWritableOctetBuf() {
  // Not zeroed: the inline array needs no initial content.
  CWritableOctetBuf* self = PyObject_New(CWritableOctetBuf, &gWritableType);
  if (!self) return nullptr;
  self->vtab = &kWritableMethods;
  self->fBuffer = self->fStaticBuffer;
  self->fAllocatedSize = octetbuf::kStaticBufferSize;
  self->fLength = 0;
  self->fInPool = false;
  return self;
}

PyObject* WritableNew(PyTypeObject*, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CWritableOctetBuf", args, kwds)) return nullptr;
  return reinterpret_cast<PyObject*>(NewWritableOctetBuf());
}

void WritableDealloc(PyObject* o) {
  auto* self = reinterpret_cast<CWritableOctetBuf*>(o);
  if (self->fBuffer != self->fStaticBuffer) PyMem_Free(self->fBuffer);
  Py_TYPE(o)->tp_free(o);
}

// An argument that must be a CWritableOctetBuf.  None fails as the attribute access
// `attr` on it would.
CWritableOctetBuf* AsWritableArg(PyObject* o, const char* name, const char* attr) {
  if (o == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%s'", attr);
    return nullptr;
  }
  if (!extkit::CheckExactArg(o, &gWritableType, name, false)) return nullptr;
  return reinterpret_cast<CWritableOctetBuf*>(o);
}

// ---------------------------------------------------------------------------
// The pool

PyObject* ReleaseWritableOctetBuf(CWritableOctetBuf* buffer) {
  // A buffer already in the pool stays there once: two entries would hand it to two
  // callers whose writes would mix.
  if (buffer->fInPool) Py_RETURN_NONE;
  buffer->fLength = 0;
  if (PyList_Append(gPool, reinterpret_cast<PyObject*>(buffer)) < 0) return nullptr;
  buffer->fInPool = true;
  Py_RETURN_NONE;
}

CWritableOctetBuf* ObtainWritableOctetBuf() {
  const Py_ssize_t n = PyList_GET_SIZE(gPool);
  if (n == 0) return NewWritableOctetBuf();
  Ref last = Ref::borrow(PyList_GET_ITEM(gPool, n - 1));
  if (PyList_SetSlice(gPool, n - 1, n, nullptr) < 0) return nullptr;
  auto* buffer = reinterpret_cast<CWritableOctetBuf*>(last.release());
  buffer->fInPool = false;
  return buffer;
}

// ---------------------------------------------------------------------------
// CEncodedOctetBufReader

// Reads one integer and advances past it.  An integer longer than eleven bytes does
// not fit in 64 bits and is never written; it is rejected with the ReadInt message
// after its eleventh byte, so the reader never looks further for its last group.
uint64_t ReadInt(CEncodedOctetBufReader* self) {
  const unsigned char* p = self->_fCurrPtr;
  const unsigned char* const end = self->_fEndPtr;
  if (p >= end) [[unlikely]] {
    PyErr_SetString(PyExc_ValueError, kReadIntTooShort);
    return kReadIntFailed;
  }
  const unsigned char first = *p++;
  if (first >= 0x80) [[likely]] {
    self->_fCurrPtr = p;
    return first - 0x80;
  }
  uint64_t value = first & 0x3F;
  for (int shift = 6, count = 1;; shift += 6) {
    if (p >= end || count == kMaxEncodedIntBytes) [[unlikely]] {
      self->_fCurrPtr = p;
      PyErr_SetString(PyExc_ValueError, kReadIntTooShort);
      return kReadIntFailed;
    }
    const unsigned char d = *p++;
    ++count;
    value |= static_cast<uint64_t>(d & 0x3F) << shift;
    if (d & 0x80) break;
  }
  self->_fCurrPtr = p;
  return value;
}

inline bool ReadIntFailed(uint64_t value) { return value == kReadIntFailed && PyErr_Occurred(); }

PyObject* ReadBytes(CEncodedOctetBufReader* self, uint64_t length) {
  const unsigned char* p = self->_fCurrPtr;
  if (length > static_cast<uint64_t>(self->_fEndPtr - p)) {
    PyErr_SetString(PyExc_ValueError, kReadBytesTooShort);
    return nullptr;
  }
  PyObject* result =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(length));
  if (result) self->_fCurrPtr = p + length;
  return result;
}

// The reader's token list, or null with AttributeError once the garbage collector has
// cleared it (only code running during that collection can still reach the reader).
PyObject* TokenList(CEncodedOctetBufReader* self) {
  PyObject* list = self->_fTokenList;
  if (list == Py_None || reinterpret_cast<PyObject*>(self->_fTempOctetBuf) == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute '_fTokenList'");
    return nullptr;
  }
  return list;
}

PyObject* ReadTokens(CEncodedOctetBufReader* self) {
  PyObject* list = TokenList(self);
  if (!list) return nullptr;
  const uint64_t count = ReadInt(self);
  if (ReadIntFailed(count)) return nullptr;
  // Every token takes at least one byte, so a corrupt count ends at the first
  // failing read.
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t length = ReadInt(self);
    if (ReadIntFailed(length)) return nullptr;
    Ref token(ReadBytes(self, length));
    if (!token || PyList_Append(list, token.get()) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* ReadTokenizedBytes(CEncodedOctetBufReader* self) {
  PyObject* list = TokenList(self);
  if (!list) return nullptr;
  CWritableOctetBuf* joined = self->_fTempOctetBuf;
  bool any_joined = false;
  for (;;) {
    const uint64_t ref = ReadInt(self);
    if (ReadIntFailed(ref)) return nullptr;
    const uint64_t index = ref >> 1;
    const Py_ssize_t count = PyList_GET_SIZE(list);
    if (index >= static_cast<uint64_t>(count)) {
      PyErr_Format(PyExc_ValueError, "Bad token reference: = %llu, token list len = %zd",
                   static_cast<unsigned long long>(index), count);
      return nullptr;
    }
    PyObject* token = PyList_GET_ITEM(list, index);  // borrowed; nothing below runs Python code
    const bool last = ref & 1;
    if (last && !any_joined) return Py_NewRef(token);
    if (!AppendBytes(joined, token)) return nullptr;
    any_joined = true;
    if (last) {
      PyObject* result = ToBytes(joined);
      joined->fLength = 0;
      return result;
    }
  }
}

PyObject* InitWithBytes(CEncodedOctetBufReader* self, PyObject* s) {
  if (!extkit::CheckExactArg(s, &PyBytes_Type, "s", false)) return nullptr;
  PyObject* list = TokenList(self);
  if (!list) return nullptr;
  extkit::SetField(self->_fBytes, s);
  self->_fStartPtr = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(s));
  self->_fCurrPtr = self->_fStartPtr;
  self->_fEndPtr = self->_fStartPtr + PyBytes_GET_SIZE(s);
  self->_fTempOctetBuf->fLength = 0;
  if (PyList_SetSlice(list, 0, PyList_GET_SIZE(list), nullptr) < 0) return nullptr;
  return ReadTokens(self);
}

PyObject* ReadStrDictInto(CEncodedOctetBufReader* self, PyObject* d, int str_keys) {
  if (!extkit::CheckExactArg(d, &PyDict_Type, "d", false)) return nullptr;
  const uint64_t count = ReadInt(self);
  if (ReadIntFailed(count)) return nullptr;
  for (uint64_t i = 0; i < count; ++i) {
    Ref key(ReadTokenizedBytes(self));
    if (!key) return nullptr;
    if (str_keys) {
      key = Ref(textkit::gShared.AsStr(key.get(), nullptr));
      if (!key) return nullptr;
    }
    Ref value(ReadTokenizedBytes(self));
    if (!value || PyDict_SetItem(d, key.get(), value.get()) < 0) return nullptr;
  }
  return Py_NewRef(d);
}

const CEncodedOctetBufReader_vtab kReaderMethods = {
    InitWithBytes, ReadInt, ReadTokens, ReadTokenizedBytes, ReadBytes, ReadStrDictInto,
};

int ReaderClear(PyObject* o) {
  auto* self = reinterpret_cast<CEncodedOctetBufReader*>(o);
  PyObject* buf = reinterpret_cast<PyObject*>(self->_fTempOctetBuf);
  self->_fTempOctetBuf = reinterpret_cast<CWritableOctetBuf*>(Py_NewRef(Py_None));
  Py_XDECREF(buf);
  extkit::SetField(self->_fTokenList, Py_None);
  return 0;
}

int ReaderTraverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<CEncodedOctetBufReader*>(o);
  Py_VISIT(self->_fTempOctetBuf);
  Py_VISIT(self->_fTokenList);
  return 0;
}

void ReaderDealloc(PyObject* o) {
  auto* self = reinterpret_cast<CEncodedOctetBufReader*>(o);
  PyObject_GC_UnTrack(o);
  Py_CLEAR(self->_fBytes);
  Py_CLEAR(self->_fTempOctetBuf);
  Py_CLEAR(self->_fTokenList);
  Py_TYPE(o)->tp_free(o);
}

PyObject* ReaderNew(PyTypeObject*, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CEncodedOctetBufReader", args, kwds)) return nullptr;
  auto* self = PyObject_GC_New(CEncodedOctetBufReader, &gReaderType);
  if (!self) return nullptr;
  self->vtab = &kReaderMethods;
  self->_fBytes = PyBytes_FromStringAndSize(nullptr, 0);
  self->_fStartPtr = self->_fEndPtr = self->_fCurrPtr = nullptr;
  self->_fTempOctetBuf = NewWritableOctetBuf();
  self->_fTokenList = PyList_New(0);
  Ref owned(reinterpret_cast<PyObject*>(self));
  if (!self->_fBytes || !self->_fTempOctetBuf || !self->_fTokenList) return nullptr;
  PyObject_GC_Track(self);
  return owned.release();
}

// ---------------------------------------------------------------------------
// Python forms

namespace py {

template <class Object>
Object* Self(PyObject* self) {
  return reinterpret_cast<Object*>(self);
}
CWritableOctetBuf* Writable(PyObject* self) { return Self<CWritableOctetBuf>(self); }
CEncodedOctetBufReader* Reader(PyObject* self) { return Self<CEncodedOctetBufReader>(self); }

const char* const kNoNames[] = {nullptr};
const char* const kSNames[] = {"s", nullptr};

// The methods that take one unsigned integer, at most `max`.
template <class Object, class Arg, PyObject* (*Method)(Object*, Arg)>
PyObject* OneUnsigned(const extkit::Params& params, unsigned long long max, const char* what,
                      PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  PyObject* a[1];
  unsigned long long value;
  if (!extkit::ParseArgs(params, args, nargs, kwnames, a) ||
      !extkit::ToUnsigned(a[0], max, what, &value)) {
    return nullptr;
  }
  return Method(Self<Object>(self), static_cast<Arg>(value));
}

EXTKIT_FASTCALL(WriteSingleByte) {
  static const char* const kNames[] = {"val", nullptr};
  static const extkit::Params kParams{"WriteSingleByte", kNames, 1};
  return OneUnsigned<CWritableOctetBuf, unsigned char, ::WriteSingleByte>(
      kParams, 255, "unsigned char", self, args, nargs, kwnames);
}

// The methods that take one object and hand it on unconverted.
template <class Object, PyObject* (*Method)(Object*, PyObject*)>
PyObject* OneObject(const extkit::Params& params, PyObject* self, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!extkit::ParseArgs(params, args, nargs, kwnames, a)) return nullptr;
  return Method(Self<Object>(self), a[0]);
}

EXTKIT_FASTCALL(WriteBytes) {
  static const extkit::Params kParams{"WriteBytes", kSNames, 1};
  return OneObject<CWritableOctetBuf, ::WriteBytes>(kParams, self, args, nargs, kwnames);
}

EXTKIT_FASTCALL(WriteStr) {
  static const extkit::Params kParams{"WriteStr", kSNames, 1};
  return OneObject<CWritableOctetBuf, ::WriteStr>(kParams, self, args, nargs, kwnames);
}

EXTKIT_FASTCALL(WriteObject) {
  static const char* const kNames[] = {"o", nullptr};
  static const extkit::Params kParams{"WriteObject", kNames, 1};
  return OneObject<CWritableOctetBuf, ::WriteObject>(kParams, self, args, nargs, kwnames);
}

EXTKIT_FASTCALL(WriteCharPtrAndLen) {
  static const char* const kNames[] = {"ptr", "length", nullptr};
  static const extkit::Params kParams{"WriteCharPtrAndLen", kNames, 2};
  PyObject* a[2];
  Py_ssize_t length;
  const char* ptr;
  Py_ssize_t size;
  // `length` is converted before the bytes are located: its __index__ may resize a
  // bytearray given as `ptr`.
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[1], &length) ||
      !extkit::ToBytePtr(a[0], &ptr, &size) || !extkit::CheckWithin(length, 0, size, "length")) {
    return nullptr;
  }
  return ::WriteCharPtrAndLen(Writable(self), ptr, length);
}

EXTKIT_FASTCALL(WriteEncodedInt) {
  static const char* const kNames[] = {"value", nullptr};
  static const extkit::Params kParams{"WriteEncodedInt", kNames, 1};
  return OneUnsigned<CWritableOctetBuf, uint64_t, ::WriteEncodedInt>(
      kParams, UINT64_MAX, "uint64_t", self, args, nargs, kwnames);
}

// The methods without arguments.
template <class Object, PyObject* (*Method)(Object*)>
PyObject* NoArgs(const extkit::Params& params, PyObject* self, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames) {
  if (!extkit::ParseArgs(params, args, nargs, kwnames, nullptr)) return nullptr;
  return Method(Self<Object>(self));
}

EXTKIT_FASTCALL(Reset) {
  static const extkit::Params kParams{"Reset", kNoNames, 0};
  return NoArgs<CWritableOctetBuf, ::Reset>(kParams, self, args, nargs, kwnames);
}

EXTKIT_FASTCALL(ToBytes) {
  static const extkit::Params kParams{"ToBytes", kNoNames, 0};
  return NoArgs<CWritableOctetBuf, ::ToBytes>(kParams, self, args, nargs, kwnames);
}

EXTKIT_FASTCALL(ToBytesWithTail) {
  static const char* const kNames[] = {"tail", nullptr};
  static const extkit::Params kParams{"ToBytesWithTail", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  CWritableOctetBuf* tail = AsWritableArg(a[0], "tail", "fLength");
  if (!tail) return nullptr;
  return ::ToBytesWithTail(Writable(self), tail);
}

// Counts the grown heap block with the object, so that sys.getsizeof shows it (the
// tests read the capacity from it).
PyObject* SizeOf(PyObject* self, PyObject*) {
  const CWritableOctetBuf* buf = Writable(self);
  size_t size = Py_TYPE(self)->tp_basicsize;
  if (buf->fBuffer != buf->fStaticBuffer) size += buf->fAllocatedSize;
  return PyLong_FromSize_t(size);
}

PyMethodDef gWritableMethods[] = {
    EXTKIT_METHOD_ENTRY("WriteSingleByte", WriteSingleByte, nullptr),
    EXTKIT_METHOD_ENTRY("WriteBytes", WriteBytes, nullptr),
    EXTKIT_METHOD_ENTRY("WriteStr", WriteStr, nullptr),
    EXTKIT_METHOD_ENTRY("WriteObject", WriteObject, nullptr),
    EXTKIT_METHOD_ENTRY("WriteCharPtrAndLen", WriteCharPtrAndLen, nullptr),
    EXTKIT_METHOD_ENTRY("WriteEncodedInt", WriteEncodedInt, nullptr),
    EXTKIT_METHOD_ENTRY("Reset", Reset, nullptr),
    EXTKIT_METHOD_ENTRY("ToBytes", ToBytes, nullptr),
    EXTKIT_METHOD_ENTRY("ToBytesWithTail", ToBytesWithTail, nullptr),
    {"__sizeof__", SizeOf, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

EXTKIT_FASTCALL(ObtainWritableOctetBuf) {
  static const extkit::Params kParams{"ObtainWritableOctetBuf", kNoNames, 0};
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, nullptr)) return nullptr;
  return reinterpret_cast<PyObject*>(::ObtainWritableOctetBuf());
}

EXTKIT_FASTCALL(ReleaseWritableOctetBuf) {
  static const char* const kNames[] = {"buffer", nullptr};
  static const extkit::Params kParams{"ReleaseWritableOctetBuf", kNames, 1};
  PyObject* a[1];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  CWritableOctetBuf* buffer = AsWritableArg(a[0], "buffer", "Reset");
  if (!buffer) return nullptr;
  return ::ReleaseWritableOctetBuf(buffer);
}

PyMethodDef gPoolFunctions[] = {
    EXTKIT_METHOD_ENTRY("ObtainWritableOctetBuf", ObtainWritableOctetBuf, nullptr),
    EXTKIT_METHOD_ENTRY("ReleaseWritableOctetBuf", ReleaseWritableOctetBuf, nullptr),
    {nullptr, nullptr, 0, nullptr}};

EXTKIT_FASTCALL(InitWithBytes) {
  static const extkit::Params kParams{"InitWithBytes", kSNames, 1};
  return OneObject<CEncodedOctetBufReader, ::InitWithBytes>(kParams, self, args, nargs, kwnames);
}

EXTKIT_FASTCALL(ReadInt) {
  static const extkit::Params kParams{"ReadInt", kNoNames, 0};
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, nullptr)) return nullptr;
  const uint64_t value = ::ReadInt(Reader(self));
  if (ReadIntFailed(value)) return nullptr;
  return PyLong_FromUnsignedLongLong(value);
}

EXTKIT_FASTCALL(ReadTokens) {
  static const extkit::Params kParams{"ReadTokens", kNoNames, 0};
  return NoArgs<CEncodedOctetBufReader, ::ReadTokens>(kParams, self, args, nargs, kwnames);
}

EXTKIT_FASTCALL(ReadTokenizedBytes) {
  static const extkit::Params kParams{"ReadTokenizedBytes", kNoNames, 0};
  return NoArgs<CEncodedOctetBufReader, ::ReadTokenizedBytes>(kParams, self, args, nargs,
                                                              kwnames);
}

EXTKIT_FASTCALL(ReadBytes) {
  static const char* const kNames[] = {"length", nullptr};
  static const extkit::Params kParams{"ReadBytes", kNames, 1};
  return OneUnsigned<CEncodedOctetBufReader, uint64_t, ::ReadBytes>(
      kParams, UINT64_MAX, "uint64_t", self, args, nargs, kwnames);
}

EXTKIT_FASTCALL(ReadStrDictInto) {
  static const char* const kNames[] = {"d", "str_keys", nullptr};
  static const extkit::Params kParams{"ReadStrDictInto", kNames, 2};
  PyObject* a[2];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  const int str_keys = PyObject_IsTrue(a[1]);
  if (str_keys < 0) return nullptr;
  return ::ReadStrDictInto(Reader(self), a[0], str_keys);
}

PyMethodDef gReaderMethods[] = {
    EXTKIT_METHOD_ENTRY("InitWithBytes", InitWithBytes, nullptr),
    EXTKIT_METHOD_ENTRY("ReadInt", ReadInt, nullptr),
    EXTKIT_METHOD_ENTRY("ReadTokens", ReadTokens, nullptr),
    EXTKIT_METHOD_ENTRY("ReadTokenizedBytes", ReadTokenizedBytes, nullptr),
    EXTKIT_METHOD_ENTRY("ReadBytes", ReadBytes, nullptr),
    EXTKIT_METHOD_ENTRY("ReadStrDictInto", ReadStrDictInto, nullptr),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace py

// ---------------------------------------------------------------------------
// Loading

int Body(PyObject* module) {
  if (extkit::Export(module, octetbuf::kReleaseWritableOctetBuf, &ReleaseWritableOctetBuf) < 0 ||
      extkit::Export(module, octetbuf::kObtainWritableOctetBuf, &ObtainWritableOctetBuf) < 0) {
    return -1;
  }

  gWritableType.tp_new = WritableNew;
  gWritableType.tp_dealloc = WritableDealloc;
  if (extkit::PublishType(module, &gWritableType, &kWritableMethods) < 0) return -1;
  gReaderType.tp_new = ReaderNew;
  gReaderType.tp_dealloc = ReaderDealloc;
  gReaderType.tp_traverse = ReaderTraverse;
  gReaderType.tp_clear = ReaderClear;
  if (extkit::PublishType(module, &gReaderType, &kReaderMethods) < 0) return -1;

  if (textkit::ImportShared() < 0) return -1;

  if (extkit::BindInlineFunctions(module, textkit::gInlineFunctionDefs, textkit::kModuleName) < 0 ||
      extkit::AddMethods(&gWritableType, py::gWritableMethods) < 0) {
    return -1;
  }
  Py_XSETREF(gPool, PyList_New(0));
  if (!gPool || PyModule_AddFunctions(module, py::gPoolFunctions) < 0) return -1;
  return extkit::AddMethods(&gReaderType, py::gReaderMethods);
}

}  // namespace

EXTKIT_MODULE(octetbuf, "pysource.octetbuf", Body)
