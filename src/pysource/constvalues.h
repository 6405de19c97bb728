// pysource.constvalues: literal types and a bounded evaluator of the values of
// variables and attributes.  Its classes are not built yet; importers call the
// module function CreateValueFinder by attribute.
#pragma once

namespace constvalues {

inline constexpr char kModuleName[] = "pysource.constvalues";

}  // namespace constvalues
