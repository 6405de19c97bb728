// ZGuiNative: Qt support classes for the environment's GUI thread.  The binding
// generator wraps these classes (ZGuiNative.sip); this header is what the generated
// code includes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <QApplication>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "extkit/ref.h"

class QEvent;
class QTimerEvent;

// One registered idle callable.
struct CIdleEntry {
  int fPriority;
  uint64_t fId;
  int fRunning;  // non-zero while the callable is being called
  extkit::Ref fCallback;
};

// The callables of one priority, ascending by id.
struct CIdleGroup {
  int fPriority;
  int fDispatchCount;  // dispatches of this group in progress
  std::vector<CIdleEntry> fEntries;
};

// Runs Python callables while the GUI thread's event loop is idle, one priority group
// per tick, lowest priority first; a callable stays registered while it returns true.
class ZGuiIdleCallbackSupport : public QObject {
  Q_OBJECT

 public:
  explicit ZGuiIdleCallbackSupport(PyObject* callback);
  ~ZGuiIdleCallbackSupport() override;

  uint64_t AddCallback(PyObject* callback, int priority);
  bool RemoveCallback(uint64_t idle_id);
  void SetBlocked(bool blocked) { fBlocked = blocked; }
  bool GetBlocked() const { return fBlocked; }
  void SetEnableDebugLogging(bool enable_debug_logging) { fDebugLogging = enable_debug_logging; }
  bool GetEnableDebugLogging() const { return fDebugLogging; }

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  void AdjustZeroTimers(size_t count);
  size_t FindGroupIndex(int priority) const;  // first group with fPriority >= priority
  CIdleGroup* FindGroup(int priority) const;
  void RemoveEntry(CIdleGroup* group, size_t pos);
  bool DisposeIfEmpty(CIdleGroup* group);
  void Dispatch();
  int DispatchGroup(CIdleGroup* group);
  void Trace(PyObject* text);

  extkit::Ref fRemovedCallback;
  int fNestingDepth = 0;
  std::vector<int> fZeroTimerIds;
  std::vector<std::unique_ptr<CIdleGroup>> fGroups;
  uint64_t fNextId = 1;
  std::map<uint64_t, int> fIdToPriority;
  bool fBlocked = false;
  bool fDebugLogging = false;
  int fFallbackTimerId = 0;
  bool fZeroTimerRanAtTopLevel = false;
};

// Marks `o` (and its descendants when `descendants` is true) so that its Python
// wrapper is marked deleted when Qt destroys it.  None does nothing.
void EnsureInvalidateOnDelete(QObject* o, bool descendants);

// A new list of the existing Python wrappers of the descendants of `o`, each of which
// is marked as above; an empty list for None.  Null with an exception set on failure.
PyObject* GetWrappedDescendents(QObject* o);

// Passes the events of the chosen types on to another object's eventFilter.
class ZGuiByTypeEventFilter : public QObject {
  Q_OBJECT

 public:
  explicit ZGuiByTypeEventFilter(QObject* upStream, QObject* aliveObj = nullptr);
  static ZGuiByTypeEventFilter* CreateInstance(QObject* upStream, QObject* parent);

  void SetValidEventTypes(const QList<int>& event_types);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Guarded: an upstream object destroyed first reads as null and is never called.
  QPointer<QObject> fUpStream;
  QSet<int> fValidEventTypes;
};

// The application object, with a Python callback for the system's file-open requests.
class ZGuiApplication : public QApplication {
  Q_OBJECT

 public:
  ZGuiApplication();
  ~ZGuiApplication() override;

  // The process's single application object, made on the first call from the
  // sequence `argv`; null with an exception set on failure.
  static ZGuiApplication* CreateInstance(PyObject* argv);

  void SetFileOpenCallback(PyObject* callback);
  void SetNativeKeyEventCallback(PyObject* callback);

 protected:
  bool event(QEvent* event) override;

 private:
  ZGuiApplication(int& argc, char** argv);

  extkit::Ref fNativeKeyEventCallback;
  extkit::Ref fFileOpenCallback;
};
