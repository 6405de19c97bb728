// pysource.suggestbuilder: the completion builder's fields, construction and method
// table.  Its operations are not built yet and raise NotImplementedError naming
// themselves.
#include "pysource/suggestbuilder.h"

#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/deducedefined.h"
#include "pysource/deduceengine.h"
#include "pysource/symrec.h"

namespace suggestbuilder {

extern PyTypeObject gSuggestBuilderType;

namespace {

#define SB_STUB(member) EXTKIT_STUB_SLOT(CSuggestBuilder_vtab, "CSuggestBuilder", member)
CSuggestBuilder_vtab gVtab = {
    .base = {},
    SB_STUB(Build),
    SB_STUB(_FindInvocationKeywordArgs),
    SB_STUB(_AddAllNamesFromResolved),
    SB_STUB(GetCompletionsDict),
    SB_STUB(_AddToCompletionNames),
    SB_STUB(_AddNamesFromInfoBytesDict),
    SB_STUB(_MaybeAddSingleName),
    SB_STUB(_AddToResolved),
    SB_STUB(_AddFullyScopedToDicts),
    SB_STUB(_AddToDomainsFromSingleNameResolved),
};

using Fields = destroyable::DerivedFields<
    &gSuggestBuilderType, &CSuggestBuilder::_fEngine, &CSuggestBuilder::_fVisibleFrom,
    &CSuggestBuilder::_fOnlyTheseNames, &CSuggestBuilder::_fFullyScopedDict,
    &CSuggestBuilder::_fResolvedDict, &CSuggestBuilder::_fCompletionsDict,
    &CSuggestBuilder::_fIncompleteDict, &CSuggestBuilder::_fIsDefinedSupport>;

using extkit::Ref;

// The truth of an option; `given` null or None takes `dflt`.
int OptionTruth(PyObject* given, int dflt) {
  if (!given || given == Py_None) return dflt;
  return PyObject_IsTrue(given);
}

PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }
symrec::FullyScopedNameClass gFullyScoped;
PyTypeObject* FullyScopedType() { return gFullyScoped.type; }

int Builder_Init(CSuggestBuilder* self, PyObject* engine, PyObject* visible_from,
                 PyObject* for_attrib, PyObject* leaf_only, int keyword_args_only,
                 PyObject* include_builtins, int include_used, PyObject* fully_scoped_dict,
                 PyObject* resolved_dict, PyObject* incomplete_dict, int rewrite_scopes) {
  if (destroyable::InitBase(reinterpret_cast<PyObject*>(self)) < 0) return -1;
  const int attrib = OptionTruth(for_attrib, !keyword_args_only);
  if (attrib < 0) return -1;
  const int leaf = OptionTruth(leaf_only, keyword_args_only);
  if (leaf < 0) return -1;
  const int builtins = OptionTruth(include_builtins, !attrib);
  if (builtins < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fVisibleFrom, visible_from ? visible_from : Py_None);
  self->_fForAttrib = attrib;
  self->_fLeafOnly = leaf;
  self->_fInvocationKeywordArgsOnly = keyword_args_only;
  self->_fIncludeBuiltins = builtins;
  self->_fIncludeUsed = include_used;
  const char* names[] = {"fully_scoped_dict", "resolved_dict", "incomplete_dict"};
  PyObject* dicts[] = {fully_scoped_dict, resolved_dict, incomplete_dict};
  PyObject** fields[] = {&self->_fFullyScopedDict, &self->_fResolvedDict,
                         &self->_fIncompleteDict};
  for (int i = 0; i < 3; ++i) {
    PyObject* d = dicts[i] ? dicts[i] : Py_None;
    if (!extkit::CheckExactArg(d, &PyDict_Type, names[i], true)) return -1;
    extkit::SetField(*fields[i], d);
  }
  self->_fRewriteScopesIfInstanceScope = rewrite_scopes;
  extkit::SetField(self->_fOnlyTheseNames, Py_None);
  Ref loc_cache(PyObject_GetAttrString(engine, "_fLocCache"));
  if (!loc_cache) return -1;
  Ref support(PyObject_CallFunctionObjArgs(
      reinterpret_cast<PyObject*>(deducedefined::gShared.support.type), engine, loc_cache.get(),
      nullptr));
  if (!support) return -1;
  extkit::SetField(self->_fIsDefinedSupport, support.get());
  Ref completions(PyDict_New());
  if (!completions) return -1;
  extkit::SetField(self->_fCompletionsDict, completions.get());
  return 0;
}

using extkit::Arg;
using extkit::InstanceOf;
using extkit::Opt;
using extkit::Truth;
using BuilderInit = extkit::Method<
    Builder_Init, "__init__", extkit::AsNone, Arg<"engine", InstanceOf<EngineType, true>>,
    Opt<"visible_from", InstanceOf<FullyScopedType, true>>, Opt<"for_attrib">,
    Opt<"leaf_only">, Opt<"invocation_keyword_args_only", Truth, 0>,
    Opt<"include_builtins">, Opt<"include_used", Truth, 0>, Opt<"fully_scoped_dict">,
    Opt<"resolved_dict">, Opt<"incomplete_dict">,
    Opt<"rewrite_scope_if_instance_scope", Truth, 1>>;

PyObject* Builder_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return Fields::New(type, args, kwds, &gVtab.base);
}

#define SB_PY(name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<"CSuggestBuilder." #name>, nullptr)
PyMethodDef gMethods[] = {
    SB_PY(Build),
    SB_PY(_FindInvocationKeywordArgs),
    SB_PY(_AddAllNamesFromResolved),
    SB_PY(GetCompletionsDict),
    SB_PY(_AddToCompletionNames),
    SB_PY(_AddNamesFromInfoBytesDict),
    SB_PY(_MaybeAddSingleName),
    SB_PY(_AddToResolved),
    SB_PY(_AddFullyScopedToDicts),
    SB_PY(_AddToDomainsFromSingleNameResolved),
    SB_PY(_GetScopeIter),
    extkit::kEndMethods};

#define SB_OBJECT(name) EXTKIT_READONLY_OBJECT(CSuggestBuilder, name)
#define SB_FLAG(name) EXTKIT_READONLY_FLAG(CSuggestBuilder, name)
PyGetSetDef gGetSet[] = {
    SB_OBJECT(_fEngine),        SB_OBJECT(_fVisibleFrom),
    SB_FLAG(_fForAttrib),       SB_FLAG(_fLeafOnly),
    SB_FLAG(_fInvocationKeywordArgsOnly), SB_FLAG(_fIncludeBuiltins),
    SB_FLAG(_fIncludeUsed),     SB_FLAG(_fIncludePosOnlyArgs),
    SB_OBJECT(_fOnlyTheseNames), SB_OBJECT(_fFullyScopedDict),
    SB_OBJECT(_fResolvedDict),  SB_OBJECT(_fCompletionsDict),
    SB_OBJECT(_fIncompleteDict), SB_FLAG(_fRewriteScopesIfInstanceScope),
    SB_OBJECT(_fIsDefinedSupport), {nullptr, nullptr, nullptr, nullptr, nullptr}};

int Body(PyObject* m) {
  if (destroyable::ImportShared() < 0) return -1;
  gVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& t = gSuggestBuilderType;
  t.tp_base = destroyable::gShared.destroyable.type;
  t.tp_new = Builder_new;
  t.tp_init = BuilderInit::Init<"CSuggestBuilder">;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::Clear;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_methods = gMethods;
  t.tp_getset = gGetSet;
  t.tp_doc = "Builds the completion dictionary of a resolved set.";
  if (extkit::PublishType(m, &t, &gVtab) < 0) return -1;
  if (deduceengine::ImportShared() < 0 ||
      gFullyScoped.Bind(symrec::kModuleName, "CFullyScopedName") < 0) {
    return -1;
  }
  return deducedefined::ImportShared();
}

}  // namespace

PyTypeObject gSuggestBuilderType =
    extkit::StaticType("pysource.suggestbuilder.CSuggestBuilder", sizeof(CSuggestBuilder),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace suggestbuilder

EXTKIT_MODULE(suggestbuilder, "pysource.suggestbuilder", suggestbuilder::Body)
