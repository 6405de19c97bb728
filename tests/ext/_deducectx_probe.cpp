// Test-only module that binds the inference modules the way an analysis module does
// (types, method tables and exported entries by name and signature) and calls their
// operations through the C-level tables, so that a test can check that every slot
// reaches the operation of its name.
#include <cstring>

#include "extkit/module.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"

namespace {

using deducectx::CInferContext;
using extkit::Ref;

PyObject* NoneOr(int rc) { return rc < 0 ? nullptr : Py_NewRef(Py_None); }
PyObject* TruthOr(int rc) { return rc == -2 ? nullptr : PyBool_FromLong(rc); }

PyObject* Arg(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t i) {
  return i < nargs ? args[i] : Py_None;
}

// ctx_slot(name, ctx, *args): the context operation `name` through the method table,
// with the optional arguments left at their defaults unless given.
PyObject* CtxSlot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || !PyUnicode_Check(args[0]) ||
      !PyObject_TypeCheck(args[1], deducectx::gShared.ctx.type)) {
    PyErr_SetString(PyExc_TypeError, "ctx_slot(name, ctx, *args)");
    return nullptr;
  }
  const char* name = PyUnicode_AsUTF8(args[0]);
  auto* ctx = reinterpret_cast<CInferContext*>(args[1]);
  const deducectx::CInferContext_vtab* t = ctx->vtab;
  PyObject* a = Arg(args, nargs, 2);
  PyObject* b = Arg(args, nargs, 3);
  PyObject* c = Arg(args, nargs, 4);
  auto is = [name](const char* n) { return strcmp(name, n) == 0; };
  if (is("_Init")) return NoneOr(t->_Init(ctx, nullptr));
  if (is("Done")) return NoneOr(t->Done(ctx));
  if (is("SubContext")) {
    deducectx::SubContextArgs opt;
    opt.n = 1;
    opt.isolated = PyObject_IsTrue(a);
    return reinterpret_cast<PyObject*>(t->SubContext(ctx, &opt));
  }
  if (is("SetWholeExpr")) return NoneOr(t->SetWholeExpr(ctx, a, PyObject_IsTrue(b)));
  if (is("IsolatedIgnoringTermLookedFor")) return TruthOr(t->IsolatedIgnoringTermLookedFor(ctx, a));
  if (is("_CInferContext__Isolated")) return TruthOr(t->_CInferContext__Isolated(ctx, a));
  if (is("inline__Isolated")) return TruthOr(deducectx::CInferContext__Isolated(ctx, a));
  if (is("MarkIncompleteForRecursiveInference")) {
    return NoneOr(t->MarkIncompleteForRecursiveInference(ctx, a));
  }
  if (is("MarkIncompleteForTooManyTerms")) return NoneOr(t->MarkIncompleteForTooManyTerms(ctx));
  if (is("MarkIncompleteForUnresolvedBaseClass")) {
    return NoneOr(t->MarkIncompleteForUnresolvedBaseClass(ctx));
  }
  if (is("ClearIncomplete")) return NoneOr(t->ClearIncomplete(ctx));
  if (is("StartIsolating")) return NoneOr(t->StartIsolating(ctx, a));
  if (is("EndIsolating")) return NoneOr(t->EndIsolating(ctx, a, nullptr));
  if (is("_FindTopExpr")) return t->_FindTopExpr(ctx, PyObject_IsTrue(a));
  if (is("OutOfTime")) return TruthOr(t->OutOfTime(ctx));
  if (is("_PrintCtxStack")) {
    const Py_ssize_t depth = t->_PrintCtxStack(ctx);
    return depth < 0 ? nullptr : PyLong_FromSsize_t(depth);
  }
  if (is("_Abandon")) return NoneOr(t->_Abandon(ctx));
  if (is("MarkAsIncomplete")) return NoneOr(t->MarkAsIncomplete(ctx, a, nullptr));
  if (is("AddScopeToScopesSeen")) {
    return NoneOr(t->AddScopeToScopesSeen(ctx, reinterpret_cast<symrec::CScope*>(a)));
  }
  if (is("UpdateScopesSeen")) return NoneOr(t->UpdateScopesSeen(ctx, a));
  if (is("AddResolvedImport")) return NoneOr(t->AddResolvedImport(ctx, a, b, c));
  if (is("UpdateResolvedImports")) return NoneOr(t->UpdateResolvedImports(ctx, a));
  if (is("AddToNeedsScan")) return NoneOr(t->AddToNeedsScan(ctx, a));
  if (is("AddResolutionStep")) return NoneOr(t->AddResolutionStep(ctx, a, b, nullptr));
  if (is("IncreaseLogIndent")) return NoneOr(t->IncreaseLogIndent(ctx));
  if (is("DecreaseLogIndent")) return NoneOr(t->DecreaseLogIndent(ctx));
  if (is("BeginSubStep")) return NoneOr(t->BeginSubStep(ctx, a));
  if (is("EndSubStep")) return NoneOr(t->EndSubStep(ctx, a));
  if (is("Log")) return NoneOr(t->Log(ctx, a, nullptr));
  if (is("GetResolutionStepList")) return t->GetResolutionStepList(ctx);
  if (is("GetLastResolutionStep")) return t->GetLastResolutionStep(ctx);
  if (is("GetCurrentPartStepList")) return t->GetCurrentPartStepList(ctx);
  if (is("_DbgDisableTimeChecks")) return NoneOr(t->_DbgDisableTimeChecks(ctx));
  PyErr_Format(PyExc_KeyError, "no slot %s", name);
  return nullptr;
}

// resolve_result(resolved, typing_replaced): the exported factory, unchecked.
PyObject* ResolveResult(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "two arguments");
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(deducectx::gShared.ResolveResult(args[0], args[1]));
}

// variables(): the four published variables as the importer reads them.
PyObject* Variables(PyObject*, PyObject*) {
  const deducectx::Shared& s = deducectx::gShared;
  return Py_BuildValue("(OOnd)", *s._gUnusedInferContextImpl, *s.kLogIndent,
                       *s.kMaxTriplesToLookFor, *s.kMaxInferenceTime);
}

// cache_slot(name, cache, *args): the context-aware cache's operation `name` through
// its method table.
PyObject* CacheSlot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || !PyUnicode_Check(args[0]) ||
      !PyObject_TypeCheck(args[1], deducectx::gShared.cache.type)) {
    PyErr_SetString(PyExc_TypeError, "cache_slot(name, cache, *args)");
    return nullptr;
  }
  const char* name = PyUnicode_AsUTF8(args[0]);
  auto* cache = reinterpret_cast<deducectx::CContextAwareCache*>(args[1]);
  auto* t = reinterpret_cast<const deducectx::CContextAwareCache_vtab*>(cache->base.vtab);
  PyObject* a = Arg(args, nargs, 2);
  PyObject* b = Arg(args, nargs, 3);
  auto ctx_at = [&](Py_ssize_t i) {
    PyObject* o = Arg(args, nargs, i);
    return o == Py_None ? nullptr : reinterpret_cast<CInferContext*>(o);
  };
  auto is = [name](const char* n) { return strcmp(name, n) == 0; };
  if (is("destroyed")) return t->base.destroyed(&cache->base, 0);
  if (is("Clear")) return NoneOr(t->Clear(cache));
  if (is("_InternImports")) return t->_InternImports(cache, a);
  if (is("FindCachedResult")) return t->FindCachedResult(cache, a, ctx_at(3), nullptr);
  if (is("_DontStoreIncomplete")) return TruthOr(t->_DontStoreIncomplete(cache, ctx_at(2)));
  if (is("StoreCachedResult")) return NoneOr(t->StoreCachedResult(cache, a, b, ctx_at(4), nullptr));
  if (is("UpdateCachedResult")) return TruthOr(t->UpdateCachedResult(cache, a, b, ctx_at(4)));
  if (is("_destroy_impl")) return NoneOr(t->_destroy_impl(cache));
  PyErr_Format(PyExc_KeyError, "no slot %s", name);
  return nullptr;
}

// engine_new_context(engine): slot NewContext of the engine interface.
PyObject* EngineNewContext(PyObject*, PyObject* engine) {
  if (!PyObject_TypeCheck(engine, deduceengine::gShared.engine.type)) {
    PyErr_SetString(PyExc_TypeError, "an engine");
    return nullptr;
  }
  auto* e = reinterpret_cast<deduceengine::CDeduceEngine*>(engine);
  return reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(e->base.vtab)->NewContext(
      e, nullptr);
}

// iterator_factory(): the exported ClearedSingleResolvedIter, and the sentinel.
PyObject* IteratorFactory(PyObject*, PyObject*) {
  return deduceiterators::gShared.ClearedSingleResolvedIter();
}

PyObject* Exhausted(PyObject*, PyObject*) {
  return Py_NewRef(*deduceiterators::gShared.kExhaustedIterValue);
}

PyMethodDef gFunctions[] = {
    {"ctx_slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CtxSlot)),
     METH_FASTCALL, nullptr},
    {"cache_slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CacheSlot)),
     METH_FASTCALL, nullptr},
    {"resolve_result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ResolveResult)),
     METH_FASTCALL, nullptr},
    {"variables", Variables, METH_NOARGS, nullptr},
    {"engine_new_context", EngineNewContext, METH_O, nullptr},
    {"iterator_factory", IteratorFactory, METH_NOARGS, nullptr},
    {"exhausted", Exhausted, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  if (deducectx::ImportShared() < 0 || deduceiterators::ImportShared() < 0 ||
      deduceengine::ImportShared() < 0) {
    return -1;
  }
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_deducectx_probe, "_deducectx_probe", Body)
