// pysource.deduceengine: the resolve driver.  An expression, written as a fully scoped
// name, resolves within a context that bounds it (deadline, terms looked for, term
// limit); every prefix of it is resolved, guarded and cached as a term of its own, the
// initial part by the textual dispatch here, the trailers by expression resolution.
// Import records resolve here to modules or to what they import.  Every early exit
// answers the module's one shared empty result, which no caller changes.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "extkit/debugchecks.h"
#include "extkit/errors.h"
#include "extkit/sequence.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine/internal.h"
#include "pysource/deduceiterators.h"
#include "pysource/deducetyping.h"
#include "pysource/placememo.h"
#include "pysource/sharedlayouts.h"
#include "pysource/shortresults.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace deduceengine {
namespace {

using deducectx::CInferContext;
using extkit::Ref;

// BindResolveServices fills these; before it has run each pointer is null, and the initial part
// and unwrapping code uses them without a test. The references are owned by this struct and
// nothing in this file releases them.
struct ResolveServices {
  PyObject* LeafScopeNameHasIndex = nullptr;  // symrec.LeafScopeNameHasIndex
  PyObject* IsAtomExpr = nullptr;             // symrec.IsAtomExpr
  PyObject* add_literal = nullptr;            // "_AddResolvedsForLiteral"
  PyObject* tuple_class = nullptr;            // "tuple"
  PyObject* close_paren = nullptr;            // ")"
} gResolve;

// The cast checks nothing, so the object must already be known to be a CFullyScopedName.
// Impl_ResolveToResult, Impl_ResolveImpl and the unwrapping test the type before their first use
// of it.
symrec::CFullyScopedName* Fs(PyObject* o) {
  return reinterpret_cast<symrec::CFullyScopedName*>(o);
}

symrec::CScope* ScopeOf(PyObject* o) { return reinterpret_cast<symrec::CScope*>(o); }

// Hands out one more reference to the shared object, so a caller can return it directly as an
// owned result.
PyObject* Empty() { return Py_NewRef(EmptyResolveResult()); }


// Logs a finished text (no formatting), when logging is on; `text` is a new reference.
int LogText(CInferContext* ctx, PyObject* text) {
  // Takes over the reference, so a caller may pass the outcome of a PyUnicode_From call straight
  // in: a null from a failed format arrives here and turns into -1 with that exception still set.
  Ref held(text);
  if (!held) return -1;
  return ctx->vtab->Log(ctx, held.get(), nullptr);
}

int PrintLine(PyObject* text) {
  Ref held(text);
  if (!held) return -1;
  return WriteStdoutLine(held.get());
}

}  // namespace

// The records are borrowed from the result, so the caller has to hold the result for as long as it
// reads them. Null means that an exception is set.
PyObject* ResolvedOf(PyObject* result) {
  if (!deducectx::gShared.result.IsInstance(result)) {
    extkit::RaiseExpected("CResolveResult", result);
    return nullptr;
  }
  return reinterpret_cast<deducectx::CResolveResult*>(result)->resolved;
}

namespace {

// A new result holding the module record of `loc`.
PyObject* ModuleResult(PyObject* loc) {
  Ref single(gSymrecFunctions.CreateSingleResolvedForModule(loc));
  if (!single) return nullptr;
  Ref records(PySet_New(nullptr));
  if (!records || PySet_Add(records.get(), single.get()) < 0) return nullptr;
  return ResultOf(records.get());
}

}  // namespace

// Gives a new reference to the term for `text` read in `scope`. The type test comes first because
// ScopeOf casts without one.
PyObject* ExprIn(PyObject* scope, PyObject* text) {
  if (!symrec::gShared.scope.IsInstance(scope)) {
    extkit::RaiseExpected("CScope", scope);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(symrec::CScope_ExprIn(ScopeOf(scope), text));
}

namespace {

// Answers 1, 0 or -1 with an exception. Sets and frozensets are asked by hash; another container
// goes through the sequence protocol.
int ContainsTerm(PyObject* terms, PyObject* term) {
  return PyAnySet_Check(terms) ? PySet_Contains(terms, term) : PySequence_Contains(terms, term);
}

}  // namespace

// The call goes through the method table to the driver, so a nested term meets the same recursion
// guard, cache and term limit as an outer one. n = 1 marks the one optional argument, the context,
// as given.
PyObject* CallResolveToResult(Impl* self, PyObject* term, PyObject* ctx) {
  CtxArgs opt;
  opt.n = 1;
  opt.ctx = ctx;
  return Methods(self)->base.ResolveToResult(&self->base, term, &opt);
}

namespace {

// Runs `step` between BeginSubStep and EndSubStep of `ctx` for `term`; EndSubStep is
// given the result's records, or None when the step answered None or failed (then
// the step's exception is the one reported).
template <class Step>
PyObject* InSubStep(CInferContext* ctx, PyObject* term, Step step) {
  // When BeginSubStep itself fails no step is open, so EndSubStep is not called. Once it has
  // succeeded, each path below calls EndSubStep exactly once.
  if (ctx->vtab->BeginSubStep(ctx, term) < 0) return nullptr;
  Ref result(step());
  if (!result) {
    // The exception is taken out of the interpreter state so that EndSubStep runs without one
    // pending. Should EndSubStep fail too, its error is dropped and the step's own error is put
    // back as the one the caller sees.
    PyObject* raised = PyErr_GetRaisedException();
    if (ctx->vtab->EndSubStep(ctx, Py_None) < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return nullptr;
  }
  PyObject* resolved = Py_None;
  if (result.get() != Py_None) {
    resolved = ResolvedOf(result.get());
    if (!resolved) {
      PyObject* raised = PyErr_GetRaisedException();
      if (ctx->vtab->EndSubStep(ctx, Py_None) < 0) PyErr_Clear();
      PyErr_SetRaisedException(raised);
      return nullptr;
    }
  }
  // The step has a result, so a failure to close the sub step is reported as it is, and the result
  // is let go by its Ref.
  if (ctx->vtab->EndSubStep(ctx, resolved) < 0) return nullptr;
  return result.release();
}

bool IsSpace(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }

}  // namespace

// The records are copied into a frozenset, so the caller may go on changing or drop its own set
// afterwards. An empty input gives a new empty result here, not the shared one.
PyObject* ResultOf(PyObject* records) {
  Ref frozen(PyFrozenSet_New(records));
  if (!frozen) return nullptr;
  return reinterpret_cast<PyObject*>(deducectx::gShared.ResolveResult(frozen.get(), Py_None));
}

int ForEachSingle(PyObject* iter_obj, const std::function<int(PyObject*)>& visit,
                  const bool* stop) {
  return deduceiterators::ForEachSingle(iter_obj, sharedlayouts::gBound.single_resolved.type,
                                        visit, stop);
}

int ForEachLookedUpRecord(Impl* self, PyObject* lookup_results, PyObject* kind_filter,
                          PyObject* ctx, const std::function<int(PyObject*)>& visit) {
  // The iterator services are bound before the lookup results are walked. Both optional arguments,
  // the filter and the context, are passed as given, hence n = 2.
  if (BindIterators() < 0) return -1;
  SingleIterFromLookupResultsArgs iter_opt;
  iter_opt.n = 2;
  iter_opt.kind_filter = kind_filter;
  iter_opt.ctx = ctx;
  Ref iter_obj(Methods(self)->base.SingleIterFromLookupResults(&self->base, lookup_results,
                                                               &iter_opt));
  if (!iter_obj) return -1;
  return ForEachSingle(iter_obj.get(), visit);
}

// ---------------------------------------------------------------------------
// The driver.

namespace {

// The terms resolved short of records, for the rest of their outermost context, each
// kept as (result, the steps of its resolution): the same term is resolved again on
// every path that reaches it.
shortresults::Memo gShortResolved;

// The kept resolution `entry` of `fully_scoped` given to `ctx` as its resolution gave
// it, the step included; the result, a new reference.
PyObject* ReplayShortResolve(Impl* self, CInferContext* ctx, PyObject* fully_scoped,
                             PyObject* entry) {
  // The replay yields the pair (result, steps). Both items are borrowed from the tuple, so `kept`
  // has to live until the result has been given its own reference at the return.
  Ref kept(shortresults::Replay(ctx, entry));
  if (!kept) return nullptr;
  PyObject* result = PyTuple_GET_ITEM(kept.get(), 0);
  PyObject* resolved = ResolvedOf(result);
  if (!resolved) return nullptr;
  deducectx::AddResolutionStepArgs step_opt;
  step_opt.n = 1;
  step_opt.sub_steps = PyTuple_GET_ITEM(kept.get(), 1);
  if (ctx->vtab->AddResolutionStep(ctx, fully_scoped, resolved, &step_opt) < 0) return nullptr;
  // The driver adds one to this count when its working context ends incomplete; a replay stands in
  // for such a run and adds one as well.
  ++self->_fIncompleteResolveCount;
  return Py_NewRef(result);
}

}  // namespace

void ClearResolveMemos() { gShortResolved.Clear(); }

// The checks run from cheap refusals to the real work: builtins location, argument types,
// abandoned context, recursion, cache, time, term limit, kept short results. Recursion is tested
// before the cache, so a term being looked for is marked recursive even if a cached result exists.
// The cache is asked before time and term limit, so a cached term is still answered when either
// has run out. Only a term that passes all of them gets a working context and is resolved.
PyObject* Impl_ResolveToResult(CDeduceEngine* engine, PyObject* fully_scoped,
                               const CtxArgs* opt) {
  auto* self = reinterpret_cast<Impl*>(engine);
  PyObject* ctx_arg = extkit::OptGiven(opt, 0) ? opt->ctx : Py_None;
  // Counts each call, including those answered from the cache or refused below.
  ++self->_fResolveCount;
  // Without a builtins location nothing is resolved: the call prints a line and answers empty,
  // with no exception, before the arguments are even checked.
  Ref builtin(MemoLoc(self, false));
  if (!builtin) return nullptr;
  if (builtin.get() == Py_None) {
    if (PrintLine(PyUnicode_FromString("Resolve() called when builtins loc is None")) < 0) {
      return nullptr;
    }
    return Empty();
  }
  if (ctx_arg != Py_None && !deducectx::gShared.ctx.IsInstance(ctx_arg)) {
    PyErr_Format(PyExc_TypeError, "ctx must be a deducectx.CInferContext, not %R", ctx_arg);
    return nullptr;
  }
  if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(fully_scoped)) {
    extkit::RaiseExpected("CFullyScopedName", fully_scoped);
    return nullptr;
  }
  // From here on a null `ctx` means an outermost call, one that was given no context or None.
  CInferContext* ctx = ctx_arg == Py_None ? nullptr : AsContext(ctx_arg);
  if (ctx_arg != Py_None && !ctx) return nullptr;
  if (ctx) {
    if (ctx->abandoned) return Empty();
    // Ends cycles. If resolving a needs b and b needs a again, the second request finds a still
    // among the terms looked for; the context is marked incomplete and the answer is empty instead
    // of an endless descent.
    const int recursive = ContainsTerm(ctx->fTermsLookedFor, fully_scoped);
    if (recursive < 0) return nullptr;
    if (recursive) {
      if (ctx->vtab->MarkIncompleteForRecursiveInference(ctx, fully_scoped) < 0) return nullptr;
      return Empty();
    }
  }
  deducectx::CContextAwareCache* cache = AsCache(self->_fResolvedCache, "FindCachedResult");
  if (!cache) return nullptr;
  // fIgnoreCache only skips the reading: the result of the run is still handed to
  // StoreCachedResult below. A call without a context does read the cache.
  if (!ctx || !ctx->fIgnoreCache) {
    Ref hit(CacheMethods(cache)->FindCachedResult(cache, fully_scoped, ctx, nullptr));
    if (!hit) return nullptr;
    if (hit.get() != Py_None) {
      if (ctx && (LogFormat(ctx, "  Resolving: %r", fully_scoped) < 0 ||
                  LogFormat(ctx, "  Returning cached resolved: %r", hit.get()) < 0)) {
        return nullptr;
      }
      return hit.release();
    }
    // Reports a miss only for a term that is already in the set of resolved terms, so the first
    // resolution of a term prints nothing.
    if (self->_fDbgLogCacheMisses && PyAnySet_Check(self->_fDbgTermsResolved)) {
      const int seen = PySet_Contains(self->_fDbgTermsResolved, fully_scoped);
      if (seen < 0 || (seen && PrintLine(PyUnicode_FromFormat("Cache miss: %R", fully_scoped)) < 0)) {
        return nullptr;
      }
    }
  }
  // An outermost call works in a new context; a nested one works in a sub context of the caller's,
  // made only after the time and term limits have been passed.
  Ref working;
  if (!ctx) {
    working.reset(Methods(self)->base.NewContext(engine, nullptr));
  } else {
    const int late = ctx->vtab->OutOfTime(ctx);
    if (late < 0) return nullptr;
    if (late) return Empty();
    const Py_ssize_t terms = PyObject_Length(ctx->fTermsLookedFor);
    if (terms < 0) return nullptr;
    // The limit is reached at equality: with a limit of 3 and three terms already looked for, a
    // fourth is refused. The caller's context is marked, so the empty answer can be told from a
    // term that has no records.
    if (terms >= ctx->fMaxTermsToLookFor) {
      if (ctx->vtab->MarkIncompleteForTooManyTerms(ctx) < 0) return nullptr;
      return Empty();
    }
    // Find answers null both when nothing is kept and on failure, which is why the error state is
    // tested after it. A kept entry is returned before any sub context is made.
    if (shortresults::Applies(ctx)) {
      if (PyObject* kept = gShortResolved.Find(ctx, fully_scoped)) {
        return ReplayShortResolve(self, ctx, fully_scoped, kept);
      }
      if (PyErr_Occurred()) return nullptr;
    }
    working.reset(reinterpret_cast<PyObject*>(ctx->vtab->SubContext(ctx, nullptr)));
  }
  if (!working) return nullptr;
  // A failure from here on stores nothing and leaves the working context unreleased.
  CInferContext* w = AsContext(working.get());
  if (!w) return nullptr;
  if (w->vtab->SetWholeExpr(w, fully_scoped, 1) < 0 ||
      LogFormat(w, "Resolving: %r", fully_scoped) < 0 || w->vtab->IncreaseLogIndent(w) < 0) {
    return nullptr;
  }
  // The term's own type_hint flag picks the path: a hint goes to _ResolveHintImpl, any other term
  // to _ResolveImpl. Both run in the working context, not in the caller's.
  Ref result(Fs(fully_scoped)->type_hint
                 ? Methods(self)->_ResolveHintImpl(self, fully_scoped, working.get())
                 : Methods(self)->_ResolveImpl(self, fully_scoped, working.get()));
  if (!result) return nullptr;
  PyObject* resolved = ResolvedOf(result.get());
  if (!resolved || w->vtab->DecreaseLogIndent(w) < 0) return nullptr;
  Ref sub_steps;
  // The working context's steps are copied into a tuple and attached to the caller's context as
  // the sub steps of this term. An outermost call has no caller to report to, so `sub_steps` stays
  // null there.
  if (ctx) {
    sub_steps.reset(PySequence_Tuple(w->_fResolutionStepList));
    if (!sub_steps) return nullptr;
    deducectx::AddResolutionStepArgs step_opt;
    step_opt.n = 1;
    step_opt.sub_steps = sub_steps.get();
    if (ctx->vtab->AddResolutionStep(ctx, fully_scoped, resolved, &step_opt) < 0) return nullptr;
  }
  // An incomplete result is counted and perhaps reported, but it is still passed to the cache and
  // returned like any other. The reason is read from the working context, and one text serves both
  // stdout and the log.
  if (w->fIncomplete) {
    ++self->_fIncompleteResolveCount;
    if (self->_fDbgLogCacheMisses || w->fLoggingEnabled) {
      Ref text(PyUnicode_FromFormat("Resolve incomplete: %R: %R", w->fReasonIncomplete,
                                    fully_scoped));
      if (!text) return nullptr;
      if (self->_fDbgLogCacheMisses && WriteStdoutLine(text.get()) < 0) return nullptr;
      if (w->fLoggingEnabled && LogText(w, Py_NewRef(text.get())) < 0) return nullptr;
    }
  }
  // The store is given the working context, in which the resolution ran, and not `ctx`, which is
  // null for an outermost call.
  if (CacheMethods(cache)->StoreCachedResult(cache, fully_scoped, result.get(), w, nullptr) < 0) {
    return nullptr;
  }
  // `ctx` is tested first, and that also guarantees that `sub_steps` was filled above. The pair
  // has the layout ReplayShortResolve reads: the result at 0, the steps at 1.
  if (ctx && shortresults::Applies(ctx) && shortresults::ShortOfRecords(w)) {
    Ref kept(PyTuple_Pack(2, result.get(), sub_steps.get()));
    if (!kept || gShortResolved.Keep(w, fully_scoped, kept.get()) < 0) return nullptr;
  }
  // This set feeds the cache miss report near the top of the function, so a term enters it only
  // once its resolution has succeeded.
  if ((self->_fDbgSaveAllTermsResolved || self->_fDbgLogCacheMisses) &&
      PySet_Add(self->_fDbgTermsResolved, fully_scoped) < 0) {
    return nullptr;
  }
  // Done is the last call on the working context, after the final log line. `resolved` is borrowed
  // from `result`, which is still held here.
  if (LogFormat(w, "Returning resolved: %r for %r", resolved, fully_scoped) < 0 ||
      w->vtab->Done(w) < 0) {
    return nullptr;
  }
  return result.release();
}

// Gives the caller a new, changeable set. The records inside the result are frozen and may be
// shared with the cache, so they are copied and not handed out.
PyObject* Impl_Resolve(CDeduceEngine* engine, PyObject* fully_scoped, const CtxArgs* opt) {
  Ref result(Methods(reinterpret_cast<Impl*>(engine))->base.ResolveToResult(engine, fully_scoped,
                                                                           opt));
  if (!result) return nullptr;
  PyObject* resolved = ResolvedOf(result.get());
  if (!resolved) return nullptr;
  return PySet_New(resolved);
}

// Redundant parentheses removed, then leading location and scope prefixes popped: a
// new term, or the argument itself when neither applies.  A colon text whose entry
// has no prefix nor logical-index suffix stays as it is, so that the driver reports
// it rather than resolving an equal term again.
PyObject* Impl_UnwrapTermAndPopPrefixes(Impl* self, PyObject* term_arg) {
  if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(term_arg)) {
    extkit::RaiseExpected("CFullyScopedName", term_arg);
    return nullptr;
  }
  // The returned pointer carries meaning: Impl_ResolveImpl compares it with its argument to see
  // whether the term was rewritten. So the argument itself is kept until a real change is made.
  Ref term = Ref::borrow(term_arg);
  // Each pass takes off one pair, so "((a))" becomes "(a)" and then "a". The name is read again on
  // each pass because the term has been replaced.
  for (;;) {
    PyObject* text = Fs(term.get())->name;
    if (!PyUnicode_Check(text) || !StartsWithText(text, "(")) break;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    symrec::NonNestedFindArgs from;
    from.n = 1;
    from.start = 1;
    // Looks for the parenthesis that closes the first one. In "(a + b)" it is at 6, the last
    // index, and the pair is redundant. In "(a)(b)" it is at 2 while the last index is 5, so the
    // text is a call and stays whole.
    const Py_ssize_t close = gSymrecFunctions.NonNestedFind(text, gResolve.close_paren, &from);
    if (close == -2 && PyErr_Occurred()) return nullptr;
    if (close != n - 1) break;
    // The parentheses of a tuple literal are part of its value and must stay.
    const int tuple = gSymrecFunctions.IsTupleLiteral(text);
    if (tuple < 0) return nullptr;
    if (tuple) break;
    // Trims blanks inside the pair: for "( a )" start moves from 1 to 2 and end from 4 to 3, which
    // leaves "a".
    Py_ssize_t start = 1, end = n - 1;
    while (start < end && IsSpace(PyUnicode_READ_CHAR(text, start))) ++start;
    while (end > start && IsSpace(PyUnicode_READ_CHAR(text, end - 1))) --end;
    // Nothing but blanks between the parentheses leaves no inner term to build, so the text is
    // kept as it is.
    if (start == end) break;
    Ref inner(PyUnicode_Substring(text, start, end));
    if (!inner) return nullptr;
    // The inner text is read in the same scope as the term it replaces.
    term.reset(ExprIn(Fs(term.get())->scope, inner.get()));
    if (!term) return nullptr;
  }
  // Read again, as the loop may have put a new term in place. A colon text whose second character
  // is the argument kind is left alone, because Impl_ResolveImpl takes it as a name of one part.
  PyObject* text = Fs(term.get())->name;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (PyUnicode_Check(text) && PyUnicode_GET_LENGTH(text) > 2 &&
      PyUnicode_READ_CHAR(text, 0) == ':' &&
      PyUnicode_READ_CHAR(text, 1) != static_cast<Py_UCS4>(*v.kArgKind)) {
    Ref entry(PyUnicode_AsUTF8String(text));
    if (!entry) return nullptr;
    SingleResolvedInfoExArgs ex;
    ex.n = 3;
    ex.condition = Py_None;
    ex.pop_leading = 1;
    ex.keep_logical_index = 1;
    Ref single(Methods(self)->_SingleResolvedInfo(self, entry.get(), Fs(term.get())->scope, &ex));
    if (!single) return nullptr;
    if (!sharedlayouts::gBound.single_resolved.IsInstance(single.get())) {
      extkit::RaiseExpected("CSingleResolvedInfo", single.get());
      return nullptr;
    }
    auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(single.get());
    if (!extkit::DebugCheck(s->conditional == Py_None)) return nullptr;
    const int same = PyObject_RichCompareBool(s->ibytes, entry.get(), Py_EQ);
    if (same < 0) return nullptr;
    if (!same) {
      // The popped prefixes may name another scope, so the new term takes both its scope and its
      // remaining text from the record.
      term.reset(ExprIn(s->scope, s->ibytes));
      if (!term) return nullptr;
    }
  }
  return term.release();
}

// Works by peeling off the last trailer. For "a.b(c)", split into "a", ".b" and "(c)", the base
// "a.b" goes back to the driver as a term of its own, which peels ".b" in turn, and "(c)" is then
// applied to the base's records. A text without trailers goes to _ResolveInitialPart. A term that
// the unwrapping changes starts again in the driver. The result is a new reference, or null with
// an exception.
PyObject* Impl_ResolveImpl(Impl* self, PyObject* fully_scoped, PyObject* ctx_arg) {
  if (ctx_arg == Py_None) {
    extkit::RaiseNoneAttribute("AddScopeToScopesSeen");
    return nullptr;
  }
  if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(fully_scoped)) {
    extkit::RaiseExpected("CFullyScopedName", fully_scoped);
    return nullptr;
  }
  symrec::CFullyScopedName* fs = Fs(fully_scoped);
  if (extkit::gDebugChecks && (fs->loc == Py_None || fs->name == Py_None)) {
    PyErr_SetObject(PyExc_AssertionError, fully_scoped);
    return nullptr;
  }
  ++self->_fResolveImplCount;
  CInferContext* ctx = AsContext(ctx_arg);
  if (!ctx || LogFormat(ctx, "_ResolveImpl(%r) called", fully_scoped) < 0) return nullptr;
  if (!symrec::gShared.scope.IsInstance(fs->scope)) {
    extkit::RaiseExpected("CScope", fs->scope);
    return nullptr;
  }
  // Recorded before any rewriting or early answer, so the scope counts as seen even when the term
  // turns out empty or is moved to another scope.
  if (ctx->vtab->AddScopeToScopesSeen(ctx, ScopeOf(fs->scope)) < 0) return nullptr;
  if (!PyUnicode_Check(fs->name)) {
    extkit::RaiseExpected("str", fs->name);
    return nullptr;
  }
  const int top = symrec::IsTopLevelModuleScope(fs->scope_name);
  if (top < 0) return nullptr;
  // An empty name in a module's top scope stands for the module itself.
  if (top && PyUnicode_GET_LENGTH(fs->name) == 0) return ModuleResult(ScopeOf(fs->scope)->loc);
  Ref term(Methods(self)->_UnwrapTermAndPopPrefixes(self, fully_scoped));
  if (!term) return nullptr;
  // A rewritten term passes through the driver, so it is guarded and cached under its own key,
  // while the driver run that led here stores the same result for the original term.
  if (term.get() != fully_scoped) return CallResolveToResult(self, term.get(), ctx_arg);
  PyObject* text = fs->name;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  Ref parts;
  if (n == 0) {
    // An empty name outside a module's top scope still becomes one part, since the code below
    // needs at least one; _ResolveInitialPart then decides what it means.
    parts.reset(Py_BuildValue("[s]", ""));
  } else if (n >= 2 && PyUnicode_READ_CHAR(text, 0) == ':' &&
             PyUnicode_READ_CHAR(text, 1) == static_cast<Py_UCS4>(*v.kArgKind)) {
    // Such a text is never split at trailers. The list takes over a reference, so one is made for
    // it.
    parts.reset(PyList_New(1));
    if (parts) PyList_SET_ITEM(parts.get(), 0, Py_NewRef(text));
  } else if (PyUnicode_READ_CHAR(text, 0) == ':') {
    // Any other colon text is left over from an unwrapping that found nothing to pop. It is
    // printed with the context stack and answered empty; no exception is raised.
    if (PrintLine(PyUnicode_FromFormat("Invalid CFullyScopedName passed to _ResolveImpl: %R",
                                       fully_scoped)) < 0 ||
        ctx->vtab->_PrintCtxStack(ctx) < 0) {
      return nullptr;
    }
    return Empty();
  } else {
    // A bar anywhere in the text brings the union attempt, even one inside quotes or brackets as
    // in d['a|b']. None from the attempt means the text is no union, and it is split like any
    // other.
    const Py_ssize_t bar = PyUnicode_FindChar(text, '|', 0, n, 1);
    if (bar == -2) return nullptr;
    if (bar >= 0) {
      Ref union_result(Methods(self)->_ResolvePossibleUnionTypeHint(self, fully_scoped, 0,
                                                                    ctx_arg, nullptr));
      if (!union_result) return nullptr;
      if (union_result.get() != Py_None) return union_result.release();
    }
    parts.reset(gSymrecFunctions.SplitTrailers(text));
    if (parts && parts.get() == Py_None) return Empty();
  }
  if (!parts) return nullptr;
  if (!PyList_Check(parts.get()) || PyList_GET_SIZE(parts.get()) == 0) {
    extkit::RaiseExpected("list", parts.get());
    return nullptr;
  }
  const Py_ssize_t count = PyList_GET_SIZE(parts.get());
  // Borrowed from `parts`, which must stay alive until the trailer has been applied.
  PyObject* last = PyList_GET_ITEM(parts.get(), count - 1);
  Ref result;
  if (count == 1) {
    result.reset(InSubStep(ctx, fully_scoped, [&] {
      return Methods(self)->_ResolveInitialPart(self, last, ctx_arg);
    }));
  } else {
    // The base is all parts but the last, joined again without separators, as each part carries
    // its own punctuation.
    Ref base_parts(PyList_GetSlice(parts.get(), 0, count - 1));
    if (!base_parts) return nullptr;
    Ref empty(PyUnicode_FromString(""));
    if (!empty) return nullptr;
    Ref base_text(PyUnicode_Join(empty.get(), base_parts.get()));
    if (!base_text) return nullptr;
    // The driver set fWholeExpr to the term it is resolving; the base is read in that term's
    // scope.
    PyObject* whole = ctx->fWholeExpr;
    if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(whole)) {
      extkit::RaiseExpected("CFullyScopedName", whole);
      return nullptr;
    }
    Ref base_term(ExprIn(Fs(whole)->scope, base_text.get()));
    if (!base_term) return nullptr;
    // A parenthesised base with a single trailer skips the driver, so it is neither unwrapped nor
    // cached by itself. This matters for "()": in "().X" the context's whole expression is still
    // "().X", which differs from the part "()", so _ResolveInitialPart answers with the typing
    // module. As a term of its own, "()" would equal the whole expression and miss that case.
    Ref base_result(count == 2 && StartsWithText(base_text.get(), "(")
                        ? Methods(self)->_ResolveInitialPart(self, base_text.get(), ctx_arg)
                        : CallResolveToResult(self, base_term.get(), ctx_arg));
    if (!base_result) return nullptr;
    PyObject* base_resolved = ResolvedOf(base_result.get());
    if (!base_resolved) return nullptr;
    const Py_ssize_t base_size = PyObject_Length(base_resolved);
    if (base_size < 0) return nullptr;
    // Only the trailer runs inside the sub step; the base has been resolved before it begins. With
    // no base records there is nothing to apply the trailer to, and the answer is empty.
    result.reset(InSubStep(ctx, fully_scoped, [&]() -> PyObject* {
      if (base_size == 0 || !PyUnicode_Check(last) || PyUnicode_GET_LENGTH(last) == 0) {
        return Empty();
      }
      const CTurboDeduceEngineImpl_vtab* m = Methods(self);
      // The first character tells the kind of trailer, and the whole text, punctuation included,
      // is passed on. The subscript alone also gets the scope, taken from this term.
      switch (PyUnicode_READ_CHAR(last, 0)) {
        case '.':
          return m->_ResolveGetAttr(self, base_result.get(), base_term.get(), last, ctx_arg);
        case '(':
          return m->_ResolveCall(self, base_result.get(), base_term.get(), last, ctx_arg);
        case '[':
          return m->_ResolveGetItem(self, base_result.get(), base_term.get(), last, fs->scope,
                                    ctx_arg);
        default:
          return Empty();
      }
    }));
  }
  if (!result || LogFormat(ctx, " Returning %r from _ResolveImpl(%r)", result.get(), fully_scoped) < 0) {
    return nullptr;
  }
  return result.release();
}

// ---------------------------------------------------------------------------
// Initial parts.

namespace {

// A new result of the records `add` puts into a new set (0, or -1 with an exception).
template <class Add>
PyObject* CollectedResult(Add add) {
  // The set is private to this call until ResultOf freezes a copy. If `add` fails, whatever it had
  // already put in is dropped with the set.
  Ref records(PySet_New(nullptr));
  if (!records || add(records.get()) < 0) return nullptr;
  return ResultOf(records.get());
}

// The records of a def-line pseudo name: the def records of its plain name, each as
// the def line's scope of that def, read in the whole expression's scope.
PyObject* DefLineResult(Impl* self, PyObject* part, PyObject* whole_scope, PyObject* ctx) {
  // For a part such as "<def-line-f>" the plain name f is resolved through the driver first; the
  // def lines are then built from the records found, so a name with several defs gives several def
  // lines.
  symrec::_CScopeNameOps* ops = *sharedlayouts::gSymrec.scopenameops;
  Ref plain_obj(ops->vtab->ExtractPlainNameFromDefLineName(ops, part));
  if (!plain_obj) return nullptr;
  Ref plain(textkit::gShared.AsStr(plain_obj.get(), nullptr));
  if (!plain) return nullptr;
  Ref plain_term(ExprIn(whole_scope, plain.get()));
  if (!plain_term) return nullptr;
  Ref found(CallResolveToResult(self, plain_term.get(), ctx));
  if (!found) return nullptr;
  PyObject* resolved = ResolvedOf(found.get());
  if (!resolved) return nullptr;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  PyObject* scope_name = ScopeOf(whole_scope)->name;
  return CollectedResult([&](PyObject* out) -> int {
    Ref it(PyObject_GetIter(resolved));
    if (!it) return -1;
    // PyIter_Next gives null at the end and on failure alike, so the error state is tested after
    // the loop.
    while (Ref item{PyIter_Next(it.get())}) {
      if (!sharedlayouts::gBound.single_resolved.IsInstance(item.get())) {
        extkit::RaiseExpected("CSingleResolvedInfo", item.get());
        return -1;
      }
      auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
      Ref defined(single->vtab->GetDefinedScopeName(single));
      if (!defined) return -1;
      // A record that defines no scope (a rebound name resolving to an instance) has
      // no def line.
      if (defined.get() == Py_None) continue;
      const int top = symrec::IsTopLevelModuleScope(defined.get());
      if (top < 0 || !extkit::DebugCheck(!top)) return -1;
      Ref ibytes(textkit::Utf8Concat2(*v.kDefLineScopePrefix, defined.get()));
      if (!ibytes) return -1;
      // The new record keeps the location and condition of the def's own record but carries the
      // scope name of the whole expression, in which the def line is being read.
      Ref line(extkit::Obj(gSymrecFunctions.SingleResolvedInfo(ibytes.get(), single->loc,
                                                               scope_name, single->conditional,
                                                               nullptr)));
      if (!line || PySet_Add(out, line.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
  });
}

// The class and def records of the indexed name `part` whose defined scope's leaf,
// index included, is the part.
PyObject* IndexedNameResult(Impl* self, PyObject* part, PyObject* loc, PyObject* scope_name,
                            PyObject* ctx) {
  // An indexed name such as "f|1|" is not looked up as it stands: the name without its suffixes is
  // looked up, and the records found are then filtered by their full leaf.
  Ref split(gSymrecFunctions.SplitScopeNameFromSuffixes(part));
  if (!split) return nullptr;
  PyObject* base = PyTuple_GET_ITEM(split.get(), 0);
  // A leading dot stays in the name looked up but not in the comparison, since a leaf scope name
  // has none: ".f|1|" is compared as "f|1|".
  Ref compared = StartsWithText(part, ".")
                     ? Ref(PyUnicode_Substring(part, 1, PyUnicode_GET_LENGTH(part)))
                     : Ref::borrow(part);
  if (!compared) return nullptr;
  Ref lookup_term(FullyScoped(loc, scope_name, base));
  if (!lookup_term) return nullptr;
  LookupNameArgs lookup_opt;
  lookup_opt.n = 1;
  lookup_opt.ctx = ctx;
  Ref found(Methods(self)->base.LookupName(&self->base, lookup_term.get(), &lookup_opt));
  if (!found) return nullptr;
  Ref records(PySet_New(nullptr));
  if (!records) return nullptr;
  const int walked = ForEachLookedUpRecord(
      self, found.get(), ClassOrDefInfoOnlyFilter(), ctx, [&](PyObject* item) -> int {
        auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(item);
        Ref defined(single->vtab->GetDefinedScopeName(single));
        if (!defined) return -1;
        // A record that defines no scope has no leaf to compare and is passed over, not treated as
        // an error.
        if (defined.get() == Py_None) return 0;
        Ref leaf(gSymrecFunctions.LeafScopeName(defined.get()));
        if (!leaf) return -1;
        const int same = PyObject_RichCompareBool(leaf.get(), compared.get(), Py_EQ);
        return same < 0 || (same && PySet_Add(records.get(), item) < 0) ? -1 : 0;
      });
  if (walked < 0) return nullptr;
  // Typing support is optional and may be None. When present it thins out the set in place, so
  // this has to come before ResultOf takes its frozen copy.
  PyObject* typing = self->_fTypingSupportImpl;
  if (typing != Py_None) {
    auto* t = reinterpret_cast<deducetyping::CTypingGenericSupport*>(typing);
    const auto* tm = reinterpret_cast<const deducetyping::CTypingGenericSupport_vtab*>(t->base.vtab);
    if (tm->RemoveRedundantSingles(t, records.get()) < 0) return nullptr;
  }
  return ResultOf(records.get());
}

// The records the literal support adds for the literal `part` of class `cls_name`.
PyObject* LiteralResult(Impl* self, PyObject* cls_name, PyObject* part, PyObject* scope,
                        PyObject* ctx) {
  return CollectedResult([&](PyObject* out) -> int {
    Ref r(PyObject_CallMethodObjArgs(self->_fLiteralSupport, gResolve.add_literal, out,
                                     cls_name, part, scope, ctx, nullptr));
    if (!r) return -1;
    return 0;
  });
}

// The parse of `part` resolved by the node resolution; the empty result when it does
// not parse.
PyObject* ParsedResult(Impl* self, PyObject* part, PyObject* scope, PyObject* ctx) {
  Ref node(ParseTextToNodeImpl(part));
  if (!node) return nullptr;
  if (node.get() == Py_None) return Empty();
  return Methods(self)->_ResolveNode(self, node.get(), scope, ctx);
}

}  // namespace

// The tests form an ordered chain in which the first match decides: "()", a parenthesised text, a
// whole literal, a def-line name, the empty part, then names. Within names, instance names come
// before indexed ones, and plain lookup is last. A text that is no name is parsed and resolved as
// a node. `part` may be shorter than the context's whole expression, which supplies the location
// and scope.
PyObject* Impl_ResolveInitialPart(Impl* self, PyObject* part, PyObject* ctx_arg) {
  if (part == Py_None || ctx_arg == Py_None) {
    extkit::RaiseNoneAttribute(part == Py_None ? "startswith" : "fWholeExpr");
    return nullptr;
  }
  if (!PyUnicode_Check(part)) {
    extkit::RaiseExpected("str", part);
    return nullptr;
  }
  CInferContext* ctx = AsContext(ctx_arg);
  if (!ctx) return nullptr;
  PyObject* whole = ctx->fWholeExpr;
  if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(whole)) {
    extkit::RaiseNoneAttributeOrExpected(whole, "loc", "CFullyScopedName");
    return nullptr;
  }
  symrec::CFullyScopedName* w = Fs(whole);
  if (LogFormat(ctx, "_ResolveInitialPart %r in %r:%r", part, w->loc, w->scope_name) < 0) {
    return nullptr;
  }
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(part);
  // "()" is the typing module only as the base of a longer expression, such as "().X". When it is
  // the whole expression it falls through and is handled as a parenthesised text below.
  if (EqualsText(part, "()")) {
    const int same = PyObject_RichCompareBool(part, w->name, Py_EQ);
    if (same < 0) return nullptr;
    if (!same) {
      Ref typing(MemoLoc(self, true));
      if (!typing) return nullptr;
      return ModuleResult(typing.get());
    }
  }
  // The two parentheses need not belong together: "(a) + (b)" comes in here as well. It is handed
  // to the parser whole, which sorts out the operator.
  if (n >= 2 && PyUnicode_READ_CHAR(part, 0) == '(' && PyUnicode_READ_CHAR(part, n - 1) == ')') {
    const int tuple = gSymrecFunctions.IsTupleLiteral(part);
    if (tuple < 0) return nullptr;
    if (tuple) return LiteralResult(self, gResolve.tuple_class, part, w->scope, ctx_arg);
    return ParsedResult(self, part, w->scope, ctx_arg);
  }
  // The literal's class comes from its first token, so a base that goes on past its
  // first operand (an operator expression such as 's' * 2) is parsed below instead.
  Ref cls_name(LiteralClassName(self, part));
  if (!cls_name) return nullptr;
  if (cls_name.get() != Py_None) {
    // When the text is more than its first token, nothing is returned here and the tests go on,
    // ending at the parser for an operator expression.
    Ref atom(PyObject_CallOneArg(gResolve.IsAtomExpr, part));
    if (!atom) return nullptr;
    const int whole_literal = PyObject_IsTrue(atom.get());
    if (whole_literal < 0) return nullptr;
    if (whole_literal) return LiteralResult(self, cls_name.get(), part, w->scope, ctx_arg);
  }
  symrec::_CScopeNameOps* ops = *v.scopenameops;
  const int def_line = ops->vtab->IsDefLinePseudoName(ops, part);
  if (def_line < 0) return nullptr;
  if (def_line) return DefLineResult(self, part, w->scope, ctx_arg);
  if (n == 0) {
    // The empty part means the module in its top scope and has no meaning elsewhere, so it answers
    // empty there.
    const int top = symrec::IsTopLevelModuleScope(w->scope_name);
    if (top < 0) return nullptr;
    return top ? ModuleResult(w->loc) : Empty();
  }
  const Py_UCS4 first = PyUnicode_READ_CHAR(part, 0);
  // Three forms count as a name: one with a leading dot, tried only when the text has one; one
  // without; and a colon text of the argument kind. Each test runs only if the earlier ones did
  // not match.
  int name_like = 0;
  if (first == '.') {
    name_like = gSymrecFunctions.IsSingleNameWithSuffixes(part, 1);
    if (name_like < 0) return nullptr;
  }
  if (!name_like) {
    name_like = gSymrecFunctions.IsSingleNameWithSuffixes(part, 0);
    if (name_like < 0) return nullptr;
  }
  if (!name_like) {
    name_like = n >= 2 && first == ':' &&
                PyUnicode_READ_CHAR(part, 1) == static_cast<Py_UCS4>(*v.kArgKind);
  }
  if (!name_like) {
    // A text that begins with a dot or a colon and is no name is not an expression either, so it
    // is not given to the parser.
    if (first == '.' || first == ':') return Empty();
    return ParsedResult(self, part, w->scope, ctx_arg);
  }
  // The term is built from the part, not from the whole expression, which may have a trailer after
  // it.
  Ref term(FullyScoped(w->loc, w->scope_name, part));
  if (!term) return nullptr;
  const int instance = gSymrecFunctions.IsInstanceScope(part);
  if (instance < 0) return nullptr;
  if (instance) {
    return CollectedResult([&](PyObject* out) {
      return Methods(self)->_AddResolvedsForInstanceName(self, out, term.get(), ctx_arg);
    });
  }
  Ref indexed(PyObject_CallOneArg(gResolve.LeafScopeNameHasIndex, part));
  if (!indexed) return nullptr;
  const int has_index = PyObject_IsTrue(indexed.get());
  if (has_index < 0) return nullptr;
  if (has_index) return IndexedNameResult(self, part, w->loc, w->scope_name, ctx_arg);
  return Methods(self)->_ResolveUsingLookupName(self, term.get(), ctx_arg);
}

// ---------------------------------------------------------------------------
// Import names.

PyObject* Impl_ResolveInImportNamespace(Impl* self, PyObject* loc, PyObject* dotted_name,
                                        int last_is_attrib, const CtxArgs* opt) {
  // Unlike the resolution methods above, this one answers with a bare frozenset of records, not a
  // CResolveResult. The name is split into module and attribute, the module is located, and the
  // answer is the module's record or what the attribute resolves to in its top scope.
  PyObject* ctx_given = extkit::OptGiven(opt, 0) ? opt->ctx : Py_None;
  if (ctx_given != Py_None && !deducectx::gShared.ctx.IsInstance(ctx_given)) {
    extkit::RaiseExpected("CInferContext", ctx_given);
    return nullptr;
  }
  // Replaces a missing context with a new one, so the code below can use `ctx` without testing for
  // null.
  Ref ctx_obj(ContextOrNew(self, ctx_given));
  if (!ctx_obj) return nullptr;
  CInferContext* ctx = AsContext(ctx_obj.get());
  if (!ctx) return nullptr;
  Ref name(textkit::gShared.AsStr(dotted_name, nullptr));
  if (!name) return nullptr;
  if (!PyUnicode_Check(name.get())) {
    extkit::RaiseExpected("str", name.get());
    return nullptr;
  }
  if (ctx->fLoggingEnabled &&
      LogText(ctx, PyUnicode_FromFormat("Resolving import name: %U in %R", name.get(), loc)) < 0) {
    return nullptr;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name.get());
  Ref module_name = Ref::borrow(name.get());
  Ref attribute;
  if (last_is_attrib) {
    // Searches from the right. For "pkg.mod.name" the last dot is at 7, which gives the module
    // "pkg.mod" and the attribute ".name", its dot kept. A name without a dot is taken as a module
    // even when an attribute was asked for.
    const Py_ssize_t dot = PyUnicode_FindChar(name.get(), '.', 0, n, -1);
    if (dot == -2) return nullptr;
    if (dot >= 0) {
      Ref utf8(PyUnicode_AsUTF8String(name.get()));
      if (!utf8) return nullptr;
      // The name's characters up to its last dot are ASCII dots exactly when its
      // UTF-8 bytes up to that dot are.
      const int all_dots = gSymrecFunctions.AllDotsInSlice(utf8.get(), 0, dot + 1);
      if (all_dots < 0) return nullptr;
      // In a purely relative prefix the last dot belongs to both halves. "..x" has its last dot at
      // 1 and all dots up to it, so the module is ".." and the attribute ".x". "..a.b" has a
      // letter before its last dot and splits into "..a" and ".b".
      module_name.reset(PyUnicode_Substring(name.get(), 0, all_dots ? dot + 1 : dot));
      if (!module_name) return nullptr;
      attribute.reset(PyUnicode_Substring(name.get(), dot, n));
      if (!attribute) return nullptr;
    }
  }
  CtxArgs ctx_opt;
  ctx_opt.n = 1;
  ctx_opt.ctx = ctx_obj.get();
  Ref target(Methods(self)->base.GetLocForNameInImportNamespace(&self->base, module_name.get(),
                                                                 loc, &ctx_opt));
  if (!target) return nullptr;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  // A module that cannot be located is not an error: the shared empty frozenset is returned with a
  // new reference.
  if (target.get() == Py_None) {
    if (ctx->fLoggingEnabled &&
        (LogText(ctx, PyUnicode_FromFormat("No primary loc for: %U", module_name.get())) < 0 ||
         LogText(ctx, PyUnicode_FromString("Returning import resolved: set()")) < 0)) {
      return nullptr;
    }
    return Py_NewRef(*v.kEmptyFrozenSet);
  }
  placememo::CPlaceMemo* memo = LocCache(self);
  // The location cache may be None, so this test has to come before its method table is read.
  if (reinterpret_cast<PyObject*>(memo) == Py_None) {
    extkit::RaiseNoneAttribute("IsInitFile");
    return nullptr;
  }
  const placememo::CPlaceMemo_vtab* mm = placememo::MethodsOf(memo);
  // Covers "." imported from a package's initialization file: if the lookup leads to a file that
  // is not one, the importing file itself is taken as the package.
  if (EqualsText(module_name.get(), ".") && target.get() != loc) {
    const int from_init = mm->IsInitFile(memo, loc);
    if (from_init < 0) return nullptr;
    if (from_init) {
      const int to_init = mm->IsInitFile(memo, target.get());
      if (to_init < 0) return nullptr;
      if (!to_init) target = Ref::borrow(loc);
    }
  }
  // The module's top scope is recorded as seen even if only its record is returned, so the
  // dependence on that module is not lost.
  Ref global(reinterpret_cast<PyObject*>(gSymrecFunctions.GlobalScope(target.get())));
  if (!global || ctx->vtab->AddScopeToScopesSeen(ctx, ScopeOf(global.get())) < 0) return nullptr;
  Ref result;
  if (!attribute) {
    Ref single(gSymrecFunctions.CreateSingleResolvedForModule(target.get()));
    if (!single) return nullptr;
    // CPython allows PySet_Add on a frozenset only while it is brand new and held by nobody else,
    // so the record goes in before the set is passed anywhere.
    result.reset(PyFrozenSet_New(nullptr));
    if (!result || PySet_Add(result.get(), single.get()) < 0) return nullptr;
  } else {
    Ref attr_term(FullyScoped(target.get(), *v.kModuleScopeName, attribute.get()));
    if (!attr_term) return nullptr;
    // Being looked for already is not enough: there must also be implicit import pairs. Otherwise
    // the attribute goes to the driver below, which finds it among the terms looked for and
    // answers empty as recursive.
    int submodule = ContainsTerm(ctx->fTermsLookedFor, attr_term.get());
    if (submodule < 0) return nullptr;
    if (submodule) {
      Ref pairs(mm->GetImplicitImportPairs(memo, target.get()));
      if (!pairs) return nullptr;
      const int any = pairs.get() == Py_None ? 0 : PyObject_IsTrue(pairs.get());
      if (any < 0) return nullptr;
      submodule = any;
    }
    if (submodule) {
      // Resolving the attribute already, through a package's initialization file
      // with implicit imports: the attribute is taken as a submodule.
      if (ctx->fLoggingEnabled &&
          LogText(ctx, PyUnicode_FromString(
                           "Using get loc on attrib_name in __init__ when recursing")) < 0) {
        return nullptr;
      }
      // The attribute still has its leading dot, so ".sub" is looked up relative to the target
      // package.
      Ref sub(Methods(self)->base.GetLocForNameInImportNamespace(&self->base, attribute.get(),
                                                                  target.get(), &ctx_opt));
      if (!sub) return nullptr;
      if (sub.get() == Py_None) {
        result = Ref::borrow(*v.kEmptyFrozenSet);
      } else {
        Ref single(gSymrecFunctions.CreateSingleResolvedForModule(sub.get()));
        if (!single) return nullptr;
        result.reset(PyFrozenSet_New(nullptr));
        if (!result || PySet_Add(result.get(), single.get()) < 0) return nullptr;
      }
    } else {
      Ref resolved(CallResolveToResult(self, attr_term.get(), ctx_obj.get()));
      if (!resolved) return nullptr;
      PyObject* records = ResolvedOf(resolved.get());
      if (!records) return nullptr;
      // `records` belongs to `resolved`, which goes away at the end of this block, so the set is
      // given a reference of its own.
      result = Ref::borrow(records);
    }
  }
  if (ctx->fLoggingEnabled &&
      LogText(ctx, PyUnicode_FromFormat("Returning import resolved: %S", result.get())) < 0) {
    return nullptr;
  }
  return result.release();
}

// ---------------------------------------------------------------------------
// Hints read again in sibling def lines.

namespace {

constexpr std::string_view kDefLine("<def-line-");

// An empty view means an empty text, an object that is no str, or a failed conversion. Only the
// last leaves an exception, so callers that must tell them apart test the error state. The view
// points into the str and is valid only while the str lives.
std::string_view TextOf(PyObject* str) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_Check(str) ? PyUnicode_AsUTF8AndSize(str, &len) : nullptr;
  return text ? std::string_view(text, static_cast<size_t>(len)) : std::string_view();
}

// A def-line scope name split at its leaf: "C|0|.<def-line-f>|1|" gives the enclosing
// "C|0|." and the def's own scope name "C|0|.f|1|"; false for another name.
bool SplitDefLine(std::string_view name, std::string_view* enclosing, std::string* def) {
  // The search starts from the right, so the innermost def line is split. In
  // "C|0|.<def-line-f>|1|" the marker starts at 5 and ">" is at 16; the ten characters of the
  // marker are skipped, the one character "f" is taken, and "|1|" from 17 on is appended.
  const size_t at = name.rfind(kDefLine);
  const size_t close = at == std::string_view::npos ? at : name.find('>', at);
  if (close == std::string_view::npos) return false;
  *enclosing = name.substr(0, at);
  def->assign(name.substr(0, at));
  def->append(name.substr(at + kDefLine.size(), close - at - kDefLine.size()));
  def->append(name.substr(close + 1));
  return true;
}

// Records what reading a hint in the def line `to` records of that def line and its
// def, from what reading it in `from` recorded: every scope seen under either of
// `from`'s names, at whichever location (a stub's def line is read with its module's),
// is seen under `to`'s.
int AddScopesSeenAs(CInferContext* ctx, PyObject* from, PyObject* to) {
  // With `from` "C|0|.<def-line-f>|1|" and `to` "C|0|.<def-line-g>|0|", a seen "C|0|.f|1|" is
  // added again as "C|0|.g|0|". The enclosing scope is not compared here; Impl_ReadAgainInDefLine
  // has done so before the call.
  std::string_view enclosing;
  std::string from_def, to_def;
  if (!SplitDefLine(TextOf(from), &enclosing, &from_def) ||
      !SplitDefLine(TextOf(to), &enclosing, &to_def)) {
    return PyErr_Occurred() ? -1 : 0;
  }
  Ref to_def_name(
      PyUnicode_FromStringAndSize(to_def.data(), static_cast<Py_ssize_t>(to_def.size())));
  if (!to_def_name) return -1;
  PyObject* all = deducectx::ScopesSeen(ctx);
  if (!all) return -1;
  if (!PyAnySet_Check(all)) return 0;
  const std::string_view from_line = TextOf(from);
  // The renamed scopes are added once the walk is over, as the walk reads the set.  Most
  // scopes seen are of other names, told apart by length when the name is ASCII.
  std::vector<Ref> renamed;
  extkit::Members members(all);
  if (!members.Ok()) return -1;
  while (Ref item = members.Next()) {
    if (!symrec::gShared.scope.IsInstance(item.get())) continue;
    auto* scope = ScopeOf(item.get());
    // For an ASCII name the character count equals the UTF-8 byte count, which is what the string
    // sizes measure. Any other name could differ in the two counts, so it goes on to the full
    // comparison.
    if (PyUnicode_CheckExact(scope->name) && PyUnicode_IS_ASCII(scope->name)) {
      const auto len = static_cast<size_t>(PyUnicode_GET_LENGTH(scope->name));
      if (len != from_line.size() && len != from_def.size()) continue;
    }
    const std::string_view name = TextOf(scope->name);
    if (PyErr_Occurred()) return -1;
    // The def line's name maps to `to` itself and the def's own scope to the def name derived from
    // it; any other scope is skipped.
    PyObject* as = name == from_line ? to : name == from_def ? to_def_name.get() : nullptr;
    if (!as) continue;
    renamed.emplace_back(extkit::Obj(symrec::gShared.NormalizedScope(scope->loc, as, nullptr)));
    if (!renamed.back()) return -1;
  }
  if (PyErr_Occurred()) return -1;
  for (const Ref& scope : renamed) {
    if (ctx->vtab->AddScopeToScopesSeen(ctx, ScopeOf(scope.get())) < 0) return -1;
  }
  return 0;
}

// Whether no record of `resolved` (a frozenset or None) names a def line, as a record
// read in one would name its own.
int NamesNoDefLine(PyObject* resolved) {
  // None holds no record, so it counts as naming no def line.
  if (resolved == Py_None) return 1;
  bool plain = true;
  const int r = extkit::ForEachMember(resolved, [&plain](PyObject* item) -> int {
    // After the first record that fails the test, the rest are passed over, so a later one cannot
    // set `plain` back to true.
    if (!plain) return 0;
    if (!sharedlayouts::gBound.single_resolved.IsInstance(item)) return (plain = false), 0;
    auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(item);
    const std::string_view name = TextOf(s->scope_name);
    if (PyErr_Occurred()) return -1;
    if (!PyBytes_Check(s->ibytes)) return (plain = false), 0;
    const std::string_view ibytes(PyBytes_AS_STRING(s->ibytes),
                                  static_cast<size_t>(PyBytes_GET_SIZE(s->ibytes)));
    // Both places are searched because a def line can show up as the scope a record is read in or
    // inside the record's own text.
    plain = name.find(kDefLine) == std::string_view::npos &&
            ibytes.find(kDefLine) == std::string_view::npos;
    return 0;
  });
  return r < 0 ? -1 : plain;
}

// Whether a term of `terms` (the terms being looked for) is read in `scope`: 1, 0, -1.
int ReadsInScope(PyObject* terms, PyObject* scope) {
  bool found = false;
  const int r = extkit::ForEachMember(terms, [&found, scope](PyObject* term) -> int {
    // Once a match is found the remaining terms are skipped, so `found` is not overwritten by a
    // later comparison.
    if (found || !sharedlayouts::gBound.fully_scoped_name.IsInstance(term)) return 0;
    const int same = extkit::SameOrEqual(Fs(term)->scope, scope);
    found = same > 0;
    return same < 0 ? -1 : 0;
  });
  return r < 0 ? -1 : found;
}

// The context of `reads` while it goes on resolving; else null.
CInferContext* ReadingContext(DefLineReads* reads, PyObject* hint_term) {
  if (!deducectx::gShared.ctx.IsInstance(reads->ctx) ||
      !symrec::gShared.scope.IsInstance(Fs(hint_term)->scope)) {
    return nullptr;
  }
  auto* ctx = reinterpret_cast<CInferContext*>(reads->ctx);
  // A kept value is used or stored only under an ordinary context. One that is incomplete or
  // abandoned has stopped short, one that logs expects the lines of a real resolution, and one
  // that ignores the cache asks for a fresh one.
  return ctx->fIncomplete || ctx->abandoned || ctx->fLoggingEnabled || ctx->fIgnoreCache
             ? nullptr
             : ctx;
}

}  // namespace

// The value kept for the text of `hint_term` when it was read in another def line of
// the same enclosing scope and file, with what reading it in its own def line records;
// None when there is none, or when the resolution would stop before it starts (out of
// time, the term already looked for, the term limit reached: then it is resolved).
PyObject* Impl_ReadAgainInDefLine(Impl*, DefLineReads* reads, PyObject* hint_term) {
  // None tells the caller to resolve the hint itself, and null is a failure. The entries are keyed
  // by the hint's text alone, so the tests below have to establish that the kept reading comes
  // from the same location and the same enclosing scope.
  CInferContext* ctx = ReadingContext(reads, hint_term);
  if (!ctx) return Py_NewRef(Py_None);
  PyObject* entry = PyDict_GetItemWithError(reads->entries, Fs(hint_term)->name);
  if (!entry) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
  symrec::CScope* first = ScopeOf(PyTuple_GET_ITEM(entry, 0));
  symrec::CScope* scope = ScopeOf(Fs(hint_term)->scope);
  const int same_loc = extkit::SameOrEqual(first->loc, scope->loc);
  if (same_loc <= 0) return same_loc < 0 ? nullptr : Py_NewRef(Py_None);
  std::string_view first_enclosing, enclosing;
  std::string def;
  // Defs f and g of one class share the enclosing "C|0|." and may share a reading. The same text
  // in a def of another class may mean something else and is not reused. `def` is only filled
  // because SplitDefLine needs somewhere to put it.
  if (!SplitDefLine(TextOf(first->name), &first_enclosing, &def) ||
      !SplitDefLine(TextOf(scope->name), &enclosing, &def) || first_enclosing != enclosing) {
    return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
  }
  const int late = ctx->vtab->OutOfTime(ctx);
  // A nonzero `late` is carried through `looked_for`: -1 ends in the failure return, and 1 ends in
  // None like a term already being looked for. In both cases the length is not asked for, so no
  // call is made with an exception pending.
  const int looked_for = late ? late : ReadsInScope(ctx->fTermsLookedFor, Fs(hint_term)->scope);
  const Py_ssize_t terms = looked_for ? 0 : PyObject_Length(ctx->fTermsLookedFor);
  if (looked_for < 0 || terms < 0) return nullptr;
  if (looked_for || terms >= ctx->fMaxTermsToLookFor) return Py_NewRef(Py_None);
  // Done only after every test has passed. On a None answer the caller resolves the hint, and that
  // records the scopes by itself.
  if (ctx->vtab->AddScopeToScopesSeen(ctx, scope) < 0 ||
      AddScopesSeenAs(ctx, first->name, scope->name) < 0) {
    return nullptr;
  }
  // The entry is the pair that Impl_KeepDefLineRead packs: the scope of the first reading at 0,
  // the value at 1.
  return Py_NewRef(PyTuple_GET_ITEM(entry, 1));
}

// Keeps `value` for the text of `hint_term` just read to `resolved`, unless a record
// names a def line or the context stopped short.
int Impl_KeepDefLineRead(Impl*, DefLineReads* reads, PyObject* hint_term, PyObject* resolved,
                         PyObject* value) {
  // Not keeping a value is no failure: 0 is returned whether or not it was stored, and -1 only
  // with an exception.
  if (!ReadingContext(reads, hint_term)) return 0;
  const int plain = NamesNoDefLine(resolved);
  if (plain <= 0) return plain;
  Ref entry(PyTuple_Pack(2, Fs(hint_term)->scope, value));
  // A later reading of the same text replaces the entry along with its scope, so one entry per
  // text is kept, that of the latest reading.
  return entry ? PyDict_SetItem(reads->entries, Fs(hint_term)->name, entry.get()) : -1;
}

// Has to succeed before any term is resolved. The pointers are tested together at the end, so a
// single failed lookup makes the whole binding fail.
int BindResolveServices() {
  ResolveServices& r = gResolve;
  Ref symrec_module(PyImport_ImportModule(symrec::kModuleName));
  if (!symrec_module) return -1;
  r.LeafScopeNameHasIndex = PyObject_GetAttrString(symrec_module.get(), "LeafScopeNameHasIndex");
  r.IsAtomExpr = PyObject_GetAttrString(symrec_module.get(), "IsAtomExpr");
  r.add_literal = PyUnicode_InternFromString("_AddResolvedsForLiteral");
  r.tuple_class = PyUnicode_InternFromString("tuple");
  r.close_paren = PyUnicode_InternFromString(")");
  return r.LeafScopeNameHasIndex && r.IsAtomExpr && r.add_literal && r.tuple_class &&
                 r.close_paren
             ? 0
             : -1;
}

}  // namespace deduceengine
