// pysource.suggestbuilder: the completion builder's fields and method table.  Its
// construction and operations are not built yet and raise NotImplementedError naming
// themselves.
#include "pysource/suggestbuilder.h"

#include "extkit/module.h"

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
    {nullptr, nullptr, 0, nullptr}};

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
  t.tp_new = extkit::NotYetNew;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::Clear;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_methods = gMethods;
  t.tp_getset = gGetSet;
  t.tp_doc = "Builds the completion dictionary of a resolved set.";
  return extkit::PublishType(m, &t, &gVtab);
}

}  // namespace

PyTypeObject gSuggestBuilderType =
    extkit::StaticType("pysource.suggestbuilder.CSuggestBuilder", sizeof(CSuggestBuilder),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace suggestbuilder

EXTKIT_MODULE(suggestbuilder, "pysource.suggestbuilder", suggestbuilder::Body)
