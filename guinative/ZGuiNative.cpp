// ZGuiNative: prioritised idle callbacks, wrapper invalidation, the by-type event
// filter and the application class.
//
// Code entered from Qt (timer events, event overrides, property deleters) takes the
// interpreter lock itself, prints and clears every Python exception, and does no
// Python work at all once the interpreter is finalising.
#include "ZGuiNative.h"

#include <QFileOpenEvent>
#include <QSharedPointer>
#include <QTimerEvent>
#include <QVariant>

#include <algorithm>
#include <cstring>

#include "sipAPIZGuiNative.h"

namespace {

// Python code may run: the interpreter is up and not shutting down.
bool PythonUsable() { return Py_IsInitialized() && !Py_IsFinalizing(); }

// Holds the interpreter lock for a scope, from any thread state.
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// Calls `callable(arg)` and drops the result; an exception is printed and cleared.
void CallReporting(PyObject* callable, PyObject* arg) {
  PyObject* result = arg ? PyObject_CallOneArg(callable, arg) : nullptr;
  if (result == nullptr)
    PyErr_Print();
  else
    Py_DECREF(result);
}

size_t EntryPosition(const std::vector<CIdleEntry>& entries, uint64_t id) {
  auto at = std::lower_bound(entries.begin(), entries.end(), id,
                             [](const CIdleEntry& e, uint64_t v) { return e.fId < v; });
  return size_t(at - entries.begin());
}

}  // namespace

// ---------------------------------------------------------------------------
// Prioritised idle callbacks

ZGuiIdleCallbackSupport::ZGuiIdleCallbackSupport(PyObject* callback)
    : fRemovedCallback(extkit::Ref::borrow(callback)) {}

ZGuiIdleCallbackSupport::~ZGuiIdleCallbackSupport() {
  AdjustZeroTimers(0);
  std::vector<std::unique_ptr<CIdleGroup>> groups;
  groups.swap(fGroups);
  fIdToPriority.clear();
  if (!PythonUsable()) {
    // The interpreter is going away with its objects; they are not ours to free now.
    (void)fRemovedCallback.release();
    for (auto& group : groups)
      for (CIdleEntry& entry : group->fEntries) (void)entry.fCallback.release();
    return;
  }
  GilHold gil;
  fRemovedCallback.reset();
  groups.clear();
}

void ZGuiIdleCallbackSupport::AdjustZeroTimers(size_t count) {
  while (fZeroTimerIds.size() > count) {
    killTimer(fZeroTimerIds.back());
    fZeroTimerIds.pop_back();
  }
  while (fZeroTimerIds.size() < count) fZeroTimerIds.push_back(startTimer(0, Qt::CoarseTimer));
  if (!fZeroTimerIds.empty() && fFallbackTimerId == 0) {
    fFallbackTimerId = startTimer(50, Qt::CoarseTimer);
  } else if (fZeroTimerIds.empty() && fFallbackTimerId != 0) {
    killTimer(fFallbackTimerId);
    fFallbackTimerId = 0;
    fZeroTimerRanAtTopLevel = false;
  }
}

size_t ZGuiIdleCallbackSupport::FindGroupIndex(int priority) const {
  auto at = std::lower_bound(fGroups.begin(), fGroups.end(), priority,
                             [](const std::unique_ptr<CIdleGroup>& g, int p) { return g->fPriority < p; });
  return size_t(at - fGroups.begin());
}

CIdleGroup* ZGuiIdleCallbackSupport::FindGroup(int priority) const {
  size_t at = FindGroupIndex(priority);
  return at < fGroups.size() && fGroups[at]->fPriority == priority ? fGroups[at].get() : nullptr;
}

uint64_t ZGuiIdleCallbackSupport::AddCallback(PyObject* callback, int priority) {
  const uint64_t id = fNextId++;
  size_t at = FindGroupIndex(priority);
  if (at == fGroups.size() || fGroups[at]->fPriority != priority)
    fGroups.insert(fGroups.begin() + ptrdiff_t(at), std::make_unique<CIdleGroup>(CIdleGroup{priority, 0, {}}));
  fGroups[at]->fEntries.push_back(CIdleEntry{priority, id, 0, extkit::Ref::borrow(callback)});
  fIdToPriority[id] = priority;
  AdjustZeroTimers(size_t(fNestingDepth) + 1);
  return id;
}

bool ZGuiIdleCallbackSupport::RemoveCallback(uint64_t idle_id) {
  auto known = fIdToPriority.find(idle_id);
  if (known == fIdToPriority.end()) return false;
  const int priority = known->second;
  fIdToPriority.erase(known);
  CIdleGroup* group = FindGroup(priority);
  if (group == nullptr) return false;
  size_t at = EntryPosition(group->fEntries, idle_id);
  if (at == group->fEntries.size() || group->fEntries[at].fId != idle_id) return false;
  RemoveEntry(group, at);
  return true;
}

void ZGuiIdleCallbackSupport::RemoveEntry(CIdleGroup* group, size_t pos) {
  GilHold gil;
  CIdleEntry entry = std::move(group->fEntries[pos]);
  group->fEntries.erase(group->fEntries.begin() + ptrdiff_t(pos));
  // Dropped by its result, the id leaves the map as well (RemoveCallback took it out
  // already), so a dropped callable leaves nothing behind.
  fIdToPriority.erase(entry.fId);
  // The removal callback may add or remove entries; the group stays while it runs.
  ++group->fDispatchCount;
  if (fRemovedCallback) {
    extkit::Ref callback = fRemovedCallback;
    extkit::Ref id(PyLong_FromUnsignedLongLong(entry.fId));
    CallReporting(callback.get(), id.get());
  }
  entry.fCallback.reset();
  --group->fDispatchCount;
  DisposeIfEmpty(group);
}

// Removes `group` when it is empty and no dispatch walks it; true when it went.
bool ZGuiIdleCallbackSupport::DisposeIfEmpty(CIdleGroup* group) {
  if (!group->fEntries.empty() || group->fDispatchCount != 0) return false;
  size_t at = FindGroupIndex(group->fPriority);
  if (at == fGroups.size() || fGroups[at].get() != group) return false;
  fGroups.erase(fGroups.begin() + ptrdiff_t(at));
  if (fGroups.empty()) AdjustZeroTimers(0);
  return true;
}

void ZGuiIdleCallbackSupport::timerEvent(QTimerEvent* event) {
  if (fBlocked || !fRemovedCallback) return;
  const int timer = event->timerId();
  if (timer == fFallbackTimerId && fNestingDepth == 0) {
    if (fZeroTimerRanAtTopLevel) {
      fZeroTimerRanAtTopLevel = false;
      return;
    }
  } else {
    if (size_t(fNestingDepth) >= fZeroTimerIds.size() || fZeroTimerIds[size_t(fNestingDepth)] != timer) return;
    if (fNestingDepth == 0) fZeroTimerRanAtTopLevel = true;
  }
  if (PythonUsable()) Dispatch();
}

void ZGuiIdleCallbackSupport::Dispatch() {
  // One hold of the interpreter lock for the whole tick, rather than one per call:
  // the lock is taken once from Qt's side, and a callable that enters an event loop
  // releases it there as every blocking call does.
  GilHold gil;
  // A callable may drop the last Python reference to this object; its wrapper is
  // held until the dispatch is over, so the object outlives it.
  PyObject* self = Py_XNewRef(sipGetPyObject(this, sipType_ZGuiIdleCallbackSupport));
  ++fNestingDepth;
  AdjustZeroTimers(size_t(fNestingDepth) + 1);
  size_t at = 0;
  while (at < fGroups.size()) {
    CIdleGroup* group = fGroups[at].get();
    const int calls = DispatchGroup(group);
    const bool disposed = DisposeIfEmpty(group);
    if (calls > 0) break;
    if (!disposed) ++at;
  }
  --fNestingDepth;
  Py_XDECREF(self);  // may destroy this object: nothing of it is touched after
}

// Called with the interpreter lock held.
int ZGuiIdleCallbackSupport::DispatchGroup(CIdleGroup* group) {
  if (group->fEntries.empty()) return 0;
  ++group->fDispatchCount;
  // Entries added during this pass have larger ids and wait for a later tick.
  const uint64_t last = group->fEntries.back().fId;
  int calls = 0;
  size_t pos = 0;
  while (pos < group->fEntries.size() && group->fEntries[pos].fId <= last) {
    CIdleEntry& entry = group->fEntries[pos];
    if (entry.fRunning != 0) {
      ++pos;
      continue;
    }
    ++calls;
    ++entry.fRunning;
    const uint64_t id = entry.fId;
    int truth;
    {
      // The entry may be removed during its own call; the callable lives through it.
      extkit::Ref callable = entry.fCallback;
      if (fDebugLogging) Trace(extkit::Ref(PyUnicode_FromFormat("Calling idle: %R\n", callable.get())).get());
      extkit::Ref result(PyObject_CallNoArgs(callable.get()));
      if (result)
        truth = PyObject_IsTrue(result.get());
      else
        truth = PyErr_Occurred() ? -1 : 1;
      if (truth < 0) PyErr_Print();
      if (fDebugLogging) Trace(extkit::Ref(PyUnicode_FromFormat("Idle returned %d\n", truth)).get());
    }
    size_t at = pos;
    if (at >= group->fEntries.size() || group->fEntries[at].fId != id) at = EntryPosition(group->fEntries, id);
    if (at < group->fEntries.size() && group->fEntries[at].fId == id) {
      --group->fEntries[at].fRunning;
      if (truth > 0) {
        pos = at + 1;
      } else {
        RemoveEntry(group, at);
        pos = EntryPosition(group->fEntries, id);
      }
    } else {
      pos = at;
    }
  }
  --group->fDispatchCount;
  return calls;
}

// Writes `text` to the current sys.stdout; a null `text` is the pending failure of
// making it.  Called with the interpreter lock held.
void ZGuiIdleCallbackSupport::Trace(PyObject* text) {
  if (text == nullptr) {
    PyErr_Print();
    return;
  }
  PyObject* out = PySys_GetObject("stdout");
  if (out == nullptr || out == Py_None) return;
  extkit::Ref held = extkit::Ref::borrow(out);
  if (PyFile_WriteObject(text, held.get(), Py_PRINT_RAW) < 0) PyErr_Print();
}

// ---------------------------------------------------------------------------
// Wrapper invalidation

// What the invalidating deleter needs of a marked object.
struct CInvalidateWrapperOnDel {
  QObject* fObject;
  const sipTypeDef* fType;
};

Q_DECLARE_METATYPE(QSharedPointer<CInvalidateWrapperOnDel>)

namespace {

constexpr char kInvalidationProperty[] = "ZIRK_ENSURE_WRAPPER_INVALIDATION";

// PyQt6.sip.setdeleted, imported on first use; borrowed, null with an exception set.
PyObject* SetDeletedFunction() {
  static PyObject* setdeleted = nullptr;
  if (setdeleted == nullptr) {
    extkit::Ref sip(PyImport_ImportModule("PyQt6.sip"));
    if (!sip) return nullptr;
    setdeleted = PyObject_GetAttrString(sip.get(), "setdeleted");
  }
  return setdeleted;
}

// Runs when the property's last reference goes: the object's wrapper, if any, is
// marked deleted so that Python never reaches the destroyed object through it.
void InvalidateWrapper(CInvalidateWrapperOnDel* record) {
  std::unique_ptr<CInvalidateWrapperOnDel> owned(record);
  if (!PythonUsable()) return;
  GilHold gil;
  extkit::Ref wrapper = extkit::Ref::borrow(sipGetPyObject(record->fObject, record->fType));
  if (!wrapper) return;
  PySys_FormatStdout("Calling InvalidatSipWrapper on %s\n", Py_TYPE(wrapper.get())->tp_name);
  PyObject* setdeleted = SetDeletedFunction();
  if (setdeleted == nullptr)
    PyErr_Print();
  else
    CallReporting(setdeleted, wrapper.get());
}

void MarkObject(QObject* o) {
  static const int registered =
      qRegisterMetaType<QSharedPointer<CInvalidateWrapperOnDel>>("QSharedPointer<CInvalidateWrapperOnDel>");
  (void)registered;
  if (o->property(kInvalidationProperty).isValid()) return;
  QSharedPointer<CInvalidateWrapperOnDel> shared(new CInvalidateWrapperOnDel{o, sipType_QObject},
                                                 InvalidateWrapper);
  o->setProperty(kInvalidationProperty, QVariant::fromValue(shared));
}

// The descendants of `root` depth first, a child before its own descendants, each
// once.  Taken before any of them is touched: setting a property sends an event,
// whose handlers may change the tree, so each is guarded.
QList<QPointer<QObject>> Descendants(QObject* root) {
  QList<QPointer<QObject>> order;
  QSet<QObject*> seen{root};
  std::vector<std::pair<QObject*, qsizetype>> stack{{root, 0}};
  while (!stack.empty()) {
    auto& [parent, next] = stack.back();
    const QObjectList& children = parent->children();
    if (next >= children.size()) {
      stack.pop_back();
      continue;
    }
    QObject* child = children[next++];
    if (seen.contains(child)) continue;
    seen.insert(child);
    order.append(child);
    stack.emplace_back(child, 0);
  }
  return order;
}

}  // namespace

void EnsureInvalidateOnDelete(QObject* o, bool descendants) {
  if (o == nullptr) return;
  MarkObject(o);
  if (!descendants) return;
  for (const QPointer<QObject>& d : Descendants(o))
    if (d) MarkObject(d);
}

PyObject* GetWrappedDescendents(QObject* o) {
  extkit::Ref list(PyList_New(0));
  if (!list || o == nullptr) return list.release();
  for (const QPointer<QObject>& d : Descendants(o)) {
    if (d) MarkObject(d);
    if (!d) continue;
    PyObject* wrapper = sipGetPyObject(d.data(), sipType_QObject);
    if (wrapper && PyList_Append(list.get(), wrapper) < 0) return nullptr;
  }
  return list.release();
}

// ---------------------------------------------------------------------------
// By-type event filter

ZGuiByTypeEventFilter::ZGuiByTypeEventFilter(QObject* upStream, QObject* aliveObj)
    : QObject(aliveObj), fUpStream(upStream) {}

ZGuiByTypeEventFilter* ZGuiByTypeEventFilter::CreateInstance(QObject* upStream, QObject* parent) {
  return new ZGuiByTypeEventFilter(upStream, parent);
}

void ZGuiByTypeEventFilter::SetValidEventTypes(const QList<int>& event_types) {
  fValidEventTypes = QSet<int>(event_types.begin(), event_types.end());
}

bool ZGuiByTypeEventFilter::eventFilter(QObject* watched, QEvent* event) {
  if (fValidEventTypes.contains(int(event->type())) && fUpStream) return fUpStream->eventFilter(watched, event);
  return QObject::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Application

namespace {

int gEmptyArgc = 0;
char* gEmptyArgv[] = {nullptr};

// The application CreateInstance made; its argument count and vector stay with it
// for the life of the process, as Qt keeps referring to them.
QPointer<ZGuiApplication> gInstance;
int gInstanceArgc = 0;

void FreeArgv(char** argv, Py_ssize_t count) {
  for (Py_ssize_t i = 0; i < count; ++i) delete[] argv[i];
  delete[] argv;
}

// A new copy of `item` for the argument vector: bytes as they are, anything else
// through str() in UTF-8.  Null with an exception set on failure.
char* ArgumentCopy(PyObject* item) {
  extkit::Ref text;
  const char* data;
  Py_ssize_t size;
  if (PyBytes_Check(item)) {
    data = PyBytes_AS_STRING(item);
    size = PyBytes_GET_SIZE(item);
  } else {
    text = extkit::Ref(PyObject_Str(item));
    if (!text) return nullptr;
    data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) return nullptr;
  }
  char* copy = new char[size_t(size) + 1];
  std::memcpy(copy, data, size_t(size) + 1);
  return copy;
}

}  // namespace

ZGuiApplication::ZGuiApplication() : QApplication(gEmptyArgc, gEmptyArgv) {}

ZGuiApplication::ZGuiApplication(int& argc, char** argv) : QApplication(argc, argv) {}

ZGuiApplication::~ZGuiApplication() {
  if (!PythonUsable()) {
    (void)fNativeKeyEventCallback.release();
    (void)fFileOpenCallback.release();
    return;
  }
  GilHold gil;
  fNativeKeyEventCallback.reset();
  fFileOpenCallback.reset();
}

ZGuiApplication* ZGuiApplication::CreateInstance(PyObject* argv) {
  if (gInstance) return gInstance;
  if (QCoreApplication::instance() != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "an application object exists already");
    return nullptr;
  }
  const Py_ssize_t count = PyObject_Length(argv);
  if (count < 0) return nullptr;
  char** vector = new char*[size_t(count) + 1]();
  for (Py_ssize_t i = 0; i < count; ++i) {
    extkit::Ref item(PySequence_GetItem(argv, i));
    vector[i] = item ? ArgumentCopy(item.get()) : nullptr;
    if (vector[i] == nullptr) {
      FreeArgv(vector, i);
      return nullptr;
    }
  }
  gInstanceArgc = int(count);
  gInstance = new ZGuiApplication(gInstanceArgc, vector);
  return gInstance;
}

void ZGuiApplication::SetFileOpenCallback(PyObject* callback) {
  fFileOpenCallback = PyCallable_Check(callback) ? extkit::Ref::borrow(callback) : extkit::Ref();
}

void ZGuiApplication::SetNativeKeyEventCallback(PyObject* callback) {
  fNativeKeyEventCallback = PyCallable_Check(callback) ? extkit::Ref::borrow(callback) : extkit::Ref();
}

bool ZGuiApplication::event(QEvent* event) {
  if (fFileOpenCallback && event->type() == QEvent::FileOpen && PythonUsable()) {
    const QByteArray name = static_cast<QFileOpenEvent*>(event)->file().toUtf8();
    GilHold gil;
    extkit::Ref callback = fFileOpenCallback;
    extkit::Ref text(PyUnicode_DecodeUTF8(name.constData(), name.size(), nullptr));
    if (text) {
      extkit::Ref result(PyObject_CallOneArg(callback.get(), text.get()));
      if (result) (void)PyObject_IsTrue(result.get());
    }
    if (PyErr_Occurred()) PyErr_Print();
  }
  return QApplication::event(event);
}
