// pysource.deduceengine: records of stored facts.  An info-bytes entry read in a scope
// becomes a resolved record here: its leading prefixes give its location, scope name
// and condition, and its logical-index suffix its logical line.
#include "extkit/debugchecks.h"
#include "extkit/errors.h"
#include "pysource/deduceengine/internal.h"
#include "pysource/placememo.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace deduceengine {
namespace {

using extkit::Ref;

struct LookupServices {
  textkit::IntegerForBytes_fn* IntegerForBytes = nullptr;
  PyObject* DecodeUrl = nullptr;      // symrec.DecodeUrl
  PyObject* CreateFromUrl = nullptr;  // zirkbase.location.CreateFromUrl
} gLookup;

placememo::CPlaceMemo* LocCache(Impl* self) {
  return reinterpret_cast<placememo::CPlaceMemo*>(self->base._fLocCache);
}

// The location cache's builtins or typing location; None without a location cache.
PyObject* MemoLoc(Impl* self, bool typing) {
  PyObject* memo = self->base._fLocCache;
  if (!sharedlayouts::gBound.place_memo.IsInstance(memo)) {
    extkit::RaiseNoneAttribute(typing ? "GetTypingLoc" : "GetBuiltinLoc");
    return nullptr;
  }
  placememo::CPlaceMemo* m = LocCache(self);
  return typing ? placememo::MethodsOf(m)->GetTypingLoc(m) : placememo::GetBuiltinLoc(m);
}

bool StartsWith(PyObject* bytes, PyObject* prefix, Py_ssize_t at = 0) {
  const Py_ssize_t n = PyBytes_GET_SIZE(prefix);
  return PyBytes_GET_SIZE(bytes) >= at + n &&
         memcmp(PyBytes_AS_STRING(bytes) + at, PyBytes_AS_STRING(prefix), n) == 0;
}

// The location a ":u" prefix names: its payload decoded and made a location.
PyObject* LocationForUrl(PyObject* prefix) {
  Ref payload(PyBytes_FromStringAndSize(PyBytes_AS_STRING(prefix) + 2,
                                        PyBytes_GET_SIZE(prefix) - 2));
  if (!payload) return nullptr;
  Ref decoded(PyObject_CallOneArg(gLookup.DecodeUrl, payload.get()));
  if (!decoded) return nullptr;
  Ref text(textkit::gShared.AsStr(decoded.get(), nullptr));
  if (!text) return nullptr;
  return PyObject_CallOneArg(gLookup.CreateFromUrl, text.get());
}

}  // namespace

// One entry read in `scope` as a record.  Prefixes apply in order, a later one
// overriding an earlier; every logical-index suffix is cut (an entry may carry more
// than one), the last giving the index.
PyObject* Impl_SingleResolvedInfoEx(Impl* self, PyObject* ibytes, PyObject* scope_obj,
                                    const SingleResolvedInfoExArgs* opt) {
  if (scope_obj == Py_None) {
    extkit::RaiseNoneAttribute("loc");
    return nullptr;
  }
  PyObject* condition_arg = extkit::OptGiven(opt, 0) ? opt->condition : Py_None;
  const int pop_leading = extkit::OptGiven(opt, 1) ? opt->pop_leading : 1;
  const int keep_index = extkit::OptGiven(opt, 2) ? opt->keep_logical_index : 1;
  auto* scope = reinterpret_cast<symrec::CScope*>(scope_obj);
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (!extkit::DebugCheck(PyBytes_Check(ibytes))) return nullptr;
  Ref loc = Ref::borrow(scope->loc);
  Ref scope_name = Ref::borrow(scope->name);
  Ref condition = Ref::borrow(condition_arg);
  Ref entry = Ref::borrow(ibytes);
  if (pop_leading) {
    Ref popped(gSymrecFunctions.PopLeadingPrefixes(ibytes));
    if (!popped) return nullptr;
    PyObject* prefixes = PyTuple_GET_ITEM(popped.get(), 0);
    entry = Ref::borrow(PyTuple_GET_ITEM(popped.get(), 1));
    if (prefixes != Py_None) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(prefixes); ++i) {
        PyObject* p = PyList_GET_ITEM(prefixes, i);
        if (!PyBytes_Check(p)) continue;
        if (StartsWith(p, *v.kSpecificUrlPrefix)) {
          loc.reset(LocationForUrl(p));
          if (!loc) return nullptr;
        } else if (StartsWith(p, *v.kSpecificScopePrefix)) {
          textkit::AsStrArgs from2;
          from2.n = 1;
          from2.start = 2;
          scope_name.reset(textkit::gShared.AsStr(p, &from2));
          if (!scope_name) return nullptr;
        } else if (StartsWith(p, *v.kConditionalPrefix)) {
          condition.reset(PyBytes_FromStringAndSize(PyBytes_AS_STRING(p) + 2,
                                                    PyBytes_GET_SIZE(p) - 2));
          if (!condition) return nullptr;
        } else if (StartsWith(p, *v.kBuiltinModulePrefix) ||
                   StartsWith(p, *v.kTypingModulePrefix)) {
          loc.reset(MemoLoc(self, StartsWith(p, *v.kTypingModulePrefix)));
          if (!loc) return nullptr;
          scope_name = Ref::borrow(*v.kModuleScopeName);
        }
      }
    }
  }
  if (!PyBytes_Check(entry.get())) {
    extkit::RaiseExpected("bytes", entry.get());
    return nullptr;
  }
  Py_ssize_t logical_i = *v.kUnknownLogicalIndex;
  symrec::_CPackedOps* ops = *v.packedops;
  for (bool last = true;; last = false) {
    const Py_ssize_t at = ops->vtab->FindLogicalIndexSuffixStart(ops, entry.get());
    if (at == -2 && PyErr_Occurred()) return nullptr;
    if (at < 0) break;
    if (last && keep_index) {
      textkit::IntegerForBytesArgs digits;
      digits.n = 1;
      digits.start = at + 3;
      logical_i = gLookup.IntegerForBytes(entry.get(), &digits);
      if (logical_i == -1 && PyErr_Occurred()) return nullptr;
    }
    entry.reset(PyBytes_FromStringAndSize(PyBytes_AS_STRING(entry.get()), at));
    if (!entry) return nullptr;
  }
  if (loc.get() == Py_None) {
    if ((StartsWith(entry.get(), *v.kTypeHintPrefix) ||
         StartsWith(entry.get(), *v.kInferredTypeHintPrefix)) &&
        StartsWith(entry.get(), *v.kTypingModuleSymbolDot, 2)) {
      loc.reset(MemoLoc(self, true));
      if (!loc) return nullptr;
      const Py_ssize_t cut = PyBytes_GET_SIZE(*v.kTypingModuleSymbolDot);
      Ref kept(PyBytes_FromStringAndSize(nullptr, PyBytes_GET_SIZE(entry.get()) - cut));
      if (!kept) return nullptr;
      memcpy(PyBytes_AS_STRING(kept.get()), PyBytes_AS_STRING(entry.get()), 2);
      memcpy(PyBytes_AS_STRING(kept.get()) + 2, PyBytes_AS_STRING(entry.get()) + 2 + cut,
             PyBytes_GET_SIZE(entry.get()) - 2 - cut);
      entry = std::move(kept);
      scope_name = Ref::borrow(*v.kModuleScopeName);
    } else if (StartsWith(entry.get(), *v.kTypedLiteralPrefix)) {
      loc.reset(MemoLoc(self, false));
      if (!loc) return nullptr;
      scope_name = Ref::borrow(*v.kModuleScopeName);
    }
  }
  if (condition.get() != Py_None && !PyBytes_Check(condition.get())) {
    extkit::RaiseExpected("bytes", condition.get());
    return nullptr;
  }
  symrec::SingleResolvedInfoArgs args;
  args.n = 1;
  args.logical_i = logical_i;
  return reinterpret_cast<PyObject*>(gSymrecFunctions.SingleResolvedInfo(
      entry.get(), loc.get(), scope_name.get(), condition.get(), &args));
}

// Through the interface the suffix's index is always taken.
PyObject* Impl_SingleResolvedInfo(CDeduceEngine* self, PyObject* ibytes, PyObject* scope,
                                  const SingleResolvedInfoArgs* opt) {
  SingleResolvedInfoExArgs ex;
  ex.n = 3;
  ex.condition = extkit::OptGiven(opt, 0) ? opt->condition : Py_None;
  ex.pop_leading = extkit::OptGiven(opt, 1) ? opt->pop_leading : 1;
  ex.keep_logical_index = 1;
  auto* impl = reinterpret_cast<Impl*>(self);
  return reinterpret_cast<const CTurboDeduceEngineImpl_vtab*>(self->base.vtab)
      ->_SingleResolvedInfo(impl, ibytes, scope, &ex);
}

int BindLookupServices() {
  if (extkit::ReadDebugChecks() < 0) return -1;
  if (extkit::Import(textkit::kModuleName, textkit::kIntegerForBytes, gLookup.IntegerForBytes) <
      0) {
    return -1;
  }
  Ref symrec_module(PyImport_ImportModule(symrec::kModuleName));
  if (!symrec_module) return -1;
  Ref location(PyImport_ImportModule("zirkbase.location"));
  if (!location) return -1;
  gLookup.DecodeUrl = PyObject_GetAttrString(symrec_module.get(), "DecodeUrl");
  if (!gLookup.DecodeUrl) return -1;
  gLookup.CreateFromUrl = PyObject_GetAttrString(location.get(), "CreateFromUrl");
  return gLookup.CreateFromUrl ? 0 : -1;
}

}  // namespace deduceengine
