// The tracer's chained hash tables: string keys or fixed-length byte keys mapped to one
// untyped client value.  Tables start in place with four slots and no allocation, grow
// by four, never shrink, and keep each key inside its entry.  No locking, no Python.
#pragma once

#include <cstdint>

struct CUt_HashTable;

struct CUt_HashEntry {
  CUt_HashEntry* nextPtr;
  CUt_HashTable* tablePtr;
  CUt_HashEntry** bucketPtr;
  void* clientData;
  // The key, allocated to its real length: a string with its NUL, or `keyType` bytes.
  union {
    char string[4];
    unsigned char bytes[4];
  } key;
};

inline constexpr int kCUStaticBuckets = 4;

struct CUt_HashTable {
  CUt_HashEntry** buckets;
  // Used until the first growth: an initialised table must not be copied or moved.
  CUt_HashEntry* staticBuckets[kCUStaticBuckets];
  std::uint32_t numBuckets;
  std::uint32_t numEntries;
  std::uint32_t rebuildSize;
  std::int32_t downShift;
  std::int32_t mask;
  std::uint32_t keyType;  // 0: string keys; n > 0: keys of exactly n bytes
  CUt_HashEntry* (*findProc)(CUt_HashTable* table, const void* key);
  CUt_HashEntry* (*createProc)(CUt_HashTable* table, const void* key, int* newPtr);
};

struct CUt_HashSearch {
  CUt_HashTable* tablePtr;
  std::uint32_t nextIndex;
  CUt_HashEntry* nextEntryPtr;
};

void CU_InitHashTable(CUt_HashTable* table, std::uint32_t keyType);
// Frees every entry (and, for the dealloc form, each non-null client value with
// free()); the table then answers null to every key until initialised again.
void CU_DeleteHashTable(CUt_HashTable* table);
void CU_DeallocHashTable(CUt_HashTable* table);
void CU_DeleteHashEntry(CUt_HashEntry* entry);
void CU_DeallocHashEntry(CUt_HashEntry* entry);
// A walk in bucket order; the entry just returned may be deleted, nothing else may
// change the table while the walk goes on.
CUt_HashEntry* CU_FirstHashEntry(CUt_HashTable* table, CUt_HashSearch* search);
CUt_HashEntry* CU_NextHashEntry(CUt_HashSearch* search);
// A text describing the chains, allocated with malloc (the caller frees it); null when
// memory runs out.
char* CU_HashStats(CUt_HashTable* table);

std::uint32_t CU_HashString(const char* key);

inline CUt_HashEntry* CU_FindHashEntry(CUt_HashTable* table, const void* key) {
  return table->findProc(table, key);
}
inline CUt_HashEntry* CU_CreateHashEntry(CUt_HashTable* table, const void* key, int* newPtr) {
  return table->createProc(table, key, newPtr);
}

#ifdef XPY_TEST_ALLOC_FAILURES
// Test builds only: the next `successes` allocations of the tables succeed and every
// later one fails, until called again with -1.
void CU_FailAllocationsAfter(int successes);
#endif
