// pysource.factcodec: the codec of scope facts records.  The module's classes, their
// construction, collector slots and method tables, their Python forms, and what the
// module binds of the other analysis modules at load.  It creates and publishes its
// classes before it binds anything, so that scoperec, which binds them while this
// module binds from scoperec, may be loaded first or second.
#include "pysource/factcodec.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extkit/debugchecks.h"
#include "extkit/errors.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/names.h"
#include "extkit/objectset.h"
#include "pysource/sharedlayouts.h"

namespace factcodec {

// The str forms of a token table's tokens as dict keys, each made at its first read
// and kept with the token it was made from: a record's keys then share one str per
// name, hashed once, and a list entry that is no longer that token is decoded again.
class TokenStrs {
 public:
  // The str of `tok`, entry `index` of a decode list of `size` entries, as
  // textkit's AsStr gives it; a new reference.  `tok` is exactly bytes.
  PyObject* Of(Py_ssize_t index, PyObject* tok, Py_ssize_t size) {
    if (static_cast<size_t>(index) >= entries_.size()) entries_.resize(static_cast<size_t>(size));
    Entry& e = entries_[static_cast<size_t>(index)];
    if (e.token.get() != tok) {
      extkit::Ref str(textkit::gShared.AsStr(tok, nullptr));
      if (!str) return nullptr;
      e.token = extkit::Ref::borrow(tok);
      e.str = std::move(str);
    }
    return Py_NewRef(e.str.get());
  }

 private:
  struct Entry {
    extkit::Ref token;  // held, so that its address names no other object
    extkit::Ref str;
  };
  std::vector<Entry> entries_;
};

// Pieces by their bytes with an id each, and the pieces in the order they were added.
// It serves two ways: as the ids a watched token table gave pieces, so that a piece met
// again is answered without a bytes object and a look-up in the table (only what the
// table answered is kept; anything done to the table but an addition drops its ids),
// and as the tokens of a table whose dict no caller has had, ids given in order.
class PieceIds {
 public:
  // The key of a piece: its bytes themselves up to seven of them (most names), which
  // then need no comparison, else a hash of them with its length in the top byte, all
  // ones from 255 bytes on; a short piece's top byte is its length too, below eight.
  static uint64_t KeyOf(const char* p, Py_ssize_t n) {
    if (n <= 7) return extkit::AsciiStrCache::ShortKey(p, n);
    const uint64_t top = static_cast<uint64_t>(n < kLongest ? n : kLongest) << 56;
    return extkit::HashBytes(p, n) >> 8 | top;
  }

  // The id of piece p[0, n) of key h, when known.  A slot holds the key and the id, so
  // that a short piece is answered from its slot alone; a long piece of the same key is
  // compared with the bytes at the slot's start, its length known from the key, and
  // only one of 255 bytes or more needs its end.  Inlined at each use, its rare paths
  // apart: a call per piece otherwise costs about what the probe does.
  [[gnu::always_inline]] bool Find(const char* p, Py_ssize_t n, uint64_t h, uint64_t* id) {
    if (mask_ == 0) [[unlikely]] {
      if (Count() == 0 || !Reindex()) return false;
    }
    for (size_t i = Spread(h);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.at == kEmpty) return false;
      if (slot.hash == h && (n <= 7 || SameLong(slot, p, static_cast<size_t>(n)))) {
        *id = slot.id;
        return true;
      }
    }
  }

  // Starts fetching the first slot Find reads for key h.
  void Prefetch(uint64_t h) const {
    if (mask_ != 0) __builtin_prefetch(&slots_[Spread(h)]);
  }

  // Keeps the id of a piece Find does not know; false, keeping nothing, when memory is
  // short or the piece or its id is past what a slot can name.
  bool Add(const char* p, Py_ssize_t n, uint64_t h, uint64_t id) {
    if (packed_count_ != 0) return false;  // packed pieces are indexed by Find first
    const size_t count = ends_.size();
    const size_t start = pieces_.size();
    if (count >= kEmpty || id > UINT32_MAX || static_cast<size_t>(n) >= kEmpty - start) {
      return false;
    }
    // Pieces without their index here are ones Find could not index again.
    if (count != 0 && slots_.empty()) return false;
    if (count == 0) first_id_ = id;
    consecutive_ = consecutive_ && id == first_id_ + count;
    try {
      // Filled to three quarters: a write reads a slot for every piece, and the smaller
      // table stays in the caches better than the probes it saves cost.
      if ((count + 1) * 4 > slots_.size() * 3) Grow();
      pieces_.append(p, static_cast<size_t>(n));
      ends_.push_back(static_cast<uint32_t>(pieces_.size()));
    } catch (const std::bad_alloc&) {
      pieces_.resize(start);
      ends_.resize(count);
      return false;
    }
    const bool longest = n >= kLongest;
    Place(Slot{h, static_cast<uint32_t>(longest ? count : start), static_cast<uint32_t>(id)});
    return true;
  }

  // The number of pieces kept.
  size_t Count() const { return packed_count_ != 0 ? packed_count_ : ends_.size(); }

  // Calls f(i, piece i) for the pieces in the order added, until it returns false;
  // whether none did.
  template <class F>
  bool ForEachPiece(F&& f) const;

  // Drops the index and packs the pieces, each one's length (the codec's integer
  // encoding, a byte for most) before its bytes, where the ids follow the order the
  // pieces were added in (a table's own), so that the index can be made again from
  // them: a file's table, once written, is seldom added to, and every file's is kept
  // while its records are.  The next Find unpacks and indexes the pieces again.
  void Compact() {
    if (!consecutive_ || ends_.empty()) return;
    std::vector<Slot>().swap(slots_);
    mask_ = 0;
    shift_ = 0;
    try {
      std::string packed(PackedSize(), '\0');
      WritePacked(reinterpret_cast<unsigned char*>(packed.data()));
      packed_.swap(packed);
    } catch (const std::bad_alloc&) {
      return;  // the pieces stay as they are: only memory is lost
    }
    packed_count_ = ends_.size();
    std::string().swap(pieces_);
    std::vector<uint32_t>().swap(ends_);
  }

  // The pieces as Compact packs them, which is how a token table lists them after its
  // count: the size they take, and their packing written at `out`.
  size_t PackedSize() const {
    if (packed_count_ != 0) return packed_.size();
    unsigned char scratch[octetbuf::kMaxEncodedIntLen];
    size_t size = pieces_.size();
    for (size_t i = 0; i < ends_.size(); ++i) size += octetbuf::EncodeInt(PieceSize(i), scratch);
    return size;
  }
  void WritePacked(unsigned char* out) const {
    if (packed_count_ != 0) {
      memcpy(out, packed_.data(), packed_.size());
      return;
    }
    for (size_t i = 0; i < ends_.size(); ++i) {
      const size_t n = PieceSize(i);
      out += octetbuf::EncodeInt(n, out);
      if (n != 0) memcpy(out, Start(i), n);
      out += n;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr Py_ssize_t kLongest = 0xFF;  // a long key's top byte from this length on
  struct Slot {
    uint64_t hash;
    // Where the piece starts in `pieces_`; for one of kLongest bytes or more, its index
    // in `ends_`.
    uint32_t at = kEmpty;
    uint32_t id;
  };

  // The first slot of key h: the top bits of a product, which every bit of the key
  // reaches (a short key's low bits are its first bytes, which many names share).
  size_t Spread(uint64_t h) const {
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  // Whether long piece p[0, n) is the one of `slot`, whose key is p's: up to sixteen
  // bytes as two overlapping words each, more compared apart.
  bool SameLong(const Slot& slot, const char* p, size_t n) const {
    if (n > 16) return SameLonger(slot, p, n);
    const char* a = pieces_.data() + slot.at;
    uint64_t a0, a1, b0, b1;
    memcpy(&a0, a, 8);
    memcpy(&b0, p, 8);
    memcpy(&a1, a + n - 8, 8);
    memcpy(&b1, p + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }

  // SameLong past sixteen bytes, which few names are.
  [[gnu::noinline]] bool SameLonger(const Slot& slot, const char* p, size_t n) const {
    if (n < static_cast<size_t>(kLongest)) return memcmp(pieces_.data() + slot.at, p, n) == 0;
    return PieceSize(slot.at) == n && memcmp(Start(slot.at), p, n) == 0;
  }

  const char* Start(size_t i) const { return pieces_.data() + (i ? ends_[i - 1] : 0); }
  size_t PieceSize(size_t i) const { return ends_[i] - (i ? ends_[i - 1] : 0); }

  void Place(const Slot& slot) {
    size_t i = Spread(slot.hash);
    while (slots_[i].at != kEmpty) i = (i + 1) & mask_;
    slots_[i] = slot;
  }

  // The pieces Compact packed, as Add keeps them; false, with nothing changed, when
  // memory is short.
  bool Unpack();

  // The index of the pieces Compact dropped, made again with the size Add would have
  // grown it to; false, with none, when memory is short.
  [[gnu::noinline]] bool Reindex() {
    if (packed_count_ != 0 && !Unpack()) return false;
    const size_t count = ends_.size();
    size_t size = 64;
    while ((count + 1) * 4 > size * 3) size *= 2;
    try {
      slots_.assign(size, Slot{});
    } catch (const std::bad_alloc&) {
      return false;
    }
    mask_ = size - 1;
    shift_ = std::countl_zero(uint64_t{mask_});
    for (size_t i = 0; i < count; ++i) {
      const size_t n = PieceSize(i);
      const bool longest = n >= static_cast<size_t>(kLongest);
      const uint32_t at = static_cast<uint32_t>(longest ? i : i ? ends_[i - 1] : 0);
      Place(Slot{KeyOf(Start(i), static_cast<Py_ssize_t>(n)), at,
                 static_cast<uint32_t>(first_id_ + i)});
    }
    return true;
  }

  // Also where the first piece comes: the lists then start with room for a small file's.
  void Grow() {
    if (slots_.empty()) {
      pieces_.reserve(512);
      ends_.reserve(32);
    }
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    shift_ = std::countl_zero(uint64_t{mask_});
    for (const Slot& slot : old) {
      if (slot.at != kEmpty) Place(slot);
    }
  }

  std::vector<Slot> slots_;  // empty or a power of two
  size_t mask_ = 0;           // the number of slots less one, once there are any
  int shift_ = 0;             // the bits of a product past those of a slot's index
  std::string pieces_;
  std::vector<uint32_t> ends_;  // where each piece ends in `pieces_`
  std::string packed_;          // the pieces once Compact packed them, the two above empty
  size_t packed_count_ = 0;     // the number of pieces in `packed_`, 0 while unpacked
  uint64_t first_id_ = 0;       // the id of the first piece
  bool consecutive_ = true;     // whether piece i's id is first_id_ + i
};

namespace {

using extkit::Obj;
using extkit::Ref;

// What the codec binds at load, beyond the shared layouts.
struct Imported {
  PyTypeObject* scope_dependant_cache = nullptr;
  PyTypeObject* derived_refinement_policy = nullptr;
  PyTypeObject* info_cache = nullptr;
  textkit::AsUtf8_fn* AsUtf8 = nullptr;
  textkit::AsStrFromPtr_fn* AsStrFromPtr = nullptr;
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

scoperec::CScopeRec* Rec(PyObject* o) { return reinterpret_cast<scoperec::CScopeRec*>(o); }

// ---------------------------------------------------------------------------
// The fixed token alphabet and its byte tables.  The ids belong to the stored forms:
// a blob written with one alphabet reads back only with the same one.

constexpr const char* kAlphabet[] = {
    "",   " ",  ".",  ")",  "(",  ",",  "[",  "]",  ";",  "|0|", ":C", ":g", ":a", ":i", "0",
    "1",  ":l", ":n", ":L", ":s", ":m", "2",  "3",  ":",  ":d",  ":c", ":f", ":p", ":y", ":t",
    ":N", ":O", ":u", ":!", ":H", ":b", ":M", ":Y", ":I", ":A",  ":@", ":P", ":E", ":D", ":W",
    ":X", ":o", ":G", ":h", ":U", ":T", "4",  "5",  "6",  "7",   "8",  "9"};
constexpr uint64_t kG = std::size(kAlphabet);
constexpr unsigned char kNoId = 0xFF;
constexpr unsigned char kEmptyId = 0;
constexpr unsigned char kUnit0Id = 9;
constexpr unsigned char kSeparators[] = {'.', '(', ')', '[', ']', ',', ' ', ';'};

struct ByteTables {
  unsigned char char_tok_id[256];
  unsigned char colon2_id[256];
  unsigned char sep_flag[256];
  unsigned char break_flag[256];
};

constexpr ByteTables MakeByteTables() {
  ByteTables t{};
  for (int c = 0; c < 256; ++c) {
    t.char_tok_id[c] = t.colon2_id[c] = kNoId;
    t.sep_flag[c] = t.break_flag[c] = 0;
  }
  for (size_t id = 0; id < kG; ++id) {
    const char* tok = kAlphabet[id];
    const size_t n = std::char_traits<char>::length(tok);
    if (n == 1) t.char_tok_id[static_cast<unsigned char>(tok[0])] = static_cast<unsigned char>(id);
    if (n == 2 && tok[0] == ':') {
      t.colon2_id[static_cast<unsigned char>(tok[1])] = static_cast<unsigned char>(id);
    }
  }
  for (unsigned char c : kSeparators) t.sep_flag[c] = t.break_flag[c] = 1;
  t.break_flag[static_cast<unsigned char>('|')] = t.break_flag[static_cast<unsigned char>(':')] = 1;
  return t;
}
constexpr ByteTables kTables = MakeByteTables();
static_assert(kTables.char_tok_id[':'] == 23 && kTables.colon2_id['a'] == 12 &&
              kTables.char_tok_id['0'] == 14 && kTables.char_tok_id['9'] == 56);

PyObject* gAlphabet = nullptr;  // the module's _ALPHABET list, kept for the decode lists

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

PyObject* RaiseValue(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return nullptr;
}

// The bytes of a str (as UTF-8) or bytes value; TypeError for anything else.
PyObject* TextBytes(PyObject* s) {
  if (PyBytes_Check(s)) return Py_NewRef(s);
  if (!PyUnicode_Check(s)) {
    extkit::RaiseExpected("str or bytes", s);
    return nullptr;
  }
  Ref b(gImp.AsUtf8(s, nullptr));
  if (b && !PyBytes_Check(b.get())) {
    extkit::RaiseExpected("bytes", b.get());
    return nullptr;
  }
  return b.release();
}

// The bytes TextBytes gives, read in place from a str (the UTF-8 it keeps) or bytes;
// `holder` keeps what is made for any other value.  False with an exception.
bool TextView(PyObject* s, Ref* holder, const char** p, Py_ssize_t* n) {
  if (PyUnicode_CheckExact(s)) {
    *p = PyUnicode_AsUTF8AndSize(s, n);
    return *p != nullptr;
  }
  if (!PyBytes_Check(s)) {
    holder->reset(TextBytes(s));
    if (!*holder) return false;
    s = holder->get();
  }
  *p = PyBytes_AS_STRING(s);
  *n = PyBytes_GET_SIZE(s);
  return true;
}

octetbuf::CWritableOctetBuf* Buf(PyObject* o) {
  return reinterpret_cast<octetbuf::CWritableOctetBuf*>(o);
}

// `o` as a CWritableOctetBuf, or null with TypeError (a collected field holds None).
octetbuf::CWritableOctetBuf* CheckedBuf(PyObject* o) {
  if (!sharedlayouts::gBound.writable_buf.IsInstance(o)) {
    extkit::RaiseExpected("CWritableOctetBuf", o);
    return nullptr;
  }
  return Buf(o);
}

// The buffer's own write, which grows it: taken near its end only.
[[gnu::noinline]] bool WriteVarintGrowing(octetbuf::CWritableOctetBuf* b, uint64_t value) {
  Ref r(b->vtab->WriteEncodedInt(b, value));
  return static_cast<bool>(r);
}

inline bool WriteVarint(octetbuf::CWritableOctetBuf* b, uint64_t value) {
  if (octetbuf::AppendEncodedIntInPlace(b, value)) [[likely]] return true;
  return WriteVarintGrowing(b, value);
}

bool WriteRaw(octetbuf::CWritableOctetBuf* b, const char* p, Py_ssize_t n) {
  Ref r(b->vtab->WriteCharPtrAndLen(b, p, n));
  return static_cast<bool>(r);
}

// Token-list bytes: the count, then each token's length and raw bytes, in the dict's
// order.
bool WriteTokenList(octetbuf::CWritableOctetBuf* b, PyObject* dict) {
  if (!WriteVarint(b, static_cast<uint64_t>(PyDict_GET_SIZE(dict)))) return false;
  Py_ssize_t pos = 0;
  PyObject* key;
  while (PyDict_Next(dict, &pos, &key, nullptr)) {
    if (!PyBytes_Check(key)) {
      extkit::RaiseExpected("bytes", key);
      return false;
    }
    if (!WriteVarint(b, static_cast<uint64_t>(PyBytes_GET_SIZE(key))) ||
        !WriteRaw(b, PyBytes_AS_STRING(key), PyBytes_GET_SIZE(key))) {
      return false;
    }
  }
  return true;
}

PyObject* CheckedDict(PyObject* o, const char* what) {
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s: expected dict, got %.200s", what, Py_TYPE(o)->tp_name);
    return nullptr;
  }
  return o;
}

// ---------------------------------------------------------------------------
// _CFineCursor's operations.  Counts, lengths and references are unsigned, so no
// stored byte can make a negative length or index.

PyObject* Cursor_Init(_CFineCursor* self, PyObject* buf, PyObject* toks) {
  if (buf == Py_None) return RaiseValue("no data");
  if (!PyBytes_Check(buf)) {
    extkit::RaiseExpected("bytes", buf);
    return nullptr;
  }
  if (toks != Py_None && !PyList_Check(toks)) {
    extkit::RaiseExpected("list", toks);
    return nullptr;
  }
  extkit::SetField(self->_fBuf, buf);
  self->_fPos = 0;
  self->_fLen = PyBytes_GET_SIZE(buf);
  extkit::SetField(self->_fToks, toks);
  Py_RETURN_NONE;
}

// A varint read: its value and the position after it; `end` -1 with ValueError set.
struct VarintRead {
  uint64_t value;
  int64_t end;
};

VarintRead VarintFailure(const char* message) {
  RaiseValue(message);
  return {0, -1};
}

// One varint of the analysis-cache encoding at data[pos], of `len` bytes in all.  At
// most eleven bytes: a value that does not fit 64 bits is refused, so the shift never
// reaches the width.
VarintRead ReadLongVarint(const unsigned char* data, int64_t len, int64_t pos) {
  if (pos >= len) return VarintFailure("varint past end of data");
  const unsigned char b = data[pos++];
  if (b >= 0x80) return {b - 0x80u, pos};
  if (b < 0x40) return VarintFailure("invalid varint byte");
  uint64_t value = b & 0x3Fu;
  for (unsigned shift = 6;; shift += 6) {
    if (pos >= len) return VarintFailure("varint past end of data");
    const unsigned char c = data[pos++];
    const uint64_t group = c & 0x3Fu;
    if (c < 0x40 || (shift == 60 && (group > 0xF || c < 0xC0))) {
      return VarintFailure("invalid varint byte");
    }
    value |= group << shift;
    if (c >= 0xC0) return {value, pos};
  }
}

// A value of one or two bytes, most of them (token references below 4,096), is read
// inline.
inline VarintRead ReadVarintAt(const unsigned char* data, int64_t len, int64_t pos) {
  if (pos < len) {
    const unsigned char b = data[pos];
    if (b >= 0x80) return {b - 0x80u, pos + 1};
    if (b >= 0x40 && pos + 1 < len && data[pos + 1] >= 0xC0) {
      return {(b & 0x3Fu) | static_cast<uint64_t>(data[pos + 1] & 0x3Fu) << 6, pos + 2};
    }
  }
  return ReadLongVarint(data, len, pos);
}

}  // namespace

// The lengths Compact packed are read as the codec reads its integers.
template <class F>
bool PieceIds::ForEachPiece(F&& f) const {
  if (packed_count_ == 0) {
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (!f(i, std::string_view{Start(i), PieceSize(i)})) return false;
    }
    return true;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(packed_.data());
  const auto len = static_cast<int64_t>(packed_.size());
  int64_t pos = 0;
  for (size_t i = 0; i < packed_count_; ++i) {
    const VarintRead r = ReadVarintAt(data, len, pos);
    const char* start = packed_.data() + r.end;
    pos = r.end + static_cast<int64_t>(r.value);
    if (!f(i, std::string_view{start, static_cast<size_t>(r.value)})) return false;
  }
  return true;
}

bool PieceIds::Unpack() {
  std::string pieces;
  std::vector<uint32_t> ends;
  try {
    pieces.reserve(packed_.size() - packed_count_);
    ends.reserve(packed_count_);
    ForEachPiece([&](size_t, std::string_view piece) {
      pieces.append(piece);
      ends.push_back(static_cast<uint32_t>(pieces.size()));
      return true;
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
  pieces_.swap(pieces);
  ends_.swap(ends);
  std::string().swap(packed_);
  packed_count_ = 0;
  return true;
}

namespace {

const unsigned char* CursorData(_CFineCursor* self) {
  return reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(self->_fBuf));
}

bool ReadU64(_CFineCursor* self, uint64_t* out) {
  const VarintRead r = ReadVarintAt(CursorData(self), self->_fLen, self->_fPos);
  if (r.end < 0) return false;
  self->_fPos = r.end;
  *out = r.value;
  return true;
}

int64_t Cursor_ReadVarint(_CFineCursor* self) {
  uint64_t v;
  if (!ReadU64(self, &v)) return -1;
  return static_cast<int64_t>(v);
}

PyObject* Cursor_ReadTokenBytes(_CFineCursor* self) {
  uint64_t n;
  if (!ReadU64(self, &n)) return nullptr;
  if (n > static_cast<uint64_t>(self->_fLen - self->_fPos)) {
    return RaiseValue("token text past end of data");
  }
  PyObject* r = PyBytes_FromStringAndSize(PyBytes_AS_STRING(self->_fBuf) + self->_fPos,
                                          static_cast<Py_ssize_t>(n));
  if (r) self->_fPos += static_cast<int64_t>(n);
  return r;
}

// A string of token references read at the cursor: a single reference gives its token
// (borrowed from the list) and its index; several give their tokens' bytes joined in
// the cursor's scratch buffer, `single` null.
struct Pieces {
  PyObject* single = nullptr;
  Py_ssize_t index = 0;
  octetbuf::CWritableOctetBuf* joined = nullptr;
};

// n bytes from `from` to `to`: up to sixteen by fixed-size moves, which need no call.
inline void CopyPiece(unsigned char* to, const char* from, size_t n) {
  if (n > 16) {
    memcpy(to, from, n);
  } else if (n >= 8) {
    memcpy(to, from, 8);
    memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    memcpy(to, from, 4);
    memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = static_cast<unsigned char>(from[0]);
    to[n / 2] = static_cast<unsigned char>(from[n / 2]);
    to[n - 1] = static_cast<unsigned char>(from[n - 1]);
  }
}

// The references of a string at the cursor, read through a list of tokens.
class ReferenceReader {
 public:
  explicit ReferenceReader(_CFineCursor* cursor)
      : toks_(PySequence_Fast_ITEMS(cursor->_fToks)),
        size_(static_cast<uint64_t>(PyList_GET_SIZE(cursor->_fToks))),
        data_(CursorData(cursor)),
        len_(cursor->_fLen),
        pos_(cursor->_fPos) {}

  // The next reference into `v` and its token (borrowed from the list) into `tok`;
  // false with an exception set.
  bool Next(uint64_t* v, PyObject** tok) {
    const VarintRead r = ReadVarintAt(data_, len_, pos_);
    if (r.end < 0) return false;
    pos_ = r.end;
    if ((r.value >> 1) >= size_) {
      RaiseValue("token reference out of range");
      return false;
    }
    *v = r.value;
    *tok = toks_[r.value >> 1];
    if (!Py_IS_TYPE(*tok, &PyBytes_Type) && !PyBytes_Check(*tok)) {
      extkit::RaiseExpected("bytes", *tok);
      return false;
    }
    return true;
  }

  int64_t pos() const { return pos_; }

 private:
  PyObject* const* toks_;
  uint64_t size_;
  const unsigned char* data_;
  int64_t len_;
  int64_t pos_;
};

bool JoinPieces(_CFineCursor* self, ReferenceReader* refs, Pieces* out) {
  uint64_t v;
  PyObject* tok;
  if (!refs->Next(&v, &tok)) return false;
  if (v & 1) {
    out->single = tok;
    out->index = static_cast<Py_ssize_t>(v >> 1);
    return true;
  }
  octetbuf::CWritableOctetBuf* scratch = CheckedBuf(self->_fScratch);
  if (!scratch) return false;
  // Pieces are short: they are copied in place while they fit, the buffer's fields
  // kept in locals until it must grow.
  unsigned char* buf = scratch->fBuffer;
  size_t used = 0;
  size_t room = scratch->fAllocatedSize;
  for (;;) {
    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(tok));
    if (room - used >= n) {
      CopyPiece(buf + used, PyBytes_AS_STRING(tok), n);
      used += n;
    } else {
      scratch->fLength = used;
      if (!WriteRaw(scratch, PyBytes_AS_STRING(tok), static_cast<Py_ssize_t>(n))) return false;
      buf = scratch->fBuffer;
      used = scratch->fLength;
      room = scratch->fAllocatedSize;
    }
    if (v & 1) {
      scratch->fLength = used;
      out->single = nullptr;
      out->joined = scratch;
      return true;
    }
    if (!refs->Next(&v, &tok)) return false;
  }
}

// Runs no Python code, so the list and the scratch buffer stay as they are.  The
// position moves over each reference read, as far as the first that fails.
bool ReadPieces(_CFineCursor* self, Pieces* out) {
  if (self->_fToks == Py_None) {
    RaiseValue("cursor has no token list");
    return false;
  }
  ReferenceReader refs(self);
  const bool ok = JoinPieces(self, &refs, out);
  self->_fPos = refs.pos();
  return ok;
}

const char* JoinedData(const Pieces& pieces) {
  return reinterpret_cast<const char*>(pieces.joined->fBuffer);
}

Py_ssize_t JoinedSize(const Pieces& pieces) {
  return static_cast<Py_ssize_t>(pieces.joined->fLength);
}

PyObject* Cursor_ReadTokenized(_CFineCursor* self) {
  Pieces pieces;
  if (!ReadPieces(self, &pieces)) return nullptr;
  if (pieces.single) return Py_NewRef(pieces.single);
  return PyBytes_FromStringAndSize(JoinedData(pieces), JoinedSize(pieces));
}

_CFineCursor* CheckedCursor(PyObject* o) {
  if (!Py_IS_TYPE(o, &gFineCursorType)) {
    extkit::RaiseExpected("_CFineCursor", o);
    return nullptr;
  }
  return reinterpret_cast<_CFineCursor*>(o);
}

// ---------------------------------------------------------------------------
// CPerFileTokens' operations.

// The table's dict, a new reference: made at the first call from the pieces the table
// kept itself, with their ids, which it then stops keeping.
PyObject* Tokens_Tokens(CPerFileTokens* self) {
  if (self->fTokens) return Py_NewRef(self->fTokens);
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  const bool filled = self->_fPieces->ForEachPiece([&](size_t i, std::string_view piece) {
    Ref token(PyBytes_FromStringAndSize(piece.data(), static_cast<Py_ssize_t>(piece.size())));
    Ref id(token ? PyLong_FromSize_t(kG + i) : nullptr);
    return id && PyDict_SetItem(dict.get(), token.get(), id.get()) == 0;
  });
  if (!filled) return nullptr;
  delete self->_fPieces;
  self->_fPieces = nullptr;
  self->fTokens = Py_NewRef(dict.get());
  return dict.release();
}

Py_ssize_t Tokens_TokenCount(CPerFileTokens* self) {
  if (!self->fTokens) return static_cast<Py_ssize_t>(self->_fPieces->Count());
  if (!CheckedDict(self->fTokens, "fTokens")) return -1;
  return PyDict_GET_SIZE(self->fTokens);
}

PyObject* Tokens_TokenList(CPerFileTokens* self) {
  const Py_ssize_t n = Tokens_TokenCount(self);
  if (n < 0) return nullptr;
  if (PyList_Check(self->_fTokenList) &&
      PyList_GET_SIZE(self->_fTokenList) == static_cast<Py_ssize_t>(kG) + n) {
    return Py_NewRef(self->_fTokenList);
  }
  // Filled in place: nothing runs between that could change the table.
  Ref list(PyList_New(static_cast<Py_ssize_t>(kG) + n));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (; i < static_cast<Py_ssize_t>(kG); ++i) {
    PyList_SET_ITEM(list.get(), i, Py_NewRef(PyTuple_GET_ITEM(gAlphabet, i)));
  }
  if (self->fTokens) {
    Py_ssize_t pos = 0;
    PyObject* key;
    while (PyDict_Next(self->fTokens, &pos, &key, nullptr)) {
      PyList_SET_ITEM(list.get(), i++, Py_NewRef(key));
    }
  } else if (!self->_fPieces->ForEachPiece([&](size_t, std::string_view piece) {
               PyObject* token = PyBytes_FromStringAndSize(
                   piece.data(), static_cast<Py_ssize_t>(piece.size()));
               if (token) PyList_SET_ITEM(list.get(), i++, token);
               return token != nullptr;
             })) {
    return nullptr;
  }
  extkit::SetField(self->_fTokenList, list.get());
  return list.release();
}

int Tokens_NeedsWrite(CPerFileTokens* self) {
  const Py_ssize_t n = Tokens_TokenCount(self);
  if (n < 0) return -2;
  return n != 0 && n != self->fWrittenCount;
}

PyObject* Tokens_MarkWritten(CPerFileTokens* self) {
  const Py_ssize_t n = Tokens_TokenCount(self);
  if (n < 0) return nullptr;
  self->fWrittenCount = n;
  Py_RETURN_NONE;
}

PyObject* Tokens_MarkUnpersisted(CPerFileTokens* self) {
  self->fWrittenCount = 0;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// CScopeRecSerializer: the write state, the embedded-table strings and the token
// tables.

PyObject* ClearDependsCache(CScopeRecSerializer* self) {
  if (PyDict_CheckExact(self->_fDependsCache)) {
    PyDict_Clear(self->_fDependsCache);
    Py_RETURN_NONE;
  }
  return PyObject_CallMethod(self->_fDependsCache, "clear", nullptr);
}

PyObject* ResetWriteState(CScopeRecSerializer* self) {
  for (PyObject* o : {self->fWriteBuffer, self->fHeadBuffer}) {
    octetbuf::CWritableOctetBuf* b = CheckedBuf(o);
    if (!b) return nullptr;
    Ref r(b->vtab->Reset(b));
    if (!r) return nullptr;
  }
  if (!CheckedDict(self->fTokens, "fTokens")) return nullptr;
  PyDict_Clear(self->fTokens);
  Py_RETURN_NONE;
}

PyObject* WriteInt(CScopeRecSerializer* self, uint64_t value) {
  octetbuf::CWritableOctetBuf* b = CheckedBuf(self->fWriteBuffer);
  if (!b) return nullptr;
  return b->vtab->WriteEncodedInt(b, value);
}

// The id `dict` holds for `token`, or the next one (`base` plus the dict's size),
// which the token is then given.  False with an exception set.
bool InternToken(PyObject* dict, PyObject* token, uint64_t base, uint64_t* id) {
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(dict, token, &found) < 0) return false;
  if (found) {
    Ref keep(found);
    *id = PyLong_AsUnsignedLongLong(found);
    return !(*id == static_cast<uint64_t>(-1) && PyErr_Occurred());
  }
  *id = base + static_cast<uint64_t>(PyDict_GET_SIZE(dict));
  Ref value(PyLong_FromUnsignedLongLong(*id));
  return value && PyDict_SetItem(dict, token, value.get()) == 0;
}

// InternToken for a piece, in one probe of the dict: the piece is offered with the next
// id and keeps the id found where the dict had it.  A look-up that ran a stored key's
// code and so changed the dict's size gives the piece the id InternToken would have.
bool InternPiece(PyObject* dict, const char* p, Py_ssize_t n, uint64_t base, uint64_t* id) {
  Ref piece(PyBytes_FromStringAndSize(p, n));
  if (!piece) return false;
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Ref next(PyLong_FromUnsignedLongLong(base + static_cast<uint64_t>(size)));
  if (!next) return false;
  PyObject* found = nullptr;
  const int had = PyDict_SetDefaultRef(dict, piece.get(), next.get(), &found);
  if (had < 0) return false;
  Ref keep(found);
  if (had) {
    *id = PyLong_AsUnsignedLongLong(found);
    return !(*id == static_cast<uint64_t>(-1) && PyErr_Occurred());
  }
  if (PyDict_GET_SIZE(dict) == size + 1) {
    *id = base + static_cast<uint64_t>(size);
    return true;
  }
  *id = base + static_cast<uint64_t>(PyDict_GET_SIZE(dict) - 1);
  Ref value(PyLong_FromUnsignedLongLong(*id));
  return value && PyDict_SetItem(dict, piece.get(), value.get()) == 0;
}

// The ids of each token table written with, for the main interpreter only (a watcher
// belongs to one).  The watcher frees a table's ids when it changes or goes.
struct TableIds {
  int watcher = -1;
  std::unordered_map<PyObject*, std::unique_ptr<PieceIds>> tables;
  PyObject* last = nullptr;  // the table of `last_ids`, the one written with last
  PieceIds* last_ids = nullptr;

  void Drop(PyObject* table) {
    if (table == last) {
      last = nullptr;
      last_ids = nullptr;
    }
    tables.erase(table);
  }
};
TableIds* gTableIds = nullptr;

// Called before each change of a watched table.  An addition leaves the ids known
// true; any other change may not.
int OnTableChange(PyDict_WatchEvent event, PyObject* table, PyObject*, PyObject*) {
  if (event != PyDict_EVENT_ADDED && gTableIds) gTableIds->Drop(table);
  return 0;
}

// The ids of `table`, made and watched at the first need; null where there are none
// (another interpreter, a dict subclass, memory short, an ending interpreter, whose
// tables may go unwatched), which only costs time.  Never held across a call that can
// run Python code, which may drop them.
PieceIds* IdsOf(PyObject* table) {
  TableIds* all = gTableIds;
  if (!all || !PyDict_CheckExact(table) || Py_IsFinalizing()) return nullptr;
  if (table == all->last) return all->last_ids;
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return nullptr;
  auto found = all->tables.find(table);
  if (found == all->tables.end()) {
    if (PyDict_Watch(all->watcher, table) < 0) {
      PyErr_Clear();
      return nullptr;
    }
    found = all->tables.emplace(table, std::make_unique<PieceIds>()).first;
  }
  all->last = table;
  all->last_ids = found->second.get();
  return all->last_ids;
}

// The watcher, once for the process; the ids are forgotten when the interpreter ends,
// as the addresses of its tables may be those of another's.
void ForgetTableIds() {
  delete gTableIds;
  gTableIds = nullptr;
}

// Without a watcher (all taken) the pieces are found in their tables as before.
int WatchTables() {
  if (gTableIds || PyInterpreterState_Get() != PyInterpreterState_Main()) return 0;
  const int watcher = PyDict_AddWatcher(OnTableChange);
  if (watcher < 0) {
    PyErr_Clear();
    return 0;
  }
  if (Py_AtExit(ForgetTableIds) < 0) {
    PyDict_ClearWatcher(watcher);
    return 0;  // no slot left to hear of the end: no ids kept
  }
  gTableIds = new TableIds;
  gTableIds->watcher = watcher;
  return 0;
}

// The interning of one string's pieces into a token dict or a per-file table: a piece
// is looked for in the ids the table keeps itself while no caller has had its dict, or
// in the ids a watched dict answered, and only one they do not know goes to the dict.
// A look-up in the dict may run code of a key's class, which may change the dict, so
// its ids are taken again after each.  Lives no longer than the texts of one string or
// dict section, between which nothing else runs code.
class PieceInterner {
 public:
  explicit PieceInterner(PyObject* dict) : dict_(dict), ids_(IdsOf(dict)) {}
  explicit PieceInterner(CPerFileTokens* table)
      : dict_(table->fTokens), ids_(table->fTokens ? IdsOf(table->fTokens) : table->_fPieces) {}

  // Whether Add may run code: where the table is a dict.
  bool MayRunCode() const { return dict_ != nullptr; }

  // The id of piece p[0, n) of key h where the ids know it; runs no code.
  bool Find(const char* p, Py_ssize_t n, uint64_t h, uint64_t* id) const {
    return ids_ && ids_->Find(p, n, h, id);
  }

  // Starts fetching what Find reads for the piece of key h.
  void Prefetch(uint64_t h) const {
    if (ids_) ids_->Prefetch(h);
  }

  // The id of a piece Find does not know, which is given the next id where the table
  // has none for it; runs code only where the table is a dict.
  [[gnu::noinline]] bool Add(const char* p, Py_ssize_t n, uint64_t h, uint64_t* id) {
    if (!dict_) {
      *id = kG + ids_->Count();
      if (ids_->Add(p, n, h, *id)) return true;
      PyErr_NoMemory();
      return false;
    }
    if (!InternPiece(dict_, p, n, kG, id)) return false;
    ids_ = IdsOf(dict_);
    if (ids_) ids_->Add(p, n, h, *id);
    return true;
  }

 private:
  PyObject* const dict_;  // null for a table's own pieces
  PieceIds* ids_;
};

int64_t GetTokenIndex(CScopeRecSerializer* self, PyObject* token) {
  if (!CheckedDict(self->fTokens, "fTokens")) return -1;
  uint64_t id;
  if (!InternToken(self->fTokens, token, 0, &id)) return -1;
  return static_cast<int64_t>(id);
}

// Embedded-table strings are cut at these seven bytes only.
bool IsEmbeddedSeparator(unsigned char c) {
  return c == ' ' || c == '(' || c == ')' || c == ',' || c == '.' || c == '[' || c == ']';
}

PyObject* WriteStr(CScopeRecSerializer* self, PyObject* s) {
  Ref b(TextBytes(s));
  if (!b) return nullptr;
  octetbuf::CWritableOctetBuf* out = CheckedBuf(self->fWriteBuffer);
  if (!out || !CheckedDict(self->fTokens, "fTokens")) return nullptr;
  Ref keep_out = Ref::borrow(self->fWriteBuffer);
  Ref tokens = Ref::borrow(self->fTokens);
  const char* p = PyBytes_AS_STRING(b.get());
  const Py_ssize_t n = PyBytes_GET_SIZE(b.get());
  auto reference = [&](Py_ssize_t start, Py_ssize_t end, bool last) {
    uint64_t id;
    return InternPiece(tokens.get(), p + start, end - start, 0, &id) &&
           WriteVarint(out, id * 2 + (last ? 1 : 0));
  };
  Py_ssize_t start = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!IsEmbeddedSeparator(static_cast<unsigned char>(p[i]))) continue;
    if (start < i && !reference(start, i, false)) return nullptr;
    if (!reference(i, i + 1, i == n - 1)) return nullptr;
    start = i + 1;
  }
  if (n > 0 && start == n) Py_RETURN_NONE;
  if (!reference(start, n, true)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* WriteTokens(CScopeRecSerializer* self) {
  octetbuf::CWritableOctetBuf* head = CheckedBuf(self->fHeadBuffer);
  if (!head || !CheckedDict(self->fTokens, "fTokens")) return nullptr;
  Ref keep_head = Ref::borrow(self->fHeadBuffer);
  Ref tokens = Ref::borrow(self->fTokens);
  if (!WriteTokenList(head, tokens.get())) return nullptr;
  Py_RETURN_NONE;
}

// Token-list bytes of a table's own pieces, written straight into a bytes object of
// the size they take.
PyObject* EncodedPieces(const PieceIds& pieces) {
  unsigned char count[octetbuf::kMaxEncodedIntLen];
  const size_t head = octetbuf::EncodeInt(pieces.Count(), count);
  PyObject* bytes =
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(head + pieces.PackedSize()));
  if (!bytes) return nullptr;
  auto* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes));
  memcpy(out, count, head);
  pieces.WritePacked(out + head);
  return bytes;
}

PyObject* EncodeTokenTable(CScopeRecSerializer*, CPerFileTokens* per_file_tokens) {
  if (reinterpret_cast<PyObject*>(per_file_tokens) == Py_None) {
    extkit::RaiseNoneAttribute("fTokens");
    return nullptr;
  }
  if (PieceIds* pieces = per_file_tokens->fTokens ? nullptr : per_file_tokens->_fPieces) {
    pieces->Compact();  // packed as the table lists them, so written by a copy
    return EncodedPieces(*pieces);
  }
  Ref tokens = Ref::borrow(per_file_tokens->fTokens);
  if (!CheckedDict(tokens.get(), "fTokens")) return nullptr;
  Ref buf(NewOctetBuf());
  if (!buf) return nullptr;
  octetbuf::CWritableOctetBuf* b = Buf(buf.get());
  if (!WriteTokenList(b, tokens.get())) return nullptr;
  return b->vtab->ToBytes(b);
}

PyObject* NewOwnTable(PyTypeObject* type, std::unique_ptr<PieceIds> pieces);

// The table is made with the tokens as its own pieces, its dict made only when asked for.
PyObject* DecodeTokenTable(CScopeRecSerializer* self, PyObject* data) {
  auto pieces = std::make_unique<PieceIds>();
  Py_ssize_t length = 0;
  if (data != Py_None) {
    length = PyObject_Length(data);
    if (length < 0) return nullptr;
  }
  if (length > 0) {
    if (!PyBytes_Check(data)) {
      extkit::RaiseExpected("bytes", data);
      return nullptr;
    }
    _CFineCursor* cursor = CheckedCursor(self->fFineReader);
    if (!cursor) return nullptr;
    Ref keep_cursor = Ref::borrow(self->fFineReader);
    Ref init(Cursor_Init(cursor, data, Py_None));
    uint64_t count;
    if (!init || !ReadU64(cursor, &count)) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t n;
      if (!ReadU64(cursor, &n)) return nullptr;
      if (n > static_cast<uint64_t>(cursor->_fLen - cursor->_fPos)) {
        return RaiseValue("token text past end of data");
      }
      const char* p = PyBytes_AS_STRING(cursor->_fBuf) + cursor->_fPos;
      cursor->_fPos += static_cast<int64_t>(n);
      // A token listed twice would shift every later id away from the decode list
      // and hand the next new name an id already in use.
      const uint64_t h = PieceIds::KeyOf(p, static_cast<Py_ssize_t>(n));
      uint64_t id;
      if (pieces->Find(p, static_cast<Py_ssize_t>(n), h, &id)) {
        return RaiseValue("duplicate token in token table");
      }
      if (!pieces->Add(p, static_cast<Py_ssize_t>(n), h, kG + i)) return PyErr_NoMemory();
    }
  }
  pieces->Compact();  // a table read back is mostly read from, by id
  return NewOwnTable(&gPerFileTokensType, std::move(pieces));
}

// ---------------------------------------------------------------------------
// The fine blob.

// The buffer's own write of a reference where it must grow first, the buffer's end
// at `at`.
[[gnu::noinline]] bool WriteRefGrowing(octetbuf::CWritableOctetBuf* b, unsigned char* at,
                                       uint64_t value) {
  b->fLength = static_cast<size_t>(at - b->fBuffer);
  return WriteVarintGrowing(b, value);
}

// The end of a buffer written a reference at a time, kept in locals: its length is
// stored before anything that may run code, and read again after.
struct RefWriter {
  explicit RefWriter(octetbuf::CWritableOctetBuf* out) : b(out) { Reload(); }

  bool Put(uint64_t value) {
    if (at >= stop) [[unlikely]] {
      if (!WriteRefGrowing(b, at, value)) return false;
      Reload();
      return true;
    }
    at += octetbuf::EncodeInt(value, at);
    return true;
  }

  void Store() { b->fLength = static_cast<size_t>(at - b->fBuffer); }

  // Past `stop` less room is left than an encoding takes with the byte kept free.
  void Reload() {
    at = b->fBuffer + b->fLength;
    stop = b->fBuffer + b->fAllocatedSize - octetbuf::kMaxEncodedIntLen;
  }

  octetbuf::CWritableOctetBuf* const b;
  unsigned char* at;
  unsigned char* stop;
};

// The token-reference string of text[0, n), interning new NAME pieces through `pieces`;
// `whole`, where given, is the piece key of the whole text, made already.
bool WriteTextPieces(octetbuf::CWritableOctetBuf* out, PieceInterner& pieces, const char* text,
                     Py_ssize_t n, const uint64_t* whole = nullptr) {
  if (n == 0) return WriteVarint(out, kEmptyId * 2 + 1);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const ByteTables& t = kTables;
  RefWriter refs(out);
  // Inlined at each use: a colon or unit piece otherwise pays a call.
  auto name = [&](Py_ssize_t start, Py_ssize_t end,
                  uint64_t* id) __attribute__((always_inline)) {
    const char* piece = text + start;
    const uint64_t h = whole && end - start == n ? *whole : PieceIds::KeyOf(piece, end - start);
    if (pieces.Find(piece, end - start, h, id)) return true;
    refs.Store();
    const bool added = pieces.Add(piece, end - start, h, id);
    refs.Reload();
    return added;
  };
  Py_ssize_t i = 0;
  for (;;) {
    const unsigned char c = p[i];
    uint64_t id;
    Py_ssize_t next;
    if (!t.break_flag[c]) {
      next = i + 1;
      // Four bytes a step while four remain: most names are no shorter.
      while (next + 4 <= n && !(t.break_flag[p[next]] | t.break_flag[p[next + 1]] |
                                t.break_flag[p[next + 2]] | t.break_flag[p[next + 3]])) {
        next += 4;
      }
      while (next < n && !t.break_flag[p[next]]) ++next;
      if (next == i + 1 && IsDigit(c)) {
        id = t.char_tok_id[c];
      } else if (!name(i, next, &id)) {
        return false;
      }
    } else if (t.sep_flag[c]) {
      id = t.char_tok_id[c];
      next = i + 1;
    } else if (c == ':' && i + 1 < n) {
      next = i + 2;
      if (t.colon2_id[p[i + 1]] != kNoId) {
        id = t.colon2_id[p[i + 1]];
      } else if (!name(i, next, &id)) {
        return false;
      }
    } else if (c == '|') {
      Py_ssize_t j = i + 1;
      while (j < n && IsDigit(p[j])) ++j;
      if (j > i + 1 && j < n && p[j] == '|') {
        next = j + 1;
        if (j == i + 2 && p[i + 1] == '0') {
          id = kUnit0Id;
        } else if (!name(i, next, &id)) {
          return false;
        }
      } else {
        next = i + 1;
        if (!name(i, next, &id)) return false;
      }
    } else {
      id = t.char_tok_id[c];
      next = i + 1;
    }
    if (!refs.Put(id * 2 + (next == n ? 1 : 0))) return false;
    if (next == n) break;
    i = next;
  }
  refs.Store();
  return true;
}

template <class Tokens>
bool WritePieces(octetbuf::CWritableOctetBuf* out, Tokens tokens, PyObject* s) {
  Ref b;
  const char* text;
  Py_ssize_t n;
  if (!TextView(s, &b, &text, &n)) return false;
  PieceInterner pieces(tokens);
  return WriteTextPieces(out, pieces, text, n);
}

// An entry of a dict section with its key's and value's bytes, read in place from the
// dict's own objects.
struct SectionEntry {
  PyObject* key;  // borrowed from the dict, as is `value`
  PyObject* value;
  std::string_view key_text, value_text;
  uint64_t order;  // of the key's first eight bytes: see OrderPrefix
  uint64_t key_h;  // the piece key of the whole key text, made as its slot is fetched
};

// Starts fetching the header of `o` and the line after it, where a short text's bytes
// end.
inline void PrefetchObject(PyObject* o) {
  __builtin_prefetch(o);
  __builtin_prefetch(reinterpret_cast<const char*>(o) + 64);
}

// The bytes of exact str or bytes `o` in `*text`; false, with no exception, for any
// other value or a str without UTF-8.
bool PlainText(PyObject* o, std::string_view* text) {
  Py_ssize_t n;
  if (PyBytes_CheckExact(o)) {
    *text = {PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))};
    return true;
  }
  if (!PyUnicode_CheckExact(o)) return false;
  if (PyUnicode_IS_COMPACT_ASCII(o)) {  // most names: their bytes are the str's own
    *text = {static_cast<const char*>(PyUnicode_DATA(o)),
             static_cast<size_t>(PyUnicode_GET_LENGTH(o))};
    return true;
  }
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  *text = {p, static_cast<size_t>(n)};
  return true;
}

// A number that orders as the first eight bytes of `text` do, compared unsigned, fewer
// padded with zeros: texts of different numbers differ in those bytes.
uint64_t OrderPrefix(std::string_view text) {
  unsigned char head[8] = {};
  memcpy(head, text.data(), std::min<size_t>(text.size(), 8));
  uint64_t w;
  memcpy(&w, head, 8);
  return __builtin_bswap64(w);
}

// The entries of a dict section: up to kLocal of them (most sections) in place, more
// in a list of their own.
class SectionEntries {
 public:
  SectionEntries() {}

  // Room for n entries; false with an exception when memory is short.
  bool Reserve(size_t n) {
    if (n <= kLocal) return true;
    try {
      more_.resize(n);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
    data_ = more_.data();
    return true;
  }

  void Add(const SectionEntry& e) { data_[size_++] = e; }
  SectionEntry* begin() { return data_; }
  SectionEntry* end() { return data_ + size_; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kLocal = 32;
  union Local {
    Local() {}
    SectionEntry items[kLocal];
  } local_;
  SectionEntry* data_ = local_.items;
  size_t size_ = 0;
  std::vector<SectionEntry> more_;
};

// The entries of `d` in the order list.sort gives its keys, when `d` is an exact dict
// of exact str keys and exact str or bytes values: then sorting needs no comparison of
// objects, as UTF-8's byte order is the order of the code points, and reading the
// texts runs no code.  False, with no exception, for any other `d` (the general path
// then gives the same result or error); false with an exception when memory is short.
bool PlainEntries(PyObject* d, SectionEntries* entries) {
  if (!PyDict_CheckExact(d)) return false;
  if (!entries->Reserve(static_cast<size_t>(PyDict_GET_SIZE(d)))) return false;
  // The objects first, each fetched as it is met, and read after: the key and value
  // objects are mostly in no cache, and their fetches then overlap.
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(d, &pos, &key, &value)) {
    PrefetchObject(key);
    PrefetchObject(value);
    entries->Add(SectionEntry{key, value, {}, {}, 0, 0});
  }
  for (SectionEntry& e : *entries) {
    if (!PyUnicode_CheckExact(e.key) || !PlainText(e.key, &e.key_text) ||
        !PlainText(e.value, &e.value_text)) {
      return false;
    }
    e.order = OrderPrefix(e.key_text);
  }
  std::sort(entries->begin(), entries->end(), [](const SectionEntry& a, const SectionEntry& b) {
    return a.order != b.order ? a.order < b.order : a.key_text < b.key_text;
  });
  return true;
}

// References to the keys and values of exact dict `d`, so that code run while its
// texts are written cannot free them; false with an exception when memory is short.
bool HoldEntries(PyObject* d, std::vector<Ref>* held) {
  try {
    held->reserve(2 * static_cast<size_t>(PyDict_GET_SIZE(d)));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(d, &pos, &key, &value)) {
    held->push_back(Ref::borrow(key));
    held->push_back(Ref::borrow(value));
  }
  return true;
}

// A dict section: the entry count, then each key and value in ascending key order.
template <class Tokens>
bool WriteDictSection(octetbuf::CWritableOctetBuf* out, Tokens tokens, PyObject* d) {
  if (d == Py_None) return WriteVarint(out, 0);
  SectionEntries entries;
  if (PlainEntries(d, &entries)) {
    if (!WriteVarint(out, entries.size())) return false;
    // Nothing runs code between the texts but the interning itself, and that only
    // through a dict.
    PieceInterner pieces(tokens);
    std::vector<Ref> held;
    if (pieces.MayRunCode() && !HoldEntries(d, &held)) return false;
    // A key is mostly one name, whose slot in the table is a line in no cache: it is
    // fetched a few entries ahead.
    constexpr size_t kAhead = 4;
    auto prefetch_key = [&](size_t i) {
      if (i < entries.size()) {
        SectionEntry& e = entries.begin()[i];
        e.key_h = PieceIds::KeyOf(e.key_text.data(), static_cast<Py_ssize_t>(e.key_text.size()));
        pieces.Prefetch(e.key_h);
      }
    };
    for (size_t i = 0; i < kAhead; ++i) prefetch_key(i);
    size_t ahead = kAhead;
    for (const SectionEntry& e : entries) {
      prefetch_key(ahead++);
      if (!WriteTextPieces(out, pieces, e.key_text.data(),
                           static_cast<Py_ssize_t>(e.key_text.size()), &e.key_h) ||
          !WriteTextPieces(out, pieces, e.value_text.data(),
                           static_cast<Py_ssize_t>(e.value_text.size()))) {
        return false;
      }
    }
    return true;
  }
  if (PyErr_Occurred()) return false;
  Ref keys(PyMapping_Keys(d));
  if (!keys || PyList_Sort(keys.get()) < 0) return false;
  const Py_ssize_t n = PyList_GET_SIZE(keys.get());
  if (!WriteVarint(out, static_cast<uint64_t>(n))) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    Ref value(PyObject_GetItem(d, key));
    if (!value || !WritePieces(out, tokens, key) || !WritePieces(out, tokens, value.get())) {
      return false;
    }
  }
  return true;
}

PyObject* Ser_WriteStr(CScopeRecSerializer* self, PyObject* s, PyObject* tokens) {
  octetbuf::CWritableOctetBuf* out = CheckedBuf(self->fWriteBuffer);
  if (!out || !CheckedDict(tokens, "tokens")) return nullptr;
  Ref keep_out = Ref::borrow(self->fWriteBuffer);
  if (!WritePieces(out, tokens, s)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* WriteStrDict(CScopeRecSerializer* self, PyObject* d, PyObject* tokens) {
  octetbuf::CWritableOctetBuf* out = CheckedBuf(self->fWriteBuffer);
  if (!out || !CheckedDict(tokens, "tokens")) return nullptr;
  Ref keep_out = Ref::borrow(self->fWriteBuffer);
  if (!WriteDictSection(out, tokens, d)) return nullptr;
  Py_RETURN_NONE;
}

bool WriteRecordBody(octetbuf::CWritableOctetBuf* out, scoperec::CScopeRec* info,
                     CPerFileTokens* tokens) {
  if (!WritePieces(out, tokens, info->scope_ibytes)) return false;
  for (PyObject* d : {info->type_equivs, info->_domains, info->inst_type_equivs,
                      info->_inst_domains}) {
    Ref keep_d = Ref::borrow(d);
    if (!WriteDictSection(out, tokens, d)) return false;
  }
  return WriteVarint(out, static_cast<uint64_t>(info->does_not_exist));
}

// Empties the write state after a failed write, keeping its exception; null.
PyObject* FailedWrite(CScopeRecSerializer* self) {
  PyObject* exc = PyErr_GetRaisedException();
  Ref discarded(self->vtab->_ResetWriteState(self));
  if (!discarded) PyErr_Clear();
  PyErr_SetRaisedException(exc);
  return nullptr;
}

// ResetWriteState where the token dict is an exact one and empty and the head buffer
// holds nothing, as before and after most blobs: then only the write buffer's length
// is set.  False, with nothing done, where the full reset is needed.
bool QuickResetWriteState(CScopeRecSerializer* self) {
  const auto& bufs = sharedlayouts::gBound.writable_buf;
  if (!bufs.IsInstance(self->fWriteBuffer) || !bufs.IsInstance(self->fHeadBuffer) ||
      Buf(self->fHeadBuffer)->fLength != 0 || !PyDict_CheckExact(self->fTokens) ||
      PyDict_GET_SIZE(self->fTokens) != 0) {
    return false;
  }
  Buf(self->fWriteBuffer)->fLength = 0;
  return true;
}

// The write state is emptied before and after every blob, so what a failed write
// left behind never reaches the next one.
PyObject* WriteScopeRec(CScopeRecSerializer* self, scoperec::CScopeRec* info,
                        CPerFileTokens* per_file_tokens) {
  if (reinterpret_cast<PyObject*>(info) == Py_None) return RaiseValue("info is required");
  if (reinterpret_cast<PyObject*>(per_file_tokens) == Py_None) {
    return RaiseValue("per_file_tokens is required for per-file encoding");
  }
  Ref reset;
  if (!QuickResetWriteState(self)) {
    reset.reset(self->vtab->_ResetWriteState(self));
    if (!reset) return nullptr;
  }
  Ref keep_info = Ref::borrow(reinterpret_cast<PyObject*>(info));
  Ref keep_tokens = Ref::borrow(reinterpret_cast<PyObject*>(per_file_tokens));
  Ref keep_out = Ref::borrow(self->fWriteBuffer);
  Ref result;
  if ((!per_file_tokens->fTokens || CheckedDict(per_file_tokens->fTokens, "fTokens")) &&
      WriteRecordBody(Buf(keep_out.get()), info, per_file_tokens)) {
    result.reset(Buf(keep_out.get())->vtab->ToBytes(Buf(keep_out.get())));
  }
  if (!result) return FailedWrite(self);
  if (!QuickResetWriteState(self)) {
    reset.reset(self->vtab->_ResetWriteState(self));
    if (!reset) return nullptr;
  }
  return result.release();
}

// A dict section's key: the str of its bytes, as textkit's AsStr gives it, from the
// table's strs for a single token.
PyObject* ReadKey(_CFineCursor* cursor, TokenStrs* strs) {
  Pieces pieces;
  if (!ReadPieces(cursor, &pieces)) return nullptr;
  if (!pieces.single) return gImp.AsStrFromPtr(JoinedData(pieces), 0, JoinedSize(pieces));
  if (!PyBytes_CheckExact(pieces.single)) return textkit::gShared.AsStr(pieces.single, nullptr);
  return strs->Of(pieces.index, pieces.single, PyList_GET_SIZE(cursor->_fToks));
}

// The `n` entries of a dict section read into `d`: keys as str, values as bytes.
bool ReadDictEntries(_CFineCursor* cursor, TokenStrs* strs, uint64_t n, PyObject* d) {
  for (uint64_t i = 0; i < n; ++i) {
    Ref key(ReadKey(cursor, strs));
    if (!key) return false;
    Ref value(Cursor_ReadTokenized(cursor));
    if (!value || PyDict_SetItem(d, key.get(), value.get()) < 0) return false;
  }
  return true;
}

PyObject* ReadRecordBody(CScopeRecSerializer* self, scoperec::CScopeRecKey* info_key,
                         PyObject* disk_mtime, PyObject* incomplete, PyObject* data,
                         CPerFileTokens* per_file_tokens) {
  Ref toks(per_file_tokens->vtab->TokenList(per_file_tokens));
  if (!toks) return nullptr;
  if (!per_file_tokens->_fKeyStrs) per_file_tokens->_fKeyStrs = new TokenStrs;
  TokenStrs* strs = per_file_tokens->_fKeyStrs;
  _CFineCursor* cursor = CheckedCursor(self->fFineReader);
  if (!cursor) return nullptr;
  Ref keep_cursor = Ref::borrow(self->fFineReader);
  Ref init(cursor->vtab->Init(cursor, data, toks.get()));
  if (!init) return nullptr;
  Ref scope_ibytes(Cursor_ReadTokenized(cursor));
  if (!scope_ibytes) return nullptr;
  Ref rec(reinterpret_cast<PyObject*>(scoperec::gShared.MakeScopeRec(
      reinterpret_cast<PyObject*>(info_key), scope_ibytes.get(), disk_mtime, incomplete,
      Py_False)));
  if (!rec) return nullptr;
  auto* r = Rec(rec.get());
  uint64_t n;
  if (!CheckedDict(r->type_equivs, "type_equivs") || !ReadU64(cursor, &n) ||
      !ReadDictEntries(cursor, strs, n, r->type_equivs)) {
    return nullptr;
  }
  // An empty section leaves the field as the constructor set it.
  for (PyObject** field : {&r->_domains, &r->inst_type_equivs, &r->_inst_domains}) {
    if (!ReadU64(cursor, &n)) return nullptr;
    if (n == 0) continue;
    Ref d(PyDict_New());
    if (!d || !ReadDictEntries(cursor, strs, n, d.get())) return nullptr;
    extkit::SetField(*field, d.get());
  }
  uint64_t missing;
  if (!ReadU64(cursor, &missing)) return nullptr;
  r->does_not_exist = missing != 0;
  if (r->vtab->FinishedBuilding(r) < 0) return nullptr;
  return rec.release();
}

// Every malformed blob reads as None: the stored form does not fit the token list.
PyObject* ReadScopeRec(CScopeRecSerializer* self, scoperec::CScopeRecKey* info_key,
                       PyObject* disk_mtime, PyObject* incomplete, PyObject* data,
                       CPerFileTokens* per_file_tokens) {
  if (reinterpret_cast<PyObject*>(per_file_tokens) == Py_None) {
    return RaiseValue("per_file_tokens is required for per-file decoding");
  }
  Ref keep_tokens = Ref::borrow(reinterpret_cast<PyObject*>(per_file_tokens));
  PyObject* rec = ReadRecordBody(self, info_key, disk_mtime, incomplete, data, per_file_tokens);
  if (!rec && PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return rec;
}

// ---------------------------------------------------------------------------
// Class and import info, and the database forms.

PyObject* gScoperecModule = nullptr;  // looked up for _SerializedRecord at each call
PyObject* gSerializedRecordName = nullptr;  // interned

PyObject* SerializedRecordFactory() {
  return PyObject_GetAttr(gScoperecModule, gSerializedRecordName);
}

// The entries of `parts` joined by ';', b'' for none.
PyObject* JoinParts(PyObject* parts) {
  if (!parts) return PyBytes_FromStringAndSize(nullptr, 0);
  Ref sep(PyBytes_FromStringAndSize(";", 1));
  if (!sep) return nullptr;
  return PyBytes_Join(sep.get(), parts);
}

// Appends to `*list` (made on first use) the parts of `v` split at ';' outside
// brackets and strings whose kind is `kind1` or `kind2`.
bool CollectKinds(PyObject* v, char kind1, char kind2, Ref* list) {
  Ref sep(PyBytes_FromStringAndSize(";", 1));
  if (!sep) return false;
  Ref parts(gImp.NonNestedSplit(v, sep.get(), nullptr));
  if (!parts) return false;
  Ref seq(PySequence_Fast(parts.get(), "NonNestedSplit gave no sequence"));
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* part = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyBytes_Check(part)) {
      extkit::RaiseExpected("bytes", part);
      return false;
    }
    const char kind = symrec::GetInfoBytesKind(PyBytes_AS_STRING(part));
    if (kind != kind1 && kind != kind2) continue;
    if (!*list) {
      list->reset(PyList_New(0));
      if (!*list) return false;
    }
    if (PyList_Append(list->get(), part) < 0) return false;
  }
  return true;
}

// Calls fn(value) for each value of `d` (a new reference each), a dict's read in place.
template <class Fn>
int ForEachValue(PyObject* d, Fn&& fn) {
  if (PyDict_CheckExact(d)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
      if (fn(Ref::borrow(v)) < 0) return -1;
    }
    return 0;
  }
  Ref values(PyObject_CallMethod(d, "values", nullptr));
  if (!values) return -1;
  Ref it(PyObject_GetIter(values.get()));
  if (!it) return -1;
  while (Ref value{PyIter_Next(it.get())}) {
    if (fn(std::move(value)) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// The attributes a database row is read from, interned at load: a look-up by an
// interned name is answered from the type's attribute cache.
constexpr const char* kRowNameTexts[] = {"key", "for_scope", "scanned_scope", "scan_name",
                                         "loc", "name", "scopes_seen", "dep_mtimes",
                                         "class_ibytes", "import_ibytes", "serialized_data",
                                         "resolved_imports"};
using RowNames = extkit::NameList<kRowNameTexts>;

template <extkit::FixedName T>
PyObject* RowAttr(PyObject* o) {
  return PyObject_GetAttr(o, RowNames::Get<T>());
}

constexpr int kHasClass = 1, kHasImport = 2;

// Which of the class prefix and the two import prefixes (each ':' and its kind) occur
// in the bytes of `value` before its first NUL, found in one pass where a substring
// test for each would pass over the bytes three times: kHasClass and kHasImport
// combined, -1 with an exception when `value` is not exactly bytes.
int PrefixesIn(PyObject* value) {
  if (!PyBytes_CheckExact(value)) {
    extkit::RaiseNotBothTexts();
    return -1;
  }
  const auto& v = sharedlayouts::gSymrec;
  const char class_kind = *v.kClassKind, import_kind = *v.kImportKind,
             from_kind = *v.kFromImportKind;
  int found = 0;
  for (const char* c = strchr(PyBytes_AS_STRING(value), ':'); c; c = strchr(c + 1, ':')) {
    if (c[1] == class_kind) {
      found |= kHasClass;
    } else if (c[1] == import_kind || c[1] == from_kind) {
      found |= kHasImport;
    }
    if (found == (kHasClass | kHasImport)) break;
  }
  return found;
}

PyObject* ExtractClassesAndImports(CScopeRecSerializer*, scoperec::CScopeRec* info) {
  if (reinterpret_cast<PyObject*>(info) == Py_None) return RaiseValue("info is required");
  Ref key = Ref::borrow(info->key);
  Ref for_scope, scanned_scope;
  if (Py_IS_TYPE(key.get(), scoperec::gShared.key.type)) {
    auto* k = reinterpret_cast<scoperec::CScopeRecKey*>(key.get());
    for_scope = Ref::borrow(k->for_scope);
    scanned_scope = Ref::borrow(k->scanned_scope);
  } else {
    for_scope.reset(RowAttr<"for_scope">(key.get()));
    if (!for_scope) return nullptr;
    scanned_scope.reset(RowAttr<"scanned_scope">(key.get()));
    if (!scanned_scope) return nullptr;
  }
  const int same = PyObject_RichCompareBool(for_scope.get(), scanned_scope.get(), Py_EQ);
  if (same < 0) return nullptr;
  if (!same) return Py_BuildValue("(y#y#)", "", Py_ssize_t{0}, "", Py_ssize_t{0});
  Ref equivs = Ref::borrow(info->type_equivs);
  const auto& v = sharedlayouts::gSymrec;
  Ref classes, imports;
  const int walked = ForEachValue(equivs.get(), [&](Ref value) -> int {
    const int found = PrefixesIn(value.get());
    if (found < 0) return -1;
    if ((found & kHasClass) &&
        !CollectKinds(value.get(), *v.kClassKind, *v.kClassKind, &classes)) {
      return -1;
    }
    if ((found & kHasImport) &&
        !CollectKinds(value.get(), *v.kImportKind, *v.kFromImportKind, &imports)) {
      return -1;
    }
    return 0;
  });
  if (walked < 0) return nullptr;
  Ref class_bytes(JoinParts(classes.get()));
  if (!class_bytes) return nullptr;
  Ref import_bytes(JoinParts(imports.get()));
  if (!import_bytes) return nullptr;
  return PyTuple_Pack(2, class_bytes.get(), import_bytes.get());
}

// getattr(getattr(o, A), B)
template <extkit::FixedName A, extkit::FixedName B>
PyObject* AttrPath(PyObject* o) {
  Ref first(RowAttr<A>(o));
  if (!first) return nullptr;
  return RowAttr<B>(first.get());
}

// The first five fields of a row: the key's two scopes as (location, name) pairs and
// its scan name.  A key and scopes of the classes themselves are read from their
// fields, which their attributes are; others through the attributes.
PyObject* RowWithKey(PyObject* key, PyObject* field5, PyObject* classes, PyObject* imports,
                     PyObject* data, PyObject* resolved) {
  Ref head[5];
  const auto* k = reinterpret_cast<scoperec::CScopeRecKey*>(key);
  PyTypeObject* scope_type = symrec::gShared.scope.type;
  if (Py_IS_TYPE(key, scoperec::gShared.key.type) && Py_IS_TYPE(k->for_scope, scope_type) &&
      Py_IS_TYPE(k->scanned_scope, scope_type)) {
    const symrec::CScope* for_scope = reinterpret_cast<symrec::CScope*>(k->for_scope);
    const symrec::CScope* scanned = reinterpret_cast<symrec::CScope*>(k->scanned_scope);
    head[0] = Ref::borrow(for_scope->loc);
    head[1] = Ref::borrow(for_scope->name);
    head[2] = Ref::borrow(k->scan_name);
    head[3] = Ref::borrow(scanned->loc);
    head[4] = Ref::borrow(scanned->name);
  } else {
    PyObject* (*const getters[])(PyObject*) = {
        AttrPath<"for_scope", "loc">, AttrPath<"for_scope", "name">, RowAttr<"scan_name">,
        AttrPath<"scanned_scope", "loc">, AttrPath<"scanned_scope", "name">};
    for (int i = 0; i < 5; ++i) {
      head[i].reset(getters[i](key));
      if (!head[i]) return nullptr;
    }
  }
  Ref reserved(PyLong_FromLong(-1));
  if (!reserved) return nullptr;
  return PyTuple_Pack(11, head[0].get(), head[1].get(), head[2].get(), head[3].get(),
                      head[4].get(), field5, classes, imports, data, reserved.get(), resolved);
}

PyObject* CreateDatabaseRecord(CScopeRecSerializer*, PyObject* key, PyObject* scopes_seen,
                               PyObject* resolved_imports, PyObject* classes_bytes,
                               PyObject* imports_bytes, PyObject* info_data) {
  return RowWithKey(key, scopes_seen, classes_bytes, imports_bytes, info_data, resolved_imports);
}

PyObject* SerializedBlob(scoperec::CScopeRec* info, CPerFileTokens* per_file_tokens) {
  scoperec::GetSerializedDataArgs args;
  args.n = 1;
  args.per_file_tokens = reinterpret_cast<PyObject*>(per_file_tokens);
  return info->vtab->GetSerializedData(info, &args);
}

// The record's fine blob, written through its hook when it has none yet, and its
// (class info, import info) pair.
bool BlobAndInfo(CScopeRecSerializer* self, scoperec::CScopeRec* info,
                 CPerFileTokens* per_file_tokens, Ref* blob, Ref* pair) {
  if (reinterpret_cast<PyObject*>(info) == Py_None) {
    RaiseValue("info is required");
    return false;
  }
  blob->reset(SerializedBlob(info, per_file_tokens));
  if (!*blob) return false;
  pair->reset(self->vtab->_ExtractClassesAndImports(self, info));
  return static_cast<bool>(*pair);
}

PyObject* DatabaseRecordForInfo(CScopeRecSerializer* self, scoperec::CScopeRec* info,
                                CPerFileTokens* per_file_tokens) {
  Ref keep_info = Ref::borrow(reinterpret_cast<PyObject*>(info));
  Ref serialized, pair;
  if (!BlobAndInfo(self, info, per_file_tokens, &serialized, &pair)) return nullptr;
  Ref deps(PyTuple_Pack(2, info->scopes_seen, Py_None));
  if (!deps) return nullptr;
  return self->vtab->_CreateDatabaseRecord(self, info->key, deps.get(), info->resolved_imports,
                                           PyTuple_GET_ITEM(pair.get(), 0),
                                           PyTuple_GET_ITEM(pair.get(), 1), serialized.get());
}

PyObject* DatabaseTupleForSerializedRecord(CScopeRecSerializer*, PyObject* record) {
  Ref key(RowAttr<"key">(record));
  if (!key) return nullptr;
  Ref values[6];
  PyObject* (*const getters[])(PyObject*) = {
      RowAttr<"scopes_seen">,   RowAttr<"dep_mtimes">,      RowAttr<"class_ibytes">,
      RowAttr<"import_ibytes">, RowAttr<"serialized_data">, RowAttr<"resolved_imports">};
  for (int i = 0; i < 6; ++i) {
    values[i].reset(getters[i](record));
    if (!values[i]) return nullptr;
  }
  Ref deps(PyTuple_Pack(2, values[0].get(), values[1].get()));
  if (!deps) return nullptr;
  return RowWithKey(key.get(), deps.get(), values[2].get(), values[3].get(), values[4].get(),
                    values[5].get());
}

PyObject* SerializedRecordForInfo(CScopeRecSerializer* self, scoperec::CScopeRec* info,
                                  CPerFileTokens* per_file_tokens) {
  Ref keep_info = Ref::borrow(reinterpret_cast<PyObject*>(info));
  Ref serialized, pair;
  if (!BlobAndInfo(self, info, per_file_tokens, &serialized, &pair)) return nullptr;
  Ref seen = Ref::borrow(info->scopes_seen);
  if (seen.get() != Py_None && !PyFrozenSet_CheckExact(seen.get())) {
    seen.reset(PyFrozenSet_New(seen.get()));
    if (!seen) return nullptr;
  }
  Ref factory(SerializedRecordFactory());
  if (!factory) return nullptr;
  PyObject* args[] = {info->key, serialized.get(), PyTuple_GET_ITEM(pair.get(), 0),
                      PyTuple_GET_ITEM(pair.get(), 1), seen.get(), info->resolved_imports,
                      info->incomplete ? Py_True : Py_False, Py_True, info->disk_mtime,
                      info->depends_transient ? Py_True : Py_False};
  Ref rec(PyObject_Vectorcall(factory.get(), args, std::size(args), nullptr));
  if (!rec) return nullptr;
  if (extkit::gDebugChecks) {
    Ref valid(PyObject_CallMethod(rec.get(), "DbgValidate", nullptr));
    if (!valid) return nullptr;
    const int ok = PyObject_IsTrue(valid.get());
    if (ok < 0 || !extkit::DebugCheck(ok)) return nullptr;
  }
  return rec.release();
}

symrec::CScope* RowScope(PyObject* loc, PyObject* name) { return symrec::gShared.Scope(loc, name, nullptr); }

PyObject* SerializedRecordForDatabaseTuple(CScopeRecSerializer*, PyObject* db_tuple,
                                           PyObject* disk_mtime) {
  Ref head(PySequence_GetSlice(db_tuple, 0, 5));
  Ref f[5];
  if (!head || !extkit::UnpackExactly(head.get(), 5, f)) return nullptr;
  Ref for_scope(reinterpret_cast<PyObject*>(RowScope(f[0].get(), f[1].get())));
  if (!for_scope) return nullptr;
  if (f[2].get() != Py_None && !PyUnicode_Check(f[2].get())) {
    extkit::RaiseExpected("str", f[2].get());
    return nullptr;
  }
  Ref scanned_scope(reinterpret_cast<PyObject*>(RowScope(f[3].get(), f[4].get())));
  if (!scanned_scope) return nullptr;
  Ref key(scoperec::gShared.ScopeRecKey(reinterpret_cast<symrec::CScope*>(for_scope.get()), f[2].get(),
                                        reinterpret_cast<symrec::CScope*>(scanned_scope.get())));
  if (!key) return nullptr;
  Ref blob(PySequence_GetItem(db_tuple, 8));
  if (!blob) return nullptr;
  Ref infos(PySequence_GetSlice(db_tuple, 6, 8));
  Ref ci[2], deps[2];
  if (!infos || !extkit::UnpackExactly(infos.get(), 2, ci)) return nullptr;
  Ref field5(PySequence_GetItem(db_tuple, 5));
  if (!field5 || !extkit::UnpackExactly(field5.get(), 2, deps)) return nullptr;
  Ref resolved(PySequence_GetItem(db_tuple, 10));
  if (!resolved) return nullptr;
  Ref factory(SerializedRecordFactory());
  if (!factory) return nullptr;
  PyObject* args[] = {key.get(),      blob.get(), ci[0].get(),  ci[1].get(),
                      deps[0].get(),  resolved.get(), Py_False, Py_False,
                      disk_mtime,     Py_False,   deps[1].get()};
  return PyObject_Vectorcall(factory.get(), args, std::size(args), nullptr);
}

// ---------------------------------------------------------------------------
// The depends column: a record's seen scopes in groups per dependency file, each with
// the file's modification time, then its resolved imports, as one embedded-table
// stream.  Locations are written as the database's file ids, which the caller's
// functions and caches give.

PyObject* gMaxNamedDependsScopesName = nullptr;  // interned; read on scoperec at each call

bool ToFileId(PyObject* o, uint64_t* out) {
  unsigned long long v;
  if (!extkit::ToUnsigned(o, UINT64_MAX, "unsigned PY_LONG_LONG", &v)) return false;
  *out = v;
  return true;
}

// The caller's cache entry for `key` in `*out` (null where there is none; a cache of
// None is an empty one).  False with an exception.
bool CachedValue(PyObject* cache, PyObject* key, Ref* out) {
  PyObject* value = nullptr;
  if (cache != Py_None && PyMapping_GetOptionalItem(cache, key, &value) < 0) return false;
  out->reset(value);
  return true;
}

// Locations to file ids, for writing: the record's own file is `for_file_id`; any
// other location is looked up in the caller's cache, then asked of its function.  A
// column names the same few location objects over and over (one for each scope of a
// file): each object is compared and looked up once, its id kept by its address and
// the object held meanwhile.
struct FileIds {
  PyObject* for_loc;
  uint64_t for_file_id;
  PyObject* cache;
  PyObject* func;
  mutable std::unordered_map<PyObject*, uint64_t> known = {};
  mutable std::vector<Ref> held = {};

  bool Of(PyObject* loc, uint64_t* id) const {
    if (const auto found = known.find(loc); found != known.end()) {
      *id = found->second;
      return true;
    }
    if (!Find(loc, id)) return false;
    held.push_back(Ref::borrow(loc));
    known.emplace(loc, *id);
    return true;
  }

  bool Find(PyObject* loc, uint64_t* id) const {
    const int own = PyObject_RichCompareBool(loc, for_loc, Py_EQ);
    if (own < 0) return false;
    if (own) {
      *id = for_file_id;
      return true;
    }
    Ref value;
    if (!CachedValue(cache, loc, &value)) return false;
    if (!value) {
      value.reset(PyObject_CallOneArg(func, loc));
      if (!value) return false;
    }
    // A location the database cannot name fails the column: an assertion error with
    // checks on, else the integer conversion's TypeError.
    if (value.get() == Py_None && !extkit::DebugCheck(false)) return false;
    return ToFileId(value.get(), id);
  }
};

// File ids to locations, for reading; a new reference, None for an id the database
// does not know.
struct Locations {
  PyObject* for_loc;
  uint64_t for_file_id;
  PyObject* cache;
  PyObject* func;

  PyObject* Of(uint64_t id) const {
    if (id == for_file_id) return Py_NewRef(for_loc);
    Ref key(PyLong_FromUnsignedLongLong(id));
    Ref value;
    if (!key || !CachedValue(cache, key.get(), &value)) return nullptr;
    if (value) return value.release();
    return PyObject_CallOneArg(func, key.get());
  }
};

symrec::CScope* AsScope(PyObject* o) { return reinterpret_cast<symrec::CScope*>(o); }

// The seen set as the column holds it, a new reference to a frozenset: the scopes at
// locations of `for_loc`'s type, or, when they are more than scoperec's
// kMaxNamedDependsScopes, one wildcard scope per location of theirs.  A frozenset
// that needs neither is taken as it is, so that the key of an unchanged record's
// column holds the record's own set, whose hash is kept and which compares equal to
// itself at once.
PyObject* SeenSet(CScopeRecSerializer* self, PyObject* for_loc, PyObject* scopes_seen) {
  if (scopes_seen == Py_None) return PyFrozenSet_New(nullptr);
  Ref it(PyObject_GetIter(scopes_seen));
  if (!it) return nullptr;
  // The scopes kept: made at once for an iterable other than a frozenset, else once
  // one is left out.
  Ref seen(PyFrozenSet_CheckExact(scopes_seen) ? nullptr : PySet_New(nullptr));
  if (!seen && PyErr_Occurred()) return nullptr;
  Py_ssize_t count = 0;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!symrec::gShared.scope.IsInstance(item.get())) {
      extkit::RaiseExpected("CScope", item.get());
      return nullptr;
    }
    const int match = self->vtab->_LocationTypesMatch(self, for_loc, AsScope(item.get())->loc);
    if (match < 0) return nullptr;
    if (!seen && !match) {
      // The scopes before this one were all kept: start the set with them.
      seen.reset(PySet_New(nullptr));
      if (!seen) return nullptr;
      Ref again(PyObject_GetIter(scopes_seen));
      if (!again) return nullptr;
      for (Py_ssize_t i = 0; i < count; ++i) {
        Ref kept(PyIter_Next(again.get()));
        if (!kept || PySet_Add(seen.get(), kept.get()) < 0) return nullptr;
      }
    }
    if (!match) continue;
    ++count;
    if (seen && PySet_Add(seen.get(), item.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (seen) count = PySet_GET_SIZE(seen.get());
  Ref limit(PyObject_GetAttr(gScoperecModule, gMaxNamedDependsScopesName));
  if (!limit) return nullptr;
  Ref size(PyLong_FromSsize_t(count));
  if (!size) return nullptr;
  const int over = PyObject_RichCompareBool(size.get(), limit.get(), Py_GT);
  if (over < 0) return nullptr;
  if (!over) return seen ? PyFrozenSet_New(seen.get()) : Py_NewRef(scopes_seen);
  Ref named(seen ? seen : Ref::borrow(scopes_seen));
  Ref named_it(PyObject_GetIter(named.get()));
  if (!named_it) return nullptr;
  Ref wild(PyFrozenSet_New(nullptr));
  if (!wild) return nullptr;
  while (Ref item{PyIter_Next(named_it.get())}) {
    Ref scope(reinterpret_cast<PyObject*>(symrec::gShared.WildcardScope(AsScope(item.get())->loc)));
    if (!scope || PySet_Add(wild.get(), scope.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return wild.release();
}

// The cache key of a column's content: (for_file_id, the seen set, the time items
// frozen, the resolved imports or None).
PyObject* DependsKey(uint64_t for_file_id, PyObject* seen, PyObject* dep_mtimes,
                     PyObject* resolved_imports) {
  Ref id(PyLong_FromUnsignedLongLong(for_file_id));
  if (!id) return nullptr;
  Ref items;  // null for None: the empty frozenset
  if (dep_mtimes != Py_None) {
    items.reset(PyMapping_Items(dep_mtimes));
    if (!items) return nullptr;
  }
  Ref times(PyFrozenSet_New(items.get()));
  if (!times) return nullptr;
  return PyTuple_Pack(4, id.get(), seen, times.get(), resolved_imports);
}

struct DependsGroup {
  Ref time;   // the first location's entry in the caller's times; null writes 0.0
  Ref names;  // list of str
};

// Section 1: the groups in file-id order, each with its time's bits and its names
// sorted.  Two locations of one file id share a group and the first one's time.
bool WriteSeenGroups(CScopeRecSerializer* self, octetbuf::CWritableOctetBuf* out,
                     const FileIds& ids, PyObject* seen, PyObject* dep_mtimes) {
  std::map<uint64_t, DependsGroup> groups;
  Ref it(PyObject_GetIter(seen));
  if (!it) return false;
  while (Ref item{PyIter_Next(it.get())}) {
    symrec::CScope* scope = AsScope(item.get());
    uint64_t id;
    if (!ids.Of(scope->loc, &id)) return false;
    auto [entry, added] = groups.try_emplace(id);
    DependsGroup& group = entry->second;
    if (added) {
      group.names.reset(PyList_New(0));
      if (!group.names || !CachedValue(dep_mtimes, scope->loc, &group.time)) return false;
    }
    if (PyList_Append(group.names.get(), scope->name) < 0) return false;
  }
  if (PyErr_Occurred() || !WriteVarint(out, groups.size())) return false;
  for (auto& [id, group] : groups) {
    double t = 0.0;
    if (group.time) {
      t = PyFloat_AsDouble(group.time.get());
      if (t == -1.0 && PyErr_Occurred()) return false;
    }
    PyObject* names = group.names.get();
    if (PyList_Sort(names) < 0 || !WriteVarint(out, id) ||
        !WriteVarint(out, quickget::ULongLongValueForDoubleBits(t)) ||
        !WriteVarint(out, static_cast<uint64_t>(PyList_GET_SIZE(names)))) {
      return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
      Ref written(self->vtab->WriteStr(self, PyList_GET_ITEM(names, i)));
      if (!written) return false;
    }
  }
  return true;
}

// Section 2: each resolved import as the importing file's id, the module name and the
// target's file id (0 for an unresolved import), in the frozenset's order.
bool WriteImports(CScopeRecSerializer* self, octetbuf::CWritableOctetBuf* out,
                  const FileIds& ids, PyObject* resolved_imports) {
  if (resolved_imports == Py_None) return WriteVarint(out, 0);
  if (!WriteVarint(out, static_cast<uint64_t>(PySet_GET_SIZE(resolved_imports)))) return false;
  Ref it(PyObject_GetIter(resolved_imports));
  if (!it) return false;
  while (Ref entry{PyIter_Next(it.get())}) {
    Ref f[3];
    uint64_t loc_id, target_id = 0;
    if (!extkit::UnpackExactly(entry.get(), 3, f) || !ids.Of(f[0].get(), &loc_id) ||
        (f[2].get() != Py_None && !ids.Of(f[2].get(), &target_id)) ||
        !WriteVarint(out, loc_id)) {
      return false;
    }
    Ref written(self->vtab->WriteStr(self, f[1].get()));
    if (!written || !WriteVarint(out, target_id)) return false;
  }
  return !PyErr_Occurred();
}

// The head (the serializer's token dict) followed by the two sections.
PyObject* WriteColumn(CScopeRecSerializer* self, const FileIds& ids, PyObject* seen,
                      PyObject* dep_mtimes, PyObject* resolved_imports) {
  Ref keep_out = Ref::borrow(self->fWriteBuffer);
  Ref keep_head = Ref::borrow(self->fHeadBuffer);
  octetbuf::CWritableOctetBuf* out = CheckedBuf(keep_out.get());
  if (!out) return nullptr;
  octetbuf::CWritableOctetBuf* head = CheckedBuf(keep_head.get());
  if (!head || !WriteSeenGroups(self, out, ids, seen, dep_mtimes) ||
      !WriteImports(self, out, ids, resolved_imports)) {
    return nullptr;
  }
  Ref tokens(self->vtab->WriteTokens(self));
  if (!tokens) return nullptr;
  return head->vtab->ToBytesWithTail(head, out);
}

// A column is written once per content: the key is built, and the cache consulted,
// before any file id is looked up.
PyObject* SerializeDepends(CScopeRecSerializer* self, PyObject* for_loc, uint64_t for_file_id,
                           PyObject* scopes_seen, PyObject* dep_mtimes,
                           PyObject* resolved_imports, PyObject* get_file_id_func,
                           const SerializeDependsArgs* opt) {
  if (!extkit::CheckExactArg(resolved_imports, &PyFrozenSet_Type, "resolved_imports", true)) {
    return nullptr;
  }
  if (scopes_seen == Py_None &&
      (resolved_imports == Py_None || PySet_GET_SIZE(resolved_imports) == 0)) {
    return PyBytes_FromStringAndSize(nullptr, 0);
  }
  const FileIds ids{for_loc, for_file_id, opt && opt->n >= 1 ? opt->file_id_cache : Py_None,
                    get_file_id_func};
  Ref seen(SeenSet(self, for_loc, scopes_seen));
  if (!seen) return nullptr;
  Ref key(DependsKey(for_file_id, seen.get(), dep_mtimes, resolved_imports));
  Ref cache = Ref::borrow(self->_fDependsCache);
  if (!key || !CheckedDict(cache.get(), "_fDependsCache")) return nullptr;
  PyObject* cached = nullptr;
  if (PyDict_GetItemRef(cache.get(), key.get(), &cached) != 0) return cached;
  Ref reset(self->vtab->_ResetWriteState(self));
  if (!reset) return nullptr;
  Ref column(WriteColumn(self, ids, seen.get(), dep_mtimes, resolved_imports));
  if (!column) return FailedWrite(self);
  reset.reset(self->vtab->_ResetWriteState(self));
  if (!reset || PyDict_SetItem(cache.get(), key.get(), column.get()) < 0) return nullptr;
  return column.release();
}

// One integer of the column; false with the reader's ValueError.
bool ReadCount(octetbuf::CEncodedOctetBufReader* reader, uint64_t* out) {
  *out = reader->vtab->ReadInt(reader);
  return !(*out == UINT64_MAX && PyErr_Occurred());
}

// Stores `t` for `loc` unless a smaller time is there already.
bool KeepSmallerTime(PyObject* times, PyObject* loc, double t) {
  PyObject* old = nullptr;
  const int found = PyDict_GetItemRef(times, loc, &old);
  if (found < 0) return false;
  Ref keep_old(old);
  if (found && !(t < PyFloat_AS_DOUBLE(old))) return true;
  Ref value(PyFloat_FromDouble(t));
  return value && PyDict_SetItem(times, loc, value.get()) == 0;
}

// Section 1 read into `scopes` and `times`.  The names of a file id the database does
// not know, or of a location of another type than `for_loc`'s, are read and dropped.
bool ReadSeenGroups(CScopeRecSerializer* self, octetbuf::CEncodedOctetBufReader* reader,
                    const Locations& locs, PyObject* scopes, PyObject* times) {
  uint64_t groups;
  if (!ReadCount(reader, &groups)) return false;
  for (uint64_t g = 0; g < groups; ++g) {
    uint64_t id, bits, n;
    if (!ReadCount(reader, &id) || !ReadCount(reader, &bits) || !ReadCount(reader, &n)) {
      return false;
    }
    Ref loc(locs.Of(id));
    if (!loc) return false;
    if (loc.get() == Py_None) {
      PySys_FormatStdout("The loc is None when Deserializing seen scopes: %llu\n",
                         static_cast<unsigned long long>(id));
    } else {
      const int match = self->vtab->_LocationTypesMatch(self, loc.get(), locs.for_loc);
      if (match < 0) return false;
      if (!match) loc.reset(Py_NewRef(Py_None));
    }
    if (loc.get() == Py_None) {
      for (uint64_t i = 0; i < n; ++i) {
        Ref dropped(reader->vtab->ReadTokenizedBytes(reader));
        if (!dropped) return false;
      }
      continue;
    }
    const int own = PyObject_RichCompareBool(loc.get(), locs.for_loc, Py_EQ);
    if (own < 0 ||
        (!own && !KeepSmallerTime(times, loc.get(), quickget::DoubleValueForULongLongBits(bits)))) {
      return false;
    }
    for (uint64_t i = 0; i < n; ++i) {
      Ref raw(reader->vtab->ReadTokenizedBytes(reader));
      if (!raw) return false;
      Ref name(textkit::gShared.AsStr(raw.get(), nullptr));
      if (!name) return false;
      Ref scope(reinterpret_cast<PyObject*>(symrec::gShared.Scope(loc.get(), name.get(), nullptr)));
      if (!scope || PySet_Add(scopes, scope.get()) < 0) return false;
    }
  }
  return true;
}

// Section 2 read into `imports`; an entry whose importing file id the database does
// not know is dropped.
bool ReadImports(octetbuf::CEncodedOctetBufReader* reader, const Locations& locs,
                 PyObject* imports) {
  uint64_t count;
  if (!ReadCount(reader, &count)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t id, target_id;
    if (!ReadCount(reader, &id)) return false;
    Ref raw(reader->vtab->ReadTokenizedBytes(reader));
    if (!raw) return false;
    Ref name(textkit::gShared.AsStr(raw.get(), nullptr));
    if (!name || !ReadCount(reader, &target_id)) return false;
    Ref loc(locs.Of(id));
    if (!loc) return false;
    Ref target(target_id == 0 ? Py_NewRef(Py_None) : locs.Of(target_id));
    if (!target) return false;
    if (loc.get() == Py_None) {
      PySys_FormatStdout("The loc is None when Deserializing resolved imports: %llu\n",
                         static_cast<unsigned long long>(id));
      continue;
    }
    Ref entry(PyTuple_Pack(3, loc.get(), name.get(), target.get()));
    if (!entry || PySet_Add(imports, entry.get()) < 0) return false;
  }
  return true;
}

PyObject* DeserializeDepends(CScopeRecSerializer* self, PyObject* for_loc, uint64_t for_file_id,
                             PyObject* serialized, PyObject* get_location_func,
                             const DeserializeDependsArgs* opt) {
  if (serialized != Py_None && !PyBytes_CheckExact(serialized)) {
    extkit::RaiseExpected("bytes", serialized);
    return nullptr;
  }
  if (serialized == Py_None || PyBytes_GET_SIZE(serialized) == 0) {
    return PyTuple_Pack(3, Py_None, Py_None, Py_None);
  }
  Ref keep_reader = Ref::borrow(self->fEncodedReader);
  if (!sharedlayouts::gBound.encoded_reader.IsInstance(keep_reader.get())) {
    extkit::RaiseExpected("CEncodedOctetBufReader", keep_reader.get());
    return nullptr;
  }
  auto* reader = reinterpret_cast<octetbuf::CEncodedOctetBufReader*>(keep_reader.get());
  Ref init(reader->vtab->InitWithBytes(reader, serialized));
  if (!init) return nullptr;
  const Locations locs{for_loc, for_file_id, opt && opt->n >= 1 ? opt->loc_cache : Py_None,
                       get_location_func};
  // The two frozensets are filled in place: nothing else can reach them before they
  // are returned.
  Ref scopes(PyFrozenSet_New(nullptr));
  if (!scopes) return nullptr;
  Ref times(PyDict_New());
  if (!times) return nullptr;
  Ref imports(PyFrozenSet_New(nullptr));
  if (!imports || !ReadSeenGroups(self, reader, locs, scopes.get(), times.get()) ||
      !ReadImports(reader, locs, imports.get())) {
    return nullptr;
  }
  return PyTuple_Pack(3, scopes.get(), times.get(), imports.get());
}

// ---------------------------------------------------------------------------
// _CFineCursor

_CFineCursor_vtab gCursorVtab = {
    Cursor_Init,
    Cursor_ReadVarint,
    Cursor_ReadTokenBytes,
    Cursor_ReadTokenized,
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
    Tokens_TokenList,
    Tokens_NeedsWrite,
    Tokens_MarkWritten,
    Tokens_MarkUnpersisted,
    Tokens_Tokens,
    Tokens_TokenCount,
};

using TokensGc = extkit::GcFields<&CPerFileTokens::fTokens, &CPerFileTokens::_fTokenList>;

// A table of `type` made with tokens `pieces`, which count as persisted.
PyObject* NewOwnTable(PyTypeObject* type, std::unique_ptr<PieceIds> pieces) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<CPerFileTokens*>(o);
  self->vtab = &gTokensVtab;
  self->fWrittenCount = static_cast<int64_t>(pieces->Count());
  self->fTokens = nullptr;
  self->_fTokenList = Py_NewRef(Py_None);
  self->_fPieces = pieces.release();
  return o;
}

// A table made with a dict, which the caller may still hold, is that dict from the
// start, and counts as fully persisted; None starts an empty one that keeps its tokens
// itself until its dict is asked for.
PyObject* TokensMake(PyTypeObject* type, PyObject* tokens) {
  if (tokens == Py_None) return NewOwnTable(type, std::make_unique<PieceIds>());
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<CPerFileTokens*>(o);
  self->vtab = &gTokensVtab;
  self->fWrittenCount = PyDict_GET_SIZE(tokens);
  self->fTokens = Py_NewRef(tokens);
  self->_fTokenList = Py_NewRef(Py_None);
  return o;
}

constexpr auto Tokens_new =
    extkit::Method<TokensMake, "CPerFileTokens", extkit::AsObject<>,
                   extkit::Opt<"tokens", extkit::Exact<&PyDict_Type, true>,
                               extkit::kNone>>::New<"CPerFileTokens">;

void Tokens_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  auto* self = reinterpret_cast<CPerFileTokens*>(o);
  delete self->_fKeyStrs;
  self->_fKeyStrs = nullptr;
  delete self->_fPieces;
  self->_fPieces = nullptr;
  TokensGc::Clear(o);
  Py_TYPE(o)->tp_free(o);
}

PyObject* Tokens_GetTokens(PyObject* o, void*) {
  return Tokens_Tokens(reinterpret_cast<CPerFileTokens*>(o));
}

PyGetSetDef gTokensGetSets[] = {
    {"fTokens", Tokens_GetTokens, nullptr, "The tokens, bytes -> int id.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef gTokensMembers[] = {
    {"fWrittenCount", Py_T_LONGLONG, offsetof(CPerFileTokens, fWrittenCount), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};



// ---------------------------------------------------------------------------
// CScopeRecSerializer

int LocationTypesMatch(CScopeRecSerializer*, PyObject* loc1, PyObject* loc2) {
  return Py_TYPE(loc1) == Py_TYPE(loc2);
}

// Left writable, as the other two: a test module stands in for an entry through the
// published table.
CScopeRecSerializer_vtab gSerializerVtab = {
    .ClearDependsCache = ClearDependsCache,
    ._ResetWriteState = ResetWriteState,
    .WriteInt = WriteInt,
    .WriteStr = WriteStr,
    .GetTokenIndex = GetTokenIndex,
    .WriteTokens = WriteTokens,
    ._WriteStr = Ser_WriteStr,
    ._WriteStrDict = WriteStrDict,
    .WriteScopeRec = WriteScopeRec,
    .ReadScopeRec = ReadScopeRec,
    .EncodeTokenTable = EncodeTokenTable,
    .DecodeTokenTable = DecodeTokenTable,
    ._LocationTypesMatch = LocationTypesMatch,
    .SerializeDepends = SerializeDepends,
    .DeserializeDepends = DeserializeDepends,
    ._CreateDatabaseRecord = CreateDatabaseRecord,
    .DatabaseRecordForInfo = DatabaseRecordForInfo,
    .DatabaseTupleForSerializedRecord = DatabaseTupleForSerializedRecord,
    .SerializedRecordForInfo = SerializedRecordForInfo,
    .SerializedRecordForDatabaseTuple = SerializedRecordForDatabaseTuple,
    ._ExtractClassesAndImports = ExtractClassesAndImports,
};

using SerializerGc =
    extkit::GcFields<&CScopeRecSerializer::fWriteBuffer, &CScopeRecSerializer::fHeadBuffer,
                     &CScopeRecSerializer::fFineReader, &CScopeRecSerializer::fEncodedReader,
                     &CScopeRecSerializer::fTokens, &CScopeRecSerializer::_fDependsCache>;

PyObject* Serializer_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CScopeRecSerializer", args, kwds)) return nullptr;
  Ref encoded_reader(PyObject_CallNoArgs(Obj(sharedlayouts::gBound.encoded_reader.type)));
  if (!encoded_reader) return nullptr;
  Ref write_buffer(NewOctetBuf());
  if (!write_buffer) return nullptr;
  Ref head_buffer(NewOctetBuf());
  if (!head_buffer) return nullptr;
  Ref fine_reader(PyObject_CallNoArgs(Obj(&gFineCursorType)));
  if (!fine_reader) return nullptr;
  Ref tokens(PyDict_New());
  if (!tokens) return nullptr;
  Ref depends_cache(PyDict_New());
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

PyMemberDef gSerializerMembers[] = {
    {"fWriteBuffer", Py_T_OBJECT_EX, offsetof(CScopeRecSerializer, fWriteBuffer), Py_READONLY,
     nullptr},
    {"fHeadBuffer", Py_T_OBJECT_EX, offsetof(CScopeRecSerializer, fHeadBuffer), Py_READONLY,
     nullptr},
    {"fFineReader", Py_T_OBJECT_EX, offsetof(CScopeRecSerializer, fFineReader), Py_READONLY,
     nullptr},
    {"fEncodedReader", Py_T_OBJECT_EX, offsetof(CScopeRecSerializer, fEncodedReader),
     Py_READONLY, nullptr},
    {"fTokens", Py_T_OBJECT_EX, offsetof(CScopeRecSerializer, fTokens), Py_READONLY, nullptr},
    {"_fDependsCache", Py_T_OBJECT_EX, offsetof(CScopeRecSerializer, _fDependsCache),
     Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// The Python forms.  Each calls through the object's method table, which an importing
// module may replace an entry of.

using extkit::Arg;
using extkit::AsBool;
using extkit::AsObject;
using extkit::Method;
using extkit::TableSlot;

// An object exactly of `Type`, or None, passed as its layout; the entries tell None
// (passed as itself) apart.
template <class T, auto Type>
struct ExactOrNone {
  using CType = T*;
  static bool FromPython(PyObject* o, const char* name, T** out) {
    *out = reinterpret_cast<T*>(o);
    return extkit::CheckExactArg(o, extkit::TypeOf<Type>(), name, true);
  }
};
using RecordArg = ExactOrNone<scoperec::CScopeRec, &scoperec::gShared.rec.type>;
using KeyArg = ExactOrNone<scoperec::CScopeRecKey, &scoperec::gShared.key.type>;
using TokensArg = ExactOrNone<CPerFileTokens, &gPerFileTokensType>;

// A value to encode as a varint: an int of 0 to 2**64 - 1 (a negative one fails the
// debug check first).
struct VarintValue {
  using CType = uint64_t;
  static bool FromPython(PyObject* o, const char*, uint64_t* out) {
    if (extkit::gDebugChecks) {
      Ref zero(PyLong_FromLong(0));
      if (!zero) return false;
      const int ok = PyObject_RichCompareBool(o, zero.get(), Py_GE);
      if (ok < 0 || !extkit::DebugCheck(ok)) return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(o);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = value;
    return true;
  }
};

struct FileId {
  using CType = uint64_t;
  static bool FromPython(PyObject* o, const char*, uint64_t* out) { return ToFileId(o, out); }
};

template <auto Slot>
constexpr auto kCall = TableSlot<Slot>;

using TokensTable = CPerFileTokens_vtab;
PyMethodDef gTokensMethods[] = {
    Method<kCall<&TokensTable::TokenList>, "TokenList", AsObject<>>::Def(),
    Method<kCall<&TokensTable::NeedsWrite>, "NeedsWrite", AsBool>::Def(),
    Method<kCall<&TokensTable::MarkWritten>, "MarkWritten", AsObject<>>::Def(),
    Method<kCall<&TokensTable::MarkUnpersisted>, "MarkUnpersisted", AsObject<>>::Def(),
    extkit::kEndMethods};

using Table = CScopeRecSerializer_vtab;

template <auto Slot, extkit::FixedName Name>
using InfoAndTokens =
    Method<kCall<Slot>, Name, AsObject<>, Arg<"info", RecordArg>, Arg<"per_file_tokens", TokensArg>>;

PyMethodDef gSerializerMethods[] = {
    Method<kCall<&Table::ClearDependsCache>, "ClearDependsCache", AsObject<>>::Def(),
    Method<kCall<&Table::WriteInt>, "WriteInt", AsObject<>, Arg<"value", VarintValue>>::Def(),
    Method<kCall<&Table::WriteTokens>, "WriteTokens", AsObject<>>::Def(),
    InfoAndTokens<&Table::WriteScopeRec, "WriteScopeRec">::Def(),
    Method<kCall<&Table::ReadScopeRec>, "ReadScopeRec", AsObject<>, Arg<"info_key", KeyArg>,
           Arg<"disk_mtime">, Arg<"incomplete">, Arg<"data">,
           Arg<"per_file_tokens", TokensArg>>::Def(),
    Method<kCall<&Table::EncodeTokenTable>, "EncodeTokenTable", AsObject<>,
           Arg<"per_file_tokens", TokensArg>>::Def(),
    Method<kCall<&Table::DecodeTokenTable>, "DecodeTokenTable", AsObject<>, Arg<"data">>::Def(),
    Method<kCall<&Table::_LocationTypesMatch>, "_LocationTypesMatch", AsBool, Arg<"loc1">,
           Arg<"loc2">>::Def(),
    Method<kCall<&Table::SerializeDepends>, "SerializeDepends", AsObject<>, Arg<"for_loc">,
           Arg<"for_file_id", FileId>, Arg<"scopes_seen">, Arg<"dep_mtimes">,
           Arg<"resolved_imports", extkit::Exact<&PyFrozenSet_Type, true>>,
           Arg<"get_file_id_func">,
           extkit::Record<SerializeDependsArgs,
                          extkit::Field<"file_id_cache", &SerializeDependsArgs::file_id_cache>>>::
        Def(),
    Method<kCall<&Table::DeserializeDepends>, "DeserializeDepends", AsObject<>, Arg<"for_loc">,
           Arg<"for_file_id", FileId>, Arg<"serialized">, Arg<"get_location_func">,
           extkit::Record<DeserializeDependsArgs,
                          extkit::Field<"loc_cache", &DeserializeDependsArgs::loc_cache>>>::Def(),
    Method<kCall<&Table::_CreateDatabaseRecord>, "_CreateDatabaseRecord", AsObject<>, Arg<"key">,
           Arg<"scopes_seen">, Arg<"resolved_imports">, Arg<"classes_bytes">,
           Arg<"imports_bytes">, Arg<"info_data">>::Def(),
    InfoAndTokens<&Table::DatabaseRecordForInfo, "DatabaseRecordForInfo">::Def(),
    Method<kCall<&Table::DatabaseTupleForSerializedRecord>, "DatabaseTupleForSerializedRecord",
           AsObject<>, Arg<"record">>::Def(),
    InfoAndTokens<&Table::SerializedRecordForInfo, "SerializedRecordForInfo">::Def(),
    Method<kCall<&Table::SerializedRecordForDatabaseTuple>, "SerializedRecordForDatabaseTuple",
           AsObject<>, Arg<"db_tuple">, Arg<"disk_mtime">>::Def(),
    Method<kCall<&Table::_ExtractClassesAndImports>, "_ExtractClassesAndImports", AsObject<>,
           Arg<"info", RecordArg>>::Def(),
    extkit::kEndMethods};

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
  t.tp_dealloc = Tokens_dealloc;
  t.tp_traverse = TokensGc::Traverse;
  t.tp_clear = ClearToNone<TokensGc>;
  t.tp_members = gTokensMembers;
  t.tp_getset = gTokensGetSets;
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
  if (!builtins) return -1;
  Ref cls(PyObject_GetAttrString(builtins.get(), name));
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
      Import(tk, textkit::kAsStrFromPtr, gImp.AsStrFromPtr) < 0 ||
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
    if (std::string_view(name) == "scoperec") Py_XSETREF(gScoperecModule, module.release());
  }
  Py_XSETREF(gMaxNamedDependsScopesName, PyUnicode_InternFromString("kMaxNamedDependsScopes"));
  Py_XSETREF(gSerializedRecordName, PyUnicode_InternFromString("_SerializedRecord"));
  if (!gMaxNamedDependsScopesName || !gSerializedRecordName) return -1;
  return RowNames::Intern();
}

PyObject* TableBytes(const unsigned char (&table)[256]) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(table), 256);
}

// The alphabet, its id lookup and the byte tables.  The decode lists start from a
// private tuple of the alphabet, so that nothing done to the module's list reaches
// them.
int AddConstants(PyObject* m) {
  Ref alphabet(PyTuple_New(kG));
  if (!alphabet) return -1;
  Ref ids(PyDict_New());
  if (!ids) return -1;
  for (size_t id = 0; id < kG; ++id) {
    PyObject* tok = PyBytes_FromString(kAlphabet[id]);
    if (!tok) return -1;
    PyTuple_SET_ITEM(alphabet.get(), id, tok);
    Ref value(PyLong_FromSize_t(id));
    if (!value || PyDict_SetItem(ids.get(), tok, value.get()) < 0) return -1;
  }
  Ref list(PySequence_List(alphabet.get()));
  if (!list || PyModule_AddObjectRef(m, "_ALPHABET", list.get()) < 0 ||
      PyModule_AddObjectRef(m, "_ALPHA_ID", ids.get()) < 0 ||
      PyModule_Add(m, "_G", PyLong_FromSize_t(kG)) < 0 ||
      PyModule_Add(m, "_kCharTokId", TableBytes(kTables.char_tok_id)) < 0 ||
      PyModule_Add(m, "_kColon2Id", TableBytes(kTables.colon2_id)) < 0 ||
      PyModule_Add(m, "_kUnit0Id", PyLong_FromLong(kUnit0Id)) < 0 ||
      PyModule_Add(m, "_kEmptyId", PyLong_FromLong(kEmptyId)) < 0 ||
      PyModule_Add(m, "_kSepFlag", TableBytes(kTables.sep_flag)) < 0 ||
      PyModule_Add(m, "_kBreakFlag", TableBytes(kTables.break_flag)) < 0) {
    return -1;
  }
  Py_XSETREF(gAlphabet, alphabet.release());
  return 0;
}

int Body(PyObject* m) {
  if (extkit::ReadDebugChecks() < 0 || CreateClasses(m) < 0 || BindTypes() < 0 ||
      BindEntries() < 0 || BindInlineForms(m) < 0 || ImportPythonModules(m) < 0 ||
      AddConstants(m) < 0 || WatchTables() < 0 ||
      extkit::AddMethods(&gPerFileTokensType, gTokensMethods) < 0) {
    return -1;
  }
  return extkit::AddMethods(&gSerializerType, gSerializerMethods);
}

}  // namespace
}  // namespace factcodec

EXTKIT_MODULE(factcodec, "pysource.factcodec", factcodec::Body)
