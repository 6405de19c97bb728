// Stands in for the environment's parser-generator module llparse.
//
// pysource.llparse: grammar tables built from a grammar file, the table-driven
// parser and its node-converter base.  Layouts and method tables of the two classes
// that other modules import: NodeConverter, which their converter classes derive from,
// and Parser, which they call through its table.
#pragma once

#include "extkit/classes.h"
#include "extkit/listpool.h"

namespace llparse {

inline constexpr char kModuleName[] = "pysource.llparse";

struct NodeConverter;
struct Parser;
struct ParseState;  // the stack of the parse in progress; private to the module

// The lists a symbol's children are handed to the converter in.  A converter that keeps
// one as its node's gives it back here when done with the node, and the next symbol of
// that length takes it, where each would make its own and its node's release free it.
// Nearly all symbols have two to seven children, and a line's tree has at most a few
// hundred lists of one length.
using ChildListPool = extkit::ListPool<8, 1024>;

// C-level method table of NodeConverter.  `convert` makes the object that stands for
// one completed node: a token (value its text, children null) or a symbol (value
// None, children a list of what convert returned for its children).  It returns a new
// reference, or null with an exception set.  The base answers the raw node tuple
// (type, value, context, children or None) and defers to a Python override.
struct NodeConverter_vtab {
  PyObject* (*convert)(NodeConverter* self, PyObject* grammar, int type, PyObject* value,
                       PyObject* context, PyObject* children);
};

struct NodeConverter {
  PyObject_HEAD
  const NodeConverter_vtab* vtab;
};

// C-level method table of Parser.
struct Parser_vtab {
  // Begins a new parse at the symbol number `start` (an int; None for the grammar's
  // start symbol).  None, or null with an exception set.
  PyObject* (*setup)(Parser* self, PyObject* start);
  // Feeds one token: 1 when it completed the parse, 0 when more is expected, -2 with
  // an exception set (ParseError for a token the grammar cannot take).
  int (*addtoken)(Parser* self, int type, PyObject* value, PyObject* context);
  // The root once the parse is complete, else None.  A new reference.
  PyObject* (*result)(Parser* self);
  // The pool every parser takes its children lists from; it lives as long as the process.
  ChildListPool* child_lists;
};

struct Parser {
  PyObject_HEAD
  const Parser_vtab* vtab;
  PyObject* _fGrammar;          // the Grammar the tables come from
  NodeConverter* _fConverter;   // called for every completed node
  PyObject* _fResult;           // the root of the last complete parse, else None
  ParseState* _fState;          // owned
  int _fPromoteSingleChild;     // a symbol with one child is replaced by that child
};

using NodeConverterClass = extkit::ImportedClass<NodeConverter, NodeConverter_vtab>;
using ParserClass = extkit::ImportedClass<Parser, Parser_vtab>;

// Bind the classes of pysource.llparse with their method tables.  A module whose own
// class derives from NodeConverter binds it before creating that class.
inline int ImportNodeConverter(NodeConverterClass& converter) {
  return converter.Bind(kModuleName, "NodeConverter");
}

inline int ImportParser(ParserClass& parser) { return parser.Bind(kModuleName, "Parser"); }

}  // namespace llparse
