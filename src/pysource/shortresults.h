// Results left short because a context that may not scan found
// records missing, kept for the rest of the outermost context that found them.
//
// Such results are not cached, as a scan can bring the records; but no scan runs
// before the outermost context of the inference ends (its contexts may not scan), and
// within it the same result would be made again, record by record, to the same end,
// once for every lookup that asks for it.  A memo keeps, by key, each result with what
// making it gave the context: the scopes seen, the resolved imports, the records to
// scan and the reason.  It holds the results of one outermost context at a time, known
// by the set of records to scan that context gathers: the memo holds that set, so no
// later context's set can take its address.  Header only: each module that includes
// it keeps its own memos.
#pragma once

#include "extkit/capi.h"
#include "pysource/deducectx.h"

#include <utility>

namespace shortresults {

using deducectx::CInferContext;

// The outermost context of `ctx`'s chain.
inline CInferContext* RootOf(CInferContext* ctx) {
  while (PyObject_TypeCheck(ctx->fParentCtx, deducectx::gShared.ctx.type)) {
    ctx = reinterpret_cast<CInferContext*>(ctx->fParentCtx);
  }
  return ctx;
}

// Whether a result made under `ctx` may be kept or replayed: the context wants cached
// answers (a replay, like a cache hit, logs none of the steps) and neither it nor any
// context up its chain may scan, so no scan can bring records before the outermost
// one ends.
inline bool Applies(const CInferContext* ctx) {
  if (ctx->fIgnoreCache) return false;
  for (;;) {
    if (!ctx->fDontScan) return false;
    if (!PyObject_TypeCheck(ctx->fParentCtx, deducectx::gShared.ctx.type)) return true;
    ctx = reinterpret_cast<const CInferContext*>(ctx->fParentCtx);
  }
}

// Whether `sub` ended short of records it could not scan.
inline bool ShortOfRecords(const CInferContext* sub) {
  return sub->fIncomplete && sub->fNeedsScan != Py_None &&
         PyUnicode_Check(sub->fReasonIncomplete) &&
         PyUnicode_EqualToUTF8(sub->fReasonIncomplete, "cannot-scan");
}

class Memo {
 public:
  // The kept (result, scopes seen, resolved imports, records to scan, reason) of
  // `key` under `ctx`, borrowed; null when none is kept, with an exception set when
  // the look-up failed.
  PyObject* Find(CInferContext* ctx, PyObject* key) const {
    if (!table_ || RootOf(ctx)->fNeedsScan != token_) return nullptr;
    return PyDict_GetItemWithError(table_, key);
  }

  // Keeps `result` of `key` when `sub`, the context that made it, ended short of
  // records; 0, or -1 with an exception set.
  int Keep(CInferContext* sub, PyObject* key, PyObject* result) {
    PyObject* root_needs = RootOf(sub)->fNeedsScan;
    if (!ShortOfRecords(sub) || !PySet_CheckExact(root_needs)) return 0;
    if (!table_ || root_needs != token_ || PyDict_GET_SIZE(table_) >= kBound) {
      extkit::Ref fresh(PyDict_New());
      if (!fresh) return -1;
      Clear();
      table_ = fresh.release();
      token_ = Py_NewRef(root_needs);
    }
    PyObject* seen = deducectx::ScopesSeen(sub);
    PyObject* imports = seen ? deducectx::ResolvedImports(sub) : nullptr;
    if (!imports) return -1;
    extkit::Ref seen_copy(PyFrozenSet_New(seen));
    extkit::Ref imports_copy(seen_copy ? PyFrozenSet_New(imports) : nullptr);
    extkit::Ref needs_copy(imports_copy ? PySet_New(sub->fNeedsScan) : nullptr);
    if (!needs_copy) return -1;
    extkit::Ref entry(PyTuple_Pack(5, result, seen_copy.get(), imports_copy.get(),
                                   needs_copy.get(), sub->fReasonIncomplete));
    if (!entry) return -1;
    return PyDict_SetItem(table_, key, entry.get());
  }

  // Forgets every result; a release can run code, so the fields are emptied first.
  void Clear() {
    PyObject* table = std::exchange(table_, nullptr);
    PyObject* token = std::exchange(token_, nullptr);
    Py_XDECREF(table);
    Py_XDECREF(token);
  }

 private:
  static constexpr Py_ssize_t kBound = 4096;
  // Raw references: a memo outlives the interpreter, which must not see them released
  // after it ends.
  PyObject* table_ = nullptr;
  PyObject* token_ = nullptr;
};

// The records to scan of a kept entry, borrowed.
inline PyObject* NeedsScanOf(PyObject* entry) { return PyTuple_GET_ITEM(entry, 3); }

// Gives `ctx` what making the kept `entry` gave the context it was made under (the
// records reach every context up the chain, the reason stops where marks stop), and
// returns the result, a new reference.
inline PyObject* Replay(CInferContext* ctx, PyObject* entry) {
  extkit::Ref keep = extkit::Ref::borrow(entry);
  if (ctx->vtab->UpdateScopesSeen(ctx, PyTuple_GET_ITEM(entry, 1)) < 0 ||
      ctx->vtab->UpdateResolvedImports(ctx, PyTuple_GET_ITEM(entry, 2)) < 0 ||
      ctx->vtab->AddToNeedsScan(ctx, NeedsScanOf(entry)) < 0 ||
      ctx->vtab->MarkAsIncomplete(ctx, PyTuple_GET_ITEM(entry, 4), nullptr) < 0) {
    return nullptr;
  }
  return Py_NewRef(PyTuple_GET_ITEM(entry, 0));
}

}  // namespace shortresults
