// pysource.octetbuf: the writable byte buffer with its pool, and the reader of the
// encoded byte format.
#include "pysource/octetbuf.h"

#include <cstring>

#include "extkit/args.h"
#include "extkit/methodkinds.h"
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
// UINT64_MAX is also a value the format can carry, so on its own it does not mean failure;
// ReadIntFailed asks for a pending exception as well.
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
  // `size` is the total capacity wanted, not an increment. The comparison is strict, so a byte
  // stays free: with 4096 allocated, a length of 4095 still fits, while 4096 grows the block to
  // 4096 + 4096 = 8192.
  if (size < self->fAllocatedSize) return true;
  unsigned char* block = nullptr;
  // PyMem refuses sizes above PY_SSIZE_T_MAX; the test keeps the sum from wrapping.
  if (size <= static_cast<size_t>(PY_SSIZE_T_MAX) - kGrowMargin) {
    // The inline array is part of the object and no heap block, so realloc must not see it. The
    // first growth allocates a block and copies the fLength bytes in use; later ones leave the
    // copying to realloc.
    if (self->fBuffer == self->fStaticBuffer) {
      block = static_cast<unsigned char*>(PyMem_Malloc(size + kGrowMargin));
      if (block) memcpy(block, self->fStaticBuffer, self->fLength);
    } else {
      block = static_cast<unsigned char*>(PyMem_Realloc(self->fBuffer, size + kGrowMargin));
    }
  }
  // A failed realloc leaves the old block in place. As the result went to `block` first, the
  // buffer still has its contents and capacity here.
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

// `data` must not point into this buffer's own storage: EnsureRoom may move the block before the
// copy reads from it. fLength moves after the copy, so a failed growth leaves the buffer
// unchanged.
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

// Writes the UTF-8 form, so the length grows by bytes and not characters. That text is cached in
// the string and owned by it, so nothing is freed here.
bool AppendStr(CWritableOctetBuf* self, PyObject* s) {
  if (!extkit::CheckExactArg(s, &PyUnicode_Type, "s", false)) return false;
  Py_ssize_t n;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n);
  return utf8 && Append(self, utf8, n);
}

// The in-place path needs more than kMaxEncodedIntLen bytes free, whatever the value's own length.
// With 11 or fewer left even a one-byte value takes the slow path, where AppendByte grows the
// block if that byte needs it.
bool AppendEncodedInt(CWritableOctetBuf* self, uint64_t value) {
  if (octetbuf::AppendEncodedIntInPlace(self, value)) return true;
  // Near the end of the buffer the bytes go one at a time, so that a failed growth
  // keeps those before it.
  unsigned char bytes[octetbuf::kMaxEncodedIntLen];
  const size_t n = octetbuf::EncodeInt(value, bytes);
  for (size_t i = 0; i < n; ++i) {
    if (!AppendByte(self, bytes[i])) return false;
  }
  return true;
}

PyObject* WriteSingleByte(CWritableOctetBuf* self, unsigned char val) {
  return extkit::NoneOrFailure(AppendByte(self, val));
}
PyObject* WriteBytes(CWritableOctetBuf* self, PyObject* s) { return extkit::NoneOrFailure(AppendBytes(self, s)); }
PyObject* WriteStr(CWritableOctetBuf* self, PyObject* s) { return extkit::NoneOrFailure(AppendStr(self, s)); }

// Anything but bytes or str is written as its str() text: the integer 12 becomes the two
// characters "12", not an encoded integer, and None becomes "None".
PyObject* WriteObject(CWritableOctetBuf* self, PyObject* o) {
  if (PyBytes_Check(o)) return WriteBytes(self, o);
  if (PyUnicode_Check(o)) return WriteStr(self, o);
  Ref text(PyObject_Str(o));
  if (!text) return nullptr;
  return WriteStr(self, text.get());
}

PyObject* WriteCharPtrAndLen(CWritableOctetBuf* self, const char* ptr, Py_ssize_t length) {
  return extkit::NoneOrFailure(Append(self, ptr, static_cast<size_t>(length)));
}

PyObject* WriteEncodedInt(CWritableOctetBuf* self, uint64_t value) {
  return extkit::NoneOrFailure(AppendEncodedInt(self, value));
}

PyObject* Grow(CWritableOctetBuf* self, size_t size) { return extkit::NoneOrFailure(GrowTo(self, size)); }

// Keeps the heap block and its capacity, so a buffer that has grown does not have to grow again
// for output of the same size.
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

// The entries are matched by position to CWritableOctetBuf_vtab. Several share a signature,
// WriteBytes and WriteStr for instance, so swapping them would compile and misdirect callers going
// through the table.
const CWritableOctetBuf_vtab kWritableMethods = {
    WriteSingleByte, WriteBytes, WriteStr, WriteObject, WriteCharPtrAndLen,
    WriteEncodedInt, Grow,       Reset,    ToBytes,     ToBytesWithTail,
};

CWritableOctetBuf* NewWritableOctetBuf() {
  // Not zeroed: the inline array needs no initial content.
  CWritableOctetBuf* self = PyObject_New(CWritableOctetBuf, &gWritableType);
  if (!self) return nullptr;
  self->vtab = &kWritableMethods;
  // fBuffer points into the object itself until the first growth, so the struct must not be copied
  // or moved as raw memory.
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

// ---------------------------------------------------------------------------
// The pool

PyObject* ReleaseWritableOctetBuf(CWritableOctetBuf* buffer) {
  // A buffer already in the pool stays there once: two entries would hand it to two
  // callers whose writes would mix.
  if (buffer->fInPool) Py_RETURN_NONE;
  // Emptied on the way in, so a buffer obtained later starts at length 0 with whatever capacity it
  // had grown to. fInPool is set once the append has succeeded; if it fails, the buffer stays
  // unmarked and can be released again.
  buffer->fLength = 0;
  if (PyList_Append(gPool, reinterpret_cast<PyObject*>(buffer)) < 0) return nullptr;
  buffer->fInPool = true;
  Py_RETURN_NONE;
}

CWritableOctetBuf* ObtainWritableOctetBuf() {
  const Py_ssize_t n = PyList_GET_SIZE(gPool);
  if (n == 0) return NewWritableOctetBuf();
  // `last` holds its own reference while the slice deletion drops the list's; release() then
  // passes it to the caller. Taking from the end shifts no other entries.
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
  // A new reader has all three pointers null, so a read before InitWithBytes ends here with the
  // same error as one at the end of the input.
  if (p >= end) [[unlikely]] {
    PyErr_SetString(PyExc_ValueError, kReadIntTooShort);
    return kReadIntFailed;
  }
  const unsigned char first = *p++;
  if (first >= 0x80) [[likely]] {
    self->_fCurrPtr = p;
    return first - 0x80;
  }
  // A first byte below 0x80 carries the lowest six bits, and more bytes follow. 300 is stored as
  // 0x6C 0xC4: 0x6C gives 44, then 0xC4 gives 4, shifted by 6 to 256, and its high bit ends the
  // loop with 44 + 256 = 300.
  uint64_t value = first & 0x3F;
  for (int shift = 6, count = 1;; shift += 6) {
    // The count limit also bounds the shift: the eleventh byte is shifted by 60, and a twelfth
    // would need 66, beyond the width of the type. On failure the cursor is left after the bytes
    // already taken.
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
  // The length is compared with the bytes that remain, since forming p + length could overflow for
  // a huge value. Past this test it also fits Py_ssize_t, as the cast below requires.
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
    extkit::RaiseNoneAttribute("_fTokenList");
    return nullptr;
  }
  return list;
}

// Appends to the list without emptying it. Token references count from the list's start, so
// InitWithBytes clears it first. A failure partway leaves the tokens read so far in the list.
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
    // Each reference holds the token index above its lowest bit, and that bit marks the last
    // piece. References 4 and 7 join token 2 (4 >> 1) with token 3 (7 >> 1, low bit set).
    const uint64_t index = ref >> 1;
    const Py_ssize_t count = PyList_GET_SIZE(list);
    if (index >= static_cast<uint64_t>(count)) {
      PyErr_Format(PyExc_ValueError, "Bad token reference: = %llu, token list len = %zd",
                   static_cast<unsigned long long>(index), count);
      return nullptr;
    }
    PyObject* token = PyList_GET_ITEM(list, index);  // borrowed; nothing below runs Python code
    const bool last = ref & 1;
    // A value of a single token is the list's own object, returned with no copy.
    if (last && !any_joined) return Py_NewRef(token);
    if (!AppendBytes(joined, token)) return nullptr;
    any_joined = true;
    if (last) {
      PyObject* result = ToBytes(joined);
      // The buffer is emptied even when ToBytes fails, since the next joined value is appended to
      // whatever it holds.
      joined->fLength = 0;
      return result;
    }
  }
}

PyObject* InitWithBytes(CEncodedOctetBufReader* self, PyObject* s) {
  if (!extkit::CheckExactArg(s, &PyBytes_Type, "s", false)) return nullptr;
  PyObject* list = TokenList(self);
  if (!list) return nullptr;
  // The three pointers below point into `s`, so the reader keeps a reference to it for as long as
  // they are in use.
  extkit::SetField(self->_fBytes, s);
  self->_fStartPtr = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(s));
  self->_fCurrPtr = self->_fStartPtr;
  self->_fEndPtr = self->_fStartPtr + PyBytes_GET_SIZE(s);
  self->_fTempOctetBuf->fLength = 0;
  if (PyList_SetSlice(list, 0, PyList_GET_SIZE(list), nullptr) < 0) return nullptr;
  return ReadTokens(self);
}

// Reads a pair count, then key and value in turn, each as tokenized bytes. Values stay bytes; keys
// become str when `str_keys` is nonzero. A later duplicate key wins, and a failure partway leaves
// the pairs stored so far in `d`. The result is `d` itself.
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

// None, not null, is what TokenList tests for, so a reader reached during collection raises an
// exception. The field is replaced before the old buffer is released. _fBytes stays, as the read
// pointers refer to its contents.
int ReaderClear(PyObject* o) {
  auto* self = reinterpret_cast<CEncodedOctetBufReader*>(o);
  PyObject* buf = reinterpret_cast<PyObject*>(self->_fTempOctetBuf);
  self->_fTempOctetBuf = reinterpret_cast<CWritableOctetBuf*>(Py_NewRef(Py_None));
  Py_XDECREF(buf);
  extkit::SetField(self->_fTokenList, Py_None);
  return 0;
}

// _fBytes is left out because a bytes object holds no references and cannot close a cycle.
int ReaderTraverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<CEncodedOctetBufReader*>(o);
  Py_VISIT(self->_fTempOctetBuf);
  Py_VISIT(self->_fTokenList);
  return 0;
}

void ReaderDealloc(PyObject* o) {
  auto* self = reinterpret_cast<CEncodedOctetBufReader*>(o);
  // Untracked first, so that a collection started while the fields are being released does not
  // visit a half-cleared reader.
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
  // PyObject_GC_New leaves these fields uninitialized. They are all set before `owned` exists,
  // because on a failed allocation its destructor runs ReaderDealloc, which reads the three object
  // fields and accepts null in them.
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

using extkit::Arg;
using extkit::Function;
using extkit::Method;
using AsAny = extkit::AsObject<>;
using Uint64 = extkit::Unsigned<uint64_t, UINT64_MAX, "uint64_t">;
// A buffer argument; None fails as reading `Attr` from it would.
template <extkit::FixedName Attr>
using WritableArg = extkit::ExactOrNoneAttribute<CWritableOctetBuf, &gWritableType, Attr>;

// `length` is converted before the bytes are located: its __index__ may resize a
// bytearray given as `ptr`.
PyObject* WriteCharPtrAndLenForm(CWritableOctetBuf* self, PyObject* ptr, Py_ssize_t length) {
  const char* bytes;
  Py_ssize_t size;
  if (!extkit::ToBytePtr(ptr, &bytes, &size) || !extkit::CheckWithin(length, 0, size, "length")) {
    return nullptr;
  }
  return ::WriteCharPtrAndLen(self, bytes, length);
}

// Counts the grown heap block with the object, so that sys.getsizeof shows it (the
// tests read the capacity from it).
Py_ssize_t SizeOf(CWritableOctetBuf* self) {
  size_t size = Py_TYPE(self)->tp_basicsize;
  if (self->fBuffer != self->fStaticBuffer) size += self->fAllocatedSize;
  return static_cast<Py_ssize_t>(size);
}

PyMethodDef gWritableMethods[] = {
    Method<::WriteSingleByte, "WriteSingleByte", AsAny,
           Arg<"val", extkit::Unsigned<unsigned char, 255, "unsigned char">>>::Def(),
    Method<::WriteBytes, "WriteBytes", AsAny, Arg<"s">>::Def(),
    Method<::WriteStr, "WriteStr", AsAny, Arg<"s">>::Def(),
    Method<::WriteObject, "WriteObject", AsAny, Arg<"o">>::Def(),
    Method<WriteCharPtrAndLenForm, "WriteCharPtrAndLen", AsAny, Arg<"ptr">, Arg<"length">>::Def(),
    Method<::WriteEncodedInt, "WriteEncodedInt", AsAny, Arg<"value", Uint64>>::Def(),
    Method<::Reset, "Reset", AsAny>::Def(),
    Method<::ToBytes, "ToBytes", AsAny>::Def(),
    Method<::ToBytesWithTail, "ToBytesWithTail", AsAny, Arg<"tail", WritableArg<"fLength">>>::Def(),
    Method<SizeOf, "__sizeof__", extkit::AsCount<>>::NoArgsDef(),
    extkit::kEndMethods};

PyMethodDef gPoolFunctions[] = {
    Function<::ObtainWritableOctetBuf, "ObtainWritableOctetBuf",
             extkit::AsObject<CWritableOctetBuf, &gWritableType>>::Def(),
    Function<::ReleaseWritableOctetBuf, "ReleaseWritableOctetBuf", AsAny,
             Arg<"buffer", WritableArg<"Reset">>>::Def(),
    extkit::kEndMethods};

PyMethodDef gReaderMethods[] = {
    Method<::InitWithBytes, "InitWithBytes", AsAny, Arg<"s">>::Def(),
    Method<::ReadInt, "ReadInt", extkit::AsUnsigned<uint64_t>>::Def(),
    Method<::ReadTokens, "ReadTokens", AsAny>::Def(),
    Method<::ReadTokenizedBytes, "ReadTokenizedBytes", AsAny>::Def(),
    Method<::ReadBytes, "ReadBytes", AsAny, Arg<"length", Uint64>>::Def(),
    Method<::ReadStrDictInto, "ReadStrDictInto", AsAny, Arg<"d">,
           Arg<"str_keys", extkit::Truth>>::Def(),
    extkit::kEndMethods};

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
  // The pool functions use gPool without a null test, so the list exists before they are added to
  // the module. If the body runs again, Py_XSETREF drops the old pool.
  Py_XSETREF(gPool, PyList_New(0));
  if (!gPool || PyModule_AddFunctions(module, py::gPoolFunctions) < 0) return -1;
  return extkit::AddMethods(&gReaderType, py::gReaderMethods);
}

}  // namespace

EXTKIT_MODULE(octetbuf, "pysource.octetbuf", Body)
