// pysource.deducecalls: the call support's fields, construction and method table.
// Until call inference is built, Clear keeps nothing, GetUnpackedDefInfo unpacks a
// def record's info bytes each time, MakeBoundMethod answers the record unchanged,
// and the other operations raise NotImplementedError naming themselves.
#include "pysource/deducecalls.h"

#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"
#include "pysource/recencydict.h"
#include "pysource/symrec.h"

namespace deducecalls {

extern PyTypeObject gCallableSupportType;

namespace {

using extkit::Ref;

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

struct Bound {
  recencydict::RecencyDictClass recency_dict;
  recencydict::RecencyDictItemClass recency_item;
  recencydict::RecencyDictIterClass recency_iter;
  symrec::SingleResolvedInfoClass single;
  symrec::UnpackDefInfoStr_fn* UnpackDefInfoStr = nullptr;
} gBound;

// The support keeps no cache of its own yet.
int Support_Clear(Self*) { return 0; }

// The unpacked info of a function, method or unbound-method record; None for a record
// of any other kind.
PyObject* Support_GetUnpackedDefInfo(Self*, PyObject* single) {
  if (!gBound.single.IsInstance(single)) {
    extkit::RaiseCannotConvert(single, "pysource.symrec.CSingleResolvedInfo");
    return nullptr;
  }
  auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(single);
  if (!symrec::IsDefKind(s->kind)) Py_RETURN_NONE;
  return reinterpret_cast<PyObject*>(gBound.UnpackDefInfoStr(s->ibytes, nullptr));
}

PyObject* Support_MakeBoundMethod(Self*, PyObject* single, PyObject*, PyObject*) {
  return Py_NewRef(single);
}

PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }
PyTypeObject* TypingType() { return deducetyping::gShared.typing_support.type; }
PyTypeObject* StoreType() { return deduceddetails::gShared.store.type; }

using extkit::Arg;
using extkit::AsNone;
using extkit::AsObject;
using extkit::InstanceOf;
using extkit::Method;
using Clear = Method<Support_Clear, "Clear", AsNone>;
using GetUnpackedDefInfo =
    Method<Support_GetUnpackedDefInfo, "GetUnpackedDefInfo", AsObject<>, Arg<"single">>;
using MakeBoundMethod = Method<Support_MakeBoundMethod, "MakeBoundMethod", AsObject<>,
                               Arg<"single">, Arg<"before_scope">, Arg<"ctx">>;

#define CS_STUB(member) EXTKIT_STUB_SLOT(CCallableSupport_vtab, "CCallableSupport", member)
CCallableSupport_vtab gVtab = {
    .base = {},
    .Clear = Clear::Entry,
    CS_STUB(FindMatchingCallables),
    CS_STUB(FindOverloadGroups),
    CS_STUB(_GetOverloadGroup),
    CS_STUB(_GetIndexFromDefSingle),
    CS_STUB(_AddPyiDefinedMethods),
    CS_STUB(_OverloadForPrimaryDef),
    CS_STUB(_OverloadForPerFileDef),
    CS_STUB(_CreateHintInfo),
    CS_STUB(_CreateSingleOverloadArgData),
    CS_STUB(_AnyBuiltinSliceInResolved),
    CS_STUB(_ParseInvokeArgs),
    CS_STUB(_GetBaseTypeVarSubstitutionDict),
    CS_STUB(_FindCompatibleTypeVarBinding),
    CS_STUB(IsCompatible),
    CS_STUB(_FindMatchingFromOverloadGroup),
    CS_STUB(GetMatchForInvocation),
    CS_STUB(_VisitArgDuringMatch),
    CS_STUB(_FindMatchingTwoPlusOverloads),
    .GetUnpackedDefInfo = GetUnpackedDefInfo::Entry,
    CS_STUB(_ArgListMatchOverload),
    CS_STUB(_MatchSingleArg),
    CS_STUB(IsTypesOfCompatible),
    CS_STUB(_IsDetailsCompatible),
    CS_STUB(_IsLeafDetailsCompatibleWithSpecialForm),
    CS_STUB(_IsLeafDetailsCompatible),
    CS_STUB(_IsArbitraryLengthTuple),
    CS_STUB(_IsArbitraryLengthTupleSubTermList),
    CS_STUB(_IsArbitraryLengthTupleValueCompatible),
    CS_STUB(_IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple),
    CS_STUB(_IsCompatibleWithArbitraryLengthTuple),
    CS_STUB(_AreNonNoneSubscriptsCompatible),
    CS_STUB(_FindTypeVars),
    CS_STUB(SpecializeDefSingle),
    CS_STUB(SpecializeOverload),
    CS_STUB(_GetTypeHintForScope),
    CS_STUB(_BuildBoundMethodInfoBytes),
    CS_STUB(GetBuiltinMethodDecorator),
    .MakeBoundMethod = MakeBoundMethod::Entry,
};

using Fields = destroyable::DerivedFields<
    &gCallableSupportType, &Self::_fEngine, &Self::_fTypingSupportImpl, &Self::_fDetailsStore,
    &Self::_fLocCache, &Self::_fOverloadGroupCache, &Self::_fUnpackedDefInfoCache>;

PyObject* Support_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return Fields::New(type, args, kwds, &gVtab.base);
}

int Support_Init(Self* self, PyObject* engine, PyObject* typing_support,
                 PyObject* details_store) {
  if (destroyable::InitBase(reinterpret_cast<PyObject*>(self)) < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fTypingSupportImpl, typing_support);
  extkit::SetField(self->_fDetailsStore, details_store);
  if (engine == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute '_fLocCache'");
    return -1;
  }
  extkit::SetField(self->_fLocCache,
                   reinterpret_cast<deduceengine::CDeduceEngine*>(engine)->_fLocCache);
  Ref groups(deducectx::NewContextAwareCache("OverloadGroupCache", 20000));
  if (!groups) return -1;
  extkit::SetField(self->_fOverloadGroupCache, groups.get());
  Ref max_length(PyLong_FromLong(10000));
  Ref unpacked(max_length ? PyObject_CallOneArg(
                                reinterpret_cast<PyObject*>(gBound.recency_dict.type),
                                max_length.get())
                          : nullptr);
  if (!unpacked) return -1;
  extkit::SetField(self->_fUnpackedDefInfoCache, unpacked.get());
  return 0;
}

using SupportInit = Method<Support_Init, "__init__", AsNone,
                           Arg<"engine", InstanceOf<EngineType, true>>,
                           Arg<"typing_support", InstanceOf<TypingType, true>>,
                           Arg<"details_store", InstanceOf<StoreType, true>>>;

#define CS_PY(name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<"CCallableSupport." #name>, nullptr)
PyMethodDef gMethods[] = {
    Clear::Def(),
    CS_PY(FindMatchingCallables),
    CS_PY(FindOverloadGroups),
    CS_PY(_GetOverloadGroup),
    CS_PY(_GetIndexFromDefSingle),
    CS_PY(_AddPyiDefinedMethods),
    CS_PY(_OverloadForPrimaryDef),
    CS_PY(_OverloadForPerFileDef),
    CS_PY(_CreateHintInfo),
    CS_PY(_CreateSingleOverloadArgData),
    CS_PY(_AnyBuiltinSliceInResolved),
    CS_PY(_ParseInvokeArgs),
    CS_PY(_GetBaseTypeVarSubstitutionDict),
    CS_PY(_FindCompatibleTypeVarBinding),
    CS_PY(IsCompatible),
    CS_PY(_FindMatchingFromOverloadGroup),
    CS_PY(GetMatchForInvocation),
    CS_PY(_VisitArgDuringMatch),
    CS_PY(_FindMatchingTwoPlusOverloads),
    GetUnpackedDefInfo::Def(),
    CS_PY(_ArgListMatchOverload),
    CS_PY(_MatchSingleArg),
    CS_PY(IsTypesOfCompatible),
    CS_PY(_IsDetailsCompatible),
    CS_PY(_IsLeafDetailsCompatibleWithSpecialForm),
    CS_PY(_IsLeafDetailsCompatible),
    CS_PY(_IsArbitraryLengthTuple),
    CS_PY(_IsArbitraryLengthTupleSubTermList),
    CS_PY(_IsArbitraryLengthTupleValueCompatible),
    CS_PY(_IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple),
    CS_PY(_IsCompatibleWithArbitraryLengthTuple),
    CS_PY(_AreNonNoneSubscriptsCompatible),
    CS_PY(_FindTypeVars),
    CS_PY(SpecializeDefSingle),
    CS_PY(SpecializeOverload),
    CS_PY(_GetTypeHintForScope),
    CS_PY(_BuildBoundMethodInfoBytes),
    CS_PY(GetBuiltinMethodDecorator),
    MakeBoundMethod::Def(),
    extkit::kEndMethods};

#define CS_MEMBER(name) EXTKIT_READONLY_OBJECT(CCallableSupport, name)
PyGetSetDef gGetSet[] = {CS_MEMBER(_fEngine),           CS_MEMBER(_fTypingSupportImpl),
                         CS_MEMBER(_fDetailsStore),     CS_MEMBER(_fLocCache),
                         CS_MEMBER(_fOverloadGroupCache), CS_MEMBER(_fUnpackedDefInfoCache),
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

int Body(PyObject* m) {
  if (destroyable::ImportShared() < 0) return -1;
  gVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& t = gCallableSupportType;
  t.tp_base = &DestroyableType();
  t.tp_new = Support_new;
  t.tp_init = SupportInit::Init<"CCallableSupport">;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::Clear;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_methods = gMethods;
  t.tp_getset = gGetSet;
  t.tp_doc = "Which overloads a call reaches, and what calling them gives.";
  if (extkit::PublishType(m, &t, &gVtab) < 0) return -1;
  Bound& b = gBound;
  if (deduceengine::ImportShared() < 0 || deducetyping::ImportShared() < 0 ||
      deduceddetails::ImportShared() < 0 || deducectx::ImportShared() < 0 ||
      recencydict::ImportClasses(b.recency_dict, b.recency_item, b.recency_iter) < 0 ||
      b.single.Bind(symrec::kModuleName, "CSingleResolvedInfo") < 0) {
    return -1;
  }
  return extkit::Import(symrec::kModuleName, symrec::kUnpackDefInfoStr, b.UnpackDefInfoStr);
}

}  // namespace

PyTypeObject gCallableSupportType =
    extkit::StaticType("pysource.deducecalls.CCallableSupport", sizeof(CCallableSupport),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deducecalls

EXTKIT_MODULE(deducecalls, "pysource.deducecalls", deducecalls::Body)
