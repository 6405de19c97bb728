"""zirkbase.destroyable: signal sets, connections, emission, destruction, the finaliser."""
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

import leakcheck

import _destroyable_probe as probe
from conftest import PYTHON_TREE, TEST_EXT
from guiutils import qt_base, qt_mainloop
from zirkbase import destroyable as d
from zirkbase import util

CDestroyable = d.CDestroyable
Record = d._CHandlerRecord
StackItem = d._CEmissionStackItem


@pytest.fixture(autouse=True)
def clean_shared_state():
    yield
    d.SetLogAllEmissions(False)
    qt_mainloop.DrainPending()
    # Every emission pops its entry, whatever way it ended.
    assert probe.shared("_gEmissionStack") == []
    probe.shared("_gClassSignalHandlers").clear()


@pytest.fixture
def Obj():
    """A fresh class, so that each test fixes its own signal set."""
    class Obj(CDestroyable):
        def __init__(self, signals=("changed", "moved")):
            super().__init__(signals)
    return Obj


@pytest.fixture
def calls():
    return []


def recorder(calls, tag):
    return lambda *args: calls.append((tag,) + args)


def run_optimized(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PYTHON_TREE), str(TEST_EXT)]))
    return subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                          env=env)


# --- Module interface --------------------------------------------------------------

SHARED_NAMES = ["_gClassSignalHandlers", "_gEmissionStack", "_gQObjectClass", "_gQtMainloopMod",
                "_gSignalsForCls", "_kEmptyFrozenset", "_gLogAllEmissions",
                "_gTriedToImportQObject", "_gTriedToImportQtMainloopMod"]
FUNCTION_NAMES = ["_GetHandlers", "GetLogAllEmissions", "SetLogAllEmissions", "_ClearHandler",
                  "_ClearWhileAlive", "_EmitToSingleHandler", "_GetQObjectClass",
                  "_GetQtMainloopMod", "_EmitStopByName", "_Emit", "_Disconnect",
                  "_RemoveFromDict"]


def test_state_right_after_load(fresh):
    r = fresh(textwrap.dedent("""
        import json
        from zirkbase import destroyable as d
        print(json.dumps({
            "signals": repr(d._GetSignalsForCls()),
            "log_all": d.GetLogAllEmissions(),
            "variables_visible": [n for n in %r if hasattr(d, n)],
            "modules": [getattr(d, n).__name__ for n in
                        ("os", "collections", "types", "logging", "sys", "util")],
            "table": list(d.__c_api__),
        }))
    """ % SHARED_NAMES))
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {
        "signals": "{}", "log_all": False, "variables_visible": [],
        "modules": ["os", "collections", "types", "logging", "sys", "zirkbase.util"],
        "table": SHARED_NAMES + FUNCTION_NAMES,
    }


def test_shared_variables_are_one_variable_everywhere():
    d.SetLogAllEmissions(True)
    assert probe.get_log_all() == 1
    probe.set_log_all(0)
    assert d.GetLogAllEmissions() is False
    assert probe.shared("_gSignalsForCls") is d._GetSignalsForCls()
    assert probe.shared("_kEmptyFrozenset") == frozenset()
    CDestroyable()  # the main-loop module is looked up on first use
    assert probe.shared("_gQtMainloopMod") is qt_mainloop
    assert probe.tried_flags()[1] == 1


def test_emission_stack_seen_from_another_module(Obj):
    o = Obj()
    seen = []

    def handler(*args):
        seen.extend((i.obj, i.signal_name, len(i.handlers), i.stopped)
                    for i in probe.shared("_gEmissionStack"))
    o.connect("changed", handler)
    o.emit("changed")
    assert seen == [(o, "changed", 1, False)]


def test_loads_and_works_without_guiutils(fresh):
    r = fresh(textwrap.dedent("""
        import sys, threading
        sys.modules["guiutils"] = None
        import _destroyable_probe as probe
        from zirkbase import destroyable as d
        o = d.CDestroyable(["x"])
        threads = []
        o.connect("destroy", lambda obj: threads.append(threading.current_thread().name))
        try:
            o.connect_while_alive("x", print, object())
        except AttributeError as e:
            print("link failed:", e)
        holder = [o]
        del o
        t = threading.Thread(target=holder.clear, name="worker")
        t.start(); t.join()
        print(threads, probe.tried_flags(), probe.shared("_gQtMainloopMod"))
    """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "link failed: 'object' object has no attribute 'connect'",
        "['worker'] (1, 1) None",
    ]


def test_interrupt_during_mainloop_lookup_is_retried(fresh):
    r = fresh(textwrap.dedent("""
        import sys
        import _destroyable_probe as probe
        from zirkbase import destroyable as d

        class Interrupting:
            armed = True
            def find_spec(self, name, path=None, target=None):
                if name == "guiutils" and Interrupting.armed:
                    Interrupting.armed = False
                    raise KeyboardInterrupt
                return None
        sys.meta_path.insert(0, Interrupting())
        try:
            d.CDestroyable()
        except KeyboardInterrupt:
            print("interrupted", probe.tried_flags())
        d.CDestroyable()
        print("retried", probe.tried_flags(), probe.shared("_gQtMainloopMod").__name__)
    """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["interrupted (0, 0)",
                                     "retried (0, 1) guiutils.qt_mainloop"]


def test_load_fails_without_utility_module(fresh):
    r = fresh("import sys\n"
              "sys.modules['zirkbase.util'] = None\n"
              "import zirkbase.destroyable\n")
    assert r.returncode != 0
    assert "ModuleNotFoundError: import of zirkbase.util halted" in r.stderr
    assert "init zirkbase.destroyable" in r.stderr


# --- Signal sets ----------------------------------------------------------------------

def test_first_object_fixes_the_class_signal_set(Obj):
    Obj(["a"])
    Obj(["b"])
    assert Obj.signals() == {"a", "destroy"}
    assert Obj.signals() is d._GetSignalsForCls()[Obj]
    assert type(Obj.signals()) is set

    class Sub(Obj):
        pass
    Sub(["c"])
    assert Sub.signals() == {"c", "destroy"}
    assert Obj.signals() == {"a", "destroy"}


@pytest.mark.parametrize("on_instance", [False, True])
def test_add_signal_grows_the_set(Obj, on_instance):
    o = Obj()
    (o if on_instance else Obj).add_signal("extra")
    assert o.signals() == {"changed", "moved", "destroy", "extra"}
    assert type(Obj.signals()) is set
    o.connect("extra", print)


def test_add_signal_before_any_object(Obj):
    assert Obj.signals() is probe.shared("_kEmptyFrozenset")
    Obj.add_signal("only")
    assert Obj.signals() == frozenset({"only"})
    assert type(Obj.signals()) is frozenset
    # The constructor finds the entry and checks that it holds "destroy".
    with pytest.raises(AssertionError):
        Obj()


@pytest.mark.parametrize("args, kwargs, message", [
    ((5,), {}, "'int' object is not iterable"),
    (((), ()), {}, "__init__() takes at most 1 positional argument (2 given)"),
    ((), {"names": ()}, "__init__() got an unexpected keyword argument 'names'"),
])
def test_constructor_errors(args, kwargs, message):
    class Fresh(CDestroyable):
        pass
    with pytest.raises(TypeError) as info:
        Fresh(*args, **kwargs)
    assert str(info.value) == message
    assert Fresh not in d._GetSignalsForCls()
    Fresh(signals=["ok"])
    assert Fresh.signals() == {"ok", "destroy"}


# --- Handler records and emission stack items ---------------------------------------

def test_handler_record_fields():
    fresh_record = Record.__new__(Record)
    assert [getattr(fresh_record, f) for f in
            ("signal_name", "proc", "extra", "cls", "while_alive")] == [None] * 5
    r = Record("s", print, extra=(1,), cls=int)
    assert (r.signal_name, r.proc, r.extra, r.cls, r.while_alive) == ("s", print, (1,), int, None)
    r.extra = None
    del r.proc
    assert (r.extra, r.proc) == (None, None)
    with pytest.raises(TypeError, match=r"^Expected tuple, got list$"):
        r.extra = [1]
    with pytest.raises(TypeError, match=r"^Argument 'extra' has incorrect type \(expected tuple, got int\)$"):
        Record("s", print, 1, None)
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 4 positional arguments \(3 given\)$"):
        Record("s", print, ())
    assert "while_alive" in Record.__init__.__doc__


def test_emission_stack_item_fields():
    item = StackItem.__new__(StackItem)
    assert (item.obj, item.signal_name, item.handlers, item.stopped) == (None, None, None, False)
    item = StackItem(obj=1, signal_name="s", handlers=[])
    item.stopped = "yes"
    assert item.stopped is True
    del item.obj
    assert item.obj is None
    with pytest.raises(NotImplementedError):
        del item.stopped
    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        item.handlers = ()
    with pytest.raises(TypeError, match=r"incorrect type \(expected list, got tuple\)"):
        StackItem(1, "s", ())


# --- Connections ----------------------------------------------------------------------

def test_connect_returns_a_record_and_checks_the_name(Obj):
    o = Obj()
    r = o.connect("changed", print, 1, 2)
    assert (r.signal_name, r.proc, r.extra, r.cls, r.while_alive) == ("changed", print, (1, 2), None, None)
    assert o.connect(signal_name="moved", proc=print).extra == ()
    with pytest.raises(TypeError, match=r"^Bad signal nope passed to connect$"):
        o.connect("nope", print)
    assert o.num_catchers("nope") == 0
    # A class none of whose objects has been constructed has no signals at all.
    with pytest.raises(TypeError, match=r"^Bad signal changed passed to connect$"):
        CDestroyable.__new__(type("Unbuilt", (CDestroyable,), {})).connect("changed", print)


def test_same_callable_connected_twice(Obj, calls):
    o = Obj()
    h = recorder(calls, "h")
    first, second = o.connect("changed", h, 1), o.connect("changed", h, 2)
    assert first is not second and o.num_catchers("changed") == 2
    o.emit("changed")
    assert calls == [("h", 1), ("h", 2)]
    o.disconnect(first)
    o.disconnect(first)
    assert (first.proc, first.extra, first.signal_name) == (None, (), "changed")
    assert o.num_catchers("changed") == 1
    o.disconnect(second)
    assert o.num_catchers("changed") == 0


def test_emptied_signal_loses_its_place_in_the_table(Obj):
    o = Obj()
    first = o.connect("changed", print)
    o.connect("moved", print)
    o.disconnect(first)
    o.connect("changed", print)
    # "changed" now comes after "moved", so the search finds "moved" first.
    o.disconnect_by_func(print)
    assert (o.num_catchers("changed"), o.num_catchers("moved")) == (1, 0)


@pytest.mark.parametrize("call, exc, message", [
    (lambda o: o.disconnect(None), AssertionError, ""),
    (lambda o: o.disconnect(1), TypeError, "Cannot convert int to _CHandlerRecord"),
    (lambda o: type(o).class_disconnect(None), AttributeError,
     "'NoneType' object has no attribute 'signal_name'"),
    (lambda o: type(o).class_disconnect("x"), TypeError, "Cannot convert str to _CHandlerRecord"),
    (lambda o: o._CDestroyable__disconnect_on_destroy(o, 1.5), TypeError,
     "Cannot convert float to _CHandlerRecord"),
    (lambda o: o._CDestroyable__disconnect_on_destroy(o, None), AssertionError, ""),
    (lambda o: type(o)._CDestroyable__class_disconnect_on_destroy(o, None), AttributeError,
     "'NoneType' object has no attribute 'signal_name'"),
    (lambda o: o.connect("changed"), TypeError, "connect() takes exactly 2 positional arguments (1 given)"),
    (lambda o: o.disconnect(), TypeError, "disconnect() takes exactly 1 positional argument (0 given)"),
])
def test_disconnect_errors(Obj, call, exc, message):
    with pytest.raises(exc) as info:
        call(Obj())
    assert str(info.value) == message


def test_connect_on_destroyed_object(Obj):
    o = Obj()
    o.destroy()
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'get'$"):
        o.connect("changed", print)


def test_disconnect_falls_back_to_class_wide_table(Obj, calls):
    o = Obj()
    r = Obj.class_connect("changed", recorder(calls, "c"))
    assert r.cls is Obj
    o.disconnect(r)
    assert probe.shared("_gClassSignalHandlers") == {}
    assert o.emit("changed") is False and calls == []


def test_disconnect_on_destroyed_object_removes_class_wide_record(Obj):
    o = Obj()
    r = Obj.class_connect("changed", print)
    o.destroy()
    o.disconnect(r)
    assert r.proc is None and probe.shared("_gClassSignalHandlers") == {}


def test_class_connect_accepts_any_name(Obj, calls):
    Obj.class_connect("undeclared", recorder(calls, "c"), "x")
    o = Obj()
    assert o.emit("undeclared", 1) is False
    assert calls == [("c", 1, "x")]


def test_class_wide_record_without_class_is_passed_over(Obj, calls):
    del Obj.class_connect("changed", recorder(calls, "orphan")).cls
    Obj.class_connect("changed", recorder(calls, "c"))
    assert Obj().emit("changed") is False
    assert calls == [("c",)]


class Holder:
    def method(self, *args):
        pass


def test_disconnect_by_func(Obj):
    o, other = Obj(), Obj()
    holder = Holder()
    o.connect("changed", holder.method)
    o.connect("changed", holder.method)
    # A freshly bound method of the same object and function is equal.
    o.disconnect_by_func(holder.method)
    assert o.num_catchers("changed") == 1
    o.disconnect_by_func(holder.method)
    assert o.num_catchers("changed") == 0
    # The class-wide table is searched whole, whatever class a record serves.
    foreign = type("Foreign", (CDestroyable,), {})
    foreign.class_connect("moved", print)
    o.disconnect_by_func(print)
    assert probe.shared("_gClassSignalHandlers") == {}
    # A record cleared through another object stays listed, with proc None.
    r = o.connect("changed", print)
    other.disconnect(r)
    assert (r.proc, o.num_catchers("changed")) == (None, 1)
    o.disconnect_by_func(None)
    assert o.num_catchers("changed") == 0


def test_disconnect_by_func_detects_table_change(Obj):
    o = Obj()

    class Intruder:
        def __eq__(self, other):
            o.connect("moved", print)
            return False
        __hash__ = object.__hash__
    o.connect("changed", print)
    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$"):
        o.disconnect_by_func(Intruder())


def test_num_catchers_counts_only_own_handlers(Obj):
    o = Obj()
    Obj.class_connect("changed", print)
    o.connect("changed", print)
    assert o.num_catchers("changed") == 1
    o.destroy()
    assert o.num_catchers("changed") == 0


# --- While-alive connections ------------------------------------------------------------

def test_while_alive_ends_when_alive_obj_is_destroyed(Obj, calls):
    o, alive = Obj(), Obj()
    r = o.connect_while_alive("changed", recorder(calls, "h"), alive, "x")
    assert r.extra == ("x",) and r.while_alive[0] is alive
    assert alive.num_catchers("destroy") == 1
    alive.destroy()
    assert (o.num_catchers("changed"), r.while_alive, r.proc) == (0, None, None)
    o.emit("changed")
    assert calls == []


@pytest.mark.parametrize("end", ["destroy", "disconnect"])
def test_while_alive_link_released_from_the_alive_side(Obj, end):
    o, alive = Obj(), Obj()
    r = o.connect_while_alive("changed", print, alive)
    link = r.while_alive[1]
    assert link.proc == o._CDestroyable__disconnect_on_destroy and link.extra == (r,)
    o.destroy() if end == "destroy" else o.disconnect(r)
    assert alive.num_catchers("destroy") == 0
    assert link.proc is None and r.while_alive is None
    alive.destroy()


def test_while_alive_with_toolkit_object(Obj, calls):
    o = Obj()
    q = qt_base.QObject()
    r = o.connect_while_alive("changed", recorder(calls, "h"), q)
    assert r.while_alive == (q, q.destroyed._slots[0])
    q.delete()
    assert o.num_catchers("changed") == 0 and q.destroyed._slots == []
    # Disconnecting a link the toolkit no longer has is no error.
    q2 = qt_base.QObject()
    r2 = o.connect_while_alive("changed", print, q2)
    q2.destroyed.disconnect(r2.while_alive[1])
    o.disconnect(r2)
    assert r2.while_alive is None
    # Other errors of the toolkit pass.
    q3 = qt_base.QObject()
    r3 = o.connect_while_alive("changed", print, q3)
    q3.destroyed = None
    with pytest.raises(AttributeError):
        o.disconnect(r3)


@pytest.mark.parametrize("make, end", [
    (lambda: CDestroyable(), lambda a: a.destroy()),
    (lambda: qt_base.QObject(), lambda a: a.delete()),
])
def test_class_while_alive(Obj, calls, make, end):
    alive = make()
    r = Obj.class_connect_while_alive("changed", recorder(calls, "c"), alive, 7)
    assert r.cls is Obj and r.while_alive is None
    end(alive)
    assert Obj().emit("changed") is False and calls == []
    assert probe.shared("_gClassSignalHandlers") == {}
    # Disconnected first: the destruction of alive_obj later finds nothing to remove.
    alive = make()
    r = Obj.class_connect_while_alive("changed", print, alive)
    Obj.class_disconnect(r)
    end(alive)


def test_while_alive_link_failure_keeps_the_handler(Obj, calls):
    o = Obj()
    with pytest.raises(AttributeError, match="has no attribute 'connect'"):
        o.connect_while_alive("changed", recorder(calls, "h"), 42)
    o.emit("changed")
    assert calls == [("h",)]


# --- Emission ---------------------------------------------------------------------------

def test_own_handlers_run_before_class_wide_ones(calls):
    class Base(CDestroyable):
        pass

    class Sub(Base):
        pass

    class Unrelated(CDestroyable):
        pass
    o = Sub(["s"])
    o.connect("s", recorder(calls, "own1"), 2)
    Base.class_connect("s", recorder(calls, "base"))
    Unrelated.class_connect("s", recorder(calls, "unrelated"))
    o.connect("s", recorder(calls, "own2"))
    Sub.class_connect("s", recorder(calls, "sub"))
    assert o.emit("s", 1) is False
    assert calls == [("own1", 1, 2), ("own2", 1), ("base", 1), ("sub", 1)]


def test_connect_and_disconnect_during_emission(Obj, calls, caplog):
    o = Obj()
    late = recorder(calls, "late")

    def first(*args):
        calls.append(("first",))
        if not o.num_catchers("moved"):
            o.connect("moved", print)
            o.disconnect(second_record)
            o.connect("changed", late)
    o.connect("changed", first)
    second_record = o.connect("changed", recorder(calls, "second"))
    o.emit("changed")
    assert calls == [("first",)]
    o.emit("changed")
    assert calls == [("first",), ("first",), ("late",)]
    assert caplog.records == []  # the disconnected record was skipped, not called


@pytest.mark.parametrize("stopper_at, expected", [
    (0, ["h0"]),
    (1, ["h0", "h1"]),
    (2, ["h0", "h1", "h2"]),
])
def test_stop_skips_the_remaining_handlers(Obj, calls, stopper_at, expected):
    o = Obj()
    for i in range(3):
        def handler(*args, i=i):
            calls.append(f"h{i}")
            if i == stopper_at:
                o.emit_stop_by_name("changed")
        o.connect("changed", handler)
    assert o.emit("changed") is True
    assert calls == expected


def test_stop_request_outside_an_emission_is_forgotten(Obj, calls):
    o = Obj()
    o.connect("changed", recorder(calls, "a"))
    o.connect("changed", recorder(calls, "b"))
    o.emit_stop_by_name("changed")
    # A stop of another signal or object does not reach this emission either.
    other = Obj()
    o.connect("moved", lambda: (o.emit_stop_by_name("changed"), other.emit_stop_by_name("moved")))
    o.emit("moved")
    assert o.emit("changed") is False and calls == [("a",), ("b",)]


def test_nested_stop_stops_only_the_inner_emission(Obj, calls):
    o = Obj()

    def outer(depth):
        calls.append(("outer", depth))
        if depth == 0:
            calls.append(("inner result", o.emit("changed", 1)))

    def stopper(depth):
        calls.append(("stopper", depth))
        if depth == 1:
            o.emit_stop_by_name("changed")
    o.connect("changed", outer)
    o.connect("changed", stopper)
    o.connect("changed", recorder(calls, "last"))
    assert o.emit("changed", 0) is False
    assert calls == [("outer", 0), ("outer", 1), ("stopper", 1), ("inner result", True),
                     ("stopper", 0), ("last", 0)]


def test_emit_without_handlers_and_after_destroy(Obj, calls):
    o = Obj()
    assert o.emit("changed") is False
    assert o.emit("not-a-signal") is False
    Obj.class_connect("changed", recorder(calls, "c"))
    o.destroy()
    assert o.emit("changed") is None and calls == []


@pytest.mark.parametrize("exc_class", [ValueError, KeyboardInterrupt, SystemExit])
def test_raising_handler_is_logged_and_the_others_run(Obj, calls, caplog, exc_class):
    o = Obj()

    def bad(*args):
        raise exc_class("boom")
    o.connect("changed", bad)
    o.connect("changed", recorder(calls, "after"))
    assert o.emit("changed") is False
    assert calls == [("after",)]
    [log] = caplog.records
    assert log.levelname == "ERROR"
    assert log.getMessage() == "Error during emit(): %r" % repr(bad)
    assert log.exc_info[0] is exc_class


def test_log_all_emissions_prints_two_lines_per_call(Obj, capsys, caplog):
    o = Obj()

    def quiet(*args):
        pass

    def bad(*args):
        raise ValueError
    o.connect("changed", quiet)
    o.connect("changed", bad)
    d.SetLogAllEmissions(log_all=1)
    assert d.GetLogAllEmissions() is True
    o.emit("changed")
    assert capsys.readouterr().out.splitlines() == [
        f"Calling handler for signal changed: {quiet!r}", f"Handler finished: {quiet!r}",
        f"Calling handler for signal changed: {bad!r}", f"Handler finished: {bad!r}",
    ]
    assert len(caplog.records) == 1


@pytest.mark.parametrize("initially, expected", [
    (True, ["Calling handler for signal changed: {h!r}"]),
    (False, ["Handler finished: None"]),
])
def test_log_switch_is_read_for_every_line(Obj, capsys, initially, expected):
    o = Obj()

    def toggle(*args):
        d.SetLogAllEmissions(not initially)
    o.connect("changed", toggle)
    d.SetLogAllEmissions(initially)
    o.emit("changed")
    assert capsys.readouterr().out.splitlines() == [e.format(h=toggle) for e in expected]


def test_extra_set_to_none_ends_the_emission(Obj, calls):
    o = Obj()
    o.connect("changed", recorder(calls, "a")).extra = None
    o.connect("changed", recorder(calls, "b"))
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
        o.emit("changed")
    assert calls == []


def test_foreign_entry_in_the_running_list_ends_the_emission(Obj):
    o = Obj()
    o.connect("changed", lambda: probe.shared("_gEmissionStack")[-1].handlers.append("junk"))
    with pytest.raises(TypeError, match=r"^Cannot convert str to _CHandlerRecord$"):
        o.emit("changed")


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "emit() takes exactly 1 positional argument (0 given)"),
    (("changed", 1), {"signal_name": "x"}, "emit() got multiple values for argument 'signal_name'"),
    (("changed",), {"arg": 1}, "emit() got an unexpected keyword argument 'arg'"),
])
def test_emit_arguments(Obj, calls, args, kwargs, message):
    o = Obj()
    o.connect("changed", recorder(calls, "h"))
    with pytest.raises(TypeError) as info:
        o.emit(*args, **kwargs)
    assert str(info.value) == message
    assert o.emit(signal_name="changed") is False and calls == [("h",)]


# --- Callback adapters ---------------------------------------------------------------

@pytest.mark.parametrize("make, args, passed", [
    (d.NoObjCallback, ("obj", 1, 2), (1, 2)),
    (d.NoObjCallback, ("obj",), ()),
    (d.NoArgCallback, ("obj", 1), ()),
    (d.NoArgCallback, (), ()),
])
def test_adapters_drop_arguments(make, args, passed):
    got = []
    adapter = make(callback=lambda *a: got.append(a) or "result")
    assert adapter(*args) == "result"
    assert got == [passed]
    assert adapter.__qualname__ == make.__name__ + ".<locals>.<lambda>"
    assert adapter.__module__ == "destroyable"


@pytest.mark.parametrize("call, message", [
    (lambda: d.NoObjCallback(print)(), "missing 1 required positional argument: '_obj'"),
    (lambda: d.NoObjCallback(print)(1, x=2), "got an unexpected keyword argument 'x'"),
    (lambda: d.NoArgCallback(print)(x=2), "got an unexpected keyword argument 'x'"),
    (lambda: d.NoArgCallback(), "NoArgCallback() takes exactly 1 positional argument (0 given)"),
])
def test_adapter_call_errors(call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


def test_adapters_are_distinct_handlers(Obj, calls):
    o = Obj()
    f = recorder(calls, "f")
    first = d.NoObjCallback(f)
    assert first != d.NoObjCallback(f)
    o.connect("destroy", first)
    o.disconnect_by_func(d.NoObjCallback(f))
    assert o.num_catchers("destroy") == 1
    o.destroy()
    assert calls == [("f",)]


# --- Destruction --------------------------------------------------------------------------

def hook_chain(calls):
    class Base(CDestroyable):
        def _destroy_impl(self):
            calls.append(("Base", self.destroyed()))

    class Mid(Base):
        def _destroy_impl(self):
            calls.append(("Mid", self.destroyed()))

    class Leaf(Mid):
        pass
    return Base, Mid, Leaf


def _add_leaf_hook(Base, Mid, Leaf):
    Leaf._destroy_impl = lambda self: None
    return [Leaf.__dict__["_destroy_impl"], Mid.__dict__["_destroy_impl"], Base.__dict__["_destroy_impl"]]


def _drop_mid_hook(Base, Mid, Leaf):
    del Mid._destroy_impl
    return [Base.__dict__["_destroy_impl"]]


def _none_on_base(Base, Mid, Leaf):
    Base._destroy_impl = None
    return [Mid.__dict__["_destroy_impl"]]


def _rebase_mid(Base, Mid, Leaf):
    class Other(CDestroyable):
        def _destroy_impl(self):
            pass
    Mid.__bases__ = (Other,)
    return [Mid.__dict__["_destroy_impl"], Other.__dict__["_destroy_impl"]]


@pytest.mark.parametrize("change", [_add_leaf_hook, _drop_mid_hook, _none_on_base, _rebase_mid])
def test_hook_list_follows_classes_changed_after_use(calls, change):
    Base, Mid, Leaf = hook_chain(calls)
    first = Leaf()
    assert first._get_impl_list() == [Mid.__dict__["_destroy_impl"], Base.__dict__["_destroy_impl"]]
    first.destroy()
    expected = change(Base, Mid, Leaf)
    for o in (first, Leaf()):
        assert o._get_impl_list() == expected
        assert o._get_impl_list() == expected


def test_hook_list_follows_a_class_property_per_object(calls):
    Base, Mid, Leaf = hook_chain(calls)

    class Shown(Leaf):
        __class__ = property(lambda self: self.shown)

    first, second, own = Shown(), Shown(), Shown()
    first.shown, second.shown, own.shown = Base, Mid, Shown
    for _ in range(2):
        assert first._get_impl_list() == [Base.__dict__["_destroy_impl"]]
        assert second._get_impl_list() == [Mid.__dict__["_destroy_impl"], Base.__dict__["_destroy_impl"]]
        assert own._get_impl_list() == [Mid.__dict__["_destroy_impl"], Base.__dict__["_destroy_impl"]]


def _retag(cls, residue):
    """Changes `cls` until the version tag it is given next has `residue` modulo 64."""
    _testcapi = pytest.importorskip("_testcapi")
    while True:
        cls.zz = 1
        del cls.zz
        getattr(cls, "unset", None)
        if _testcapi.type_get_version(cls) % 64 == residue:
            return


def test_a_kept_list_freed_by_a_destroy_leaves_no_other_types_list():
    """Freeing a replaced list runs code (here a removed hook's default) that destroys an
    object whose list takes the same slot in between."""
    _testcapi = pytest.importorskip("_testcapi")
    calls = []

    class C(CDestroyable):
        def _destroy_impl(self):
            calls.append("C")

    class N(CDestroyable):
        def _destroy_impl(self):
            calls.append("N")
    victim = C()

    class Dropped:
        def __del__(self):
            victim.destroy()

    class A(CDestroyable):
        def _destroy_impl(self, _kept=Dropped()):
            pass
    A().destroy()
    residue = _testcapi.type_get_version(A) % 64
    _retag(C, residue)
    _retag(N, residue)
    del A._destroy_impl  # the old hook and its Dropped now live in the kept list only
    N().destroy()
    calls.clear()
    N().destroy()
    assert calls == ["N"]


def test_hook_list_is_a_new_list_each_call(calls):
    Base, Mid, Leaf = hook_chain(calls)
    o = Leaf()
    got = o._get_impl_list()
    got.clear()
    assert o._get_impl_list() == [Mid.__dict__["_destroy_impl"], Base.__dict__["_destroy_impl"]]
    assert o._get_impl_list() is not o._get_impl_list()


def test_destroy_runs_hooks_derived_first_exactly_once(calls):
    Base, Mid, Leaf = hook_chain(calls)
    o = Leaf()
    o.connect("destroy", lambda obj: calls.append(("destroy signal", obj is o)))
    assert o._get_impl_list() == [Mid.__dict__["_destroy_impl"], Base.__dict__["_destroy_impl"]]
    assert o.destroy() is None
    assert o.destroy() is None
    assert calls == [("destroy signal", True), ("Mid", True), ("Base", True)]
    assert o.destroyed() is True


def test_destroy_from_handler_and_hook_returns_at_once(calls):
    class Obj(CDestroyable):
        def _destroy_impl(self):
            calls.append(("hook", self.destroyed(), self.destroy()))
    o = Obj()
    o.connect("destroy", lambda obj: calls.append(("handler", obj.destroyed(), obj.destroy())))
    o.destroy()
    assert calls == [("handler", True, None), ("hook", True, None)]


@pytest.mark.parametrize("exc_class", [RuntimeError, KeyboardInterrupt])
def test_raising_hook_is_logged_and_the_rest_runs(calls, caplog, exc_class):
    class Base(CDestroyable):
        def _destroy_impl(self):
            calls.append("Base")

    class Sub(Base):
        def _destroy_impl(self):
            raise exc_class("hook failed")
    o = Sub()
    assert o.destroy() is None
    assert calls == ["Base"]
    [log] = caplog.records
    assert log.getMessage() == "Exception raised while calling: %r" % Sub.__dict__["_destroy_impl"]
    assert log.exc_info[0] is exc_class


def test_destroy_drops_links_table_and_instance_dict(Obj):
    o, alive = Obj(), Obj()
    o.connect_while_alive("changed", print, alive)
    o.note = "kept until destroy"
    o.destroy()
    assert alive.num_catchers("destroy") == 0
    assert o.__dict__ == {} and o.emit("changed") is None and o.num_catchers("changed") == 0
    base = CDestroyable()
    base.destroy()
    assert base.destroyed()


def test_object_never_constructed(calls):
    class Obj(CDestroyable):
        def _destroy_impl(self):
            calls.append("hook")
    o = Obj.__new__(Obj)
    assert o.emit("destroy", o) is None
    o.destroy()
    assert calls == ["hook"] and o.destroyed()
    # Reclaiming an unconstructed object does not destroy it.
    Obj.__new__(Obj)
    gc.collect()
    assert calls == ["hook"]


def test_failed_destroy_stays_destroyed(Obj):
    class Failing(CDestroyable):
        def emit(self, *args):
            raise LookupError("emit failed")
    o = Failing()
    with pytest.raises(LookupError):
        o.destroy()
    assert o.destroyed() and o.destroy() is None


def test_constructor_again_makes_the_object_live(Obj, calls):
    o = Obj()
    o.destroy()
    Obj.__init__(o)
    assert o.destroyed() is False
    o.connect("changed", recorder(calls, "h"))
    o.emit("changed")
    assert calls == [("h",)]


# --- Python overrides of the C-level methods ----------------------------------------------

def test_overridden_destroyed_is_used_by_native_callers(calls):
    class Obj(CDestroyable):
        def destroyed(self):
            return True

        def _destroy_impl(self):
            calls.append("hook")
    o = Obj()
    assert probe.call_table(o, "destroyed") is True
    assert CDestroyable.destroyed(o) is False  # the Python form skips the look-up
    o.destroy()  # finds the object "destroyed" and does nothing
    assert calls == [] and o.num_catchers("destroy") == 0 and CDestroyable.destroyed(o) is False


def test_overridden_impl_list_is_used_by_destroy(calls):
    class Obj(CDestroyable):
        def _get_impl_list(self):
            return [lambda obj: calls.append("custom")]

        def _destroy_impl(self):
            calls.append("own")
    o = Obj()
    assert probe.call_table(o, "_get_impl_list")[0] is not Obj._destroy_impl
    assert CDestroyable._get_impl_list(o) == [Obj.__dict__["_destroy_impl"]]
    o.destroy()
    assert calls == ["custom"]


def test_overridden_destroy_is_reached_from_native_calls(calls):
    class Obj(CDestroyable):
        def destroy(self):
            calls.append("override")
            super().destroy()

        def _destroy_impl(self):
            calls.append("hook")
    o = Obj()
    probe.call_table(o, "destroy")
    assert calls == ["override", "hook"]
    calls.clear()
    Obj()  # reclaimed at once: the finaliser calls destroy through the table
    assert calls == ["override", "hook"]


def test_instance_attribute_overrides_a_table_method():
    class Obj(CDestroyable):
        pass
    o = Obj()
    o.destroyed = lambda: "instance"
    assert probe.call_table(o, "destroyed") == "instance"


def test_derived_c_class_extends_the_table(calls):
    class Sub(probe.Child):
        def _destroy_impl(self):
            calls.append("Sub")
    c = probe.Child(["x"])
    assert probe.call_table(c, "kind") == "child"
    c.connect("x", recorder(calls, "x"))
    assert c.emit("x") is False
    probe.call_table(c, "destroy")
    assert c.destroyed() and calls == [("x",)]
    s = Sub()
    s.connect("destroy", lambda obj: calls.append("signal"))
    del s
    assert calls == [("x",), "signal", "Sub"]


# --- Finaliser -----------------------------------------------------------------------------

def test_reclaimed_object_is_destroyed(Obj, calls):
    o = Obj()
    o.connect("destroy", lambda obj: calls.append(type(obj).__name__))
    del o
    assert calls == ["Obj"]


def test_finaliser_failure_goes_to_log_exception(caplog):
    class Failing(CDestroyable):
        def destroy(self):
            raise ValueError("destroy failed")
    Failing()
    [log] = caplog.records
    assert log.name == "zirkbase.util" and log.exc_info[0] is ValueError


def test_failing_log_exception_is_reported_as_unraisable(monkeypatch, capsys):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    def failing_log():
        raise OSError("no log")
    monkeypatch.setattr(util, "LogException", failing_log)

    class Failing(CDestroyable):
        def destroy(self):
            raise ValueError("destroy failed")
    Failing()
    [report] = reports
    assert report.object == "destroyable.CDestroyable.__del__"
    assert report.exc_type is OSError
    assert "OSError: no log" in capsys.readouterr().err


def test_without_debug_checks(tmp_path):
    r = run_optimized(textwrap.dedent("""
        import sys
        from zirkbase import destroyable as d
        reports = []
        sys.unraisablehook = reports.append

        class Obj(d.CDestroyable):
            pass
        Obj.add_signal("only")
        o = Obj()  # no check that the set holds "destroy"
        print(o.disconnect(None))

        class Failing(d.CDestroyable):
            def destroy(self):
                raise ValueError("destroy failed")
        Failing()
        print([(r.object, r.exc_type.__name__) for r in reports])
    """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["None",
                                     "[('destroyable.CDestroyable.__del__', 'ValueError')]"]
    assert "Traceback" in r.stderr and "ValueError: destroy failed" in r.stderr


def test_reclaimed_on_worker_thread_is_destroyed_on_main_thread(calls):
    class Obj(CDestroyable):
        def _destroy_impl(self):
            calls.append(threading.current_thread().name)
    o = Obj()
    alive = weakref.ref(o)
    holder = [o]
    del o
    worker = threading.Thread(target=holder.clear, name="worker")
    worker.start()
    worker.join()
    # Kept alive by the bound destroy waiting in the main loop's queue.
    assert alive() is not None and calls == []
    assert qt_mainloop.DrainPending() == 1
    assert calls == ["MainThread"] and alive() is None


def test_made_and_reclaimed_on_worker_thread(calls):
    class Obj(CDestroyable):
        def _destroy_impl(self):
            calls.append(threading.current_thread().name)
    worker = threading.Thread(target=Obj, name="worker")
    worker.start()
    worker.join()
    assert calls == ["worker"] and qt_mainloop.DrainPending() == 0


@pytest.mark.parametrize("answers, queued", [
    ([True, False], 1),  # made on the main thread, reclaimed elsewhere
    ([True, True], 0),
    ([False], 0),  # made elsewhere: not asked again when reclaimed
])
def test_a_thread_test_put_in_the_module_is_asked(monkeypatch, calls, answers, queued):
    left = list(answers)
    monkeypatch.setattr(qt_mainloop, "OnMainThread", lambda: left.pop(0))

    class Obj(CDestroyable):
        def _destroy_impl(self):
            calls.append("destroyed")
    Obj()
    assert left == [] and qt_mainloop.DrainPending() == queued
    assert calls == ["destroyed"]


def test_a_thread_test_that_raises_fails_the_construction(monkeypatch):
    def failing():
        raise ValueError("no main loop")
    monkeypatch.setattr(qt_mainloop, "OnMainThread", failing)
    with pytest.raises(ValueError, match="no main loop"):
        CDestroyable()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_after_a_fork_from_a_worker_its_thread_is_the_main_thread(fresh):
    r = fresh(textwrap.dedent("""
        import os, threading, warnings
        from guiutils import qt_mainloop
        from zirkbase import destroyable as d
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        d.CDestroyable()

        def fork_here():
            pid = os.fork()
            if pid == 0:
                holder = [d.CDestroyable()]
                t = threading.Thread(target=holder.clear)
                t.start(); t.join()
                os._exit(10 + qt_mainloop.DrainPending())
            print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        t = threading.Thread(target=fork_here)
        t.start(); t.join()
    """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["11"]


# --- Garbage collection and leaks ------------------------------------------------------

class Marker:
    pass


def test_cycles_are_collected(calls):
    class Obj(CDestroyable):
        def __init__(self):
            super().__init__(["changed"])
            self.marker = Marker()

        def on_changed(self):
            pass

        def _destroy_impl(self):
            calls.append("destroyed")
    o = Obj()
    o.connect("changed", o.on_changed)  # object -> table -> record -> bound method -> object
    record = Record("s", None, (Marker(),), None)
    record.proc = record
    item = StackItem(Marker(), "s", None)
    item.handlers = [item]
    markers = [weakref.ref(m) for m in (o.marker, record.extra[0], item.obj)]
    del o, record, item
    gc.collect()
    assert [m() for m in markers] == [None, None, None]
    assert calls == ["destroyed"]


def connect_emit_destroy_cycle():
    class_ = CycleObj
    o, alive = class_(), class_()
    q = qt_base.QObject()
    o.connect("changed", Holder().method, 1)
    o.connect_while_alive("changed", print, alive)
    o.connect_while_alive("moved", print, q)
    r = class_.class_connect_while_alive("changed", Holder().method, alive)
    o.emit("changed", "x")
    o.disconnect_by_func(print)
    o.emit("moved")
    class_.class_disconnect(r)
    alive.destroy()
    o.destroy()
    q.delete()


class CycleObj(CDestroyable):
    def __init__(self):
        super().__init__(("changed", "moved"))


def test_no_leak_after_many_cycles():
    for _ in range(200):
        connect_emit_destroy_cycle()
    if leakcheck.counts_references(d):
        # Below one reference per ten cycles: the debug interpreter's own drift, not
        # an object kept per cycle.
        assert leakcheck.reference_growth(connect_emit_destroy_cycle, 2000) < 200
    else:
        assert leakcheck.memory_growth(connect_emit_destroy_cycle, 2000) < 20000
