// pysource.recencydict: a dictionary that keeps its entries in a doubly linked list
// in order of last use (front = most recently used) and trims from the back.
// Declarations shared with the modules that import its three classes.
#pragma once

#include "extkit/classes.h"

namespace recencydict {

inline constexpr char kModuleName[] = "pysource.recencydict";

// What a _CRecencyDictIter step yields (also class attributes of _CRecencyDictIter).
inline constexpr int kKeyIterKind = 1;
inline constexpr int kValueIterKind = 2;
inline constexpr int kItemIterKind = 3;

struct CRecencyDict;
struct _CRecencyDictIter;

// One entry and list node.  Not tracked by the cyclic collector: whoever drops linked
// items first sets their `next` and `prev` to None (the dictionary does so in Clear
// and when it is destroyed).  Every field always holds an object.
struct _CRecencyDictItem {
  PyObject_HEAD
  PyObject* key;
  PyObject* val;
  PyObject* next;  // _CRecencyDictItem or None: towards the back (less recently used)
  PyObject* prev;  // _CRecencyDictItem or None: towards the front
};

// Optional-argument records of the method table: the count given, then the values.
struct GetArgs : extkit::OptArgs {
  PyObject* dflt = nullptr;  // borrowed; None when not given
  bool move_to_first = true;
};
struct SetArgs : extkit::OptArgs {
  bool first = true;
};

// C-level method table of CRecencyDict, in its published order.  Object results are
// new references (None where there is no result) or null with an exception set; the
// private operations answer 0 or -1; `length` answers -2 on failure.
struct CRecencyDict_vtab {
  PyObject* (*get)(CRecencyDict* self, PyObject* key, const GetArgs* opt);
  PyObject* (*Set)(CRecencyDict* self, PyObject* key, PyObject* value, const SetArgs* opt);
  PyObject* (*pop)(CRecencyDict* self, PyObject* key, PyObject* dflt);
  PyObject* (*Trim)(CRecencyDict* self, Py_ssize_t count);
  int (*_CRecencyDict__Unlink)(CRecencyDict* self, _CRecencyDictItem* item);
  int (*_CRecencyDict__MoveToFirst)(CRecencyDict* self, _CRecencyDictItem* item, bool is_new);
  int (*_CRecencyDict__MoveToLast)(CRecencyDict* self, _CRecencyDictItem* item, bool is_new);
  PyObject* (*PopLastItem)(CRecencyDict* self);
  Py_ssize_t (*length)(CRecencyDict* self);
  bool (*_CRecencyDict__DbgValidate)(CRecencyDict* self);
};

struct CRecencyDict {
  PyObject_HEAD
  const CRecencyDict_vtab* vtab;
  PyObject* _CRecencyDict__fDict;  // key -> item; None once the collector cleared it
  PyObject* _fFirst;               // _CRecencyDictItem or None
  PyObject* _fLast;                // _CRecencyDictItem or None
  Py_ssize_t _fMaxLength;          // 0 or below: unbounded
};

// C-level method table of _CRecencyDictIter: the iteration step, which raises
// StopIteration at the end.
struct _CRecencyDictIter_vtab {
  PyObject* (*_nextimpl)(_CRecencyDictIter* self);
};

struct _CRecencyDictIter {
  PyObject_HEAD
  const _CRecencyDictIter_vtab* vtab;
  PyObject* _fODict;
  PyObject* _fNext;  // _CRecencyDictItem or None
  int _fKind;
  bool _fReverse;
};

using RecencyDictClass = extkit::ImportedClass<CRecencyDict, CRecencyDict_vtab>;
using RecencyDictItemClass = extkit::ImportedPlainClass<_CRecencyDictItem>;
using RecencyDictIterClass = extkit::ImportedClass<_CRecencyDictIter, _CRecencyDictIter_vtab>;

// Binds the three classes of pysource.recencydict, with the method tables of the
// dictionary and the iterator.
inline int ImportClasses(RecencyDictClass& dict, RecencyDictItemClass& item,
                         RecencyDictIterClass& iter) {
  if (dict.Bind(kModuleName, "CRecencyDict") < 0) return -1;
  if (item.Bind(kModuleName, "_CRecencyDictItem") < 0) return -1;
  return iter.Bind(kModuleName, "_CRecencyDictIter");
}

}  // namespace recencydict
