// Which monitoring events the first callback may answer by itself, without calling the
// debugger's second callback, and which of them leave the frame.  quickmonitor and
// xquickmonitor both decide a skip by these, over the event numbers each reads from
// sys.monitoring when it loads (the numbers belong to the interpreter, not to us).
#pragma once

template <class Id>
struct tMonitorSkipEvents {
  Id start;
  Id resume;
  Id ret;
  Id yield;
  Id line;

  // A frame's start and resumption, its lines, its return and its yield: the events
  // the debugger needs only while something steps or a breakpoint may be hit.  Any
  // other event always goes on to the second callback.
  constexpr bool MaySkipSecondCallback(Id event) const {
    return event == start || event == resume || event == ret || event == yield ||
           event == line;
  }
  // A return or a yield leaves the frame: it also reaches the second callback while
  // the code object waits for return events (a step out of it).
  constexpr bool LeavesFrame(Id event) const { return event == ret || event == yield; }
};
