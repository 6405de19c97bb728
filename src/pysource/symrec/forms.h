// pysource.symrec's module functions, one declaration each (extkit/methods.h): the
// module's tables list them in namespace order, which runs across the sources that
// define their bodies.
#pragma once

#include "pysource/symrec/internal.h"

namespace symrec::py {
// Bodies of forms that check or convert more than their declarations say; defined
// beside the functions they call.
Py_ssize_t NextNonNestedUtf8PtrIndexForm(PyObject* utf8_ptr, PyObject* pos, PyObject* end_pos);
int ReleaseNonNestedSearchForm(PyObject* non_nested);
PyTypeObject* NonNestedSearchType();
PyObject* NonNestedSplitForm(PyObject* text, PyObject* sep, const NonNestedSplitArgs* opt);
PyObject* CreateSinglePartForm(PyObject* data, Py_ssize_t start, Py_ssize_t end, int as_str,
                               int strip);
PyObject* IsSurroundedForm(PyObject* text, PyObject* start_char, PyObject* end_char);
int AppendOneTrailerForm(PyObject* trailer_list, PyObject* data, Py_ssize_t start,
                         Py_ssize_t end);
int IsSingleNameForm(PyObject* data, Py_ssize_t start, Py_ssize_t end);
PyObject* AppendToPossiblyNoneListForm(PyObject* current_list, PyObject* val);
int TokenBytePartOfAlnumForm(PyObject* b);
PyObject* SubstituteTypeHintsForm(PyObject* hint, PyObject* mapping, PyObject*);
int InfoContainsNoUseForm(PyObject* ibytes);
}  // namespace symrec::py

namespace symrec {
PyObject* SplitImportModFromAttrib(PyObject* dotted_name);
PyObject* GetFirstArgList(PyObject* ibytes);
Py_ssize_t FindNonNestedTokenInList(PyObject* tok_list, PyObject* tok, int start);
Py_ssize_t FindNestingEnd(PyObject* tok_list, Py_ssize_t pos);
PyObject* JoinTokens(PyObject* toks);
PyObject* SplitUnionTypeHint(PyObject* hint);
PyObject* SubstituteTypeHints(PyObject* hint, PyObject* mapping);
}  // namespace symrec

namespace symrec::py::forms {
template <auto Body, extkit::FixedName Name, extkit::FixedName Param>
using Object1 = Function<Body, Name, AsObject<>, Arg<Param>>;
template <auto Body, extkit::FixedName Name, extkit::FixedName Param>
using Truth1 = Function<Body, Name, AsBool, Arg<Param>>;

// Search and split.
template <class Rec>
using FindRange = extkit::Record<Rec, extkit::Field<"start", &Rec::start>,
                                 extkit::Field<"end", &Rec::end>,
                                 extkit::Field<"last", &Rec::last, Truth>>;
using NonNestedFind = Function<symrec::NonNestedFind, "NonNestedFind", AsInt<Py_ssize_t>,
                               Arg<"text_obj">, Arg<"to_find">, FindRange<NonNestedFindArgs>>;
using NonNestedFindBytes =
    Function<symrec::NonNestedFindBytes, "NonNestedFindBytes", AsInt<Py_ssize_t>,
             Arg<"text_bytes", Bytes>, Arg<"s_bytes", Bytes>, FindRange<NonNestedFindBytesArgs>>;
using NextNonNestedUtf8PtrIndex =
    Function<NextNonNestedUtf8PtrIndexForm, "_NonInlineNextNonNestedUtf8PtrIndex",
             extkit::AsPosition<>, Arg<"utf8_ptr">, Arg<"pos">, Arg<"end_pos">>;
using FindStringEnd = Function<symrec::FindStringEnd, "FindStringEnd", AsObject<>, Arg<"text">,
                               Opt<"pos", extkit::Size, 0>>;
using CountPriorSlashesUnicode =
    Function<symrec::_CountPriorSlashesUnicode, "_CountPriorSlashesUnicode",
             extkit::AsPosition<>, Arg<"text", Str>, Arg<"i">>;
using ObtainNonNestedSearch =
    Function<symrec::_ObtainNonNestedSearch, "_ObtainNonNestedSearch", AsObject<>>;
using ReleaseNonNestedSearch =
    Function<ReleaseNonNestedSearchForm, "_ReleaseNonNestedSearch", extkit::AsNone,
             Arg<"non_nested", extkit::Exact<NonNestedSearchType, true>>>;
using NonNestedSplit =
    Function<NonNestedSplitForm, "NonNestedSplit", AsObject<>, Arg<"text">, Arg<"sep">,
             extkit::Record<NonNestedSplitArgs, extkit::Field<"start", &NonNestedSplitArgs::start>,
                            extkit::Field<"end", &NonNestedSplitArgs::end>,
                            extkit::Field<"strip", &NonNestedSplitArgs::strip, Truth>>>;
template <auto Body, extkit::FixedName Name, class Text, extkit::FixedName SepName>
using TypedSplit = Function<Body, Name, AsObject<>, Arg<"text", Text>, Arg<SepName, Text>,
                            Arg<"start">, Arg<"end">, Arg<"strip", Truth>>;
using NonNestedSplitUnicode =
    TypedSplit<symrec::NonNestedSplitUnicode, "NonNestedSplitUnicode", Str, "sep">;
using NonNestedSplitBytes =
    TypedSplit<symrec::NonNestedSplitBytes, "NonNestedSplitBytes", Bytes, "sep">;
using NonNestedSplitImpl =
    Function<symrec::_NonNestedSplitImpl, "_NonNestedSplitImpl", AsObject<>, Arg<"text">,
             Arg<"sep_bytes", Bytes>, Arg<"start">, Arg<"end">, Arg<"strip", Truth>>;
using CreateSinglePart =
    Function<CreateSinglePartForm, "_CreateSinglePart", AsObject<>, Arg<"ptr">, Arg<"start_i">,
             Arg<"end_i">, Arg<"as_str", Truth>, Arg<"strip", Truth>>;

// Literals.
using IsWrappedInParens = Truth1<symrec::IsWrappedInParens, "IsWrappedInParens", "s">;
using IsTupleLiteral = Truth1<symrec::IsTupleLiteral, "IsTupleLiteral", "code">;
using IsFloat = Truth1<symrec::IsFloat, "IsFloat", "o">;
using IsAtomExpr = Truth1<symrec::IsAtomExpr, "IsAtomExpr", "s">;
using ObjectForStringLiteral =
    Object1<symrec::ObjectForStringLiteral, "ObjectForStringLiteral", "s">;
using ObjectForConstantLiteral =
    Object1<symrec::ObjectForConstantLiteral, "ObjectForConstantLiteral", "s">;
using EncodeStringLiteral = Object1<symrec::EncodeStringLiteral, "EncodeStringLiteral", "s">;
using DecodeStringLiteral = Object1<symrec::DecodeStringLiteral, "DecodeStringLiteral", "s">;
using IsDictLiteral = Function<symrec::IsDictLiteral, "IsDictLiteral", AsBool, Arg<"s", Str>>;
using DropParens = Function<symrec::DropParens, "_DropParens", AsObject<>, Arg<"s", Str>>;
using IsSurrounded = Function<IsSurroundedForm, "IsSurrounded", AsObject<>, Arg<"text">,
                              Arg<"start_char">, Arg<"end_char">>;

// Name and text tests.
using IsPrivateName = Truth1<symrec::IsPrivateName, "IsPrivateName", "name">;
using IsSingleNameToken = Truth1<symrec::IsSingleNameToken, "IsSingleNameToken", "s">;
using IsIndexedArgName = Truth1<symrec::IsIndexedArgName, "IsIndexedArgName", "s">;
using IsPyiFileloc = Object1<symrec::IsPyiFileloc, "IsPyiFileloc", "loc">;
using IsSemiPrivateName =
    Function<symrec::IsSemiPrivateName, "IsSemiPrivateName", AsBool, Arg<"name">,
             extkit::Record<IsSemiPrivateNameArgs,
                            extkit::Field<"start_pos", &IsSemiPrivateNameArgs::start_pos>>>;
using IsSingleNameWithSuffixes =
    Function<symrec::IsSingleNameWithSuffixes, "IsSingleNameWithSuffixes", AsBool, Arg<"b">,
             Arg<"start_pos">>;
using IsAfterNameTok = Function<symrec::IsAfterNameTok, "IsAfterNameTok", AsBool, Arg<"s", Str>,
                                Arg<"after_pos">, Arg<"end_pos">>;
using AllDotsInSlice = Function<symrec::AllDotsInSlice, "AllDotsInSlice", AsBool, Arg<"s">,
                                Arg<"start">, Arg<"end">>;
using IsNamedTypingSymbol =
    Function<symrec::IsNamedTypingSymbol, "IsNamedTypingSymbol", AsBool, Arg<"ibytes", Bytes>,
             Arg<"sym", Bytes>, Opt<"start", extkit::Size, 0>>;

// Trailers, arguments, subscripts and tokens.
using SplitTrailers = Object1<symrec::SplitTrailers, "SplitTrailers", "s">;
using AppendOneTrailer =
    Function<AppendOneTrailerForm, "_AppendOneTrailer", AsBool, Arg<"trailer_list">,
             Arg<"utf8_ptr", extkit::ByteData>, Arg<"start_pos">, Arg<"end_pos">>;
using IsSingleName = Function<IsSingleNameForm, "_IsSingleName", AsBool,
                              Arg<"utf8_ptr", extkit::ByteData>, Arg<"start_pos">, Arg<"end_pos">>;
template <class Rec>
using SplitRange = extkit::Record<Rec, extkit::Field<"start", &Rec::start>,
                                  extkit::Field<"end", &Rec::end>,
                                  extkit::Field<"strip", &Rec::strip, Truth>>;
using SplitArguments = Function<symrec::SplitArguments, "SplitArguments", AsObject<>, Arg<"s">,
                                SplitRange<SplitArgumentsArgs>>;
using SplitSubscripts = Function<symrec::SplitSubscripts, "SplitSubscripts", AsObject<>,
                                 Arg<"s">, SplitRange<SplitSubscriptsArgs>>;
using FindEndSubscript =
    Function<symrec::FindEndSubscript, "FindEndSubscript", AsInt<Py_ssize_t>, Arg<"s">>;
using GetFirstArgList = Object1<symrec::GetFirstArgList, "GetFirstArgList", "ibytes">;
using SplitImportModFromAttrib =
    Object1<symrec::SplitImportModFromAttrib, "SplitImportModFromAttrib", "dotted_name">;
using AppendToPossiblyNoneList =
    Function<AppendToPossiblyNoneListForm, "AppendToPossiblyNoneList", AsObject<>,
             Arg<"current_list">, Arg<"val">>;
using FindNonNestedTokenInList =
    Function<symrec::FindNonNestedTokenInList, "FindNonNestedTokenInList", AsInt<Py_ssize_t>,
             Arg<"tok_list">, Arg<"tok">, Arg<"start", extkit::Int>>;
using FindNestingEnd = Function<symrec::FindNestingEnd, "FindNestingEnd", AsInt<Py_ssize_t>,
                                Arg<"tok_list", extkit::Exact<&PyList_Type>>, Arg<"pos">>;
using JoinTokens = Object1<symrec::JoinTokens, "JoinTokens", "toks">;
using TokenBytePartOfAlnum =
    Function<TokenBytePartOfAlnumForm, "_TokenBytePartOfAlnum", AsBool, Arg<"b">>;
// The value to find is converted before the token list is checked.
using NextMatchingTokTypeIndex = Function<
    symrec::NextMatchingTokTypeIndex, "NextMatchingTokTypeIndex", AsInt<Py_ssize_t>,
    Arg<"tok_type_list", extkit::Exact<&PyList_Type, true>>, extkit::Early<Arg<"to_find">>,
    extkit::Record<NextMatchingTokTypeIndexArgs,
                   extkit::Field<"start_i", &NextMatchingTokTypeIndexArgs::start_i>,
                   extkit::Field<"end_i", &NextMatchingTokTypeIndexArgs::end_i>,
                   extkit::Field<"non_nested", &NextMatchingTokTypeIndexArgs::non_nested, Truth>>>;
using SplitUnionTypeHint =
    Function<symrec::SplitUnionTypeHint, "SplitUnionTypeHint", AsObject<>, Arg<"hint", Str>>;
using SubstituteTypeHints =
    Function<SubstituteTypeHintsForm, "SubstituteTypeHints", AsObject<>, Arg<"hint">,
             Arg<"mapping", extkit::Exact<&PyDict_Type, true>>, Opt<"multi_tok_mapping">>;
using InfoContains =
    Function<symrec::InfoContains, "InfoContains", AsBool, Arg<"ibytes">, Arg<"kinds">>;
using InfoContainsEquiv = Truth1<InfoContainsNoUseForm, "InfoContainsEquiv", "ibytes">;
using EncodeUrl = Object1<symrec::EncodeUrl, "EncodeUrl", "u">;
using DecodeUrl = Object1<symrec::DecodeUrl, "DecodeUrl", "encoded">;
}  // namespace symrec::py::forms
