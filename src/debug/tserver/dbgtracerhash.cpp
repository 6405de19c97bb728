// The chained hash tables of the tracer runtime.
#include "debug/tserver/dbgtracerhash.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#ifdef XPY_TEST_ALLOC_FAILURES
// Maps null-terminated strings or fixed-length byte keys to a client pointer, with colliding
// entries chained in buckets. Initialising a table chooses its find and create functions by key
// type; both create functions end in Insert, which enlarges the bucket array when the chains grow
// long. A small table uses buckets embedded in its own record, and entries point back to table and
// bucket, so a table in use must not be copied or moved. Deleting a table disables it until it is
// initialised again.
int gSuccessesLeft = -1;
#endif

void* Allocate(std::size_t size) {
#ifdef XPY_TEST_ALLOC_FAILURES
  // A negative count switches the hook off. After CU_FailAllocationsAfter(2) two allocations
  // succeed, counting 2 down to 0, and later ones return null.
  if (gSuccessesLeft == 0) return nullptr;
  if (gSuccessesLeft > 0) --gSuccessesLeft;
#endif
  return std::malloc(size);
}

// The key is stored inside the entry, from this offset to the end of the block, so one free
// releases both.
constexpr std::size_t kKeyOffset = offsetof(CUt_HashEntry, key);

// The block of an entry whose key takes `key_len` bytes; never smaller than the
// declared record, so every field of it lies inside the block.
CUt_HashEntry* AllocateEntry(std::size_t key_len) {
  std::size_t size = kKeyOffset + key_len;
  if (size < sizeof(CUt_HashEntry)) size = sizeof(CUt_HashEntry);
  return static_cast<CUt_HashEntry*>(Allocate(size));
}

// Adds up the key's bytes as signed values, multiplies, and takes the index from the upper bits of
// the product. For the four bytes 1, 0, 0, 0 the sum is 1, and 1103515245 shifted by the initial
// 28 leaves 4, which is then masked. Byte order does not affect the sum, so keys 1, 2 and 2, 1
// share a bucket and only the comparison tells them apart.
std::uint32_t ArrayIndex(const CUt_HashTable* table, const void* key) {
  const auto* bytes = static_cast<const signed char*>(key);
  std::int32_t sum = 0;
  for (std::uint32_t i = 0; i < table->keyType; ++i)
    sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) + static_cast<std::uint32_t>(bytes[i]));
  std::int64_t product = static_cast<std::int64_t>(sum) * 1103515245LL;
  return static_cast<std::uint32_t>(product >> table->downShift) &
         static_cast<std::uint32_t>(table->mask);
}

std::uint32_t StringIndex(const CUt_HashTable* table, const void* key) {
  return CU_HashString(static_cast<const char*>(key)) & static_cast<std::uint32_t>(table->mask);
}

std::uint32_t IndexOf(const CUt_HashTable* table, const void* key) {
  return table->keyType == 0 ? StringIndex(table, key) : ArrayIndex(table, key);
}

void RebuildTable(CUt_HashTable* table) {
  std::uint32_t old_size = table->numBuckets;
  CUt_HashEntry** old = table->buckets;
  std::uint32_t new_size = old_size * 4;
  auto* fresh = static_cast<CUt_HashEntry**>(Allocate(new_size * sizeof(CUt_HashEntry*)));
  // Without memory the table keeps its buckets and works on with longer chains.
  if (fresh == nullptr) return;
  for (std::uint32_t i = 0; i < new_size; ++i) fresh[i] = nullptr;
  // The new sizes must be in place before the loop below, because IndexOf reads the mask and the
  // shift. Going from 16 to 64 buckets turns the mask from 15 into 15 * 4 + 3 = 63 and the limit
  // from 48 into 192, while two more bits of the product enter the index.
  table->buckets = fresh;
  table->numBuckets = new_size;
  table->rebuildSize *= 4;
  table->downShift -= 2;
  table->mask = table->mask * 4 + 3;
  for (std::uint32_t i = 0; i < old_size; ++i) {
    while (CUt_HashEntry* entry = old[i]) {
      old[i] = entry->nextPtr;
      // Entries are relinked, not copied, so pointers to them held by callers stay valid. Their
      // bucketPtr must follow, since Unlink starts its walk there.
      CUt_HashEntry** slot = &fresh[IndexOf(table, entry->key.bytes)];
      entry->bucketPtr = slot;
      entry->nextPtr = *slot;
      *slot = entry;
    }
  }
  if (old != table->staticBuckets) std::free(old);
}

CUt_HashEntry* Insert(CUt_HashTable* table, std::uint32_t index, const void* key,
                      std::size_t key_len, int* newPtr) {
  *newPtr = 1;
  CUt_HashEntry* entry = AllocateEntry(key_len);
  // The table is still unchanged at this point, but newPtr already says 1, so callers must test
  // the returned entry first.
  if (entry == nullptr) return nullptr;
  CUt_HashEntry** slot = &table->buckets[index];
  entry->tablePtr = table;
  entry->bucketPtr = slot;
  entry->clientData = nullptr;
  // Through the block's own address: the key runs past the declared field.
  std::memcpy(reinterpret_cast<char*>(entry) + kKeyOffset, key, key_len);
  entry->nextPtr = *slot;
  *slot = entry;
  // Runs after the entry is linked, so it moves along with the others. If the rebuild finds no
  // memory the limit stays as it was, and the next insertion tries again.
  if (++table->numEntries >= table->rebuildSize) RebuildTable(table);
  return entry;
}

CUt_HashEntry* CU_StringFind(CUt_HashTable* table, const void* key) {
  const char* text = static_cast<const char*>(key);
  for (CUt_HashEntry* e = table->buckets[StringIndex(table, key)]; e != nullptr; e = e->nextPtr)
    if (std::strcmp(e->key.string, text) == 0) return e;
  return nullptr;
}

CUt_HashEntry* CU_StringCreate(CUt_HashTable* table, const void* key, int* newPtr) {
  std::uint32_t index = StringIndex(table, key);
  const char* text = static_cast<const char*>(key);
  for (CUt_HashEntry* e = table->buckets[index]; e != nullptr; e = e->nextPtr) {
    if (std::strcmp(e->key.string, text) == 0) {
      *newPtr = 0;
      return e;
    }
  }
  // The extra byte stores the terminator, which strcmp relies on when the entry is compared later.
  return Insert(table, index, key, std::strlen(text) + 1, newPtr);
}

CUt_HashEntry* CU_ArrayFind(CUt_HashTable* table, const void* key) {
  for (CUt_HashEntry* e = table->buckets[ArrayIndex(table, key)]; e != nullptr; e = e->nextPtr)
    if (std::memcmp(e->key.bytes, key, table->keyType) == 0) return e;
  return nullptr;
}

CUt_HashEntry* CU_ArrayCreate(CUt_HashTable* table, const void* key, int* newPtr) {
  std::uint32_t index = ArrayIndex(table, key);
  for (CUt_HashEntry* e = table->buckets[index]; e != nullptr; e = e->nextPtr) {
    if (std::memcmp(e->key.bytes, key, table->keyType) == 0) {
      *newPtr = 0;
      return e;
    }
  }
  return Insert(table, index, key, table->keyType, newPtr);
}

// Installed by DeleteTable, so a look-up or creation through a deleted table's function pointers
// gives null. The create version leaves newPtr unset.
CUt_HashEntry* CU_BogusFind(CUt_HashTable*, const void*) { return nullptr; }
CUt_HashEntry* CU_BogusCreate(CUt_HashTable*, const void*, int*) { return nullptr; }

// Chains are singly linked, so the predecessor is found by walking from the bucket head. The entry
// must still be in its table: the loop has no other end. The caller frees the block.
void Unlink(CUt_HashEntry* entry) {
  CUt_HashEntry** link = entry->bucketPtr;
  while (*link != entry) link = &(*link)->nextPtr;
  *link = entry->nextPtr;
  entry->tablePtr->numEntries--;
}

void DeleteTable(CUt_HashTable* table, bool free_values) {
  for (std::uint32_t i = 0; i < table->numBuckets; ++i) {
    CUt_HashEntry* entry = table->buckets[i];
    while (entry != nullptr) {
      CUt_HashEntry* next = entry->nextPtr;
      if (free_values) std::free(entry->clientData);
      std::free(entry);
      entry = next;
    }
  }
  // Only a grown array was allocated; the embedded one belongs to the table record. Going back to
  // the empty embedded buckets means that a second delete finds nothing to free.
  if (table->buckets != table->staticBuckets) std::free(table->buckets);
  table->buckets = table->staticBuckets;
  for (auto& slot : table->staticBuckets) slot = nullptr;
  table->numBuckets = kCUStaticBuckets;
  table->numEntries = 0;
  table->findProc = CU_BogusFind;
  table->createProc = CU_BogusCreate;
}

}  // namespace

#ifdef XPY_TEST_ALLOC_FAILURES
void CU_FailAllocationsAfter(int successes) { gSuccessesLeft = successes; }
#endif

std::uint32_t CU_HashString(const char* key) {
  std::uint32_t h = 0;
  // Each step multiplies by 9 and adds the byte, wrapping at 32 bits: "ab" gives 97 * 9 + 98 =
  // 971. Bytes above 127 count as negative on every platform, whatever the sign of plain char.
  for (const signed char* c = reinterpret_cast<const signed char*>(key); *c; ++c)
    h = h * 9 + static_cast<std::uint32_t>(static_cast<std::int32_t>(*c));
  return h;
}

void CU_InitHashTable(CUt_HashTable* table, std::uint32_t keyType) {
  table->buckets = table->staticBuckets;
  for (auto& slot : table->staticBuckets) slot = nullptr;
  table->numBuckets = kCUStaticBuckets;
  table->numEntries = 0;
  table->rebuildSize = 3 * kCUStaticBuckets;
  table->downShift = 28;
  // Works as a mask only because the bucket count is a power of two, which growth by four
  // preserves.
  table->mask = kCUStaticBuckets - 1;
  table->keyType = keyType;
  table->findProc = keyType == 0 ? CU_StringFind : CU_ArrayFind;
  table->createProc = keyType == 0 ? CU_StringCreate : CU_ArrayCreate;
}

void CU_DeleteHashEntry(CUt_HashEntry* entry) {
  Unlink(entry);
  std::free(entry);
}

// Also frees the client data, which must therefore be null or come from malloc; CU_DeleteHashEntry
// leaves it to the caller.
void CU_DeallocHashEntry(CUt_HashEntry* entry) {
  Unlink(entry);
  std::free(entry->clientData);
  std::free(entry);
}

void CU_DeleteHashTable(CUt_HashTable* table) { DeleteTable(table, false); }
void CU_DeallocHashTable(CUt_HashTable* table) { DeleteTable(table, true); }

CUt_HashEntry* CU_FirstHashEntry(CUt_HashTable* table, CUt_HashSearch* search) {
  search->tablePtr = table;
  search->nextIndex = 0;
  search->nextEntryPtr = nullptr;
  return CU_NextHashEntry(search);
}

CUt_HashEntry* CU_NextHashEntry(CUt_HashSearch* search) {
  CUt_HashEntry* entry = search->nextEntryPtr;
  while (entry == nullptr) {
    CUt_HashTable* table = search->tablePtr;
    if (search->nextIndex >= table->numBuckets) return nullptr;
    entry = table->buckets[search->nextIndex++];
  }
  // The successor is saved before the entry is handed out, so the caller may delete that entry and
  // go on. Deleting the saved successor, or an insertion that rebuilds the table, breaks the walk.
  search->nextEntryPtr = entry->nextPtr;
  return entry;
}

// Returns a malloc block that the caller frees, or null without memory. The average weights each
// chain's mean search length by its share of the entries: chains of 2 and 1 give 3 * (2/3) / 2 + 2
// * (1/3) / 2 = 1.33, printed as 1.3.
char* CU_HashStats(CUt_HashTable* table) {
  constexpr int kTallies = 10;
  constexpr std::size_t kSize = 900;
  int counts[kTallies] = {};
  int overflow = 0;
  double average = 0.0;
  for (std::uint32_t i = 0; i < table->numBuckets; ++i) {
    int j = 0;
    for (CUt_HashEntry* e = table->buckets[i]; e != nullptr; e = e->nextPtr) ++j;
    if (j < kTallies) counts[j]++;
    else overflow++;
    // An empty table has no search distance: it stays 0.
    if (table->numEntries != 0)
      average += (j + 1.0) * (static_cast<double>(j) / table->numEntries) / 2.0;
  }
  char* text = static_cast<char*>(Allocate(kSize));
  if (text == nullptr) return nullptr;
  int at = std::snprintf(text, kSize, "%d entries in table, %d buckets\n",
                         static_cast<int>(table->numEntries), static_cast<int>(table->numBuckets));
  for (int i = 0; i < kTallies; ++i)
    at += std::snprintf(text + at, kSize - at, "number of buckets with %d entries: %d\n", i,
                        counts[i]);
  at += std::snprintf(text + at, kSize - at, "number of buckets with %d or more entries: %d\n",
                      kTallies, overflow);
  std::snprintf(text + at, kSize - at, "average search distance for entry: %.1f", average);
  return text;
}
