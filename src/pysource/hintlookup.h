// Part of pysource.deducetyping (its main source is deducetyping.cpp).
// The scope a hint name read in a top-level class, or in a def line of one of its
// methods or of a module's def, is looked up from by the typing support's
// type-variable pre-test: the module when the records on the way (the def line's, the
// class's) add nothing to the walk from the module but their fetch and reads of the
// name.
#pragma once

#include <Python.h>

#include "pysource/deducectx.h"
#include "pysource/deduceengine.h"
#include "pysource/placememo.h"

namespace hintlookup {

// The module scope to look the hint name `term` (a CFullyScopedName read in a class
// scope or a def line's) up from in the working context `w`, or None for the term's own walk; null
// with an exception set.  `star` is the interned "*", a record's star imports.  The
// scope-record classes must be imported (scoperec::ImportShared).
PyObject* HintLookupScope(placememo::CPlaceMemo* places,
                          deduceengine::CTurboDeduceEngineImpl* engine, PyObject* term,
                          deducectx::CInferContext* w, PyObject* star);

// The pre-test's memo of lookups for `ctx`'s inference by the typing support
// `support` of `engine` (identities only), emptied first when it was another's: a
// borrowed dict (term -> (answer, scopes seen, resolved imports, the module's term
// that answers a full-way name or None)), null with an exception set.
PyObject* HintNameEntries(const void* support, const void* engine, deducectx::CInferContext* ctx);

}  // namespace hintlookup
