// pysource.treeprobe node model: the class records CNodeClassInfo, the node base
// class CNode with its free lists and tree functions, and the node classes of the
// grammar's rules with their method tables.
#include "pysource/treeprobe/internal.h"

namespace treeprobe {
// ---------------------------------------------------------------------------
// CNodeClassInfo.

PyObject* ClassInfo_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  // A record made through __new__ alone, with no __init__ run, must already be readable. So its
  // object fields hold None, the value the rest of this code tests for "absent", and its node type
  // is 0.
  auto* self = reinterpret_cast<CNodeClassInfo*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  ClassInfoFields::SetNone(self);
  self->fNodeType = 0;
  return reinterpret_cast<PyObject*>(self);
}

// None in fFirstFree is the empty free list. PushOnFreeList copies that value into the link of the
// first node it pushes, so None also marks the end of the chain.
static int ClassInfo_Init(CNodeClassInfo* self, PyObject* cls, int32_t nodetype, PyObject* name) {
  extkit::SetField(self->fCls, cls);
  self->fNodeType = nodetype;
  extkit::SetField(self->fName, name);
  extkit::SetField(self->fFirstFree, Py_None);
  return 0;
}

using ClassInfoInit =
    extkit::Method<ClassInfo_Init, "__init__", extkit::AsNone, extkit::Arg<"cls">,
                   extkit::Arg<"nodetype", extkit::SignedAs<int32_t, "int">>,
                   extkit::Arg<"name", extkit::Exact<&PyUnicode_Type, true>>>;
initproc ClassInfo_tp_init = ClassInfoInit::Init<"CNodeClassInfo">;

// ---------------------------------------------------------------------------
// CNode: construction, collection and release, shared by every node class.

static int Node_Init(CNode* self, PyObject* cls_info) {
  // None, not null, stands for "absent" in each object field, and the tree functions depend on
  // that: fChildren None makes a leaf, fClsInfo None a node that is not put on a free list,
  // fNextFree None the end of a chain. The method table is not set here.
  extkit::SetField(self->fText, Py_None);
  extkit::SetField(self->fChildren, Py_None);
  extkit::SetField(self->fContext, Py_None);
  extkit::SetField(self->fClsInfo, cls_info);
  extkit::SetField(self->fNextFree, Py_None);
  return 0;
}

// The class record may be left out, so a node can be built by hand from Python. Such a node
// reports its Python class name as its state and is skipped by PushOnFreeList.
initproc Node_tp_init =
    extkit::Method<Node_Init, "__init__", extkit::AsNone,
                   extkit::Opt<"cls_info", extkit::InstanceOf<&gNodeClassInfoType, true>,
                               extkit::kNone>>::Init<"CNode">;

// These fields can be read but not rebound from Python. The list in fChildren is still an ordinary
// mutable list, which is why loops that may run Python code hold the list and read its size again
// on each pass.
PyMemberDef gNodeMembers[] = {
    EXTKIT_READONLY_MEMBER_DOC(CNode, fChildren, "The children in token order; None for a leaf."),
    EXTKIT_READONLY_MEMBER_DOC(CNode, fText, "The token text of a leaf; None for an inner node."),
    EXTKIT_READONLY_MEMBER_DOC(CNode, fContext,
                               "The context the parser gave with the token: its index in the line."),
    EXTKIT_READONLY_MEMBER_DOC(
        CNode, fClsInfo, "The class record the node was made for; None for a node made without one."),
    EXTKIT_READONLY_MEMBER_DOC(CNode, fNextFree,
                               "The next node on the free list while this one is on it."),
    {nullptr, 0, 0, 0, nullptr}};

// A node's class, as object's own __class__ gives and sets it; a new class takes the
// table its nodes are made with, so that the node's table is never read as a class's
// it is not of (a Python class of the same layout may list other node classes).
static PyObject* Node_GetClass(PyObject* self, void*) { return Py_NewRef(Py_TYPE(self)); }

// The order of steps keeps class and table in agreement: the new table is found first, object's
// own setter then changes the class, and the table is stored only after that succeeded. A failure
// at an earlier step leaves both as they were. A deletion (null value) or a value that is no type
// keeps the present table and goes on to object's setter.
static int Node_SetClass(PyObject* self, PyObject* value, void*) {
  const void* table = AsNode(self)->vtab;
  if (value && PyType_Check(value)) {
    table = extkit::TableForNew(reinterpret_cast<PyTypeObject*>(value), table);
    if (!table) return -1;
  }
  // The setter is taken from the dict of `object` itself. Setting the attribute in the normal way
  // would find the "__class__" entry of gNodeGetSets and come straight back into this function.
  Ref dict(PyType_GetDict(&PyBaseObject_Type));
  if (!dict) return -1;
  PyObject* found = nullptr;
  // The lookup gives a new reference, which `descr` takes over. A missing key is not an error for
  // this call: it leaves `found` null, and the test on `descr` below turns that into the
  // SystemError.
  if (PyDict_GetItemStringRef(dict.get(), "__class__", &found) < 0) return -1;
  Ref descr(found);
  if (!descr || !Py_TYPE(descr.get())->tp_descr_set) {
    PyErr_SetString(PyExc_SystemError, "object's __class__ cannot be set");
    return -1;
  }
  if (Py_TYPE(descr.get())->tp_descr_set(descr.get(), self, value) < 0) return -1;
  // Stored last: with the table changed before the class, a refusal by object's setter would leave
  // a node of the old class with the methods of the new one.
  AsNode(self)->vtab = static_cast<const CNode_vtab*>(table);
  return 0;
}

PyGetSetDef gNodeGetSets[] = {
    {"__class__", Node_GetClass, Node_SetClass, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// CNode operations.

Py_ssize_t Node_GetChildCount_Impl(CNode* self) { return _GetChildCount(self); }

// Child `i` as GetChild and GetChildText find it: None past the last child and for a
// leaf; borrowed.
static PyObject* ReachChild(CNode* self, Py_ssize_t i) {
  // Only the upper end is tested here. A negative index goes on to ChildAt, which other callers in
  // this code give -1 to reach the last child.
  if (self->fChildren == Py_None || i >= PyList_GET_SIZE(self->fChildren)) return Py_None;
  return ChildAt(self, i);
}

// The range rule is that of ReachChild: None for a leaf and for an index past the end, so callers
// can ask for an optional child without counting first. With 3 children, index 3 gives None. A
// null from TextOf passes through Py_XNewRef unchanged as the failure.
PyObject* Node_GetChildText_Impl(CNode* self, Py_ssize_t child_i) {
  if (self->fChildren == Py_None || child_i >= PyList_GET_SIZE(self->fChildren)) {
    Py_RETURN_NONE;
  }
  return Py_XNewRef(TextOf(ChildAt(self, child_i)));
}

// ReachChild lends a reference, CheckNode tests what was found, and Py_XNewRef then makes the
// caller's own reference or hands on the null of a failed check.
PyObject* Node_GetChild_Impl(CNode* self, Py_ssize_t child_i) {
  return Py_XNewRef(CheckNode(ReachChild(self, child_i)));
}

// The name comes from the class record where there is one, since several grammar rules can share a
// Python class. A node without a record falls back on the name of its Python class.
PyObject* Node_GetStateName_Impl(CNode* self) {
  if (self->fClsInfo != Py_None) {
    return Py_NewRef(reinterpret_cast<CNodeClassInfo*>(self->fClsInfo)->fName);
  }
  return ClassName(extkit::Obj(self));
}

// Stops at the first child whose text equals `text`: 1 for a match, 0 for none or for a leaf, -2
// with an exception set. The text of an inner child is None, so only direct token children can
// match a str; grandchildren are not searched.
int Node_DoesChildTextMatch_Impl(CNode* self, PyObject* text) {
  if (self->fChildren == Py_None) return 0;
  // The list is held and its size read again on every pass, so the loop stays within the list even
  // if it is changed or replaced on the node meanwhile.
  Ref children = Ref::borrow(self->fChildren);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
    PyObject* child_text = TextOf(PyList_GET_ITEM(children.get(), i));
    if (!child_text) return -2;
    const int equal = TextEquals(child_text, text);
    if (equal < 0) return -2;
    if (equal) return 1;
  }
  return 0;
}

// "0x..." as Python's hex() writes a node's identity.
PyObject* NodeRepr(PyObject* obj) {
  // The state is asked for through the method table, so a class that redefines GetStateName shows
  // its own answer here. Since that answer need not be a plain str, it is formatted with %S and
  // not %U.
  CNode* self = AsNode(obj);
  Ref cls(ClassName(obj));
  if (!cls) return nullptr;
  Ref state(self->vtab->GetStateName(self));
  if (!state) return nullptr;
  return PyUnicode_FromFormat("<%U at 0x%zx: state=%S, text=%R>", cls.get(),
                              reinterpret_cast<size_t>(obj), state.get(), self->fText);
}

// Whether the text of child `i` (through the table) equals `literal`: 1, 0 or -2.
int ChildTextIs(CNode* n, Py_ssize_t i, PyObject* literal) {
  Ref text(ChildTextOf(n, i));
  if (!text) return -2;
  return Matches(text.get(), literal);
}

PyMethodDef gNodeMethods[] = {
    Node_GetChildCount::NoArgsDef(),
    Node_GetChildText::Def(),
    Node_GetChild::Def(),
    Node_GetStateName::NoArgsDef(),
    Node_DoesChildTextMatch::Def(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Recycling and the tree functions.

llparse::ChildListPool* gChildLists;

// A node released goes on its class's free list, unless it has no class record.  The
// list's reference to its former first node passes to the node's link; the link it
// had goes last, when the list is whole again.
static inline void PushOnFreeList(CNode* node) {
  // With A first on the list, pushing B sets B's link to A and the head to B; A's reference moves
  // without a count change, and the head gets a new one for B. The caller must have tested
  // fOnFreeList: pushing A while it is the head would make A its own successor. A node without a
  // class record is neither linked nor flagged.
  if (node->fClsInfo == Py_None) return;
  auto* info = reinterpret_cast<CNodeClassInfo*>(node->fClsInfo);
  PyObject* old_next = node->fNextFree;
  node->fNextFree = info->fFirstFree;
  info->fFirstFree = Py_NewRef(extkit::Obj(node));
  node->fOnFreeList = true;
  Py_XDECREF(old_next);
}

// A node waiting on a free list must not keep its old token text and context alive, nor show them
// to whoever takes it next.
static inline void DropTokenAndContext(CNode* node) {
  extkit::SetField(node->fText, Py_None);
  extkit::SetField(node->fContext, Py_None);
}

// Whether `child` is a leaf whose release needs neither a hold nor a call: a node within
// the depth limit whose token and context are a str and an int (or None), whose release
// runs no Python code that could change the list holding it.
static inline bool IsPlainLeaf(PyObject* child, Py_ssize_t depth) {
  // The child would be released at depth + 1, so at depth == kMaxNodeDepth it is no longer plain:
  // it has to go through ReleaseTree, which prints the depth message. None is excluded too, so
  // that ReleaseTree raises its error for it.
  if (depth >= kMaxNodeDepth || child == Py_None || !IsExpectedA(child, gNodeType)) {
    return false;
  }
  const CNode* c = AsNode(child);
  // The exact type checks matter: a subclass of str or int may define __del__ in Python, and
  // dropping the last reference would then run code in the middle of the loop over the list.
  return c->fChildren == Py_None && (c->fText == Py_None || PyUnicode_CheckExact(c->fText)) &&
         (c->fContext == Py_None || PyLong_CheckExact(c->fContext));
}

// The tree under `node` back to the pools: 0, or -1 with an exception set.  Flattened:
// the reference releases of every node, several each, are otherwise calls.
[[gnu::flatten]] static int ReleaseTree(CNode* node, Py_ssize_t depth) {
  // None can arrive here as a node pointer, from the Python function or as an item of a child
  // list, so it is compared as an object before any field is read.
  if (!node || extkit::Obj(node) == Py_None) {
    extkit::RaiseNoneAttribute("fClsInfo");
    return -1;
  }
  if (!CheckNode(extkit::Obj(node), gNodeType, false)) return -1;
  // Depth beyond the limit is no failure: a message is printed, the subtree is left as ordinary
  // nodes off the free lists, and the release of the rest goes on. Only a print that itself raises
  // gives -1.
  if (depth > kMaxNodeDepth) {
    Ref r(PyObject_CallOneArg(S.builtin_print, S.depth_too_great));
    return r ? 0 : -1;
  }
  // A node released before and not taken again is already on its free list (with no
  // children left): pushing it twice would hand it out to two trees at once.
  if (node->fOnFreeList) return 0;
  // The node is pushed, and so flagged, before its children are visited. If a hand-made tree leads
  // back to this node, the flag test stops the second visit. Nodes without a class record are
  // never flagged, and for them the depth limit ends such a cycle.
  PushOnFreeList(node);
  if (node->fChildren != Py_None) {
    // The hold keeps the list alive while the children are released, and the size is read anew on
    // each pass because a nested release may run Python code that shortens it.
    Ref children = Ref::borrow(node->fChildren);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
      PyObject* child = PyList_GET_ITEM(children.get(), i);
      if (IsPlainLeaf(child, depth)) {
        CNode* leaf = AsNode(child);
        // The rule against a second push holds on this shortcut as well: the same leaf may stand
        // twice in a list, or may have been released earlier on its own.
        if (!leaf->fOnFreeList) {
          PushOnFreeList(leaf);
          DropTokenAndContext(leaf);
        }
        continue;
      }
      // Held: the depth message runs Python code, which may change the list.
      Ref held = Ref::borrow(child);
      if (ReleaseTree(AsNode(child), depth + 1) < 0) return -1;
    }
    // The node lets go of the list before the pool gets it, so a node on a free list cannot still
    // reach a list that is handed out again. The reference held by `children` is what passes to
    // the pool.
    extkit::SetField(node->fChildren, Py_None);
    gChildLists->Release(children.release());
  }
  DropTokenAndContext(node);
  return 0;
}

PyObject* FinishedWithNodeImpl(CNode* node, Py_ssize_t depth) {
  if (ReleaseTree(node, depth) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The last descendant of `node` through last children, or `node` itself; a new
// reference (None for None).
PyObject* FindLastNode(PyObject* node) {
  // Follows the last child link by link and stops at the first node that has no usable last child:
  // a leaf, an empty list or a list ending in None. For "a + b" held as one node with three
  // leaves, the result is the leaf "b".
  if (node == Py_None) Py_RETURN_NONE;
  Ref current = Ref::borrow(node);
  // Each link followed is reported to `walk`, which can refuse the step and so end a walk that
  // would otherwise go round in a cycle of hand-made nodes.
  extkit::LinkWalk walk(node);
  for (;;) {
    CNode* n = AsNode(current.get());
    const Py_ssize_t count = CountOf(n);
    if (count == -2) return nullptr;
    // The number from CountOf and the list itself are both tested. The count may come out as
    // non-zero for a node whose list is None or empty, and the list may be indexed only when it
    // really has an item.
    if (count == 0 || n->fChildren == Py_None || PyList_GET_SIZE(n->fChildren) == 0) break;
    PyObject* last = PyList_GET_ITEM(n->fChildren, PyList_GET_SIZE(n->fChildren) - 1);
    if (last == Py_None) break;
    if (!CheckNode(last) || !walk.Step(last, "_FindLastNode")) return nullptr;
    // The new reference is taken before the old one is dropped, so the child survives even if its
    // parent was held by `current` alone.
    current = Ref::borrow(last);
  }
  return current.release();
}

Py_ssize_t GetTokenEndIndex(PyObject* node) {
  // Walks to the last leaf as FindLastNode does, but a None on the way is an error here, since a
  // leaf is needed for the index. The result is that leaf's context plus one: a last token with
  // context 7 gives 8. Failure is -2, because -1 can be a genuine result of the sum.
  if (node == Py_None) {
    extkit::RaiseNoneAttribute("GetChildCount");
    return -2;
  }
  Ref current = Ref::borrow(node);
  extkit::LinkWalk walk(node);
  for (;;) {
    CNode* n = AsNode(current.get());
    const Py_ssize_t count = CountOf(n);
    if (count == -2) return -2;
    if (count == 0) break;
    PyObject* last = CheckNode(ChildAt(n, -1));
    if (!last) return -2;
    if (last == Py_None) {
      extkit::RaiseNoneAttribute("GetChildCount");
      return -2;
    }
    if (!walk.Step(last, "GetTokenEndIndex")) return -2;
    current = Ref::borrow(last);
  }
  Ref one(PyLong_FromLong(1));
  if (!one) return -2;
  // The sum is made on Python objects, so a context that is None, as in a node built by hand, ends
  // in Python's own TypeError.
  Ref end(PyNumber_Add(AsNode(current.get())->fContext, one.get()));
  if (!end) return -2;
  // Passing OverflowError makes an index too large for Py_ssize_t raise; with a null there the
  // value would be clipped without notice.
  const Py_ssize_t v = PyNumber_AsSsize_t(end.get(), PyExc_OverflowError);
  return v == -1 && PyErr_Occurred() ? -2 : v;
}

// ---------------------------------------------------------------------------
// CExpression: no sub-expressions unless the class says otherwise.

PyObject* Expression_GetSubExpr_Impl(CNode*, Py_ssize_t) { Py_RETURN_NONE; }

// Atom_GetSubExprCount reads this zero as "one expression, not a list of them": inside square
// brackets it then counts the contents as a single element.
Py_ssize_t Expression_GetSubExprCount_Impl(CNode*) { return 0; }

PyMethodDef gExpressionMethods[] = {
    Expression_GetSubExpr::Def(),
    Expression_GetSubExprCount::NoArgsDef(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// CAtom: bracketed forms, displays and runs of strings.

Bracket InitialBracketOf(CNode* self) {
  // The opening token alone decides. A name, a number or an inner node as first child gives
  // kOther, which is a normal answer; kError is kept for an atom without children and for a text
  // that cannot be read, both with an exception set.
  if (_GetChildCount(self) == 0) {
    PyErr_SetString(PyExc_ValueError, "Atom node with no children");
    return Bracket::kError;
  }
  PyObject* text = TextOf(ChildAt(self, 0));
  if (!text) return Bracket::kError;
  if (Matches(text, S.lsqb)) return Bracket::kSquare;
  if (Matches(text, S.lbrace)) return Bracket::kBrace;
  if (Matches(text, S.lpar)) return Bracket::kParen;
  return Bracket::kOther;
}

// Returns the bracket token's own text, or None for an atom that opens with anything else. Reading
// fText directly is possible because InitialBracketOf has just matched the text of that same
// child.
PyObject* Atom_GetInitialBracket(CNode* self) {
  const Bracket b = InitialBracketOf(self);
  if (b == Bracket::kError) return nullptr;
  if (b == Bracket::kOther) Py_RETURN_NONE;
  return Py_NewRef(AsNode(ChildAt(self, 0))->fText);
}

// The contents node of a three-child atom; borrowed.  Callers that run Python code
// (a redefined operation) hold it first: that code may change the atom's child list.
static PyObject* ContentsOf(CNode* self) { return CheckNode(ChildAt(self, 1)); }

int Atom_IsComprehension(CNode* self) {
  // The clause can stand at two places among the contents' children. In "[x for x in y]" they are
  // x and the clause, so it is at 1; in "{k: v for k in y}" they are k, ":", v and the clause, so
  // it is at 3. An atom with other than three children, such as "[]", is no comprehension.
  if (_GetChildCount(self) != 3) return 0;
  PyObject* contents = ContentsOf(self);
  if (!contents) return -2;
  if (contents == Py_None || AsNode(contents)->fChildren == Py_None) return 0;
  PyObject* c = AsNode(contents)->fChildren;
  const Py_ssize_t n = PyList_GET_SIZE(c);
  return (n > 1 && IsA(PyList_GET_ITEM(c, 1), gCompForNodeType)) ||
         (n > 3 && IsA(PyList_GET_ITEM(c, 3), gCompForNodeType));
}

// Only comprehensions are excluded, so a plain name or number atom counts as a literal here as
// well; callers test the bracket separately. The failure value -2 passes through and must not be
// negated into 0.
int Atom_IsLiteral(CNode* self) {
  const int r = Atom_IsComprehension(self);
  return r < 0 ? r : !r;
}

// Zero covers several cases: no round or square brackets, empty brackets, a comprehension, and a
// parenthesised single value. "[a]" gives 1 and "(a)" gives 0, because a list of one element is
// still a list while the parentheses only group. A list maker inside the brackets gives its own
// count.
Py_ssize_t Atom_GetSubExprCount(CNode* self) {
  const Bracket b = InitialBracketOf(self);
  if (b == Bracket::kError) return -2;
  if (_GetChildCount(self) != 3 || (b != Bracket::kParen && b != Bracket::kSquare)) return 0;
  const int literal = Atom_IsLiteral(self);
  // Zero here means a comprehension, which has no fixed elements to count, and a negative value a
  // failure; both leave at this point with different results.
  if (literal <= 0) return literal < 0 ? -2 : 0;
  Ref held = Ref::borrow(ContentsOf(self));
  PyObject* contents = held.get();
  if (!contents) return -2;
  if (IsA(contents, gExpressionType)) {
    // A display inside a list display is that list's one element; inside
    // parentheses it is the parenthesised value itself.
    if (b == Bracket::kSquare && IsA(contents, gAtomType)) return 1;
    const Py_ssize_t n = VT<CExpression_vtab>(contents)->GetSubExprCount(AsNode(contents));
    // A failure, -2, is non-zero and leaves here too, so it cannot be taken for a single element
    // on the next line.
    if (n != 0) return n;
    return b == Bracket::kSquare ? 1 : 0;
  }
  if (IsA(contents, gListmakerNodeType)) {
    return VT<CListmakerNode_vtab>(contents)->GetSubExprCount(AsNode(contents));
  }
  return 0;
}

// The count is worked out first so that this method and Atom_GetSubExprCount agree on which atoms
// have elements. The contents are then fetched anew, since counting may have run Python code that
// replaced them.
PyObject* Atom_GetSubExpr(CNode* self, Py_ssize_t i) {
  const Py_ssize_t count = Atom_GetSubExprCount(self);
  if (count == -2) return nullptr;
  if (count == 0) Py_RETURN_NONE;
  Ref held = Ref::borrow(ContentsOf(self));
  PyObject* contents = held.get();
  if (!contents) return nullptr;
  CNode* m = AsNode(contents);
  if (IsA(contents, gExpressionType)) {
    const Bracket b = InitialBracketOf(self);
    if (b == Bracket::kError) return nullptr;
    if (b == Bracket::kSquare && IsA(contents, gAtomType)) {
      return i == 0 ? Py_NewRef(contents) : Py_NewRef(Py_None);
    }
    // Index 0 is the one index a lone element answers to. In "[a]" the contents count no
    // sub-expressions of their own, so they are the element themselves; when they do count some,
    // or for a higher index, the question passes on to the contents.
    if (i == 0) {
      const Py_ssize_t n = VT<CExpression_vtab>(m)->GetSubExprCount(m);
      if (n == -2) return nullptr;
      if (n == 0) return Py_NewRef(contents);
    }
    return VT<CExpression_vtab>(m)->GetSubExpr(m, i);
  }
  if (IsA(contents, gListmakerNodeType)) return VT<CListmakerNode_vtab>(m)->GetSubExpr(m, i);
  Py_RETURN_NONE;
}

// Child 0 decides: an atom that opens with a string literal gives 1, one that opens with a bracket
// or a name gives 0. The count test guards the direct index into the list, which does not exist
// for a leaf.
int Atom_IsTwoPlusStringLiterals(CNode* self) {
  if (_GetChildCount(self) < 1) return 0;
  return IsA(PyList_GET_ITEM(self->fChildren, 0), gStringLiteralType);
}

// Whether a braced atom is a set display: 1, 0 or -2.  A contents node that is an
// expression is the display's only member, whatever its own children; otherwise the
// contents are the entries, and a ":" or a "**" among them makes a dict display.
int IsSetLiteralImpl(CNode* self) {
  // "{}" has only its two braces and gives 0, as it is an empty dict. "{1, 2}" has no marker among
  // its entries and gives 1. In "{a: b}" the ":" at index 1 gives 0, and in "{**d}" the "**" at
  // index 0 does.
  const Bracket b = InitialBracketOf(self);
  if (b == Bracket::kError) return -2;
  if (b != Bracket::kBrace || _GetChildCount(self) != 3) return 0;
  PyObject* contents = ContentsOf(self);
  if (!contents) return -2;
  if (contents == Py_None || AsNode(contents)->fChildren == Py_None) return 1;
  if (IsA(contents, gExpressionType)) return 1;
  // Holding the list lets the loop go on safely whatever happens to the contents node, and the
  // first marker found settles the answer.
  Ref entries = Ref::borrow(AsNode(contents)->fChildren);
  for (Py_ssize_t p = 0; p < PyList_GET_SIZE(entries.get()); ++p) {
    PyObject* text = TextOf(PyList_GET_ITEM(entries.get(), p));
    if (!text) return -2;
    if (Matches(text, S.colon) || Matches(text, S.doublestar)) return 0;
  }
  return 1;
}

int Atom_IsSetLiteral(CNode* self) { return IsSetLiteralImpl(self); }

PyObject* Atom_GetDictLiteralPairList(CNode* self) {
  // The two kinds of result have different meanings: None says that the atom is no dict display
  // whose pairs can be listed, an empty list that it is one without entries, as for "{}".
  // Comprehensions, other brackets and set displays are sorted out before any pair is read.
  const int literal = Atom_IsLiteral(self);
  if (literal < 0) return nullptr;
  if (!literal) Py_RETURN_NONE;
  const Bracket b = InitialBracketOf(self);
  if (b == Bracket::kError) return nullptr;
  if (b != Bracket::kBrace) Py_RETURN_NONE;
  const int is_set = IsSetLiteralImpl(self);
  if (is_set < 0) return nullptr;
  if (is_set) Py_RETURN_NONE;
  Ref pairs(PyList_New(0));
  if (!pairs) return nullptr;
  if (_GetChildCount(self) != 3) return pairs.release();
  Ref contents(Node_GetChild::Entry(self, 1));
  if (!contents) return nullptr;
  CNode* m = AsNode(contents.get());
  // Entries come as key, ":", value and an optional comma. For "{a: 1, b: 2}" there are 7
  // children: the pass at 0 takes (a, 1) and moves to 3, the comma moves it to 4, the next pass
  // takes (b, 2) and ends at 7. The count is asked for again each time, as reading children may
  // run Python code.
  for (Py_ssize_t p = 0;;) {
    const Py_ssize_t n = CountOf(m);
    if (n == -2) return nullptr;
    if (p >= n) break;
    // A pair needs two more children after the key. In "{**d}" only one follows, so the whole
    // answer is None; the same happens in "{a: 1, **d}", where the pass at 4 finds 6 children.
    // Pairs gathered so far are dropped, because a partial list would look complete.
    if (p + 2 >= n) Py_RETURN_NONE;
    const int colon = ChildTextIs(m, p + 1, S.colon);
    if (colon < 0) return nullptr;
    // Three children are there but the middle one is no ":", as in "{**d, a: 1}", where d stands
    // at index 1. That display cannot be given as pairs either.
    if (!colon) Py_RETURN_NONE;
    Ref key(ChildOf(m, p));
    if (!key) return nullptr;
    Ref value(ChildOf(m, p + 2));
    if (!value) return nullptr;
    Ref pair(PyTuple_Pack(2, key.get(), value.get()));
    if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) return nullptr;
    p += 3;
    // After the last pair `p` may equal the count. A child past the end reads as None, which does
    // not match the comma, so no separate range test is needed.
    const int comma = ChildTextIs(m, p, S.comma);
    if (comma < 0) return nullptr;
    if (comma) ++p;
  }
  return pairs.release();
}

PyObject* Atom_GetSetLiteralMemberList(CNode* self) {
  // As with the dict pairs, None means that the atom is not this kind of display, and a list means
  // that it is. The members are the nodes themselves, not their texts.
  const int is_set = IsSetLiteralImpl(self);
  if (is_set < 0) return nullptr;
  if (!is_set) Py_RETURN_NONE;
  const Bracket b = InitialBracketOf(self);
  if (b == Bracket::kError) return nullptr;
  if (b != Bracket::kBrace) Py_RETURN_NONE;
  Ref members(PyList_New(0));
  if (!members) return nullptr;
  if (_GetChildCount(self) != 3) return members.release();
  Ref contents(Node_GetChild::Entry(self, 1));
  if (!contents) return nullptr;
  CNode* m = AsNode(contents.get());
  // The count decides between two shapes: a lone leaf without children, as in "{a}", and a node
  // whose children are the members with commas between them.
  const Py_ssize_t count = CountOf(m);
  if (count == -2) return nullptr;
  // A lone member is the contents node itself, leaf or expression.
  if (count == 0 || IsA(contents.get(), gExpressionType)) {
    if (PyList_Append(members.get(), contents.get()) < 0) return nullptr;
    return members.release();
  }
  // For "{1, 2,}" the children are 1, ",", 2 and ",". The passes take the members at 0 and 2, each
  // stepping over the comma that follows, and the trailing comma brings `p` to 4, the end, without
  // adding a member.
  for (Py_ssize_t p = 0;;) {
    const Py_ssize_t n = CountOf(m);
    if (n == -2) return nullptr;
    if (p >= n) break;
    Ref member(ChildOf(m, p));
    if (!member || PyList_Append(members.get(), member.get()) < 0) return nullptr;
    ++p;
    const int comma = ChildTextIs(m, p, S.comma);
    if (comma < 0) return nullptr;
    if (comma) ++p;
  }
  return members.release();
}

PyMethodDef gAtomMethods[] = {
    extkit::Method<Atom_GetSubExpr, "GetSubExpr", AsAny, extkit::Arg<"i">>::Def(),
    extkit::Method<Atom_GetSubExprCount, "GetSubExprCount", AsSsize>::NoArgsDef(),
    extkit::Method<Atom_GetInitialBracket, "GetInitialBracket", AsAny>::NoArgsDef(),
    extkit::Method<Atom_IsLiteral, "IsLiteral", extkit::AsBool>::NoArgsDef(),
    extkit::Method<Atom_IsComprehension, "IsComprehension", extkit::AsBool>::NoArgsDef(),
    extkit::Method<Atom_IsTwoPlusStringLiterals, "IsTwoPlusStringLiterals",
                   extkit::AsBool>::NoArgsDef(),
    extkit::Method<Atom_IsSetLiteral, "IsSetLiteral", extkit::AsBool>::NoArgsDef(),
    extkit::Method<Atom_GetDictLiteralPairList, "GetDictLiteralPairList", AsAny>::NoArgsDef(),
    extkit::Method<Atom_GetSetLiteralMemberList, "GetSetLiteralMemberList", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

int IsTupleLiteralNode(CNode* node) {
  // Each pass peels one pair of parentheses. "()" has two children and is a tuple at once; "((a,
  // b))" is peeled twice and leaves the list a, b, whose comma makes it a tuple; "(a)" leaves
  // something without a comma and gives 0. A bare list "a, b" never enters the loop and is judged
  // by its comma too.
  Ref current = Ref::borrow(extkit::Obj(node));
  while (IsA(current.get(), gAtomType)) {
    const Bracket b = InitialBracketOf(AsNode(current.get()));
    if (b == Bracket::kError) return -2;
    if (b != Bracket::kParen) return 0;
    const Py_ssize_t n = _GetChildCount(AsNode(current.get()));
    if (n == 2) return 1;
    if (n != 3) return 0;
    PyObject* contents = ContentsOf(AsNode(current.get()));
    if (!contents) return -2;
    // The contents are held before the atom that owned them is let go, so peeling does not depend
    // on the outer tree staying as it is.
    current = Ref::borrow(contents);
  }
  if (!IsA(current.get(), gTestListStarExprType)) return 0;
  CNode* list = AsNode(current.get());
  const Py_ssize_t n = CountOf(list);
  if (n == -2) return -2;
  if (n == 0 || list->fChildren == Py_None) return 0;
  // A list node alone is not enough: its children may be an expression and a comprehension clause.
  // The comma among the direct children is what makes the tuple, and one trailing comma, as in
  // "(a,)", is sufficient.
  return Node_DoesChildTextMatch_Impl(list, S.comma);
}

static int IsGenExpression(PyObject* atom) {
  // The argument converter lets None through, and reading a child count from it would go wrong. It
  // is refused here with the error that Python gives for an attribute of None.
  if (atom == Py_None) {
    extkit::RaiseNoneAttribute("GetChildCount");
    return -2;
  }
  CNode* self = AsNode(atom);
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return -2;
  if (n != 3) return 0;
  const Bracket b = InitialBracketOf(self);
  if (b == Bracket::kError) return -2;
  if (b != Bracket::kParen) return 0;
  Ref held = Ref::borrow(ContentsOf(self));
  PyObject* contents = held.get();
  if (!contents) return -2;
  if (contents == Py_None) return 0;
  const Py_ssize_t m = CountOf(AsNode(contents));
  // Both early results fit in one test: 0 children means a leaf, which is no generator expression,
  // and -2 is already the failure value.
  if (m <= 0) return m;
  if (!IsA(contents, gTestListStarExprType)) return 0;
  return VT<CTestListStarExpr_vtab>(contents)->IsGenExpr(AsNode(contents));
}

// ---------------------------------------------------------------------------
// CTrailer: ".name", "( args )" and "[ subscripts ]".

PyObject* Trailer_GetInitialToken(CNode* self) {
  // A trailer opens with ".", "(" or "[", and the other methods read their meaning from that
  // token, so a trailer without children is an error and not None.
  if (_GetChildCount(self) == 0) {
    PyErr_SetString(PyExc_ValueError, "Trailer node with no children");
    return nullptr;
  }
  return Py_XNewRef(TextOf(ChildAt(self, 0)));
}

// The result is borrowed from the name leaf, or is None, and there is no failure value. The dot
// itself is not checked here: a caller that has not seen it must do so, as Trailer_GetDotName
// does.
PyObject* TrailerNameAfterDot(CNode* self) {
  if (_GetChildCount(self) != 2) return Py_None;
  PyObject* name = PyList_GET_ITEM(self->fChildren, 1);
  return IsA(name, gNameLiteralType) ? AsNode(name)->fText : Py_None;
}

PyObject* Trailer_GetDotName(CNode* self) {
  if (_GetChildCount(self) != 2) Py_RETURN_NONE;
  PyObject* first_text = TextOf(ChildAt(self, 0));
  if (!first_text) return nullptr;
  // Two children alone do not make a name access: the empty call "()" has two as well, so the
  // first one must be the dot.
  if (!Matches(first_text, S.dot)) Py_RETURN_NONE;
  return Py_NewRef(TrailerNameAfterDot(self));
}

// Only the number of children is tested, so the caller must already know that the trailer opens
// with a bracket. "()" has two children and gives None, "(x)" gives the node x. The result is a
// new reference.
PyObject* TrailerContentsAfterBracket(CNode* self) {
  if (_GetChildCount(self) != 3) Py_RETURN_NONE;
  return NodeChild(self, 1);
}

PyObject* Trailer_GetNestedNode(CNode* self) {
  if (_GetChildCount(self) != 3) Py_RETURN_NONE;
  Ref text(Node_GetChildText::Entry(self, 0));
  if (!text) return nullptr;
  // Three children can be enclosed contents only if the first is an opening bracket; any other
  // trailer gives None.
  if (!Matches(text.get(), S.lsqb) && !Matches(text.get(), S.lpar)) Py_RETURN_NONE;
  return TrailerContentsAfterBracket(self);
}

PyObject* Trailer_tp_repr(PyObject* obj) {
  // The opening token picks one of three forms: ".name", the nested node between its brackets, or,
  // for any other token, the raw child list. An empty call has no nested node, so it is shown as
  // "( None )".
  CNode* self = AsNode(obj);
  Ref initial(Trailer_GetInitialToken(self));
  if (!initial) return nullptr;
  Ref cls(ClassName(obj));
  if (!cls) return nullptr;
  const auto id = reinterpret_cast<size_t>(obj);
  if (Matches(initial.get(), S.dot)) {
    Ref name(Trailer_GetDotName(self));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("<%U at id 0x%zx .%S>", cls.get(), id, name.get());
  }
  const bool paren = Matches(initial.get(), S.lpar);
  if (paren || Matches(initial.get(), S.lsqb)) {
    Ref nested(Trailer_GetNestedNode(self));
    if (!nested) return nullptr;
    return PyUnicode_FromFormat(paren ? "<%U at id 0x%zx ( %R )>" : "<%U at id 0x%zx [ %R ]>",
                                cls.get(), id, nested.get());
  }
  return PyUnicode_FromFormat("<%U at id 0x%zx children = %R )>", cls.get(), id,
                              self->fChildren);
}

PyMethodDef gTrailerMethods[] = {
    extkit::Method<Trailer_GetDotName, "GetDotName", AsAny>::NoArgsDef(),
    extkit::Method<Trailer_GetNestedNode, "GetNestedNode", AsAny>::NoArgsDef(),
    extkit::Method<Trailer_GetInitialToken, "GetInitialToken", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// COperatorExpression: T op T op ... and "not T".

Py_ssize_t OperatorExpression_GetTermCount_Impl(CNode* self) {
  // Terms and operators alternate, so n children hold n / 2 + 1 terms: "a + b - c" has 5 children
  // and 3 terms. Two children are the prefix form "not a" with one term. Fewer than two are no
  // operation at all and give 0.
  const Py_ssize_t n = _GetChildCount(self);
  if (n < 2) return 0;
  return n == 2 ? 1 : n / 2 + 1;
}

PyObject* OperatorExpression_GetOperatorStr_Impl(CNode* self, Py_ssize_t operator_i) {
  // The count is taken through the method table, so a class that redefines GetTermCount steers
  // both the operator and the term lookup. A count of 1 is the sign of the prefix form, with the
  // operator at 0.
  const Py_ssize_t count =
      VT<COperatorExpression_vtab>(self)->GetTermCount(self);
  if (count == -2) return nullptr;
  Py_ssize_t pos;
  if (count == 1) {
    if (operator_i != 0) Py_RETURN_NONE;
    pos = 0;
  } else {
    if (operator_i < 0) Py_RETURN_NONE;
    // Operators stand at the odd positions: in "a + b - c" operator 0 is child 1, "+", and
    // operator 1 is child 3, "-". An index past the last operator runs past the list and gives
    // None.
    pos = 2 * operator_i + 1;
  }
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  if (pos >= n) Py_RETURN_NONE;
  // The operator is held because the calls below may run Python code that changes the child list
  // it was borrowed from.
  Ref op = Ref::borrow(PyList_GET_ITEM(self->fChildren, pos));
  if (op.get() == Py_None) Py_RETURN_NONE;
  if (!CheckNode(op.get())) return nullptr;
  CNode* o = AsNode(op.get());
  // A one-token operator is a leaf and returns its text. Operators of two words, "not in" and "is
  // not", are a node with two leaves, whose texts are joined by one space below. Any other shape
  // gives None.
  if (o->fText != Py_None) return Py_NewRef(o->fText);
  const Py_ssize_t parts = ChildListLen(o);
  if (parts < 0) return nullptr;
  if (parts != 2) Py_RETURN_NONE;
  Ref first(ChildTextOf(o, 0));
  if (!first) return nullptr;
  Ref second(ChildTextOf(o, 1));
  if (!second) return nullptr;
  if (first.get() == Py_None || second.get() == Py_None) Py_RETURN_NONE;
  return PyUnicode_FromFormat("%U %U", first.get(), second.get());
}

PyObject* OperatorExpression_GetTerm_Impl(CNode* self, Py_ssize_t term_index) {
  const Py_ssize_t count = VT<COperatorExpression_vtab>(self)->GetTermCount(self);
  if (count == -2) return nullptr;
  // In the prefix form child 0 is the operator and child 1 the only term, which is returned
  // whatever index was asked for. Otherwise terms stand at the even positions: in "a + b" term 1
  // is child 2.
  if (count == 1) return NodeChild(self, 1);
  return ChildOf(self, 2 * term_index);
}

PyMethodDef gOperatorExpressionMethods[] = {
    OperatorExpression_GetOperatorStr::Def(),
    OperatorExpression_GetTermCount::NoArgsDef(),
    OperatorExpression_GetTerm::Def(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// CAtomWithTrailers, CAtomExpr and CPower: an atom and its trailers.

PyObject* AtomWithTrailers_GetAtom_Impl(CNode*) {
  // The base class has no atom of its own to give. CAtomExpr and CPower supply the real method,
  // and a class that leaves it out gets this error.
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

PyObject* AtomWithTrailers_GetTrailers_Impl(CNode*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

PyObject* AtomWithTrailers_tp_repr(PyObject* obj) {
  CNode* self = AsNode(obj);
  // Atom and trailers are read through the table, so this one repr serves each class built on
  // CAtomWithTrailers. On the base class itself it fails with the NotImplementedError above.
  Ref atom(VT<CAtomWithTrailers_vtab>(self)->GetAtom(self));
  if (!atom) return nullptr;
  Ref trailers(VT<CAtomWithTrailers_vtab>(self)->GetTrailers(self));
  if (!trailers) return nullptr;
  Ref cls(ClassName(obj));
  if (!cls) return nullptr;
  return PyUnicode_FromFormat("<%U at id 0x%zx atom = %R trailers = %R>", cls.get(),
                              reinterpret_cast<size_t>(obj), atom.get(), trailers.get());
}

PyMethodDef gAtomWithTrailersMethods[] = {
    AtomWithTrailers_GetAtom::NoArgsDef(),
    AtomWithTrailers_GetTrailers::NoArgsDef(),
    extkit::kEndMethods};

// The children of `self` from `start` on, in a new list.
static PyObject* ChildrenFrom(CNode* self, Py_ssize_t start) {
  // The caller must have ruled out a leaf, since the size is read without a check. A start past
  // the end is brought down to n and gives an empty list.
  const Py_ssize_t n = PyList_GET_SIZE(self->fChildren);
  return PyList_GetSlice(self->fChildren, start < n ? start : n, n);
}

// Whether the first two children of an atom expression are an "await" and the atom it
// awaits, the first then its prefix.
static bool IsAwaitPrefix(PyObject* first, PyObject* second) {
  // "await" is a keyword token even where the grammar takes it for a name. In "await x" the second
  // child is an atom and the first its prefix; in "await(x)" read as a call the second child is a
  // trailer, so "await" is itself the atom.
  return IsA(first, gKeywordLiteralType) && Matches(AsNode(first)->fText, S.kw_await) &&
         !IsA(second, gTrailerType);
}

PyObject* AtomExpr_GetPrefix_Impl(CNode* self) {
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return nullptr;
  // A prefix needs something after it: a lone child is the atom, even if its text is "await".
  if (n < 2) Py_RETURN_NONE;
  PyObject* first = ChildAt(self, 0);
  if (!first) return nullptr;
  PyObject* second = ChildAt(self, 1);
  if (!second) return nullptr;
  if (IsAwaitPrefix(first, second)) return Py_NewRef(first);
  Py_RETURN_NONE;
}

// 0 or 1: the number of children before the atom; -1 on failure.
static Py_ssize_t AtomExprPrefixLen(CNode* self) {
  // Going through the table lets a class that redefines GetPrefix shift the atom and the trailers
  // with it, as AtomExpr_GetAtom_Impl and AtomExpr_GetTrailers_Impl both start from this number.
  Ref prefix(VT<CAtomExpr_vtab>(self)->GetPrefix(self));
  if (!prefix) return -1;
  return prefix.get() == Py_None ? 0 : 1;
}

PyObject* AtomExpr_GetAtom_Impl(CNode* self) {
  if (self->fChildren == Py_None) Py_RETURN_NONE;
  const Py_ssize_t skip = AtomExprPrefixLen(self);
  if (skip < 0) return nullptr;
  return NodeChild(self, skip);
}

// In "a.b(c)" nothing precedes the atom, so the trailers start at child 1; in "await a.b" the
// prefix moves the atom to 1 and the trailers to 2. The list is always a new one, and it is empty
// for a leaf.
PyObject* AtomExpr_GetTrailers_Impl(CNode* self) {
  if (self->fChildren == Py_None) return PyList_New(0);
  const Py_ssize_t skip = AtomExprPrefixLen(self);
  if (skip < 0) return nullptr;
  return ChildrenFrom(self, skip + 1);
}

// Returns 1 with the atom, borrowed, and the index of its first trailer; 0 when the node does not
// qualify, with both outputs left untouched; -1 with an exception set. Only the exact class is
// taken, because a Python subclass might redefine GetPrefix, which is not consulted here.
int AtomExprSpan(PyObject* node, PyObject** atom, Py_ssize_t* first_trailer) {
  if (!Py_IS_TYPE(node, &gAtomExprType)) return 0;
  CNode* self = AsNode(node);
  PyObject* children = self->fChildren;
  if (!PyList_CheckExact(children)) return 0;
  // The class's own GetPrefix, which no Python class can override here, read in place.
  const Py_ssize_t skip = PyList_GET_SIZE(children) >= 2 &&
                          IsAwaitPrefix(PyList_GET_ITEM(children, 0), PyList_GET_ITEM(children, 1));
  *atom = CheckNode(ChildAt(self, skip));
  if (!*atom) return -1;
  *first_trailer = skip + 1;
  return 1;
}

PyMethodDef gAtomExprMethods[] = {
    AtomExpr_GetAtom::NoArgsDef(),
    AtomExpr_GetTrailers::NoArgsDef(),
    AtomExpr_GetPrefix::NoArgsDef(),
    extkit::kEndMethods};

// In "a.b ** 2" the first child may be an atom expression of its own, and the atom is then the one
// inside it. Where it is a plain atom, that child is the answer.
PyObject* Power_GetAtom(CNode* self) {
  PyObject* first = CheckNode(ChildAt(self, 0));
  if (!first) return nullptr;
  if (IsA(first, gAtomExprType)) return VT<CAtomWithTrailers_vtab>(first)->GetAtom(AsNode(first));
  return Py_NewRef(first);
}

PyObject* Power_GetTrailers(CNode* self) {
  PyObject* first = CheckNode(ChildAt(self, 0));
  if (!first) return nullptr;
  if (IsA(first, gAtomExprType)) {
    return VT<CAtomWithTrailers_vtab>(first)->GetTrailers(AsNode(first));
  }
  // Without an inner atom expression the trailers are direct children of the power node. For the
  // children a, ".b", "**" and 2 the loop takes ".b" and stops at "**", so the exponent is never
  // counted as a trailer.
  Ref trailers(PyList_New(0));
  if (!trailers) return nullptr;
  Ref children = Ref::borrow(self->fChildren);
  for (Py_ssize_t i = 1; i < PyList_GET_SIZE(children.get()); ++i) {
    PyObject* child = PyList_GET_ITEM(children.get(), i);
    PyObject* text = TextOf(child);
    if (!text) return nullptr;
    if (Matches(text, S.doublestar)) break;
    if (PyList_Append(trailers.get(), child) < 0) return nullptr;
  }
  return trailers.release();
}

PyObject* Power_GetExponentNode(CNode* self) {
  // The "**" must be among the direct children, and the exponent is then the last one. Without
  // this test a power node that has only an atom and trailers would return its last trailer.
  const int has = Node_DoesChildTextMatch_Impl(self, S.doublestar);
  if (has < 0) return nullptr;
  if (!has) Py_RETURN_NONE;
  return NodeChild(self, -1);
}

PyMethodDef gPowerMethods[] = {
    extkit::Method<Power_GetAtom, "GetAtom", AsAny>::NoArgsDef(),
    extkit::Method<Power_GetTrailers, "GetTrailers", AsAny>::NoArgsDef(),
    extkit::Method<Power_GetExponentNode, "GetExponentNode", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// CStarExpression and CFactorExpr.

PyObject* StarExpression_GetStarredExpression_Impl(CNode* self) {
  // Child 0 is the star, so the expression is child 1, and it is asked for as an expression node
  // and not just as any node.
  return NodeChild(self, 1, gExpressionType);
}

PyMethodDef gStarExpressionMethods[] = {
    StarExpression_GetStarredExpression::NoArgsDef(),
    extkit::kEndMethods};

PyObject* FactorExpr_GetUnaryOperator_Impl(CNode* self) {
  // Only "+", "-" and "~" count as unary operators. For "-x" the result is "-"; a first child with
  // any other text, or without one, gives None.
  Ref text(ChildTextOf(self, 0));
  if (!text) return nullptr;
  if (Matches(text.get(), S.plus) || Matches(text.get(), S.minus) || Matches(text.get(), S.tilde)) {
    return text.release();
  }
  Py_RETURN_NONE;
}

PyMethodDef gFactorExprMethods[] = {FactorExpr_GetUnaryOperator::NoArgsDef(), extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Literal leaves.

// The leaf's text as a str; TypeError for a leaf without text.
static PyObject* LeafText(CNode* self) {
  // The reference returned is borrowed from the node. The errors are those Python gives for len()
  // of None and for a value of the wrong type, and callers can pass the null straight on.
  if (!PyUnicode_Check(self->fText)) {
    if (self->fText == Py_None) {
      extkit::RaiseNoneHasNoLen();
    } else {
      extkit::RaiseExpected("str", self->fText);
    }
    return nullptr;
  }
  return self->fText;
}

int NumberLiteral_IsFloat_Impl(CNode* self) {
  PyObject* text = LeafText(self);
  if (!text) return -2;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  // A hexadecimal, octal or binary literal is an int whatever its digits.
  if (n >= 2 && PyUnicode_READ_CHAR(text, 0) == '0') {
    switch (PyUnicode_READ_CHAR(text, 1)) {
      case 'x': case 'X': case 'o': case 'O': case 'b': case 'B':
        return 0;
    }
  }
  // A decimal literal is a float when it has a point or an exponent: "1.5" and "1e5" give 1, "15"
  // gives 0. The prefix test above has to come first, because "0x1e5" also contains an "e" that is
  // only a digit.
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    if (c == '.' || c == 'e' || c == 'E') return 1;
  }
  return 0;
}

PyObject* NumberLiteral_GetNumericValue_Impl(CNode* self) {
  // The kind is asked for through the table and picks the conversion: float for "1e5", int for
  // "15". A text the chosen conversion refuses, such as "1j", ends as None and not as an error.
  const int is_float = VT<CNumberLiteral_vtab>(self)->IsFloat(self);
  if (is_float < 0) return nullptr;
  PyObject* value = is_float ? PyFloat_FromString(self->fText)
                             : PyLong_FromUnicodeObject(self->fText, 10);
  if (value) return value;
  // Only the conversion's own refusal means "no value"; anything graver propagates.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef gNumberLiteralMethods[] = {
    NumberLiteral_IsFloat::NoArgsDef(),
    NumberLiteral_GetNumericValue::NoArgsDef(),
    extkit::kEndMethods};

static bool IsQuote(Py_UCS4 c) { return c == '\'' || c == '"'; }

// Calls srccodetools.<name>(text), looked up on the module at every call.
static PyObject* CallSrcCodeTools(PyObject* name, PyObject* text) {
  // The function is fetched anew for each call, so one that Python code has put in its place on
  // the module is used from then on.
  Ref fn(PyObject_GetAttr(S.srccodetools, name));
  if (!fn) return nullptr;
  return PyObject_CallOneArg(fn.get(), text);
}

Py_UCS4 StringLiteral_GetNonRawPrefixChar_Impl(CNode* self) {
  // A leaf without text is reported through the debug check, whose result picks between "no
  // prefix", 0, and failure. The failure value (Py_UCS4)-1 lies beyond the last Unicode code
  // point, so it cannot be confused with a character.
  if (self->fText == Py_None) return extkit::DebugCheck(false) ? 0 : static_cast<Py_UCS4>(-1);
  return AsUcs4::FromOverride(
      CallSrcCodeTools(Interned::Get<"GetStringNonRawPrefixChar">(), self->fText));
}

PyObject* StringLiteral_GetStringPrefix_Impl(CNode* self) {
  // The same rule as for the prefix character: where the debug check lets a missing text pass, the
  // prefix is empty, otherwise the null reports the failure.
  if (self->fText == Py_None) return extkit::DebugCheck(false) ? Py_NewRef(S.empty) : nullptr;
  return CallSrcCodeTools(Interned::Get<"GetStringPrefix">(), self->fText);
}

PyObject* StringLiteral_GetStringContents_Impl(CNode* self) {
  // Skips the prefix letters, measures the opening quote and cuts off a matching closing one. For
  // rb'abc', 7 characters long, the quote is at 2, so the contents run from 3 to 6: abc. Escapes
  // are left as written, since this is the source text and not the value.
  PyObject* text = LeafText(self);
  if (!text) return nullptr;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  Py_ssize_t i = 0;
  while (i < n && stmtline::IsStringPrefixLetter(PyUnicode_READ_CHAR(text, i))) ++i;
  // The text is empty or consists of prefix letters only, so there is no character left to be a
  // quote. That raises the IndexError that indexing the str in Python would.
  if (i >= n) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return nullptr;
  }
  const Py_UCS4 quote = PyUnicode_READ_CHAR(text, i);
  if (!IsQuote(quote)) return Py_NewRef(S.empty);
  Py_ssize_t quote_len = 1;
  if (i + 1 < n && PyUnicode_READ_CHAR(text, i + 1) == quote) {
    // Two equal quotes without a third are an empty string, such as "". With the third they open a
    // triple-quoted one, and the delimiter is 3 characters long.
    if (!(i + 2 < n && PyUnicode_READ_CHAR(text, i + 2) == quote)) return Py_NewRef(S.empty);
    quote_len = 3;
  }
  // The closing quote is looked for, not taken for granted: a piece of a string that is still
  // open, such as 'ab without its end, keeps everything after the opening quote. The length test
  // keeps the reads from going below index 0.
  bool closed = n - quote_len >= 0;
  for (Py_ssize_t k = 1; closed && k <= quote_len; ++k) {
    closed = PyUnicode_READ_CHAR(text, n - k) == quote;
  }
  const Py_ssize_t start = i + quote_len;
  const Py_ssize_t end = closed ? n - quote_len : n;
  // Opening and closing quote may be the same characters: for a text that is one single quote,
  // start is 1 and end is 0. Such an overlap means empty contents.
  if (end <= start) return Py_NewRef(S.empty);
  return PyUnicode_Substring(text, start, end);
}

PyObject* StringLiteral_GetStringValue_Impl(CNode* self) {
  // Only the letters before the quote are searched for an "f", since the loop ends at the first
  // other character: rf'x' gives None, while 'fox' opens with its quote and goes on to be
  // evaluated.
  PyObject* text = self->fText;
  if (!PyUnicode_Check(text)) {
    extkit::RaiseNotIterable(text);
    return nullptr;
  }
  // An f-string has no value known without evaluating it.
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    if (!stmtline::IsStringPrefixLetter(c)) break;
    if (c == 'f' || c == 'F') Py_RETURN_NONE;
  }
  return gObjectForStringLiteral(text);
}

PyMethodDef gStringLiteralMethods[] = {
    StringLiteral_GetNonRawPrefixChar::NoArgsDef(),
    StringLiteral_GetStringPrefix::NoArgsDef(),
    StringLiteral_GetStringContents::NoArgsDef(),
    StringLiteral_GetStringValue::NoArgsDef(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// CTestListStarExpr, CListmakerNode and CCompForNode.

int TestListStarExpr_IsGenExpr_Impl(CNode* self) {
  // A generator expression has its element at 0 and the comprehension clause at 1. One child or
  // none cannot be one and gives 0 before child 1 is touched.
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return -2;
  if (n < 2) return 0;
  PyObject* second = ChildAt(self, 1);
  if (!second) return -2;
  return IsA(second, gCompForNodeType);
}

static int IsGenExprOf(CNode* self) { return VT<CTestListStarExpr_vtab>(self)->IsGenExpr(self); }

int TestListStarExpr_IsTuple_Impl(CNode* self) {
  // A comprehension is ruled out first and gives 0 whatever else the node holds. After that a
  // comma among the children makes the tuple, so "a," counts as one.
  const int gen = IsGenExprOf(self);
  if (gen != 0) return gen < 0 ? -2 : 0;
  return self->vtab->_DoesChildTextMatch(self, S.comma);
}

Py_ssize_t TestListStarExpr_GetSubExprCount_Impl(CNode* self) {
  const int gen = IsGenExprOf(self);
  if (gen != 0) return gen < 0 ? -2 : 0;
  const Py_ssize_t n = CountOf(self);
  // Expressions and commas alternate, and rounding up takes care of a trailing comma: "a, b" has 3
  // children and "a, b," has 4, and both give 2.
  return n == -2 ? -2 : (n + 1) / 2;
}

PyObject* TestListStarExpr_GetSubExpr_Impl(CNode* self, Py_ssize_t i) {
  const int gen = IsGenExprOf(self);
  if (gen < 0) return nullptr;
  if (gen) Py_RETURN_NONE;
  // Expression i is child 2 * i, as the commas stand between. In "a, b" index 1 is child 2; index
  // 2 would be child 4, past the 3 children, and raises ValueError instead of giving None.
  const Py_ssize_t p = 2 * i;
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  if (p >= n) {
    PyErr_SetString(PyExc_ValueError, "Not enough expressions in list");
    return nullptr;
  }
  PyObject* child = ChildAt(self, p);
  if (!child) return nullptr;
  // The even positions must hold expressions. Anything else there means that the node does not
  // have the expected shape, and the message shows the position and the children to help find out
  // why.
  if (!IsA(child, gExpressionType)) {
    Ref repr(PyObject_Repr(extkit::Obj(self)));
    if (!repr) return nullptr;
    PyErr_Format(PyExc_ValueError, "Elenment %zd of %U needs to be a CExpression; fChildren = %R",
                 p, repr.get(), self->fChildren);
    return nullptr;
  }
  return Py_NewRef(child);
}

PyMethodDef gTestListStarExprMethods[] = {
    TestListStarExpr_GetSubExpr::Def(),
    TestListStarExpr_GetSubExprCount::NoArgsDef(),
    TestListStarExpr_IsTuple::NoArgsDef(),
    TestListStarExpr_IsGenExpr::NoArgsDef(),
    extkit::kEndMethods};

// 1 when child 1 of a list display's contents is a comprehension clause; -2 on failure.
static int IsListComprehension(CNode* self) {
  PyObject* second = ChildAt(self, 1);
  if (!second) return -2;
  return IsA(second, gCompForNodeType);
}

Py_ssize_t ListmakerNode_GetSubExprCount_Impl(CNode* self) {
  const int comprehension = IsListComprehension(self);
  if (comprehension != 0) return comprehension < 0 ? -2 : 0;
  // Also correct with a trailing comma: "a, b" has 3 children and gives 2 / 2 + 1 = 2, and "a, b,"
  // has 4 and gives 3 / 2 + 1 = 2, the division rounding down.
  const Py_ssize_t n = CountOf(self);
  return n == -2 ? -2 : (n - 1) / 2 + 1;
}

PyObject* ListmakerNode_GetSubExpr_Impl(CNode* self, Py_ssize_t i) {
  // A comprehension has no fixed elements, so it gives None here, matching the count of 0 above.
  // Otherwise element i is child 2 * i, with the commas at the odd positions.
  const int comprehension = IsListComprehension(self);
  if (comprehension < 0) return nullptr;
  if (comprehension) Py_RETURN_NONE;
  return AsNodeOf<&gExpressionType>::FromOverride(ChildOf(self, 2 * i));
}

PyMethodDef gListmakerNodeMethods[] = {
    ListmakerNode_GetSubExprCount::NoArgsDef(),
    ListmakerNode_GetSubExpr::Def(),
    extkit::kEndMethods};

// Child 0 is "async" or "for"; a text that cannot be read gives -2.
int CompForNode_IsAsync_Impl(CNode* self) { return ChildTextIs(self, 0, S.kw_async); }

enum class ClausePart { kTarget, kIn, kIter };

// The target, iterable or next clause of a comprehension clause.
static PyObject* ClausePartOf(CNode* self, ClausePart part) {
  // Positions count from `base`, the child after "for". In "for x in y" base is 1: target 1, "in"
  // 2, iterable 3. When "async" stands in the same node everything moves up by one and base is 2.
  const auto* vt = VT<CCompForNode_vtab>(self);
  const int is_async = vt->IsAsync(self);
  if (is_async < 0) return nullptr;
  Py_ssize_t base = 1;
  if (is_async) {
    const Py_ssize_t n = CountOf(self);
    if (n == -2) return nullptr;
    // The other form of an async clause has two children, "async" and a complete clause of its
    // own. The question then goes to that inner clause through its table, where the positions
    // start again from its own "for".
    if (n == 2) {
      PyObject* inner = ChildAt(self, 1);
      if (!inner) return nullptr;
      if (IsA(inner, gCompForNodeType)) {
        const auto* ivt = VT<CCompForNode_vtab>(inner);
        switch (part) {
          case ClausePart::kTarget: return ivt->GetTargetNode(AsNode(inner));
          case ClausePart::kIn: return ivt->GetInNode(AsNode(inner));
          case ClausePart::kIter: return ivt->GetCompIterNode(AsNode(inner));
        }
      }
    }
    base = 2;
  }
  switch (part) {
    case ClausePart::kTarget: return NodeChild(self, base);
    case ClausePart::kIn: return NodeChild(self, base + 2);
    case ClausePart::kIter: break;
  }
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return nullptr;
  // A following clause exists only when there is exactly one child after the iterable: 5 children
  // for "for", 6 when "async" comes first. Otherwise this clause is the last one and the answer is
  // None.
  if (n != base + 4) Py_RETURN_NONE;
  return NodeChild(self, base + 3);
}

PyObject* CompForNode_GetTargetNode_Impl(CNode* self) {
  return ClausePartOf(self, ClausePart::kTarget);
}
PyObject* CompForNode_GetInNode_Impl(CNode* self) { return ClausePartOf(self, ClausePart::kIn); }
PyObject* CompForNode_GetCompIterNode_Impl(CNode* self) {
  return ClausePartOf(self, ClausePart::kIter);
}

PyMethodDef gCompForNodeMethods[] = {
    CompForNode_IsAsync::NoArgsDef(),
    CompForNode_GetTargetNode::NoArgsDef(),
    CompForNode_GetInNode::NoArgsDef(),
    CompForNode_GetCompIterNode::NoArgsDef(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// CLambdaExpr, CYieldExpr, CYieldArg and CNamedExpr.

PyObject* LambdaExpr_GetArgumentsNode(CNode* self) {
  // In "lambda: x" the colon comes directly after the keyword and there are no arguments. In
  // "lambda a: x" child 1 is the argument node, be it a single name or a list.
  const int colon = ChildTextIs(self, 1, S.colon);
  if (colon < 0) return nullptr;
  if (colon) Py_RETURN_NONE;
  return NodeChild(self, 1);
}

// The body is the last child with or without arguments, so it is reached from the end.
PyObject* LambdaExpr_GetBodyExpr(CNode* self) { return NodeChild(self, -1); }

PyObject* YieldArg_GetValue_Impl(CNode* self) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  // "from x" has two children and the value is the second. With a single child there is no keyword
  // before it, and that child is the value.
  return NodeChild(self, n < 2 ? 0 : 1);
}

int YieldArg_IsYieldFrom_Impl(CNode* self) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return -2;
  // One child leaves no room for "from" and a value, so this also keeps the direct read of child 0
  // within the list.
  if (n < 2) return 0;
  PyObject* first = CheckNode(PyList_GET_ITEM(self->fChildren, 0));
  if (!first) return -2;
  // The leaf must be a keyword token and not merely have the text "from", and the type test comes
  // first so that fText is read from a node of the right class.
  return IsA(first, gKeywordLiteralType) && Matches(AsNode(first)->fText, S.kw_from);
}

PyMethodDef gYieldArgMethods[] = {
    YieldArg_GetValue::NoArgsDef(),
    YieldArg_IsYieldFrom::NoArgsDef(),
    extkit::kEndMethods};

// Child 1 of a yield expression when it has one, checked to be a node; borrowed.  Sets
// *absent when the expression has fewer than two children.
static PyObject* YieldedChild(CNode* self, bool* absent) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  *absent = n < 2;
  if (*absent) return Py_None;
  return CheckNode(PyList_GET_ITEM(self->fChildren, 1));
}

PyObject* YieldExpr_GetValue_Impl(CNode* self) {
  bool absent;
  // "yield x" gives x directly. In "yield from x" child 1 is the argument node, which is asked for
  // its own value so that the caller gets x without the keyword. A bare "yield" gives None.
  PyObject* value = YieldedChild(self, &absent);
  if (!value) return nullptr;
  if (IsA(value, gYieldArgType)) return VT<CYieldArg_vtab>(value)->GetValue(AsNode(value));
  return Py_NewRef(value);
}

int YieldExpr_IsYieldFrom_Impl(CNode* self) {
  bool absent;
  PyObject* value = YieldedChild(self, &absent);
  // The null test has to come before `absent` is read: when the child list cannot be measured,
  // YieldedChild returns without setting it.
  if (!value) return -2;
  if (!absent && IsA(value, gYieldArgType)) {
    return VT<CYieldArg_vtab>(value)->IsYieldFrom(AsNode(value));
  }
  return 0;
}

PyMethodDef gYieldExprMethods[] = {
    YieldExpr_GetValue::NoArgsDef(),
    YieldExpr_IsYieldFrom::NoArgsDef(),
    extkit::kEndMethods};

// The children of "n := v" are the name, ":=" and the value, so the name is child 0 and the
// right-hand side child 2.
PyObject* NamedExpr_GetAssignedName(CNode* self) { return NodeChild(self, 0); }
PyObject* NamedExpr_GetRightHandExpression(CNode* self) { return NodeChild(self, 2); }

PyMethodDef gNamedExprMethods[] = {
    extkit::Method<NamedExpr_GetAssignedName, "GetAssignedName", AsAny>::NoArgsDef(),
    extkit::Method<NamedExpr_GetRightHandExpression, "GetRightHandExpression", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

PyObject* ArgInfo_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  // The fields are None from the start. NewArgInfo depends on that, since it calls this function
  // directly and does not run __init__.
  auto* self = reinterpret_cast<CArgInfo*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  ArgInfoFields::SetNone(self);
  return reinterpret_cast<PyObject*>(self);
}

static CArgInfo* NewArgInfo() {
  return reinterpret_cast<CArgInfo*>(ArgInfo_tp_new(&gArgInfoType, nullptr, nullptr));
}

static int ArgInfoInit(CArgInfo* self) {
  ArgInfoFields::SetNone(self);
  return 0;
}

initproc ArgInfo_tp_init = extkit::Method<ArgInfoInit, "__init__", extkit::AsNone>::Init<"CArgInfo">;

// The node fields accept a node or None; deleting one stores None.
static int ArgInfo_SetNodeField(PyObject* obj, PyObject* value, void* closure) {
  if (!value) value = Py_None;
  if (!CheckNode(value)) return -1;
  // The closure points to the ObjectField that tells which field of the record is meant, which
  // lets one setter serve name, value and type_expr.
  extkit::SetField(extkit::ObjectFieldAt(obj, closure), value);
  return 0;
}

// The get/set table below keeps pointers to these descriptions, so they must live as long as the
// type does and cannot be locals. The prefix is the one field with a type of its own, str; the
// other three go through ArgInfo_SetNodeField.
const extkit::ObjectField kArgName{offsetof(CArgInfo, name)};
const extkit::ObjectField kArgValue{offsetof(CArgInfo, value)};
const extkit::ObjectField kArgPrefix{offsetof(CArgInfo, prefix), &PyUnicode_Type, "str"};
const extkit::ObjectField kArgTypeExpr{offsetof(CArgInfo, type_expr)};

PyGetSetDef gArgInfoGetSet[] = {
    {"name", extkit::GetObjectField, ArgInfo_SetNodeField,
     "The name leaf: a keyword argument's, or the parameter's.",
     const_cast<extkit::ObjectField*>(&kArgName)},
    {"value", extkit::GetObjectField, ArgInfo_SetNodeField,
     "The argument's expression (or argument node), or the parameter's default.",
     const_cast<extkit::ObjectField*>(&kArgValue)},
    extkit::ObjectFieldDef("prefix", &kArgPrefix, "\"*\" or \"**\" for a starred one."),
    {"type_expr", extkit::GetObjectField, ArgInfo_SetNodeField, "The parameter's annotation.",
     const_cast<extkit::ObjectField*>(&kArgTypeExpr)},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Sets field `field` of a record to a new reference it takes over; false when it is null.
static bool Store(CArgInfo* rec, PyObject* CArgInfo::* field, PyObject* owned) {
  if (!owned) return false;
  // The old value is released only after the new one is in place, so code run by that release sees
  // a complete record. A null never gets this far and leaves the field as it was.
  Py_SETREF(rec->*field, owned);
  return true;
}

// Tells whether a parameter record holds anything worth listing. A bare "*" has only a prefix and
// still counts; a record in which nothing but "/" was met has neither and is left out.
bool HasNameOrPrefix(CArgInfo* rec) { return rec->name != Py_None || rec->prefix != Py_None; }

// ---------------------------------------------------------------------------
// CSingleUsedArgumentNode and CUsedArglistNode: call arguments.

PyObject* SingleUsedArgument_GetPrefix(CNode* self) {
  // For "*args" and "**kw" the star token is child 0 and is returned itself. For "k=v" child 0 is
  // the name, and the result is None.
  Ref text(Node_GetChildText_Impl(self, 0));
  if (!text) return nullptr;
  if (Matches(text.get(), S.star) || Matches(text.get(), S.doublestar)) return text.release();
  Py_RETURN_NONE;
}

// The child at `pos` when child 1's text is `marker`, else None.
static PyObject* ChildAfterMarker(CNode* self, PyObject* marker, Py_ssize_t pos) {
  Ref text(Node_GetChildText_Impl(self, 1));
  if (!text) return nullptr;
  if (!Matches(text.get(), marker)) Py_RETURN_NONE;
  return Node_GetChild_Impl(self, pos);
}

// The name of a keyword argument: in "k=v" child 1 is "=" and child 0 the name. Starred, walrus
// and generator arguments have another child 1 and give None.
PyObject* SingleUsedArgument_GetName(CNode* self) { return ChildAfterMarker(self, S.equal, 0); }

PyObject* SingleUsedArgument_GetValue(CNode* self) {
  Ref text(Node_GetChildText_Impl(self, 1));
  if (!text) return nullptr;
  // Only "k=v" has a value apart from the argument as a whole. For any other form the argument
  // node itself is returned, so the value of "*a" still includes its star.
  if (Matches(text.get(), S.equal)) return Node_GetChild_Impl(self, 2);
  return Py_NewRef(extkit::Obj(self));
}

int SingleUsedArgument_IsUnparenthesizedGenExpr(CNode* self) {
  // The form is that of "f(x for x in y)": the element and the clause, with no parentheses of
  // their own. The count also guards the direct index below.
  if (_GetChildCount(self) != 2) return 0;
  return IsA(PyList_GET_ITEM(self->fChildren, 1), gCompForNodeType);
}

// In an argument "n := v" the name is child 0 and the value child 2, the same places as in "k=v";
// the marker at child 1 tells the two forms apart.
PyObject* SingleUsedArgument_GetNameAssigned(CNode* self) {
  return ChildAfterMarker(self, S.colonequal, 0);
}

PyObject* SingleUsedArgument_GetNamedRightHandExpression(CNode* self) {
  return ChildAfterMarker(self, S.colonequal, 2);
}

PyMethodDef gSingleUsedArgumentMethods[] = {
    extkit::Method<SingleUsedArgument_GetPrefix, "GetPrefix", AsAny>::NoArgsDef(),
    extkit::Method<SingleUsedArgument_GetName, "GetName", AsAny>::NoArgsDef(),
    extkit::Method<SingleUsedArgument_GetValue, "GetValue", AsAny>::NoArgsDef(),
    extkit::Method<SingleUsedArgument_IsUnparenthesizedGenExpr, "IsUnparenthesizedGenExpr",
                   extkit::AsBool>::NoArgsDef(),
    extkit::Method<SingleUsedArgument_GetNameAssigned, "GetNameAssigned", AsAny>::NoArgsDef(),
    extkit::Method<SingleUsedArgument_GetNamedRightHandExpression, "GetNamedRightHandExpression",
                   AsAny>::NoArgsDef(),
    extkit::kEndMethods};

// Iterates the child list of `node` as a for loop over it would; TypeError for None.
static PyObject* IterChildren(CNode* node) {
  if (node->fChildren == Py_None) {
    extkit::RaiseNotIterable(Py_None);
    return nullptr;
  }
  return PyObject_GetIter(node->fChildren);
}

bool ReadUsedArgs(PyObject* node, std::vector<UsedArg>* out) {
  // The output is emptied first, so a vector can be used again from call to call. After a false
  // return it may hold the arguments read up to the failure and must not be used.
  out->clear();
  if (IsA(node, gUsedArglistNodeType) || IsA(node, gTestListStarExprType)) {
    PyObject* children = AsNode(node)->fChildren;
    if (children == Py_None) {
      extkit::RaiseNotIterable(Py_None);
      return false;
    }
    // Read by index: nothing below runs Python code, so the list stays as it is.
    const Py_ssize_t n = PyList_GET_SIZE(children);
    // Enough for every argument with the commas between them: "a, b, c" has 5 children and room
    // for 3 is reserved.
    out->reserve(static_cast<size_t>(n / 2 + 1));
    UsedArg current;
    // `current` collects one argument until its comma. For "a, *b, k=v", with the star as a token
    // of its own, a is stored as a value and pushed at the comma; "*" sets the prefix and b the
    // value, pushed at the next comma; the argument node k=v then fills the name and the value at
    // once.
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* child = PyList_GET_ITEM(children, i);
      PyObject* text = TextOf(child);
      if (!text) return false;
      if (Matches(text, S.comma)) {
        out->push_back(std::move(current));  // which leaves `current` empty
      } else if (Matches(text, S.star) || Matches(text, S.doublestar)) {
        current.prefix = Ref::borrow(text);
      } else if (IsA(child, gSingleUsedArgumentNodeType)) {
        CNode* arg = AsNode(child);
        current.prefix = Ref(SingleUsedArgument_GetPrefix(arg));
        if (!current.prefix) return false;
        current.name = Ref(SingleUsedArgument_GetName(arg));
        if (!current.name) return false;
        current.value = Ref(SingleUsedArgument_GetValue(arg));
        if (!current.value) return false;
      } else {
        current.value = Ref::borrow(child);
      }
    }
    // The last argument has no comma to push it. After a trailing comma, as in "f(a,)", `current`
    // is empty, and the test keeps an argument without a value from being added.
    if (current.Value() != Py_None) out->push_back(std::move(current));
    return true;
  }
  // A call with one argument has no list node: the node given is that argument. "f(x)" gives one
  // entry with the value x, and "f(k=v)" one with its name and value taken apart.
  UsedArg only;
  if (IsA(node, gSingleUsedArgumentNodeType)) {
    only.name = Ref(SingleUsedArgument_GetName(AsNode(node)));
    if (!only.name) return false;
    only.value = Ref(SingleUsedArgument_GetValue(AsNode(node)));
    if (!only.value) return false;
  } else {
    only.value = Ref::borrow(node);
  }
  out->push_back(std::move(only));
  return true;
}

PyObject* UsedArgRecords(const std::vector<UsedArg>& args) {
  // The list is made at its full length and filled slot by slot. If a record cannot be made, the
  // list is released with its remaining slots still null, which CPython's list release allows.
  Ref result(PyList_New(static_cast<Py_ssize_t>(args.size())));
  if (!result) return nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    CArgInfo* rec = NewArgInfo();
    if (!rec) return nullptr;
    extkit::SetField(rec->name, args[i].Name());
    extkit::SetField(rec->value, args[i].Value());
    extkit::SetField(rec->prefix, args[i].Prefix());
    // The macro takes over the reference to the record, so there is nothing to release here
    // afterwards.
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), reinterpret_cast<PyObject*>(rec));
  }
  return result.release();
}

PyObject* GetUsedArgInfoList(PyObject* node) {
  std::vector<UsedArg> args;
  if (!ReadUsedArgs(node, &args)) return nullptr;
  return UsedArgRecords(args);
}

// ---------------------------------------------------------------------------
// CFunctionParameterDef, CDefiningArglistNode, CParametersNode and CFuncdefStmt.

PyObject* FunctionParameterDef_GetNestedListNode(CNode* self) {
  if (_GetChildCount(self) != 3) Py_RETURN_NONE;
  Ref text(_GetChildText(self, 0));
  if (!text) return nullptr;
  // An annotated parameter "a: int" has three children too, so the count alone does not prove a
  // tuple parameter. Only an opening parenthesis as child 0 does, and the nested list is then
  // child 1.
  if (!Matches(text.get(), S.lpar)) Py_RETURN_NONE;
  return NodeChild(self, 1);
}

PyObject* FunctionParameterDef_GetName(CNode* self) {
  // A tuple parameter such as "(a, b)" has no single name and gives None. The other forms begin
  // with the name, annotated or not.
  Ref nested(FunctionParameterDef_GetNestedListNode(self));
  if (!nested) return nullptr;
  if (nested.get() != Py_None) Py_RETURN_NONE;
  return Node_GetChild::Entry(self, 0);
}

PyObject* FunctionParameterDef_GetTypeExpr(CNode* self) {
  if (_GetChildCount(self) != 3) Py_RETURN_NONE;
  Ref text(_GetChildText(self, 1));
  if (!text) return nullptr;
  // In "a: int" child 1 is the colon and child 2 the annotation. A tuple parameter also has three
  // children, but the nested list stands at 1, so it gives None.
  if (!Matches(text.get(), S.colon)) Py_RETURN_NONE;
  return NodeChild(self, 2);
}

PyMethodDef gFunctionParameterDefMethods[] = {
    extkit::Method<FunctionParameterDef_GetNestedListNode, "GetNestedListNode", AsAny>::NoArgsDef(),
    extkit::Method<FunctionParameterDef_GetName, "GetName", AsAny>::NoArgsDef(),
    extkit::Method<FunctionParameterDef_GetTypeExpr, "GetTypeExpr", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

// A one-record list for a parameter given by its own node.
static PyObject* SingleParameter(PyObject* name, PyObject* type_expr) {
  Ref rec(reinterpret_cast<PyObject*>(NewArgInfo()));
  if (!rec) return nullptr;
  auto* r = reinterpret_cast<CArgInfo*>(rec.get());
  extkit::SetField(r->name, name);
  extkit::SetField(r->type_expr, type_expr);
  PyObject* list = PyList_New(1);
  // The list slot takes over the record's reference through release(). If the list could not be
  // made, `rec` still owns the record and frees it.
  if (list) PyList_SET_ITEM(list, 0, rec.release());
  return list;
}

static PyObject* DefiningArgInfoList(PyObject* node, Py_ssize_t depth);

// The grammars before 3.7 take async and await for names, which the tokens still mark
// as keywords: a parameter may be called so.
static bool IsSoftKeywordName(PyObject* child, PyObject* text) {
  return IsA(child, gKeywordLiteralType) && (Matches(text, S.kw_async) || Matches(text, S.kw_await));
}

static PyObject* ParameterListRecords(CNode* list, Py_ssize_t depth) {
  // The result has one entry for each parameter: a CArgInfo record, or a nested list for a tuple
  // parameter. For "a=1, *b" the leaf a sets the name, "=" raises the flag and 1 becomes the
  // value; the comma adds the record; "*" and b fill the next one, which is added after the loop.
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  Ref current(reinterpret_cast<PyObject*>(NewArgInfo()));
  if (!current) return nullptr;
  Ref it(IterChildren(list));
  if (!it) return nullptr;
  // The flags say what the next plain child means: after "=" a default, after ":" an annotation.
  // Without them a default that is itself a name, as in "a=b", would overwrite the parameter's
  // name.
  bool default_expected = false, annotation_expected = false;
  while (Ref child{PyIter_Next(it.get())}) {
    auto* rec = reinterpret_cast<CArgInfo*>(current.get());
    if (IsA(child.get(), gFunctionParameterDefType)) {
      CNode* param = AsNode(child.get());
      Ref nested(FunctionParameterDef_GetNestedListNode(param));
      if (!nested) return nullptr;
      if (nested.get() != Py_None) {
        // The nested list is held while its records are built, so it outlives any change to the
        // parameter node made in the meantime.
        Ref inner = Ref::borrow(CheckNode(ChildAt(param, 1)));
        if (!inner) return nullptr;
        Ref sub(DefiningArgInfoList(inner.get(), depth + 1));
        // The nested list goes into the result at once and `current` stays without name and
        // prefix, so the comma that follows adds nothing for this parameter and the order is kept.
        if (!sub || PyList_Append(result.get(), sub.get()) < 0) return nullptr;
      } else if (!Store(rec, &CArgInfo::name, FunctionParameterDef_GetName(param)) ||
                 !Store(rec, &CArgInfo::type_expr, FunctionParameterDef_GetTypeExpr(param))) {
        return nullptr;
      }
      continue;
    }
    PyObject* text = TextOf(child.get());
    if (!text) return nullptr;
    if (Matches(text, S.comma)) {
      // A comma can follow something that is no named parameter. In "a, /, b" the "/" fills
      // nothing, so its record is dropped here and the result has two entries. The bare "*" in "a,
      // *, b" sets a prefix and does get a record.
      if (HasNameOrPrefix(rec) && PyList_Append(result.get(), current.get()) < 0) return nullptr;
      // Always a fresh record: a default left by a tuple parameter is dropped, not
      // handed to the next parameter.
      current.reset(reinterpret_cast<PyObject*>(NewArgInfo()));
      if (!current) return nullptr;
      default_expected = annotation_expected = false;
    } else if (Matches(text, S.star) || Matches(text, S.doublestar)) {
      extkit::SetField(rec->prefix, text);
    } else if (Matches(text, S.equal)) {
      default_expected = true;
    } else if (Matches(text, S.colon)) {
      annotation_expected = true;
    } else if (Matches(text, S.slash)) {
    } else if (default_expected) {
      // The default is tested before the annotation because the flags stay up until the comma: in
      // "a: int = 1" both are set when 1 arrives, and it has to become the value and not replace
      // int.
      extkit::SetField(rec->value, child.get());
    } else if (annotation_expected) {
      extkit::SetField(rec->type_expr, child.get());
    } else if (IsA(child.get(), gNameLiteralType) || IsSoftKeywordName(child.get(), text)) {
      // Reached only while neither flag is up, so a name leaf here is the parameter's own name. It
      // also completes a starred parameter, whose prefix is already in the record.
      extkit::SetField(rec->name, child.get());
    } else if (gDebugChecks && !Matches(text, S.lpar) && !Matches(text, S.rpar)) {
      // Parentheses around the list are skipped without a word. Any other child is an error only
      // with debug checks on; with them off it is ignored.
      Ref cls_repr(PyObject_Repr(reinterpret_cast<PyObject*>(Py_TYPE(child.get()))));
      if (!cls_repr) return nullptr;
      Ref message(PyUnicode_FromFormat("Text is not ( or ): text = %R, type(child) = %U", text,
                                       cls_repr.get()));
      if (message) PyErr_SetObject(PyExc_AssertionError, message.get());
      return nullptr;
    }
  }
  // PyIter_Next returns null both at the end and on an error, so the exception state has to be
  // looked at before the last record is added.
  if (PyErr_Occurred()) return nullptr;
  // The last parameter has no comma after it, so its record is added here. After a trailing comma
  // the record is empty and is left out.
  if (HasNameOrPrefix(reinterpret_cast<CArgInfo*>(current.get())) &&
      PyList_Append(result.get(), current.get()) < 0) {
    return nullptr;
  }
  return result.release();
}

PyObject* GetDefiningArgInfoList(PyObject* node) { return DefiningArgInfoList(node, 0); }

// Nested parameter lists recurse through here; a tree built by hand may nest them
// without end (or in a cycle), so the node depth bound applies.
static PyObject* DefiningArgInfoList(PyObject* node, Py_ssize_t depth) {
  // Each nested list adds one to the depth, both here and through ParameterListRecords, so a cycle
  // ends in a RecursionError that Python code can catch and not in an exhausted C stack.
  if (depth > kMaxNodeDepth) {
    PyErr_SetString(PyExc_RecursionError, "Exceeded max depth in GetDefiningArgInfoList()");
    return nullptr;
  }
  Ref current = Ref::borrow(node);
  if (IsA(node, gParametersNodeType)) {
    const Py_ssize_t n = ChildListLen(AsNode(node));
    if (n < 0) return nullptr;
    // Two children are just the parentheses of "def f()", so there are no parameters. Otherwise
    // child 1 is what they enclose, and the steps below tell a list, a single parameter and a bare
    // name apart.
    if (n == 2) return PyList_New(0);
    PyObject* inner = CheckNode(ChildAt(AsNode(node), 1));
    if (!inner) return nullptr;
    current = Ref::borrow(inner);
  }
  PyObject* n = current.get();
  if (IsA(n, gDefiningArglistNodeType)) return ParameterListRecords(AsNode(n), depth);
  if (IsA(n, gFunctionParameterDefType)) {
    Ref nested(FunctionParameterDef_GetNestedListNode(AsNode(n)));
    if (!nested) return nullptr;
    if (nested.get() != Py_None) {
      Ref sub(DefiningArgInfoList(nested.get(), depth + 1));
      if (!sub) return nullptr;
      // A lone tuple parameter, "def f((a, b))", gives a list with one item, itself the list for a
      // and b. This is the same nesting ParameterListRecords produces among several parameters.
      PyObject* list = PyList_New(1);
      if (list) PyList_SET_ITEM(list, 0, sub.release());
      return list;
    }
    Ref name(FunctionParameterDef_GetName(AsNode(n)));
    if (!name) return nullptr;
    Ref type_expr(FunctionParameterDef_GetTypeExpr(AsNode(n)));
    if (!type_expr) return nullptr;
    return SingleParameter(name.get(), type_expr.get());
  }
  // What is left should be a name leaf. With debug checks on, a keyword token used as a name is
  // still accepted and anything else fails the assertion; with them off, the node is taken as the
  // name as it is.
  if (gDebugChecks && !IsA(n, gNameLiteralType)) {
    PyObject* text = TextOf(n);
    if (!text) return nullptr;
    if (IsSoftKeywordName(n, text)) return SingleParameter(n, Py_None);
    Ref pair(PyTuple_Pack(2, n, text));
    if (pair) PyErr_SetObject(PyExc_AssertionError, pair.get());
    return nullptr;
  }
  return SingleParameter(n, Py_None);
}

PyObject* FuncdefStmt_GetFunctionName(CNode* self) {
  // The children are "def", the name, the parameters, an optional "->" with its type, ":" and the
  // suite. The methods below count on these places.
  if (_GetChildCount(self) < 2) Py_RETURN_NONE;
  return _GetChildText(self, 1);
}

PyObject* FuncdefStmt_GetParameters(CNode* self) {
  return NodeChild(self, 2, gParametersNodeType);
}

PyObject* FuncdefStmt_GetReturnType(CNode* self) {
  Ref text(Node_GetChildText_Impl(self, 3));
  if (!text) return nullptr;
  // Child 3 is "->" only when there is a return type; otherwise it is the colon. The type itself
  // is child 4, so at least 5 children are needed.
  if (!Matches(text.get(), S.rarrow) || _GetChildCount(self) < 5) Py_RETURN_NONE;
  return NodeChild(self, 4, gExpressionType);
}

PyObject* FuncdefStmt_GetSuite(CNode* self) {
  if (_GetChildCount(self) == 0) Py_RETURN_NONE;
  // The suite is taken from the end because its index depends on whether a return type comes
  // before it.
  return NodeChild(self, -1);
}

PyMethodDef gFuncdefStmtMethods[] = {
    extkit::Method<FuncdefStmt_GetParameters, "GetParameters", AsAny>::NoArgsDef(),
    extkit::Method<FuncdefStmt_GetReturnType, "GetReturnType", AsAny>::NoArgsDef(),
    extkit::Method<FuncdefStmt_GetSuite, "GetSuite", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// CExprStmt and CAnnotatedAssignNode.

Py_ssize_t ExprStmt_GetEqualCount_Impl(CNode* self) {
  // Read by index where the children are a list, as the parser leaves them: reading the
  // texts runs no Python code.
  if (PyList_CheckExact(self->fChildren)) {
    // Each "=" among the direct children counts, so "a = b = 1" gives 2 and a bare expression 0.
    // An "=" inside a call's arguments lies deeper in the tree and is not seen.
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self->fChildren); ++i) {
      PyObject* text = TextOf(PyList_GET_ITEM(self->fChildren, i));
      if (!text) return -2;
      if (Matches(text, S.equal)) ++count;
    }
    return count;
  }
  // Taken for a list subclass, whose own iteration is respected, and for None, which raises the
  // TypeError of a for loop over None. Each child is held while its text is read.
  Ref it(IterChildren(self));
  if (!it) return -2;
  Py_ssize_t count = 0;
  while (Ref child{PyIter_Next(it.get())}) {
    PyObject* text = TextOf(child.get());
    if (!text) return -2;
    if (Matches(text, S.equal)) ++count;
  }
  // The end of the iteration and an error in it look the same to the loop, so the count is given
  // only when no exception is pending.
  return PyErr_Occurred() ? -2 : count;
}

PyObject* ExprStmt_GetAugAssignOp_Impl(CNode* self) {
  Ref text(ChildTextOf(self, 1));
  if (!text) return nullptr;
  // Child 1 may be missing or have no text, as in a statement that is only an expression. None is
  // returned before the set of operators is asked.
  if (text.get() == Py_None) return text.release();
  const int known = PySet_Contains(S.aug_ops, text.get());
  if (known < 0) return nullptr;
  return known ? text.release() : Py_NewRef(Py_None);
}

PyObject* ExprStmt_GetAnnotatedAssignNode_Impl(CNode* self) {
  PyObject* child = ChildAt(self, 1);
  if (!child) return nullptr;
  // Only the type of child 1 tells an annotated assignment such as "a: int = 1" from the other
  // forms, where that child is an operator.
  return IsA(child, gAnnotatedAssignNodeType) ? Py_NewRef(child) : Py_NewRef(Py_None);
}

PyObject* ExprStmt_GetInitialTestExpr_Impl(CNode* self) { return NodeChild(self, 0); }

PyObject* ExprStmt_GetPostEqualsTestExpr_Impl(CNode* self, Py_ssize_t equal_num) {
  // The expression after "=" number k is child 2 * k + 2. In "a = b = c" number 0 gives child 2,
  // b, and number 1 gives child 4, c; number 2 would be child 6 of 5 and raises ValueError.
  const Py_ssize_t index = 2 * equal_num + 2;
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  if (index >= n) {
    PyErr_SetString(PyExc_ValueError, "Not enough ='s");
    return nullptr;
  }
  return NodeChild(self, index);
}

PyMethodDef gExprStmtMethods[] = {
    ExprStmt_GetEqualCount::NoArgsDef(),
    ExprStmt_GetAugAssignOp::NoArgsDef(),
    ExprStmt_GetAnnotatedAssignNode::NoArgsDef(),
    ExprStmt_GetInitialTestExpr::NoArgsDef(),
    ExprStmt_GetPostEqualsTestExpr::Def(),
    extkit::kEndMethods};

PyObject* AnnotatedAssign_GetTypeHintNode_Impl(CNode* self) { return NodeChild(self, 1); }

PyObject* AnnotatedAssign_GetPostEqualsTestExpr_Impl(CNode* self) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  // The node starts at the colon: for ": int = 1" the children are ":", int, "=" and 1, so the
  // value is child 3. Without a value there are only two children, and the answer is None.
  return n > 3 ? NodeChild(self, 3) : Py_NewRef(Py_None);
}

PyMethodDef gAnnotatedAssignMethods[] = {
    AnnotatedAssign_GetTypeHintNode::NoArgsDef(),
    AnnotatedAssign_GetPostEqualsTestExpr::NoArgsDef(),
    extkit::kEndMethods};

PyObject* AsName_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNewArgs(type, "CAsName", args, kwds)) return nullptr;
  auto* self = reinterpret_cast<CAsName*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  // Both names start as None, so a record is complete before anything is filled in, and an import
  // without "as" simply keeps as_name at None.
  self->module_name = Py_NewRef(Py_None);
  self->as_name = Py_NewRef(Py_None);
  return reinterpret_cast<PyObject*>(self);
}

void AsName_tp_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<CAsName*>(obj);
  Py_CLEAR(self->module_name);
  Py_CLEAR(self->as_name);
  Py_TYPE(obj)->tp_free(obj);
}

// The texts of the leaves of `node_list`, in order, joined without separator.  A tree
// deeper than the node depth bound (or one holding a cycle) raises RecursionError.
static int AppendImportNameParts(PyObject* node_list, PyObject* parts, Py_ssize_t depth = 0) {
  if (depth > kMaxNodeDepth) {
    PyErr_SetString(PyExc_RecursionError, "Exceeded max depth in _TextForImportName()");
    return -1;
  }
  Ref it(PyObject_GetIter(node_list));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!CheckNode(item.get(), gNodeType, false)) return -1;
    CNode* n = AsNode(item.get());
    // A node with text adds that text and is not looked into further; only a node without text is
    // descended into. The pieces of "a.b", with the dot as a leaf, come out as "a", "." and "b"
    // and are joined to the full name.
    if (n->fText != Py_None) {
      if (PyList_Append(parts, n->fText) < 0) return -1;
    } else if (n->fChildren != Py_None &&
               AppendImportNameParts(n->fChildren, parts, depth + 1) < 0) {
      return -1;
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

static PyObject* TextForImportName(PyObject* node_list) {
  Ref parts(PyList_New(0));
  if (!parts || AppendImportNameParts(node_list, parts.get()) < 0) return nullptr;
  return PyUnicode_Join(S.empty, parts.get());
}

static PyObject* TextForOneNode(PyObject* node) {
  // Wraps the node in a list so that a single leaf and a dotted name are both read by the one
  // function that takes a list of nodes.
  Ref list(PyList_New(1));
  if (!list) return nullptr;
  PyList_SET_ITEM(list.get(), 0, Py_NewRef(node));
  return TextForImportName(list.get());
}

static PyObject* ProcessSingleModuleNameAs(PyObject* node) {
  if (node == Py_None) {
    extkit::RaiseNoneAttribute("GetChildCount");
    return nullptr;
  }
  Ref rec(AsName_tp_new(&gAsNameType, nullptr, nullptr));
  if (!rec) return nullptr;
  auto* r = reinterpret_cast<CAsName*>(rec.get());
  CNode* n = AsNode(node);
  const Py_ssize_t count = CountOf(n);
  if (count == -2) return nullptr;
  int aliased = 0;
  // A dotted name such as "a.b" also has three children, so the count is not enough: child 1 must
  // be "as" before the node is split into module and alias.
  if (count == 3) {
    aliased = ChildTextIs(n, 1, S.kw_as);
    if (aliased < 0) return nullptr;
  }
  if (aliased) {
    PyObject* module = CheckNode(ChildAt(n, 0), gNodeType, false);
    if (!module) return nullptr;
    // A failed call leaves a null in the field for a moment. The record is then thrown away before
    // anyone sees it, and its release uses Py_CLEAR, which accepts a null.
    Py_SETREF(r->module_name, TextForOneNode(module));
    if (!r->module_name) return nullptr;
    Py_SETREF(r->as_name, ChildTextOf(n, 2));
    if (!r->as_name) return nullptr;
  } else {
    // Without an alias the whole node is the module name, whether it is one leaf or a dotted name,
    // and as_name stays None.
    Py_SETREF(r->module_name, TextForOneNode(node));
    if (!r->module_name) return nullptr;
  }
  return rec.release();
}

static PyObject* ProcessAsNamesList(PyObject* node) {
  if (node == Py_None) {
    extkit::RaiseNoneAttribute("GetChildCount");
    return nullptr;
  }
  CNode* n = AsNode(node);
  const Py_ssize_t count = CountOf(n);
  if (count == -2) return nullptr;
  // A node for one name can have several children too, as in "a.b" or "a as b". Only a comma as
  // child 1 makes it a list of names; in every other case the node is handed on whole as one
  // entry.
  bool single = count <= 1;
  if (!single) {
    PyObject* text = TextOf(ChildAt(n, 1));
    if (!text) return nullptr;
    single = !Matches(text, S.comma);
  }
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  if (single) {
    Ref rec(ProcessSingleModuleNameAs(node));
    if (!rec || PyList_Append(result.get(), rec.get()) < 0) return nullptr;
    return result.release();
  }
  Ref it(IterChildren(n));
  if (!it) return nullptr;
  while (Ref child{PyIter_Next(it.get())}) {
    PyObject* text = TextOf(child.get());
    if (!text) return nullptr;
    // Commas are skipped wherever they stand, so a trailing one, as in "(b, c,)", adds no record.
    if (Matches(text, S.comma)) continue;
    Ref rec(ProcessSingleModuleNameAs(child.get()));
    if (!rec || PyList_Append(result.get(), rec.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return result.release();
}

static Py_ssize_t GetMatchingChildToken(PyObject* node, PyObject* text) {
  if (node == Py_None) {
    extkit::RaiseNoneAttribute("fChildren");
    return -2;
  }
  CNode* n = AsNode(node);
  // The two negative results differ: -1 says that no child has this text, as for a leaf, and -2
  // that an exception is set. Callers must test for -2 itself and not for any negative value.
  if (n->fChildren == Py_None) return -1;
  Ref children = Ref::borrow(n->fChildren);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
    PyObject* child_text = TextOf(PyList_GET_ITEM(children.get(), i));
    if (!child_text) return -2;
    const int equal = TextEquals(child_text, text);
    if (equal < 0) return -2;
    if (equal) return i;
  }
  return -1;
}

PyObject* ImportNames_GetAsNameList_Impl(PyObject* self) {
  // Child 0 is "import" and child 1 the name or the list of names. It is held, since building the
  // records may outlast the statement's own reference to it.
  Ref names = Ref::borrow(CheckNode(ChildAt(AsNode(self), 1), gNodeType, false));
  if (!names) return nullptr;
  return ProcessAsNamesList(names.get());
}

PyMethodDef gImportNamesMethods[] = {ImportNames_GetAsNameList::NoArgsDef(), extkit::kEndMethods};

static Py_ssize_t FromImport_GetImportIndex(PyObject* self) {
  return GetMatchingChildToken(self, S.kw_import);
}

PyObject* FromImport_GetFromString_Impl(PyObject* self) {
  const Py_ssize_t i = GetMatchingChildToken(self, S.kw_import);
  if (i == -2) return nullptr;
  // Below 2 there is nothing between "from" and "import", or no "import" at all. In "from a.b
  // import c" the keyword is child 2, so the slice from 1 up to 2 holds the dotted name. Leading
  // dots that are children of their own fall into the slice as well.
  if (i < 2) Py_RETURN_NONE;
  Ref parts(PyList_GetSlice(AsNode(self)->fChildren, 1, i));
  if (!parts) return nullptr;
  return TextForImportName(parts.get());
}

PyObject* FromImport_GetImportStar_Impl(PyObject* self) {
  CNode* n = AsNode(self);
  const Py_ssize_t count = CountOf(n);
  if (count == -2) return nullptr;
  if (count < 3) Py_RETURN_FALSE;
  // The star of "from m import *" is the last child. The count test before it rules out statements
  // too short to have a module, "import" and a name.
  PyObject* text = TextOf(ChildAt(n, -1));
  if (!text) return nullptr;
  return PyBool_FromLong(Matches(text, S.star));
}

PyObject* FromImport_GetAsNameList_Impl(PyObject* self) {
  CNode* n = AsNode(self);
  const Py_ssize_t i = GetMatchingChildToken(self, S.kw_import);
  if (i == -2) return nullptr;
  Ref names = Ref::borrow(CheckNode(ChildAt(n, i + 1), gNodeType, false));
  if (!names) return nullptr;
  // In "from m import (b, c)" the child after "import" is the parenthesis and the names come one
  // further on. Without parentheses that first child already is the name or the list.
  if (Matches(AsNode(names.get())->fText, S.lpar)) {
    names = Ref::borrow(CheckNode(ChildAt(n, i + 2), gNodeType, false));
    if (!names) return nullptr;
  }
  return ProcessAsNamesList(names.get());
}

PyMethodDef gFromImportMethods[] = {
    FromImport_GetFromString::NoArgsDef(), FromImport_GetImportStar::NoArgsDef(),
    FromImport_GetAsNameList::NoArgsDef(),
    extkit::Method<FromImport_GetImportIndex, "_GetImportIndex", AsSsize>::NoArgsDef(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Simple statements: del, global, nonlocal and return.

PyObject* DelStmt_GetExpressions(CNode* self) {
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  // "del x" has two children, the keyword and its target. Any other number gives an empty list,
  // not an error.
  if (n != 2) return result.release();
  PyObject* target = PyList_GET_ITEM(self->fChildren, 1);
  // A single target is returned as the node it is. Only the list node of "del a, b" is taken
  // apart, into a and b.
  if (!IsA(target, gTestListStarExprType)) {
    if (PyList_Append(result.get(), target) < 0) return nullptr;
    return result.release();
  }
  Ref hold = Ref::borrow(target);
  // Count and elements are asked for by ordinary Python method calls on the target, which find a
  // redefinition at the Python level. Such code may change the statement's children, so the target
  // is held.
  Ref count_obj(PyObject_CallMethodNoArgs(target, Interned::Get<"GetSubExprCount">()));
  if (!count_obj) return nullptr;
  const Py_ssize_t count = PyNumber_AsSsize_t(count_obj.get(), PyExc_OverflowError);
  if (count == -1 && PyErr_Occurred()) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref index(PyLong_FromSsize_t(i));
    if (!index) return nullptr;
    Ref expr(PyObject_CallMethodOneArg(target, Interned::Get<"GetSubExpr">(), index.get()));
    if (!expr || PyList_Append(result.get(), expr.get()) < 0) return nullptr;
  }
  return result.release();
}

PyMethodDef gDelStmtMethods[] = {
    extkit::Method<DelStmt_GetExpressions, "GetExpressions", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

PyObject* NameListStmt_GetUtf8NameList_Impl(CNode* self) {
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  Ref children = Ref::borrow(self->fChildren);
  // Starts after the keyword. Only name leaves are collected, so the commas of "global a, b" drop
  // out and the result is the texts of a and b in order.
  for (Py_ssize_t i = 1; i < PyList_GET_SIZE(children.get()); ++i) {
    PyObject* child = PyList_GET_ITEM(children.get(), i);
    if (IsA(child, gNameLiteralType) && PyList_Append(result.get(), AsNode(child)->fText) < 0) {
      return nullptr;
    }
  }
  return result.release();
}

PyMethodDef gNameListStmtMethods[] = {
    NameListStmt_GetUtf8NameList::NoArgsDef(),
    extkit::kEndMethods};

PyObject* ReturnStmt_GetValue_Impl(CNode* self) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  // A bare "return" has only its keyword and gives None.
  return n < 2 ? Py_NewRef(Py_None) : NodeChild(self, 1);
}

PyMethodDef gReturnStmtMethods[] = {ReturnStmt_GetValue::NoArgsDef(), extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Compound statement headers.

PyObject* ClassdefStmt_GetClassName(CNode* self) { return Node_GetChildText_Impl(self, 1); }

PyObject* ClassdefStmt_GetBaseClassList(CNode* self) {
  // A class without parentheses, "class A: ...", can have four children as well, but child 2 is
  // then the colon. "class A(): ..." has ")" as child 3. All of these give an empty list, so
  // callers need not tell None from "no bases".
  if (_GetChildCount(self) < 4) return PyList_New(0);
  Ref open(Node_GetChildText_Impl(self, 2));
  if (!open) return nullptr;
  if (!Matches(open.get(), S.lpar)) return PyList_New(0);
  Ref close(Node_GetChildText_Impl(self, 3));
  if (!close) return nullptr;
  if (Matches(close.get(), S.rpar)) return PyList_New(0);
  // With something between the parentheses, child 3 is one base or the list of them. It is read as
  // call arguments are, so "metaclass=M" comes out as a record with a name.
  Ref args = Ref::borrow(CheckNode(ChildAt(self, 3)));
  if (!args) return nullptr;
  return GetUsedArgInfoList(args.get());
}

PyMethodDef gClassdefStmtMethods[] = {
    extkit::Method<ClassdefStmt_GetClassName, "GetClassName", AsAny>::NoArgsDef(),
    extkit::Method<ClassdefStmt_GetBaseClassList, "GetBaseClassList", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

PyObject* SingleDecorator_GetDottedName(CNode* self) { return NodeChild(self, 1); }

PyObject* SingleDecorator_GetUsedArgList(CNode* self) {
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return nullptr;
  if (n < 5) Py_RETURN_NONE;
  // Both parentheses must be at their places around one argument node: "@", name, "(", arguments,
  // ")". In "@name()" the closing one is child 3, so child 4 does not match and the result is
  // None, as it is for a decorator without a call.
  for (auto [pos, literal] : {std::pair{2, S.lpar}, std::pair{4, S.rpar}}) {
    const int is = ChildTextIs(self, pos, literal);
    if (is < 0) return nullptr;
    if (!is) Py_RETURN_NONE;
  }
  Ref args = Ref::borrow(CheckNode(ChildAt(self, 3)));
  if (!args) return nullptr;
  return GetUsedArgInfoList(args.get());
}

// Child 1 of an if or match header when it is an expression; with debug checks on, any
// other child fails the assertion.
PyObject* TestExpressionStmt_GetTestExpression(CNode* self) {
  PyObject* test = CheckNode(ChildAt(self, 1));
  if (!test) return nullptr;
  if (IsA(test, gExpressionType)) return Py_NewRef(test);
  if (gDebugChecks) {
    Ref message(PyUnicode_FromFormat("Not a CExpression: self.fChildren[1]=%S", test));
    if (message) PyErr_SetObject(PyExc_AssertionError, message.get());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef gTestExpressionStmtMethods[] = {
    extkit::Method<TestExpressionStmt_GetTestExpression, "GetTestExpression", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

// The children are "for", target, "in", iterable, ":" and body, hence the indexes 1, 3 and 5 of
// these three methods.
PyObject* ForStmt_GetTarget_Impl(CNode* self) { return NodeChild(self, 1); }
PyObject* ForStmt_GetInExpression_Impl(CNode* self) { return NodeChild(self, 3); }
PyObject* ForStmt_GetBody_Impl(CNode* self) { return NodeChild(self, 5); }
PyObject* ForStmt_GetElseBody_Impl(CNode* self) {
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return nullptr;
  // An else part adds "else", ":" and its body, which makes 6 children into 9. The else body is
  // then the last one; any other count means that there is none.
  return n == 9 ? NodeChild(self, -1) : Py_NewRef(Py_None);
}

PyMethodDef gForStmtMethods[] = {
    ForStmt_GetTarget::NoArgsDef(),
    ForStmt_GetInExpression::NoArgsDef(),
    ForStmt_GetBody::NoArgsDef(),
    ForStmt_GetElseBody::NoArgsDef(),
    extkit::kEndMethods};

PyObject* WithStmt_GetWithItems(CNode* self) {
  Ref items(PyList_New(0));
  if (!items) return nullptr;
  Ref it(IterChildren(self));
  if (!it) return nullptr;
  while (Ref child{PyIter_Next(it.get())}) {
    // The item nodes are picked out by type, which passes over the keyword, commas, colon and body
    // whatever their number.
    if (IsA(child.get(), gWithItemType) && PyList_Append(items.get(), child.get()) < 0) {
      return nullptr;
    }
  }
  return PyErr_Occurred() ? nullptr : items.release();
}

// In "a as b" the expression is child 0, "as" child 1 and the target child 2.
PyObject* WithItem_GetExpression(CNode* self) { return NodeChild(self, 0); }
PyObject* WithItem_GetTarget(CNode* self) { return NodeChild(self, 2); }

PyObject* ExceptClause_GetExceptionType(CNode* self) { return Node_GetChild::Entry(self, 1); }

PyObject* ExceptClause_GetTarget(CNode* self) {
  if (self->fChildren == Py_None) Py_RETURN_NONE;
  const Py_ssize_t n = PyList_GET_SIZE(self->fChildren);
  // "except E" is too short to have a target. From three children on, the one before the last
  // decides: in "except E as e" that is "as", and in the older "except E, e" the comma, and the
  // last child is the target.
  if (n < 3) Py_RETURN_NONE;
  PyObject* text = TextOf(PyList_GET_ITEM(self->fChildren, n - 2));
  if (!text) return nullptr;
  if (!Matches(text, S.comma) && !Matches(text, S.kw_as)) Py_RETURN_NONE;
  return Node_GetChild::Entry(self, n - 1);
}

// ---------------------------------------------------------------------------
// Match and case headers.

PyObject* CaseStmt_GetPattern(CNode* self) { return NodeChild(self, 1); }

PyObject* CaseStmt_GetGuard(CNode* self) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  // A guard needs more than "case", the pattern and ":". In "case p: body" there are four children
  // but child 2 is the colon, so the result is None; in "case p if g: body" child 2 is the guard.
  if (n <= 3) Py_RETURN_NONE;
  Ref text(Node_GetChildText_Impl(self, 2));
  if (!text) return nullptr;
  return Matches(text.get(), S.colon) ? Py_NewRef(Py_None) : NodeChild(self, 2);
}

PyObject* CaseStmt_GetBody(CNode* self) {
  if (ChildListLen(self) < 0) return nullptr;
  // When the node ends with the colon, only the header is there, and None is returned in place of
  // a body.
  Ref text(Node_GetChildText_Impl(self, -1));
  if (!text) return nullptr;
  return Matches(text.get(), S.colon) ? Py_NewRef(Py_None) : NodeChild(self, -1);
}

PyMethodDef gCaseStmtMethods[] = {
    extkit::Method<CaseStmt_GetPattern, "GetPattern", AsAny>::NoArgsDef(),
    extkit::Method<CaseStmt_GetGuard, "GetGuard", AsAny>::NoArgsDef(),
    extkit::Method<CaseStmt_GetBody, "GetBody", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Type parameters and type aliases.

PyObject* TypeParameter_GetPrefix_Impl(CNode* self) {
  Ref text(ChildTextOf(self, 0));
  if (!text) return nullptr;
  // "*Ts" and "**P" have their star token as child 0 and return it. For a plain "T" child 0 is the
  // name itself, and the result is None.
  if (Matches(text.get(), S.star) || Matches(text.get(), S.doublestar)) return text.release();
  Py_RETURN_NONE;
}

Py_ssize_t TypeParameter_GetNameIndex_Impl(CNode* self) {
  // The name follows the prefix if there is one: index 0 for "T", 1 for "*Ts". When the children
  // do not reach that far the answer is -1, "no name", which the methods below turn into None; -2
  // stays the failure.
  Ref prefix(VT<CTypeParameter_vtab>(self)->GetPrefix(self));
  if (!prefix) return -2;
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return -2;
  if (prefix.get() == Py_None) return n >= 1 ? 0 : -1;
  return n >= 2 ? 1 : -1;
}

static Py_ssize_t NameIndexOf(CNode* self) { return VT<CTypeParameter_vtab>(self)->_GetNameIndex(self); }

PyObject* TypeParameter_GetName_Impl(CNode* self) {
  const Py_ssize_t i = NameIndexOf(self);
  if (i == -2) return nullptr;
  return i == -1 ? Py_NewRef(Py_None) : ChildTextOf(self, i);
}

PyObject* TypeParameter_GetNameNode_Impl(CNode* self) {
  const Py_ssize_t i = NameIndexOf(self);
  if (i == -2) return nullptr;
  return i == -1 ? Py_NewRef(Py_None) : ChildOf(self, i);
}

PyObject* TypeParameter_GetSpecNode_Impl(CNode* self) {
  const Py_ssize_t i = NameIndexOf(self);
  if (i == -2) return nullptr;
  if (i == -1) Py_RETURN_NONE;
  // The bound comes directly after the name and a colon: in "T: int" the name is at 0, ":" at 1
  // and the bound at 2. Another token there, such as the "=" of a default, gives None.
  const int colon = ChildTextIs(self, i + 1, S.colon);
  if (colon < 0) return nullptr;
  return colon ? ChildOf(self, i + 2) : Py_NewRef(Py_None);
}

PyObject* TypeParameter_GetDefaultNode_Impl(CNode* self) {
  const Py_ssize_t i = NameIndexOf(self);
  if (i == -2) return nullptr;
  if (i == -1) Py_RETURN_NONE;
  // The "=" stands right after the name or, when there is a bound, two places further on. In "T =
  // int" it is child 1 and the default child 2; in "T: int = str" it is child 3 and the default
  // child 4. A place past the end matches nothing.
  for (Py_ssize_t at : {i + 1, i + 3}) {
    const int equal = ChildTextIs(self, at, S.equal);
    if (equal < 0) return nullptr;
    if (equal) return ChildOf(self, at + 1);
  }
  Py_RETURN_NONE;
}

PyMethodDef gTypeParameterMethods[] = {
    TypeParameter_GetName::NoArgsDef(),
    TypeParameter_GetNameNode::NoArgsDef(),
    TypeParameter_GetPrefix::NoArgsDef(),
    TypeParameter_GetNameIndex::NoArgsDef(),
    TypeParameter_GetSpecNode::NoArgsDef(),
    TypeParameter_GetDefaultNode::NoArgsDef(),
    extkit::kEndMethods};

// The children from `start` up to `drop` before the end, in a new list.
static PyObject* ChildrenBetween(CNode* self, Py_ssize_t start, Py_ssize_t drop) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  const Py_ssize_t end = n - drop;
  // A range that is empty or turned round gives a new empty list. The slice of the other case is a
  // copy too, so the caller may change either without touching the tree.
  return end > start ? PyList_GetSlice(self->fChildren, start, end) : PyList_New(0);
}

static PyObject* WithTypeParameters_GetTypeParameters(PyObject* self) {
  // The last child is the statement the parameters belong to, and all the children before it are
  // returned as the parameters.
  return ChildrenBetween(AsNode(self), 0, 1);
}

static PyObject* WithTypeParameters_GetTypeParameterScopedStatement(PyObject* self) {
  return NodeChild(AsNode(self), -1);
}

PyMethodDef gWithTypeParametersMethods[] = {
    extkit::Method<WithTypeParameters_GetTypeParameters, "GetTypeParameters", AsAny>::NoArgsDef(),
    extkit::Method<WithTypeParameters_GetTypeParameterScopedStatement,
                   "GetTypeParameterScopedStatement", AsAny>::NoArgsDef(),
    extkit::kEndMethods};

// Leaves out the alias name at the start and the last two children. With 3 children the range from
// 1 to 1 is empty, so the alias has no parameters; with 4, child 1 is the only one.
PyObject* TypeAliasStmt_GetTypeParameters_Impl(CNode* self) { return ChildrenBetween(self, 1, 2); }
PyObject* TypeAliasStmt_GetAliasName_Impl(CNode* self) { return NodeChild(self, 0); }
PyObject* TypeAliasStmt_GetAliasDefinition_Impl(CNode* self) { return NodeChild(self, -1); }

PyMethodDef gTypeAliasStmtMethods[] = {
    TypeAliasStmt_GetTypeParameters::NoArgsDef(),
    TypeAliasStmt_GetAliasName::NoArgsDef(),
    TypeAliasStmt_GetAliasDefinition::NoArgsDef(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Node and token utilities.

PyObject* DropSimpleParensImpl(PyObject* node) {
  Ref current = Ref::borrow(node);
  while (current.get() != Py_None && IsA(current.get(), gAtomType)) {
    CNode* n = AsNode(current.get());
    // Exactly three children are needed: an open bracket, one node and a closing bracket. "()" has
    // two and stays as it is, because removing its parentheses would leave nothing.
    if (n->fChildren == Py_None || PyList_GET_SIZE(n->fChildren) != 3) break;
    PyObject* open = AsNode(PyList_GET_ITEM(n->fChildren, 0))->fText;
    if (!TextIs(open, "(")) break;
    PyObject* inner = PyList_GET_ITEM(n->fChildren, 1);
    // Here the parentheses carry meaning: around "a, b" or a generator they belong to the form
    // itself. "((a))" thus becomes a, while "((a, b))" loses only its outer pair.
    if (IsA(inner, gTestListStarExprType) || IsA(inner, gCompForNodeType)) {
      break;
    }
    // The inner node is held before the atom around it is released, which keeps the walk valid if
    // `current` had the last reference to that atom.
    current = Ref::borrow(inner);
  }
  return current.release();
}

// The members of a parenthesized tuple display, seen through redundant parentheses: a
// new list, or None for any other node.  Every caller takes tuples only, with the
// parentheses dropped, so the three settings are fixed.  The scope-facts walker reads
// except clauses and isinstance calls with it.
[[maybe_unused]] PyObject* ExpandSeqLiteral(PyObject* node, int tuple_ok, int list_ok,
                           int drop_simple_parens) {
  (void)tuple_ok;
  (void)list_ok;
  Ref inner(drop_simple_parens ? DropSimpleParensImpl(node) : Py_NewRef(node));
  if (!inner) return nullptr;
  if (!IsA(inner.get(), gAtomType)) Py_RETURN_NONE;
  CNode* atom = AsNode(inner.get());
  if (atom->fChildren == Py_None || PyList_GET_SIZE(atom->fChildren) == 0 ||
      !TextIs(AsNode(PyList_GET_ITEM(atom->fChildren, 0))->fText, "(")) {
    Py_RETURN_NONE;
  }
  // Two children are just the parentheses of "()", an empty tuple with no members.
  if (PyList_GET_SIZE(atom->fChildren) == 2) return PyList_New(0);
  PyObject* member = PyList_GET_ITEM(atom->fChildren, 1);
  if (!IsA(member, gTestListStarExprType)) {
    PyObject* one = PyList_New(1);
    if (one) PyList_SET_ITEM(one, 0, Py_NewRef(member));
    return one;
  }
  CNode* list = AsNode(member);
  // The table is read as that of CExpression, since the count and the element lookup are all that
  // is needed. For "(a, b)" the count is 2 and the loop collects a and b.
  const auto* ops = static_cast<const CExpression_vtab*>(list->vtab);
  const Py_ssize_t count = ops->GetSubExprCount(list);
  if (count == -2) return nullptr;
  Ref members(PyList_New(0));
  if (!members) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref m(ops->GetSubExpr(list, i));
    if (!m || PyList_Append(members.get(), m.get()) < 0) return nullptr;
  }
  return members.release();
}
SymrecVariables gSymrec;
// ---------------------------------------------------------------------------
// The module functions of the node model.

// None fails as reading `fClsInfo` from it would.
static PyObject* NotCompiledFinishedWithNode(PyObject* node) {
  return FinishedWithNodeImpl(AsNode(node), 0);
}

static int IsSetLiteralForm(PyObject* atom) {
  // The argument converter accepts None, so it has to be refused here, before the pointer is used
  // as a node. The error is the one Python gives for reading GetInitialBracket from None.
  if (atom == Py_None) {
    extkit::RaiseNoneAttribute("GetInitialBracket");
    return -2;
  }
  return IsSetLiteralImpl(AsNode(atom));
}

static int IsTupleLiteralNodeForm(PyObject* node) { return IsTupleLiteralNode(AsNode(node)); }

using extkit::Arg;
using extkit::Function;
using NodeOrNoneArg = Arg<"node", extkit::InstanceOf<&gNodeType, true>>;
using AtomArg = Arg<"atom_node", extkit::InstanceOf<&gAtomType, true>>;

// Each doc string opens with a signature line and "--", the form CPython takes apart into
// __text_signature__ for inspect and help(). The argument names there repeat those in the Arg
// types by hand, so a renamed argument has to be changed in both places.
PyMethodDef gNodeModelFunctions[] = {
    Function<FindLastNode, "_FindLastNode", AsAny, NodeOrNoneArg>::Def(
        "_FindLastNode(node)\n--\n\n"
        "The last descendant of node through last children, or node itself."),
    Function<NotCompiledFinishedWithNode, "NotCompiledFinishedWithNode", AsAny,
             Arg<"node", extkit::ConvertibleTo<&gNodeType, true>>>::Def(
        "NotCompiledFinishedWithNode(node)\n--\n\n"
        "Returns every node of the tree under node to its free list."),
    Function<ProcessAsNamesList, "_ProcessAsNamesList", AsAny, NodeOrNoneArg>::Def(
        "_ProcessAsNamesList(node)\n--\n\n"
        "The CAsName records of a list of imported names."),
    Function<ProcessSingleModuleNameAs, "_ProcessSingleModuleNameAs", AsAny, NodeOrNoneArg>::Def(
        "_ProcessSingleModuleNameAs(node)\n--\n\n"
        "The CAsName record of one imported name with its alias."),
    Function<TextForImportName, "_TextForImportName", AsAny, Arg<"node_list">>::Def(
        "_TextForImportName(node_list)\n--\n\n"
        "The texts of the leaves under the nodes, joined."),
    Function<GetMatchingChildToken, "_GetMatchingChildToken", AsSsize, NodeOrNoneArg,
             Arg<"text", extkit::Exact<&PyUnicode_Type, true>>>::Def(
        "_GetMatchingChildToken(node, text)\n--\n\n"
        "The position of the first child whose text is text, or -1."),
    Function<GetTokenEndIndex, "GetTokenEndIndex", AsSsize, NodeOrNoneArg>::Def(
        "GetTokenEndIndex(node)\n--\n\n"
        "The index one past the last token of node."),
    Function<GetDefiningArgInfoList, "GetDefiningArgInfoList", AsAny, NodeOrNoneArg>::Def(
        "GetDefiningArgInfoList(node)\n--\n\n"
        "The CArgInfo records of a def or lambda's parameters."),
    Function<GetUsedArgInfoList, "GetUsedArgInfoList", AsAny, NodeOrNoneArg>::Def(
        "GetUsedArgInfoList(node)\n--\n\n"
        "The CArgInfo records of a call's arguments."),
    Function<IsSetLiteralForm, "IsSetLiteral", extkit::AsBool, AtomArg>::Def(
        "IsSetLiteral(atom_node)\n--\n\n"
        "Whether the atom is a braced display that is not a dict display."),
    Function<IsGenExpression, "IsGenExpression", extkit::AsBool, AtomArg>::Def(
        "IsGenExpression(atom_node)\n--\n\n"
        "Whether the atom is a parenthesised generator expression."),
    Function<IsTupleLiteralNodeForm, "IsTupleLiteralNode", extkit::AsBool, NodeOrNoneArg>::Def(
        "IsTupleLiteralNode(node)\n--\n\n"
        "Whether the node is a tuple display, seen through parentheses."),
    extkit::kEndMethods};

}  // namespace treeprobe
